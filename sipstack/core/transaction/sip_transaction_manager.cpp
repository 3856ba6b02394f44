/*
 * Routes SIP messages to the transactions they belong to, creates a transaction for a new request
 * and ends them all at shutdown. A message becomes a key text, the key is looked up in the pool
 * under its lock, and the message is offered to the transaction found, whose state machine runs
 * later on a stage worker. A second pool holds transactions waiting for an ACK, under keys without
 * a kind. The pools only point at transactions: one leaves them through its Final event and is
 * destroyed by the stage's cleaner. Where both pool locks are held together, the pool lock is
 * taken first.
 */
#include "sip_transaction_manager.h"

#include <strings.h>

#include <optional>
#include <string>
#include <thread>

#include "hal_exception.h"
#include "hal_net.h"
#include "hal_trace.h"
#include "sip_ict.h"
#include "stack_logs.h"

namespace {

const char16_t* const TAG = u"TRANSM";
const char* const SOURCE_FILE = "SIPTransactionManager.cpp";

// Gives the log calls a plain character pointer for %S. It points into the string, so a temporary
// passed here must live until the end of the whole log statement, as it does when written inside
// the call.
const char* text(const PString& s) { return s; }

bool trace_transactions() { return hal_trace(HAL_TRACE_TRANSACTIONS); }

// Shared tail of the catch blocks: one error line, then the notification. The format must hold
// exactly one text placeholder, filled with the exception's text.
void report(const char16_t* format, const char* operation, const Exception& e) {
  sip_core_log().log_error(TAG, format, e.text());
  Exception::Notify(SOURCE_FILE, operation, e);
}

}  // namespace

// ------------------------------------------------------------------ life

SIPTransactionManager::SIPTransactionManager(int32_t workers)
    : poolLock_("trn-pool-lock"), ackPoolLock_("trn-ack-pool-lock") {
  // The stage runs and is published before the tick starts, because the first timer expiry already
  // queues an event, and that hands its transaction to the stage.
  SIPTransactionStage* stage = new SIPTransactionStage(workers);
  stage->Start();
  stage_.store(stage, std::memory_order_release);
  start(TIMER_RESOLUTION_MS);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Transaction Manager started!"));
}

SIPTransactionManager::~SIPTransactionManager() {
  // The tick reaches the transactions, which go below.
  stop();
  // Finds no stage and two empty pools when termination was already forced earlier, and then does
  // nothing more. By this point a derived class is already destroyed, so virtual hooks called from
  // here end in this class's own versions; a derived class that needs its hooks during the cleanup
  // has to force the termination from its own destructor.
  ForceTerminateTransactions();
}

// Puts the kind in front of the message's own id, the same text AsString gives once SetKind was
// called. An INVITE with Call-ID a1 and branch z9hG4bKx, searched as IST, gives
// "IST|a1|z9hG4bKx|INVITE". The kind keeps client and server sides apart when both ends of a call
// live in one stack and share Call-ID and branch.
PString SIPTransactionManager::MakeKey(const char* kind, const SIPMessage& message) {
  PString own = TransactionId(message).AsString();
  std::string key;
  key.reserve(std::char_traits<char>::length(kind) + 1 + static_cast<size_t>(own.GetLength()));
  key += kind;
  key += '|';
  key += own.str();
  return PString(std::move(key));
}

// Used for the response when a transaction registers and for the ACK when it arrives, so it may
// read only what both carry alike. Under RFC 3261 the ACK to a non-2xx final response repeats the
// INVITE's top Via branch, and Call-ID and From tag stay the same. Call-ID and tag are joined
// without a bar, which leaves three fields for FromString: Call-ID a1, tag t9 and branch z9hG4bKx
// give "a1t9|z9hG4bKx|ACK".
PString SIPTransactionManager::MakeAckKey(const SIPMessage& message) {
  std::string key = message.GetCallId().str();
  key += message.GetFromTag().str();
  key += '|';
  if (const Via* via = message.GetViaAt(0)) key += via->GetBranch().str();
  key += "|ACK";
  return PString(std::move(key));
}

// -------------------------------------------------------------- matching

int SIPTransactionManager::FindTransactionAndAddEvent(const SIPMessage& message, TransactionId& id,
                                                      int from_transport) {
  // The copy is what gets queued, so the caller's message stays its own whatever the result. The
  // overload taking a unique_ptr saves this copy.
  auto copy = std::make_unique<SIPMessage>(message);
  return FindAndAdd(copy, id, from_transport);
}

// On 1 the message has moved into the transaction's event ring and the pointer is null. On 0 for a
// message that was not null, the caller still owns it.
int SIPTransactionManager::FindTransactionAndAddEvent(std::unique_ptr<SIPMessage>& message, TransactionId& id,
                                                      int from_transport) {
  if (!message) return 0;
  return FindAndAdd(message, id, from_transport);
}

