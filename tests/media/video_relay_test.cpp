// Video between bound RTP streams: VP8 passes both ways with its payload,
// marker and spacing under the relaying stream's SSRC, and the RTCP feedback
// of one side's phone (PLI, FIR, NACK) reaches the other side's phone about
// the SSRC that phone sends with; the feedback wire format.
#include <gtest/gtest.h>

#include "media_test_support.h"
#include "rtcp_feedback.h"

using namespace media_test;

namespace {

// Two compound packets, each an empty receiver report and one feedback part,
// written by hand.
TEST(RtcpFeedbackTest, ParsesNackPliAndFirAndPassesOverOtherParts) {
  const std::vector<uint8_t> packet = {
      0x80, 201, 0, 1, 0, 0, 0x22, 0x22,                                           // RR from 0x2222
      0x81, 206, 0, 2, 0, 0, 0x22, 0x22, 0, 0, 0x11, 0x11,                           // PLI about 0x1111
      0x81, 205, 0, 4, 0, 0, 0x22, 0x22, 0, 0, 0x11, 0x11, 0x03, 0xE8, 0x00, 0x05,   // NACK 1000 +0b101
      0x07, 0xD0, 0x00, 0x00,                                                       // NACK 2000
      0x84, 206, 0, 6, 0, 0, 0x22, 0x22, 0, 0, 0, 0, 0, 0, 0x11, 0x11, 9, 0, 0, 0,  // FIR 0x1111 #9
      0, 0, 0x33, 0x33, 10, 0, 0, 0,                                                // FIR 0x3333 #10
      0x8F, 206, 0, 2, 0, 0, 0x22, 0x22, 0, 0, 0x11, 0x11,                           // REMB-like FMT 15: passed over
      0x83, 205, 0, 2, 0, 0, 0x22, 0x22, 0, 0, 0x11, 0x11,                           // TMMBR: passed over
  };
  uint32_t sender = 0;
  ASSERT_TRUE(rtcp_check(packet.data(), packet.size(), &sender));
  std::vector<rtcp_feedback_t> requests;
  rtcp_feedback_parse(packet.data(), packet.size(), &requests);
  struct row_t {
    rtcp_feedback_kind_t kind;
    uint32_t ssrc;
    uint16_t lost, bitmask;
    uint8_t fir;
  } expected[] = {
      {RTCP_FEEDBACK_PLI, 0x1111, 0, 0, 0},        {RTCP_FEEDBACK_NACK, 0x1111, 1000, 5, 0},
      {RTCP_FEEDBACK_NACK, 0x1111, 2000, 0, 0},    {RTCP_FEEDBACK_FIR, 0x1111, 0, 0, 9},
      {RTCP_FEEDBACK_FIR, 0x3333, 0, 0, 10},
  };
  ASSERT_EQ(requests.size(), std::size(expected));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].kind, expected[i].kind);
    EXPECT_EQ(requests[i].media_ssrc, expected[i].ssrc);
    EXPECT_EQ(requests[i].lost, expected[i].lost);
    EXPECT_EQ(requests[i].lost_bitmask, expected[i].bitmask);
    EXPECT_EQ(requests[i].fir_sequence, expected[i].fir);
  }

  // A part too short for its header, and padding on the last part, give no
  // entries of their own bytes.
  const std::vector<uint8_t> odd = {
      0x80, 201, 0, 1, 0, 0, 0x22, 0x22,                                          // RR
      0x81, 206, 0, 1, 0, 0, 0x22, 0x22,                                          // PLI without media SSRC
      0xA1, 205, 0, 4, 0, 0, 0x22, 0x22, 0, 0, 0x11, 0x11, 0, 7, 0, 0, 0, 0, 0, 4,  // NACK 7, then 4 padding
  };
  requests.clear();
  rtcp_feedback_parse(odd.data(), odd.size(), &requests);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, RTCP_FEEDBACK_NACK);
  EXPECT_EQ(requests[0].lost, 7);
}

