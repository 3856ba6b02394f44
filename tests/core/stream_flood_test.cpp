// Floods over stream connections against the running stack: a client that
// pipelines small requests, eight clients sending 55 kB requests, hundreds
// of connections dripping one byte at a time, and more connections than the
// caps allow. During each, a UDP, a TCP and a REGISTER probe from another
// client must be answered within a second, and what the received work holds
// must stay inside its bounds. Each prints its figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal_memory.h"
#include "hal_net.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "answering_agent.h"
#include "loopback.h"
#include "sip_stack.h"
#include "sip_stack_event.h"
#include "sip_transport_manager.h"
#include "sip_user_agent.h"

namespace {

using Clock = std::chrono::steady_clock;

in_addr address_of(const char* text) {
  in_addr address{};
  net_parse(text, &address, nullptr);
  return address;
}

std::string request(const std::string& method, const std::string& call_id, const std::string& transport,
                    const std::string& body = "") {
  const std::string user = method == "REGISTER" ? "alice" : "bob";
  return method + " sip:" + user + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/" + transport +
         " 127.0.0.1:5999;branch=z9hG4bK-" + call_id + "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@127.0.0.1>;tag=f" +
         call_id + "\r\nTo: <sip:" + user + "@127.0.0.1>\r\nCall-ID: " + call_id + "\r\nCSeq: 1 " + method +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0;
  int64_t resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Reads until text holding needle arrives, the peer closes or time runs out.
bool wait_for_text(net_socket_t& socket, const std::string& needle, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string seen;
  while (Clock::now() < deadline) {
    array_t<net_socket_t*> sockets;
    sockets.append(&socket);
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (net_socket_t::select(sockets, std::max(left, 1)) < 1) continue;
    char buffer[4096];
    const int got = socket.recv(buffer, sizeof(buffer));
    if (got <= 0) return false;
    seen.append(buffer, static_cast<size_t>(got));
    if (seen.find(needle) != std::string::npos) return true;
  }
  return false;
}

// True when the server ends the connection within the time.
bool closed_by_server(net_socket_t& socket, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    array_t<net_socket_t*> sockets;
    sockets.append(&socket);
    if (net_socket_t::select(sockets, std::min(timeout_ms, 20)) < 1) continue;
    char buffer[4096];
    if (socket.recv(buffer, sizeof(buffer)) <= 0) return true;
  } while (Clock::now() < deadline);
  return false;
}

// A client that keeps sending one text over its own connection and reads
// what comes back, counting the answers.
class flooder_t {
 public:
  flooder_t(uint16_t port, std::function<std::string(int64_t)> make) : make_(std::move(make)) {
    EXPECT_TRUE(socket_.open(NET_SOCKET_TCP));
    EXPECT_TRUE(socket_.connect(loopback(), port, 2000));
    writer_ = std::thread([this] { write(); });
    reader_ = std::thread([this] { read(); });
  }
  ~flooder_t() { stop(); }
  void stop() {
    stopping_ = true;
    if (writer_.joinable()) writer_.join();
    socket_.shutdown(NET_SHUTDOWN_BOTH);
    if (reader_.joinable()) reader_.join();
  }
  int64_t sent() const { return sent_.load(); }
  int64_t answers() const { return answers_.load(); }

 private:
  void write() {
    std::string batch;
    for (int64_t n = 0; !stopping_;) {
      batch.clear();
      while (batch.size() < 16384) batch += make_(n++);
      // A short wait lets the writer see the stop while the server holds it
      // back.
      if (socket_.send_all(batch.data(), static_cast<int>(batch.size()), 200) < 0) continue;
      sent_ = n;
    }
  }
  void read() {
    char buffer[65536];
    std::string tail;
    for (;;) {
      const int got = socket_.recv(buffer, sizeof(buffer));
      if (got <= 0) return;
      tail.append(buffer, static_cast<size_t>(got));
      size_t at = 0;
      while ((at = tail.find("SIP/2.0 200", at)) != std::string::npos) {
        answers_.fetch_add(1);
        at += 11;
      }
      tail.erase(0, tail.size() > 16 ? tail.size() - 16 : 0);
    }
  }

