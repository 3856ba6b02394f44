// The keying and connectivity attributes: what each reads, what it refuses,
// and that what it writes reads back the same.
#include "sdp_attributes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "hal_digest.h"
#include "hal_net.h"

namespace {

// Checks the attribute records for keys, fingerprints, candidates and SSRCs mostly through tables.
// Each row is parsed into a fresh record, the result is compared with the expected verdict, and an
// accepted record is formatted again and compared with the input or with its normal form. Records
// filled in by hand cover the setters and the generators for priorities, foundations and ICE
// credentials. The tests share no changing state, so a row can be added or moved freely. This key
// is used where a suite needs 30 bytes: 40 Base64 characters hold 40 / 4 * 3 = 30.
constexpr const char* kKey30 = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";  // 30 bytes

// Serves each record type here through its format method. It returns a value, so it cannot use a
// fatal assertion; after a failed format the caller's comparison still sees whatever text was
// written.
template <class Record>
std::string rewritten(const Record& record) {
  std::string out;
  EXPECT_TRUE(record.format(out));
  return out;
}

TEST(SdpAttributes, CryptoTable) {
  const std::string key = kKey30;
  // A key may be followed by a lifetime and then an MKI, in that order and each at most once.
  // Powers of two are written out in decimal, so 2^20 becomes 1048576, and INLINE is written in
  // lower case. An MKI length of 0 or 129 is refused, as is 2^64, which does not fit in 64 bits.
  // The AES-256 suite needs 32 + 14 = 46 bytes, so the 30-byte key fails there.
  struct {
    std::string value;
    bool ok;
    std::string written;  // "" = same as value
  } rows[] = {
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key, true, ""},
      {"7 AES_CM_128_HMAC_SHA1_32 inline:" + key + "|2^31|1:4", true,
       "7 AES_CM_128_HMAC_SHA1_32 inline:" + key + "|2147483648|1:4"},
      {"2 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|1:4", true, ""},
      {"2 AES_CM_128_HMAC_SHA1_80 INLINE:" + key + "|1000", true, "2 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|1000"},
      {"3 AES_CM_128_HMAC_SHA1_80 inline:" + key + ";inline:" + key + "|2^20|2:1", true,
       "3 AES_CM_128_HMAC_SHA1_80 inline:" + key + ";inline:" + key + "|1048576|2:1"},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key + " UNENCRYPTED_SRTP UNAUTHENTICATED_SRTP FEC_ORDER=SRTP_FEC", true,
       ""},
      {"1 SOME_FUTURE_SUITE inline:abcd", true, ""},  // kept by name, any key length
      {"1 AES_CM_128_HMAC_SHA1_80 inline:abcd", false, ""},  // 3 bytes for a 30-byte suite
      {"1 AES_256_CM_HMAC_SHA1_80 inline:" + key, false, ""},
      {"1 AES_CM_128_HMAC_SHA1_80 " + key, false, ""},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^64", false, ""},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|0", false, ""},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|1:0", false, ""},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|1:129", false, ""},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|1:4|2^20", false, ""},  // lifetime after MKI
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^20|2^20", false, ""},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^20|1:4|x", false, ""},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key + ";", false, ""},
      {"1000000000 AES_CM_128_HMAC_SHA1_80 inline:" + key, false, ""},
      {"x AES_CM_128_HMAC_SHA1_80 inline:" + key, false, ""},
      {"1 AES_CM_128_HMAC_SHA1_80", false, ""},
      {"", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    sdp_crypto_parameter_t crypto;
    // A value that no row uses, set so that a refused parse can be seen to leave the record as it
    // was.
    crypto.tag = 99;
    EXPECT_EQ(crypto.parse(row.value), row.ok);
    if (!row.ok) {
      EXPECT_EQ(crypto.tag, 99u);  // untouched
      continue;
    }
    std::string out = rewritten(crypto);
    EXPECT_EQ(out, row.written.empty() ? row.value : row.written);
    // The second round shows that the written form is stable: parsing and writing it again changes
    // nothing, even where the first writing normalised the input.
    sdp_crypto_parameter_t again;
    ASSERT_TRUE(again.parse(out));
    EXPECT_EQ(rewritten(again), out);
  }
}

