#include "sip_call_session.h"

#include <arpa/inet.h>
#include <strings.h>

#include "hal_exception.h"
#include "hal_memory.h"
#include "hal_trace.h"
#include "sip_call_session_manager.h"
#include "sip_timer.h"
#include "sip_transaction_id.h"
#include "stack_logs.h"

namespace {

const char* text_of(const PString& text) { return static_cast<const char*>(text); }

// The class of a response as an offset 0..5 for 1xx..6xx, -1 for none.
int status_class(const SIPMessage& message) {
  if (message.IsRequest()) return -1;
  const int code = static_cast<int>(message.GetStatusCode());
  if (code < 100 || code > 699) return -1;
  return code / 100 - 1;
}

// The transaction kind of a message this side sent, for a send report that
// came without one. A 2xx to an INVITE counts as sent outside a transaction:
// its repeats go out raw and must not count as a new answer.
PString sent_kind(const SIPMessage& message) {
  if (message.IsRequest()) {
    if (message.IsInvite()) return PString("ICT");
    if (message.IsMethod("ACK") || message.IsMethod("BYE")) return PString();
    return PString("NICT");
  }
  if (::strcasecmp(static_cast<const char*>(message.GetCSeqMethod()), "INVITE") != 0) return PString("NIST");
  return message.IsStatusClass(200) ? PString() : PString("IST");
}

}  // namespace

#define CALL_LOG(...) HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, __VA_ARGS__))

// ------------------------------------------------------------ names

const char16_t* CallSession::state_name(int32_t state) {
  switch (state) {
    case Idle: return u"Idle";
    case NewCall: return u"NewCall";
    case Proceeding: return u"Proceeding";
    case Alerting: return u"Alerting";
    case Queued: return u"Queued";
    case MaxAnswerCall: return u"MaxAnswerCall";
    case Cancelling: return u"Cancelling";
    case Connected: return u"Connected";
    case Disconnected: return u"Disconnected";
    default: return u"UNKNOWN";
  }
}

const char16_t* CallSession::event_name(int event) {
  static const char16_t* const names[] = {
      u"ICT_Recv1xx", u"ICT_Recv2xx", u"ICT_Recv3xx", u"ICT_Recv4xx", u"ICT_Recv5xx", u"ICT_Recv6xx",
      u"ICT_RecvUnknown", u"ICT_InviteSent", u"ICT_AckSent", u"ICT_UnknownSent",
      u"NICT_Recv1xx", u"NICT_Recv2xx", u"NICT_Recv3xx", u"NICT_Recv4xx", u"NICT_Recv5xx", u"NICT_Recv6xx",
      u"NICT_RecvUnknown", u"NICT_ByeSent", u"NICT_OptionsSent", u"NICT_InfoSent", u"NICT_CancelSent",
      u"NICT_NotifySent", u"NICT_SubscribeSent", u"NICT_UnknownSent",
      u"IST_RecvInvite", u"IST_RecvMoreInvite", u"IST_RecvAck", u"IST_RecvUnknown",
      u"IST_1xxSent", u"IST_2xxSent", u"IST_3xxSent", u"IST_4xxSent", u"IST_5xxSent", u"IST_6xxSent",
      u"IST_UnknownSent",
      u"NIST_RecvBye", u"NIST_RecvOptions", u"NIST_RecvInfo", u"NIST_RecvCancel", u"NIST_RecvNotify",
      u"NIST_RecvSubscribe", u"NIST_RecvRefer", u"NIST_RecvMessage", u"NIST_RecvUpdate", u"NIST_RecvUnknown",
      u"NIST_1xxSent", u"NIST_2xxSent", u"NIST_3xxSent", u"NIST_4xxSent", u"NIST_5xxSent", u"NIST_6xxSent",
      u"NIST_UnknownSent",
      u"IST_AnswerNow", u"IST_AnswerDeferred", u"IST_AnswerDeferredWithMedia", u"IST_AnswerQueued",
      u"IST_AnswerDenied"};
  if (event >= 0 && event < static_cast<int>(sizeof names / sizeof names[0])) return names[event];
  if (event == ICT_DisconnectCall) return u"ICT_DisconnectCall";
  return u"UnknownEvent";
}

