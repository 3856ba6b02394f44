/*
 * Keeps the live SIP sessions of one user agent, routes stack events and queued session events to
 * them, runs their timers and lets go of them after they end. A stack event finds its session by
 * Call-ID, and an inbound request that finds none may create one; queued events find theirs by
 * session id and run in order within a session. A repeating tick drives the timers and then the
 * purgatory, where an ended session waits before the manager drops its reference. The session
 * lists are guarded by list_lock_; the event queue, waiting events, timers and purgatory by
 * manager_lock_. Session handlers are called with neither lock held. Once the stopped flag is set,
 * lookups return null, new events are freed and no session is created.
 */
#include "sip_session_manager.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "hal_exception.h"
#include "hal_memory.h"
#include "hal_trace.h"
#include "sip_transaction_id.h"
#include "sip_user_agent.h"
#include "stack_logs.h"

namespace {

// The returned pointer belongs to the PString, so it is good only while that string lives
// unchanged.
const char* text_of(const PString& text) { return static_cast<const char*>(text); }

// Lets go of a held session when the call into it is done.
struct held_session_t {
  // May be null, when the lookup found nothing; the destructor then does nothing. Otherwise it
  // carries a reference taken by HoldByCallId or HoldByRef, and that reference is given back here
  // exactly once.
  SIPSession* session;
  ~held_session_t() {
    if (session != nullptr) session->Release();
  }
};

}  // namespace

// ------------------------------------------------------------ session event

SIPSessionEvent::SIPSessionEvent(const char* id, int number, const SIPMessage& copy) : event(number), message(copy) {
  // The id is copied and cut to the size of session_id if it is longer. The event keeps an id
  // instead of a session pointer, so a session that ends while the event waits is simply not found
  // at delivery.
  if (id != nullptr) std::snprintf(session_id, sizeof session_id, "%s", id);
  RC_IncrementObject(RC_OBJ_SESSION_EVENT);
}

// Balances the count raised in the constructor, so the object statistics show events that were
// never freed.
SIPSessionEvent::~SIPSessionEvent() { RC_DecrementObject(RC_OBJ_SESSION_EVENT); }

// Events are allocated through the tracked heap as single objects, and operator delete must free
// them with the matching object kind.
void* SIPSessionEvent::operator new(size_t size) {
  return RC_Malloc(size, "SIPSessionEvent", __LINE__, RC_ALLOC_OBJECT);
}

void SIPSessionEvent::operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

// ------------------------------------------------------------ session list

sip_session_list_t::sip_session_list_t(const char16_t* name) : name_(name), entries_(512) {}

// Frees the key copies only. The sessions belong to whoever holds their references, so the owner
// must collect the pointers before the list goes.
sip_session_list_t::~sip_session_list_t() { clear(); }

// Binary search for the first entry whose key is not less than the given one, ignoring case. With
// keys "a1", "B2", "c3" and the search key "b2", mid 1 compares equal and high becomes 1, then mid
// 0 is less and low becomes 1, so the result is 1. A key greater than all entries gives the count,
// which is no valid index but is the right place to insert.
int32_t sip_session_list_t::lower_bound(const char* key) const {
  int32_t low = 0;
  int32_t high = entries_.count;
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    if (::strcasecmp(entries_[mid].key, key) < 0)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

// Inserts at the lower bound, which keeps the array sorted for the binary search. The list owns a
// copy of the key, so it does not depend on the session's own text, and it takes no reference on
// the session. An equal key is not refused: the new entry goes in front of the old one, and find
// then returns the newer session.
bool sip_session_list_t::add(SIPSession* session, const char* key) {
  if (session == nullptr || key == nullptr) return false;
  const size_t n = std::strlen(key);
  char* copy = static_cast<char*>(RC_Malloc(n + 1, "SIPSession", __LINE__, RC_ALLOC_OBJECT_ARRAY));
  std::memcpy(copy, key, n + 1);
  entries_.insert(lower_bound(key), sess_key_t{copy, session});
  return true;
}

SIPSession* sip_session_list_t::find(const char* key, int32_t& index) const {
  index = -1;
  if (key == nullptr) return nullptr;
  const int32_t at = lower_bound(key);
  // The lower bound is only a candidate: it may lie past the end or hold the next greater key, so
  // equality is checked before the entry counts as found.
  if (at >= entries_.count || ::strcasecmp(entries_[at].key, key) != 0) return nullptr;
  index = at;
  return entries_[at].session;
}

SIPSession* sip_session_list_t::find(const char* key) const {
  int32_t index;
  return find(key, index);
}

// Frees the key and closes the gap, but hands back the session without releasing it. The caller
// takes over the duty to release the reference that went with the list entry.
SIPSession* sip_session_list_t::remove_at(int32_t index) {
  if (index < 0 || index >= entries_.count) return nullptr;
  SIPSession* session = entries_[index].session;
  RC_Free(entries_[index].key, RC_FREE_OBJECT_ARRAY);
  entries_.remove(index);
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(name_, u"Session removed"));
  return session;
}