TEST(SdpAttributes, CryptoFields) {
  sdp_crypto_parameter_t crypto;
  // Of the two session parameters, the known one becomes a flag and the rest stays as text, so
  // session_parameters holds just KDR=1.
  ASSERT_TRUE(crypto.parse(std::string("5 AES_CM_128_HMAC_SHA1_80 inline:") + kKey30 +
                           "|2^20|3:2 UNENCRYPTED_SRTCP KDR=1"));
  EXPECT_EQ(crypto.tag, 5u);
  EXPECT_EQ(crypto.suite, AES_CM_128_HMAC_SHA1_80);
  ASSERT_EQ(crypto.keys.size(), 1u);
  uint8_t expected[30];
  // The key is decoded separately for the comparison. For this suite the 30 bytes are a 16-byte
  // master key followed by a 14-byte salt.
  ASSERT_EQ(Base64Decode(kKey30, std::strlen(kKey30), expected, sizeof expected), 30);
  EXPECT_EQ(std::memcmp(crypto.keys[0].key, expected, 30), 0);
  EXPECT_EQ(crypto.keys[0].lifetime, 1u << 20);
  // In 3:2 the first number is the MKI value and the second is its length in bytes.
  EXPECT_EQ(crypto.keys[0].mki, 3u);
  EXPECT_EQ(crypto.keys[0].mki_length, 2u);
  EXPECT_EQ(crypto.unencrypted_srtcp, 1);
  EXPECT_EQ(crypto.session_parameters, "KDR=1");

  EXPECT_STREQ(sdp_crypto_parameter_t::get_crypto_suite_name(1), "AES_CM_128_HMAC_SHA1_80");
  EXPECT_STREQ(sdp_crypto_parameter_t::get_crypto_suite_name(2), "AES_CM_128_HMAC_SHA1_32");
  // Unknown suite numbers give a printable name and not null, so the result can go straight into a
  // text.
  EXPECT_STREQ(sdp_crypto_parameter_t::get_crypto_suite_name(0), "unknown");
  EXPECT_STREQ(sdp_crypto_parameter_t::get_crypto_suite_name(42), "unknown");
  EXPECT_EQ(sdp_crypto_parameter_t::get_crypto_suite("AEAD_AES_256_GCM"), AEAD_AES_256_GCM);
  // The GCM suites use a 12-byte salt, so this is 16 + 12.
  EXPECT_EQ(sdp_crypto_parameter_t::get_crypto_key_length(AEAD_AES_128_GCM), 28u);

  sdp_crypto_parameter_t local;
  std::string unused;
  EXPECT_FALSE(local.format(unused));  // no key yet
  uint8_t key[30] = {1, 2, 3};
  local.tag = 1;
  local.suite = AES_CM_128_HMAC_SHA1_80;
  // The three zeros are lifetime, MKI and MKI length. With all of them zero the written attribute
  // ends right after the key.
  ASSERT_TRUE(local.add_key(key, 30, 0, 0, 0));
  EXPECT_EQ(rewritten(local), "1 AES_CM_128_HMAC_SHA1_80 inline:" + Base64Encode(key, 30));
  // A refused key takes no slot: the loop below can still fill the record up to max_keys.
  EXPECT_FALSE(local.add_key(key, 65, 0, 0, 0));
  // Counting starts at 1 because one key is already in the record.
  for (size_t i = 1; i < sdp_crypto_parameter_t::max_keys; ++i) EXPECT_TRUE(local.add_key(key, 30, 0, 0, 0));
  EXPECT_FALSE(local.add_key(key, 30, 0, 0, 0));
}

