// A TCP client that sends requests and never reads its answers, against the
// running stack: its answers pile up in its connection's outgoing queue and
// the connection goes once the queue passes its bound, while a UDP client and
// another TCP client are answered within a second throughout. A sender that
// waited for the stalled peer would hold a stage worker, and with it every
// other answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "hal_net.h"
#include "live_counters.h"
#include "answering_agent.h"
#include "loopback.h"
#include "sip_stack.h"
#include "sip_stack_event.h"
#include "sip_transport_manager.h"
#include "sip_user_agent.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string options(const std::string& call_id, const std::string& transport) {
  return "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/" + transport + " 127.0.0.1:5999;branch=z9hG4bK-" +
         call_id + "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@127.0.0.1>;tag=f" + call_id +
         "\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: " + call_id + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// Reads until text holding needle arrives, the peer closes or time runs out.
bool wait_for_text(net_socket_t& socket, const std::string& needle, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string seen;
  while (Clock::now() < deadline) {
    array_t<net_socket_t*> sockets;
    sockets.append(&socket);
    if (net_socket_t::select(sockets, 10) < 1) continue;
    char buffer[4096];
    const int got = socket.recv(buffer, sizeof(buffer));
    if (got <= 0) return false;
    seen.append(buffer, static_cast<size_t>(got));
    if (seen.find(needle) != std::string::npos) return true;
  }
  return false;
}

class SendQueueTest : public LiveCountersTest {};

TEST_F(SendQueueTest, PeerThatNeverReadsIsDroppedPastItsQueueWhileOthersAreAnswered) {
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);
  {
    answering_agent_t agent;
    agent.GetStack().set_accepting(true);
    ASSERT_TRUE(agent.Start(2, loopback(), port, true));
    sip_transport_manager_t& manager = *agent.GetStack().get_transport_manager();
    sip_stream_limits_t limits = manager.get_stream_limits();
    limits.send_queue_bytes = 64 * 1024;
    manager.set_stream_limits(limits);

    // Small buffers at the stalled end, so its answers soon wait in the queue.
    net_socket_t stalled;
    ASSERT_TRUE(stalled.open(NET_SOCKET_TCP));
    ASSERT_TRUE(stalled.set_receive_buffer_size(4096));
    ASSERT_TRUE(stalled.connect(loopback(), port, 2000));
    std::atomic<bool> flooding{true};
    std::atomic<int64_t> sent{0};
    std::atomic<int> drop_error{0};
    std::atomic<int64_t> dropped_after_ms{-1};
    const auto start = Clock::now();
    std::thread flood([&] {
      while (flooding.load()) {
        std::string batch;
        for (int i = 0; i < 16; ++i) batch += options("stalled-" + std::to_string(sent.load() + i), "TCP");
        if (stalled.send_all(batch.data(), static_cast<int>(batch.size()), 200) < 0) {
          // A send that timed out is a server that stopped reading, not a drop.
          if (net_t::get_last_error() == ETIMEDOUT) continue;
          drop_error = net_t::get_last_error();
          dropped_after_ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
          return;
        }
        sent += 16;
      }
    });

    net_socket_t udp;
    ASSERT_TRUE(udp.open(NET_SOCKET_UDP));
    ASSERT_TRUE(udp.bind(loopback(), 0));
    net_socket_t tcp;
    ASSERT_TRUE(tcp.open(NET_SOCKET_TCP));
    ASSERT_TRUE(tcp.connect(loopback(), port, 2000));
    int probes = 0;
    int answered = 0;
    double slowest_ms = 0;
    // Past the drop for a while, so that its clean-up is probed too. The
    // drop takes about 3 s under ThreadSanitizer on a busy machine: the loop
    // ends with it, the bound only stops a run that never sees one.
    const auto end = start + std::chrono::seconds(15);
    while (Clock::now() < end && (dropped_after_ms.load() < 0 || Clock::now() - start < std::chrono::seconds(2))) {
      const std::string id = "probe-" + std::to_string(probes++);
      const auto sent_at = Clock::now();
      const std::string over_udp = options(id + "-u", "UDP");
      udp.send_to(over_udp.data(), static_cast<int>(over_udp.size()), loopback(), port);
      const bool udp_answered = wait_for_text(udp, id + "-u", 1000);
      const std::string over_tcp = options(id + "-t", "TCP");
      const bool tcp_answered = tcp.send_all(over_tcp.data(), static_cast<int>(over_tcp.size()), 1000) > 0 &&
                                wait_for_text(tcp, id + "-t", 1000);
      slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
      if (udp_answered && tcp_answered) ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    flooding = false;
    flood.join();
    std::printf("stalled client: %lld requests sent, dropped after %lld ms (error %d); probes %d, answered %d, "
                "slowest pair %.1f ms\n",
                static_cast<long long>(sent.load()), static_cast<long long>(dropped_after_ms.load()),
                drop_error.load(), probes, answered, slowest_ms);
    EXPECT_GE(dropped_after_ms.load(), 0) << "the connection went once its queue passed the bound";
    EXPECT_EQ(answered, probes);
    EXPECT_LT(slowest_ms, 1000);
    agent.Terminate();
  }
  g_async_caller.drain();
}

}  // namespace
