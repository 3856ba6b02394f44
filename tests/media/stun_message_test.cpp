// The STUN codec: the RFC 5769 sample messages decoded and checked, our own
// answers read back, and malformed messages refused.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "hal_digest.h"
#include "stun_message.h"

namespace {

// Turns the spaced hex dumps below into bytes, two digits to a byte. Characters other than 0-9 and
// a-f are skipped, so "0001 0058" gives 00 01 00 58; capital A-F would be skipped as well, so the
// samples have to stay in lower case.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (const char* p = text; *p; ++p) {
    int value;
    if (*p >= '0' && *p <= '9')
      value = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      value = *p - 'a' + 10;
    else
      continue;
    // high holds the first digit of a byte until its partner comes, and -1 means none is waiting.
    // It can't be 0, which is a valid digit.
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  // A last digit without a partner is dropped rather than padded.
  return out;
}

// The short-term password of samples 2.1 to 2.3; its bytes are the integrity key as they stand.
// Sample 2.4 needs a derived key instead.
const char* const PASSWORD = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 2.1
const char* const SAMPLE_REQUEST =
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff 80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf";
// RFC 5769 2.2
const char* const SAMPLE_IPV4_RESPONSE =
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96";
// RFC 5769 2.3
const char* const SAMPLE_IPV6_RESPONSE =
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "80280004 c8fb0b4c";
// RFC 5769 2.4: long-term credentials, no FINGERPRINT.
const char* const SAMPLE_LONG_TERM_REQUEST =
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e"
    "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014000b 6578616d 706c652e 6f726700"
    "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666";

TEST(StunMessageTest, Rfc5769SampleRequest) {
  std::vector<uint8_t> bytes = hex(SAMPLE_REQUEST);
  stun_message_t message;
  ASSERT_TRUE(stun_decode(bytes.data(), bytes.size(), &message));
  EXPECT_EQ(message.type, STUN_BINDING_REQUEST);
  // The transaction id follows the type (2 bytes), the length (2) and the magic cookie (4), hence
  // offset 8.
  EXPECT_EQ(0, memcmp(message.transaction, bytes.data() + 8, 12));
  std::string text;
  ASSERT_TRUE(message.get_text(STUN_ATTR_SOFTWARE, &text));
  EXPECT_EQ(text, "STUN test client");
  ASSERT_TRUE(message.get_text(STUN_ATTR_USERNAME, &text));
  // The attribute's length is 9 and its value is filled up to 12 bytes with blanks. The text must
  // end at the length and not take in the padding.
  EXPECT_EQ(text, "evtj:h6vY");
  uint32_t priority = 0;
  ASSERT_TRUE(message.get_u32(STUN_ATTR_PRIORITY, &priority));
  EXPECT_EQ(priority, 0x6e0001ffu);
  uint64_t tie_breaker = 0;
  ASSERT_TRUE(message.get_u64(STUN_ATTR_ICE_CONTROLLED, &tie_breaker));
  EXPECT_EQ(tie_breaker, 0x932ff9b151263b36ull);
  EXPECT_TRUE(stun_check_fingerprint(message));
  EXPECT_TRUE(stun_check_integrity(message, PASSWORD, strlen(PASSWORD)));
  // Same length, last character changed: the refusal must come from the digest and not from the
  // key's size.
  EXPECT_FALSE(stun_check_integrity(message, "VOoXazZo0ZxTqFa/ItCaWa", strlen(PASSWORD)));

  // One bit changed anywhere: both checks fail.
  bytes[30] ^= 0x01;
  // Byte 30 lies in the SOFTWARE text (header 0-19, attribute header 20-23, text from 24), so the
  // structure is still sound. Decoding succeeds because it doesn't verify the digests; a caller
  // has to run both checks itself.
  ASSERT_TRUE(stun_decode(bytes.data(), bytes.size(), &message));
  EXPECT_FALSE(stun_check_fingerprint(message));
  EXPECT_FALSE(stun_check_integrity(message, PASSWORD, strlen(PASSWORD)));
}

