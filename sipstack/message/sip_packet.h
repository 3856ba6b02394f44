// sip_packet_t: one received SIP message as raw text, split in place into the
// start line's three tokens, the header lines and the body; and the transport
// type numbers shared by packets, transports and messages.
//
// The split is shallow: it finds the lines, the colons and the body, writes 0
// bytes into the one buffer and trims; typing the headers is the message
// model's work. Stream framing (cutting a byte stream into packets) lives with
// the stream transport (sip_stream_framer.h).
#pragma once

#include <netinet/in.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "arraytemplate"
#include "hal_memory.h"

enum sip_transport_type_t : int32_t {
  SIP_TRANSPORT_UDP = 0,
  SIP_TRANSPORT_TCP = 1,
  SIP_TRANSPORT_TLS = 2,
  SIP_TRANSPORT_WS = 3,
  SIP_TRANSPORT_WSS = 4,
};

// "UDP", "TCP", "TLS", "WS", "WSS"; "ERR" for any other number.
inline const char* sip_transport_type_name(int32_t type) {
  static const char* const names[] = {"UDP", "TCP", "TLS", "WS", "WSS"};
  return (type >= 0 && type <= SIP_TRANSPORT_WSS) ? names[type] : "ERR";
}

// "udp", "tcp", "tls", "ws" or "wss" in any case; anything else (null and
// the empty text included) is UDP.
inline sip_transport_type_t sip_transport_type_from_text(const char* text) {
  if (text == nullptr) return SIP_TRANSPORT_UDP;
  for (int32_t type = SIP_TRANSPORT_TCP; type <= SIP_TRANSPORT_WSS; ++type)
    if (strcasecmp(text, sip_transport_type_name(type)) == 0) return static_cast<sip_transport_type_t>(type);
  return SIP_TRANSPORT_UDP;
}

inline sip_transport_type_t sip_transport_type_from_text(const char16_t* text) {
  if (text == nullptr) return SIP_TRANSPORT_UDP;
  // The names are short ASCII words: anything longer or wider is no match.
  char narrow[4];
  size_t length = 0;
  for (; text[length] != 0; ++length) {
    if (length == sizeof(narrow) - 1 || text[length] > 0x7f) return SIP_TRANSPORT_UDP;
    narrow[length] = static_cast<char>(text[length]);
  }
  narrow[length] = '\0';
  return sip_transport_type_from_text(narrow);
}

// One header line: name and value point into the packet's buffer, trimmed.
struct sip_header_t {
  char* name;
  char* value;
  // The line holds a CR or LF that is not part of a line fold (CR LF and a
  // blank or tab).
  bool bare_break = false;
};

// Trims SP, HT, CR and LF on both sides in place (trailing ones become 0);
// returns the first byte kept. Null and the empty text come back unchanged.
char* sip_trim(char* text);

class sip_packet_t {
 public:
  // Stream packets hold at most this much text, plus room for the final 0.
  static constexpr int32_t max_text_size = 65536;
  static constexpr int32_t stream_buffer_size = 65540;

  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

  // The transports' factory: null when the object or its buffer cannot be
  // allocated.
  static sip_packet_t* create(bool without_buffer);

  // Every field cleared; a stream packet (without_buffer false) owns its
  // 65540-byte buffer from the start, a datagram packet gets one sized to
  // the datagram when it is filled.
  explicit sip_packet_t(bool without_buffer = false) {
    if (!without_buffer) {
      buffer = static_cast<char*>(RC_Malloc(stream_buffer_size, __FILE__, __LINE__, RC_ALLOC_ARRAY_STORAGE));
      buffer_size = stream_buffer_size;
      std::memset(buffer, 0, 4);
    }
    RC_IncrementObject(RC_OBJ_PACKET);
  }
  virtual ~sip_packet_t() {
    if (buffer != nullptr) RC_Free(buffer, RC_FREE_ARRAY_STORAGE);
    RC_DecrementObject(RC_OBJ_PACKET);
  }

  sip_packet_t(const sip_packet_t&) = delete;
  sip_packet_t& operator=(const sip_packet_t&) = delete;