SIPSession* sip_session_list_t::remove(const char* key) {
  int32_t index;
  if (find(key, index) == nullptr) return nullptr;
  return remove_at(index);
}

// Drops the entries without touching the sessions, so any reference the entries stood for must be
// dealt with separately.
void sip_session_list_t::clear() {
  for (int32_t i = 0; i < entries_.count; ++i) RC_Free(entries_[i].key, RC_FREE_OBJECT_ARRAY);
  entries_.set_size(0);
}

// ------------------------------------------------------------ manager

SIPSessionManager::SIPSessionManager(SIPUserAgent* owner, int processors, const char* name) : owner_(owner) {
  if (name != nullptr) std::snprintf(name_, sizeof name_, "%s", name);
  // The queue calls back into ProcessQueueEvent on its processors. It exists before the tick timer
  // is started, so the first tick already meets a complete manager.
  queue_ = new EventQueue(this, processors, name_);
  hal::timer_t::set_timer(this, 0, TICK_MS, true);
}

// Releases what Stop leaves in the list. Stop only ends the listed sessions; the manager's
// reference to each of them is given up here.
SIPSessionManager::~SIPSessionManager() {
  SIPSessionManager::Stop();
  // The timer goes before the cancel: a tick between the two in the other order would post a new
  // call to an object that is being destroyed.
  hal::timer_t::stop_timer(this, 0);
  g_async_caller.cancel(this);
  std::vector<SIPSession*> listed;
  {
    critical_watch_t::scoped hold(list_lock_, "SIPSessionManager::~SIPSessionManager");
    sip_core_log().log(log_tag_, u"DELETING SESSION MANAGER %d", static_cast<int>(slist_.count()));
    for (int32_t i = 0; i < slist_.count(); ++i) listed.push_back(slist_.at(i));
    // Both lists name the same sessions, but the manager has one reference per session, counted
    // with slist_. That is why only the sessions collected from slist_ are released below.
    slist_.clear();
    rlist_.clear();
  }
  for (SIPSession* session : listed) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"DELETING SESSION %S by DESTRUCTOR from session list",
                                                     session->GetId()));
    // Ended first, so a holder that outlives the manager keeps a session
    // that no longer calls it.
    session->Destroy(false);
    session->Release();
  }
  // Stop has emptied the purgatory once already; this picks up a session that was on its way there
  // after passing the stopped check in QueueForDestruction.
  CleanupPurgatory();
}

// Does no work in the timer callback itself. It posts code 0, and the checks run when
// g_async_caller comes back through async_handle_call.
void SIPSessionManager::timer_elapsed_event(hal::timer_t*, int) { g_async_caller.call(this, 0); }

void SIPSessionManager::async_handle_call(uint16_t code, uintptr_t, void*) {
  if (code != 0) return;
  const uint32_t now = hal::timer_t::get_ticks();
  // Timers come before the purgatory, so the handlers of this tick are done before the same tick
  // releases any finished session. Both checks share one reading of the clock.
  CheckSessionTimers(now);
  CheckPurgatory(now);
}

// Shuts down in a fixed order: set the flag, join the processors, free the waiting events, end the
// listed sessions, empty the purgatory. The processors must be gone before the sessions are ended,
// so that no queued event is being delivered meanwhile.
void SIPSessionManager::Stop() {
  EventQueue* queue = nullptr;
  {
    // Puts happen under this lock, so none comes after the flag.
    critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::Stop");
    if (stopped_.exchange(1) != 0 && queue_ == nullptr) return;
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"Stopping session manager..."));
    queue = queue_;
  }
  // Outside the lock: the queue's end joins processors that may be waiting
  // for it. Records still queued come back through ProcessQueueEvent, which
  // frees them now that the manager is stopped.
  delete queue;
  // Events held back behind another one of their session never entered the queue, so deleting the
  // queue did not free them. They are collected under the lock and deleted after it.
  std::vector<SIPSessionEvent*> waiting;
  {
    critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::Stop");
    // Cleared only now that the processors are joined. Until then the stopped flag alone keeps
    // EnqueueSessionEvent and TakeNextOfSession from putting anything into the queue.
    queue_ = nullptr;
    for (auto& entry : waiting_)
      for (SIPSessionEvent* event : entry.second) waiting.push_back(event);
    waiting_.clear();
    waiting_count_ = 0;
  }
  for (SIPSessionEvent* event : waiting) delete event;
  DestroyListedSessions();
  CleanupPurgatory();
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"Session manager stopped"));
}

