/*
 * Checks how a CSeq value is read as a number and a method, how the setters and the increment
 * rewrite it, and how construction, assignment and cloning carry it along. Text enters through a
 * constructor and comes back through the getters, which the tests compare as std::string by way of
 * Str. The first test uses hand-written values; the last one cuts the CSeq lines out of message
 * files in a corpus folder and is skipped when that folder is absent.
 */
#include "sip_cseq.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "live_counters.h"
#include "sip_header.h"

namespace {

using CSeqTest = LiveCountersTest;

std::string Str(const PString& text) { return text.str(); }

struct read_row_t {
  // Holds __LINE__ of the row, so that a failure names the table row and not just the shared loop.
  int line;
  const char* value;
  // A number that cannot be read is also expected as 0, so 0 alone does not tell "0009"-style
  // input from bad input.
  uint32_t number;
  const char* method;
};

// Numbers too large for 32 bits stop at 4294967295 instead of wrapping. The last row is 2 to the
// power of 65, which would leave 0 in a wrapping 64-bit sum, so it also catches an overflow on the
// way to the limit.
TEST_F(CSeqTest, ReadsNumberAndMethod) {
  const read_row_t rows[] = {
      {__LINE__, "1 INVITE", 1, "INVITE"},
      {__LINE__, "4711 invite", 4711, "INVITE"},
      {__LINE__, "   3923239    OPTIONS  ", 3923239, "OPTIONS"},
      // Any linear white space separates number and method.
      {__LINE__, "1\tINVITE", 1, "INVITE"},
      {__LINE__, "2 \t BYE", 2, "BYE"},
      {__LINE__, "0009\r\n  INVITE", 9, "INVITE"},
      // Three words: no number, but the method is read.
      {__LINE__, "1 A B", 0, "A B"},
      {__LINE__, "", 0, ""},
      {__LINE__, "42", 0, ""},
      {__LINE__, "abc INVITE", 0, "INVITE"},
      {__LINE__, "4294967295 ACK", 4294967295u, "ACK"},
      {__LINE__, "12345678901 ACK", 4294967295u, "ACK"},
      {__LINE__, "36893488147419103232 REGISTER", 4294967295u, "REGISTER"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": " << row.value);
    CSeq cseq{PString(row.value)};
    EXPECT_EQ(cseq.GetNumber(), row.number);
    EXPECT_EQ(Str(cseq.GetMethod()), row.method);
  }
}

TEST_F(CSeqTest, WritersBuildAndKeepTheValue) {
  CSeq cseq;
  EXPECT_EQ(cseq.GetNumber(), 0u);
  EXPECT_EQ(Str(cseq.GetMethod()), "");
  // Setting one half of an empty value fills in the other: the number alone gives the method
  // "Unknown", and further down the method alone gives the number 0.
  cseq.SetNumber(1);
  EXPECT_EQ(Str(cseq.GetValue()), "1 Unknown");
  cseq.SetMethod("INVITE");
  EXPECT_EQ(Str(cseq.GetValue()), "1 INVITE");
  ++cseq;
  EXPECT_EQ(Str(cseq.GetValue()), "2 INVITE");
  EXPECT_EQ(Str(cseq.AsString()), "CSeq: 2 INVITE");

  CSeq bye;
  bye.SetMethod("BYE");
  EXPECT_EQ(Str(bye.GetValue()), "0 BYE");
  EXPECT_EQ(Str(CSeq("REGISTER", 7).GetValue()), "7 REGISTER");

  // The method keeps its case; white space is rewritten to one blank.
  CSeq received{PString("  4711   invite ")};
  received.SetNumber(4712);
  EXPECT_EQ(Str(received.GetValue()), "4712 invite");
  CSeq tabbed{PString("5\tOPTIONS")};
  ++tabbed;
  EXPECT_EQ(Str(tabbed.GetValue()), "6 OPTIONS");

  // The increment wraps like any uint32_t: 4294967295 plus 1 is 0, and the method stays.
  CSeq wraps{PString("4294967295 INFO")};
  ++wraps;
  EXPECT_EQ(Str(wraps.GetValue()), "0 INFO");
  EXPECT_EQ(wraps.GetNumber(), 0u);
}

TEST_F(CSeqTest, WritersLeaveAMalformedValueAlone) {
  // One, three and four words: the writers change a filled value only when it has exactly a number
  // and a method, so none of the three calls may touch these.
  for (const char* value : {"1 A B", "42", "1 2 3 4"}) {
    SCOPED_TRACE(value);
    CSeq cseq{PString(value)};
    cseq.SetNumber(9);
    cseq.SetMethod("BYE");
    ++cseq;
    EXPECT_EQ(Str(cseq.GetValue()), value);
  }
}

TEST_F(CSeqTest, ConstructionCopiesAndClones) {
  CSeq line{PString("CSeq: 314159 INVITE")};
  EXPECT_EQ(Str(line.GetName()), "CSeq");
  EXPECT_EQ(Str(line.GetValue()), "314159 INVITE");
  EXPECT_EQ(Str(line.GetClass()), "CSeq");
  EXPECT_TRUE(line.IsDescendant("SIPHeader"));

  // The clone is a plain header that a CSeq reads unchanged.
  std::unique_ptr<PObject> clone(line.Clone());
  auto* header = dynamic_cast<SIPHeader*>(clone.get());
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(Str(header->GetClass()), "SIPHeader");
  EXPECT_EQ(Str(header->GetName()), "CSeq");
  // The conversion back must find the number and method in the value text alone, since the clone
  // is only a SIPHeader.
  CSeq back(*header);
  EXPECT_EQ(back.GetNumber(), 314159u);
  EXPECT_EQ(Str(back.GetMethod()), "INVITE");

  CSeq copy(line);
  // The copy moves on to 314160 while the source has to stay at 314159, so the two may not share
  // their value.
  ++copy;
  EXPECT_EQ(line.GetNumber(), 314159u);
  CSeq assigned;
  assigned = copy;
  EXPECT_EQ(Str(assigned.AsString()), "CSeq: 314160 INVITE");
}

// The CSeq lines of the RFC 4475 messages, folded lines joined the way the
// packet reader keeps them (trimmed, inner line breaks included).
TEST_F(CSeqTest, CorpusValuesReadAsTheirNumberAndMethod) {
  const std::filesystem::path folder = std::filesystem::path(SHARED_CORPUS_DIR) / "rfc4475";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no corpus at " << folder;

  // Returns the trimmed value of the first CSeq line, or an empty string when the file cannot be
  // opened or has no such line.
  auto cseq_value = [&](const char* file) {
    std::ifstream in(folder / file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      // A line break followed by a blank or tab is a fold, so the search goes on to the next break
      // and the folded parts stay one line. The size check comes first to keep the index inside
      // the text.
      while (end != std::string::npos && end + 2 < text.size() && (text[end + 2] == ' ' || text[end + 2] == '\t'))
        end = text.find("\r\n", end + 2);
      std::string line = text.substr(start, end - start);
      // The empty line ends the headers; stopping here keeps the body out of the search.
      if (line.empty()) break;
      if (line.size() > 5 && strncasecmp(line.c_str(), "cseq", 4) == 0) {
        std::string value = line.substr(line.find(':') + 1);
        return PString(value).Trim();
      }
      start = end + 2;
    }
    return PString();
  };

  const struct {
    const char* file;
    uint32_t number;
    const char* method;
  } rows[] = {
      {"wsinv.dat", 9, "INVITE"},
      {"intmeth.dat", 139122385, "!INTERESTING-METHOD0123456789_*+`.%INDEED'~"},
      {"esc02.dat", 29344, "RE%47IST%45R"},
      {"baddn.dat", 3923239, "OPTIONS"},
      {"scalar02.dat", 4294967295u, "REGISTER"},
      {"regescrt.dat", 14398234, "REGISTER"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    PString value = cseq_value(row.file);
    // An empty value would read as number 0 and blur the cause, so a missing file or line ends the
    // test here.
    ASSERT_FALSE(value.IsEmpty());
    CSeq cseq{value};
    EXPECT_EQ(cseq.GetNumber(), row.number);
    EXPECT_EQ(Str(cseq.GetMethod()), row.method);
  }
}

}  // namespace
