// Text conversions shared by the gates' and accounts' configuration: values
// arrive as UTF-16 and are held as bounded UTF-8; numbers and ports are read
// with their ranges checked.
#pragma once

#include <cstdint>
#include <string>

#include "hal_text.h"

// The value as UTF-8; false (out untouched) when it does not fit in limit
// bytes, so that the caller keeps what it had.
inline bool config_text_utf8(const char16_t* value, size_t limit, std::string& out) {
  std::string text = hal_utf16_to_utf8(value != nullptr ? value : u"");
  if (text.size() > limit) return false;
  out = std::move(text);
  return true;
}

// A leading decimal number (after blanks, with an optional sign), clamped to
// 32 bits; 0 when there is none.
inline int32_t config_number(const char16_t* value) {
  if (value == nullptr) return 0;
  while (*value == u' ' || *value == u'\t') ++value;
  bool negative = false;
  if (*value == u'-' || *value == u'+') negative = *value++ == u'-';
  int64_t number = 0;
  for (; *value >= u'0' && *value <= u'9'; ++value) {
    number = number * 10 + (*value - u'0');
    if (number > INT32_MAX) number = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) return number > INT32_MAX ? INT32_MIN : static_cast<int32_t>(-number);
  return number > INT32_MAX ? INT32_MAX : static_cast<int32_t>(number);
}

// Splits "host[:port]". False for a port part that is not 1 to 5 digits in
// 1..65535; without one the port is 0.
inline bool config_host_port(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.find(':');
  host = text.substr(0, colon);
  port = 0;
  if (colon == std::string::npos) return true;
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}