const char16_t* CallSession::answer_name(int mode) {
  switch (mode) {
    case AnswerCallNow: return u"AnswerCallNow";
    case AnswerCallDeferred: return u"AnswerCallDeferred";
    case AnswerCallDeferredWithMedia: return u"AnswerCallDeferredWithMedia";
    case AnswerCallQueued: return u"AnswerCallQueued";
    case AnswerCallDenied: return u"AnswerCallDenied";
    default: return u"UNKNOWN";
  }
}

// ------------------------------------------------------------ life

CallSession::CallSession(CallSessionManager* manager, const SIPMessage& invite)
    : SIPSession(manager, invite), leg_(&sip_null_trunk_t::instance()), call_manager_(manager) {
  log_tag_ = u"CALL";
  incoming_invite_ = invite;
  end_code = 0;
  RC_IncrementObject(RC_OBJ_CALL_SESSION);
  CALL_LOG(u"%S -- Created Server from Call-Id: %S", GetId(), GetCallId());
}

CallSession::CallSession(CallSessionManager* manager, const sip_profile_t& profile, const char* call_id)
    : SIPSession(manager, profile, call_id), leg_(&sip_null_trunk_t::instance()), call_manager_(manager) {
  log_tag_ = u"CALL";
  end_code = 500;
  RC_IncrementObject(RC_OBJ_CALL_SESSION);
  CALL_LOG(u"%S -- Created Client from Call-Id: %S", GetId(), GetCallId());
}

CallSession::~CallSession() {
  clear_custom_headers();
  RC_DecrementObject(RC_OBJ_CALL_SESSION);
}

void* CallSession::operator new(size_t size) { return RC_Malloc(size, "CallSession", __LINE__, RC_ALLOC_OBJECT); }

void CallSession::operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

void CallSession::SetState(int32_t state) { state_.store(state, std::memory_order_release); }

SIPMessage CallSession::GetIncomingInvite() const {
  critical_watch_t::scoped hold(incoming_lock_, "CallSession::GetIncomingInvite");
  return incoming_invite_;
}

void CallSession::SetIncomingInvite(const SIPMessage& invite) {
  critical_watch_t::scoped hold(incoming_lock_, "CallSession::SetIncomingInvite");
  incoming_invite_ = invite;
}

// ------------------------------------------------------------ intake