TEST(RtcpFeedbackTest, WritesACompoundPacketThatReadsBack) {
  std::vector<rtcp_feedback_t> requests(6);
  requests[0] = {RTCP_FEEDBACK_NACK, 0xAAAA, 10, 0x8000, 0};
  requests[1] = {RTCP_FEEDBACK_NACK, 0xAAAA, 30, 0, 0};
  requests[2] = {RTCP_FEEDBACK_PLI, 0xAAAA, 0, 0, 0};
  requests[3] = {RTCP_FEEDBACK_PLI, 0xAAAA, 0, 0, 0};  // the same picture loss once more: one PLI
  requests[4] = {RTCP_FEEDBACK_FIR, 0xAAAA, 0, 0, 3};
  requests[5] = {RTCP_FEEDBACK_FIR, 0xBBBB, 0, 0, 4};
  std::vector<uint8_t> packet(rtcp_feedback_size(requests));
  size_t length = rtcp_feedback_write(packet.data(), 0x5555, "cname-text", requests);
  ASSERT_LE(length, packet.size());
  uint32_t sender = 0;
  ASSERT_TRUE(rtcp_check(packet.data(), length, &sender));
  EXPECT_EQ(sender, 0x5555u);
  std::vector<rtcp_feedback_t> back;
  rtcp_feedback_parse(packet.data(), length, &back);
  ASSERT_EQ(back.size(), 5u);
  EXPECT_EQ(back[0].lost, 10);
  EXPECT_EQ(back[0].lost_bitmask, 0x8000);
  EXPECT_EQ(back[1].lost, 30);
  EXPECT_EQ(back[2].kind, RTCP_FEEDBACK_PLI);
  EXPECT_EQ(back[3].media_ssrc, 0xAAAAu);
  EXPECT_EQ(back[3].fir_sequence, 3);
  EXPECT_EQ(back[4].media_ssrc, 0xBBBBu);
  EXPECT_EQ(back[4].fir_sequence, 4);
  // Every feedback part is sent by 0x5555; a FIR's media source field is 0.
  size_t offset = 0;
  int parts = 0;
  while (offset < length) {
    const uint8_t* part = packet.data() + offset;
    if (part[1] == RTCP_RTPFB || part[1] == RTCP_PSFB) {
      ++parts;
      EXPECT_EQ((uint32_t(part[4]) << 24) | (part[5] << 16) | (part[6] << 8) | part[7], 0x5555u);
      if (part[1] == RTCP_PSFB && (part[0] & 0x1F) == 4) {
        EXPECT_EQ(part[8] | part[9] | part[10] | part[11], 0);
      }
    }
    offset += 4u * ((size_t(part[2]) << 8 | part[3]) + 1);
  }
  EXPECT_EQ(offset, length);
  EXPECT_EQ(parts, 3);  // NACK, PLI, FIR
}

const payload_format_t& vp8(int pt) {
  static const payload_format_t f97("VP8", 97, 90000), f100("VP8", 100, 90000);
  return pt == 97 ? f97 : f100;
}

// One far-end packet of a VP8 frame as a phone sends it.
struct sent_t {
  uint16_t sequence;
  uint32_t timestamp;
  bool marker;
  std::vector<uint8_t> payload;
};

// frames of packets each; the packet at index skip is lost on the way.
std::vector<sent_t> vp8_frames(int frames, int packets, uint16_t first_sequence, uint32_t first_timestamp,
                               int skip = -1) {
  std::vector<sent_t> out;
  int index = 0;
  for (int f = 0; f < frames; ++f) {
    for (int p = 0; p < packets; ++p, ++index) {
      if (index == skip) continue;
      sent_t packet;
      packet.sequence = static_cast<uint16_t>(first_sequence + index);
      packet.timestamp = first_timestamp + uint32_t(f) * 3000;
      packet.marker = p == packets - 1;
      // VP8 payload descriptor (S bit on a frame's first packet), then bytes
      // that name the packet; sizes vary as a real frame's do.
      packet.payload.push_back(p == 0 ? 0x10 : 0x00);
      for (int i = 0; i < 200 + index * 37; ++i) packet.payload.push_back(static_cast<uint8_t>(index * 7 + i));
      out.push_back(packet);
    }
  }
  return out;
}

