// SIPTransactionManager: the RFC 3261 transaction layer.
//
// It decides for every message, from the network or from the local stack,
// which transaction it belongs to, creates server and client transactions,
// keeps them in two pools (every live transaction under its key; invite
// server transactions waiting for the ACK of a final non-2xx response under
// their ACK key), and is the interface through which transactions report
// upward and send downward. Those operations are virtual: the stack
// overrides them, and the state-machine layer supplies the factory.
//
// Lock order on the incoming road: "trn-pool-lock" (or
// "trn-ack-pool-lock"; the pool lock first when both are taken),
// "sip-timer-lock", "trans-que", "stage-que-lock". A worker holding "trans"
// may take the pool locks, never the reverse; the forced termination ends
// the transactions it took out of the pools without holding those locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "critical_watch.h"
#include "ptlib.h"
#include "sip_message.h"
#include "sip_timer.h"
#include "sip_transaction.h"
#include "sip_transaction_id.h"
#include "sip_transaction_stage.h"

class SIPTransactionManager : public sip_timer_manager_t {
 public:
  static constexpr uint32_t TIMER_RESOLUTION_MS = 100;

  // Empty pools; creates and starts the stage with that many workers
  // (clamped to 2..16), then the timer manager with 100 ms.
  explicit SIPTransactionManager(int32_t workers);
  // Stops the timer manager, then force-terminates whatever is left. The
  // hooks below are the base's by then: a derived class whose hooks the
  // transactions still need calls ForceTerminateTransactions in its own
  // destructor.
  ~SIPTransactionManager() override;

  // ------------------------------------------------------- matching

  // Finds the message's transaction, or creates one for a request, and
  // queues a copy of the message to it; the caller keeps its message. On
  // return id holds the key searched. from_transport: 1 network, 0 local
  // stack. 1 when a transaction took the message; 0 otherwise (refused by a
  // terminated transaction included). A response or ACK that matches
  // nothing goes to OnUnknownTransaction.
  int FindTransactionAndAddEvent(const SIPMessage& message, TransactionId& id, int from_transport);
  // The same with the message handed over: a transaction that takes it
  // keeps it without a copy and message is left null; otherwise (matched
  // nothing, or refused by a terminated transaction) message stays the
  // caller's.
  int FindTransactionAndAddEvent(std::unique_ptr<SIPMessage>& message, TransactionId& id, int from_transport);
  // Queues an event to the transaction of that key text; 1 when queued.
  // The event is taken in every case (a Message event's message is freed
  // when nothing took it).
  int FindTransactionAndAddEvent(const TransactionId& id, const SIP_EVENT& event);
  // Creates the transaction of a request and queues a copy to it; 1 when
  // created and fed.
  int CreateTransaction(const SIPMessage& message, int from_transport);
  // Takes an ACK's invite server transaction out of the ACK pool and queues
  // a copy to it; 1 when it did.
  int FindAckTransactionAndAddEvent(const SIPMessage& ack, TransactionId& id);
  // Like the search above without feeding; 1 when found or for an ACK.
  int CheckTransaction(const SIPMessage& message, TransactionId& id);

  // ------------------------------------------------------ ACK pool

  // Registers an invite server transaction that sent this final response of
  // 300 or more, under the response's ACK key. 0 while terminating, for a
  // response without To, Via or Call-ID, or when the key is taken already.
  int AddAckTransaction(const SIPMessage& response, SIPTransaction* transaction);
  // Takes the transaction out of the ACK pool (the message is not read);
  // 0 while terminating.
  int RemoveAckTransaction(const SIPMessage& message, SIPTransaction* transaction);
  // From the Final event: out of both pools. Only entries that hold this
  // transaction are removed.
  int RemoveTransaction(SIPTransaction* transaction);

  // ------------------------------------------------------ cancelling

  // Builds the CANCEL of an INVITE whose client transaction is alive and
  // creates and feeds its NICT; 1 when done. completed_elsewhere adds the
  // "reason" header of a call answered elsewhere.
  int CancelInviteClientTransaction(const SIPMessage& invite, bool completed_elsewhere);
  // Terminates the CANCEL transaction of that INVITE, if there is one; its
  // Final event takes it out of the pool.
  void StopCancelInviteClientTransaction(const SIPMessage& invite);
  // Queues a Cancel event to the INVITE's client transaction; 1 when found.
  int BreakInviteClientTransaction(const SIPMessage& invite);
  // Queues a Cancel event to the invite server transaction of a CANCEL.
  int CancelInviteServerTransaction(const SIPMessage& cancel);

  // ------------------------------------------------------------- end

  // Sets terminating, stops the timers and the stage, then finalises and
  // destroys every transaction of both pools (each exactly once) and
  // destroys the stage. Idempotent.
  void ForceTerminateTransactions();

  // --------------------------------------------------------- state

  bool IsTerminating() const { return terminating_.load(std::memory_order_acquire) != 0; }
  void SetTerminating() { terminating_.store(1, std::memory_order_release); }
  // Not read here: the stack's accept filter reads it, the service writes it.
  bool IsAccepting() const { return accepting_.load(std::memory_order_acquire) != 0; }
  void SetAccepting(bool accepting) { accepting_.store(accepting ? 1 : 0, std::memory_order_release); }

  // ------------------------------------------------------- overload

