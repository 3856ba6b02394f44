// Events and counting semaphores of the platform.
//
// These stand where the host's Win32 events and semaphores stood. Waits take a
// timeout in milliseconds; HAL_WAIT_INFINITE waits without limit and 0 only
// polls. They are real waits on the steady clock: the test clock drives timers,
// not these.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr uint32_t HAL_WAIT_INFINITE = 0xFFFFFFFFu;

// A manual-reset event stays set until reset() and releases every waiter; an
// auto-reset event releases exactly one waiter per set() and clears itself as
// that waiter leaves (a set() with nobody waiting lets the next wait through).
class event_t {
 public:
  enum reset_mode_t { MANUAL_RESET, AUTO_RESET };

  explicit event_t(reset_mode_t mode = MANUAL_RESET, bool initially_set = false);
  event_t(const event_t&) = delete;
  event_t& operator=(const event_t&) = delete;

  void set();
  void reset();
  // True when the event was set within the timeout.
  bool wait(uint32_t timeout_ms = HAL_WAIT_INFINITE);
  bool is_set() const;
  bool is_manual_reset() const { return mode_ == MANUAL_RESET; }

 private:
  const reset_mode_t mode_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;
};

// Counting semaphore with a Win32-style maximum: post() refuses a release that
// would lift the count above the maximum and changes nothing. A condition
// variable rather than std::counting_semaphore keeps that check and the count
// exact.
class semaphore_t {
 public:
  static constexpr uint32_t DEFAULT_MAXIMUM = 2147483647u;

  explicit semaphore_t(uint32_t initial = 0, uint32_t maximum = DEFAULT_MAXIMUM);
  semaphore_t(const semaphore_t&) = delete;
  semaphore_t& operator=(const semaphore_t&) = delete;

  // Adds count units; false (and no change) when count is 0 or the maximum
  // would be passed.
  bool post(uint32_t count = 1);
  // Takes one unit; false on time-out.
  bool wait(uint32_t timeout_ms = HAL_WAIT_INFINITE);
  uint32_t count() const;

 private:
  // Takes a unit without blocking; false when there is none.
  bool try_take();

  const uint32_t maximum_;
  std::atomic<uint32_t> count_;
  std::atomic<uint32_t> waiters_{0};  // threads on the slow path of wait(); post() skips the notify without them
  mutable std::mutex mutex_;
  std::condition_variable cv_;
};