class VideoRelayTest : public media_clock_test_t {
 protected:
  // rtcp_mux: the phone reads RTCP on its RTP port.
  void open(media_stream_rtp_t& stream, const payload_format_t& format, uint16_t remote_port) {
    ASSERT_TRUE(stream.setup_stream(loopback()));
    stream.set_tx_format(format, 20);
    stream.set_rx_format(format);
    stream.update_remote_address(loopback(), remote_port, true);
    ASSERT_TRUE(stream.start_rtp_receiver());
    stream.start_stream();
  }
  static void send_all(raw_peer_t& phone, uint16_t port, int pt, uint32_t ssrc, const std::vector<sent_t>& packets) {
    for (const sent_t& p : packets) phone.send(raw_peer_t::rtp(pt, p.sequence, p.timestamp, ssrc, p.payload, p.marker), port);
  }
  static std::vector<packet_t> receive_rtp(raw_peer_t& phone, size_t count) {
    std::vector<packet_t> out;
    packet_t packet;
    while (out.size() < count && phone.receive(&packet, 1000))
      if (rtp_classify(packet.bytes.data(), packet.bytes.size()) == RTP_CLASS_RTP) out.push_back(packet);
    return out;
  }
  // The feedback requests of the next RTCP packet within ms, with its sender.
  static bool receive_feedback(raw_peer_t& phone, std::vector<rtcp_feedback_t>* requests, uint32_t* sender,
                               int ms = 1000) {
    packet_t packet;
    while (phone.receive(&packet, ms)) {
      if (rtp_classify(packet.bytes.data(), packet.bytes.size()) != RTP_CLASS_RTCP) continue;
      if (!rtcp_check(packet.bytes.data(), packet.bytes.size(), sender)) return false;
      requests->clear();
      rtcp_feedback_parse(packet.bytes.data(), packet.bytes.size(), requests);
      return true;
    }
    return false;
  }
  static void send_feedback(raw_peer_t& phone, uint16_t rtcp_port, uint32_t sender,
                            const std::vector<rtcp_feedback_t>& requests) {
    std::vector<uint8_t> packet(rtcp_feedback_size(requests));
    packet.resize(rtcp_feedback_write(packet.data(), sender, "phone", requests));
    phone.send(packet, rtcp_port);
  }
  // What the far phone got is what the near phone sent: payload and marker
  // as they were, the relaying stream's SSRC and payload type, sequence and
  // timestamp steps of the source.
  static void expect_relayed(const std::vector<sent_t>& sent, const std::vector<packet_t>& got, int pt, uint32_t ssrc) {
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const rtp_header_t& h = got[i].header;
      EXPECT_EQ(h.payload_type, pt);
      EXPECT_EQ(h.ssrc, ssrc);
      EXPECT_EQ(h.marker, sent[i].marker);
      ASSERT_EQ(h.payload_length, sent[i].payload.size());
      EXPECT_EQ(0, memcmp(got[i].payload(), sent[i].payload.data(), h.payload_length));
      if (i == 0) continue;
      EXPECT_EQ(uint16_t(h.sequence - got[i - 1].header.sequence), uint16_t(sent[i].sequence - sent[i - 1].sequence));
      EXPECT_EQ(h.timestamp - got[i - 1].header.timestamp, sent[i].timestamp - sent[i - 1].timestamp);
    }
  }
};

