// Stream transports served by real reader threads, on loopback.
#include "sip_transport.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core_log_capture.h"
#include "hal_async.h"
#include "hal_trace.h"
#include "sip_reader.h"
#include "transport_fixture.h"

namespace {

using namespace transport_test;

std::atomic<int> g_sigpipes{0};
void count_sigpipe(int) { g_sigpipes.fetch_add(1); }

class TransportConcurrencyTest : public transport_fixture_t {
 protected:
  void SetUp() override {
    transport_fixture_t::SetUp();
    listener = make_tcp_listener();
    ASSERT_TRUE(manager->add_to_reader(listener));
  }

  // A peer connected to the listener, with its transport accepted.
  std::unique_ptr<peer_t> connect_peer() {
    auto peer = std::make_unique<peer_t>(NET_SOCKET_TCP);
    EXPECT_TRUE(peer->connect(listener->get_port()));
    return peer;
  }

  // A server socket of the test's own, for outgoing connections.
  struct server_t {
    server_t() {
      EXPECT_TRUE(socket.open(NET_SOCKET_TCP));
      EXPECT_TRUE(socket.bind(loopback(), 0));
      EXPECT_TRUE(socket.listen(64));
      EXPECT_TRUE(socket.get_local_address(nullptr, &port));
    }
    std::unique_ptr<peer_t> accept(int timeout_ms = 2000) {
      array_t<net_socket_t*> sockets;
      sockets.append(&socket);
      if (net_socket_t::select(sockets, timeout_ms) < 1) return nullptr;
      auto peer = std::make_unique<peer_t>(NET_SOCKET_TCP);
      if (!socket.accept(peer->socket, nullptr, &peer->port)) return nullptr;
      return peer;
    }
    net_socket_t socket;
    uint16_t port = 0;
  };

  sip_transport_tcp_listener_t* listener = nullptr;
};

// The record of a closed connection carries its five values, the table
// entry goes and no transport is left alive.
TEST_F(TransportConcurrencyTest, ClosedPeerYieldsTheClosedConnectionRecord) {
  const int64_t transports_before = RC_GetObjectCount(RC_OBJ_TRANSPORT);
  auto peer = connect_peer();
  ASSERT_EQ(peer->send(request_text("closed-1")), static_cast<int>(request_text("closed-1").size()));
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 1; }));
  EXPECT_EQ(handler.arrivals[0].type, SIP_TRANSPORT_TCP);
  EXPECT_EQ(handler.arrivals[0].remote_port, peer->port);
  EXPECT_EQ(listener->transport_count(), 1);

  peer->socket.close();
  ASSERT_TRUE(handler.wait_until([&] { return handler.closed.size() == 1; }));
  const closed_t record = handler.closed[0];
  EXPECT_EQ(record.type, SIP_TRANSPORT_TCP);
  EXPECT_TRUE(same_address(record.local_address, loopback()));
  EXPECT_EQ(record.local_port, listener->get_port());
  EXPECT_TRUE(same_address(record.remote_address, loopback()));
  EXPECT_EQ(record.remote_port, peer->port);
  EXPECT_EQ(listener->transport_count(), 0);
  // The reader's pass lets go of the object last.
  EXPECT_TRUE(eventually([&] { return RC_GetObjectCount(RC_OBJ_TRANSPORT) == transports_before; }));
}

TEST_F(TransportConcurrencyTest, BannedUserAgentDropsOneMessageAndTheNextArrives) {
  handler.banned_user_agent = "friendly-scanner";
  auto peer = connect_peer();
  ASSERT_GT(peer->send(request_text("banned-ua-1", "friendly-scanner") + request_text("banned-ua-2", "phone")), 0);
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 1; }));
  EXPECT_EQ(handler.arrivals[0].call_id, "banned-ua-2");
  ASSERT_GT(peer->send(request_text("banned-ua-3", "friendly-scanner")), 0);
  ASSERT_GT(peer->send(request_text("banned-ua-4")), 0);
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 2; }));
  EXPECT_EQ(handler.arrivals[1].call_id, "banned-ua-4");
  EXPECT_EQ(handler.closed_count(), 0u) << "the connection stays";
  EXPECT_EQ(listener->transport_count(), 1);
}

