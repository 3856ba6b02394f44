/*
 * Pins down the edge behaviour of PString, PCaselessString and PStringStream: splitting, reading
 * and writing numbers, searching, substrings, editing, comparing and streaming. Many tests fill a
 * local table of Row entries, and one loop then compares each result with the expected one and
 * names the failing row. Texts are often compared through str(), which keeps bytes after a NUL
 * that the plain C view would lose. The tests share no state of their own, so their order does not
 * matter.
 */
#include "ptlib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

std::vector<std::string> Tokens(const PStringArray& array) {
  std::vector<std::string> out;
  for (PINDEX i = 0; i < array.GetSize(); ++i) out.push_back(array[i].str());
  return out;
}

TEST(PStringTokenise, BothModesOverLeadingTrailingAndRepeatedSeparators) {
  struct Row {
    // A std::string with an explicit length, so rows can carry NUL bytes that a plain literal
    // would be cut at.
    std::string text;
    // Each character is a separator by itself; an empty set leaves the text in one piece.
    const char* separators;
    // True gives one token more than there are separators, so ";;" yields three empty ones, except
    // that an empty text yields none. False skips empty tokens, so ";a;;b;" yields just a and b.
    bool onePerSeparator;
    std::vector<std::string> expected;
  } rows[] = {
      {"", ";", true, {}},
      {"", ";", false, {}},
      {"abc", ";", true, {"abc"}},
      {"a;b;c", ";", true, {"a", "b", "c"}},
      {";a", ";", true, {"", "a"}},
      {"a;", ";", true, {"a", ""}},
      {"a;;b", ";", true, {"a", "", "b"}},
      {";", ";", true, {"", ""}},
      {";;", ";", true, {"", "", ""}},
      {"abc;to-tag=x;from-tag=y", ";", true, {"abc", "to-tag=x", "from-tag=y"}},
      {"a;b,c", ";,", true, {"a", "b", "c"}},
      {"a b", "", true, {"a b"}},
      {"  a  b ", " ", false, {"a", "b"}},
      {";;", ";", false, {}},
      {";a;;b;", ";", false, {"a", "b"}},
      {"a;,b", ";,", false, {"a", "b"}},
      {"one", " ", false, {"one"}},
      {std::string("a\0b;c", 5), ";", true, {std::string("a\0b", 3), "c"}},
      {std::string("x\0;", 3), ";", false, {std::string("x\0", 2)}},
  };
  for (const Row& row : rows) {
    PString text(row.text);
    EXPECT_EQ(Tokens(text.Tokenise(row.separators, row.onePerSeparator)), row.expected)
        << "text '" << row.text << "' separators '" << row.separators << "' onePerSeparator "
        << row.onePerSeparator;
  }
}

TEST(PStringTokenise, DefaultsToOneTokenPerSeparatorAndTakesAPStringOfSeparators) {
  EXPECT_EQ(Tokens(PString(";a;").Tokenise(";")), (std::vector<std::string>{"", "a", ""}));
  EXPECT_EQ(Tokens(PString("a b\tc").Tokenise(PString(" \t"))), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Tokens(PString("a;b").Tokenise(nullptr)), (std::vector<std::string>{"a;b"}));
}

