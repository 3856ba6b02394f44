// Outgoing stream connections made without blocking the sender.
//
// A send or capture toward a TCP peer with no connection starts a
// non-blocking connect and returns at once: the caller may be a transaction
// worker holding its transaction's locks, and a peer that drops SYNs would
// otherwise hold it for the whole connect time-out. What is sent meanwhile
// waits, in order, in the connect's queue; one connect serves every send to
// the same peer. The "sip-connect" thread watches the connects under way:
// once one completes, the transport enters its listener's table and a reader,
// takes the holds asked for meanwhile and sends the queue; once one fails or
// runs out of time, the queue is dropped with the warning a failed send
// gives.
//
// Bounds: at most max_connects connects under way and max_queued messages
// waiting on each; past them a send fails at once.
//
// Lock: "sip-connect-lock" guards the table of connects; under it only a
// listener's table lock is taken (a look-up), never a reader's, never the
// manager's, and nothing is sent.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "sip_transport.h"

class SIPMessage;
class sip_transport_listener_t;
class sip_transport_manager_t;

class sip_transport_connector_t {
 public:
  static constexpr int32_t default_max_connects = 256;
  static constexpr int32_t default_max_queued = 64;

  explicit sip_transport_connector_t(sip_transport_manager_t* manager);
  // Stops.
  ~sip_transport_connector_t();
  sip_transport_connector_t(const sip_transport_connector_t&) = delete;
  sip_transport_connector_t& operator=(const sip_transport_connector_t&) = delete;

  // Sends on the listener's transport toward (remote, port, type), or
  // queues a copy of the message on the connect toward it (started when
  // none is under way). False when neither can be had; sent is the bytes
  // sent, 0 when queued.
  bool send(sip_transport_listener_t* listener, in_addr remote, uint16_t port, sip_transport_type_t type,
            const SIPMessage& message, int* sent);
  // Holds the transport toward (remote, port, type), starting its connect
  // when there is none; release_transport lets a hold go, also one still
  // waiting for its connect.
  void capture_transport(sip_transport_listener_t* listener, in_addr remote, uint16_t port,
                         sip_transport_type_t type);
  void release_transport(sip_transport_listener_t* listener, in_addr remote, uint16_t port,
                         sip_transport_type_t type);

  // Ends the thread and drops every connect under way with its queue; from
  // then on nothing is queued.
  void stop();
  // Allows a new start after stop (the manager's start).
  void restart();

  void set_limits(int32_t max_connects, int32_t max_queued);
  int32_t get_connect_count();

 private:
  using key_t = std::tuple<sip_transport_listener_t*, uint64_t>;
  struct connect_t {
    sip_ref_t<sip_transport_listener_t> listener;
    sip_ref_t<sip_transport_tcp_t> transport;
    std::chrono::steady_clock::time_point deadline;
    std::deque<std::unique_ptr<SIPMessage>> queue;
    int32_t holds = 0;
    // Set once the transport is in service: the queue is being sent.
    bool flushing = false;
  };
  using connect_ref_t = std::shared_ptr<connect_t>;

  // Under the lock: the connect toward the key, started when missing and
  // start says so; null when none (or refused).
  connect_ref_t find_or_start_locked(sip_transport_listener_t* listener, in_addr remote, uint16_t port,
                                     sip_transport_type_t type, bool start);
  // A connect that finished: in service and flushed, or dropped.
  void completed(const key_t& key, const connect_ref_t& connect);
  void failed(const key_t& key, const connect_ref_t& connect);
  void run();

  sip_transport_manager_t* const manager_;
  std::mutex lock_;  // "sip-connect-lock"
  std::condition_variable wake_;
  std::map<key_t, connect_ref_t> connects_;
  bool stopped_ = false;
  std::thread thread_;
  std::atomic<int32_t> max_connects_{default_max_connects};
  std::atomic<int32_t> max_queued_{default_max_queued};
};
