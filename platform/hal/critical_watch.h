// Named re-entrant locks.
//
// A critical_watch_t is a critical section with a name, re-entered freely by
// the thread that holds it. Each wait passes a label (the caller's operation
// signature) that is kept while the lock is held, so a diagnostic dump can
// say which operation holds a stuck lock. Name and labels are not copied:
// pass texts that outlive their use (string literals).
//
// Every watch counts itself in a process-wide registry for as long as it
// lives. Locks are made per header object on the parsing road, so
// registration is one atomic increment, not a table insert.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class critical_watch_t;

void Watch_RegisterLock(critical_watch_t* watch);
void Watch_UnregisterLock(critical_watch_t* watch);
// Locks alive now, for tests and shutdown checks.
int64_t Watch_GetRegisteredCount();

class critical_watch_t {
 public:
  explicit critical_watch_t(const char* name);
  // Deletes the critical section, then unregisters. A watch still held by
  // the destroying thread is released first; one held by another thread is
  // the owner's bug and is not survivable.
  ~critical_watch_t();

  critical_watch_t(const critical_watch_t&) = delete;
  critical_watch_t& operator=(const critical_watch_t&) = delete;

  void wait(const char* label);
  bool try_wait(const char* label);
  void signal();

  // BasicLockable, for std::unique_lock and std::condition_variable_any.
  void lock() { wait(nullptr); }
  bool try_lock() { return try_wait(nullptr); }
  void unlock() { signal(); }

  const char* name() const { return name_; }
  // Label of the wait that took the lock (the outermost one), or null when
  // the lock is free or was taken without a label.
  const char* owner_label() const { return owner_label_.load(std::memory_order_acquire); }
  bool held_by_current_thread() const {
    return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  // Re-entry depth of the holder; meaningful only to the holding thread.
  int depth() const { return depth_; }

  // Holds the watch for a scope.
  class scoped {
   public:
    scoped(critical_watch_t& watch, const char* label) : watch_(watch) { watch_.wait(label); }
    ~scoped() { watch_.signal(); }
    scoped(const scoped&) = delete;
    scoped& operator=(const scoped&) = delete;

   private:
    critical_watch_t& watch_;
  };

 private:
  // Declared before the mutex so that it is destroyed after it: the
  // critical section goes first, then the registration.
  struct registration_t {
    explicit registration_t(critical_watch_t* watch) : watch_(watch) { Watch_RegisterLock(watch_); }
    ~registration_t() { Watch_UnregisterLock(watch_); }
    critical_watch_t* watch_;
  };

  void entered(const char* label);

  const char* name_;
  registration_t registration_;
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<const char*> owner_label_{nullptr};
  int depth_ = 0;  // written by the holder only
};

using critical_guard_t = critical_watch_t::scoped;
