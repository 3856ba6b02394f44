/*
 * Starts TCP connects on the sender's thread and finishes them on one thread of its own. A send or
 * capture that finds neither a transport nor a connect adds an entry to connects_ and returns;
 * run() polls those entries and ends each in completed() or failed(). completed() puts the
 * transport in the listener's table, hands over the holds and drains the queue. The entry stays in
 * the map until its queue is empty, so later sends line up behind earlier ones. lock_ guards the
 * map, the queues and the holds, and is let go before a message is sent or a transport discarded.
 */
#include "sip_connector.h"

#include <system_error>
#include <utility>
#include <vector>

#include "hal_log.h"
#include "hal_thread.h"
#include "hal_trace.h"
#include "hal_exception.h"
#include "sip_listener.h"
#include "sip_message.h"
#include "sip_transport_manager.h"
#include "stack_logs.h"

namespace {

const char16_t* const CONNECT_TAG = u"net-con";
const char* const SOURCE_FILE = "sip_connector.cpp";
const char* const THREAD_NAME = "sip-connect";
// How long one wait for the connects under way lasts, so that a connect
// started meanwhile is watched soon.
constexpr int WATCH_SLICE_MS = 10;

}  // namespace

sip_transport_connector_t::sip_transport_connector_t(sip_transport_manager_t* manager) : manager_(manager) {}

sip_transport_connector_t::~sip_transport_connector_t() { stop(); }

void sip_transport_connector_t::set_limits(int32_t max_connects, int32_t max_queued) {
  // Values below 1 become 1, so set_limits(0, -5) still allows one connect with one waiting
  // message. Lowering a limit drops nothing already under way; it is compared only when the next
  // connect or message is added.
  max_connects_.store(max_connects < 1 ? 1 : max_connects, std::memory_order_relaxed);
  max_queued_.store(max_queued < 1 ? 1 : max_queued, std::memory_order_relaxed);
}

int32_t sip_transport_connector_t::get_connect_count() {
  std::scoped_lock guard(lock_);
  return static_cast<int32_t>(connects_.size());
}

sip_transport_connector_t::connect_ref_t sip_transport_connector_t::find_or_start_locked(
    sip_transport_listener_t* listener, in_addr remote, uint16_t port, sip_transport_type_t type, bool start) {
  const key_t key{listener, sip_transport_listener_t::make_key(remote, port, type)};
  const auto found = connects_.find(key);
  // An entry is returned even when start is false or the connector is stopping; the tests below
  // apply only to making a new one.
  if (found != connects_.end()) return found->second;
  // Only plain TCP can be opened from here: TLS and WebSocket peers are
  // reached over the connections they opened.
  if (!start || stopped_ || type != SIP_TRANSPORT_TCP || listener->get_kind() != sip_transport_listener_t::kind_tcp)
    return nullptr;
  if (static_cast<int32_t>(connects_.size()) >= max_connects_.load(std::memory_order_relaxed)) {
    sip_core_log().log_warning(CONNECT_TAG, u"too many connects under way: %S:%u refused",
                               net_t::address_string(remote).c_str(), static_cast<unsigned>(port));
    return nullptr;
  }
  // The thread is made with the first connect. After stop() has joined it, it is no longer
  // joinable, so the first connect after restart() makes a new one.
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&sip_transport_connector_t::run, this);
    } catch (const std::system_error& e) {
      Exception::Notify(SOURCE_FILE, "sip_transport_connector_t::find_or_start_locked", e);
      return nullptr;
    }
  }
  auto connect = std::make_shared<connect_t>();
  // This reference keeps the listener alive while its raw pointer is part of the map key, so the
  // address cannot pass to another listener while the entry exists.
  connect->listener = sip_ref_t<sip_transport_listener_t>(listener);
  connect->transport = sip_ref_t<sip_transport_tcp_t>(new sip_transport_tcp_t(manager_, listener, type));
  // Never waits: the outcome is the thread's to see.
  if (!connect->transport->connect_start(remote, port)) return nullptr;
  // A negative time-out counts as 0: the deadline is then already reached at the thread's first
  // look, and the connect fails unless it has finished by then.
  const int timeout = static_cast<sip_transport_tcp_listener_t*>(listener)->connect_timeout.load();
  connect->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(CONNECT_TAG, u"transport %S : connecting to %S:%u", connect->transport->get_name(),
                                net_t::address_string(remote).c_str(), static_cast<unsigned>(port)));
  // Entered only after connect_start() succeeded, so a refused start leaves no entry behind. The
  // notify matters when the map was empty, as run() then sleeps without a time limit.
  connects_.emplace(key, connect);
  wake_.notify_one();
  return connect;
}

