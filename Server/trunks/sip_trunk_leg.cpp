// The call leg: the incoming INVITE taken into a leg, the host's answer,
// ring-back, progress and redirect, extension headers, the end of a call and
// the handlers of the dialog's events that move the leg's state.
#include "trunks/sip_trunk_leg.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_exception.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "sdp_media_description.h"
#include "service/sip_server.h"
#include "sip_call_session.h"
#include "trunks/sip_sdp_body.h"
#include "trunks/sip_trunk.h"

namespace {

// Gives null when the account or its gate is missing; the base is then built without a service.
comm_base_service_t* service_of(sip_account_t* account) {
  if (account == nullptr || account->get_gate() == nullptr) return nullptr;
  return account->get_gate()->get_server();
}

const char* text_of(const PString& text) { return static_cast<const char*>(text); }

// UTF-16 to UTF-8 into at most limit bytes; a text that does not fit is
// empty.
std::string bounded_utf8(const char16_t* text, size_t limit) {
  // The limit is in bytes after conversion. Emptying a long text, where cutting it might split a
  // multi-byte character, also means a caller needs just one test, for an empty result.
  if (text == nullptr) return std::string();
  std::string out = hal_utf16_to_utf8(text);
  if (out.size() > limit) out.clear();
  return out;
}

// UTF-8 into the host's buffer with its terminator; a text that does not fit
// leaves it empty.
void copy_out(const char* text, char16_t* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = 0;
  if (text == nullptr) return;
  // The first call has no buffer and just measures. The strict comparison keeps a place for the
  // terminator: a measure of 3 goes into a buffer of 4, a measure of 4 does not. A negative
  // measure leaves the buffer empty.
  const int needed = hal_mbcstowcs(nullptr, 0, text);
  if (needed >= 0 && static_cast<size_t>(needed) < size) hal_mbcstowcs(buffer, static_cast<int>(size), text);
}

constexpr int32_t EVENT_ICT_3XX = CallSession::ICT_Recv3xx;

// Says which side ended the call from the session's last event: a final refusal, a BYE or a CANCEL
// received is the remote side. Everything else counts as local, including the -1 used when there
// is no session to ask.
bool remote_ended(int32_t event) {
  switch (event) {
    case CallSession::ICT_Recv3xx:
    case CallSession::ICT_Recv4xx:
    case CallSession::ICT_Recv5xx:
    case CallSession::ICT_Recv6xx:
    case CallSession::NIST_RecvBye:
    case CallSession::NIST_RecvCancel: return true;
    default: return false;
  }
}

}  // namespace

#define LEG_LOG(...) HAL_LOG_IF(HAL_TRACE_GENERAL, get_log().log(get_log_tag(), __VA_ARGS__))
#define LEG_EVENT(...) HAL_LOG_IF(HAL_TRACE_EVENT, get_log().log_event(get_log_tag(), __VA_ARGS__))
#define LEG_WARN(...) get_log().log_warning(get_log_tag(), __VA_ARGS__)

// The owner trunk must exist, as its log is taken here for both bases. The leg is its own media
// handler, which is how detected digits and stream signals come back into this class.
sip_call_session_t::sip_call_session_t(sip_trunk_t* owner, uint32_t id, const char16_t* name)
    : comm_base_trunk_t(service_of(owner != nullptr ? owner->get_account() : nullptr), id, 0x1008, name),
      sip_call_media_t(owner->get_log(), u"sip-call"),
      owner_trunk_(owner),
      account_(owner != nullptr ? owner->get_account() : nullptr) {
  log_tag_ = u"sip-call";
  comm_base_trunk_t::log_ = &owner->get_log();
  set_flags(0x3160, 0x80);
  fax_enabled_ = account_ != nullptr && account_->get_fax_enable() ? 1 : 0;
  set_media_handlers(this, this);
  set_current_audio_stream(&rtp_stream);
}

sip_call_session_t::~sip_call_session_t() {
  // A leg is never published to the service, so there is nothing to
  // withdraw; it may outlive the service by a deferred call.
  hal_free_text(info_xml_);
  terminator.close();
  rtp_stream.close();
  video_session_.destroy();
  clear_custom_headers();
  hal_free_text(disconnect_reason_);
  // The direct form is used because let_session_go would queue a deferred call on a leg that is
  // being destroyed.
  let_session_go_now(take_session(), false);
}

// Moves the pointer together with its reference to the caller, who must let it go. A second call
// gets null, so the session is released once.
CallSession* sip_call_session_t::take_session() {
  critical_guard_t hold(get_lock(), "sip_call_session_t::take_session");
  CallSession* session = session_;
  session_ = nullptr;
  return session;
}

void sip_call_session_t::let_session_go(CallSession* session) {
  // When the deferred call cannot be queued the session is detached without waiting: this may be a
  // thread that is inside a handler of that session, and waiting would then be for itself.
  if (session == nullptr) return;
  // A handler of the session may be running on the leg right now (the end
  // of a call races its answers): the leg stays until it is done.
  if (!async_call(ASYNC_LET_SESSION_GO, 0, session)) let_session_go_now(session, false);
}

void sip_call_session_t::let_session_go_now(CallSession* session, bool wait) {
  if (session == nullptr) return;
  if (wait)
    session->DetachTrunkAndWait();
  else
    session->DetachTrunk();
  // The timer is started while the leg's reference still holds the session; after Release the
  // pointer must not be used.
  session->StartAutoDestructTimer(32);
  session->Release();
}

// ------------------------------------------------------------ the host's table

HAL_RESULT sip_call_session_t::start_trunk(const char16_t* name, log_utf8_t* log) {
  const HAL_RESULT result = comm_base_trunk_t::start_trunk(name, log);
  LEG_LOG(u"sip call session started");
  return result;
}

HAL_RESULT sip_call_session_t::stop_trunk() {
  const uint32_t state = ip_trunk_get_trunk_state();
  // In the idle and lost states there is no call to end, so just the base is stopped.
  if (state != STATE_IDLE && state != STATE_LOST) ip_trunk_disconnect_call();
  return comm_base_trunk_t::stop_trunk();
}

// The leg has no numbers of its own to give: this getter and the next two return an empty text
// with HAL_OK. The ids of a call are kept by the owner trunk, which the leg fills through
// set_caller_id, set_called_id and set_call_id.
HAL_RESULT sip_call_session_t::get_caller_id(char16_t* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = 0;
  return HAL_OK;
}

HAL_RESULT sip_call_session_t::get_dialed_number(char16_t* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = 0;
  return HAL_OK;
}

HAL_RESULT sip_call_session_t::ip_trunk_get_call_id(char16_t* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = 0;
  return HAL_OK;
}

// The one text serves as caller id and caller name alike.
HAL_RESULT sip_call_session_t::trunk_dial(const char16_t* number, const char16_t* text, bool) {
  return ip_trunk_make_call(number, text, text, false);
}

HAL_RESULT sip_call_session_t::ip_trunk_hold(uint32_t) {
  critical_guard_t hold(get_lock(), "sip_call_session_t::ip_trunk_hold");
  return HAL_ERR_NOT_PROVIDED;
}

HAL_RESULT sip_call_session_t::ip_trunk_refer_to(const char16_t*, const char16_t*) {
  critical_guard_t hold(get_lock(), "sip_call_session_t::ip_trunk_refer_to");
  return HAL_ERR_NOT_PROVIDED;
}

HAL_RESULT sip_call_session_t::ip_trunk_reregister() {
  if (account_ != nullptr) account_->reregister();
  return HAL_OK;
}

const char16_t* sip_call_session_t::get_title(char16_t* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  const std::u16string title = hal_format(u"SIP Trunk #%d", static_cast<int>(get_trunk_id()));
  // The title is cut to leave room for the terminator: a buffer of 8 gets "SIP Tru" and a zero.
  const size_t length = title.size() < size - 1 ? title.size() : size - 1;
  title.copy(buffer, length);
  buffer[length] = 0;
  return buffer;
}

HAL_RESULT sip_call_session_t::fax_start_rx(const char16_t* file) {
  // The account's fax settings are read at each start, before the base begins, so a changed
  // setting holds from the next fax on. Receiving takes the timeout; sending takes error
  // correction as well.
  if (account_ != nullptr) fax_timeout_ms_ = account_->get_fax_timeout_ms();
  return comm_base_trunk_t::fax_start_rx(file);
}

HAL_RESULT sip_call_session_t::fax_start_tx(const char16_t* const* files, int count) {
  if (account_ != nullptr) {
    fax_ecm_ = account_->get_fax_ecm() ? 1 : 0;
    fax_timeout_ms_ = account_->get_fax_timeout_ms();
  }
  return comm_base_trunk_t::fax_start_tx(files, count);
}

