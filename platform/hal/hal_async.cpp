/*
 * Keeps a call queue, a three-state lifecycle and one worker thread behind a single mutex and
 * condition variable. call() appends under the mutex and may start the thread; run() pops one call
 * and gives up the mutex only around the handler, with running_target naming the busy target
 * meanwhile. cancel() first removes queued calls, then waits on that field if the target is busy.
 * A stopped thread empties the queue before it leaves, and a new one starts only after that.
 */
#include "hal_async.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hal_exception.h"
#include "hal_thread.h"
#include "hal_timer.h"

namespace {

const char* const HANDLER_OPERATION = "void async_call_target_t::async_handle_call(unsigned short,uintptr_t,void *)";

}  // namespace

struct async_call_manager_t::impl_t {
  struct call_t {
    async_call_target_t* target;
    uint16_t code;
    uintptr_t param;
    void* data;
  };

  enum state_t { IDLE, RUNNING, STOPPED };

  // A cancel waiting for a running call of its target; the thread drops the
  // target's calls instead of running them while it waits.
  struct cancel_t {
    // Lives on the stack of the waiting cancel(); it is added to and removed from cancels under
    // the mutex, so the thread never sees a dead entry.
    async_call_target_t* target;
    size_t dropped;
  };

  explicit impl_t(const char* name) : thread_name(name ? name : "") {}

  const std::string thread_name;
  mutable std::mutex mutex;
  std::condition_variable cv;  // queue, running call, thread state
  std::deque<call_t> queue;
  state_t state = IDLE;
  std::thread thread;
  bool thread_active = false;  // from spawn until the thread leaves its loop
  // Written by run() itself under the mutex and cleared when it leaves, so a later thread that
  // gets the same id is not taken for the caller thread.
  std::thread::id thread_id;
  async_call_target_t* running_target = nullptr;  // null while no handler runs
  std::vector<cancel_t*> cancels;

  // Needs the mutex held. Between spawn and the first lines of run(), thread_id is still the
  // default id, which matches no running thread.
  bool on_thread() const { return thread_active && thread_id == std::this_thread::get_id(); }

  size_t drop(async_call_target_t* target) {
    return std::erase_if(queue, [target](const call_t& c) { return c.target == target; });
  }

  // Only the first matching wait counts the call, so two threads cancelling one target do not both
  // report it.
  bool cancelled(async_call_target_t* target) {
    for (cancel_t* c : cancels) {
      if (c->target == target) {
        ++c->dropped;
        return true;
      }
    }
    return false;
  }

  // A previous thread may still be running the calls queued before its stop;
  // a new one starts only after it left, so calls never overlap.
  bool spawn_locked(std::unique_lock<std::mutex>& lock) {
    // A handler waiting here for thread_active to clear would wait for itself.
    if (on_thread()) return false;
    cv.wait(lock, [this] { return !thread_active; });
    // The wait released the mutex, so another caller may have started the thread meanwhile.
    if (state == RUNNING) return true;
    std::thread old = std::move(thread);
    // A handle is still held when stop() ran on the worker itself, which cannot join. It must be
    // joined before thread is assigned again, as assigning over a joinable std::thread terminates
    // the process.
    if (old.joinable()) {
      lock.unlock();
      old.join();
      lock.lock();
      if (state == RUNNING) return true;
    }
    try {
      // The new thread blocks on the mutex in run() until the caller lets go, so it sees
      // thread_active and state as set below.
      thread = std::thread(&impl_t::run, this);
    } catch (const std::system_error& e) {
      Exception::Notify("hal_async.cpp", "bool async_call_manager_t::start(void)", e);
      return false;
    }
    thread_active = true;
    state = RUNNING;
    return true;
  }

