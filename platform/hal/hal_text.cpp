/*
 * Converts text between UTF-8 and UTF-16, copies and compares it, expands wide printf formats, and
 * creates, prints and parses GUIDs. Both directions of conversion decode one character to a code
 * point and encode it again, whether the result goes to a caller's buffer or to a string. The
 * formatter turns each conversion into a spec_t, reads its argument through a shared arg_list_t
 * and lets a put_ helper append the result, so arguments must be read in exactly the order of the
 * format. GUID text passes through one printer and one parser for both character widths. Nothing
 * is remembered between calls.
 */
#include "hal_text.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "hal_memory.h"
#include "hal_utf.h"

namespace {

using hal_utf::is_high_surrogate;
using hal_utf::is_low_surrogate;
using hal_utf::kReplacement;

// One character at s[i], i < n, advancing i past it.
char32_t decode_utf8(const unsigned char* s, size_t n, size_t& i) {
  // next_utf8 moves p past the bytes it used, and i is worked out again from that pointer, so
  // callers loop without a step of their own.
  const unsigned char* p = s + i;
  char32_t cp = hal_utf::next_utf8(p, s + n);
  i = static_cast<size_t>(p - s);
  return cp;
}

char32_t decode_utf16(const char16_t* s, size_t n, size_t& i) {
  const char16_t* p = s + i;
  char32_t cp = hal_utf::next_utf16(p, s + n);
  i = static_cast<size_t>(p - s);
  return cp;
}

// Both return the number of elements stored in out, which must hold the longest character: 4 bytes
// of UTF-8 or 2 units of UTF-16.
int utf8_encode(char32_t cp, char* out) { return hal_utf::encode_utf8(cp, out); }
int utf16_encode(char32_t cp, char16_t* out) { return hal_utf::encode_utf16(cp, out); }

void append_utf8_as_utf16(std::u16string& out, const char* s, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  char16_t units[2];
  // The decoder advances i inside the argument list. One character yields one or two units:
  // U+1F600 takes 4 bytes here and becomes the pair D83D DE00.
  for (size_t i = 0; i < n;) out.append(units, utf16_encode(decode_utf8(p, n, i), units));
}

void append_utf16_as_utf8(std::string& out, const char16_t* s, size_t n) {
  char bytes[4];
  for (size_t i = 0; i < n;) out.append(bytes, utf8_encode(decode_utf16(s, n, i), bytes));
}

// A negative length means the text ends at its zero. With an explicit length, zeros inside the
// text count as characters and are converted too. Callers rule out a null s beforehand.
size_t source_length(const char* s, int length) { return length < 0 ? std::strlen(s) : static_cast<size_t>(length); }
size_t source_length(const char16_t* s, int length) {
  return length < 0 ? hal_wcslen(s) : static_cast<size_t>(length);
}

// length leaves out the terminator, so one more element is allocated and set to zero. The public
// wrappers pass their own __LINE__, so the allocation is recorded under the wrapper's line, not
// this one.
template <typename Char>
Char* duplicate(const Char* text, size_t length, int line) {
  auto* copy = static_cast<Char*>(RC_Malloc((length + 1) * sizeof(Char), __FILE__, line, RC_ALLOC_ARRAY_STORAGE));
  std::memcpy(copy, text, length * sizeof(Char));
  copy[length] = 0;
  return copy;
}

template <typename Char>
int compare(const Char* a, const Char* b) {
  // With one null the difference of the two flags gives -1 or 1; with two it gives 0.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  for (;; ++a, ++b) {
    using U = std::make_unsigned_t<Char>;
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII where char is signed: 0xC3
    // comes after 'z' (0x7A), not before it.
    U ca = static_cast<U>(*a), cb = static_cast<U>(*b);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (!ca) return 0;
  }
}

}  // namespace

char* hal_strdup(const char* text) { return text ? duplicate(text, std::strlen(text), __LINE__) : nullptr; }

char16_t* hal_wcsdup(const char16_t* text) { return text ? duplicate(text, hal_wcslen(text), __LINE__) : nullptr; }

void hal_free_text(void* text) { RC_Free(text, RC_FREE_ARRAY_STORAGE); }

