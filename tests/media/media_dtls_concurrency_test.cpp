// DTLS and ICE under threads, on the real clock: many handshakes at once on
// the receive threads while a host thread reads their state, streams closed
// while their flights are being sent again on the timer thread, and checks
// answered while the credentials change.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "hal_digest.h"
#include "media_terminator.h"
#include "media_test_support.h"
#include "sdp_attributes.h"
#include "stun_message.h"

using namespace media_test;

namespace {

// Runs live media streams over loopback sockets with several threads touching them at once, and
// checks the state they end in, not exact timing. The fixture cuts the shared DTLS resend interval
// to 50 ms so that repeats happen within a test, and puts the saved settings back afterwards.
// open() gets a stream receiving and sending; offer_answer() then trades fingerprints, which sets
// the handshake going.
class MediaDtlsConcurrencyTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    saved_ = media_stream_rtp_t::get_settings();
    media_rtp_settings_t quick = saved_;
    quick.dtls_retransmit_ms = 50;
    ASSERT_TRUE(media_stream_rtp_t::set_settings(quick));
  }
  void TearDown() override {
    ASSERT_TRUE(media_stream_rtp_t::set_settings(saved_));
    LiveCountersTest::TearDown();
  }
  static void open(media_stream_rtp_t& stream, uint16_t remote_port) {
    ASSERT_TRUE(stream.setup_stream(loopback()));
    stream.set_tx_format(pcmu(), 20);
    stream.update_remote_address(loopback(), remote_port, true);
    ASSERT_TRUE(stream.start_rtp_receiver());
    stream.start_stream();
  }
  static void offer_answer(media_stream_rtp_t& offerer, media_stream_rtp_t& answerer) {
    ASSERT_TRUE(offerer.dtls.prepare_fingerprint("sha-256"));
    ASSERT_TRUE(answerer.dtls.prepare_fingerprint("sha-256"));
    answerer.set_remote_fingerprint("sha-256", offerer.dtls.get_fingerprint(), offerer.dtls.get_fingerprint_length(),
                                    DTLS_ROLE_ACTPASS);
    // The answerer picks its role inside set_remote_fingerprint, so it can be read only after that
    // call. Offered actpass it becomes passive, and the offerer, told passive, becomes the client.
    offerer.set_remote_fingerprint("sha-256", answerer.dtls.get_fingerprint(),
                                   answerer.dtls.get_fingerprint_length(), answerer.dtls.get_dtls_connection_role());
  }
  log_utf8_t log_;
  media_rtp_settings_t saved_;
};

