/*
 * Checks the text layer of the HAL: printf-style formatting into UTF-16, conversion between UTF-8
 * and UTF-16, bounded buffer copies, duplicated strings, comparison with null, and GUID text. Many
 * tests are tables whose rows hold an input and its expected result, run through one loop with
 * non-fatal checks, so one bad row does not hide the next. Non-ASCII input is spelled as byte or
 * code unit escapes, which keeps the exact encoding visible. The conversions are tested on their
 * own and also serve other tests, which use them to run a narrow table through the wide functions.
 */
#include "hal_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "hal_memory.h"
#include "live_counters.h"

namespace {

using TextTest = LiveCountersTest;

// Shows a UTF-16 text as code units in failure messages.
std::string units(const std::u16string& text) {
  // Printable ASCII is copied and other units become hex, so U+00E9 shows as <00E9>. The longest
  // form, <FFFF>, takes 6 characters and a zero, which fits the 8 bytes.
  std::string out;
  char unit[8];
  for (char16_t c : text) {
    std::snprintf(unit, sizeof unit, c < 0x80 && c >= 0x20 ? "%c" : "<%04X>", c);
    out += unit;
  }
  return out;
}

struct format_row_t {
  int line;
  std::u16string expected;
  std::u16string actual;
};

// __LINE__ expands where the macro is used, so a failure names its own row. hal_format runs while
// the table is being built, before the loop compares anything.
#define ROW(expected, ...) format_row_t{__LINE__, expected, hal_format(__VA_ARGS__)}

TEST_F(TextTest, FormatterGivesTheHostMeaningsOfEveryConversion) {
  static const char16_t smile[] = u"\U0001F600";
  // Has no terminating zero: "%.*S" with precision 3 must stop after the third byte and not look
  // for an end.
  const char narrow_unterminated[3] = {'a', 'b', 'c'};
  // Length prefixes narrow the argument: %hhu keeps the low 8 bits of 0x1FF, giving 255, and %hd
  // reads 0xFFFF as -1. A negative "*" width means left-aligned, so -5 pads 42 on the right.
  // Precision counts code units or bytes but keeps characters whole: in "%.2S" the letter a takes
  // one byte, the next character needs two, and only a is printed.
  const format_row_t rows[] = {
      // texts: %s wide, %S 8-bit UTF-8
      ROW(u"wide", u"%s", u"wide"),
      ROW(u"[\U0001F600]", u"[%s]", smile),
      ROW(u"caf\u00e9 \u20ac", u"%S", "caf\xc3\xa9 \xe2\x82\xac"),
      ROW(u"\U0001F600", u"%S", "\xf0\x9f\x98\x80"),
      ROW(u"a\uFFFDb", u"%S", "a\xff" "b"),
      ROW(u"(null) (null)", u"%s %S", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)),
      ROW(u"8-bit wide", u"%hs %ls", "8-bit", u"wide"),
      ROW(u"wide", u"%wS", u"wide"),
      ROW(u"      left|right     |", u"%10s|%-10s|", u"left", u"right"),
      ROW(u"abc|ab", u"%.3s|%.2S", u"abcdef", "abcdef"),
      ROW(u"abc", u"%.*S", 3, narrow_unterminated),
      ROW(u"x|", u"x%.1s|", smile),                     // a pair is not split
      ROW(u"a|", u"%.2S|", "a\xc3\xa9"),                // nor a UTF-8 sequence
      ROW(u"  (null)", u"%8s", static_cast<const char16_t*>(nullptr)),
      // characters: %c wide, %C 8-bit
      ROW(u"x \u00e9 A", u"%c %c %C", u'x', 0xE9, 'A'),
      ROW(u"\uFFFD", u"%C", 0xE9),
      ROW(u"b \u00e9", u"%hc %lc", 'b', 0xE9),
      ROW(u"   z|", u"%4c|", u'z'),
      // 32-bit integers
      ROW(u"0 -1 -2147483648 2147483647", u"%d %i %d %d", 0, -1, INT32_MIN, INT32_MAX),
      ROW(u"4294967295 7", u"%u %u", 4294967295u, 7u),
      ROW(u"   42|42   |00042|-0042", u"%5d|%-5d|%05d|%05d", 42, 42, 42, -42),
      ROW(u"+5  5 007 |", u"%+d % d %.3d %.0d|", 5, 5, 7, 0),
      ROW(u" 7|123", u"%2u|%2u", 7u, 123u),
      ROW(u"deadbeef DEADBEEF", u"%x %X", 0xdeadbeefu, 0xdeadbeefu),
      ROW(u"0000001a 000000AB 0007 12345 05", u"%08x %08X %04x %04x %02X", 0x1au, 0xABu, 0x7u, 0x12345u, 0x5u),
      ROW(u"0xff 010 10 0", u"%#x %#o %o %#x", 255u, 8u, 8u, 0u),
      ROW(u"   42|42   |", u"%*d|%*d|", 5, 42, -5, 42),
      ROW(u"-5 5 -6 6", u"%ld %lu %lld %zu", -5L, 5UL, -6LL, size_t{6}),
      ROW(u"-7 255 -1", u"%I32d %hhu %hd", -7, 0x1FF, 0xFFFF),
      // 64-bit integers
      ROW(u"-9223372036854775808 9223372036854775807", u"%I64d %I64d", INT64_MIN, INT64_MAX),
      ROW(u"18446744073709551615", u"%I64u", UINT64_MAX),
      ROW(u"0000000000001234 fedcba9876543210", u"%016I64x %016I64x", uint64_t{0x1234}, uint64_t{0xFEDCBA9876543210}),
      // %p: the low 32 bits, 8 upper-case digits
      ROW(u"9ABCDEF0 00000000", u"%p %p", reinterpret_cast<void*>(uintptr_t{0x123456789ABCDEF0}), nullptr),
      ROW(u"  0000BEEF|0000BEEF  |", u"%10p|%-10p|", reinterpret_cast<void*>(uintptr_t{0xBEEF}),
          reinterpret_cast<void*>(uintptr_t{0xBEEF})),
      // floating point
      ROW(u"1.500000 2.25 1e+06 0", u"%f %.2f %g %.0Lf", 1.5, 2.25, 1e6, 0.4L),
      // percent signs and unknown conversions
      ROW(u"100% done", u"100%% done"),
      ROW(u"100%", u"100%"),
      ROW(u"%y 5", u"%y %d", 5),
      // a line as the transport layer writes it
      ROW(u"listener UDP : get transport (UDP 10.0.0.1:5060) by key 0a00000113c40000...",
          u"listener %S : get transport (%S %S:%u) by key %016I64x...", "UDP", "UDP", "10.0.0.1", 5060u,
          uint64_t{0x0a00000113c40000}),
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.actual, row.expected) << "row at line " << row.line << ": got " << units(row.actual);
}

