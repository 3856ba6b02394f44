/*
 * Passes queued pointers from the callers of Put to the handler on processor threads. Put pushes
 * under lock_ and posts one semaphore unit; each processor loops in Process, where Get waits for a
 * unit and pops the oldest event and Deliver calls the handler. A null from Get ends the loop, and
 * the destructor brings this about by posting one extra unit per processor before it joins them.
 */
#include "event_queue.h"

#include <cstring>
#include <system_error>

#include "hal_exception.h"
#include "hal_thread.h"
#include "hal_trace.h"
#include "stack_logs.h"

namespace {

const char16_t* const EQ_TAG = u"EQ";
const char* const DEFAULT_NAME = "event-queue";

}  // namespace

// ---------------------------------------------------------------- processor

QueueProcessor::QueueProcessor(EventQueue* queue) : queue_(queue) {}

QueueProcessor::~QueueProcessor() { Stop(); }

bool QueueProcessor::Start() {
  if (thread_.joinable()) return true;
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(EQ_TAG, u"%S : starting...", queue_->GetName()));
  // The std::thread constructor reports failure by throwing, which is turned into a false result
  // here.
  try {
    thread_ = std::thread(ThreadEntry, this);
  } catch (const std::system_error& e) {
    sip_core_log().log_error(EQ_TAG, u"%S : Start failed. CreateThread returns %d", queue_->GetName(),
                             e.code().value());
  }
  return thread_.joinable();
}

void QueueProcessor::ThreadEntry(QueueProcessor* processor) {
  set_thread_name(processor->queue_->GetName());
  SEHException::StartHandling();
  try {
    processor->Process();
  } catch (const std::exception& e) {
    // Only the platform's exceptions are survivable per event; anything else
    // ends this processor without taking the process down.
    Exception::Notify("EventQueue.cpp", "void __thiscall QueueProcessor::Process(void)", e);
  } catch (...) {
    Exception::Notify("EventQueue.cpp", "void __thiscall QueueProcessor::Process(void)", processor);
  }
  SEHException::StopHandling();
}

void QueueProcessor::Process() {
  const char* name = queue_->GetName();
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(EQ_TAG, u"%S : started", name));
  for (;;) {
    void* event = queue_->Get();
    // A null pointer passed to Put looks the same as the destructor's wake-up and ends the
    // processor that takes it.
    if (!event) {
      HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(EQ_TAG, u"%S : NULL event received ----> break loop!", name));
      break;
    }
    queue_->Deliver(event);
  }
}

void QueueProcessor::Stop() {
  if (!thread_.joinable()) return;
  const char* name = queue_->GetName();
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(EQ_TAG, u"%S : stopping...", name));
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // a thread never joins itself
  else
    thread_.join();
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(EQ_TAG, u"%S : stopped", name));
}

// -------------------------------------------------------------------- queue

EventQueue::EventQueue(IEventQueueHandler* handler, int processors, const char* name)
    : handler_(handler), semaphore_(0, semaphore_t::DEFAULT_MAXIMUM), limit_(EVENT_LIMIT) {
  // The name must be complete before the loop below, as the new threads read it at once.
  const char* source = (name && *name) ? name : DEFAULT_NAME;
  std::strncpy(name_, source, NAME_SIZE - 1);
  name_[NAME_SIZE - 1] = '\0';

  for (int i = 0; i < processors; ++i) {
    QueueProcessor* processor = new QueueProcessor(this);
    processors_.append(processor);
    processor->Start();
  }
}

EventQueue::~EventQueue() {
  // Each wake-up stands behind the events already counted, so every
  // processor takes what is queued before it receives its null.
  if (processors_.count > 0) semaphore_.post(static_cast<uint32_t>(processors_.count));
  // With 3 events queued and 2 processors the semaphore stands at 5 units: three Gets take events,
  // the last two find the ring empty and end one processor each.
  for (int32_t i = 0; i < processors_.count; ++i) {
    processors_[i]->Stop();
    delete processors_[i];
  }
  processors_.set_size(0);

  for (;;) {
    void* event = nullptr;
    {
      std::scoped_lock guard(lock_);
      if (events_.count == 0) break;
      event = events_.pop();
    }
    Deliver(event);
  }
}

bool EventQueue::Put(void* event) {
  std::scoped_lock guard(lock_);
  if (events_.count >= limit_) return false;
  // Push and post share one hold of the lock, so a unit never exists without its event.
  events_.push(event);
  semaphore_.post();
  return true;
}

void* EventQueue::Get() {
  // Waits before locking; holding lock_ here would keep Put from ever adding the event waited for.
  semaphore_.wait(HAL_WAIT_INFINITE);
  std::scoped_lock guard(lock_);
  if (events_.count == 0) return nullptr;
  return events_.pop();
}

int32_t EventQueue::GetCount() const {
  std::scoped_lock guard(lock_);
  return events_.count;
}

int32_t EventQueue::GetStartedProcessorCount() const {
  int32_t started = 0;
  // Needs no lock, since processors_ changes only in the constructor and destructor.
  for (int32_t i = 0; i < processors_.count; ++i)
    if (processors_[i]->IsStarted()) ++started;
  return started;
}

void EventQueue::Deliver(void* event) {
  try {
    // Other exception types pass through and end the calling processor in ThreadEntry.
    handler_->ProcessQueueEvent(this, event);
  } catch (const Exception& e) {
    sip_core_log().log_error(EQ_TAG, u"%S : Processor catches exception: %s", name_, e.text());
    Exception::Notify("EventQueue.cpp", "void __thiscall QueueProcessor::Process(void)", e);
  }
}