// Ends the sessions from a copy of the list, so Destroy runs without list_lock_. When Stop calls
// this, QueueForDestruction already returns early, so the sessions stay listed with the manager's
// reference until the destructor releases them.
void SIPSessionManager::DestroyListedSessions() {
  std::vector<SIPSession*> listed;
  {
    critical_watch_t::scoped hold(list_lock_, "SIPSessionManager::DestroyListedSessions");
    for (int32_t i = 0; i < slist_.count(); ++i) {
      SIPSession* session = slist_.at(i);
      if (session == nullptr)
        sip_core_log().log_error(log_tag_, u"DELETING NULL SESSION! INDEX(%d)", static_cast<int>(i));
      else
        listed.push_back(session);
    }
  }
  for (SIPSession* session : listed) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"DELETING SESSION %S by DESTRUCTOR from session list",
                                                     session->GetId()));
    session->Destroy(false);
  }
}

// The base manager cannot make client sessions. A derived manager that places calls must override
// this, or CreateClientSession returns null.
SIPSession* SIPSessionManager::OnCreateClientSession(const sip_profile_t&, const char*) {
  sip_core_log().log_error(log_tag_, u"OnCreateClientSession is not provided by this manager");
  return nullptr;
}

// The default is a plain SIPSession; a derived manager returns its own kind here. The new object's
// initial reference becomes the manager's, and null means the request is not accepted.
SIPSession* SIPSessionManager::OnCreateServerSession(SIPMessage& request) {
  if (IsStopped()) return nullptr;
  return new SIPSession(this, request);
}

// Returns a pointer the manager owns. A caller that keeps it past the end of the session has to
// take its own reference with AddRef.
SIPSession* SIPSessionManager::CreateClientSession(const sip_profile_t& profile, const char* call_id) {
  if (IsStopped()) return nullptr;
  SIPSession* session = OnCreateClientSession(profile, call_id);
  if (session == nullptr) return nullptr;
  critical_watch_t::scoped hold(list_lock_, "SIPSessionManager::CreateClientSession");
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"ADD SESSION %S TO LIST", session->GetId()));
  // Both lists are filled under one hold of list_lock_, so another thread finds the session by
  // Call-ID and by id, or by neither.
  slist_.add(session, session->GetCallId());
  rlist_.add(session, session->GetId());
  return session;
}

// Works like CreateClientSession, but the session is built from the request. The request is passed
// as non-const, so the factory may change it and the caller continues with the changed message.
SIPSession* SIPSessionManager::CreateServerSession(SIPMessage& request) {
  if (IsStopped()) return nullptr;
  SIPSession* session = OnCreateServerSession(request);
  if (session == nullptr) return nullptr;
  critical_watch_t::scoped hold(list_lock_, "SIPSessionManager::CreateServerSession");
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"ADD SESSION %S TO LIST", session->GetId()));
  slist_.add(session, session->GetCallId());
  rlist_.add(session, session->GetId());
  return session;
}

// Takes no reference, so the result is good only as long as something else keeps the session. Code
// that may run beside the purgatory should use HoldByCallId.
SIPSession* SIPSessionManager::FindByCallId(const char* call_id) {
  if (IsStopped() || call_id == nullptr || *call_id == '\0') return nullptr;
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"Find Session By CallId %S", call_id));
  critical_watch_t::scoped hold(list_lock_, "SIPSessionManager::FindByCallId");
  SIPSession* session = slist_.find(call_id);
  if (session != nullptr)
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"SESSION %S found", session->GetId()));
  else
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"SESSION NOT FOUND BY CALLID %S", call_id));
  return session;
}

SIPSession* SIPSessionManager::FindByRef(const char* id) {
  if (IsStopped() || id == nullptr || *id == '\0') return nullptr;
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"Find Session By Ref %S", id));
  critical_watch_t::scoped hold(list_lock_, "SIPSessionManager::FindByRef");
  SIPSession* session = rlist_.find(id);
  if (session != nullptr)
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"SESSION %S found", session->GetId()));
  else
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"SESSION NOT FOUND BY REF %S", id));
  return session;
}

// Looks up and takes a reference in one step; a non-null result must be given back with Release.
// The caller may use the session even if it is queued for destruction a moment later.
SIPSession* SIPSessionManager::HoldByCallId(const char* call_id) {
  if (IsStopped() || call_id == nullptr || *call_id == '\0') return nullptr;
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"Find Session By CallId %S", call_id));
  critical_watch_t::scoped hold(list_lock_, "SIPSessionManager::HoldByCallId");
  SIPSession* session = slist_.find(call_id);
  if (session != nullptr) {
    // Must happen while list_lock_ is held. A session still in the list still has the manager's
    // reference, since QueueForDestruction unlists it under this lock first, so the count cannot
    // reach zero before it is raised here.
    session->AddRef();
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"SESSION %S found", session->GetId()));
  } else {
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"SESSION NOT FOUND BY CALLID %S", call_id));
  }
  return session;
}

