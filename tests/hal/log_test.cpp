/*
 * Checks the log writer by writing lines to a file in a temporary folder, reading the file back
 * and comparing it with the expected text. The fixture saves the shared trace word before each
 * test and puts it back afterwards, since tests change it. Its line reader strips the time stamp
 * and thread id, which differ from run to run, so that whole files can be compared exactly. Rate
 * limiting runs on a test clock moved by hand, and rotation is judged by the files left on disk.
 */
#include "hal_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "hal_text.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "support/log_support.h"

namespace {

// The base class is set up first and torn down last, so the trace word is restored while the base
// is still in force.
class LogTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    saved_flags_ = hal_get_trace_flags();
  }
  void TearDown() override {
    hal_set_trace_flags(saved_flags_);
    LiveCountersTest::TearDown();
  }

  // The text of each line after its stamp and thread id.
  std::vector<std::string> bodies(const std::string& path) {
    // A line without this stamp belongs to the record before it, such as a dump row or the second
    // line of a message. It comes back marked "(continued) ", so a test can tell a new record from
    // the rest of an old one.
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \d+ )");
    std::vector<std::string> out;
    for (const auto& line : read_lines(path)) {
      std::smatch m;
      if (std::regex_search(line, m, stamp))
        out.push_back(m.suffix());
      else
        out.push_back("(continued) " + line);
    }
    return out;
  }

  // A member, so it outlives the log objects that are local to a test body.
  temp_folder_t folder_;
  uint32_t saved_flags_ = 0;
};

TEST_F(LogTest, EachLevelWritesOneStampedLineWithItsMarkerAndTag) {
  const std::string logs = folder_.path() + "/host/sip";  // made on demand
  log_utf8_t log;
  ASSERT_TRUE(log.create(logs.c_str(), "ua"));
  EXPECT_EQ(log.path(), logs + "/ua.log");
  hal_set_trace_flags(0);  // the plain members write whatever the trace word

  // In these formats %S takes a char string and %s a char16_t string.
  log.log(u"net-man", u"binding %S:%u", "127.0.0.1", 5060u);
  log.log_event(u"sip-srv", u"event %d", 103);
  log.log_warning(u"net-tcp", u"listener %S : Packet(len:%d) less than 4 bytes!", "UDP", 3);
  log.log_error(u"STACK", u"%s", u"failed");
  // A null tag drops the brackets too, giving "INF no tag" and not "INF [] no tag".
  log.log(nullptr, u"no tag");

  EXPECT_EQ(bodies(log.path()), (std::vector<std::string>{
                                    "INF [net-man] binding 127.0.0.1:5060",
                                    "EVT [sip-srv] event 103",
                                    "WRN [net-tcp] listener UDP : Packet(len:3) less than 4 bytes!",
                                    "ERR [STACK] failed",
                                    "INF no tag",
                                }));
}

TEST_F(LogTest, FileIsUtf8WhateverTheTextsHeld) {
  log_utf8_t log(folder_.path().c_str(), "trn");
  ASSERT_TRUE(log.is_open());
  // A high surrogate with no low one behind it has no UTF-8 form, so the file gets U+FFFD, the
  // bytes ef bf bd, in its place. The proper pair for U+1F600 must come out as one four-byte
  // sequence.
  const char16_t lone[] = {u'[', char16_t(0xD800), u']', 0};
  log.log(u"caf\u00e9", u"%s|%S|%s", u"\u00e9\U0001F600", "\xe2\x82\xac", lone);
  EXPECT_EQ(bodies(log.path()),
            std::vector<std::string>{"INF [caf\xc3\xa9] \xc3\xa9\xf0\x9f\x98\x80|\xe2\x82\xac|[\xef\xbf\xbd]"});
}

