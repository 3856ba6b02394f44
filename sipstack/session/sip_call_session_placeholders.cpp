// Stand-ins for the in-dialog requests other than BYE, until those are
// built: each logs what reached it and does nothing, so a call never
// re-negotiates anything. The files that build them replace this one.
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
#undef NOT_BUILT