TEST_F(VideoRelayTest, Vp8PassesBothWaysUnderTheRelayingStreamsSsrcWithItsSpacing) {
  raw_peer_t phone1, phone2;
  media_stream_rtp_t a(log_), b(log_);
  open(a, vp8(97), phone1.port());
  open(b, vp8(100), phone2.port());
  ASSERT_TRUE(a.bind_peer(&b));
  ASSERT_TRUE(b.bind_peer(&a));

  // Three frames of three packets; the fifth is lost before it reaches us,
  // and the gap reaches the far phone, which may ask for it.
  std::vector<sent_t> from1 = vp8_frames(3, 3, 65530, 0xFFFFF000u, 4);  // both numbers wrap on the way
  send_all(phone1, a.get_local_port(), 97, 0x1111, from1);
  std::vector<packet_t> at2 = receive_rtp(phone2, from1.size());
  expect_relayed(from1, at2, 100, b.get_ssrc());
  EXPECT_EQ(uint16_t(at2[4].header.sequence - at2[3].header.sequence), 2);

  std::vector<sent_t> from2 = vp8_frames(2, 4, 7, 123456);
  send_all(phone2, b.get_local_port(), 100, 0x2222, from2);
  std::vector<packet_t> at1 = receive_rtp(phone1, from2.size());
  expect_relayed(from2, at1, 97, a.get_ssrc());

  // Sent at once as they come: no 20 ms steps of the media clock were given.
  media_stream_counters_t ca = a.get_counters(), cb = b.get_counters();
  EXPECT_EQ(ca.received, from1.size());
  EXPECT_EQ(cb.sent, from1.size());
  EXPECT_EQ(cb.received, from2.size());
  EXPECT_EQ(ca.sent, from2.size());
  EXPECT_EQ(ca.refused + cb.refused, 0u);

  // A new source on the same side (the phone restarted its encoder) goes on
  // from where the relayed numbers were, never back in time.
  std::vector<sent_t> again = vp8_frames(1, 2, 40000, 5);
  send_all(phone1, a.get_local_port(), 97, 0x9999, again);
  std::vector<packet_t> more = receive_rtp(phone2, again.size());
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].header.ssrc, b.get_ssrc());
  EXPECT_EQ(uint16_t(more[0].header.sequence - at2.back().header.sequence), 1);
  EXPECT_GT(int32_t(more[0].header.timestamp - at2.back().header.timestamp), 0);
}

TEST_F(VideoRelayTest, VideoIsNotRelayedToAnotherCodecOrToAudio) {
  static const payload_format_t h264("H264", 96, 90000);
  struct row_t {
    const char* name;
    const payload_format_t* far;
  } rows[] = {{"VP8 to H264", &h264}, {"VP8 to PCMU", &pcmu()}};
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    raw_peer_t phone1, phone2;
    media_stream_rtp_t a(log_), b(log_);
    open(a, vp8(97), phone1.port());
    open(b, *row.far, phone2.port());
    ASSERT_TRUE(a.bind_peer(&b));
    send_all(phone1, a.get_local_port(), 97, 0x1111, vp8_frames(1, 2, 1, 1));
    ASSERT_TRUE(wait_until([&] { return a.get_counters().received == 2; }));
    EXPECT_TRUE(phone2.drain(100).empty());
    EXPECT_EQ(b.get_counters().sent, 0u);
  }
}