HAL_RESULT sip_call_session_t::ip_trunk_send_dtmf(const char16_t* digit) {
  LEG_LOG(u"Send DTMF (%s).", digit != nullptr ? digit : u"");
  CallSession* info_session = nullptr;
  // Just the first character counts, and it must be ASCII. A null or empty text or a letter beyond
  // ASCII gives 0, for which nothing is sent below though the result is still HAL_OK.
  const char tone = digit != nullptr && digit[0] != 0 && digit[0] < 0x80 ? static_cast<char>(digit[0]) : 0;
  const uint32_t duration = DTMF_DURATION_MS;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::ip_trunk_send_dtmf");
    const uint32_t state = ip_trunk_get_trunk_state();
    // Digits need a connected call. In another state the digit is dropped with a warning and the
    // host still gets HAL_OK, so the result does not tell whether a tone went out.
    if (state != STATE_CONNECTED) {
      LEG_WARN(u"Sending DTMF failed -- Invalid state %s", HAL_GetTrunkStateText(static_cast<int32_t>(state)));
      return HAL_OK;
    }
    const int32_t mode = account_ != nullptr ? account_->get_dtmf_type() : SIP_DTMF_RFC2833;
    LEG_LOG(u"Send DTMF : tone %c, duration %d, type %S.", static_cast<char16_t>(static_cast<unsigned char>(tone)),
            static_cast<int>(duration), get_dtmf_type_name(mode));
    if (tone != 0) {
      // The two senders that put tones into the media are the leg's own and are used under its
      // lock. The INFO form just notes the session here, with a reference, so that it outlives a
      // call ending between the unlock and SendDtmf.
      switch (mode) {
        case SIP_DTMF_RFC2833:
          if (rfc2833_tx != nullptr) rfc2833_tx->send_tone(tone, duration);
          break;
        case SIP_DTMF_INFO:
          if (session_ != nullptr) {
            info_session = session_;
            info_session->AddRef();
          }
          break;
        case SIP_DTMF_INBAND:
          if (inband_tx != nullptr) inband_tx->send_tone(tone, duration);
          break;
        default: break;
      }
    }
  }
  // The session takes its own lock, under which it calls our handlers: the
  // INFO goes out without ours.
  if (info_session != nullptr) {
    info_session->SendDtmf(tone, static_cast<int>(duration));
    info_session->Release();
  }
  LEG_LOG(u"Send DTMF done");
  return HAL_OK;
}

HAL_RESULT sip_call_session_t::trunk_flash(uint32_t) {
  CallSession* session = nullptr;
  bool hold_offer = false;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::trunk_flash");
    LEG_LOG(u"Send %s", hold_toggle_ == 1 ? u"HOLD" : u"UNHOLD");
    const uint32_t state = ip_trunk_get_trunk_state();
    if (state != STATE_CONNECTED || session_ == nullptr) {
      LEG_WARN(u"Sending HOLD failed -- Invalid state %s", HAL_GetTrunkStateText(static_cast<int32_t>(state)));
      return HAL_OK;
    }
    // The re-offer is built from the re-INVITE's format: the one in use.
    reinvite_audio_format.assign(current_audio_format());
    // Each flash turns the toggle over: with 1 this call offers a hold and leaves 0, so the next
    // one offers the resume. The toggle changes before the re-INVITE is sent and does not wait for
    // its outcome.
    hold_offer = hold_toggle_ != 0;
    hold_toggle_ = hold_toggle_ != 0 ? 0 : 1;
    session = session_;
    // Taken under the lock: once the lock is gone the end of the call may drop the leg's own
    // reference while SendHold is still at work.
    session->AddRef();
  }
  // As for the INFO: the re-INVITE goes out without the leg lock.
  session->SendHold(hold_offer);
  session->Release();
  return HAL_OK;
}

// ------------------------------------------------------------ extension headers

void sip_call_session_t::clear_custom_headers() {
  // The array holds plain pointers that the leg owns, so the headers are deleted one by one before
  // the size is set to zero.
  for (int32_t i = 0; i < custom_headers_.count; ++i) delete custom_headers_.data[i];
  custom_headers_.set_size(0);
}

void sip_call_session_t::set_custom_headers(const char16_t* const* lines, int count) {
  // The old set goes even when no new lines come, so a null list means no headers. A line without
  // a colon or with a bad length is skipped and the others still go in.
  clear_custom_headers();
  if (lines == nullptr) return;
  for (int i = 0; i < count; ++i) {
    const char16_t* line = lines[i];
    if (line == nullptr) continue;
    const std::u16string text = line;
    const size_t colon = text.find(u':');
    if (colon == std::u16string::npos) continue;
    // Blanks after the colon are not part of the value: "X-Tag:  abc" gives the name "X-Tag" and
    // the value "abc". Further colons stay in the value, as the first one splits the line.
    size_t start = colon + 1;
    while (start < text.size() && text[start] == u' ') ++start;
    const size_t name_length = colon;
    const size_t value_length = text.size() - start;
    // These lengths count UTF-16 units, and a value of exactly HEADER_VALUE_MAX still passes.
    // ":abc" is refused for its empty name. The conversion below applies the same limits again in
    // UTF-8 bytes.
    if (name_length < 1 || name_length > HEADER_NAME_MAX || value_length >= HEADER_VALUE_MAX + 1) {
      LEG_WARN(u"custom header[%d] has wrong length of name %d or value %d", i, static_cast<int>(name_length),
               static_cast<int>(value_length));
      continue;
    }
    std::string name = bounded_utf8(text.substr(0, colon).c_str(), HEADER_NAME_MAX);
    const std::string value = bounded_utf8(text.substr(start).c_str(), HEADER_VALUE_MAX);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // A received value never reaches a header line with its line breaks.
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      LEG_WARN(u"custom header[%d] has a line break: skipped", i);
      continue;
    }
    custom_headers_.append(new SIPHeader(PString(name.c_str()), PString(value.c_str())));
  }
}

void sip_call_session_t::copy_custom_headers(const SIPMessage& message) {
  clear_custom_headers();
  const PINDEX count = message.GetExtensionHeaderCount();
  // The leg keeps its own copies, which do not depend on the message staying alive. Headers
  // without a value are left out.
  for (PINDEX i = 0; i < count; ++i) {
    SIPHeader header;
    if (!message.GetExtensionHeader(header, i) || header.GetValue().IsEmpty()) continue;
    custom_headers_.append(new SIPHeader(header));
  }
}

HAL_RESULT sip_call_session_t::ip_trunk_get_ext_header(const char16_t* name, char16_t* buffer, size_t size) {
  const std::string wanted = bounded_utf8(name, 259);
  if (buffer != nullptr && size > 0) buffer[0] = 0;
  if (buffer == nullptr || size == 0) return HAL_OK;
  critical_guard_t hold(get_lock(), "sip_call_session_t::ip_trunk_get_ext_header");
  if (!wanted.empty()) {
    // Names are compared without regard to case and the first match wins. When none matches, the
    // buffer keeps the empty text written above.
    for (int32_t i = 0; i < custom_headers_.count; ++i) {
      const SIPHeader* header = custom_headers_.data[i];
      if (strcasecmp(text_of(header->GetName()), wanted.c_str()) != 0) continue;
      copy_out(text_of(header->GetValue()), buffer, size);
      break;
    }
  } else {
    // An empty name asks for the whole message, cut to the buffer. For an incoming call that is
    // the INVITE; for an outgoing one it is the response that established the call.
    const size_t length = invite_text_.size() < size - 1 ? invite_text_.size() : size - 1;
    invite_text_.copy(buffer, length);
    buffer[length] = 0;
  }
  return HAL_OK;
}

// ------------------------------------------------------------ an incoming call

