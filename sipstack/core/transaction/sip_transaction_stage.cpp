#include "sip_transaction_stage.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "hal_exception.h"
#include "hal_trace.h"
#include "sip_transaction.h"
#include "stack_logs.h"

namespace {

const char16_t* const STAGE_TAG = u"TRANSM";
const char* const WORKER_THREAD_NAME = "trans-worker";

int32_t clamp_workers(int32_t n) {
  if (n < SIPTransactionStage::MIN_WORKERS) return SIPTransactionStage::MIN_WORKERS;
  if (n > SIPTransactionStage::MAX_WORKERS) return SIPTransactionStage::MAX_WORKERS;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- worker

SIPTransactionWorker::SIPTransactionWorker(SIPTransactionStage* stage)
    : stage_(stage), thread_(WORKER_THREAD_NAME) {}

SIPTransactionWorker::~SIPTransactionWorker() { Join(); }

bool SIPTransactionWorker::Start() { return thread_.start(this); }

void SIPTransactionWorker::Join() { thread_.stop(); }

void SIPTransactionWorker::thread_run(thread_t*) { ProcessTransaction(); }

void SIPTransactionWorker::ProcessTransaction() {
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(STAGE_TAG, u"Stage : Worker Thread Started"));
  SIPTransaction* transaction = nullptr;
  try {
    while ((transaction = stage_->DequeueTransaction()) != nullptr) {
      transaction->ProcessEvents();
      stage_->EntryDone(transaction);
      transaction = nullptr;
    }
  } catch (const Exception& e) {
    sip_core_log().log_error(STAGE_TAG, u"Stage : Transaction worker failed with exception : %s", e.text());
    Exception::Notify("SIPTransactionStage.cpp", "void SIPTransactionWorker::ProcessTransaction(void)", e);
    // The entry taken still counts as finished, or the cleaner would keep
    // the transaction for ever and WaitIdle would never return.
    if (transaction) stage_->EntryDone(transaction);
  }
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(STAGE_TAG, u"Stage : Worker Thread Stopped"));
}

// ----------------------------------------------------------------- stage

SIPTransactionStage::SIPTransactionStage(int32_t workers)
    : queueLock_("stage-que-lock"), cleanLock_("stage-clean-lock"), workerCount_(clamp_workers(workers)) {
  for (int32_t i = 0; i < workerCount_; ++i) workers_.append(new SIPTransactionWorker(this));
}

SIPTransactionStage::~SIPTransactionStage() {
  Stop();
  // A cleaner call may still be armed or queued even when the stage never
  // started or was stopped before: nothing of it may outlive the stage.
  hal::timer_t::stop_timer(this, CLEANER_TIMER_ID);
  g_async_caller.cancel(this);
  for (int32_t i = 0; i < workers_.count; ++i) delete workers_.data[i];
  workers_.set_size(0);
}

bool SIPTransactionStage::Start() {
  if (IsStarted()) return true;
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(STAGE_TAG, u"Stage : start..."));
  int32_t running = 0;
  {
    critical_guard_t guard(queueLock_, "bool SIPTransactionStage::Start(void)");
    if (workers_.count == 0)
      for (int32_t i = 0; i < workerCount_; ++i) workers_.append(new SIPTransactionWorker(this));
    stopping_.store(0, std::memory_order_release);
    // Set before the threads run, so that their first dequeue sees it.
    started_.store(1, std::memory_order_release);
    for (int32_t i = 0; i < workers_.count; ++i) {
      if (workers_.data[i]->Start())
        ++running;
      else
        sip_core_log().log_warning(STAGE_TAG, u"Stage : processor failed : CreateThread failed with error %d", errno);
    }
  }
  if (running > 0) hal::timer_t::set_timer(this, CLEANER_TIMER_ID, CLEANER_PERIOD_MS, true);
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(STAGE_TAG, u"Stage : started"));
  return true;
}

