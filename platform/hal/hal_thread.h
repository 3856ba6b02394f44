// Platform threads.
//
// A thread_t runs the thread_run of a thread_interface_t on a new thread,
// between SEHException::StartHandling and StopHandling; an exception that
// escapes the body is reported with Exception::Notify instead of ending the
// process. stop() raises the stop request, sets the wake event when one is
// given (for a body blocked on its own event), and joins; it is idempotent,
// and on the thread itself it only raises the request (a thread never joins
// itself). The body ends when it sees is_stopping() or when its blocking call
// fails (a closed socket, say).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hal_sync.h"

class thread_t;

class thread_interface_t {
 public:
  virtual ~thread_interface_t() = default;
  virtual void thread_run(thread_t* thread) = 0;
};

class thread_t {
 public:
  thread_t();
  explicit thread_t(const char* name);
  // Stops and joins; on the thread itself the thread is detached instead and
  // ends on its own.
  ~thread_t();
  thread_t(const thread_t&) = delete;
  thread_t& operator=(const thread_t&) = delete;

  // The system name of the thread (cut to 15 bytes); set before start, or
  // renames a running thread.
  void set_name(const char* name);
  std::string name() const;

  // Starts a new thread running body->thread_run(this). False when body is
  // null, a thread already runs, or the system cannot make one. A thread
  // whose body has returned may be started again.
  bool start(thread_interface_t* body);

  // Requests the end and waits for the thread (see above).
  void stop();

  // True from stop() until the next start().
  bool is_stopping() const;
  // True while the body runs.
  bool is_running() const;
  // Waits until stop is requested or the timeout passes; true when stopping.
  bool wait_stop(uint32_t timeout_ms) const;

  // An event that stop() sets after raising the request; null for none. The
  // event must outlive the thread.
  void set_wake_event(event_t* event);

  // System thread id of the thread (0 before the first start).
  uint32_t id() const;
  // True when called on this thread.
  bool is_current() const;

 private:
  struct state_t;
  static void run_body(const std::shared_ptr<state_t>& state, thread_t* owner, thread_interface_t* body);
  std::shared_ptr<state_t> state_;  // shared with the running thread
};

// Names the calling thread; the name is cut to 15 bytes at a UTF-8 character
// boundary (the system's limit). False when the system refuses.
bool set_thread_name(const char* name);
// Names the thread with that system id in this process (0: the calling
// thread).
bool set_thread_name(uint32_t thread_id, const char* name);
// The system name of the calling thread.
std::string get_thread_name();
// The system id of the calling thread.
uint32_t hal_current_thread_id();
// A real sleep, for short bounded polls; timers use the platform timer.
void hal_sleep(uint32_t ms);
