// Requests inside the call's dialog: the re-INVITE (ours, with hold and
// resume, and the peer's), INFO with DTMF (ours and the peer's), and the
// answers to the peer's OPTIONS, MESSAGE, REFER, SUBSCRIBE, UPDATE and to
// methods a call does not serve. BYE is in sip_call_session.cpp.
//
// The re-INVITE pending mark (under "call-reinvite-lock"): 1 while a
// re-INVITE of the peer is being answered, 2 while one of ours waits for
// its final answer; any other re-INVITE meanwhile, from either side, is
// refused (491 for the peer's, nothing sent for ours).
#include <strings.h>

#include <string>
#include <string_view>

#include "hal_exception.h"
#include "hal_trace.h"
#include "sip_call_session.h"
#include "sip_text.h"
#include "stack_logs.h"

namespace {

const char* text_of(const PString& text) { return static_cast<const char*>(text); }

// The methods a call session answers in its dialog.
const char* const ALLOWED[] = {"INVITE", "BYE", "ACK", "REFER", "MESSAGE", "INFO", "SUBSCRIBE", "NOTIFY", "OPTIONS"};

void append_allow(SIPMessage& response) {
  SIPHeaderC allow("Allow");
  for (const char* method : ALLOWED) allow.AddEntry(PString(method));
  response.AppendAllow(allow);
}

// DTMF signals in their numbering: the digit's position is its signal.
constexpr std::string_view DTMF_SIGNALS = "0123456789*#ABCD!";
constexpr int DTMF_TEXT_DURATION_MS = 160;

// The media type of a Content-Type value, without its parameters.
std::string_view media_type(const PString& value) {
  std::string_view text(text_of(value), static_cast<size_t>(value.GetLength()));
  return TrimSpace(text.substr(0, text.find(';')));
}

}  // namespace

#define CALL_LOG(...) HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, __VA_ARGS__))

void CallSession::SetReinvitePending(int32_t mark) {
  critical_watch_t::scoped hold(reinvite_lock_, "CallSession::SetReinvitePending");
  reinvite_pending_ = mark;
}

// ------------------------------------------------------------ the peer's re-INVITE

void CallSession::IST_OnReceivedReinvite(const SIPMessage& invite) {
  if (GetState() == Disconnected || !HasLeg()) {
    sip_core_log().log_warning(log_tag_, u"%S : Incoming Reinvite while disconnecting! : Rejecting", GetId());
    SIPMessage gone;
    invite.CreateResponse(gone, 481, PString());
    SendMessage(gone);
    SetReinvitePending(0);
    return;
  }
  if (invite.GetCSeqNumber() <= GetIncomingInvite().GetCSeqNumber()) {
    // Not newer than the INVITE last answered: nothing to answer, and no
    // mark left behind to refuse the next one.
    SetReinvitePending(0);
    return;
  }
  ProcessReinvite(invite);
}

int CallSession::ProcessReinvite(const SIPMessage& invite) {
  if (!invite.HasSDP()) {
    // Our 200 carries a new offer; the ACK brings the answer.
    SetReinvitePending(0);
    return SendConnect(invite) ? 1 : 0;
  }
  SetIncomingInvite(invite);
  PinnedLeg leg(*this);
  reinvite_response_t answer = leg->call_session__recv_reinvite(*this, invite);
  int refusal = 0;
  if (answer == reinvite_response_not_accepted_e) {
    refusal = 488;
  } else if (answer != reinvite_response_ok_e && answer != reinvite_response_wait_e) {
    refusal = 500;
  } else {
    end_code = 0;
    if (!leg->call_session__apply_sdp_reoffer(*this, invite)) refusal = 488;
  }
  if (refusal != 0) {
    CALL_LOG(refusal == 488 ? u"%S : Incoming SDP Offer dropped (488) : IGNORING incoming INVITE."
                            : u"%S : Incoming SDP Offer dropped (500) : IGNORING incoming INVITE.",
             GetId());
    SIPMessage response;
    invite.CreateResponse(response, static_cast<unsigned short>(refusal), PString());
    SendMessage(response);
    SetReinvitePending(0);
    return 1;
  }
  if (answer == reinvite_response_ok_e) {
    SetReinvitePending(0);
    SendConnect(invite);
  }
  // Waiting: the leg answers with AnswerReinvite.
  return 1;
}

int CallSession::AnswerReinvite(bool accept) {
  CALL_LOG(u"%S : Answer Reinvite success %S", GetId(), accept ? "TRUE" : "FALSE");
  try {
    critical_watch_t::scoped hold(answer_lock_, "CallSession::AnswerReinvite");
    const SIPMessage invite = GetIncomingInvite();
    if (!accept) {
      SIPMessage refusal;
      invite.CreateResponse(refusal, 488, PString());
      SendMessage(refusal);
    } else {
      SendConnect(invite);
    }
    SetReinvitePending(0);
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Answer Reinvite failed with exception %s", e.text());
    Exception::Notify("CallSession", "int CallSession::AnswerReinvite(bool)", e);
  }
  return 1;
}

