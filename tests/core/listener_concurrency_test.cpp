// Listeners under several threads: many accepted connections, and the table
// used by senders while the upkeep and closing peers change it.
#include "sip_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sip_reader.h"
#include "transport_fixture.h"

namespace {

using namespace transport_test;

class ListenerConcurrencyTest : public transport_fixture_t {};

// More connections than one reader serves: every request arrives, and all
// closes are reported with nothing left behind.
TEST_F(ListenerConcurrencyTest, ManyAcceptedConnections) {
  // The listener is added to a reader before the first peer connects, so accepting and reading run
  // on the manager's threads while this thread only acts as the clients.
  auto* listener = make_tcp_listener();
  ASSERT_TRUE(manager->add_to_reader(listener));
  constexpr int connections = 80;
  std::vector<std::unique_ptr<peer_t>> peers;
  for (int i = 0; i < connections; ++i) {
    peers.push_back(std::make_unique<peer_t>(NET_SOCKET_TCP));
    ASSERT_TRUE(peers.back()->connect(listener->get_port()));
    ASSERT_GT(peers.back()->send(request_text("many-" + std::to_string(i))), 0);
  }
  // connect returns once the system has queued the connection, which can be before the listener
  // accepts it. Waiting for the requests proves that each connection was accepted and read.
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == connections; }, 10000))
      << handler.arrivals.size();
  EXPECT_EQ(listener->transport_count(), connections);
  // With 80 connections the manager must have started a second reader; a count of 1 would mean the
  // load was never spread.
  EXPECT_GE(manager->get_reader_count(), 2);

  for (auto& peer : peers) peer->socket.close();
  ASSERT_TRUE(handler.wait_until([&] { return handler.closed.size() == connections; }, 10000))
      << handler.closed.size();
  EXPECT_EQ(listener->transport_count(), 0);
  // The handler may hear of a close before the last reference to the transport is dropped, so the
  // object count is polled instead of read once.
  EXPECT_TRUE(eventually([&] { return RC_GetObjectCount(RC_OBJ_TRANSPORT) == 0; }));
}

// Senders, capturers and the upkeep share the UDP table.
TEST_F(ListenerConcurrencyTest, TableUnderSendersAndUpkeep) {
  auto* listener = make_udp_listener();
  peer_t sink(NET_SOCKET_UDP);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Ports that do not exist: the datagrams go nowhere.
        const uint16_t port = static_cast<uint16_t>(40000 + (i + t * 7) % 32);
        if (i % 3 == 0) {
          // Each capture is paired with a release, so no hold is left over that would keep an
          // entry from ageing out.
          listener->capture_transport(loopback(), port, SIP_TRANSPORT_UDP);
          listener->release_transport(loopback(), port, SIP_TRANSPORT_UDP);
        } else {
          // The reference is held across the send, so the transport object outlives a removal from
          // the table in between.
          sip_ref_t<sip_transport_t> transport = listener->get_or_create_transport(loopback(), port, SIP_TRANSPORT_UDP);
          ASSERT_TRUE(transport);
          transport->send_data("x", 1, nullptr);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      listener->upkeep();
      std::this_thread::yield();
    }
  });
  // Joins the four senders but not the last thread, which runs the upkeep. That one must keep
  // going until the senders are done, and only then is it told to stop; joining it here would wait
  // forever.
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  // There are only 32 different keys, so more entries would mean that two threads had each added
  // the same one.
  EXPECT_LE(listener->transport_count(), 32);
  // The senders' references ended with their threads, so the table holds the remaining ones.
  // Detaching drops them, and the count must then be exactly zero.
  listener->detach();
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), 0);
}

