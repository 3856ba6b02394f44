#include "critical_watch.h"

#include "hal_counters.h"

namespace {
// Locks are made and destroyed on every thread that parses.
constinit sharded_counters_t<1> g_registered_locks;
}  // namespace

void Watch_RegisterLock(critical_watch_t*) { g_registered_locks.add(0, 1); }

void Watch_UnregisterLock(critical_watch_t*) { g_registered_locks.add(0, -1); }

int64_t Watch_GetRegisteredCount() { return g_registered_locks.total(0); }

critical_watch_t::critical_watch_t(const char* name) : name_(name ? name : ""), registration_(this) {}

critical_watch_t::~critical_watch_t() {
  // Destroying a locked std::recursive_mutex is undefined; a holder that
  // deletes its own lock is let go cleanly.
  if (held_by_current_thread()) {
    while (depth_ > 0) signal();
  }
}

void critical_watch_t::entered(const char* label) {
  if (depth_++ == 0) {
    owner_label_.store(label, std::memory_order_release);
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
  }
}

// Held sections are short, so a taken lock is usually free again within a
// few hundred cycles: trying for a while first spares the holder a wake-up
// call and the waiter a sleep.
void critical_watch_t::wait(const char* label) {
  constexpr int SPINS = 200;
  bool taken = mutex_.try_lock();
  for (int i = 0; !taken && i < SPINS; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    taken = mutex_.try_lock();
  }
  if (!taken) mutex_.lock();
  entered(label);
}

bool critical_watch_t::try_wait(const char* label) {
  if (!mutex_.try_lock()) return false;
  entered(label);
  return true;
}

void critical_watch_t::signal() {
  if (!held_by_current_thread()) return;  // a stray signal must not unlock someone else's hold
  if (--depth_ == 0) {
    owner_.store(std::thread::id(), std::memory_order_release);
    owner_label_.store(nullptr, std::memory_order_release);
  }
  mutex_.unlock();
}