// Works in three steps: choose the kind from direction and method, look the key up under the pool
// lock, then act on the outcome after the lock is left. The outcome is one of found, create or
// unknown. Returns 1 only when the message was queued on a transaction.
int SIPTransactionManager::FindAndAdd(std::unique_ptr<SIPMessage>& owned, TransactionId& id, int from_transport) {
  static const char* const SIGNATURE =
      "int SIPTransactionManager::FindTransactionAndAddEvent(SIPMessage &,TransactionId &,int)";
  // A reference into the owned message. Once a transaction has taken that message a worker may
  // process and delete it at any moment, so nothing may read through this reference after a
  // successful offer; those paths return at once.
  const SIPMessage& message = *owned;
  try {
    if (IsTerminating()) {
      sip_core_log().log_warning(TAG, u"Find Transaction : In terminating state.");
      return 0;
    }
    if (!message.IsValid(TRUE)) {
      sip_core_log().log_warning(TAG, u"Find Transaction : Invalid message %S", text(message.GetStartLineText()));
      return 0;
    }
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"Find Transaction : message %S from %S callId %S begin search...",
                                  text(message.GetStartLineText()), from_transport ? "transport" : "stack",
                                  text(message.GetCallId())));

    const bool request = message.IsRequest() != FALSE;
    bool ack = false;
    const char* kind = "";
    if (!request) {
      if (!message.HasCSeq()) {
        sip_core_log().log_warning(TAG,
                                   u"Find Transaction : Unable to match transaction because CSeq is empty or malformed");
        return 0;
      }
      // A response belongs to the side that handled its request. One from the transport answers a
      // request sent from here, so it goes to a client transaction; one from the stack goes out
      // through the server transaction. A 200 with CSeq "1 INVITE" is searched as ICT when
      // received and as IST when sent.
      const bool invite = strcasecmp(text(message.GetCSeqMethod()), "INVITE") == 0;
      kind = from_transport ? (invite ? "ICT" : "NICT") : (invite ? "IST" : "NIST");
    } else if (message.IsInvite()) {
      // Requests run the other way round: a received one belongs to a server transaction, one from
      // the stack to a client transaction.
      kind = from_transport ? "IST" : "ICT";
    } else if (message.IsMethod("ACK")) {
      // An ACK is kept apart from other requests because it gets no response: it may join a
      // transaction but must not create one, and failing to find one is not worth a warning.
      ack = true;
      if (from_transport) {
        // A refusing transaction leaves the message here, for the search
        // below.
        if (FindAckAndAdd(owned, id) == 1) return 1;
      } else {
        kind = "NICT";
      }
    } else {
      kind = from_transport ? "NIST" : "NICT";
    }

    PString key = MakeKey(kind, message);
    // Fills the caller's id even when the search fails afterwards. For an ACK it replaces what the
    // ACK search had put there.
    id.FromString(key);
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"Find Transaction : find transaction ID %S", text(key)));

    bool unknown = false;
    bool create = false;
    // Declared outside the locked block so that the hold outlasts the lock and still covers the
    // offer below.
    std::optional<hold_t> found;
    {
      critical_guard_t guard(poolLock_, SIGNATURE);
      // The check at the top ran without the lock. TerminatePool empties the pool under this same
      // lock, so only a check made here proves that a transaction found now is not about to be
      // deleted without its hold being seen.
      if (IsTerminating()) {
        sip_core_log().log_warning(TAG, u"Find Transaction : In terminating state.");
        return 0;
      }
      if (SIPTransaction* transaction = pool_.Find(key)) {
        HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Find Transaction : Found"));
        // The hold has to be taken while the pool lock is still held. After the lock is released
        // the Final event could take the transaction out of the pool, and without a hold the
        // cleaner would be free to destroy it before the message is offered.
        found.emplace(transaction);
      } else if (request && !ack) {
        create = true;
      } else {
        unknown = true;
      }
    }
    // Queued outside the pool lock, under the hold. A terminated transaction
    // refuses it: the caller hears so.
    if (found) return (*found)->OfferMessage(owned) ? 1 : 0;
    // The new transaction is made outside the pool lock; CreateAndAdd looks
    // again under it.
    if (create) return CreateAndAdd(owned, from_transport, true);
    // Outside the pool lock: the stack queues an event to report it.
    if (unknown) {
      if (!ack) sip_core_log().log_warning(TAG, u"Find Transaction : unknown transaction.");
      OnUnknownTransaction(message, from_transport);
    }
    return 0;
  } catch (const Exception& e) {
    report(u"Find Transaction : failed with exception %s", SIGNATURE, e);
  }
  return 0;
}

// Unlike a find, this insists on a new transaction: if the key is taken, the message is not passed
// to the one that has it and the result is 0.
int SIPTransactionManager::CreateTransaction(const SIPMessage& message, int from_transport) {
  auto copy = std::make_unique<SIPMessage>(message);
  return CreateAndAdd(copy, from_transport, false);
}