  // The start line as the message model reads it; null where the text does
  // not apply to the packet's kind (or the token is missing).
  const char* get_method() const { return request ? token1 : nullptr; }
  const char* get_request_uri() const { return request ? token2 : nullptr; }
  const char* get_version() const { return request ? token3 : token1; }
  const char* get_status_code() const { return request ? nullptr : token2; }
  const char* get_reason_phrase() const { return request ? nullptr : token3; }

  // Clears everything but the buffer, which stays allocated (first four
  // bytes zeroed); the header storage is freed.
  void reset();

  // Splits the first length bytes of the buffer in place: start line, header
  // lines up to the empty line, and the body: Content-Length bytes when the
  // datagram has that header (a datagram shorter than it, or a negative
  // length, is refused), else the rest of the datagram. False for anything
  // that is not a SIP packet; the packet is then reset.
  bool parse_datagram(int length);
  // For a packet made without a buffer: takes a buffer of length + 4 bytes,
  // copies the datagram into it and splits it.
  bool parse_datagram_copy(const void* data, int length);

  // The start line "token1 SP token2 SP token3 CR LF", token 3 running to the
  // end of the first line. Returns the position after its CR LF, or null.
  char* parse_start_line(char* text);
  // One header line with its continuation lines: it ends at the first CR LF
  // not followed by a blank or tab. A CR or LF inside it that is no part of
  // such a fold is kept and marks the line (bare_break). Returns the position
  // of the next line, or null when the text holds no line with a colon.
  char* parse_header_line(sip_header_t& out, char* text);
  // Appends one pair (an empty name is ignored) and notes Content-Length
  // ("l") and User-Agent; later headers of the same name win. The first line
  // marked bare_break, named or not, is noted in broken_header.
  void add_header(const sip_header_t& header);
  // The first header of that name in any case, or null.
  sip_header_t* find_header(const char* name);
  const sip_header_t* find_header(const char* name) const;
  bool is_valid() const { return token1 != nullptr && token2 != nullptr && token3 != nullptr; }

  // Stream side. append_data adds header text, at most max_text_size bytes
  // in all; what does not fit is not taken (the return value says how much
  // was). parse_stream_head splits the collected start and header lines and
  // returns the Content-Length (0 or more), or -1 for a bad head.
  // append_body copies body bytes after the header text, never more than the
  // content length or the buffer's room, and returns how many it took.
  int append_data(const void* data, int length);
  int parse_stream_head();
  int append_body(const void* data, int length);

  // The packet as text for the packet trace: start line, headers, empty line
  // and the body as text; a bare CR or LF of a header line is printed as a
  // blank, so no received text makes a line of its own. Never writes past
  // out + limit; returns the length written (the terminating 0 not counted).
  int print(char* out, unsigned limit) const;

  // Bytes of text the buffer can hold (without the terminating 0).
  int32_t text_capacity() const { return buffer_size > 4 ? buffer_size - 4 : 0; }

  int32_t transport_type = SIP_TRANSPORT_UDP;  // sip_transport_type_t
  char transport_name[16] = {};                // at most 15 characters, NUL-terminated
  in_addr remote_address = {};                 // network order
  uint16_t remote_port = 0;                    // host order
  in_addr local_address = {};
  uint16_t local_port = 0;
  uint8_t request = 0;            // 1 for a request line, 0 for a status line
  char* token1 = nullptr;         // method, or the version of a response
  char* token2 = nullptr;         // Request-URI, or the status code
  char* token3 = nullptr;         // version of a request, or the reason phrase
  array_t<sip_header_t> headers;  // in arrival order
  const char* user_agent = "";    // value of the last User-Agent header
  // Name of the first header line holding a bare CR or LF ("" for a line
  // without a name); null when there is none.
  const char* broken_header = nullptr;
  char* body = nullptr;           // into the buffer; null until found
  int32_t content_length = 0;
  // A Content-Length (or "l") line was added.
  bool content_length_given = false;
  int32_t body_received = 0;
  char* buffer = nullptr;
  int32_t fill = 0;         // bytes of text; buffer[fill] is 0 once a buffer exists
  int32_t buffer_size = 0;  // bytes allocated for buffer; bounds every write into it
};
