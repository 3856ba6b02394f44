// SIPTransactionStage: the worker threads that run the transactions.
//
// The stage ring is one first-in first-out queue for all workers with one
// entry per queued event; any idle worker takes the next entry and lets that
// transaction process its oldest event under "trans". One transaction may
// stand in the ring several times and be taken by several workers at once:
// they take turns on "trans", so its events still run one at a time and in
// order. Finished transactions wait on the cleaner list; every 500 ms a
// deferred call destroys those no worker holds an entry of.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "arraytemplate"
#include "critical_watch.h"
#include "hal_async.h"
#include "hal_sync.h"
#include "hal_thread.h"
#include "hal_timer.h"

class SIPTransaction;
class SIPTransactionStage;

// One worker thread of the stage.
class SIPTransactionWorker : public thread_interface_t {
 public:
  explicit SIPTransactionWorker(SIPTransactionStage* stage);
  // Joins the thread.
  ~SIPTransactionWorker() override;
  SIPTransactionWorker(const SIPTransactionWorker&) = delete;
  SIPTransactionWorker& operator=(const SIPTransactionWorker&) = delete;

  bool Start();
  // Waits for the thread to end; the stage wakes it first.
  void Join();
  bool IsStarted() const { return thread_.is_running(); }

  // The worker's loop: takes entries until the stage hands it none.
  void ProcessTransaction();
  void thread_run(thread_t* thread) override;

 private:
  SIPTransactionStage* const stage_;
  thread_t thread_;
};

class SIPTransactionStage : public timer_event_handler_t, public async_call_target_t {
 public:
  static constexpr int32_t MIN_WORKERS = 2;
  static constexpr int32_t MAX_WORKERS = 16;
  static constexpr uint32_t CLEANER_PERIOD_MS = 500;
  static constexpr int CLEANER_TIMER_ID = 0;

  // Clamps the count to 2..16; starts nothing.
  explicit SIPTransactionStage(int32_t workers);
  // Stops the stage, disarms the cleaner timer and drops a queued cleaner
  // call (waiting for a running one) before anything is freed.
  ~SIPTransactionStage() override;
  SIPTransactionStage(const SIPTransactionStage&) = delete;
  SIPTransactionStage& operator=(const SIPTransactionStage&) = delete;

  // Starts the workers and the cleaner timer; true (also when no thread
  // could start).
  bool Start();
  // Wakes and joins every worker, then clears the started flag, so a Final
  // event running meanwhile still reaches the cleaner list; then destroys
  // every transaction on that list, whatever its queued count. Entries left
  // in the ring are dropped unprocessed. Nothing when not started.
  void Stop();

  // One stage entry for the transaction; false (with a warning) when the
  // stage is not started or is stopping.
  bool EnqueueTransaction(SIPTransaction* transaction);
  // For the workers: waits for an entry; null once the stage stops.
  SIPTransaction* DequeueTransaction();
  // Puts a transaction that ran its Final event on the cleaner list; a
  // warning, and nothing else, when the stage is not started.
  void TerminateTransaction(SIPTransaction* transaction);

  // The 500 ms cleaner tick: posts the cleaner run to g_async_caller.
  void timer_elapsed_event(hal::timer_t* timer, int id) override;
  const char16_t* async_get_name() override;
  // Runs the cleaner, whatever the code.
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;
  // Destroys every transaction on the cleaner list whose queued count is 0.
  void RunCleaner();

  // Waits until every stage entry queued so far, and every one they queue
  // in turn, has been processed. Not from a worker.
  void WaitIdle();
  // The same with a limit; false when it passed first.
  bool WaitIdle(uint32_t timeout_ms);

  bool IsStarted() const { return started_.load(std::memory_order_acquire) != 0; }
  // From the start of Stop until the next Start.
  bool IsStopping() const { return stopping_.load(std::memory_order_acquire) != 0; }
  int32_t GetWorkerCount() const { return workerCount_; }
  int32_t GetStartedWorkerCount() const;
  // Entries in the ring, not yet taken.
  int32_t GetQueuedCount() const;
  // Entries queued or being run, without a lock: cheap enough to ask for
  // every received message.
  int64_t GetPendingCount() const { return pending_.load(std::memory_order_relaxed); }
  int32_t GetCleanerCount() const;

 private:
  friend class SIPTransactionWorker;

  // A worker finished the entry it took.
  void EntryDone(SIPTransaction* transaction);
  void AddPending(int32_t delta);

  std::atomic<int32_t> started_{0};
  std::atomic<int32_t> stopping_{0};
  semaphore_t semaphore_;
  mutable critical_watch_t queueLock_;  // "stage-que-lock": the ring and the workers
  ring_array_t<SIPTransaction*> ring_;
  array_t<SIPTransactionWorker*> workers_;
  mutable critical_watch_t cleanLock_;  // "stage-clean-lock"
  array_t<SIPTransaction*> cleaner_;
  const int32_t workerCount_;

  // Entries queued and not yet finished, for WaitIdle. A leaf lock.
  std::mutex idleMutex_;
  std::condition_variable idleCv_;
  std::atomic<int64_t> pending_{0};
  std::atomic<int32_t> posting_{0};  // enqueues between their push and their post
  std::mutex stopMutex_;  // one Stop at a time
};
