// The shared receive loop of the media streams: a few threads, each waiting
// on one epoll set that holds the sockets of many streams. A stream's
// sockets all go to one thread, so its packets are handled one at a time.
//
// remove() takes the socket out and returns only once no callback for it
// runs, unless called from that callback itself. Callbacks run with no lock
// of the loop held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hal_net.h"

class rtp_receive_handler_t {
 public:
  virtual ~rtp_receive_handler_t() = default;
  // The socket is readable; read it until it would block (or a bounded
  // number of packets: the loop comes back while it stays readable).
  virtual void rtp_socket_readable(int socket_index) = 0;
};

class rtp_receive_loop_t {
 public:
  static constexpr int DEFAULT_THREADS = 2;
  static constexpr int MAX_THREADS = 64;

  static rtp_receive_loop_t& instance();

  // Threads used from the next start (the loop starts with its first
  // socket); 1..MAX_THREADS.
  void set_thread_count(int count);
  int get_thread_count() const;

  // The streams' group: sockets of one group go to one thread. Returns a
  // registration id (0 when the loop cannot take it).
  uint64_t add(net_handle_t handle, rtp_receive_handler_t* handler, int socket_index, uint32_t group);
  void remove(uint64_t id);
  // A group number for a new stream (spreads streams over the threads).
  uint32_t next_group();

  // Joins the threads; registrations left are dropped.
  void shutdown();

 private:
  struct entry_t {
    net_handle_t handle;
    rtp_receive_handler_t* handler;
    int socket_index;
  };
  struct worker_t {
    int epoll = -1;
    int wake = -1;  // eventfd that ends the wait at shutdown
    std::thread thread;
    std::mutex mutex;  // entries and running; taken alone
    std::condition_variable idle;
    std::unordered_map<uint64_t, entry_t> entries;
    uint64_t running = 0;
    std::thread::id id;
  };

  rtp_receive_loop_t() = default;
  ~rtp_receive_loop_t();
  bool start_locked();
  void run(worker_t* worker, int index);

  mutable std::mutex mutex_;  // workers, settings, ids; taken before a worker's mutex
  std::vector<std::unique_ptr<worker_t>> workers_;
  std::unordered_map<uint64_t, worker_t*> owners_;
  int threadCount_ = DEFAULT_THREADS;
  uint64_t nextId_ = 1;
  uint32_t nextGroup_ = 0;
  bool stopping_ = false;
};
