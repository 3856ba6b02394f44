// Digest answers to challenges: the credentials built for each kind of
// challenge, the nonce count per session kind, the digest URI, and the retry
// that carries them.
#include <gtest/gtest.h>

#include <cstring>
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

// RFC 2617 section 3.5: "Mufasa" with qop auth, nc and cnonce. The platform's
// functions give the RFC's response; an answer we build with the same
// challenge is that computation for our cnonce and count, qop "auth" chosen
// from the list offered.
TEST_F(DigestAnswerTest, Rfc2617Example) {
  HASHHEX ha1, ha2, response;
  DigestCalcHA1_Sess("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                     "0a4f113b", ha1);
  EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
  DigestCalcHA2_Int("GET", "/dir/index.html", "auth", "", ha2);
  DigestCalcResponse_Qop(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", ha2, response);
  EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");

  sip_profile_t profile;
  sip_profile_t::set_string(profile.user_name, "Mufasa");
  sip_profile_t::set_string(profile.password, "Circle Of Life");
  const SIPMessage request = Request("sip:index@host.com");
  const sip_digest_challenge_t challenge = sip_digest_answer_t::ReadChallenge(
      WWWAuthenticate("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""));
  uint32_t count = 0;
  Authorization out;
  sip_digest_answer_t::BuildCredentials(profile, request, challenge, count, out);
  const std::string cnonce = Param(out, "cnonce").substr(1, 32);
  HASHHEX expected;
  DigestCalcHA2_Int("REGISTER", "sip:index@host.com", "auth", "", ha2);
  DigestCalcResponse_Qop("939e7578ed9e3c518a452acee763bce9", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001",
                         cnonce.c_str(), "auth", ha2, expected);
  EXPECT_EQ(Text(out.AsString()),
            "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"sip:index@host.com\", response=\"" +
                std::string(expected) + "\", cnonce=\"" + cnonce +
                "\", nc=00000001, qop=auth, opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

// The quality of protection answered for each offer, and MD5-sess, whose HA1
// is MD5(MD5(user:realm:password):nonce:cnonce), composed here from the plain
// MD5 of two joined texts.
TEST_F(DigestAnswerTest, QopOffersAndMd5Sess) {
  struct row_t {
    const char* challenge;
    const char* qop;  // answered
    bool sess;
  };
  const row_t rows[] = {
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int,auth\"", "auth", false},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth, auth-int\"", "auth", false},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "auth-int", false},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5-sess", "auth", true},
  };
  const sip_profile_t profile = Profile(nullptr);
  const SIPMessage request = Request("sip:example.org");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.challenge);
    const sip_digest_challenge_t challenge = sip_digest_answer_t::ReadChallenge(ProxyAuthenticate(row.challenge));
    uint32_t count = 4;
    ProxyAuthorization out;
    sip_digest_answer_t::BuildCredentials(profile, request, challenge, count, out);
    EXPECT_EQ(Param(out, "qop"), row.qop);
    EXPECT_EQ(Param(out, "nc"), "00000005");
    EXPECT_EQ(Param(out, "algorithm"), row.sess ? "MD5-sess" : "(none)");
    const std::string cnonce = Param(out, "cnonce").substr(1, 32);
    HASHHEX ha1, ha2, expected;
    DigestCalcHA2("alice:r", "secret", ha1);
    if (row.sess) {
      HASHHEX plain;
      std::memcpy(plain, ha1, sizeof plain);
      DigestCalcHA2((std::string(plain) + ":n").c_str(), cnonce.c_str(), ha1);
    }
    DigestCalcHA2_Int("REGISTER", "sip:example.org", row.qop, "", ha2);
    DigestCalcResponse_Qop(ha1, "n", "00000005", cnonce.c_str(), row.qop, ha2, expected);
    EXPECT_EQ(Param(out, "response"), "\"" + std::string(expected) + "\"");
  }
}

// Set on a request that holds credentials already, the new ones replace them.
TEST_F(DigestAnswerTest, CredentialsReplaceEarlierOnes) {
  SIPMessage request = Request();
  const sip_profile_t profile = Profile(nullptr);
  uint32_t count = 0;
  sip_digest_answer_t::SetCredentials(profile, request, ProxyAuthenticate("Digest realm=\"r\", nonce=\"first\""),
                                      true, count);
  sip_digest_answer_t::SetCredentials(profile, request, ProxyAuthenticate("Digest realm=\"r\", nonce=\"second\""),
                                      true, count);
  const std::string printed = Text(request.AsString());
  EXPECT_EQ(printed.find("nonce=\"first\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("nonce=\"second\""), std::string::npos) << printed;
  EXPECT_EQ(printed.find("\r\nAuthorization:"), std::string::npos);
}

}  // namespace
