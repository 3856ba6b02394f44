// Deferred calls: numbered calls run later on one thread of their own.
//
// A caller posts (target, 16-bit code, param, pointer) with
// async_call_manager_t::call; the manager's one thread runs
// target->async_handle_call with the same values, one call at a time and in
// posting order. param is pointer-wide since callers pass pointers in it as
// well as numbers. Handlers run without any lock of the manager held, so they
// may post, cancel and destroy targets; an exception that escapes a handler is
// reported with Exception::Notify and the thread goes on.
//
// The process has one manager, g_async_caller, whose thread starts with the
// first call. hal_shutdown (also run at process exit) stops it after the
// calls already queued have run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class async_call_target_t {
 public:
  // A name for diagnostics.
  virtual const char16_t* async_get_name();
  virtual void async_handle_call(uint16_t code, uintptr_t param, void* data) = 0;
  // Cancels the target's calls on g_async_caller (see cancel), so no queued
  // call reaches a destroyed target. This runs after the derived parts are
  // gone: an owner whose call may be running right now cancels in its own
  // destructor first, and owners that post to another manager cancel there.
  virtual ~async_call_target_t();
};

class async_call_manager_t {
 public:
  explicit async_call_manager_t(const char* thread_name = "async-caller");
  // Stops the manager; it must not be destroyed on its own thread.
  ~async_call_manager_t();
  async_call_manager_t(const async_call_manager_t&) = delete;
  async_call_manager_t& operator=(const async_call_manager_t&) = delete;

  // Starts the thread (also after a stop); true when it runs. False when the
  // system cannot make a thread, or when called from a handler of this
  // manager after its stop.
  bool start();
  // Refuses further calls, lets the thread run the calls already queued and
  // joins it. On the manager's own thread it does not join: the thread ends
  // once the current handler and the queue are done.
  void stop();

  // Queues a call. The first call on a manager that was never started starts
  // it. False for a null target, after stop, or when no thread can be made.
  bool call(async_call_target_t* target, uint16_t code, uintptr_t param = 0, void* data = nullptr);

  // Drops every queued call of the target and, when one of its calls is
  // running on the manager's thread, waits until it returns; calls posted for
  // the target during that wait (by the running handler, say) are dropped as
  // well. On the manager's own thread it does not wait. Returns the number
  // dropped.
  size_t cancel(async_call_target_t* target);

  // For tests: waits until the queue is empty and no handler runs. On the
  // manager's own thread it returns at once.
  void drain();

  // True on the manager's thread.
  bool is_caller_thread() const;
  // Calls queued and not yet started.
  size_t queued() const;

 private:
  struct impl_t;
  std::unique_ptr<impl_t> impl_;
};

// The process's deferred-call manager. It lives until the process ends, so
// targets destroyed during static destruction can still cancel.
extern async_call_manager_t& g_async_caller;

// Stops the platform's threads: the timer thread for good (every timer is
// dropped), then g_async_caller after its queued calls have run. Runs at
// process exit as well; calling it earlier is allowed.
void hal_shutdown();
