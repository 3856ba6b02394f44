#include "sip_text.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "hal_digest.h"
#include "hal_timer.h"
#include "hal_types.h"

namespace {

std::atomic<uint32_t> g_tagCounter{1267645};
std::atomic<uint32_t> g_callIdCounter{918273};

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Each thread draws from its own generator, seeded once from the
// cryptographic generator (the clock and thread id only if that fails), so
// two tags made in the same millisecond still differ in their random word.
std::mt19937& ThreadGenerator() {
  thread_local std::mt19937 generator = [] {
    uint32_t seed[4];
    if (!crypto_get_random(seed, sizeof(seed))) {
      auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      auto thread = static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
      seed[0] = static_cast<uint32_t>(now);
      seed[1] = static_cast<uint32_t>(now >> 32);
      seed[2] = static_cast<uint32_t>(thread);
      seed[3] = static_cast<uint32_t>(thread >> 32);
    }
    std::seed_seq sequence(seed, seed + 4);
    return std::mt19937(sequence);
  }();
  return generator;
}

void AppendHexLittleEndian(std::string& out, uint32_t word) {
  for (int i = 0; i < 4; ++i) {
    uint8_t byte = static_cast<uint8_t>(word >> (8 * i));
    out.push_back(kLowerHex[byte >> 4]);
    out.push_back(kLowerHex[byte & 0x0f]);
  }
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

size_t SkipLws(std::string_view text, size_t pos) {
  while (pos < text.size() && IsLwsChar(text[pos])) ++pos;
  return pos;
}

std::string TextWithoutSecrets(std::string_view text) {
  static constexpr std::string_view kCrypto = "a=crypto:";
  static constexpr std::string_view kIcePwd = "a=ice-pwd:";
  static constexpr std::string_view kInline = "inline:";
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    size_t value_end = line.size();
    while (value_end > 0 && (line[value_end - 1] == '\n' || line[value_end - 1] == '\r')) --value_end;
    if (line.substr(0, kIcePwd.size()) == kIcePwd) {
      out.append(kIcePwd);
      out.append("***");
      out.append(line.substr(value_end));
    } else if (line.substr(0, kCrypto.size()) == kCrypto) {
      // Every key of the line: the key parameters may list several.
      size_t at = 0;
      for (;;) {
        const size_t key = line.find(kInline, at);
        if (key == std::string_view::npos || key >= value_end) break;
        const size_t begin = key + kInline.size();
        size_t stop = begin;
        while (stop < value_end && line[stop] != '|' && line[stop] != ';' && !IsSpace(line[stop])) ++stop;
        out.append(line.substr(at, begin - at));
        out.append("***");
        at = stop;
      }
      out.append(line.substr(at));
    } else {
      out.append(line);
    }
    start = end;
  }
  return out;
}

std::vector<std::string_view> SplitAtEvery(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  size_t start = 0;
  for (;;) {
    size_t cut = text.find(separator, start);
    if (cut == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
}

PString GenerateTag(uint32_t word) {
  // The counter value this call made, not a second read: two tags made at
  // once never share word A through the counter.
  uint32_t count = g_tagCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  uint32_t a = hal::timer_t::get_ticks() + count;
  // Below 65536, which keeps the middle group's form ("....0000").
  uint32_t b = ThreadGenerator()() & 0xffff;

  std::string tag;
  tag.reserve(26);
  AppendHexLittleEndian(tag, a);
  tag.push_back('-');
  AppendHexLittleEndian(tag, b);
  tag.push_back('-');
  AppendHexLittleEndian(tag, word);
  return PString(std::move(tag));
}

PString GenerateBranch(uint32_t word) {
  PString branch("z9hG4bK");
  branch += GenerateTag(word);
  return branch;
}

PString GenerateGuidText() {
  GUID guid;
  if (!hal_guid_create(&guid)) {
    uint32_t words[4];
    for (uint32_t& w : words) w = ThreadGenerator()();
    static_assert(sizeof(words) == sizeof(guid));
    std::memcpy(&guid, words, sizeof(guid));
  }
  const uint8_t* tail = guid.Data4;
  unsigned part4 = static_cast<unsigned>(tail[0] | (tail[1] << 8));
  unsigned part5 = static_cast<unsigned>(tail[2] | (tail[3] << 8));
  uint32_t part6 = static_cast<uint32_t>(tail[4]) | (static_cast<uint32_t>(tail[5]) << 8) |
                   (static_cast<uint32_t>(tail[6]) << 16) | (static_cast<uint32_t>(tail[7]) << 24);
  return psprintf("%08x-%04x-%04x-%04x-%04x%08x", static_cast<unsigned>(guid.Data1),
                  static_cast<unsigned>(guid.Data2), static_cast<unsigned>(guid.Data3), part4, part5,
                  static_cast<unsigned>(part6));
}

PString GenerateCallId(const void* owner) {
  PString guid = GenerateGuidText();
  uint32_t count = g_callIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  // The pointer's low 32 bits keep the text at its fixed 54 characters.
  auto pointer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner));
  PString callId = psprintf("%s@%08X-%08X", static_cast<const char*>(guid), static_cast<unsigned>(count),
                            static_cast<unsigned>(pointer));
  if (callId.GetLength() > 255) callId = callId.Left(255);
  return callId;
}

void GenerateCallId(PString& callId, const void* owner) { callId = GenerateCallId(owner); }

PString GetReasonPhrase(uint16_t code) {
  const char* phrase = nullptr;
  switch (code / 100) {
    case 1:
      switch (code) {
        case 100: phrase = "Trying"; break;
        case 180: phrase = "Ringing"; break;
        case 181: phrase = "Call Is Being Forwarded"; break;
        case 182: phrase = "Queued"; break;
        case 183: phrase = "Session Progress"; break;
      }
      break;
    case 2:
      switch (code) {
        case 200: phrase = "OK"; break;
        case 202: phrase = "Accepted"; break;
      }
      break;
    case 3:
      switch (code) {
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Moved Temporarily"; break;
        case 305: phrase = "Use Proxy"; break;
        case 380: phrase = "Alternative Service"; break;
      }
      break;
    case 4:
      switch (code) {
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Conditional Request Failed"; break;
        case 413: phrase = "Request Entity Too Large"; break;
        case 414: phrase = "Request-URI Too Large"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Unsupported Uri Scheme"; break;
        case 420: phrase = "Bad Extension"; break;
        case 422: phrase = "Session Interval Too Small"; break;
        case 423: phrase = "Interval Too Short"; break;
        case 480: phrase = "Temporarily not available"; break;
        case 481: phrase = "Call Leg/Transaction Does Not Exist"; break;
        case 482: phrase = "Loop Detected"; break;
        case 483: phrase = "Too Many Hops"; break;
        case 484: phrase = "Address Incomplete"; break;
        case 485: phrase = "Ambiguous"; break;
        case 486: phrase = "Busy Here"; break;
        case 487: phrase = "Request Cancelled"; break;
        case 488: phrase = "Not Acceptable Here"; break;
        case 489: phrase = "Bad Request"; break;
        case 491: phrase = "Request Pending"; break;
      }
      break;
    case 5:
      switch (code) {
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Time-out"; break;
        case 505: phrase = "SIP Version not supported"; break;
      }
      break;
    case 6:
      switch (code) {
        case 600: phrase = "Busy Everywhere"; break;
        case 603: phrase = "Decline"; break;
        case 604: phrase = "Does not exist anywhere"; break;
        case 606: phrase = "Not Acceptable"; break;
      }
      break;
  }
  return PString(phrase != nullptr ? phrase : "Reason Unknown");
}

PString QuoteString(const PObject& object) {
  PStringStream strm;
  strm << '"' << object << '"';
  return strm;
}

PString QuoteString(const PString& text) {
  PString quoted;
  quoted.str().reserve(static_cast<size_t>(text.GetLength()) + 2);
  quoted.str().append(1, '"').append(text.str()).append(1, '"');
  return quoted;
}

PString UnquoteString(PString& text) {
  std::string& s = text.str();
  std::erase(s, '"');
  return text;
}

PString URLEscape(const PString& text) {
  static constexpr std::string_view kKept = "$-_.!*'(),";
  std::string out;
  out.reserve(static_cast<size_t>(text.GetLength()));
  for (char c : text.str()) {
    if (IsAlphanum(c) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      auto byte = static_cast<uint8_t>(c);
      out.push_back('%');
      out.push_back(kUpperHex[byte >> 4]);
      out.push_back(kUpperHex[byte & 0x0f]);
    }
  }
  return PString(std::move(out));
}

PString URLUnescape(const PString& text) {
  const std::string& in = text.str();
  if (in.find('%') == std::string::npos) return text;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && HexDigitValue(in[i + 1]) >= 0 && HexDigitValue(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(in[i + 1]) * 16 + HexDigitValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return PString(std::move(out));
}

bool ContainsNoLetter(const PString& text) {
  for (char c : text.str())
    if (IsAlpha(c)) return false;
  return true;
}

PString DigestToHex(const uint8_t digest[16]) {
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out.push_back(kLowerHex[digest[i] >> 4]);
    out.push_back(kLowerHex[digest[i] & 0x0f]);
  }
  return PString(std::move(out));
}

uint16_t SwapBytes16(uint16_t& value) { return value = __builtin_bswap16(value); }
uint32_t SwapBytes32(uint32_t& value) { return value = __builtin_bswap32(value); }
uint64_t SwapBytes64(uint64_t& value) { return value = __builtin_bswap64(value); }

PString NormalizeTextBlock(const PString& text) {
  PString block = text.LeftTrim();
  std::string out;
  out.reserve(static_cast<size_t>(block.GetLength()) + 16);
  std::string_view rest(block.str());
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view raw = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    PString line = PString(raw).Trim();
    if (line.IsEmpty()) continue;
    out.append(line.str()).append("\r\n");
  }
  if (!out.empty()) out.append("\r\n");
  return PString(std::move(out));
}

