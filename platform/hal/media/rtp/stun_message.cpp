/*
 * Decodes, checks and writes STUN messages held in flat byte buffers. Decoding records where each
 * kept attribute lies instead of copying its value, and the getters and the two checks read back
 * through those offsets, so the buffer must stay alive and unchanged as long as the decoded
 * message is used. The writer appends attributes one after another and keeps the header's length
 * field current. Both directions share the same HMAC and CRC helpers, which hash the bytes before
 * their own attribute, so integrity has to be added after the content it covers and the
 * fingerprint after that.
 */
#include "stun_message.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "hal_digest.h"

namespace {

constexpr size_t INTEGRITY_SIZE = 20;
constexpr uint32_t FINGERPRINT_XOR = 0x5354554E;

// Bytes are combined one at a time, most significant first, so neither the host's byte order nor
// the pointer's alignment matters.
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t read32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void write32(uint8_t* p, uint32_t v) {
  write16(p, static_cast<uint16_t>(v >> 16));
  write16(p + 2, static_cast<uint16_t>(v));
}

// Built at compile time for the reflected CRC-32: entry n is the byte n after eight shift steps.
// For n = 128, seven shifts leave 1 and the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> k_crc_table = make_crc_table();

// Takes and returns the raw register, without the inversions at start and end, so that a message
// can be fed in pieces; fingerprint_of relies on this.
uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) crc = k_crc_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// HMAC-SHA1 over the message up to the attribute at offset, with the header's
// length counting up to the end of MESSAGE-INTEGRITY (RFC 8489 14.5).
void integrity_of(const uint8_t* data, size_t offset, const void* key, size_t key_length,
                  uint8_t out[INTEGRITY_SIZE]) {
  // The header with its length changed, then the bytes as they are (a copy,
  // so the caller's message stays untouched).
  std::string input(reinterpret_cast<const char*>(data), offset);
  // For an attribute at offset 44 this writes 44 + 4 + 20 - 20 = 48, even when the received header
  // says 56 because a FINGERPRINT follows. Hashing the header as received would then never match.
  write16(reinterpret_cast<uint8_t*>(input.data()) + 2,
          static_cast<uint16_t>(offset + 4 + INTEGRITY_SIZE - stun_message_t::HEADER_SIZE));
  hal_hmac_sha1(key, key_length, input.data(), input.size(), out);
}

// CRC over everything before the FINGERPRINT at offset, with a header length that ends just after
// that 8-byte attribute: at offset 68 it is 68 + 8 - 20 = 56. Only the header is copied; the rest
// is read in place. offset must be at least HEADER_SIZE.
uint32_t fingerprint_of(const uint8_t* data, size_t offset) {
  uint8_t head[stun_message_t::HEADER_SIZE];
  memcpy(head, data, sizeof head);
  write16(head + 2, static_cast<uint16_t>(offset + 8 - stun_message_t::HEADER_SIZE));
  uint32_t crc = crc_update(0xFFFFFFFFu, head, sizeof head);
  crc = crc_update(crc, data + stun_message_t::HEADER_SIZE, offset - stun_message_t::HEADER_SIZE);
  return (crc ^ 0xFFFFFFFFu) ^ FINGERPRINT_XOR;
}

}  // namespace

uint32_t stun_crc32(const uint8_t* data, size_t length) { return crc_update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu; }

bool stun_is_message(const uint8_t* data, size_t length) {
  // The length test comes before the first byte is read. Clear top bits tell STUN from RTP and
  // RTCP, whose version 2 sets the highest one.
  if (!data || length < stun_message_t::HEADER_SIZE || (data[0] & 0xC0) != 0) return false;
  size_t body = read16(data + 2);
  return (body & 3) == 0 && body + stun_message_t::HEADER_SIZE == length &&
         read32(data + 4) == stun_message_t::MAGIC_COOKIE;
}

