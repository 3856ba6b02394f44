// The module's generic work queue: a bounded first-in first-out queue of
// opaque event pointers, served by a fixed number of processor threads that
// hand each event to the queue's owner. Ownership of an event passes with it:
// to the queue when Put succeeds, to the handler when it is delivered.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>

#include "arraytemplate"
#include "hal_sync.h"

class EventQueue;

// Implemented by the queue's owner.
class IEventQueueHandler {
 public:
  virtual ~IEventQueueHandler() = default;
  // Called on a processor thread, without the queue's lock, for every event
  // taken; the handler owns the event from then on. The destructor of the
  // queue may call it on the destroying thread as well (see ~EventQueue).
  virtual void ProcessQueueEvent(EventQueue* queue, void* event) = 0;
};

// One thread of a queue.
class QueueProcessor {
 public:
  explicit QueueProcessor(EventQueue* queue);
  // Stops (joins) the thread.
  ~QueueProcessor();
  QueueProcessor(const QueueProcessor&) = delete;
  QueueProcessor& operator=(const QueueProcessor&) = delete;

  // Starts the thread when none exists; true when a thread exists.
  bool Start();
  // Waits for the thread to end; the queue's destructor wakes it first.
  void Stop();
  // The thread body: takes events until it receives a null one.
  void Process();

  bool IsStarted() const { return thread_.joinable(); }

 private:
  static void ThreadEntry(QueueProcessor* processor);

  std::thread thread_;  // not joinable until started, and again after the stop
  EventQueue* const queue_;
};

class EventQueue {
 public:
  static constexpr int32_t EVENT_LIMIT = 65536;
  static constexpr size_t NAME_SIZE = 64;

  // Starts the processors at once; a count below 1 makes none. A null or
  // empty name gives "event-queue"; longer names are cut to 63 characters.
  EventQueue(IEventQueueHandler* handler, int processors, const char* name = nullptr);
  // Wakes every processor once: each takes the events still queued before
  // its wake-up and ends; then joins them all. Events left in the ring after
  // that (a queue without a running processor, or a late Put) are handed to
  // the handler on the destroying thread, so none is lost or leaked. The
  // owner stops putting events first and must not destroy the queue from
  // one of its processors.
  virtual ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // True when queued; false when EVENT_LIMIT events are queued already, and
  // the event then stays with the caller.
  bool Put(void* event);
  // Waits until an event is queued (or a wake-up is given) and takes the
  // oldest; null when the ring is empty after the wait.
  void* Get();

  const char* GetName() const { return name_; }
  IEventQueueHandler* GetHandler() const { return handler_; }
  // Events queued and not yet taken.
  int32_t GetCount() const;
  // Processors whose thread runs (or ran and was not yet stopped).
  int32_t GetStartedProcessorCount() const;

 private:
  friend class QueueProcessor;

  // Hands one event to the handler; a platform exception is logged and
  // reported, and the caller goes on.
  void Deliver(void* event);

  array_t<QueueProcessor*> processors_;  // owned
  IEventQueueHandler* const handler_;
  ring_array_t<void*> events_;
  semaphore_t semaphore_;  // one unit per queued event, plus the destructor's wake-ups
  mutable std::recursive_mutex lock_;  // guards events_
  const int32_t limit_;
  char name_[NAME_SIZE];
};
