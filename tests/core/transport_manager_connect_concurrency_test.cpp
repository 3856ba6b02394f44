// Stream sends toward peers without a connection: the sender never waits
// for the connect, what it sends waits for the connection in order, and a
// response whose connection has gone goes to its Via's sent-by port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sip_binding.h"
#include "transport_fixture.h"

namespace {

using namespace transport_test;
using clock_type = std::chrono::steady_clock;

// A port whose SYNs go unanswered: a listening socket whose accept queue is
// full, so a connect to it hangs until its time-out.
struct hanging_port_t {
  hanging_port_t() {
    EXPECT_TRUE(server.open(NET_SOCKET_TCP));
    EXPECT_TRUE(server.bind(loopback(), 0));
    EXPECT_TRUE(server.listen(0));
    EXPECT_TRUE(server.get_local_address(nullptr, &port));
    for (int i = 0; i < 4; ++i) {
      fillers.push_back(std::make_unique<peer_t>(NET_SOCKET_TCP));
      fillers.back()->socket.connect(loopback(), port, 200);
    }
  }
  net_socket_t server;
  uint16_t port = 0;
  std::vector<std::unique_ptr<peer_t>> fillers;
};

// A response to the client at remote_port, its top Via naming via_port.
std::string response_text(const std::string& call_id, uint16_t via_port) {
  return "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 127.0.0.1:" + std::to_string(via_port) + ";branch=z9hG4bK-" + call_id +
         "\r\nFrom: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:service@127.0.0.1>;tag=2\r\nCall-ID: " + call_id +
         "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

class TransportManagerConnectTest : public transport_fixture_t {
 protected:
  void SetUp() override {
    transport_fixture_t::SetUp();
    port = free_port();
    ASSERT_TRUE(manager->open_binding(SIP_TRANSPORT_TCP, loopback(), port));
    ASSERT_TRUE(manager->open_binding(SIP_TRANSPORT_UDP, loopback(), port));
    listener = static_cast<sip_transport_tcp_listener_t*>(
        manager->find_binding(loopback(), port, SIP_TRANSPORT_TCP)->find_listener(loopback()));
    ASSERT_NE(listener, nullptr);
    listener->connect_timeout = 400;
  }

  // A message from our TCP port to remote_port, as the stack sends it.
  std::unique_ptr<SIPMessage> outgoing(const std::string& text, uint16_t remote_port) {
    std::unique_ptr<SIPMessage> message = message_from(text);
    message->SetLocalAddress(loopback(), port);
    message->SetRemoteAddress(loopback(), remote_port, SIP_TRANSPORT_TCP);
    return message;
  }

  // Milliseconds one send_message took.
  double timed_send(const SIPMessage& message) {
    const auto start = clock_type::now();
    manager->send_message(message);
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
  }

  uint16_t port = 0;
  sip_transport_tcp_listener_t* listener = nullptr;
};

// A client pipelined requests and vanished; its port and the one its Via
// names drop SYNs. Answering every request costs the sender nothing, the
// answers share one connect, UDP is answered meanwhile, and once the
// connect runs out of time nothing is left.
TEST_F(TransportManagerConnectTest, ResponsesToAGoneClientNeverWaitForTheConnect) {
  hanging_port_t source;
  hanging_port_t sent_by;
  constexpr int responses = 100;
  double longest_ms = 0;
  for (int i = 0; i < responses; ++i) {
    std::unique_ptr<SIPMessage> response = outgoing(response_text("gone-" + std::to_string(i), sent_by.port), source.port);
    longest_ms = std::max(longest_ms, timed_send(*response));
  }
  EXPECT_EQ(manager->get_connect_count(), 1) << "one connect serves every answer to the same port";

  // A UDP request while the connect hangs reaches the handler at once.
  peer_t probe(NET_SOCKET_UDP);
  const auto probe_sent = clock_type::now();
  ASSERT_GT(probe.send_to(request_text("udp-probe"), port), 0);
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 1; }, 1000));
  const double probe_ms = std::chrono::duration<double, std::milli>(clock_type::now() - probe_sent).count();

  std::printf("%d responses to a gone client: longest send %.2f ms; UDP probe handled in %.2f ms\n", responses,
              longest_ms, probe_ms);
  EXPECT_LT(longest_ms, 100.0) << "a send waited for a connect";

  EXPECT_TRUE(eventually([&] { return manager->get_connect_count() == 0; }));
  EXPECT_EQ(listener->transport_count(), 0);
  std::lock_guard<std::mutex> guard(handler.mutex);
  EXPECT_EQ(handler.sent, 0);
  EXPECT_TRUE(handler.closed.empty()) << "a connection that never was is not reported closed";
}

