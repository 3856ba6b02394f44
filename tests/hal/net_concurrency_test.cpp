/*
 * Uses the socket layer from several threads at once: senders sharing a socket, a close during a
 * select, closes that race each other, errors and connects side by side, and a change of the
 * interface table under a reader. Latches and atomics line the threads up, and the threads are
 * joined before the main thread compares results, so plain variables they wrote can then be read
 * without a lock.
 */
#include "hal_net.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "live_counters.h"

namespace {

using NetConcurrencyTest = LiveCountersTest;
using Clock = std::chrono::steady_clock;

in_addr loopback() {
  in_addr a;
  a.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t open_udp(net_socket_t& s) {
  EXPECT_TRUE(s.open(NET_SOCKET_UDP));
  // Port 0 lets the system pick a free port, which is read back below, so tests running side by
  // side do not collide.
  EXPECT_TRUE(s.bind(loopback(), 0));
  uint16_t port = 0;
  EXPECT_TRUE(s.get_local_address(nullptr, &port));
  return port;
}

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Several workers send on one socket while a reader thread waits in select
// and reads, as a listener's socket is used.
TEST_F(NetConcurrencyTest, SendersShareASocketWhileAReaderSelects) {
  constexpr int kSenders = 4;
  constexpr int kEach = 25;
  net_socket_t shared, receiver;
  open_udp(shared);
  uint16_t port = open_udp(receiver);
  // UDP drops what does not fit the receive buffer, and all 4 * 25 = 100 datagrams are expected to
  // arrive.
  receiver.set_receive_buffer_size(1 << 20);

  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    array_t<net_socket_t*> pass;
    char buffer[64];
    while (!stop.load() && received.load() < kSenders * kEach) {
      // select() cuts the array down to the ready sockets, so it is built anew for each pass. Its
      // 50 ms limit also lets the loop notice the stop flag.
      pass.set_size(0);
      pass.append(&receiver);
      if (net_socket_t::select(pass, 50) > 0 && receiver.recv_from(buffer, sizeof buffer, nullptr, nullptr) == 4)
        received.fetch_add(1);
    }
  });

  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&] {
      for (int n = 0; n < kEach; ++n)
        if (shared.send_to("data", 4, loopback(), port) == 4) sent.fetch_add(1);
    });
  for (auto& t : senders) t.join();

  // Datagrams may still be queued when the senders are done, so the reader gets up to 2 s more
  // before it is stopped.
  auto t0 = Clock::now();
  while (received.load() < kSenders * kEach && elapsed_ms(t0) < 2000) std::this_thread::yield();
  stop.store(true);
  reader.join();
  EXPECT_EQ(sent.load(), kSenders * kEach);
  EXPECT_EQ(received.load(), kSenders * kEach);
}

// A transport closed by another thread while its reader waits must not be
// reported readable, even when a new socket takes over its number.
TEST_F(NetConcurrencyTest, SocketClosedDuringSelectIsDropped) {
  net_socket_t victim, idle, sender;
  open_udp(victim);
  open_udp(idle);
  open_udp(sender);

  std::latch waiting(1);
  // Neither 0 nor a possible count, so a result that was never stored would show.
  int result = -2;
  array_t<net_socket_t*> pass;
  pass.append(&victim);
  pass.append(&idle);
  std::thread reader([&] {
    waiting.count_down();
    result = net_socket_t::select(pass, 200);
  });
  waiting.wait();
  victim.close();
  // The system hands out the lowest free number, so the successor can take the victim's, and the
  // datagram sent next makes that number readable.
  net_socket_t successor;
  uint16_t successor_port = open_udp(successor);
  sender.send_to("x", 1, loopback(), successor_port);
  reader.join();

  // Closed before or during the wait, and whether or not the successor got
  // the same number: nothing of this pass is readable.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(pass.count, 0);
}

TEST_F(NetConcurrencyTest, CloseFromSeveralThreadsIsSafe) {
  for (int round = 0; round < 20; ++round) {
    net_socket_t s;
    ASSERT_TRUE(s.open(NET_SOCKET_TCP));
    std::latch go(4);
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i)
      closers.emplace_back([&] {
        // Holds the four threads until all have come, so that their closes overlap. A number
        // closed twice could by then belong to another descriptor.
        go.arrive_and_wait();
        s.close();
      });
    for (auto& t : closers) t.join();
    EXPECT_FALSE(s.is_valid());
  }
}

TEST_F(NetConcurrencyTest, LastErrorIsPerThread) {
  // Neither thread reads its error before both calls have failed, so an error kept once for the
  // whole process would show the same code in both.
  std::latch both_failed(2);
  int error_a = 0, error_b = 0;
  std::thread a([&] {
    net_socket_t closed;
    char byte = 0;
    EXPECT_EQ(closed.send(&byte, 1), -1);
    both_failed.arrive_and_wait();
    error_a = net_t::get_last_error();
  });
  std::thread b([&] {
    net_socket_t s;
    open_udp(s);
    // Without this the read of an empty socket would wait; now it fails at once, with a code other
    // than thread a's EBADF.
    s.set_non_blocking(true);
    char byte;
    EXPECT_EQ(s.recv(&byte, 1), -1);
    both_failed.arrive_and_wait();
    error_b = net_t::get_last_error();
  });
  a.join();
  b.join();
  EXPECT_EQ(error_a, EBADF);
  EXPECT_TRUE(error_b == EAGAIN || error_b == EWOULDBLOCK) << error_b;
}

// Connects wait on their own sockets only: several that are never answered
// take one time-out together, not one after the other.
TEST_F(NetConcurrencyTest, PendingConnectsDoNotSerialise) {
  net_socket_t listener;
  ASSERT_TRUE(listener.open(NET_SOCKET_TCP));
  ASSERT_TRUE(listener.bind(loopback(), 0));
  ASSERT_TRUE(listener.listen(0));
  uint16_t port = 0;
  ASSERT_TRUE(listener.get_local_address(nullptr, &port));
  std::vector<std::unique_ptr<net_socket_t>> held;
  // Nothing accepts these connections, so they fill the queue until one gets no answer within 250
  // ms.
  for (int i = 0; i < 16; ++i) {
    auto s = std::make_unique<net_socket_t>();
    ASSERT_TRUE(s->open(NET_SOCKET_TCP));
    if (!s->connect(loopback(), port, 250)) break;
    held.push_back(std::move(s));
  }
  ASSERT_LT(held.size(), 16u) << "the accept queue never filled";
  ASSERT_GE(held.size(), 1u) << "the listener answered nothing at all";

  constexpr int kThreads = 4;
  constexpr int kTimeout = 200;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      net_socket_t s;
      if (s.open(NET_SOCKET_TCP) && !s.connect(loopback(), port, kTimeout)) failed.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), kThreads);
  // One after the other, four time-outs of 200 ms take 800 ms. The bound of 700 ms catches that
  // and still leaves 500 ms to spare for connects that wait together.
  EXPECT_LT(elapsed_ms(t0), kThreads * kTimeout - 100);
}

TEST_F(NetConcurrencyTest, InterfaceTableHookWhileReadersRead) {
  const in_addr supplied[] = {loopback()};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    array_t<in_addr> table;
    while (!stop.load()) {
      // Both the supplied table and the system's own are expected to hold loopback, so a count of
      // 0 would mean a table seen half changed.
      if (net_t::get_interface_table(table)) {
        EXPECT_GE(table.count, 1);
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    net_t::set_interface_table_for_test(supplied, 1);
    net_t::clear_interface_table_for_test();
  }
  stop.store(true);
  reader.join();
}

}  // namespace
