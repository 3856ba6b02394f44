// The account: construction, start and stop, the profile refresh and the
// built-in registrar's side of an account that phones register to.
#include "accounts/sip_account.h"

#include <arpa/inet.h>

#include <cstring>

#include "gates/sip_gate.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "service/sip_server.h"
#include "sip_registrar.h"
#include "sip_registrar_session.h"
#include "trunks/sip_trunk.h"

namespace {

constexpr const char16_t* TAG = u"stream";

// A function-local static, made on first use and shared by the accounts that are given no log.
// Both constructors fall back to it, so log_ is not null and the methods call it without a check.
log_utf8_t& silent_log() {
  static log_utf8_t log;
  return log;
}

// Profile texts may be null. Building a std::string from null is undefined, so such texts pass
// through here before they are copied, logged or handed to the registrar.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

const char* get_dtmf_type_name(int32_t type) {
  switch (type) {
    case 0: return "RFC-2833";
    case 1: return "INFO";
    case 2: return "INBAND";
    default: return "Unknown DTMF Type";
  }
}

// Without a gate the profile keeps its own defaults. With one, an expiry below 1 becomes 3600
// seconds: a gate value of 0 or -1 gives 3600, while 60 stays 60.
sip_account_t::sip_account_t(sip_gate_t* gate, const GUID& guid, log_utf8_t* log)
    : guid_(guid), gate_(gate), log_(log != nullptr ? log : &silent_log()) {
  if (gate_ == nullptr) return;
  const int32_t expire = gate_->get_expire();
  profile_.expires = expire >= 1 ? static_cast<uint32_t>(expire) : 3600;
  // On a local gate the local address is left alone. When it is 0, refresh_profile() looks up the
  // NAT binding by nat_interface_ instead.
  if (!gate_->is_local_gate()) profile_.local_address = gate_->get_local_interface().s_addr;
  if (sip_server_t* server = gate_->get_server()) profile_.local_port = server->get_sip_port();
}

// With gate_ null, get_point_type() answers DIRECT_POINT, is_registrar_account() answers false and
// refresh_profile() does nothing.
sip_account_t::sip_account_t(const GUID& guid, const char16_t* name)
    : guid_(guid), log_(&silent_log()), name_(name != nullptr ? name : u"") {}

sip_account_t::~sip_account_t() {
  // Deferred calls aimed at this object are dropped before any member is torn down. Sessions, the
  // registrar and the trunks follow, and the second cancel comes last because those steps can
  // queue more.
  g_async_caller.cancel(this);
  detach_sessions();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : destructor : trunk-count:%d...", name_.c_str(),
                                          static_cast<int>(trunk_count_)));
  if (is_registrar_account()) leave_registrar(profile_.user_name);
  array_t<sip_trunk_t*> trunks;
  {
    // The pool is emptied into a local array under the lock and the trunks are freed after it.
    // free_trunk() stops calls and reaches the server, which must not happen with pool_lock_ held.
    critical_guard_t hold(pool_lock_, "sip_account_t::~sip_account_t");
    for (int32_t i = 0; i < trunks_.count; ++i) trunks.append(trunks_.data[i]);
    trunks_.set_size(0);
  }
  for (int32_t i = 0; i < trunks.count; ++i) free_trunk(trunks.data[i], u"%s : trunk %p removed ref:%d");
  // Leaving the registrar and ending the trunks' calls may have posted last
  // calls.
  g_async_caller.cancel(this);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : destructor : done", name_.c_str()));
}

int32_t sip_account_t::get_point_type() const {
  if (gate_ == nullptr) return DIRECT_POINT;
  return gate_->is_local_gate() ? own_point_type_ : gate_->get_point_type();
}

// This is not the same as get_point_type() == INNER_POINT. On a local gate whose own type is
// INNER, an account with own type DIRECT still counts as a registrar account, although
// get_point_type() gives DIRECT_POINT for it.
bool sip_account_t::is_registrar_account() const {
  if (gate_ == nullptr) return false;
  return gate_->get_point_type() == INNER_POINT || (gate_->is_local_gate() && own_point_type_ == INNER_POINT);
}