// Builds the transaction, enters it in the pool and queues the message as its first event. With
// join_existing a transaction already stored under the key gets the message instead. On 0 the
// message is still in owned.
int SIPTransactionManager::CreateAndAdd(std::unique_ptr<SIPMessage>& owned, int from_transport,
                                        bool join_existing) {
  static const char* const SIGNATURE = "int SIPTransactionManager::CreateTransaction(const SIPMessage &,int)";
  const SIPMessage& message = *owned;
  try {
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Create Transaction : message %S",
                                                          text(message.GetStartLineText())));
    if (IsTerminating()) {
      sip_core_log().log_warning(TAG, u"Create Transaction : In terminating state.");
      return 0;
    }
    const bool invite = message.IsInvite() != FALSE;
    SIPTransaction::Type type = from_transport ? (invite ? SIPTransaction::IST : SIPTransaction::NIST)
                                               : (invite ? SIPTransaction::ICT : SIPTransaction::NICT);
    // This key must come out the same as the one MakeKey builds for later messages of the
    // transaction, or retransmissions and responses would not find it. The id handed to the new
    // transaction carries the kind for the same reason: GetKey is made from it when the entry is
    // removed.
    TransactionId id(message);
    id.SetKind(SIPTransaction::GetTypeName(type));
    PString key = id.AsString();

    // A server transaction is counted before it is made: past the cap the
    // request costs a stateless answer and nothing is kept.
    const bool counted = from_transport != 0;
    if (counted && !TakeServerSlot(type)) {
      std::optional<hold_t> existing;
      if (join_existing) {
        critical_guard_t guard(poolLock_, SIGNATURE);
        if (IsTerminating()) return 0;
        // One another thread made meanwhile still takes its retransmission.
        if (SIPTransaction* found = pool_.Find(key)) existing.emplace(found);
      }
      if (existing) return (*existing)->OfferMessage(owned) ? 1 : 0;
      RefuseOverloaded(message, type);
      return 0;
    }
    // Made before the pool lock is taken, so building it (its locks, its
    // life-span timer) does not hold up the other finds. Declared before the
    // guard: one not added is deleted after the lock is left.
    std::unique_ptr<SIPTransaction> made(OnCreateTransaction(message, id, type));
    if (!made) {
      // No transaction exists whose destructor could return the slot, so it is returned here.
      if (counted) ReleaseServerSlot(type);
      HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log_warning(TAG, u"Create Transaction : Transaction is NULL"));
      return 0;
    }
    // Its destructor gives the slot back, whichever way it goes.
    made->serverSlot_ = counted;
    std::optional<hold_t> held;
    {
      critical_guard_t guard(poolLock_, SIGNATURE);
      // Checked again under the lock: the forced termination empties the
      // pool under it, and nothing may enter after that.
      if (IsTerminating()) {
        sip_core_log().log_warning(TAG, u"Create Transaction : In terminating state.");
        return 0;
      }
      // For a find, one that another thread made meanwhile takes the message.
      if (SIPTransaction* found = join_existing ? pool_.Find(key) : nullptr) {
        held.emplace(found);
      } else if (!pool_.Add(made.get(), key)) {
        sip_core_log().log_warning(TAG, u"Create Transaction : key %S is taken already!", text(key));
        return 0;
      } else {
        // Released only after Add succeeded. From here on the pool entry and the Final event
        // decide its life, no longer this function.
        held.emplace(made.release());
      }
    }
    // The first event is queued outside the pool lock, under the hold.
    if (!(*held)->OfferMessage(owned)) return 0;
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               sip_core_log().log(TAG, u"Create Transaction : Transaction created : %S", text(key)));
    return 1;
  } catch (const Exception& e) {
    report(u"Create Transaction : failed with exception %s", SIGNATURE, e);
  }
  return 0;
}

int SIPTransactionManager::FindAckTransactionAndAddEvent(const SIPMessage& ack, TransactionId& id) {
  auto copy = std::make_unique<SIPMessage>(ack);
  return FindAckAndAdd(copy, id);
}

// Finds the transaction waiting for this ACK and queues the ACK on it. The checks before the lock
// make sure that every part of the key a transaction registers with is present. On 0 the caller
// keeps the message, and FindAndAdd then goes on with its ordinary search.
int SIPTransactionManager::FindAckAndAdd(std::unique_ptr<SIPMessage>& owned, TransactionId& id) {
  static const char* const SIGNATURE =
      "int SIPTransactionManager::FindAckTransactionAndAddEvent(const SIPMessage &,TransactionId &)";
  const SIPMessage& ack = *owned;
  try {
    if (IsTerminating()) {
      sip_core_log().log_warning(TAG, u"Find ACK Transaction : In terminating state.");
      return 0;
    }
    if (!ack.IsMethod("ACK")) {
      sip_core_log().log_warning(TAG, u"Find ACK Transaction : Not ACK message.");
      return 0;
    }
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"Find ACK Transaction : callId %S", text(ack.GetCallId())));
    if (!ack.HasTo()) {
      sip_core_log().log_warning(TAG, u"Find ACK Transaction : message has no To header!");
      return 0;
    }
    if (ack.GetViaCount() < 1) {
      sip_core_log().log_warning(TAG, u"Find ACK Transaction : message has no Via header!");
      return 0;
    }
    if (ack.GetCallId().IsEmpty()) {
      sip_core_log().log_warning(TAG, u"Find ACK Transaction : message has no CallId header!");
      return 0;
    }
    PString key = MakeAckKey(ack);
    // The id given back holds the ACK key's fields: its Call-ID field is Call-ID and From tag run
    // together, and its method is ACK.
    id.FromString(key);
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"Find ACK Transaction : Searching ACK Transaction %S", text(key)));

    // Held through the offer below, which is why no hold is taken here. RemoveTransaction needs
    // this lock before it can finish, so a transaction ending at the same moment cannot get past
    // it and be destroyed while the ACK is being queued.
    critical_guard_t guard(ackPoolLock_, SIGNATURE);
    if (IsTerminating()) return 0;
    // The entry leaves with the first ACK that finds it.
    SIPTransaction* transaction = ackPool_.Remove(key);
    if (!transaction) {
      HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Find ACK Transaction : Not Found!"));
      return 0;
    }
    // Must follow the entry's removal, as RemoveFromAckPoolLocked trusts this flag and would
    // otherwise search the whole ACK pool for an entry that is gone. The key itself is kept for
    // GetAckKeyOf.
    transaction->ackRegistered_ = false;
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"Find ACK Transaction : Found ACK Transaction trans id %d %S!",
                                  static_cast<int>(ackPool_.GetSize()), text(key)));
    return transaction->OfferMessage(owned) ? 1 : 0;
  } catch (const Exception& e) {
    report(u"Find ACK Transaction failed with exception %s", SIGNATURE, e);
  }
  return 0;
}

