/*
 * Runs the server side of WebSocket on a SIP TCP connection: it answers the HTTP upgrade request,
 * cuts the received bytes into frames and wraps outgoing messages in frames. ws_handshake checks
 * the request and either switches the connection over or refuses and releases it. From then on
 * ws_read_frames takes frames from the framer's receive buffer, has ws_check_frame_header judge
 * each header once, unmasks the payload and lets ws_handle_frame gather fragments, raise SIP
 * packets or answer control frames. ws_frame_ and the ws_message_ fields carry a half-read frame
 * or message from one call to the next. Frames leave through ws_send_frame, which hands each one
 * to the send queue whole.
 */
#include "sip_websocket.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "hal_digest.h"
#include "hal_log.h"
#include "hal_trace.h"
#include "sip_listener.h"
#include "sip_transport.h"
#include "sip_message.h"
#include "sip_text.h"
#include "stack_logs.h"

namespace {

// Fixed by RFC 6455: client and server append the same text to the key, so a changed character
// makes clients refuse the answer.
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Reads a big-endian number whatever the byte order of the host. The casts come before the shifts
// because a plain byte is promoted to signed int, where 0x80 shifted by 24 no longer fits.
uint32_t read_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// Computes the Sec-WebSocket-Accept value as the Base64 form of SHA-1 over key and GUID. On a null
// or overlong key it returns false with out an empty string.
bool sip_ws_accept_value(const char* key, char out[sip_ws_accept_size]) {
  out[0] = 0;
  if (key == nullptr) return false;
  const size_t key_length = std::strlen(key);
  if (key_length > sip_ws_max_key_length) return false;
  char text[256];
  std::memcpy(text, key, key_length);
  // sizeof takes the terminating zero along; the hash below leaves it out, since it is not part of
  // the value the client computes.
  std::memcpy(text + key_length, kGuid, sizeof(kGuid));
  sha1_context_t sha1;
  sha1.input(text, key_length + sizeof(kGuid) - 1);
  uint8_t digest[sha1_context_t::digest_size];
  sha1.result(digest);
  // A SHA-1 digest has 20 bytes, that is six groups of three and two bytes over, so Base64 gives 7
  // * 4 = 28 characters with one '=' at the end. Any other count means the encoding failed.
  return Base64Encode(digest, sizeof(digest), out, sip_ws_accept_size) == 28;
}

// Writes the header of an unmasked, unfragmented frame and returns its size: 2, 4 or 10 bytes.
// Lengths must take the shortest form that holds them, hence the limits 126 and 65536.
size_t sip_ws_send_header(int32_t opcode, uint64_t length, uint8_t out[sip_ws_max_send_header]) {
  // The top bit is FIN, so each frame is a whole message: a text frame (opcode 1) starts with
  // 0x81. The mask bit in the second byte stays 0, as a server must not mask.
  out[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0f));
  if (length < 126) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  // A length of 300 is 0x012C and gives the bytes 126, 0x01, 0x2C after the opcode byte.
  if (length < 65536) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  // Most significant byte first: 70000 is 0x11170 and gives five zero bytes, then 0x01, 0x11,
  // 0x70.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (8 * (7 - i)));
  return 10;
}

// Decodes a frame header at the start of data. False means only that more bytes are needed, and
// then no field has been changed, so the call can be repeated with more input. Whether the values
// are acceptable is left to ws_check_frame_header.
bool sip_ws_frame_t::parse_header(const uint8_t* data, int32_t available) {
  if (available < 2) return false;
  const uint8_t length7 = data[1] & 0x7f;
  // Size of a masked header: 2 fixed bytes, 0, 2 or 8 bytes of extended length and 4 bytes of key.
  // The bytes 81 FE 01 2C and a key have length7 126, so size is 8 and the payload length 0x012C =
  // 300.
  const int32_t size = length7 < 126 ? 6 : (length7 == 126 ? 8 : 14);
  // An unmasked frame has no key and is refused: it is read as far as its
  // length, so that it is refused without waiting for (or taking) the key
  // bytes it does not have.
  const bool masked = (data[1] & 0x80) != 0;
  if (available < (masked ? size : size - 4)) return false;
  fin = (data[0] >> 7) & 1;
  rsv = (data[0] >> 4) & 7;
  opcode = data[0] & 0x0f;
  mask = (data[1] >> 7) & 1;
  short_length = length7;
  length_high = 0;
  if (length7 < 126) {
    payload_length = length7;
  } else if (length7 == 126) {
    payload_length = (static_cast<uint32_t>(data[2]) << 8) | data[3];
  } else {
    // The 64-bit length is kept in two halves; a high half other than 0 is refused later, so that
    // payload_length alone can be relied on.
    length_high = read_be32(data + 2);
    payload_length = read_be32(data + 6);
  }
  if (masked)
    std::memcpy(masking_key, data + size - 4, 4);
  else
    std::memset(masking_key, 0, 4);
  // For an unmasked frame this still counts four key bytes that are not there. It does no harm
  // because ws_check_frame_header refuses such a frame before the size is used.
  header_size = size;
  header_parsed = 1;
  return true;
}