// ------------------------------------------------------------ our re-INVITE

bool CallSession::SendReoffer(bool hold, const char* what) {
  const int32_t state = GetState();
  if (state != Connected) {
    sip_core_log().log_warning(log_tag_, u"%S : Send %S failed : state %s != State.Connected", GetId(), what,
                               state_name(state));
    return false;
  }
  {
    // One re-INVITE at a time, whichever side sent it.
    critical_watch_t::scoped mark(reinvite_lock_, "CallSession::SendReoffer");
    if (reinvite_pending_ != 0) return false;
    reinvite_pending_ = 2;
  }
  SIPMessage invite;
  if (!CreateRequestWithinDialog(SIPMessage::Method_INVITE, invite)) {
    sip_core_log().log_warning(log_tag_, u"%S : Send %S failed : Create request within dialog failed", GetId(), what);
    SetReinvitePending(0);
    return false;
  }
  // The leg is asked without our locks: it may hold its own while calling us.
  if (!PinLeg()->call_session__prepare_sdp_reoffer(*this, invite, hold)) {
    sip_core_log().log_warning(log_tag_, u"%S : Send %S failed : require SDP offer failed!", GetId(), what);
    SetReinvitePending(0);
    return false;
  }
  AddDialogCredentials(invite);
  bool sent;
  {
    // Stored as sent, in either kind of dialog: a digest retry and a DNS
    // fail-over resend this re-INVITE, with its To tag and CSeq.
    critical_watch_t::scoped hold_events(event_lock_, "CallSession::SendReoffer");
    outgoing_invite_ = invite;
    sent = SendMessage(invite);
  }
  if (!sent) SetReinvitePending(0);
  return sent;
}

int CallSession::SendReinvite() { return SendReoffer(false, "Reinvite") ? 1 : 0; }

bool CallSession::SendHold(bool hold) { return SendReoffer(hold, "HOLD"); }

// ------------------------------------------------------------ INFO

bool CallSession::SendDtmf(char digit, int duration_ms) {
  const int32_t state = GetState();
  if (state != Connected) {
    sip_core_log().log_warning(log_tag_, u"%S : Send DTMF failed : State.%s != State.Connected", GetId(),
                               state_name(state));
    return false;
  }
  SIPMessage info;
  if (!CreateRequestWithinDialog(SIPMessage::Method_INFO, info)) {
    sip_core_log().log_warning(log_tag_, u"%S : Send DTMF failed: create request within dialog failed!", GetId());
    return false;
  }
  const size_t signal = digit == '\0' ? std::string_view::npos : DTMF_SIGNALS.find(digit);
  if (signal == std::string_view::npos) return false;
  const std::string body =
      "Signal=" + std::to_string(signal) + "\r\nDuration=" + std::to_string(duration_ms) + "\r\n";
  info.SetContentType("application/dtmf-relay");
  info.SetBody(PString(body.c_str()));
  info.SetContentLength(static_cast<int>(body.size()));
  AddDialogCredentials(info);
  return SendMessage(info);
}

void CallSession::NICT_OnInfoSent(const SIPMessage&) {
  CALL_LOG(u"%S : NICT INFO sent!", GetId());
  if (PinnedLeg pinned{*this}) pinned->call_session__info_sent(*this);
}

void CallSession::NICT_OnOptionsSent(const SIPMessage&) {
  CALL_LOG(u"%S : NICT OPTIONS sent!", GetId());
  if (PinnedLeg pinned{*this}) pinned->call_session__options_sent(*this);
}

void CallSession::NIST_OnReceivedInfo(const SIPMessage& info) {
  CALL_LOG(u"%S : NIST received INFO!", GetId());
  SIPMessage ok;
  info.CreateResponse(ok, 200, PString());
  SendMessage(ok);
  const PString content_type = info.GetContentType();
  const std::string_view type = media_type(content_type);
  const PString body = info.GetBody();
  const std::string_view text(text_of(body), static_cast<size_t>(body.GetLength()));
  PinnedLeg leg(*this);
  if (EqualsNoCase(type, "application/dtmf-relay")) {
    std::string digit;
    int duration = 0;
    bool any_line = false;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(start, end - start);
      start = end + 1;
      any_line = true;
      const size_t equals = line.find('=');
      if (equals == std::string_view::npos || line.find('=', equals + 1) != std::string_view::npos) continue;
      const std::string_view name = TrimSpace(line.substr(0, equals));
      const std::string_view value = TrimSpace(line.substr(equals + 1));
      if (EqualsNoCase(name, "Signal")) digit.assign(value);
      if (EqualsNoCase(name, "Duration")) duration = PString(std::string(value).c_str()).AsInteger();
    }
    if (!any_line) return;
    CALL_LOG(u"%S : DTMF received : digit=%S duration=%d", GetId(), LogSafeText(digit).c_str(), duration);
    if (leg) leg->call_session__recv_dtmf(*this, PString(digit.c_str()), duration);
  } else if (EqualsNoCase(type, "application/dtmf")) {
    if (text.empty()) return;
    CALL_LOG(u"%S : DTMF received : digit=%S duration=%d", GetId(), LogSafeText(text).c_str(), DTMF_TEXT_DURATION_MS);
    if (leg) leg->call_session__recv_dtmf(*this, body, DTMF_TEXT_DURATION_MS);
  } else if (EqualsNoCase(type, "application/quorva-base64")) {
    CALL_LOG(u"%S : received XML DATA: length=%d", GetId(), static_cast<int>(body.GetLength()));
    if (leg) leg->call_session__recv_data(*this, body);
  }
}

