/*
 * Keeps the armed timers of the process in one table and calls their handlers one at a time, from
 * a thread started on demand under the real clock or from advance under the test clock. The
 * timer_t methods, the test_clock functions and hal_time_seconds forward to a single
 * timer_service_t, whose mutex guards the table, the clock mode and the record of the running
 * callback. Both firing paths pick the earliest entry and go through fire, which releases the
 * mutex for the call. One condition variable announces the changes, so a waiter checks its own
 * condition again after waking.
 */
#include "hal_timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "hal_exception.h"
#include "hal_thread.h"

namespace {

// The steady clock counts from an arbitrary start, so only differences between two readings carry
// meaning.
uint64_t steady_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t system_seconds() {
  using namespace std::chrono;
  return static_cast<int64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

const char* const CALLBACK_OPERATION = "void timer_event_handler_t::timer_elapsed_event(hal::timer_t *,int)";

}  // namespace

namespace hal {

// Every platform timer of the process. Due times are 64-bit milliseconds of
// the clock in use (steady or test), so only get_ticks ever wraps. The service
// and the shared timer are never destroyed: handlers destroyed during static
// destruction can still disarm safely.
class timer_service_t {
 public:
  static timer_service_t& instance() {
    static timer_service_t* service = new timer_service_t;
    return *service;
  }

  // Timers armed by number use this object as their owner, which keeps their keys apart from those
  // of a dedicated timer with the same handler and an equal kind.
  static timer_t* shared_timer() {
    static timer_t* timer = new timer_t("platform", 0, nullptr, nullptr, true);
    return timer;
  }

  bool arm(timer_t* owner, timer_event_handler_t* handler, int number, uint32_t period, bool periodic) {
    if (!handler) return false;
    std::scoped_lock lock(mutex_);
    if (shutting_down_) return false;
    // With period 0 the next due time would equal the current one, and advance would fire the same
    // entry without end.
    if (periodic && period == 0) period = 1;
    key_t key{owner, handler, number};
    entry_t entry{key, period, periodic, now_locked() + period, ++seq_};
    auto it = find(key);
    if (it != entries_.end())
      *it = entry;
    else
      entries_.push_back(entry);
    // The test clock needs no thread; disable_test starts one later if entries are still armed.
    if (!test_mode_) ensure_thread_locked();
    // The timer thread may be asleep until a later due time; waking it makes it look for the
    // earliest entry again.
    cv_.notify_all();
    return true;
  }

  bool disarm(timer_t* owner, timer_event_handler_t* handler, int number) {
    key_t key{owner, handler, number};
    std::unique_lock lock(mutex_);
    bool found = erase(key);
    // Read before the wait, because fire clears running_ when the callback ends. A one-shot has
    // already left the table by then, so this is what makes the stop report true for it.
    bool running = firing_ && running_ == key;
    // A re-arm made by the finishing callback must not outlive the stop, so
    // the timer is erased again after every wake-up.
    while (firing_ && running_ == key && firing_thread_ != std::this_thread::get_id()) {
      // Waiting releases the mutex, which fire must take again to mark the callback done. A caller
      // holding a lock that the callback needs would therefore wait forever.
      cv_.wait(lock);
      erase(key);
    }
    return found || running;
  }

  // Matches on the handler alone, whatever the owner or number, and erases again after each
  // wake-up because the finishing callback may have armed timers under other numbers.
  void disarm_handler(timer_event_handler_t* handler) {
    std::unique_lock lock(mutex_);
    erase_handler(handler);
    while (firing_ && running_.handler == handler && firing_thread_ != std::this_thread::get_id()) {
      cv_.wait(lock);
      erase_handler(handler);
    }
  }

  bool armed(const timer_t* owner, timer_event_handler_t* handler, int number) {
    std::scoped_lock lock(mutex_);
    return find(key_t{const_cast<timer_t*>(owner), handler, number}) != entries_.end();
  }

