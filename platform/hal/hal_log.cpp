/*
 * Writes log lines to an append-only UTF-8 file and renames the file when it grows past a cap. The
 * public log calls format their text and end in write_line, which builds the prefix, rotates if
 * needed and writes, under mutex_. The descriptor is atomic so that a closed log can be noticed
 * cheaply without the lock; write_line reads it again under the lock, because the log may have
 * been closed in between. Rate limiting keeps its own table under limitMutex_, which is released
 * before a line is written.
 */
#include "hal_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "hal_text.h"
#include "hal_timer.h"

namespace {

const char* level_marker(hal_log_level_t level) {
  switch (level) {
    case hal_log_level_t::info: return "INF";
    case hal_log_level_t::event: return "EVT";
    case hal_log_level_t::warning: return "WRN";
    case hal_log_level_t::error: return "ERR";
    case hal_log_level_t::binary: return "BIN";
  }
  return "INF";
}

// Cached per thread, so the system call is made once for each thread that logs.
long thread_number() {
  thread_local long tid = static_cast<long>(::syscall(SYS_gettid));
  return tid;
}

std::string line_prefix(hal_log_level_t level, const char16_t* tag) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  ::localtime_r(&now.tv_sec, &local);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d %ld %s ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_nsec / 1000000), thread_number(), level_marker(level));
  std::string prefix = stamp;
  if (tag) {
    prefix += '[';
    prefix += hal_utf16_to_utf8(tag);
    prefix += "] ";
  }
  return prefix;
}

// GNU and POSIX strerror_r differ in their result.
[[maybe_unused]] const char* error_text(int result, const char* buffer) { return result == 0 ? buffer : "unknown error"; }
// Overload resolution on the result type of strerror_r picks the right helper at compile time. The
// GNU form may return a constant string and leave the buffer untouched, so its result has to be
// used and not the buffer.
[[maybe_unused]] const char* error_text(const char* result, const char*) { return result; }

// A write may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// part of the data may already be in the file.
bool write_all(int fd, const char* data, size_t size) {
  while (size) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Missing bytes of a short last row are padded with three blanks so the printable column lines up.
// 20 bytes give rows 0000 and 0010, the second with 4 bytes and 12 pads.
void hex_dump(std::string& out, const unsigned char* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  for (size_t row = 0; row < length; row += 16) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "  %04zx  ", row);
    out += offset;
    std::string printable;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      if (row + i < length) {
        unsigned char b = data[row + i];
        out += digits[b >> 4];
        out += digits[b & 15];
        out += ' ';
        printable += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
      } else {
        out += "   ";
      }
    }
    out += ' ';
    out += printable;
    out += '\n';
  }
}

}  // namespace

bool log_utf8_t::create(const char* folder, const char* name) {
  // The old file is closed before the arguments are checked, so a refused name also leaves the log
  // closed.
  close();
  if (!folder || !*folder || !name || !*name || std::strchr(name, '/') || !std::strcmp(name, ".") ||
      !std::strcmp(name, ".."))
    return false;
  std::error_code error;
  // The result is not looked at here: if the folder is missing, the open below fails and reports
  // it.
  std::filesystem::create_directories(folder, error);
  std::string file = folder;
  if (file.back() != '/') file += '/';
  file += name;
  file += ".log";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  struct stat info {};
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = file;
  // Counting starts from the length already in the file, so text from earlier runs counts towards
  // the cap.
  size_ = ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  fd_.store(fd, std::memory_order_release);
  return true;
}

bool log_utf8_t::create(const char16_t* folder, const char16_t* name) {
  if (!folder || !name) return false;
  return create(hal_utf16_to_utf8(folder).c_str(), hal_utf16_to_utf8(name).c_str());
}

void log_utf8_t::close() {
  // Waits for a line being written; otherwise the descriptor number could be closed and reused in
  // the middle of it.
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
  path_.clear();
}

std::string log_utf8_t::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

void log_utf8_t::write_line(hal_log_level_t level, const char16_t* tag, const std::u16string& text,
                            const std::string& tail) {
  // Converted before the lock is taken, to keep other writers waiting for less time.
  std::string body = hal_utf16_to_utf8(text);
  bool ends_line = tail.empty() ? (!body.empty() && body.back() == '\n') : tail.back() == '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = fd_.load(std::memory_order_relaxed);
  if (fd < 0) return;
  // The stamp is taken under the lock so that the file reads in time order.
  std::string line = line_prefix(level, tag);
  line += body;
  line += tail;
  if (!ends_line) line += '\n';
  // With a cap of 100, a file of 90 and a line of 20, the file is rotated first; at 80 the line
  // still fits exactly. The test for an empty file lets a line longer than the cap be written
  // whole instead of rotating for nothing.
  if (maxFileBytes_ != 0 && size_ != 0 && size_ + line.size() > maxFileBytes_) {
    rotate_locked();
    fd = fd_.load(std::memory_order_relaxed);
    // The new file could not be opened. The line is dropped, and the log stays closed until create
    // is called again.
    if (fd < 0) return;
  }
  if (write_all(fd, line.data(), line.size())) size_ += line.size();
}

