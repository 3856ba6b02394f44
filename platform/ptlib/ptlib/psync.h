// Synchronisation: PCriticalSection (a re-entrant lock), its scoped guard
// PWaitAndSignal, and PSyncPoint (an auto-reset event).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ptlib/ptypes.h"

// A duration in milliseconds.
class PTimeInterval {
 public:
  constexpr PTimeInterval(PInt64 milliseconds = 0) : milliseconds_(milliseconds) {}
  constexpr PInt64 GetMilliSeconds() const { return milliseconds_; }

 private:
  PInt64 milliseconds_;
};

// A lock that its owner may take again (each Wait needs its Signal). A copy
// is a new, free lock, so that objects holding one stay copyable. Meets the
// standard Lockable requirements (lock, unlock, try_lock).
class PCriticalSection {
 public:
  PCriticalSection() = default;
  PCriticalSection(const PCriticalSection&) {}
  PCriticalSection& operator=(const PCriticalSection&) { return *this; }

  void Wait() const { mutex_.lock(); }
  void Signal() const { mutex_.unlock(); }
  // Takes the lock when it is free or already this thread's.
  bool Try() const { return mutex_.try_lock(); }

  void lock() const { Wait(); }
  void unlock() const { Signal(); }
  bool try_lock() const { return Try(); }

 private:
  mutable std::recursive_mutex mutex_;
};

// Holds a critical section for its scope.
class PWaitAndSignal {
 public:
  explicit PWaitAndSignal(const PCriticalSection& section) : section_(section) { section_.Wait(); }
  ~PWaitAndSignal() { section_.Signal(); }
  PWaitAndSignal(const PWaitAndSignal&) = delete;
  PWaitAndSignal& operator=(const PWaitAndSignal&) = delete;

 private:
  const PCriticalSection& section_;
};

// An auto-reset event: Signal releases one waiter, or the next Wait when
// nobody waits; signals do not add up.
class PSyncPoint {
 public:
  PSyncPoint() = default;
  PSyncPoint(const PSyncPoint&) = delete;
  PSyncPoint& operator=(const PSyncPoint&) = delete;

  void Signal();
  void Wait();
  // False when the time ran out (a zero or negative time only takes a
  // pending signal). Real time: this is a thread primitive, not a timer.
  bool Wait(const PTimeInterval& timeout);
  // True when a Wait would have to wait now.
  bool WillBlock() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  bool signalled_ = false;
};