bool sip_call_session_t::process_incoming_connection(CallSession& session, const SIPMessage& invite) {
  bool result = true;
  try {
    LEG_EVENT(u"Process incoming connection... message:%S", text_of(invite.GetStartLineText()));
    // These calls go to the trunk without the leg's lock, since the trunk's lock is taken first in
    // the order. Clearing comes first because the caller and called ids are set below just when
    // they are not empty; otherwise the last call's would remain.
    owner_trunk_->set_call_id(nullptr);
    owner_trunk_->set_caller_id(nullptr);
    owner_trunk_->set_called_id(nullptr);
    owner_trunk_->set_call_id(text_of(invite.GetCallId()));

    sip_gate_t* gate = account_ != nullptr ? account_->get_gate() : nullptr;
    PString caller;
    // Chooses the caller's text: 0 the From URI, 1 the From display name without its quotes, 2 the
    // Contact URI, 3 the whole INVITE. Other values leave it empty and the caller id cleared.
    // Without a gate 0 applies.
    switch (gate != nullptr ? gate->get_callerid_source() : 0) {
      case 0: caller = invite.GetFromURI().AsString(true, true, true); break;
      case 1: {
        From from;
        if (invite.GetFrom(from)) {
          std::string name = text_of(from.GetDisplayName());
          name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
          caller = PString(name.c_str());
        }
        break;
      }
      case 2: caller = invite.GetContactURI().AsString(true, true, true); break;
      case 3: caller = invite.AsString(); break;
      default: break;
    }
    std::string called = text_of(invite.GetToURI().AsString(true, true, true));
    // Reduces the To URI to its user: "sip:200@host" becomes "200@host" and then "200". A text
    // without "@" is kept as it is.
    if (called.compare(0, 4, "sip:") == 0) called.erase(0, 4);
    const size_t at = called.find('@');
    if (at != std::string::npos) called.erase(at);
    if (!caller.IsEmpty()) owner_trunk_->set_caller_id(text_of(caller));
    if (!called.empty()) owner_trunk_->set_called_id(called.c_str());

    {
      critical_guard_t hold(get_lock(), "sip_call_session_t::process_incoming_connection");
      // The new reference is taken before the old session is released, so being given the same
      // session again does not destroy it in between.
      session.AddRef();
      CallSession* old = session_;
      session_ = &session;
      if (old != nullptr) old->Release();
      // This state is what lets the host answer: answer_request refuses a call in another state.
      trunk_state_.store(STATE_OFFERED, std::memory_order_release);
      if (account_ != nullptr) profile_ = account_->get_profile();
      const int32_t transport = invite.GetTransportType();
      webrtc = transport == 3 || transport == 4;
      const int32_t type = account_ != nullptr ? account_->get_point_type() : DIRECT_POINT;
      // For these two account types the INVITE itself tells the addresses, ports and transport of
      // the call, and they replace those of the account's profile. Other types keep the profile's
      // values.
      if (type == DIRECT_POINT || type == PUBLIC_POINT) {
        profile_.local_address = invite.GetLocalAddress().s_addr;
        profile_.local_port = invite.GetLocalPort();
        profile_.address = invite.GetRemoteAddress().s_addr;
        profile_.port = invite.GetRemotePort();
        profile_.transport = static_cast<uint32_t>(transport);
      }
      session.wait_for_ack = account_ != nullptr && account_->get_wait_ack() ? 1 : 0;
      if (account_ != nullptr) local_payload_set().assign(account_->get_payload_set());
      // The descriptions of an earlier call are dropped, so that an answer is not worked out from
      // them before this call's offer is read.
      remote_sdp.cleanup();
      local_sdp.cleanup();
      disconnect_side_ = SIDE_NONE;
      invite_text_ = hal_utf8_to_utf16(text_of(invite.AsString()));
      copy_custom_headers(invite);

      remote_contact_ = sip_registrar_contact_info_t{};
      remote_contact_.transport_type = transport;
      remote_contact_.address = invite.GetRemoteAddress();
      remote_contact_.port = invite.GetRemotePort();
      if (type == INNER_POINT) {
        // A phone of ours: over NAT when its registration from this
        // address came through our public address.
        remote_contact_.over_nat = 0;
        if (account_ != nullptr) account_->update_call_contact(remote_contact_);
      } else {
        remote_contact_.over_nat = account_ != nullptr && account_->is_over_nat() && profile_.has_public_address != 0;
      }
      // This is the session's own profile, by reference. It gets the public address when the
      // caller is over NAT and has it cleared otherwise, so a value set earlier does not remain.
      sip_profile_t& own = session.GetProfile();
      if (remote_contact_.over_nat != 0) {
        own.set_public_address(profile_.public_address, profile_.public_port,
                               profile_.public_host != nullptr ? profile_.public_host : "");
      } else {
        own.clear_public_address();
      }
      sip_profile_t::set_string(own.user_name, profile_.user_name);
      sip_profile_t::set_string(own.display_name, profile_.display_name);
      hal_free_text(info_xml_);
      info_xml_ = nullptr;
    }
    // Raised after the lock is let go and when the state, texts and headers are all in place,
    // because the host may answer or read them as soon as it hears of the call.
    owner_trunk_->raise_event_async(HAL_EVENT_INCOMING_CALL, nullptr);
    LEG_EVENT(u"Incoming connection event returned");
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"Process incoming connection failed with exception : %s", e.text());
    Exception::Notify("sip_call_session", "bool sip_call_session_t::process_incoming_connection(CallSession&, const SIPMessage&)", e);
    result = false;
  }
  LEG_EVENT(u"Incoming connection handled");
  return result;
}

// ------------------------------------------------------------ answers

HAL_RESULT sip_call_session_t::answer_request(answer_kind_t kind, bool ex, const char16_t* const* headers,
                                              int count, uint16_t code, const char16_t* target, int expires) {
  // These tables are indexed by the kind and by whether the Ex form was called, so their rows must
  // keep the order of answer_kind_t. The answer row of the waiting texts is null because an answer
  // returns before there is anything to wait for.
  static const char16_t* const names[4][2] = {{u"Answer Call", u"Answer Call Ex"},
                                              {u"Backring Call", u"Backring Call Ex"},
                                              {u"Progress Call", u"Progress Call Ex"},
                                              {u"Redirect Call", u"Redirect Call Ex"}};
  static const char16_t* const starts[4][2] = {{u"Answer Call...", u"Answer Call Ex..."},
                                               {u"Backring Call...", u"Backring Call."},
                                               {u"Progress Call...", u"Progress Call Ex..."},
                                               {u"Redirect Call...", u"Redirect Call Ex..."}};
  static const char16_t* const waits[4][2] = {{nullptr, nullptr},
                                              {u"Backring Call : waiting sent event...",
                                               u"Backring Call Ex : waiting preparation..."},
                                              {u"Progress Call : waiting preparation...",
                                               u"Progress Call Ex : waiting preparation..."},
                                              {u"Redirect Call : waiting preparation...",
                                               u"Redirect Call Ex : waiting preparation..."}};
  static const char16_t* const dones[4][2] = {{u"Answer Call : done", u"Answer Call Ex done"},
                                              {u"Backring Call done", u"Backring Call Ex done"},
                                              {u"Progress Call done", u"Progress Call Ex done"},
                                              {u"Redirect Call done", u"Redirect Call Ex done"}};
  const int form = ex ? 1 : 0;
  const char16_t* name = names[kind][form];
  LEG_LOG(u"%s", starts[kind][form]);
  // Converted before the lock is taken. A target over the limit is empty, not cut, so a shortened
  // address never goes out.
  const std::string redirect_target = kind == REDIRECT ? bounded_utf8(target, REDIRECT_TARGET_MAX) : std::string();
  std::shared_ptr<event_t> sent;
  bool redirected = false;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::answer_request");
    if (ex)
      set_custom_headers(headers, count);
    else
      clear_custom_headers();
    const uint32_t state = ip_trunk_get_trunk_state();
    // Ring-back and progress leave the state at offered, so either can be followed by an answer.
    // An answer moves it on, and a second one is refused here.
    if (state != STATE_OFFERED) {
      LEG_WARN(u"%s failed : Invalid state %s", name, HAL_GetTrunkStateText(static_cast<int32_t>(state)));
      return HAL_ERR_INVALID_STATE;
    }
    if (session_ == nullptr) {
      LEG_WARN(u"%s failed : Trank has no session!", name);
      return HAL_ERR_INVALID_STATE;
    }
    // The session gets the headers before the answer call below, because that call may send the
    // response. The plain form clears them, so headers of an earlier Ex call do not go out again.
    if (ex)
      session_->set_custom_headers(custom_headers_);
    else
      session_->clear_custom_headers();
    if (kind == ANSWER) {
      // The state is set before the session answers, because the ACK handler moves just an
      // answering leg to connected. Set afterwards, it could come too late for a quick ACK.
      trunk_state_.store(STATE_ANSWERING, std::memory_order_release);
      session_->AnswerCall(CallSession::AnswerCallNow);
      LEG_LOG(u"%s", dones[kind][form]);
      return HAL_OK;
    }
    // A plain ring-back shares an event that is already being waited for; the other kinds start
    // with a fresh one. With manual reset a signal that comes before the wait is not lost, and one
    // signal frees all who share the event.
    if (!(kind == BACKRING && !ex && sent_event_ != nullptr))
      sent_event_ = std::make_shared<event_t>(event_t::MANUAL_RESET, false);
    // The local copy keeps the event alive during the wait, which runs without the lock while
    // sent_event_ may be replaced.
    sent = sent_event_;
    if (kind == BACKRING) {
      session_->AnswerCall(CallSession::AnswerCallDeferred);
    } else if (kind == PROGRESS) {
      session_->AnswerCall(CallSession::AnswerCallDeferredWithMedia);
    } else {
      session_->RedirectCall(code, redirect_target.c_str(), expires);
      // The audio is stopped here under the lock. The rest of the ending follows outside it, since
      // that reports to the trunk, whose lock comes before the leg's.
      process_disconnect_media();
      redirected = true;
    }
  }
  if (redirected) process_disconnect_event("Redirect");
  if (sent != nullptr) {
    LEG_LOG(u"%s", waits[kind][form]);
    // The wait must be without the lock: the handlers that set the event take it first. A timeout
    // is just logged, and the host still gets HAL_OK.
    if (sent->wait(SENT_WAIT_MS))
      LEG_LOG(u"%s", dones[kind][form]);
    else
      LEG_WARN(u"%s failed : sending timeout", name);
    critical_guard_t hold(get_lock(), "sip_call_session_t::answer_request");
    // A later request may have put its own event in place during the wait; just our own is
    // removed.
    if (sent_event_ == sent) sent_event_.reset();
  }
  // Progress opens early media. With no peer bound the leg's own terminator is connected; with one
  // bound this is left out. The lock is taken anew, so the peer is read as it is after the wait.
  if (kind == PROGRESS) {
    critical_guard_t hold(get_lock(), "sip_call_session_t::answer_request");
    if (get_peer() == nullptr) sip_call_media_t::terminator_connect();
  }
  return HAL_OK;
}