void log_utf8_t::rotate_locked() {
  ::close(fd_.exchange(-1, std::memory_order_acq_rel));
  auto numbered = [this](int32_t n) { return path_ + "." + std::to_string(n); };
  // The oldest goes; then each moves up one, the current file to .1.
  if (filesKept_ > 1) {
    ::unlink(numbered(filesKept_ - 1).c_str());
    // Runs from the highest number down, so no rename overwrites a file that has yet to move. With
    // 4 files kept, .3 is deleted, .2 becomes .3, .1 becomes .2 and the current file becomes .1.
    for (int32_t n = filesKept_ - 2; n >= 1; --n) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
    ::rename(path_.c_str(), numbered(1).c_str());
  }
  // With one file kept nothing was renamed, and O_TRUNC is what empties the file.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0640);
  size_ = 0;
  fd_.store(fd, std::memory_order_release);
}

void log_utf8_t::set_rotation(uint64_t max_file_bytes, int32_t files_kept) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxFileBytes_ = max_file_bytes;
  filesKept_ = files_kept < 1 ? 1 : files_kept;
}

void log_utf8_t::log_warning_limited(const char16_t* tag, const char16_t* format, ...) {
  if (!is_open()) return;
  const uint32_t now = hal::timer_t::get_ticks();
  uint32_t left_out = 0;
  {
    std::lock_guard<std::mutex> lock(limitMutex_);
    auto [entry, first] = limits_.try_emplace(format);
    limit_t& limit = entry->second;
    // The unsigned difference survives the wrap of the tick count: from 0xFFFFFF00 to 0x100 is 512
    // ms. A new entry has a window start of zero that means nothing yet, hence the test of first.
    if (!first && now - limit.window_start < LIMIT_WINDOW_MS) {
      ++limit.left_out;
      return;
    }
    left_out = limit.left_out;
    limit.window_start = now;
    limit.left_out = 0;
  }
  if (left_out > 0) {
    // The format, not a line of it: no received text goes into this line.
    std::u16string like = format ? format : u"(null)";
    for (char16_t& c : like)
      if (c == u'\r' || c == u'\n' || c == u'\t') c = u' ';
    write_line(hal_log_level_t::warning, tag,
               hal_format(u"%u more like \"%s\" left out", left_out, like.c_str()), std::string());
  }
  va_list args;
  va_start(args, format);
  vwrite(hal_log_level_t::warning, tag, format, args);
  va_end(args);
}

void log_utf8_t::vwrite(hal_log_level_t level, const char16_t* tag, const char16_t* format, va_list args) {
  if (!is_open()) return;
  write_line(level, tag, hal_vformat(format ? format : u"(null)", args), std::string());
}

// A variadic function must start its own argument list, so the shared body is a macro. It expands
// to several statements and may return, so it belongs at the end of a function body, not under an
// unbraced if.
#define LOG_UTF8_FORWARD(level)        \
  if (!is_open()) return;              \
  va_list args;                        \
  va_start(args, format);              \
  vwrite(level, tag, format, args);    \
  va_end(args)

void log_utf8_t::log(const char16_t* tag, const char16_t* format, ...) { LOG_UTF8_FORWARD(hal_log_level_t::info); }

void log_utf8_t::log_event(const char16_t* tag, const char16_t* format, ...) {
  LOG_UTF8_FORWARD(hal_log_level_t::event);
}

void log_utf8_t::log_warning(const char16_t* tag, const char16_t* format, ...) {
  LOG_UTF8_FORWARD(hal_log_level_t::warning);
}

void log_utf8_t::log_error(const char16_t* tag, const char16_t* format, ...) {
  LOG_UTF8_FORWARD(hal_log_level_t::error);
}

void log_utf8_t::trace(uint32_t mask, const char16_t* tag, const char16_t* format, ...) {
  if (!hal_trace(mask)) return;
  LOG_UTF8_FORWARD(hal_log_level_t::info);
}

#undef LOG_UTF8_FORWARD

void log_utf8_t::log_error_message(const char16_t* tag, int error, const char16_t* format, ...) {
  if (!is_open()) return;
  va_list args;
  va_start(args, format);
  // Formatted here and not through vwrite, because the system's error text has to follow as a
  // tail.
  std::u16string text = hal_vformat(format ? format : u"(null)", args);
  va_end(args);
  char buffer[256];
  const char* system_text = error_text(::strerror_r(error, buffer, sizeof buffer), buffer);
  std::string tail = " (error " + std::to_string(error) + ": " + system_text + ")";
  // A format that ends its own line keeps the newline at the very end.
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  write_line(hal_log_level_t::error, tag, text, tail);
}

void log_utf8_t::log_binary(const char16_t* tag, const char16_t* text, const void* data, size_t length) {
  if (!is_open()) return;
  std::u16string head = text ? text : u"";
  while (!head.empty() && (head.back() == u'\n' || head.back() == u'\r')) head.pop_back();
  // The tail ends in a newline, so write_line adds none. Null data is reported as 0 bytes,
  // whatever length says, and gets no dump.
  std::string tail = " (" + std::to_string(data ? length : 0) + " bytes)\n";
  if (data) hex_dump(tail, static_cast<const unsigned char*>(data), length);
  write_line(hal_log_level_t::binary, tag, head, tail);
}
