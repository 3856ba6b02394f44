// An account's incoming calls: the host asked whether it takes the call, a
// trunk picked or checked, the checks of a public account, the INVITE handed
// to the trunk and its call leg returned to the session. A refusal leaves its
// status code in the session, which answers with it.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "accounts/sip_account.h"
#include "comm_base_trunk.h"
#include "gates/sip_gate.h"
#include "hal_exception.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "hal_timer.h"
#include "host_events.h"
#include "payload_format.h"
#include "sdp_media_description.h"
#include "sdp_session.h"
#include "service/sip_product_label.h"
#include "service/sip_server.h"
#include "sip_call_session.h"
#include "trunks/sip_trunk.h"
#include "trunks/sip_trunk_leg.h"

namespace {

constexpr const char16_t* TAG = u"stream";
// Texts handed to the host: 258 characters and the terminator.
constexpr size_t HOST_TEXT_UNITS = 260;

const char* text_of(const PString& text) { return static_cast<const char*>(text); }

// "user@host" of a URI, as the host gets it: empty when it is longer than
// the host's buffer holds or does not convert.
std::u16string host_text(const SIPURI& uri) {
  const std::string text = std::string(text_of(uri.GetUser())) + "@" + text_of(uri.GetHost());
  const int needed = hal_mbcstowcs(nullptr, 0, text.c_str());
  if (needed < 0 || static_cast<size_t>(needed) > HOST_TEXT_UNITS - 2) return std::u16string();
  return hal_utf8_to_utf16(text);
}

// A port a peer wrote: 1 to 5 decimal digits in 0..65535; an empty text is
// 0. False for anything else.
bool parse_port(const char* text, uint16_t* port) {
  *port = 0;
  if (text == nullptr || text[0] == '\0') return true;
  uint32_t value = 0;
  size_t digits = 0;
  for (const char* p = text; *p != '\0'; ++p, ++digits) {
    if (*p < '0' || *p > '9' || digits >= 5) return false;
    value = value * 10 + static_cast<uint32_t>(*p - '0');
  }
  if (value > 0xFFFF) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool has_header(const SIPMessage& message, const char* name, PString* value) {
  SIPHeader header;
  if (!message.FindExtensionHeader(name, header)) return false;
  *value = header.GetValue();
  return true;
}

}  // namespace

#define ACCOUNT_LOG(...) HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, __VA_ARGS__))
#define ACCOUNT_EVENT(...) HAL_LOG_IF(HAL_TRACE_EVENT, log_->log_event(TAG, __VA_ARGS__))

bool sip_account_t::get_incoming_contact(const SIPMessage& invite, char16_t* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = 0;
  if (invite.GetContactLineCount() == 0) return false;
  const SIPURI contact = invite.GetContactURI();
  if (contact.GetHost().IsEmpty() && contact.GetUser().IsEmpty()) return false;
  // Peer-supplied hosts are taken as numeric addresses only; a name or a
  // port out of range gives no address.
  in_addr address{};
  uint16_t port = 0;
  if (!contact.GetHost().IsEmpty()) {
    address = net_parse(text_of(contact.GetHost()));
    if (address.s_addr == INADDR_NONE) address.s_addr = 0;
  }
  if (!parse_port(text_of(contact.GetPort()), &port)) address.s_addr = 0;
  const Via* via = invite.GetViaAt(0);
  if (via == nullptr) return false;
  in_addr via_address = net_parse(text_of(via->GetHost()));
  if (via_address.s_addr == INADDR_NONE) via_address.s_addr = 0;
  const uint16_t via_port = via->GetPort();

  const in_addr source = invite.GetRemoteAddress();
  const uint16_t source_port = invite.GetRemotePort();
  if (address.s_addr == 0 || address.s_addr == INADDR_NONE) {
    address = source;
    port = source_port;
  }
  // A phone behind NAT that advertised its private address: where the
  // packet came from is where it is reached.
  if (via_address.s_addr != source.s_addr && address.s_addr == via_address.s_addr && port == via_port) {
    address = source;
    port = source_port;
  }
  const std::string text = "sip:" + std::string(text_of(contact.GetUser())) + "@" + net_t::address_string(address) +
                           ":" + std::to_string(port);
  std::u16string wide = hal_utf8_to_utf16(text);
  if (wide.size() > size - 1) wide.resize(size - 1);
  wide.copy(buffer, wide.size());
  buffer[wide.size()] = 0;
  return true;
}

call_session_event_handler_t* sip_account_t::process_incoming_connection(SIPMessage& invite, CallSession& session) {
  sip_gate_t* gate = gate_;
  const sip_answer_t disabled = gate != nullptr ? gate->get_disabled_answer() : sip_answer_t{sip_gate_t::DISABLED_ANSWER, {}};
  const sip_answer_t declined = gate != nullptr ? gate->get_declined_answer() : sip_answer_t{sip_gate_t::DECLINED_ANSWER, {}};
  const sip_answer_t error = gate != nullptr ? gate->get_error_answer() : sip_answer_t{sip_gate_t::ERROR_ANSWER, {}};
  auto refuse = [&session](const sip_answer_t& answer) {
    session.set_reject_answer(answer.code, PString(answer.reason.c_str()));
  };
  sip_trunk_t* trunk = nullptr;
  try {
    ACCOUNT_EVENT(u"%s : incoming call", name_.c_str());
    if (enabled_ == 0) {
      log_->log_warning(TAG, u"%s : streams disabled!", name_.c_str());
      refuse(disabled);
      return nullptr;
    }
    const std::u16string caller = host_text(invite.GetFromURI());
    const std::u16string callee = host_text(invite.GetToURI());
    char16_t contact[HOST_TEXT_UNITS] = {};
    if (get_point_type() == INNER_POINT || own_point_type_ == INNER_POINT)
      get_incoming_contact(invite, contact, HOST_TEXT_UNITS);

    ACCOUNT_EVENT(u"%s : notify logic server...", name_.c_str());
    uintptr_t handle = 0;
    const int32_t taken = HAL_RaiseStreamIncomingCall(guid_, caller.c_str(), callee.c_str(), contact, &handle);
    ACCOUNT_EVENT(u"%s : logic server returns result:%s trunk:%p", name_.c_str(), taken != 0 ? u"true" : u"false",
                  reinterpret_cast<void*>(handle));
    if (taken == 0) {
      log_->log_warning(TAG, u"%s : invite declined by logic server", name_.c_str());
      refuse(declined);
      return nullptr;
    }
    if (handle == 0) {
      trunk = lock_trunk();
      if (trunk == nullptr) {
        log_->log_warning(TAG, u"%s : Invite declined. All trunks busy (%d).", name_.c_str(),
                          static_cast<int>(get_pool_size()));
        refuse(error);
        return nullptr;
      }
    } else {
      // The handle must name a live trunk of this account's pool.
      comm_base_trunk_t* named = comm_base_trunk_t::check_reference(handle);
      sip_trunk_t* candidate = nullptr;
      if (named != nullptr) {
        const int32_t count = get_pool_size();
        for (int32_t i = 0; i < count && candidate == nullptr; ++i) {
          sip_trunk_t* entry = hold_trunk_at(i);
          if (entry == nullptr) continue;
          if (entry == named) candidate = entry;
          entry->release_reference();
        }
      }
      if (candidate == nullptr) {
        if (named != nullptr) named->release_reference();
        log_->log_warning(TAG, u"%s : Invite declined. Logical server returns invalid trunk handle(%p).",
                          name_.c_str(), reinterpret_cast<void*>(handle));
        refuse(error);
        return nullptr;
      }
      if (!lock_trunk(candidate)) {
        log_->log_warning(TAG, u"%s : Invite declined. All trunks busy (%d).", name_.c_str(),
                          static_cast<int>(get_pool_size()));
        refuse(error);
        candidate->raise_event(HAL_EVENT_INCOMING_REFUSED, nullptr);
        candidate->release_reference();
        return nullptr;
      }
      candidate->release_reference();
      trunk = candidate;
      ACCOUNT_EVENT(u"%s : handle %p reference is good trunk %s", name_.c_str(), reinterpret_cast<void*>(handle),
                    trunk->get_name());
    }

    auto refuse_locked = [&](const sip_answer_t& answer) {
      refuse(answer);
      unlock_trunk(trunk);
      trunk->raise_event(HAL_EVENT_INCOMING_REFUSED, nullptr);
    };

    std::optional<GUID> public_channel;
    std::u16string info_xml;
    if (get_point_type() == PUBLIC_POINT) {
      const sip_answer_t forbidden{403, {}};
      PString value;
      GUID label{};
      if (!has_header(invite, "quorva-guid", &value)) {
        log_->log_warning(TAG, u"%s : Invite declined. Packet has no Quorva label.", name_.c_str());
        refuse_locked(forbidden);
        return nullptr;
      }
      if (!hal_string_to_guid(text_of(value), &label) || std::memcmp(&label, &SIP_PRODUCT_LABEL, sizeof label) != 0) {
        log_->log_warning(TAG, u"%s : Invite declined. Packet has invalid Quorva label.", name_.c_str());
        refuse_locked(forbidden);
        return nullptr;
      }
      GUID channel{};
      if (!has_header(invite, "sess-guid", &value)) {
        log_->log_warning(TAG, u"%s : Invite declined. Packet has no Session ID.", name_.c_str());
        refuse_locked(forbidden);
        return nullptr;
      }
      sip_server_t* server = gate != nullptr ? gate->get_server() : nullptr;
      std::optional<std::u16string> info;
      if (hal_string_to_guid(text_of(value), &channel) && server != nullptr) info = server->pc_get_info_xml(channel);
      if (!info.has_value() || info->empty()) {
        log_->log_warning(TAG, u"%s : Invite declined. Packet has invalid Session ID.", name_.c_str());
        refuse_locked(forbidden);
        return nullptr;
      }
      server->pc_set_comm_channel(channel, trunk);
      trunk->set_flags(sip_trunk_t::FLAG_PUBLIC, 0);
      public_channel = channel;
      info_xml = *info;
    }

    ACCOUNT_EVENT(u"%s : raise trunk %s(%p) event", name_.c_str(), trunk->get_name(), static_cast<void*>(trunk));
    if (!trunk->process_incoming_connection(session, invite)) {
      log_->log_warning(TAG, u"%s : Invite declined. Trunk %s returns error.", name_.c_str(), trunk->get_name());
      refuse_locked(error);
      return nullptr;
    }
    if (public_channel.has_value()) {
      trunk->set_info_xml(info_xml.c_str());
      trunk->set_session_guid(*public_channel);
    }

    sip_nat_info_t binding{};
    sip_server_t* server = gate != nullptr ? gate->get_server() : nullptr;
    const bool have_nat = server != nullptr && server->get_nat_binding(invite.GetLocalAddress(), &binding);
    if (have_nat) {
      ACCOUNT_LOG(u"%s : set NAT bindings : nat_addr:%S nat_port:%u nat_domain:%S", name_.c_str(),
                  net_t::address_string(binding.public_address).c_str(), static_cast<unsigned>(binding.public_port),
                  binding.domain);
      ACCOUNT_LOG(u"%s : set NAT bindings : gate-nat-flag: %S, over-nat-flag: %S, have-nat-flag: %S", name_.c_str(),
                  gate->is_nat_gate() ? "true" : "false", over_nat_ != 0 ? "true" : "false", "true");
    }
    if (gate != nullptr && gate->is_nat_gate() && over_nat_ != 0 && have_nat) {
      ACCOUNT_LOG(u"%s : enable NAT bindings", name_.c_str());
      session.set_public_address(true, binding.public_address.s_addr, binding.public_port);
      critical_guard_t hold(lock_, "sip_account_t::process_incoming_connection");
      profile_.set_public_address(binding.public_address.s_addr, binding.public_port, binding.domain);
    } else {
      ACCOUNT_LOG(u"%s : disable NAT bindings", name_.c_str());
      critical_guard_t hold(lock_, "sip_account_t::process_incoming_connection");
      profile_.clear_public_address();
    }
    sip_call_session_t* leg = trunk->hold_main_session();
    if (leg == nullptr) {
      // No leg to drive: a refusal like any other, which frees the trunk.
      log_->log_warning(TAG, u"%s : Invite declined. Trunk %s returns error.", name_.c_str(), trunk->get_name());
      refuse_locked(error);
      return nullptr;
    }
    // The trunk keeps the leg while the call lasts; the session drives it.
    leg->release_reference();
    return leg;
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : Incoming Connection handler catches exception : %s", name_.c_str(), e.text());
    Exception::Notify("SIP_EndPoint",
                      "call_session_event_handler_t* sip_account_t::process_incoming_connection(SIPMessage&, CallSession&)",
                      e);
    return nullptr;
  }
}

void sip_account_t::options_set_sdp_info(RegisterSession*, const SIPMessage&, SIPMessage& answer) {
  ACCOUNT_LOG(u"%s : stream received OPTIONS request", name_.c_str());
  in_addr local{};
  {
    critical_guard_t hold(lock_, "sip_account_t::options_set_sdp_info");
    local.s_addr = profile_.local_address;
  }
  sdp_session_t sdp(log_);
  const uint32_t ticks = hal::timer_t::get_ticks();
  sdp.set_origin("-", ticks, ticks, net_t::address_string(local).c_str());
  sdp.set_connection(local);
  auto audio = std::make_unique<sdp_media_description_t>(&sdp, SDP_MEDIA_AUDIO);
  audio->set_port(0);
  audio->set_media_formats(get_payload_set());
  if (dtmf_type_ == 0) audio->add_media_format(payload_format_t("telephone-event", 101, 8000, 0, "0-15"));
  sdp.add_media_description(std::move(audio));
  auto video = std::make_unique<sdp_media_description_t>(&sdp, SDP_MEDIA_VIDEO);
  video->set_port(0);
  video->set_media_formats(payload_set_t::s_std_video_set);
  // A video line the answer does not take up.
  video->set_direction(SDP_DIRECTION_INACTIVE);
  sdp.add_media_description(std::move(video));
  std::string text;
  if (sdp.encode(text) && text.size() <= 1024) answer.SetSDP(PString(text.c_str()));
  // Each on line 0: added to a line the answer has, else a line of its own.
  if (!answer.AddAcceptEntry(PString("application/sdp"), 0)) answer.AppendAccept(SIPHeaderC("Accept", "application/sdp"));
  if (!answer.AddAcceptEncodingEntry(PString("gzip"), 0)) answer.AppendAcceptEncoding(SIPHeaderC("Accept-Encoding", "gzip"));
  if (!answer.AddAcceptLanguageEntry(PString("en"), 0)) answer.AppendAcceptLanguage(SIPHeaderC("Accept-Language", "en"));
  ACCOUNT_LOG(u"%s : response for OPTIONS prepared", name_.c_str());
}
