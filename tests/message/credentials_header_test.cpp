#include "sip_credentials_header.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "live_counters.h"
#include "sip_header.h"

namespace {

using CredentialsHeaderTest = LiveCountersTest;

std::string Printed(const PObject& obj) {
  std::ostringstream out;
  obj.PrintOn(out);
  return out.str();
}

// The parameters as name "=" value, joined by "|".
std::string ParamsText(const SIPHeaderD& header) {
  std::string out;
  const PArray<MimeParam>& params = header.GetParameters();
  for (PINDEX i = 0; i < params.GetSize(); ++i) {
    if (i > 0) out += '|';
    out += params[i].GetName().str() + "=" + params[i].GetValue().str();
  }
  return out;
}

struct parse_row_t {
  int line;
  const char* value;
  const char* scheme;
  const char* params;      // ParamsText
  const char* value_text;  // GetValue, also what follows "Name: " on the line
};

// The value as the parser hands it over (from the received line) and as a
// bare text must read the same.
TEST_F(CredentialsHeaderTest, SplitsSchemeAndParameters) {
  const parse_row_t rows[] = {
      // A digest answer as a desk phone sends it: no blank after the commas.
      {__LINE__,
       "Digest username=\"1001\",realm=\"asterisk\",nonce=\"1cd0ad8c\",uri=\"sip:pbx.example.com\","
       "response=\"6629fae49393a05397450978507c4ef1\",algorithm=MD5,cnonce=\"0a4f113b\",qop=auth,nc=00000001",
       "Digest",
       "username=\"1001\"|realm=\"asterisk\"|nonce=\"1cd0ad8c\"|uri=\"sip:pbx.example.com\"|"
       "response=\"6629fae49393a05397450978507c4ef1\"|algorithm=MD5|cnonce=\"0a4f113b\"|qop=auth|nc=00000001",
       "Digest username=\"1001\", realm=\"asterisk\", nonce=\"1cd0ad8c\", uri=\"sip:pbx.example.com\", "
       "response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5, cnonce=\"0a4f113b\", qop=auth, nc=00000001"},
      // A server's challenge, with an empty quoted opaque.
      {__LINE__,
       "Digest realm=\"sip.example.net\", nonce=\"5f8e1c3a0000a7b2c1d3\", opaque=\"\", stale=FALSE, "
       "algorithm=MD5, qop=\"auth\"",
       "Digest", "realm=\"sip.example.net\"|nonce=\"5f8e1c3a0000a7b2c1d3\"|opaque=\"\"|stale=FALSE|algorithm=MD5|qop=\"auth\"",
       "Digest realm=\"sip.example.net\", nonce=\"5f8e1c3a0000a7b2c1d3\", opaque=\"\", stale=FALSE, algorithm=MD5, "
       "qop=\"auth\""},
      // Whatever the spacing, the text comes back with one blank and ", ".
      {__LINE__, "Digest   realm = \"example.com\" ,nonce=\"xyz\"  ", "Digest",
       "realm=\"example.com\"|nonce=\"xyz\"", "Digest realm=\"example.com\", nonce=\"xyz\""},
      {__LINE__, "Digest  username=\"bob\"", "Digest", "username=\"bob\"", "Digest username=\"bob\""},
      // A tab does not separate the scheme: the name keeps both words.
      {__LINE__, "Digest\tusername=\"bob\"", "", "Digest\tusername=\"bob\"", "Digest\tusername=\"bob\""},
      // Three words before the "=" are not split either.
      {__LINE__, "Digest extra username=\"bob\"", "", "Digest extra username=\"bob\"",
       "Digest extra username=\"bob\""},
      // Authentication-Info has no scheme and prints without a leading blank.
      {__LINE__, "nextnonce=\"47364c23432d2e131a5fb210812c\", qop=auth", "",
       "nextnonce=\"47364c23432d2e131a5fb210812c\"|qop=auth", "nextnonce=\"47364c23432d2e131a5fb210812c\", qop=auth"},
      // The scheme alone is a piece without "=": nothing is kept.
      {__LINE__, "Digest", "", "", ""},
      {__LINE__, "", "", "", ""},
      // Quoted commas, and a Base64 nonce ending in "=".
      {__LINE__, "Digest realm=\"A, B\", nonce=\"bm9uY2U=\", qop=\"auth,auth-int\"", "Digest",
       "realm=\"A, B\"|nonce=\"bm9uY2U=\"|qop=\"auth,auth-int\"",
       "Digest realm=\"A, B\", nonce=\"bm9uY2U=\", qop=\"auth,auth-int\""},
      {__LINE__, "Digest username=\"a\", uri=\"sip:a@b;x=1,2\", response=\"r\"", "Digest",
       "username=\"a\"|uri=\"sip:a@b;x=1,2\"|response=\"r\"",
       "Digest username=\"a\", uri=\"sip:a@b;x=1,2\", response=\"r\""},
      {__LINE__, "Digest username=\"a\", uri=<sip:a@b;x=1,2>", "Digest", "username=\"a\"|uri=<sip:a@b;x=1,2>",
       "Digest username=\"a\", uri=<sip:a@b;x=1,2>"},
      // An escaped quote inside a quoted value does not end it.
      {__LINE__, "Digest username=\"John \\\"JJ\\\", Jr\", realm=\"r\"", "Digest",
       "username=\"John \\\"JJ\\\", Jr\"|realm=\"r\"", "Digest username=\"John \\\"JJ\\\", Jr\", realm=\"r\""},
      // A folded line: the break goes, the parameters stay.
      {__LINE__, "Digest username=\"a\",\r\n realm=\"b\"", "Digest", "username=\"a\"|realm=\"b\"",
       "Digest username=\"a\", realm=\"b\""},
      // An empty item between two commas is dropped.
      {__LINE__, "Digest realm=\"r\",, nonce=\"n\",", "Digest", "realm=\"r\"|nonce=\"n\"",
       "Digest realm=\"r\", nonce=\"n\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": " << row.value);
    Authorization received(MimeHeader("Authorization", PString(row.value)));
    Authorization text{PString(row.value)};
    for (const SIPHeaderD* header : {static_cast<const SIPHeaderD*>(&received), static_cast<const SIPHeaderD*>(&text)}) {
      EXPECT_EQ(header->GetScheme().str(), row.scheme);
      EXPECT_EQ(ParamsText(*header), row.params);
      EXPECT_EQ(header->GetValue().str(), row.value_text);
      EXPECT_EQ(Printed(*header), std::string("Authorization: ") + row.value_text);
    }
  }
}

// The header's own name in front is dropped; a ": " inside a quoted value
// is not taken for one.
TEST_F(CredentialsHeaderTest, TextConstructorDropsOnlyItsOwnName) {
  WWWAuthenticate line{PString("WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"")};
  EXPECT_EQ(line.GetScheme(), "Digest");
  EXPECT_EQ(ParamsText(line), "realm=\"example.com\"|nonce=\"n1\"");

  ProxyAuthenticate colon{PString("Digest realm=\"Sales: EU\", nonce=\"n2\", algorithm=MD5")};
  EXPECT_EQ(colon.GetScheme(), "Digest");
  EXPECT_EQ(ParamsText(colon), "realm=\"Sales: EU\"|nonce=\"n2\"|algorithm=MD5");
  EXPECT_EQ(colon.AsString(), "Proxy-Authenticate: Digest realm=\"Sales: EU\", nonce=\"n2\", algorithm=MD5");

  // The printed line parses back to the same header (the sessions re-read
  // a challenge from its printed text).
  WWWAuthenticate again(line.AsString());
  EXPECT_EQ(again.AsString(), line.AsString());
}

TEST_F(CredentialsHeaderTest, GetParameterCountsMatchesByName) {
  WWWAuthenticate challenge;
  challenge.SetScheme("Digest");
  challenge.AddParameter("realm", "\"a.example\"");
  challenge.AddParameter("qop", "auth");
  challenge.AddParameter("REALM", "\"b.example\"");

  PString value;
  EXPECT_TRUE(challenge.GetParameter("Realm", value));
  EXPECT_EQ(value, "\"a.example\"");
  EXPECT_TRUE(challenge.GetParameter("realm", value, 1));
  EXPECT_EQ(value, "\"b.example\"");

  value = "kept";
  EXPECT_FALSE(challenge.GetParameter("realm", value, 2));
  EXPECT_FALSE(challenge.GetParameter("nonce", value));
  EXPECT_FALSE(challenge.GetParameter("realm", value, -1));
  EXPECT_EQ(value, "kept");
}

// A challenge built as the registrar builds it: the value text is current
// after every AddParameter, and the scheme shows once it is read again.
TEST_F(CredentialsHeaderTest, BuiltChallengePrintsSchemeAndParameters) {
  WWWAuthenticate challenge;
  EXPECT_EQ(challenge.AsString(), "WWW-Authenticate: ");
  challenge.SetScheme("Digest");
  challenge.AddParameter("realm", "\"example.com\"");
  challenge.AddParameter("nonce", "\"4bd7e4a2\"");
  challenge.AddParameter("opaque", "\"opaqueData\"");
  challenge.AddParameter("algorithm", "MD5");
  EXPECT_EQ(challenge.GetStoredValue(),
            "Digest realm=\"example.com\", nonce=\"4bd7e4a2\", opaque=\"opaqueData\", algorithm=MD5");
  EXPECT_EQ(challenge.AsString(),
            "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"4bd7e4a2\", opaque=\"opaqueData\", algorithm=MD5");

  SIPHeaderD nameless("");
  nameless.AddParameter("a", "1");
  EXPECT_EQ(Printed(nameless), ": a=1");
}

// Copies share the parameter list with their source; a clone does not.
TEST_F(CredentialsHeaderTest, CopiesShareParametersClonesDoNot) {
  Authorization source{PString("Digest username=\"alice\", realm=\"atlanta.com\"")};

  Authorization copy(source);
  SIPHeaderD assigned("X");
  assigned = source;
  EXPECT_EQ(assigned.GetName(), "Authorization");
  ProxyAuthorization other(source);  // takes the source's name with the content
  EXPECT_EQ(other.GetName(), "Authorization");

  copy.AddParameter("nonce", "\"n\"");
  EXPECT_EQ(source.GetParameters().GetSize(), 3);
  EXPECT_EQ(source.GetValue(), "Digest username=\"alice\", realm=\"atlanta.com\", nonce=\"n\"");
  EXPECT_EQ(assigned.GetParameters().GetSize(), 3);
  EXPECT_EQ(other.GetParameters().GetSize(), 3);

  // The scheme is each header's own.
  copy.SetScheme("Basic");
  EXPECT_EQ(source.GetScheme(), "Digest");

  std::unique_ptr<PObject> cloned(source.Clone());
  ASSERT_NE(cloned, nullptr);
  EXPECT_STREQ(cloned->GetClass(), "SIPHeaderD");
  auto* clone = dynamic_cast<SIPHeaderD*>(cloned.get());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetName(), "Authorization");
  EXPECT_EQ(clone->GetScheme(), "Digest");
  EXPECT_EQ(clone->GetValue(), source.GetValue());

  clone->AddParameter("response", "\"secret\"");
  clone->GetParameters()[0].SetValue("\"mallory\"");
  EXPECT_EQ(source.GetParameters().GetSize(), 3);
  PString user;
  EXPECT_TRUE(source.GetParameter("username", user));
  EXPECT_EQ(user, "\"alice\"");

  // A message hands its clone back out through the concrete class.
  Authorization out;
  out = *clone;
  EXPECT_EQ(out.GetName(), "Authorization");
  EXPECT_EQ(out.GetParameters().GetSize(), 4);
}

TEST_F(CredentialsHeaderTest, ClassInformation) {
  WWWAuthenticate header;
  EXPECT_STREQ(header.GetClass(), "WWWAuthenticate");
  EXPECT_STREQ(header.GetClass(1), "SIPHeaderD");
  EXPECT_STREQ(header.GetClass(2), "SIPHeader");
  EXPECT_STREQ(header.GetClass(3), "PObject");
  EXPECT_TRUE(header.IsDescendant("SIPHeaderD"));
  EXPECT_FALSE(header.IsDescendant("SIPHeaderB"));
  std::unique_ptr<PObject> clone(header.Clone());
  EXPECT_FALSE(clone->IsDescendant("WWWAuthenticate"));
  EXPECT_EQ(dynamic_cast<SIPHeaderD&>(*clone).GetName(), "WWW-Authenticate");
}

// RFC 4475 section 3.3.7: an Authorization of a scheme nobody knows is
// kept as it came, its scheme split off.
TEST_F(CredentialsHeaderTest, CorpusUnknownScheme) {
  const std::filesystem::path file = std::filesystem::path(SHARED_CORPUS_DIR) / "rfc4475" / "regaut01.dat";
  std::ifstream in(file, std::ios::binary);
  if (!in) GTEST_SKIP() << "no corpus at " << file;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::string value;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (strncasecmp(line.c_str(), "Authorization:", 14) == 0) value = PString(line.substr(14)).Trim().str();
  }
  ASSERT_FALSE(value.empty());

  Authorization header{PString(value)};
  EXPECT_EQ(header.GetScheme(), "NoOneKnowsThisScheme");
  EXPECT_EQ(ParamsText(header), "opaque-data=here");
  EXPECT_EQ(header.AsString(), "Authorization: NoOneKnowsThisScheme opaque-data=here");
}

}  // namespace
