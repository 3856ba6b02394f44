// Bound streams relay to each other, re-stamped, transcoding G.711 where the
// formats differ; the tone generator feeds a stream.
#include <gtest/gtest.h>

#include "media_terminator.h"
#include "media_test_support.h"

using namespace media_test;

namespace {

// Sends RTP from raw peers over loopback into streams and checks what leaves through the stream
// they are bound to. A bind works one way: after a.bind_peer(&b), what a takes in goes out through
// b, so a two-way call needs both binds. Network packets arrive in their own time, so the tests
// wait on counters before they judge the result, whereas the tone generator moves on only with the
// test's clock steps. Tones are recognised by frequency, which survives a change between the two
// G.711 formats.
class MediaBridgeTest : public media_clock_test_t {
 protected:
  // The format and the remote address are in place before the stream starts. A failed ASSERT
  // leaves only this helper, so the calling test carries on after it.
  void open(media_stream_rtp_t& stream, const payload_format_t& format, uint16_t remote_port) {
    ASSERT_TRUE(stream.setup_stream(loopback()));
    stream.set_tx_format(format, 20);
    stream.update_remote_address(loopback(), remote_port, false);
    ASSERT_TRUE(stream.start_rtp_receiver());
    stream.start_stream();
  }
  // count 20 ms packets of a sine, as a phone sends them.
  static void send_sine(raw_peer_t& phone, uint16_t port, media_codec_t codec, double frequency, int count,
                        uint32_t ssrc) {
    // 0 and 8 are the static RTP payload types of PCMU and PCMA; any codec other than PCMU is sent
    // as 8.
    int pt = codec == MEDIA_CODEC_PCMU ? 0 : 8;
    for (int i = 0; i < count; ++i) {
      // Each packet starts where the last one ended (packet 3 at sample 480), so the sine runs on
      // without jumps that would blur its frequency.
      std::vector<int16_t> pcm = sine(frequency, 160, size_t(i) * 160);
      phone.send(raw_peer_t::rtp(pt, uint16_t(100 + i), 5000 + uint32_t(i) * 160, ssrc, encode(codec, pcm), i == 0),
                 port);
    }
  }
  static std::vector<int16_t> decode_all(const std::vector<packet_t>& packets, media_codec_t codec) {
    std::vector<int16_t> pcm;
    for (const packet_t& packet : packets) {
      media_frame_t frame;
      frame.codec = codec;
      // The frame only points into the packet, which has to stay alive until it is decoded.
      frame.data = packet.payload();
      frame.length = packet.header.payload_length;
      // G.711 carries one sample in each byte, so a 20 ms packet gives 160 samples and fits well
      // within 512.
      int16_t out[512];
      int n = media_decode_pcm(frame, out, 512);
      pcm.insert(pcm.end(), out, out + n);
    }
    return pcm;
  }
};

TEST_F(MediaBridgeTest, BoundStreamsRelayBothWaysReStampedAndTranscoded) {
  struct row_t {
    const payload_format_t* a;
    const payload_format_t* b;
  } rows[] = {{&pcmu(), &pcmu()}, {&pcmu(), &pcma()}, {&pcma(), &pcmu()}, {&pcma(), &pcma()}};
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.a->name() + " to " + row.b->name());
    // Phones and streams are new for each row, so the counters waited on below start from 0.
    raw_peer_t phone1, phone2;
    media_stream_rtp_t a(log_), b(log_);
    open(a, *row.a, phone1.port());
    open(b, *row.b, phone2.port());
    ASSERT_TRUE(a.bind_peer(&b));
    ASSERT_TRUE(b.bind_peer(&a));
    media_codec_t codec_a = media_codec_of(*row.a), codec_b = media_codec_of(*row.b);

