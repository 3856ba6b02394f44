// SIPTransaction: the common base of the four transaction state machines,
// and SIPTransactionList, the table the manager keeps them in by key.
//
// A transaction never runs on the thread that feeds it. Messages, timer
// expiries, Cancel and the Final event are appended to the transaction's own
// event ring and the transaction is handed to the transaction stage, whose
// workers let it process one event at a time under its lock "trans". The
// Final event takes it out of the manager's pools, drops its timers and
// pending events and hands it to the stage's cleaner, which destroys it once
// no worker holds a stage entry of it.
//
// Locks: "trans" (one event's processing) comes before "trans-que" (the
// event ring), "trans-send" (sends), "sip-timer-lock", the stage's locks and
// the manager's pool locks. "sip-timer-lock" comes before "trans-que" (timer
// expiries are queued from the tick), and "trans-que" before
// "stage-que-lock".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "arraytemplate"
#include "critical_watch.h"
#include "hal_memory.h"
#include "ptlib.h"
#include "sip_message.h"
#include "sip_timer.h"
#include "sip_transaction_id.h"

class SIPTransactionManager;
class SIPTransactionStage;

enum SIP_EVENT_TYPE : int32_t {
  SIP_EVENT_UNKNOWN = 0,  // never queued
  SIP_EVENT_TIMER = 1,    // param1 SIP_TIMER_TYPE, param2 the interval in ms it fired with
  SIP_EVENT_MESSAGE = 2,  // param1 a heap SIPMessage the event owns, param2 0
  SIP_EVENT_FINAL = 3,    // end the transaction
  SIP_EVENT_CANCEL = 4,   // cancel the transaction
};

// "Unknown", "Timer", "Message", "Final", "Cancel"; "Unknown" outside 0 to 4.
const char* sip_event_type_name(SIP_EVENT_TYPE type);

// One queued event. Whoever removes a Message event without processing it
// deletes its message.
struct SIP_EVENT {
  SIP_EVENT_TYPE type;
  uintptr_t param1;
  uintptr_t param2;
};
static_assert(std::is_trivially_copyable_v<SIP_EVENT> && sizeof(SIP_EVENT) == 24, "event record with pointer-wide parameters");

class SIPTransaction : public sip_timer_user_t {
 public:
  enum Type : int32_t {
    ICT = 0,   // InviteClientTransaction
    IST = 1,   // InviteServerTransaction
    NICT = 2,  // NoneInviteClientTransaction
    NIST = 3,  // NoneInviteServerTransaction
  };

  static constexpr uint32_t LIFE_SPAN_MS = 300000;
  static constexpr size_t MANAGER_NAME_SIZE = 65;

  // "ICT", "IST", "NICT", "NIST"; "Unknown" for any other value.
  static const char* GetTypeName(Type type);
  // The kind name as a log tag.
  static const char16_t* GetTypeTag(Type type);

  // id: made from the transaction's key text, so it carries the kind. Names
  // the transaction "<kind>(<n>)" from a process-wide counter, starts its
  // LIFE_SPAN of 300000 ms and counts one live transaction.
  SIPTransaction(const TransactionId& id, Type kind, SIPTransactionManager* manager);
  // Removes its timers first, drops its pending events, releases a held
  // transport. Runs on the stage's cleaner, or in the manager's forced
  // termination; a subclass has no timers of its own to remove.
  ~SIPTransaction() override;

  // Counted in the platform allocator.
  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

  // ------------------------------------------------------------ events

  // Appends an event and hands the transaction to the stage. A terminated
  // transaction accepts only Final: anything else is refused (false), and a
  // refused Message event's message is deleted here. True when the event is
  // the transaction's (queued, or kept in its ring when the stage is not
  // started, until the transaction is destroyed).
  bool EnqueueEvent(SIP_EVENT_TYPE type, uintptr_t param1 = 0, uintptr_t param2 = 0);
  // A Message event; the transaction takes the message whatever the outcome.
  bool EnqueueMessage(std::unique_ptr<SIPMessage> message);
  // A Message event that a terminated transaction leaves with the caller:
  // message is null exactly when it was queued.
  bool OfferMessage(std::unique_ptr<SIPMessage>& message);
  // Takes the oldest pending event; false when there is none.
  bool DequeueEvent(SIP_EVENT& event);
  // On a stage worker: processes at most one event under "trans".
  void ProcessEvents();
  // Drops every pending event (deleting their messages).
  void FlushEvents();