bool CallSession::OnIncomingSIPMessage(const sip_event_message_t& event) {
  const SIPMessage& message = event.get_message();
  const PString kind = event.get_transaction_id().GetKind();
  const int32_t state = GetState();
  if (kind == "IST" && message.IsInvite() &&
      ((state >= Proceeding && state <= MaxAnswerCall) || state == Cancelling)) {
    sip_core_log().log_warning(log_tag_, u"%S : Incoming INVITE while the call is being answered (%s) : 409",
                               GetId(), state_name(state));
    SIPMessage busy;
    message.CreateResponse(busy, 409, PString());
    SendMessage(busy);
    return false;
  }
  bool result = SIPSession::OnIncomingSIPMessage(event);
  if (kind == "ICT") {
    const int c = status_class(message);
    PostSessionEvent(c >= 0 ? ICT_Recv1xx + c : ICT_RecvUnknown, message);
  } else if (kind == "NICT") {
    const int c = status_class(message);
    PostSessionEvent(c >= 0 ? NICT_Recv1xx + c : NICT_RecvUnknown, message);
  } else if (kind == "IST") {
    if (message.IsInvite()) {
      if (!message.HasCSeq()) {
        sip_core_log().log_warning(log_tag_, u"%S : Incoming SIP message failed : message has no CSeq header!",
                                   GetId());
        return false;
      }
      const uint32_t cseq = message.GetCSeqNumber();
      if (invite_cseq_ == 0 && IsServer()) {
        invite_cseq_ = cseq;
        PostSessionEvent(IST_RecvInvite, message);
      } else if (cseq > invite_cseq_) {
        if (message.GetTransportType() == 0) {
          SIPMessage trying;
          message.CreateResponse(trying, 100, PString());
          SendMessage(trying);
        }
        bool fresh = false;
        {
          critical_watch_t::scoped hold(reinvite_lock_, "CallSession::OnIncomingSIPMessage");
          if (reinvite_pending_ == 0) {
            reinvite_pending_ = 1;
            fresh = true;
          }
        }
        if (fresh) {
          invite_cseq_ = cseq;
          PostSessionEvent(IST_RecvMoreInvite, message);
        } else {
          RejectRequest(message, 491, PString(), PString());
        }
      }
    } else if (message.IsMethod("ACK")) {
      PostSessionEvent(IST_RecvAck, message);
    } else {
      PostSessionEvent(IST_RecvUnknown, message);
    }
  } else if (kind == "NIST") {
    static const struct {
      const char* method;
      int event;
    } table[] = {{"BYE", NIST_RecvBye},         {"OPTIONS", NIST_RecvOptions},     {"INFO", NIST_RecvInfo},
                 {"CANCEL", NIST_RecvCancel},   {"NOTIFY", NIST_RecvNotify},       {"SUBSCRIBE", NIST_RecvSubscribe},
                 {"REFER", NIST_RecvRefer},     {"MESSAGE", NIST_RecvMessage},     {"UPDATE", NIST_RecvUpdate}};
    int posted = NIST_RecvUnknown;
    for (const auto& row : table)
      if (message.IsMethod(row.method)) posted = row.event;
    PostSessionEvent(posted, message);
  } else {
    sip_core_log().log_warning(log_tag_, u"%S : Incoming SIP message failed : message has Unknown state machine %S!",
                               GetId(), text_of(kind));
  }
  return result;
}

void CallSession::OnMessageSent(const sip_event_tx_t& event) {
  SIPSession::OnMessageSent(event);
  const SIPMessage& message = event.get_message();
  PString kind = event.get_transaction_id().GetKind();
  if (kind.IsEmpty()) kind = sent_kind(message);
  CALL_LOG(u"%S : On SIP Message Sent %S %S", GetId(), text_of(kind), text_of(message.GetStartLineText()));
  const int c = status_class(message);
  if (kind == "ICT") {
    PostSessionEvent(message.IsInvite() ? ICT_InviteSent : message.IsMethod("ACK") ? ICT_AckSent : ICT_UnknownSent,
                     message);
  } else if (kind == "NICT") {
    static const struct {
      const char* method;
      int event;
    } table[] = {{"BYE", NICT_ByeSent},       {"OPTIONS", NICT_OptionsSent}, {"INFO", NICT_InfoSent},
                 {"CANCEL", NICT_CancelSent}, {"NOTIFY", NICT_NotifySent},   {"SUBSCRIBE", NICT_SubscribeSent}};
    int posted = NICT_UnknownSent;
    for (const auto& row : table)
      if (message.IsMethod(row.method)) posted = row.event;
    PostSessionEvent(posted, message);
  } else if (kind == "IST") {
    PostSessionEvent(c >= 0 ? IST_1xxSent + c : IST_UnknownSent, message);
  } else if (kind == "NIST") {
    PostSessionEvent(c >= 0 ? NIST_1xxSent + c : NIST_UnknownSent, message);
  } else if (message.IsMethod("ACK")) {
    PostSessionEvent(ICT_AckSent, message);
  } else if (message.IsMethod("BYE")) {
    PostSessionEvent(NICT_ByeSent, message);
  }
}

void CallSession::PostSessionEvent(int event, const SIPMessage& message) {
  EnqueueEvent(new SIPSessionEvent(GetId(), event, message));
}

