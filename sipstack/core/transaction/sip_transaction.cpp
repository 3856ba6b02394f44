/*
 * Drives a SIP transaction from a queue of events and keeps key-to-transaction tables. Timer
 * ticks, messages, cancels and the final event may be queued from other threads under queueLock_,
 * and each queued event also hands the transaction to the stage. ProcessEvents then takes one
 * event per call under lock_ and passes it to the overridable steps. Terminate closes the queue to
 * everything but the final event, whose handling removes the transaction from its manager, its
 * timers and whatever is still queued. SIPTransactionList owns its key copies but not the
 * transactions, and takes no lock itself.
 */
#include "sip_transaction.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "hal_exception.h"
#include "hal_keyed_hash.h"
#include "hal_trace.h"
#include "sip_transaction_manager.h"
#include "sip_transaction_stage.h"
#include "stack_logs.h"

namespace {

constexpr uint32_t TRACE_EVENTS = HAL_TRACE_TRANSACTIONS | HAL_TRACE_EVENT;
const char* const SOURCE_FILE = "SIPTransaction.cpp";

// Indexed by the Type value, as is TYPE_TAGS, so both must keep the order of the enum from ICT to
// NIST.
const char* const TYPE_NAMES[] = {"ICT", "IST", "NICT", "NIST"};
const char16_t* const TYPE_TAGS[] = {u"ICT", u"IST", u"NICT", u"NIST"};
const char* const EVENT_NAMES[] = {"Unknown", "Timer", "Message", "Final", "Cancel"};

// Numbers the transactions of the process; the first one made gets 2.
std::atomic<uint32_t> g_transaction_counter{1};

// Spells out the conversion to const char*, which a class object passed through a variadic
// argument list would not get.
const char* text(const PString& s) { return s; }

}  // namespace

// The value is checked as a plain integer, so a number outside the enum yields "Unknown" instead
// of reading past the table.
const char* sip_event_type_name(SIP_EVENT_TYPE type) {
  int32_t value = static_cast<int32_t>(type);
  return value >= 0 && value <= SIP_EVENT_CANCEL ? EVENT_NAMES[value] : EVENT_NAMES[0];
}

const char* SIPTransaction::GetTypeName(Type type) {
  int32_t value = static_cast<int32_t>(type);
  return value >= ICT && value <= NIST ? TYPE_NAMES[value] : "Unknown";
}

const char16_t* SIPTransaction::GetTypeTag(Type type) {
  int32_t value = static_cast<int32_t>(type);
  return value >= ICT && value <= NIST ? TYPE_TAGS[value] : u"TRANSM";
}

// ------------------------------------------------------------------ life

SIPTransaction::SIPTransaction(const TransactionId& id, Type kind, SIPTransactionManager* manager)
    : sip_timer_user_t(manager),
      manager_(manager),
      kind_(kind),
      lock_("trans"),
      queueLock_("trans-que"),
      id_(id),
      sendLock_("trans-send") {
  managerName_[0] = '\0';
  // With no Call-ID in the id, callId_ stays empty until FillCallId takes one from a message.
  if (!id_.GetCallId().IsEmpty()) callId_ = id_.GetCallId();
  char name[NAME_SIZE];
  // fetch_add returns the old count, hence the + 1: the counter at 1 gives "ICT(2)". The longest
  // result, "Unknown(4294967295)", has 19 characters and fits the 32-byte buffer.
  std::snprintf(name, sizeof(name), "%s(%u)", GetTypeName(kind),
                g_transaction_counter.fetch_add(1, std::memory_order_relaxed) + 1);
  // Set before the first timer starts, because the tick logs this name from the timer thread.
  set_timer_user_name(name);
  start_life_span(LIFE_SPAN_MS);
  RC_IncrementObject(RC_OBJ_TRANSACTION);
}