// These host calls differ just in the kind, the Ex flag and the arguments they pass; the flag
// parameter of the answer calls is not used.
HAL_RESULT sip_call_session_t::ip_trunk_answer_call(bool) { return answer_request(ANSWER, false, nullptr, 0); }
HAL_RESULT sip_call_session_t::ip_trunk_answer_callex(const char16_t* const* headers, int count, bool) {
  return answer_request(ANSWER, true, headers, count);
}
HAL_RESULT sip_call_session_t::ip_trunk_backring_call() { return answer_request(BACKRING, false, nullptr, 0); }
HAL_RESULT sip_call_session_t::ip_trunk_backring_callex(const char16_t* const* headers, int count) {
  return answer_request(BACKRING, true, headers, count);
}
HAL_RESULT sip_call_session_t::ip_trunk_progress_call() { return answer_request(PROGRESS, false, nullptr, 0); }
HAL_RESULT sip_call_session_t::ip_trunk_progress_callex(const char16_t* const* headers, int count) {
  return answer_request(PROGRESS, true, headers, count);
}
HAL_RESULT sip_call_session_t::ip_trunk_redirect_call(uint16_t code, const char16_t* target, int expires) {
  return answer_request(REDIRECT, false, nullptr, 0, code, target, expires);
}
HAL_RESULT sip_call_session_t::ip_trunk_redirect_callex(uint16_t code, const char16_t* target, int expires,
                                                        const char16_t* const* headers, int count) {
  return answer_request(REDIRECT, true, headers, count, code, target, expires);
}

// ------------------------------------------------------------ the end of a call

HAL_RESULT sip_call_session_t::ip_trunk_disconnect_call() {
  LEG_LOG(u"Disconnecting Call... state:%s", HAL_GetTrunkStateText(static_cast<int32_t>(ip_trunk_get_trunk_state())));
  uint32_t state;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::ip_trunk_disconnect_call");
    state = ip_trunk_get_trunk_state();
    // Hanging up an idle leg is no error to the host: it is logged and answered with HAL_OK. The
    // state read under the lock is used again after it, so both tests agree.
    if (state == STATE_IDLE) {
      LEG_WARN(u"Disconnecting Call failed. Invalid state %s", HAL_GetTrunkStateText(static_cast<int32_t>(state)));
    } else {
      clear_custom_headers();
      // Code 0 means that the host gave none; process_disconnect_event then takes the code and
      // reason from the gate.
      disconnect_code_ = 0;
      hal_free_text(disconnect_reason_);
      disconnect_reason_ = nullptr;
      disconnect_side_ = SIDE_LOCAL;
    }
  }
  // Called after the lock is let go, since it reports to the trunk and may let the session go.
  if (state != STATE_IDLE) process_disconnect_event("Trunk disconnected");
  LEG_LOG(u"Call disconnected");
  return HAL_OK;
}

HAL_RESULT sip_call_session_t::ip_trunk_disconnect_callex(uint16_t code, const char16_t* reason,
                                                          const char16_t* const* headers, int count) {
  // A reason of more than 1023 bytes counts as empty; the disconnect goes on without it.
  const std::string reason_text = bounded_utf8(reason, 1023);
  LEG_LOG(u"Disconnecting Call Ex code:%u reason:%S... state:%s", static_cast<unsigned>(code), reason_text.c_str(),
          HAL_GetTrunkStateText(static_cast<int32_t>(ip_trunk_get_trunk_state())));
  uint32_t state;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::ip_trunk_disconnect_callex");
    state = ip_trunk_get_trunk_state();
    if (state == STATE_IDLE) {
      LEG_WARN(u"Disconnecting Call failed. Invalid state %s", HAL_GetTrunkStateText(static_cast<int32_t>(state)));
    } else {
      // The headers are stored on the leg now and handed to the session in
      // process_disconnect_event, just before it sends the end of the call.
      set_custom_headers(headers, count);
      disconnect_code_ = code;
      hal_free_text(disconnect_reason_);
      disconnect_reason_ = nullptr;
      // The reason goes into a status line: no line breaks.
      if (!reason_text.empty() && reason_text.find_first_of("\r\n") == std::string::npos)
        disconnect_reason_ = hal_strdup(reason_text.c_str());
      disconnect_side_ = SIDE_LOCAL;
    }
  }
  if (state != STATE_IDLE) process_disconnect_event("Trunk disconnected");
  LEG_LOG(u"Call disconnected");
  return HAL_OK;
}

// The common end of a call for the host, a redirect and the remote side. The first to come finds
// the leg active and sets it idle; a later one finds it idle, skips the session and raises no
// second event, but still clears up the media.
void sip_call_session_t::process_disconnect_event(const char* reason) {
  LEG_LOG(u"Process disconnect event... event-info:%S", reason != nullptr ? reason : "");
  bool was_active = false;
  CallSession* session = nullptr;
  try {
    critical_guard_t hold(get_lock(), "sip_call_session_t::process_disconnect_event");
    if (ip_trunk_get_trunk_state() != STATE_IDLE) {
      was_active = true;
      // Set first, so that handlers which look at the state from here on treat the call as ended:
      // digits are dropped and a late answer does not connect it.
      trunk_state_.store(STATE_IDLE, std::memory_order_release);
      LEG_LOG(u"Process disconnect event : stopping streams...");
      rtp_stream.stop_stream();
      sip_call_media_t::trunk_abort();
      LEG_LOG(u"Process disconnect event : stopping call session...");
      if (session_ == nullptr) {
        LEG_WARN(u"Call Session is nullptr while calling SIP_Connection::OnReleased()!!!");
      } else {
        session_->set_custom_headers(custom_headers_);
        int code = disconnect_code_;
        std::string text = disconnect_reason_ != nullptr ? disconnect_reason_ : "";
        // With code 0 the gate's answer replaces the reason too. Code 486 with "Busy" goes out as
        // given, while code 0 with "Busy" goes out with the gate's code and text. Without a gate
        // the default code is used with no reason.
        if (code == 0) {
          sip_gate_t* gate = account_ != nullptr ? account_->get_gate() : nullptr;
          const sip_answer_t answer =
              gate != nullptr ? gate->get_disconnect_answer() : sip_answer_t{sip_gate_t::DISCONNECT_ANSWER, {}};
          code = answer.code;
          text = answer.reason;
        }
        // An empty reason is passed as null, not as an empty text.
        session_->DisconnectCall(0, code, text.empty() ? nullptr : text.c_str());
        LEG_LOG(u"Process disconnect event : session stopped");
      }
    }
    LEG_LOG(u"Process disconnect event : destroying media streams...");
    hold_direction_ = NOT_HELD;
    rtp_stream.set_direction(3);
    cleanup_rtp_audio_stream();
    stop_video_session(this);
    LEG_LOG(u"Process disconnect event : destroying sip call session...");
    // The leg's reference moves to the local pointer, which is let go at the end. Later handlers
    // find session_ null and leave it alone.
    session = session_;
    session_ = nullptr;
    // The session has the headers by now, so the leg's set is dropped and does not reach the next
    // call.
    clear_custom_headers();
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"Event disconnect call failed with exception %s", e.text());
    Exception::Notify("sip_call_session", "void sip_call_session_t::process_disconnect_event(const char*)", e);
  }
  // Just the run that moved the leg to idle reports the end, so two endings that meet give the
  // trunk one event. The event comes before the session is let go.
  if (was_active) owner_trunk_->raise_disconnected_event(this, reason);
  let_session_go(session);
  LEG_LOG(u"Process disconnect event : done");
}

// Works out who ended the call and why, reports a refusal if there was one, and then joins the
// common ending. A null record is allowed: the side is then local and the reason stays "Normal
// Disconnect".
void sip_call_session_t::process_trunk_disconnect_event(sip_disconnect_info_t* info) {
  LEG_EVENT(u"process disconnected event...");
  try {
    critical_guard_t hold(get_lock(), "sip_call_session_t::process_trunk_disconnect_event");
    // The deferred event may arrive after the host has hung up; the end has then been reported
    // already and nothing more is done.
    if (ip_trunk_get_trunk_state() == STATE_IDLE) {
      LEG_WARN(u"Trunk disconnected event ignored -- trunk in idle state");
      return;
    }
    const int32_t last = info != nullptr && info->session != nullptr ? info->session->last_event.load() : -1;
    disconnect_side_ = remote_ended(last) ? SIDE_REMOTE : SIDE_LOCAL;
    std::string reason = "Normal Disconnect";
    const SIPMessage* message = info != nullptr ? info->message : nullptr;
    if (disconnect_side_ == SIDE_REMOTE && message != nullptr && message->IsValid() && !message->IsRequest()) {
      const int status = message->GetStatusCode();
      PString method = message->GetCSeqMethod();
      // A refusal is a response to an INVITE outside 200 to 299. A 486 gives "486 Busy Here" when
      // that is its reason text. A 200 to a BYE is no refusal and keeps the normal reason.
      if ((status < 200 || status >= 300) && strcasecmp(text_of(method), "INVITE") == 0) {
        if (status >= 300 && status < 400) {
          // For a redirect the host gets the whole message, since the new targets stand in its
          // headers and not in the status line.
          reason = text_of(message->AsString());
        } else {
          StatusLine line;
          message->GetStatusLine(line);
          reason = std::to_string(status) + " " + text_of(line.GetReason());
        }
        // The refusal is raised before the disconnect below, while the leg is still active, so the
        // trunk hears the cause first and the end after it.
        owner_trunk_->raise_outgoing_rejected_event(this, last, reason.c_str());
      }
    }
    (void)EVENT_ICT_3XX;
    process_disconnect_event(reason.c_str());
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"Trunk disconnected failed with exception : %s", e.text());
    Exception::Notify("sip_call_session", "void sip_call_session_t::process_trunk_disconnect_event(sip_disconnect_info_t*)", e);
  }
}