TEST_F(LogTest, TextThatEndsItsLineGetsNoSecondNewline) {
  log_utf8_t log(folder_.path().c_str(), "trn");
  // The closing line end comes in with the last argument, not with the format, so it can only be
  // seen in the finished text.
  log.log(u"RECV", u"%S %d Bytes FROM %S\r\n%S", "UDP", 4, "1.2.3.4:5060", "KEEP\r\n");
  log.log(u"gate", u"\t\tid              : %s\n", u"01234567-89ab-cdef-fedc-ba9876543210");
  log.log(u"x", u"last");
  const std::string text = read_file(log.path());
  // The 2 behind the line end is the first digit of the next record's year: the match shows that
  // no blank line lies between the two.
  EXPECT_NE(text.find("INF [RECV] UDP 4 Bytes FROM 1.2.3.4:5060\r\nKEEP\r\n2"), std::string::npos) << text;
  EXPECT_NE(text.find("[gate] \t\tid              : 01234567-89ab-cdef-fedc-ba9876543210\n2"), std::string::npos);
  // "INF [x] last" is 12 characters, and the 13th is the newline the log adds because this text
  // brought none.
  EXPECT_EQ(text.substr(text.size() - 13), "INF [x] last\n");
}

TEST_F(LogTest, LogWithoutFileWritesNothing) {
  log_utf8_t unopened;
  EXPECT_FALSE(unopened.is_open());
  unopened.log(u"t", u"%S", "dropped");
  unopened.log_error_message(u"t", EINVAL, u"dropped");
  unopened.log_binary(u"t", u"dropped", "abc", 3);
  EXPECT_EQ(unopened.path(), "");

  log_utf8_t log;
  // Each of these names either nothing or something other than a file directly inside the folder.
  for (const char* bad : {"", "a/b", ".", ".."}) EXPECT_FALSE(log.create(folder_.path().c_str(), bad)) << bad;
  EXPECT_FALSE(log.create(nullptr, "ua"));
  EXPECT_FALSE(log.create("", "ua"));
  const std::string plain_file = folder_.path() + "/not-a-folder";
  // The unnamed stream is closed at the end of this statement, so the file is on disk before
  // create() is asked to use it as a folder.
  std::ofstream(plain_file) << "x";
  EXPECT_FALSE(log.create(plain_file.c_str(), "ua"));
  log.log(u"t", u"dropped");
  EXPECT_FALSE(file_exists(plain_file + "/ua.log"));
}

TEST_F(LogTest, ReopeningAppendsAndClosingStops) {
  const std::string path = folder_.path() + "/ua.log";
  {
    log_utf8_t log(folder_.path().c_str(), "ua");
    log.log(u"t", u"one");
    log.close();
    EXPECT_FALSE(log.is_open());
    // This line is lost, not held back for the next create().
    log.log(u"t", u"after close");
    ASSERT_TRUE(log.create(folder_.path().c_str(), "ua"));
    log.log(u"t", u"two");
  }
  log_utf8_t wide;
  // The char16_t form of create() must reach the same file as the char form, so "three" lands
  // behind the first two lines.
  ASSERT_TRUE(wide.create(hal_utf8_to_utf16(folder_.path()).c_str(), u"ua"));
  wide.log(u"t", u"three");
  EXPECT_EQ(bodies(path), (std::vector<std::string>{"INF [t] one", "INF [t] two", "INF [t] three"}));
}

TEST_F(LogTest, ErrorMessageAddsTheCodeAndItsSystemText) {
  log_utf8_t log(folder_.path().c_str(), "ua");
  log.log_error_message(u"net", ENOENT, u"opening transport socket failed");
  // The format ends in a newline, yet the code and system text must stand before that line end;
  // put after it, they would form a line of their own.
  log.log_error_message(u"sip-srv", EADDRINUSE, u"public : tcp listener failed : %S\n", "bind");
  // strerror() may reuse its buffer, so each text is copied into a string before the next call.
  const std::string enoent = std::strerror(ENOENT), inuse = std::strerror(EADDRINUSE);
  EXPECT_EQ(bodies(log.path()),
            (std::vector<std::string>{
                "ERR [net] opening transport socket failed (error " + std::to_string(ENOENT) + ": " + enoent + ")",
                "ERR [sip-srv] public : tcp listener failed : bind (error " + std::to_string(EADDRINUSE) + ": " +
                    inuse + ")",
            }));
}

