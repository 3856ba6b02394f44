#include "sip_reader.h"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>

#include "hal_exception.h"
#include "hal_log.h"
#include "hal_trace.h"
#include "sip_transport.h"
#include "stack_logs.h"

namespace {

const char16_t* const RD_TAG = u"net-rd";
const char* const READER_SOURCE = "sip_transport_reader.cpp";
const char* const THREAD_RUN_OPERATION = "void __thiscall sip_transport_reader_t::thread_run(class thread_t *)";
const char* const PROCESS_OPERATION = "void __thiscall sip_transport_reader_t::process_read_sockets(void)";

std::atomic<int32_t> g_reader_numbers{0};

}  // namespace

// ---------------------------------------------------------------- event handle

bool event_handle_t::create(event_t::reset_mode_t mode, bool initially_set) {
  try {
    event_ = std::make_unique<event_t>(mode, initially_set);
  } catch (const std::bad_alloc&) {
    event_.reset();
    errno = ENOMEM;
    return false;
  }
  return true;
}

void event_handle_t::close() { event_.reset(); }

bool event_handle_t::set() {
  if (!event_) return false;
  event_->set();
  return true;
}

bool event_handle_t::reset() {
  if (!event_) return false;
  event_->reset();
  return true;
}

bool event_handle_t::wait(uint32_t timeout_ms) { return event_ && event_->wait(timeout_ms); }

// ---------------------------------------------------------------- reader

sip_transport_reader_t::sip_transport_reader_t(bool dedicated)
    : lock_("sip-reader-lock"),
      number_(g_reader_numbers.fetch_add(1, std::memory_order_relaxed) + 1),
      dedicated_(dedicated) {}

sip_transport_reader_t::~sip_transport_reader_t() {
  if (thread_.is_running() || get_count() > 0 || pass_objects_.count > 0) stop();
  has_objects_.close();
  started_.close();
  thread_.stop();
  thread_.set_wake_event(nullptr);
}

bool sip_transport_reader_t::add(sip_transport_object_t* object) {
  if (object == nullptr) return false;
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(RD_TAG, u"%d : add object %S...", number_, object->get_name()));
  critical_guard_t guard(lock_, "bool sip_transport_reader_t::add(sip_transport_object_t *)");
  if (!has_room()) {
    HAL_LOG_IF(HAL_TRACE_TRANSPORT,
               sip_core_log().log(RD_TAG, u"%d : adding object %S failed : object count >= 64", number_,
                                  object->get_name()));
    return false;
  }
  object->reader.store(this, std::memory_order_release);
  object->next = nullptr;
  sip_transport_object_t* previous_last = last_;
  if (last_ != nullptr)
    last_->next = object;
  else
    first_ = object;
  last_ = object;
  // A thread whose body ended (a platform exception) is started again too.
  if (!thread_.is_running() && !start()) {
    last_ = previous_last;
    if (previous_last != nullptr)
      previous_last->next = nullptr;
    else
      first_ = nullptr;
    object->reader.store(nullptr, std::memory_order_release);
    HAL_LOG_IF(HAL_TRACE_TRANSPORT,
               sip_core_log().log(RD_TAG, u"%d : adding object %S failed : start() return false", number_,
                                  object->get_name()));
    return false;
  }
  object->add_ref();
  count_.fetch_add(1, std::memory_order_acq_rel);
  has_objects_.set();
  // A wait under way would not see the new socket before its time-out.
  wake();
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(RD_TAG, u"%d : object %S added", number_, object->get_name()));
  return true;
}

void sip_transport_reader_t::remove(sip_transport_object_t* object) {
  if (object == nullptr) return;
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(RD_TAG, u"%d : remove object %S...", number_, object->get_name()));
  bool found = false;
  {
    critical_guard_t guard(lock_, "void sip_transport_reader_t::remove(sip_transport_object_t *)");
    object->active.store(false, std::memory_order_release);
    sip_transport_object_t* previous = nullptr;
    for (sip_transport_object_t* item = first_; item != nullptr; previous = item, item = item->next) {
      if (item != object) continue;
      if (previous != nullptr)
        previous->next = item->next;
      else
        first_ = item->next;
      if (last_ == item) last_ = previous;
      item->next = nullptr;
      item->reader.store(nullptr, std::memory_order_release);
      found = true;
      break;
    }
  }
  if (!found) {
    HAL_LOG_IF(HAL_TRACE_TRANSPORT,
               sip_core_log().log(RD_TAG, u"%d : object %S not found", number_, object->get_name()));
    return;
  }
  // An object closing from within its own on_read must not wait for itself;
  // elsewhere, wait until a running on_read of this object has returned so
  // that the caller may tear it down. The bound only guards against a lock
  // the caller holds and the running on_read needs.
  if (!is_reader_thread()) {
    std::unique_lock dispatch(dispatch_mutex_);
    dispatch_done_.wait_for(dispatch, std::chrono::milliseconds(remove_wait_ms),
                            [this, object] { return dispatching_ != object; });
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(RD_TAG, u"%d : object %S removed", number_, object->get_name()));
  // The pool reaps a reader whose count is 0: the count drops only once
  // this call is done with the reader's own members.
  count_.fetch_sub(1, std::memory_order_acq_rel);
  // Outside the lock: the object may be deleted now when no pass holds it.
  object->release_ref();
}