TEST_F(MediaDtlsConcurrencyTest, ManyHandshakesAtOnceCarryAudio) {
  constexpr int PAIRS = 8;
  struct pair_t {
    // Audio runs feeder, x, y, recorder: x encrypts what the feeder hands it, and y decrypts it
    // for the recorder.
    explicit pair_t(log_utf8_t& log) : x(log), y(log), feeder(log), recorder(log) {}
    media_stream_rtp_t x, y;
    media_terminator_t feeder;
    capture_stream_t recorder;
  };
  std::vector<std::unique_ptr<pair_t>> pairs;
  for (int i = 0; i < PAIRS; ++i) {
    pairs.push_back(std::make_unique<pair_t>(log_));
    pair_t& p = *pairs.back();
    // Both sockets are set up before either open(), because each side needs the other's port.
    // open() runs setup_stream again, and the ports are expected to stay the same.
    ASSERT_TRUE(p.x.setup_stream(loopback()));
    ASSERT_TRUE(p.y.setup_stream(loopback()));
    open(p.x, p.y.get_local_port());
    open(p.y, p.x.get_local_port());
    p.feeder.set_tx_format(pcmu(), 20);
    ASSERT_TRUE(p.feeder.bind_peer(&p.x));
    ASSERT_TRUE(p.y.bind_peer(&p.recorder));
  }
  std::atomic<bool> stop{false};
  // The reader walks the vector without a lock, so no pair may be added or removed until it has
  // been joined.
  std::thread reader([&] {
    while (!stop) {
      for (auto& p : pairs) {
        (void)p->x.dtls.get_state();
        (void)p->y.get_counters();
        (void)p->y.is_srtp_active();
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> starters;
  // i is captured by value, since the loop goes on changing it while the threads start.
  for (int i = 0; i < PAIRS; ++i) starters.emplace_back([&, i] { offer_answer(pairs[i]->x, pairs[i]->y); });
  for (std::thread& t : starters) t.join();
  // Audio only once both ends know they key by DTLS: plain packets sent
  // before would be counted against the keyed end.
  for (auto& p : pairs) p->feeder.start_stream();
  // The count that matters starts once both ends are keyed.
  const bool keyed = wait_until(
      [&] {
        for (auto& p : pairs)
          if (!p->x.dtls.is_connected() || !p->y.dtls.is_connected()) return false;
        return true;
      },
      10000);
  // Frames may have arrived already, so each pair is measured from its own count: a recorder at 3
  // must reach 8.
  std::vector<size_t> before;
  for (auto& p : pairs) before.push_back(p->recorder.frames());
  const bool all = keyed && wait_until(
                                [&] {
                                  for (size_t i = 0; i < pairs.size(); ++i)
                                    if (pairs[i]->recorder.frames() < before[i] + 5) return false;
                                  return true;
                                },
                                5000);
  // The reader is joined before the fatal assertion below: returning with a joinable thread would
  // end the whole process.
  stop = true;
  reader.join();
  for (auto& p : pairs) {
    EXPECT_TRUE(p->x.dtls.is_connected());
    EXPECT_TRUE(p->y.dtls.is_connected());
    EXPECT_EQ(p->y.get_counters().unauthenticated, 0u);
  }
  ASSERT_TRUE(all) << "audio through SRTP on every pair";
  for (auto& p : pairs) {
    p->feeder.close();
    p->x.close();
    p->y.close();
  }
}

TEST_F(MediaDtlsConcurrencyTest, CloseWhileFlightsAreSentAgain) {
  raw_peer_t void_peer;  // takes the flights and never answers
  // The pause after the first resend grows from 0 to 45 ms, so over ten rounds close() falls at
  // different points of the 50 ms interval.
  for (int round = 0; round < 10; ++round) {
    media_stream_rtp_t x(log_), y(log_);
    open(x, void_peer.port());
    offer_answer(x, y);  // x is the client; y never hears it
    ASSERT_TRUE(wait_until([&] { return x.dtls.retransmissions() >= 1; }, 2000));
    // The timer thread may be sending right now.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
    x.close();
    EXPECT_EQ(x.dtls.get_state(), media_dtls_t::STATE_IDLE);
  }
  void_peer.drain(20);
}

TEST_F(MediaDtlsConcurrencyTest, ChecksWhileCredentialsChange) {
  media_stream_rtp_t lite(log_);
  open(lite, 9);
  lite.set_ice_ufrag("ufA", "peer", "password-number-one-0000", "x");
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> browsers;
  for (int b = 0; b < 2; ++b)
    browsers.emplace_back([&] {
      raw_peer_t browser;
      uint8_t transaction[12] = {};
      uint8_t buffer[256];
      while (!stop) {
        crypto_get_random(transaction, sizeof transaction);
        stun_writer_t writer(buffer, sizeof buffer, STUN_BINDING_REQUEST, transaction);
        // The lengths are given by hand and must follow the text: "ufA:peer" is 8 bytes, the
        // password below 24.
        writer.add(STUN_ATTR_USERNAME, "ufA:peer", 8);
        writer.add(STUN_ATTR_USE_CANDIDATE, nullptr, 0);
        writer.add_integrity("password-number-one-0000", 24);
        writer.add_fingerprint();
        browser.send(std::vector<uint8_t>(buffer, buffer + writer.length()), lite.get_local_port());
        packet_t answer;
        // An error response counts as an answer too, as the packet is not decoded. The 200 ms
        // limit lets the thread notice stop.
        if (browser.receive(&answer, 200)) ++answers;
      }
    });
  for (int i = 0; i < 200; ++i) {
    // Odd rounds switch to ufB, under which the browsers' ufA checks no longer match; even rounds
    // make them valid again.
    bool second = i % 2;
    lite.set_ice_ufrag(second ? "ufB" : "ufA", "peer", "password-number-one-0000", "x");
    in_addr address{};
    uint16_t port = 0;
    (void)lite.get_ice_agent().get_nominated(&address, &port);
    (void)lite.get_remote_address(&address, &port);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  for (std::thread& t : browsers) t.join();
  EXPECT_GT(answers.load(), 0);
  media_ice_agent_t& agent = lite.get_ice_agent();
  // The last requests may still be in hand after the browsers have stopped, so the sums are waited
  // for, not compared once.
  EXPECT_TRUE(wait_until([&] { return agent.checks_answered() + agent.checks_refused() == agent.packets_received(); }))
      << "every check answered or refused";
}

}  // namespace