// Ends the leg as process_disconnect_event does, but tells the trunk nothing: a leg cancelled this
// way adds no disconnected event. The host's code and reason are cleared, as they have no part in
// it.
void sip_call_session_t::cancel_call() {
  LEG_LOG(u"cancel call... state:%s", HAL_GetTrunkStateText(static_cast<int32_t>(ip_trunk_get_trunk_state())));
  CallSession* session = nullptr;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::cancel_call");
    if (ip_trunk_get_trunk_state() == STATE_IDLE) {
      LEG_WARN(u"cancel call failed. invalid state %s", HAL_GetTrunkStateText(static_cast<int32_t>(STATE_IDLE)));
      return;
    }
    disconnect_code_ = 0;
    hal_free_text(disconnect_reason_);
    disconnect_reason_ = nullptr;
    disconnect_side_ = SIDE_LOCAL;
    // Idle from here on, so an answer that crosses the cancel finds the call ended and does not
    // connect it.
    trunk_state_.store(STATE_IDLE, std::memory_order_release);
    LEG_LOG(u"cancel call : stopping streams...");
    rtp_stream.stop_stream();
    sip_call_media_t::trunk_abort();
    LEG_LOG(u"cancel call : stopping call session...");
    if (session_ != nullptr)
      session_->DisconnectCall(1, 0, nullptr);
    else
      LEG_WARN(u"cancel call : Call Session is nullptr while calling SIP_Connection::OnReleased()!!!");
    LEG_LOG(u"cancel call : session stopped");
    LEG_LOG(u"cancel call : destroying media streams...");
    hold_direction_ = NOT_HELD;
    rtp_stream.set_direction(3);
    cleanup_rtp_audio_stream();
    stop_video_session(this);
    LEG_LOG(u"cancel call : destroying sip call session...");
    // As in the normal ending, the pointer is taken under the lock and the session let go after
    // it.
    session = session_;
    session_ = nullptr;
    LEG_LOG(u"cancel call : done");
  }
  let_session_go(session);
}

void sip_call_session_t::set_info_xml(const char16_t* text) {
  critical_guard_t hold(get_lock(), "sip_call_session_t::set_info_xml");
  hal_free_text(info_xml_);
  // An empty text is stored as null, so readers need to test for null alone. The leg owns the
  // copy, which is why the old one is freed first.
  info_xml_ = text != nullptr && text[0] != 0 ? hal_wcsdup(text) : nullptr;
}

void sip_call_session_t::set_session_guid(const GUID& guid) {
  critical_guard_t hold(get_lock(), "sip_call_session_t::set_session_guid");
  session_guid_ = guid;
}

void sip_call_session_t::sync_lost() {
  synchro_signal_lost(false);
  // Set whatever the state was, in contrast to sync_detected, which changes back just a lost leg.
  trunk_state_.store(STATE_LOST, std::memory_order_release);
}

void sip_call_session_t::sync_detected() {
  synchro_signal_detected(false);
  // The exchange succeeds on a lost leg alone. One that is idle or already in a call keeps its
  // state, which a plain store of idle would wipe out.
  uint32_t lost = STATE_LOST;
  trunk_state_.compare_exchange_strong(lost, STATE_IDLE, std::memory_order_acq_rel);
}

// Stops the audio but leaves the state and the session alone, so a redirect can still go through
// the full ending afterwards. It takes no lock of its own; answer_request calls it under the leg's
// lock.
void sip_call_session_t::process_disconnect_media() {
  LEG_LOG(u"disconnect media...");
  try {
    LEG_LOG(u"disconnect media : stopping streams...");
    rtp_stream.stop_stream();
    sip_call_media_t::trunk_abort();
    LEG_LOG(u"disconnect media : destroying media streams...");
    hold_direction_ = NOT_HELD;
    rtp_stream.set_direction(3);
    cleanup_rtp_audio_stream();
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"disconnect media call failed with exception %s", e.text());
    Exception::Notify("sip_call_session", "void sip_call_session_t::process_disconnect_media()", e);
  }
  LEG_LOG(u"disconnect media : done");
}

// ------------------------------------------------------------ the media base

HAL_RESULT sip_call_session_t::trunk_abort(bool) {
  critical_guard_t hold(get_lock(), "sip_call_session_t::trunk_abort");
  return sip_call_media_t::trunk_abort();
}

// This override and those after it add the leg's lock around the media base's work. The qualified
// name is needed: without it the call would come back to the override and never end.
HAL_RESULT sip_call_session_t::trunk_generate_signal(int signal) {
  critical_guard_t hold(get_lock(), "sip_call_session_t::trunk_generate_signal");
  return sip_call_media_t::trunk_generate_signal(signal);
}

bool sip_call_session_t::open_audio_stream() {
  critical_guard_t hold(get_lock(), "sip_call_session_t::open_audio_stream");
  return sip_call_media_t::open_audio_stream();
}

void sip_call_session_t::close_audio_stream() {
  critical_guard_t hold(get_lock(), "sip_call_session_t::close_audio_stream");
  sip_call_media_t::close_audio_stream();
}

bool sip_call_session_t::start_audio_stream() {
  critical_guard_t hold(get_lock(), "sip_call_session_t::start_audio_stream");
  return sip_call_media_t::start_audio_stream();
}

void sip_call_session_t::stop_audio_stream(bool unbind) {
  critical_guard_t hold(get_lock(), "sip_call_session_t::stop_audio_stream");
  sip_call_media_t::stop_audio_stream(unbind);
}

void sip_call_session_t::terminator_connect() {
  critical_guard_t hold(get_lock(), "sip_call_session_t::terminator_connect");
  sip_call_media_t::terminator_connect();
}

void sip_call_session_t::terminator_disconnect() {
  critical_guard_t hold(get_lock(), "sip_call_session_t::terminator_disconnect");
  sip_call_media_t::terminator_disconnect();
}

void sip_call_session_t::media_stream_ctrl_signal(media_stream_t* stream, int kind, uint32_t value,
                                                  const char* text) {
  // Stream signals belong to the trunk the host sees, so they are passed up unchanged and without
  // taking the leg's lock here.
  owner_trunk_->media_stream_ctrl_signal(stream, kind, value, text);
}

sip_call_media_account_t sip_call_session_t::media_account() const {
  sip_call_media_account_t settings;
  // A leg without an account works with the defaults of the structure.
  if (account_ == nullptr) return settings;
  settings.dtmf_type = account_->get_dtmf_type();
  settings.enable_inband_dtmf = account_->get_inband_dtmf();
  settings.use_remote_address = account_->get_use_remote_address();
  settings.payload_set = account_->get_payload_set();
  return settings;
}

sip_call_media_addresses_t sip_call_session_t::media_addresses() const {
  sip_call_media_addresses_t addresses;
  addresses.local_address.s_addr = profile_.local_address;
  // The public address is filled just when the profile has one. Whether the other side is over NAT
  // is a separate matter, taken from the contact of the call and not from the profile.
  if (profile_.has_public_address != 0) addresses.public_address.s_addr = profile_.public_address;
  addresses.over_nat = remote_contact_.over_nat != 0;
  return addresses;
}

sip_call_media_formats_t sip_call_session_t::media_formats() {
  return {current_audio_format(), local_payload_set(), negotiated_payload_set()};
}

media_stream_t* sip_call_session_t::media_sublink_stream() {
  comm_base_trunk_t* sublink = get_sublink();
  return sublink != nullptr ? sublink->get_current_audio_stream() : nullptr;
}

bool sip_call_session_t::media_peer_audio_format(payload_format_t& format) {
  comm_base_trunk_t* peer = get_peer();
  // False means no peer is bound, and the format is then left as the caller passed it.
  if (peer == nullptr) return false;
  format = peer->get_audio_format();
  return true;
}

void sip_call_session_t::media_enable_transcoding() {
  enable_transcoding(true);
  // Both ends are switched, since the formats of the two bound trunks have to be matched on either
  // path.
  if (comm_base_trunk_t* peer = get_peer()) peer->enable_transcoding(true);
}

bool sip_call_session_t::media_has_session() { return session_ != nullptr; }

bool sip_call_session_t::media_send_reinvite() { return session_ != nullptr && session_->SendReinvite() != 0; }

bool sip_call_session_t::put_local_sdp(SIPMessage& message) {
  std::string text;
  // At most 1024 bytes of description are sent: 1024 passes and 1025 is refused. On refusal the
  // message has not been touched, and the callers pass the false on to the session.
  if (!local_sdp.encode(text) || text.size() > 1024) return false;
  message.SetContentType(PString("application/sdp"));
  message.SetBody(PString(text.c_str()));
  return true;
}

// ------------------------------------------------------------ deferred calls and DTMF