bool sip_transport_reader_t::open_wake_socket() {
  if (wake_socket_.is_valid()) return true;
  wake_address_.s_addr = htonl(INADDR_LOOPBACK);
  if (!wake_socket_.open(NET_SOCKET_UDP) || !wake_socket_.bind(wake_address_, 0) ||
      !wake_socket_.get_local_address(nullptr, &wake_port_) || !wake_socket_.set_non_blocking(true)) {
    wake_socket_.close();
    return false;
  }
  return true;
}

void sip_transport_reader_t::wake() {
  if (!wake_socket_.is_valid() || wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  const char byte = 0;
  wake_socket_.send_to(&byte, 1, wake_address_, wake_port_);
}

void sip_transport_reader_t::drain_wake_socket() {
  // Cleared first: a wake from now on sends a byte of its own. An exchange,
  // so that the next pass sees what a waker saw pending had been queued.
  wake_pending_.exchange(false, std::memory_order_acq_rel);
  char bytes[16];
  while (wake_socket_.recv_from(bytes, sizeof(bytes), nullptr, nullptr) > 0) {
  }
}

bool sip_transport_reader_t::start() {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(RD_TAG, u"%d : starting reader thread...", number_));
  if (thread_.is_running()) return true;
  if (!open_wake_socket()) {
    sip_core_log().log_error(RD_TAG, u"%d : Start failed -- wake socket return %d", number_, net_t::get_last_error());
    return false;
  }
  if (!has_objects_.create(event_t::MANUAL_RESET, false)) {
    sip_core_log().log_error(RD_TAG, u"%d : Start failed -- create event return %d", number_, errno);
    return false;
  }
  if (!started_.create(event_t::MANUAL_RESET, false)) {
    sip_core_log().log_error(RD_TAG, u"%d : Start failed -- create start event return %d", number_, errno);
    has_objects_.close();
    return false;
  }
  thread_.set_name("net-listen");
  // stop() sets it, so a thread waiting for objects wakes and sees the stop.
  thread_.set_wake_event(has_objects_.get());
  if (!thread_.start(this)) {
    sip_core_log().log_error(RD_TAG, u"%d : Start failed -- create thread return %d", number_, errno);
    thread_.set_wake_event(nullptr);
    has_objects_.close();
    started_.close();
    return false;
  }
  started_.wait(HAL_WAIT_INFINITE);
  started_.close();
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(RD_TAG, u"%d : reader thread started", number_));
  return true;
}

void sip_transport_reader_t::stop() {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(RD_TAG, u"%d : stopping reader (%d)...", number_, get_count()));
  thread_.stop();
  thread_.set_wake_event(nullptr);
  sip_transport_object_t* objects = nullptr;
  {
    critical_guard_t guard(lock_, "void sip_transport_reader_t::stop(void)");
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(RD_TAG, u"%d : stopping reader's objects...", number_));
    int32_t listed = 0;
    for (sip_transport_object_t* item = first_; item != nullptr; item = item->next, ++listed) {
      item->reader.store(nullptr, std::memory_order_release);
      item->active.store(false, std::memory_order_release);
    }
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(RD_TAG, u"%d : cleaning reader...", number_));
    objects = first_;
    first_ = last_ = nullptr;
    // A remove still finishing drops its own count.
    count_.fetch_sub(listed, std::memory_order_acq_rel);
    has_objects_.close();
    started_.close();
  }
  // The thread has ended: its pass is ours to clear.
  clear_pass();
  pass_sockets_.set_size(0);
  pass_objects_.set_size(0);
  pass_held_.set_size(0);
  pass_wanted_.set_size(0);
  pass_ready_.set_size(0);
  // References go outside the lock, where a destructor may run.
  while (objects != nullptr) {
    sip_transport_object_t* next = objects->next;
    objects->next = nullptr;
    objects->release_ref();
    objects = next;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(RD_TAG, u"%d : reader stopped", number_));
}

void sip_transport_reader_t::clear_pass() {
  for (int32_t i = 0; i < pass_objects_.count; ++i) pass_objects_[i]->release_ref();
  pass_objects_.count = 0;
  pass_sockets_.count = 0;
  pass_held_.count = 0;
  pass_wanted_.count = 0;
  pass_ready_.count = 0;
}