  // ----------------------------------------------------- send and end

  // Hands a valid message to the manager's send path under "trans-send";
  // 1 when handed over, 0 (and a warning) for an invalid message or a
  // terminated transaction.
  int SendMessageToTransport(const SIPMessage& message);
  // The same with the message printed already: text is what goes out.
  int SendMessageToTransport(const SIPMessage& message, const PString& text);
  // Holds the message's transport through the manager and keeps a copy of
  // the message; the reliable flag follows its transport type. A second
  // capture releases the transport held before. Without keep_message only
  // the endpoints are kept (all the release reads), for a transaction that
  // never reads its captured message back.
  void CaptureTransport(const SIPMessage& message, bool keep_message = true);
  // Marks the transaction terminated and queues the Final event.
  void Terminate();
  // For the manager's hooks, on the transaction's worker: the message the
  // transaction hands up or sends right now when it gives that message up
  // (it reads it no more), so the hook may move it instead of copying it;
  // null otherwise, and for a second call.
  SIPMessage* TakeGivenMessage(const SIPMessage& message);

  // ----------------------------------------------- overridable steps

  // The tick's call: queues a Timer event (refused once terminated). Runs
  // under "sip-timer-lock" on the timer thread.
  void sip_timer_elapsed(SIP_TIMER_TYPE type, uint32_t interval_ms) final;
  // The state machine's handlers, called on a worker under "trans". The
  // base versions only write the "pure virtual call" error line.
  virtual void sip_timer_event(SIP_TIMER_TYPE type, uint32_t interval_ms);
  virtual void OnSIPEvent(const SIPMessage& message);
  // Terminated; out of both pools; timers removed; pending events dropped.
  virtual void OnFinalEvent();
  // Nothing in the base; the invite kinds override it.
  virtual void OnCancelEvent();

  // ---------------------------------------------------------- reading

  SIPTransactionManager* GetManager() const { return manager_; }
  Type GetKind() const { return kind_; }
  const char* GetKindName() const { return GetTypeName(kind_); }
  const char* GetName() const { return timer_user_name(); }
  const TransactionId& GetTransactionId() const { return id_; }
  // The text form of the id: the transaction's key in the pool.
  PString GetKey() const { return id_.AsString(); }
  // Stage entries of this transaction not yet processed.
  int32_t GetQueuedCount() const { return queued_.load(std::memory_order_acquire); }
  // Threads about to queue an event on it after finding it in the pool: the
  // stage's cleaner and the forced termination keep it while this is above 0.
  int32_t GetHoldCount() const { return holds_.load(std::memory_order_acquire); }
  // Events in the ring.
  int32_t GetEventCount() const;
  bool IsTerminated() const { return terminated_.load(std::memory_order_acquire) != 0; }
  bool IsFinalDone() const { return finalDone_.load(std::memory_order_acquire) != 0; }
  bool IsTransportHeld() const { return transportHeld_ != 0; }
  bool IsReliable() const { return reliable_ != 0; }
  // The message whose transport is held; null before the capture and for a
  // transaction that keeps only the endpoints.
  const SIPMessage* GetCapturedMessage() const { return capturedMessage_.get(); }
  const PString& GetCallId() const { return callId_; }
  // The key it was last registered under in the ACK pool; empty if never.
  PString GetAckKey() const;
  // The session manager that sent through this transaction; empty until set.
  const char* GetManagerName() const { return managerName_; }
  int32_t GetState() const { return state_; }

 protected:
  void SetState(int32_t state) { state_ = state; }
  // The user's hook with the message being processed given up.
  void HandUpAndGive(const SIPMessage& message);
  // A send that gives the message up: the one being processed, or one of
  // the caller's own.
  int SendAndGive(const SIPMessage& message, const PString& text);
  int SendAndGive(SIPMessage& message, const PString& text);
  // Takes the Call-ID from the message while the copy is still empty; the
  // dispatchers call it first.
  void FillCallId(const SIPMessage& message);
  // At most 64 characters.
  void SetManagerName(const char* name);
  void SetManagerName(const PString& name) { SetManagerName(static_cast<const char*>(name)); }

 private:
  friend class SIPTransactionStage;
  friend class SIPTransactionManager;  // the ACK key, under "trn-ack-pool-lock"