SIPTransaction::~SIPTransaction() {
  // Before anything goes: a tick may be queueing a timer event right now.
  remove_all_timers();
  // Deletes messages that were queued but never processed. It must follow the timer removal, or a
  // tick could append after the flush.
  FlushEvents();
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(GetTypeTag(kind_), u"%S --> DESTROYED", GetName()));
  // ReleaseHeldTransport uses manager_ without a test, so the test is made here.
  if (transportHeld_ && manager_) ReleaseHeldTransport();
  if (serverSlot_ && manager_) manager_->ReleaseServerSlot(kind_);
  RC_DecrementObject(RC_OBJ_TRANSACTION);
}

// ---------------------------------------------------------------- events

void SIPTransaction::AppendEvent(const SIP_EVENT& event) {
  // Runs with queueLock_ held. The increment is paired with the decrement in DequeueEvent or
  // FlushEvents. Without a stage the event stays queued and still counts as accepted; only the
  // wake-up is lost.
  RC_IncrementObject(RC_OBJ_TRANSACTION_EVENT);
  events_.push(event);
  SIPTransactionStage* stage = manager_ ? manager_->GetStage() : nullptr;
  if (stage) {
    stage->EnqueueTransaction(this);
  } else {
    sip_core_log().log_warning(u"TRANSM", u"Stage : enqueue transaction failed : Transaction stage not started!");
  }
}

// For a message event param1 is an owning pointer; for the other types the parameters are plain
// values with nothing to free.
void SIPTransaction::DropEvent(const SIP_EVENT& event) {
  if (event.type == SIP_EVENT_MESSAGE) delete reinterpret_cast<SIPMessage*>(event.param1);
}

// The flag test and the append share one hold of queueLock_, so a flush made after termination
// finds everything let in earlier. The final event is exempt because Terminate sets the flag
// before queueing it. On false the event still belongs to the caller.
bool SIPTransaction::AppendUnlessTerminated(const SIP_EVENT& event) {
  critical_guard_t guard(queueLock_, "bool SIPTransaction::EnqueueEvent(SIP_EVENT_TYPE,uintptr_t,uintptr_t)");
  HAL_LOG_IF(TRACE_EVENTS, sip_core_log().log_event(GetTypeTag(kind_), u"%S Enqueue event %S", GetName(),
                                                    sip_event_type_name(event.type)));
  if (IsTerminated() && event.type != SIP_EVENT_FINAL) return false;
  AppendEvent(event);
  return true;
}

// Takes over a message passed in param1 whatever the result: a refused one is deleted here, so the
// caller must not touch it after false.
bool SIPTransaction::EnqueueEvent(SIP_EVENT_TYPE type, uintptr_t param1, uintptr_t param2) {
  const SIP_EVENT event{type, param1, param2};
  if (AppendUnlessTerminated(event)) return true;
  DropEvent(event);
  return false;
}

bool SIPTransaction::EnqueueMessage(std::unique_ptr<SIPMessage> message) { return OfferMessage(message); }

// Unlike EnqueueMessage, which loses a refused message with its by-value parameter, this leaves it
// with the caller: the pointer is empty after true and restored after false.
bool SIPTransaction::OfferMessage(std::unique_ptr<SIPMessage>& message) {
  if (!message) return false;
  // Out of the pointer first: a worker may free it as soon as it is queued.
  SIPMessage* raw = message.release();
  if (AppendUnlessTerminated(SIP_EVENT{SIP_EVENT_MESSAGE, reinterpret_cast<uintptr_t>(raw), 0})) return true;
  message.reset(raw);
  return false;
}

// Called by the tick with the timer lock held, so it only queues; the real work waits for
// ProcessEvents. This fixes a lock order, timer lock before queueLock_, so timers must not be
// started, stopped or removed while queueLock_ is held.
void SIPTransaction::sip_timer_elapsed(SIP_TIMER_TYPE type, uint32_t interval_ms) {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(GetTypeTag(kind_), u"%S Enqueue timer event %S(%d ms)", GetName(),
                                sip_timer_type_name(type), static_cast<int>(interval_ms)));
  // TIMER_B due after 500 ms travels as param1 = 1 and param2 = 500, and ProcessEvents casts the 1
  // back to TIMER_B. After termination the event is simply refused.
  EnqueueEvent(SIP_EVENT_TIMER, static_cast<uintptr_t>(static_cast<uint32_t>(type)), interval_ms);
}

