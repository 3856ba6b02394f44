/*
 * Exercises the free functions that recognise header names, translate between full and one-letter
 * forms, compare names and split a header line into name and value. The tests are tables of input
 * and expected output, and where a function takes both PString and plain C strings the two are
 * checked side by side. SplitHeaderLine depends on the same knowledge of names: whether a colon
 * without a blank splits a line turns on whether the name before it is known.
 */
#include <gtest/gtest.h>

#include <string>

#include "sip_header_names.h"

namespace {

// The match covers the whole name apart from case: a blank before or after it, a missing letter or
// a compact form makes it unknown.
TEST(HeaderNamesTest, KnownNamesIgnoreCase) {
  struct Case {
    const char* name;
    bool known;
  } cases[] = {
      {"Call-ID", true},        {"call-id", true},  {"CALL-ID", true},      {"cAlL-iD", true},
      {"Timestamp", true},      {"TIMESTAMP", true}, {"Min-SE", true},      {"min-se", true},
      {"WWW-Authenticate", true}, {"Session-Expires", true}, {"SIP-If-Match", true}, {"Accept", true},
      {"Via", true},            {"To", true},
      {"Path", false},          {"P-Asserted-Identity", false}, {"", false},
      // Compact letters and near misses are not registry names.
      {"i", false},             {"v", false},       {"Call-I", false},      {"Call-ID ", false},
      {" To", false},           {"X-Custom", false}, {"Replaces", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsKnownHeaderName(PString(c.name)), c.known) << c.name;
    EXPECT_EQ(IsKnownHeaderName(c.name), c.known) << c.name;
  }
  // The cast picks the C string overload, which has to answer false for a null pointer.
  EXPECT_FALSE(IsKnownHeaderName(static_cast<const char*>(nullptr)));
  // A name with a NUL inside is not a known name cut short.
  EXPECT_FALSE(IsKnownHeaderName(PString("via\0x", 5)));
}

TEST(HeaderNamesTest, EveryRegistryNameIsKnownInBothCases) {
  const char* names[] = {
      "accept", "accept-encoding", "accept-language", "alert-info", "allow", "authentication-info",
      "authorization", "call-id", "call-info", "contact", "content-disposition", "content-encoding",
      "content-language", "content-length", "content-type", "cseq", "date", "error-info", "expires",
      "from", "in-reply-to", "max-forwards", "min-expires", "mime-version", "organization", "priority",
      "proxy-authenticate", "proxy-authorization", "proxy-require", "record-route", "reply-to", "require",
      "retry-after", "route", "server", "subject", "supported", "timestamp", "to", "unsupported",
      "user-agent", "via", "warning", "www-authenticate", "allow-events", "event", "refer-to",
      "subscription-state", "sip-etag", "sip-if-match", "session-expires", "min-se",
  };
  // Pins the size of the list above, so a name dropped from it by accident is noticed.
  ASSERT_EQ(std::size(names), 52u);
  for (const char* name : names) {
    EXPECT_TRUE(IsKnownHeaderName(name)) << name;
    EXPECT_TRUE(IsKnownHeaderName(PString(name).ToUpper())) << name;
  }
}

// Compact forms expand in either case: header names are case-insensitive
// (RFC 3261 section 7.3.1), and RFC 4475 messages use "V:" and "I:".
TEST(HeaderNamesTest, CompactFormsExpandInEitherCase) {
  struct Case {
    char letter;
    const char* full;
  } table[] = {
      {'a', "Accept-Contact"}, {'b', "Referred-By"}, {'c', "Content-Type"}, {'e', "Content-Encoding"},
      {'f', "From"},           {'i', "Call-ID"},     {'k', "Supported"},    {'l', "Content-Length"},
      {'m', "Contact"},        {'o', "Event"},       {'r', "Refer-To"},     {'s', "Subject"},
      {'t', "To"},             {'u', "Allow-Events"}, {'v', "Via"},
  };
  for (const Case& c : table) {
    char lower[2] = {c.letter, '\0'};
    // The sum is an int, so the cast is needed inside the braces. For 'v' it gives 'V'.
    char upper[2] = {static_cast<char>(c.letter - 'a' + 'A'), '\0'};
    EXPECT_EQ(ExpandCompactHeaderName(lower), c.full) << lower;
    EXPECT_EQ(ExpandCompactHeaderName(upper), c.full) << upper;
    // The raw variant returns a C string, so the text is compared here and not the pointer.
    EXPECT_STREQ(ExpandCompactHeaderNameRaw(lower), c.full) << lower;
    EXPECT_STREQ(ExpandCompactHeaderNameRaw(upper), c.full) << upper;
    EXPECT_TRUE(IsCompactHeaderName(upper));
    // The way back gives the lower-case letter, whatever the case of the full name.
    EXPECT_EQ(GetCompactHeaderName(c.full), PString(lower));
    EXPECT_EQ(GetCompactHeaderName(PString(c.full).ToUpper()), PString(lower));
  }
}

TEST(HeaderNamesTest, OtherNamesStayAsTheyAre) {
  // Covers the eleven letters that have no compact form, a digit, a dash and a two-letter name.
  // The byte 0xE9 is negative where char is signed, so a table indexed by the letter must not be
  // reached with it.
  const char* unchanged[] = {"", "d", "g", "h", "j", "n", "p", "q", "w", "x", "y", "z",
                             "D", "Z", "1", "-", "vv", "X-Custom", "\xe9"};
  for (const char* name : unchanged) {
    EXPECT_EQ(ExpandCompactHeaderName(name), PString(name)) << name;
    EXPECT_EQ(ExpandCompactHeaderNameRaw(name), name) << name;  // the same pointer
    EXPECT_EQ(GetCompactHeaderName(name), PString(name)) << name;
  }
  // Null passes straight through the raw variant.
  EXPECT_EQ(ExpandCompactHeaderNameRaw(nullptr), nullptr);
  // A reverse lookup keeps the case of a name it does not know.
  EXPECT_EQ(GetCompactHeaderName("X-Mixed-Case"), "X-Mixed-Case");
  // A known name without a compact form also comes back unchanged.
  EXPECT_EQ(GetCompactHeaderName("Max-Forwards"), "Max-Forwards");
}

// Both sides may be full or compact, in any case. Two different compact letters and an empty name
// do not match.
TEST(HeaderNamesTest, SameHeaderNameAcrossForms) {
  EXPECT_TRUE(IsSameHeaderName("f", "From"));
  EXPECT_TRUE(IsSameHeaderName("FROM", "F"));
  EXPECT_TRUE(IsSameHeaderName("call-id", "I"));
  EXPECT_TRUE(IsSameHeaderName("X-Foo", "x-foo"));
  EXPECT_FALSE(IsSameHeaderName("To", "From"));
  EXPECT_FALSE(IsSameHeaderName("t", "f"));
  EXPECT_FALSE(IsSameHeaderName("", "To"));
}

TEST(HeaderNamesTest, SplitHeaderLineTable) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  } cases[] = {
      {"Max-Forwards:70", "Max-Forwards", "70"},
      {"max-forwards:70", "max-forwards", "70"},
      {"sip:alice@example.com", "", "sip:alice@example.com"},
      {"sips:alice@example.com:5061;transport=tcp", "", "sips:alice@example.com:5061;transport=tcp"},
      {"X-Extension:1", "", "X-Extension:1"},
      {"X-Extension: 1", "X-Extension", "1"},
      {"Subject: Re: lunch", "Subject", "Re: lunch"},
      {"Subject:  two blanks", "Subject", " two blanks"},
      {"Content-Length   : 150", "Content-Length   ", "150"},
      {"i:abc@host", "i", "abc@host"},
      {"I:abc@host", "I", "abc@host"},
      {"m:\"Quoted\" <sip:j@example.com>", "m", "\"Quoted\" <sip:j@example.com>"},
      {"Route:", "Route", ""},
      {"Route: ", "Route", ""},
      {"To:<sip:bob@example.com>", "To", "<sip:bob@example.com>"},
      {"<sip:bob@example.com>", "", "<sip:bob@example.com>"},
      {":lone", "", ":lone"},
      {": lone", "", "lone"},
  };
  for (const Case& c : cases) {
    // Both outputs start with old text, so a row that expects an empty name proves that the name
    // was cleared and not merely left alone.
    PString name("old name");
    PString value("old value");
    SplitHeaderLine(c.line, name, value);
    EXPECT_EQ(name, c.name) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
}

