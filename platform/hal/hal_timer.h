// Platform timers, the millisecond tick and the test clock.
//
// One timer thread serves every platform timer of the process. A timer is
// named by its handler and a number chosen by the handler, so one handler may
// run several timers (set_timer with the same pair re-arms that timer). Its
// callback, timer_elapsed_event, runs on the timer thread without any platform
// lock held; callbacks of all timers run one at a time.
//
// stop_timer (and stop, delete_timer, the handler's destructor) returns only
// once no callback of that timer runs, except on the thread that runs the
// callbacks, where waiting would never end: from inside a callback a stop
// takes effect at once and the running callback simply finishes.
//
// get_ticks is a 32-bit millisecond count that wraps; compare two ticks by
// unsigned difference, never by order.
//
// The test clock (hal::test_clock) replaces the steady and system clocks for
// the whole process: it drives get_ticks, hal_time_seconds and every timer.
// While it is on, the timer thread fires nothing; test_clock::advance fires
// the due timers synchronously on the calling thread, in due order, and during
// each callback the clock reads that timer's due time.
#pragma once

#include <cstdint>
#include <string>

class log_utf8_t;

namespace hal {
class timer_t;
}

class timer_event_handler_t {
 public:
  // Stops every timer of this handler (see the waiting rule above), so the
  // timer thread never calls a destroyed handler. This runs after the derived
  // parts are gone: a handler whose callback may be running right now stops
  // its timers in its own destructor first.
  virtual ~timer_event_handler_t();
  // timer: the dedicated timer object, or the shared platform timer for
  // timers armed with set_timer; id: the timer's number.
  virtual void timer_elapsed_event(hal::timer_t* timer, int id) = 0;
};

namespace hal {

// Named hal::timer_t: the POSIX typedef timer_t takes the global name.
class timer_t {
 public:
  // Arms (or re-arms from now) the timer (handler, number). A periodic timer
  // of period 0 runs every millisecond; a one-shot of 0 fires at the next
  // pass. False for a null handler or after shutdown.
  static bool set_timer(timer_event_handler_t* handler, int number, uint32_t period_ms, bool periodic);
  // Disarms it; true when it was armed or running.
  static bool stop_timer(timer_event_handler_t* handler, int number);
  // Disarms every timer of the handler, dedicated ones included.
  static void stop_all_timers(timer_event_handler_t* handler);

  // A dedicated timer object: start, stop and a running test. Its callbacks
  // receive the object and its kind as the id. The name is kept for
  // diagnostics; the log is accepted for the callers' sake and not written.
  static timer_t* create_timer(const char* name, int kind, timer_event_handler_t* handler, log_utf8_t* log = nullptr);
  // Stops the timer (waiting rule above) and destroys it; null is ignored.
  static void delete_timer(timer_t* timer);

  static uint32_t get_ticks();

  // True on the thread that runs timer callbacks now, and on the timer
  // thread.
  static bool is_timer_thread();

  // Stops the timer thread for good and drops every timer; part of
  // hal_shutdown. Later set_timer calls fail.
  static void shutdown();

  // Dedicated timers. start re-arms a running timer from now; false after
  // shutdown. On the shared platform timer start fails and stop does
  // nothing.
  bool start(uint32_t period_ms, bool periodic = true);
  void stop();
  // True while armed; a one-shot stops being armed as its callback begins.
  bool is_running() const;

  const std::string& name() const { return name_; }
  int kind() const { return kind_; }
  log_utf8_t* log() const { return log_; }

  ~timer_t();
  timer_t(const timer_t&) = delete;
  timer_t& operator=(const timer_t&) = delete;

 private:
  timer_t(const char* name, int kind, timer_event_handler_t* handler, log_utf8_t* log, bool shared);
  friend class timer_service_t;

  const std::string name_;
  const int kind_;
  timer_event_handler_t* const handler_;
  log_utf8_t* const log_;
  const bool shared_;
};

namespace test_clock {

// Default start of the tick count: 65536 ms before the wrap, so that code
// comparing ticks by order rather than by unsigned difference fails in tests.
inline constexpr uint32_t DEFAULT_START_TICKS = 0xFFFF0000u;
// Default wall clock: 2023-11-14 22:13:20 UTC.
inline constexpr int64_t DEFAULT_START_SECONDS = 1700000000;

// Switches the process to the test clock (or resets it when already on).
// Armed timers keep their remaining time.
void enable(uint32_t start_ticks = DEFAULT_START_TICKS, int64_t start_seconds = DEFAULT_START_SECONDS);
// Back to the real clocks; armed timers keep their remaining time.
void disable();
bool enabled();
// Moves the clock forward by ms, firing every timer that falls due on the
// way, periodic ones as often as their period fits, and timers armed or
// stopped by callbacks during the advance as well. False (and nothing
// happens) when the test clock is off, or when called from inside a callback
// of an advance. Advances from several threads run one after the other.
bool advance(uint32_t ms);

}  // namespace test_clock

}  // namespace hal

// Wall-clock seconds since 1970 (64-bit), from the system clock or the test
// clock; the registrar's expiry times use it.
int64_t hal_time_seconds();
