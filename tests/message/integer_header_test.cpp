/*
 * Pins how a header whose value starts with an integer reads, rewrites, clones and prints that
 * value. The cases build concrete headers such as Expires or SessionExpires from text or from a
 * number, act on them, and compare the stored text, the 32-bit number read from it and the limits
 * of the class. Clones go through CloneOf, which hands them back under the base type. The last
 * case takes its values from message files on disk and is skipped when their folder is missing.
 */
#include "sip_integer_header.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "live_counters.h"
#include "sip_header.h"

namespace {

using IntegerHeaderTest = LiveCountersTest;

// The caller becomes the owner of the raw pointer that Clone returns. The clone of an Expires or a
// SessionExpires reports the class SIPHeaderE, not its concrete class, so whatever a concrete
// class adds has to travel as data in the base.
std::unique_ptr<SIPHeaderE> CloneOf(const SIPHeaderE& header) {
  PObject* clone = header.Clone();
  EXPECT_NE(clone, nullptr);
  EXPECT_STREQ(clone->GetClass(), "SIPHeaderE");
  return std::unique_ptr<SIPHeaderE>(dynamic_cast<SIPHeaderE*>(clone));
}

// The number is read off the front of the text: leading blanks and a sign are accepted, reading
// stops at the first character that is no digit, and text without a leading number gives 0. Values
// outside the 32-bit range stop at its ends, so 2147483648, one past the top, reads as 2147483647
// instead of turning negative.
TEST_F(IntegerHeaderTest, GetNumberReadsTheLeadingInteger) {
  const struct {
    int line;
    const char* value;
    int32_t number;
  } rows[] = {
      {__LINE__, "3600", 3600},
      {__LINE__, "1800;refresher=uac", 1800},
      {__LINE__, "", 0},
      {__LINE__, "abc", 0},
      {__LINE__, ";x", 0},
      {__LINE__, " 42", 42},
      {__LINE__, "\t+7 ;a=1", 7},
      {__LINE__, "-5", -5},
      {__LINE__, "0068", 68},
      {__LINE__, "12abc", 12},
      {__LINE__, "2147483647", 2147483647},
      {__LINE__, "2147483648", 2147483647},
      {__LINE__, "3000000000", 2147483647},
      {__LINE__, "99999999999", 2147483647},
      {__LINE__, "10000000000000000000000000000000000000000", 2147483647},
      {__LINE__, "-2147483648", INT32_MIN},
      {__LINE__, "-99999999999;x=1", INT32_MIN},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": " << row.value);
    Expires header{PString(row.value)};
    EXPECT_EQ(header.GetNumber(), row.number);
  }
}

