// The base of the session managers: creates and indexes sessions (by Call-ID
// and by id), routes stack events to them, runs the session-event queue,
// keeps the sessions' timers (checked once a second) and ends sessions in two
// steps through a purgatory.
//
// Locks: "sip-sess-list" (the two lists) and "sip-sess-manager" (purgatory,
// timers, stop). Neither is held while calling into a session: the timer
// check and the purgatory collect under the lock and call after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "arraytemplate"
#include "critical_watch.h"
#include "event_queue.h"
#include "hal_async.h"
#include "hal_timer.h"
#include "sip_message.h"
#include "sip_profile.h"
#include "sip_session.h"
#include "sip_stack_event.h"

class SIPUserAgent;

// A session event waiting for a queue processor: the session's id (not a
// pointer, so a session gone in between is noticed), a number and a message.
struct SIPSessionEvent {
  SIPSessionEvent(const char* session_id, int event, const SIPMessage& message);
  ~SIPSessionEvent();
  SIPSessionEvent(const SIPSessionEvent&) = delete;
  SIPSessionEvent& operator=(const SIPSessionEvent&) = delete;

  static void* operator new(size_t size);
  static void operator delete(void* ptr);

  char session_id[SIPSession::ID_SIZE] = {};
  int event = 0;
  SIPMessage message;
};

// Sessions by a text key, sorted without regard to case.
class sip_session_list_t {
 public:
  explicit sip_session_list_t(const char16_t* name);
  ~sip_session_list_t();
  sip_session_list_t(const sip_session_list_t&) = delete;
  sip_session_list_t& operator=(const sip_session_list_t&) = delete;

  bool add(SIPSession* session, const char* key);
  SIPSession* find(const char* key) const;
  SIPSession* find(const char* key, int32_t& index) const;
  SIPSession* remove(const char* key);
  SIPSession* remove_at(int32_t index);
  void clear();
  int32_t count() const { return entries_.count; }
  SIPSession* at(int32_t index) const { return entries_[index].session; }

 private:
  struct sess_key_t {
    char* key;
    SIPSession* session;
  };
  // Index of the first entry not below key.
  int32_t lower_bound(const char* key) const;

  const char16_t* name_;
  array_t<sess_key_t> entries_;
};

class SIPSessionManager : public timer_event_handler_t, public IEventQueueHandler, public async_call_target_t {
 public:
  static constexpr size_t NAME_SIZE = 64;
  static constexpr uint32_t TICK_MS = 1000;
  static constexpr uint32_t PURGATORY_STEP_MS = 30000;

  struct SESSION_TIMER {
    SIPSession* session;
    uint32_t start;
    uint32_t period;
    uint32_t id;
    uint8_t single;
    uint8_t suspended;
  };

  SIPSessionManager(SIPUserAgent* owner, int processors, const char* name);
  ~SIPSessionManager() override;
  SIPSessionManager(const SIPSessionManager&) = delete;
  SIPSessionManager& operator=(const SIPSessionManager&) = delete;

  void timer_elapsed_event(hal::timer_t* timer, int id) override;
  virtual void Stop();
  virtual SIPSession* OnCreateClientSession(const sip_profile_t& profile, const char* call_id);
  virtual SIPSession* OnCreateServerSession(SIPMessage& request);
  virtual void OnIncomingSIPMessage(const sip_event_message_t& event, SIPSession* session);
  virtual void OnUnknownTransaction(const sip_stack_event_t& event);
  virtual void OnOrphanedMessage(const SIPMessage& message, int code);

  void ProcessQueueEvent(EventQueue* queue, void* event) override;
  const char16_t* async_get_name() override { return log_tag_; }
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;

  SIPSession* CreateClientSession(const sip_profile_t& profile, const char* call_id);
  SIPSession* CreateServerSession(SIPMessage& request);
  SIPSession* FindByCallId(const char* call_id);
  SIPSession* FindByRef(const char* id);
  // As the two above, with a reference taken under the list lock for the
  // caller, who lets go of it with Release: the session outlives the call
  // into it even when its last other holder lets go meanwhile.
  SIPSession* HoldByCallId(const char* call_id);
  SIPSession* HoldByRef(const char* id);
  void DispatchStackEvent(sip_stack_event_t* event);
  void ProcessStackEvent(SIPSession* session, sip_stack_event_t* event);
  void EnqueueSessionEvent(SIPSession* session, SIPSessionEvent* event);
  int SendMessage(const SIPMessage& message, SIPSession* session);
  void QueueForDestruction(const char* call_id);

  void StartSessionTimer(SIPSession* session, uint32_t id, uint32_t period_ms, bool single);
  void StopSessionTimer(SIPSession* session, int id);
  void UpdateSessionTimer(SIPSession* session, uint32_t id, uint32_t period_ms, bool single);

  void CheckSessionTimers(uint32_t now);
  void CheckPurgatory(uint32_t now);
  void CleanupPurgatory();

  SIPUserAgent* GetOwner() const { return owner_; }
  const char* GetName() const { return name_; }
  bool IsStopped() const { return stopped_.load(std::memory_order_acquire) != 0; }
  int32_t GetSessionCount() const;
  int32_t GetPurgatoryCount() const;
  int32_t GetTimerCount() const;

 protected:
  const char16_t* log_tag_ = u"SESSM";

 private:
  struct timer_slot_t {
    uint32_t id;
    int32_t index;  // in timers_
  };
  // Under the manager lock. -1 when the session has no such timer.
  int32_t FindTimer(SIPSession* session, uint32_t id) const;
  // The last timer moves into the freed place.
  void RemoveTimerAt(int32_t index);
  void AddToPurgatory(SIPSession* session);
  void DestroyListedSessions();
  // Hands the next event of the session whose event was just run to the
  // queue; runs it here when the queue is full. Returns what is left to run.
  SIPSessionEvent* TakeNextOfSession(const char* session_id);

  mutable critical_watch_t manager_lock_{"sip-sess-manager"};
  EventQueue* queue_ = nullptr;
  SIPUserAgent* const owner_;
  char name_[NAME_SIZE] = {};
  std::atomic<int32_t> stopped_{0};
  mutable critical_watch_t list_lock_{"sip-sess-list"};
  sip_session_list_t slist_{u"SLIST"};
  sip_session_list_t rlist_{u"RLIST"};
  array_t<SIPSession*> purgatory_;
  array_t<SESSION_TIMER> timers_;
  // One event of a session at a time is in the queue or being run; the
  // session's later events wait here, in arrival order, under the manager
  // lock. A session id is listed while one of its events is out.
  std::unordered_map<std::string, std::deque<SIPSessionEvent*>> waiting_;
  size_t waiting_count_ = 0;
  // Each session's timers by id, so that a timer is found without a walk
  // over every session's.
  std::unordered_map<SIPSession*, std::vector<timer_slot_t>> timer_slots_;
};