#undef ROW

TEST_F(TextTest, FormatterNeverWritesThroughPercentN) {
  // The conversion prints nothing and leaves target alone, yet still consumes its pointer
  // argument; otherwise %d would print part of the pointer and not 3.
  int target = 7;
  EXPECT_EQ(hal_format(u"ab%n|%d", &target, 3), u"ab|3");
  EXPECT_EQ(target, 7);
  EXPECT_EQ(hal_format(nullptr), u"");
}

TEST_F(TextTest, FormatterPrintsLongFloatsWhole) {
  // 1e100 has 101 digits before the point; with the point and three decimals that makes 105. Only
  // the ends are compared, since the nearest double is not exactly a power of ten and its later
  // digits are not all zero.
  std::u16string text = hal_format(u"%.3f", 1e100);
  EXPECT_EQ(text.size(), 105u);
  EXPECT_EQ(text.substr(0, 3), u"100");
  EXPECT_EQ(text.substr(text.size() - 4), u".000");
}

TEST_F(TextTest, WellFormedTextsSurviveTheRoundTrip) {
  // Each row is used in both directions. The rows sit on the borders of the encodings: U+0080 is
  // the first two-byte character, U+10000 the first that needs four bytes and a surrogate pair,
  // and U+10FFFF the last one.
  struct {
    const char* utf8;
    std::u16string utf16;
  } rows[] = {
      {"", u""},
      {"plain ASCII", u"plain ASCII"},
      {"\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xed\x9f\xbf\xee\x80\x80", u"\uD7FF\uE000"},  // both sides of the surrogate range
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", u"\uFFFF\U0010FFFF"},
      {"\xf0\x90\x80\x80", u"\U00010000"},
      {"a\xc2\x80z", u"a\u0080z"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(hal_utf8_to_utf16(row.utf8), row.utf16) << row.utf8;
    EXPECT_EQ(hal_utf16_to_utf8(row.utf16), row.utf8) << row.utf8;
  }
}

TEST_F(TextTest, InvalidUtf8BecomesOneReplacementPerBrokenPiece) {
  const std::u16string R = u"\uFFFD";
  // A sequence that starts well and then breaks off counts as one piece: F0 9F 98 before C3 A9
  // gives one replacement, and the next character survives. A byte that cannot follow its lead
  // does not join it: after E0 the byte 80 is not allowed, so E0, 80 and AF give three.
  struct {
    const char* utf8;
    std::u16string utf16;
  } rows[] = {
      {"\x80", R},
      {"a\xff" "b", u"a" + R + u"b"},
      {"\xc0\xaf", R + R},                       // overlong '/'
      {"\xe0\x80\xaf", R + R + R},               // overlong three-byte form
      {"\xed\xa0\x80", R + R + R},               // an encoded surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
      {"\xf5\x80", R + R},
      {"\xe2\x82", R},                           // cut at the end
      {"\xe2\x82" "A", R + u"A"},                // cut before a character
      {"\xf0\x9f\x98", R},
      {"\xf0\x9f\x98\xc3\xa9", R + u"\u00e9"},
  };
  for (const auto& row : rows) EXPECT_EQ(hal_utf8_to_utf16(row.utf8), row.utf16) << units(hal_utf8_to_utf16(row.utf8));
}

TEST_F(TextTest, LoneSurrogatesBecomeReplacementCharacters) {
  const std::string R = "\xef\xbf\xbd";
  struct {
    std::u16string utf16;
    std::string utf8;
  } rows[] = {
      {std::u16string{char16_t(0xD800)}, R},
      {std::u16string{char16_t(0xDC00)}, R},
      {std::u16string{char16_t(0xD800), u'A'}, R + "A"},
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, R + R},
      {std::u16string{u'x', char16_t(0xDBFF), char16_t(0xDFFF)}, "x\xf4\x8f\xbf\xbf"},
  };
  for (const auto& row : rows) EXPECT_EQ(hal_utf16_to_utf8(row.utf16), row.utf8);
}