int hal_strcmp(const char* a, const char* b) { return compare(a, b); }

int hal_wcscmp(const char16_t* a, const char16_t* b) { return compare(a, b); }

size_t hal_wcslen(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

int hal_wcstombcs(char* dst, int size, const char16_t* src, int length, int) {
  size_t n = src ? source_length(src, length) : 0;
  bool measure = !dst || size <= 0;
  // One element is set aside for the terminator, so the write after the loop always fits. When
  // only measuring, room is not used.
  size_t room = measure ? 0 : static_cast<size_t>(size) - 1;
  size_t written = 0;
  char bytes[4];
  for (size_t i = 0; i < n;) {
    int k = utf8_encode(decode_utf16(src, n, i), bytes);
    if (!measure) {
      // Checked for the whole character before copying. With size 4 the room is 3: "a" and a
      // two-byte character fill it, a following three-byte one stops the loop, and 3 is returned.
      // Measuring the same text returns 6.
      if (written + k > room) break;
      std::memcpy(dst + written, bytes, k);
    }
    written += k;
  }
  if (!measure) dst[written] = 0;
  return static_cast<int>(written);
}

int hal_mbcstowcs(char16_t* dst, int size, const char* src, int length, int) {
  size_t n = src ? source_length(src, length) : 0;
  bool measure = !dst || size <= 0;
  size_t room = measure ? 0 : static_cast<size_t>(size) - 1;
  size_t written = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  char16_t units[2];
  for (size_t i = 0; i < n;) {
    int k = utf16_encode(decode_utf8(p, n, i), units);
    if (!measure) {
      // The same rule in units: with size 3 and the text "a" plus U+1F600, the pair would need 3
      // of 2 free units, so only "a" is written and 1 is returned.
      if (written + k > room) break;
      std::memcpy(dst + written, units, k * sizeof(char16_t));
    }
    written += k;
  }
  if (!measure) dst[written] = 0;
  return static_cast<int>(written);
}

std::string hal_utf16_to_utf8(std::u16string_view text) {
  std::string out;
  // Just a starting size, exact for ASCII; other text can need up to three bytes per unit and lets
  // the string grow.
  out.reserve(text.size());
  append_utf16_as_utf8(out, text.data(), text.size());
  return out;
}

std::u16string hal_utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for valid text, since no UTF-8 sequence gives more units than it has bytes.
  out.reserve(text.size());
  append_utf8_as_utf16(out, text.data(), text.size());
  return out;
}

// ---------------------------------------------------------------------------
// The wide formatter.