  // Most server transactions of one kind (IST or NIST) alive at once, from
  // their making to their destruction. Past it a new request is answered
  // 503 with Retry-After and no transaction is made; retransmissions and
  // ACKs still reach the live ones. An unanswered INVITE holds its
  // transaction for the whole life span, hence the lower default for those.
  static constexpr int32_t DEFAULT_INVITE_SERVER_CAP = 50000;
  static constexpr int32_t DEFAULT_NON_INVITE_SERVER_CAP = 2000000;
  static constexpr uint32_t OVERLOAD_RETRY_AFTER_S = 10;
  // At least 1; a kind other than IST or NIST is ignored.
  void SetServerTransactionCap(SIPTransaction::Type kind, int32_t cap);
  int32_t GetServerTransactionCap(SIPTransaction::Type kind) const;
  int32_t GetServerTransactionCount(SIPTransaction::Type kind) const;

  // Null after the forced termination.
  SIPTransactionStage* GetStage() const { return stage_.load(std::memory_order_acquire); }
  int32_t GetTransactionCount() const;
  int32_t GetAckTransactionCount() const;
  bool HasTransaction(const PString& key) const;
  bool HasAckTransaction(const PString& key) const;
  // The transaction's ACK key, read under "trn-ack-pool-lock".
  PString GetAckKeyOf(const SIPTransaction* transaction) const;

  // The key under which an invite server transaction waits for the ACK of
  // this message: Call-ID and From tag joined, "|", top Via branch, "|ACK".
  static PString MakeAckKey(const SIPMessage& message);

  // ------------------------------------ upward and downward hooks
  //
  // The stack's overrides. The base versions write the "pure virtual call"
  // error line; OnCreateTransaction then returns null.

  // A transaction hands a message to its user.
  virtual void OnReceivedMessage(const SIPMessage& message, SIPTransaction& transaction);
  virtual void OnDNSFailOver(const SIPMessage& message, SIPTransaction& transaction);
  // A transaction ended by time-out (TIMER_B, TIMER_F, TIMER_H, LIFE_SPAN).
  virtual void OnTimerExpire(SIP_TIMER_TYPE type, SIPTransaction& transaction);
  // A message that matched no transaction and opened none. Called without
  // the pool locks.
  virtual void OnUnknownTransaction(const SIPMessage& message, int from_transport);
  // A transaction's send, under its "trans" and "trans-send".
  virtual void send_message_to_transport(const SIPMessage& message, SIPTransaction& transaction);
  // The same with the message printed already (text), for the stack to
  // send those bytes as they are; the base hands the message to the send
  // above.
  virtual void send_text_to_transport(const SIPMessage& message, const PString& text, SIPTransaction& transaction);
  virtual void capture_transport(const SIPMessage& message);
  // From a transaction's destructor, when it holds a transport.
  virtual void release_transport(const SIPMessage& message);
  // A response that belongs to no transaction (the 503 past the cap).
  // Called without the pool locks.
  virtual void send_stateless_response(const SIPMessage& response);
  // The factory: a new transaction of that kind built from id's text, or
  // null. Called outside the pool locks for a request, and under
  // "trn-pool-lock" for the CANCEL the manager builds.
  virtual SIPTransaction* OnCreateTransaction(const SIPMessage& message, const TransactionId& id,
                                              SIPTransaction::Type type);

 protected:
  // Taken under the pool lock on a transaction still in the pool: the cleaner
  // and the forced termination keep it until the hold is dropped, so its
  // event can be queued after the pool lock is left.
  class hold_t {
   public:
    explicit hold_t(SIPTransaction* transaction) : transaction_(transaction) {
      transaction_->holds_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~hold_t() { transaction_->holds_.fetch_sub(1, std::memory_order_release); }
    hold_t(const hold_t&) = delete;
    hold_t& operator=(const hold_t&) = delete;
    SIPTransaction* operator->() const { return transaction_; }

   private:
    SIPTransaction* const transaction_;
  };

 private:
  // The message's own id text with the kind in front.
  static PString MakeKey(const char* kind, const SIPMessage& message);
  // The matching, creation and ACK steps above. owned, never null,
  // moves into the transaction that queues it and stays the caller's
  // otherwise; the entry points that take a message by reference pass a
  // copy.
  int FindAndAdd(std::unique_ptr<SIPMessage>& owned, TransactionId& id, int from_transport);
  // join_existing: a transaction found under the key (made by another
  // thread since the caller's search) takes the message; else the key being
  // taken is refused.
  int CreateAndAdd(std::unique_ptr<SIPMessage>& owned, int from_transport, bool join_existing);
  int FindAckAndAdd(std::unique_ptr<SIPMessage>& owned, TransactionId& id);
  // Under "trn-ack-pool-lock": takes the transaction's entry out of the ACK
  // pool, if it has one.
  void RemoveFromAckPoolLocked(SIPTransaction* transaction);
  // Step of the forced termination for one pool.
  void TerminatePool(bool ack_pool);
  // Counts one more live server transaction of that kind; false, and
  // nothing counted, at its cap.
  bool TakeServerSlot(SIPTransaction::Type kind);
  // From the destructor of a transaction that took a slot.
  friend class SIPTransaction;
  void ReleaseServerSlot(SIPTransaction::Type kind);
  // The stateless 503 with Retry-After for a request past the cap.
  void RefuseOverloaded(const SIPMessage& request, SIPTransaction::Type kind);

  std::atomic<SIPTransactionStage*> stage_{nullptr};
  std::atomic<int32_t> terminating_{0};
  std::atomic<int32_t> accepting_{0};
  mutable critical_watch_t poolLock_;  // "trn-pool-lock"
  SIPTransactionList pool_;
  mutable critical_watch_t ackPoolLock_;  // "trn-ack-pool-lock"
  SIPTransactionList ackPool_;
  std::recursive_mutex terminateMutex_;  // one forced termination at a time
  // IST at 0, NIST at 1.
  std::atomic<int32_t> serverCap_[2] = {DEFAULT_INVITE_SERVER_CAP, DEFAULT_NON_INVITE_SERVER_CAP};
  std::atomic<int32_t> serverLive_[2] = {0, 0};
};