// This differs from a line whose colon does not split: without any colon the caller's name
// survives and only the value is replaced.
TEST(HeaderNamesTest, SplitHeaderLineWithoutColonKeepsTheName) {
  PString name("Contact");
  PString value("old");
  SplitHeaderLine("*", name, value);
  EXPECT_EQ(name, "Contact");
  EXPECT_EQ(value, "*");

  // An empty line changes neither output, so the "*" from the call before is still there.
  SplitHeaderLine("", name, value);
  EXPECT_EQ(name, "Contact");
  EXPECT_EQ(value, "*");
}

TEST(HeaderNamesTest, SplitHeaderLineIntoItsOwnArguments) {
  PString name;
  PString value("Subject: Re: lunch");
  // The line is also the output for the value. Writing an output before both parts have been taken
  // from the line would destroy the input.
  SplitHeaderLine(value, name, value);
  EXPECT_EQ(name, "Subject");
  EXPECT_EQ(value, "Re: lunch");

  PString line("Max-Forwards:70");
  PString other;
  // Here the line is the output for the name, so the value "70" has to be saved before the name is
  // cut down.
  SplitHeaderLine(line, line, other);
  EXPECT_EQ(line, "Max-Forwards");
  EXPECT_EQ(other, "70");
}

}  // namespace