// The same contract as HoldByCallId, with the session's own id as key. Queued events use this one.
SIPSession* SIPSessionManager::HoldByRef(const char* id) {
  if (IsStopped() || id == nullptr || *id == '\0') return nullptr;
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"Find Session By Ref %S", id));
  critical_watch_t::scoped hold(list_lock_, "SIPSessionManager::HoldByRef");
  SIPSession* session = rlist_.find(id);
  if (session != nullptr) {
    session->AddRef();
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"SESSION %S found", session->GetId()));
  } else {
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"SESSION NOT FOUND BY REF %S", id));
  }
  return session;
}

int32_t SIPSessionManager::GetSessionCount() const {
  critical_watch_t::scoped hold(list_lock_, "SIPSessionManager::GetSessionCount");
  return slist_.count();
}

// Counts sessions that have ended but still carry the manager's reference, so they are no longer
// part of GetSessionCount.
int32_t SIPSessionManager::GetPurgatoryCount() const {
  critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::GetPurgatoryCount");
  return purgatory_.count;
}

int32_t SIPSessionManager::GetTimerCount() const {
  critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::GetTimerCount");
  return timers_.count;
}

// ------------------------------------------------------------ stack events

void SIPSessionManager::DispatchStackEvent(sip_stack_event_t* event) {
  if (IsStopped() || event == nullptr) return;
  // The reference is held for the whole of ProcessStackEvent, so a handler may end its own session
  // without the object vanishing under it. A null session is passed on as well, because a first
  // request has none yet.
  const held_session_t held{HoldByCallId(text_of(event->get_transaction_id().GetCallId()))};
  ProcessStackEvent(held.session, event);
}

void SIPSessionManager::ProcessStackEvent(SIPSession* session, sip_stack_event_t* event) {
  if (IsStopped() || event == nullptr) return;
  try {
    const TransactionId& id = event->get_transaction_id();
    const char* call_id = text_of(id.GetCallId());
    const char* method = text_of(id.GetMethod());
    const int32_t kind = event->get_kind();
    // Answered before the session check, since such an event is reported whether or not a session
    // matches its Call-ID.
    if (kind == SIP_STACK_EVENT_UNKNOWN_TRANSACTION) {
      HAL_LOG_IF(HAL_TRACE_ARRIVAL,
                 sip_core_log().log(log_tag_, u"EVENT UnknownTransaction for '%S' method %S", call_id, method));
      OnUnknownTransaction(*event);
      return;
    }
    // Only a message may arrive without a session, because it can open one. The other kinds call
    // straight into the session, and the switch below relies on the pointer having been checked
    // here.
    if (kind != SIP_STACK_EVENT_MESSAGE && session == nullptr) {
      sip_core_log().log_warning(log_tag_, u"NULL Session Event and event is not message type! ---> %S(%d)",
                                 sip_stack_event_kind_name(kind), static_cast<int>(kind));
      return;
    }
    switch (kind) {
      case SIP_STACK_EVENT_MESSAGE: {
        auto& message_event = static_cast<sip_event_message_t&>(*event);
        HAL_LOG_IF(HAL_TRACE_ARRIVAL,
                   sip_core_log().log(log_tag_, u"EVENT Inbound for '%S' %S", call_id,
                                      text_of(message_event.get_message().GetStartLineText())));
        OnIncomingSIPMessage(message_event, session);
        return;
      }
      case SIP_STACK_EVENT_TIMER: {
        auto& timer_event = static_cast<sip_event_timer_expires_t&>(*event);
        HAL_LOG_IF(HAL_TRACE_ARRIVAL,
                   sip_core_log().log(log_tag_, u"EVENT TimerExpire(%d) for '%S' method %S",
                                      static_cast<int>(timer_event.get_timer_type()), call_id, method));
        session->OnTransactionTimeout(timer_event);
        return;
      }
      case SIP_STACK_EVENT_TX:
        HAL_LOG_IF(HAL_TRACE_ARRIVAL,
                   sip_core_log().log(log_tag_, u"EVENT TransportWrite for '%S' method %S", call_id, method));
        session->OnMessageSent(static_cast<sip_event_tx_t&>(*event));
        return;
      case SIP_STACK_EVENT_TRANSPORT_FAULT:
        HAL_LOG_IF(HAL_TRACE_ARRIVAL,
                   sip_core_log().log(log_tag_, u"EVENT TransportError for '%S' method %S", call_id, method));
        session->OnTransportError(SIP_STACK_EVENT_TRANSPORT_FAULT);
        return;
      case SIP_STACK_EVENT_DNS_FAILOVER:
        HAL_LOG_IF(HAL_TRACE_ARRIVAL,
                   sip_core_log().log(log_tag_, u"EVENT DNSFailOver for '%S' method %S", call_id, method));
        session->OnDNSFailOver(*event);
        return;
      default:
        HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"Unusable EVENT '%S' callid %S method %S",
                                                         sip_stack_event_kind_name(kind), call_id, method));
        return;
    }
  } catch (const Exception& e) {
    // A handler that throws costs only its own event: the failure is logged and reported, and the
    // thread that delivered the event goes on.
    sip_core_log().log_error(log_tag_, u"Process Stack Event failed with exception: %s", e.text());
    Exception::Notify("SIPSessionManager",
                      "void SIPSessionManager::ProcessStackEvent(SIPSession*, sip_stack_event_t*)", e);
  }
}