// MSG_NOSIGNAL on every send: a peer that reset the connection costs an
// error, not the process.
TEST_F(TransportConcurrencyTest, SendToAResetPeerFailsWithoutSigpipe) {
  struct sigaction counting{}, saved{};
  counting.sa_handler = count_sigpipe;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &counting, &saved), 0);
  g_sigpipes = 0;

  server_t server;
  // Not served by a reader, so the reset is met by the send itself.
  sip_ref_t<sip_transport_t> transport(new sip_transport_tcp_t(manager.get(), listener, SIP_TRANSPORT_TCP));
  ASSERT_TRUE(transport->connect(loopback(), server.port));
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  peer->reset();

  std::unique_ptr<SIPMessage> message = message_from(request_text("reset-1"));
  int result = 1;
  for (int attempt = 0; attempt < 50 && result > 0; ++attempt) {
    result = transport->send(*message);
    if (result > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(result, 0);
  EXPECT_EQ(g_sigpipes.load(), 0);
  ASSERT_TRUE(handler.wait_until([&] { return !handler.send_errors.empty(); }));
  EXPECT_TRUE(handler.send_errors[0].with_message);
  EXPECT_TRUE(handler.send_errors[0].error == ECONNRESET || handler.send_errors[0].error == EPIPE)
      << handler.send_errors[0].error;
  EXPECT_TRUE(transport->is_destroyed()) << "a failed send closes the connection";
  EXPECT_EQ(transport->send(*message), 0);

  ASSERT_EQ(sigaction(SIGPIPE, &saved, nullptr), 0);
}

// An outgoing connection is given to a reader, so the peer's answers are
// read.
TEST_F(TransportConcurrencyTest, OutgoingConnectionIsRead) {
  server_t server;
  sip_ref_t<sip_transport_t> transport = listener->get_or_create_transport(loopback(), server.port, SIP_TRANSPORT_TCP);
  ASSERT_TRUE(transport);
  EXPECT_NE(transport->reader.load(), nullptr);
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);

  std::unique_ptr<SIPMessage> message = message_from(request_text("outgoing-1"));
  ASSERT_GT(transport->send(*message), 0);
  EXPECT_NE(peer->receive().find("Call-ID: outgoing-1"), std::string::npos);
  std::unique_ptr<SIPMessage> keep_alive = message_from(request_text("outgoing-ka", "", "", "KEEP-ALIVE"));
  EXPECT_EQ(transport->send(*keep_alive), 4);
  EXPECT_EQ(peer->receive(), "\r\n\r\n") << "a stream keep-alive is the empty lines, not a request";
  EXPECT_TRUE(handler.wait_until([&] { return handler.sent == 1; }));

  const std::string answer =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK-outgoing-1\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\n"
      "To: <sip:b@127.0.0.1>;tag=2\r\nCall-ID: outgoing-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  ASSERT_GT(peer->send(answer), 0);
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 1; }));
  EXPECT_EQ(handler.arrivals[0].start_line, "SIP/2.0 200 OK");
  EXPECT_EQ(handler.arrivals[0].remote_port, server.port);

  transport.reset();
  peer->socket.close();
  ASSERT_TRUE(handler.wait_until([&] { return handler.closed.size() == 1; }));
  EXPECT_EQ(handler.closed[0].remote_port, server.port);
  EXPECT_EQ(listener->transport_count(), 0);
}

