/*
 * Builds the transaction object that fits a requested type and passes the state machine itself to
 * it as manager. It keeps no pointer to what it creates, so the caller holds the only one
 * returned.
 */
#include "sip_fsm.h"

#include "hal_trace.h"
#include "sip_ict.h"
#include "sip_ist.h"
#include "sip_nict.h"
#include "sip_nist.h"
#include "stack_logs.h"

namespace {
const char16_t* const TAG = u"SFM";
}

SIPFiniteStateMachine::SIPFiniteStateMachine() : SIPTransactionManager(STAGE_WORKERS) {}

SIPFiniteStateMachine::~SIPFiniteStateMachine() = default;

SIPTransaction* SIPFiniteStateMachine::OnCreateTransaction(const SIPMessage&, const TransactionId& id,
                                                           SIPTransaction::Type type) {
  // Checked before the key is built, so no new transaction starts while the layer shuts down;
  // callers must handle the null.
  if (IsTerminating()) return nullptr;
  PString key = id.AsString();
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Create Transaction %S ID %S",
                                                         SIPTransaction::GetTypeName(type),
                                                         static_cast<const char*>(key)));
  switch (type) {
    case SIPTransaction::ICT:
      return new InviteClientTransaction(key, this);
    case SIPTransaction::IST:
      return new InviteServerTransaction(key, this);
    case SIPTransaction::NICT:
      return new NoneInviteClientTransaction(key, this);
    case SIPTransaction::NIST:
      return new NoneInviteServerTransaction(key, this);
  }
  // Each case above returns, so only a value outside the four enumerators gets here.
  sip_core_log().log_warning(TAG, u"Unknown transaction type requested (%d)", static_cast<int>(type));
  return nullptr;
}