// On true the caller owns any message in param1. On an empty queue, event is left unchanged.
bool SIPTransaction::DequeueEvent(SIP_EVENT& event) {
  critical_guard_t guard(queueLock_, "bool SIPTransaction::DequeueEvent(SIP_EVENT &)");
  if (events_.count < 1) return false;
  event = events_.pop();
  // The buffer goes back as soon as the queue empties, so an idle transaction holds no event
  // storage.
  if (events_.count == 0) ReleaseEventStorageLocked();
  RC_DecrementObject(RC_OBJ_TRANSACTION_EVENT);
  HAL_LOG_IF(TRACE_EVENTS, sip_core_log().log_event(GetTypeTag(kind_), u"%S Dequeue event %S", GetName(),
                                                    sip_event_type_name(event.type)));
  return true;
}

int32_t SIPTransaction::GetEventCount() const {
  critical_guard_t guard(queueLock_, "int32_t SIPTransaction::GetEventCount(void)");
  return events_.count;
}

void SIPTransaction::FlushEvents() {
  critical_guard_t guard(queueLock_, "void SIPTransaction::FlushEvents(void)");
  while (events_.count > 0) {
    SIP_EVENT event = events_.pop();
    RC_DecrementObject(RC_OBJ_TRANSACTION_EVENT);
    DropEvent(event);
  }
  ReleaseEventStorageLocked();
}

// Needs queueLock_ and a count of 0, since the slots are freed without looking at their events and
// count is not reset. Zeroing the other fields lets the next push start from an empty array.
void SIPTransaction::ReleaseEventStorageLocked() {
  if (events_.data) arraytemplate_detail::free_slots(events_.data);
  events_.data = nullptr;
  events_.capacity = 0;
  events_.head = 0;
  events_.tail = 0;
}

void SIPTransaction::ProcessEvents() {
  const char16_t* tag = GetTypeTag(kind_);
  // Held for the whole step, so handlers of one transaction never overlap. Senders and the tick
  // need only queueLock_ and can go on queueing meanwhile.
  critical_guard_t guard(lock_, "void SIPTransaction::ProcessEvents(void)");
  std::unique_ptr<SIPMessage> message;
  try {
    SIP_EVENT event{};
    bool taken = DequeueEvent(event);
    // Ownership is taken before the test below, so a message arriving after the final event is
    // still deleted on the early return.
    if (taken && event.type == SIP_EVENT_MESSAGE) message.reset(reinterpret_cast<SIPMessage*>(event.param1));
    // The queue can be empty here although the transaction was scheduled, because a flush may have
    // dropped the event in between.
    if (!taken || IsFinalDone()) {
      HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(tag, u"%S Event Processing : terminated", GetName()));
      return;
    }
    switch (event.type) {
      case SIP_EVENT_TIMER: {
        SIP_TIMER_TYPE timer = static_cast<SIP_TIMER_TYPE>(static_cast<int32_t>(event.param1));
        HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(tag, u"%S Event Processing : Timer %S", GetName(),
                                                              sip_timer_type_name(timer)));
        sip_timer_event(timer, static_cast<uint32_t>(event.param2));
        break;
      }
      case SIP_EVENT_MESSAGE:
        HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
                   sip_core_log().log(tag, u"%S Event Processing : Message %S", GetName(),
                                      message ? text(message->GetStartLineText()) : "(null)"));
        if (message) {
          // Lets GiveAway recognise this very message by its address while the handler runs.
          processing_ = message.get();
          OnSIPEvent(*message);
        }
        break;
      case SIP_EVENT_FINAL:
        HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
                   sip_core_log().log(tag, u"%S Event Processing : FinalEvent", GetName()));
        OnFinalEvent();
        if (SIPTransactionStage* stage = manager_ ? manager_->GetStage() : nullptr)
          stage->TerminateTransaction(this);
        // Stored last, with release order, so a thread that reads it with acquire also sees the
        // cleanup done. Later calls drop their event at the IsFinalDone test.
        finalDone_.store(1, std::memory_order_release);
        break;
      case SIP_EVENT_CANCEL:
        HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(tag, u"%S Event Processing : Cancel", GetName()));
        OnCancelEvent();
        break;
      default:
        sip_core_log().log_warning(tag, u"%S Event Processing : RECEIVED UNKNOWN EVENT '%S'", GetName(),
                                   sip_event_type_name(event.type));
        break;
    }
  } catch (const Exception& e) {
    sip_core_log().log_error(tag, u"Event Processing : catches exception: %s", e.text());
    Exception::Notify(SOURCE_FILE, "void SIPTransaction::ProcessEvents(void)", e);
  }
  // Reached after a handled exception too. Both pointers refer to the message that is destroyed on
  // return, so neither may outlive this call.
  processing_ = nullptr;
  given_ = nullptr;
}

