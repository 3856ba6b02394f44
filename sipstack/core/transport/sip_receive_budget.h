// What received stream messages may hold while they wait to be handled,
// and the other limits of stream connections.
//
// Every packet a stream connection frames is charged to the connection's
// share when it is raised and gives its cost back when it is deleted,
// wherever that happens (handled, refused, dropped at a stop). A share also
// counts against the budget in all. A connection whose share, or the
// budget, is spent frames and reads nothing more, so the peer's own TCP
// window fills (back-pressure) and a flood costs the flooder; once enough
// is given back the budget's waker has the readers look at it again.
//
// The budget also stops input while the layers above are congested (too
// many received messages handed over and not yet handled): bounding only
// our own queue would move a flood into theirs. Nothing wakes the readers
// when that clears; they look again after a short wait while any
// connection is paused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "hal_memory.h"
#include "sip_packet.h"

// The stream settings, with their defaults.
struct sip_stream_limits_t {
  // Received work waiting to be handled, in bytes of packets: per
  // connection and in all.
  int64_t connection_queue_bytes = 256 * 1024;
  int64_t total_queue_bytes = 4 * 1024 * 1024;
  // Accepted connections in all (also bounded by the descriptors the
  // process may open, less the reserve) and per remote address.
  int32_t max_connections = 4096;
  int32_t max_connections_per_address = 256;
  // Descriptors kept free for everything else (accepts among them).
  int32_t reserved_descriptors = 64;
  // Longest time from the first byte of a message to its last.
  uint32_t message_deadline_ms = 5000;
  // Output a connection may hold that its socket would not take yet;
  // a send past it ends the connection.
  int64_t send_queue_bytes = 256 * 1024;
  // Received messages handed over to the layers above and not yet handled
  // past which stream connections read nothing more and datagrams are
  // dropped as they arrive.
  int64_t max_backlog = 1000;
  // Past the backlog, a datagram from a source that sent at most this many
  // in the current second is still taken (until twice the backlog), so that
  // one flooding source does not shut out the others.
  int32_t quiet_source_datagrams = 16;
};

class sip_receive_budget_t {
 public:
  // What a packet is charged beyond its buffer: the object, its header
  // list and its place in a queue.
  static constexpr int64_t packet_overhead = 256;

  sip_receive_budget_t() = default;
  sip_receive_budget_t(const sip_receive_budget_t&) = delete;
  sip_receive_budget_t& operator=(const sip_receive_budget_t&) = delete;

  void set_limits(int64_t connection_bytes, int64_t total_bytes);
  int64_t connection_limit() const { return connection_limit_.load(std::memory_order_relaxed); }
  int64_t total_limit() const { return total_limit_.load(std::memory_order_relaxed); }
  // Bytes charged and not yet given back, in all.
  int64_t queued() const { return queued_.load(std::memory_order_acquire); }

  // Called (from the thread that gives bytes back) when input may go on
  // for connections that were paused; set before any share is made.
  void set_waker(std::function<void()> waker) { waker_ = std::move(waker); }
  // True while the layers above hold too much; set before any share is
  // made.
  void set_congestion_test(std::function<bool()> test) { congested_ = std::move(test); }

 private:
  friend class sip_receive_share_t;
  void charge(int64_t cost);
  void give_back(int64_t cost);
  // False when spent; notes that a connection waits for room.
  bool has_room();

  std::atomic<int64_t> connection_limit_{sip_stream_limits_t{}.connection_queue_bytes};
  std::atomic<int64_t> total_limit_{sip_stream_limits_t{}.total_queue_bytes};
  std::atomic<int64_t> queued_{0};
  std::atomic<bool> waiting_{false};
  std::function<void()> waker_;
  std::function<bool()> congested_;
};

// One connection's share; counted, held by the connection and by each of
// its packets still waiting.
class sip_receive_share_t {
 public:
  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

  // Without a budget nothing is ever paused.
  explicit sip_receive_share_t(sip_receive_budget_t* budget) : budget_(budget) {}
  sip_receive_share_t(const sip_receive_share_t&) = delete;
  sip_receive_share_t& operator=(const sip_receive_share_t&) = delete;

  int32_t add_ref() { return references_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  int32_t release_ref();

  // True while the connection may take more input; when not, the next give
  // back that makes room wakes the readers.
  bool has_room();
  void charge(int64_t cost);
  void give_back(int64_t cost);
  int64_t queued() const { return queued_.load(std::memory_order_acquire); }

 private:
  ~sip_receive_share_t() = default;

  sip_receive_budget_t* const budget_;
  std::atomic<int32_t> references_{0};
  std::atomic<int64_t> queued_{0};
  std::atomic<bool> waiting_{false};
};

// A packet framed from a stream: charged to its share when raised.
class sip_stream_packet_t : public sip_packet_t {
 public:
  explicit sip_stream_packet_t(sip_receive_share_t* share);
  ~sip_stream_packet_t() override;

  // Charges the packet's cost (once).
  void charge();
  int64_t cost() const;

 private:
  sip_receive_share_t* const share_;  // one reference
  int64_t charged_ = 0;
};