  std::function<std::string(int64_t)> make_;
  net_socket_t socket_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> answers_{0};
  std::thread writer_;
  std::thread reader_;
};

// A UDP client that sends new requests as fast as it can, and counts the
// answers on the same socket.
class datagram_flooder_t {
 public:
  datagram_flooder_t(uint16_t port, int index) : port_(port), index_(index) {
    EXPECT_TRUE(socket_.open(NET_SOCKET_UDP));
    EXPECT_TRUE(socket_.bind(loopback(), 0));
    writer_ = std::thread([this] { write(); });
    reader_ = std::thread([this] { read(); });
  }
  ~datagram_flooder_t() { stop(); }
  void stop() {
    stopping_ = true;
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }
  int64_t sent() const { return sent_.load(); }
  int64_t answers() const { return answers_.load(); }

 private:
  void write() {
    for (int64_t n = 0; !stopping_; ++n) {
      const std::string text = request("OPTIONS", "udp-" + std::to_string(index_) + "-" + std::to_string(n), "UDP");
      if (socket_.send_to(text.data(), static_cast<int>(text.size()), loopback(), port_) > 0) sent_.fetch_add(1);
    }
  }
  void read() {
    char buffer[65536];
    while (!stopping_) {
      array_t<net_socket_t*> sockets;
      sockets.append(&socket_);
      if (net_socket_t::select(sockets, 50) < 1) continue;
      if (socket_.recv_from(buffer, sizeof(buffer), nullptr, nullptr) > 0) answers_.fetch_add(1);
    }
  }