// Queues an event on the transaction with exactly this id; the id must carry the kind, as the
// pool's keys do. The pool lock is held while the event is queued, so the transaction cannot leave
// the pool in between and needs no hold.
int SIPTransactionManager::FindTransactionAndAddEvent(const TransactionId& id, const SIP_EVENT& event) {
  static const char* const SIGNATURE =
      "int SIPTransactionManager::FindTransactionAndAddEvent(const TransactionId &,SIP_EVENT)";
  bool taken = false;
  int result = 0;
  try {
    if (IsTerminating()) {
      sip_core_log().log_warning(TAG, u"Find Transaction : In terminating state.");
    } else {
      PString key = id.AsString();
      sip_core_log().log_warning(TAG, u"Find Transaction : begin search %S", text(key));
      critical_guard_t guard(poolLock_, SIGNATURE);
      SIPTransaction* transaction = IsTerminating() ? nullptr : pool_.Find(key);
      if (transaction) {
        HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
                   sip_core_log().log(TAG, u"Find Transaction : Found callId %S for trnEvent %S", text(id.GetCallId()),
                                      sip_event_type_name(event.type)));
        // Set before the event is passed on, because EnqueueEvent itself deletes the message of a
        // refused Message event. Set afterwards, an exception in between could lead to the same
        // message being deleted twice.
        taken = true;
        result = transaction->EnqueueEvent(event.type, event.param1, event.param2) ? 1 : 0;
      } else {
        sip_core_log().log_warning(TAG, u"Find Transaction : Transaction not found callId %S", text(id.GetCallId()));
      }
    }
  } catch (const Exception& e) {
    report(u"Find Transaction : failed with exception %s", SIGNATURE, e);
  }
  // The event is taken in every case: a message nobody got goes here.
  if (!taken && event.type == SIP_EVENT_MESSAGE) delete reinterpret_cast<SIPMessage*>(event.param1);
  return result;
}

// Only looks: nothing is queued or created, and the answer may be out of date as soon as the lock
// is left. The caller's id is filled even when no transaction is found.
int SIPTransactionManager::CheckTransaction(const SIPMessage& message, TransactionId& id) {
  static const char* const SIGNATURE = "int SIPTransactionManager::CheckTransaction(const SIPMessage &,TransactionId &)";
  try {
    if (IsTerminating()) {
      sip_core_log().log_warning(TAG, u"Check Transaction : In terminating state.");
      return 0;
    }
    if (!message.IsValid(TRUE)) {
      sip_core_log().log_warning(TAG, u"Check Transaction : Invalid message %S", text(message.GetStartLineText()));
      return 0;
    }
    // An ACK passes without a lookup, and the id is left as it was.
    if (message.IsMethod("ACK")) return 1;
    PString key = message.IsRequest() ? MakeKey(message.IsInvite() ? "ICT" : "NICT", message)
                                      : TransactionId(message).AsString();
    id.FromString(key);
    if (id.GetCallId().IsEmpty()) {
      sip_core_log().log_warning(TAG, u"Check Transaction : Unable to create transaction because transaction-id is empty");
      return 0;
    }
    {
      critical_guard_t guard(poolLock_, SIGNATURE);
      if (pool_.Find(key)) return 1;
    }
    sip_core_log().log_warning(
        TAG, u"Check Transaction : TRANSACTION DOES NOT EXIST OR DESTROYED!\n\t\t\t\tMessage: %S\n\t\t\t\tCall-Id: %S",
        text(message.GetStartLineText()), text(message.GetCallId()));
  } catch (const Exception& e) {
    report(u"Check Transaction : failed with exception %s", SIGNATURE, e);
  }
  return 0;
}

// -------------------------------------------------------------- ACK pool

void SIPTransactionManager::RemoveFromAckPoolLocked(SIPTransaction* transaction) {
  // Called with the ACK pool lock held. The flag spares transactions that have no entry a walk
  // through the whole pool, and the walk itself runs only when the remembered key does not lead to
  // this transaction's entry.
  if (!transaction->ackRegistered_) return;
  if (!ackPool_.Remove(transaction->ackKey_, transaction)) ackPool_.RemoveByTransaction(transaction);
  transaction->ackRegistered_ = false;
}

