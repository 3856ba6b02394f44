#include "hal_digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "live_counters.h"

namespace {

using DigestTest = LiveCountersTest;

// RFC 2617 section 3.5.
constexpr const char* kUser = "Mufasa";
constexpr const char* kRealm = "testrealm@host.com";
constexpr const char* kPassword = "Circle Of Life";
constexpr const char* kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
constexpr const char* kCnonce = "0a4f113b";
constexpr const char* kUri = "/dir/index.html";

std::string ha1_of_example() {
  HASHHEX ha1;
  DigestCalcHA1("MD5", kUser, kRealm, kPassword, ha1);
  return ha1;
}

TEST_F(DigestTest, Rfc2617WorkedExampleWithQopAuth) {
  std::string ha1 = ha1_of_example();
  EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");

  HASHHEX ha2;
  DigestCalcHA2_Int("GET", kUri, "auth", "", ha2);
  EXPECT_STREQ(ha2, "39aff3a2bab6126f332b942af96d3366");

  HASHHEX response;
  DigestCalcResponse_Qop(ha1.c_str(), kNonce, "00000001", kCnonce, "auth", ha2, response);
  EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");

  // The reference-code shape computes HA2 itself.
  HASHHEX whole;
  DigestCalcResponse(ha1.c_str(), kNonce, "00000001", kCnonce, "auth", "GET", kUri, "", whole);
  EXPECT_STREQ(whole, "6629fae49393a05397450978507c4ef1");
}

TEST_F(DigestTest, ResponseWithoutQop) {
  std::string ha1 = ha1_of_example();
  HASHHEX ha2, response, via_qop, whole;
  DigestCalcHA2("GET", kUri, ha2);
  DigestCalcResponse(ha1.c_str(), kNonce, ha2, response);
  EXPECT_STREQ(response, "670fd8c2df070c60b045671b8b24ff02");

  // An empty qop falls back to the form without nc and cnonce.
  DigestCalcResponse_Qop(ha1.c_str(), kNonce, "00000001", kCnonce, "", ha2, via_qop);
  EXPECT_STREQ(via_qop, response);
  DigestCalcResponse(ha1.c_str(), kNonce, nullptr, nullptr, nullptr, "GET", kUri, nullptr, whole);
  EXPECT_STREQ(whole, response);
}

TEST_F(DigestTest, SessionHa1HashesTheHexHa1WithTheNonces) {
  struct {
    const char* alg;
    const char* expected;
  } rows[] = {
      {"MD5-sess", "5edb191b66dce1584c16cb7e7346fcee"},
      {"md5-SESS", "5edb191b66dce1584c16cb7e7346fcee"},
      {"MD5", "939e7578ed9e3c518a452acee763bce9"},
      {"", "939e7578ed9e3c518a452acee763bce9"},
      {nullptr, "939e7578ed9e3c518a452acee763bce9"},
  };
  for (const auto& row : rows) {
    HASHHEX ha1, reference_shape;
    DigestCalcHA1_Sess(row.alg, kUser, kRealm, kPassword, kNonce, kCnonce, ha1);
    DigestCalcHA1(row.alg, kUser, kRealm, kPassword, kNonce, kCnonce, reference_shape);
    EXPECT_STREQ(ha1, row.expected) << (row.alg ? row.alg : "(null)");
    EXPECT_STREQ(reference_shape, row.expected) << (row.alg ? row.alg : "(null)");
  }
}

TEST_F(DigestTest, AuthIntHa2TakesTheEntityHash) {
  struct {
    const char* qop;
    const char* hentity;
    const char* expected;
  } rows[] = {
      {"auth-int", "", "76b926065592515b4fc702c0da67b40f"},         // MD5 of an empty body
      {"auth-int", nullptr, "76b926065592515b4fc702c0da67b40f"},
      {"AUTH-INT", "5d41402abc4b2a76b9719d911017c592", "63f528919107b60b10996a3357c13b9e"},
      {"auth", "5d41402abc4b2a76b9719d911017c592", "39aff3a2bab6126f332b942af96d3366"},
      {nullptr, nullptr, "39aff3a2bab6126f332b942af96d3366"},
  };
  for (const auto& row : rows) {
    HASHHEX ha2;
    DigestCalcHA2_Int("GET", kUri, row.qop, row.hentity, ha2);
    EXPECT_STREQ(ha2, row.expected) << (row.qop ? row.qop : "(null)");
  }

  HASHHEX sess_ha1, response;
  DigestCalcHA1_Sess("MD5-sess", kUser, kRealm, kPassword, kNonce, kCnonce, sess_ha1);
  DigestCalcResponse(sess_ha1, kNonce, "00000001", kCnonce, "auth-int", "GET", kUri, "", response);
  EXPECT_STREQ(response, "0c9976da714ad8905eb2720abe326a63");
}

TEST_F(DigestTest, NullTextsCountAsEmpty) {
  HASHHEX ha2;
  DigestCalcHA2(nullptr, nullptr, ha2);
  EXPECT_STREQ(ha2, "853ae90f0351324bd73ea615e6487517");  // MD5(":")
  EXPECT_EQ(std::strlen(ha2), HASHHEXLEN);
}

TEST_F(DigestTest, KnownDigestVectors) {
  struct {
    std::string input;
    const char* md5;
    const char* sha1;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b", "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
  };
  md5_context_t md5;
  sha1_context_t sha1;
  for (const auto& row : rows) {
    HASHHEX md5_hex;
    char sha1_hex[41];
    md5.input(row.input.data(), row.input.size());
    md5.result_hex(md5_hex);
    sha1.input(row.input.data(), row.input.size());
    sha1.result_hex(sha1_hex);
    // result() leaves the contexts ready for the next row.
    EXPECT_STREQ(md5_hex, row.md5) << row.input;
    EXPECT_STREQ(sha1_hex, row.sha1) << row.input;
  }
}

TEST_F(DigestTest, InputInPiecesAndReset) {
  sha1_context_t sha1;
  sha1.input("garbage that reset drops");
  sha1.reset();
  sha1.input("a");
  sha1.input("bc", 2);
  sha1.input(nullptr, 0);
  sha1.input(static_cast<const char*>(nullptr));
  uint8_t digest[sha1_context_t::digest_size];
  sha1.result(digest);
  char hex[41];
  hal_bytes_to_hex(digest, sizeof digest, hex);
  EXPECT_STREQ(hex, "a9993e364706816aba3e25717850c26c9cd0d89d");

  md5_context_t md5;
  md5.input("ab");
  md5.reset();
  md5.input("abc");
  HASHHEX md5_hex;
  md5.result_hex(md5_hex);
  EXPECT_STREQ(md5_hex, "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(DigestTest, WebSocketAcceptOfRfc6455) {
  std::string text = std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  sha1_context_t sha1;
  sha1.reset();
  sha1.input(text.data(), text.size());
  uint8_t digest[sha1_context_t::digest_size];
  sha1.result(digest);
  char accept[29];
  EXPECT_EQ(Base64Encode(digest, sizeof digest, accept, sizeof accept), 28);
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// RFC 2202 test cases 1, 2 and 6 (a key longer than the block), and the
// empty key and text.
TEST_F(DigestTest, HmacSha1Vectors) {
  const struct {
    std::string key;
    std::string data;
    const char* expected;
  } rows[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& row : rows) {
    uint8_t digest[sha1_context_t::digest_size];
    hal_hmac_sha1(row.key.data(), row.key.size(), row.data.data(), row.data.size(), digest);
    char hex[2 * sha1_context_t::digest_size + 1];
    hal_bytes_to_hex(digest, sizeof(digest), hex);
    EXPECT_STREQ(hex, row.expected) << row.data;
  }
}

TEST_F(DigestTest, Base64Vectors) {
  struct {
    std::string input;
    const char* expected;
  } rows[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\x00", 2), "/wA="}, {"\xfb\xff", "+/8="},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Base64Encode(row.input.data(), row.input.size()), row.expected) << row.expected;
    EXPECT_EQ(Base64EncodedLength(row.input.size()), std::strlen(row.expected));
  }
}

TEST_F(DigestTest, Base64RefusesABufferWithoutRoomForTheNul) {
  char out[9];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(Base64Encode("foobar", 6, out, 9), 8);
  EXPECT_STREQ(out, "Zm9vYmFy");

  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(Base64Encode("foobar", 6, out, 8), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], 'x');  // nothing written past the refusal
  EXPECT_EQ(Base64Encode("foobar", 6, out, 0), -1);
  EXPECT_EQ(out[1], 'x');

  char empty[1] = {'x'};
  EXPECT_EQ(Base64Encode("", 0, empty, 1), 0);
  EXPECT_EQ(empty[0], '\0');
}

TEST_F(DigestTest, Base64DecodeReadsWhatEncodeWritesAndRefusesTheRest) {
  struct {
    const char* text;
    int expected;  // byte count, -1 refused
    std::string bytes;
  } rows[] = {
      {"", 0, ""},
      {"Zg==", 1, "f"},
      {"Zg", 1, "f"},  // padding left off
      {"Zm8=", 2, "fo"},
      {"Zm9vYmFy", 6, "foobar"},
      {"/wA=", 2, std::string("\xff\x00", 2)},
      {"+/8=", 2, "\xfb\xff"},
      {"Z", -1, ""},         // no encoding is one character long
      {"Zg=", -1, ""},       // padding that does not end a group of four
      {"Zh==", -1, ""},      // low bits set: a second text for "f"
      {"Zm9v\r\nYmFy", -1, ""},
      {"Zm 9v", -1, ""},
      {"Zg==Zg==", -1, ""},  // padding inside
      {"Zm9vYmFy=", -1, ""},
  };
  for (const auto& row : rows) {
    char out[16];
    int n = Base64Decode(row.text, std::strlen(row.text), out, sizeof out);
    EXPECT_EQ(n, row.expected) << row.text;
    if (n >= 0) {
      EXPECT_EQ(std::string(out, static_cast<size_t>(n)), row.bytes) << row.text;
    }
  }
  char small[5];
  EXPECT_EQ(Base64Decode("Zm9vYmFy", 8, small, sizeof small), -1);
  char exact[6];
  EXPECT_EQ(Base64Decode("Zm9vYmFy", 8, exact, sizeof exact), 6);
}

TEST_F(DigestTest, RandomBytesDifferBetweenDraws) {
  uint8_t a[32] = {}, b[32] = {}, zero[32] = {};
  ASSERT_TRUE(crypto_get_random(a, sizeof a));
  ASSERT_TRUE(crypto_get_random(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_NE(std::memcmp(a, zero, sizeof a), 0);
  EXPECT_TRUE(crypto_get_random(nullptr, 0));
}

}  // namespace
