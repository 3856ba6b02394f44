// sip_packet_workers_t: a fixed set of "sip-packet" threads that take
// received packets, and the notices of closed connections, off the
// deferred-call thread. Each item goes to one thread chosen from where it
// came: a stream's packets and its close notice by connection, so a
// connection is handled in order and its close comes after its last packet;
// datagrams by Call-ID (without one, by source address and port), so the
// messages of a transaction or dialog keep their order while other calls
// run side by side. Ownership of an item passes with it: to the workers when
// a push takes it, to the handler when it is delivered.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sip_packet.h"

struct sip_closed_connection_t;

class sip_packet_workers_t {
 public:
  // Called on a worker thread for every item, which the handler then owns.
  using packet_handler_t = std::function<void(sip_packet_t*)>;
  using closed_handler_t = std::function<void(sip_closed_connection_t*)>;

  static constexpr int32_t max_workers = 32;

  sip_packet_workers_t() = default;
  // Stops the threads and frees what they did not take.
  ~sip_packet_workers_t();
  sip_packet_workers_t(const sip_packet_workers_t&) = delete;
  sip_packet_workers_t& operator=(const sip_packet_workers_t&) = delete;

  // Starts count threads (clamped to 1..max_workers). False when they run
  // already or none could start. start, stop and the pushes are ordered by
  // the owner: no push runs while start or stop does.
  bool start(int32_t count, packet_handler_t on_packet, closed_handler_t on_closed);
  // Wakes every thread, waits for the item each may be handling and frees
  // the items still queued. Not to be called from a worker.
  void stop();
  bool is_running() const { return !workers_.empty(); }
  int32_t count() const { return static_cast<int32_t>(workers_.size()); }

  // Queue the item on its thread; false (the item stays the caller's) when
  // the workers are not running.
  bool push(sip_packet_t* packet);
  bool push(sip_closed_connection_t* record);

  // Waits until every item queued before the call has been handled.
  void drain();

  // The thread an item goes to, out of count.
  static uint32_t pick(const sip_packet_t& packet, int32_t count);
  static uint32_t pick_connection(in_addr remote_address, uint16_t remote_port, int32_t count);

 private:
  struct item_t {
    sip_packet_t* packet;
    sip_closed_connection_t* record;
  };
  struct worker_t {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<item_t> queue;
    std::atomic<bool> stopping{false};  // set under mutex; read between items too
    bool waiting = false;  // the thread sleeps on cv
    int drainers = 0;      // drain calls waiting on cv
    uint64_t pushed = 0;   // items queued so far
    uint64_t handled = 0;  // of those, handled
    std::thread thread;
  };

  bool push(uint32_t index, item_t item);
  void run(worker_t& worker);
  static void free_item(const item_t& item);

  packet_handler_t on_packet_;
  closed_handler_t on_closed_;
  std::vector<std::unique_ptr<worker_t>> workers_;
};