// With no gate the gate part stays empty, so the name reads "sip/g:/s:" followed by the GUID text.
std::u16string sip_account_t::get_group_name() const {
  const std::u16string gate = gate_ != nullptr ? gate_->get_group_name() : std::u16string(u"sip/g:");
  return gate + u"/s:" + hal_guid_to_string(guid_);
}

sip_profile_t sip_account_t::get_profile() {
  critical_guard_t hold(lock_, "sip_account_t::get_profile");
  return profile_;
}

// ------------------------------------------------------------ the registrar

void sip_account_t::enter_registrar() {
  // Reads profile_ without taking lock_ itself; start() calls it with the lock held. Without a
  // server or with an empty user name there is nothing to enter, and the call returns quietly.
  sip_server_t* server = gate_ != nullptr ? gate_->get_server() : nullptr;
  if (server == nullptr || profile_.user_name == nullptr || profile_.user_name[0] == '\0') return;
  server->add_filter_user(profile_.user_name);
  server->add_filter_user(profile_.get_auth_name());
  server->GetRegistrar().update_account(this, profile_.user_name, profile_.get_auth_name(),
                                        text_or_empty(profile_.password), nullptr);
  // A disabled account is entered all the same and then disabled under its user name, so this call
  // has to come after update_account().
  if (enabled_ == 0) server->GetRegistrar().disable_account(profile_.user_name, nullptr);
}

// The user name is a parameter, not read from profile_ here, so a caller can take out a name other
// than the one the profile holds now. A null name is passed on as an empty text.
void sip_account_t::leave_registrar(const char* user) {
  sip_server_t* server = gate_ != nullptr ? gate_->get_server() : nullptr;
  if (server == nullptr) return;
  server->GetRegistrar().remove_account(text_or_empty(user), nullptr);
}

void sip_account_t::sip_registrar_account_registered(const sip_registrar_account_t&,
                                                     const sip_registrar_session_t& session, const char16_t* contact,
                                                     int session_count) {
  // Under the registrar's lock: nothing here may take "endpoint"; the
  // event is copied and handled later.
  registrar_event_t event;
  // Both kinds of event share one queue, and this flag is what tells them apart when the event is
  // handled.
  event.registered = true;
  event.contact = contact != nullptr ? contact : u"";
  event.sessions = session_count;
  event.transport = static_cast<uint32_t>(session.get_transport_type());
  event.remote = session.get_remote_address();
  event.remote_port = session.get_remote_port();
  event.local = session.get_interface_address();
  event.local_port = session.get_interface_port();
  event.over_nat = session.is_over_nat();
  array_t<sip_registrar_contact_info_t> contacts;
  // The first contact alone is kept. If the session has none, has_contact stays false and the
  // contact address and port stay 0, so the flag must be checked before they are used.
  if (session.get_contacts(contacts) > 0) {
    event.has_contact = true;
    event.contact_address = contacts[0].address;
    event.contact_port = contacts[0].port;
  }
  queue_registrar_event(std::move(event));
}

void sip_account_t::sip_registrar_account_unregistered(const sip_registrar_account_t&, const char16_t* contact,
                                                       int session_count, int reason) {
  // The flag registered keeps its default of false, which marks this as a loss. The transport,
  // address and port fields are not filled for this kind of event.
  registrar_event_t event;
  event.contact = contact != nullptr ? contact : u"";
  event.sessions = session_count;
  event.reason = reason;
  queue_registrar_event(std::move(event));
}

// ------------------------------------------------------------ work

