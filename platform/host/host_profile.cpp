/*
 * Keeps one process-wide set of profile values, localized texts, log folder and trace word, which
 * the host_set functions write and the HAL functions read. Both sides take the same lock for as
 * long as they touch the set, and readers hand out copies rather than pointers into the maps, so a
 * later change cannot pull a text from under a caller. The name lookups at the end need no lock,
 * since they return string literals.
 */
#include "host_profile.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "hal_text.h"

namespace {

struct profile_t {
  std::mutex lock;
  std::map<std::u16string, std::u16string> values;
  std::map<std::u16string, std::u16string> texts;
  std::u16string log_path = u"/tmp";
  uint32_t trace = 0;
};

profile_t& profile() {
  static profile_t* instance = new profile_t;  // read during static destruction too
  return *instance;
}

// Copies at most size - 1 characters and always terminates: "hello" into a buffer of 4 becomes
// "hel". A null buffer or a size of 0 is left alone, because there is no room even for the
// terminator.
const char16_t* copy_out(const std::u16string& text, char16_t* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  const size_t length = text.size() < size - 1 ? text.size() : size - 1;
  text.copy(buffer, length);
  buffer[length] = 0;
  return buffer;
}

}  // namespace

int32_t HAL_ReadProfileInt(const char16_t* key, int32_t default_value) {
  if (key == nullptr) return default_value;
  // The value is converted to a local copy under the lock, so the parsing below runs without
  // holding up other threads.
  std::string text;
  {
    profile_t& p = profile();
    std::lock_guard<std::mutex> guard(p.lock);
    auto found = p.values.find(key);
    if (found == p.values.end()) return default_value;
    text = hal_utf16_to_utf8(found->second);
  }
  // Decimal, or hexadecimal after "0x"; anything else keeps the default.
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a bad value.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 0);
  // The end checks refuse an empty text and trailing characters such as "12x". The range spans
  // both signed and unsigned 32-bit values, so that flag words fit as well.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT32_MIN || value > UINT32_MAX)
    return default_value;
  // Values above INT32_MAX keep their bits: 4294967295 is returned as -1, and a caller wanting the
  // unsigned word casts it back.
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int HAL_ReadProfileString(const char16_t* key, char16_t* buffer, size_t size) {
  if (key == nullptr) return 0;
  profile_t& p = profile();
  std::lock_guard<std::mutex> guard(p.lock);
  auto found = p.values.find(key);
  // An unset key returns before the copy, so the buffer keeps what it held.
  if (found == p.values.end()) return 0;
  copy_out(found->second, buffer, size);
  return 1;
}

const char16_t* HAL_GetLocalString(const char16_t* key, char16_t* buffer, size_t size,
                                   const char16_t* default_text) {
  profile_t& p = profile();
  std::lock_guard<std::mutex> guard(p.lock);
  // A null key is treated like an unknown one and gets the default text, or an empty text when
  // that is null too.
  auto found = key != nullptr ? p.texts.find(key) : p.texts.end();
  const std::u16string text =
      found != p.texts.end() ? found->second : (default_text != nullptr ? default_text : u"");
  return copy_out(text, buffer, size);
}

const char16_t* HAL_GetLogHwPath() {
  // The texts live as long as the process: a caller may keep the pointer.
  static thread_local std::u16string copy;
  profile_t& p = profile();
  std::lock_guard<std::mutex> guard(p.lock);
  copy = p.log_path;
  return copy.c_str();
}

uint32_t HAL_GetTraceFlags() {
  profile_t& p = profile();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.trace;
}

const char16_t* HAL_GetResultName(HAL_RESULT result) {
  switch (result) {
    case HAL_OK: return u"success";
    case HAL_ERR_NOT_INITIALIZED: return u"not initialised";
    case HAL_ERR_MISSING_ARGUMENT: return u"missing argument";
    case HAL_ERR_UNKNOWN_SERVICE: return u"service not served";
    case HAL_ERR_NO_STREAM: return u"no such stream";
    case HAL_ERR_SERVICE_NOT_INITIALIZED: return u"service not initialised";
    case HAL_ERR_NOT_PROVIDED: return u"not provided";
    case HAL_ERR_CALL_NOT_PLACED: return u"call not placed";
    case HAL_ERR_BUSY: return u"busy";
    case HAL_ERR_INVALID_STATE: return u"invalid state";
    case HAL_ERR_INIT_FAILED: return u"initialisation failed";
    case HAL_ERR_CALL_EXCEPTION: return u"exception while placing a call";
    default: return u"unknown result";
  }
}

const char16_t* HAL_GetSignalName(int32_t signal) {
  // The position in the table is the signal's number, so 3 gives "dial tone". The bound in the
  // check below has to grow with the table.
  static const char16_t* const names[] = {u"none", u"ring", u"busy", u"dial tone", u"ringback"};
  return signal >= 0 && signal < 5 ? names[signal] : u"unknown signal";
}

const char16_t* HAL_GetTrunkStateText(int32_t state) {
  static const char16_t* const names[] = {u"idle",    u"calling",   u"progress",  u"ringing",
                                          u"offered", u"answering", u"connected", u"lost"};
  return state >= 0 && state < 8 ? names[state] : u"unknown state";
}

void host_set_profile_value(const char16_t* key, const char16_t* value) {
  if (key == nullptr) return;
  profile_t& p = profile();
  std::lock_guard<std::mutex> guard(p.lock);
  if (value == nullptr) {
    p.values.erase(key);
  } else {
    p.values[key] = value;
  }
}

// The log folder and the trace word stay as they are; just the two maps are emptied.
void host_clear_profile() {
  profile_t& p = profile();
  std::lock_guard<std::mutex> guard(p.lock);
  p.values.clear();
  p.texts.clear();
}

void host_set_local_string(const char16_t* key, const char16_t* text) {
  if (key == nullptr) return;
  profile_t& p = profile();
  std::lock_guard<std::mutex> guard(p.lock);
  if (text == nullptr) {
    p.texts.erase(key);
  } else {
    p.texts[key] = text;
  }
}

void host_set_log_path(const char16_t* path) {
  profile_t& p = profile();
  std::lock_guard<std::mutex> guard(p.lock);
  p.log_path = path != nullptr ? path : u"";
}

void host_set_trace_flags(uint32_t flags) {
  profile_t& p = profile();
  std::lock_guard<std::mutex> guard(p.lock);
  p.trace = flags;
}