// Undoes the client's XOR in place. The key index starts at 0, so payload must be the first
// payload byte of the frame. A second call would mask the bytes again, so it may run only once per
// frame.
void sip_ws_frame_t::unmask(uint8_t* payload, uint32_t length) const {
  for (uint32_t i = 0; i < length; ++i) payload[i] ^= masking_key[i & 3];
}

// ---------------------------------------------------------------- transport

namespace {

constexpr uint32_t kWarn = HAL_TRACE_WARNINGS | HAL_TRACE_TRANSPORT;
constexpr uint32_t kDumpSent = HAL_TRACE_WEBSOCKET | HAL_TRACE_TRANSPORT;
constexpr uint32_t kDumpReceived = HAL_TRACE_WEBSOCKET | HAL_TRACE_GENERAL;

const char kRejectHandshake[] =
    "HTTP/1.1 400 Bad Request\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: sip\r\n\r\n";
const char kAcceptHandshake[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
    "%s\r\nSec-WebSocket-Protocol: sip\r\n\r\n";
const char kKeepAlive[] = "\r\n\r\n";
constexpr uint16_t kCloseProtocolError = 1002;
// The largest length that fits the 7-bit field, so a control frame never needs an extended length.
constexpr uint64_t kMaxControlPayload = 125;

struct address_bytes_t {
  explicit address_bytes_t(in_addr address) { std::memcpy(b, &address.s_addr, 4); }
  uint8_t b[4];
};

// Null stands for a missing header as well as for one without a value. The pointer is the header's
// own, not a copy, so it must not be used after the packet is gone.
const char* header_value(const sip_packet_t& packet, const char* name) {
  const sip_header_t* header = packet.find_header(name);
  return header != nullptr && header->value != nullptr ? header->value : nullptr;
}

// The text is passed on as the format itself with no arguments, so it must not contain a percent
// sign.
void warn(const char16_t* format) { HAL_LOG_IF(kWarn, sip_core_log().log_warning(u"net-tcp", format)); }

// True when one element of the comma-separated list is the token, compared
// without case; blanks around elements do not count.
bool list_has_token(std::string_view list, std::string_view token) {
  // For "keep-alive, Upgrade" the elements are "keep-alive" and " Upgrade"; the second matches
  // once its blank is removed. Whole elements are compared, so "Upgraded" does not match.
  for (std::string_view item : SplitAtEvery(list, ',')) {
    while (!item.empty() && IsWsp(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsWsp(item.back())) item.remove_suffix(1);
    if (EqualsNoCase(item, token)) return true;
  }
  return false;
}

// A list may be split over several lines of the same name: each one counts.
bool header_has_token(const sip_packet_t& packet, const char* name, const char* token) {
  for (int32_t i = 0; i < packet.headers.count; ++i) {
    const sip_header_t& header = packet.headers.data[i];
    if (header.name != nullptr && header.value != nullptr && strcasecmp(header.name, name) == 0 &&
        list_has_token(header.value, token))
      return true;
  }
  return false;
}

// Browser clients send CR LF alone as a keep-alive message.
bool is_keep_alive(const char* text, int32_t length) {
  // An empty message is not a keep-alive; it goes on to the parser like other text.
  if (length < 1) return false;
  for (int32_t i = 0; i < length; ++i)
    if (text[i] != '\r' && text[i] != '\n') return false;
  return true;
}

}  // namespace

// Returns the client's key when the request may be upgraded, else null after a warning. The key
// points into the packet, and it may be an empty string, which the caller has to refuse.
const char* sip_transport_tcp_t::ws_validate_handshake(const sip_packet_t& packet) const {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"ws transport : validating handshake request"));
  // Method and version are case-sensitive in HTTP.
  const char* method = packet.get_method();
  const char* http_version = packet.get_version();
  if (method == nullptr || std::strcmp(method, "GET") != 0 || http_version == nullptr ||
      std::strcmp(http_version, "HTTP/1.1") != 0) {
    warn(u"ws transport : handshake request is not a GET over HTTP/1.1");
    return nullptr;
  }
  const char* upgrade = header_value(packet, "Upgrade");
  if (upgrade == nullptr || strcasecmp(upgrade, "websocket") != 0) {
    warn(u"ws transport : handshake request has no 'Upgrade' field or it is not 'websocket'");
    return nullptr;
  }
  if (!header_has_token(packet, "Connection", "Upgrade")) {
    warn(u"ws transport : handshake request has no 'Connection' field or it is not 'Upgrade'");
    return nullptr;
  }
  // The answer names sip, whatever else the client offers.
  if (!header_has_token(packet, "Sec-WebSocket-Protocol", "sip")) {
    warn(u"ws transport : handshake request has no 'Sec-WebSocket-Protocol' field or it is not 'sip'");
    return nullptr;
  }
  const char* version = header_value(packet, "Sec-WebSocket-Version");
  if (version == nullptr || std::strcmp(version, "13") != 0) {
    warn(u"ws transport : handshake request has no 'Sec-WebSocket-Version' field or it is not '13'");
    return nullptr;
  }
  const char* key = header_value(packet, "Sec-WebSocket-Key");
  if (key == nullptr) {
    warn(u"ws transport : handshake request has no 'Sec-WebSocket-Key' field");
    return nullptr;
  }
  // The accept value is computed over at most 255 characters.
  if (std::strlen(key) > sip_ws_max_key_length) {
    warn(u"ws transport : handshake request has a 'Sec-WebSocket-Key' field that is too long");
    return nullptr;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(u"net-tcp", u"ws transport : handshake request is valid : 'Sec-WebSocket-key' value '%S'",
                                key));
  return key;
}

