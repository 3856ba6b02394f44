// Stand-ins for the outgoing call, until it is built: each logs what
// reached it and does nothing, so a call answered here never places or
// cancels anything. The file that builds them replaces this one.
#include "hal_trace.h"
#include "sip_call_session.h"
#include "stack_logs.h"

namespace {
const char* text_of(const PString& text) { return static_cast<const char*>(text); }
}  // namespace

#define NOT_BUILT(name)                                                                                  \
  void CallSession::name(const SIPMessage& message) {                                                   \
    HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : " #name " not handled %S", GetId(), \
                                                     text_of(message.GetStartLineText())));             \
  }
NOT_BUILT(ICT_OnAckSent)
NOT_BUILT(ICT_OnReceived1xx)
NOT_BUILT(ICT_OnReceived2xx)
NOT_BUILT(ICT_OnReceived3xx)
NOT_BUILT(ICT_OnReceived4xx)
NOT_BUILT(ICT_OnReceived5xx)
NOT_BUILT(ICT_OnReceived6xx)
#undef NOT_BUILT

bool CallSession::SendCancel(uint8_t) { return false; }

void CallSession::MakeProxyAuthorization(SIPMessage&) {}

void CallSession::MakeWWWAuthorization(SIPMessage&) {}