namespace {

// va_list cannot be passed on by reference portably; a wrapper can.
struct arg_list_t {
  va_list ap;
};

// The integer readers have no case for i32, wide or long_double, which therefore read a plain int.
// l means long for integers but wide text for the string and character conversions.
enum class length_t { none, hh, h, l, ll, i64, i32, size, intmax, ptrdiff, long_double, wide };

// The parsed form of one conversion. A precision of -1 means none was given, which differs from 0:
// "%.0d" prints nothing for the value 0, while "%d" prints "0".
struct spec_t {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;
  length_t length = length_t::none;
};

// A count of zero or less adds nothing, so callers can pass width minus length without checking
// the sign.
void pad(std::u16string& out, int n, char16_t c) {
  if (n > 0) out.append(static_cast<size_t>(n), c);
}

// The zero flag is not looked at here: text and characters are padded with spaces only. A body
// longer than the width is written whole.
void put_field(std::u16string& out, const spec_t& s, const char16_t* body, size_t n) {
  int fill = s.width - static_cast<int>(n);
  if (!s.left) pad(out, fill, u' ');
  out.append(body, n);
  if (s.left) pad(out, fill, u' ');
}

// Builds sign or base prefix, leading zeros and digits separately, because padding with spaces
// goes before the prefix but zeros go after it. The digits are made from the lowest up and written
// out backwards; 24 places suffice, as a 64-bit value has at most 22 octal digits.
void put_integer(std::u16string& out, const spec_t& s, uint64_t magnitude, bool negative, bool is_signed,
                 unsigned base, bool upper) {
  const char* digit_set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[24];
  int n = 0;
  // Zero still yields one digit through the do loop, unless the precision is explicitly 0.
  if (magnitude != 0 || s.precision != 0) {
    do {
      digits[n++] = digit_set[magnitude % base];
      magnitude /= base;
    } while (magnitude);
  }
  char prefix[3];
  int p = 0;
  if (is_signed) {
    if (negative)
      prefix[p++] = '-';
    else if (s.plus)
      prefix[p++] = '+';
    else if (s.space)
      prefix[p++] = ' ';
  }
  int zeros = s.precision > n ? s.precision - n : 0;
  // Zero gets no "0x". The prefix is not counted in the precision: "%#.4x" of 255 gives "0x00ff".
  if (s.alt && base == 16 && n > 0 && !(n == 1 && digits[0] == '0')) {
    prefix[p++] = '0';
    prefix[p++] = upper ? 'X' : 'x';
  } else if (s.alt && base == 8 && zeros == 0 && (n == 0 || digits[n - 1] != '0')) {
    // The octal mark is one leading zero, added only if the number does not start with one
    // already: 8 becomes "010", and 0 stays "0".
    zeros = 1;
  }
  int total = p + zeros + n;
  // Zero padding gives way to the left flag and to a precision. "%+05d" of 42 has a total of 3,
  // gains 2 zeros and gives "+0042"; "%08.5d" of 42 gives three spaces and "00042".
  if (!s.left && s.zero && s.precision < 0 && s.width > total) {
    zeros += s.width - total;
    total = s.width;
  }
  if (!s.left) pad(out, s.width - total, u' ');
  for (int i = 0; i < p; ++i) out.push_back(static_cast<char16_t>(prefix[i]));
  pad(out, zeros, u'0');
  while (n) out.push_back(static_cast<char16_t>(digits[--n]));
  if (s.left) pad(out, s.width - total, u' ');
}

// Variadic calls promote char and short to int, so these are read as int and then narrowed: "%hhd"
// of 200 prints -56. Reading another type than the caller passed would upset this and later
// arguments.
int64_t signed_argument(arg_list_t& a, length_t length) {
  switch (length) {
    case length_t::hh: return static_cast<signed char>(va_arg(a.ap, int));
    case length_t::h: return static_cast<short>(va_arg(a.ap, int));
    case length_t::l: return va_arg(a.ap, long);
    case length_t::ll:
    case length_t::i64: return va_arg(a.ap, long long);
    case length_t::size:
    case length_t::ptrdiff: return va_arg(a.ap, ptrdiff_t);
    case length_t::intmax: return va_arg(a.ap, intmax_t);
    default: return va_arg(a.ap, int);
  }
}

// Narrowing drops the sign extension of a promoted argument, so "%hhu" of -1 prints 255.
uint64_t unsigned_argument(arg_list_t& a, length_t length) {
  switch (length) {
    case length_t::hh: return static_cast<unsigned char>(va_arg(a.ap, unsigned));
    case length_t::h: return static_cast<unsigned short>(va_arg(a.ap, unsigned));
    case length_t::l: return va_arg(a.ap, unsigned long);
    case length_t::ll:
    case length_t::i64: return va_arg(a.ap, unsigned long long);
    case length_t::size:
    case length_t::ptrdiff: return va_arg(a.ap, size_t);
    case length_t::intmax: return va_arg(a.ap, uintmax_t);
    default: return va_arg(a.ap, unsigned);
  }
}

void put_wide_text(std::u16string& out, const spec_t& s, const char16_t* text) {
  if (!text) text = u"(null)";
  size_t n = 0;
  // The precision is tested before the unit is read, so a text with a precision need not be
  // terminated within it.
  size_t limit = s.precision < 0 ? SIZE_MAX : static_cast<size_t>(s.precision);
  while (n < limit && text[n]) ++n;
  if (n == limit && n > 0 && is_high_surrogate(text[n - 1])) --n;  // keep pairs whole
  put_field(out, s, text, n);
}

void put_narrow_text(std::u16string& out, const spec_t& s, const char* text) {
  if (!text) text = "(null)";
  // strnlen reads no further than the precision, so an unterminated buffer can be printed with
  // "%.*S".
  size_t n = s.precision < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(s.precision));
  if (s.precision >= 0 && n == static_cast<size_t>(s.precision)) {
    // Cut by the precision: drop a sequence that lost its tail.
    size_t lead = n;
    while (lead > 0 && n - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      // The lead byte tells how long the sequence should be. With precision 1 on a two-byte
      // character starting with C3, need is 2 but only 1 byte is left, so n falls to 0. A complete
      // sequence is kept.
      auto b = static_cast<unsigned char>(text[lead - 1]);
      size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (b >= 0xC0 && n - (lead - 1) < need) n = lead - 1;
    }
  }
  // Converted before padding because the width counts UTF-16 units, not bytes: one two-byte
  // character in a width of 3 gets 2 spaces.
  std::u16string body;
  append_utf8_as_utf16(body, text, n);
  put_field(out, s, body.data(), body.size());
}