// ------------------------------------------------------------ dispatch

void CallSession::OnSessionEvent(int event, const SIPMessage& message) {
  CALL_LOG(u"%S : session event %s message %S", GetId(), event_name(event), text_of(message.GetStartLineText()));
  critical_watch_t::scoped hold(event_lock_, "CallSession::OnSessionEvent");
  try {
    switch (event) {
      case ICT_Recv1xx: ICT_OnReceived1xx(message); break;
      case ICT_Recv2xx:
      case ICT_Recv3xx:
      case ICT_Recv4xx:
      case ICT_Recv5xx:
        last_event = event;
        end_code = static_cast<int32_t>(message.GetStatusCode());
        if (event == ICT_Recv2xx) ICT_OnReceived2xx(message);
        if (event == ICT_Recv3xx) ICT_OnReceived3xx(message);
        if (event == ICT_Recv4xx) ICT_OnReceived4xx(message);
        if (event == ICT_Recv5xx) ICT_OnReceived5xx(message);
        // A challenge answered leaves the call to the next answer.
        if ((event == ICT_Recv4xx || event == ICT_Recv5xx) && GetState() < Connected && invite_resent_ == 0)
          SetState(Disconnected);
        invite_resent_ = 0;
        break;
      case ICT_Recv6xx: ICT_OnReceived6xx(message); break;
      case ICT_RecvUnknown: ICT_OnReceivedUnknown(message); break;
      case ICT_InviteSent: ICT_OnInviteSent(message); break;
      case ICT_AckSent: ICT_OnAckSent(message); break;
      case ICT_UnknownSent: ICT_OnUnknownSent(message); break;
      case NICT_Recv1xx: NICT_OnReceived1xx(message); break;
      case NICT_Recv2xx: NICT_OnReceived2xx(message); break;
      case NICT_Recv3xx: NICT_OnReceived3xx(message); break;
      case NICT_Recv4xx: NICT_OnReceived4xx(message); break;
      case NICT_Recv5xx: NICT_OnReceived5xx(message); break;
      case NICT_Recv6xx: NICT_OnReceived6xx(message); break;
      case NICT_RecvUnknown: NICT_OnReceivedUnknown(message); break;
      case NICT_ByeSent:
        last_event = NICT_ByeSent;
        NICT_OnByeSent(message);
        break;
      case NICT_OptionsSent: NICT_OnOptionsSent(message); break;
      case NICT_InfoSent: NICT_OnInfoSent(message); break;
      case NICT_CancelSent:
        last_event = NICT_CancelSent;
        NICT_OnCancelSent(message);
        break;
      case NICT_NotifySent: NICT_OnNotifySent(message); break;
      case NICT_SubscribeSent: NICT_OnSubscribeSent(message); break;
      case NICT_UnknownSent: NICT_OnUnknownSent(message); break;
      case IST_RecvInvite:
        if (GetState() == Idle) {
          SetState(NewCall);
          IST_OnReceivedInvite(message);
        } else if (GetState() == NewCall) {
          sip_core_log().log_warning(log_tag_, u"%S : INVITE while the call is offered : 406", GetId());
          SIPMessage refusal;
          message.CreateResponse(refusal, 406, PString());
          SendMessage(refusal);
        }
        break;
      case IST_RecvMoreInvite: IST_OnReceivedReinvite(message); break;
      case IST_RecvAck: IST_OnReceivedAck(message); break;
      case IST_RecvUnknown: IST_OnReceivedUnknown(message); break;
      case IST_1xxSent: IST_On1xxSent(message); break;
      case IST_2xxSent:
        SetState(Connected);
        IST_On2xxSent(message);
        break;
      case IST_3xxSent:
      case IST_4xxSent:
      case IST_5xxSent:
      case IST_6xxSent:
        last_event = event;
        end_code = static_cast<int32_t>(message.GetStatusCode());
        if (event == IST_3xxSent) IST_On3xxSent(message);
        if (event == IST_4xxSent) IST_On4xxSent(message);
        if (event == IST_5xxSent) IST_On5xxSent(message);
        if (event == IST_6xxSent) IST_On6xxSent(message);
        break;
      case IST_UnknownSent: IST_OnUnknownSent(message); break;
      case NIST_RecvBye:
        last_event = NIST_RecvBye;
        if (GetState() < Disconnected) SetState(Disconnected);
        NIST_OnReceivedBye(message);
        break;
      case NIST_RecvOptions: NIST_OnReceivedOptions(message); break;
      case NIST_RecvInfo: NIST_OnReceivedInfo(message); break;
      case NIST_RecvCancel:
        last_event = NIST_RecvCancel;
        NIST_OnReceivedCancel(message);
        break;
      case NIST_RecvNotify: NIST_OnReceivedNotify(message); break;
      case NIST_RecvSubscribe: NIST_OnReceivedSubscribe(message); break;
      case NIST_RecvRefer: NIST_OnReceivedRefer(message); break;
      case NIST_RecvMessage: NIST_OnReceivedMessage(message); break;
      case NIST_RecvUpdate: NIST_OnReceivedUpdate(message); break;
      case NIST_RecvUnknown: NIST_OnReceivedUnknown(message); break;
      case NIST_1xxSent: NIST_On1xxSent(message); break;
      case NIST_2xxSent: NIST_On2xxSent(message); break;
      case NIST_3xxSent: NIST_On3xxSent(message); break;
      case NIST_4xxSent: NIST_On4xxSent(message); break;
      case NIST_5xxSent: NIST_On5xxSent(message); break;
      case NIST_6xxSent: NIST_On6xxSent(message); break;
      case NIST_UnknownSent: NIST_OnUnknownSent(message); break;
      case IST_AnswerNow:
      case IST_AnswerDeferred:
      case IST_AnswerDeferredWithMedia:
      case IST_AnswerQueued:
      case IST_AnswerDenied: {
        // An answer acts only while the call can still be answered.
        const int32_t before = GetState();
        InternalAnswerCall(event - IST_AnswerNow, GetIncomingInvite());
        if (before == Cancelling || before > Connected) break;
        static const int32_t after[] = {Connected, Alerting, Proceeding, Queued, Disconnected};
        if (event == IST_AnswerDenied) {
          if (GetState() < Connected) SetState(Disconnected);
        } else {
          SetState(after[event - IST_AnswerNow]);
        }
        break;
      }
      case ICT_DisconnectCall: OnDisconnectCall(); break;
      default: break;
    }
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"%S failed while handling event %s: %s", GetId(), event_name(event), e.text());
    Exception::Notify("CallSession", "void CallSession::OnSessionEvent(int, const SIPMessage&)", e);
  }
}

