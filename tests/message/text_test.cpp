/*
 * Pins down the text helpers that the SIP code shares: generated identifiers, fixed phrases,
 * quoting and escaping, byte classes, trimming and splitting, and the filters applied to text
 * before it is logged. Most tests run a table of inputs through one function and compare whole
 * results, so a row is the place to look up how an edge case behaves. Generated values can't be
 * compared with fixed text, so their length, layout and uniqueness are checked instead. The
 * Call-ID test alone keeps state across runs, in a global count that must grow with every Call-ID
 * made.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sip_text.h"

namespace {

// True for an empty text as well, so the length has to be checked separately.
bool IsLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A tag is three groups of 8 lower-case hexadecimal digits joined by "-",
// the middle group a word below 65536 printed least significant byte first.
void ExpectTagForm(const std::string& tag) {
  // A wrong length ends this helper at once, which keeps the indexes and substr calls below in
  // range.
  ASSERT_EQ(tag.size(), 26u) << tag;
  EXPECT_EQ(tag[8], '-') << tag;
  EXPECT_EQ(tag[17], '-') << tag;
  EXPECT_TRUE(IsLowerHex(tag.substr(0, 8))) << tag;
  EXPECT_TRUE(IsLowerHex(tag.substr(9, 8))) << tag;
  EXPECT_TRUE(IsLowerHex(tag.substr(18, 8))) << tag;
  // The middle group fills positions 9 to 16. A word such as 0x1234 prints as "34120000", so its
  // upper two bytes are the zeros at 13 to 16.
  EXPECT_EQ(tag.substr(13, 4), "0000") << tag;
}

TEST(GeneratorTest, TagFormAndCallerWord) {
  std::string tag = GenerateTag(0x12345678u).str();
  ExpectTagForm(tag);
  // The caller's word is the last group, least significant byte first: 0x12345678 gives 78 56 34
  // 12.
  EXPECT_EQ(tag.substr(18), "78563412");

  int object = 0;
  std::string ownerTag = GenerateTag(&object).str();
  ExpectTagForm(ownerTag);
  // A pointer counts by its low 32 bits. Only the last groups are compared, because the first
  // group changes with every tag.
  auto low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&object));
  EXPECT_EQ(ownerTag.substr(18), GenerateTag(low).str().substr(18));
}

TEST(GeneratorTest, TagsMadeInOneBurstDiffer) {
  // Thousands of tags within a few milliseconds from one caller: the
  // counter in the first word keeps them apart.
  std::set<std::string> tags;
  // The first groups are also collected alone, because the third is the same for the caller word 7
  // and the middle one may repeat within a burst.
  std::set<std::string> firstWords;
  for (int i = 0; i < 5000; ++i) {
    std::string tag = GenerateTag(7u).str();
    tags.insert(tag);
    firstWords.insert(tag.substr(0, 8));
  }
  EXPECT_EQ(tags.size(), 5000u);
  EXPECT_EQ(firstWords.size(), 5000u);
}

TEST(GeneratorTest, BranchForm) {
  for (int i = 0; i < 100; ++i) {
    std::string branch = GenerateBranch(static_cast<uint32_t>(i)).str();
    // 7 characters of prefix and 26 of tag make 33. The prefix is the magic cookie by which RFC
    // 3261 marks branches that are unique.
    ASSERT_EQ(branch.size(), 33u);
    EXPECT_EQ(branch.substr(0, 7), "z9hG4bK");
    ExpectTagForm(branch.substr(7));
  }
  int object = 0;
  // The overload for pointers must build the same form as the one for numbers.
  EXPECT_EQ(GenerateBranch(&object).GetLength(), 33);
}

TEST(GeneratorTest, GuidText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string guid = GenerateGuidText().str();
    ASSERT_EQ(guid.size(), 36u) << guid;
    for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(guid[pos], '-') << guid;
    std::string digits = guid;
    // Removing every dash must leave 32 of the 36 characters, which shows that the four dashes
    // checked above are the only ones.
    std::erase(digits, '-');
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_TRUE(IsLowerHex(digits)) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Call-IDs made by this program so far; only this test makes them.
int g_callIdsMade = 0;

TEST(GeneratorTest, CallIdCounterAndPointer) {
  // 64-bit addresses print their low 32 bits, keeping the length fixed.
  const void* owner = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x1234567890abcdefULL));
  std::string first = GenerateCallId(owner).str();
  // 36 characters of GUID, "@", 8 digits of counter, "-" and 8 digits of pointer make 54. The
  // positions used below follow from this layout.
  ASSERT_EQ(first.size(), 54u) << first;
  EXPECT_EQ(first[36], '@');
  EXPECT_EQ(first[45], '-');
  EXPECT_EQ(first.substr(46), "90ABCDEF");
  uint32_t counter = static_cast<uint32_t>(std::stoul(first.substr(37, 8), nullptr, 16));
  // The counter and the pointer use upper-case digits, unlike the GUID before the "@".
  EXPECT_EQ(first.substr(37, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The counter starts at 918273 and is incremented before use.
  EXPECT_EQ(counter, 0x000E0302u + static_cast<uint32_t>(g_callIdsMade));
  // 918274 is 0x000E0302, the first value after the increment. When gtest repeats the test in one
  // process the counter has already moved on, so the literal holds for the first run alone.
  if (g_callIdsMade == 0) {
    EXPECT_EQ(first.substr(37, 8), "000E0302");
  }
  // Has to follow each generated Call-ID, or the expected counter of a repeated run would be
  // wrong.
  ++g_callIdsMade;

  PString second;
  // The form that fills a caller's string draws on the same counter, and a null owner prints as
  // eight zeros.
  GenerateCallId(second, nullptr);
  ++g_callIdsMade;
  ASSERT_EQ(second.GetLength(), 54);
  EXPECT_EQ(second.Mid(37, 8).AsUnsigned(16), counter + 1);
  EXPECT_EQ(second.Right(9), "-00000000");
  // The GUID part is made anew for each Call-ID.
  EXPECT_NE(second.Left(36), PString(first.substr(0, 36)));
}

TEST(TextTest, ReasonPhrases) {
  struct Case {
    uint16_t code;
    const char* phrase;
  } cases[] = {
      {0, "Reason Unknown"},      {99, "Reason Unknown"},  {199, "Reason Unknown"}, {201, "Reason Unknown"},
      {700, "Reason Unknown"},    {65535, "Reason Unknown"}, {100, "Trying"},       {180, "Ringing"},
      {183, "Session Progress"},  {200, "OK"},             {202, "Accepted"},       {302, "Moved Temporarily"},
      {401, "Unauthorized"},      {407, "Proxy Authentication Required"},
      {412, "Conditional Request Failed"}, {416, "Unsupported Uri Scheme"},
      {480, "Temporarily not available"}, {481, "Call Leg/Transaction Does Not Exist"},
      {487, "Request Cancelled"}, {489, "Bad Request"},    {490, "Reason Unknown"}, {491, "Request Pending"},
      {504, "Gateway Time-out"},  {505, "SIP Version not supported"}, {603, "Decline"},
      {604, "Does not exist anywhere"}, {606, "Not Acceptable"}, {699, "Reason Unknown"},
  };
  // A code without an entry gives "Reason Unknown" even next to known ones, as 201, 490 and 699
  // show; there is no fallback to the phrase of its class.
  for (const Case& c : cases) EXPECT_EQ(GetReasonPhrase(c.code), c.phrase) << c.code;
}

TEST(TextTest, QuoteAndUnquote) {
  EXPECT_EQ(QuoteString(PString("example.com")), "\"example.com\"");
  EXPECT_EQ(QuoteString(PString("")), "\"\"");
  // Nothing inside is escaped.
  EXPECT_EQ(QuoteString(PString("a\"b\\c")), "\"a\"b\\c\"");
  // The reference to the base class selects the overload that quotes whatever an object prints.
  const PObject& printable = PString("nonce");
  EXPECT_EQ(QuoteString(printable), "\"nonce\"");

  // The argument itself is changed as well as returned, and a quote in the middle goes too, not
  // just an enclosing pair.
  PString realm("\"example.com\"");
  EXPECT_EQ(UnquoteString(realm), "example.com");
  EXPECT_EQ(realm, "example.com");
  PString middle("ab\"cd");
  EXPECT_EQ(UnquoteString(middle), "abcd");
  EXPECT_EQ(middle, "abcd");
}

TEST(TextTest, UrlEscaping) {
  struct Case {
    const char* plain;
    const char* escaped;
  } cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"$-_.!*'(),", "$-_.!*'(),"},
      {"a b", "a%20b"},
      {"abc@h;to-tag=1", "abc%40h%3Bto-tag%3D1"},
      {"%", "%25"},
      {"\xe9", "%E9"},
      {"", ""},
  };
  // Each row is read in both directions. The byte 0xE9 must give "%E9", so it has to be treated as
  // unsigned when its digits are made.
  for (const Case& c : cases) {
    EXPECT_EQ(URLEscape(c.plain), c.escaped) << c.plain;
    EXPECT_EQ(URLUnescape(c.escaped), c.plain) << c.escaped;
  }
  // Every byte survives a round trip.
  std::string all;
  // The 256 values include NUL and "%", so the round trip fails if a length is lost at the NUL or
  // "%" is left unescaped.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(URLUnescape(URLEscape(PString(all))).str(), all);
}

TEST(TextTest, UrlUnescapeLeavesBrokenSequences) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"%41", "A"},    {"%3b%3B", ";;"}, {"100%", "100%"}, {"%4", "%4"},    {"%zz1", "%zz1"},
      {"%4g", "%4g"},  {"%%41", "%A"},   {"%2541", "%41"},
  };
  // A "%" without two hexadecimal digits after it stays as it is, and reading goes on with the
  // next character: "%%41" gives "%A". Decoded text is not decoded again, so "%2541" ends as
  // "%41".
  for (const Case& c : cases) EXPECT_EQ(URLUnescape(c.text), c.result) << c.text;
  // The expected string is built with its length, so that the NUL in the middle counts.
  EXPECT_EQ(URLUnescape("a%00b"), PString("a\0b", 3));
}

TEST(TextTest, ContainsNoLetter) {
  EXPECT_TRUE(ContainsNoLetter("+4930123456"));
  EXPECT_TRUE(ContainsNoLetter(""));
  EXPECT_TRUE(ContainsNoLetter("*#-."));
  // Bytes above 0x7F are not letters here; only A to Z and a to z are.
  EXPECT_TRUE(ContainsNoLetter("\xe9\xff"));
  EXPECT_FALSE(ContainsNoLetter("1234a"));
  EXPECT_FALSE(ContainsNoLetter("Z"));
}

TEST(TextTest, SmallUtilities) {
  const uint8_t digest[16] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                              0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x90};
  // Each byte gives two digits, so 0x00 and 0x01 keep their leading zero.
  EXPECT_EQ(DigestToHex(digest), "00017f80abcdefff1020304050607090");

  // The swap functions change their argument in place and also return the new value.
  uint16_t v16 = 0x1234;
  EXPECT_EQ(SwapBytes16(v16), 0x3412);
  EXPECT_EQ(v16, 0x3412);
  uint32_t v32 = 0x12345678u;
  EXPECT_EQ(SwapBytes32(v32), 0x78563412u);
  uint64_t v64 = 0x0102030405060708ULL;
  EXPECT_EQ(SwapBytes64(v64), 0x0807060504030201ULL);
  EXPECT_EQ(v64, 0x0807060504030201ULL);

  // Lines are trimmed, blank ones dropped and all ends made CR LF, and one empty line closes the
  // block. A text of nothing but blanks gives an empty result without that closing line.
  EXPECT_EQ(NormalizeTextBlock("  Subject: a \n\n\tTo: b\r\n  \n"), "Subject: a\r\nTo: b\r\n\r\n");
  EXPECT_EQ(NormalizeTextBlock(" \n \n"), "");

  PStringArray lines;
  // A line that starts with a blank continues the one before it, so "Subject: a" and " b" become
  // one entry. A block without any header returns false and adds nothing.
  EXPECT_TRUE(SplitHeaderBlock("Subject: a\r\n b\r\nTo: c\r\n\r\n", lines));
  ASSERT_EQ(lines.GetSize(), 2);
  EXPECT_EQ(lines[0], "Subject: a b");
  EXPECT_EQ(lines[1], "To: c");
  PStringArray none;
  EXPECT_FALSE(SplitHeaderBlock("\r\n\r\n", none));
  EXPECT_EQ(none.GetSize(), 0);

  EXPECT_EQ(StripBracketedText(" Bob <sip:bob@h>\r\n"), "Bob");
  EXPECT_EQ(StripBracketedText("a<x>b<y>c"), "abc");
  // An unclosed "<" drops everything up to the end, and what remains is trimmed.
  EXPECT_EQ(StripBracketedText("open <never closed"), "open");
}

// The three white-space sets differ only in CR, LF, VT and FF; every reader
// depends on which of them a byte falls in.
TEST(TextTest, CharacterClasses) {
  struct Case {
    char c;
    bool wsp, lws, space, digit, alpha;
  } cases[] = {
      {' ', true, true, true, false, false},   {'\t', true, true, true, false, false},
      {'\r', false, true, true, false, false}, {'\n', false, true, true, false, false},
      {'\v', false, false, true, false, false}, {'\f', false, false, true, false, false},
      {'\0', false, false, false, false, false}, {'0', false, false, false, true, false},
      {'9', false, false, false, true, false}, {'a', false, false, false, false, true},
      {'Z', false, false, false, false, true}, {'@', false, false, false, false, false},
      {'[', false, false, false, false, false}, {'\xe9', false, false, false, false, false},
  };
  // "@" and "[" are the neighbours of "A" and "Z" in ASCII, so they catch a letter range that is
  // off by one.
  for (const Case& c : cases) {
    // The cast through unsigned char makes the trace show 0xE9 as 233, not as a negative number.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(IsWsp(c.c), c.wsp);
    EXPECT_EQ(IsLwsChar(c.c), c.lws);
    EXPECT_EQ(IsSpace(c.c), c.space);
    EXPECT_EQ(IsDigit(c.c), c.digit);
    EXPECT_EQ(IsAlpha(c.c), c.alpha);
    EXPECT_EQ(IsAlphanum(c.c), c.digit || c.alpha);
  }
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('A'), 10);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(ToLowerAscii('Q'), 'q');
  // Only ASCII letters change case; a byte above 0x7F comes back as it was.
  EXPECT_EQ(ToUpperAscii('\xe9'), '\xe9');
}

TEST(TextTest, TrimCompareAndCut) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  // NUL is not white space, so a view that starts with one is not trimmed.
  EXPECT_EQ(TrimSpace(std::string_view("\0a", 2)), std::string_view("\0a", 2));
  EXPECT_EQ(TrimSpace("   "), "");
  // Trimming a view agrees with PString::Trim.
  EXPECT_EQ(std::string(TrimSpace(" \v x \f")), PString(" \v x \f").Trim().str());

  // The result is the index of the first byte that is not CR, LF, tab or blank. A vertical tab
  // stops the scan, and a text of blanks alone gives its size.
  EXPECT_EQ(SkipLws(" \r\n\tx", 0), 4u);
  EXPECT_EQ(SkipLws(" \vx", 0), 1u);
  EXPECT_EQ(SkipLws("  ", 0), 2u);

  EXPECT_TRUE(EqualsNoCase("Early-Only", "early-only"));
  EXPECT_FALSE(EqualsNoCase("early-only", "early-onl"));
  // A NUL ends nothing: the bytes after it count.
  EXPECT_FALSE(EqualsNoCase(std::string_view("lr\0a", 4), std::string_view("LR\0b", 4)));
  EXPECT_FALSE(EqualsNoCase("\xc9", "\xe9"));

  using Pieces = std::vector<std::string_view>;
  // An empty text has no pieces, but otherwise n separators give n + 1 pieces, empty ones
  // included. The five ";" of the last row give six, and quotes protect nothing.
  EXPECT_EQ(SplitAtEvery("", ';'), Pieces{});
  EXPECT_EQ(SplitAtEvery("a", ';'), Pieces{"a"});
  EXPECT_EQ(SplitAtEvery(";a;;\"b;c\";", ';'), (Pieces{"", "a", "", "\"b", "c\"", ""}));
}

TEST(TextTest, LogSafeText) {
  struct row_t {
    std::string_view received;
    std::string_view printed;
  } rows[] = {
      {"a: b\r\nc: d\r\n", "a: b\r\nc: d\r\n"},  // lines stay lines
      {"a: b\nX-Evil: 1", "a: b X-Evil: 1"},
      {"a: b\rX-Evil: 1", "a: b X-Evil: 1"},
      {"\nX\r", " X "},                              // at either end
      {"\n\r", "  "},                                // LF CR is no pair
      {"a\tb\x1b[31m\x7f\x01", "a\tb [31m  "},
      {std::string_view("a\0b", 3), "a b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                  // UTF-8 untouched
  };
  for (const row_t& row : rows) {
    std::string printed;
    // The function gets the whole text and an index because a CR or LF stays only as part of a CR
    // LF pair, which depends on its neighbour. One character comes out for each that goes in.
    for (size_t i = 0; i < row.received.size(); ++i) printed += LogSafeChar(row.received, i);
    EXPECT_EQ(printed, row.printed) << row.received;
  }
}

TEST(TextTest, WildcardMatch) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"192.168.1.10", "192.168.*", true}, {"192.168.1.10", "192.168.1.?", false},
      {"192.168.1.1", "192.168.1.?", true}, {"abc", "*", true},
      {"", "*", true},                     {"", "", true},
      {"", "?", false},                    {"abc", "a*c", true},
      {"abbbc", "a*b*c", true},            {"abc", "a*d", false},
      {"ABC", "abc", false},               {"abc", "abc", true},
      {"abc", "ab", false},                {"mississippi", "*sip*", true},
      {"mississippi", "m*iss*ppi", true},   {"aaa", "a*a*a*a", false},
  };
  // The pattern must cover the whole text, with case respected. In "mississippi" the pattern
  // "*sip*" first meets "sis" and fails there, so the matcher has to go back and let the star take
  // more. "a*a*a*a" needs four letters and "aaa" has three.
  for (const Case& c : cases)
    EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.match) << c.text << " / " << c.pattern;
}

}  // namespace

namespace {

// What the logs keep of a message: every SDES key and ICE password reads
// "***", every other byte stays, lines and their ends as they were.
TEST(TextTest, TextWithoutSecrets) {
  // Holds std::string, so the result can be compared with kept directly.
  struct row_t {
    const char* name;
    std::string text, kept;
  };
  const row_t rows[] = {
      {"crypto line", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:cFYBg0CE4psqtorPHplFU/XrzVvd7IE9tUCkx1Pr\r\n",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***\r\n"},
      {"lifetime and MKI kept",
       "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:32\r\n",
       "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:***|2^20|1:32\r\n"},
      {"two keys and a session parameter",
       "a=crypto:3 AES_256_CM_HMAC_SHA1_80 inline:KEYONE|2^20|1:4;inline:KEYTWO|2^20|2:4 UNENCRYPTED_SRTCP\n",
       "a=crypto:3 AES_256_CM_HMAC_SHA1_80 inline:***|2^20|1:4;inline:***|2^20|2:4 UNENCRYPTED_SRTCP\n"},
      {"ICE password", "a=ice-ufrag:TYcZ\r\na=ice-pwd:3/JvSUQ0/8bpvmYtHQW+NZb6\r\n",
       "a=ice-ufrag:TYcZ\r\na=ice-pwd:***\r\n"},
      {"last line without its end", "v=0\r\na=ice-pwd:secret", "v=0\r\na=ice-pwd:***"},
      {"not at a line's start", "Subject: a=ice-pwd:x inline:y\r\n", "Subject: a=ice-pwd:x inline:y\r\n"},
      {"empty", "", ""},
  };
  // The mask ends where the key ends, at "|", a blank or the line end, so lifetime and MKI stay
  // readable. Both keys of one crypto line are masked, while the same words in the middle of
  // another line are left alone.
  for (const row_t& row : rows) EXPECT_EQ(TextWithoutSecrets(row.text), row.kept) << row.name;

  // A whole INVITE: only the two values change.
  const std::string invite =
      "INVITE sip:echo@127.0.0.1 SIP/2.0\r\nContent-Type: application/sdp\r\n\r\nv=0\r\nm=audio 4000 RTP/SAVP 0\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:cFYBg0CE4psqtorPHplFU/XrzVvd7IE9tUCkx1Pr\r\n"
      "a=ice-pwd:3/JvSUQ0/8bpvmYtHQW+NZb6\r\na=sendrecv\r\n";
  const std::string kept = TextWithoutSecrets(invite);
  EXPECT_EQ(kept.find("cFYBg0CE4psq"), std::string::npos);
  EXPECT_EQ(kept.find("3/JvSUQ0"), std::string::npos);
  // 70 characters take in the start line, the Content-Type header and the empty line after it.
  EXPECT_EQ(kept.substr(0, 70), invite.substr(0, 70));
  // The line after the password must survive, its own line end included.
  EXPECT_NE(kept.find("a=sendrecv\r\n"), std::string::npos);
}

}  // namespace