// Peers that close while senders use their transports.
TEST_F(ListenerConcurrencyTest, ClosesRaceWithSends) {
  auto* listener = make_tcp_listener();
  ASSERT_TRUE(manager->add_to_reader(listener));
  constexpr int connections = 16;
  std::vector<std::unique_ptr<peer_t>> peers;
  for (int i = 0; i < connections; ++i) {
    peers.push_back(std::make_unique<peer_t>(NET_SOCKET_TCP));
    ASSERT_TRUE(peers.back()->connect(listener->get_port()));
    ASSERT_GT(peers.back()->send(request_text("race-" + std::to_string(i))), 0);
  }
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == connections; }));

  std::vector<std::thread> senders;
  for (int i = 0; i < connections; ++i) {
    senders.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) {
        // From the listener's side the peer's local port is the remote port, so it is the port to
        // look up. An empty result means the close has already taken the transport out, which is a
        // normal end for this sender.
        sip_ref_t<sip_transport_t> transport = listener->find_transport(loopback(), peers[i]->port, SIP_TRANSPORT_TCP);
        if (!transport) return;
        // The result is ignored because the peer may close between the lookup and the send; the
        // test is about lifetime, not delivery.
        transport->send_data("\r\n\r\n", 4, nullptr);
      }
    });
  }
  // Closes the peers while the senders may still be looping. The vector itself is not changed, so
  // the threads can go on reading the ports.
  for (auto& peer : peers) peer->socket.close();
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(handler.wait_until([&] { return handler.closed.size() == connections; }));
  EXPECT_EQ(listener->transport_count(), 0);
  EXPECT_TRUE(eventually([&] { return RC_GetObjectCount(RC_OBJ_TRANSPORT) == 0; }));
}

// A connection whose work stalls its reader (here a read that takes 1.5
// seconds) never holds up the datagrams of the UDP listener.
TEST_F(ListenerConcurrencyTest, UdpListenerReadsWhileAConnectionReaderIsStalled) {
  auto* listener = make_udp_listener();
  ASSERT_TRUE(manager->add_to_reader(listener));

  // A transport object with its own UDP socket whose read handler sleeps, which ties up the reader
  // thread that serves it.
  struct stalling_t : sip_transport_object_t {
    stalling_t() : sip_transport_object_t("STALL") {
      EXPECT_TRUE(socket.open(NET_SOCKET_UDP));
      EXPECT_TRUE(socket.bind(loopback(), 0));
      EXPECT_TRUE(socket.get_local_address(nullptr, &port));
      socket.owner = this;
    }
    void on_read() override {
      char byte;
      // Takes the datagram off the queue; left there, it would make the socket readable again and
      // start another stall.
      socket.recv_from(&byte, 1, nullptr, nullptr);
      // Set before the sleep, so the test knows that the stall has begun and not that it is over.
      entered.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    uint16_t port = 0;
    std::atomic<bool> entered{false};
  };
  sip_ref_t<stalling_t> stalled(new stalling_t);
  ASSERT_TRUE(manager->add_to_reader(stalled.get()));
  // The rest of the test depends on this: the two objects must have been given different readers.
  EXPECT_NE(stalled->reader.load(), listener->reader.load());
  peer_t peer(NET_SOCKET_UDP);
  ASSERT_EQ(peer.send_to("x", stalled->port), 1);
  ASSERT_TRUE(eventually([&] { return stalled->entered.load(); }));

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_GT(peer.send_to(request_text("beside-a-stall"), listener->get_port()), 0);
  // The limit of 1000 ms is shorter than the 1500 ms stall, so a datagram that had to wait for the
  // stalled reader would normally miss it.
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 1; }, 1000));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1000));
}

// A reader handed a connection while it waits looks at it at once: the
// first request of a new connection is not left for the wait's time-out.
TEST_F(ListenerConcurrencyTest, FirstRequestOfANewConnectionIsReadAtOnce) {
  auto* listener = make_tcp_listener();
  ASSERT_TRUE(manager->add_to_reader(listener));
  std::vector<std::unique_ptr<peer_t>> peers;
  std::vector<double> waits_ms;
  for (int i = 0; i < 12; ++i) {
    peers.push_back(std::make_unique<peer_t>(NET_SOCKET_TCP));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(peers.back()->connect(listener->get_port()));
    ASSERT_GT(peers.back()->send(request_text("first-" + std::to_string(i))), 0);
    // Arrivals add up over the loop, so in round i the handler must have seen i + 1 requests. Each
    // connection is timed alone, from before its connect until its request is reported.
    ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == peers.size(); }, 2000));
    waits_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(waits_ms.begin(), waits_ms.end());
  // With 12 sorted samples this is index 6, the seventh fastest. The median keeps one slow turn of
  // the scheduler from failing the test.
  const double median = waits_ms[waits_ms.size() / 2];
  std::printf("first request of a new connection: median %.2f ms, slowest %.2f ms\n", median, waits_ms.back());
  EXPECT_LT(median, 60.0) << "the reader's wait of " << sip_transport_reader_t::select_timeout_ms << " ms";
}

}  // namespace