void sip_account_t::refresh_profile(bool starting) {
  // Both callers, start() and update_profile(), hold lock_ here, as profile_ and the address
  // fields are rewritten in several steps. The flag is true from start() and false from
  // update_profile().
  if (gate_ == nullptr) return;
  if (sip_server_t* server = gate_->get_server()) profile_.local_port = server->get_sip_port();
  if (!gate_->is_local_gate()) profile_.local_address = gate_->get_local_interface().s_addr;
  sip_profile_t::set_string(profile_.domain, gate_->get_domain().c_str());
  const sip_host_address_t& proxy = gate_->get_proxy();
  // At a start the proxy is taken on any non-local gate, and on a local gate for own type INNER. A
  // later update takes it just for non-local gates with own type other than INNER. So a
  // registering phone of the local gate gets host and port at start and keeps them through
  // updates, while a local DIRECT account does not take them in either case.
  const bool takes_proxy = starting ? (!gate_->is_local_gate() || own_point_type_ == INNER_POINT)
                                    : (own_point_type_ != INNER_POINT && !gate_->is_local_gate());
  if (takes_proxy) {
    sip_profile_t::set_string(profile_.host, proxy.host.c_str());
    profile_.port = proxy.port != 0 ? proxy.port : sip_server_t::DEFAULT_SIP_PORT;
  }
  // The expiry is renewed from the gate at a start of an OUTER account; other types, and later
  // updates, keep the value they have. As in the constructor, 0 or less becomes 3600.
  if (starting && get_point_type() == OUTER_POINT) {
    profile_.expires = gate_->get_expire() > 0 ? static_cast<uint32_t>(gate_->get_expire()) : 3600;
  }
  // Only numeric hosts are taken here; names are resolved by the gate's
  // own re-resolution, which keeps the proxy's address.
  if (profile_.host != nullptr && profile_.host[0] != '\0') {
    std::string host = profile_.host;
    host = host.substr(0, host.find(':'));
    in_addr address = net_parse(host.c_str());
    // A host that did not parse as a number but equals the gate's proxy host takes the address the
    // gate holds for it. Other names stay unresolved.
    if (address.s_addr == INADDR_NONE && host == proxy.host) address = proxy.address;
    // An unresolved host or a zero address changes nothing, so the profile keeps the last address
    // it had.
    if (address.s_addr != INADDR_NONE && address.s_addr != 0) {
      profile_.address = address.s_addr;
      // For a DIRECT gate that is not local, the far end is the proxy itself, so the remote and
      // device addresses follow it. match_device() later compares callers with these fields.
      if (gate_->get_point_type() == DIRECT_POINT && !gate_->is_local_gate()) {
        remote_address_ = address;
        device_address_ = address;
        device_port_ = proxy.port != 0 ? proxy.port : sip_server_t::DEFAULT_SIP_PORT;
      }
    }
  }
  // The binding of the interface the account is reached through: the
  // gate's, else the one its binding was handed for. No binding is kept for
  // "any interface", so a lookup of 0 would undo every binding handed over.
  const in_addr iface = profile_.local_address != 0 ? in_addr{profile_.local_address} : nat_interface_;
  sip_nat_info_t binding{};
  sip_server_t* server = gate_->get_server();
  // The order of the tests matters: get_nat_binding() is called just with a server present and an
  // interface other than 0. Otherwise the binding stays zeroed and have_nat is false.
  const bool have_nat = server != nullptr && iface.s_addr != 0 && server->get_nat_binding(iface, &binding);
  const bool reg_inner = own_point_type_ == INNER_POINT;
  if (starting) {
    HAL_LOG_IF(HAL_TRACE_NAT, log_->log(TAG, u"%s : checking NAT bindings : use-nat:%S over-nat:%S reg_inner:%S have-nat:%S",
                                        name_.c_str(), gate_->is_nat_gate() ? "true" : "false",
                                        over_nat_ != 0 ? "true" : "false", reg_inner ? "true" : "false",
                                        have_nat ? "true" : "false"));
  }
  // A public address is shown when every condition holds; if one fails, the branch below clears
  // it. For example, a local gate's account with own type DIRECT ends up without one even if
  // over_nat_ is 1 and a binding exists.
  if (gate_->is_nat_gate() && over_nat_ != 0 && (!gate_->is_local_gate() || reg_inner) && have_nat) {
    if (starting) {
      HAL_LOG_IF(HAL_TRACE_NAT, log_->log(TAG, u"%s : enable NAT bindings", name_.c_str()));
    }
    profile_.set_public_address(binding.public_address.s_addr, binding.public_port, binding.domain);
  } else {
    if (starting) {
      HAL_LOG_IF(HAL_TRACE_NAT, log_->log(TAG, u"%s : disable NAT bindings", name_.c_str()));
    }
    profile_.clear_public_address();
  }
}