bool sip_transport_connector_t::send(sip_transport_listener_t* listener, in_addr remote, uint16_t port,
                                     sip_transport_type_t type, const SIPMessage& message, int* sent) {
  *sent = 0;
  const key_t key{listener, sip_transport_listener_t::make_key(remote, port, type)};
  // Pass 0 looks for a connect first and the listener's table second. The order matters: while a
  // queue is being sent its transport is already in the table, and a direct send would overtake
  // the waiting messages. Pass 1 starts a connect when pass 0 found neither.
  for (int pass = 0; pass < 2; ++pass) {
    {
      std::scoped_lock guard(lock_);
      // Behind a connect under way (or its queue being sent) in order.
      connect_ref_t connect = pass == 0 ? nullptr : find_or_start_locked(listener, remote, port, type, true);
      if (pass == 0) {
        const auto found = connects_.find(key);
        if (found != connects_.end()) connect = found->second;
      }
      if (connect) {
        if (static_cast<int32_t>(connect->queue.size()) >= max_queued_.load(std::memory_order_relaxed)) {
          sip_core_log().log_warning(CONNECT_TAG, u"transport %S : connect queue full, message dropped",
                                     connect->transport->get_name());
          return false;
        }
        connect->queue.push_back(std::make_unique<SIPMessage>(message));
        return true;
      }
      if (pass == 1) return false;
    }
    if (sip_ref_t<sip_transport_t> transport = listener->find_transport(remote, port, type)) {
      *sent = transport->send(message);
      return true;
    }
  }
  return false;
}

void sip_transport_connector_t::capture_transport(sip_transport_listener_t* listener, in_addr remote, uint16_t port,
                                                  sip_transport_type_t type) {
  if (sip_ref_t<sip_transport_t> transport = listener->find_transport(remote, port, type)) {
    transport->capture();
    return;
  }
  std::scoped_lock guard(lock_);
  connect_ref_t connect = find_or_start_locked(listener, remote, port, type, true);
  if (!connect) return;
  // Once flushing is set, completed() has turned the waiting holds into captures and will not look
  // at the counter again, so a later hold must go straight to the transport.
  if (connect->flushing)
    connect->transport->capture();
  else
    ++connect->holds;
}

void sip_transport_connector_t::release_transport(sip_transport_listener_t* listener, in_addr remote, uint16_t port,
                                                  sip_transport_type_t type) {
  {
    std::scoped_lock guard(lock_);
    const auto found = connects_.find(key_t{listener, sip_transport_listener_t::make_key(remote, port, type)});
    // A hold that never reached a transport is undone in the counter. With holds at 0, or flushing
    // set, the hold to drop is on the transport itself, and the listener looks it up.
    if (found != connects_.end() && !found->second->flushing && found->second->holds > 0) {
      --found->second->holds;
      return;
    }
  }
  listener->release_transport(remote, port, type);
}