TEST(StunMessageTest, Rfc5769SampleResponses) {
  // family is the number carried in the STUN attribute, 1 for IPv4 and 2 for IPv6, not an AF_
  // constant.
  struct row_t {
    const char* bytes;
    int family;
    const char* address;
  } rows[] = {{SAMPLE_IPV4_RESPONSE, 1, "192.0.2.1"}, {SAMPLE_IPV6_RESPONSE, 2, "2001:db8:1234:5678:11:2233:4455:6677"}};
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.address);
    std::vector<uint8_t> bytes = hex(row.bytes);
    stun_message_t message;
    ASSERT_TRUE(stun_decode(bytes.data(), bytes.size(), &message));
    EXPECT_EQ(message.type, STUN_BINDING_SUCCESS);
    std::string text;
    ASSERT_TRUE(message.get_text(STUN_ATTR_SOFTWARE, &text));
    EXPECT_EQ(text, "test vector");
    stun_address_t mapped;
    // The port and address travel XORed with the magic cookie: port a147 ^ 2112 = 8055, which is
    // 32853, and e112a643 ^ 2112a442 = c0000201, which is 192.0.2.1. For IPv6 the transaction id
    // extends the mask to 16 bytes.
    ASSERT_TRUE(message.get_xor_address(&mapped));
    EXPECT_EQ(mapped.family, row.family);
    EXPECT_EQ(mapped.port, 32853);
    char printed[INET6_ADDRSTRLEN] = {};
    // The family has to be mapped here because the platform's AF_ numbers differ from STUN's.
    // mapped.address is in network byte order, as inet_ntop expects.
    inet_ntop(row.family == 1 ? AF_INET : AF_INET6, mapped.address, printed, sizeof printed);
    EXPECT_STREQ(printed, row.address);
    EXPECT_TRUE(stun_check_fingerprint(message));
    EXPECT_TRUE(stun_check_integrity(message, PASSWORD, strlen(PASSWORD)));
  }
}