// Answers the upgrade request in the packet; a null packet is refused like a bad one. The packet
// is not deleted here.
void sip_transport_tcp_t::ws_handshake(sip_packet_t* packet) {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(u"net-tcp", u"transport %S : web socket handshake starts...", get_name()));
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(u"net-tcp", u"transport %S : process handshake request...", get_name()));
  // The key lives in the packet, so the answer is built from it before this method returns.
  const char* key = packet != nullptr ? ws_validate_handshake(*packet) : nullptr;
  // The answers find the connection under its new key, so a connection that
  // cannot be re-keyed is refused.
  if (key != nullptr && *key != 0 &&
      (listener == nullptr ||
       listener->replace_transport_type(remote_address, remote_port, SIP_TRANSPORT_TCP, SIP_TRANSPORT_WS))) {
    HAL_LOG_IF(HAL_TRACE_TRANSPORT,
               sip_core_log().log(u"net-tcp", u"transport %S : send handshake response...", get_name()));
    // Switches the connection to frames.
    ws_accept_handshake(key);
    return;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"transport %S : send handshake reject", get_name()));
  ws_reject_handshake();
  release();
}

void sip_transport_tcp_t::ws_accept_handshake(const char* key) {
  char accept[sip_ws_accept_size];
  char answer[1024];
  int length = -1;
  if (sip_ws_accept_value(key, accept)) length = std::snprintf(answer, sizeof(answer), kAcceptHandshake, accept);
  // snprintf returns the length it would have needed, so a value of sizeof(answer) or more means a
  // truncated answer, which must not go out.
  const bool answered = length > 0 && length < static_cast<int>(sizeof(answer));
  if (answered) HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"SEND RESPONSE\n%S", answer));
  int error = 0;
  int result = -1;
  {
    // The reader takes frames from the moment the client may have the
    // answer, so the flag goes first; under the send lock no frame of a
    // sender gets into the queue ahead of the answer.
    critical_guard_t guard(send_lock_, "sip_transport_tcp_t::ws_accept_handshake");
    type.store(SIP_TRANSPORT_WS, std::memory_order_release);
    websocket.store(true, std::memory_order_release);
    if (answered) result = queue_send(answer, length, &error);
  }
  // Only when nothing is left in the queue has the answer really gone to the socket; otherwise the
  // rest follows later and nothing is logged here.
  if (result > 0 && send_queued() == 0)
    HAL_LOG_IF(HAL_TRACE_TRANSPORT,
               sip_core_log().log(u"net-tcp", u"transport %S : handshake response sent", get_name()));
}