    // The directions differ in frequency and SSRC, so audio that took the wrong way would be heard
    // as the wrong tone.
    send_sine(phone1, a.get_local_port(), codec_a, 1000, 25, 0xAAAA);
    send_sine(phone2, b.get_local_port(), codec_b, 1500, 25, 0xBBBB);
    // Each stream's sent counter counts the other phone's packets: b sends what phone1 gave to a.
    ASSERT_TRUE(wait_until([&] { return b.get_counters().sent == 25 && a.get_counters().sent == 25; }));
    std::vector<packet_t> at2 = phone2.drain(50), at1 = phone1.drain(0);
    ASSERT_EQ(at2.size(), 25u);
    ASSERT_EQ(at1.size(), 25u);
    for (size_t i = 0; i < at2.size(); ++i) {
      EXPECT_EQ(at2[i].header.ssrc, b.get_ssrc()) << "re-stamped with the sending stream's SSRC";
      EXPECT_EQ(at2[i].header.payload_type, row.b->payload_type());
      if (i) {
        // The cast keeps the step at 1 when the 16-bit sequence wraps from 65535 to 0; the 32-bit
        // timestamps wrap by themselves.
        EXPECT_EQ(uint16_t(at2[i].header.sequence - at2[i - 1].header.sequence), 1);
        EXPECT_EQ(at2[i].header.timestamp - at2[i - 1].header.timestamp, 160u);
      }
    }
    EXPECT_NEAR(dominant_frequency(decode_all(at2, codec_b)), 1000, 25);
    EXPECT_NEAR(dominant_frequency(decode_all(at1, codec_a)), 1500, 25);
    // Only equal formats can be compared byte for byte. The first packet carries the sine from
    // sample 0, which is what is encoded here.
    if (codec_a == codec_b) {
      std::vector<uint8_t> sent = encode(codec_a, sine(1000, 160));
      EXPECT_EQ(std::vector<uint8_t>(at2[0].payload(), at2[0].payload() + 160), sent) << "passed through unchanged";
    }
  }
}

