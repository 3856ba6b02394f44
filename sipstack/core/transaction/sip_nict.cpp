/*
 * Drives one outgoing request from its first send to its end. OnSIPEvent picks a handler by the
 * current state: the first message goes to OnIdle, which arms the timers and sends it, and later
 * messages are taken as responses. sip_timer_event works on the same state from the timer side, so
 * a response that moves the state on also decides what a later TIMER_E or TIMER_F may still do.
 * Each way out sets Terminated before it calls Terminate.
 */
#include "sip_nict.h"

#include <algorithm>

#include "hal_trace.h"
#include "sip_transaction_manager.h"
#include "stack_logs.h"

namespace {

const char16_t* const TAG = u"NICT";

// Indexed by the State value, so the order here must follow the enum; GetStateName checks the
// range before it reads.
const char* const STATE_NAMES[] = {"Idle", "Trying", "Proceeding", "Completed", "Terminated"};

const char* text(const PString& s) { return s; }

// Splits responses for OnTrying and OnProceeding: 100 to 199 keeps the transaction waiting, any
// other code ends the wait. So 183 gives true, while 99, 200 and 404 give false.
bool IsProvisional(const SIPMessage& response) {
  const int code = response.GetStatusCode();
  return code >= 100 && code <= 199;
}

}  // namespace

const char* NoneInviteClientTransaction::GetStateName(int32_t state) {
  return state >= Idle && state <= Terminated ? STATE_NAMES[state] : "Unknown";
}

NoneInviteClientTransaction::NoneInviteClientTransaction(const PString& key, SIPTransactionManager* manager)
    : SIPTransaction(TransactionId(key), NICT, manager) {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S Created with Call-Id: %S", GetName(), text(GetCallId())));
}

NoneInviteClientTransaction::~NoneInviteClientTransaction() = default;

// ------------------------------------------------------------- messages

void NoneInviteClientTransaction::OnSIPEvent(const SIPMessage& message) {
  FillCallId(message);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S  State.%S", GetName(), GetStateName(GetState())));
  switch (GetState()) {
    case Idle:
      OnIdle(message);
      break;
    case Trying:
      OnTrying(message);
      break;
    case Proceeding:
      OnProceeding(message);
      break;
    // Terminated lands here too, so a message that comes after the end changes nothing.
    default:
      // Completed absorbs repeated final responses.
      break;
  }
}

void NoneInviteClientTransaction::OnIdle(const SIPMessage& request) {
  // Keeps the request for OnTimerE, which reads it back through GetCapturedMessage to send it
  // again.
  CaptureTransport(request);
  requestSent_ = 1;
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S State.Idle -> State.Trying", GetName()));
  SetState(Trying);
  if (!IsReliable()) start_timer(TIMER_E, T1);
  start_timer(TIMER_F, TIMER_F_INTERVAL);
  SetManagerName(request.GetManagerName());
  if (!request.IsRequest())
    sip_core_log().log_warning(
        TAG, u"%S State.Idle : NoneInviteClientTransaction got none request event on State Idle", GetName());
  SendMessageToTransport(request);
}

void NoneInviteClientTransaction::OnTrying(const SIPMessage& message) {
  if (message.IsRequest()) {
    sip_core_log().log_warning(TAG, u"%S State.Trying : message is request!", GetName());
    return;
  }
  if (IsProvisional(message)) {
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"%S (1xx) State.Trying --> State.Proceeding", GetName()));
    // E keeps its schedule; from its next expiry on it repeats every T2.
    SetState(Proceeding);
    HandUp(message);
    return;
  }
  // Any other code, one out of range included, is final here.
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S (!1xx) State.Trying --> State.Completed", GetName()));
  StopRetransmissions();
  // OnIdle armed TIMER_F on either kind of transport, so it is stopped without the IsReliable test
  // that TIMER_E needs.
  stop_timer(TIMER_F);
  // Must come before Complete, which on a reliable transport already ends the transaction.
  HandUp(message);
  Complete();
}