void sip_transport_tcp_t::ws_reject_handshake() {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"SEND REJECT\n%S", kRejectHandshake));
  // Written as far as the socket takes it now: the connection closes next.
  int error = 0;
  // The terminating zero of the literal is not part of the HTTP answer.
  const int result = queue_send(kRejectHandshake, static_cast<int>(sizeof(kRejectHandshake) - 1), &error);
  if (result > 0 && send_queued() == 0)
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"transport %S : handshake reject sent", get_name()));
}

// Forgets a half-read frame and a half-gathered message. ws_close_sent_ keeps its value.
void sip_transport_tcp_t::ws_clear() {
  // Swapping with an empty string gives the memory back, while clear() would normally keep the
  // capacity of a large message.
  std::string().swap(ws_message_);
  ws_message_length_ = 0;
  ws_in_message_ = false;
  ws_held_ = false;
  ws_frame_.clear();
}

// Judges the header parse_header has just filled in. On false ws_read_frames gives up the stream.
// close_status is then non-zero only for the control frame errors that are reported to the peer;
// after the other errors no close frame is sent.
bool sip_transport_tcp_t::ws_check_frame_header(uint16_t& close_status) const {
  close_status = 0;
  // RFC 6455 section 5.1: every client frame is masked, empty ones too.
  if (ws_frame_.mask == 0) {
    HAL_LOG_IF(kWarn, sip_core_log().log_warning(u"net-tcp", u"transport %S ; received nonmasked frame with data", get_name()));
    return false;
  }
  if (ws_frame_.rsv != 0) {
    HAL_LOG_IF(kWarn, sip_core_log().log_warning(
                          u"net-tcp", u"transport %S ; received bad frame with corrupted header (rsv123 != 0)", get_name()));
    return false;
  }
  const int32_t opcode = ws_frame_.opcode;
  // Opcodes 3 to 7 are reserved for data frames that RFC 6455 does not define.
  if ((opcode >= 3 && opcode <= 7) || opcode >= SIP_WS_NONE) {
    HAL_LOG_IF(kWarn, sip_core_log().log_warning(u"net-tcp", u"transport %S ; received unknown opcode (%d)", get_name(),
                                                 static_cast<int>(opcode)));
    return false;
  }
  // Control frames are never fragmented and carry at most 125 bytes
  // (RFC 6455 section 5.5): the peer is told so before the close.
  if (opcode >= SIP_WS_CLOSE) {
    if (ws_frame_.fin == 0) {
      HAL_LOG_IF(kWarn, sip_core_log().log_warning(u"net-tcp", u"transport %S ; received fragmented control frame (%d)",
                                                   get_name(), static_cast<int>(opcode)));
      close_status = kCloseProtocolError;
      return false;
    }
    if (ws_frame_.full_length() > kMaxControlPayload) {
      HAL_LOG_IF(kWarn, sip_core_log().log_warning(u"net-tcp", u"transport %S ; received control frame too large (%I64u bytes)",
                                                   get_name(), static_cast<unsigned long long>(ws_frame_.full_length())));
      close_status = kCloseProtocolError;
      return false;
    }
  }
  if (ws_frame_.length_high != 0) {
    HAL_LOG_IF(kWarn, sip_core_log().log_warning(u"net-tcp", u"transport %S ; received frame with length > 4 gigabytes (%I64u)",
                                                 get_name(), static_cast<unsigned long long>(ws_frame_.full_length())));
    return false;
  }
  // The whole frame must fit in the receive buffer, and a data payload in
  // the room the message has left in the packet's buffer.
  const uint64_t frame_size = static_cast<uint64_t>(ws_frame_.header_size) + ws_frame_.payload_length;
  // Control frames may arrive between the fragments of a message and add nothing to it, so the
  // room left in the message does not concern them.
  const bool data = opcode <= SIP_WS_BINARY;
  // Cannot go below zero: ws_message_length_ grows only by payloads this check has let through.
  // With 1000 bytes gathered, the next fragment may carry max_text_size - 1000.
  const uint64_t message_room = static_cast<uint64_t>(sip_packet_t::max_text_size - ws_message_length_);
  // A frame is handled only when it lies complete in the receive buffer, so one that is larger
  // would be waited for without end. The limit also keeps the signed frame size in ws_read_frames
  // from overflowing.
  if (frame_size > static_cast<uint64_t>(sip_stream_framer_t::max_receive_fill) ||
      (data && ws_frame_.payload_length > message_room)) {
    HAL_LOG_IF(kWarn, sip_core_log().log_warning(u"net-tcp", u"transport %S ; received frame too large (%u bytes)",
                                                 get_name(), static_cast<unsigned>(ws_frame_.payload_length)));
    return false;
  }
  return true;
}

