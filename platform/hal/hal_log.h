// Log files of the platform.
//
// A log_utf8_t writes one UTF-8 file, <folder>/<name>.log, opened (appending)
// by create. A log that has no file writes nothing, so logs can be
// constructed statically and opened once the host has named its folder.
//
// Each line is
//   2025-01-31 13:45:07.123 4711 WRN [net-tcp] listener UDP : text
// local date and time with milliseconds, the writer's thread id, a level
// marker (INF, EVT, WRN, ERR, BIN), the tag and the formatted text. Formats are
// the wide printf of hal_vformat (hal_text.h): %s wide, %S 8-bit UTF-8, ...
// A line is added in one write under the log's own mutex, so lines of
// different threads never interleave; a newline is added unless the text
// already ends with one.
//
// Gating. Every member writes when called; the caller tests the trace word,
// since most lines name their own bits (0x80, 0x8 with 0x800, ...):
//   if (hal_trace(HAL_TRACE_ARRIVAL)) log.log(u"STACK", u"...");
//   HAL_LOG_IF(HAL_TRACE_TRANSPORT, log.log(u"net-tcp", u"%S", text()));  // arguments skipped too
//   log.trace(HAL_TRACE_GENERAL, u"sip-srv", u"...");                     // the member form
// The check comes before any formatting, and a closed log returns before
// formatting as well.
//
// Warnings a peer can set off at will (refused packets, failed digests) go
// through log_warning_limited: one line per format and second on the
// platform clock; the first line of the next second is preceded by a line
// that counts the ones left out.
//
// Size. A file that would pass the size cap with the next line is renamed
// <name>.log.1 (older ones move up to .2, ...) and a new one is started;
// at most files_kept files stay, the current one included.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hal_trace.h"

enum class hal_log_level_t { info, event, warning, error, binary };

class log_utf8_t {
 public:
  log_utf8_t() = default;
  log_utf8_t(const char* folder, const char* name) { create(folder, name); }
  ~log_utf8_t() { close(); }

  log_utf8_t(const log_utf8_t&) = delete;
  log_utf8_t& operator=(const log_utf8_t&) = delete;

  // Opens <folder>/<name>.log for appending, making missing folders. The name
  // is one path element (no '/', not "." or ".."). Closes a file opened
  // before. False when the file cannot be opened; the log then writes nothing.
  bool create(const char* folder, const char* name);
  bool create(const char16_t* folder, const char16_t* name);
  void close();
  bool is_open() const { return fd_.load(std::memory_order_acquire) >= 0; }
  std::string path() const;

  void log(const char16_t* tag, const char16_t* format, ...);
  void log_event(const char16_t* tag, const char16_t* format, ...);
  void log_warning(const char16_t* tag, const char16_t* format, ...);
  void log_error(const char16_t* tag, const char16_t* format, ...);
  // An error line that ends with " (error <code>: <system text>)"; the code
  // is an errno value (a socket or system call error).
  void log_error_message(const char16_t* tag, int error, const char16_t* format, ...);
  // A line with the text (not a format) and the byte count, then a hex dump
  // of the data, 16 bytes a line with their printable characters.
  void log_binary(const char16_t* tag, const char16_t* text, const void* data, size_t length);
  // An INF line written only when every bit of mask is set in the trace word.
  void trace(uint32_t mask, const char16_t* tag, const char16_t* format, ...);
  // A WRN line, at most one per format (the pointer: pass a literal) and
  // second; see the header comment.
  void log_warning_limited(const char16_t* tag, const char16_t* format, ...);

  static constexpr uint32_t LIMIT_WINDOW_MS = 1000;
  static constexpr uint64_t DEFAULT_MAX_FILE_BYTES = 64ull * 1024 * 1024;
  static constexpr int32_t DEFAULT_FILES_KEPT = 8;
  // Size cap of one file (0: none) and the files kept in all (at least 1);
  // takes effect with the next line.
  void set_rotation(uint64_t max_file_bytes, int32_t files_kept);

  void vwrite(hal_log_level_t level, const char16_t* tag, const char16_t* format, va_list args);

 private:
  struct limit_t {
    uint32_t window_start = 0;
    uint32_t left_out = 0;
  };

  void write_line(hal_log_level_t level, const char16_t* tag, const std::u16string& text, const std::string& tail);
  // Under mutex_: moves the files up and opens a new one.
  void rotate_locked();

  mutable std::mutex mutex_;  // guards the file, its path and size, the rotation settings
  std::atomic<int> fd_{-1};
  std::string path_;
  uint64_t size_ = 0;
  uint64_t maxFileBytes_ = DEFAULT_MAX_FILE_BYTES;
  int32_t filesKept_ = DEFAULT_FILES_KEPT;
  std::mutex limitMutex_;  // the limited formats; taken alone
  std::unordered_map<const char16_t*, limit_t> limits_;
};