// Offers the message to its session, creates a session for a new request, or treats it as
// orphaned. An invalid message is dropped without an answer.
void SIPSessionManager::OnIncomingSIPMessage(const sip_event_message_t& event, SIPSession* session) {
  if (IsStopped()) return;
  SIPMessage message(event.get_message());
  if (!message.IsValid(TRUE)) return;
  // Kept for the trace lines below: the start line is built afresh each time.
  const PString start_line = message.GetStartLineText();
  const char* line = text_of(start_line);
  if (session != nullptr) {
    if (session->IsAlive()) {
      // True means the session has taken the message. A session that declines it, or is no longer
      // alive, leads to OnOrphanedMessage, and no second session is created under the same
      // Call-ID.
      if (session->OnIncomingSIPMessage(event)) return;
      HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"MESSAGE ARRIVAL ---> Session %S declined message %S",
                                                       session->GetId(), line));
    } else {
      HAL_LOG_IF(HAL_TRACE_ARRIVAL,
                 sip_core_log().log(log_tag_, u"MESSAGE ARRIVAL ---> Session %S stopped. try to create New for %S",
                                    session->GetId(), line));
    }
    OnOrphanedMessage(message, 404);
    return;
  }
  if (message.IsRequest()) {
    // Neither method opens a session here. Without one, an OPTIONS is answered with 404, while
    // OnOrphanedMessage lets an ACK pass without an answer.
    if (message.IsMethod("ACK") || message.IsMethod("OPTIONS")) {
      OnOrphanedMessage(message, 404);
      return;
    }
    SIPSession* created = CreateServerSession(message);
    if (created != nullptr) {
      // Built from the local copy and not from the incoming event, so the session sees whatever
      // the factory changed in the request. The transaction id stays that of the original event.
      sip_event_message_t fresh(message, event.get_transaction_id());
      created->OnIncomingSIPMessage(fresh);
      return;
    }
    HAL_LOG_IF(HAL_TRACE_ARRIVAL,
               sip_core_log().log(log_tag_, u"MESSAGE ARRIVAL ---> No Session available to handle %S", line));
    OnOrphanedMessage(message, 404);
    return;
  }
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"MESSAGE ARRIVAL ---> Received a response for deleted session '%S'",
                                text_of(message.GetCallId())));
  OnOrphanedMessage(message, 404);
}

void SIPSessionManager::OnUnknownTransaction(const sip_stack_event_t& event) {
  if (IsStopped()) return;
  sip_core_log().log_warning(log_tag_, u"ON UNHANDLED TRANSACTION %S", sip_stack_event_kind_name(event.get_kind()));
}

// Logs the message and, for a request that expects an answer, sends a response with the given code
// outside any session. ProcessQueueEvent also ends here when an event's session is gone.
void SIPSessionManager::OnOrphanedMessage(const SIPMessage& message, int code) {
  if (IsStopped()) return;
  sip_core_log().log_warning(log_tag_, u"ON ORPHANED REQUEST %S", text_of(message.GetStartLineText()));
  // No peer waits for an answer to an ACK, nor to a response.
  if (!message.IsRequest() || message.IsMethod("ACK") || owner_ == nullptr) return;
  SIPMessage response;
  message.CreateResponse(response, static_cast<unsigned short>(code), PString());
  // Only needed for the call: nothing in this function keeps it to follow the transaction.
  TransactionId id;
  owner_->SendMessage(response, id);
}

int SIPSessionManager::SendMessage(const SIPMessage& message, SIPSession*) {
  if (owner_ == nullptr) return 0;
  TransactionId id;
  return owner_->SendMessage(message, id);
}

// ------------------------------------------------------------ session events