TEST_F(TextTest, BufferConversionsStopAtWholeCharacters) {
  // The size argument counts the terminating zero, the returned length does not.
  char16_t wide[8];
  // "ab" and a pair need 4 units and the zero: 4 units only hold "ab".
  EXPECT_EQ(hal_mbcstowcs(wide, 4, "ab\xf0\x9f\x98\x80"), 2);
  EXPECT_EQ(std::u16string(wide), u"ab");
  // Two letters, the two units of the pair and the zero fill exactly 5.
  EXPECT_EQ(hal_mbcstowcs(wide, 5, "ab\xf0\x9f\x98\x80"), 4);
  EXPECT_EQ(std::u16string(wide), u"ab\U0001F600");
  // Without a buffer the call just measures: it returns the length needed, zero not included.
  EXPECT_EQ(hal_mbcstowcs(nullptr, 0, "ab\xf0\x9f\x98\x80"), 4);
  // An explicit source length ends the input early, here after abc.
  EXPECT_EQ(hal_mbcstowcs(wide, 8, "abcdef", 3, HAL_CP_UTF8), 3);
  EXPECT_EQ(std::u16string(wide), u"abc");
  // One unit has room for the zero alone, so the result is empty but still terminated.
  EXPECT_EQ(hal_mbcstowcs(wide, 1, "abc"), 0);
  EXPECT_EQ(wide[0], 0);
  // Puts a non-zero value there first, so the check below proves that a null source writes an
  // empty text.
  wide[0] = u'x';
  EXPECT_EQ(hal_mbcstowcs(wide, 8, nullptr), 0);
  EXPECT_EQ(wide[0], 0);

  char narrow[8];
  EXPECT_EQ(hal_wcstombcs(narrow, 4, u"a\u20ac"), 1);  // the euro sign needs 3 bytes
  EXPECT_STREQ(narrow, "a");
  EXPECT_EQ(hal_wcstombcs(narrow, 5, u"a\u20ac"), 4);
  EXPECT_STREQ(narrow, "a\xe2\x82\xac");
  EXPECT_EQ(hal_wcstombcs(nullptr, 0, u"\U0001F600!"), 5);
  // No zero follows the two units, so the length argument has to bound the read.
  const char16_t unterminated[2] = {u'h', u'i'};
  EXPECT_EQ(hal_wcstombcs(narrow, 8, unterminated, 2), 2);
  EXPECT_STREQ(narrow, "hi");

  // The host record's fields: 128 units hold at most 127 characters.
  char16_t field[128];
  // A source length of -1 means up to the terminating zero; of the 200 characters 127 fit.
  EXPECT_EQ(hal_mbcstowcs(field, 128, std::string(200, 'x').c_str(), -1, HAL_CP_UTF8), 127);
  EXPECT_EQ(hal_wcslen(field), 127u);
}