// ---------------------------------------------------------- send and end

int SIPTransaction::SendMessageToTransport(const SIPMessage& message) { return SendToTransport(message, nullptr); }

int SIPTransaction::SendMessageToTransport(const SIPMessage& message, const PString& text) {
  return SendToTransport(message, &text);
}

// Returns 1 once the manager has accepted the call, which does not prove delivery, and 0 if
// nothing was handed over or an Exception was caught. When printed is given, the message itself is
// still checked, but the manager also gets the ready text.
int SIPTransaction::SendToTransport(const SIPMessage& message, const PString* printed) {
  critical_guard_t guard(sendLock_, "int SIPTransaction::SendMessageToTransport(SIPMessage &)");
  try {
    if (message.IsValid(TRUE) && !IsTerminated() && manager_) {
      if (printed) {
        manager_->send_text_to_transport(message, *printed, *this);
      } else {
        manager_->send_message_to_transport(message, *this);
      }
      return 1;
    }
    // Reached for an invalid message, a terminated transaction and a missing manager alike.
    sip_core_log().log_warning(GetTypeTag(kind_), u"%S Try to send invalid message\n%S!", GetName(),
                               text(message.AsString()));
  } catch (const Exception& e) {
    sip_core_log().log_error(GetTypeTag(kind_), u"%S Try to send message failed with exception %S", GetName(),
                             e.what());
    Exception::Notify(SOURCE_FILE, "int SIPTransaction::SendMessageToTransport(SIPMessage &)", e);
  }
  return 0;
}

void SIPTransaction::CaptureTransport(const SIPMessage& message, bool keep_message) {
  if (!manager_) return;
  // At most one transport is held. The old one must go before the captured fields are overwritten,
  // since the release reads them.
  if (transportHeld_) ReleaseHeldTransport();
  reliable_ = message.GetTransportType() != SIP_TRANSPORT_UDP ? 1 : 0;
  transportHeld_ = 1;
  manager_->capture_transport(message);
  // The endpoints are copied because the message may be gone by the time of release.
  capturedLocal_ = message.GetLocalAddress();
  capturedLocalPort_ = message.GetLocalPort();
  capturedRemote_ = message.GetRemoteAddress();
  capturedRemotePort_ = message.GetRemotePort();
  capturedType_ = message.GetTransportType();
  if (keep_message) {
    capturedMessage_ = std::make_unique<SIPMessage>(message);
  } else {
    capturedMessage_.reset();
  }
}

void SIPTransaction::ReleaseHeldTransport() {
  // Cleared before the manager is called, so a release that throws is not repeated by the
  // destructor.
  transportHeld_ = 0;
  if (capturedMessage_) {
    manager_->release_transport(*capturedMessage_);
    return;
  }
  // Without a kept copy, an otherwise empty message carrying the saved addresses, ports and type
  // tells the manager which transport to release.
  SIPMessage endpoints;
  endpoints.SetLocalAddress(capturedLocal_, capturedLocalPort_);
  endpoints.SetRemoteAddress(capturedRemote_, capturedRemotePort_, capturedType_);
  manager_->release_transport(endpoints);
}

// Only the message ProcessEvents is working on can be offered; for any other const message given_
// becomes null and the receiver has to leave it intact.
void SIPTransaction::GiveAway(const SIPMessage& message) {
  given_ = &message == processing_ ? processing_ : nullptr;
}