void sip_transport_reader_t::thread_run(thread_t* thread) {
  started_.set();
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(RD_TAG, u"%d : reader thread run", number_));
  try {
    bool waiting = true;
    for (;;) {
      if (waiting) {
        if (thread->is_stopping()) break;
        has_objects_.wait(HAL_WAIT_INFINITE);
        has_objects_.reset();
        waiting = false;
      }
      if (thread->is_stopping()) break;

      busy_.store(1, std::memory_order_release);
      bool any_listed = false;
      bool any_held = false;
      bool any_paused = false;
      {
        critical_guard_t guard(lock_, "void sip_transport_reader_t::thread_run(thread_t *)");
        // An inactive object (an accept paused) still keeps the reader
        // polling, so that it is served again once it is active.
        any_listed = first_ != nullptr;
        for (sip_transport_object_t* item = first_; item != nullptr; item = item->next) {
          if (!item->is_active()) continue;
          // An object that takes no input now is woken when it does again.
          const bool reading = item->wants_read();
          if (!reading) any_paused = true;
          const bool writing = item->wants_write();
          if (!reading && !writing) continue;
          const bool held = reading && item->has_held_input();
          any_held = any_held || held;
          item->add_ref();
          pass_sockets_.append(&item->socket);
          pass_objects_.append(item);
          pass_held_.append(held ? 1 : 0);
          pass_wanted_.append(static_cast<uint8_t>((reading ? NET_WAIT_READ : 0) | (writing ? NET_WAIT_WRITE : 0)));
        }
      }
      busy_.store(0, std::memory_order_release);
      if (!any_listed) {
        waiting = true;
        continue;
      }

      pass_sockets_.append(&wake_socket_);
      pass_wanted_.append(NET_WAIT_READ);
      pass_ready_.set_size(pass_sockets_.count);
      pass_ready_.count = pass_sockets_.count;
      const int timeout_ms = any_held ? 0 : (any_paused ? paused_timeout_ms : select_timeout_ms);
      int ready = net_socket_t::wait(pass_sockets_.data, pass_wanted_.data, pass_ready_.data, pass_sockets_.count,
                                     timeout_ms);
      if (ready < 0) {
        sip_core_log().log_error_message(RD_TAG, net_t::get_last_error(), u"reader's select() function failed");
        // A wait that fails at once would otherwise spin.
        thread->wait_stop(select_timeout_ms);
      } else if (ready > 0 || any_held) {
        busy_.store(1, std::memory_order_release);
        process_read_sockets();
        busy_.store(0, std::memory_order_release);
      }
      clear_pass();
    }
  } catch (const Exception& e) {
    sip_core_log().log_error(RD_TAG, u"%d : reader thread failed with exception %S", number_, e.what());
    Exception::Notify(READER_SOURCE, THREAD_RUN_OPERATION, e);
    busy_.store(0, std::memory_order_release);
    clear_pass();
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(RD_TAG, u"%d : reader thread exit", number_));
}

void sip_transport_reader_t::process_read_sockets() {
  // The wait leaves what each socket is ready for beside it, in pass order
  // with the wake socket last; only objects of this pass, each held by the
  // pass, are ever called.
  try {
    for (int32_t i = 0; i < pass_objects_.count; ++i) {
      sip_transport_object_t* object = pass_objects_[i];
      const uint8_t ready = pass_ready_[i];
      if (ready == 0 && pass_held_[i] == 0) continue;
      {
        std::scoped_lock dispatch(dispatch_mutex_);
        if (!object->is_active()) continue;
        dispatching_ = object;
      }
      struct dispatch_end_t {
        sip_transport_reader_t* reader;
        ~dispatch_end_t() {
          {
            std::scoped_lock dispatch(reader->dispatch_mutex_);
            reader->dispatching_ = nullptr;
          }
          reader->dispatch_done_.notify_all();
        }
      } dispatch_end{this};
      // Room made first: what the read answers then goes out at once.
      if ((ready & NET_WAIT_WRITE) != 0) object->on_write();
      if (!object->is_active()) continue;
      if ((ready & NET_WAIT_READ) != 0)
        object->on_read();
      else if (pass_held_[i] != 0)
        object->on_held_input();
    }
    if (pass_ready_[pass_objects_.count] != 0) drain_wake_socket();
  } catch (const Exception& e) {
    sip_core_log().log_error(RD_TAG, u"%d : processing selected read sockets failed with exception %S", number_,
                             e.what());
    Exception::Notify(READER_SOURCE, PROCESS_OPERATION, e);
  }
  pass_sockets_.count = 0;
}