// ------------------------------------------------------------ leg operations

int CallSession::AnswerCall(int mode) {
  CALL_LOG(u"%S : Answer Call : mode %s", GetId(), answer_name(mode));
  const int32_t state = GetState();
  if (state == Cancelling) {
    if (PinnedLeg pinned{*this}) pinned->call_session__disconnected(*this, GetCurrentUASRequestCopy());
    StartAutoDestructTimer(AUTO_DESTRUCT_SECONDS);
    return 1;
  }
  if (state >= MaxAnswerCall) {
    sip_core_log().log_warning(log_tag_, u"%S : Answer Call failed : state in Max Answer call state!", GetId());
    return 1;
  }
  if (mode < AnswerCallNow || mode > AnswerCallDenied) {
    sip_core_log().log_error(log_tag_, u"%S : Answer Call : mode %d out of range", GetId(), mode);
    return 1;
  }
  PostSessionEvent(IST_AnswerNow + mode, GetIncomingInvite());
  return 1;
}

int CallSession::DisconnectCall(uint8_t elsewhere, int code, const char* reason) {
  CALL_LOG(u"%S : Disconnect Call...", GetId());
  {
    critical_watch_t::scoped hold(incoming_lock_, "CallSession::DisconnectCall");
    elsewhere_ = elsewhere;
    requested_code_ = code;
    requested_reason_ = PString(reason != nullptr ? reason : "");
  }
  PostSessionEvent(ICT_DisconnectCall, GetIncomingInvite());
  return 1;
}