void sip_call_session_t::async_handle_call(uint16_t code, uintptr_t param, void* data) {
  // One reference is released for each deferred call handled here: at this return for the video
  // codes and at the end of the method for the others. The default case returns without it and
  // leaves the rest to the base.
  if (code >= ASYNC_VIDEO_START && code <= ASYNC_VIDEO_REJECTED) {
    handle_video_call(code, param, data);
    release_reference();
    return;
  }
  switch (code) {
    case ASYNC_DTMF: {
      // The digit travelled as a sign-extended number, so just its low byte is taken back: '5'
      // arrives as 0x35.
      const char digit = static_cast<char>(param & 0xFF);
      // A digit still on its way when the call ended belongs to no call of
      // the trunk's any more (its next call may already be ringing there).
      const uint32_t state = ip_trunk_get_trunk_state();
      if (state == STATE_IDLE || state == STATE_LOST) {
        LEG_LOG(u"incoming dtmf event : dtmf:%c dropped, the call has ended",
                static_cast<char16_t>(static_cast<unsigned char>(digit)));
      } else if (digit == '!') {
        // The "!" stands for a hook flash and has its own host event without text; it is not
        // stored as a digit.
        owner_trunk_->raise_event(HAL_EVENT_FLASH, nullptr);
      } else {
        const char16_t text[2] = {static_cast<char16_t>(static_cast<unsigned char>(digit)), 0};
        // Stored before the event is raised, so a host that reads the digit on hearing the event
        // finds this one.
        set_dtmf(text);
        owner_trunk_->raise_event(HAL_EVENT_DTMF, text);
      }
      break;
    }
    case ASYNC_LET_SESSION_GO:
      // Waiting is possible here because the deferred call holds no leg lock, so a handler that
      // needs the lock can finish while this waits for it.
      let_session_go_now(static_cast<CallSession*>(data), true);
      break;
    case ASYNC_ANSWER_REINVITE: {
      critical_guard_t hold(get_lock(), "sip_call_session_t::async_handle_call");
      // The session may have gone between the queuing and now, so it is tested under the lock that
      // also guards its removal.
      if (session_ != nullptr) session_->AnswerReinvite(true);
      break;
    }
    case ASYNC_DISCONNECT: {
      auto* info = static_cast<sip_disconnect_info_t*>(data);
      LEG_LOG(u"async disconnect event");
      // The end goes through the trunk and not straight to the leg's own method, so that the
      // trunk's lock is taken first.
      owner_trunk_->process_disconnected_event(info);
      if (info != nullptr) {
        // The record owns a session reference and a copy of the message; both go with it, after
        // the trunk has finished reading them.
        if (info->session != nullptr) info->session->Release();
        delete info->message;
        delete info;
      }
      const int32_t left = release_call_ref();
      LEG_LOG(u"disconnect event release ref:%d", static_cast<int>(left));
      // The trunk is asked to destroy the leg by a deferred call of its own, because the leg's
      // code is still running here. The reference released at the end of the method keeps the leg
      // until then.
      owner_trunk_->async_destroy_call_session(this);
      break;
    }
    default:
      comm_base_trunk_t::async_handle_call(code, param, data);
      return;
  }
  release_reference();
}

void sip_call_session_t::dtmf_event_detected(media_stream_t*, char digit, uint32_t) { recv_dtmf_digit(digit); }

void sip_call_session_t::recv_dtmf_digit(char digit) {
  LEG_LOG(u"incoming dtmf event : dtmf:%c", static_cast<char16_t>(static_cast<unsigned char>(digit)));
  const uint32_t state = ip_trunk_get_trunk_state();
  // A first test that saves a deferred call. The handler of ASYNC_DTMF tests again, as the call
  // may end while the digit waits in the queue.
  if (state == STATE_IDLE || state == STATE_LOST) return;
  async_call(ASYNC_DTMF, static_cast<uintptr_t>(static_cast<intptr_t>(digit)), nullptr);
}

// ------------------------------------------------------------ the dialog's events

void sip_call_session_t::call_session__set_call_session(CallSession& session) {
  critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__set_call_session");
  // Being given the same session again changes nothing; without this test the order of AddRef and
  // Release would still balance, but the work would be for nothing.
  if (session_ == &session) return;
  session.AddRef();
  CallSession* old = session_;
  session_ = &session;
  if (old != nullptr) old->Release();
}

void sip_call_session_t::call_session__ringing_sent(CallSession&) {
  LEG_LOG(u"call session ringing sent...");
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__ringing_sent");
    // Wakes the answer_request that is waiting. The event pointer is replaced and reset under the
    // lock, so it must be read under it too; it is null when nobody waits.
    if (sent_event_ != nullptr) sent_event_->set();
  }
  LEG_LOG(u"call session ringing sent : handled");
}

void sip_call_session_t::call_session__progress_sent(CallSession&) {
  LEG_LOG(u"call session progress sent...");
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__progress_sent");
    if (sent_event_ != nullptr) sent_event_->set();
  }
  LEG_LOG(u"call session progress sent : handled");
}

// Callers come here after letting go of the leg's lock, since the trunk takes its own first. They
// have set the leg to connected already.
void sip_call_session_t::make_connected(CallSession& session) {
  // The trunk decides: a fork that lost to another's answer is no call.
  owner_trunk_->raise_connected_event(this, session.GetCallId());
}

void sip_call_session_t::call_session__recv_ack(CallSession& session, const SIPMessage&) {
  LEG_EVENT(u"call session received ACK : state:%s...", HAL_GetTrunkStateText(static_cast<int32_t>(ip_trunk_get_trunk_state())));
  bool connected = false;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__recv_ack");
    uint32_t answering = STATE_ANSWERING;
    // With wait-for-ACK on, an incoming call is connected here. The exchange works from the
    // answering state alone, so a repeated ACK or one after the end raises nothing.
    if (account_ != nullptr && account_->get_wait_ack() &&
        trunk_state_.compare_exchange_strong(answering, STATE_CONNECTED, std::memory_order_acq_rel)) {
      connected = true;
      if (get_peer() == nullptr) sip_call_media_t::terminator_connect();
    }
  }
  if (connected) make_connected(session);
}

void sip_call_session_t::call_session__call_established(CallSession& session, const SIPMessage& message) {
  LEG_EVENT(u"call session established...");
  bool connected = false;
  try {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__call_established");
    // For an outgoing call the headers and text the host can read become those of the answer. An
    // incoming call keeps its INVITE's.
    if (!message.IsRequest() && !session.IsServer()) {
      invite_text_ = hal_utf8_to_utf16(text_of(message.AsString()));
      copy_custom_headers(message);
    }
    // With wait-for-ACK on this step leaves the state alone: an incoming call connects in recv_ack
    // and an outgoing one in ack_sent. The three places share this setting, so a change to one has
    // to fit the others.
    const bool wait_ack = account_ != nullptr && account_->get_wait_ack();
    const uint32_t state = ip_trunk_get_trunk_state();
    // A call the leg has ended (its session not yet let go) stays ended.
    if (!wait_ack && state != STATE_CONNECTED && state != STATE_IDLE) {
      trunk_state_.store(STATE_CONNECTED, std::memory_order_release);
      connected = true;
      if (get_peer() == nullptr) sip_call_media_t::terminator_connect();
    }
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"call session established : failed with exception : %s", e.text());
    Exception::Notify("sip_call_session", "void sip_call_session_t::call_session__call_established(CallSession&, const SIPMessage&)", e);
  }
  // The trunk hears of the answer even when the connected state still waits for the ACK. The
  // connected event follows it, and both come after the lock is let go.
  owner_trunk_->async_process_connected_event(this);
  if (connected) make_connected(session);
}

bool sip_call_session_t::call_session__apply_sdp_offer(CallSession& session, const SIPMessage& invite) {
  LEG_EVENT(u"call session apply SDP offer...");
  try {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__apply_sdp_offer");
    if (session_ == nullptr) {
      LEG_WARN(u"call session apply SDP offer : failed : call session is null");
      return false;
    }
    if (ip_trunk_get_trunk_state() == STATE_IDLE) {
      // An ended leg takes no offer: the session is given 409 as its end code and answer before
      // false is returned.
      session.end_code = 409;
      session.set_reject_answer(409, PString());
      LEG_WARN(u"call session apply SDP offer : failed : trunk in IDLE state");
      return false;
    }
    std::string text;
    get_sdp_body(text, invite);
    // Each step runs just if the one before it held: there is a body, it decodes into remote_sdp,
    // and its audio can be used. The audio step reads remote_sdp, so the order matters.
    const bool result = !text.empty() && remote_sdp.decode(text) && apply_audio_offer();
    LEG_LOG(u"call session apply SDP offer : %S", result ? "done" : "SDP packet not applyed");
    return result;
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"call session apply SDP offer : failed with exception : %s", e.text());
    return false;
  }
}

