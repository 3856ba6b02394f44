#include "sip_packet.h"

#include <algorithm>
#include <array>
#include <climits>
#include <new>

#include "sip_text.h"

namespace {

const char g_empty_text[1] = {0};

// The bytes that end the walk over a header name: its colon, a CR (the
// line's end when LF follows) and the end of the text.
constexpr std::array<bool, 256> kNameStops = [] {
  std::array<bool, 256> stops{};
  stops[0] = stops[static_cast<unsigned char>(':')] = stops[static_cast<unsigned char>('\r')] = true;
  return stops;
}();

// The bytes that end the start line: CR, LF and the end of the text.
constexpr std::array<bool, 256> kLineStops = [] {
  std::array<bool, 256> stops{};
  stops[0] = stops[static_cast<unsigned char>('\r')] = stops[static_cast<unsigned char>('\n')] = true;
  return stops;
}();

// The leading decimal integer of a Content-Length value: optional blanks and
// sign, then digits; no digits give 0. Saturates at the 32-bit limits, so a
// huge value can never wrap into a small or zero length.
int32_t leading_integer(const char* text) {
  if (text == nullptr) return 0;
  while (IsWsp(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t value = 0;
  for (; IsDigit(*text); ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT32_MAX) {
      value = static_cast<int64_t>(INT32_MAX) + 1;
      break;
    }
  }
  if (negative) return value > INT32_MAX ? INT32_MIN : static_cast<int32_t>(-value);
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// Appends to a caller's buffer, never past its limit; the output always ends
// with a 0 when the limit leaves room for one.
class bounded_writer_t {
 public:
  bounded_writer_t(char* out, unsigned limit) : out_(out), limit_(limit) {}

  void text(const char* s) {
    if (s == nullptr) return;
    while (*s != 0 && length_ + 1 < limit_) out_[length_++] = *s++;
  }
  // A header name or value, as received text goes into a log line (a
  // CR LF fold stays).
  void header_text(const char* s) {
    if (s == nullptr) return;
    const std::string_view text(s);
    for (size_t i = 0; i < text.size() && length_ + 1 < limit_; ++i) out_[length_++] = LogSafeChar(text, i);
  }
  void bytes(const char* s, size_t n) {
    for (size_t i = 0; i < n && s[i] != 0 && length_ + 1 < limit_; ++i) out_[length_++] = s[i];
  }
  unsigned room() const { return limit_ > length_ ? limit_ - length_ : 0; }
  int finish() {
    if (limit_ > 0) out_[std::min(length_, limit_ - 1)] = 0;
    return static_cast<int>(length_);
  }

 private:
  char* out_;
  unsigned limit_;
  unsigned length_ = 0;
};

// Whether [text, end) holds an LF not preceded by CR (a CR not followed by
// LF is found by the walk over the line's CRs).
bool has_bare_lf(const char* text, const char* end) {
  for (const char* p = text;; ++p) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (p == nullptr) return false;
    if (p == text || p[-1] != '\r') return true;
  }
}

// sip_trim over [begin, end), which holds no 0 byte: the end is known, so
// no strlen.
char* trim_range(char* begin, char* end) {
  while (begin < end && IsLwsChar(*begin)) ++begin;
  while (end > begin && IsLwsChar(end[-1])) *--end = 0;
  return begin;
}

}  // namespace

char* sip_trim(char* text) {
  if (text == nullptr || *text == 0) return text;
  while (IsLwsChar(*text)) ++text;
  char* end = text + std::strlen(text);
  while (end > text && IsLwsChar(end[-1])) *--end = 0;
  return text;
}

sip_packet_t* sip_packet_t::create(bool without_buffer) {
  try {
    return new sip_packet_t(without_buffer);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void sip_packet_t::reset() {
  transport_type = SIP_TRANSPORT_UDP;
  std::memset(transport_name, 0, sizeof(transport_name));
  remote_address = {};
  remote_port = 0;
  local_address = {};
  local_port = 0;
  request = 0;
  token1 = token2 = token3 = nullptr;
  headers.set_size(0);
  user_agent = g_empty_text;
  broken_header = nullptr;
  body = nullptr;
  content_length = 0;
  content_length_given = false;
  body_received = 0;
  if (buffer != nullptr) std::memset(buffer, 0, 4);
  fill = 0;
}

char* sip_packet_t::parse_start_line(char* text) {
  request = 0;
  token1 = token2 = token3 = nullptr;
  if (text == nullptr || *text == 0) return nullptr;

  // Only the first line counts: blanks on a later line never make tokens.
  char* end = text;
  while (!kLineStops[static_cast<unsigned char>(*end)]) ++end;
  if (end[0] != '\r' || end[1] != '\n') return nullptr;

  char* first = static_cast<char*>(std::memchr(text, ' ', static_cast<size_t>(end - text)));
  if (first == nullptr) return nullptr;
  char* second = static_cast<char*>(std::memchr(first + 1, ' ', static_cast<size_t>(end - first - 1)));
  if (second == nullptr) return nullptr;

  *first = *second = 0;
  end[0] = end[1] = 0;
  token1 = text;
  token2 = first + 1;
  token3 = second + 1;
  request = strncasecmp(token1, "SIP/", 4) == 0 ? 0 : 1;
  return end + 2;
}

char* sip_packet_t::parse_header_line(sip_header_t& out, char* text) {
  out.name = out.value = nullptr;
  out.bare_break = false;
  if (text == nullptr || *text == 0) return nullptr;

  // The name is short: walk it to the colon; the value's line end is found
  // with strchr, which reads many bytes at a time.
  char* colon = text;
  bool bare_cr = false;
  for (;;) {
    while (!kNameStops[static_cast<unsigned char>(*colon)]) ++colon;
    if (*colon != '\r' || colon[1] == '\n') break;
    bare_cr = true;  // a bare CR is part of the name
    ++colon;
  }
  if (*colon != ':') return nullptr;

  // Continuation lines stay in the value as received, inner CR LF included.
  // A CR or LF that is no part of a fold would make a line of its own once
  // the value is sent or logged again: a bare CR shows on the walks over the
  // name and over the CRs, a bare LF is looked for with memchr (most lines
  // hold none).
  char* cr = colon;
  for (;;) {
    cr = std::strchr(cr + 1, '\r');
    if (cr == nullptr) return nullptr;
    if (cr[1] != '\n') {
      bare_cr = true;
      continue;
    }
    if (cr[2] != ' ' && cr[2] != '\t') break;
  }
  // Neither the name nor the value holds a 0 byte: strchr would have
  // stopped there.
  out.bare_break = bare_cr || has_bare_lf(text, cr);

  *colon = 0;
  *cr = 0;
  out.name = trim_range(text, colon);
  out.value = trim_range(colon + 1, cr);
  return cr + 2;
}

void sip_packet_t::add_header(const sip_header_t& header) {
  if (header.bare_break && broken_header == nullptr) broken_header = header.name != nullptr ? header.name : g_empty_text;
  if (header.name == nullptr || *header.name == 0) return;
  headers.append(header);
  const char* value = header.value != nullptr ? header.value : g_empty_text;
  // Only two names are noted: look at the first byte and the length before
  // comparing any text.
  switch (header.name[0] | 0x20) {
    case 'l':
      if (header.name[1] == 0) {
        content_length = leading_integer(value);
        content_length_given = true;
      }
      break;
    case 'c':
      if (strlen(header.name) == 14 && strcasecmp(header.name, "content-length") == 0) {
        content_length = leading_integer(value);
        content_length_given = true;
      }
      break;
    case 'u':
      if (strlen(header.name) == 10 && strcasecmp(header.name, "user-agent") == 0) user_agent = value;
      break;
    default:
      break;
  }
}

sip_header_t* sip_packet_t::find_header(const char* name) {
  if (name == nullptr) return nullptr;
  for (int32_t i = 0; i < headers.count; ++i)
    if (headers.data[i].name != nullptr && strcasecmp(headers.data[i].name, name) == 0) return &headers.data[i];
  return nullptr;
}

const sip_header_t* sip_packet_t::find_header(const char* name) const {
  return const_cast<sip_packet_t*>(this)->find_header(name);
}

bool sip_packet_t::parse_datagram(int length) {
  if (length < 1 || buffer == nullptr || length > text_capacity()) return false;
  fill = length;
  buffer[length] = 0;

  char* position = parse_start_line(buffer);
  if (position == nullptr || *position == 0) {
    reset();
    return false;
  }
  while (*position != '\r') {
    sip_header_t header;
    position = parse_header_line(header, position);
    if (position == nullptr) {
      reset();
      return false;
    }
    add_header(header);
    if (*position == 0) {
      reset();
      return false;
    }
  }
  if (position[1] != '\n') {
    reset();
    return false;
  }
  body = position + 2;
  // With a Content-Length the body is that many bytes and whatever follows
  // is not part of the message; a datagram shorter than its Content-Length,
  // or one with a negative length, is refused (RFC 3261 section 18.3).
  const int32_t rest = static_cast<int32_t>(buffer + fill - body);
  if (content_length_given) {
    if (content_length < 0 || content_length > rest) {
      reset();
      return false;
    }
  } else {
    content_length = rest;
  }
  return is_valid();
}

bool sip_packet_t::parse_datagram_copy(const void* data, int length) {
  if (length < 1 || data == nullptr) return false;
  reset();
  if (buffer != nullptr) {
    RC_Free(buffer, RC_FREE_ARRAY_STORAGE);
    buffer = nullptr;
    buffer_size = 0;
  }
  const size_t size = static_cast<size_t>(length) + 4;
  buffer = static_cast<char*>(RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_ARRAY_STORAGE));
  buffer_size = static_cast<int32_t>(std::min<size_t>(size, INT32_MAX));
  std::memcpy(buffer, data, static_cast<size_t>(length));
  std::memset(buffer + length, 0, 4);
  return parse_datagram(length);
}

int sip_packet_t::append_data(const void* data, int length) {
  if (length < 1 || data == nullptr || buffer == nullptr) return 0;
  const int room = std::max(0, std::min(max_text_size, text_capacity()) - fill);
  const int taken = std::min(room, length);
  std::memcpy(buffer + fill, data, static_cast<size_t>(taken));
  fill += taken;
  buffer[fill] = 0;
  return taken;
}

int sip_packet_t::parse_stream_head() {
  if (fill == 0 || buffer == nullptr) return -1;
  char* position = parse_start_line(buffer);
  if (position == nullptr) return -1;
  body = nullptr;
  content_length = 0;
  content_length_given = false;
  while (*position != 0 && *position != '\r') {
    sip_header_t header;
    position = parse_header_line(header, position);
    if (position == nullptr) {
      reset();
      return -1;
    }
    add_header(header);
  }
  if (position[0] == '\r' && position[1] == '\n') position += 2;
  // A 0 byte or an empty line inside the text would end the head early and
  // put the body on top of the header lines that follow.
  if (position != buffer + fill) {
    reset();
    return -1;
  }
  body = position;
  body_received = 0;
  if (content_length < 0) {
    content_length = 0;
    return -1;
  }
  return content_length;
}

int sip_packet_t::append_body(const void* data, int length) {
  if (body == nullptr || data == nullptr || length < 1 || body_received >= content_length) return 0;
  // The body lands after the header text: never past the text the buffer
  // holds, whatever Content-Length claimed.
  const int64_t offset = (body - buffer) + static_cast<int64_t>(body_received);
  const int64_t room = std::min<int64_t>(max_text_size, text_capacity()) - offset;
  const int64_t wanted = std::min<int64_t>(content_length - body_received, length);
  const int taken = static_cast<int>(std::max<int64_t>(0, std::min(room, wanted)));
  if (taken == 0) return 0;
  std::memcpy(body + body_received, data, static_cast<size_t>(taken));
  body_received += taken;
  fill = static_cast<int32_t>(offset) + taken;
  buffer[fill] = 0;
  return taken;
}

int sip_packet_t::print(char* out, unsigned limit) const {
  if (out == nullptr || limit == 0) return 0;
  if (headers.count == 0 && !is_valid()) return 0;
  bounded_writer_t writer(out, limit);
  if (is_valid()) {
    writer.text(token1);
    writer.text(" ");
    writer.text(token2);
    writer.text(" ");
    writer.text(token3);
    writer.text("\r\n");
  }
  for (int32_t i = 0; i < headers.count; ++i) {
    writer.header_text(headers.data[i].name);
    writer.text(": ");
    writer.header_text(headers.data[i].value);
    writer.text("\r\n");
  }
  writer.text("\r\n");
  if (content_length < 1 || body == nullptr) return writer.finish();
  const unsigned room = writer.room();
  const size_t most = std::min<size_t>(room > 2 ? room - 2 : 0, static_cast<size_t>(content_length));
  writer.bytes(body, most);
  return writer.finish();
}