TEST(SdpAttributes, FingerprintTable) {
  // 32 pairs of digits and 31 colons make 95 characters. The row that cuts off the last one leaves
  // half a byte and must fail.
  const std::string sha256 =
      "3A:91:0C:5E:77:12:AB:4F:D0:6C:88:E1:29:B3:5A:F4:0D:62:9E:C7:18:A5:3B:DE:44:0F:91:7A:C2:6E:B8:13";
  // The algorithm name is written in lower case and the digits in upper case. The number of bytes
  // is not tied to the algorithm on reading, as the three-byte sha-1 row shows. A trailing colon,
  // another separator, a digit beyond F or further text refuses the value.
  struct {
    std::string value;
    bool ok;
    size_t length;
    std::string written;
  } rows[] = {
      {"sha-256 " + sha256, true, 32, ""},
      {"SHA-256 " + sha256, true, 32, "sha-256 " + sha256},
      {"sha-1 ab:cd:ef", true, 3, "sha-1 AB:CD:EF"},
      {"sha-256  " + sha256, true, 32, "sha-256 " + sha256},
      {"sha-256 " + sha256 + ":", false, 0, ""},
      {"sha-256 " + sha256.substr(0, sha256.size() - 1), false, 0, ""},
      {"sha-256 3A-91", false, 0, ""},
      {"sha-256 3G:91", false, 0, ""},
      {"sha-256", false, 0, ""},
      {"sha-256 AB extra", false, 0, ""},
      {"a-very-long-hash-name AB", false, 0, ""},
      {"sha-512 " + std::string(64 * 3, 'A'), false, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    sdp_fingerprint_t fp;
    EXPECT_EQ(fp.parse(row.value), row.ok);
    // This is compared for refused rows too, so a failed parse must leave the length at 0.
    EXPECT_EQ(fp.length, row.length);
    if (row.ok) {
      EXPECT_EQ(rewritten(fp), row.written.empty() ? row.value : row.written);
    }
  }
  sdp_fingerprint_t fp;
  uint8_t hash[64] = {0xde, 0xad};
  // 64 bytes, the size of a SHA-512 hash, still fit; 65 do not.
  EXPECT_TRUE(fp.set_hash("SHA-512", hash, 64));
  EXPECT_EQ(fp.algorithm, "sha-512");
  EXPECT_FALSE(fp.set_hash("sha-512", hash, 65));
  // A blank in the name would split the written attribute in the wrong place.
  EXPECT_FALSE(fp.set_hash("sha 1", hash, 20));
  // Both refused calls leave the hash that was set before them in place.
  EXPECT_EQ(fp.length, 64u);

  EXPECT_EQ(sdp_get_setup_role("actpass"), DTLS_ROLE_ACTPASS);
  EXPECT_EQ(sdp_get_setup_role("ACTIVE"), DTLS_ROLE_ACTIVE);
  EXPECT_EQ(sdp_get_setup_role("passive"), DTLS_ROLE_PASSIVE);
  EXPECT_EQ(sdp_get_setup_role("holdconn"), DTLS_ROLE_HOLDCONN);
  // An unknown word gives the NONE role, which a caller can tell apart from the four real ones.
  EXPECT_EQ(sdp_get_setup_role("both"), DTLS_ROLE_NONE);
  EXPECT_STREQ(sdp_get_setup_role_name(DTLS_ROLE_ACTPASS), "actpass");
}

TEST(SdpAttributes, CandidateTable) {
  // The rows mark the limits: components run from 1 to 256, ports end at 65535 and priorities at
  // 4294967295. An rport without raddr, an extension name without a value and a ninth extension
  // pair are refused. Host names such as the .local one are accepted, but an underscore in a name
  // is not.
  struct {
    const char* value;
    bool ok;
    // The written text differs from the value just where the transport came in lower case, because
    // it is written in upper case.
    const char* written;  // null = same as value
  } rows[] = {
      {"1 1 UDP 2130706431 192.0.2.1 5000 typ host", true, nullptr},
      {"1840965416 1 udp 2122260223 127.0.0.1 51234 typ host generation 0 network-id 1", true,
       "1840965416 1 UDP 2122260223 127.0.0.1 51234 typ host generation 0 network-id 1"},
      {"328666875 1 udp 2113937151 2cf85dc7-5ba6-424c-bde4-bd6084bcdcb3.local 54842 typ host generation 0", true,
       "328666875 1 UDP 2113937151 2cf85dc7-5ba6-424c-bde4-bd6084bcdcb3.local 54842 typ host generation 0"},
      {"2 1 UDP 1694498815 198.51.100.7 61000 typ srflx raddr 192.0.2.1 rport 5000", true, nullptr},
      {"3 2 TCP 1518280446 2001:db8::1 9 typ host tcptype active", true, nullptr},
      {"4 1 UDP 16777215 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 0", true, nullptr},
      {"a+/b 256 UDP 4294967295 h 65535 typ prflx", true, nullptr},
      {"1 1 UDP 1 192.0.2.1 5000 typ wormhole", false, nullptr},
      {"1 1 SCTP 1 192.0.2.1 5000 typ host", false, nullptr},
      {"1 0 UDP 1 192.0.2.1 5000 typ host", false, nullptr},
      {"1 257 UDP 1 192.0.2.1 5000 typ host", false, nullptr},
      {"1 1 UDP 4294967296 192.0.2.1 5000 typ host", false, nullptr},
      {"1 1 UDP 1 192.0.2.1 65536 typ host", false, nullptr},
      {"1 1 UDP 1 192.0.2.1 5000 type host", false, nullptr},
      {"1 1 UDP 1 192.0.2.1 5000", false, nullptr},
      {"1 1 UDP 1 bad_host 5000 typ host", false, nullptr},
      {"f@o 1 UDP 1 192.0.2.1 5000 typ host", false, nullptr},
      {"1 1 UDP 1 192.0.2.1 5000 typ host rport 5", false, nullptr},
      {"1 1 UDP 1 192.0.2.1 5000 typ host generation", false, nullptr},
      {"1 1 UDP 1 192.0.2.1 5000 typ host a 1 b 2 c 3 d 4 e 5 f 6 g 7 h 8 i 9", false, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    sdp_ice_candidate_t c;
    EXPECT_EQ(c.parse(row.value), row.ok);
    if (row.ok) {
      EXPECT_EQ(rewritten(c), row.written ? row.written : row.value);
    }
  }
  sdp_ice_candidate_t c;
  ASSERT_TRUE(c.parse("2 1 UDP 1694498815 198.51.100.7 61000 typ srflx raddr 192.0.2.1 rport 5000"));
  // Parsing a numeric address also fills the binary form, so no separate conversion is needed.
  EXPECT_EQ(net_t::address_string(c.ipv4), "198.51.100.7");
  EXPECT_EQ(c.related_port, 5000);
  EXPECT_EQ(c.type, ICE_CANDIDATE_SRFLX);
}

TEST(SdpAttributes, CandidatePriorityFoundationAndCredentials) {
  // The priority is the type preference shifted by 24, plus the local preference shifted by 8,
  // plus 256 minus the component. The last argument selects component 1 when true, which adds 255.
  EXPECT_EQ(sdp_ice_candidate_t::generate_priority(ICE_CANDIDATE_HOST, 1, true), (126u << 24) | (1u << 8) | 255u);
  // With false the component is 2, which adds 254: 2113929216 + 65535 * 256 + 254 = 2130706430.
  EXPECT_EQ(sdp_ice_candidate_t::generate_priority(ICE_CANDIDATE_HOST, 65535, false), 2130706430u);
  EXPECT_EQ(sdp_ice_candidate_t::generate_priority(ICE_CANDIDATE_SRFLX, 0, true), (100u << 24) | 255u);
  EXPECT_EQ(sdp_ice_candidate_t::generate_priority(ICE_CANDIDATE_RELAY, 0, true), 255u);
  // The type fills the top byte, so the highest local preference cannot lift a peer reflexive
  // candidate above the lowest host candidate.
  EXPECT_GT(sdp_ice_candidate_t::generate_priority(ICE_CANDIDATE_HOST, 0, true),
            sdp_ice_candidate_t::generate_priority(ICE_CANDIDATE_PRFLX, 65535, true));

  sdp_ice_candidate_t a, b, c;
  a.set_address(net_parse("192.0.2.1"));
  b.set_address(net_parse("192.0.2.1"));
  c.set_address(net_parse("192.0.2.2"));
  // The foundation is derived from the record's fields and not drawn at random: equal address and
  // type give equal text, and a change of either gives another.
  a.generate_foundation();
  b.generate_foundation();
  c.generate_foundation();
  EXPECT_EQ(a.foundation, b.foundation);
  EXPECT_NE(a.foundation, c.foundation);
  b.type = ICE_CANDIDATE_SRFLX;
  // Changing the type does not update the foundation; it has to be generated again.
  b.generate_foundation();
  EXPECT_NE(a.foundation, b.foundation);
  EXPECT_EQ(a.address, "192.0.2.1");
  EXPECT_FALSE(a.add_ice_param("generation", ""));
  EXPECT_FALSE(a.add_ice_param("gen ration", "0"));
  // A line break in a value would start a new line in the SDP text, so it is refused when the
  // parameter is added.
  EXPECT_FALSE(a.add_ice_param("x", "a\r\nb"));

  // A set of 20 entries at the end means that no password came up twice.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string ufrag, pwd;
    ASSERT_TRUE(sdp_generate_ice_ufrag(ufrag));
    ASSERT_TRUE(sdp_generate_ice_pwd(pwd));
    EXPECT_TRUE(sdp_is_ice_ufrag(ufrag)) << ufrag;
    EXPECT_TRUE(sdp_is_ice_pwd(pwd)) << pwd;
    seen.insert(pwd);
  }
  EXPECT_EQ(seen.size(), 20u);
  // Three characters are too few. The next value has the required four but holds a hyphen, which
  // is not an ICE character.
  EXPECT_FALSE(sdp_is_ice_ufrag("abc"));
  EXPECT_FALSE(sdp_is_ice_ufrag("ab-c"));
  EXPECT_TRUE(sdp_is_ice_ufrag(std::string(256, 'a')));
  EXPECT_FALSE(sdp_is_ice_ufrag(std::string(257, 'a')));
  // ICE asks for at least 22 characters in a password, so 21 is the longest that is too short.
  EXPECT_FALSE(sdp_is_ice_pwd(std::string(21, 'a')));
}

TEST(SdpAttributes, SsrcTable) {
  // The SSRC must fit in 32 bits, so 4294967296 is one too many. A value may contain blanks, as
  // msid does, and an attribute without a colon is kept as OTHER.
  struct {
    const char* value;
    bool ok;
    int kind;
  } rows[] = {
      {"3735928559 cname:Yq3nP8sKfW2xLm4T", true, SDP_SSRC_CNAME},
      {"1 msid:stream track", true, SDP_SSRC_MSID},
      {"1 mslabel:stream", true, SDP_SSRC_MSLABEL},
      {"1 label:track", true, SDP_SSRC_LABEL},
      {"1 x-custom:value", true, SDP_SSRC_OTHER},
      {"1 flag", true, SDP_SSRC_OTHER},
      {"4294967296 cname:x", false, 0},
      {"x cname:y", false, 0},
      {"1 cn@me:y", false, 0},
      {"1", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    sdp_ssrc_attribute_t a;
    EXPECT_EQ(a.parse(row.value), row.ok);
    // The kind in a refused row is just a filler and is not compared.
    if (!row.ok) continue;
    EXPECT_EQ(a.kind, row.kind);
    EXPECT_EQ(rewritten(a), row.value);
  }
}

}  // namespace