// Registers the transaction for the ACK that will answer this response. The key is taken from the
// response, so the response must already have the Call-ID, From tag and top Via branch the ACK
// will carry. Returns 1 when the transaction is registered under that key at the end.
int SIPTransactionManager::AddAckTransaction(const SIPMessage& response, SIPTransaction* transaction) {
  static const char* const SIGNATURE =
      "int SIPTransactionManager::AddAckTransaction(const SIPMessage &,SIPTransaction *)";
  if (IsTerminating() || !transaction) return 0;
  try {
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"Add ACK Transaction : callId %S", text(response.GetCallId())));
    if (!response.HasTo()) {
      sip_core_log().log_warning(TAG, u"Add ACK Transaction : message has no To header!");
      return 0;
    }
    if (response.GetViaCount() < 1) {
      sip_core_log().log_warning(TAG, u"Add ACK Transaction : message has no Via header!");
      return 0;
    }
    if (response.GetCallId().IsEmpty()) {
      sip_core_log().log_warning(TAG, u"Add ACK Transaction : message has no CallId header!");
      return 0;
    }
    PString key = MakeAckKey(response);
    critical_guard_t guard(ackPoolLock_, SIGNATURE);
    if (IsTerminating()) return 0;
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Add ACK Transaction : trans id %d %S",
                                                          static_cast<int>(ackPool_.GetSize()), text(key)));
    // A response sent again gives the same key and changes nothing. A different key replaces the
    // old entry, so a transaction has at most one entry in this pool. If the new key then turns
    // out to be taken, the transaction is left without an entry.
    if (transaction->ackRegistered_) {
      if (ackPool_.Find(key) == transaction) return 1;
      RemoveFromAckPoolLocked(transaction);
    }
    // A key waited for by another transaction stays that one's: taking it
    // over would let the other's end delete this one's entry.
    if (!ackPool_.Add(transaction, key)) {
      sip_core_log().log_warning(TAG, u"Add ACK Transaction : %S is waited for by another transaction!", text(key));
      return 0;
    }
    transaction->ackKey_ = key;
    transaction->ackRegistered_ = true;
    return 1;
  } catch (const Exception& e) {
    report(u"Add ACK Transaction failed with exception %s", SIGNATURE, e);
  }
  return 0;
}

// The message is not used; the transaction remembers its own key. Returns 1 even when there was
// nothing to remove, and 0 only while terminating, when TerminatePool empties the pool itself.
int SIPTransactionManager::RemoveAckTransaction(const SIPMessage&, SIPTransaction* transaction) {
  static const char* const SIGNATURE =
      "int SIPTransactionManager::RemoveAckTransaction(const SIPMessage &,SIPTransaction *)";
  if (IsTerminating()) return 0;
  if (!transaction) return 1;
  try {
    critical_guard_t guard(ackPoolLock_, SIGNATURE);
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Remove ACK Transaction : trans cnt %d %S",
                                                          static_cast<int>(ackPool_.GetSize()),
                                                          text(transaction->ackKey_)));
    RemoveFromAckPoolLocked(transaction);
  } catch (const Exception& e) {
    report(u"Remove ACK Transaction : failed with exception %s", SIGNATURE, e);
  }
  return 1;
}

// Takes the transaction out of both pools, so that no later message can find it. The two locks are
// taken one after the other and not nested, and each has its own try block, so a failure on the
// first pool does not keep the entry in the second. It does not refuse while terminating, since
// final events handled during the shutdown may still come here.
int SIPTransactionManager::RemoveTransaction(SIPTransaction* transaction) {
  static const char* const SIGNATURE = "int SIPTransactionManager::RemoveTransaction(SIPTransaction *)";
  if (!transaction) return 1;
  PString key = transaction->GetKey();
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Remove Transaction %S", text(key)));
  try {
    critical_guard_t guard(poolLock_, SIGNATURE);
    // Only this transaction's entry: another may hold the key by now.
    if (!pool_.Remove(key, transaction)) pool_.RemoveByTransaction(transaction);
  } catch (const Exception& e) {
    report(u"Remove Transaction : failed with exception %s", SIGNATURE, e);
  }
  try {
    critical_guard_t guard(ackPoolLock_, SIGNATURE);
    RemoveFromAckPoolLocked(transaction);
  } catch (const Exception& e) {
    report(u"Remove ACK Transaction : failed with exception %s", SIGNATURE, e);
  }
  return 1;
}

// ------------------------------------------------------------ cancelling

int SIPTransactionManager::CancelInviteClientTransaction(const SIPMessage& invite, bool completed_elsewhere) {
  static const char* const SIGNATURE =
      "int SIPTransactionManager::CancelInviteClientTransaction(const SIPMessage &,bool)";
  if (IsTerminating()) return 0;
  try {
    critical_guard_t guard(poolLock_, SIGNATURE);
    if (IsTerminating()) return 0;
    PString key = MakeKey("ICT", invite);
    SIPTransaction* invite_transaction = pool_.Find(key);
    if (!invite_transaction) {
      sip_core_log().log_warning(TAG, u"Cancel ICT : Transaction not found!");
      return 0;
    }
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Cancel %S : CallId %S", invite_transaction->GetName(),
                                                          text(invite.GetCallId())));

    SIPMessage cancel;
    // A non-null result is the log line naming what the INVITE lacks; null means the CANCEL was
    // filled in.
    if (const char16_t* missing = InviteClientTransaction::CreateCancel(invite, completed_elsewhere, cancel)) {
      sip_core_log().log_warning(TAG, missing);
      return 0;
    }

    // For an INVITE with Call-ID a1 and branch z9hG4bKx this is "NICT|a1|z9hG4bKx|CANCEL".
    // StopCancelInviteClientTransaction rebuilds the same text from the INVITE alone, which works
    // because a CANCEL repeats the INVITE's Call-ID and branch.
    TransactionId id(PString("NICT|") + TransactionId(cancel).AsString());
    SIPTransaction* transaction = OnCreateTransaction(cancel, id, SIPTransaction::NICT);
    if (!transaction) {
      sip_core_log().log_warning(TAG, u"Cancel ICT : System can't create CANCEL transaction!");
      return 0;
    }
    PString cancel_key = id.AsString();
    // A second CANCEL for one INVITE: the live one keeps its entry.
    if (!pool_.Add(transaction, cancel_key)) {
      sip_core_log().log_warning(TAG, u"Cancel ICT : CANCEL transaction %S exists already!", text(cancel_key));
      // Not in the pool and without any event, so no other thread knows it and it can be deleted
      // directly.
      delete transaction;
      return 0;
    }

    // RFC 3261 wants the CANCEL sent to the place the INVITE went, so address, port and transport
    // are taken from the INVITE and not resolved again. The local address is set on the queued
    // copy, to leave by the same interface.
    cancel.SetRemoteAddress(invite.GetRemoteAddress(), invite.GetRemotePort(), invite.GetTransportType());
    auto request = std::make_unique<SIPMessage>(cancel);
    request->SetLocalAddress(invite.GetLocalAddress(), invite.GetLocalPort());
    if (trace_transactions()) {
      char address[NET_ADDRESS_TEXT_SIZE];
      sip_core_log().log(TAG, u"Cancel ICT : Send CANCEL request iface '%S'",
                         net_t::address_text(invite.GetLocalAddress(), address, sizeof(address)));
    }
    return transaction->EnqueueMessage(std::move(request)) ? 1 : 0;
  } catch (const Exception& e) {
    report(u"Cancel ICT : failed with exception %s", SIGNATURE, e);
  }
  return 0;
}