// Succeeds once per offer: the second call gets null. The object itself stays owned by
// ProcessEvents or by the caller of SendAndGive, so the taker may use up its content but must not
// delete it.
SIPMessage* SIPTransaction::TakeGivenMessage(const SIPMessage& message) {
  if (given_ == nullptr || given_ != &message) return nullptr;
  SIPMessage* taken = given_;
  given_ = nullptr;
  return taken;
}

void SIPTransaction::HandUpAndGive(const SIPMessage& message) {
  GiveAway(message);
  if (manager_) manager_->OnReceivedMessage(message, *this);
  // Ends the offer as soon as the call returns. If the call throws, ProcessEvents clears the
  // pointer instead.
  given_ = nullptr;
}

int SIPTransaction::SendAndGive(const SIPMessage& message, const PString& text) {
  GiveAway(message);
  const int result = SendMessageToTransport(message, text);
  given_ = nullptr;
  return result;
}

// Chosen for a non-const message, which is offered without the processing_ test. The caller must
// not rely on its content afterwards.
int SIPTransaction::SendAndGive(SIPMessage& message, const PString& text) {
  given_ = &message;
  const int result = SendMessageToTransport(message, text);
  given_ = nullptr;
  return result;
}

void SIPTransaction::Terminate() {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(GetTypeTag(kind_), u"%S Terminating...", GetName()));
  // Set first, so that from here on other events are refused while the final one still gets
  // through. The cleanup itself happens later, in ProcessEvents.
  terminated_.store(1, std::memory_order_release);
  EnqueueEvent(SIP_EVENT_FINAL);
}

// ------------------------------------------------------ overridable steps

void SIPTransaction::sip_timer_event(SIP_TIMER_TYPE, uint32_t) {
  // Reached when a derived class does not override this step; the event is used up with just an
  // error line.
  sip_core_log().log_error(GetTypeTag(kind_), u"pure virtual call -- %S",
                           "void SIPTransaction::sip_timer_event(SIP_TIMER_TYPE,uint32_t)");
}

void SIPTransaction::OnSIPEvent(const SIPMessage&) {
  sip_core_log().log_error(GetTypeTag(kind_), u"pure virtual call -- %S",
                           "void SIPTransaction::OnSIPEvent(const SIPMessage &)");
}

void SIPTransaction::OnFinalEvent() {
  // Set again because a final event can be queued without Terminate. An append that saw the old
  // flag finishes before FlushEvents gets queueLock_, so its event is dropped there.
  terminated_.store(1, std::memory_order_release);
  if (manager_) manager_->RemoveTransaction(this);
  remove_all_timers();
  FlushEvents();
}

void SIPTransaction::OnCancelEvent() {}

// -------------------------------------------------------------- reading

void SIPTransaction::FillCallId(const SIPMessage& message) {
  // The first Call-ID wins; later messages do not change it.
  if (callId_.IsEmpty()) callId_ = message.GetCallId();
}

PString SIPTransaction::GetAckKey() const { return manager_ ? manager_->GetAckKeyOf(this) : PString(); }

void SIPTransaction::SetManagerName(const char* name) {
  std::strncpy(managerName_, name ? name : "", MANAGER_NAME_SIZE - 1);
  // strncpy writes no terminator when the name fills the space, so a long name is cut and closed
  // here. A null name gives an empty string.
  managerName_[MANAGER_NAME_SIZE - 1] = '\0';
}

// ------------------------------------------------------------------ list

int32_t SIPTransactionList::CompareKeys(const char* a, const char* b) {
  // Folds only ASCII letters and compares unsigned bytes, independent of locale. "Ab" and "aB"
  // give 0; "abc" against "abcd" gives -1, as the terminator is below 'd'.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (;; ++p, ++q) {
    unsigned char c = *p, d = *q;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    if (d >= 'A' && d <= 'Z') d = static_cast<unsigned char>(d + ('a' - 'A'));
    if (c != d) return c < d ? -1 : 1;
    if (c == '\0') return 0;
  }
}

SIPTransactionList::~SIPTransactionList() { Clear(); }

