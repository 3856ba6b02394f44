// RTCP feedback of video receivers: generic NACK (RFC 4585 6.2.1), picture
// loss indication (RFC 4585 6.3.1) and full intra request (RFC 5104 4.3.1),
// read from a received compound packet and written as one to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum rtcp_feedback_kind_t : int {
  RTCP_FEEDBACK_NACK = 1,  // transport layer (PT 205), FMT 1
  RTCP_FEEDBACK_PLI = 2,   // payload specific (PT 206), FMT 1
  RTCP_FEEDBACK_FIR = 3,   // payload specific (PT 206), FMT 4
};

constexpr uint8_t RTCP_RTPFB = 205;
constexpr uint8_t RTCP_PSFB = 206;

// One request: a NACK entry (lost packet and bitmask of the 16 after it), a
// PLI, or one FIR entry. media_ssrc is the stream the request is about: the
// media source field of a NACK or PLI, the SSRC of a FIR entry.
struct rtcp_feedback_t {
  rtcp_feedback_kind_t kind = RTCP_FEEDBACK_PLI;
  uint32_t media_ssrc = 0;
  uint16_t lost = 0;           // NACK: packet id
  uint16_t lost_bitmask = 0;   // NACK: bitmask of following lost packets
  uint8_t fir_sequence = 0;    // FIR: command sequence number
};

// The requests of every feedback part of a compound packet whose part
// lengths were checked (rtcp_check), in packet order; other parts and other
// feedback formats are passed over. At most one entry per 4 bytes read.
void rtcp_feedback_parse(const uint8_t* data, size_t length, std::vector<rtcp_feedback_t>* out);

// The room rtcp_feedback_write needs for these requests.
size_t rtcp_feedback_size(const std::vector<rtcp_feedback_t>& requests);
// A compound packet: an empty receiver report with the CNAME, then the
// requests from sender_ssrc, consecutive ones of a kind and media SSRC in
// one part. Returns the bytes written (room from rtcp_feedback_size).
size_t rtcp_feedback_write(uint8_t* out, uint32_t sender_ssrc, const char* cname,
                           const std::vector<rtcp_feedback_t>& requests);
