// DTMF: RFC 4733 events on the wire and end to end, and in-band tones
// detected from generated ones.
#include <gtest/gtest.h>

#include "dtmf_filters.h"
#include "media_terminator.h"
#include "media_test_support.h"

using namespace media_test;

namespace {

// Sends digits as RFC 4733 events and as in-band tones, through filters added to the streams,
// while steps() moves the clock by one 20 ms packet at a time. A sending filter queues digits and
// works them into the stream's output; a receiving filter on the other stream reports what it
// finds to a recorder. Filters added with false stay the test's own and are taken off before they
// are destroyed; those added with true belong to the stream.
class MediaDtmfTest : public media_clock_test_t {
 protected:
  void open(media_stream_rtp_t& stream, uint16_t remote_port) {
    ASSERT_TRUE(stream.setup_stream(loopback()));
    stream.set_tx_format(pcmu(), 20);
    stream.update_remote_address(loopback(), remote_port, false);
    ASSERT_TRUE(stream.start_rtp_receiver());
    stream.start_stream();
  }
};

TEST_F(MediaDtmfTest, Rfc4733EventHasMarkerFixedTimestampGrowingDurationAndThreeEnds) {
  raw_peer_t phone;
  media_stream_rtp_t a(log_);
  media_terminator_t terminator(log_);
  rfc2833_tx_filter_t sender(log_, 96);
  open(a, phone.port());
  terminator.set_tx_format(pcmu(), 20);
  ASSERT_TRUE(terminator.bind_peer(&a));
  terminator.start_stream();
  a.tx_filter_add(&sender, false);

  steps(2);  // audio first
  ASSERT_TRUE(sender.send_tone('5', 100));
  // A character that is no DTMF digit is refused and must not disturb the digit already queued.
  EXPECT_FALSE(sender.send_tone('x', 100));
  steps(8);
  std::vector<packet_t> packets = phone.drain(50);
  std::vector<packet_t> audio, events;
  for (const packet_t& p : packets) (p.header.payload_type == 96 ? events : audio).push_back(p);
  // 100 ms = 800 samples: updates at 160..640, then three ends at 800.
  ASSERT_EQ(events.size(), 7u);
  const uint32_t start = events[0].header.timestamp;
  std::vector<uint16_t> durations;
  for (size_t i = 0; i < events.size(); ++i) {
    rtp_event_t event;
    ASSERT_TRUE(rtp_event_parse(events[i].payload(), events[i].header.payload_length, &event));
    EXPECT_EQ(event.event, 5);
    EXPECT_EQ(event.volume, rfc2833_tx_filter_t::VOLUME);
    EXPECT_EQ(event.end, i >= 4);
    EXPECT_EQ(events[i].header.marker, i == 0);
    // All packets of an event keep the timestamp of its start; only the duration moves on.
    EXPECT_EQ(events[i].header.timestamp, start);
    EXPECT_EQ(events[i].header.ssrc, a.get_ssrc());
    durations.push_back(event.duration);
  }
  EXPECT_EQ(durations, (std::vector<uint16_t>{160, 320, 480, 640, 800, 800, 800}));
  // Audio stops while the event runs and resumes after it, later in time.
  ASSERT_GE(audio.size(), 4u);
  EXPECT_EQ(audio.size(), 10u - 4u) << "four steps of audio were held back";
  // The event begins one packet, 160 samples, after the last audio packet before it.
  EXPECT_EQ(start, audio[1].header.timestamp + 160);
  // The signed difference stays right even if the timestamp wraps past 32 bits.
  EXPECT_GE(int32_t(audio[2].header.timestamp - (start + 800)), 0);
  // One sequence for audio and events.
  for (size_t i = 1; i < packets.size(); ++i)
    EXPECT_EQ(uint16_t(packets[i].header.sequence - packets[i - 1].header.sequence), 1);
  // The filter is destroyed before the stream, which would otherwise be left holding a dead
  // pointer.
  a.tx_filter_remove(&sender);
}

TEST_F(MediaDtmfTest, Rfc4733DigitsEndToEndReportEachDigitOnce) {
  media_stream_rtp_t a(log_), b(log_);
  dtmf_recorder_t recorder;
  rfc2833_tx_filter_t sender(log_, 101);
  rfc2833_rx_filter_t receiver(&recorder, log_, 101);
  ASSERT_TRUE(a.setup_stream(loopback()));
  ASSERT_TRUE(b.setup_stream(loopback()));
  open(a, b.get_local_port());
  open(b, a.get_local_port());
  a.tx_filter_add(&sender, false);
  b.rx_filter_add(&receiver, false);
  b.rx_filter_add(&receiver, false);  // a second add changes nothing

  for (char digit : std::string("1#9*A5"))
    ASSERT_TRUE(sender.send_tone(digit, 60));
  // The digits need 6 times 60 ms, 360 ms in all; 40 steps give 800 ms, which leaves room for
  // pauses.
  steps(40);
  ASSERT_FALSE(sender.is_sending());
  // 6 digits, each 2 updates and 3 ends.
  ASSERT_TRUE(wait_until([&] { return b.get_counters().received == 30; }));
  // Each digit arrives with three end packets and must still be reported once.
  EXPECT_EQ(recorder.digits(), "1#9*A5");
  EXPECT_EQ(b.get_counters().refused, 0u);

  // Without the filter the event type is not negotiated on b: refused.
  b.rx_filter_remove(&receiver);
  ASSERT_TRUE(sender.send_tone('3', 60));
  steps(5);
  // One 60 ms digit is 480 samples: updates at 160 and 320, then three ends, so 5 packets.
  ASSERT_TRUE(wait_until([&] { return b.get_counters().refused == 5; }));
  EXPECT_EQ(recorder.digits(), "1#9*A5");
  a.tx_filter_remove(&sender);
}

TEST_F(MediaDtmfTest, InbandDigitsAreDetectedFromGeneratedTones) {
  media_stream_rtp_t a(log_), b(log_);
  dtmf_recorder_t recorder;
  capture_stream_t heard(log_);
  auto* sender = new dtmf_tx_filter_t(log_);
  auto* detector = new dtmf_rx_filter_t(&recorder, log_);
  ASSERT_TRUE(a.setup_stream(loopback()));
  ASSERT_TRUE(b.setup_stream(loopback()));
  open(a, b.get_local_port());
  open(b, a.get_local_port());
  ASSERT_TRUE(b.bind_peer(&heard));
  a.tx_filter_add(sender, true);  // owned: the streams delete them
  b.rx_filter_add(detector, true);

  for (char digit : std::string("159*#0D"))
    ASSERT_TRUE(sender->send_tone(digit, 100));
  EXPECT_FALSE(sender->send_tone('!', 100)) << "a flash has no tone";
  // Seven digits of 100 ms take 700 ms; 70 steps give 1400 ms, enough for gaps between them.
  steps(7 * 10);
  EXPECT_FALSE(sender->is_sending());
  ASSERT_TRUE(wait_until([&] { return recorder.digits().size() == 7; }));
  EXPECT_EQ(recorder.digits(), "159*#0D");
  EXPECT_GT(heard.frames(), 0u) << "in-band audio still goes on to the peer";
}

}  // namespace