// Takes effect on the profile at once, without looking at the gate. The next refresh_profile()
// decides again by its own conditions and may clear the address.
void sip_account_t::set_nat_binding(bool over_nat, const sip_nat_info_t& binding) {
  critical_guard_t hold(lock_, "sip_account_t::set_nat_binding");
  over_nat_ = over_nat ? 1 : 0;
  if (!over_nat) {
    HAL_LOG_IF(HAL_TRACE_NAT, log_->log(TAG, u"%s : disable NAT bindings", name_.c_str()));
    profile_.clear_public_address();
    return;
  }
  // Remembered for refresh_profile(), which looks the binding up by this interface when the
  // profile has no local address. Switching NAT off leaves the value in place.
  nat_interface_ = binding.interface_address;
  HAL_LOG_IF(HAL_TRACE_NAT, log_->log(TAG, u"%s : enable NAT bindings : nat_addr:%S nat_port:%u nat_domain:%S",
                                      name_.c_str(), net_t::address_string(binding.public_address).c_str(),
                                      static_cast<unsigned>(binding.public_port), binding.domain));
  profile_.set_public_address(binding.public_address.s_addr, binding.public_port, binding.domain);
}

void sip_account_t::update_profile() {
  critical_guard_t hold(lock_, "sip_account_t::update_profile");
  refresh_profile(false);
}

void sip_account_t::start(bool force) {
  // A disabled account returns here with its profile, trunks and started_ flag untouched.
  if (enabled_ == 0) return;
  critical_guard_t hold(lock_, "sip_account_t::start");
  refresh_profile(true);
  {
    // pool_lock_ is taken inside lock_. Code that holds pool_lock_ must therefore not go on to
    // take lock_, or two threads could block each other.
    critical_guard_t pool(pool_lock_, "sip_account_t::start");
    // Trunks already in the pool got their type when they were made, so it is set again from the
    // gate's present type.
    for (int32_t i = 0; i < trunks_.count; ++i) trunks_.data[i]->set_type(trunk_hal_type());
  }
  started_ = true;
  const int32_t type = get_point_type();
  if (gate_ != nullptr) {
    const char* user = text_or_empty(profile_.user_name);
    if (type == OUTER_POINT && !gate_->is_dynamic()) {
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : type 'OUTER' Starting registering <sip:%S@%S>.",
                                              name_.c_str(), user, gate_->get_domain().c_str()));
    } else if (type == PUBLIC_POINT) {
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : type 'PUBLIC' ready.", name_.c_str()));
    } else if (type == INNER_POINT) {
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : type 'INNER' Waiting registration for <sip:%S@%S>",
                                              name_.c_str(), user, text_or_empty(profile_.domain)));
    } else if (!gate_->is_local_gate()) {
      const sip_host_address_t& proxy = gate_->get_proxy();
      HAL_LOG_IF(HAL_TRACE_GENERAL,
                 log_->log(TAG, u"%s : type 'DIRECT' (gate address <sip:%S:%u>) %S", name_.c_str(),
                           net_t::address_string(proxy.address).c_str(),
                           static_cast<unsigned>(proxy.port != 0 ? proxy.port : sip_server_t::DEFAULT_SIP_PORT),
                           gate_->is_free_gate() ? "Ready to work with unknown invites" : "Ready"));
    } else {
      HAL_LOG_IF(HAL_TRACE_GENERAL,
                 log_->log(TAG, u"%s : type 'DIRECT-LOCAL' (device address <sip:%S:%u>) Ready", name_.c_str(),
                           net_t::address_string(device_address_).c_str(), static_cast<unsigned>(device_port_)));
      // A device of the local gate does not take its address from the proxy, so the configured
      // device address becomes the remote address. Without this match_device() would compare
      // callers with an older value or 0.
      remote_address_ = device_address_;
    }
  }
  // A stop took the account out of the registrar: a start puts it back,
  // so that phones are served again after the service restarts.
  if (is_registrar_account()) enter_registrar();
  // Without force, just DIRECT and PUBLIC accounts begin registration here; OUTER and INNER ones
  // need force. The call is made with lock_ still held.
  if (force || type == DIRECT_POINT || type == PUBLIC_POINT) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : start : begin_registration(true)", name_.c_str()));
    begin_registration(true);
  }
}

