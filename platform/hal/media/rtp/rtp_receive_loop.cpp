/*
 * Waits for readable sockets on a small set of epoll threads and calls each socket's handler. add
 * picks a worker by group, stores the entry there and arms the socket; run looks the id up again
 * for every event, so one that was removed is skipped. mutex_ guards the worker list and owners_,
 * while each worker's own mutex guards its entries and the running id that remove waits on.
 */
#include "rtp_receive_loop.h"

#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>

#include "hal_thread.h"

rtp_receive_loop_t& rtp_receive_loop_t::instance() {
  // The loop threads use OpenSSL (DTLS, STUN integrity), whose per-thread
  // state is freed as each thread ends; OpenSSL set up first is torn down at
  // exit only after the loop has stopped its threads.
  static bool crypto_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  static rtp_receive_loop_t loop;
  (void)crypto_ready;
  return loop;
}

rtp_receive_loop_t::~rtp_receive_loop_t() { shutdown(); }

void rtp_receive_loop_t::set_thread_count(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 becomes 1 and 100 becomes 64.
  threadCount_ = count < 1 ? 1 : count > MAX_THREADS ? MAX_THREADS : count;
}

int rtp_receive_loop_t::get_thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threadCount_;
}

uint32_t rtp_receive_loop_t::next_group() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextGroup_++;
}

// The caller holds mutex_. If descriptors run out part way, the loop works with the threads it
// already has and fails only when there are none.
bool rtp_receive_loop_t::start_locked() {
  if (!workers_.empty()) return true;
  for (int i = 0; i < threadCount_; ++i) {
    auto worker = std::make_unique<worker_t>();
    worker->epoll = epoll_create1(EPOLL_CLOEXEC);
    worker->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (worker->epoll < 0 || worker->wake < 0) {
      if (worker->epoll >= 0) ::close(worker->epoll);
      if (worker->wake >= 0) ::close(worker->wake);
      break;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;  // id 0: the wake descriptor
    epoll_ctl(worker->epoll, EPOLL_CTL_ADD, worker->wake, &event);
    // The thread keeps a plain pointer; it stays good when the unique_ptr moves into workers_, as
    // the worker itself does not move.
    worker_t* raw = worker.get();
    worker->thread = std::thread([this, raw, i] { run(raw, i); });
    workers_.push_back(std::move(worker));
  }
  return !workers_.empty();
}

uint64_t rtp_receive_loop_t::add(net_handle_t handle, rtp_receive_handler_t* handler, int socket_index,
                                 uint32_t group) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || handle < 0 || !handler || !start_locked()) return 0;
  // With two workers, groups 4 and 6 both go to the first. The list does not change while the loop
  // runs, so a group keeps its thread.
  worker_t* worker = workers_[group % workers_.size()].get();
  uint64_t id = nextId_++;
  {
    std::lock_guard<std::mutex> wlock(worker->mutex);
    // Stored before the socket is armed, so the thread can find the handler at the very first
    // event.
    worker->entries[id] = entry_t{handle, handler, socket_index};
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = id;
  if (epoll_ctl(worker->epoll, EPOLL_CTL_ADD, handle, &event) != 0) {
    std::lock_guard<std::mutex> wlock(worker->mutex);
    worker->entries.erase(id);
    return 0;
  }
  owners_[id] = worker;
  return id;
}

void rtp_receive_loop_t::remove(uint64_t id) {
  if (id == 0) return;
  worker_t* worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = owners_.find(id);
    if (it == owners_.end()) return;
    worker = it->second;
    owners_.erase(it);
  }
  std::unique_lock<std::mutex> wlock(worker->mutex);
  auto it = worker->entries.find(id);
  if (it != worker->entries.end()) {
    epoll_ctl(worker->epoll, EPOLL_CTL_DEL, it->second.handle, nullptr);
    worker->entries.erase(it);
  }
  // On the worker's own thread the running callback may be the one being removed, and waiting for
  // it to end would never finish.
  if (worker->id == std::this_thread::get_id()) return;
  // Waits only for this id; a callback running for another socket does not hold it up.
  worker->idle.wait(wlock, [&] { return worker->running != id; });
}

void rtp_receive_loop_t::run(worker_t* worker, int index) {
  char name[16];
  snprintf(name, sizeof name, "rtp-rx-%d", index);
  set_thread_name(name);
  {
    std::lock_guard<std::mutex> wlock(worker->mutex);
    worker->id = std::this_thread::get_id();
  }
  epoll_event events[64];
  for (;;) {
    int count = epoll_wait(worker->epoll, events, 64, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < count; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) return;  // shutdown
      std::unique_lock<std::mutex> wlock(worker->mutex);
      auto it = worker->entries.find(id);
      if (it == worker->entries.end()) continue;  // removed since the wait returned
      // Copied because the callback runs unlocked, and entries may change meanwhile, even by the
      // handler removing itself.
      entry_t entry = it->second;
      // Set under the same lock as the lookup, so remove either erases the entry first or sees it
      // running and waits.
      worker->running = id;
      wlock.unlock();
      entry.handler->rtp_socket_readable(entry.socket_index);
      wlock.lock();
      worker->running = 0;
      worker->idle.notify_all();
    }
  }
}

// Must not be called from a callback, since a thread cannot join itself.
void rtp_receive_loop_t::shutdown() {
  std::vector<std::unique_ptr<worker_t>> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // The workers are taken out under mutex_ but joined without it, so a callback still running
    // can call remove or next_group and finish.
    workers.swap(workers_);
    owners_.clear();
  }
  for (auto& worker : workers) {
    uint64_t one = 1;
    ssize_t written = write(worker->wake, &one, sizeof one);
    (void)written;
    if (worker->thread.joinable()) worker->thread.join();
    ::close(worker->epoll);
    ::close(worker->wake);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Until here add returned 0. The next add starts new threads with the count set by then.
  stopping_ = false;
}