bool sip_call_session_t::call_session__prepare_sdp_answer(CallSession&, SIPMessage& response) {
  LEG_EVENT(u"call session prepare SDP answer...");
  try {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__prepare_sdp_answer");
    const sdp_media_description_t* offered = remote_sdp.get_media_description(SDP_MEDIA_AUDIO);
    if (response.IsRequest() && strcasecmp(text_of(response.GetMethod()), "ACK") == 0 && offered != nullptr) {
      // An answer in the ACK to our offer: one audio format left means it is
      // settled, otherwise we answer with the format we use.
      const payload_set_t& formats = offered->get_media_formats();
      // Telephone events are not counted as audio. PCMA with telephone-event gives 1, which is
      // settled, and nothing is written. PCMA and PCMU with telephone-event gives 2, and the
      // answer is narrowed to the format in use.
      int audio = 0;
      for (int i = 0; i < formats.count(); ++i)
        if (strcasecmp(formats[i].name().c_str(), telephone_event_name) != 0) ++audio;
      if (audio == 1) return false;
      negotiated_payload_set().remove_all();
      negotiated_payload_set().add_format(current_audio_format());
    }
    bool result = prepare_sdp_answer();
    if (result) {
      // Credentials at media level in the offer are answered at media level.
      sdp_media_description_t* first = local_sdp.get_media_at(0);
      const sdp_media_description_t* remote_first = remote_sdp.get_media_at(0);
      // Applies when the offer has no session-level credentials but its first medium has. The
      // values are moved and not copied: they are written to our first medium and then emptied at
      // session level, so they appear in one place.
      if (remote_sdp.get_ice_ufrag().empty() && remote_first != nullptr && !remote_first->get_ice_ufrag().empty()) {
        if (!local_sdp.get_ice_ufrag().empty()) {
          if (first != nullptr) first->set_ice_ufrag(local_sdp.get_ice_ufrag());
          local_sdp.set_ice_ufrag("");
        }
        if (!local_sdp.get_ice_pwd().empty()) {
          if (first != nullptr) first->set_ice_pwd(local_sdp.get_ice_pwd());
          local_sdp.set_ice_pwd("");
        }
      }
      // Comes after the credentials are moved, since it turns local_sdp into the text of the body.
      result = put_local_sdp(response);
    }
    LEG_LOG(u"call session prepare SDP answer : done : result^%S", result ? "true" : "false");
    return result;
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"call session prepare SDP answer : failed with exception : %s", e.text());
    return false;
  }
}

void sip_call_session_t::call_session__recv_trying(CallSession& session, const SIPMessage& response) {
  LEG_EVENT(u"call session received trying...");
  bool client;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__recv_trying");
    client = !session.IsServer();
  }
  // The text tells the host whether the response carried a description; "null" is a plain word
  // here, not a null pointer. Trying does not change the leg's state.
  if (client) owner_trunk_->raise_event_async(HAL_EVENT_TRYING, response.HasSDP() ? u"sdp" : u"null");
  LEG_LOG(u"call session received trying : done");
}

void sip_call_session_t::call_session__recv_ringing(CallSession& session, const SIPMessage& response) {
  LEG_EVENT(u"call session received ringing...");
  bool raise = false;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__recv_ringing");
    const uint32_t state = ip_trunk_get_trunk_state();
    // Counts just for an outgoing call not yet answered. A ringing response that arrives late,
    // after the connect or the end, changes neither state nor headers. A repeated one is raised
    // again.
    if (!session.IsServer() && (state == STATE_CALLING || state == STATE_PROGRESS || state == STATE_RINGING)) {
      copy_custom_headers(response);
      trunk_state_.store(STATE_RINGING, std::memory_order_release);
      raise = true;
    }
  }
  if (raise) owner_trunk_->raise_event_async(HAL_EVENT_RINGING, response.HasSDP() ? u"sdp" : u"null");
  LEG_LOG(u"call session received ringing : done");
}

void sip_call_session_t::call_session__recv_progress(CallSession& session, const SIPMessage& response) {
  LEG_EVENT(u"call session received progress...");
  bool raise = false;
  const bool sdp = response.HasSDP();
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__recv_progress");
    const uint32_t state = ip_trunk_get_trunk_state();
    if (!session.IsServer() && (state == STATE_CALLING || state == STATE_PROGRESS || state == STATE_RINGING)) {
      copy_custom_headers(response);
      trunk_state_.store(STATE_PROGRESS, std::memory_order_release);
      // Early media needs a description to play from, so the terminator is connected just when the
      // response has one and no peer is bound.
      if (get_peer() == nullptr && sdp) sip_call_media_t::terminator_connect();
      raise = true;
    }
  }
  if (raise) owner_trunk_->raise_event_async(HAL_EVENT_PROGRESS, sdp ? u"sdp" : u"null");
  LEG_LOG(u"call session received progress : done");
}

void sip_call_session_t::call_session__ack_sent(CallSession& session) {
  LEG_EVENT(u"call session ACK sent : state:%s", HAL_GetTrunkStateText(static_cast<int32_t>(ip_trunk_get_trunk_state())));
  bool connected = false;
  {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__ack_sent");
    const uint32_t state = ip_trunk_get_trunk_state();
    // The outgoing counterpart of recv_ack: with wait-for-ACK on, sending our ACK connects the
    // call. The three states are those before an answer, so a second ACK finds the call connected
    // and raises nothing.
    if (account_ != nullptr && account_->get_wait_ack() &&
        (state == STATE_CALLING || state == STATE_PROGRESS || state == STATE_RINGING)) {
      trunk_state_.store(STATE_CONNECTED, std::memory_order_release);
      connected = true;
      if (get_peer() == nullptr) sip_call_media_t::terminator_connect();
    }
  }
  if (connected) make_connected(session);
}

// Shared by the handlers that read a description: it decodes the body into remote_sdp and then
// runs the given media step, which works from there. An empty or undecodable body gives false
// without running the step. The callers hold the leg's lock.
bool sip_call_session_t::apply_received_sdp(const SIPMessage& message, bool (sip_call_media_t::*step)()) {
  std::string text;
  get_sdp_body(text, message);
  if (text.empty() || !remote_sdp.decode(text)) return false;
  return (this->*step)();
}

bool sip_call_session_t::call_session__prepare_sdp_offer(CallSession& session, SIPMessage& invite) {
  LEG_EVENT(u"call session prepare SDP offer...");
  try {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__prepare_sdp_offer");
    if (session_ == nullptr) {
      LEG_WARN(u"call session prepare SDP offer : failed : call session is nullptr");
      return false;
    }
    // The call may have been ended before its INVITE was built; the session is then given 409 and
    // no offer is made.
    if (ip_trunk_get_trunk_state() == STATE_IDLE) {
      session.end_code = 409;
      session.set_reject_answer(409, PString());
      LEG_WARN(u"call session prepare SDP offer : failed : trunk in IDLE state");
      return false;
    }
    // The offer is built into local_sdp first and encoded from there; when building fails nothing
    // is put into the message.
    const bool result = prepare_sdp_offer() && put_local_sdp(invite);
    LEG_LOG(u"call session prepare SDP offer : done : result^%S", result ? "true" : "false");
    return result;
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"call session prepare SDP offer : failed with exception : %s", e.text());
    return false;
  }
}

bool sip_call_session_t::call_session__apply_sdp_answer(CallSession&, const SIPMessage& message) {
  LEG_EVENT(u"call session apply SDP answer...");
  try {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__apply_sdp_answer");
    const bool result = apply_received_sdp(message, &sip_call_media_t::apply_sdp_answer);
    LEG_LOG(u"call session apply SDP answer : done : result:%S", result ? "true" : "false");
    return result;
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"call session apply SDP answer : failed with exception : %s", e.text());
    return false;
  }
}

bool sip_call_session_t::check_hold(const sdp_media_description_t& audio, const char16_t*& text) {
  int direction = audio.get_direction();
  // The old form of hold: a connection address of zeros.
  const std::string& address =
      audio.has_connection() ? audio.get_connection_text() : remote_sdp.get_connection_text();
  // The audio's own connection address is the one that counts, and the session-level one is used
  // when the medium has none.
  const bool zero_address = address == "0.0.0.0";
  if (zero_address && direction != SDP_DIRECTION_SENDONLY) direction = SDP_DIRECTION_INACTIVE;
  LEG_LOG(u"check hold state : before hold:%S state:%S", sdp_get_direction_name(static_cast<int>(hold_direction_)),
          sdp_get_direction_name(direction));
  // Receive-only is in neither group: it does not start a hold and does not end one. A missing
  // direction counts as send and receive, the default in SDP.
  const bool holds = direction == SDP_DIRECTION_INACTIVE || direction == SDP_DIRECTION_SENDONLY;
  const bool resumes = direction == SDP_DIRECTION_SENDRECV || direction == SDP_DIRECTION_NONE;
  bool changed = false;
  // Just a change is reported. A first sendonly gives "1", a second one nothing, and a later
  // sendrecv gives "0". The text is left untouched when nothing changed, which the caller relies
  // on by starting with null.
  if (holds && hold_direction_ == NOT_HELD) {
    hold_direction_ = static_cast<uint32_t>(direction);
    text = u"1";
    changed = true;
  } else if (resumes && hold_direction_ != NOT_HELD) {
    hold_direction_ = NOT_HELD;
    text = u"0";
    changed = true;
  }
  LEG_LOG(u"check hold state : after hold:%S state:%S : hold reseived %S",
          sdp_get_direction_name(static_cast<int>(hold_direction_)), sdp_get_direction_name(direction),
          changed ? "true" : "false");
  // The stream gets the direction just on a change, with a missing one replaced by its default.
  if (changed) rtp_stream.set_direction(direction == SDP_DIRECTION_NONE ? SDP_DIRECTION_SENDRECV : direction);
  return changed;
}