// "ABC" and "abc" must hash alike, because keys that compare equal without regard to case have to
// land in the same bucket.
size_t SIPTransactionList::key_hash_t::operator()(const char* key) const {
  // Keys are Call-IDs and branches a peer chooses: keyed, so no one can
  // aim them at one bucket.
  return static_cast<size_t>(hal_keyed_hash_nocase(key, std::strlen(key)));
}

// A key already present is refused and keeps its first transaction. The text is copied, so the
// caller's buffer may go away afterwards.
bool SIPTransactionList::Add(SIPTransaction* transaction, const char* key) {
  if (!transaction || !key) return false;
  if (entries_.find(key) != entries_.end()) return false;
  size_t length = std::strlen(key);
  char* copy = static_cast<char*>(RC_Malloc(length + 1, __FILE__, __LINE__, RC_ALLOC_OBJECT_ARRAY));
  std::memcpy(copy, key, length + 1);
  try {
    entries_.emplace(copy, transaction);
  } catch (...) {
    // Until emplace succeeds nothing else refers to the copy, so it has to be freed before the
    // exception goes on.
    RC_Free(copy, RC_FREE_OBJECT_ARRAY);
    throw;
  }
  return true;
}

SIPTransaction* SIPTransactionList::Find(const char* key) const {
  if (!key) return nullptr;
  auto found = entries_.find(key);
  return found != entries_.end() ? found->second : nullptr;
}

// The key pointer is saved first because erasing invalidates the iterator, and freed last because
// the map may still read the key while erasing.
void SIPTransactionList::Erase(entries_t::iterator entry) {
  char* key = const_cast<char*>(entry->first);
  entries_.erase(entry);
  RC_Free(key, RC_FREE_OBJECT_ARRAY);
}

void SIPTransactionList::Clear() {
  for (auto& entry : entries_) RC_Free(const_cast<char*>(entry.first), RC_FREE_OBJECT_ARRAY);
  entries_.clear();
}

SIPTransaction* SIPTransactionList::Remove(const char* key) {
  if (!key) return nullptr;
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  SIPTransaction* transaction = found->second;
  Erase(found);
  return transaction;
}

// The entry goes only if it still belongs to this transaction, so a different one stored under the
// same key is left alone.
bool SIPTransactionList::Remove(const char* key, SIPTransaction* transaction) {
  if (!key || !transaction) return false;
  auto found = entries_.find(key);
  if (found == entries_.end() || found->second != transaction) return false;
  Erase(found);
  return true;
}

// Searches every entry, as the map is indexed by key only, and removes one match. A transaction
// stored under two keys needs two calls.
bool SIPTransactionList::RemoveByTransaction(SIPTransaction* transaction) {
  if (!transaction) return false;
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (entry->second == transaction) {
      Erase(entry);
      return true;
    }
  }
  return false;
}

// Hash order is unspecified, so sorting gives positions that depend only on the keys. The pointers
// refer to the map's own entries and end with them.
std::vector<const SIPTransactionList::entry_t*> SIPTransactionList::Sorted() const {
  std::vector<const entry_t*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& entry : entries_) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const entry_t* a, const entry_t* b) { return CompareKeys(a->first, b->first) < 0; });
  return sorted;
}

void SIPTransactionList::GetTransactions(array_t<SIPTransaction*>& out) const {
  // Appends in key order and keeps whatever out already holds.
  for (const entry_t* entry : Sorted()) out.append(entry->second);
}

// Keys "b", "A" and "c" put "A" at index 0. Each call sorts the whole list again, and adding or
// removing an entry can shift the indexes, so GetTransactions suits a full pass better.
SIPTransaction* SIPTransactionList::GetTransactionAt(int32_t index) const {
  if (index < 0 || index >= GetSize()) return nullptr;
  return Sorted()[static_cast<size_t>(index)]->second;
}

// The returned text is the list's own copy, valid until that entry is removed or the list is
// cleared.
const char* SIPTransactionList::GetKeyAt(int32_t index) const {
  if (index < 0 || index >= GetSize()) return nullptr;
  return Sorted()[static_cast<size_t>(index)]->first;
}