// A zero character adds no unit, only the padding, so it cannot put a terminator into the middle
// of the output.
void put_char(std::u16string& out, const spec_t& s, char16_t c) { put_field(out, s, &c, c ? 1 : 0); }

// Rebuilds the conversion as a narrow format and leaves the digits to snprintf. Width and
// precision are passed through "*", which keeps the format short enough for its buffer whatever
// their values.
void put_float(std::u16string& out, const spec_t& s, char conv, arg_list_t& a) {
  char format[32];
  int k = 0;
  format[k++] = '%';
  if (s.left) format[k++] = '-';
  if (s.plus) format[k++] = '+';
  if (s.space) format[k++] = ' ';
  if (s.alt) format[k++] = '#';
  if (s.zero) format[k++] = '0';
  format[k++] = '*';
  format[k++] = '.';
  format[k++] = '*';
  bool long_double = s.length == length_t::long_double;
  if (long_double) format[k++] = 'L';
  format[k++] = conv;
  format[k] = 0;
  int precision = s.precision;  // negative: as if none was given
  long double ld = 0;
  double d = 0;
  if (long_double)
    ld = va_arg(a.ap, long double);
  else
    d = va_arg(a.ap, double);
  auto print = [&](char* buffer, size_t size) {
    return long_double ? std::snprintf(buffer, size, format, s.width, precision, ld)
                       : std::snprintf(buffer, size, format, s.width, precision, d);
  };
  char small[64];
  int n = print(small, sizeof small);
  if (n < 0) return;
  std::string large;
  const char* text = small;
  // snprintf returns the length the full text needs, so 64 or more means it was cut. "%f" of 1e300
  // needs 308 characters and is printed again into a buffer of 309. The argument was read once
  // beforehand, so printing twice is possible.
  if (static_cast<size_t>(n) >= sizeof small) {
    large.resize(static_cast<size_t>(n) + 1);
    print(large.data(), large.size());
    text = large.data();
  }
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
}

}  // namespace