// Handles every complete frame in the receive buffer. True means stop for now: more bytes are
// needed, the input is held, or a close has been sent. False means the stream cannot go on.
bool sip_transport_tcp_t::ws_read_frames() {
  ws_held_ = false;
  for (;;) {
    auto* data = reinterpret_cast<uint8_t*>(framer_.receive_buffer);
    const int32_t fill = framer_.receive_fill;
    // From the first byte of a frame, or of a message of several, to its
    // end the message clock runs.
    if (fill > 0 || ws_in_message_) framer_.start_clock();
    if (fill < 2) return true;
    // The header is parsed and checked once; while the payload is still coming in, later calls
    // find header_parsed set and go on below.
    if (ws_frame_.header_parsed == 0) {
      if (!ws_frame_.parse_header(data, fill)) return true;
      uint16_t close_status = 0;
      if (!ws_check_frame_header(close_status)) {
        if (close_status != 0) {
          const uint8_t status[2] = {static_cast<uint8_t>(close_status >> 8), static_cast<uint8_t>(close_status)};
          // Set before sending, so that a close frame from the peer is not answered with a second
          // one.
          ws_close_sent_ = 1;
          ws_send_frame(SIP_WS_CLOSE, status, 2);
        }
        return false;
      }
    }
    // A masked frame with 300 bytes of payload takes 8 + 300 = 308 bytes.
    const int32_t frame_size = ws_frame_.header_size + static_cast<int32_t>(ws_frame_.payload_length);
    if (fill < frame_size) return true;
    // Asked only for a complete frame and before anything in it is changed. A held frame stays in
    // the buffer, still masked and with its header parsed, and the next call takes it up from
    // here.
    if (!share_->has_room()) {
      // Our queue is full, not the peer late: no clock while held.
      ws_held_ = true;
      framer_.pause_clock();
      return true;
    }
    uint8_t* payload = data + ws_frame_.header_size;
    ws_frame_.unmask(payload, ws_frame_.payload_length);
    if (hal_trace(kDumpReceived)) {
      // The dump shows the payload unmasked, so its secrets are taken out.
      std::string dump(reinterpret_cast<const char*>(data), static_cast<size_t>(ws_frame_.header_size));
      dump += TextWithoutSecrets(
          std::string_view(reinterpret_cast<const char*>(payload), static_cast<size_t>(ws_frame_.payload_length)));
      sip_core_log().log_binary(u"net-tcp", u"RECEIVED WS FRAME", dump.data(), dump.size());
    }
    // The payload points into the receive buffer, so the frame must be fully handled before the
    // bytes behind it are moved over it.
    if (!ws_handle_frame(payload)) return false;
    // The bytes after the frame stay for the next one.
    framer_.receive_fill -= frame_size;
    // Source and target may overlap, hence memmove. With 320 bytes in the buffer and a frame of
    // 308, the last 12 move to the front.
    std::memmove(data, data + frame_size, static_cast<size_t>(framer_.receive_fill));
    // The index lies within the bytes held before, since receive_fill has just shrunk by a whole
    // frame.
    framer_.receive_buffer[framer_.receive_fill] = 0;
    // Resets header_parsed, so the next round reads a new header instead of using the old one on
    // the moved bytes.
    ws_frame_.clear();
    // Between fragments the clock runs on, even after a ping in the middle, so a message cannot be
    // stretched out without limit. Bytes left in the buffer start it again at the top of the loop.
    if (!ws_in_message_) framer_.pause_clock();
    // Once a close has been sent, the frames behind it are not looked at in this call.
    if (ws_close_sent_ != 0) return true;
  }
}

