/*
 * Drives one outgoing INVITE from its first send to its end. Messages enter through OnSIPEvent and
 * ticks through sip_timer_event, and what either does depends on the current state. The captured
 * INVITE is shared by the handlers: timer A repeats it, and each ACK is derived from it and the
 * response at hand. CreateAck and CreateCancel are static and work only on the messages given to
 * them. Every way out sets Terminated first and calls Terminate last.
 */
#include "sip_ict.h"

#include "hal_trace.h"
#include "sip_transaction_manager.h"
#include "stack_logs.h"

namespace {

const char16_t* const TAG = u"ICT";

// Indexed directly by State, so the order must match the enumerators: 3 gives "Completed".
const char* const STATE_NAMES[] = {"Idle", "Calling", "Proceeding", "Completed", "Connected", "Terminated"};

const char* text(const PString& s) { return s; }

// The trace line of a final response of 300 and above, by class and state.
const char16_t* FinalLine(int code, bool calling) {
  static const char16_t* const CALLING[] = {
      u"%S (3xx) State.Calling --> State.Completed", u"%S (4xx) State.Calling --> State.Completed",
      u"%S (5xx) State.Calling -> State.Completed", u"%S (6xx) State.Calling -> State.Completed"};
  static const char16_t* const PROCEEDING[] = {
      u"%S (3xx) State.Proceeding --> State.Completed", u"%S (4xx) State.Proceeding --> State.Completed",
      u"%S (5xx) State.Proceeding --> State.Completed", u"%S (6xx) State.Proceeding --> State.Completed"};
  // Maps the class to an index: 300 gives 0, 486 gives 1 and 699 gives 3. There is no bounds
  // check, so callers must pass a code from 300 to 699.
  int index = code / 100 - 3;
  return calling ? CALLING[index] : PROCEEDING[index];
}

}  // namespace

const char* InviteClientTransaction::GetStateName(int32_t state) {
  return state >= Idle && state <= Terminated ? STATE_NAMES[state] : "Unknown";
}

InviteClientTransaction::InviteClientTransaction(const PString& key, SIPTransactionManager* manager)
    : SIPTransaction(TransactionId(key), ICT, manager) {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S Created with Call-Id: %S", GetName(), text(GetCallId())));
}

InviteClientTransaction::~InviteClientTransaction() = default;

SIPMessage InviteClientTransaction::CreateAck(const SIPMessage& invite, const SIPMessage& response) {
  SIPMessage ack(invite);
  ack.RemoveAuthorization();
  ack.RemoveWWWAuthenticate();
  ack.RemoveAuthenticationInfo();

  RequestLine line;
  if (ack.GetRequestLine(line)) {
    line.SetMethod("ACK");
    ack.SetRequestLine(line);
  }

  // Each part is replaced only if the response has it; otherwise the copy keeps what the INVITE
  // carried.
  To to;
  if (response.GetTo(to)) ack.SetTo(to);
  From from;
  if (response.GetFrom(from)) ack.SetFrom(from);
  SIPHeader call_id;
  if (response.GetCallIdHeader(call_id)) ack.SetCallId(call_id);

  // The response names the CSeq number; the INVITE's is the same unless the
  // response lost it.
  CSeq cseq;
  if (response.GetCSeq(cseq) || invite.GetCSeq(cseq)) {
    // The number stays and only the method changes: "7 INVITE" becomes "7 ACK".
    cseq.SetMethod("ACK");
    ack.SetCSeq(cseq);
  }

  ack.SetMaxForwards(ACK_MAX_FORWARDS);
  // The copy still holds the INVITE's body, often a session offer, which must not go out again
  // with the ACK.
  ack.SetBody(PString());
  return ack;
}

const char16_t* InviteClientTransaction::CreateCancel(const SIPMessage& invite, bool completed_elsewhere,
                                                     SIPMessage& cancel) {
  // The CANCEL is filled in step by step, so after a non-null return it is only partly built and
  // the caller must discard it.
  RequestLine line;
  if (!invite.GetRequestLine(line)) return u"Cancel ICT : Request has no start line";
  line.SetMethod("CANCEL");
  cancel.SetRequestLine(line);

  From from;
  if (!invite.GetFrom(from)) return u"Cancel ICT : Request has no From header!";
  cancel.SetFrom(from);
  To to;
  if (!invite.GetTo(to)) return u"Cancel ICT : Request has no To header!";
  cancel.SetTo(to);

  // The top Via only: the CANCEL carries the INVITE's branch.
  Via via;
  if (!invite.GetVia(0, via)) return u"Cancel ICT : Request has no Via header!";
  cancel.PrependVia(via);

  CSeq cseq;
  if (!invite.GetCSeq(cseq)) return u"Cancel ICT : Request has no CSeq header!";
  cseq.SetMethod("CANCEL");
  cancel.SetCSeq(cseq);

  SIPHeader call_id;
  if (!invite.GetCallIdHeader(call_id)) return u"Cancel ICT : Request has no CallId header!";
  cancel.SetCallId(call_id);

  // RFC 3261 section 9.1: the CANCEL takes the INVITE's Route headers, so
  // it follows the INVITE through the same proxies.
  if (invite.GetRouteCount() > 0) cancel.SetRouteList(invite.GetRouteList());

  cancel.SetMaxForwards(CANCEL_MAX_FORWARDS);
  // No body; the length said all the same, as streams need it.
  cancel.SetContentLength(0);
  if (completed_elsewhere) cancel.AddExtensionHeader("reason", CANCEL_REASON);
  // Runs after the optional reason has been added, so the INVITE's own extension headers are
  // appended behind it.
  for (PINDEX i = 0; i < invite.GetExtensionHeaderCount(); ++i) {
    SIPHeader header;
    if (invite.GetExtensionHeader(header, i)) cancel.AppendExtensionHeader(header);
  }
  return nullptr;
}