void hal_vformat_append(std::u16string& out, const char16_t* format, va_list args) {
  if (!format) return;
  arg_list_t a;
  // The helpers advance this copy together through the wrapper, and the caller's args stay where
  // they were. The copy must reach the va_end below, so the loop has no early return.
  va_copy(a.ap, args);
  const char16_t* f = format;
  while (*f) {
    if (*f != u'%') {
      const char16_t* run = f;
      while (*f && *f != u'%') ++f;
      out.append(run, f - run);
      continue;
    }
    // Keeps the position of the percent sign, so that an unknown conversion can be copied in full.
    const char16_t* start = f++;
    spec_t s;
    // Flags come in any order and may repeat. A '0' counts as a flag only before the width:
    // "%010d" is the zero flag and width 10.
    for (;; ++f) {
      if (*f == u'-')
        s.left = true;
      else if (*f == u'+')
        s.plus = true;
      else if (*f == u' ')
        s.space = true;
      else if (*f == u'#')
        s.alt = true;
      else if (*f == u'0')
        s.zero = true;
      else
        break;
    }
    if (*f == u'*') {
      s.width = va_arg(a.ap, int);
      if (s.width < 0) {
        s.left = true;
        s.width = -s.width;
      }
      ++f;
    } else {
      while (*f >= u'0' && *f <= u'9') s.width = s.width * 10 + (*f++ - u'0');
    }
    if (*f == u'.') {
      ++f;
      // A point without digits means precision 0, not a missing one.
      s.precision = 0;
      if (*f == u'*') {
        s.precision = va_arg(a.ap, int);
        if (s.precision < 0) s.precision = -1;
        ++f;
      } else {
        while (*f >= u'0' && *f <= u'9') s.precision = s.precision * 10 + (*f++ - u'0');
      }
    }
    switch (*f) {
      case u'h':
        ++f;
        s.length = length_t::h;
        if (*f == u'h') {
          ++f;
          s.length = length_t::hh;
        }
        break;
      case u'l':
        ++f;
        s.length = length_t::l;
        if (*f == u'l') {
          ++f;
          s.length = length_t::ll;
        }
        break;
      case u'q':
        ++f;
        s.length = length_t::ll;
        break;
      case u'L':
        ++f;
        s.length = length_t::long_double;
        break;
      case u'w':
        ++f;
        s.length = length_t::wide;
        break;
      case u'z':
        ++f;
        s.length = length_t::size;
        break;
      case u'j':
        ++f;
        s.length = length_t::intmax;
        break;
      case u't':
        ++f;
        s.length = length_t::ptrdiff;
        break;
      case u'I':
        ++f;
        // The digits belong to the length only as 64 or 32. The second unit is read only when the
        // first matched, so the check cannot run past the terminator.
        if (f[0] == u'6' && f[1] == u'4') {
          f += 2;
          s.length = length_t::i64;
        } else if (f[0] == u'3' && f[1] == u'2') {
          f += 2;
          s.length = length_t::i32;
        } else {
          s.length = length_t::size;
        }
        break;
      default:
        break;
    }
    char16_t conv = *f;
    // At the end of the format f stays on the terminator, so the outer loop ends; a lone "%" at
    // the end is then copied by the default case.
    if (conv) ++f;
    bool wide_arg = s.length == length_t::l || s.length == length_t::wide;
    bool narrow_arg = s.length == length_t::h || s.length == length_t::hh;
    switch (conv) {
      case u'd':
      case u'i': {
        int64_t v = signed_argument(a, s.length);
        // Negated as unsigned, because the lowest 64-bit value has no positive counterpart: it
        // gives 9223372036854775808.
        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        put_integer(out, s, magnitude, v < 0, true, 10, false);
        break;
      }
      case u'u': put_integer(out, s, unsigned_argument(a, s.length), false, false, 10, false); break;
      case u'x': put_integer(out, s, unsigned_argument(a, s.length), false, false, 16, false); break;
      case u'X': put_integer(out, s, unsigned_argument(a, s.length), false, false, 16, true); break;
      case u'o': put_integer(out, s, unsigned_argument(a, s.length), false, false, 8, false); break;
      case u'p': {
        // A fresh spec takes over only the left flag and the width, so other flags and a given
        // precision have no effect on pointers.
        spec_t ps;
        ps.left = s.left;
        ps.width = s.width;
        ps.precision = 8;
        auto low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(a.ap, void*)));
        put_integer(out, ps, low, false, false, 16, true);
        break;
      }
      case u's':
        if (narrow_arg)
          put_narrow_text(out, s, va_arg(a.ap, const char*));
        else
          put_wide_text(out, s, va_arg(a.ap, const char16_t*));
        break;
      case u'S':
        if (wide_arg)
          put_wide_text(out, s, va_arg(a.ap, const char16_t*));
        else
          put_narrow_text(out, s, va_arg(a.ap, const char*));
        break;
      case u'c':
      case u'C': {
        int v = va_arg(a.ap, int);
        bool narrow = conv == u'C' ? !wide_arg : narrow_arg;
        char16_t c;
        if (narrow) {
          auto b = static_cast<unsigned char>(v);
          // A single byte from 0x80 up is no complete UTF-8 character, so it prints as the
          // replacement character.
          c = b < 0x80 ? b : static_cast<char16_t>(kReplacement);
        } else {
          c = static_cast<char16_t>(v);
        }
        put_char(out, s, c);
        break;
      }
      case u'e':
      case u'E':
      case u'f':
      case u'F':
      case u'g':
      case u'G':
      case u'a':
      case u'A': put_float(out, s, static_cast<char>(conv), a); break;
      case u'n': (void)va_arg(a.ap, void*); break;  // never written through
      case u'%': out.push_back(u'%'); break;
      default: out.append(start, f - start); break;
    }
  }
  va_end(a.ap);
}