// Ends the CANCEL transaction started for this INVITE; the INVITE's own transaction is not
// touched. With nothing to end it only writes a warning.
void SIPTransactionManager::StopCancelInviteClientTransaction(const SIPMessage& invite) {
  static const char* const SIGNATURE =
      "void SIPTransactionManager::StopCancelInviteClientTransaction(const SIPMessage &)";
  try {
    TransactionId id(invite);
    // Only the method and the kind differ between the two keys: "ICT|a1|z9hG4bKx|INVITE" becomes
    // "NICT|a1|z9hG4bKx|CANCEL".
    id.SetMethod("CANCEL");
    id.SetKind(SIPTransaction::GetTypeName(SIPTransaction::NICT));
    PString key = id.AsString();
    critical_guard_t guard(poolLock_, SIGNATURE);
    SIPTransaction* transaction = IsTerminating() ? nullptr : pool_.Find(key);
    if (!transaction) {
      sip_core_log().log_warning(TAG, u"Stop Cancel ICT : Transaction not found!");
      return;
    }
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(TAG, u"Stop Cancel %S : transaction found -- remove it. CallId %S ",
                                  transaction->GetName(), text(invite.GetCallId())));
    // Its Final event takes it out of the pool. Taken out here, a stage
    // stopped before that event ran would leave it in no pool and on no
    // cleaner list, and nothing would ever destroy it.
    transaction->Terminate();
  } catch (const Exception& e) {
    report(u"Cancel ICT : failed with exception %s", SIGNATURE, e);
  }
}

// Gives the Cancel event to the INVITE's own client transaction, where
// CancelInviteClientTransaction creates a second one for a CANCEL. A result of 1 means the event
// was queued, not that the transaction has ended.
int SIPTransactionManager::BreakInviteClientTransaction(const SIPMessage& invite) {
  static const char* const SIGNATURE = "int SIPTransactionManager::BreakInviteClientTransaction(const SIPMessage &)";
  if (IsTerminating()) return 0;
  try {
    PString key = MakeKey("ICT", invite);
    critical_guard_t guard(poolLock_, SIGNATURE);
    SIPTransaction* transaction = IsTerminating() ? nullptr : pool_.Find(key);
    if (!transaction) {
      sip_core_log().log_warning(TAG, u"Break ICT : Transaction not found!");
      return 0;
    }
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Break %S : CallId %S", transaction->GetName(),
                                                          text(invite.GetCallId())));
    // As an event: the state machine runs on a worker under its "trans",
    // never on this thread.
    return transaction->EnqueueEvent(SIP_EVENT_CANCEL) ? 1 : 0;
  } catch (const Exception& e) {
    report(u"Break ICT : failed with exception %s", SIGNATURE, e);
  }
  return 0;
}

// Tells the server transaction of the INVITE that a CANCEL for it came in. The CANCEL itself is
// not passed along, only a Cancel event without parameters.
int SIPTransactionManager::CancelInviteServerTransaction(const SIPMessage& cancel) {
  if (IsTerminating()) return 0;
  // The INVITE's key: the CANCEL's id with the method of the INVITE.
  TransactionId id(cancel);
  // This works for older peers too: a CANCEL carries the INVITE's From tag and CSeq number, so
  // with branch b7, tag t9 and number 1 the key "IST|a1|b7|INVITE|t9|1" still matches.
  id.SetMethod("INVITE");
  id.SetKind(SIPTransaction::GetTypeName(SIPTransaction::IST));
  TransactionId key(id.AsString());
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Cancel IST : Prepare CANCEL request callId '%S'",
                                                        text(cancel.GetCallId())));
  return FindTransactionAndAddEvent(key, SIP_EVENT{SIP_EVENT_CANCEL, 0, 0});
}

// ------------------------------------------------------------------- end

