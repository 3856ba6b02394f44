/*
 * Takes one incoming request through its answers to its end. OnSIPEvent receives both directions:
 * a request is the peer's, first or repeated, and anything else is an answer from the local user.
 * Each answer is kept by KeepLastResponse before it is sent, and SendLastResponse rebuilds a
 * message from what was kept when the request comes again. Complete then either ends the
 * transaction or leaves it to TIMER_J, depending on the transport.
 */
#include "sip_nist.h"

#include <string>

#include "hal_trace.h"
#include "sip_packet.h"
#include "sip_transaction_manager.h"
#include "stack_logs.h"

namespace {

const char16_t* const TAG = u"NIST";

// Indexed by the State value, so the order must stay that of the enum; GetStateName keeps other
// values out.
const char* const STATE_NAMES[] = {"Idle", "Trying", "Proceeding", "Completed", "Terminated"};

const char* text(const PString& s) { return s; }

// Decides whether an answer leaves the transaction open: 180 does, 200 or 486 does not. A code
// outside 100 to 199 counts as final, even one below 100.
bool IsProvisional(const SIPMessage& response) {
  const int code = response.GetStatusCode();
  return code >= 100 && code <= 199;
}

}  // namespace

const char* NoneInviteServerTransaction::GetStateName(int32_t state) {
  return state >= Idle && state <= Terminated ? STATE_NAMES[state] : "Unknown";
}

NoneInviteServerTransaction::NoneInviteServerTransaction(const PString& key, SIPTransactionManager* manager)
    : SIPTransaction(TransactionId(key), NIST, manager) {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S Created with Call-Id: %S", GetName(), text(GetCallId())));
}

NoneInviteServerTransaction::~NoneInviteServerTransaction() = default;

// ------------------------------------------------------------- messages

void NoneInviteServerTransaction::OnSIPEvent(const SIPMessage& message) {
  FillCallId(message);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S State.%S", GetName(), GetStateName(GetState())));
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
    case Completed:
      OnCompleted(message);
      break;
    // In Terminated neither a repeated request nor a late answer has any effect.
    default:
      break;
  }
}

void NoneInviteServerTransaction::OnIdle(const SIPMessage& request) {
  // An answer that comes before any request is dropped, and the state stays Idle.
  if (!request.IsRequest()) return;
  // Its answers are built by the user agent: the request is never read back.
  CaptureTransport(request, false);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S State.Idle --> State.Trying", GetName()));
  // The state moves before the request goes up, so an answer that comes back during that call
  // meets OnTrying; OnIdle would drop it.
  SetState(Trying);
  HandUpAndGive(request);
}

void NoneInviteServerTransaction::OnTrying(const SIPMessage& message) {
  // The request again: nothing has been sent yet that could answer it.
  if (message.IsRequest()) return;

  // Must run before SendAndGive, which is passed the text that this call fills in.
  KeepLastResponse(message);
  // SendLastResponse puts this name on the message it rebuilds, since the kept fields do not hold
  // it.
  SetManagerName(message.GetManagerName());
  if (IsProvisional(message)) {
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"%S (1xx) State.Trying --> State.Proceeding", GetName()));
    SetState(Proceeding);
    provisionalSent_ = 1;
    SendAndGive(message, lastResponseText_);
    return;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S (!1xx) State.Trying --> State.Completed", GetName()));
  // The answer goes out before Complete, because on a reliable transport Complete ends the
  // transaction at once.
  SendAndGive(message, lastResponseText_);
  Complete();
}

void NoneInviteServerTransaction::OnProceeding(const SIPMessage& message) {
  if (message.IsRequest()) {
    if (!provisionalSent_) return;
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"%S State.Proceeding : send message to transport", GetName()));
    SendLastResponse();
    return;
  }

  // Replaces the answer kept before. After 180 and then 200, a repeated request on an unreliable
  // transport gets the 200 from OnCompleted, not the 180.
  KeepLastResponse(message);
  if (IsProvisional(message)) {
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"%S (1xx) State.Proceeding : send last response", GetName()));
    provisionalSent_ = 1;
    SendAndGive(message, lastResponseText_);
    return;
  }
  SendAndGive(message, lastResponseText_);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, IsReliable() ? u"%S (2xx-6xx) State.Proceeding --> State.Terminating"
                                                  : u"%S (2xx-6xx) State.Proceeding --> State.Completed",
                                GetName()));
  Complete();
}

