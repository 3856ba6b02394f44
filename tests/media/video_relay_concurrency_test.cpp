// Video and its feedback between bound streams while the host rebinds and
// closes them: a receive thread hands feedback to the stream that relays to
// its own, which may be unbound or closed on a host thread meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "media_test_support.h"
#include "rtcp_feedback.h"

using namespace media_test;

namespace {

class VideoRelayConcurrencyTest : public LiveCountersTest {
 protected:
  // A fixture member, so it outlives the streams, which are locals of the test body and are built
  // on this log.
  log_utf8_t log_;
};

TEST_F(VideoRelayConcurrencyTest, FeedbackAndVideoWhileStreamsAreRebindAndClosed) {
  constexpr int PAIRS = 6;
  static const payload_format_t vp8("VP8", 97, 90000);
  // One call leg pair: two phones and the two streams between them. The streams are declared after
  // the phones and so are destroyed before them.
  struct pair_t {
    raw_peer_t phone_a, phone_b;
    std::unique_ptr<media_stream_rtp_t> a, b;
    // Written by the host thread while the senders read them, hence atomic. A port of 0 tells the
    // senders to leave that stream alone.
    std::atomic<uint16_t> port_a{0}, port_b{0};
  };
  // Held by pointer because the atomics make pair_t impossible to move.
  std::vector<std::unique_ptr<pair_t>> pairs;
  for (int i = 0; i < PAIRS; ++i) {
    auto pair = std::make_unique<pair_t>();
    pair->a = std::make_unique<media_stream_rtp_t>(log_);
    pair->b = std::make_unique<media_stream_rtp_t>(log_);
    for (auto* s : {pair->a.get(), pair->b.get()}) {
      ASSERT_TRUE(s->setup_stream(loopback()));
      s->set_tx_format(vp8, 20);
      ASSERT_TRUE(s->start_rtp_receiver());
      s->start_stream();
    }
    pair->a->update_remote_address(loopback(), pair->phone_a.port(), true);
    pair->b->update_remote_address(loopback(), pair->phone_b.port(), true);
    // A binding goes one way, so both directions have to be set.
    pair->a->bind_peer(pair->b.get());
    pair->b->bind_peer(pair->a.get());
    pair->port_a = pair->a->get_local_port();
    pair->port_b = pair->b->get_local_port();
    pairs.push_back(std::move(pair));
  }
  // Asked before any stream can go: the SSRCs the phones' feedback is about.
  std::vector<std::pair<uint32_t, uint32_t>> ssrcs;
  // The senders use these copies and don't touch the stream objects, which the host thread
  // destroys while they run.
  for (auto& pair : pairs) ssrcs.push_back({pair->a->get_ssrc(), pair->b->get_ssrc()});

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    // Both threads send from the same phones but with SSRCs of their own, so each stream hears two
    // interleaved sources.
    senders.emplace_back([&, t] {
      std::vector<uint8_t> payload(600, static_cast<uint8_t>(t));
      for (uint16_t seq = 0; !stop.load(); ++seq) {
        for (size_t i = 0; i < pairs.size(); ++i) {
          pair_t& pair = *pairs[i];
          // Loaded once per pass, so the test for 0 and the send use the same value even if the
          // host clears the port in between.
          uint16_t port_a = pair.port_a.load(), port_b = pair.port_b.load();
          // Three packets make a frame: seq 0, 1 and 2 share timestamp 0 with the marker on 2, and
          // seq 3 starts the next at 3000.
          if (port_a) pair.phone_a.send(raw_peer_t::rtp(97, seq, seq / 3 * 3000u, 0xA0 + t, payload, seq % 3 == 2), port_a);
          if (port_b) pair.phone_b.send(raw_peer_t::rtp(97, seq, seq / 3 * 3000u, 0xB0 + t, payload, seq % 3 == 2), port_b);
          std::vector<rtcp_feedback_t> to_a = {{RTCP_FEEDBACK_PLI, ssrcs[i].first, 0, 0, 0},
                                               {RTCP_FEEDBACK_NACK, ssrcs[i].first, seq, 1, 0}};
          // The FIR number moves with seq, so each request counts as a new one and not as a
          // repeat.
          std::vector<rtcp_feedback_t> to_b = {{RTCP_FEEDBACK_FIR, ssrcs[i].second, 0, 0, uint8_t(seq)},
                                               {RTCP_FEEDBACK_NACK, ssrcs[i].second, seq, 3, 0}};
          std::vector<uint8_t> packet(512);
          if (port_a) {
            packet.resize(rtcp_feedback_write(packet.data(), 0xA0, "a", to_a));
            pair.phone_a.send(packet, port_a);
          }
          // The first write may have shrunk the buffer to its packet's length; it needs its full
          // size again before the second.
          packet.assign(512, 0);
          if (port_b) {
            packet.resize(rtcp_feedback_write(packet.data(), 0xB0, "b", to_b));
            pair.phone_b.send(packet, port_b);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // Feedback flows both ways before the host starts changing things.
  ASSERT_TRUE(wait_until(
      [&] {
        // Waiting for both streams of each pair makes sure that the changes below hit running
        // traffic.
        for (auto& pair : pairs)
          if (pair->a->get_counters().feedback_sent == 0 || pair->b->get_counters().feedback_sent == 0) return false;
        return true;
      },
      5000));

  for (int round = 0; round < 30; ++round) {
    for (auto& pair : pairs) {
      // Unbinds by both routes, unbind_peer and a null peer. The round ends with both directions
      // bound again, which the closing phase below starts from.
      pair->a->unbind_peer();
      pair->b->bind_peer(nullptr);
      pair->a->bind_peer(pair->b.get());
      pair->b->unbind_peer();
      pair->b->bind_peer(pair->a.get());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  uint64_t relayed = 0;
  // Has to be read while both streams exist, as the a side is gone after the next loop.
  for (auto& pair : pairs) relayed += pair->a->get_counters().feedback_sent + pair->b->get_counters().feedback_sent;
  printf("feedback requests relayed: %llu\n", static_cast<unsigned long long>(relayed));

  // One side of each pair goes while its partner's receive thread may be
  // handing it feedback; the other side goes later.
  for (auto& pair : pairs) {
    // Cleared before the stream goes so that the senders stop addressing it. Traffic to b
    // continues, which keeps b's receive thread busy while its partner is destroyed.
    pair->port_a = 0;
    pair->a.reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  // The threads hold references to pairs and ssrcs, so they have to end before either goes.
  for (auto& sender : senders) sender.join();
  for (auto& pair : pairs) {
    // Nobody unbound b: destroying a must have cleared b's link to it.
    EXPECT_FALSE(pair->b->has_peer());
    pair->b.reset();
  }
  EXPECT_GT(relayed, 0u);
}

}  // namespace
