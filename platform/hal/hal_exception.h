// The platform's exception classes and its failure report.
//
// Code that catches a platform Exception writes its own error line with the
// exception's text and then reports the failure with Exception::Notify, naming
// the source file and the operation. Notify writes one report line through a
// single sink (stderr until a log is attached) and counts the reports.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

class Exception : public std::exception {
 public:
  Exception();
  explicit Exception(const char* text);      // UTF-8
  explicit Exception(const char16_t* text);  // UTF-16
  explicit Exception(const std::string& text);

  // UTF-8 text, as given (or converted from UTF-16).
  const char* what() const noexcept override;
  // UTF-16 text, for the "%s" of the wide log formats.
  const char16_t* text() const noexcept;

  // Reports a caught failure: source file, operation signature and an optional
  // context (the object concerned, printed as an address).
  static void Notify(const char* file, const char* operation, const void* context = nullptr);
  // The same with the caught exception, whose text goes into the report.
  static void Notify(const char* file, const char* operation, const std::exception& caught);

  // Number of reports since the process started (for tests and shutdown checks).
  static uint64_t notify_count();

  // Where report lines go: one line without its line end. Null restores
  // stderr. The sink may be called from any thread.
  using report_sink_t = void (*)(const char* line);
  static void set_report_sink(report_sink_t sink);

 private:
  struct texts_t;
  static std::shared_ptr<const texts_t> make_texts(std::string utf8);
  std::shared_ptr<const texts_t> texts_;  // shared so copies cannot throw
};

// Structured exceptions. The host's platform turned hardware faults into this
// exception between StartHandling and StopHandling. Here nothing is translated
// (a SIGSEGV is not caught: the process must die with its core); the pair only
// marks, per thread, that a body runs under the platform's handling, and the
// calls nest.
class SEHException : public Exception {
 public:
  using Exception::Exception;

  static void StartHandling();
  static void StopHandling();
  // True on a thread between StartHandling and its matching StopHandling.
  static bool IsHandling();
};

// Pure virtual calls. With this toolchain a pure call ends in std::terminate;
// StartHandling installs, once per process, a terminate handler that writes a
// report line (with the text of a pending exception, if any) before the
// previous handler ends the process. No exception is thrown in its place.
class PureCallException : public Exception {
 public:
  using Exception::Exception;

  static void StartHandling();
  static bool IsHandling();
};
