// UTF-8 and UTF-16 code points, shared by the platform's text and XML code.
// Broken input never stops a conversion: each maximal ill-formed piece and
// each lone surrogate reads as U+FFFD, so the output is always valid.
#pragma once

#include <string>

namespace hal_utf {

constexpr char32_t kReplacement = 0xFFFD;

inline bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Next code point of UTF-8 text at p (p < end), advancing p past it.
inline char32_t next_utf8(const unsigned char*& p, const unsigned char* end) {
  unsigned c = *p++;
  if (c < 0x80) return c;
  int trail;
  char32_t cp;
  unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    trail = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    trail = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // encoded surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    trail = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kReplacement;
  }
  for (int i = 0; i < trail; ++i) {
    if (p == end || *p < lo || *p > hi) return kReplacement;
    cp = (cp << 6) | (*p++ & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return cp;
}

// Next code point of UTF-16 text at p (p < end), advancing p past it.
inline char32_t next_utf16(const char16_t*& p, const char16_t* end) {
  char32_t c = *p++;
  if (is_high_surrogate(c)) {
    if (p != end && is_low_surrogate(*p)) return 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
    return kReplacement;
  }
  if (is_low_surrogate(c)) return kReplacement;
  return c;
}

// Encodes cp into out (room for 4 bytes); returns the byte count.
inline int encode_utf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Encodes cp into out (room for 2 units); returns the unit count.
inline int encode_utf16(char32_t cp, char16_t* out) {
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

inline void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<size_t>(encode_utf8(cp, bytes)));
}

inline void append_utf16(std::u16string& out, char32_t cp) {
  char16_t units[2];
  out.append(units, static_cast<size_t>(encode_utf16(cp, units)));
}

}  // namespace hal_utf
