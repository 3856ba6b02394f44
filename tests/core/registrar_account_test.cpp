// Registrar accounts: the nonces they challenge with, under the test clock.
#include "sip_registrar_account.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "hal_timer.h"
#include "live_counters.h"
#include "sip_uri.h"

namespace {

// Checks the nonces that sip_registrar_nonce_t makes and judges, and the comparison of a digest
// uri with a request's target. The fixture switches the test clock on for each nonce test, so a
// test can move time by hand. Its shared nonces_ object has a fixed secret, which makes the
// results repeatable. The tests make a nonce for a time, Call-ID and user, then hand its text back
// to check with the same or altered values. The uri tests need neither clock nor secret and run on
// the base fixture alone.
class RegistrarNonceTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal::test_clock::enable();
  }
  // Undoes SetUp in reverse order, so the base class tears down with the test clock already off.
  void TearDown() override {
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }

  static constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";
  // The length counts the 32 characters only; sizeof kSecret would be 33 because of the
  // terminating zero.
  sip_registrar_nonce_t nonces_{kSecret, 32};
};

TEST_F(RegistrarNonceTest, IsThirtyTwoHexDigitsStartingWithTheIssueTime) {
  const int64_t now = hal_time_seconds();
  const std::string nonce = nonces_.make(now, "call-1@host", "alice");
  ASSERT_EQ(nonce.size(), SIP_REGISTRAR_NONCE_LENGTH);
  // isxdigit accepts capitals too, hence the isupper test. The cast is needed because a negative
  // char is not a valid argument for these functions.
  for (char c : nonce) EXPECT_TRUE(isxdigit(static_cast<unsigned char>(c)) && !isupper(c)) << nonce;
  char time_hex[9];
  // Only the low 32 bits of the time go into the nonce, so exactly eight digits fit in time_hex
  // along with its terminating zero.
  snprintf(time_hex, sizeof(time_hex), "%08x", static_cast<unsigned>(static_cast<uint32_t>(now)));
  EXPECT_EQ(nonce.substr(0, 8), time_hex);
  EXPECT_EQ(nonces_.make(now, "call-1@host", "alice"), nonce) << "the same inputs give the same nonce";
}

TEST_F(RegistrarNonceTest, DependsOnEveryInputAndTheSecret) {
  const int64_t now = hal_time_seconds();
  const std::string nonce = nonces_.make(now, "call-1@host", "alice");
  EXPECT_NE(nonces_.make(now + 1, "call-1@host", "alice"), nonce);
  EXPECT_NE(nonces_.make(now, "call-2@host", "alice"), nonce);
  EXPECT_NE(nonces_.make(now, "call-1@host", "bob"), nonce);
  // Moving a character between the parts changes the text hashed.
  EXPECT_NE(nonces_.make(now, "call-1@hos", "talice"), nonce);
  sip_registrar_nonce_t other("another secret", 14);
  EXPECT_NE(other.make(now, "call-1@host", "alice"), nonce);
  // Built without a secret from the caller, the two objects must still disagree on equal inputs,
  // so each has to bring its own.
  sip_registrar_nonce_t random_a;
  sip_registrar_nonce_t random_b;
  EXPECT_NE(random_a.make(now, "call-1@host", "alice"), random_b.make(now, "call-1@host", "alice"));
}

// Pinned bytes: nonces handed out before a restart must still be ours after
// it, so the hash may never change its input or its key handling. A short
// secret counts as padded with zero bytes.
TEST_F(RegistrarNonceTest, KnownValues) {
  sip_registrar_nonce_t short_secret("another secret", 14);
  const struct {
    const sip_registrar_nonce_t& nonces;
    // May exceed 32 bits: the second row's 0x1ffffffff shows up in the nonce as ffffffff.
    int64_t now;
    const char* call_id;
    const char* user;
    const char* expected;
  } cases[] = {
      {nonces_, 0x5f5e1000, "call-1@host", "alice", "5f5e100015fa0cb0f442085cbc87e339"},
      {nonces_, 0x1ffffffffLL, nullptr, "alice", "ffffffff4d2a355b81ffb76a6daa840b"},
      {short_secret, 0x5f5e1000, "call-1@host", "alice", "5fdfad9837194955aabb3ac2a8146689"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.nonces.make(c.now, c.call_id, c.user), c.expected);
  }
}