// Each row runs one operation on a fresh header and compares the whole text. SetNumber replaces
// the part before the first semicolon and keeps the rest, whereas the increment and the assignment
// of a number leave the bare number: 1800;refresher=uac becomes 3600;refresher=uac in the first
// case and 1801 after ++. An empty value stays empty under SetNumber and SetParameter.
TEST_F(IntegerHeaderTest, SettersRewriteTheValue) {
  enum op_t { kSetNumber, kSetParameter, kIncrement, kDecrement, kAssign };
  const struct {
    int line;
    op_t op;
    const char* value;
    const char* name;
    const char* arg;  // number or parameter value
    const char* result;
  } rows[] = {
      {__LINE__, kSetNumber, "1800;refresher=uac", "", "3600", "3600;refresher=uac"},
      {__LINE__, kSetNumber, "1800;;x=1", "", "3600", "3600;;x=1"},
      {__LINE__, kSetNumber, "", "", "3600", ""},
      {__LINE__, kSetNumber, "abc", "", "-1", "-1"},
      {__LINE__, kSetParameter, "1800;refresher=uac", "REFRESHER", "uas", "1800;refresher=uas"},
      {__LINE__, kSetParameter, "1800", "refresher", "uac", "1800"},
      {__LINE__, kSetParameter, "1800; refresher = uas", "refresher", "uac", "1800;refresher=uac"},
      {__LINE__, kSetParameter, "1800;a=1;refresher=x;refresher=y", "refresher", "z", "1800;a=1;refresher=z;refresher=y"},
      {__LINE__, kSetParameter, "1800;refresher=uac", "refresher", "", "1800;refresher"},
      {__LINE__, kSetParameter, "", "refresher", "uac", ""},
      // The number is never taken for a parameter.
      {__LINE__, kSetParameter, "a=1;b=2", "a", "9", "a=1;b=2"},
      {__LINE__, kIncrement, "1800;refresher=uac", "", "", "1801"},
      {__LINE__, kDecrement, "0", "", "", "-1"},
      // The ends of the range hold instead of wrapping.
      {__LINE__, kIncrement, "2147483647", "", "", "2147483647"},
      {__LINE__, kIncrement, "5000000000", "", "", "2147483647"},
      {__LINE__, kDecrement, "-2147483648", "", "", "-2147483648"},
      {__LINE__, kAssign, "1800;refresher=uac", "", "90", "90"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": " << row.value);
    SessionExpires header{PString(row.value)};
    const int32_t number = PString(row.arg).AsInteger();
    switch (row.op) {
      case kSetNumber: header.SetNumber(number); break;
      // The name matches in any case and the stored spelling stays, so REFRESHER changes
      // refresher. A parameter that is not there is not added, the first of two equal names is the
      // one rewritten, and an empty argument leaves the name without its equals sign.
      case kSetParameter: header.SetParameter(row.name, row.arg); break;
      case kIncrement: ++header; break;
      case kDecrement: --header; break;
      case kAssign: header = number; break;
    }
    EXPECT_EQ(header.GetValue().str(), row.result);
    EXPECT_EQ(header.GetName(), "Session-Expires");
  }
}