  // Lock-free, so callbacks and code holding the mutex's waiters up are not involved. The cast
  // gives the wrap: with a start of 0xFFFF0000 and 65540 ms on the test clock, the result is 4.
  uint32_t ticks() const {
    if (test_flag_.load(std::memory_order_acquire))
      return static_cast<uint32_t>(test_start_ticks_.load(std::memory_order_relaxed) +
                                   test_ms_.load(std::memory_order_relaxed));
    return static_cast<uint32_t>(steady_ms());
  }

  int64_t seconds() const {
    // Whole seconds only: after 1999 ms the test clock has moved one second past its start.
    if (test_flag_.load(std::memory_order_acquire))
      return test_start_seconds_.load(std::memory_order_relaxed) +
             static_cast<int64_t>(test_ms_.load(std::memory_order_relaxed) / 1000);
    return system_seconds();
  }

  bool on_timer_thread() {
    std::scoped_lock lock(mutex_);
    auto me = std::this_thread::get_id();
    // The first test also covers a thread firing timers through advance; the second covers the
    // timer thread between callbacks.
    return (firing_ && firing_thread_ == me) || timer_thread_id_ == me;
  }

  // The thread is moved out under the lock but joined after its release, since thread_main needs
  // the mutex to leave its loop. Called from a callback on the timer thread, it detaches instead,
  // and the loop ends once that callback returns.
  void shutdown() {
    std::thread timer_thread;
    {
      std::scoped_lock lock(mutex_);
      shutting_down_ = true;
      entries_.clear();
      cv_.notify_all();
      if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
          thread_.detach();
        else
          timer_thread = std::move(thread_);
      }
    }
    if (timer_thread.joinable()) timer_thread.join();
  }

  void enable_test(uint32_t start_ticks, int64_t start_seconds) {
    std::unique_lock lock(mutex_);
    wait_until_clock_free(lock);
    // Taken while the previous clock is still selected; rebase needs this reading to work out the
    // remaining times.
    uint64_t old_now = now_locked();
    test_ms_.store(0, std::memory_order_relaxed);
    test_start_ticks_.store(start_ticks, std::memory_order_relaxed);
    test_start_seconds_.store(start_seconds, std::memory_order_relaxed);
    test_mode_ = true;
    // Stored after the start values, so a lock-free reader that sees the flag switch on also sees
    // them.
    test_flag_.store(true, std::memory_order_release);
    rebase(old_now, 0);
    cv_.notify_all();
  }

  void disable_test() {
    std::unique_lock lock(mutex_);
    if (!test_mode_) return;
    wait_until_clock_free(lock);
    uint64_t old_now = now_locked();
    test_mode_ = false;
    test_flag_.store(false, std::memory_order_release);
    rebase(old_now, steady_ms());
    if (!entries_.empty()) ensure_thread_locked();
    cv_.notify_all();
  }

  bool test_enabled() const { return test_flag_.load(std::memory_order_acquire); }

  // Refuses a call from within a callback, which would otherwise wait for itself to finish.
  bool advance(uint32_t ms) {
    std::unique_lock lock(mutex_);
    auto me = std::this_thread::get_id();
    if (!test_mode_ || advancing_thread_ == me || (firing_ && firing_thread_ == me)) return false;
    cv_.wait(lock, [this] { return advancing_thread_ == std::thread::id() && !firing_; });
    // The wait released the mutex, so another thread may have switched the test clock off
    // meanwhile.
    if (!test_mode_) return false;
    advancing_thread_ = me;
    // A 30 ms periodic timer armed at 0 and an advance of 100 give a target of 100: it fires at
    // 30, 60 and 90, and the clock then moves on to 100.
    uint64_t target = test_ms_.load(std::memory_order_relaxed) + ms;
    while (test_mode_ && !shutting_down_) {
      // Looked up anew on each pass, because the callback ran unlocked and may have changed the
      // table.
      auto it = earliest();
      if (it == entries_.end() || it->due > target) break;
      if (it->due > test_ms_.load(std::memory_order_relaxed)) test_ms_.store(it->due, std::memory_order_relaxed);
      fire(lock, it, test_ms_.load(std::memory_order_relaxed));
    }
    if (test_mode_ && test_ms_.load(std::memory_order_relaxed) < target)
      test_ms_.store(target, std::memory_order_relaxed);
    advancing_thread_ = std::thread::id();
    cv_.notify_all();
    return true;
  }