TEST_F(TextTest, CopiesUseArrayStorageAndFreeBack) {
  // Counts are compared with this starting value, so array storage that is already in use does not
  // matter.
  int64_t storage = RC_GetAllocationCount(RC_ALLOC_ARRAY_STORAGE);
  char* copy = hal_strdup("text");
  char16_t* wide = hal_wcsdup(u"wide \U0001F600");
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(wide, nullptr);
  EXPECT_STREQ(copy, "text");
  EXPECT_EQ(std::u16string(wide), u"wide \U0001F600");
  // One allocation for each copy. Both ways of freeing below must take one off the same counter.
  EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_ARRAY_STORAGE), storage + 2);
  hal_free_text(copy);
  RC_Free(wide, RC_FREE_ARRAY_STORAGE);  // the stack frees its text lists this way
  EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_ARRAY_STORAGE), storage);
  EXPECT_EQ(hal_strdup(nullptr), nullptr);
  EXPECT_EQ(hal_wcsdup(nullptr), nullptr);
  // An empty text, unlike null, yields a real copy that has to be freed.
  char* empty = hal_strdup("");
  EXPECT_STREQ(empty, "");
  hal_free_text(empty);
}

TEST_F(TextTest, NullTextDiffersFromEveryText) {
  // Null sorts before the empty text and equals only itself. The \xff row requires bytes to
  // compare as unsigned, because as a signed char it would come before a. In the wide pass that
  // byte has become U+FFFD, which also sorts after a.
  struct {
    const char* a;
    const char* b;
    int sign;
  } rows[] = {
      {nullptr, nullptr, 0}, {nullptr, "", -1}, {"", nullptr, 1},     {"abc", "abc", 0},
      {"a", "b", -1},        {"b", "a", 1},     {"ab", "abc", -1},    {"\xff", "a", 1},
  };
  // Only the sign of a comparison is checked, not its size.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& row : rows) {
    EXPECT_EQ(sign(hal_strcmp(row.a, row.b)), row.sign) << (row.a ? row.a : "null") << " / " << (row.b ? row.b : "null");
    // The strings own the wide text for the call below; null is passed on as null, since an empty
    // string would test another case.
    std::u16string a = row.a ? hal_utf8_to_utf16(row.a) : u"", b = row.b ? hal_utf8_to_utf16(row.b) : u"";
    EXPECT_EQ(sign(hal_wcscmp(row.a ? a.c_str() : nullptr, row.b ? b.c_str() : nullptr)), row.sign);
  }
}

