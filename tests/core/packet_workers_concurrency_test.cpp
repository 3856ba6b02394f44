// The "sip-packet" threads: order per Call-ID and per stream connection,
// close notices behind their connection's packets, and nothing lost or
// leaked at a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live_counters.h"
#include "sip_packet_workers.h"
#include "sip_transport.h"

namespace {

// The message is built as text and parsed like a received datagram; the source is then set by
// hand, since no socket is involved. The failed-parse check is an EXPECT because an ASSERT can't
// be used in a function that returns a value. The caller owns the packet until a push accepts it.
sip_packet_t* make_packet(const std::string& call_id, int cseq, int32_t transport = SIP_TRANSPORT_UDP,
                          uint16_t port = 5060, bool compact = false) {
  const std::string text = "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
                           ";branch=z9hG4bK" + std::to_string(cseq) + "\r\n" + (compact ? "i: " : "Call-ID: ") +
                           call_id + "\r\nCSeq: " + std::to_string(cseq) + " OPTIONS\r\nContent-Length: 0\r\n\r\n";
  sip_packet_t* packet = sip_packet_t::create(true);
  EXPECT_TRUE(packet->parse_datagram_copy(text.data(), static_cast<int>(text.size())));
  packet->transport_type = transport;
  packet->remote_address.s_addr = htonl(0x7f000001);
  packet->remote_port = port;
  return packet;
}

// Tries the long name first, then the compact one, so a packet made with compact set yields the
// same key in the test's maps.
std::string call_id_of(const sip_packet_t& packet) {
  const sip_header_t* header = packet.find_header("Call-ID");
  if (header == nullptr) header = packet.find_header("i");
  return header != nullptr ? header->value : "";
}

// atoi stops at the space, so "7 OPTIONS" gives 7. The header must be present: the result of the
// lookup is used without a null check.
int cseq_of(const sip_packet_t& packet) { return std::atoi(packet.find_header("CSeq")->value); }

class PacketWorkersTest : public LiveCountersTest {};

TEST_F(PacketWorkersTest, KeepsTheOrderOfEachCallWhileCallsRunSideBySide) {
  constexpr int kCalls = 40;
  constexpr int kPerCall = 50;
  std::mutex mutex;
  std::map<std::string, std::vector<int>> seen;
  std::map<std::thread::id, int> threads;
  sip_packet_workers_t workers;
  ASSERT_TRUE(workers.start(
      4,
      [&](sip_packet_t* packet) {
        {
          // Four threads run this handler at once, so both maps are filled under the mutex.
          std::scoped_lock lock(mutex);
          seen[call_id_of(*packet)].push_back(cseq_of(*packet));
          ++threads[std::this_thread::get_id()];
        }
        // The handler owns the packet and frees it, after its last read and outside the lock.
        delete packet;
      },
      [](sip_closed_connection_t* record) { delete record; }));
  EXPECT_EQ(workers.count(), 4);

  // Two feeders, each with its own calls; odd calls use the compact name.
  std::vector<std::thread> feeders;
  // Feeder 0 pushes calls 0, 2, 4 and so on, feeder 1 the odd ones. A call fed by both would have
  // no defined push order to compare with.
  for (int f = 0; f < 2; ++f) {
    feeders.emplace_back([&, f] {
      // The CSeq loop is the outer one, so packet 1 of each of the feeder's calls goes in before
      // any packet 2. The source port changes with n, so a choice by source would scatter a call
      // and could break its order.
      for (int n = 1; n <= kPerCall; ++n)
        for (int c = f; c < kCalls; c += 2)
          ASSERT_TRUE(workers.push(make_packet("call-" + std::to_string(c), n, SIP_TRANSPORT_UDP,
                                               static_cast<uint16_t>(5000 + n), c % 2 == 1)));
    });
  }
  for (auto& feeder : feeders) feeder.join();
  // Both feeders are joined first: the checks below count on all 40 * 50 packets having been
  // pushed and handled.
  workers.drain();

  std::scoped_lock lock(mutex);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCalls));
  for (const auto& [call, cseqs] : seen) {
    ASSERT_EQ(cseqs.size(), static_cast<size_t>(kPerCall)) << call;
    for (int n = 0; n < kPerCall; ++n) EXPECT_EQ(cseqs[n], n + 1) << call << " out of order";
  }
  EXPECT_GT(threads.size(), 1u) << "the calls should spread over the threads";
}