void SIPSessionManager::EnqueueSessionEvent(SIPSession* session, SIPSessionEvent* event) {
  if (event == nullptr) return;
  {
    critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::EnqueueSessionEvent");
    if (!IsStopped() && queue_ != nullptr && session != nullptr && session->IsAlive()) {
      HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"Enqueue session event %p for session %S",
                                                       static_cast<void*>(event), session->GetId()));
      // Behind an event of the same session that is still out: several
      // processors must not run one session's events out of their order.
      auto out = waiting_.find(event->session_id);
      if (out != waiting_.end()) {
        // The limit applies to the held-back events of all sessions together, not to each session
        // alone.
        if (waiting_count_ < static_cast<size_t>(EventQueue::EVENT_LIMIT)) {
          out->second.push_back(event);
          ++waiting_count_;
          return;
        }
      } else if (queue_->Put(event)) {
        // The processor may already be running this event, but TakeNextOfSession needs
        // manager_lock_, which is held here, so it cannot look for the entry before it exists.
        waiting_.emplace(event->session_id, std::deque<SIPSessionEvent*>());
        return;
      }
      sip_core_log().log_warning(log_tag_, u"Enqueue session event %p refused: queue full", static_cast<void*>(event));
      delete event;
      return;
    }
  }
  HAL_LOG_IF(HAL_TRACE_EVENT, sip_core_log().log_event(log_tag_, u"session event %p filtered by dead session %p",
                                                       static_cast<void*>(event), static_cast<void*>(session)));
  delete event;
}

// Called when an event of the session has been handled. It moves the next one into the queue, or
// removes the entry so that a later event goes to the queue directly. A returned event was not
// queued and belongs to the caller.
SIPSessionEvent* SIPSessionManager::TakeNextOfSession(const char* session_id) {
  critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::TakeNextOfSession");
  auto out = waiting_.find(session_id);
  if (out == waiting_.end()) return nullptr;
  if (out->second.empty() || IsStopped() || queue_ == nullptr) {
    // Once stopped, Stop frees what still waits.
    if (out->second.empty()) waiting_.erase(out);
    return nullptr;
  }
  SIPSessionEvent* next = out->second.front();
  // The entry stays even when its deque becomes empty, because the event just taken is still out.
  // Erasing it now would let a new event overtake that one on another processor.
  out->second.pop_front();
  --waiting_count_;
  // At the tail, so other sessions' events are not held up behind this one.
  if (queue_->Put(next)) return nullptr;
  // The queue had no room. The processor runs the event itself, as nothing else would pick it up
  // and the session's remaining events would stay behind it.
  return next;
}

// Runs one record, then any follower that could not be put back into the queue, in a loop and not
// by recursion.
void SIPSessionManager::ProcessQueueEvent(EventQueue*, void* item) {
  auto* record = static_cast<SIPSessionEvent*>(item);
  while (record != nullptr) {
    // Only this manager's queue calls here; once stopped, what is left is
    // freed undelivered.
    if (IsStopped()) {
      delete record;
      return;
    }
    // Looked up again at delivery, as the session may have ended since the event was queued. The
    // reference lasts for one pass of the loop.
    const held_session_t held{HoldByRef(record->session_id)};
    SIPSession* session = held.session;
    HAL_LOG_IF(HAL_TRACE_EVENT, sip_core_log().log_event(log_tag_, u"Dequeue session event %p %S",
                                                         static_cast<void*>(record),
                                                         text_of(record->message.GetStartLineText())));
    if (session != nullptr && session->IsAlive())
      session->OnSessionEvent(record->event, record->message);
    else
      OnOrphanedMessage(record->message, 404);
    HAL_LOG_IF(HAL_TRACE_EVENT,
               sip_core_log().log_event(log_tag_, u"Session event %p handled", static_cast<void*>(record)));
    // Asked only after the handler has returned, which is what keeps one session's events in
    // order. The record is deleted afterwards because its session_id is the key for this call.
    SIPSessionEvent* next = TakeNextOfSession(record->session_id);
    delete record;
    record = next;
  }
}

// ------------------------------------------------------------ timers

int32_t SIPSessionManager::FindTimer(SIPSession* session, uint32_t id) const {
  auto found = timer_slots_.find(session);
  if (found == timer_slots_.end()) return -1;
  for (const timer_slot_t& slot : found->second)
    if (slot.id == id) return slot.index;
  return -1;
}

// Removes one timer without shifting the rest, and keeps timers_ and timer_slots_ in step. The
// caller holds manager_lock_ and passes a valid index.
void SIPSessionManager::RemoveTimerAt(int32_t index) {
  const SESSION_TIMER gone = timers_[index];
  auto own = timer_slots_.find(gone.session);
  if (own != timer_slots_.end()) {
    std::vector<timer_slot_t>& slots = own->second;
    for (size_t k = 0; k < slots.size(); ++k) {
      if (slots[k].id != gone.id) continue;
      // The order of a session's slots carries no meaning, so the last slot fills the gap.
      slots[k] = slots.back();
      slots.pop_back();
      break;
    }
    if (slots.empty()) timer_slots_.erase(own);
  }
  // The last timer takes the freed place.
  const int32_t last = timers_.count - 1;
  // With four timers and index 1 removed, the timer at 3 is copied to 1, its slot is changed from
  // 3 to 1, and place 3 is dropped. Without the slot change FindTimer would return an index that
  // is no longer that timer's.
  if (index != last) {
    timers_[index] = timers_[last];
    for (timer_slot_t& slot : timer_slots_[timers_[index].session])
      if (slot.id == timers_[index].id) slot.index = index;
  }
  timers_.remove(last);
}