void SIPTransactionStage::Stop() {
  std::lock_guard<std::mutex> once(stopMutex_);
  if (!IsStarted()) return;
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(STAGE_TAG, u"Stage : stopping..."));
  // No cleaner run from here on: the list is destroyed below.
  hal::timer_t::stop_timer(this, CLEANER_TIMER_ID);
  g_async_caller.cancel(this);

  stopping_.store(1, std::memory_order_release);
  semaphore_.post(static_cast<uint32_t>(workerCount_));
  for (int32_t i = 0; i < workers_.count; ++i) workers_.data[i]->Join();
  // Only now: a worker that was running a Final event has put its
  // transaction on the cleaner list.
  started_.store(0, std::memory_order_release);

  int32_t dropped = 0;
  {
    critical_guard_t guard(queueLock_, "void SIPTransactionStage::Stop(void)");
    for (int32_t i = 0; i < workers_.count; ++i) delete workers_.data[i];
    workers_.set_size(0);
    dropped = ring_.count;
    while (ring_.count > 0) ring_.pop();
    ring_.head = ring_.tail = 0;
  }
  // Stop units nobody took, and those of the dropped entries: every enqueue
  // that got in has posted once none is under way.
  while (posting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  while (semaphore_.wait(0)) {
  }
  AddPending(-dropped);

  array_t<SIPTransaction*> finished;
  {
    critical_guard_t guard(cleanLock_, "void SIPTransactionStage::Stop(void)");
    for (int32_t i = 0; i < cleaner_.count; ++i) finished.append(cleaner_.data[i]);
    cleaner_.set_size(0);
  }
  for (int32_t i = 0; i < finished.count; ++i) delete finished.data[i];
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(STAGE_TAG, u"Stage : stopped"));
}

bool SIPTransactionStage::EnqueueTransaction(SIPTransaction* transaction) {
  if (!transaction) return false;
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS, sip_core_log().log(STAGE_TAG, u"Stage : enqueue transaction %S to worker!",
                                                        transaction->GetName()));
  bool queued = false;
  {
    critical_guard_t guard(queueLock_, "void SIPTransactionStage::EnqueueTransaction(SIPTransaction *)");
    if (IsStarted() && !stopping_.load(std::memory_order_acquire)) {
      transaction->queued_.fetch_add(1, std::memory_order_acq_rel);
      AddPending(1);
      ring_.push(transaction);
      posting_.fetch_add(1, std::memory_order_acq_rel);
      queued = true;
    }
  }
  // The wake-up comes after the lock is left, so the woken worker does not
  // wait for it. A stop waits for the posts under way before it takes the
  // units nobody will use.
  if (queued) {
    semaphore_.post(1);
    posting_.fetch_sub(1, std::memory_order_acq_rel);
    return true;
  }
  sip_core_log().log_warning(STAGE_TAG, u"Stage : enqueue transaction failed : Transaction stage not started!");
  return false;
}

SIPTransaction* SIPTransactionStage::DequeueTransaction() {
  semaphore_.wait(HAL_WAIT_INFINITE);
  SIPTransaction* transaction = nullptr;
  {
    critical_guard_t guard(queueLock_, "SIPTransaction * SIPTransactionStage::DequeueTransaction(void)");
    if (IsStarted() && !stopping_.load(std::memory_order_acquire) && ring_.count > 0) transaction = ring_.pop();
  }
  if (transaction)
    HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
               sip_core_log().log(STAGE_TAG, u"Stage : dequeue transaction %S", transaction->GetName()));
  return transaction;
}

void SIPTransactionStage::EntryDone(SIPTransaction* transaction) {
  // The worker is done with the transaction before it is counted done.
  transaction->queued_.fetch_sub(1, std::memory_order_acq_rel);
  AddPending(-1);
}

// Counted without the idle lock; only reaching 0 passes through it, so a
// waiter that found work left cannot miss the notify.
void SIPTransactionStage::AddPending(int32_t delta) {
  if (delta == 0) return;
  if (pending_.fetch_add(delta, std::memory_order_acq_rel) + delta > 0) return;
  { std::lock_guard<std::mutex> lock(idleMutex_); }
  idleCv_.notify_all();
}