TEST_F(MediaBridgeTest, RelayKeepsTheTimeASourceLeftOut) {
  raw_peer_t phone1, phone2;
  media_stream_rtp_t a(log_), b(log_);
  open(a, pcmu(), phone1.port());
  open(b, pcmu(), phone2.port());
  ASSERT_TRUE(a.bind_peer(&b));
  std::vector<uint8_t> audio = encode(MEDIA_CODEC_PCMU, sine(1000, 160));
  // Five packets, 200 ms of suppressed silence, five more; then a new
  // source (another SSRC) far away in time.
  uint32_t ts[] = {0, 160, 320, 480, 640, 2400, 2560, 2720, 2880, 3040, 900000, 900160};
  uint32_t ssrc[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
  for (size_t i = 0; i < 12; ++i) phone1.send(raw_peer_t::rtp(0, uint16_t(i), ts[i], ssrc[i], audio), a.get_local_port());
  ASSERT_TRUE(wait_until([&] { return b.get_counters().sent == 12; }));
  std::vector<packet_t> out = phone2.drain(50);
  ASSERT_EQ(out.size(), 12u);
  std::vector<uint32_t> steps_seen;
  for (size_t i = 1; i < out.size(); ++i) steps_seen.push_back(out[i].header.timestamp - out[i - 1].header.timestamp);
  // From 640 to 2400 is 1760: 160 for the packet itself and 1600 samples, 200 ms at 8 kHz, for the
  // silence. The jump from 3040 to 900000 comes with a new SSRC, whose clock has no relation to
  // the old one, so it counts as a plain step of 160.
  EXPECT_EQ(steps_seen, (std::vector<uint32_t>{160, 160, 160, 160, 1760, 160, 160, 160, 160, 160, 160}));
}

TEST_F(MediaBridgeTest, UnbindingAndClosingAPeerEndTheRelay) {
  raw_peer_t phone1, phone2;
  media_stream_rtp_t a(log_);
  open(a, pcmu(), phone1.port());
  {
    media_stream_rtp_t b(log_);
    open(b, pcmu(), phone2.port());
    ASSERT_TRUE(a.bind_peer(&b));
    // Neither the stream itself nor Null is taken as a peer, and the refusals leave b bound, as
    // the next packets show.
    EXPECT_FALSE(a.bind_peer(&a));
    EXPECT_FALSE(a.bind_peer(&media_stream_t::Null));
    send_sine(phone1, a.get_local_port(), MEDIA_CODEC_PCMU, 1000, 3, 1);
    ASSERT_TRUE(wait_until([&] { return b.get_counters().sent == 3; }));
    a.unbind_peer();
    // A stream without a peer points to the Null stream, not to nullptr.
    EXPECT_EQ(a.get_peer(), &media_stream_t::Null);
    send_sine(phone1, a.get_local_port(), MEDIA_CODEC_PCMU, 1000, 3, 1);
    // Waiting until a has taken in all six packets makes the check on b meaningful: a relay still
    // in place would have had packets to pass on.
    ASSERT_TRUE(wait_until([&] { return a.get_counters().received == 6; }));
    EXPECT_EQ(b.get_counters().sent, 3u);
    // Bound again on purpose, so that b ends while a still has it as its peer.
    ASSERT_TRUE(a.bind_peer(&b));
  }
  // b is gone: a let go of it as b closed.
  EXPECT_EQ(a.get_peer(), &media_stream_t::Null);
  send_sine(phone1, a.get_local_port(), MEDIA_CODEC_PCMU, 1000, 3, 1);
  ASSERT_TRUE(wait_until([&] { return a.get_counters().received == 9; }));
}

TEST_F(MediaBridgeTest, SublinkHearsWhatTheStreamTakesIn) {
  raw_peer_t phone;
  media_stream_rtp_t a(log_);
  capture_stream_t recorder(log_), peer(log_);
  open(a, pcmu(), phone.port());
  ASSERT_TRUE(a.bind_peer(&peer));
  ASSERT_TRUE(a.bind_sublink(&recorder));
  send_sine(phone, a.get_local_port(), MEDIA_CODEC_PCMU, 1000, 4, 1);
  // The sublink gets the frames as well as the peer, not in its place.
  ASSERT_TRUE(wait_until([&] { return recorder.frames() == 4 && peer.frames() == 4; }));
  EXPECT_NEAR(dominant_frequency(recorder.pcm()), 1000, 25);
}

TEST_F(MediaBridgeTest, TerminatorPlaysItsSignalsAndSilenceOtherwise) {
  raw_peer_t phone;
  media_stream_rtp_t a(log_);
  media_terminator_t terminator(log_);
  open(a, pcma(), phone.port());
  terminator.set_tx_format(pcma(), 20);
  // This bind carries the tones to the phone; the next one gives a's incoming audio to the
  // terminator.
  ASSERT_TRUE(terminator.bind_peer(&a));
  ASSERT_TRUE(a.bind_peer(&terminator));
  terminator.start_stream();

  // Each step yields one 20 ms packet, so 10 steps give 1600 samples. Draining the phone leaves
  // only new audio for the next call.
  auto heard = [&](int steps_count) {
    steps(steps_count);
    return decode_all(phone.drain(50), MEDIA_CODEC_PCMA);
  };
  // The mean of the squared samples, with 0 for none at all. A-law silence at +-8 gives 8 * 8 =
  // 64, the bound used for silence.
  auto energy = [](const std::vector<int16_t>& pcm) {
    double sum = 0;
    for (int16_t x : pcm) sum += double(x) * x;
    return pcm.empty() ? 0 : sum / pcm.size();
  };
  // A-law has no zero: its silence decodes to +-8.
  EXPECT_LE(energy(heard(5)), 64) << "idle is silence";

  struct row_t {
    int signal;
    double f1, f2;
  } rows[] = {{MEDIA_SIGNAL_DIAL, 350, 440}, {MEDIA_SIGNAL_RINGBACK, 440, 480}, {MEDIA_SIGNAL_BUSY, 480, 620},
              {MEDIA_SIGNAL_CONGESTION, 480, 620}};
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.signal);
    terminator.generate_signal(row.signal);
    std::vector<int16_t> pcm = heard(10);  // 200 ms, within the first burst of every cadence
    ASSERT_EQ(pcm.size(), 1600u);
    double wanted = goertzel(pcm, row.f1) + goertzel(pcm, row.f2);
    // 1000 and 2000 Hz belong to none of the signals, so they serve as the floor the two tones
    // must exceed fifty times.
    EXPECT_GT(goertzel(pcm, row.f1), 50 * goertzel(pcm, 1000));
    EXPECT_GT(goertzel(pcm, row.f2), 50 * goertzel(pcm, 1000));
    EXPECT_GT(wanted, 50 * goertzel(pcm, 2000));
  }
  // Busy: half a second on, half a second off.
  terminator.generate_signal(MEDIA_SIGNAL_BUSY);
  // 25 steps of 20 ms are one 500 ms half of the cadence. The three windows follow generate_signal
  // with no other step between, or they would straddle on and off.
  EXPECT_GT(energy(heard(25)), 1000);
  EXPECT_LE(energy(heard(25)), 64);
  EXPECT_GT(energy(heard(25)), 1000);

  terminator.generate_signal(7);  // any other number: silence
  EXPECT_EQ(terminator.get_signal(), MEDIA_SIGNAL_SILENCE);
  EXPECT_LE(energy(heard(5)), 64);

  terminator.stop_stream();
  EXPECT_EQ(heard(5).size(), 0u) << "a stopped terminator feeds nothing";
}

}  // namespace