void CallSession::OnDisconnectCall() {
  uint8_t elsewhere;
  int32_t code;
  PString reason;
  {
    critical_watch_t::scoped hold(incoming_lock_, "CallSession::OnDisconnectCall");
    elsewhere = elsewhere_;
    code = requested_code_;
    reason = requested_reason_;
  }
  if (GetState() < Connected) {
    if (IsServer())
      SendAcceptByRejection(code, reason, PString());
    else
      SendCancel(elsewhere);
    return;
  }
  SendBye();
}

void CallSession::DetachTrunk() { SetLeg(&sip_null_trunk_t::instance()); }

void CallSession::SetLeg(call_session_event_handler_t* leg) {
  std::lock_guard<std::mutex> hold(leg_lock_);
  leg_.store(leg, std::memory_order_release);
}

CallSession::PinnedLeg::PinnedLeg(const CallSession& session) {
  call_session_event_handler_t* const null_leg = &sip_null_trunk_t::instance();
  std::lock_guard<std::mutex> hold(session.leg_lock_);
  call_session_event_handler_t* const leg = session.leg_.load(std::memory_order_acquire);
  leg_ = leg != null_leg && leg->call_session__pin() ? leg : null_leg;
}

CallSession::PinnedLeg::~PinnedLeg() {
  // May be the leg's last reference: it goes now, and detaches itself.
  if (leg_ != &sip_null_trunk_t::instance()) leg_->call_session__unpin();
}

void CallSession::DetachTrunkAndWait() {
  critical_watch_t::scoped hold(event_lock_, "CallSession::DetachTrunkAndWait");
  SetLeg(&sip_null_trunk_t::instance());
}

void CallSession::set_custom_headers(const array_t<SIPHeader*>& headers) {
  clear_custom_headers();
  critical_watch_t::scoped hold(custom_lock_, "CallSession::set_custom_headers");
  for (int32_t i = 0; i < headers.count; ++i)
    if (headers[i] != nullptr) custom_headers_.append(new SIPHeader(*headers[i]));
}

void CallSession::clear_custom_headers() {
  critical_watch_t::scoped hold(custom_lock_, "CallSession::clear_custom_headers");
  for (int32_t i = 0; i < custom_headers_.count; ++i) delete custom_headers_[i];
  custom_headers_.set_size(0);
}

void CallSession::AppendCustomHeaders(SIPMessage& message) {
  critical_watch_t::scoped hold(custom_lock_, "CallSession::AppendCustomHeaders");
  for (int32_t i = 0; i < custom_headers_.count; ++i) message.AppendExtensionHeader(*custom_headers_[i]);
}

void CallSession::set_public_address(bool set, uint32_t address, uint16_t port) {
  if (set)
    GetProfile().set_public_address(address, port, nullptr);
  else
    GetProfile().clear_public_address();
}

void CallSession::set_reject_answer(int code, const PString& reason) {
  critical_watch_t::scoped hold(incoming_lock_, "CallSession::set_reject_answer");
  end_code = code;
  end_reason_ = reason;
}

// ------------------------------------------------------------ stack reactions