void NoneInviteServerTransaction::OnCompleted(const SIPMessage& message) {
  // A second final response from the user is dropped.
  if (!message.IsRequest()) return;
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, u"%S State.Complated : send last response", GetName()));
  // TIMER_J is not restarted, so repeated requests do not lengthen the stay in Completed.
  SendLastResponse();
}

// The text alone is not enough to send again: the local and remote endpoints and the transport
// type are not part of it as parsed, so they are stored beside it.
void NoneInviteServerTransaction::KeepLastResponse(const SIPMessage& response) {
  lastResponseText_ = response.AsString();
  // The text may be held through the whole TIMER_J wait, so spare capacity left from printing is
  // given back.
  lastResponseText_.str().shrink_to_fit();
  lastLocalAddress_ = response.GetLocalAddress();
  lastLocalPort_ = response.GetLocalPort();
  lastRemoteAddress_ = response.GetRemoteAddress();
  lastRemotePort_ = response.GetRemotePort();
  lastTransportType_ = response.GetTransportType();
}

// Parses the kept text into a temporary message, then puts back the endpoints, the transport type
// and the manager name. The kept text goes along with the message, so the same bytes serve each
// repeat. Empty text or a failed parse sends nothing and leaves the state as it was.
void NoneInviteServerTransaction::SendLastResponse() {
  const std::string& bytes = lastResponseText_.str();
  sip_packet_t packet(true);
  if (bytes.empty() || !packet.parse_datagram_copy(bytes.data(), static_cast<int>(bytes.size()))) {
    sip_core_log().log_warning(TAG, u"%S Try to send invalid message\n%S!", GetName(), bytes.c_str());
    return;
  }
  SIPMessage response(packet);
  response.SetLocalAddress(lastLocalAddress_, lastLocalPort_);
  response.SetRemoteAddress(lastRemoteAddress_, lastRemotePort_, lastTransportType_);
  response.SetManagerName(PString(GetManagerName()));
  SendAndGive(response, lastResponseText_);
}

// Called only after a final answer went out. On a reliable transport Completed is skipped and
// TIMER_J is never armed.
void NoneInviteServerTransaction::Complete() {
  if (IsReliable()) {
    TerminateTransaction();
    return;
  }
  SetState(Completed);
  start_timer(TIMER_J, TIMER_J_INTERVAL);
}

// --------------------------------------------------------------- timers

void NoneInviteServerTransaction::sip_timer_event(SIP_TIMER_TYPE type, uint32_t) {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"%S Timer event %S state %S", GetName(),
                                                        sip_timer_type_name(type), GetStateName(GetState())));
  switch (type) {
    case TIMER_J:
      OnTimerJ();
      break;
    case LIFE_SPAN:
      OnLifeSpan();
      break;
    default:
      sip_core_log().log_warning(TAG, u"%S %S : Invalid timer tick received!", GetName(), sip_timer_type_name(type));
      break;
  }
}

// No state test is needed for its own timer: Complete arms it just after entering Completed.
void NoneInviteServerTransaction::OnTimerJ() { TerminateTransaction(); }

void NoneInviteServerTransaction::OnLifeSpan() {
  // Works from any state, and sets Terminated first so that the manager is told of the expiry by a
  // transaction that has already ended.
  SetState(Terminated);
  GetManager()->OnTimerExpire(LIFE_SPAN, *this);
  Terminate();
}

// -------------------------------------------------------------- helpers

void NoneInviteServerTransaction::TerminateTransaction() {
  SetState(Terminated);
  Terminate();
}