 private:
  struct key_t {
    timer_t* owner;
    timer_event_handler_t* handler;
    int number;
    bool operator==(const key_t&) const = default;
  };

  struct entry_t {
    key_t key;
    uint32_t period;
    bool periodic;
    uint64_t due;
    uint64_t seq;  // arming order breaks ties between equal due times
  };

  using entries_t = std::vector<entry_t>;

  timer_service_t() = default;

  uint64_t now_locked() const { return test_mode_ ? test_ms_.load(std::memory_order_relaxed) : steady_ms(); }

  entries_t::iterator find(const key_t& key) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const entry_t& e) { return e.key == key; });
  }

  bool erase(const key_t& key) {
    auto it = find(key);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }

  void erase_handler(timer_event_handler_t* handler) {
    std::erase_if(entries_, [handler](const entry_t& e) { return e.key.handler == handler; });
  }

  entries_t::iterator earliest() {
    return std::min_element(entries_.begin(), entries_.end(), [](const entry_t& a, const entry_t& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
  }

  // Carries the remaining time over to another clock. With old_now 5000 and new_now 0, an entry
  // due at 5300 becomes due at 300, and one overdue since 4900 becomes due at 0.
  void rebase(uint64_t old_now, uint64_t new_now) {
    for (entry_t& e : entries_) e.due = new_now + (e.due > old_now ? e.due - old_now : 0);
  }

  // Clock changes wait for a callback or an advance that another thread runs.
  void wait_until_clock_free(std::unique_lock<std::mutex>& lock) {
    // The calling thread's own callback or advance is exempt, so a callback may switch the clock
    // without waiting for itself.
    auto me = std::this_thread::get_id();
    cv_.wait(lock, [&] {
      return (!firing_ || firing_thread_ == me) && (advancing_thread_ == std::thread::id() || advancing_thread_ == me);
    });
  }

  void ensure_thread_locked() {
    if (thread_.joinable() || shutting_down_) return;
    try {
      thread_ = std::thread(&timer_service_t::thread_main, this);
    } catch (const std::system_error& e) {
      Exception::Notify("hal_timer.cpp", "void hal::timer_service_t::ensure_thread_locked(void)", e);
    }
  }

  // Runs one due timer with the lock released; it is re-armed or removed
  // before the call, so the callback may re-arm or stop it freely.
  void fire(std::unique_lock<std::mutex>& lock, entries_t::iterator it, uint64_t now) {
    // Copied because the iterator does not survive the erase below or changes made while the lock
    // is released.
    key_t key = it->key;
    if (it->periodic) {
      // Counting from the due time avoids drift. Due at 1000 with period 20 and now 1070, the real
      // clock skips 1020 and continues at 1090, while the test clock takes 1020.
      uint64_t next = it->due + it->period;
      // The real clock skips periods missed while the thread was held up;
      // the test clock fires each of them.
      if (!test_mode_ && next <= now) next = now + it->period;
      it->due = next;
      // A fresh number puts the timer behind others due at the same moment, so they take turns.
      it->seq = ++seq_;
    } else {
      entries_.erase(it);
    }
    firing_ = true;
    running_ = key;
    firing_thread_ = std::this_thread::get_id();
    lock.unlock();
    try {
      key.handler->timer_elapsed_event(key.owner, key.number);
    } catch (const std::exception& e) {
      Exception::Notify("hal_timer.cpp", CALLBACK_OPERATION, e);
    } catch (...) {
      Exception::Notify("hal_timer.cpp", CALLBACK_OPERATION, key.handler);
    }
    // The record of the running callback is cleared under the lock, so threads waiting in disarm
    // cannot miss the change.
    lock.lock();
    firing_ = false;
    running_ = key_t{};
    firing_thread_ = std::thread::id();
    cv_.notify_all();
  }

  void thread_main() {
    set_thread_name("hal-timer");
    SEHException::StartHandling();
    std::unique_lock lock(mutex_);
    timer_thread_id_ = std::this_thread::get_id();
    while (!shutting_down_) {
      // firing_ can be set here by an advance whose callback switched the test clock off; waiting
      // keeps callbacks from overlapping.
      if (test_mode_ || firing_) {
        cv_.wait(lock);
        continue;
      }
      auto it = earliest();
      if (it == entries_.end()) {
        cv_.wait(lock);
        continue;
      }
      uint64_t now = steady_ms();
      if (it->due > now) {
        // May end early on an arm, a stop or a spurious wake-up, so the loop starts over rather
        // than firing at once.
        cv_.wait_for(lock, std::chrono::milliseconds(it->due - now));
        continue;
      }
      fire(lock, it, now);
    }
    timer_thread_id_ = std::thread::id();
    lock.unlock();
    SEHException::StopHandling();
  }

  std::mutex mutex_;
  std::condition_variable cv_;  // every change: arming, firing done, clock switch, shutdown
  entries_t entries_;
  uint64_t seq_ = 0;

  bool test_mode_ = false;
  std::atomic<bool> test_flag_{false};  // test_mode_ for lock-free clock reads
  std::atomic<uint64_t> test_ms_{0};    // test clock: ms since enable
  std::atomic<uint32_t> test_start_ticks_{0};
  std::atomic<int64_t> test_start_seconds_{0};
  // Set for the whole of an advance, including the gaps between callbacks, where firing_ is false.
  std::thread::id advancing_thread_;

  bool firing_ = false;
  key_t running_{};
  std::thread::id firing_thread_;

  std::thread thread_;
  std::thread::id timer_thread_id_;
  bool shutting_down_ = false;
};

timer_t::timer_t(const char* name, int kind, timer_event_handler_t* handler, log_utf8_t* log, bool shared)
    : name_(name ? name : ""), kind_(kind), handler_(handler), log_(log), shared_(shared) {}

timer_t::~timer_t() { stop(); }

bool timer_t::set_timer(timer_event_handler_t* handler, int number, uint32_t period_ms, bool periodic) {
  return timer_service_t::instance().arm(timer_service_t::shared_timer(), handler, number, period_ms, periodic);
}

bool timer_t::stop_timer(timer_event_handler_t* handler, int number) {
  return timer_service_t::instance().disarm(timer_service_t::shared_timer(), handler, number);
}

void timer_t::stop_all_timers(timer_event_handler_t* handler) { timer_service_t::instance().disarm_handler(handler); }

timer_t* timer_t::create_timer(const char* name, int kind, timer_event_handler_t* handler, log_utf8_t* log) {
  if (!handler) return nullptr;
  return new timer_t(name, kind, handler, log, false);
}

void timer_t::delete_timer(timer_t* timer) {
  if (timer && !timer->shared_) delete timer;
}

uint32_t timer_t::get_ticks() { return timer_service_t::instance().ticks(); }

bool timer_t::is_timer_thread() { return timer_service_t::instance().on_timer_thread(); }

void timer_t::shutdown() { timer_service_t::instance().shutdown(); }

bool timer_t::start(uint32_t period_ms, bool periodic) {
  // The shared timer was built without a handler, so it has nothing to call.
  if (shared_) return false;
  return timer_service_t::instance().arm(this, handler_, kind_, period_ms, periodic);
}

void timer_t::stop() {
  if (!shared_) timer_service_t::instance().disarm(this, handler_, kind_);
}

bool timer_t::is_running() const { return !shared_ && timer_service_t::instance().armed(this, handler_, kind_); }

namespace test_clock {

void enable(uint32_t start_ticks, int64_t start_seconds) {
  timer_service_t::instance().enable_test(start_ticks, start_seconds);
}

void disable() { timer_service_t::instance().disable_test(); }

bool enabled() { return timer_service_t::instance().test_enabled(); }

bool advance(uint32_t ms) { return timer_service_t::instance().advance(ms); }

}  // namespace test_clock

}  // namespace hal

// Also disarms dedicated timers that name this handler; their objects remain and must still be
// deleted by their owner.
timer_event_handler_t::~timer_event_handler_t() { hal::timer_t::stop_all_timers(this); }

int64_t hal_time_seconds() { return hal::timer_service_t::instance().seconds(); }