TEST_F(VideoRelayTest, FeedbackFromOneSideReachesTheOtherSideAboutTheSsrcItSends) {
  raw_peer_t phone1, phone2;
  media_stream_rtp_t a(log_), b(log_);
  open(a, vp8(97), phone1.port());
  open(b, vp8(100), phone2.port());
  ASSERT_TRUE(a.bind_peer(&b));
  ASSERT_TRUE(b.bind_peer(&a));
  const uint32_t phone1_ssrc = 0x1111, phone2_ssrc = 0x2222;
  std::vector<sent_t> from1 = vp8_frames(2, 3, 1000, 90000, 4);  // 1004 lost on the way
  send_all(phone1, a.get_local_port(), 97, phone1_ssrc, from1);
  std::vector<packet_t> at2 = receive_rtp(phone2, from1.size());
  ASSERT_EQ(at2.size(), from1.size());
  const uint16_t missing = static_cast<uint16_t>(at2[3].header.sequence + 1);  // what phone2 sees lost

  // phone2 asks b (on b's RTCP port) about b's stream; phone1 hears a ask
  // about its own stream, as a's SSRC.
  struct row_t {
    const char* name;
    rtcp_feedback_t asked;
    rtcp_feedback_t expected;
  } rows[] = {
      {"PLI", {RTCP_FEEDBACK_PLI, b.get_ssrc(), 0, 0, 0}, {RTCP_FEEDBACK_PLI, phone1_ssrc, 0, 0, 0}},
      {"NACK", {RTCP_FEEDBACK_NACK, b.get_ssrc(), missing, 0x0001, 0},
       {RTCP_FEEDBACK_NACK, phone1_ssrc, 1004, 0x0001, 0}},
      {"FIR", {RTCP_FEEDBACK_FIR, b.get_ssrc(), 0, 0, 5}, {RTCP_FEEDBACK_FIR, phone1_ssrc, 0, 0, 1}},
      {"FIR repeated", {RTCP_FEEDBACK_FIR, b.get_ssrc(), 0, 0, 5}, {RTCP_FEEDBACK_FIR, phone1_ssrc, 0, 0, 1}},
      {"FIR anew", {RTCP_FEEDBACK_FIR, b.get_ssrc(), 0, 0, 6}, {RTCP_FEEDBACK_FIR, phone1_ssrc, 0, 0, 2}},
  };
  uint64_t relayed = 0;
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    send_feedback(phone2, uint16_t(b.get_local_port() + 1), phone2_ssrc, {row.asked});
    std::vector<rtcp_feedback_t> heard;
    uint32_t sender = 0;
    ASSERT_TRUE(receive_feedback(phone1, &heard, &sender));
    EXPECT_EQ(sender, a.get_ssrc());
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].kind, row.expected.kind);
    EXPECT_EQ(heard[0].media_ssrc, row.expected.media_ssrc);
    EXPECT_EQ(heard[0].lost, row.expected.lost);
    EXPECT_EQ(heard[0].lost_bitmask, row.expected.lost_bitmask);
    EXPECT_EQ(heard[0].fir_sequence, row.expected.fir_sequence);
    ++relayed;
  }

  // Feedback about a stream b does not send goes nowhere.
  send_feedback(phone2, uint16_t(b.get_local_port() + 1), phone2_ssrc, {{RTCP_FEEDBACK_PLI, 0xDEAD, 0, 0, 0}});
  std::vector<rtcp_feedback_t> heard;
  uint32_t sender = 0;
  EXPECT_FALSE(receive_feedback(phone1, &heard, &sender, 150));
  EXPECT_EQ(b.get_counters().feedback_received, relayed);
  EXPECT_EQ(a.get_counters().feedback_sent, relayed);

  // The other way: a has relayed nothing from phone2 yet, so there is no
  // source to ask; once there is, phone2 hears a PLI about its own stream.
  send_feedback(phone1, a.get_local_port(), phone1_ssrc, {{RTCP_FEEDBACK_PLI, a.get_ssrc(), 0, 0, 0}});
  EXPECT_FALSE(receive_feedback(phone2, &heard, &sender, 150));
  send_all(phone2, b.get_local_port(), 100, phone2_ssrc, vp8_frames(1, 1, 50, 50));
  ASSERT_EQ(receive_rtp(phone1, 1).size(), 1u);
  send_feedback(phone1, a.get_local_port(), phone1_ssrc, {{RTCP_FEEDBACK_PLI, a.get_ssrc(), 0, 0, 0}});
  ASSERT_TRUE(receive_feedback(phone2, &heard, &sender));
  EXPECT_EQ(sender, b.get_ssrc());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].media_ssrc, phone2_ssrc);

  // Unbound, feedback stops at b.
  b.unbind_peer();
  a.unbind_peer();
  send_feedback(phone2, uint16_t(b.get_local_port() + 1), phone2_ssrc, {{RTCP_FEEDBACK_PLI, b.get_ssrc(), 0, 0, 0}});
  EXPECT_FALSE(receive_feedback(phone1, &heard, &sender, 150));
}

}  // namespace
