// The platform's exception classes and the failure report.
#include "hal_exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ExceptionTest, TextIsKeptAsGivenAndInUtf16) {
  struct {
    const char* utf8;
    const char16_t* utf16;
  } rows[] = {
      {"reader failed", u"reader failed"},
      {"", u""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", u"caf\u00E9 \u20AC \U0001F600"},
      // Broken sequences become U+FFFD one byte at a time.
      {"a\xC3(b", u"a\uFFFD(b"},
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},  // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (auto row : rows) {
    Exception e(row.utf8);
    EXPECT_EQ(std::u16string(e.text()), std::u16string(row.utf16)) << row.utf8;
    EXPECT_STREQ(e.what(), row.utf8);
  }

  Exception wide(u"x\U0001F600y");
  EXPECT_STREQ(wide.what(), "x\xF0\x9F\x98\x80y");
  const char16_t lone_surrogate[] = {u'a', 0xD800, u'b', 0};
  EXPECT_STREQ(Exception(lone_surrogate).what(), "a\xEF\xBF\xBD" "b");
  EXPECT_STREQ(Exception(static_cast<const char*>(nullptr)).what(), "");
  EXPECT_STREQ(Exception().what(), "");

  Exception copy = wide;
  EXPECT_EQ(std::u16string(copy.text()), u"x\U0001F600y");
}

TEST(ExceptionTest, PlatformExceptionsAreCaughtAsExceptionAndStdException) {
  try {
    throw SEHException("access violation");
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "access violation");
  }
  try {
    throw PureCallException(u"pure call");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "pure call");
  }
}

std::vector<std::string>* g_lines = nullptr;
void capture(const char* line) { g_lines->push_back(line); }

TEST(ExceptionTest, NotifyWritesOneCountedLineThroughTheSink) {
  std::vector<std::string> lines;
  g_lines = &lines;
  Exception::set_report_sink(capture);
  uint64_t before = Exception::notify_count();

  int object = 0;
  Exception::Notify("EventQueue.cpp", "void __thiscall QueueProcessor::Process(void)");
  Exception::Notify("SIPStack", "int SIPStack::Filter(void)", &object);
  Exception::Notify("SIP_Server", "void sip_server_t::ProcessEvent(sip_stack_event_t *)", Exception("bad event"));
  Exception::Notify(nullptr, nullptr);
  Exception::set_report_sink(nullptr);

  EXPECT_EQ(Exception::notify_count() - before, 4u);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("EventQueue.cpp"), std::string::npos);
  EXPECT_NE(lines[0].find("void __thiscall QueueProcessor::Process(void)"), std::string::npos);
  EXPECT_NE(lines[1].find("context 0x"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("bad event"), std::string::npos) << lines[2];
  for (const std::string& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST(ExceptionTest, StructuredHandlingMarksTheThreadAndNests) {
  EXPECT_FALSE(SEHException::IsHandling());
  SEHException::StartHandling();
  SEHException::StartHandling();
  SEHException::StopHandling();
  EXPECT_TRUE(SEHException::IsHandling());
  SEHException::StopHandling();
  EXPECT_FALSE(SEHException::IsHandling());
  SEHException::StopHandling();  // unbalanced stop does no harm
  SEHException::StartHandling();
  EXPECT_TRUE(SEHException::IsHandling());
  SEHException::StopHandling();
}

TEST(ExceptionDeathTest, PureCallHandlingReportsTheEndOfTheProcess) {
  PureCallException::StartHandling();
  EXPECT_TRUE(PureCallException::IsHandling());
  PureCallException::StartHandling();  // once per process
  EXPECT_DEATH(std::terminate(), "exception reported: .*std::terminate");
  EXPECT_DEATH(
      {
        try {
          throw Exception("escaped");
        } catch (...) {
          std::terminate();
        }
      },
      "std::terminate : escaped");
}

}  // namespace