void NoneInviteClientTransaction::OnProceeding(const SIPMessage& message) {
  if (message.IsRequest()) {
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"%S Handle State.Proceeding : message is request!", GetName()));
    return;
  }
  HandUp(message);
  // A further 1xx restarts no timer. TIMER_F still counts from the first send, so a run of
  // provisional responses cannot stretch the wait past 10 s.
  if (IsProvisional(message)) return;
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S (!1xx) State.Proceeding --> State.Completed", GetName()));
  SetState(Completed);
  StopRetransmissions();
  stop_timer(TIMER_F);
  Complete();
}

// OnTrying arrives here still in Trying, OnProceeding already in Completed, so the state is set
// here for both.
void NoneInviteClientTransaction::Complete() {
  if (IsReliable()) {
    TerminateTransaction();
    return;
  }
  SetState(Completed);
  start_timer(TIMER_K, TIMER_K_INTERVAL);
}

// --------------------------------------------------------------- timers

void NoneInviteClientTransaction::sip_timer_event(SIP_TIMER_TYPE type, uint32_t interval_ms) {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S Timer event %S state %S", GetName(),
                                                        sip_timer_type_name(type), GetStateName(GetState())));
  switch (type) {
    case TIMER_E:
      OnTimerE(interval_ms);
      break;
    case TIMER_F:
      OnTimerF();
      break;
    case TIMER_K:
      OnTimerK();
      break;
    case LIFE_SPAN:
      OnLifeSpan();
      break;
    default:
      sip_core_log().log_warning(TAG, u"%S %S : Invalid timer tick received!", GetName(), sip_timer_type_name(type));
      break;
  }
}

// The next gap comes from the one that just ran out. With no answer the gaps are 500, 1000, 2000,
// 4000, so repeats go out 0.5, 1.5, 3.5 and 7.5 s after the first send; the next would be due at
// 11.5 s, after TIMER_F has ended the wait at 10 s. In any other state the timer is not armed
// again, which ends the chain.
void NoneInviteClientTransaction::OnTimerE(uint32_t interval_ms) {
  uint32_t next;
  if (GetState() == Trying)
    next = std::min(interval_ms * 2, T2);
  else if (GetState() == Proceeding)
    next = T2;
  else
    return;
  if (const SIPMessage* request = GetCapturedMessage()) SendMessageToTransport(*request);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S Timer E : retransmit message and restart timer E (%d ms).", GetName(),
                                static_cast<int>(next)));
  start_timer(TIMER_E, next);
}

void NoneInviteClientTransaction::OnTimerF() {
  // A TIMER_F that arrives after a final response finds Completed or Terminated and must not
  // report a time-out.
  if (GetState() != Trying && GetState() != Proceeding) return;
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S Timer F : Terminating.", GetName()));
  // Set before OnTimerExpire, so the manager sees a finished transaction when it is told of the
  // time-out.
  SetState(Terminated);
  StopRetransmissions();
  GetManager()->OnTimerExpire(TIMER_F, *this);
  Terminate();
}

void NoneInviteClientTransaction::OnTimerK() {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S Timer K : Terminating.", GetName()));
  TerminateTransaction();
}

void NoneInviteClientTransaction::OnLifeSpan() {
  SetState(Terminated);
  GetManager()->OnTimerExpire(LIFE_SPAN, *this);
  Terminate();
}

// -------------------------------------------------------------- helpers

void NoneInviteClientTransaction::HandUp(const SIPMessage& response) {
  GetManager()->OnReceivedMessage(response, *this);
}

void NoneInviteClientTransaction::StopRetransmissions() {
  // TIMER_E is armed only on unreliable transports, and sip_timer_manager_t::stop_timer logs a
  // warning for a timer that has no record.
  if (!IsReliable()) stop_timer(TIMER_E);
}

void NoneInviteClientTransaction::TerminateTransaction() {
  SetState(Terminated);
  Terminate();
}