void sip_transport_connector_t::completed(const key_t& key, const connect_ref_t& connect) {
  sip_transport_listener_t* listener = connect->listener.get();
  sip_ref_t<sip_transport_t> transport(connect->transport.get());
  // add_transport() refuses a key already taken. If it accepts, transport_connected() may still
  // remove the transport for want of a reader, which is why is_destroyed() is asked afterwards.
  if (listener->add_transport(transport.get())) {
    listener->transport_connected(transport.get());
    if (transport->is_destroyed()) transport.reset();
  } else {
    // A connection to the peer came in meanwhile (or the listener is
    // going): ours was never in service.
    connect->transport->discard();
    transport = listener->find_transport(connect->transport->remote_address, connect->transport->remote_port,
                                         connect->transport->get_type());
  }
  if (!transport) {
    failed(key, connect);
    return;
  }
  {
    std::scoped_lock guard(lock_);
    // Set in the same hold of the lock that empties the counter, so a concurrent capture is
    // counted either here or on the transport, never lost between the two.
    connect->flushing = true;
    for (; connect->holds > 0; --connect->holds) transport->capture();
  }
  for (;;) {
    std::unique_ptr<SIPMessage> message;
    {
      std::scoped_lock guard(lock_);
      // The empty queue is seen and the entry erased in one hold of the lock, so no message can
      // slip into a queue nobody will send. The next send finds no entry and uses the table. After
      // stop() the map is already clear and the find comes back empty.
      if (stopped_ || connect->queue.empty()) {
        const auto found = connects_.find(key);
        if (found != connects_.end() && found->second == connect) connects_.erase(found);
        return;
      }
      message = std::move(connect->queue.front());
      connect->queue.pop_front();
    }
    transport->send(*message);
  }
}

void sip_transport_connector_t::failed(const key_t& key, const connect_ref_t& connect) {
  // Swapped out under the lock, then logged and freed outside it, one warning for each lost
  // message.
  std::deque<std::unique_ptr<SIPMessage>> dropped;
  {
    std::scoped_lock guard(lock_);
    dropped.swap(connect->queue);
    const auto found = connects_.find(key);
    if (found != connects_.end() && found->second == connect) connects_.erase(found);
  }
  connect->transport->discard();
  for (size_t i = 0; i < dropped.size(); ++i)
    sip_core_log().log_warning(u"net-man", u"send_message() failed : no suitable transport found");
}

void sip_transport_connector_t::run() {
  set_thread_name(THREAD_NAME);
  for (;;) {
    std::vector<std::pair<key_t, connect_ref_t>> watched;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopped_ || !connects_.empty(); });
      if (stopped_) return;
      for (const auto& entry : connects_)
        if (!entry.second->flushing) watched.emplace_back(entry.first, entry.second);
    }
    array_t<net_socket_t*> sockets;
    // These pointers reach into transports that watched keeps alive, so stop() may clear the map
    // during the wait.
    for (const auto& entry : watched) sockets.append(&entry.second->transport->socket);
    net_socket_t::select_writable(sockets, WATCH_SLICE_MS);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [key, connect] : watched) {
      // The result is asked before the deadline, so a connect that completes late but before this
      // look is still used.
      const int state = connect->transport->connect_finish();
      if (state > 0) {
        completed(key, connect);
      } else if (state < 0) {
        failed(key, connect);
      } else if (now >= connect->deadline) {
        connect->transport->connect_timed_out();
        failed(key, connect);
      }
    }
  }
}

void sip_transport_connector_t::stop() {
  std::vector<connect_ref_t> unfinished;
  {
    std::scoped_lock guard(lock_);
    stopped_ = true;
    // One being sent is in service already: its listener lets it go.
    for (auto& entry : connects_)
      if (!entry.second->flushing) unfinished.push_back(entry.second);
    connects_.clear();
  }
  wake_.notify_all();
  // Joined without the lock, which the thread needs to see stopped_. The discards come after the
  // join, when the thread no longer touches these transports.
  if (thread_.joinable()) thread_.join();
  for (const connect_ref_t& connect : unfinished) connect->transport->discard();
}

void sip_transport_connector_t::restart() {
  std::scoped_lock guard(lock_);
  stopped_ = false;
}