void SIPTransactionManager::TerminatePool(bool ack_pool) {
  static const char* const SIGNATURE = "void SIPTransactionManager::ForceTerminateTransactions(void)";
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, ack_pool ? u"Cleanup ACK transactions pool..." : u"Cleanup transactions pool..."));
  for (;;) {
    // Emptied under the locks, the pool lock first; the transactions are
    // then ended without them. Every entry point refuses while terminating,
    // checked under these locks, so once this hold is over nothing else
    // finds these transactions, and "trans" is never taken inside a pool
    // lock.
    array_t<SIPTransaction*> taken;
    {
      critical_guard_t pool_guard(poolLock_, SIGNATURE);
      critical_guard_t ack_guard(ackPoolLock_, SIGNATURE);
      SIPTransactionList& pool = ack_pool ? ackPool_ : pool_;
      if (pool.GetSize() == 0) break;
      pool.GetTransactions(taken);
      // Out of both pools: a transaction of both is ended once.
      for (int32_t i = 0; i < taken.count; ++i) {
        SIPTransaction* transaction = taken.data[i];
        pool_.Remove(transaction->GetKey(), transaction);
        RemoveFromAckPoolLocked(transaction);
      }
      // The list of transactions was copied before, so entries still left under some other key can
      // be dropped here without losing a transaction.
      pool.Clear();
    }
    for (int32_t i = 0; i < taken.count; ++i) {
      SIPTransaction* transaction = taken.data[i];
      HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
                 sip_core_log().log(TAG, ack_pool ? u"Terminate ACK Transaction %S" : u"Terminate Transaction %S",
                                    transaction->GetName()));
      // A sender that found it before the pool was emptied queues its event
      // first. The workers are joined: this thread is then the only one to
      // touch it.
      while (transaction->GetHoldCount() > 0) std::this_thread::yield();
      // Handles one pending event at most, while OnFinalEvent drops the rest along with the
      // timers. With the stage stopped, no cleaner will destroy the transaction, so it is deleted
      // right here.
      transaction->ProcessEvents();
      transaction->OnFinalEvent();
      delete transaction;
    }
  }
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(TAG, ack_pool ? u"Transactions ACK pool cleaned" : u"Transactions pool cleaned"));
}

// The order of the steps matters. The flag makes the entry points refuse new work, stopping the
// tick ends timer expiries, and stopping the stage ends the workers; only then does this thread
// have the transactions to itself. The stage object goes last, because transactions being ended
// may still try to hand themselves to it.
void SIPTransactionManager::ForceTerminateTransactions() {
  // A second thread waits here until the first has finished, then finds nothing left to do. Being
  // recursive, the mutex also lets the same thread come back in from a callback without blocking
  // itself.
  std::lock_guard<std::recursive_mutex> once(terminateMutex_);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Force Terminating Transactions..."));
  SetTerminating();
  stop();

  if (SIPTransactionStage* stage = GetStage()) {
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Stop Transactions Stage..."));
    stage->Stop();
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Transactions Stage stoped"));
  }

  // Anything a transaction queues from here meets the stopped stage and is
  // dropped with the transaction.
  TerminatePool(false);
  TerminatePool(true);

  // Swapped for null before the delete, so that a repeated call does not delete the stage twice.
  delete stage_.exchange(nullptr, std::memory_order_acq_rel);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(TAG, u"Transactions Terminated"));
}

// -------------------------------------------------------------- overload

namespace {

// Index into the cap and live-count arrays. Client kinds give -1 and are not limited: the setter
// ignores them, the getters return 0 and a slot is always granted.
int server_index(SIPTransaction::Type kind) {
  return kind == SIPTransaction::IST ? 0 : kind == SIPTransaction::NIST ? 1 : -1;
}

}  // namespace

// A cap below 1 becomes 1, so it cannot shut out all requests. Lowering it ends nothing: with 5
// live transactions and a new cap of 3, new ones are refused until the count has dropped to 2.
void SIPTransactionManager::SetServerTransactionCap(SIPTransaction::Type kind, int32_t cap) {
  int index = server_index(kind);
  if (index >= 0) serverCap_[index].store(cap < 1 ? 1 : cap, std::memory_order_relaxed);
}

int32_t SIPTransactionManager::GetServerTransactionCap(SIPTransaction::Type kind) const {
  int index = server_index(kind);
  return index >= 0 ? serverCap_[index].load(std::memory_order_relaxed) : 0;
}

// May for a moment include an arrival that is just being refused, since TakeServerSlot counts
// before it compares.
int32_t SIPTransactionManager::GetServerTransactionCount(SIPTransaction::Type kind) const {
  int index = server_index(kind);
  return index >= 0 ? serverLive_[index].load(std::memory_order_acquire) : 0;
}

