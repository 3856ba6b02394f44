// Digest answers to challenges: the credentials built for each kind of
// challenge, the nonce count per session kind, the digest URI, and the retry
// that carries them.
#include <gtest/gtest.h>

#include <string>

#include "hal_digest.h"
#include "live_counters.h"
#include "session_fixture.h"
#include "sip_digest_answer.h"

namespace {

using session_test::Parse;
using session_test::Text;

std::string Param(const SIPHeaderD& header, const char* name) {
  PString value;
  if (!header.GetParameter(name, value)) return "(none)";
  return Text(value);
}

SIPMessage Request(const std::string& uri = "sip:example.org;transport=udp") {
  return Parse("REGISTER " + uri +
               " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-first\r\n"
               "From: <sip:alice@example.org>;tag=first-tag\r\n"
               "To: <sip:alice@example.org>\r\n"
               "Call-ID: digest-1\r\n"
               "CSeq: 7 REGISTER\r\n"
               "Contact: <sip:alice@10.0.0.1>\r\n"
               "Content-Length: 0\r\n\r\n");
}

sip_profile_t Profile(const char* login) {
  sip_profile_t profile;
  sip_profile_t::set_string(profile.user_name, "alice");
  sip_profile_t::set_string(profile.login, login);
  sip_profile_t::set_string(profile.password, "secret");
  return profile;
}

class DigestAnswerTest : public LiveCountersTest {};

TEST_F(DigestAnswerTest, CredentialsForEachKindOfChallenge) {
  struct row_t {
    const char* name;
    const char* challenge;
    const char* login;
    const char* request_uri;
    std::string qop, nc, algorithm, opaque, uri, username;
  };
  const row_t rows[] = {
      {"no qop, no algorithm", "Digest realm=\"r\", nonce=\"n\"", nullptr, "sip:example.org;transport=udp", "(none)",
       "(none)", "(none)", "(none)", "\"sip:example.org\"", "\"alice\""},
      {"qop list answers auth", "Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"", "", "sip:example.org",
       "auth", "00000001", "(none)", "(none)", "\"sip:example.org\"", "\"alice\""},
      {"MD5-sess echoed unquoted, opaque quoted", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess, opaque=\"o\"",
       "login-7", "sip:bob@example.org:5070", "(none)", "(none)", "MD5-sess", "\"o\"", "\"sip:bob@example.org:5070\"",
       "\"login-7\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const SIPMessage request = Request(row.request_uri);
    const sip_profile_t profile = Profile(row.login);
    const sip_digest_challenge_t challenge = sip_digest_answer_t::ReadChallenge(WWWAuthenticate(row.challenge));
    uint32_t count = 0;
    Authorization out;
    sip_digest_answer_t::BuildCredentials(profile, request, challenge, count, out);
    EXPECT_EQ(Text(out.GetScheme()), "Digest");
    EXPECT_EQ(Param(out, "username"), row.username);
    EXPECT_EQ(Param(out, "uri"), row.uri);
    EXPECT_EQ(Param(out, "qop"), row.qop);
    EXPECT_EQ(Param(out, "nc"), row.nc);
    EXPECT_EQ(Param(out, "algorithm"), row.algorithm);
    EXPECT_EQ(Param(out, "opaque"), row.opaque);
    EXPECT_EQ(count, row.qop == "(none)" ? 0u : 1u);

    // The response is the RFC 2617 value for what was sent.
    const std::string uri = row.uri.substr(1, row.uri.size() - 2);
    const std::string user = row.username.substr(1, row.username.size() - 2);
    HASHHEX ha1, ha2, expected;
    if (row.qop == "(none)") {
      DigestCalcHA1_Sess(Text(challenge.algorithm).c_str(), user.c_str(), "r", "secret", "n", "", ha1);
      DigestCalcHA2("REGISTER", uri.c_str(), ha2);
      DigestCalcResponse(ha1, "n", ha2, expected);
      EXPECT_EQ(Param(out, "cnonce"), "(none)");
    } else {
      HASHHEX cnonce;
      DigestCalcHA2("auth,auth-int", uri.c_str(), cnonce);  // from the qop text as offered
      EXPECT_EQ(Param(out, "cnonce"), "\"" + std::string(cnonce) + "\"");
      DigestCalcHA1_Sess("", user.c_str(), "r", "secret", "n", cnonce, ha1);
      DigestCalcHA2_Int("REGISTER", uri.c_str(), "auth", "", ha2);
      DigestCalcResponse_Qop(ha1, "n", "00000001", cnonce, "auth", ha2, expected);
    }
    EXPECT_EQ(Param(out, "response"), "\"" + std::string(expected) + "\"");
  }
}

TEST_F(DigestAnswerTest, RetryCarriesNewTagCSeqBranchAndCountsPerSessionKind) {
  const SIPMessage request = Request();
  const sip_profile_t profile = Profile(nullptr);
  const auto challenge = [&](const char* nonce, int code) {
    SIPMessage response;
    request.CreateResponse(response, static_cast<unsigned short>(code));
    const std::string value = std::string("Digest realm=\"r\", nonce=\"") + nonce + "\", qop=\"auth\"";
    if (code == 401)
      response.SetWWWAuthenticate(WWWAuthenticate(value.c_str()));
    else
      response.SetProxyAuthenticate(ProxyAuthenticate(value.c_str()));
    return response;
  };
  struct step_t {
    const char* nonce;
    const char* nc_restarting;  // register sessions
    const char* nc_counting;    // subscribe and call sessions
  };
  const step_t steps[] = {{"n1", "00000001", "00000001"}, {"n1", "00000002", "00000002"}, {"n2", "00000001", "00000003"}};
  sip_digest_state_t restarting;
  sip_digest_state_t counting;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.nonce);
    SIPMessage retry;
    ASSERT_TRUE(sip_digest_answer_t::MakeRetry(1, profile, request, challenge(step.nonce, 401), false, true,
                                               restarting, retry));
    Authorization credentials;
    ASSERT_TRUE(retry.GetAuthorization(credentials));
    EXPECT_EQ(Param(credentials, "nc"), step.nc_restarting);
    EXPECT_EQ(retry.GetCSeqNumber(), 8u);
    EXPECT_NE(Text(retry.GetFromTag()), "first-tag");
    Via top;
    ASSERT_TRUE(retry.GetVia(0, top));
    EXPECT_NE(Text(top.GetBranch()), "z9hG4bK-first");

    ASSERT_TRUE(sip_digest_answer_t::MakeRetry(1, profile, request, challenge(step.nonce, 407), true, false,
                                               counting, retry));
    ProxyAuthorization proxy;
    ASSERT_TRUE(retry.GetProxyAuthorization(proxy));
    EXPECT_EQ(Param(proxy, "nc"), step.nc_counting);
  }
  // No challenge of the kind answered: nothing built.
  SIPMessage untouched;
  EXPECT_FALSE(sip_digest_answer_t::MakeRetry(1, profile, request, challenge("n3", 407), false, true, restarting,
                                              untouched));
  EXPECT_FALSE(untouched.IsRequest());
}

TEST_F(DigestAnswerTest, AFoldedChallengeIsReadWhole) {
  const SIPMessage challenge = Parse(
      "SIP/2.0 401 Unauthorized\r\n"
      "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-first\r\n"
      "From: <sip:alice@example.org>;tag=first-tag\r\n"
      "To: <sip:alice@example.org>;tag=x\r\n"
      "Call-ID: digest-1\r\n"
      "CSeq: 7 REGISTER\r\n"
      "WWW-Authenticate: Digest realm=\"folded\",\r\n"
      "\tnonce=\"n-fold\", opaque=\"o\"\r\n"
      "Content-Length: 0\r\n\r\n");
  WWWAuthenticate header;
  ASSERT_TRUE(challenge.GetWWWAuthenticate(header));
  const sip_digest_challenge_t read = sip_digest_answer_t::ReadChallenge(sip_digest_answer_t::CleanUp(header));
  EXPECT_EQ(Text(read.realm), "folded");
  EXPECT_EQ(Text(read.nonce), "n-fold");
  EXPECT_EQ(Text(read.opaque), "o");
}

}  // namespace
