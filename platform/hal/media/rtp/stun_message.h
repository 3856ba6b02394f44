// STUN messages (RFC 8489) as the ICE-lite agent needs them: decoding a
// received message in place, checking its MESSAGE-INTEGRITY (short-term
// credentials: the key is the password) and FINGERPRINT, and writing the
// answers. Decoding reads every byte at most a fixed number of times and
// keeps at most MAX_ATTRIBUTES attributes.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum stun_message_type_t : uint16_t {
  STUN_BINDING_REQUEST = 0x0001,
  STUN_BINDING_INDICATION = 0x0011,
  STUN_BINDING_SUCCESS = 0x0101,
  STUN_BINDING_ERROR = 0x0111,
};

enum stun_attribute_type_t : uint16_t {
  STUN_ATTR_MAPPED_ADDRESS = 0x0001,
  STUN_ATTR_USERNAME = 0x0006,
  STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
  STUN_ATTR_ERROR_CODE = 0x0009,
  STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
  STUN_ATTR_REALM = 0x0014,
  STUN_ATTR_NONCE = 0x0015,
  STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
  STUN_ATTR_PRIORITY = 0x0024,
  STUN_ATTR_USE_CANDIDATE = 0x0025,
  STUN_ATTR_SOFTWARE = 0x8022,
  STUN_ATTR_FINGERPRINT = 0x8028,
  STUN_ATTR_ICE_CONTROLLED = 0x8029,
  STUN_ATTR_ICE_CONTROLLING = 0x802A,
};

// A transport address of a (XOR-)MAPPED-ADDRESS: family 1 IPv4 (the first 4
// bytes of address, network order), 2 IPv6.
struct stun_address_t {
  int family = 0;
  uint16_t port = 0;
  uint8_t address[16] = {};
};

struct stun_message_t {
  static constexpr size_t HEADER_SIZE = 20;
  static constexpr uint32_t MAGIC_COOKIE = 0x2112A442;
  static constexpr size_t MAX_ATTRIBUTES = 32;
  static constexpr size_t TRANSACTION_SIZE = 12;

  struct attribute_t {
    uint16_t type = 0;
    uint16_t length = 0;  // of the value, without padding
    size_t offset = 0;    // of the value in the message
  };

  // The decoded bytes (not owned: valid as long as the caller's buffer).
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint16_t type = 0;
  uint8_t transaction[TRANSACTION_SIZE] = {};
  attribute_t attributes[MAX_ATTRIBUTES];
  size_t count = 0;
  // Offsets of the MESSAGE-INTEGRITY and FINGERPRINT attribute headers, or
  // 0 when the message has none.
  size_t integrity_offset = 0;
  size_t fingerprint_offset = 0;

  // The first attribute of that type that counts (those after
  // MESSAGE-INTEGRITY do not, FINGERPRINT aside), or null.
  const attribute_t* find(uint16_t attribute) const;
  bool get_text(uint16_t attribute, std::string* text) const;
  bool get_u32(uint16_t attribute, uint32_t* value) const;
  bool get_u64(uint16_t attribute, uint64_t* value) const;
  bool get_xor_address(stun_address_t* address) const;
  bool get_error_code(int* code) const;
};

// True when the bytes have the shape of a STUN message: the top two bits
// clear, the magic cookie, a body length that is a multiple of 4 and matches
// the datagram.
bool stun_is_message(const uint8_t* data, size_t length);

// Decodes a whole datagram; false for anything malformed (a truncated or
// overlong attribute, more than MAX_ATTRIBUTES, a FINGERPRINT that is not
// last, a MESSAGE-INTEGRITY of the wrong size).
bool stun_decode(const uint8_t* data, size_t length, stun_message_t* message);

// False when the message has no such attribute or it does not match.
bool stun_check_fingerprint(const stun_message_t& message);
bool stun_check_integrity(const stun_message_t& message, const void* key, size_t key_length);

// CRC-32 (ISO 3309, as zlib's) of the bytes.
uint32_t stun_crc32(const uint8_t* data, size_t length);

// Writes one message into the caller's buffer. Every add fails (and the
// writer stays failed) once the buffer is full; MESSAGE-INTEGRITY and then
// FINGERPRINT come last.
class stun_writer_t {
 public:
  stun_writer_t(uint8_t* buffer, size_t capacity, uint16_t type, const uint8_t transaction[stun_message_t::TRANSACTION_SIZE]);

  bool add(uint16_t attribute, const void* value, size_t length);
  bool add_u32(uint16_t attribute, uint32_t value);
  bool add_u64(uint16_t attribute, uint64_t value);
  bool add_xor_address(in_addr address, uint16_t port);
  // reason is cut to 127 bytes.
  bool add_error_code(int code, const char* reason);
  bool add_integrity(const void* key, size_t key_length);
  bool add_fingerprint();

  bool ok() const { return ok_; }
  size_t length() const { return ok_ ? length_ : 0; }

 private:
  uint8_t* begin_attribute(uint16_t attribute, size_t length);
  void set_body_length(size_t body);

  uint8_t* buffer_;
  size_t capacity_;
  size_t length_ = 0;
  bool ok_ = true;
};