TEST_F(LogTest, BinaryDumpShowsOffsetsHexAndPrintableBytes) {
  log_utf8_t log(folder_.path().c_str(), "trn");
  const char data[] = "INVITE sip:a SIP/2.0";
  log.log_binary(u"trn", u"RECV", data, 20);
  // The first three bytes are not printable and show as dots in the text column; only the last
  // shows as itself.
  const unsigned char odd[] = {0x00, 0x7f, 0xff, 'A'};
  log.log_binary(u"trn", u"frame", odd, sizeof odd);
  // A null pointer counts as no data whatever the length says: the heading reports 0 bytes, not 5,
  // and no rows follow.
  log.log_binary(u"trn", u"nothing", nullptr, 5);
  // Missing bytes are padded with three blanks each so that the text column stays in line. Row
  // 0010 holds 4 of 16 bytes: 4*3 blanks finish the first group of eight, one blank parts the
  // groups, and 8*3 stand for the second.
  const std::string gap8 = std::string(8 * 3, ' ');
  EXPECT_EQ(bodies(log.path()),
            (std::vector<std::string>{
                "BIN [trn] RECV (20 bytes)",
                "(continued)   0000  49 4e 56 49 54 45 20 73  69 70 3a 61 20 53 49 50  INVITE sip:a SIP",
                "(continued)   0010  2f 32 2e 30 " + std::string(4 * 3, ' ') + " " + gap8 + " /2.0",
                "BIN [trn] frame (4 bytes)",
                "(continued)   0000  00 7f ff 41 " + std::string(4 * 3, ' ') + " " + gap8 + " ...A",
                "BIN [trn] nothing (0 bytes)",
            }));
}

TEST_F(LogTest, TraceLinesNeedEveryBitOfTheirMask) {
  log_utf8_t log(folder_.path().c_str(), "ua");
  int evaluated = 0;
  // Counts how often the argument is worked out, to show that a line held back by HAL_LOG_IF costs
  // nothing, not even its arguments.
  auto costly = [&] {
    ++evaluated;
    return "argument";
  };

  hal_set_trace_flags(HAL_TRACE_TRANSPORT);
  EXPECT_EQ(hal_get_trace_flags(), 0x8u);
  EXPECT_TRUE(hal_trace(0x8));
  // 0x808 asks for 0x800 and 0x8 together and only 0x8 is set. A mask of 0 asks for no bit, so it
  // holds.
  EXPECT_FALSE(hal_trace(0x808));
  EXPECT_TRUE(hal_trace(0));
  log.trace(0x808, u"net-tcp", u"warning needs 0x800 too");
  log.trace(0x8, u"net-tcp", u"transport line");
  HAL_LOG_IF(0x10000020, log.log(u"RECV", u"%S", costly()));
  EXPECT_EQ(evaluated, 0);

  // The sum of 0x10000000, 0x800, 0x20 and 0x8, which covers both masks that failed above, 0x808
  // and 0x10000020.
  hal_set_trace_flags(0x10000828);
  log.trace(0x808, u"net-tcp", u"now written");
  HAL_LOG_IF(HAL_TRACE_REFUSED | HAL_TRACE_PACKETS, log.log(u"RECV", u"%S", costly()));
  EXPECT_EQ(evaluated, 1);

  EXPECT_EQ(bodies(log.path()), (std::vector<std::string>{"INF [net-tcp] transport line",
                                                          "INF [net-tcp] now written", "INF [RECV] argument"}));
}

