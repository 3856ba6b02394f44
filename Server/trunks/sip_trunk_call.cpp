// The trunk's outgoing calls: the host's number and caller turned into the
// call profile, the trunk reserved through its account, the destinations
// worked out (the registered contacts of an inner account, else one target
// from the dialled "sip:", "tel:" or plain number) and one leg started per
// destination. Everything here runs on the host's thread with the trunk's
// lock held from the make-call slot on, so no leg's event is handled before
// the fork list is complete.
#include <cstring>
#include <string>
#include <strings.h>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_exception.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "host_profile.h"
#include "service/sip_server.h"
#include "sip_uri.h"
#include "trunks/sip_trunk.h"
#include "trunks/sip_trunk_leg.h"

// The log form is wrapped in a trace-level test while the warning form has none, so a refused call
// is written whatever the general trace setting is.
#define TRUNK_LOG(...) HAL_LOG_IF(HAL_TRACE_GENERAL, get_log().log(get_log_tag(), __VA_ARGS__))
#define TRUNK_WARN(...) get_log().log_warning(get_log_tag(), __VA_ARGS__)

namespace {

const char* text_of(const PString& text) { return static_cast<const char*>(text); }

bool has_prefix(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// A URI port: decimal digits up to 65535; anything else is refused.
bool parse_port(const std::string& text, uint16_t& port) {
  // The length test comes before the sum: five digits give at most 99999, which cannot overflow 32
  // bits. So "65536" passes here and falls to the range test below, while "123456" is refused at
  // once. "00080" is taken as 80.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The address stays in network order on its way into in_addr, as the profile's address fields are
// kept; no byte swap belongs here.
std::string dotted(uint32_t address) { return net_t::address_string(in_addr{address}); }

}  // namespace

// Runs in three stages under the trunk's lock: clear what the last call left, fill the call's own
// profile, then reserve the trunk and hand over to make_call. Both a call in progress and a trunk
// taken by another session come back as HAL_ERR_BUSY.
HAL_RESULT sip_trunk_t::prepare_call(const char16_t* number, const char16_t* caller_id, const char16_t* caller_name,
                                     const char16_t* const* headers, int count) {
  TRUNK_LOG(u"prepare call to number:%s, caller-id:%s, caller-name:%s...", number != nullptr ? number : u"",
            caller_id != nullptr ? caller_id : u"", caller_name != nullptr ? caller_name : u"");
  try {
    critical_guard_t hold(get_lock(), "sip_trunk_t::prepare_call");
    // Dialling during a call: a connected call takes the first character as
    // a digit; in any other state the trunk is busy with that call, which
    // the host hears as 271, the code of a trunk busy with another call.
    if (forking_ == 0 && main_session_ != nullptr && main_session_->ip_trunk_get_trunk_state() != 0) {
      const uint32_t state = main_session_->ip_trunk_get_trunk_state();
      if (state != sip_call_session_t::STATE_CONNECTED) {
        TRUNK_WARN(u"Preparing call failed : TRUNK BUSY WITH A CALL IN STATE %s.",
                   HAL_GetTrunkStateText(static_cast<int32_t>(state)));
        return HAL_ERR_BUSY;
      }
      if (number == nullptr || number[0] == 0) return HAL_ERR_CALL_NOT_PLACED;
      // Just the first character is sent: "512" during a connected call sends "5". The host has to
      // dial the other digits one by one.
      const char16_t digit[2] = {number[0], 0};
      return main_session_->ip_trunk_send_dtmf(digit);
    }
    set_call_id(nullptr);
    set_caller_id(nullptr);
    set_called_id(nullptr);
    // The failure counts are compared with the number of started legs, so all three start from
    // zero before a new fork; a count kept from the last call would settle this one too early.
    rejected_forks_ = 0;
    disconnected_forks_ = 0;
    started_forks_ = 0;

    std::string called = number != nullptr ? hal_utf16_to_utf8(number) : std::string();
    // The limit counts UTF-8 bytes, not characters: 130 Cyrillic letters take 260 bytes and are
    // dropped. The number is emptied and not cut, so a shortened number is never dialled.
    if (called.size() > NUMBER_MAX) called.clear();
    set_called_id(called.c_str());

    const std::string caller = caller_id != nullptr ? hal_utf16_to_utf8(caller_id) : std::string();
    if (!caller.empty())
      set_caller_id(caller.c_str());
    else if (account_ != nullptr)
      set_caller_id(account_->get_default_caller_id().c_str());

    if (account_ != nullptr) {
      // The call edits its own copy of the account's profile. Taking it afresh removes the user,
      // host and address that the previous call wrote, and it must come before the caller's values
      // below, which would otherwise be overwritten.
      profile_ = account_->get_profile();
      local_payload_set().assign(account_->get_payload_set());
    }
    if (!caller.empty()) sip_profile_t::set_string(profile_.caller_id, caller.c_str());
    // The display name is the host's caller name, else its caller id, else what the account's
    // profile holds. Caller id "100" with no name therefore shows "100" for both.
    if (caller_name != nullptr && caller_name[0] != 0)
      sip_profile_t::set_string_w(profile_.display_name, caller_name);
    else if (!caller.empty())
      sip_profile_t::set_string(profile_.display_name, caller.c_str());

    // The reservation comes before any leg is started. The null test matters to make_call as well,
    // which uses account_ without testing it again.
    if (account_ == nullptr || !account_->lock_trunk(this)) {
      TRUNK_WARN(u"Preparing call failed : TRUNK BUSY IN ANOTHER SESSION.");
      return HAL_ERR_BUSY;
    }
    const HAL_RESULT result = make_call(called.c_str(), headers, count);
    // A call that did not start gives the trunk back here. After a good start the reservation
    // stays, as it belongs to the running call.
    if (result != HAL_OK)
      account_->unlock_trunk(this);
    else
      TRUNK_LOG(u"preparing call done");
    return result;
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"Preparing call failed with exception : %s", e.text());
    Exception::Notify("sip_trunk", "HAL_RESULT sip_trunk_t::prepare_call(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t**, int)", e);
    return HAL_ERR_CALL_EXCEPTION;
  }
}

// Works in two steps: first the list of destinations and the profile's user and host texts are
// settled, then the legs are started from that list. A leg gets the profile as it stands at that
// moment, so changes to profile_ have to come before the start.
HAL_RESULT sip_trunk_t::make_call(const char* number, const char16_t* const* headers, int count) {
  TRUNK_LOG(u"calling to number %S...", number);
  HAL_RESULT result = HAL_OK;
  try {
    critical_guard_t hold(get_lock(), "sip_trunk_t::make_call");
    array_t<sip_registrar_contact_info_t> destinations;
    const int32_t type = account_->get_point_type();
    sip_gate_t* gate = account_->get_gate();
    if (type == INNER_POINT) {
      if (has_prefix(number, "sip:")) {
        const SIPURI uri(number);
        const std::string user = text_of(uri.GetUser());
        // For an inner account just the user part of the URI counts; where to send comes from the
        // contact list, so the host and port of the number are not used.
        sip_profile_t::set_string(profile_.request_user, user.c_str());
        sip_profile_t::set_string(profile_.to_user, user.c_str());
      } else {
        // Mode 0 puts the dialled number into both users, 1 into the To user alone, 2 into the
        // request user alone; other values leave what the account's profile had. With "200" and
        // mode 1 the To user is 200 and the request user is unchanged.
        const int32_t mode = account_->get_replace_user_name();
        if (mode == 0 || mode == 1) sip_profile_t::set_string(profile_.to_user, number);
        if (mode == 0 || mode == 2) sip_profile_t::set_string(profile_.request_user, number);
      }
      account_->get_contact_list(destinations);
    } else {
      sip_registrar_contact_info_t destination{};
      destination.transport_type = static_cast<int32_t>(profile_.transport);
      if (has_prefix(number, "sip:")) {
        const SIPURI uri(number);
        const std::string user = text_of(uri.GetUser());
        const std::string host = text_of(uri.GetHost());
        const std::string port_text = text_of(uri.GetPort());
        uint16_t port = 5060;
        if (!port_text.empty() && !parse_port(port_text, port)) {
          TRUNK_WARN(u"Calling failed : the port of the target is out of range");
          return HAL_ERR_CALL_NOT_PLACED;
        }
        // The host's target names where to send: a name that does not
        // resolve in time sends nothing (0.0.0.0 would be this host).
        const uint32_t wait_ms = gate != nullptr && gate->get_server() != nullptr
                                     ? gate->get_server()->get_lookup_wait_ms()
                                     : sip_server_t::DEFAULT_LOOKUP_WAIT_MS;
        const in_addr address = net_t::get_host_by_name_within(host.c_str(), wait_ms);
        if (address.s_addr == INADDR_NONE || address.s_addr == INADDR_ANY) {
          TRUNK_WARN(u"Calling failed : the host of the target does not resolve");
          return HAL_ERR_CALL_NOT_PLACED;
        }
        sip_profile_t::set_string(profile_.request_user, user.c_str());
        sip_profile_t::set_string(profile_.to_user, user.c_str());
        sip_profile_t::set_string(profile_.host, host.c_str());
        sip_profile_t::set_string(profile_.domain, host.c_str());
        profile_.address = address.s_addr;
        destination.address = address;
        destination.port = port;
        // The two ports differ when the URI names none: the destination gets 5060 and the profile
        // keeps its own port. With "sip:200@pbx:5070" both become 5070.
        if (!port_text.empty()) profile_.port = port;
        if (gate != nullptr && gate->is_exchange()) {
          // The local address follows the route to this target. When no interface is found the
          // profile keeps the address it had.
          in_addr local{};
          if (net_t::get_best_interface(address, &local)) profile_.local_address = local.s_addr;
        }
        if (type == DIRECT_POINT) {
          const char* calling = profile_.get_caller_id();
          if ((profile_.user_name == nullptr || profile_.user_name[0] == '\0') && calling != nullptr &&
              calling[0] != '\0') {
            // Source and target are texts of the same profile, so the text is copied first and the
            // write does not depend on a pointer into what it changes.
            const std::string copy = calling;
            sip_profile_t::set_string(profile_.user_name, copy.c_str());
          }
          // The domain is the public host name if there is one, else the public address in dotted
          // form, else the target's host set above.
          if (profile_.has_public_address != 0) {
            if (profile_.public_host != nullptr && profile_.public_host[0] != '\0') {
              const std::string copy = profile_.public_host;
              sip_profile_t::set_string(profile_.domain, copy.c_str());
            } else if (profile_.public_address != 0 && profile_.public_address != INADDR_NONE) {
              sip_profile_t::set_string(profile_.domain, dotted(profile_.public_address).c_str());
            }
          }
        }
      } else {
        // The user pointer equals the number just for a plain number. "tel:200" gives "200" four
        // characters further on, so the test below fails and from_host is left alone.
        const char* user = has_prefix(number, "tel:") ? number + 4 : number;
        sip_profile_t::set_string(profile_.request_user, user);
        sip_profile_t::set_string(profile_.to_user, user);
        if (user == number && gate != nullptr && gate->get_from_domain()) {
          const uint32_t own = gate->is_nat_gate() ? profile_.public_address : profile_.local_address;
          sip_profile_t::set_string(profile_.from_host, dotted(own).c_str());
        }
        destination.address = in_addr{profile_.address};
        destination.port = profile_.port != 0 ? profile_.port : 5060;
      }
      if (type == DIRECT_POINT && (profile_.user_name == nullptr || profile_.user_name[0] == '\0')) {
        const char* calling = profile_.get_caller_id();
        const std::string name =
            calling != nullptr && calling[0] != '\0' ? std::string(calling) : account_->get_default_caller_id();
        sip_profile_t::set_string(profile_.user_name, name.c_str());
      }
      destination.over_nat = account_->is_over_nat() ? 1 : 0;
      destinations.append(destination);
    }

    TRUNK_LOG(u"sending call...");
    // An idle main leg (one the host bound) places the call itself: forking
    // needs the trunk without one.
    const int32_t n = main_session_ != nullptr && destinations.count > 1 ? 1 : destinations.count;
    // An inner account without a registered contact ends here. With a bound main leg and three
    // contacts n is 1, and just the first contact in the list is called.
    if (n == 0) {
      result = HAL_ERR_CALL_NOT_PLACED;
    } else if (n == 1) {
      // Read before the leg is created, because afterwards main_session_ is set in both cases and
      // no longer tells whose leg it is.
      const bool bound = main_session_ != nullptr;
      create_main_call_session();
      sip_call_session_t* leg = main_session_;
      leg->set_custom_headers(headers, count);
      result = leg->make_call_to(destinations.data[0], profile_);
      if (result != HAL_OK && main_session_ == leg) {
        // A leg the host had bound stays its; only our own use goes.
        if (bound) {
          leg->release_call_ref();
        } else {
          main_session_ = nullptr;
          leg->release_reference();
        }
      }
    } else {
      forking_ = 1;
      uint32_t started = 0;
      for (int32_t i = 0; i < n; ++i) {
        sip_call_session_t* leg = create_forking_call_session(i);
        leg->set_custom_headers(headers, count);
        // Until it is listed, a leg's failure is no event of the call.
        const HAL_RESULT leg_result = leg->make_call_to(destinations.data[i], profile_);
        if (leg_result == HAL_OK) {
          forking_sessions_.append(leg);
          ++started;
        } else {
          leg->release_reference();
        }
      }
      // With four contacts of which three start, the value is 3, so the call has failed once three
      // legs have.
      started_forks_ = started;
      // The call is under way when any leg started: the trunk stays
      // reserved for it whatever the other contacts did.
      if (started == 0) {
        forking_ = 0;
        result = HAL_ERR_CALL_NOT_PLACED;
      } else if (started == 1) {
        // A lone leg becomes an ordinary main leg. Its reference moves from the list to
        // main_session_, so the list is emptied without a release; the call reference taken at
        // creation goes.
        main_session_ = forking_sessions_.data[0];
        main_session_->release_call_ref();
        forking_sessions_.set_size(0);
        forking_ = 0;
        started_forks_ = 0;
      }
    }
    TRUNK_LOG(u"Calling result : %s", HAL_GetResultName(result));
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"Calling failed with exception : %s", e.text());
    Exception::Notify("sip_trunk", "HAL_RESULT sip_trunk_t::make_call(const char*, const wchar_t**, int)", e);
    result = HAL_ERR_CALL_EXCEPTION;
  }
  return result;
}

sip_call_session_t* sip_trunk_t::create_forking_call_session(int index) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::create_forking_call_session");
  // Names count from one: the first contact's leg of trunk "T" is "T-1".
  std::u16string name = hal_format(u"%s-%d", get_name(), index + 1);
  if (name.size() > 260) name.resize(260);
  auto* leg = new sip_call_session_t(this, 0, name.c_str());
  leg->start_trunk(name.c_str(), &get_log());
  // The caller gets the leg with two holds, its first reference and this call reference, and has
  // to account for both when it drops or lists the leg.
  const int32_t refs = leg->add_call_ref();
  TRUNK_LOG(u"forking sip call session %p created %s add ref:%d", static_cast<void*>(leg), name.c_str(),
            static_cast<int>(refs));
  return leg;
}