// A stream's packets go by connection, whatever their Call-ID, and its close
// notice comes after them.
TEST_F(PacketWorkersTest, AStreamKeepsItsOrderAndItsCloseComesLast) {
  std::mutex mutex;
  std::vector<std::string> journal;
  sip_packet_workers_t workers;
  ASSERT_TRUE(workers.start(
      8,
      [&](sip_packet_t* packet) {
        {
          std::scoped_lock lock(mutex);
          journal.push_back(std::to_string(packet->remote_port) + " " + std::to_string(cseq_of(*packet)));
        }
        delete packet;
      },
      [&](sip_closed_connection_t* record) {
        {
          std::scoped_lock lock(mutex);
          journal.push_back(std::to_string(record->remote_port) + " closed");
        }
        delete record;
      }));
  for (uint16_t port = 7000; port < 7004; ++port) {
    // Call-IDs differ within a connection and recur on all four, so a choice by Call-ID would
    // split each stream over several threads.
    for (int n = 1; n <= 30; ++n)
      ASSERT_TRUE(workers.push(make_packet("c-" + std::to_string(n), n, SIP_TRANSPORT_TCP, port)));
    auto* record = new sip_closed_connection_t;
    // Type, address and port repeat what make_packet gave this connection's packets, so the notice
    // queues behind them.
    record->type = SIP_TRANSPORT_TCP;
    record->remote_address.s_addr = htonl(0x7f000001);
    record->remote_port = port;
    ASSERT_TRUE(workers.push(record));
  }
  workers.drain();

  std::scoped_lock lock(mutex);
  // Each of the four ports leaves 30 packet lines and one close line, 124 in all.
  ASSERT_EQ(journal.size(), 4u * 31u);
  for (uint16_t port = 7000; port < 7004; ++port) {
    std::vector<std::string> mine;
    // Connections may interleave in the journal, so each is checked alone. The prefix is four
    // digits and a space: "7002 17" becomes "17".
    for (const std::string& line : journal)
      if (line.rfind(std::to_string(port) + " ", 0) == 0) mine.push_back(line.substr(5));
    ASSERT_EQ(mine.size(), 31u) << port;
    for (int n = 0; n < 30; ++n) EXPECT_EQ(mine[n], std::to_string(n + 1)) << port;
    EXPECT_EQ(mine.back(), "closed") << port;
  }
}

// A stop while packets wait frees them; a handler running at that moment
// finishes first. Pushes after the stop are refused.
TEST_F(PacketWorkersTest, StopFreesWhatWaitsAndRefusesMore) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  std::atomic<int> handled{0};
  sip_packet_workers_t workers;
  // With a single thread, one held handler keeps the other packets waiting in the queue.
  ASSERT_TRUE(workers.start(
      1,
      [&](sip_packet_t* packet) {
        entered = true;
        while (!release.load()) std::this_thread::yield();
        ++handled;
        delete packet;
      },
      [](sip_closed_connection_t* record) { delete record; }));
  for (int n = 1; n <= 20; ++n) ASSERT_TRUE(workers.push(make_packet("one", n)));
  while (!entered.load()) std::this_thread::yield();
  // The stop runs on its own thread because it waits for the running handler, which spins until
  // release is set; called here, it would never return.
  std::thread stopper([&] { workers.stop(); });
  // Gives the stop time to take hold before the handler is let go. Once release is true, handlers
  // no longer block and could work through all 20 packets.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  stopper.join();
  EXPECT_GE(handled.load(), 1) << "the running one finishes";
  EXPECT_LT(handled.load(), 20) << "the queued ones are freed, not handled";
  EXPECT_FALSE(workers.is_running());

  // A refused push leaves the packet with the caller, which has to delete it.
  sip_packet_t* late = make_packet("one", 21);
  EXPECT_FALSE(workers.push(late));
  delete late;
}

TEST_F(PacketWorkersTest, PicksByCallIdForDatagramsAndBySourceOtherwise) {
  sip_packet_t* a = make_packet("same", 1, SIP_TRANSPORT_UDP, 5001);
  // Differs from the first packet in source port, branch and header name; only the Call-ID value
  // is shared.
  sip_packet_t* b = make_packet("same", 2, SIP_TRANSPORT_UDP, 5002, true);
  EXPECT_EQ(sip_packet_workers_t::pick(*a, 16), sip_packet_workers_t::pick(*b, 16))
      << "one Call-ID, long or compact name, any source";
  sip_packet_t* c = make_packet("x", 1, SIP_TRANSPORT_TCP, 6001);
  sip_packet_t* d = make_packet("y", 2, SIP_TRANSPORT_TCP, 6001);
  EXPECT_EQ(sip_packet_workers_t::pick(*c, 16), sip_packet_workers_t::pick(*d, 16)) << "one connection";
  // Same address, in network byte order, as make_packet sets, so a close notice and a packet of
  // one connection must give the same index.
  in_addr loopback{};
  loopback.s_addr = htonl(0x7f000001);
  EXPECT_EQ(sip_packet_workers_t::pick(*c, 16), sip_packet_workers_t::pick_connection(loopback, 6001, 16));
  EXPECT_EQ(sip_packet_workers_t::pick(*a, 1), 0u);
  for (sip_packet_t* p : {a, b, c, d}) delete p;
}

// Call-IDs a sender computes against an unkeyed FNV-1a to land on one
// thread: the keyed choice spreads them over the threads all the same.
TEST_F(PacketWorkersTest, CallIdsChosenForOneThreadSpreadOverTheThreads) {
  constexpr int32_t kThreads = 16;
  // 64-bit FNV-1a with its standard offset and prime, the high half folded onto the low, then
  // reduced to 0..15.
  auto fnv_pick = [](const std::string& text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return static_cast<uint32_t>(((h >> 32) ^ h) % kThreads);
  };
  std::map<uint32_t, int> threads;
  int chosen = 0;
  // Runs until 64 Call-IDs have matched, not for a fixed n; about one in 16 passes the filter, so
  // roughly a thousand are tried.
  for (int n = 0; chosen < 64; ++n) {
    const std::string call_id = "flood-" + std::to_string(n);
    if (fnv_pick(call_id) != 0) continue;
    ++chosen;
    sip_packet_t* packet = make_packet(call_id, 1);
    ++threads[sip_packet_workers_t::pick(*packet, kThreads)];
    delete packet;
  }
  // An even spread of 64 over 16 threads would reach nearly all of them, so 8 leaves wide room for
  // chance, while a choice equal to fnv_pick would give 1.
  EXPECT_GE(threads.size(), 8u) << "64 chosen Call-IDs fell on " << threads.size() << " threads";
}

}  // namespace