// A nonce that is genuine but outside its lifetime must come back as stale, not invalid. The
// lifetime is exclusive: with 31 s, an age of 30 is fresh and an age of 31 is stale. An issue time
// ahead of the clock is stale as well.
TEST_F(RegistrarNonceTest, RecognisesItsOwnNoncesAfterTheirLifetime) {
  using check_t = sip_registrar_nonce_t::check_t;
  const int64_t issued = hal_time_seconds();
  const std::string nonce = nonces_.make(issued, "call-1@host", "alice");
  struct Case {
    const char* name;
    // Seconds added to the issue time to get the time of the check; -5 checks before the nonce was
    // issued.
    int64_t age;
    check_t expected;
  };
  const Case cases[] = {
      {"at once", 0, check_t::fresh},      {"at 30 s", 30, check_t::fresh},
      {"at 31 s", 31, check_t::stale},     {"a day later", 86400, check_t::stale},
      {"from the future", -5, check_t::stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nonces_.check(nonce.c_str(), issued + c.age, "call-1@host", "alice", 31), c.expected);
  }
  // Driven by the clock as the registrar would see it.
  ASSERT_TRUE(hal::test_clock::advance(31000));
  EXPECT_EQ(nonces_.check(nonce.c_str(), hal_time_seconds(), "call-1@host", "alice", 31), check_t::stale);
}

TEST_F(RegistrarNonceTest, RefusesWhatItDidNotMake) {
  using check_t = sip_registrar_nonce_t::check_t;
  const int64_t now = hal_time_seconds();
  const std::string nonce = nonces_.make(now, "call-1@host", "alice");
  std::string tampered = nonce;
  // Index 31 is the last digit of the hash part. The choice between 0 and 1 ensures that the digit
  // really changes.
  tampered[31] = tampered[31] == '0' ? '1' : '0';
  std::string moved_time = nonce;
  // Index 7 is the last digit of the issue time. The hash covers the time, so the altered nonce
  // must be invalid, whatever age its new time suggests.
  moved_time[7] = moved_time[7] == '0' ? '1' : '0';
  const std::string short_nonce = nonce.substr(0, 31);
  std::string upper = nonce;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    const char* nonce;
    const char* call_id;
    const char* user;
  } cases[] = {
      {"another Call-ID", nonce.c_str(), "call-2@host", "alice"},
      {"another user", nonce.c_str(), "call-1@host", "bob"},
      {"hash changed", tampered.c_str(), "call-1@host", "alice"},
      {"time changed", moved_time.c_str(), "call-1@host", "alice"},
      {"too short", short_nonce.c_str(), "call-1@host", "alice"},
      {"not hex", "zzzzzzzz000000000000000000000000", "call-1@host", "alice"},
      {"empty", "", "call-1@host", "alice"},
      {"null", nullptr, "call-1@host", "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check uses the issue time itself, so age cannot be what gets a nonce refused here.
    EXPECT_EQ(nonces_.check(c.nonce, now, c.call_id, c.user, 31), check_t::invalid);
  }
  // A nonce without any letter would be unchanged by toupper, and the check below would then prove
  // nothing.
  ASSERT_NE(upper, nonce);
  EXPECT_EQ(nonces_.check(upper.c_str(), now, "call-1@host", "alice", 31), check_t::invalid);
}

using RegistrarDigestUriTest = LiveCountersTest;

// Scheme and host match in any letter case, the user only exactly, and parameters are ignored.
// Ports compare as numbers, so 05060 equals 5060, but a uri without a port does not match one that
// spells out 5060.
TEST_F(RegistrarDigestUriTest, NamesTheRequestTarget) {
  const struct {
    const char* request;
    const char* digest;
    bool matches;
  } cases[] = {
      {"sip:example.com", "sip:example.com", true},
      {"sip:example.com", "SIP:EXAMPLE.com", true},
      {"sip:example.com;transport=tcp", "sip:example.com", true},
      {"sip:example.com", "sip:example.com;transport=udp", true},
      {"sip:alice@10.0.0.1:5080", "sip:alice@10.0.0.1:5080", true},
      {"sip:10.0.0.1:5060", "sip:10.0.0.1:05060", true},
      {"sip:example.com", "sip:other.example.com", false},
      {"sip:example.com", "sips:example.com", false},
      {"sip:alice@example.com", "sip:Alice@example.com", false},
      {"sip:alice@example.com", "sip:example.com", false},
      {"sip:example.com", "sip:example.com:5060", false},
      {"sip:example.com:5060", "sip:example.com:5062", false},
      {"sip:example.com:5060", "sip:example.com:99999", false},
      {"sip:example.com", "", false},
      {"sip:example.com", nullptr, false},
  };
  for (const auto& c : cases) {
    // Null is replaced for the trace because appending a null pointer to a std::string is
    // undefined.
    SCOPED_TRACE(std::string(c.request) + " / " + (c.digest != nullptr ? c.digest : "(null)"));
    EXPECT_EQ(sip_registrar_digest_uri_matches(SIPURI(c.request), c.digest), c.matches);
  }
}

}  // namespace