// A connect that hangs (the server's accept queue is full, so its SYNs go
// unanswered) holds no lock that other senders need, and gives up after its
// time-out.
TEST_F(TransportConcurrencyTest, ConnectRunsOutsideTheTableLock) {
  net_socket_t server;
  ASSERT_TRUE(server.open(NET_SOCKET_TCP));
  ASSERT_TRUE(server.bind(loopback(), 0));
  ASSERT_TRUE(server.listen(0));
  uint16_t server_port = 0;
  ASSERT_TRUE(server.get_local_address(nullptr, &server_port));
  std::vector<std::unique_ptr<peer_t>> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(std::make_unique<peer_t>(NET_SOCKET_TCP));
    fillers.back()->socket.connect(loopback(), server_port, 200);
  }
  server_t other;
  ASSERT_TRUE(listener->get_or_create_transport(loopback(), other.port, SIP_TRANSPORT_TCP));

  listener->connect_timeout = 1500;
  std::atomic<bool> done{false};
  std::thread hanging([&] {
    EXPECT_FALSE(listener->get_or_create_transport(loopback(), server_port, SIP_TRANSPORT_TCP));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "the queue did not fill: nothing to show";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener->get_or_create_transport(loopback(), other.port, SIP_TRANSPORT_TCP));
  EXPECT_EQ(listener->transport_count(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(done.load());
  hanging.join();
  EXPECT_EQ(listener->transport_count(), 1);
}

// One outgoing queue per connection, written by its reader as the peer
// reads: messages of several writers reach the peer whole and one after the
// other.
TEST_F(TransportConcurrencyTest, ConcurrentSendersKeepMessagesWhole) {
  // Room for every message at once: the writers never wait for the peer.
  sip_stream_limits_t limits = manager->get_stream_limits();
  limits.send_queue_bytes = 64 << 20;
  manager->set_stream_limits(limits);
  server_t server;
  sip_ref_t<sip_transport_t> transport = listener->get_or_create_transport(loopback(), server.port, SIP_TRANSPORT_TCP);
  ASSERT_TRUE(transport);
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);

  // Messages far above the socket buffers, so every send is cut into parts.
  constexpr int writers = 4;
  constexpr int per_writer = 6;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      const std::string body(1 << 20, static_cast<char>('a' + w));
      const std::string text = request_text("whole-" + std::to_string(w), "", body);
      for (int i = 0; i < per_writer; ++i)
        EXPECT_EQ(transport->send_data(text.data(), static_cast<int>(text.size()), nullptr),
                  static_cast<int>(text.size()));
    });
  }
  std::string stream;
  int messages = 0;
  // Reads and checks the stream; returns early on the first fault.
  auto read_messages = [&] {
    while (messages < writers * per_writer) {
      const std::string chunk = peer->receive(5000);
      ASSERT_FALSE(chunk.empty()) << "stream ended after " << messages << " messages";
      stream += chunk;
      for (;;) {
        const size_t end = stream.find("\r\n\r\n");
        if (end == std::string::npos) break;
        const size_t length_at = stream.find("Content-Length: ");
        ASSERT_LT(length_at, end);
        const size_t length = std::stoul(stream.substr(length_at + 16));
        if (stream.size() < end + 4 + length) break;
        const std::string body = stream.substr(end + 4, length);
        const size_t id_at = stream.find("Call-ID: whole-");
        ASSERT_LT(id_at, end);
        const char expected = static_cast<char>('a' + (stream[id_at + 15] - '0'));
        ASSERT_EQ(body.find_first_not_of(expected), std::string::npos) << "a message was cut by another";
        stream.erase(0, end + 4 + length);
        ++messages;
      }
    }
  };
  read_messages();
  // Stops the writers at once after a fault.
  if (HasFatalFailure()) peer->socket.close();
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(stream.empty());
}