TEST_F(TextTest, GuidTextIsTheNumbersInOrderWithoutBraces) {
  // The first three fields print as numbers, not as bytes in memory order: 0x01234567 gives
  // 01234567 on a little-endian machine too. The last eight bytes print in array order, split two
  // and six.
  const GUID g = {0x01234567, 0x89ab, 0xcdef, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
  EXPECT_EQ(hal_guid_to_string(g), u"01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(hal_guid_to_utf8(g), "01234567-89ab-cdef-fedc-ba9876543210");
  // The text has 36 characters and a zero, so 37 is the smallest size accepted and 36 is refused
  // below.
  char16_t wide[37];
  char narrow[37];
  ASSERT_TRUE(hal_guid_to_string(g, wide, 37));
  ASSERT_TRUE(hal_guid_to_string(g, narrow, 37));
  EXPECT_EQ(std::u16string(wide), hal_guid_to_string(g));
  EXPECT_STREQ(narrow, "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_FALSE(hal_guid_to_string(g, wide, 36));
  EXPECT_FALSE(hal_guid_to_string(g, static_cast<char*>(nullptr), 37));
}

TEST_F(TextTest, GuidParsingAcceptsBothCasesAndBraces) {
  const GUID expected = {0x01234567, 0x89ab, 0xcdef, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
  // Braces must come as a pair, and the length has to match exactly. Two rejected rows do have 36
  // characters but a hyphen in the wrong place, so checking the length alone would let them
  // through. A leading space is not skipped.
  struct {
    const char* text;
    bool ok;
  } rows[] = {
      {"01234567-89ab-cdef-fedc-ba9876543210", true},
      {"01234567-89AB-CDEF-FEDC-BA9876543210", true},
      {"{01234567-89ab-cdef-fedc-ba9876543210}", true},
      {"{01234567-89ab-cdef-fedc-ba9876543210", false},
      {"01234567-89ab-cdef-fedc-ba9876543210}", false},
      {"01234567-89ab-cdef-fedc-ba987654321", false},
      {"01234567-89ab-cdef-fedc-ba98765432100", false},
      {"0123456789ab-cdef-fedc-ba9876543210-", false},
      {"01234567-89ab-cdef-fedcba-9876543210", false},
      {"01234567-89ab-cdef-fedc-ba987654321g", false},
      {" 1234567-89ab-cdef-fedc-ba9876543210", false},
      {"", false},
  };
  for (const auto& row : rows) {
    // Both start at zero in every round, so fields written before a text is rejected would show in
    // the comparison below.
    GUID narrow = {}, wide = {};
    EXPECT_EQ(hal_string_to_guid(row.text, &narrow), row.ok) << row.text;
    EXPECT_EQ(hal_string_to_guid(hal_utf8_to_utf16(row.text).c_str(), &wide), row.ok) << row.text;
    EXPECT_TRUE(narrow == (row.ok ? expected : GUID{})) << row.text << " (a failed parse leaves the GUID alone)";
    EXPECT_TRUE(wide == narrow) << row.text;
  }
  GUID untouched = {};
  EXPECT_FALSE(hal_string_to_guid(static_cast<const char*>(nullptr), &untouched));
  EXPECT_FALSE(hal_string_to_guid(u"01234567-89ab-cdef-fedc-ba9876543210", nullptr));
}

TEST_F(TextTest, NewGuidsAreRandomVersion4AndRoundTrip) {
  GUID a, b;
  ASSERT_TRUE(hal_guid_create(&a));
  ASSERT_TRUE(hal_guid_create(&b));
  EXPECT_TRUE(a != b);
  std::string text = hal_guid_to_utf8(a);
  ASSERT_EQ(text.size(), 36u);
  // Index 14 opens the third group (8+1+4+1) and holds the version. Index 19 opens the fourth and
  // holds the variant, whose top bits 10 leave 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  GUID back = {};
  ASSERT_TRUE(hal_string_to_guid(text.c_str(), &back));
  EXPECT_TRUE(back == a);
  ASSERT_TRUE(hal_string_to_guid(hal_guid_to_string(b).c_str(), &back));
  EXPECT_TRUE(back == b);
  EXPECT_FALSE(hal_guid_create(nullptr));
}

}  // namespace
