// RTP and RTCP packets on the wire (RFC 3550), the first-byte sorting of
// what arrives on a media port (RFC 7983, RFC 5761) and the RFC 4733
// telephone-event payload.
#pragma once

#include <cstddef>
#include <cstdint>

enum rtp_packet_class_t : int {
  RTP_CLASS_UNKNOWN = 0,
  RTP_CLASS_STUN = 1,  // first byte 0..3
  RTP_CLASS_DTLS = 2,  // 20..63
  RTP_CLASS_RTP = 3,   // 128..191, payload type not 64..95
  RTP_CLASS_RTCP = 4,  // 128..191, packet type 192..223
};

rtp_packet_class_t rtp_classify(const uint8_t* data, size_t length);

constexpr size_t RTP_HEADER_SIZE = 12;
constexpr size_t RTP_MAX_PACKET = 1500;

struct rtp_header_t {
  bool marker = false;
  int payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t payload_offset = 0;  // after CSRCs and the extension
  size_t payload_length = 0;  // without padding
};

// Checks version, CSRC count, extension and padding against the length.
bool rtp_parse(const uint8_t* data, size_t length, rtp_header_t* header);
// Writes the 12-byte header; returns RTP_HEADER_SIZE.
size_t rtp_write_header(uint8_t* out, bool marker, int payload_type, uint16_t sequence, uint32_t timestamp,
                        uint32_t ssrc);

// A compound RTCP packet: every part's length fits and the first is a
// sender or receiver report (RFC 3550 A.2); the sender's SSRC out.
bool rtcp_check(const uint8_t* data, size_t length, uint32_t* ssrc);
// A sender report without report blocks followed by an SDES with the CNAME;
// the bytes written (out holds at least 128 bytes; the CNAME is cut to 64).
size_t rtcp_write_sender_report(uint8_t* out, uint32_t ssrc, uint64_t ntp, uint32_t rtp_timestamp,
                                uint32_t packets, uint32_t octets, const char* cname);
// A receiver report without report blocks and the same SDES (out holds at
// least 84 bytes), and the SDES alone (at least 76 bytes).
size_t rtcp_write_receiver_report(uint8_t* out, uint32_t ssrc, const char* cname);
size_t rtcp_write_sdes(uint8_t* out, uint32_t ssrc, const char* cname);

// RFC 4733 event payload: event, end bit, volume, duration.
constexpr size_t RTP_EVENT_SIZE = 4;
struct rtp_event_t {
  uint8_t event = 0;
  bool end = false;
  uint8_t volume = 0;
  uint16_t duration = 0;
};
bool rtp_event_parse(const uint8_t* payload, size_t length, rtp_event_t* event);
void rtp_event_write(uint8_t* out, const rtp_event_t& event);
// DTMF digit of an event code (0-9, *, #, A-D, ! for flash) and back;
// 0 and -1 for what has none.
char rtp_event_digit(uint8_t event);
int rtp_event_code(char digit);