// ------------------------------------------------------------ other requests of the peer

void CallSession::NIST_OnReceivedMessage(const SIPMessage& message) {
  CALL_LOG(u"%S : NIST received message!", GetId());
  SIPMessage ok;
  message.CreateResponse(ok, 200, PString());
  SendMessage(ok);
  if (PinnedLeg pinned{*this}) pinned->call_session__recv_message(*this, message);
}

void CallSession::NIST_OnReceivedRefer(const SIPMessage& refer) {
  CALL_LOG(u"%S : NIST received REFER!", GetId());
  // The transfer is the leg's to carry out; no NOTIFY follows from here.
  const bool accepted = PinLeg()->call_session__recv_refer(*this, refer);
  SIPMessage answer;
  refer.CreateResponse(answer, accepted ? 202 : 406, PString());
  SendMessage(answer);
}

void CallSession::NIST_OnReceivedOptions(const SIPMessage& options) {
  CALL_LOG(u"%S : NIST received OPTIONS!", GetId());
  SIPMessage ok;
  options.CreateResponse(ok, 200, PString());
  ok.SetContactList(options.GetContactList());
  append_allow(ok);
  bool wants_sdp = options.GetAcceptLineCount() == 0;
  for (PINDEX line = 0; !wants_sdp && line < options.GetAcceptLineCount(); ++line) {
    const SIPHeaderC* accept = options.GetAcceptLine(line);
    if (accept == nullptr) continue;
    for (PINDEX entry = 0; !wants_sdp && entry < accept->GetEntryCount(); ++entry) {
      PString value;
      options.GetAcceptEntry(value, line, entry);
      wants_sdp = ::strcasecmp(text_of(value.Trim()), "application/sdp") == 0;
    }
  }
  if (wants_sdp) PinLeg()->call_session__recv_options(*this, options, ok);
  SendMessage(ok);
}

void CallSession::NIST_OnReceivedSubscribe(const SIPMessage& request) {
  CALL_LOG(u"%S : NIST received SUBSCRIBE!", GetId());
  SIPMessage ok;
  request.CreateResponse(ok, 200, PString());
  SendMessage(ok);
}

void CallSession::NIST_OnReceivedUpdate(const SIPMessage& request) {
  CALL_LOG(u"%S : NIST received UPDATE!", GetId());
  SIPMessage ok;
  request.CreateResponse(ok, 200, PString());
  SendMessage(ok);
}

// Subscriptions have their own manager: a NOTIFY routed here has no
// subscription of this call to belong to.
void CallSession::NIST_OnReceivedNotify(const SIPMessage&) { CALL_LOG(u"%S : NIST received NOTIFY!", GetId()); }

// A method this side knows but a call does not take: 405 with what it does
// take, so the peer neither repeats it nor ends the dialog over it.
void CallSession::NIST_OnReceivedRegister(const SIPMessage& request) {
  CALL_LOG(u"%S : NIST received REGISTER!", GetId());
  SIPMessage refusal;
  request.CreateResponse(refusal, 405, PString());
  append_allow(refusal);
  SendMessage(refusal);
}

void CallSession::NIST_OnReceivedUnknown(const SIPMessage& request) {
  if (request.IsRegister()) {
    NIST_OnReceivedRegister(request);
    return;
  }
  CALL_LOG(u"%S : NIST received unknown %S", GetId(), text_of(request.GetStartLineText()));
  bool known = false;
  for (int32_t m = 0; m < SIPMessage::NumMethods && !known; ++m)
    known = request.IsMethod(text_of(SIPMessage::GetMethodName(static_cast<SIPMessage::Methods>(m)))) != FALSE;
  SIPMessage refusal;
  request.CreateResponse(refusal, known ? 405 : 501, PString());
  if (known) append_allow(refusal);
  SendMessage(refusal);
}
