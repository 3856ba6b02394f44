#include "sip_stream_framer.h"

#include <algorithm>
#include <cstring>

#include "hal_trace.h"
#include "stack_logs.h"

sip_stream_framer_t::sip_stream_framer_t() { receive_buffer[0] = 0; }

sip_stream_framer_t::~sip_stream_framer_t() { delete current_packet; }

void sip_stream_framer_t::set_transport(int32_t type, const char* name, in_addr remote, uint16_t remote_port_number,
                                        in_addr local, uint16_t local_port_number) {
  transport_type = type;
  std::memset(transport_name, 0, sizeof(transport_name));
  if (name != nullptr) std::strncpy(transport_name, name, sizeof(transport_name) - 1);
  remote_address = remote;
  remote_port = remote_port_number;
  local_address = local;
  local_port = local_port_number;
}

void sip_stream_framer_t::clear() {
  delete current_packet;
  current_packet = nullptr;
  header_phase = 1;
  content_length = 0;
  body_received = 0;
  receive_fill = 0;
  receive_start_ = 0;
  receive_buffer[0] = 0;
}

bool sip_stream_framer_t::feed(const void* data, int length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const int32_t room = receive_room();
    if (room <= 0) {
      clear();
      return false;
    }
    const int32_t taken = std::min<int32_t>(room, length);
    std::memcpy(receive_space(), bytes, static_cast<size_t>(taken));
    bytes += taken;
    length -= taken;
    if (!received(taken)) return false;
  }
  return true;
}

bool sip_stream_framer_t::received(int length) {
  if (length < 0 || length > receive_room()) {
    clear();
    return false;
  }
  receive_fill += length;
  receive_buffer[receive_fill] = 0;
  const bool ok = frame();
  compact();
  return ok;
}

bool sip_stream_framer_t::parse_stream_headers() {
  const bool ok = headers_step();
  compact();
  return ok;
}

bool sip_stream_framer_t::parse_stream_body() {
  const bool ok = body_step();
  compact();
  return ok;
}

// Every step that takes bytes shortens the waiting data, so the loop ends;
// it stops at a partial line or an incomplete body.
bool sip_stream_framer_t::frame() {
  while (receive_fill > 0) {
    const int32_t before = receive_fill;
    if (!(header_phase ? headers_step() : body_step())) return false;
    if (receive_fill == before) break;
  }
  return true;
}

bool sip_stream_framer_t::headers_step() {
  char* waiting = receive_buffer + receive_start_;

  // Empty lines before a start line are keep-alives (RFC 3261, 7.5).
  if (current_packet == nullptr || current_packet->fill == 0) {
    int32_t blank = 0;
    while (blank + 1 < receive_fill && waiting[blank] == '\r' && waiting[blank + 1] == '\n') blank += 2;
    consume(blank);
    waiting = receive_buffer + receive_start_;
    if (receive_fill == 0) return true;
  }

  if (current_packet == nullptr) {
    current_packet = sip_packet_t::create(false);
    if (current_packet == nullptr) {
      clear();
      return false;
    }
    current_packet->transport_type = transport_type;
    std::memcpy(current_packet->transport_name, transport_name, sizeof(transport_name));
    current_packet->transport_name[sizeof(transport_name) - 1] = 0;
    current_packet->remote_address = remote_address;
    current_packet->remote_port = remote_port;
    current_packet->local_address = local_address;
    current_packet->local_port = local_port;
  }

  // Complete lines go to the packet in one copy; the header text may not
  // outgrow the packet, which would cut a line and frame garbage.
  int32_t lines_end = 0;
  for (;;) {
    const char* cr =
        static_cast<const char*>(std::memchr(waiting + lines_end, '\r', static_cast<size_t>(receive_fill - lines_end)));
    if (cr == nullptr || cr + 1 >= waiting + receive_fill || cr[1] != '\n') break;
    const int32_t line_end = static_cast<int32_t>(cr - waiting) + 2;
    if (cr != waiting + lines_end) {
      lines_end = line_end;
      continue;
    }

    if (current_packet->append_data(waiting, lines_end) != lines_end) return fail(-1);
    consume(line_end);
    header_phase = 0;
    content_length = current_packet->parse_stream_head();
    if (content_length < 0) return fail(-1);
    if (content_length == 0) {
      raise_current();
      return true;
    }
    // A peer-chosen length is only taken when the whole body fits behind the
    // header text in the packet's buffer.
    if (static_cast<int64_t>(current_packet->fill) + content_length > sip_packet_t::max_text_size)
      return fail(content_length);
    body_received = 0;
    return body_step();
  }

  if (lines_end > 0) {
    if (current_packet->append_data(waiting, lines_end) != lines_end) return fail(-1);
    consume(lines_end);
  }
  return true;
}

bool sip_stream_framer_t::body_step() {
  if (current_packet == nullptr) {
    header_phase = 1;
    return true;
  }
  const int taken = current_packet->append_body(receive_buffer + receive_start_, receive_fill);
  consume(taken);
  body_received += taken;
  if (body_received >= content_length) {
    raise_current();
    return true;
  }
  // Bytes wait but the packet takes none: its buffer is full.
  if (taken == 0 && receive_fill > 0) return fail(content_length);
  return true;
}

void sip_stream_framer_t::raise_current() {
  sip_packet_t* packet = current_packet;
  current_packet = nullptr;
  header_phase = 1;
  body_received = 0;
  content_length = 0;
  packet_arrived(packet);
}

void sip_stream_framer_t::consume(int32_t length) {
  if (length <= 0) return;
  receive_start_ += length;
  receive_fill -= length;
  if (receive_fill == 0) {
    receive_start_ = 0;
    receive_buffer[0] = 0;
  }
}

void sip_stream_framer_t::compact() {
  if (receive_start_ == 0) return;
  std::memmove(receive_buffer, receive_buffer + receive_start_, static_cast<size_t>(receive_fill));
  receive_start_ = 0;
  receive_buffer[receive_fill] = 0;
}

bool sip_stream_framer_t::fail(int32_t length) {
  if (hal_trace(HAL_TRACE_TRANSPORT))
    sip_core_log().log(u"net-tcp", u"transport %S : parser error body length %d", transport_name,
                       static_cast<int>(length));
  clear();
  return false;
}