// A peer that reads nothing: a send that would pass the outgoing queue's
// bound fails at once, without waiting for the peer, and closes the
// connection.
TEST_F(TransportConcurrencyTest, SendPastTheQueueBoundClosesTheConnectionAtOnce) {
  server_t server;
  sip_ref_t<sip_transport_t> transport = listener->get_or_create_transport(loopback(), server.port, SIP_TRANSPORT_TCP);
  ASSERT_TRUE(transport);
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);

  core_log_capture_t log;
  const uint32_t saved_flags = hal_get_trace_flags();
  hal_set_trace_flags(HAL_TRACE_WARNINGS | HAL_TRACE_TRANSPORT);
  const std::string big(16 * 1024 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(transport->send_data(big.data(), static_cast<int>(big.size()), nullptr), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  hal_set_trace_flags(saved_flags);
  EXPECT_EQ(log.count("peer does not read"), 1u);
  std::printf("refused in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(1));
  ASSERT_TRUE(handler.wait_until([&] { return handler.closed.size() == 1; }));
  EXPECT_TRUE(transport->is_destroyed());
  EXPECT_EQ(listener->transport_count(), 0);
}

// Threads that ask for the same missing peer at once all get the one
// transport that made it into the table.
TEST_F(TransportConcurrencyTest, ConcurrentGetOrCreateYieldsOneTransport) {
  server_t server;
  constexpr int askers = 8;
  std::vector<sip_transport_t*> got(askers, nullptr);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < askers; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      sip_ref_t<sip_transport_t> transport =
          listener->get_or_create_transport(loopback(), server.port, SIP_TRANSPORT_TCP);
      got[i] = transport.get();
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(got[0], nullptr);
  for (sip_transport_t* transport : got) EXPECT_EQ(transport, got[0]);
  EXPECT_EQ(listener->transport_count(), 1);
  EXPECT_EQ(handler.closed_count(), 0u) << "the transports that lost the race are not reported";
}

// An HTTP/1.1 request on an accepted connection is a WebSocket upgrade: a
// valid one is accepted and the connection stays, re-keyed as WS.
TEST_F(TransportConcurrencyTest, HandshakeRequestOnAcceptedConnectionIsAnswered) {
  auto peer = connect_peer();
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: sip\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_GT(peer->send(upgrade), 0);
  EXPECT_EQ(peer->receive(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: sip\r\n\r\n");
  EXPECT_TRUE(listener->find_transport(loopback(), peer->port, SIP_TRANSPORT_WS));
  EXPECT_EQ(handler.closed_count(), 0u);
  EXPECT_EQ(handler.arrival_count(), 0u);
}

TEST_F(TransportConcurrencyTest, HttpStatusLineOnOutgoingConnectionIsAPacket) {
  server_t server;
  sip_ref_t<sip_transport_t> transport = listener->get_or_create_transport(loopback(), server.port, SIP_TRANSPORT_TCP);
  ASSERT_TRUE(transport);
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  ASSERT_GT(peer->send("HTTP/1.1 200 OK\r\nCall-ID: http-1\r\nContent-Length: 0\r\n\r\n"), 0);
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 1; }));
  EXPECT_EQ(handler.arrivals[0].call_id, "http-1");
  EXPECT_EQ(handler.closed_count(), 0u);
}

TEST_F(TransportConcurrencyTest, FramingFailureClosesTheConnection) {
  auto peer = connect_peer();
  ASSERT_GT(peer->send("OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nthis line has no colon\r\n\r\n"), 0);
  ASSERT_TRUE(handler.wait_until([&] { return handler.closed.size() == 1; }));
  EXPECT_EQ(handler.arrival_count(), 0u);
  EXPECT_EQ(peer->receive_all(), "") << "the peer sees the close";
  EXPECT_EQ(listener->transport_count(), 0);
}

// While a connection's share of received work is spent its transport reads
// nothing more: the rest waits in the socket, and once the work is handled
// reading goes on, every message arriving once and in order.
TEST_F(TransportConcurrencyTest, SpentShareStopsReadingUntilTheWorkIsHandled) {
  sip_stream_limits_t limits = manager->get_stream_limits();
  limits.connection_queue_bytes = 4096;
  manager->set_stream_limits(limits);
  deferred_call_gate_t gate;
  ASSERT_TRUE(gate.held());

  constexpr int kMessages = 200;
  auto peer = connect_peer();
  std::string stream;
  for (int i = 0; i < kMessages; ++i) stream += request_text("share-" + std::to_string(i));
  ASSERT_EQ(peer->send(stream), static_cast<int>(stream.size()));
  ASSERT_TRUE(eventually([&] { return manager->receive_budget().queued() >= limits.connection_queue_bytes; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int64_t queued = manager->receive_budget().queued();
  const int64_t packets = RC_GetObjectCount(RC_OBJ_PACKET);
  EXPECT_LT(queued, limits.connection_queue_bytes + 1024);
  EXPECT_LT(packets, 10) << "the rest stays with the peer";

  gate.open();
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == kMessages; }, 10000))
      << handler.arrivals.size();
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(handler.arrivals[i].call_id, "share-" + std::to_string(i));
  EXPECT_TRUE(eventually([&] { return manager->receive_budget().queued() == 0; }));
}

}  // namespace
