// Reader threads: each sip_transport_reader_t runs one "net-listen" thread
// that waits on the sockets of at most 64 objects (listeners and TCP
// transports) and calls the on_read of every readable one. A listener has a
// reader of its own, so no connection's work can hold up its reads.
//
// The wait also watches the reader's wake socket: add() and wake() make it
// readable, so a new object, or one whose input may go on again, is served
// at once rather than after the wait's time-out. An object that declines
// input (wants_read false) is left out of the wait until it takes input
// again; one that holds input already read (has_held_input) is called
// through on_held_input without waiting for its socket. An object with
// output waiting (wants_write) is also waited on for room to write, and
// on_write is called when its socket takes more; whoever queues output for
// an object whose last pass asked for none wakes the reader.
//
// What a reader relies on in sip_transport_object_t (sip_transport.h): its
// reference count (add_ref / release_ref), the list link next,
// the reader and active fields, the name and the socket.
//
// Contract with the objects:
// - add() takes the reader's reference; remove() and stop() drop it. Each
//   pass holds a reference of its own on every object it may call, so an
//   object removed during a pass lives until the pass is over.
// - remove() clears the active flag first, so no new on_read starts. Called
//   on another thread it waits (at most 1000 ms) while that very object's
//   on_read runs; called on the reader's own thread (an object closing from
//   within its on_read) it returns at once.
// - Objects close their descriptor only when their last reference goes (in
//   the destructor): a remove that timed out, or a pass still holding the
//   object, never sees its socket number reused for another socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "arraytemplate"
#include "critical_watch.h"
#include "hal_net.h"
#include "hal_sync.h"
#include "hal_thread.h"

class sip_transport_object_t;

// One event, made when its owner starts and closed when it stops.
class event_handle_t {
 public:
  event_handle_t() = default;
  event_handle_t(const event_handle_t&) = delete;
  event_handle_t& operator=(const event_handle_t&) = delete;

  // Makes the event, replacing an earlier one.
  bool create(event_t::reset_mode_t mode, bool initially_set);
  void close();
  bool is_valid() const { return event_ != nullptr; }
  event_t* get() const { return event_.get(); }

  // False for a null handle.
  bool set();
  bool reset();
  // True when signalled in time; false on time-out or for a null handle.
  bool wait(uint32_t timeout_ms);

 private:
  std::unique_ptr<event_t> event_;
};

class sip_transport_reader_t : public thread_interface_t {
 public:
  static constexpr int32_t max_objects = 64;
  static constexpr int select_timeout_ms = 250;
  // The wait while an object declines input: it may take input again
  // without anyone waking the reader (the layers above drained).
  static constexpr int paused_timeout_ms = 20;
  // Longest wait of a remove() for an on_read running on the reader thread.
  static constexpr uint32_t remove_wait_ms = 1000;

  // A dedicated reader serves one object only (a listener).
  explicit sip_transport_reader_t(bool dedicated = false);
  // Stops the thread and drops every object's reference.
  ~sip_transport_reader_t() override;
  sip_transport_reader_t(const sip_transport_reader_t&) = delete;
  sip_transport_reader_t& operator=(const sip_transport_reader_t&) = delete;

  // Appends the object (taking the reader's reference) and starts the thread
  // when it does not run. False when 64 objects are served already or the
  // thread cannot start; the object is then left as it was.
  bool add(sip_transport_object_t* object);
  // Takes the object out (see the contract above). An object this reader
  // does not serve is only traced.
  void remove(sip_transport_object_t* object);

  // Ends the current wait so that the next pass looks at every object
  // again; several wakes before the pass make one.
  void wake();

  // Starts the thread; true when it runs.
  bool start();
  // Ends the thread (waking it when it waits for objects) and lets go of
  // every object.
  void stop();

  void thread_run(thread_t* thread) override;
  // Calls on_write and on_read of the objects whose sockets the last wait
  // found ready, and on_held_input of those that held input.
  void process_read_sockets();

  // Objects served; the pool reads it to find room (64 - count).
  int32_t get_count() const { return count_.load(std::memory_order_acquire); }
  int32_t get_number() const { return number_; }
  bool is_running() const { return thread_.is_running(); }
  // True while the thread builds a pass or dispatches one.
  bool is_busy() const { return busy_.load(std::memory_order_acquire) != 0; }
  // True on this reader's thread.
  bool is_reader_thread() const { return thread_.is_current(); }
  bool is_dedicated() const { return dedicated_; }
  // Room for one more object.
  bool has_room() const { return get_count() < (dedicated_ ? 1 : max_objects); }

 private:
  void clear_pass();
  bool open_wake_socket();
  void drain_wake_socket();

  critical_watch_t lock_;  // guards the list and its count
  sip_transport_object_t* first_ = nullptr;
  sip_transport_object_t* last_ = nullptr;
  std::atomic<int32_t> count_{0};
  // Touched by the reader thread only.
  array_t<net_socket_t*> pass_sockets_;
  array_t<sip_transport_object_t*> pass_objects_;
  // Per pass object: it held input when the pass was built.
  array_t<uint8_t> pass_held_;
  // Per pass socket (the wake socket last): what the wait waits for, and
  // what it found.
  array_t<uint8_t> pass_wanted_;
  array_t<uint8_t> pass_ready_;
  thread_t thread_;
  event_handle_t has_objects_;
  event_handle_t started_;
  std::atomic<uint8_t> busy_{0};
  const int32_t number_;
  const bool dedicated_;

  // A UDP socket on loopback that sends to itself; waking it ends the wait.
  net_socket_t wake_socket_;
  in_addr wake_address_ = {};
  uint16_t wake_port_ = 0;
  // Set by a wake until the reader drains the socket.
  std::atomic<bool> wake_pending_{false};

  // The object whose on_read runs now, for remove() on other threads.
  std::mutex dispatch_mutex_;
  std::condition_variable dispatch_done_;
  sip_transport_object_t* dispatching_ = nullptr;
};
