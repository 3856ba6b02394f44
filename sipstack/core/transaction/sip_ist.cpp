/*
 * Answers one incoming INVITE and sees its final response through. OnSIPEvent takes both the
 * peer's requests and the local user's responses, and IsRequest tells them apart. The latest
 * response is kept in lastResponse_, which serves repeated INVITEs, timer G and the removal from
 * the manager's ACK pool. A failure waits in Completed for its ACK under timer H, while a 2xx
 * bypasses that state. Confirmed then absorbs stragglers on unreliable transports until timer I.
 */
#include "sip_ist.h"

#include <netinet/in.h>

#include "hal_net.h"
#include "hal_trace.h"
#include "sip_transaction_manager.h"
#include "stack_logs.h"

namespace {

const char16_t* const TAG = u"IST";

// Indexed directly by State, so the order must match the enumerators.
const char* const STATE_NAMES[] = {"Idle", "Trying", "Proceeding", "Completed", "Confirmed", "Terminated"};

const char* text(const PString& s) { return s; }

bool IsDigitsAndDots(const PString& host) {
  if (host.IsEmpty()) return false;
  for (char c : host.str())
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

}  // namespace

const char* InviteServerTransaction::GetStateName(int32_t state) {
  return state >= Idle && state <= Terminated ? STATE_NAMES[state] : "Unknown";
}

InviteServerTransaction::ViaCheck InviteServerTransaction::CheckTopVia(const Via* via, int32_t transport_type) {
  // WebSocket clients cannot know their own address and commonly put a made-up host in the Via, so
  // it is not judged, even when the Via is absent.
  if (transport_type == SIP_TRANSPORT_WS || transport_type == SIP_TRANSPORT_WSS) return ViaUsable;
  const PString host = via != nullptr ? via->GetHost() : PString();
  if (host.IsEmpty() || host == "0.0.0.0") return ViaInvalidHeader;
  // A host name is accepted without a lookup; only literals are parsed.
  if (IsDigitsAndDots(host)) {
    const in_addr address = net_parse(host);
    if (address.s_addr == 0 || address.s_addr == INADDR_NONE) return ViaInvalidAddress;
  }
  return ViaUsable;
}

InviteServerTransaction::InviteServerTransaction(const PString& key, SIPTransactionManager* manager)
    : SIPTransaction(TransactionId(key), IST, manager) {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S Created with Call-Id: %S", GetName(), text(GetCallId())));
}

InviteServerTransaction::~InviteServerTransaction() = default;

// ------------------------------------------------------------- messages

void InviteServerTransaction::OnSIPEvent(const SIPMessage& message) {
  FillCallId(message);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S State.%S", GetName(), GetStateName(GetState())));
  switch (GetState()) {
    case Idle:
      OnIdle(message);
      break;
    case Proceeding:
      OnProceeding(message);
      break;
    case Completed:
      OnCompleted(message);
      break;
    default:
      // Trying is never entered; in Confirmed repeated INVITEs are absorbed.
      break;
  }
}

void InviteServerTransaction::OnIdle(const SIPMessage& invite) {
  const Via* via = invite.GetViaAt(0);
  // Checked before the transport is captured and the INVITE is handed up, so the user never hears
  // of a refused one.
  switch (CheckTopVia(via, invite.GetTransportType())) {
    case ViaInvalidHeader:
      // No answer: there is nowhere sound to send one.
      sip_core_log().log_warning(TAG, u"%S Handle State.Idle : terminating -- invalid Via header (%S)", GetName(),
                                 via != nullptr ? text(via->AsString()) : "");
      TerminateTransaction();
      return;
    // CheckTopVia gives this result only for a host it has read, so via is not null here and is
    // used unchecked.
    case ViaInvalidAddress:
      sip_core_log().log_warning(TAG, u"%S Handle State.Idle : terminating -- invalid Via address (%S)", GetName(),
                                 text(via->GetHost()));
      TerminateTransaction();
      return;
    case ViaUsable:
      break;
  }

  CaptureTransport(invite);
  // The state is still Idle during this call, so the user's answer has to come as a later event
  // for OnProceeding to take it.
  GetManager()->OnReceivedMessage(invite, *this);
  SetState(Proceeding);
  // Sent only if the INVITE comes again before the user answers.
  lastResponse_.Clear();
  invite.CreateResponse(lastResponse_, SIPMessage::Code100_Trying, PString());
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S State.Idle -> State.Proceeding", GetName()));
}

void InviteServerTransaction::OnProceeding(const SIPMessage& message) {
  if (message.IsRequest()) {
    // No final response has gone out yet, so an ACK has nothing to confirm.
    if (message.IsMethod("ACK")) return;
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"%S (!ACK) State.Proceeding : send message to transport", GetName()));
    // The peer gets whatever was said last: the stored 100 at first, the 180 once the user has
    // sent one.
    SendMessageToTransport(lastResponse_);
    return;
  }

  // Stored before the code is looked at, because resends, timer G and the ACK pool all read this
  // copy. A code below 100 is therefore kept but not sent.
  lastResponse_ = message;
  SetManagerName(message.GetManagerName());
  const int code = message.GetStatusCode();
  if (code < 100) return;
  if (code <= 199) {
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"%S (1xx) State.Proceeding : send message to transport", GetName()));
    SendMessageToTransport(message);
    return;
  }
  if (code <= 299) {
    // G and H only run in Completed, which a 2xx never follows.
    SendMessageToTransport(message);
    // This machine does not repeat the 2xx. On an unreliable transport it only stays to absorb
    // repeated INVITEs, which would otherwise find no transaction.
    if (IsReliable()) {
      HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
                 sip_core_log().log(TAG, u"%S (2xx) State.Proceeding --> State.Terminated", GetName()));
      TerminateTransaction();
    } else {
      HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
                 sip_core_log().log(TAG, u"%S (2xx) State.Proceeding --> State.Confirmed", GetName()));
      SetState(Confirmed);
      start_timer(TIMER_I, TIMER_I_INTERVAL);
    }
    return;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S (>= 3xx) State.Proceeding --> State.Completed", GetName()));
  SendFinalFailure(message, true);
}

