// Shared pieces of the transport and listener tests: a handler that records
// what the manager reports, a fixture that runs a manager with it, peers on
// loopback and SIP texts.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hal_async.h"
#include "hal_net.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "sip_listener.h"
#include "sip_message.h"
#include "sip_transport.h"
#include "sip_transport_manager.h"
#include "loopback.h"

namespace transport_test {

using ::loopback;

inline bool same_address(in_addr a, in_addr b) { return a.s_addr == b.s_addr; }

// Polls a condition that no report announces (live counts, tables).
template <typename Predicate>
bool eventually(Predicate predicate, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct arrival_t {
  std::string start_line;
  std::string call_id;
  std::string body;
  in_addr remote_address;
  uint16_t remote_port;
  in_addr local_address;
  uint16_t local_port;
  int32_t type;
};

struct closed_t {
  sip_transport_type_t type;
  in_addr local_address;
  uint16_t local_port;
  in_addr remote_address;
  uint16_t remote_port;
};

// Records every report; waits with a real time-out for reports that come
// from other threads.
class recording_handler_t : public sip_transport_manager_event_handler_t {
 public:
  void sip_transport_man_packet_arrival(sip_transport_manager_t*, SIPMessage* message) override {
    arrival_t arrival;
    arrival.start_line = message->GetStartLineText().str();
    arrival.call_id = message->GetCallId().str();
    arrival.body = message->GetBody().str();
    arrival.remote_address = message->GetRemoteAddress();
    arrival.remote_port = message->GetRemotePort();
    arrival.local_address = message->GetLocalAddress();
    arrival.local_port = message->GetLocalPort();
    arrival.type = message->GetTransportType();
    delete message;
    record([&] { arrivals.push_back(arrival); });
  }
  void sip_transport_man_packet_sent(sip_transport_manager_t*, const SIPMessage*) override {
    record([&] { ++sent; });
  }
  void sip_transport_man_send_error(sip_transport_manager_t*, const SIPMessage* message, int error) override {
    record([&] { send_errors.push_back({message != nullptr, error}); });
  }
  void sip_transport_man_connection_closed(sip_transport_manager_t*, sip_transport_type_t type, in_addr local_address,
                                           unsigned short local_port, in_addr remote_address,
                                           unsigned short remote_port) override {
    record([&] { closed.push_back({type, local_address, local_port, remote_address, remote_port}); });
  }
  bool sip_transport_man_accept_message(sip_transport_manager_t*, in_addr, unsigned short, SIPMessage*) override {
    return true;
  }
  bool sip_transport_man_is_address_banned(sip_transport_manager_t*, in_addr remote_address) override {
    std::lock_guard<std::mutex> guard(mutex);
    return banned_addresses.count(remote_address.s_addr) != 0;
  }
  bool sip_transport_man_is_user_agent_banned(sip_transport_manager_t*, const char* user_agent) override {
    std::lock_guard<std::mutex> guard(mutex);
    return !banned_user_agent.empty() && banned_user_agent == user_agent;
  }

  template <typename Predicate>
  bool wait_until(Predicate predicate, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return predicate(); });
  }

  size_t arrival_count() {
    std::lock_guard<std::mutex> guard(mutex);
    return arrivals.size();
  }
  size_t closed_count() {
    std::lock_guard<std::mutex> guard(mutex);
    return closed.size();
  }

  struct send_error_t {
    bool with_message;
    int error;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<arrival_t> arrivals;
  std::vector<closed_t> closed;
  std::vector<send_error_t> send_errors;
  int sent = 0;
  std::set<uint32_t> banned_addresses;
  std::string banned_user_agent;

 private:
  template <typename Change>
  void record(Change change) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      change();
    }
    changed.notify_all();
  }
};

// A started manager with the recording handler. Listeners made here are
// closed and let go at the end; the live counters must then be back.
class transport_fixture_t : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    manager = std::make_unique<sip_transport_manager_t>();
    manager->start(&handler);
  }

  void TearDown() override {
    g_async_caller.drain();
    for (sip_transport_listener_t* listener : listeners_) {
      listener->close();
      listener->release_ref();
    }
    listeners_.clear();
    g_async_caller.drain();
    manager->stop();
    manager.reset();
    g_async_caller.drain();
    LiveCountersTest::TearDown();
  }

  // A listener on loopback; created tells whether its socket was bound.
  template <typename Listener>
  Listener* make_listener(uint16_t port = 0, bool* created = nullptr) {
    auto* listener = new Listener(manager.get());
    listener->add_ref();
    listeners_.push_back(listener);
    const bool bound = listener->create(loopback(), port);
    if (created != nullptr)
      *created = bound;
    else
      EXPECT_TRUE(bound);
    return listener;
  }
  sip_transport_udp_listener_t* make_udp_listener() { return make_listener<sip_transport_udp_listener_t>(); }
  sip_transport_tcp_listener_t* make_tcp_listener() {
    auto* listener = make_listener<sip_transport_tcp_listener_t>();
    EXPECT_TRUE(listener->listen());
    return listener;
  }

  // Lets one listener read what its socket holds, as its reader would.
  static bool pump(sip_transport_object_t* object, int timeout_ms = 2000) {
    array_t<net_socket_t*> sockets;
    sockets.append(&object->socket);
    if (net_socket_t::select(sockets, timeout_ms) < 1) return false;
    object->on_read();
    return true;
  }

  recording_handler_t handler;
  std::unique_ptr<sip_transport_manager_t> manager;

 private:
  std::vector<sip_transport_listener_t*> listeners_;
};