TEST(PStringNumbers, AsIntegerReadsLikeStrtolClampedTo32Bits) {
  struct Row {
    // Blanks and one sign may come first, and reading stops at the first character that is no
    // digit of the base: "089" in base 8 gives 0, and "- 5" gives 0 because the sign must touch a
    // digit.
    const char* text;
    // Base 0 goes by the prefix, so "0x1A" gives 26 and "017" gives 15. In base 10 the x ends the
    // number after its 0. Bases 1 and 37 lie outside 2 to 36 and give 0.
    unsigned base;
    // A number too large stays at the limit and does not wrap: 2147483648 gives 2147483647.
    int32_t expected;
  } rows[] = {
      {"42", 10, 42},
      {"  -17x", 10, -17},
      {"\t\n +5", 10, 5},
      {"1 2", 10, 1},
      {"abc", 10, 0},
      {"", 10, 0},
      {"-", 10, 0},
      {"- 5", 10, 0},
      {"2147483647", 10, std::numeric_limits<int32_t>::max()},
      {"2147483648", 10, std::numeric_limits<int32_t>::max()},
      {"99999999999999999999999999", 10, std::numeric_limits<int32_t>::max()},
      {"-2147483648", 10, std::numeric_limits<int32_t>::min()},
      {"-2147483649", 10, std::numeric_limits<int32_t>::min()},
      {"-99999999999999999999999999", 10, std::numeric_limits<int32_t>::min()},
      {"ff", 16, 255},
      {"0x1A", 16, 26},
      {"0x", 16, 0},
      {"0x1A", 10, 0},
      {"0x1A", 0, 26},
      {"017", 0, 15},
      {"017", 10, 17},
      {"089", 8, 0},
      {"z", 36, 35},
      {"12", 1, 0},
      {"12", 37, 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(PString(row.text).AsInteger(row.base), row.expected) << "'" << row.text << "' base " << row.base;
}

TEST(PStringNumbers, AsUnsignedReadsLikeStrtoulClampedTo32Bits) {
  struct Row {
    const char* text;
    unsigned base;
    // A minus sign wraps modulo 2^32, but only while the digits themselves fit: -4294967295
    // becomes 1, whereas -4294967296 is too large and clamps to 4294967295.
    uint32_t expected;
  } rows[] = {
      {"4711", 10, 4711},
      {"  +7", 10, 7},
      {"", 10, 0},
      {"x", 10, 0},
      {"4294967295", 10, 4294967295u},
      {"4294967296", 10, 4294967295u},
      {"12345678901", 10, 4294967295u},
      {"-1", 10, 4294967295u},
      {"-5", 10, 4294967291u},
      {"-4294967295", 10, 1},
      {"-4294967296", 10, 4294967295u},
      {"ffffffff", 16, 4294967295u},
      {"0XfF", 16, 255},
  };
  for (const Row& row : rows)
    EXPECT_EQ(PString(row.text).AsUnsigned(row.base), row.expected) << "'" << row.text << "' base " << row.base;
}

TEST(PStringNumbers, SixtyFourBitFormsClampOnlyAt64Bits) {
  EXPECT_EQ(PString("4294967296").AsInt64(), 4294967296LL);
  EXPECT_EQ(PString("9223372036854775807").AsInt64(), std::numeric_limits<PInt64>::max());
  EXPECT_EQ(PString("9223372036854775808").AsInt64(), std::numeric_limits<PInt64>::max());
  EXPECT_EQ(PString("-9223372036854775808").AsInt64(), std::numeric_limits<PInt64>::min());
  EXPECT_EQ(PString("-9223372036854775809").AsInt64(), std::numeric_limits<PInt64>::min());
  EXPECT_EQ(PString("-1").AsUnsigned64(), std::numeric_limits<PUInt64>::max());
  EXPECT_EQ(PString("99999999999999999999").AsUnsigned64(), std::numeric_limits<PUInt64>::max());
  EXPECT_DOUBLE_EQ(PString(" 2.5e1x").AsReal(), 25.0);
}

TEST(PStringNumbers, ReadingStopsAtANulByte) {
  // The literal is split because \034 would otherwise be read as one octal escape. The length 5
  // makes the constructor take the bytes after the NUL, so it is AsInteger that stops there.
  EXPECT_EQ(PString("12\0" "34", 5).AsInteger(), 12);
  EXPECT_EQ(PString("\0" "7", 2).AsUnsigned(), 0u);
}

TEST(PStringNumbers, ConstructorsWriteNumbers) {
  EXPECT_EQ(PString(5), "5");
  EXPECT_EQ(PString(-12), "-12");
  EXPECT_EQ(PString(4294967295u), "4294967295");
  // The lowest value has no positive counterpart in 64 bits, so negating it before writing the
  // digits would overflow.
  EXPECT_EQ(PString(std::numeric_limits<PInt64>::min()), "-9223372036854775808");
  EXPECT_EQ(PString(PString::Signed, -5), "-5");
  EXPECT_EQ(PString(PString::Signed, 0), "0");
  EXPECT_EQ(PString(PString::Unsigned, 255, 16), "ff");
  EXPECT_EQ(PString(PString::Unsigned, -1), "4294967295");
  // Writes a sign and the magnitude, ten being 1010, and not a two's complement pattern. With
  // Unsigned, the -1 above wraps to 32 bits instead.
  EXPECT_EQ(PString(PString::Signed, -10, 2), "-1010");
  EXPECT_EQ(PString(PString::Decimal, 3.14159, 2), "3.14");
  EXPECT_EQ(PString(PString::Exponent, 1500.0, 1), "1.5e+03");
  EXPECT_EQ(PString(PString::Printf, "%s:%u", "a", 7u), "a:7");
}

// (text, what was asked, result, expected) rows: the search edges.
TEST(PStringSearch, FindEdges) {
  const PString banana("banana");
  const PString empty;
  // Needs the length, since the constructor from a plain C string would stop at the NUL.
  const PString nul("a\0b", 3);
  struct Row {
    const char* what;
    PINDEX got;
    // P_MAX_INDEX means not found. Find takes its offset as the first allowed start and treats a
    // negative one as 0. FindLast takes it as the last allowed start: "an" begins at 1 and 3 in
    // banana, so offset 2 gives 1. A negative FindLast offset, or an empty search text, finds
    // nothing.
    PINDEX expected;
  } rows[] = {
      {"Find('a')", banana.Find('a'), 1},
      {"Find('a', 2)", banana.Find('a', 2), 3},
      {"Find('a', 6)", banana.Find('a', 6), P_MAX_INDEX},
      {"Find('a', P_MAX_INDEX)", banana.Find('a', P_MAX_INDEX), P_MAX_INDEX},
      {"Find('a', -3)", banana.Find('a', -3), 1},
      {"Find('x')", banana.Find('x'), P_MAX_INDEX},
      {"Find(\"na\")", banana.Find("na"), 2},
      {"Find(\"na\", 3)", banana.Find("na", 3), 4},
      {"Find(\"nana\", 3)", banana.Find("nana", 3), P_MAX_INDEX},
      {"Find(\"\")", banana.Find(""), P_MAX_INDEX},
      {"Find(nullptr)", banana.Find(static_cast<const char*>(nullptr)), P_MAX_INDEX},
      {"Find(\"bananas\")", banana.Find("bananas"), P_MAX_INDEX},
      {"empty Find('a')", empty.Find('a'), P_MAX_INDEX},
      {"Find(PString)", banana.Find(PString("an"), 2), 3},
      {"FindLast('a')", banana.FindLast('a'), 5},
      {"FindLast('a', 4)", banana.FindLast('a', 4), 3},
      {"FindLast('a', 0)", banana.FindLast('a', 0), P_MAX_INDEX},
      {"FindLast('b', 0)", banana.FindLast('b', 0), 0},
      {"FindLast('a', -1)", banana.FindLast('a', -1), P_MAX_INDEX},
      {"FindLast(\"an\")", banana.FindLast("an"), 3},
      {"FindLast(\"an\", 2)", banana.FindLast("an", 2), 1},
      {"FindLast(\"\")", banana.FindLast(""), P_MAX_INDEX},
      {"FindOneOf(\"nb\")", banana.FindOneOf("nb"), 0},
      {"FindOneOf(\"n\", 3)", banana.FindOneOf("n", 3), 4},
      {"FindOneOf(\"xyz\")", banana.FindOneOf("xyz"), P_MAX_INDEX},
      {"FindOneOf(\"\")", banana.FindOneOf(""), P_MAX_INDEX},
      {"NUL Find('b')", nul.Find('b'), 2},
      {"NUL Find('\\0')", nul.Find('\0'), 1},
      {"NUL Find(PString(\"\\0b\"))", nul.Find(PString("\0b", 2)), 1},
      {"NUL FindLast('a')", nul.FindLast('a'), 0},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.expected) << row.what;
}

TEST(PStringSubstrings, RangesAreClippedToTheText) {
  const PString hello("hello");
  struct Row {
    const char* what;
    // Mid counts its length from the given start even when that is negative: Mid(-2, 4) covers -2
    // to 1, of which 0 and 1 exist, giving "he". The call form takes first and last index, both
    // included, so (1, 3) gives "ell" and (3, 1) nothing.
    PString got;
    const char* expected;
  } rows[] = {
      {"Left(0)", hello.Left(0), ""},
      {"Left(-1)", hello.Left(-1), ""},
      {"Left(3)", hello.Left(3), "hel"},
      {"Left(10)", hello.Left(10), "hello"},
      {"Left(P_MAX_INDEX)", hello.Left(P_MAX_INDEX), "hello"},
      {"Right(0)", hello.Right(0), ""},
      {"Right(-2)", hello.Right(-2), ""},
      {"Right(2)", hello.Right(2), "lo"},
      {"Right(10)", hello.Right(10), "hello"},
      {"Right(P_MAX_INDEX)", hello.Right(P_MAX_INDEX), "hello"},
      {"Mid(1)", hello.Mid(1), "ello"},
      {"Mid(1, 2)", hello.Mid(1, 2), "el"},
      {"Mid(2, 0)", hello.Mid(2, 0), ""},
      {"Mid(2, -1)", hello.Mid(2, -1), ""},
      {"Mid(5)", hello.Mid(5), ""},
      {"Mid(6, 2)", hello.Mid(6, 2), ""},
      {"Mid(-2, 4)", hello.Mid(-2, 4), "he"},
      {"Mid(-2, 1)", hello.Mid(-2, 1), ""},
      {"Mid(3, P_MAX_INDEX)", hello.Mid(3, P_MAX_INDEX), "lo"},
      {"Mid(P_MAX_INDEX, P_MAX_INDEX)", hello.Mid(P_MAX_INDEX, P_MAX_INDEX), ""},
      {"(1, 3)", hello(1, 3), "ell"},
      {"(3, 1)", hello(3, 1), ""},
      {"(2, 2)", hello(2, 2), "l"},
      {"(0, P_MAX_INDEX)", hello(0, P_MAX_INDEX), "hello"},
      {"(-5, 1)", hello(-5, 1), "he"},
      {"(4, 10)", hello(4, 10), "o"},
      {"(7, 9)", hello(7, 9), ""},
      {"empty Mid(0)", PString().Mid(0), ""},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got.str(), row.expected) << row.what;

  EXPECT_EQ(hello[0], 'h');
  EXPECT_EQ(hello[4], 'o');
  EXPECT_EQ(hello[5], '\0');
  // Unlike the string array, which throws on -1, a text answers with a NUL outside its range.
  EXPECT_EQ(hello[-1], '\0');
}

TEST(PStringEditing, TrimCaseAndSplicing) {
  struct Row {
    const char* what;
    // Replace goes on after the text it put in; otherwise turning b into bb would match its own
    // output without end. Splice and Delete cut lengths at the end of the text. A negative Splice
    // position becomes 0 with the length kept, so ("XY", -1, 1) on "ab" still removes the a,
    // unlike Mid.
    PString got;
    // ToUpper and ToLower change ASCII letters only, so the byte e9 stays as it is.
    const char* expected;
  } rows[] = {
      {"Trim", PString("  a b \r\n").Trim(), "a b"},
      {"LeftTrim", PString("  a b \r\n").LeftTrim(), "a b \r\n"},
      {"RightTrim", PString("  a b \r\n").RightTrim(), "  a b"},
      {"Trim of \\t\\v\\f", PString("\t\v\f x\t").Trim(), "x"},
      {"Trim of blanks only", PString(" \t\r\n ").Trim(), ""},
      {"Trim of empty", PString().Trim(), ""},
      {"ToUpper", PString("aBc-1\xe9z").ToUpper(), "ABC-1\xe9Z"},
      {"ToLower", PString("aBC-1\xc9Z").ToLower(), "abc-1\xc9z"},
      {"Replace first", PString("a-b-c").Replace("-", "+"), "a+b-c"},
      {"Replace all", PString("a-b-c").Replace("-", "+", true), "a+b+c"},
      {"Replace all growing", PString("abc").Replace("b", "bb", true), "abbc"},
      {"Replace all from offset", PString("a-b-c").Replace("-", "", true, 2), "a-bc"},
      {"Replace empty target", PString("abc").Replace("", "x", true), "abc"},
      {"Replace absent", PString("abc").Replace("z", "x"), "abc"},
      {"Replace caseless", PCaselessString("A-TAG=1").Replace("tag", "id"), "A-id=1"},
      {"Splice", PString("abcd").Splice("XY", 1, 2), "aXYd"},
      {"Splice insert", PString("abcd").Splice("XY", 2), "abXYcd"},
      {"Splice past end", PString("ab").Splice("XY", 10, 3), "abXY"},
      {"Splice negative", PString("ab").Splice("XY", -1, 1), "XYb"},
      {"Delete", PString("abcd").Delete(1, 2), "ad"},
      {"Delete past end", PString("abcd").Delete(3, 100), "abc"},
      {"Delete outside", PString("abcd").Delete(10, 1), "abcd"},
      {"Delete negative length", PString("abcd").Delete(1, -1), "abcd"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got.str(), row.expected) << row.what;
}

TEST(PStringEditing, ConcatenationAndJoining) {
  PString s("ab");
  EXPECT_EQ(s + "c", "abc");
  EXPECT_EQ(s + 'c', "abc");
  EXPECT_EQ("x" + s, "xab");
  EXPECT_EQ('x' + s, "xab");
  EXPECT_EQ(s + PString("cd"), "abcd");
  s += "c";
  s += 'd';
  s += PString("e");
  EXPECT_EQ(s, "abcde");
  struct Row {
    // The & operator puts one blank between the sides, but only when both have text.
    PString got;
    const char* expected;
  } joins[] = {
      {PString("a") & "b", "a b"},
      {PString() & "b", "b"},
      {PString("a") & "", "a"},
      {PString() & PString(), ""},
  };
  for (const Row& row : joins) EXPECT_EQ(row.got.str(), row.expected);
  PString joined("sip");
  joined &= "phone";
  EXPECT_EQ(joined, "sip phone");
}

TEST(PStringFormatting, SprintfAppendsAndPsprintfMakesANewText) {
  PString s("n=");
  s.sprintf("%d-%s", 5, "x");
  EXPECT_EQ(s, "n=5-x");
  EXPECT_EQ(psprintf("%08X", 0xABCu), "00000ABC");
  std::string long_text(1000, 'q');
  EXPECT_EQ(psprintf("<%s>", long_text.c_str()).GetLength(), 1002);
  EXPECT_EQ(psprintf("%s", "").GetLength(), 0);
}

TEST(PStringNul, NulBytesAreKeptThroughCopiesAndOperations) {
  const PString nul("a\0b", 3);
  EXPECT_EQ(nul.GetLength(), 3);
  EXPECT_EQ(std::strlen(nul), 1u) << "the C view stops at the NUL";
  PString copy = nul;
  EXPECT_EQ(copy.GetLength(), 3);
  EXPECT_TRUE(copy == nul);
  // Comparison goes by length too, although the C view of nul is also "a".
  EXPECT_FALSE(nul == "a");
  EXPECT_EQ((nul + "c").GetLength(), 4);
  EXPECT_EQ(nul.Mid(1).str(), std::string("\0b", 2));
  EXPECT_EQ(nul.ToUpper().str(), std::string("A\0B", 3));
  std::ostringstream out;
  out << nul;
  EXPECT_EQ(out.str(), std::string("a\0b", 3));
  // A null pointer or a negative length makes an empty text, whatever the other argument says.
  EXPECT_EQ(PString(nullptr, 5).GetLength(), 0);
  EXPECT_EQ(PString("abc", -1).GetLength(), 0);
  EXPECT_EQ(PString(static_cast<const char*>(nullptr)).GetLength(), 0);
}

TEST(PStringCompare, OrderingIsBytewiseUnsignedThenByLength) {
  EXPECT_TRUE(PString("a") < "b");
  EXPECT_TRUE(PString("b") > PString("a"));
  EXPECT_TRUE(PString("ab") < "abc");
  EXPECT_TRUE(PString("Z") < "a");
  // Taken as signed chars, 0x80 would be negative and sort before z.
  EXPECT_TRUE(PString("z") < "\x80") << "bytes above 127 sort after ASCII";
  EXPECT_TRUE(PString("a") <= "a");
  EXPECT_TRUE(PString("a") >= "a");
  EXPECT_EQ(PString("a").Compare(PString("b")), PObject::LessThan);
  EXPECT_EQ(PString("b").Compare(PString("a")), PObject::GreaterThan);
  EXPECT_EQ(PString("b").Compare(PString("b")), PObject::EqualTo);
  EXPECT_TRUE(PString() == static_cast<const char*>(nullptr));
  EXPECT_TRUE("abc" == PString("abc"));
  EXPECT_TRUE("abc" != PString("abd"));
}

TEST(PStringCompare, CaselessComparisons) {
  const PCaselessString name("Call-ID");
  struct Row {
    const char* what;
    // Of two string objects the left one decides about case, so PString == PCaselessString is
    // exact and the reverse is not. A bare literal on the left has no rule, so the caseless right
    // side applies.
    bool got;
    bool expected;
  } rows[] = {
      {"caseless == lower", name == "call-id", true},
      {"caseless == upper PString", name == PString("CALL-ID"), true},
      {"literal == caseless", "CALL-id" == name, true},
      {"caseless != longer", name != "call-idx", true},
      {"caseless < ", name < "CALL-IE", true},
      {"caseless >", name > "call-ia", true},
      {"PString == caseless keeps case (left operand decides)", PString("CALL-ID") == name, false},
      {"caseless == PString ignores case", name == PString("CALL-ID"), true},
      {"PString *= ignores case", PString("Via") *= "VIA", true},
      {"PString *= differs", PString("Via") *= "VIAs", false},
      {"PString == is exact", PString("Via") == "via", false},
      {"bytes above 127 are no letters", PCaselessString("\xe9") == "\xc9", false},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.expected) << row.what;

  EXPECT_EQ(name.Find("id"), 5);
  EXPECT_EQ(name.Find('I'), 5);
  EXPECT_EQ(name.FindLast("L"), 3);
  EXPECT_EQ(name.FindOneOf("D"), 6);
  EXPECT_EQ(PString("Call-ID").Find("id"), P_MAX_INDEX);
  EXPECT_EQ(PString("SIP/2.0").NumCompare("sip/", 4), PObject::LessThan);
  EXPECT_EQ(PCaselessString("SIP/2.0").NumCompare("sip/", 4), PObject::EqualTo);
  // Starts at offset 4, behind "SIP/", and the large count just means up to the end.
  EXPECT_EQ(PString("SIP/2.0").NumCompare("2.0", P_MAX_INDEX, 4), PObject::EqualTo);
  EXPECT_EQ(PString("SIP").NumCompare("SIP/", 4), PObject::LessThan);
  EXPECT_EQ(PCaselessString("abc").Compare(PString("ABD")), PObject::LessThan);
  // Texts that compare equal must hash equal, or a hash container would miss them.
  EXPECT_EQ(PCaselessString("ABC").HashFunction(), PCaselessString("abc").HashFunction());
  EXPECT_EQ(PString("Call-ID").Trim().GetClass(), std::string("PString"));
}

TEST(PStringStreamTest, WritesAppendToTheText) {
  PStringStream ss;
  ss << "a" << 5 << ' ' << PString("b");
  EXPECT_EQ(ss, "a5 b");
  EXPECT_EQ(ss.GetLength(), 4);
  // The width pads the whole text, so two blanks come before cd.
  ss << std::setw(4) << PString("cd");
  EXPECT_EQ(ss, "a5 b  cd");
  // Assignment replaces the text, and the next write must go behind the new text, not at the old
  // position.
  ss = "x";
  ss << 1;
  EXPECT_EQ(ss, "x1");
  ss << PString("\0z", 2);
  EXPECT_EQ(ss.str(), std::string("x1\0z", 4));

  PStringStream copy(ss);
  copy << "!";
  EXPECT_EQ(copy.GetLength(), 5);
  EXPECT_EQ(ss.GetLength(), 4) << "a copy has its own text";

  PStringStream seeded(PString("from:"));
  seeded << " me";
  EXPECT_EQ(seeded, "from: me");
  PString plain = seeded;
  EXPECT_EQ(plain, "from: me");
}

TEST(PStringStreamTest, ReadFromTakesOneLine) {
  // Each >> takes a whole line, drops a carriage return before the newline, and accepts a last
  // line with no newline.
  std::istringstream in("line1\r\nline2\nlast");
  PString a;
  PString b;
  PString c;
  in >> a >> b >> c;
  EXPECT_EQ(a, "line1");
  EXPECT_EQ(b, "line2");
  EXPECT_EQ(c, "last");
}

TEST(PStringAccess, BufferAndHashing) {
  PString s;
  // Asks for 20 bytes with room for the ending NUL, so the length is 19 whatever is written.
  // snprintf cannot tell the string how much it used; MakeMinimumSize then cuts it at the first
  // NUL, leaving 7 characters.
  std::snprintf(s.GetPointer(20), 20, "%s", "written");
  EXPECT_EQ(s.GetLength(), 19);
  s.MakeMinimumSize();
  EXPECT_EQ(s, "written");

  std::unordered_set<PString> set{PString("a"), PString("b")};
  EXPECT_EQ(set.count(PString("a")), 1u);
  EXPECT_EQ(set.count(PString("A")), 0u);
  EXPECT_TRUE(PString("abc").MakeUnique());
  EXPECT_TRUE(PString::Empty().IsEmpty());
}

}  // namespace
