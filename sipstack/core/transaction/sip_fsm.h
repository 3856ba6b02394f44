// SIPFiniteStateMachine: the transaction layer with its factory.
//
// Fixes the stage at 4 workers and makes the four RFC 3261 machines. The
// stack derives from it and supplies the upward and downward hooks.
#pragma once

#include "sip_transaction_manager.h"

class SIPFiniteStateMachine : public SIPTransactionManager {
 public:
  static constexpr int32_t STAGE_WORKERS = 4;

  SIPFiniteStateMachine();
  ~SIPFiniteStateMachine() override;

  // Null while terminating or for a type outside the four; the message is
  // not read.
  SIPTransaction* OnCreateTransaction(const SIPMessage& message, const TransactionId& id,
                                      SIPTransaction::Type type) override;
};