  // Appends under "trans-que"; the caller decided the event is accepted.
  void AppendEvent(const SIP_EVENT& event);
  // Takes "trans-que" and appends unless a terminated transaction refuses;
  // a refused event is left to the caller.
  bool AppendUnlessTerminated(const SIP_EVENT& event);
  static void DropEvent(const SIP_EVENT& event);
  // Both sends; printed: the message's bytes when made already.
  int SendToTransport(const SIPMessage& message, const PString* printed);
  // Lets the held transport go through the manager.
  void ReleaseHeldTransport();
  // After the last event is taken: a transaction waiting out its timers
  // keeps no event storage. Under "trans-que".
  void ReleaseEventStorageLocked();

  // Points the hooks at a message they may take, if it is the one being
  // processed.
  void GiveAway(const SIPMessage& message);

  SIPTransactionManager* const manager_;
  const Type kind_;
  // Under "trans": the Message event's message while it is processed, and
  // the message the running hook may take.
  SIPMessage* processing_ = nullptr;
  SIPMessage* given_ = nullptr;
  critical_watch_t lock_;  // "trans"
  std::atomic<int32_t> queued_{0};
  std::atomic<int32_t> holds_{0};
  // Set by the manager when this server transaction counts against its cap.
  bool serverSlot_ = false;
  mutable critical_watch_t queueLock_;  // "trans-que"
  ring_array_t<SIP_EVENT> events_;
  // Both guarded by the manager's "trn-ack-pool-lock".
  PString ackKey_;
  bool ackRegistered_ = false;  // an entry of the ACK pool holds it under ackKey_
  TransactionId id_;
  int32_t state_ = 0;
  int32_t transportHeld_ = 0;
  // The held transport's endpoints, kept apart from the message: a waiting
  // server transaction holds only these.
  std::unique_ptr<SIPMessage> capturedMessage_;
  in_addr capturedLocal_{};
  in_addr capturedRemote_{};
  uint16_t capturedLocalPort_ = 0;
  uint16_t capturedRemotePort_ = 0;
  int32_t capturedType_ = 0;
  std::atomic<int32_t> terminated_{0};
  std::atomic<int32_t> finalDone_{0};
  int32_t reliable_ = 0;
  PString callId_;
  char managerName_[MANAGER_NAME_SIZE];
  critical_watch_t sendLock_;  // "trans-send"
};

// Transactions under their key texts, compared with ASCII case folding. A
// hash table with the keyed hash, so adding, finding and removing do not
// grow with the count, whatever keys a peer picks. Owns the key copies, not
// the transactions. No lock: the manager guards each list.
class SIPTransactionList {
 public:
  SIPTransactionList() = default;
  ~SIPTransactionList();
  SIPTransactionList(const SIPTransactionList&) = delete;
  SIPTransactionList& operator=(const SIPTransactionList&) = delete;

  // False for a null transaction or key, and for a key already present.
  bool Add(SIPTransaction* transaction, const char* key);
  // Null when the key is absent (or null).
  SIPTransaction* Find(const char* key) const;
  // Removes the key's entry, whoever holds it; its transaction or null.
  SIPTransaction* Remove(const char* key);
  // Removes the key's entry only when it holds that transaction.
  bool Remove(const char* key, SIPTransaction* transaction);
  // Removes the first entry that holds the transaction.
  bool RemoveByTransaction(SIPTransaction* transaction);

  // Drops every entry (and its key copy); the transactions are not touched.
  void Clear();

  int32_t GetSize() const { return static_cast<int32_t>(entries_.size()); }
  // Appends every transaction, in key order.
  void GetTransactions(array_t<SIPTransaction*>& out) const;
  // In key order; null outside 0..size-1. Each call sorts the keys: for
  // walks at shutdown and in tests, not for lookups.
  SIPTransaction* GetTransactionAt(int32_t index) const;
  const char* GetKeyAt(int32_t index) const;

  // Byte by byte with ASCII case folding, as unsigned bytes.
  static int32_t CompareKeys(const char* a, const char* b);

 private:
  // Hash and equality fold ASCII case like CompareKeys.
  struct key_hash_t {
    size_t operator()(const char* key) const;
  };
  struct key_equal_t {
    bool operator()(const char* a, const char* b) const { return CompareKeys(a, b) == 0; }
  };
  using entries_t = std::unordered_map<const char*, SIPTransaction*, key_hash_t, key_equal_t>;
  using entry_t = entries_t::value_type;

  void Erase(entries_t::iterator entry);
  std::vector<const entry_t*> Sorted() const;

  entries_t entries_;
};