// ------------------------------------------------------------- messages

void InviteClientTransaction::OnSIPEvent(const SIPMessage& message) {
  FillCallId(message);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S State.%S", GetName(), GetStateName(GetState())));
  switch (GetState()) {
    case Idle:
      OnIdle(message);
      break;
    case Calling:
    case Proceeding:
      OnCallingOrProceeding(message);
      break;
    case Completed:
      OnCompleted(message);
      break;
    case Connected:
      OnConnected(message);
      break;
    // Terminated lands here: a message that arrives after the end is dropped without an answer.
    default:
      break;
  }
}

void InviteClientTransaction::OnIdle(const SIPMessage& message) {
  CaptureTransport(message);
  // A response in Idle changes no state and starts no timer, so the transaction can still take its
  // INVITE afterwards.
  if (!message.IsRequest()) {
    sip_core_log().log_error(TAG, u"%S State.Idle : InviteClientTransaction got none request event on State Idle",
                             GetName());
    return;
  }
  // Set before the send, whose outcome is not checked here; it says that the INVITE was passed on,
  // not that it arrived.
  requestSent_ = 1;
  SetManagerName(message.GetManagerName());

  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S State.Idle : send to transport", GetName()));
  SendMessageToTransport(message);

  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S State.Idle --> State.Calling", GetName()));
  // Set before the timers start, because the handlers of A and B do nothing outside Calling.
  SetState(Calling);
  if (!IsReliable()) start_timer(TIMER_A, T1);
  start_timer(TIMER_B, TIMER_B_INTERVAL);
}

void InviteClientTransaction::OnCallingOrProceeding(const SIPMessage& message) {
  const bool calling = GetState() == Calling;
  if (message.IsRequest()) {
    sip_core_log().log_error(TAG, calling ? u"%S State.Calling : message is request!"
                                          : u"%S Handle State.Proceeding : message is request!",
                             GetName());
    return;
  }
  const StatusLine* status = message.GetStartLineRef().GetStatusLine();
  if (status == nullptr) {
    sip_core_log().log_warning(TAG, calling ? u"%S Handle State.Calling : Status line is (null)!"
                                            : u"%S Handle State.Proceeding : Status line is (null)!",
                               GetName());
    return;
  }

  // Any response ends the repeats and the time-out, even one whose code is
  // out of range: such a transaction then waits for its LIFE_SPAN.
  StopRetransmissions();
  // Proceeding gets no time-out from this class: after a 180 at 3 s, B no longer fires at 10 s and
  // the phone may ring on.
  stop_timer(TIMER_B);

  const int code = status->GetStatusCode();
  if (code >= 100 && code <= 199) {
    if (calling) {
      HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
                 sip_core_log().log(TAG, u"%S (1xx) State.Calling --> State.Proceeding", GetName()));
      // Only the first 1xx changes the state; later ones, such as a 183 after a 180, are just
      // handed up.
      SetState(Proceeding);
    }
    HandUp(message);
  } else if (code >= 200 && code <= 299) {
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, calling ? u"%S (2xx) State.Calling --> State.Connected"
                                               : u"%S (2xx) State.Proceeding --> State.Connected",
                                  GetName()));
    // The state changes before the hand-up, so the manager, which receives this transaction too,
    // already sees Connected.
    SetState(Connected);
    HandUp(message);
    // The first 2xx is acknowledged by the session layer, not here.
    start_timer(TIMER_D, TIMER_D_INTERVAL);
  } else if (code >= 300 && code <= 699) {
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, FinalLine(code, calling), GetName()));
    SetState(Completed);
    HandUp(message);
    SendAck(message);
    // A reliable transport does not repeat the response, so nothing is left to wait for after the
    // ACK. On an unreliable one the ACK may be lost, and the transaction stays for D's 32 s to
    // acknowledge repeats.
    if (IsReliable())
      TerminateTransaction();
    else
      start_timer(TIMER_D, TIMER_D_INTERVAL);
  }
}