void sip_account_t::stop() {
  // Unregistering comes first, before this method takes lock_ and while started_ is still true.
  // Then the flag is cleared and a registrar account is taken out under its current user name.
  unregister();
  critical_guard_t hold(lock_, "sip_account_t::stop");
  started_ = false;
  if (is_registrar_account()) leave_registrar(profile_.user_name);
}

void sip_account_t::set_nat_keep_alive(int32_t type, int32_t period) {
  critical_guard_t hold(lock_, "sip_account_t::set_nat_keep_alive");
  // The profile fields are unsigned, so a negative value is stored as 0; a plain cast would turn
  // -1 into 4294967295.
  profile_.keep_alive_type = static_cast<uint32_t>(type < 0 ? 0 : type);
  profile_.keep_alive_interval = static_cast<uint32_t>(period < 0 ? 0 : period);
  if (register_session_ != nullptr) register_session_->SetNatKeepAlive(type, period);
}

bool sip_account_t::match_user(std::string_view user) {
  if (enabled_ == 0) return false;
  critical_guard_t hold(lock_, "sip_account_t::match_user");
  // Null is tested first because a string_view cannot be compared with a null pointer. The
  // comparison covers the full length and is case-sensitive: "10" does not match "101".
  auto same = [&](const char* name) { return name != nullptr && user == name; };
  if (same(profile_.user_name) || same(profile_.get_auth_name())) return true;
  for (int32_t i = 0; i < profile_.numbers.count; ++i)
    if (same(profile_.numbers.data[i])) return true;
  return false;
}

int sip_account_t::get_contact_list(array_t<sip_registrar_contact_info_t>& out) {
  // Emptied before any check, so a caller that gets 0 on an early return does not see entries left
  // from an earlier use.
  out.set_size(0);
  sip_server_t* server = gate_ != nullptr ? gate_->get_server() : nullptr;
  // A copy, because the profile's text may be replaced once lock_ is released. The registrar is
  // then asked without lock_ held.
  std::string user;
  {
    critical_guard_t hold(lock_, "sip_account_t::get_contact_list");
    user = text_or_empty(profile_.user_name);
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : retrieving contact list for %S", name_.c_str(), user.c_str()));
  if (server == nullptr || user.empty()) return 0;
  const int count = server->GetRegistrar().get_contacts(out, user.c_str(), nullptr);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : contact list for call return %d entries", name_.c_str(), static_cast<int>(count)));
  // The trace test is part of the loop condition, so with tracing off the loop ends at once.
  for (int32_t i = 0; i < out.count && hal_trace(HAL_TRACE_GENERAL); ++i)
    log_->log(TAG, u"%s : contact entry #%d %S:%u", name_.c_str(), static_cast<int>(i),
              net_t::address_string(out.data[i].address).c_str(), static_cast<unsigned>(out.data[i].port));
  return count;
}

void sip_account_t::update_call_contact(sip_registrar_contact_info_t& entry) {
  sip_server_t* server = gate_ != nullptr ? gate_->get_server() : nullptr;
  // The test uses get_point_type(), so on a local gate the account's own type decides.
  if (server == nullptr || get_point_type() != INNER_POINT) return;
  std::string user;
  {
    critical_guard_t hold(lock_, "sip_account_t::update_call_contact");
    user = text_or_empty(profile_.user_name);
  }
  // The text is made before the lookup, which may rewrite the entry. The last log line thus shows
  // the address that was asked for, next to the transport and port found.
  const std::string address = net_t::address_string(entry.address);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : retrieving contact for address %S", name_.c_str(), address.c_str()));
  if (user.empty()) return;
  // The registrar takes its own lock: none of ours is held here.
  server->GetRegistrar().check_contact(entry, user.c_str(), nullptr);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : contact for call updated to %s %S:%S:%u", name_.c_str(),
                       entry.over_nat != 0 ? u"over nat" : u"direct", sip_transport_type_name(entry.transport_type),
                       address.c_str(), static_cast<unsigned>(entry.port)));
}

