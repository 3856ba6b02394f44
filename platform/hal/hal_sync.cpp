#include "hal_sync.h"

#include <chrono>

namespace {

// Waits on cv until ready() holds or the timeout passes; the lock is held on
// return. The deadline is fixed once so spurious wake-ups do not extend it.
template <typename Ready>
bool wait_until_ready(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t timeout_ms,
                      Ready ready) {
  if (timeout_ms == HAL_WAIT_INFINITE) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}

}  // namespace

event_t::event_t(reset_mode_t mode, bool initially_set) : mode_(mode), signalled_(initially_set) {}

// Notifying under the lock lets a waiter destroy the object as soon as its
// wait returns (the "wait for started, then close" pattern).
void event_t::set() {
  std::scoped_lock lock(mutex_);
  signalled_ = true;
  if (mode_ == MANUAL_RESET)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void event_t::reset() {
  std::scoped_lock lock(mutex_);
  signalled_ = false;
}

bool event_t::wait(uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  if (!wait_until_ready(lock, cv_, timeout_ms, [this] { return signalled_; })) return false;
  if (mode_ == AUTO_RESET) signalled_ = false;
  return true;
}

bool event_t::is_set() const {
  std::scoped_lock lock(mutex_);
  return signalled_;
}

semaphore_t::semaphore_t(uint32_t initial, uint32_t maximum)
    : maximum_(maximum == 0 ? 1 : maximum), count_(initial > maximum_ ? maximum_ : initial) {}

// Units move with atomic operations, so posts and takes that find what they
// need never touch the mutex. A waiter counts itself in waiters_ and checks
// the count under the mutex before it sleeps; a post that sees a waiter
// passes through the mutex before notifying, so the notify cannot fall
// between that check and the sleep. The notify comes after the mutex is
// left, so the woken thread does not block on it. The semaphore must
// outlive its posters (its owners join them first).
bool semaphore_t::post(uint32_t count) {
  if (count == 0) return false;
  uint32_t current = count_.load(std::memory_order_relaxed);
  do {
    if (count > maximum_ - current) return false;
  } while (!count_.compare_exchange_weak(current, current + count, std::memory_order_seq_cst,
                                         std::memory_order_relaxed));
  if (waiters_.load(std::memory_order_seq_cst) == 0) return true;
  { std::scoped_lock lock(mutex_); }
  if (count == 1)
    cv_.notify_one();
  else
    cv_.notify_all();
  return true;
}

bool semaphore_t::try_take() {
  uint32_t current = count_.load(std::memory_order_relaxed);
  while (current > 0) {
    if (count_.compare_exchange_weak(current, current - 1, std::memory_order_seq_cst, std::memory_order_relaxed))
      return true;
  }
  return false;
}

bool semaphore_t::wait(uint32_t timeout_ms) {
  if (try_take()) return true;
  if (timeout_ms == 0) return false;
  std::unique_lock lock(mutex_);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  const bool ready = wait_until_ready(lock, cv_, timeout_ms, [this] { return try_take(); });
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return ready;
}

uint32_t semaphore_t::count() const { return count_.load(std::memory_order_acquire); }