// No ACK is stored: each is built anew from the captured INVITE and the response that has just
// come.
void InviteClientTransaction::OnCompleted(const SIPMessage& message) {
  // A repeated final response is acknowledged again, not handed up.
  if (!message.IsRequest()) SendAck(message);
}

void InviteClientTransaction::OnConnected(const SIPMessage& message) {
  if (!message.IsRequest() && message.IsStatusClass(200)) {
    // A repeated 2xx goes up again for the session to acknowledge, as the
    // first one did: the ACK of a 2xx is the dialog's, not ours.
    HandUp(message);
    return;
  }
  // Anything but a 2xx, such as a late 180, is only logged; the state and the running timer D stay
  // as they are.
  sip_core_log().log_warning(TAG, u"%S (?) State.Connected : Illegal state", GetName());
}

// --------------------------------------------------------------- timers

void InviteClientTransaction::sip_timer_event(SIP_TIMER_TYPE type, uint32_t interval_ms) {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S Timer event %S state %S", GetName(),
                                                        sip_timer_type_name(type), GetStateName(GetState())));
  switch (type) {
    case TIMER_A:
      OnTimerA(interval_ms);
      break;
    case TIMER_B:
      OnTimerB();
      break;
    case TIMER_D:
      OnTimerD();
      break;
    case LIFE_SPAN:
      OnLifeSpan();
      break;
    default:
      sip_core_log().log_warning(TAG, u"%S %S : Invalid timer tick received!", GetName(), sip_timer_type_name(type));
      // A tick this machine never asks for, such as TIMER_G, ends the transaction, whereas the
      // INVITE server only logs it.
      TerminateTransaction();
      break;
  }
}

void InviteClientTransaction::OnTimerA(uint32_t interval_ms) {
  // A tick that comes after a response sends nothing and does not restart A, which ends the chain
  // of repeats.
  if (GetState() != Calling) return;
  // The interval that has just run out is the only record of progress, so no counter is kept. The
  // ceiling is compared with that old value, not the doubled one: 4000 is below 7000 and still
  // starts 8000, while 8000 starts nothing.
  const uint32_t next = interval_ms * 2;
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S Timer A : retransmit message and restart timer A (%d ms).", GetName(),
                                static_cast<int>(next)));
  if (const SIPMessage* invite = GetCapturedMessage()) SendMessageToTransport(*invite);
  // 500, 1000, 2000, 4000 and 8000: with B at 10 s the INVITE goes out at
  // 0, 0.5, 1.5, 3.5 and 7.5 s.
  if (interval_ms < TIMER_A_CEILING) start_timer(TIMER_A, next);
}

void InviteClientTransaction::OnTimerB() {
  // Ignores a tick that was already under way when a response arrived; without this an answered
  // call would be reported as timed out.
  if (GetState() != Calling) return;
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S Timer B : stop timer A and begin terminating", GetName()));
  StopRetransmissions();
  // The manager is told after the state is final but before Terminate, since it is handed this
  // transaction by reference.
  SetState(Terminated);
  GetManager()->OnTimerExpire(TIMER_B, *this);
  Terminate();
}

void InviteClientTransaction::OnTimerD() {
  // The state decides only which line is logged; the transaction ends in either case.
  const int32_t state = GetState();
  if (state == Completed || state == Connected) {
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S Timer D : Begin terminating", GetName()));
  } else {
    sip_core_log().log_warning(TAG, u"%S Timer D : Transaction State (%S) IS NOT VALID!", GetName(),
                               GetStateName(state));
  }
  TerminateTransaction();
}

// Has no state check, as this is the last bound for a transaction left in Proceeding. A and B need
// no stop here, because their ticks are ignored once the state is Terminated.
void InviteClientTransaction::OnLifeSpan() {
  SetState(Terminated);
  GetManager()->OnTimerExpire(LIFE_SPAN, *this);
  Terminate();
}

// Sends no CANCEL itself and makes no call to the manager; it works from any state.
void InviteClientTransaction::OnCancelEvent() {
  StopRetransmissions();
  stop_timer(TIMER_B);
  TerminateTransaction();
}

// -------------------------------------------------------------- helpers

void InviteClientTransaction::HandUp(const SIPMessage& response) { GetManager()->OnReceivedMessage(response, *this); }

void InviteClientTransaction::SendAck(const SIPMessage& response) {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S Send ACK", GetName()));
  // Without a captured INVITE there is nothing to derive the ACK from, so none is sent although
  // the line above is logged.
  if (const SIPMessage* invite = GetCapturedMessage()) SendMessageToTransport(CreateAck(*invite, response));
}

void InviteClientTransaction::StopRetransmissions() {
  // Runs for every response in Proceeding as well, when A has usually been stopped already.
  if (!IsReliable()) stop_timer(TIMER_A);
}

void InviteClientTransaction::TerminateTransaction() {
  // With the state set first, OnSIPEvent drops whatever still arrives before the object is gone.
  SetState(Terminated);
  Terminate();
}