bool sip_account_t::has_contact_address(in_addr address) {
  if (enabled_ == 0) return false;
  // The list is fetched from the registrar on each call. Ports are ignored, so a phone that calls
  // from another port of the same address still matches.
  array_t<sip_registrar_contact_info_t> contacts;
  get_contact_list(contacts);
  for (int32_t i = 0; i < contacts.count; ++i)
    if (contacts.data[i].address.s_addr == address.s_addr) return true;
  return false;
}

bool sip_account_t::match_contact(std::string_view user, in_addr address, uint16_t) {
  // The user is tested first, so the registrar is not asked for callers whose name does not match.
  // The port parameter is unnamed and plays no part.
  return match_user(user) && has_contact_address(address);
}

bool sip_account_t::match_device(in_addr address, uint16_t port) {
  if (enabled_ == 0) return false;
  critical_guard_t hold(lock_, "sip_account_t::match_device");
  // A remote address of 0 means none is known. Without that test a caller address of 0 would count
  // as a match.
  if (remote_address_.s_addr == 0 || remote_address_.s_addr != address.s_addr) return false;
  // A DIRECT account expects its device port, other types the profile port, and 0 stands for the
  // default. With device port 0, a DIRECT account accepts 5060 and refuses 5062.
  uint16_t expected = own_point_type_ == DIRECT_POINT ? device_port_ : profile_.port;
  if (expected == 0) expected = sip_server_t::DEFAULT_SIP_PORT;
  return port == expected;
}

// ------------------------------------------------------------ the trunk pool

int32_t sip_account_t::trunk_hal_type() const {
  // The type follows the gate, not the account's own point type. No gate or a local gate gives the
  // same value as a non-local gate that is neither OUTER nor PUBLIC.
  if (gate_ == nullptr || gate_->is_local_gate()) return 0x2008;
  const int32_t type = gate_->get_point_type();
  return type == OUTER_POINT || type == PUBLIC_POINT ? 0x1008 : 0x2008;
}

// Makes the trunk without adding it anywhere: the callers append it under pool_lock_ and tell the
// server afterwards. The index is the pool size at that moment; removals shift places, so it need
// not equal the trunk's place later.
sip_trunk_t* sip_account_t::new_trunk(int32_t index) {
  auto* trunk = new sip_trunk_t(this, static_cast<uint32_t>(index), nullptr);
  trunk->set_type(trunk_hal_type());
  trunk->set_can_reinvite(can_reinvite_);
  return trunk;
}

// Out of the pool already: withdrawn, destroyed and let go of (deleted once
// its pending calls are done).
void sip_account_t::free_trunk(sip_trunk_t* trunk, const char16_t* what) {
  // A call still on the trunk ends now, while the account is there to hear
  // of it.
  trunk->stop_trunk();
  // The server lets go of the trunk before it is destroyed, so that its table does not list a
  // trunk being torn down.
  if (gate_ != nullptr && gate_->get_server() != nullptr) gate_->get_server()->remove_trunk(trunk);
  trunk->destroy_trunk();
  // Logged before the release because the trunk may be gone after it. The count is reduced by 1 to
  // show what the release leaves.
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, what, name_.c_str(), static_cast<void*>(trunk),
                                          static_cast<int>(trunk->obj_count() - 1)));
  trunk->release_reference();
}