TEST(StunMessageTest, Rfc5769LongTermRequest) {
  std::vector<uint8_t> bytes = hex(SAMPLE_LONG_TERM_REQUEST);
  stun_message_t message;
  ASSERT_TRUE(stun_decode(bytes.data(), bytes.size(), &message));
  std::string user, realm, nonce;
  ASSERT_TRUE(message.get_text(STUN_ATTR_USERNAME, &user));
  ASSERT_TRUE(message.get_text(STUN_ATTR_REALM, &realm));
  ASSERT_TRUE(message.get_text(STUN_ATTR_NONCE, &nonce));
  // Six characters of three UTF-8 bytes each, 18 in all, followed on the wire by two padding bytes
  // that must not appear here.
  EXPECT_EQ(user, "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9");
  EXPECT_EQ(realm, "example.org");
  EXPECT_EQ(nonce, "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_FALSE(stun_check_fingerprint(message)) << "the sample has none";
  // The long-term key: MD5(username ":" realm ":" SASLprep(password)).
  md5_context_t md5;
  // Feeding the pieces one after another gives the same digest as hashing the joined string, so
  // both colons have to be fed too.
  md5.input(user.c_str());
  md5.input(":");
  md5.input(realm.c_str());
  md5.input(":TheMatrIX");
  uint8_t key[md5_context_t::digest_size];
  md5.result(key);
  // The key is the 16 raw digest bytes, not their hex text, so its length is passed as sizeof key
  // and not taken with strlen.
  EXPECT_TRUE(stun_check_integrity(message, key, sizeof key));
}

TEST(StunMessageTest, WrittenAnswerReadsBack) {
  const uint8_t transaction[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint8_t buffer[256];
  stun_writer_t writer(buffer, sizeof buffer, STUN_BINDING_SUCCESS, transaction);
  in_addr address{};
  inet_pton(AF_INET, "192.0.2.1", &address);
  // The order of the calls matters: the integrity covers what was written before it, and the
  // fingerprint has to be the last attribute.
  ASSERT_TRUE(writer.add_xor_address(address, 32853));
  ASSERT_TRUE(writer.add(STUN_ATTR_SOFTWARE, "odd", 3));  // padded to 4
  ASSERT_TRUE(writer.add_integrity(PASSWORD, strlen(PASSWORD)));
  ASSERT_TRUE(writer.add_fingerprint());
  stun_message_t message;
  ASSERT_TRUE(stun_is_message(buffer, writer.length()));
  ASSERT_TRUE(stun_decode(buffer, writer.length(), &message));
  EXPECT_EQ(message.type, STUN_BINDING_SUCCESS);
  stun_address_t mapped;
  ASSERT_TRUE(message.get_xor_address(&mapped));
  EXPECT_EQ(mapped.port, 32853);
  EXPECT_EQ(0, memcmp(mapped.address, &address, 4));
  EXPECT_TRUE(stun_check_integrity(message, PASSWORD, strlen(PASSWORD)));
  EXPECT_TRUE(stun_check_fingerprint(message));

  // The second writer starts over in the same buffer, so the checks on the first answer have to be
  // finished by here.
  stun_writer_t error(buffer, sizeof buffer, STUN_BINDING_ERROR, transaction);
  ASSERT_TRUE(error.add_error_code(401, "Unauthenticated"));
  ASSERT_TRUE(error.add_fingerprint());
  ASSERT_TRUE(stun_decode(buffer, error.length(), &message));
  int code = 0;
  ASSERT_TRUE(message.get_error_code(&code));
  // On the wire the code is split into a class and a number, 4 and 1 here, and is put together
  // again as 4 * 100 + 1.
  EXPECT_EQ(code, 401);

  // The header takes 20 bytes and the IPv4 address attribute 12, which leaves 8 of the 40.
  uint8_t small[40];
  stun_writer_t full(small, sizeof small, STUN_BINDING_SUCCESS, transaction);
  EXPECT_TRUE(full.add_xor_address(address, 1));
  EXPECT_FALSE(full.add_integrity(PASSWORD, strlen(PASSWORD))) << "24 bytes do not fit in 8";
  // A fingerprint takes exactly the 8 bytes left, so it's refused for the earlier failure and not
  // for lack of room.
  EXPECT_FALSE(full.add_fingerprint()) << "a failed writer stays failed";
  // The length drops to 0 instead of staying at the 32 bytes that did fit, so a half-built message
  // isn't sent by mistake.
  EXPECT_EQ(full.length(), 0u);
}

TEST(StunMessageTest, MalformedMessagesAreRefused) {
  const std::vector<uint8_t> good = hex(SAMPLE_REQUEST);
  // Each row breaks one thing in the 108-byte sample request. Byte 3 is the low byte of the
  // message length: 0x5c claims 92 bytes after the header where 88 follow. Byte 22 is the high
  // byte of SOFTWARE's length, and byte 79 the low byte of MESSAGE-INTEGRITY's, 16 instead of 20.
  struct row_t {
    const char* name;
    size_t offset;  // byte changed
    uint8_t value;
    size_t cut;  // bytes left off the end
  } rows[] = {
      {"top bits set", 0, 0x80, 0},
      {"wrong cookie", 4, 0x22, 0},
      {"length not a multiple of 4", 3, 0x59, 0},
      {"length beyond the datagram", 3, 0x5c, 0},
      {"attribute past the end", 22, 0x7f, 0},
      {"short MESSAGE-INTEGRITY", 79, 0x10, 0},
      {"truncated datagram", 0, 0, 4},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes = good;
    if (row.cut) bytes.resize(bytes.size() - row.cut);
    // For a cut row the offset and value are unused; the header still announces 88 bytes while 84
    // are left.
    if (!row.cut) bytes[row.offset] = row.value;
    stun_message_t message;
    EXPECT_FALSE(stun_decode(bytes.data(), bytes.size(), &message));
  }

  // Something after FINGERPRINT.
  std::vector<uint8_t> bytes = good;
  const uint8_t extra[8] = {0x80, 0x22, 0, 4, 'a', 'b', 'c', 'd'};
  bytes.insert(bytes.end(), extra, extra + 8);
  // The length is raised to 96 to cover the added attribute, which is well formed itself. What's
  // left to refuse is its place after FINGERPRINT.
  bytes[3] = static_cast<uint8_t>(bytes.size() - 20);
  stun_message_t message;
  EXPECT_FALSE(stun_decode(bytes.data(), bytes.size(), &message));

  // More attributes than kept.
  std::vector<uint8_t> many(20 + 4 * (stun_message_t::MAX_ATTRIBUTES + 1), 0);
  // A valid header is borrowed so that the number of attributes is the only thing wrong.
  memcpy(many.data(), good.data(), 20);
  many[2] = static_cast<uint8_t>((many.size() - 20) >> 8);
  many[3] = static_cast<uint8_t>(many.size() - 20);
  // The buffer is zeroed, so setting the low type byte is enough: each attribute is four bytes
  // with length 0.
  for (size_t i = 20; i < many.size(); i += 4) many[i + 1] = 0x22;  // empty 0x0022 attributes
  EXPECT_FALSE(stun_decode(many.data(), many.size(), &message));
  many.resize(many.size() - 4);
  // One attribute fewer is exactly MAX_ATTRIBUTES and must pass. Rewriting the low length byte
  // alone relies on both sizes having the same high byte; with a maximum of 63 the step from 256
  // to 252 would need many[2] too.
  many[3] = static_cast<uint8_t>(many.size() - 20);
  EXPECT_TRUE(stun_decode(many.data(), many.size(), &message));
}

TEST(StunMessageTest, AttributesAfterIntegrityDoNotCount) {
  const uint8_t transaction[12] = {};
  uint8_t buffer[128];
  stun_writer_t writer(buffer, sizeof buffer, STUN_BINDING_REQUEST, transaction);
  writer.add(STUN_ATTR_USERNAME, "a:b", 3);
  writer.add_integrity("pw", 2);
  writer.add(STUN_ATTR_USE_CANDIDATE, nullptr, 0);  // not covered by the integrity
  writer.add_fingerprint();
  stun_message_t message;
  ASSERT_TRUE(stun_decode(buffer, writer.length(), &message));
  // The integrity is computed as if the message ended with MESSAGE-INTEGRITY, so the attribute
  // added later doesn't spoil it.
  EXPECT_TRUE(stun_check_integrity(message, "pw", 2));
  EXPECT_TRUE(stun_check_fingerprint(message));
  // The decoder leaves out what follows the integrity, since the password doesn't vouch for it.
  // FINGERPRINT is the exception and is still checked above.
  EXPECT_EQ(message.find(STUN_ATTR_USE_CANDIDATE), nullptr);
}

}  // namespace
