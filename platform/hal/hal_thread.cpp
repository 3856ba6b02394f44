/*
 * Runs a thread_interface_t body on a thread that can be asked to stop, joined and started again,
 * and names threads through the system. What the owner and the running thread share lives in a
 * state_t held by shared_ptr, so it survives a thread_t destroyed by its own body. Stopping is
 * cooperative: stop() raises a flag, wakes waiters and joins, so the body has to check
 * is_stopping() or wait_stop(). Where both mutexes are held, join_mutex is taken first.
 */
#include "hal_thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "hal_exception.h"

namespace {

constexpr size_t MAX_THREAD_NAME = 15;

std::string cut_thread_name(const char* name) {
  std::string s = name ? name : "";
  if (s.size() <= MAX_THREAD_NAME) return s;
  // s[cut] is the first byte dropped; while it continues a sequence, the cut moves back. With 14
  // ASCII letters and a two-byte character, byte 15 is a continuation, so the name is cut to 14
  // bytes.
  size_t cut = MAX_THREAD_NAME;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

}  // namespace

struct thread_t::state_t {
  mutable std::mutex mutex;  // guards the fields below except thread
  mutable std::condition_variable stop_cv;
  std::mutex join_mutex;  // one start or join at a time; guards thread
  std::thread thread;
  std::string name;
  event_t* wake_event = nullptr;
  bool stopping = false;
  bool running = false;
  uint32_t tid = 0;
  std::thread::id std_id;

  bool is_current() const {
    std::scoped_lock lock(mutex);
    // The running test matters because a thread id may be reused once its thread has ended.
    return running && std_id == std::this_thread::get_id();
  }
};

void thread_t::run_body(const std::shared_ptr<state_t>& state, thread_t* owner, thread_interface_t* body) {
  std::string name;
  {
    // The id and the name are handled in one locked step, so set_name() either sees the id or has
    // its name read here.
    std::scoped_lock lock(state->mutex);
    state->std_id = std::this_thread::get_id();
    state->tid = hal_current_thread_id();
    name = state->name;
  }
  if (!name.empty()) set_thread_name(name.c_str());
  SEHException::StartHandling();
  try {
    body->thread_run(owner);
  } catch (const std::exception& e) {
    Exception::Notify("hal_thread.cpp", "void thread_t::run(thread_interface_t *)", e);
  } catch (...) {
    Exception::Notify("hal_thread.cpp", "void thread_t::run(thread_interface_t *)", body);
  }
  SEHException::StopHandling();
  // After the body returns only state is used, since owner may be gone by then. The thread is
  // still joinable, so start() or stop() collects it.
  std::scoped_lock lock(state->mutex);
  state->running = false;
}

thread_t::thread_t() : state_(std::make_shared<state_t>()) {}

thread_t::thread_t(const char* name) : thread_t() { state_->name = cut_thread_name(name); }

thread_t::~thread_t() {
  // The body is destroying its own thread_t. A thread cannot join itself, so it is detached and
  // finishes on its own copy of the state.
  if (state_->is_current()) {
    {
      std::scoped_lock lock(state_->mutex);
      state_->stopping = true;
    }
    std::scoped_lock join_lock(state_->join_mutex);
    if (state_->thread.joinable()) state_->thread.detach();
    return;
  }
  stop();
}

void thread_t::set_name(const char* name) {
  std::string cut = cut_thread_name(name);
  uint32_t running_tid = 0;
  {
    std::scoped_lock lock(state_->mutex);
    state_->name = cut;
    // A tid of 0 means the new thread has not read its name yet and will pick up this one itself.
    if (state_->running) running_tid = state_->tid;
  }
  if (running_tid != 0 && !cut.empty()) set_thread_name(running_tid, cut.c_str());
}

std::string thread_t::name() const {
  std::scoped_lock lock(state_->mutex);
  return state_->name;
}

bool thread_t::start(thread_interface_t* body) {
  // Refused from the body's own thread, which would otherwise have to join itself.
  if (!body || state_->is_current()) return false;
  std::scoped_lock join_lock(state_->join_mutex);
  {
    std::scoped_lock lock(state_->mutex);
    if (state_->running) return false;
  }
  // The previous body has returned; collect its thread before reuse.
  if (state_->thread.joinable()) state_->thread.join();
  {
    // Set before the thread exists, so is_running() is true as soon as start() succeeds and a
    // quick body cannot have its final false overwritten.
    std::scoped_lock lock(state_->mutex);
    state_->stopping = false;
    state_->running = true;
    state_->tid = 0;
  }
  try {
    state_->thread = std::thread(run_body, state_, this, body);
  } catch (const std::system_error&) {
    std::scoped_lock lock(state_->mutex);
    state_->running = false;
    return false;
  }
  return true;
}

void thread_t::stop() {
  event_t* wake = nullptr;
  {
    std::scoped_lock lock(state_->mutex);
    state_->stopping = true;
    // Copied under the lock but set after it is released, so the event must stay valid until
    // stop() is done with it.
    wake = state_->wake_event;
  }
  state_->stop_cv.notify_all();
  if (wake) wake->set();
  // A body may call stop() on itself: the request is recorded, but nothing is joined.
  if (state_->is_current()) return;
  std::scoped_lock join_lock(state_->join_mutex);
  if (state_->thread.joinable()) state_->thread.join();
}

bool thread_t::is_stopping() const {
  std::scoped_lock lock(state_->mutex);
  return state_->stopping;
}

bool thread_t::is_running() const {
  std::scoped_lock lock(state_->mutex);
  return state_->running;
}

bool thread_t::wait_stop(uint32_t timeout_ms) const {
  std::unique_lock lock(state_->mutex);
  auto stopping = [this] { return state_->stopping; };
  if (timeout_ms == HAL_WAIT_INFINITE) {
    state_->stop_cv.wait(lock, stopping);
    return true;
  }
  // Returns the flag's state at the end, so a timeout of 0 just polls.
  return state_->stop_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), stopping);
}

void thread_t::set_wake_event(event_t* event) {
  std::scoped_lock lock(state_->mutex);
  state_->wake_event = event;
}

uint32_t thread_t::id() const {
  std::scoped_lock lock(state_->mutex);
  return state_->tid;
}

bool thread_t::is_current() const { return state_->is_current(); }

bool set_thread_name(const char* name) { return set_thread_name(0, name); }

bool set_thread_name(uint32_t thread_id, const char* name) {
  std::string cut = cut_thread_name(name);
  // An id of 0 stands for the calling thread.
  if (thread_id == 0 || thread_id == hal_current_thread_id())
    return pthread_setname_np(pthread_self(), cut.c_str()) == 0;
  // Another thread of this process: its comm file is what pthread_setname_np
  // writes for a foreign thread as well.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", thread_id);
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t written = ::write(fd, cut.data(), cut.size());
  ::close(fd);
  return written == static_cast<ssize_t>(cut.size());
}

std::string get_thread_name() {
  char name[MAX_THREAD_NAME + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return std::string();
  return name;
}

// The kernel's thread id, which is what the /proc/self/task path above needs; a pthread_t would
// not do.
uint32_t hal_current_thread_id() { return static_cast<uint32_t>(gettid()); }

void hal_sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