// Walks the attributes once. The result is meaningful only on true: a message refused halfway
// leaves the fields filled so far.
bool stun_decode(const uint8_t* data, size_t length, stun_message_t* message) {
  *message = stun_message_t();
  if (!stun_is_message(data, length)) return false;
  message->data = data;
  message->size = length;
  message->type = read16(data);
  memcpy(message->transaction, data + 8, stun_message_t::TRANSACTION_SIZE);
  size_t offset = stun_message_t::HEADER_SIZE;
  while (offset < length) {
    if (length - offset < 4) return false;
    uint16_t type = read16(data + offset);
    uint16_t value_length = read16(data + offset + 2);
    // Values are padded to 4 bytes but their length is given without the padding: 5 becomes 8, and
    // 8 stays 8.
    size_t padded = (size_t(value_length) + 3) & ~size_t(3);
    // Compared by subtraction, which cannot wrap because at least 4 bytes were found to remain.
    if (padded > length - offset - 4) return false;
    if (message->fingerprint_offset) return false;  // FINGERPRINT is the last attribute
    if (type == STUN_ATTR_FINGERPRINT) {
      if (value_length != 4) return false;
      message->fingerprint_offset = offset;
    } else if (message->integrity_offset) {
      // After MESSAGE-INTEGRITY only FINGERPRINT counts; the rest is ignored.
      offset += 4 + padded;
      // Skipped before the count check, so ignored attributes take no slot. A second
      // MESSAGE-INTEGRITY ends up here too, and the first one stays in force.
      continue;
    } else if (type == STUN_ATTR_MESSAGE_INTEGRITY) {
      if (value_length != INTEGRITY_SIZE) return false;
      // The offset of the attribute header, not of the value. It can't be 0, as the message header
      // comes first, which leaves 0 free to mean none.
      message->integrity_offset = offset;
    }
    if (message->count == stun_message_t::MAX_ATTRIBUTES) return false;
    stun_message_t::attribute_t& attribute = message->attributes[message->count++];
    attribute.type = type;
    attribute.length = value_length;
    attribute.offset = offset + 4;
    offset += 4 + padded;
  }
  return true;
}

const stun_message_t::attribute_t* stun_message_t::find(uint16_t attribute) const {
  for (size_t i = 0; i < count; ++i)
    if (attributes[i].type == attribute) return &attributes[i];
  return nullptr;
}

// Copies by length without the padding, so zero bytes inside the value are kept. text is untouched
// on false.
bool stun_message_t::get_text(uint16_t attribute, std::string* text) const {
  const attribute_t* found = find(attribute);
  if (!found) return false;
  text->assign(reinterpret_cast<const char*>(data + found->offset), found->length);
  return true;
}

// A value of another size is treated like a missing attribute, and *value is then left alone.
bool stun_message_t::get_u32(uint16_t attribute, uint32_t* value) const {
  const attribute_t* found = find(attribute);
  if (!found || found->length != 4) return false;
  *value = read32(data + found->offset);
  return true;
}

bool stun_message_t::get_u64(uint16_t attribute, uint64_t* value) const {
  const attribute_t* found = find(attribute);
  if (!found || found->length != 8) return false;
  *value = (uint64_t(read32(data + found->offset)) << 32) | read32(data + found->offset + 4);
  return true;
}

bool stun_message_t::get_xor_address(stun_address_t* address) const {
  const attribute_t* found = find(STUN_ATTR_XOR_MAPPED_ADDRESS);
  if (!found || found->length < 4) return false;
  const uint8_t* p = data + found->offset;
  int family = p[1];
  // An unknown family gives size 0 and is refused; otherwise the value must be exactly 8 bytes
  // (IPv4) or 20 (IPv6).
  size_t size = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (!size || found->length != 4 + size) return false;
  *address = stun_address_t();
  address->family = family;
  // The port is masked with the cookie's upper half, 0x2112: 0x329A on the wire is 0x1388, port
  // 5000.
  address->port = static_cast<uint16_t>(read16(p + 2) ^ (MAGIC_COOKIE >> 16));
  // The cookie and then the transaction id are the XOR pad (RFC 8489 14.2).
  uint8_t pad[16];
  write32(pad, MAGIC_COOKIE);
  memcpy(pad + 4, transaction, TRANSACTION_SIZE);
  for (size_t i = 0; i < size; ++i) address->address[i] = static_cast<uint8_t>(p[4 + i] ^ pad[i]);
  return true;
}

// The hundreds digit sits in the low three bits of the third byte and the remainder in the fourth:
// 4 and 87 give 487.
bool stun_message_t::get_error_code(int* code) const {
  const attribute_t* found = find(STUN_ATTR_ERROR_CODE);
  if (!found || found->length < 4) return false;
  const uint8_t* p = data + found->offset;
  *code = (p[2] & 7) * 100 + p[3];
  return true;
}

bool stun_check_fingerprint(const stun_message_t& message) {
  if (!message.fingerprint_offset) return false;
  return fingerprint_of(message.data, message.fingerprint_offset) == read32(message.data + message.fingerprint_offset + 4);
}

bool stun_check_integrity(const stun_message_t& message, const void* key, size_t key_length) {
  if (!message.integrity_offset) return false;
  uint8_t expected[INTEGRITY_SIZE];
  integrity_of(message.data, message.integrity_offset, key, key_length, expected);
  // Compared in constant time, so that timing does not tell how many leading bytes of a forged
  // value were right.
  bool same = CRYPTO_memcmp(expected, message.data + message.integrity_offset + 4, INTEGRITY_SIZE) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  return same;
}