uintptr_t sip_account_t::add_dynamic_trunk() {
  sip_trunk_t* trunk;
  {
    // The limit test and the append share one lock. Otherwise two callers could both see 1023
    // trunks and push the pool past 1024.
    critical_guard_t hold(pool_lock_, "sip_account_t::add_dynamic_trunk");
    if (trunks_.count >= TRUNK_COUNT_MAX) {
      log_->log_warning(TAG, u"%s : dynamic trunk refused: %d trunks", name_.c_str(), static_cast<int>(trunks_.count));
      return 0;
    }
    trunk = new_trunk(trunks_.count);
    trunks_.append(trunk);
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : dynamic trunk %p added ref:%d", name_.c_str(),
                                            static_cast<void*>(trunk), static_cast<int>(trunk->obj_count())));
  }
  if (gate_ != nullptr && gate_->get_server() != nullptr) gate_->get_server()->add_trunk(trunk);
  // The handle is the trunk's pointer, with no reference added for the caller. It stands for a
  // live trunk until the pool lets go of it.
  return reinterpret_cast<uintptr_t>(trunk);
}

void sip_account_t::destroy_dynamic_trunk(sip_trunk_t* trunk) {
  {
    critical_guard_t hold(pool_lock_, "sip_account_t::destroy_dynamic_trunk");
    int32_t at = -1;
    // The pointer is just compared, not followed, so one that is not in the pool ends in the
    // return below. Removal under the lock also means that of two calls for the same trunk one
    // alone goes on to free it.
    for (int32_t i = 0; i < trunks_.count; ++i)
      if (trunks_.data[i] == trunk) at = i;
    if (at < 0) return;
    trunks_.remove(at);
  }
  free_trunk(trunk, u"%s : dynamic trunk %p removed ref:%d");
}

void sip_account_t::set_trunk_count(int32_t count) {
  // The count is a number of objects to make: held to a sane range.
  if (count < 0 || count > TRUNK_COUNT_MAX) {
    log_->log_warning(TAG, u"%s : trunk count %d outside 0..%d: not changed", name_.c_str(), static_cast<int>(count),
                      static_cast<int>(TRUNK_COUNT_MAX));
    return;
  }
  // This is the configured number. Dynamic trunks come and go without changing it, so
  // get_pool_size() may give another value.
  trunk_count_ = count;
  array_t<sip_trunk_t*> added;
  array_t<sip_trunk_t*> removed;
  {
    critical_guard_t hold(pool_lock_, "sip_account_t::set_trunk_count");
    while (trunks_.count < count) {
      sip_trunk_t* trunk = new_trunk(trunks_.count);
      trunks_.append(trunk);
      added.append(trunk);
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : trunk %p added ref:%d", name_.c_str(),
                                              static_cast<void*>(trunk), static_cast<int>(trunk->obj_count())));
    }
    // Trunks leave from the end, dynamic ones included. With 4 configured and 2 dynamic trunks,
    // setting 4 again removes places 5 and 4 and keeps 0 to 3.
    while (trunks_.count > count) {
      removed.append(trunks_.data[trunks_.count - 1]);
      trunks_.remove(trunks_.count - 1);
    }
  }
  // The service's table is reached without the pool lock held.
  sip_server_t* server = gate_ != nullptr ? gate_->get_server() : nullptr;
  // Without a server the new trunks still stay in the pool; they are just not entered in a table.
  for (int32_t i = 0; i < added.count; ++i)
    if (server != nullptr) server->add_trunk(added.data[i]);
  for (int32_t i = 0; i < removed.count; ++i) free_trunk(removed.data[i], u"%s : trunk %p removed ref:%d");
}

// Takes no lock itself. lock_trunk() calls it under pool_lock_ and marks the trunk before letting
// go, so two callers cannot be given the same one. The lowest free place wins.
sip_trunk_t* sip_account_t::find_free_trunk() {
  for (int32_t i = 0; i < trunks_.count; ++i)
    if (!trunks_.data[i]->is_locked()) return trunks_.data[i];
  return nullptr;
}