// A session has at most one timer per id. Starting an id that is already running restarts it from
// now with the new period and mode, and lifts a suspension.
void SIPSessionManager::StartSessionTimer(SIPSession* session, uint32_t id, uint32_t period_ms, bool single) {
  critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::StartSessionTimer");
  const uint32_t now = hal::timer_t::get_ticks();
  const int32_t i = FindTimer(session, id);
  if (i >= 0) {
    SESSION_TIMER& t = timers_[i];
    t.start = now;
    t.period = period_ms;
    t.single = single ? 1 : 0;
    t.suspended = 0;
    HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
               sip_core_log().log(log_tag_, u"Update session timer (%d) for session %S start:%u period:%u single:%S",
                                  static_cast<int>(id), session->GetId(), now, period_ms, single ? "true" : "false"));
    return;
  }
  const int32_t index =
      timers_.append(SESSION_TIMER{session, now, period_ms, id, static_cast<uint8_t>(single ? 1 : 0), 0});
  // Records where the timer sits, so that FindTimer need not scan the timers of all sessions.
  timer_slots_[session].push_back(timer_slot_t{id, index});
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
             sip_core_log().log(log_tag_, u"Add session timer (%d) for session %S start:%u period:%u single:%S",
                                static_cast<int>(id), session->GetId(), now, period_ms, single ? "true" : "false"));
}

// Changes a running timer and ignores an unknown id, where StartSessionTimer would add one. The
// call below takes manager_lock_ a second time on the same thread, so the lock must allow
// re-entry.
void SIPSessionManager::UpdateSessionTimer(SIPSession* session, uint32_t id, uint32_t period_ms, bool single) {
  critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::UpdateSessionTimer");
  if (FindTimer(session, id) >= 0) StartSessionTimer(session, id, period_ms, single);
}

// The id -1 removes all timers of the session. Any other id removes that one, and an id that is
// not running is ignored.
void SIPSessionManager::StopSessionTimer(SIPSession* session, int id) {
  critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::StopSessionTimer");
  if (id == -1) {
    auto own = timer_slots_.find(session);
    while (own != timer_slots_.end()) {
      RemoveTimerAt(own->second.back().index);
      // Looked up afresh each time, because RemoveTimerAt erases the session's entry along with
      // its last slot and the old iterator would then be invalid.
      own = timer_slots_.find(session);
    }
    HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
               sip_core_log().log(log_tag_, u"Session all timers for %d session %S removed", -1, session->GetId()));
    return;
  }
  const int32_t i = FindTimer(session, static_cast<uint32_t>(id));
  if (i < 0) return;
  HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(log_tag_, u"Session timer (%d) for %d session %S removed", id,
                                                      static_cast<int>(i), session->GetId()));
  RemoveTimerAt(i);
}

// Works in two phases: collect the due timers under manager_lock_, then call the handlers without
// it.
void SIPSessionManager::CheckSessionTimers(uint32_t now) {
  struct due_t {
    SIPSession* session;
    int id;
  };
  std::vector<due_t> due;
  try {
    critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::CheckSessionTimers");
    for (int32_t i = timers_.count - 1; i >= 0; --i) {
      SESSION_TIMER& t = timers_[i];
      // The signed difference survives the wrap of the 32-bit tick. A start of 4294967280 with
      // period 100 is due at 84; at 85 the result is 1 and the timer fires, at 84 it is 0 and does
      // not. A timer started after now was read gives a negative value and is left alone.
      const int32_t late = static_cast<int32_t>(now - (t.start + t.period));
      if (late <= 0) continue;
      // A copy, because RemoveTimerAt may put another timer into the place that t refers to.
      const SESSION_TIMER fired = t;
      HAL_LOG_IF(HAL_TRACE_SIP_TIMERS,
                 sip_core_log().log(log_tag_,
                                    u"Session timer (%d) for session %S signaled. current:%u start:%u period:%u diff:%u ms",
                                    static_cast<int>(fired.id), fired.session->GetId(), now, fired.start, fired.period,
                                    now - fired.start));
      if (fired.single) {
        HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(log_tag_, u"Session timer (%d) for %d session %S removed",
                                                            static_cast<int>(fired.id), static_cast<int>(i),
                                                            fired.session->GetId()));
        // Walking down, so the entry that moves into i was seen already.
        RemoveTimerAt(i);
      } else {
        // The next period counts from this check and not from the exact due time, so several
        // missed periods lead to one call, not a burst.
        t.start = now;
      }
      // A suspended timer still runs: it is restarted or, if single, removed, but its handler is
      // not called.
      if (!fired.suspended) due.push_back(due_t{fired.session, static_cast<int>(fired.id)});
    }
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"CheckSessionTimers failed with exception %s", e.text());
  }
  // The handlers run without the manager lock: they may destroy their
  // session, whose destroy lock comes before this one.
  for (const due_t& d : due) {
    if (d.session->IsDestroyed()) continue;  // its timers went with it
    // Each handler has its own catch, so one that fails does not keep the other due timers from
    // being served.
    try {
      d.session->OnManagerTimer(d.id);
    } catch (const Exception& e) {
      sip_core_log().log_error(log_tag_, u"Calling session timer handler(%p) failed with exception %s",
                               static_cast<void*>(d.session), e.text());
    }
  }
  if (!due.empty()) HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"Session timers checked"));
}