// A flood of one refusal: its first line in each second, then, with the
// first line of the next second, one line that counts the rest. Another
// format keeps its own count. The clock starts just before the tick wraps.
TEST_F(LogTest, LimitedWarningsWriteOneLinePerFormatAndSecondAndCountTheRest) {
  static const char16_t* const BANNED = u"listener %S : PACKET NOT PROCESSED -- ADDRESS %S BANNED!";
  static const char16_t* const DIGEST = u"%S : authorization token did not match\n\t\t-> send 401";
  // 1024 ms short of the 32-bit wrap, so the tick passes zero 24 ms into the second round. A plain
  // comparison of tick values would go wrong there.
  hal::test_clock::enable(0xFFFFFC00u);
  log_utf8_t log;
  ASSERT_TRUE(log.create(folder_.path().c_str(), "ua"));
  for (int second = 0; second < 3; ++second) {
    for (int n = 0; n < 1000; ++n) {
      // The address changes from call to call but the format does not, so all 1000 calls of a
      // second count as one refusal: one is written and 999 are left out.
      log.log_warning_limited(u"net-udp", BANNED, "UDP", ("10.0.0." + std::to_string(n % 250)).c_str());
      // Runs for n = 0, 100 and so on up to 900, which is 10 times a second: one line written, 9
      // counted.
      if (n % 100 == 0) log.log_warning_limited(u"REG", DIGEST, "alice");
      if (n % 10 == 0) {
        ASSERT_TRUE(hal::test_clock::advance(9));  // 900 ms of the second in all
      }
    }
    ASSERT_TRUE(hal::test_clock::advance(100));
  }
  log.log_warning(u"net-udp", u"plain warnings are never held back");
  log.log_warning(u"net-udp", u"plain warnings are never held back");
  // This falls into a fourth second, so it first brings out the 999 left over from the third. The
  // 9 digest lines of that second are not reported, as no digest line follows to bring them out.
  log.log_warning_limited(u"net-udp", BANNED, "UDP", "10.0.0.9");
  hal::test_clock::disable();

  const std::string first = "WRN [net-udp] listener UDP : PACKET NOT PROCESSED -- ADDRESS 10.0.0.0 BANNED!";
  const std::string first_digest = "WRN [REG] alice : authorization token did not match";
  const std::string banned_count =
      "WRN [net-udp] 999 more like \"listener %S : PACKET NOT PROCESSED -- ADDRESS %S BANNED!\" left out";
  // The newline and the two tabs of the format become one blank each, so the count stays on a
  // single line.
  const std::string digest_count =
      "WRN [REG] 9 more like \"%S : authorization token did not match   -> send 401\" left out";
  EXPECT_EQ(bodies(log.path()), (std::vector<std::string>{
                                    first, first_digest, "(continued) \t\t-> send 401",
                                    banned_count, first, digest_count, first_digest, "(continued) \t\t-> send 401",
                                    banned_count, first, digest_count, first_digest, "(continued) \t\t-> send 401",
                                    "WRN [net-udp] plain warnings are never held back",
                                    "WRN [net-udp] plain warnings are never held back",
                                    banned_count,
                                    "WRN [net-udp] listener UDP : PACKET NOT PROCESSED -- ADDRESS 10.0.0.9 BANNED!",
                                }));
}

// Past its size cap the file moves to .1 (the older ones up by one) and a
// new one starts; no more files than asked for stay, none passes the cap,
// and together they hold the newest lines in order. A file reopened keeps
// counting from its size on disk.
TEST_F(LogTest, FilesRotateAtTheCapAndTheNumberKeptHolds) {
  // kept includes the file being written: 3 means ua.log, ua.log.1 and ua.log.2, while 1 leaves
  // ua.log alone.
  struct {
    int32_t kept;
    uint64_t cap;
  } rows[] = {{3, 1000}, {1, 600}, {5, 4096}};
  for (const auto& row : rows) {
    temp_folder_t folder;
    log_utf8_t log;
    ASSERT_TRUE(log.create(folder.path().c_str(), "ua"));
    log.set_rotation(row.cap, row.kept);
    const std::string base = log.path();
    auto write = [&](int from, int to) {
      for (int n = from; n < to; ++n) log.log(u"TAG", u"line %05d of the rotation test", n);
    };
    write(0, 300);
    log.close();
    // set_rotation() is not called again, so the cap and the number kept must survive close() and
    // create() on the same object.
    ASSERT_TRUE(log.create(folder.path().c_str(), "ua"));
    write(300, 400);

    std::vector<int> numbers;
    // Goes from the highest suffix, the oldest file, down to the current one, so that the numbers
    // are gathered in the order they were written.
    for (int32_t k = row.kept - 1; k >= 0; --k) {
      const std::string path = k == 0 ? base : base + "." + std::to_string(k);
      ASSERT_TRUE(file_exists(path)) << path;
      EXPECT_LE(read_file(path).size(), row.cap) << path;
      for (const std::string& line : read_lines(path))
        numbers.push_back(std::stoi(line.substr(line.find("line ") + 5)));
    }
    EXPECT_FALSE(file_exists(base + "." + std::to_string(row.kept))) << "kept " << row.kept;
    // The oldest lines may have been rotated away, so the run need not start at 0, only be
    // unbroken and end at 399.
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 399) << "kept " << row.kept;
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "kept " << row.kept;
  }
}

}  // namespace
