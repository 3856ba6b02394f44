#include "sip_packet_workers.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "hal_exception.h"
#include "hal_keyed_hash.h"
#include "hal_thread.h"
#include "sip_transport.h"

namespace {

const char* const THREAD_NAME = "sip-packet";
const char* const SOURCE_FILE = "sip_packet_workers.cpp";

uint32_t reduce(uint64_t hash, int32_t count) {
  return static_cast<uint32_t>(((hash >> 32) ^ hash) % static_cast<uint64_t>(count));
}

bool is_stream(int32_t type) { return type != SIP_TRANSPORT_UDP; }

}  // namespace

sip_packet_workers_t::~sip_packet_workers_t() { stop(); }

uint32_t sip_packet_workers_t::pick_connection(in_addr remote_address, uint16_t remote_port, int32_t count) {
  if (count <= 1) return 0;
  // Keyed like every table a peer feeds, so no sender can steer its
  // packets and another's onto one thread.
  unsigned char endpoint[sizeof(remote_address) + sizeof(remote_port)];
  std::memcpy(endpoint, &remote_address, sizeof(remote_address));
  std::memcpy(endpoint + sizeof(remote_address), &remote_port, sizeof(remote_port));
  return reduce(hal_keyed_hash(endpoint, sizeof(endpoint)), count);
}

uint32_t sip_packet_workers_t::pick(const sip_packet_t& packet, int32_t count) {
  if (count <= 1) return 0;
  if (!is_stream(packet.transport_type)) {
    const sip_header_t* call_id = packet.find_header("Call-ID");
    if (call_id == nullptr) call_id = packet.find_header("i");
    if (call_id != nullptr && call_id->value != nullptr && *call_id->value != '\0')
      return reduce(hal_keyed_hash(call_id->value, std::strlen(call_id->value)), count);
  }
  return pick_connection(packet.remote_address, packet.remote_port, count);
}

bool sip_packet_workers_t::start(int32_t count, packet_handler_t on_packet, closed_handler_t on_closed) {
  if (!workers_.empty() || !on_packet || !on_closed) return false;
  count = std::clamp<int32_t>(count, 1, max_workers);
  on_packet_ = std::move(on_packet);
  on_closed_ = std::move(on_closed);
  for (int32_t i = 0; i < count; ++i) {
    auto worker = std::make_unique<worker_t>();
    try {
      worker->thread = std::thread(&sip_packet_workers_t::run, this, std::ref(*worker));
    } catch (const std::system_error& e) {
      Exception::Notify(SOURCE_FILE, "bool sip_packet_workers_t::start(int32_t,...)", e);
      break;
    }
    workers_.push_back(std::move(worker));
  }
  return !workers_.empty();
}

void sip_packet_workers_t::stop() {
  for (auto& worker : workers_) {
    std::scoped_lock lock(worker->mutex);
    worker->stopping = true;
    worker->cv.notify_all();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
    for (const item_t& item : worker->queue) free_item(item);
    worker->queue.clear();
  }
  workers_.clear();
  on_packet_ = nullptr;
  on_closed_ = nullptr;
}

void sip_packet_workers_t::free_item(const item_t& item) {
  delete item.packet;
  delete item.record;
}

bool sip_packet_workers_t::push(sip_packet_t* packet) {
  if (packet == nullptr || workers_.empty()) return false;
  return push(pick(*packet, count()), item_t{packet, nullptr});
}

bool sip_packet_workers_t::push(sip_closed_connection_t* record) {
  if (record == nullptr || workers_.empty()) return false;
  return push(pick_connection(record->remote_address, record->remote_port, count()), item_t{nullptr, record});
}

bool sip_packet_workers_t::push(uint32_t index, item_t item) {
  worker_t& worker = *workers_[index];
  bool wake;
  {
    std::scoped_lock lock(worker.mutex);
    if (worker.stopping) return false;
    worker.queue.push_back(item);
    ++worker.pushed;
    wake = worker.waiting;
  }
  if (wake) worker.cv.notify_all();
  return true;
}

void sip_packet_workers_t::drain() {
  for (auto& worker : workers_) {
    std::unique_lock lock(worker->mutex);
    const uint64_t target = worker->pushed;
    ++worker->drainers;
    worker->cv.wait(lock, [&] { return worker->handled >= target || worker->stopping; });
    --worker->drainers;
  }
}

void sip_packet_workers_t::run(worker_t& worker) {
  set_thread_name(THREAD_NAME);
  std::deque<item_t> taken;
  std::unique_lock lock(worker.mutex);
  for (;;) {
    if (worker.stopping) break;
    if (worker.queue.empty()) {
      worker.waiting = true;
      worker.cv.wait(lock, [&] { return !worker.queue.empty() || worker.stopping; });
      worker.waiting = false;
      continue;
    }
    taken.swap(worker.queue);
    lock.unlock();
    for (const item_t& item : taken) {
      // A stop frees the rest of the batch rather than waiting for it.
      if (worker.stopping.load(std::memory_order_relaxed)) {
        free_item(item);
        continue;
      }
      try {
        if (item.packet != nullptr)
          on_packet_(item.packet);
        else
          on_closed_(item.record);
      } catch (const std::exception& e) {
        Exception::Notify(SOURCE_FILE, "void sip_packet_workers_t::run(worker_t&)", e);
      }
    }
    const uint64_t done = taken.size();
    taken.clear();
    lock.lock();
    worker.handled += done;
    if (worker.drainers > 0) worker.cv.notify_all();
  }
}