void CallSession::OnTransactionTimeout(const sip_event_timer_expires_t& event) {
  CALL_LOG(u"%S : Timer expire", GetId());
  const int type = static_cast<int>(event.get_timer_type());
  SIPMessage timeout;
  if (type == TIMER_B && GetState() == Connected) {
    // Our re-INVITE went unanswered: a 408, and the dialog is gone.
    end_code = 408;
    last_event = ICT_Recv4xx;
    critical_watch_t::scoped hold(event_lock_, "CallSession::OnTransactionTimeout");
    GetCurrentUACRequestCopy().CreateResponse(timeout, 408, PString());
    OnReinviteFailed(timeout);
    return;
  }
  if (type == TIMER_H && GetState() == Connected) {
    // Our refusal of the peer's re-INVITE went unacknowledged: the dialog
    // and the session it had before that re-INVITE go on.
    CALL_LOG(u"%S : ACK of our answer to a re-INVITE not received : the call goes on", GetId());
    return;
  }
  if (IsServer() && type == TIMER_H) {
    end_code = 408;
    last_event = IST_4xxSent;
    GetIncomingInvite().CreateResponse(timeout, 408, PString());
  } else if (!IsServer() && type == TIMER_B) {
    end_code = 408;
    last_event = ICT_Recv4xx;
    critical_watch_t::scoped hold(event_lock_, "CallSession::OnTransactionTimeout");
    outgoing_invite_.CreateResponse(timeout, 408, PString());
  } else {
    return;
  }
  if (PinnedLeg pinned{*this}) pinned->call_session__disconnected(*this, timeout);
}

void CallSession::OnTransportError(int code) {
  if (PinnedLeg pinned{*this}) pinned->call_session__failure(*this);
  SIPSession::OnTransportError(code);
}

void CallSession::OnDNSFailOver(const sip_stack_event_t& event) {
  CALL_LOG(u"%S : DNS fail over!", GetId());
  const auto* failover = dynamic_cast<const sip_event_dns_failover_t*>(&event);
  if (failover == nullptr || !failover->get_message().IsInvite()) return;
  critical_watch_t::scoped hold(event_lock_, "CallSession::OnDNSFailOver");
  outgoing_invite_ = failover->get_message();
}

void CallSession::OnSessionTimer() {
  CALL_LOG(u"%S : Session Timer Expired!!!", GetId());
  if (GetState() == Connected) SendBye();
}

void CallSession::OnDestroySession() {
  {
    critical_watch_t::scoped hold(event_lock_, "CallSession::OnDestroySession");
    void* former = LegAddress();
    SetLeg(&sip_null_trunk_t::instance());
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"%S : destroing call session : disable trunk %p/%p",
                                                     GetId(), static_cast<void*>(former),
                                                     LegAddress()));
  }
  SIPSession::OnDestroySession();
}

// ------------------------------------------------------------ BYE

void CallSession::AddDialogCredentials(SIPMessage& request) {
  critical_watch_t::scoped hold(auth_lock_, "CallSession::AddDialogCredentials");
  if (proxy_credentials_)
    MakeProxyAuthorization(request);
  else if (www_credentials_)
    MakeWWWAuthorization(request);
}

bool CallSession::SendBye() {
  CALL_LOG(u"%S : Send BYE", GetId());
  critical_watch_t::scoped hold(event_lock_, "CallSession::SendBye");
  const int32_t state = GetState();
  if (state == Disconnected) {
    sip_core_log().log_warning(log_tag_, u"%S : Send BYE failed : state >= State.Disconnected. state=%s Aborting...",
                               GetId(), state_name(state));
    return false;
  }
  if (state < Connected) {
    if (!IsServer()) return SendCancel(0);
    return RejectRequest(GetIncomingInvite(), 403, PString(), PString());
  }
  SetState(Disconnected);
  SIPMessage bye;
  if (!CreateRequestWithinDialog(SIPMessage::Method_BYE, bye)) {
    sip_core_log().log_warning(log_tag_, u"%S : Send BYE failed : create request with in dialog failed!", GetId());
    return false;
  }
  AddDialogCredentials(bye);
  if (IsServer() && ack_received_.load() == 0 && call_manager_ != nullptr)
    call_manager_->GetRetransmitThread().stop_retransmission(GetCallId());
  AppendCustomHeaders(bye);
  const bool sent = SendMessage(bye);
  CALL_LOG(u"%S : BYE %Ssent", GetId(), sent ? "" : "not ");
  return sent;
}

