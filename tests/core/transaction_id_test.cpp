// The transaction key: text forms of ids made from messages and from text.
#include "sip_transaction_id.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "live_counters.h"
#include "sip_message.h"
#include "transaction_doubles.h"

namespace {

using trn_test::parse;
using trn_test::str;

using TransactionIdTest = LiveCountersTest;

// A message with the given header lines between the start line and the end.
SIPMessage message_with(const std::string& headers) {
  return parse("INVITE sip:bob@biloxi.example.com SIP/2.0\n" + headers + "Content-Length: 0\n\n");
}

const std::string kVia = "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=";
const std::string kFrom = "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\n";
const std::string kTo = "To: Bob <sip:bob@biloxi.example.com>\n";
const std::string kCallId = "Call-ID: a84b4c76e66710\n";
const std::string kCSeq = "CSeq: 314159 INVITE\n";

TEST_F(TransactionIdTest, TextFormOfMessages) {
  struct {
    const char* what;
    std::string headers;
    const char* text;
    int32_t flag;
  } rows[] = {
      {"cookie at the start", kVia + "z9hG4bK776asdhds\n" + kFrom + kTo + kCallId + kCSeq,
       "a84b4c76e66710|z9hG4bK776asdhds|INVITE", 1},
      {"branch without cookie", kVia + "776asdhds\n" + kFrom + kTo + kCallId + kCSeq,
       "a84b4c76e66710|776asdhds|INVITE|1928301774|314159", 0},
      {"cookie mid-branch", kVia + "x1z9hG4bK2\n" + kFrom + kTo + kCallId + kCSeq, "a84b4c76e66710|x1z9hG4bK2|INVITE",
       1},
      {"upper-case cookie", kVia + "Z9HG4BK776\n" + kFrom + kTo + kCallId + kCSeq,
       "a84b4c76e66710|Z9HG4BK776|INVITE|1928301774|314159", 0},
      {"no Via", kFrom + kTo + kCallId + kCSeq, "a84b4c76e66710||INVITE|1928301774|314159", 0},
      {"no CSeq", kVia + "776asdhds\n" + kFrom + kTo + kCallId, "a84b4c76e66710|776asdhds||1928301774|0", 0},
      {"no CSeq with cookie", kVia + "z9hG4bK1\n" + kFrom + kTo + kCallId, "a84b4c76e66710|z9hG4bK1|", 1},
      {"no From tag", kVia + "776asdhds\nFrom: <sip:alice@atlanta.example.com>\n" + kTo + kCallId + kCSeq,
       "a84b4c76e66710|776asdhds|INVITE", 0},
      {"no Call-ID", kVia + "z9hG4bK9\n" + kFrom + kTo + kCSeq, "|z9hG4bK9|INVITE", 1},
      {"lower-case CSeq method", kVia + "z9hG4bK9\n" + kFrom + kTo + kCallId + "CSeq: 2 invite\n",
       "a84b4c76e66710|z9hG4bK9|INVITE", 1},
      {"second Via not read", kVia + "776a\n" + kVia + "z9hG4bKsecond\n" + kFrom + kTo + kCallId + kCSeq,
       "a84b4c76e66710|776a|INVITE|1928301774|314159", 0},
  };
  for (const auto& row : rows) {
    SIPMessage message = message_with(row.headers);
    TransactionId id(message);
    EXPECT_EQ(str(id.AsString()), row.text) << row.what;
    EXPECT_EQ(id.GetRFC3261(), row.flag) << row.what;
    EXPECT_TRUE(id.GetKind().IsEmpty()) << row.what;
    std::ostringstream printed;
    printed << id;
    EXPECT_EQ(printed.str(), row.text) << row.what;
    // Read back, the text gives itself again.
    EXPECT_EQ(str(TransactionId(id.AsString()).AsString()), row.text) << row.what;
  }
}

TEST_F(TransactionIdTest, FieldsOfAMessageWithTheCookieSkipTagAndNumber) {
  SIPMessage message = message_with(kVia + "z9hG4bK776\n" + kFrom + kTo + kCallId + kCSeq);
  TransactionId id(message);
  EXPECT_EQ(str(id.GetCallId()), "a84b4c76e66710");
  EXPECT_EQ(str(id.GetBranch()), "z9hG4bK776");
  EXPECT_EQ(str(id.GetMethod()), "INVITE");
  EXPECT_TRUE(id.GetFromTag().IsEmpty());
  EXPECT_TRUE(id.GetCSeqNumber().IsEmpty());
  id.SetKind("IST");
  EXPECT_EQ(str(id.AsString()), "IST|a84b4c76e66710|z9hG4bK776|INVITE");
}

TEST_F(TransactionIdTest, TextFormsReadBack) {
  struct {
    const char* text;
    const char* printed;
    const char* kind;
  } rows[] = {
      {"a|b|INVITE", "a|b|INVITE", ""},
      {"ICT|a|z9hG4bKx|INVITE", "ICT|a|z9hG4bKx|INVITE", "ICT"},
      {"a|b|BYE|tag|7", "a|b|BYE|tag|7", ""},
      {"NIST|a|b|OPTIONS|tag|7", "NIST|a|b|OPTIONS|tag|7", "NIST"},
      // Read from text, the flag is 0: tag and number print even with the cookie.
      {"NICT|a|z9hG4bKx|CANCEL|tag|7", "NICT|a|z9hG4bKx|CANCEL|tag|7", "NICT"},
      {"||INVITE", "||INVITE", ""},
      {"a||", "a||", ""},
      // Empty tag or number: the last two fields are left out.
      {"a|b|INVITE||7", "a|b|INVITE", ""},
      {"a|b|INVITE|tag|", "a|b|INVITE", ""},
      // 1, 2 and 7 fields assign nothing.
      {"a", "||", ""},
      {"", "||", ""},
      {"a|b", "||", ""},
      {"k|a|b|c|d|e|f", "||", ""},
      // Joined Call-ID and From tag: the ACK key.
      {"a84b4c76e667101928301774|z9hG4bK776|ACK", "a84b4c76e667101928301774|z9hG4bK776|ACK", ""},
  };
  for (const auto& row : rows) {
    TransactionId id{PString(row.text)};
    EXPECT_EQ(str(id.AsString()), row.printed) << row.text;
    EXPECT_EQ(str(id.GetKind()), row.kind) << row.text;
    EXPECT_EQ(id.GetRFC3261(), 0) << row.text;
  }
  EXPECT_TRUE(TransactionId().IsEmpty());
  EXPECT_EQ(str(TransactionId().AsString()), "||");
}

TEST_F(TransactionIdTest, FromStringKeepsWhatItDoesNotRead) {
  SIPMessage message = message_with(kVia + "z9hG4bK776\n" + kFrom + kTo + kCallId + kCSeq);

  // The flag stays while the branch keeps the cookie: tag and number stay out.
  TransactionId id(message);
  id.FromString("other|z9hG4bKnew|BYE|tag|9");
  EXPECT_EQ(id.GetRFC3261(), 1);
  EXPECT_EQ(str(id.AsString()), "other|z9hG4bKnew|BYE");
  EXPECT_EQ(str(id.GetFromTag()), "tag");

  // A branch without the cookie clears it.
  id.FromString("other|plain|BYE|tag|9");
  EXPECT_EQ(id.GetRFC3261(), 0);
  EXPECT_EQ(str(id.AsString()), "other|plain|BYE|tag|9");

  // A text of the wrong shape assigns nothing; only the flag rule applies.
  TransactionId kept(message);
  kept.SetKind("IST");
  kept.FromString("a|b");
  EXPECT_EQ(str(kept.AsString()), "IST|a84b4c76e66710|z9hG4bK776|INVITE");
  EXPECT_EQ(kept.GetRFC3261(), 1);

  // Three fields leave the kind and the legacy fields as they were.
  TransactionId legacy(PString("NIST|a|b|OPTIONS|tag|7"));
  legacy.FromString("c|d|INFO");
  EXPECT_EQ(str(legacy.AsString()), "NIST|c|d|INFO|tag|7");
}

}  // namespace