// The request's connection when there is one; when it has gone, the
// sent-by port, reached over a connection of our own; a refused connect
// drops the answer.
TEST_F(TransportManagerConnectTest, StreamResponseGoesOnTheRequestsConnectionOrToTheSentByPort) {
  net_socket_t server;
  ASSERT_TRUE(server.open(NET_SOCKET_TCP));
  ASSERT_TRUE(server.bind(loopback(), 0));
  ASSERT_TRUE(server.listen(8));
  uint16_t sent_by_port = 0;
  ASSERT_TRUE(server.get_local_address(nullptr, &sent_by_port));

  // Still connected: the answer takes that connection.
  peer_t client(NET_SOCKET_TCP);
  ASSERT_TRUE(client.connect(port));
  ASSERT_GT(client.send(request_text("on-connection")), 0);
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 1; }));
  EXPECT_GT(manager->send_message(*outgoing(response_text("on-connection", sent_by_port), client.port)), 0);
  EXPECT_NE(client.receive().find("Call-ID: on-connection"), std::string::npos);

  // Gone: the answer comes to the sent-by port on a new connection.
  const uint16_t gone_port = client.port;
  client.reset();
  ASSERT_TRUE(eventually([&] { return listener->transport_count() == 0; }));
  EXPECT_EQ(manager->send_message(*outgoing(response_text("after-reset", sent_by_port), gone_port)), 0)
      << "queued for the connect";
  net_socket_t accepted;
  in_addr from{};
  array_t<net_socket_t*> wait;
  wait.append(&server);
  ASSERT_EQ(net_socket_t::select(wait, 2000), 1);
  ASSERT_TRUE(server.accept(accepted, &from, nullptr));
  std::string got;
  for (int i = 0; i < 20 && got.find("\r\n\r\n") == std::string::npos; ++i) {
    array_t<net_socket_t*> readable;
    readable.append(&accepted);
    if (net_socket_t::select(readable, 200) < 1) continue;
    char buffer[4096];
    const int length = accepted.recv(buffer, sizeof buffer);
    if (length <= 0) break;
    got.append(buffer, static_cast<size_t>(length));
  }
  EXPECT_NE(got.find("Call-ID: after-reset"), std::string::npos) << got;
  EXPECT_TRUE(handler.wait_until([&] { return handler.sent == 2; }));
  EXPECT_TRUE(listener->find_transport(loopback(), sent_by_port, SIP_TRANSPORT_TCP));

  // Nobody there: dropped, nothing kept.
  server.close();
  accepted.close();
  ASSERT_TRUE(eventually([&] { return listener->transport_count() == 0; }));
  manager->send_message(*outgoing(response_text("refused", sent_by_port), gone_port));
  EXPECT_TRUE(eventually([&] { return manager->get_connect_count() == 0; }));
  EXPECT_EQ(listener->transport_count(), 0);
  std::lock_guard<std::mutex> guard(handler.mutex);
  EXPECT_EQ(handler.sent, 2);
}

// Requests to a peer without a connection leave in the order sent, all on
// the one connection; a hold asked for before the connect completed holds
// the connection once it is there, and a release before then lets it go.
TEST_F(TransportManagerConnectTest, RequestsQueuedOnAConnectLeaveInOrderAndHoldsCarryOver) {
  net_socket_t server;
  ASSERT_TRUE(server.open(NET_SOCKET_TCP));
  ASSERT_TRUE(server.bind(loopback(), 0));
  ASSERT_TRUE(server.listen(8));
  uint16_t server_port = 0;
  ASSERT_TRUE(server.get_local_address(nullptr, &server_port));

  manager->capture_transport(loopback(), port, loopback(), server_port, SIP_TRANSPORT_TCP);
  manager->capture_transport(loopback(), port, loopback(), server_port, SIP_TRANSPORT_TCP);
  manager->release_transport(loopback(), port, loopback(), server_port, SIP_TRANSPORT_TCP);
  constexpr int requests = 20;
  for (int i = 0; i < requests; ++i) {
    std::string text = request_text("order-" + std::to_string(i));
    manager->send_message(*outgoing(text, server_port));
  }
  net_socket_t accepted;
  array_t<net_socket_t*> wait;
  wait.append(&server);
  ASSERT_EQ(net_socket_t::select(wait, 2000), 1);
  ASSERT_TRUE(server.accept(accepted, nullptr, nullptr));
  std::string got;
  const std::string last = "Call-ID: order-" + std::to_string(requests - 1) + "\r\n";
  for (int i = 0; i < 50 && got.find(last) == std::string::npos; ++i) {
    array_t<net_socket_t*> readable;
    readable.append(&accepted);
    if (net_socket_t::select(readable, 100) < 1) continue;
    char buffer[65536];
    const int length = accepted.recv(buffer, sizeof buffer);
    if (length <= 0) break;
    got.append(buffer, static_cast<size_t>(length));
  }
  size_t at = 0;
  for (int i = 0; i < requests; ++i) {
    const size_t next = got.find("Call-ID: order-" + std::to_string(i) + "\r\n", at);
    ASSERT_NE(next, std::string::npos) << "request " << i << " missing or out of order";
    at = next;
  }
  sip_ref_t<sip_transport_t> transport = listener->find_transport(loopback(), server_port, SIP_TRANSPORT_TCP);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->get_use_count(), 1);
  // The connect is done with once its last message has gone.
  EXPECT_TRUE(eventually([&] { return manager->get_connect_count() == 0; }));
  manager->release_transport(loopback(), port, loopback(), server_port, SIP_TRANSPORT_TCP);
  EXPECT_EQ(transport->get_use_count(), 0);
}

// Past the limits a send fails at once instead of queueing without bound.
TEST_F(TransportManagerConnectTest, ConnectsAndTheirQueuesAreBounded) {
  manager->set_connect_limits(2, 3);
  hanging_port_t ports[3];
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < 5; ++i)
      manager->send_message(*outgoing(request_text("bound-" + std::to_string(p) + "-" + std::to_string(i)),
                                      ports[p].port));
  EXPECT_EQ(manager->get_connect_count(), 2);
  EXPECT_TRUE(eventually([&] { return manager->get_connect_count() == 0; }));
  EXPECT_EQ(listener->transport_count(), 0);
}

}  // namespace