// A peer socket on loopback.
struct peer_t {
  explicit peer_t(net_socket_kind_t kind) {
    EXPECT_TRUE(socket.open(kind));
    if (kind == NET_SOCKET_UDP) {
      EXPECT_TRUE(socket.bind(loopback(), 0));
      EXPECT_TRUE(socket.get_local_address(nullptr, &port));
    }
  }
  bool connect(uint16_t to_port) {
    const bool connected = socket.connect(loopback(), to_port, 2000);
    socket.get_local_address(nullptr, &port);
    return connected;
  }
  int send_to(const std::string& data, uint16_t to_port) {
    return socket.send_to(data.data(), static_cast<int>(data.size()), loopback(), to_port);
  }
  int send(const std::string& data) { return socket.send_all(data.data(), static_cast<int>(data.size()), 2000); }
  // One read within the time-out: the text, or "" on time-out, close or error.
  std::string receive(int timeout_ms = 2000) {
    array_t<net_socket_t*> sockets;
    sockets.append(&socket);
    if (net_socket_t::select(sockets, timeout_ms) < 1) return {};
    char buffer[65536];
    const int got = socket.recv(buffer, sizeof(buffer));
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }
  // Reads until the peer closes or the time runs out.
  std::string receive_all(int timeout_ms = 2000) {
    std::string all;
    for (;;) {
      array_t<net_socket_t*> sockets;
      sockets.append(&socket);
      if (net_socket_t::select(sockets, timeout_ms) < 1) return all;
      char buffer[65536];
      const int got = socket.recv(buffer, sizeof(buffer));
      if (got <= 0) return all;
      all.append(buffer, static_cast<size_t>(got));
    }
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    linger option{1, 0};
    setsockopt(socket.get_handle(), SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    socket.close();
  }

  net_socket_t socket;
  uint16_t port = 0;
};

// A request with the given Call-ID; user_agent adds a User-Agent header.
inline std::string request_text(const std::string& call_id, const std::string& user_agent = "",
                                const std::string& body = "", const char* method = "OPTIONS") {
  std::string text = std::string(method) + " sip:service@127.0.0.1 SIP/2.0\r\n";
  text += "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-" + call_id + "\r\n";
  text += "Max-Forwards: 70\r\n";
  text += "From: <sip:alice@127.0.0.1>;tag=1928301774\r\n";
  text += "To: <sip:service@127.0.0.1>\r\n";
  text += "Call-ID: " + call_id + "\r\n";
  text += "CSeq: 1 " + std::string(method) + "\r\n";
  if (!user_agent.empty()) text += "User-Agent: " + user_agent + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return text + body;
}

// A message parsed from text, as the stack would hand it to a transport.
inline std::unique_ptr<SIPMessage> message_from(const std::string& text) {
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
  return std::make_unique<SIPMessage>(packet);
}

// Holds the deferred-call thread, where received packets are handled, from
// construction until open(); the destructor opens it too, so a failed
// assertion never leaves that thread blocked.
class deferred_call_gate_t : public async_call_target_t {
 public:
  // The call is made in the body, once every member it touches is built.
  deferred_call_gate_t() {
    held_ = g_async_caller.call(this, 0, 0, nullptr);
    if (held_) entered_.get_future().wait();
  }
  ~deferred_call_gate_t() override {
    open();
    g_async_caller.cancel(this);
  }
  bool held() const { return held_; }
  void open() {
    if (!opened_.exchange(true)) open_.set_value();
  }
  void async_handle_call(uint16_t, uintptr_t, void*) override {
    entered_.set_value();
    released_.wait();
  }

 private:
  bool held_ = false;
  std::atomic<bool> opened_{false};
  std::promise<void> entered_;
  std::promise<void> open_;
  std::shared_future<void> released_ = open_.get_future().share();
};

}  // namespace transport_test
