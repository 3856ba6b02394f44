// The WebSocket side of the stream transport (RFC 6455, server side): the
// handshake's accept value, the state of the frame being read, and the
// header of the frames written.
//
// Frames from the client are always masked; frames to it never are, and
// each one written is a whole message (FIN set).
#pragma once

#include <cstddef>
#include <cstdint>

enum sip_ws_opcode_t : int32_t {
  SIP_WS_CONTINUATION = 0,
  SIP_WS_TEXT = 1,
  SIP_WS_BINARY = 2,
  SIP_WS_CLOSE = 8,
  SIP_WS_PING = 9,
  SIP_WS_PONG = 10,
  // No frame under way.
  SIP_WS_NONE = 11,
};

// The accept value is the Base64 of a 20-byte SHA-1: 28 characters.
constexpr size_t sip_ws_accept_size = 29;
// The key and the GUID together fit in 255 characters.
constexpr size_t sip_ws_max_key_length = 219;
// The largest frame header written: 2 bytes and a 64-bit length.
constexpr size_t sip_ws_max_send_header = 10;

// Base64(SHA-1(key + GUID)) into out, NUL-terminated. False for a null key
// or one longer than sip_ws_max_key_length.
bool sip_ws_accept_value(const char* key, char out[sip_ws_accept_size]);

// The header of an unmasked frame with FIN set: 2, 4 or 10 bytes by the
// length (below 126, below 65536, larger). Returns its size.
size_t sip_ws_send_header(int32_t opcode, uint64_t length, uint8_t out[sip_ws_max_send_header]);

// The header fields of the frame being read.
struct sip_ws_frame_t {
  uint8_t header_parsed = 0;  // 1 once the header is read and the payload awaited
  uint8_t fin = 0;
  uint8_t rsv = 0;            // RSV1..RSV3 as bits 2..0
  int32_t opcode = SIP_WS_NONE;
  uint8_t mask = 0;
  uint8_t short_length = 0;
  uint8_t masking_key[4] = {};
  uint32_t length_high = 0;     // upper half of a 64-bit length
  uint32_t payload_length = 0;  // lower half
  int32_t header_size = 0;      // 6, 8 or 14: always with the four key bytes

  // Reads the header from the first available bytes; false while they do
  // not hold all of it yet (nothing is kept then). The header size always
  // counts the four key bytes; an unmasked header (always refused) is read
  // without them.
  bool parse_header(const uint8_t* data, int32_t available);
  uint64_t full_length() const { return (static_cast<uint64_t>(length_high) << 32) | payload_length; }
  // XORs length payload bytes with the masking key.
  void unmask(uint8_t* payload, uint32_t length) const;
  void clear() { *this = sip_ws_frame_t(); }
};