// ------------------------------------------------------------ purgatory

void SIPSessionManager::QueueForDestruction(const char* call_id) {
  if (IsStopped()) return;
  const char* key = call_id != nullptr ? call_id : "";
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"QUEUE FOR DESTRUCTION BY CALL-ID '%S'", key));
  SIPSession* session = nullptr;
  {
    critical_watch_t::scoped hold(list_lock_, "SIPSessionManager::QueueForDestruction");
    session = slist_.remove(key);
    if (session != nullptr) {
      HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"QueueForDestruction ----> session %S found by callid '%S'",
                                                       session->GetId(), key));
      // Set before AddToPurgatory makes the session visible to CheckPurgatory, which decides by
      // these fields.
      session->ready_to_destroy = 0;
      session->queued_tick = hal::timer_t::get_ticks();
      // Taken out in the same hold of list_lock_, so events still queued under this id no longer
      // find the session and are treated as orphaned.
      rlist_.remove(session->GetId());
      HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"QueueForDestruction ----> Session '%S' QUEUED FOR DESTRUCTION", key));
    } else {
      sip_core_log().log_warning(log_tag_, u"QueueForDestruction ----> Session '%S' NOT FOUND!", key);
    }
  }
  // Done after list_lock_ is released, so that lock and manager_lock_ are not nested here.
  if (session != nullptr) AddToPurgatory(session);
}

void SIPSessionManager::AddToPurgatory(SIPSession* session) {
  critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::AddToPurgatory");
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"Add %S to purgatory...", session->GetId()));
  purgatory_.append(session);
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"%S added to purgatory", session->GetId()));
}

// Takes a session through two stages in separate ticks: one marks it ready, a later one removes it
// and lets go of it.
void SIPSessionManager::CheckPurgatory(uint32_t now) {
  std::vector<SIPSession*> finished;
  {
    critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::CheckPurgatory");
    // Walks downwards, so removing entry i does not disturb the entries still to be visited.
    for (int32_t i = purgatory_.count - 1; i >= 0; --i) {
      SIPSession* session = purgatory_[i];
      if (session == nullptr) continue;
      if (!session->ready_to_destroy) {
        if (now - session->queued_tick > PURGATORY_STEP_MS) {
          session->ready_tick = now;
          session->ready_to_destroy = 1;
          HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(log_tag_, u"TIMER -> ReadyToDestroy %S", session->GetId()));
        }
      } else if (now - session->ready_tick > PURGATORY_STEP_MS) {
        purgatory_.remove(i);
        finished.push_back(session);
      }
    }
  }
  for (SIPSession* session : finished) {
    HAL_LOG_IF(HAL_TRACE_SIP_TIMERS, sip_core_log().log(log_tag_, u"TIMER -> DestroySession %S", session->GetId()));
    // The session's last notice from the manager, given while the manager's reference still keeps
    // it. Both calls run outside manager_lock_, as Release may delete the session and run its
    // destructor.
    session->OnDestroySession();
    session->Release();
  }
}

// Empties the purgatory at once, whatever stage each session has reached. Unlike CheckPurgatory it
// only drops the reference and does not call OnDestroySession.
void SIPSessionManager::CleanupPurgatory() {
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"cleanup purgatory..."));
  std::vector<SIPSession*> all;
  {
    critical_watch_t::scoped hold(manager_lock_, "SIPSessionManager::CleanupPurgatory");
    for (int32_t i = 0; i < purgatory_.count; ++i)
      if (purgatory_[i] != nullptr) all.push_back(purgatory_[i]);
    purgatory_.set_size(0);
  }
  for (SIPSession* session : all) {
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               sip_core_log().log(log_tag_, u"DELETING SESSION %S by STOP from purgatory", session->GetId()));
    // Deletes the session unless another holder, such as a call leg, still has a reference; the
    // object then lives until that holder lets go.
    session->Release();
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"purgatory cleaned"));
}