bool SIPTransactionManager::TakeServerSlot(SIPTransaction::Type kind) {
  int index = server_index(kind);
  if (index < 0) return true;
  // Taken first and given back when over: concurrent arrivals never pass
  // the cap together.
  const int32_t live = serverLive_[index].fetch_add(1, std::memory_order_acq_rel) + 1;
  if (live <= serverCap_[index].load(std::memory_order_relaxed)) return true;
  serverLive_[index].fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

// Must be called once for each slot granted and never for a refused one, as TakeServerSlot has
// already given that back. A surplus call would push the count too low and let more transactions
// in than the cap allows.
void SIPTransactionManager::ReleaseServerSlot(SIPTransaction::Type kind) {
  int index = server_index(kind);
  if (index >= 0) serverLive_[index].fetch_sub(1, std::memory_order_acq_rel);
}

// Answers 503 with a Retry-After and keeps no state. A retransmission of the refused request is
// therefore handled as a new arrival: it gets a transaction if a slot is free by then, or another
// 503. The warning is rate-limited because this path runs most often under heavy load.
void SIPTransactionManager::RefuseOverloaded(const SIPMessage& request, SIPTransaction::Type kind) {
  sip_core_log().log_warning_limited(TAG, u"Create Transaction : %S transactions at their cap of %d -- answered 503",
                                     SIPTransaction::GetTypeName(kind),
                                     static_cast<int>(GetServerTransactionCap(kind)));
  SIPMessage response;
  // If no response can be built from the request, it is dropped without an answer.
  if (!request.CreateResponse(response, 503)) return;
  response.SetRetryAfter(SIPHeader("Retry-After", PString(std::to_string(OVERLOAD_RETRY_AFTER_S))));
  send_stateless_response(response);
}

// ----------------------------------------------------------------- state

int32_t SIPTransactionManager::GetTransactionCount() const {
  critical_guard_t guard(poolLock_, "int32_t SIPTransactionManager::GetTransactionCount(void)");
  return pool_.GetSize();
}

int32_t SIPTransactionManager::GetAckTransactionCount() const {
  critical_guard_t guard(ackPoolLock_, "int32_t SIPTransactionManager::GetAckTransactionCount(void)");
  return ackPool_.GetSize();
}

// The key is the full text with the kind in front, such as "IST|a1|z9hG4bKx|INVITE"; letter case
// does not matter.
bool SIPTransactionManager::HasTransaction(const PString& key) const {
  critical_guard_t guard(poolLock_, "bool SIPTransactionManager::HasTransaction(const PString &)");
  return pool_.Find(key) != nullptr;
}

bool SIPTransactionManager::HasAckTransaction(const PString& key) const {
  critical_guard_t guard(ackPoolLock_, "bool SIPTransactionManager::HasAckTransaction(const PString &)");
  return ackPool_.Find(key) != nullptr;
}

// Still returns the last key after the entry has gone, so a non-empty result does not show that
// the transaction is waiting. HasAckTransaction tells whether a key is in the pool. The caller
// must make sure the transaction stays alive during the call.
PString SIPTransactionManager::GetAckKeyOf(const SIPTransaction* transaction) const {
  if (!transaction) return PString();
  critical_guard_t guard(ackPoolLock_, "PString SIPTransactionManager::GetAckKeyOf(const SIPTransaction *)");
  return transaction->ackKey_;
}

// ----------------------------------------------------------------- hooks

namespace {

// Body of the default hooks: they log their signature and return, so a hook that was not
// overridden shows up as an error line while the process keeps running.
void pure_call(const char* signature) { sip_core_log().log_error(TAG, u"pure virtual call -- %S", signature); }

}  // namespace

void SIPTransactionManager::OnReceivedMessage(const SIPMessage&, SIPTransaction&) {
  pure_call("void SIPTransactionManager::OnReceivedMessage(const SIPMessage &,SIPTransaction &)");
}

void SIPTransactionManager::OnDNSFailOver(const SIPMessage&, SIPTransaction&) {
  pure_call("void SIPTransactionManager::OnDNSFailOver(const SIPMessage &,SIPTransaction &)");
}

void SIPTransactionManager::OnTimerExpire(SIP_TIMER_TYPE, SIPTransaction&) {
  pure_call("void SIPTransactionManager::OnTimerExpire(SIP_TIMER_TYPE,SIPTransaction &)");
}

void SIPTransactionManager::OnUnknownTransaction(const SIPMessage&, int) {
  pure_call("void SIPTransactionManager::OnUnknownTransaction(const SIPMessage &,int)");
}

void SIPTransactionManager::send_message_to_transport(const SIPMessage&, SIPTransaction&) {
  pure_call("void SIPTransactionManager::send_message_to_transport(const SIPMessage &,SIPTransaction &)");
}

// Drops the ready-made text and falls back to the message, so a class that overrides only
// send_message_to_transport still sends. Overriding this one as well saves printing the message a
// second time.
void SIPTransactionManager::send_text_to_transport(const SIPMessage& message, const PString&,
                                                   SIPTransaction& transaction) {
  send_message_to_transport(message, transaction);
}

void SIPTransactionManager::capture_transport(const SIPMessage&) {
  pure_call("void SIPTransactionManager::capture_transport(const SIPMessage &)");
}

void SIPTransactionManager::release_transport(const SIPMessage&) {
  pure_call("void SIPTransactionManager::release_transport(const SIPMessage &)");
}

void SIPTransactionManager::send_stateless_response(const SIPMessage&) {
  pure_call("void SIPTransactionManager::send_stateless_response(const SIPMessage &)");
}

// Null tells CreateAndAdd and CancelInviteClientTransaction that no transaction could be made;
// both then return 0 with nothing added to the pool. An override returns a heap object that the
// caller takes over, and should build it with the id it is given, because the pool key is made
// from that id.
SIPTransaction* SIPTransactionManager::OnCreateTransaction(const SIPMessage&, const TransactionId&,
                                                           SIPTransaction::Type) {
  pure_call(
      "SIPTransaction * SIPTransactionManager::OnCreateTransaction(const SIPMessage &,const TransactionId &,"
      "SIPTransaction::Type)");
  return nullptr;
}