  const uint16_t port_;
  const int index_;
  net_socket_t socket_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> answers_{0};
  std::thread writer_;
  std::thread reader_;
};

class StreamFloodTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    port_ = free_port();
    ASSERT_NE(port_, 0);
    agent_ = std::make_unique<answering_agent_t>();
    agent_->GetStack().add_filter_domain("127.0.0.1");
    agent_->GetStack().add_filter_user("alice");
    agent_->GetStack().set_accepting(true);
    ASSERT_TRUE(agent_->Start(4, loopback(), port_, true));
    ASSERT_TRUE(udp_.open(NET_SOCKET_UDP));
    ASSERT_TRUE(udp_.bind(address_of("127.0.0.9"), 0));
  }
  void TearDown() override {
    agent_->Terminate();
    agent_.reset();
    g_async_caller.drain();
    udp_.close();
    LiveCountersTest::TearDown();
  }

  sip_transport_manager_t& manager() { return *agent_->GetStack().get_transport_manager(); }

  // One probe each over UDP, over a new TCP connection from another address
  // and a REGISTER; the slowest answer in ms, or -1 when one went
  // unanswered for a second.
  double probe_once() {
    const std::string id = "probe-" + std::to_string(probes_++);
    double slowest = 0;
    auto timed = [&](const std::function<bool()>& probe) {
      const auto start = Clock::now();
      const bool answered = probe();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      slowest = answered ? std::max(slowest, ms) : -1e9;
    };
    timed([&] {
      const std::string text = request("OPTIONS", id + "-u", "UDP");
      udp_.send_to(text.data(), static_cast<int>(text.size()), loopback(), port_);
      return wait_for_text(udp_, id + "-u", 1000);
    });
    timed([&] {
      net_socket_t tcp;
      if (!tcp.open(NET_SOCKET_TCP) || !tcp.bind(address_of("127.0.0.8"), 0) || !tcp.connect(loopback(), port_, 1000))
        return false;
      const std::string text = request("OPTIONS", id + "-t", "TCP");
      tcp.send_all(text.data(), static_cast<int>(text.size()), 1000);
      return wait_for_text(tcp, id + "-t", 1000);
    });
    timed([&] {
      const std::string text = request("REGISTER", id + "-r", "UDP");
      udp_.send_to(text.data(), static_cast<int>(text.size()), loopback(), port_);
      return wait_for_text(udp_, id + "-r", 1000);
    });
    return slowest < 0 ? -1 : slowest;
  }

  struct figures_t {
    int probes = 0;
    int unanswered = 0;
    double slowest_ms = 0;
    int64_t rss_before = 0;
    int64_t rss_peak = 0;
    int64_t queued_peak = 0;
    int64_t live_before = 0;
    int64_t live_peak = 0;
    int64_t packets_peak = 0;
    int64_t messages_peak = 0;
    // Received work the stack holds: stage entries and ring events.
    int64_t backlog_peak = 0;
  };

  // Probes for the time given while the flood runs, sampling memory.
  figures_t probe_for(int duration_ms, const std::function<void()>& each_round = nullptr) {
    figures_t figures;
    figures.rss_before = rss_bytes();
    figures.live_before = RC_GetLiveTotal();
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        figures.rss_peak = std::max(figures.rss_peak, rss_bytes());
        figures.live_peak = std::max(figures.live_peak, RC_GetLiveTotal());
        figures.packets_peak = std::max(figures.packets_peak, RC_GetObjectCount(RC_OBJ_PACKET));
        figures.messages_peak = std::max(figures.messages_peak, RC_GetObjectCount(RC_OBJ_MESSAGE));
        figures.queued_peak = std::max(figures.queued_peak, manager().receive_budget().queued());
        figures.backlog_peak = std::max(figures.backlog_peak, agent_->GetStack().sip_transport_man_backlog(&manager()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto end = Clock::now() + std::chrono::milliseconds(duration_ms);
    while (Clock::now() < end) {
      if (each_round) each_round();
      const double ms = probe_once();
      ++figures.probes;
      if (ms < 0)
        ++figures.unanswered;
      else
        figures.slowest_ms = std::max(figures.slowest_ms, ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sampling = false;
    sampler.join();
    return figures;
  }

  void print(const char* what, const figures_t& f, int64_t sent, int64_t answers) {
    std::printf("%s: %lld requests sent, %lld answered; probes %d, unanswered %d, slowest %.1f ms; "
                "RSS %.1f MB before, %.1f MB peak; live blocks and objects %lld before, %lld peak "
                "(packets %lld, messages %lld); received work peak %.1f kB, stack backlog peak %lld\n",
                what, static_cast<long long>(sent), static_cast<long long>(answers), f.probes, f.unanswered,
                f.slowest_ms, f.rss_before / 1048576.0, f.rss_peak / 1048576.0, static_cast<long long>(f.live_before),
                static_cast<long long>(f.live_peak), static_cast<long long>(f.packets_peak),
                static_cast<long long>(f.messages_peak), f.queued_peak / 1024.0,
                static_cast<long long>(f.backlog_peak));
  }

  uint16_t port_ = 0;
  std::unique_ptr<answering_agent_t> agent_;
  net_socket_t udp_;
  int probes_ = 0;
};

// What one message may add on top of a full share: the share is checked
// before each message, not inside one.
constexpr int64_t kOneMessage = 70 * 1024;
// Packets of the probes and the one each connection is framing.
constexpr int64_t kPacketsBeside = 16;

TEST_F(StreamFloodTest, PipeliningClientIsHeldToItsShare) {
  const sip_stream_limits_t limits = manager().get_stream_limits();
  flooder_t flooder(port_, [](int64_t n) { return request("OPTIONS", "pipe-" + std::to_string(n), "TCP"); });
  const figures_t figures = probe_for(2500);
  flooder.stop();
  print("pipelining client", figures, flooder.sent(), flooder.answers());
  EXPECT_GT(flooder.answers(), 0);
  EXPECT_EQ(figures.unanswered, 0);
  EXPECT_LE(figures.queued_peak, limits.connection_queue_bytes + kOneMessage);
  // Every packet costs at least its overhead.
  const int64_t share_packets = limits.connection_queue_bytes / sip_receive_budget_t::packet_overhead;
  EXPECT_LE(figures.packets_peak, share_packets + kPacketsBeside);
  // What the stack holds stops growing at the backlog, give or take what
  // was framed before the stack took it.
  EXPECT_LE(figures.backlog_peak, limits.max_backlog + share_packets + kPacketsBeside);
}

TEST_F(StreamFloodTest, EightClientsOfLargeRequestsAreHeldToTheirShares) {
  const sip_stream_limits_t limits = manager().get_stream_limits();
  const std::string body(55 * 1024, 'b');
  std::vector<std::unique_ptr<flooder_t>> flooders;
  for (int i = 0; i < 8; ++i)
    flooders.push_back(std::make_unique<flooder_t>(port_, [i, &body](int64_t n) {
      return request("MESSAGE", "big-" + std::to_string(i) + "-" + std::to_string(n), "TCP", body);
    }));
  const figures_t figures = probe_for(2500);
  int64_t sent = 0;
  int64_t answers = 0;
  for (auto& flooder : flooders) {
    flooder->stop();
    sent += flooder->sent();
    answers += flooder->answers();
  }
  print("eight 55 kB clients", figures, sent, answers);
  EXPECT_GT(answers, 0);
  EXPECT_EQ(figures.unanswered, 0);
  EXPECT_LE(figures.queued_peak, std::min(8 * (limits.connection_queue_bytes + kOneMessage),
                                          limits.total_queue_bytes + 8 * kOneMessage));
  EXPECT_LE(figures.packets_peak,
            8 * (limits.connection_queue_bytes / static_cast<int64_t>(body.size()) + 2) + kPacketsBeside);
}

// Datagrams used to be queued whatever the stack held. Past the backlog
// they are dropped as read; a probe from another address is sent again
// every 200 ms, as a client's retransmissions would (faster than T1, so
// that a second holds five tries), and must be answered within the second
// from its first send.
TEST_F(StreamFloodTest, DatagramsPastTheBacklogAreDroppedAndOthersStillServed) {
  const sip_stream_limits_t limits = manager().get_stream_limits();
  std::vector<std::unique_ptr<datagram_flooder_t>> flooders;
  flooders.push_back(std::make_unique<datagram_flooder_t>(port_, 0));

  figures_t figures;
  figures.rss_before = rss_bytes();
  figures.live_before = RC_GetLiveTotal();
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      figures.rss_peak = std::max(figures.rss_peak, rss_bytes());
      figures.messages_peak = std::max(figures.messages_peak, RC_GetObjectCount(RC_OBJ_MESSAGE));
      figures.packets_peak = std::max(figures.packets_peak, RC_GetObjectCount(RC_OBJ_PACKET));
      figures.backlog_peak = std::max(figures.backlog_peak, agent_->GetStack().sip_transport_man_backlog(&manager()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int sends = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(2500);
  while (Clock::now() < end) {
    const std::string id = "probe-" + std::to_string(probes_++);
    const std::string text = request("OPTIONS", id, "UDP");
    const auto start = Clock::now();
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
      udp_.send_to(text.data(), static_cast<int>(text.size()), loopback(), port_);
      ++sends;
      answered = wait_for_text(udp_, id, 200);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ++figures.probes;
    if (!answered)
      ++figures.unanswered;
    else
      figures.slowest_ms = std::max(figures.slowest_ms, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sampling = false;
  sampler.join();
  int64_t sent = 0;
  int64_t answers = 0;
  for (auto& flooder : flooders) {
    flooder->stop();
    sent += flooder->sent();
    answers += flooder->answers();
  }
  const int64_t dropped = manager().get_dropped_datagram_count();
  const int32_t transactions = agent_->GetStack().GetTransactionCount();
  print("UDP flood", figures, sent, answers);
  std::printf("UDP flood: %lld dropped past the backlog, %d probe sends for %d probes, %d transactions\n",
              static_cast<long long>(dropped), sends, figures.probes, static_cast<int>(transactions));
  EXPECT_GT(answers, 0);
  EXPECT_GT(dropped, 0) << "the flood never went past the backlog";
  EXPECT_EQ(figures.unanswered, 0);
  // Past the backlog by at most what the packet threads and the answers
  // had under way; the datagrams waiting for a packet thread are packets.
  EXPECT_LE(figures.backlog_peak, 2 * limits.max_backlog);
  EXPECT_LE(figures.packets_peak, 2 * limits.max_backlog + kPacketsBeside);
  // Every live message is a transaction's (its request and answer) or
  // waits in the backlog.
  EXPECT_LE(figures.messages_peak, 2 * static_cast<int64_t>(transactions) + 2 * limits.max_backlog);
}

// Every byte a connection sends used to restart its idle clock; a message
// under way must now be complete within the deadline, bytes or not.
TEST_F(StreamFloodTest, DrippingConnectionsAreEndedAtTheMessageDeadline) {
  hal::test_clock::enable();
  const uint32_t deadline = manager().get_stream_limits().message_deadline_ms;
  constexpr int kDrips = 200;
  std::vector<std::unique_ptr<net_socket_t>> drips;
  const std::string start = "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK-drip";
  for (int i = 0; i < kDrips; ++i) {
    drips.push_back(std::make_unique<net_socket_t>());
    ASSERT_TRUE(drips.back()->open(NET_SOCKET_TCP));
    ASSERT_TRUE(drips.back()->connect(loopback(), port_, 2000));
    ASSERT_GT(drips.back()->send_all(start.data(), static_cast<int>(start.size()), 1000), 0);
  }
  // One byte a second on every connection while the clock runs past the
  // deadline and the upkeep looks at them each second; probes between.
  figures_t figures;
  figures.rss_before = rss_bytes();
  figures.live_before = RC_GetLiveTotal();
  const int seconds = static_cast<int>(deadline / 1000) + 2;
  for (int second = 0; second < seconds; ++second) {
    for (auto& drip : drips) drip->send_all("x", 1, 100);
    hal::test_clock::advance(1000);
    const double ms = probe_once();
    ++figures.probes;
    if (ms < 0)
      ++figures.unanswered;
    else
      figures.slowest_ms = std::max(figures.slowest_ms, ms);
  }
  figures.rss_peak = rss_bytes();
  figures.live_peak = RC_GetLiveTotal();
  int closed = 0;
  for (auto& drip : drips) closed += closed_by_server(*drip, 2000) ? 1 : 0;
  print("dripping connections", figures, kDrips, 0);
  std::printf("dripping connections: %d of %d ended after %d s of test clock\n", closed, kDrips, seconds);
  EXPECT_EQ(closed, kDrips);
  EXPECT_EQ(figures.unanswered, 0);
  drips.clear();
  hal::test_clock::disable();
}

TEST_F(StreamFloodTest, ConnectionsBeyondTheCapsAreRefusedAndOthersStillServed) {
  sip_stream_limits_t limits = manager().get_stream_limits();
  limits.max_connections_per_address = 8;
  limits.max_connections = 20;
  manager().set_stream_limits(limits);

  std::vector<std::unique_ptr<net_socket_t>> held;
  // Connections from one address; how many the server ended at once.
  auto open_from = [&](const char* from, int count) {
    std::vector<std::unique_ptr<net_socket_t>> made;
    for (int i = 0; i < count; ++i) {
      auto socket = std::make_unique<net_socket_t>();
      EXPECT_TRUE(socket->open(NET_SOCKET_TCP));
      EXPECT_TRUE(socket->bind(address_of(from), 0));
      EXPECT_TRUE(socket->connect(loopback(), port_, 2000));
      made.push_back(std::move(socket));
    }
    // A refused connection is closed as soon as it is accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int refused = 0;
    for (auto& socket : made) {
      if (closed_by_server(*socket, 0))
        ++refused;
      else
        held.push_back(std::move(socket));
    }
    return refused;
  };
  struct row_t {
    const char* from;
    int count;
    int refused;
  } rows[] = {
      {"127.0.0.1", 12, 4},  // per address
      {"127.0.0.2", 8, 0},
      {"127.0.0.3", 8, 4},  // 20 in all
  };
  // The probes' own connections come and go: wait until only ours count.
  auto settle = [&](int count) {
    for (int i = 0; i < 300 && manager().get_connection_count() != count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return manager().get_connection_count() == count;
  };
  figures_t figures;
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.from);
    ASSERT_TRUE(settle(static_cast<int>(held.size())));
    EXPECT_EQ(open_from(row.from, row.count), row.refused);
    if (row.refused == 4 && std::string(row.from) == "127.0.0.1") {
      // The per-address cap leaves room for other clients.
      figures = probe_for(300);
      EXPECT_EQ(figures.unanswered, 0);
    }
  }
  EXPECT_EQ(manager().get_connection_count(), 20);
  std::printf("connection caps: %d held, %d in all\n", static_cast<int>(held.size()), manager().get_connection_count());

  // Closing some makes room again.
  held.resize(10);
  ASSERT_TRUE(settle(10));
  EXPECT_EQ(open_from("127.0.0.4", 4), 0);

  // Descriptors short: a connection that would eat into the reserve is
  // refused though the caps allow it, and the stack still answers UDP.
  limits.max_connections = 1000;
  limits.max_connections_per_address = 1000;
  limits.reserved_descriptors = net_t::get_descriptor_limit();
  manager().set_stream_limits(limits);
  EXPECT_EQ(open_from("127.0.0.5", 3), 3);
  const std::string text = request("OPTIONS", "reserve-u", "UDP");
  udp_.send_to(text.data(), static_cast<int>(text.size()), loopback(), port_);
  EXPECT_TRUE(wait_for_text(udp_, "reserve-u", 1000));
}

}  // namespace