  void run() {
    if (!thread_name.empty()) set_thread_name(thread_name.c_str());
    SEHException::StartHandling();
    std::unique_lock lock(mutex);
    thread_id = std::this_thread::get_id();
    for (;;) {
      cv.wait(lock, [this] { return !queue.empty() || state != RUNNING; });
      // An empty queue here means state is no longer RUNNING. Testing the queue rather than the
      // state is what lets calls queued before stop() still run.
      if (queue.empty()) break;
      call_t c = queue.front();
      queue.pop_front();
      // The mutex stays held from the end of one handler to this test, so a waiting cancel()
      // cannot get in between. Without the test, a handler that posts to its own target again
      // could keep that cancel() waiting.
      if (cancelled(c.target)) continue;
      // Set before the mutex is released, so a cancel() that finds the queue already empty of this
      // target still knows to wait.
      running_target = c.target;
      lock.unlock();
      try {
        c.target->async_handle_call(c.code, c.param, c.data);
      } catch (const std::exception& e) {
        Exception::Notify("hal_async.cpp", HANDLER_OPERATION, e);
      } catch (...) {
        // The target is passed as a bare address for the report and is not dereferenced, since the
        // handler may have destroyed it.
        Exception::Notify("hal_async.cpp", HANDLER_OPERATION, c.target);
      }
      lock.lock();
      running_target = nullptr;
      cv.notify_all();
    }
    thread_active = false;
    thread_id = std::thread::id();
    cv.notify_all();
    lock.unlock();
    SEHException::StopHandling();
  }
};

const char16_t* async_call_target_t::async_get_name() { return u"async-target"; }

async_call_target_t::~async_call_target_t() { g_async_caller.cancel(this); }

async_call_manager_t::async_call_manager_t(const char* thread_name) : impl_(std::make_unique<impl_t>(thread_name)) {}

async_call_manager_t::~async_call_manager_t() {
  stop();
  std::scoped_lock lock(impl_->mutex);
  if (impl_->thread.joinable()) impl_->thread.detach();
}

bool async_call_manager_t::start() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->state == impl_t::RUNNING) return true;
  return impl_->spawn_locked(lock);
}

void async_call_manager_t::stop() {
  std::thread thread;
  {
    std::scoped_lock lock(impl_->mutex);
    impl_->state = impl_t::STOPPED;  // also before the first call: no lazy start after it
    impl_->cv.notify_all();
    if (impl_->on_thread()) return;
    // Taking the handle out under the mutex keeps two callers from joining the same thread. The
    // join itself comes after the mutex is released, because the thread needs it to finish the
    // queue.
    thread = std::move(impl_->thread);
  }
  if (thread.joinable()) thread.join();
}

bool async_call_manager_t::call(async_call_target_t* target, uint16_t code, uintptr_t param, void* data) {
  if (!target) return false;
  std::unique_lock lock(impl_->mutex);
  if (impl_->state == impl_t::IDLE && !impl_->spawn_locked(lock)) return false;
  // spawn_locked() can release the mutex while it waits, so the state is checked again before the
  // call is queued.
  if (impl_->state != impl_t::RUNNING) return false;
  impl_->queue.push_back({target, code, param, data});
  impl_->cv.notify_all();
  return true;
}

size_t async_call_manager_t::cancel(async_call_target_t* target) {
  if (!target) return 0;
  std::unique_lock lock(impl_->mutex);
  size_t dropped = impl_->drop(target);
  // On the worker the running handler is the caller itself, and waiting for it to return would
  // never end.
  if (impl_->on_thread() || impl_->running_target != target) return dropped;
  impl_t::cancel_t pending{target, 0};
  impl_->cancels.push_back(&pending);
  impl_->cv.wait(lock, [&] { return impl_->running_target != target; });
  std::erase(impl_->cancels, &pending);
  // The sum has three parts: calls queued at the start, calls the thread threw away during the
  // wait, and calls posted during the wait that are still queued.
  return dropped + pending.dropped + impl_->drop(target);
}

void async_call_manager_t::drain() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->on_thread()) return;
  impl_->cv.wait(lock, [this] { return impl_->queue.empty() && !impl_->running_target; });
}

bool async_call_manager_t::is_caller_thread() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->on_thread();
}

size_t async_call_manager_t::queued() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->queue.size();
}

async_call_manager_t& g_async_caller = *new async_call_manager_t("async-caller");

void hal_shutdown() {
  hal::timer_t::shutdown();
  g_async_caller.stop();
}

namespace {

// Joins the platform's threads when the library is unloaded or the process
// exits, after the static objects of the libraries built on it are gone.
struct shutdown_at_exit_t {
  ~shutdown_at_exit_t() { hal_shutdown(); }
} g_shutdown_at_exit;

}  // namespace
