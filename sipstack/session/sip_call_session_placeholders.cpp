// Stand-ins for the outgoing call and for the in-dialog requests other than
// BYE, until those are built: each logs what reached it and does nothing, so
// a call answered here never places, cancels or re-negotiates anything. The
// files that build them replace this one.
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
NOT_BUILT(IST_OnReceivedReinvite)
NOT_BUILT(NIST_OnReceivedOptions)
NOT_BUILT(NIST_OnReceivedInfo)
NOT_BUILT(NIST_OnReceivedNotify)
NOT_BUILT(NIST_OnReceivedSubscribe)
NOT_BUILT(NIST_OnReceivedRefer)
NOT_BUILT(NIST_OnReceivedMessage)
NOT_BUILT(NIST_OnReceivedUpdate)
NOT_BUILT(NICT_OnOptionsSent)
NOT_BUILT(NICT_OnInfoSent)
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
