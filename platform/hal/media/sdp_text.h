// Small text helpers of the SDP reader and writer (internal to halmedia).
//
// The SDP grammar is ASCII: letters compare without case only where the
// grammar says so (codec names, hash names, keywords), and every number is
// read with its digit count and range checked before it is stored.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "hal_net.h"

namespace sdp_text {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }

// RFC 8866 token-char: printable ASCII except space and the separators.
inline bool is_token_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '"': case '(': case ')': case ',': case '/': case ':': case ';': case '<':
    case '=': case '>': case '?': case '@': case '[': case '\\': case ']': case '{': case '}':
      return false;
    default:
      return true;
  }
}

inline bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// Printable ASCII without space (the characters of most attribute values).
inline bool is_visible(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

// Text that may go into a line we write: no control byte but HTAB.
inline bool is_line_safe(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Decimal digits only, 1 to max_digits of them, value at most max.
inline bool parse_uint(std::string_view s, uint64_t max, uint64_t* out, size_t max_digits = 20) {
  if (s.empty() || s.size() > max_digits) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

template <class T>
inline bool parse_number(std::string_view s, T max, T* out, size_t max_digits = 20) {
  uint64_t v = 0;
  if (!parse_uint(s, static_cast<uint64_t>(max), &v, max_digits)) return false;
  *out = static_cast<T>(v);
  return true;
}

// Splits off the text up to the first sep (or all of it); rest gets what
// follows sep. Both are views into s.
inline std::string_view split(std::string_view s, char sep, std::string_view* rest) {
  size_t p = s.find(sep);
  if (p == std::string_view::npos) {
    *rest = std::string_view();
    return s;
  }
  *rest = s.substr(p + 1);
  return s.substr(0, p);
}

// The next field of a space-separated list: leading spaces skipped, the
// field up to the next space; s moves past it.
inline std::string_view next_field(std::string_view* s) {
  size_t b = 0;
  while (b < s->size() && (*s)[b] == ' ') ++b;
  size_t e = b;
  while (e < s->size() && (*s)[e] != ' ') ++e;
  std::string_view field = s->substr(b, e - b);
  *s = s->substr(e);
  return field;
}

inline std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

inline void append_uint(std::string& out, uint64_t v) {
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(v));
  out.append(digits, static_cast<size_t>(n));
}

// A dotted IPv4 address as net_parse reads it ("0.0.0.0" and
// "255.255.255.255" included).
inline bool parse_ipv4(std::string_view s, in_addr* address) {
  char text[NET_ADDRESS_TEXT_SIZE];
  if (s.empty() || s.size() >= sizeof text) return false;
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  in_addr a = net_parse(text);
  if (a.s_addr == INADDR_NONE && s != "255.255.255.255") return false;
  *address = a;
  return true;
}

}  // namespace sdp_text
