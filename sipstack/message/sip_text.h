// SIP text helpers: the character classes and the trimming, comparing and
// cutting every parser of the message model uses; generators of tags,
// branches and Call-IDs, reason phrases, quoting and percent-escaping, and
// a few text utilities.
//
// Every function may be called from any thread: the generators keep a
// per-thread random generator and atomic counters, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ptlib.h"

// ------------------------------------------------------ character classes
//
// ASCII only, never the C locale's. Three white-space sets are in use, and
// each reader names the one it means:
//   WSP     SP, HTAB: the blanks of RFC 3261 (around ":" and at the start
//           of a folded line).
//   LWS     SP, HTAB, CR, LF: the bytes of linear white space, where a
//           value read with its folds keeps their CR LF.
//   space   SP, HTAB, LF, VT, FF, CR: C isspace, the set PString::Trim
//           takes; the trims of parsed parts use it, so they agree with
//           the PString texts they are built from.

constexpr bool IsWsp(char c) { return c == ' ' || c == '\t'; }
constexpr bool IsLwsChar(char c) { return IsWsp(c) || c == '\r' || c == '\n'; }
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAlphanum(char c) { return IsAlpha(c) || IsDigit(c); }
// 0 to 15 for a hexadecimal digit of either case, -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Received text as it may go into a log line: a bare CR or LF, and every
// other control byte but HTAB, prints as a blank; a CR LF pair stays, so
// what makes a line in the log was a line on the wire. One byte of text
// at i, looked at with its neighbours.
constexpr char LogSafeChar(std::string_view text, size_t i) {
  const char c = text[i];
  if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? c : ' ';
  if (c == '\n') return i > 0 && text[i - 1] == '\r' ? c : ' ';
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f ? ' ' : c;
}

// A received text with every byte as LogSafeChar gives it.
inline std::string LogSafeText(std::string_view text) {
  std::string out(text.size(), ' ');
  for (size_t i = 0; i < text.size(); ++i) out[i] = LogSafeChar(text, i);
  return out;
}

// A SIP message's text as the logs may keep it: the secrets its SDP
// carries (the key of every a=crypto "inline:" parameter, the a=ice-pwd
// value) read "***", everything else as it was. Linear in the text.
std::string TextWithoutSecrets(std::string_view text);

// ------------------------------------------------------- views of a text

// Equal ignoring ASCII case; NUL bytes compare as any other byte.
bool EqualsNoCase(std::string_view a, std::string_view b);
// Space (as above) taken off both ends, as PString::Trim does.
std::string_view TrimSpace(std::string_view text);
// The first position at or after pos that is no LWS byte; text.size() when
// there is none.
size_t SkipLws(std::string_view text, size_t pos);
// The text cut at every separator, one piece per separator (empty pieces
// kept); an empty text gives none. Quotes protect nothing: the token
// headers and the integer headers' parameters are read this way.
std::vector<std::string_view> SplitAtEvery(std::string_view text, char separator);

// A tag of 26 characters: three groups of 8 lower-case hexadecimal digits
// joined by "-" (a tick and counter word, a random word below 65536, the
// caller's word; each printed least significant byte first).
PString GenerateTag(uint32_t word);
// Callers pass their own object; its low 32 bits are the word.
template <class T>
PString GenerateTag(const T* owner) {
  return GenerateTag(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner)));
}

// "z9hG4bK" followed by GenerateTag of the word: 33 characters.
PString GenerateBranch(uint32_t word);
template <class T>
PString GenerateBranch(const T* owner) {
  return GenerateBranch(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner)));
}

// A fresh GUID printed as 36 lower-case characters.
PString GenerateGuidText();

// GUID text "@" counter "-" owner: the counter and the owner's low 32 bits
// as 8 upper-case hexadecimal digits each (54 characters).
PString GenerateCallId(const void* owner);
void GenerateCallId(PString& callId, const void* owner);

// The default reason phrase of a status code; "Reason Unknown" for codes
// without one.
PString GetReasonPhrase(uint16_t code);

// The object's printed text between double quotes; nothing inside is
// escaped.
PString QuoteString(const PObject& object);
PString QuoteString(const PString& text);
// Removes every double quote from text itself; returns a copy of the result.
PString UnquoteString(PString& text);

// Letters, digits and "$-_.!*'()," stay; every other byte becomes "%XX"
// (upper-case digits).
PString URLEscape(const PString& text);
// Decodes each "%" followed by two hexadecimal digits; any other "%" stays.
// A decoded "%" is not decoded again.
PString URLUnescape(const PString& text);

// True when the text holds no ASCII letter (the empty text included).
bool ContainsNoLetter(const PString& text);

// 16 bytes as 32 lower-case hexadecimal digits.
PString DigestToHex(const uint8_t digest[16]);

// Reverse the byte order of the value in place and return it.
uint16_t SwapBytes16(uint16_t& value);
uint32_t SwapBytes32(uint32_t& value);
uint64_t SwapBytes64(uint64_t& value);

// Leading blanks dropped; cut at each line feed, empty lines dropped, every
// line trimmed and ended with "\r\n"; one more "\r\n" after the last line.
PString NormalizeTextBlock(const PString& text);
// Cuts a block of header text into lines at "\r\n", joining a line that
// begins with white space to the one before, and appends them to lines.
// True when a line was found.
bool SplitHeaderBlock(const PString& block, PStringArray& lines);
// Drops every run from "<" to the next ">" (inclusive), CR and LF, and
// trims the rest.
PString StripBracketedText(const PString& text);
// "*" matches any run of characters, "?" any one character; everything else
// must be equal, case included.
bool WildcardMatch(const PString& text, const PString& pattern);