std::u16string hal_vformat(const char16_t* format, va_list args) {
  std::u16string out;
  hal_vformat_append(out, format, args);
  return out;
}

std::u16string hal_format(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string out = hal_vformat(format, args);
  va_end(args);
  return out;
}

// ---------------------------------------------------------------------------
// GUIDs.

bool hal_guid_create(GUID* guid) {
  if (!guid) return false;
  unsigned char bytes[16];
  // Random bytes go to a local first, so *guid is untouched if the generator fails.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  GUID g;
  std::memcpy(&g, bytes, sizeof g);
  // Only the top four bits change: 0xABCD becomes 0x4BCD, so the third group of the text starts
  // with '4'. The next line keeps six bits, turning 0xFF into 0xBF.
  g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);    // version 4
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  *guid = g;
  return true;
}

namespace {

constexpr size_t kGuidTextLength = 36;

// Taking the array by reference fixes its size at 37, so sizeof gives the whole buffer, terminator
// included, and not the size of a pointer.
void guid_text(const GUID& g, char (&text)[kGuidTextLength + 1]) {
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

template <typename Char>
bool parse_guid(const Char* text, GUID* guid) {
  if (!text || !guid) return false;
  // Counting stops at 39, one past the longest valid form, so a long text is refused without being
  // read to its end.
  size_t n = 0;
  while (text[n] && n <= kGuidTextLength + 2) ++n;
  if (n == kGuidTextLength + 2 && text[0] == '{' && text[n - 1] == '}') {
    ++text;
    n -= 2;
  }
  if (n != kGuidTextLength) return false;
  uint8_t bytes[16];
  int count = 0;
  for (size_t i = 0; i < n;) {
    // The groups between the dashes have even lengths, so stepping by two lands exactly on each
    // dash. The 32 digits left fill the 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int high = hex_value(static_cast<char32_t>(text[i]));
    int low = hex_value(static_cast<char32_t>(text[i + 1]));
    if (high < 0 || low < 0) return false;
    bytes[count++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  GUID g;
  // Put together by value from the order of the text, so the result does not depend on the
  // machine's byte order: "01020304" gives 0x01020304.
  g.Data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  *guid = g;
  return true;
}

}  // namespace

bool hal_guid_to_string(const GUID& guid, char* out, size_t size) {
  if (!out || size < kGuidTextLength + 1) return false;
  char text[kGuidTextLength + 1];
  guid_text(guid, text);
  std::memcpy(out, text, sizeof text);
  return true;
}

bool hal_guid_to_string(const GUID& guid, char16_t* out, size_t size) {
  if (!out || size < kGuidTextLength + 1) return false;
  char text[kGuidTextLength + 1];
  guid_text(guid, text);
  // Runs to the terminator inclusive. The printed text is pure ASCII, so widening each char is a
  // full conversion.
  for (size_t i = 0; i <= kGuidTextLength; ++i) out[i] = static_cast<char16_t>(text[i]);
  return true;
}

std::u16string hal_guid_to_string(const GUID& guid) {
  char16_t text[kGuidTextLength + 1];
  hal_guid_to_string(guid, text, kGuidTextLength + 1);
  return std::u16string(text, kGuidTextLength);
}

std::string hal_guid_to_utf8(const GUID& guid) {
  char text[kGuidTextLength + 1];
  guid_text(guid, text);
  return std::string(text, kGuidTextLength);
}

bool hal_string_to_guid(const char16_t* text, GUID* guid) { return parse_guid(text, guid); }

bool hal_string_to_guid(const char* text, GUID* guid) { return parse_guid(text, guid); }