sip_trunk_t* sip_account_t::lock_trunk() {
  critical_guard_t hold(pool_lock_, "sip_account_t::lock_trunk");
  sip_trunk_t* trunk = find_free_trunk();
  if (trunk == nullptr) {
    log_->log_warning(TAG, u"%s : (A) All trunks busy.", name_.c_str());
    return nullptr;
  }
  trunk->set_locked(true);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : (A) Trunk '%s' successfully locked", name_.c_str(), trunk->get_name()));
  return trunk;
}

// The trunk is not looked up in the pool, so the caller must pass one that is still alive. If it
// is already locked, the answer is false and the lock stays with its holder.
bool sip_account_t::lock_trunk(sip_trunk_t* trunk) {
  if (trunk == nullptr) return false;
  critical_guard_t hold(pool_lock_, "sip_account_t::lock_trunk");
  if (trunk->is_locked()) {
    log_->log_warning(TAG, u"%s : (B) Trunk '%s' already locked!", name_.c_str(), trunk->get_name());
    return false;
  }
  trunk->set_locked(true);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : (B) Trunk '%s' successfully locked", name_.c_str(), trunk->get_name()));
  return true;
}

void sip_account_t::unlock_trunk(sip_trunk_t* trunk) {
  if (trunk == nullptr) return;
  critical_guard_t hold(pool_lock_, "sip_account_t::unlock_trunk");
  // Unlocking a free trunk does nothing, so a second unlock is silent.
  if (!trunk->is_locked()) return;
  trunk->set_locked(false);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Trunk '%s' Unlocked", name_.c_str(), trunk->get_name()));
}

void sip_account_t::process_disconnect(sip_trunk_t* trunk) {
  // Applies to dynamic gates whose registration was asked to end with the call; in other cases the
  // registration outlives the call.
  if (gate_ == nullptr || !gate_->is_dynamic() || unregister_after_call_ == 0) return;
  HAL_LOG_IF(HAL_TRACE_EVENT, log_->log_event(TAG, u"%s : trunk %s disconnected!", name_.c_str(), trunk->get_name()));
  array_t<sip_trunk_t*> held;
  {
    critical_guard_t hold(pool_lock_, "sip_account_t::process_disconnect");
    // The references keep the trunks alive once pool_lock_ is released, even if the pool drops
    // them meanwhile. A trunk that refuses a reference is left out.
    for (int32_t i = 0; i < trunks_.count; ++i)
      if (trunks_.data[i]->obj_addref()) held.append(trunks_.data[i]);
  }
  // The trunks' states are read without the pool lock: each takes its own.
  bool in_call = false;
  for (int32_t i = 0; i < held.count; ++i) {
    // A nonzero state counts as a call. The loop does not stop at the first one, because every
    // reference taken above has to be released.
    if (held.data[i]->ip_trunk_get_trunk_state() != 0) in_call = true;
    held.data[i]->release_reference();
  }
  if (!in_call) {
    unregister();
  } else {
    HAL_LOG_IF(HAL_TRACE_EVENT,
               log_->log_event(TAG, u"%s : stream has trunk %s in call!", name_.c_str(), trunk->get_name()));
  }
}

int32_t sip_account_t::get_pool_size() {
  // The number may be out of date as soon as the lock is released. A caller walking the pool by
  // index must expect null from hold_trunk_at().
  critical_guard_t hold(pool_lock_, "sip_account_t::get_pool_size");
  return trunks_.count;
}

sip_trunk_t* sip_account_t::hold_trunk_at(int32_t index) {
  critical_guard_t hold(pool_lock_, "sip_account_t::hold_trunk_at");
  // The reference is taken under the same lock as the lookup, so the trunk cannot be freed in
  // between. Null also comes back when the trunk no longer accepts a reference, not just for a bad
  // index.
  if (index < 0 || index >= trunks_.count || !trunks_.data[index]->obj_addref()) return nullptr;
  return trunks_.data[index];
}