// A missing parameter and one without a value both give an empty text, so this call cannot tell
// 1800 from 1800;lr. Semicolons inside quotes or angle brackets do not end a value, and the quotes
// are returned with it. Of two equal names the later one is read: a=1;a=2 gives 2.
TEST_F(IntegerHeaderTest, GetParameter) {
  const struct {
    int line;
    const char* value;
    const char* name;
    const char* result;
  } rows[] = {
      {__LINE__, "1800;refresher=uac", "refresher", "uac"},
      {__LINE__, "1800;refresher=uac", "REFRESHER", "uac"},
      {__LINE__, "1800", "refresher", ""},
      {__LINE__, "1800;lr", "lr", ""},
      {__LINE__, "1800;a=1;a=2", "a", "2"},
      {__LINE__, "1800; b = \"x;y\" ;c=3", "b", "\"x;y\""},
      {__LINE__, "1800; b = \"x;y\" ;c=3", "c", "3"},
      {__LINE__, "1800;u=<sip:a;b>", "u", "<sip:a;b>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": " << row.value);
    SessionExpires header{PString(row.value)};
    EXPECT_EQ(header.GetParameter(row.name).str(), row.result);
  }

  // The setter cuts at every ";", quoted or not.
  SessionExpires quoted{PString("1800;b=\"x;y\"")};
  // The value falls into 1800, b="x and y", so the new text replaces just the middle piece and y"
  // stays behind as a piece of its own.
  quoted.SetParameter("b", "z");
  EXPECT_EQ(quoted.GetValue(), "1800;b=z;y\"");
}

// A message clones every header it is given, so the clone must carry the
// whole value: parameters and numbers past the 32-bit range included.
TEST_F(IntegerHeaderTest, CloneKeepsValueParametersAndLimits) {
  SessionExpires session{PString("1800;refresher=uac")};
  std::unique_ptr<SIPHeaderE> clone = CloneOf(session);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetName(), "Session-Expires");
  EXPECT_EQ(clone->GetValue(), "1800;refresher=uac");
  EXPECT_EQ(clone->GetParameter("refresher"), "uac");
  // The clone no longer has the concrete class that would supply these limits, so 90 and 86400
  // must have been copied along with the text.
  EXPECT_EQ(clone->GetLowerLimit(), 90);
  EXPECT_EQ(clone->GetUpperLimit(), 86400);
  EXPECT_EQ(clone->GetDefaultValue(), 90);

  const struct {
    const char* value;
    int32_t number;
  } rows[] = {
      {"3000000000", 2147483647}, {"4294967295", 2147483647}, {"99999999999", 2147483647},
      {"-5", -5},                 {"", 0},                    {"abc", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    Expires expires{PString(row.value)};
    std::unique_ptr<SIPHeaderE> copy = CloneOf(expires);
    ASSERT_NE(copy, nullptr);
    // 3000000000 and 99999999999 both read as 2147483647, so the number alone would not reveal a
    // clone rebuilt from it; the text has to match too.
    EXPECT_EQ(copy->GetValue().str(), row.value);
    EXPECT_EQ(copy->GetNumber(), row.number);
    // And once more, as a message copied twice does.
    std::unique_ptr<SIPHeaderE> again = CloneOf(*copy);
    EXPECT_EQ(again->GetValue().str(), row.value);
  }

  // Back out of the message's slot through the concrete class.
  SessionExpires out;
  out = *clone;
  EXPECT_EQ(out.AsString(), "Session-Expires: 1800;refresher=uac");
}

// Each class is built once from the number 54 and once by default. The limits describe the class
// and are not enforced: 54 lies below the lower limit of 90 for MinSE and SessionExpires and still
// prints unchanged. The default name has a column of its own because TimeStamp prints Timestamp
// when built from a number and is named TimeStamp by default.
TEST_F(IntegerHeaderTest, ConcreteClassesNamesAndLimits) {
  const struct {
    const char* cls;
    std::unique_ptr<SIPHeaderE> from_number;  // built from the number 54
    std::unique_ptr<SIPHeaderE> by_default;
    const char* line;                         // printed from the number
    const char* default_name;
    int32_t lower, upper, default_value;
  } rows[] = {
      {"Expires", std::make_unique<Expires>(54), std::make_unique<Expires>(), "Expires: 54", "Expires", 0, 86400,
       3600},
      {"MaxForwards", std::make_unique<MaxForwards>(54), std::make_unique<MaxForwards>(), "Max-Forwards: 54",
       "Max-Forwards", 0, 255, 70},
      {"MinExpires", std::make_unique<MinExpires>(54), std::make_unique<MinExpires>(), "Min-Expires: 54",
       "Min-Expires", 0, 86400, 60},
      {"MinSE", std::make_unique<MinSE>(54), std::make_unique<MinSE>(), "Min-SE: 54", "Min-SE", 90, 86400, 90},
      {"SessionExpires", std::make_unique<SessionExpires>(54), std::make_unique<SessionExpires>(),
       "Session-Expires: 54", "Session-Expires", 90, 86400, 90},
      {"TimeStamp", std::make_unique<TimeStamp>(54), std::make_unique<TimeStamp>(), "Timestamp: 54", "TimeStamp", 0,
       0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cls);
    EXPECT_STREQ(row.from_number->GetClass(), row.cls);
    EXPECT_STREQ(row.from_number->GetClass(1), "SIPHeaderE");
    EXPECT_EQ(row.from_number->AsString().str(), row.line);
    EXPECT_EQ(row.from_number->GetLowerLimit(), row.lower);
    EXPECT_EQ(row.from_number->GetUpperLimit(), row.upper);
    EXPECT_EQ(row.from_number->GetDefaultValue(), row.default_value);
    EXPECT_EQ(row.by_default->GetName().str(), row.default_name);
    EXPECT_EQ(row.by_default->GetValue(), "");
    // The default value is not a fallback for reading: an empty Expires has the default 3600 and
    // still reads as 0.
    EXPECT_EQ(row.by_default->GetNumber(), 0);
  }

  EXPECT_EQ(Expires(0).AsString(), "Expires: 0");
  EXPECT_EQ(MaxForwards(70).AsString(), "Max-Forwards: 70");
  EXPECT_EQ(Expires(-5).GetValue(), "-5");
  // No limit is applied to a received value.
  EXPECT_EQ(MaxForwards(PString("300")).GetNumber(), 300);
  EXPECT_EQ(Expires(PString("Expires: 60")).GetValue(), "60");

  // A received line keeps its name as written.
  Expires received(MimeHeader("expires", "120"));
  EXPECT_EQ(received.GetName(), "expires");
  EXPECT_EQ(received.GetUpperLimit(), 86400);
  // Setting a number on an empty header changes nothing.
  Expires empty;
  empty.SetNumber(3600);
  EXPECT_EQ(empty.AsString(), "Expires: ");
}

TEST_F(IntegerHeaderTest, ComparisonsAndAssignment) {
  Expires twenty(20);
  EXPECT_TRUE(twenty < 10);
  EXPECT_FALSE(twenty > 10);
  EXPECT_TRUE(twenty > 30);
  EXPECT_FALSE(twenty < 20);
  EXPECT_FALSE(twenty > 20);

  SessionExpires source{PString("1800;refresher=uas")};
  SIPHeaderE target("X");
  target = source;
  EXPECT_EQ(target.GetName(), "Session-Expires");
  EXPECT_EQ(target.GetValue(), "1800;refresher=uas");
  EXPECT_EQ(target.GetLowerLimit(), 90);
  // Writing to the target afterwards shows whether the two headers share their text; the source
  // must still hold 1800.
  target.SetValue(PString("7;x=1"));
  EXPECT_EQ(source.GetValue(), "1800;refresher=uas");
  EXPECT_EQ(target.GetParameter("x"), "1");
}

// The scalar values of the RFC 4475 messages: overlarge ones read as the
// largest number and keep their text through a clone.
TEST_F(IntegerHeaderTest, CorpusScalarValues) {
  const std::filesystem::path folder = std::filesystem::path(SHARED_CORPUS_DIR) / "rfc4475";
  // A missing folder skips the case, but a file missing from an existing folder does not: it reads
  // as empty and ends in the failure below.
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no corpus at " << folder;

  // Returns the trimmed value of the first header with this name, in any case. It matches whole
  // names with the colon directly behind them and does not join continuation lines or expand
  // compact letters, so the table has to name headers written on one line and in full.
  auto header_value = [&](const char* file, const char* name) {
    std::ifstream in(folder / file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream lines(text);
    const size_t length = std::strlen(name);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      if (line.size() > length && strncasecmp(line.c_str(), name, length) == 0 && line[length] == ':')
        return PString(line.substr(length + 1)).Trim();
    }
    ADD_FAILURE() << "no " << name << " in " << file;
    return PString();
  };

  const struct {
    const char* file;
    const char* name;
    int32_t number;
  } rows[] = {
      {"scalar02.dat", "Max-Forwards", 300}, {"scalar02.dat", "Expires", 2147483647},
      {"wsinv.dat", "Max-Forwards", 68},     {"zeromf.dat", "Max-Forwards", 0},
      {"intmeth.dat", "Max-Forwards", 255},  {"baddn.dat", "Max-Forwards", 70},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " " + row.name);
    const PString value = header_value(row.file, row.name);
    std::unique_ptr<SIPHeaderE> header;
    if (std::strcmp(row.name, "Expires") == 0)
      header = std::make_unique<Expires>(value);
    else
      header = std::make_unique<MaxForwards>(value);
    EXPECT_EQ(header->GetNumber(), row.number);
    std::unique_ptr<SIPHeaderE> clone = CloneOf(*header);
    EXPECT_EQ(clone->GetValue(), value);
    EXPECT_EQ(clone->GetNumber(), row.number);
  }
}

}  // namespace