// Acts on one complete, unmasked frame. False asks for the connection to end.
bool sip_transport_tcp_t::ws_handle_frame(uint8_t* payload) {
  const auto length = static_cast<int32_t>(ws_frame_.payload_length);
  switch (ws_frame_.opcode) {
    case SIP_WS_CONTINUATION:
    case SIP_WS_TEXT:
    case SIP_WS_BINARY: {
      HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"WS SIP PACKET RECEIVED %d bytes",
                                                         static_cast<int>(ws_message_length_)));
      const char* text = reinterpret_cast<const char*>(payload);
      int32_t total = length;
      // A message in a single frame is parsed straight from the receive buffer; only fragments are
      // gathered. "INV" without FIN and then "ITE" with FIN leave "INVITE" in ws_message_ and a
      // total of 6.
      if (ws_frame_.fin == 0 || ws_in_message_) {
        ws_message_.append(text, static_cast<size_t>(length));
        ws_message_length_ += length;
        ws_in_message_ = true;
        // Returns before message_end exists, so the fragments gathered so far are kept.
        if (ws_frame_.fin == 0) return true;
        text = ws_message_.data();
        total = ws_message_length_;
      }
      // The message leaves the gathering store with the packet; the store's
      // bytes stay valid until then.
      struct message_end_t {
        // The destructor runs on every return below, the failures included, so the next message
        // starts with an empty store.
        sip_transport_tcp_t* transport;
        ~message_end_t() {
          std::string().swap(transport->ws_message_);
          transport->ws_message_length_ = 0;
          transport->ws_in_message_ = false;
        }
      } message_end{this};
      if (is_keep_alive(text, total)) return true;
      // Sized to the message and charged to the connection's share.
      sip_stream_packet_t* packet = nullptr;
      // Running out of memory costs this connection only; the exception does not reach the reader
      // thread from here.
      try {
        packet = new sip_stream_packet_t(share_);
      } catch (const std::bad_alloc&) {
        return false;
      }
      // A WebSocket message carries one whole SIP message, so it is parsed like a datagram and
      // needs no search for its end. The packet still belongs to this method when parsing fails.
      if (!packet->parse_datagram_copy(text, total)) {
        delete packet;
        return false;
      }
      packet->transport_type = get_type();
      std::snprintf(packet->transport_name, sizeof(packet->transport_name), "%s", get_name());
      packet->remote_address = remote_address;
      packet->remote_port = remote_port;
      packet->local_address = local_address;
      packet->local_port = local_port;
      // The packet is given away here, so its type, name and addresses are filled in before and it
      // is not touched afterwards.
      packet_arrived(packet);
      return true;
    }
    case SIP_WS_CLOSE: {
      // The peer is answering our own close, and a side sends only one.
      if (ws_close_sent_ != 0) return true;
      // The status is big-endian: 0x03 0xE8 is 1000. A payload too short to hold one gives 0,
      // which is used for the log alone.
      const unsigned status = length >= 2 ? (static_cast<unsigned>(payload[0]) << 8) | payload[1] : 0;
      if (hal_trace(HAL_TRACE_TRANSPORT)) {
        const std::string reason =
            length >= 3 ? std::string(reinterpret_cast<const char*>(payload) + 2, static_cast<size_t>(length - 2))
                        : std::string("(empty)");
        sip_core_log().log(u"net-tcp", u"WS CLOSE RECEIVED reason %u %S -> SEND CLOSE REPLY", status, reason.c_str());
      }
      ws_close_sent_ = 1;
      // The peer's payload goes back unchanged. The result is not looked at, because the
      // connection is released either way.
      ws_send_frame(SIP_WS_CLOSE, payload, length);
      release();
      return true;
    }
    // The pong must repeat the ping's payload, which has been unmasked by now.
    case SIP_WS_PING:
      HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"WS PING RECEIVED -> SEND PONG"));
      // A peer that does not read its pongs ends past the queue's bound.
      return ws_send_frame(SIP_WS_PONG, payload, length) >= 0;
    case SIP_WS_PONG:
      HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"WS PONG RECEIVED"));
      return true;
    // Unknown opcodes are already refused by ws_check_frame_header; this covers a value that gets
    // past it.
    default:
      return false;
  }
}