void SIPTransactionStage::WaitIdle() {
  std::unique_lock<std::mutex> lock(idleMutex_);
  idleCv_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) <= 0; });
}

bool SIPTransactionStage::WaitIdle(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(idleMutex_);
  return idleCv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return pending_.load(std::memory_order_acquire) <= 0; });
}

void SIPTransactionStage::TerminateTransaction(SIPTransaction* transaction) {
  if (!transaction) return;
  HAL_LOG_IF(HAL_TRACE_TRANSACTIONS,
             sip_core_log().log(STAGE_TAG, u"Stage : enqueue terminating transaction %S to cleaner!",
                                transaction->GetName()));
  {
    critical_guard_t guard(cleanLock_, "void SIPTransactionStage::TerminateTransaction(SIPTransaction *)");
    if (IsStarted()) {
      cleaner_.append(transaction);
      return;
    }
  }
  sip_core_log().log_warning(STAGE_TAG,
                             u"Stage : enqueue terminating transaction failed : Transaction stage not started!");
}

void SIPTransactionStage::timer_elapsed_event(hal::timer_t*, int) { g_async_caller.call(this, 0); }

const char16_t* SIPTransactionStage::async_get_name() { return u"trans-stage"; }

void SIPTransactionStage::async_handle_call(uint16_t, uintptr_t, void*) { RunCleaner(); }

void SIPTransactionStage::RunCleaner() {
  array_t<SIPTransaction*> finished;
  try {
    {
      critical_guard_t guard(cleanLock_, "void SIPTransactionStage::RunCleaner(void)");
      // One pass from the last entry to the first: the ones still queued
      // close up at the end of the list in their order, the rest leave it.
      int32_t kept = cleaner_.count;
      if (kept > 0) finished.set_size(kept);
      for (int32_t i = cleaner_.count - 1; i >= 0; --i) {
        SIPTransaction* transaction = cleaner_.data[i];
        // Holds first: a hold is dropped only after its event is queued, so
        // once none is seen, every entry it made shows in the queued count.
        if (transaction->GetHoldCount() != 0 || transaction->GetQueuedCount() != 0)
          cleaner_.data[--kept] = transaction;
        else
          finished.append(transaction);
      }
      int32_t left = cleaner_.count - kept;
      if (kept > 0) {
        if (left > 0)
          std::memmove(static_cast<void*>(cleaner_.data), cleaner_.data + kept,
                       sizeof(SIPTransaction*) * static_cast<size_t>(left));
        std::memset(static_cast<void*>(cleaner_.data + left), 0, sizeof(SIPTransaction*) * static_cast<size_t>(kept));
      }
      cleaner_.count = left;
    }
    // Destroyed outside the lock: a destructor calls out to release the
    // transport.
    for (int32_t i = 0; i < finished.count; ++i) {
      SIPTransaction* transaction = finished.data[i];
      finished.data[i] = nullptr;
      delete transaction;
    }
  } catch (const Exception& e) {
    sip_core_log().log_error(STAGE_TAG, u"Stage : cleaner timer catches exception : %s", e.text());
    Exception::Notify("SIPTransactionStage.cpp", "void SIPTransactionStage::async_handle_call(uint16_t,uintptr_t,void *)",
                      e);
  }
}

int32_t SIPTransactionStage::GetStartedWorkerCount() const {
  critical_guard_t guard(queueLock_, "int32_t SIPTransactionStage::GetStartedWorkerCount(void)");
  int32_t running = 0;
  for (int32_t i = 0; i < workers_.count; ++i)
    if (workers_.data[i]->IsStarted()) ++running;
  return running;
}

int32_t SIPTransactionStage::GetQueuedCount() const {
  critical_guard_t guard(queueLock_, "int32_t SIPTransactionStage::GetQueuedCount(void)");
  return ring_.count;
}

int32_t SIPTransactionStage::GetCleanerCount() const {
  critical_guard_t guard(cleanLock_, "int32_t SIPTransactionStage::GetCleanerCount(void)");
  return cleaner_.count;
}