void CallSession::NICT_OnByeSent(const SIPMessage&) {
  CALL_LOG(u"%S : NICT BYE sent! notify trunk %p", GetId(), LegAddress());
  // After our BYE the leg hears nothing more of this call.
  SetLeg(&sip_null_trunk_t::instance());
  last_event = NICT_ByeSent;
}

void CallSession::NIST_OnReceivedBye(const SIPMessage& bye) {
  last_event = NIST_RecvBye;
  SIPMessage ok;
  bye.CreateResponse(ok, 200, PString());
  SendMessage(ok);
  CALL_LOG(u"%S : NIST received BYE!", GetId());
  if (PinnedLeg pinned{*this}) pinned->call_session__disconnected(*this, bye);
}

// ------------------------------------------------------------ handlers that only log

#define LOG_ONLY(name, text)                                 \
  void CallSession::name(const SIPMessage&) { CALL_LOG(text, GetId()); }
#define LOG_ONLY_LINE(name, text)                                                             \
  void CallSession::name(const SIPMessage& message) {                                          \
    CALL_LOG(text, GetId(), text_of(message.GetStartLineText()));                             \
  }
LOG_ONLY(IST_On2xxSent, u"%S : IST 2xx sent!")
LOG_ONLY(IST_On3xxSent, u"%S : IST 3xx sent!")
LOG_ONLY(IST_On4xxSent, u"%S : IST 4xx sent!")
LOG_ONLY(IST_On5xxSent, u"%S : IST 5xx sent!")
LOG_ONLY(IST_On6xxSent, u"%S : IST 6xx sent!")
LOG_ONLY_LINE(IST_OnUnknownSent, u"%S : IST Unknown sent %S")
LOG_ONLY_LINE(IST_OnReceivedUnknown, u"%S : IST received Unknown request %S")
LOG_ONLY(NIST_On1xxSent, u"%S : NIST 1xx sent!")
LOG_ONLY(NIST_On3xxSent, u"%S : NIST 3xx sent!")
LOG_ONLY(NIST_On4xxSent, u"%S : NIST 4xx sent!")
LOG_ONLY(NIST_On5xxSent, u"%S : NIST 5xx sent!")
LOG_ONLY(NIST_On6xxSent, u"%S : NIST 6xx sent!")
LOG_ONLY_LINE(NIST_OnUnknownSent, u"%S : NIST unknown sent %S")
LOG_ONLY(NICT_OnRegisterSent, u"%S : NICT REGISTER sent!")
LOG_ONLY(NICT_OnCancelSent, u"%S : NICT CANCEL sent!")
LOG_ONLY(NICT_OnNotifySent, u"%S : NICT NOTIFY sent!")
LOG_ONLY(NICT_OnSubscribeSent, u"%S : NICT SUBSCRIBE sent!")
LOG_ONLY_LINE(NICT_OnUnknownSent, u"%S : NICT Unknown sent %S")
LOG_ONLY(NICT_OnReceived1xx, u"%S : NICT received 1xx!")
LOG_ONLY(NICT_OnReceived2xx, u"%S : NICT received 2xx!")
LOG_ONLY(NICT_OnReceived3xx, u"%S : NICT received 3xx!")
LOG_ONLY(NICT_OnReceived4xx, u"%S : NICT received 4xx!")
LOG_ONLY(NICT_OnReceived5xx, u"%S : NICT received 5xx!")
LOG_ONLY(NICT_OnReceived6xx, u"%S : NICT received 6xx!")
LOG_ONLY_LINE(NICT_OnReceivedUnknown, u"%S : NICT received Unknown %S")
LOG_ONLY(ICT_OnInviteSent, u"%S : NICT INVITE Sent!")
LOG_ONLY_LINE(ICT_OnUnknownSent, u"%S : ICT unknown sent %S")
LOG_ONLY_LINE(ICT_OnReceivedUnknown, u"%S : ICT Unknown received %S")
#undef LOG_ONLY
#undef LOG_ONLY_LINE