bool SplitHeaderBlock(const PString& block, PStringArray& lines) {
  bool found = false;
  std::string current;
  bool haveCurrent = false;
  std::string_view rest(block.str());
  auto flush = [&] {
    if (haveCurrent) {
      lines.AppendString(PString(std::move(current)));
      current.clear();
      haveCurrent = false;
      found = true;
    }
  };
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.empty()) continue;
    if (IsWsp(line.front()) && haveCurrent) {
      current.append(line);
      continue;
    }
    flush();
    current.assign(line);
    haveCurrent = true;
  }
  flush();
  return found;
}

PString StripBracketedText(const PString& text) {
  std::string out;
  out.reserve(static_cast<size_t>(text.GetLength()));
  bool inside = false;
  for (char c : text.str()) {
    if (inside) {
      if (c == '>') inside = false;
      continue;
    }
    if (c == '<') {
      inside = true;
      continue;
    }
    if (c == '\r' || c == '\n') continue;
    out.push_back(c);
  }
  return PString(std::move(out)).Trim();
}

bool WildcardMatch(const PString& text, const PString& pattern) {
  std::string_view t(text.str());
  std::string_view p(pattern.str());
  size_t ti = 0;
  size_t pi = 0;
  size_t starPattern = std::string_view::npos;
  size_t starText = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && p[pi] == t[ti]))) {
      ++ti;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      starPattern = pi++;
      starText = ti;
    } else if (starPattern != std::string_view::npos) {
      pi = starPattern + 1;
      ti = ++starText;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}