void InviteServerTransaction::OnCompleted(const SIPMessage& message) {
  // The first final response stands: another one from the user is dropped and does not replace
  // lastResponse_.
  if (!message.IsRequest()) return;
  if (message.IsMethod("ACK")) {
    if (!IsReliable()) stop_timer(TIMER_G);
    stop_timer(TIMER_H);
    // On a reliable transport the pool entry goes at once; otherwise it stays until timer I, as
    // further ACKs may follow.
    if (IsReliable()) {
      RemoveFromAckPool();
      TerminateTransaction();
    } else {
      SetState(Confirmed);
      start_timer(TIMER_I, TIMER_I_INTERVAL);
    }
    return;
  }
  // A repeated INVITE gets the final response at once, apart from timer G, whose schedule is
  // unaffected.
  SendMessageToTransport(lastResponse_);
}

void InviteServerTransaction::SendFinalFailure(const SIPMessage& response, bool retransmit) {
  SetState(Completed);
  // Started before the Via check, so that Completed has a way out even when nothing is sent.
  start_timer(TIMER_H, TIMER_H_INTERVAL);
  if (response.GetViaCount() == 0) {
    // Neither sent nor waited for: TIMER_H reports it.
    sip_core_log().log_warning(TAG, u"%S State.Proceeding : message has no via!", GetName());
    return;
  }
  // Without retransmit, as for a cancelled call, the response goes out again only when the INVITE
  // is repeated.
  if (retransmit && !IsReliable()) start_timer(TIMER_G, T1);
  // Registered before the send, so that a fast ACK already finds its entry.
  GetManager()->AddAckTransaction(response, this);
  SendMessageToTransport(response);
}

// --------------------------------------------------------------- timers

void InviteServerTransaction::sip_timer_event(SIP_TIMER_TYPE type, uint32_t interval_ms) {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S Timer event %S state %S", GetName(),
                                                        sip_timer_type_name(type), GetStateName(GetState())));
  switch (type) {
    case TIMER_G:
      OnTimerG(interval_ms);
      break;
    case TIMER_H:
      OnTimerH();
      break;
    case TIMER_I:
      OnTimerI();
      break;
    case LIFE_SPAN:
      OnLifeSpan();
      break;
    default:
      // The tick is logged and dropped, and the transaction goes on in its state.
      sip_core_log().log_warning(TAG, u"%S %S : Invalid timer tick received!", GetName(), sip_timer_type_name(type));
      break;
  }
}

void InviteServerTransaction::OnTimerG(uint32_t interval_ms) {
  // A tick that arrives after the ACK neither resends nor restarts G, so the repeats end here.
  if (GetState() != Completed) return;
  SendMessageToTransport(lastResponse_);
  // 500, 1000, 2000, 4000, then 4000 for good: out at 0, 0.5, 1.5, 3.5,
  // 7.5, 11.5 s and every 4 s after.
  const uint32_t next = interval_ms < T2 ? interval_ms * 2 : T2;
  start_timer(TIMER_G, next);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S Timer G : retransmit response and restart timer G (%d ms).", GetName(),
                                static_cast<int>(next)));
}

void InviteServerTransaction::OnTimerH() {
  if (GetState() != Completed) return;
  if (!IsReliable()) stop_timer(TIMER_G);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S Timer H : Terminating", GetName()));
  SetState(Terminated);
  GetManager()->OnTimerExpire(TIMER_H, *this);
  // Needs lastResponse_ as it was sent, and comes before Terminate while the transaction is still
  // whole.
  RemoveFromAckPool();
  Terminate();
}

void InviteServerTransaction::OnTimerI() {
  if (GetState() != Confirmed) return;
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S Timer I : Terminating", GetName()));
  // Also reached after a 2xx, for which this class never added an entry.
  RemoveFromAckPool();
  TerminateTransaction();
}

void InviteServerTransaction::OnLifeSpan() {
  SetState(Terminated);
  GetManager()->OnTimerExpire(LIFE_SPAN, *this);
  Terminate();
}

void InviteServerTransaction::OnCancelEvent() {
  // A final response sent already stands (RFC 3261 section 9.2): a 487
  // after it would contradict it.
  const SIPMessage* invite = GetCapturedMessage();
  // Before the INVITE is accepted there is nothing to cancel, and without the captured INVITE no
  // response can be built.
  if (GetState() != Proceeding || !invite) return;
  SIPMessage response;
  invite->CreateResponse(response, SIPMessage::Code487_RequestTerminated, PString());
  // Stored first, so that a repeated INVITE is answered with the 487 and no longer with the
  // earlier 100 or 180.
  lastResponse_ = response;
  SendFinalFailure(lastResponse_, false);
}

// -------------------------------------------------------------- helpers

void InviteServerTransaction::RemoveFromAckPool() { GetManager()->RemoveAckTransaction(lastResponse_, this); }

void InviteServerTransaction::TerminateTransaction() {
  SetState(Terminated);
  Terminate();
}