// Queues one complete frame and returns what queue_send returns, below 0 on failure. The length
// handed over includes the header: 300 bytes of text make a frame of 304. A null data pointer is
// allowed when length is 0, and error may be null.
int sip_transport_tcp_t::ws_send_frame(int32_t opcode, const void* data, int length, int* error) {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"SENDING WS SIP MESSAGE %d bytes", length));
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  if (length < 0 || (data == nullptr && length > 0)) {
    *error = EINVAL;
    return -1;
  }
  uint8_t header[sip_ws_max_send_header];
  const size_t header_size = sip_ws_send_header(opcode, static_cast<uint64_t>(length), header);
  // Header and payload go into the queue as one piece: a partial write of
  // either alone would corrupt the stream.
  std::string frame(reinterpret_cast<const char*>(header), header_size);
  if (length > 0) frame.append(static_cast<const char*>(data), static_cast<size_t>(length));
  if (hal_trace(kDumpSent)) {
    sip_core_log().log_binary(u"net-tcp", u"SENDING WS FRAME HEADER", header, header_size);
    if (length > 0) {
      const std::string dump =
          TextWithoutSecrets(std::string_view(static_cast<const char*>(data), static_cast<size_t>(length)));
      sip_core_log().log_binary(u"net-tcp", u"SENDING WS FRAME", dump.data(), dump.size());
    }
  }
  return queue_send(frame.data(), static_cast<int>(frame.size()), error);
}

int sip_transport_tcp_t::send(const SIPMessage& message) {
  if (!is_websocket()) return sip_transport_t::send(message);
  // A KEEP-ALIVE message is never printed; it only tells send_frame to send the bare line ends.
  const bool keep_alive = strcasecmp(message.GetMethod().str().c_str(), "KEEP-ALIVE") == 0;
  return send_frame(message, keep_alive ? PString() : message.AsString(), keep_alive);
}

int sip_transport_tcp_t::send(const SIPMessage& message, const PString& text) {
  if (!is_websocket()) return sip_transport_t::send(message, text);
  return send_frame(message, text, false);
}

// Sends one SIP message as a text frame. Without a usable socket it returns 0 and does not call
// send_error; a failed write gives a negative result, is reported and releases the transport.
int sip_transport_tcp_t::send_frame(const SIPMessage& message, const PString& text, bool keep_alive) {
  if (!socket.is_valid() || is_destroyed()) {
    sip_core_log().log_error(u"net-tcp", u"transport %S has no socket!", get_name());
    return 0;
  }
  touch();
  const char* bytes = keep_alive ? kKeepAlive : text.str().data();
  // The 4 is the length of kKeepAlive without its terminating zero.
  const int length = keep_alive ? 4 : static_cast<int>(text.str().size());
  if (hal_trace(HAL_TRACE_TRANSPORT)) {
    const address_bytes_t local(local_address);
    const address_bytes_t remote(remote_address);
    sip_core_log().log(u"net-tcp", u"transport %S : SENDING PACKET(len: %d) IFACE %d.%d.%d.%d:%u TO %d.%d.%d.%d:%u",
                       get_name(), length, local.b[0], local.b[1], local.b[2], local.b[3], local_port, remote.b[0],
                       remote.b[1], remote.b[2], remote.b[3], remote_port);
  }
  int error = 0;
  const int result = ws_send_frame(SIP_WS_TEXT, bytes, length, &error);
  if (result < 0) {
    // ENOBUFS is left out of the error log, but it is still reported through send_error and ends
    // the connection like other failures.
    if (error != ENOBUFS)
      sip_core_log().log_error_message(u"net-tcp", error, u"transport %S : PACKET NOT SENT!", get_name());
    send_error(&message, error);
    // Part of a frame may have gone: the stream cannot be trusted any more.
    release();
    return result;
  }
  touch();
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(u"net-tcp", u"transport %S : PACKET SENT (%d bytes)", get_name(), result));
  if (!keep_alive) packet_sent(&message);
  return result;
}
