// The wire pieces: first-byte sorting, RTCP checks and RFC 4733 payloads.
#include <gtest/gtest.h>

#include <vector>

#include "rtp_packet.h"

namespace {

// Checks the byte-level RTP helpers on buffers in memory, with no sockets or threads. Sorting is
// tried at the edges of the first-byte ranges: up to 3 is STUN, 20 to 63 DTLS, 128 to 191 RTP or
// RTCP, where the second byte decides and a lone first byte stays unknown. Reports and telephone
// events are written first and then read back, whole and cut short.
TEST(RtpPacket, FirstByteSortsWhatArrives) {
  struct row_t {
    std::vector<uint8_t> bytes;
    rtp_packet_class_t expected;
  } rows[] = {
      {{}, RTP_CLASS_UNKNOWN},           {{0x00, 0x01}, RTP_CLASS_STUN},   {{0x03}, RTP_CLASS_STUN},
      {{0x04}, RTP_CLASS_UNKNOWN},       {{19}, RTP_CLASS_UNKNOWN},       {{20}, RTP_CLASS_DTLS},
      {{63}, RTP_CLASS_DTLS},            {{64}, RTP_CLASS_UNKNOWN},       {{127}, RTP_CLASS_UNKNOWN},
      {{0x80}, RTP_CLASS_UNKNOWN},       {{0x80, 0x00}, RTP_CLASS_RTP},   {{0x80, 0xE5}, RTP_CLASS_RTP},
      {{0x80, 200}, RTP_CLASS_RTCP},     {{0x81, 201}, RTP_CLASS_RTCP},   {{0x80, 223}, RTP_CLASS_RTCP},
      {{0x80, 224}, RTP_CLASS_RTP},      {{191, 0}, RTP_CLASS_RTP},       {{192, 0}, RTP_CLASS_UNKNOWN},
  };
  for (const row_t& row : rows)
    EXPECT_EQ(rtp_classify(row.bytes.data(), row.bytes.size()), row.expected)
        << "first byte " << (row.bytes.empty() ? -1 : int(row.bytes[0]));
}

TEST(RtpPacket, SenderReportPassesTheCompoundCheck) {
  uint8_t buffer[128];
  size_t length = rtcp_write_sender_report(buffer, 0x01020304, 0x1122334455667788ull, 99, 5, 800, "abcdefgh");
  ASSERT_EQ(length % 4, 0u);
  uint32_t ssrc = 0;
  EXPECT_TRUE(rtcp_check(buffer, length, &ssrc));
  EXPECT_EQ(ssrc, 0x01020304u);
  // Cutting a whole 32-bit word keeps the length a multiple of 4, so the refusal must come from
  // the last part claiming more than is there.
  EXPECT_FALSE(rtcp_check(buffer, length - 4, &ssrc)) << "last part cut short";
  buffer[1] = 202;  // must start with a report
  EXPECT_FALSE(rtcp_check(buffer, length, &ssrc));
}

TEST(RtpPacket, EventPayloadAndDigits) {
  rtp_event_t event{11, true, 10, 1280};
  uint8_t bytes[RTP_EVENT_SIZE];
  rtp_event_write(bytes, event);
  EXPECT_EQ(bytes[0], 11);
  // The end flag is the top bit and the volume the low six: 0x80 + 10 = 0x8A. The duration follows
  // with its high byte first, 1280 = 0x0500.
  EXPECT_EQ(bytes[1], 0x8A);
  EXPECT_EQ(bytes[2], 0x05);
  EXPECT_EQ(bytes[3], 0x00);
  rtp_event_t back;
  ASSERT_TRUE(rtp_event_parse(bytes, sizeof bytes, &back));
  EXPECT_EQ(back.event, 11);
  EXPECT_TRUE(back.end);
  EXPECT_EQ(back.duration, 1280);
  EXPECT_FALSE(rtp_event_parse(bytes, 3, &back));
  // Each position in the string is the event code: '*' is 10, '#' 11, 'A' to 'D' 12 to 15, and '!'
  // stands for 16.
  const std::string digits = "0123456789*#ABCD!";
  for (size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(rtp_event_code(digits[i]), int(i));
    EXPECT_EQ(rtp_event_digit(uint8_t(i)), digits[i]);
  }
  EXPECT_EQ(rtp_event_code('x'), -1);
  // 17 is the first code behind the table and gives the zero character, while an unknown character
  // gives -1, since 0 is the code of digit '0'.
  EXPECT_EQ(rtp_event_digit(17), 0);
}

}  // namespace
