// Streams under traffic while the host rebinds, refilters, restarts and
// closes them: receive threads, the media clock and host threads meet.
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dtmf_filters.h"
#include "media_terminator.h"
#include "media_test_support.h"

using namespace media_test;

namespace {

// Puts real sockets and threads under load on the real clock, with no test clock to hold them
// still. One test changes and closes streams while two senders keep writing, one counts the
// threads that serve many streams, and one floods a stream while probing its neighbour. UDP may
// drop packets, so the load tests ask for some traffic and not for exact numbers. Whatever a
// running thread refers to must outlive it, so senders are joined before the streams go away.
class RtpStreamConcurrencyTest : public LiveCountersTest {
 protected:
  log_utf8_t log_;
};

TEST_F(RtpStreamConcurrencyTest, ChangesUnderTrafficAndCloseWhilePacketsArrive) {
  constexpr int PAIRS = 12;
  // Members are destroyed in reverse order: the tone source goes before the streams it was bound
  // to, and the phones' sockets go last.
  struct pair_t {
    raw_peer_t phone_a, phone_b;
    std::unique_ptr<media_stream_rtp_t> a, b;
    std::unique_ptr<media_terminator_t> tones;
  };
  // Declared before the pairs so that it outlives them; the filters keep reporting digits to it
  // from other threads.
  dtmf_recorder_t recorder;
  std::vector<std::unique_ptr<pair_t>> pairs;
  for (int i = 0; i < PAIRS; ++i) {
    auto pair = std::make_unique<pair_t>();
    pair->a = std::make_unique<media_stream_rtp_t>(log_);
    pair->b = std::make_unique<media_stream_rtp_t>(log_);
    pair->tones = std::make_unique<media_terminator_t>(log_);
    for (auto* s : {pair->a.get(), pair->b.get()}) {
      ASSERT_TRUE(s->setup_stream(loopback()));
      s->set_tx_format(pcmu(), 20);
      ASSERT_TRUE(s->start_rtp_receiver());
      s->start_stream();
    }
    pair->a->update_remote_address(loopback(), pair->phone_a.port(), false);
    pair->b->update_remote_address(loopback(), pair->phone_b.port(), false);
    // Bound both ways, so audio that arrives at one stream goes out through the other, as in a
    // call between two phones.
    pair->a->bind_peer(pair->b.get());
    pair->b->bind_peer(pair->a.get());
    pair->tones->set_tx_format(pcmu(), 20);
    pairs.push_back(std::move(pair));
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    // t is copied because the loop changes it; the rest is taken by reference. The vector of pairs
    // must therefore keep its size until the senders are joined.
    senders.emplace_back([&, t] {
      std::vector<uint8_t> audio = encode(MEDIA_CODEC_PCMU, sine(1000, 160));
      uint8_t event[RTP_EVENT_SIZE];
      rtp_event_write(event, rtp_event_t{5, false, 10, 160});
      std::vector<uint8_t> dtmf(event, event + sizeof event);
      // seq wraps from 65535 to 0 as in real RTP, and the timestamp moves 160 samples a packet.
      // Both senders count on their own, so each a stream also gets repeated numbers from the same
      // phone.
      for (uint16_t seq = 0; !stop.load(); ++seq) {
        for (auto& pair : pairs) {
          uint16_t port_a = pair->a->get_local_port(), port_b = pair->b->get_local_port();
          // Pairs are closed while this loop still runs; a port of 0 leaves nowhere to send, so
          // the pair is skipped and the others keep their traffic.
          if (!port_a || !port_b) continue;
          pair->phone_a.send(raw_peer_t::rtp(0, seq, seq * 160u, 1, audio), port_a);
          // Thread 0 sends b its audio labelled as type 8, thread 1 sends events of type 101, the
          // type the filter below is made for.
          pair->phone_b.send(raw_peer_t::rtp(t ? 101 : 8, seq, seq * 160u, 2, t ? dtmf : audio), port_b);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }

  // The host side: every change the call code makes, over and over.
  for (int round = 0; round < 20; ++round) {
    for (auto& pair : pairs) {
      // The test owns the filter: it is created here, removed and deleted within the same round,
      // while packets keep coming.
      auto* filter = new rfc2833_rx_filter_t(&recorder, log_, 101);
      pair->b->rx_filter_add(filter, false);
      // a lets go of b while the tones play into it and takes b back near the end, so every round
      // starts from the same bindings.
      pair->a->unbind_peer();
      pair->tones->bind_peer(pair->a.get());
      pair->tones->start_stream();
      // Signals repeat every 5 rounds and directions every 4, so the 20 rounds meet each of the 20
      // pairings once.
      pair->tones->generate_signal(round % 5);
      pair->b->set_tx_format(round % 2 ? pcma() : pcmu(), 20);
      pair->a->set_direction(round % 4);
      pair->b->stop_stream();
      pair->b->start_stream();
      pair->a->update_remote_address(loopback(), pair->phone_a.port(), false);
      pair->b->set_use_receive_address(round % 2 == 0);
      pair->tones->stop_stream();
      pair->tones->unbind_peer();
      pair->a->bind_peer(pair->b.get());
      pair->b->rx_filter_remove(filter);
      delete filter;  // safe once the removal returned
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Close half of them while packets still arrive, the rest by destruction.
  for (int i = 0; i < PAIRS; i += 2) {
    // Two ways down under traffic: b is closed outright, while a has its receiver stopped first.
    // Only the even pairs go here, 0 to 10, and the odd ones are left to their destructors.
    pairs[i]->b->close();
    pairs[i]->a->stop_rtp_receiver();
    pairs[i]->a->close();
  }
  stop.store(true);
  for (auto& sender : senders) sender.join();
  uint64_t received = 0;
  // Counters are read from the closed streams as well, so packets taken in before the close still
  // count.
  for (auto& pair : pairs) received += pair->a->get_counters().received + pair->b->get_counters().received;
  std::printf("packets taken in: %llu\n", static_cast<unsigned long long>(received));
  EXPECT_GT(received, 0u);
  pairs.clear();
}

// Opens 200 receiving streams and sends each one packet, then counts the threads of the process to
// show that streams do not bring a thread each.
TEST_F(RtpStreamConcurrencyTest, ManyStreamsShareTheReceiveThreads) {
  constexpr int STREAMS = 200;
  std::vector<std::unique_ptr<media_stream_rtp_t>> streams;
  raw_peer_t phone;
  for (int i = 0; i < STREAMS; ++i) {
    streams.push_back(std::make_unique<media_stream_rtp_t>(log_));
    ASSERT_TRUE(streams.back()->setup_stream(loopback()));
    streams.back()->set_tx_format(pcmu(), 20);
    streams.back()->update_remote_address(loopback(), phone.port(), false);
    ASSERT_TRUE(streams.back()->start_rtp_receiver());
  }
  std::vector<uint8_t> audio(160, 0xFF);
  // Each stream has its own port, so one phone can reach all of them from a single socket.
  for (auto& stream : streams) phone.send(raw_peer_t::rtp(0, 1, 0, 1, audio), stream->get_local_port());
  ASSERT_TRUE(wait_until([&] {
    for (auto& stream : streams)
      if (stream->get_counters().received != 1) return false;
    return true;
  }, 2000));
  // Threads of the process: the loop's few, not one per stream.
  int threads = 0;
  // Linux lists one directory here for each thread of the process, the main thread included.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++threads;
  }
  std::printf("%d streams, %d threads in the process\n", STREAMS, threads);
  EXPECT_LT(threads, 20);
}

// Resident memory of the process in kB. The second field of statm counts resident pages, and the
// first is read only to get past it. With 4096-byte pages the factor is 4, so 1000 pages give 4000
// kB.
long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A stream drowned in packets it refuses must neither starve another stream nor make memory grow.
TEST_F(RtpStreamConcurrencyTest, AFloodOfRefusedPacketsLeavesOtherStreamsHeard) {
  raw_peer_t phone;
  media_stream_rtp_t flooded(log_), other(log_);
  for (auto* s : {&flooded, &other}) {
    ASSERT_TRUE(s->setup_stream(loopback()));
    s->set_tx_format(pcmu(), 20);
    s->update_remote_address(loopback(), phone.port(), false);
    ASSERT_TRUE(s->start_rtp_receiver());
  }
  long memory_before = resident_kb();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flood_sent{0};
  std::vector<std::thread> flooders;
  for (int t = 0; t < 2; ++t) {
    flooders.emplace_back([&] {
      raw_peer_t stranger;
      // The junk has a valid RTP header, but its type 96 is not the PCMU in use and it comes from
      // a socket other than the phone's.
      std::vector<uint8_t> junk = raw_peer_t::rtp(96, 1, 0, 9, std::vector<uint8_t>(1000, 0x55));
      while (!stop.load()) {
        for (int i = 0; i < 100; ++i) stranger.send(junk, flooded.get_local_port());
        flood_sent.fetch_add(100);
        std::this_thread::yield();
      }
    });
  }
  // Gives the flood time to build up, so the probes meet it at work and not at its start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Probes to the other stream, retried every 50 ms: one must be taken
  // within a second.
  auto start = std::chrono::steady_clock::now();
  bool heard = false;
  // A probe may be lost in the flood, so one goes out about every 50 ms with a new sequence
  // number: some 20 tries in the second.
  for (uint16_t seq = 0; !heard && std::chrono::steady_clock::now() - start < std::chrono::seconds(1); ++seq) {
    phone.send(raw_peer_t::rtp(0, seq, seq * 160u, 1, std::vector<uint8_t>(160, 0xFF)), other.get_local_port());
    heard = wait_until([&] { return other.get_counters().received > 0; }, 50);
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  stop.store(true);
  for (auto& flooder : flooders) flooder.join();
  // Measured with the flooders gone but the streams still open, so packets kept by a stream would
  // show up here.
  long memory_after = resident_kb();
  std::printf("flood: %llu sent, %llu refused; probe taken after %lld ms; resident %ld kB -> %ld kB\n",
              static_cast<unsigned long long>(flood_sent.load()),
              static_cast<unsigned long long>(flooded.get_counters().refused), static_cast<long long>(waited.count()),
              memory_before, memory_after);
  EXPECT_TRUE(heard);
  EXPECT_GT(flooded.get_counters().refused, 0u);
  // Not one packet of the flood may be accepted, or the test would have measured ordinary traffic.
  EXPECT_EQ(flooded.get_counters().received, 0u);
  // Both sides are in kB, so the limit is 16 MB. Storing the 1000-byte packets would pass it after
  // about 17000 of them.
  EXPECT_LT(memory_after - memory_before, 16 * 1024);
}

}  // namespace