reinvite_response_t sip_call_session_t::call_session__recv_reinvite(CallSession&, const SIPMessage& reinvite) {
  LEG_EVENT(u"call session receive reinvite...");
  const char16_t* hold_text = nullptr;
  reinvite_response_t result = reinvite_response_ok_e;
  try {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__recv_reinvite");
    std::string text;
    get_sdp_body(text, reinvite);
    if (text.empty() || !remote_sdp.decode(text)) {
      LEG_LOG(u"call session receive reinvite : rejecting : request has no SDP!");
      return reinvite_response_not_accepted_e;
    }
    // The first medium must be audio; a re-INVITE with another medium in that place is not
    // accepted.
    const sdp_media_description_t* audio = remote_sdp.get_media_at(0);
    if (audio == nullptr || audio->get_type() != SDP_MEDIA_AUDIO) {
      LEG_LOG(u"call session receive reinvite : rejecting : request has no audio media description!");
      return reinvite_response_not_accepted_e;
    }
    // Without a hold change, video decides whether the answer waits for the
    // bound trunk.
    if (!check_hold(*audio, hold_text)) result = check_video_reinvite();
    LEG_LOG(u"call session receive reinvite : done : result:%S", result == reinvite_response_ok_e ? "ok" : "wait");
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"call session receive reinvite : failed with exception : %s", e.text());
    return static_cast<reinvite_response_t>(3);
  }
  // Raised after the lock is let go. The text is set just when the hold state changed, so an
  // ordinary re-INVITE gives the host no hold event.
  if (hold_text != nullptr) owner_trunk_->raise_event_async(HAL_EVENT_HOLD, hold_text);
  return result;
}

void sip_call_session_t::call_session__reestablished(CallSession&, const SIPMessage& response) {
  LEG_EVENT(u"call session reestablished : %S", text_of(response.GetStartLineText()));
  critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__reestablished");
  if (response.GetStatusCode() == 200) {
    LEG_LOG(u"call session reestablished : set reinvite event!");
    // The new format comes into use once the other side has accepted it, and before the event is
    // set, so whoever waits for the event finds it in place.
    current_audio_format().assign(reinvite_audio_format);
    reinvite_event.set();
  } else {
    LEG_LOG(u"call session NOT reestablished : set reinvite event!");
    // On refusal the old format stays and transcoding is checked again. The event is set here as
    // well, or the one waiting would not learn that the exchange is over.
    check_transcoding();
    reinvite_event.set();
  }
  video_reestablished(response);
}

bool sip_call_session_t::call_session__apply_sdp_reoffer(CallSession&, const SIPMessage& message) {
  LEG_EVENT(u"call session apply SDP reoffer...");
  try {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__apply_sdp_reoffer");
    const bool result = apply_received_sdp(message, &sip_call_media_t::apply_sdp_reoffer);
    LEG_LOG(u"call session apply SDP reoffer : done : result:%S", result ? "true" : "false");
    return result;
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"call session apply SDP reoffer : failed with exception : %s", e.text());
    return false;
  }
}

bool sip_call_session_t::call_session__prepare_sdp_reanswer(CallSession&, SIPMessage& response) {
  LEG_EVENT(u"call session prepare SDP reanswer...");
  try {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__prepare_sdp_reanswer");
    // The answer to a re-INVITE is built anew and then encoded; a failure of either gives false.
    const bool result = prepare_sdp_reanswer() && put_local_sdp(response);
    LEG_LOG(u"call session prepare SDP reanswer : done : result:%S", result ? "true" : "false");
    return result;
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"call session prepare SDP reanswer : failed with exception : %s", e.text());
    return false;
  }
}

bool sip_call_session_t::call_session__prepare_sdp_reoffer(CallSession&, SIPMessage& message, bool hold_offer) {
  LEG_EVENT(u"call session prepare SDP reoffer...");
  try {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__prepare_sdp_reoffer");
    // A request gets a freshly built offer with or without hold. A response carries the
    // description local_sdp already holds, and hold_offer has no effect on it.
    const bool result = message.IsRequest() ? prepare_sdp_reoffer(hold_offer) && put_local_sdp(message)
                                            : put_local_sdp(message);
    LEG_LOG(u"call session prepare SDP reoffer : done : result:%S", result ? "true" : "false");
    return result;
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"call session prepare SDP reoffer : failed with exception : %s", e.text());
    return false;
  }
}

bool sip_call_session_t::call_session__apply_sdp_reanswer(CallSession&, const SIPMessage& message) {
  LEG_EVENT(u"call session apply SDP answer...");
  try {
    critical_guard_t hold(get_lock(), "sip_call_session_t::call_session__apply_sdp_reanswer");
    const bool result = apply_received_sdp(message, &sip_call_media_t::apply_sdp_reanswer);
    LEG_LOG(u"call session apply SDP answer : done : result:%S", result ? "true" : "false");
    return result;
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"call session apply SDP answer : failed : %s", e.text());
    return false;
  }
}

void sip_call_session_t::call_session__recv_dtmf(CallSession&, const PString& digit, int duration_ms) {
  const std::string text = text_of(digit);
  // The digit text is the peer's: only a known digit goes on.
  const size_t at = text.find_first_of("0123456789*#ABCD!");
  LEG_EVENT(u"call session received DTMF (INFO) digit:%S duration:%d...", at != std::string::npos ? text.substr(at, 1).c_str() : "",
            duration_ms);
  // The first known character is taken wherever it stands: " 5" gives 5. Lower-case letters are
  // not in the set, and a text without a known digit is dropped. A "!" goes on as a flash.
  if (at != std::string::npos) recv_dtmf_digit(text[at]);
  LEG_EVENT(u"call session received DTMF : done");
}

bool sip_call_session_t::call_session__recv_refer(CallSession&, const SIPMessage& refer) {
  LEG_EVENT(u"call session received REFER...");
  std::string target;
  ReferTo refer_to;
  if (refer.GetReferTo(refer_to)) target = text_of(refer_to.GetURI().AsString(true, true, true));
  std::u16string text = hal_utf8_to_utf16(target.c_str());
  // A target that is too long or has a line break becomes empty, not cut. The host still hears of
  // the REFER, as it does when the header is missing, with an empty text.
  if (text.size() > REFER_TARGET_MAX || target.find_first_of("\r\n") != std::string::npos) text.clear();
  owner_trunk_->raise_event_async(HAL_EVENT_REFER, text.c_str());
  return true;
}

void sip_call_session_t::call_session__recv_message(CallSession&, const SIPMessage& message) {
  LEG_EVENT(u"call session received MESSAGE...");
  const PString body = message.GetBody();
  std::u16string text;
  // Longer than the host's text: empty, and never converted whole.
  if (static_cast<size_t>(body.GetLength()) <= MESSAGE_TEXT_MAX * 4) text = hal_utf8_to_utf16(text_of(body));
  // The first test is a rough one on bytes: UTF-8 takes at most four for a character, so a longer
  // body cannot fit. This one is exact: plain ASCII one character over the limit passes the first
  // and is emptied here.
  if (text.size() > MESSAGE_TEXT_MAX) text.clear();
  owner_trunk_->raise_event_async(HAL_EVENT_MESSAGE, text.c_str());
}

void sip_call_session_t::call_session__failure(CallSession&) {
  LEG_EVENT(u"call session failure...");
  // The failure is queued and not handled on the session's thread; a leg without an account just
  // logs it.
  if (account_ != nullptr) async_call(ASYNC_FAILURE, 0, nullptr);
  LEG_LOG(u"call session failure : handled");
}

bool sip_call_session_t::call_session__recv_options(CallSession&, const SIPMessage& request, SIPMessage& response) {
  LEG_EVENT(u"call session received OPTIONS...");
  try {
    // The same description as the account's answer outside a call.
    if (account_ != nullptr) account_->options_set_sdp_info(nullptr, request, response);
    LEG_LOG(u"call session received OPTIONS : done");
  } catch (const Exception& e) {
    get_log().log_error(get_log_tag(), u"call session received OPTIONS : failed with exception %s", e.text());
  }
  // True even when the description could not be added; the session then goes on with the response
  // as it stands.
  return true;
}

void sip_call_session_t::call_session__disconnected(CallSession& session, const SIPMessage& cause) {
  LEG_EVENT(u"call session disconnected : state:%s...", HAL_GetTrunkStateText(static_cast<int32_t>(ip_trunk_get_trunk_state())));
  // The cause is copied because the deferred call reads it after this handler has returned.
  auto* info = new sip_disconnect_info_t{&session, this, new SIPMessage(cause)};
  // The record keeps the session alive until the deferred call is done.
  session.AddRef();
  // Keeps the leg in use until the deferred disconnect has run, which releases it.
  const int32_t refs = add_call_ref();
  LEG_EVENT(u"call session disconnected : add ref:%d", static_cast<int>(refs));
  if (!async_call(ASYNC_DISCONNECT, 0, info)) {
    // When nothing was queued the handler will not run, so what it would have released is released
    // here: the call reference, the session's reference, the copied message and the record.
    release_call_ref();
    session.Release();
    delete info->message;
    delete info;
  }
}
