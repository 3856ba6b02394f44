// Assertion reports: a failed PAssert writes a report and the program goes
// on, so the caller must still handle the failure it asserted against.
#pragma once

enum PStandardAssertMessage {
  PLogicError,
  POutOfMemory,
  PNullPointerReference,
  PInvalidCast,
  PInvalidArrayIndex,
  PInvalidArrayElement,
  PStackEmpty,
  PUnimplementedFunction,
  PInvalidParameter,
  POperatingSystemError,
  PChannelNotOpen,
  PUnsupportedFeature,
  PInvalidWindow,
  PMaxStandardAssertMessage
};

// Receives every report. className is null when the report does not come
// from an object.
using PAssertHandler = void (*)(const char* file, int line, const char* className, const char* message);

// Installs a handler (null restores the default, which writes one line to
// stderr) and returns the previous one. Safe from any thread.
PAssertHandler PSetAssertHandler(PAssertHandler handler);

// The text of a standard message ("Unimplemented function", ...).
const char* PAssertMessageText(PStandardAssertMessage message);

// Report a failed assertion; both return false.
bool PAssertFunc(const char* file, int line, const char* className, const char* message);
bool PAssertFunc(const char* file, int line, const char* className, PStandardAssertMessage message);

template <class T>
inline T* PAssertNullFunc(T* ptr, const char* file, int line) {
  if (ptr == nullptr) PAssertFunc(file, line, nullptr, PNullPointerReference);
  return ptr;
}

// PAssert(condition, message): true when the condition holds; otherwise
// reports and yields false. message is a text or a PStandardAssertMessage.
#define PAssert(b, msg) ((b) ? true : PAssertFunc(__FILE__, __LINE__, nullptr, (msg)))
#define PAssertAlways(msg) PAssertFunc(__FILE__, __LINE__, nullptr, (msg))
// Yields the pointer, reporting when it is null (evaluated once).
#define PAssertNULL(ptr) PAssertNullFunc((ptr), __FILE__, __LINE__)