// ---- writing ------------------------------------------------------------

stun_writer_t::stun_writer_t(uint8_t* buffer, size_t capacity, uint16_t type,
                             const uint8_t transaction[stun_message_t::TRANSACTION_SIZE])
    : buffer_(buffer), capacity_(capacity) {
  if (!buffer || capacity < stun_message_t::HEADER_SIZE) {
    ok_ = false;
    return;
  }
  write16(buffer, type);
  write16(buffer + 2, 0);
  write32(buffer + 4, stun_message_t::MAGIC_COOKIE);
  memcpy(buffer + 8, transaction, stun_message_t::TRANSACTION_SIZE);
  length_ = stun_message_t::HEADER_SIZE;
}

void stun_writer_t::set_body_length(size_t body) { write16(buffer_ + 2, static_cast<uint16_t>(body)); }

// Reserves a whole attribute, writes its header and zero padding, and returns where the value
// goes. The body length already counts the value, so the caller must fill it in right away. A
// failure is final for the writer.
uint8_t* stun_writer_t::begin_attribute(uint16_t attribute, size_t length) {
  size_t padded = (length + 3) & ~size_t(3);
  // ok_ is tested first; length_ never exceeds capacity_, so the subtraction can't wrap.
  if (!ok_ || length > 0xFFFF || capacity_ - length_ < 4 + padded) {
    ok_ = false;
    return nullptr;
  }
  uint8_t* p = buffer_ + length_;
  write16(p, attribute);
  write16(p + 2, static_cast<uint16_t>(length));
  memset(p + 4 + length, 0, padded - length);
  length_ += 4 + padded;
  set_body_length(length_ - stun_message_t::HEADER_SIZE);
  return p + 4;
}

bool stun_writer_t::add(uint16_t attribute, const void* value, size_t length) {
  uint8_t* p = begin_attribute(attribute, length);
  if (!p) return false;
  // An attribute without a value, such as USE-CANDIDATE, may come with a null pointer.
  if (length) memcpy(p, value, length);
  return true;
}

bool stun_writer_t::add_u32(uint16_t attribute, uint32_t value) {
  uint8_t bytes[4];
  write32(bytes, value);
  return add(attribute, bytes, sizeof bytes);
}

bool stun_writer_t::add_u64(uint16_t attribute, uint64_t value) {
  uint8_t bytes[8];
  write32(bytes, static_cast<uint32_t>(value >> 32));
  write32(bytes + 4, static_cast<uint32_t>(value));
  return add(attribute, bytes, sizeof bytes);
}

bool stun_writer_t::add_xor_address(in_addr address, uint16_t port) {
  // The first byte is reserved and the second is the family, here IPv4.
  uint8_t value[8] = {0, 1};
  write16(value + 2, static_cast<uint16_t>(port ^ (stun_message_t::MAGIC_COOKIE >> 16)));
  write32(value + 4, ntohl(address.s_addr) ^ stun_message_t::MAGIC_COOKIE);
  return add(STUN_ATTR_XOR_MAPPED_ADDRESS, value, sizeof value);
}

bool stun_writer_t::add_error_code(int code, const char* reason) {
  size_t reason_length = reason ? strnlen(reason, 127) : 0;
  uint8_t value[4 + 127] = {0, 0, static_cast<uint8_t>((code / 100) & 7), static_cast<uint8_t>(code % 100)};
  if (reason_length) memcpy(value + 4, reason, reason_length);
  return add(STUN_ATTR_ERROR_CODE, value, 4 + reason_length);
}

bool stun_writer_t::add_integrity(const void* key, size_t key_length) {
  // Taken before begin_attribute moves length_: the HMAC covers what was written up to here. The
  // same holds in add_fingerprint.
  size_t offset = length_;
  uint8_t* p = begin_attribute(STUN_ATTR_MESSAGE_INTEGRITY, INTEGRITY_SIZE);
  if (!p) return false;
  integrity_of(buffer_, offset, key, key_length, p);
  return true;
}

// Nothing may be added afterwards: the CRC covers the header's length, and stun_decode refuses an
// attribute behind FINGERPRINT.
bool stun_writer_t::add_fingerprint() {
  size_t offset = length_;
  uint8_t* p = begin_attribute(STUN_ATTR_FINGERPRINT, 4);
  if (!p) return false;
  write32(p, fingerprint_of(buffer_, offset));
  return true;
}
