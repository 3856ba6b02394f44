/*
 * Holds exception texts in two encodings and turns reported exceptions into single lines. Both
 * Notify forms and the terminate handler go through notify(), which counts the report, builds the
 * line and passes it to write_report_line() for the sink or stderr. Constructors bring their text
 * to UTF-8 first and make_texts() derives the UTF-16 from it. The SEH part is a nesting depth per
 * thread, while the pure-call part installs one terminate handler for the process.
 */
#include "hal_exception.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// Both forms are made at construction, so what() and text() only return pointers and cannot fail.
// The pointers are good for as long as this object is held.
struct Exception::texts_t {
  std::string utf8;
  std::u16string utf16;
};

namespace {

std::atomic<uint64_t> g_notify_count{0};
std::atomic<Exception::report_sink_t> g_report_sink{nullptr};

// Invalid input becomes U+FFFD rather than being dropped, so a report still
// shows where the text went wrong.
std::u16string utf8_to_utf16(const std::string& in) {
  std::u16string out;
  // Enough for any input: no UTF-8 sequence gives more UTF-16 units than it has bytes.
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c < 0xF5) {
      // The lead byte sets the length. 0xC0 and 0xC1 were shut out above because they could only
      // begin overlong forms, and bytes from 0xF5 up would pass U+10FFFF.
      len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      // Keeps the lead byte's payload: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 82
      // AC starts with 2 and grows to 0x82, then 0x20AC.
      uint32_t v = c & (0x3F >> (len - 1));
      // A sequence cut off by the end of the text fails here, before the loop could read past it.
      bool ok = i + len <= in.size();
      for (size_t k = 1; ok && k < len; ++k) {
        unsigned char t = static_cast<unsigned char>(in[i + k]);
        ok = (t & 0xC0) == 0x80;
        v = (v << 6) | (t & 0x3F);
      }
      bool shortest = (len == 2) || (len == 3 && v >= 0x800) || (len == 4 && v >= 0x10000);
      // Overlong forms, surrogates and values past U+10FFFF are refused. Only one byte is then
      // skipped, so a valid character after a broken lead survives: E2 41 gives U+FFFD and 'A'.
      if (ok && shortest && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF))
        cp = v;
      else
        len = 1;
    }
    i += len;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and
      // whose lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(const char16_t* in) {
  std::string out;
  for (size_t i = 0; in[i]; ++i) {
    uint32_t cp = in[i];
    // Looking one unit ahead stays inside the text, since at the last unit it reads the
    // terminating NUL, which is no low surrogate. An unpaired surrogate becomes U+FFFD below.
    if (cp >= 0xD800 && cp <= 0xDBFF && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The one place report lines leave the platform: a sink when one is set,
// stderr otherwise (lines of several threads are kept whole).
void write_report_line(const std::string& line) {
  // The sink runs without a lock, so it must cope with calls from several threads at once. The
  // text it gets is valid only during the call.
  if (Exception::report_sink_t sink = g_report_sink.load(std::memory_order_acquire)) {
    sink(line.c_str());
    return;
  }
  static std::mutex stderr_mutex;
  std::scoped_lock lock(stderr_mutex);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Null arguments are allowed: file and operation get a placeholder, while context and text are
// left out of the line. The count goes up before the line is written, so it includes a report
// still being output.
void notify(const char* file, const char* operation, const void* context, const char* text) {
  g_notify_count.fetch_add(1, std::memory_order_relaxed);
  std::string line = "exception reported: thread ";
  line += std::to_string(static_cast<uint32_t>(gettid()));
  line += " : ";
  line += file ? file : "(no file)";
  line += " : ";
  line += operation ? operation : "(no operation)";
  if (context) {
    char address[32];
    std::snprintf(address, sizeof address, " : context %p", context);
    line += address;
  }
  if (text) {
    line += " : ";
    line += text;
  }
  write_report_line(line);
}

thread_local int t_seh_depth = 0;

std::once_flag g_pure_call_once;
std::atomic<bool> g_pure_call_handling{false};
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void report_terminate() {
  const char* text = "no exception pending (a pure virtual call or a noexcept violation)";
  std::string what;
  // Rethrowing is how the handler gets at the type of the pending exception; with none pending the
  // text set above stays.
  if (std::exception_ptr pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const std::exception& e) {
      // Copied because the exception object may be gone once this catch block ends, while text is
      // used after it.
      what = e.what();
      text = what.c_str();
    } catch (...) {
      text = "an exception of unknown type";
    }
  }
  notify("hal_exception.cpp", "std::terminate", nullptr, text);
  if (g_previous_terminate) g_previous_terminate();
  // Reached when there is no previous handler or it returned; a terminate handler must not return.
  std::abort();
}

}  // namespace

std::shared_ptr<const Exception::texts_t> Exception::make_texts(std::string utf8) {
  auto t = std::make_shared<texts_t>();
  // Must come before the move below, which empties utf8. The UTF-8 text keeps its bytes as given;
  // only the UTF-16 form has invalid ones replaced.
  t->utf16 = utf8_to_utf16(utf8);
  t->utf8 = std::move(utf8);
  return t;
}

Exception::Exception() : texts_(make_texts("")) {}
Exception::Exception(const char* text) : texts_(make_texts(text ? text : "")) {}
Exception::Exception(const char16_t* text) : texts_(make_texts(text ? utf16_to_utf8(text) : "")) {}
Exception::Exception(const std::string& text) : texts_(make_texts(text)) {}

const char* Exception::what() const noexcept { return texts_->utf8.c_str(); }
const char16_t* Exception::text() const noexcept { return texts_->utf16.c_str(); }

void Exception::Notify(const char* file, const char* operation, const void* context) {
  notify(file, operation, context, nullptr);
}

void Exception::Notify(const char* file, const char* operation, const std::exception& caught) {
  notify(file, operation, nullptr, caught.what());
}

uint64_t Exception::notify_count() { return g_notify_count.load(std::memory_order_relaxed); }

// Null switches back to stderr. The release store pairs with the acquire load in
// write_report_line(), so whatever the sink relies on is visible if it was set up before this
// call.
void Exception::set_report_sink(report_sink_t sink) { g_report_sink.store(sink, std::memory_order_release); }

void SEHException::StartHandling() { ++t_seh_depth; }

void SEHException::StopHandling() {
  // A stop without a matching start is ignored, so the depth cannot go negative and swallow a
  // later start.
  if (t_seh_depth > 0) --t_seh_depth;
}

bool SEHException::IsHandling() { return t_seh_depth > 0; }

void PureCallException::StartHandling() {
  // Installing twice would save report_terminate as its own predecessor, and it would then call
  // itself without end.
  std::call_once(g_pure_call_once, [] {
    g_previous_terminate = std::set_terminate(report_terminate);
    g_pure_call_handling.store(true, std::memory_order_release);
  });
}

bool PureCallException::IsHandling() { return g_pure_call_handling.load(std::memory_order_acquire); }
