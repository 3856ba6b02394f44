/*
 * Reads and writes RTP headers, RTCP reports and telephone events in network byte order. A
 * received datagram is sorted by its first bytes, and then rtp_parse or rtcp_check tests its
 * lengths before other code relies on them. The report writers put down a fixed part and append
 * the SDES from rtcp_write_sdes. The writers take no buffer size, so the caller must provide the
 * room.
 */
#include "rtp_packet.h"

#include <cstring>

rtp_packet_class_t rtp_classify(const uint8_t* data, size_t length) {
  if (length == 0) return RTP_CLASS_UNKNOWN;
  uint8_t first = data[0];
  if (first <= 3) return RTP_CLASS_STUN;
  if (first >= 20 && first <= 63) return RTP_CLASS_DTLS;
  if (first >= 128 && first <= 191) {
    // RTP and RTCP share this first-byte range and only the second byte parts them, so a single
    // byte cannot be sorted.
    if (length < 2) return RTP_CLASS_UNKNOWN;
    uint8_t type = data[1];
    // Seen as RTP, these values would be the marker bit with payload types 64 to 95, which
    // therefore cannot be used with the marker set.
    if (type >= 192 && type <= 223) return RTP_CLASS_RTCP;
    return RTP_CLASS_RTP;
  }
  return RTP_CLASS_UNKNOWN;
}

static uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
static uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
static void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
static void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The header is filled in only after the last check, so a failed parse leaves it untouched.
bool rtp_parse(const uint8_t* data, size_t length, rtp_header_t* header) {
  if (length < RTP_HEADER_SIZE || (data[0] >> 6) != 2) return false;
  // The low four bits count CSRCs of 4 bytes each: two of them put the payload at 20.
  size_t offset = RTP_HEADER_SIZE + 4u * (data[0] & 0x0F);
  if (offset > length) return false;
  if (data[0] & 0x10) {
    if (offset + 4 > length) return false;
    // The extension's length word leaves out its own 4-byte header: a value of 2 skips 12 bytes.
    offset += 4 + 4u * get16(data + offset + 2);
    if (offset > length) return false;
  }
  size_t end = length;
  if (data[0] & 0x20) {
    uint8_t padding = data[length - 1];
    // Padding may take up all that follows the headers, which leaves a valid packet with an empty
    // payload.
    if (padding == 0 || padding > end - offset) return false;
    end -= padding;
  }
  header->marker = (data[1] & 0x80) != 0;
  header->payload_type = data[1] & 0x7F;
  header->sequence = get16(data + 2);
  header->timestamp = get32(data + 4);
  header->ssrc = get32(data + 8);
  header->payload_offset = offset;
  header->payload_length = end - offset;
  return true;
}

size_t rtp_write_header(uint8_t* out, bool marker, int payload_type, uint16_t sequence, uint32_t timestamp,
                        uint32_t ssrc) {
  // Version 2 with no padding, extension or CSRCs, so the payload starts right after these 12
  // bytes.
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  put16(out + 2, sequence);
  put32(out + 4, timestamp);
  put32(out + 8, ssrc);
  return RTP_HEADER_SIZE;
}

bool rtcp_check(const uint8_t* data, size_t length, uint32_t* ssrc) {
  // At least 8 bytes, so that the SSRC can be read; 200 is a sender report and 201 a receiver
  // report.
  if (length < 8 || (data[0] >> 6) != 2 || (data[1] != 200 && data[1] != 201)) return false;
  // Padding only on the last part (RFC 3550 A.2).
  if (data[0] & 0x20) return false;
  size_t offset = 0;
  while (offset < length) {
    if (length - offset < 4 || (data[offset] >> 6) != 2) return false;
    // Each part is at least 4 bytes, so the loop always advances. The parts must end exactly at
    // length; one to three stray bytes fail the check.
    size_t part = 4u * (size_t(get16(data + offset + 2)) + 1);
    if (part > length - offset) return false;
    offset += part;
  }
  *ssrc = get32(data + 4);
  return true;
}

size_t rtcp_write_sender_report(uint8_t* out, uint32_t ssrc, uint64_t ntp, uint32_t rtp_timestamp,
                                uint32_t packets, uint32_t octets, const char* cname) {
  out[0] = 0x80;
  out[1] = 200;
  // Length in words less one: 28 / 4 - 1.
  put16(out + 2, 6);
  put32(out + 4, ssrc);
  put32(out + 8, static_cast<uint32_t>(ntp >> 32));
  put32(out + 12, static_cast<uint32_t>(ntp));
  put32(out + 16, rtp_timestamp);
  put32(out + 20, packets);
  put32(out + 24, octets);
  return 28 + rtcp_write_sdes(out + 28, ssrc, cname);
}

size_t rtcp_write_receiver_report(uint8_t* out, uint32_t ssrc, const char* cname) {
  out[0] = 0x80;
  out[1] = 201;
  put16(out + 2, 1);
  put32(out + 4, ssrc);
  return 8 + rtcp_write_sdes(out + 8, ssrc, cname);
}

// A null cname is written as an empty item, 12 bytes in all.
size_t rtcp_write_sdes(uint8_t* sdes, uint32_t ssrc, const char* cname) {
  size_t name_length = cname ? strnlen(cname, 64) : 0;
  // SSRC, CNAME item (type, length, text), end of list, padded to 32 bits.
  size_t chunk = 4 + 2 + name_length + 1;
  // For "abc" the chunk is 4 + 2 + 3 + 1 = 10 bytes, padded to 12, and the SDES takes 16.
  size_t padded = (chunk + 3) & ~size_t(3);
  sdes[0] = 0x81;
  sdes[1] = 202;
  put16(sdes + 2, static_cast<uint16_t>(padded / 4));
  put32(sdes + 4, ssrc);
  sdes[8] = 1;
  sdes[9] = static_cast<uint8_t>(name_length);
  if (name_length) memcpy(sdes + 10, cname, name_length);
  // The extra 1 is the end-of-list byte already counted in chunk: with "abc", 3 zeros from offset
  // 13 to 15.
  memset(sdes + 10 + name_length, 0, padded - chunk + 1);
  return 4 + padded;
}

bool rtp_event_parse(const uint8_t* payload, size_t length, rtp_event_t* event) {
  if (length < RTP_EVENT_SIZE) return false;
  event->event = payload[0];
  event->end = (payload[1] & 0x80) != 0;
  // The low six bits; the reserved bit between them and the end bit is dropped.
  event->volume = payload[1] & 0x3F;
  event->duration = get16(payload + 2);
  return true;
}

void rtp_event_write(uint8_t* out, const rtp_event_t& event) {
  out[0] = event.event;
  out[1] = static_cast<uint8_t>((event.end ? 0x80 : 0) | (event.volume & 0x3F));
  put16(out + 2, event.duration);
}

char rtp_event_digit(uint8_t event) {
  // The index is the event code: 10 is *, 11 is #, 12 to 15 are A to D, 16 is the flash.
  static const char digits[] = "0123456789*#ABCD!";
  return event < 17 ? digits[event] : 0;
}

// Accepts lower-case a to d as well, though rtp_event_digit gives back capitals.
int rtp_event_code(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  switch (digit) {
    case '*': return 10;
    case '#': return 11;
    case 'A': case 'a': return 12;
    case 'B': case 'b': return 13;
    case 'C': case 'c': return 14;
    case 'D': case 'd': return 15;
    case '!': return 16;
    default: return -1;
  }
}
