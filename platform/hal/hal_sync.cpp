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

// The notify comes after the unlock, so the woken thread does not block on
// the mutex the poster still holds, and only when a thread waits. The
// semaphore must outlive its posters (its owners join them first).
bool semaphore_t::post(uint32_t count) {
  if (count == 0) return false;
  uint32_t waiters = 0;
  {
    std::scoped_lock lock(mutex_);
    if (count > maximum_ - count_) return false;
    count_ += count;
    waiters = waiters_;
  }
  if (waiters == 0) return true;
  if (count == 1)
    cv_.notify_one();
  else
    cv_.notify_all();
  return true;
}

bool semaphore_t::wait(uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  if (count_ == 0) {
    if (timeout_ms == 0) return false;
    ++waiters_;
    bool ready = wait_until_ready(lock, cv_, timeout_ms, [this] { return count_ > 0; });
    --waiters_;
    if (!ready) return false;
  }
  --count_;
  return true;
}

uint32_t semaphore_t::count() const {
  std::scoped_lock lock(mutex_);
  return count_;
}
