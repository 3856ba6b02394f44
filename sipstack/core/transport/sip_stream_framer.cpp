/*
 * Turns bytes appended to receive_buffer into packets by alternating two steps, one for header
 * lines and one for the body. frame() runs the steps until nothing more can be taken: lines gather
 * in head_, the empty line turns them into current_packet, and the body fills it until
 * raise_current() hands it over. Steps only advance receive_start_, and compact() then moves the
 * rest to the front, which receive_space() and receive_room() rely on between calls. Failures
 * found by a step pass through fail(), which clears everything and returns false up the chain.
 */
#include "sip_stream_framer.h"

#include <algorithm>
#include <cstring>

#include "hal_memory.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "stack_logs.h"

namespace {

// A head store that grew past this is given back once its message is
// framed; smaller ones are kept for the next message.
constexpr int32_t kKeptHeadCapacity = 8192;

}  // namespace

// The terminator alone is set; the rest of the buffer has no defined content until receive_fill
// covers it.
sip_stream_framer_t::sip_stream_framer_t() { receive_buffer[0] = 0; }

sip_stream_framer_t::~sip_stream_framer_t() {
  delete current_packet;
  if (head_ != nullptr) RC_Free(head_, RC_FREE_ARRAY_STORAGE);
}

void sip_stream_framer_t::set_transport(int32_t type, const char* name, in_addr remote, uint16_t remote_port_number,
                                        in_addr local, uint16_t local_port_number) {
  transport_type = type;
  std::memset(transport_name, 0, sizeof(transport_name));
  // At most 15 bytes are copied over the zeroed array, so the name stays terminated even when it
  // is cut.
  if (name != nullptr) std::strncpy(transport_name, name, sizeof(transport_name) - 1);
  remote_address = remote;
  remote_port = remote_port_number;
  local_address = local;
  local_port = local_port_number;
}

// An unfinished message is dropped without reaching packet_arrived(). The transport stamp set by
// set_transport() is kept.
void sip_stream_framer_t::clear() {
  delete current_packet;
  current_packet = nullptr;
  header_phase = 1;
  content_length = 0;
  body_received = 0;
  receive_fill = 0;
  receive_start_ = 0;
  search_from_ = 0;
  receive_buffer[0] = 0;
  held_ = false;
  head_fill_ = 0;
  release_head();
  stop_message_clock();
}

// Input larger than the buffer goes through in pieces: 70000 bytes into an empty buffer are taken
// as 65536 and then at most 4464. The second piece needs the first to have been framed at least in
// part, else the room is 0 and the call fails.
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
  // The check above keeps receive_fill at 65536 or less, so the terminator below still falls
  // inside the 65540 bytes.
  receive_fill += length;
  receive_buffer[receive_fill] = 0;
  const bool ok = frame();
  compact();
  return ok;
}

bool sip_stream_framer_t::resume() {
  const bool ok = frame();
  compact();
  return ok;
}

// Does not ask may_frame() as frame() does. A step that meets the end of a head goes on into the
// body and may raise the packet.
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

bool sip_stream_framer_t::message_overdue(uint32_t limit_ms) const {
  if (!message_open_.load(std::memory_order_acquire)) return false;
  return hal::timer_t::get_ticks() - message_since_.load(std::memory_order_acquire) > limit_ms;
}

void sip_stream_framer_t::start_message_clock() {
  // A running clock keeps its first start, so a peer that sends a byte now and then does not push
  // its deadline back.
  if (message_open_.load(std::memory_order_relaxed)) return;
  // The time is stored before the flag, so a thread that sees the flag set also sees the start
  // that belongs to it.
  message_since_.store(hal::timer_t::get_ticks(), std::memory_order_release);
  message_open_.store(true, std::memory_order_release);
}

// Every step that takes bytes shortens the waiting data, so the loop ends;
// it stops at a partial line, an incomplete body or a hold.
bool sip_stream_framer_t::frame() {
  held_ = false;
  // Stored lines or a packet mean a message under way even when no bytes wait, so a clock stopped
  // by a hold or a pause starts again here.
  if (current_packet != nullptr || head_fill_ > 0) start_message_clock();
  while (receive_fill > 0) {
    // Asked in the header phase alone: a body already begun is completed even when the owner has
    // no room for another message.
    if (header_phase && !may_frame()) {
      // Our queue is full, not the peer late: no clock while held.
      held_ = true;
      stop_message_clock();
      return true;
    }
    const int32_t before = receive_fill;
    if (!(header_phase ? headers_step() : body_step())) return false;
    if (receive_fill == before) break;
  }
  return true;
}

bool sip_stream_framer_t::headers_step() {
  if (current_packet != nullptr) {
    // A message's head is complete once its packet exists.
    header_phase = 0;
    return true;
  }
  for (;;) {
    const char* waiting = receive_buffer + receive_start_;
    // Empty lines before a start line are keep-alives (RFC 3261, 7.5).
    if (head_fill_ == 0 && receive_fill >= 2 && waiting[0] == '\r' && waiting[1] == '\n') {
      consume(2);
      search_from_ = 0;
      continue;
    }
    if (receive_fill == 0) {
      // A lone CR starts the clock as if a message had begun; when its LF arrives and the pair
      // proves to be a keep-alive, the clock must stop again.
      if (head_fill_ == 0) stop_message_clock();
      return true;
    }
    start_message_clock();
    const char* cr = static_cast<const char*>(
        std::memchr(waiting + search_from_, '\r', static_cast<size_t>(receive_fill - search_from_)));
    if (cr == nullptr) {
      search_from_ = receive_fill;
      return true;
    }
    // With "Via: a" and a CR received, at is 6 and receive_fill is 7, so the LF is still missing
    // and the next search starts at 6.
    const int32_t at = static_cast<int32_t>(cr - waiting);
    if (at + 1 >= receive_fill) {
      // The LF may come with the next read: look at this CR again then.
      search_from_ = at;
      return true;
    }
    // A CR without LF is ordinary line content, so the search goes on behind it.
    if (cr[1] != '\n') {
      search_from_ = at + 1;
      continue;
    }
    // Reached only with lines stored, since the keep-alive check takes empty lines before them.
    // This one ends the head and is not stored.
    if (at == 0) {
      consume(2);
      search_from_ = 0;
      return head_complete();
    }
    // The header text may not outgrow a packet, which would cut a line and
    // frame garbage.
    if (!append_head(waiting, at + 2)) return fail(-1);
    consume(at + 2);
    search_from_ = 0;
  }
}

bool sip_stream_framer_t::append_head(const char* line, int32_t length) {
  // Summed in 64 bits so that the check itself cannot overflow.
  if (static_cast<int64_t>(head_fill_) + length > sip_packet_t::max_text_size) return false;
  if (head_fill_ + length > head_capacity_) {
    // Capacity doubles from at least 1024: with 1024 held, 1000 used and a line of 1500, 2048 is
    // too small and 4096 is taken. Capping it afterwards cannot go below the need, which was
    // checked against the same limit.
    int32_t capacity = std::max<int32_t>(head_capacity_ * 2, 1024);
    while (capacity < head_fill_ + length) capacity *= 2;
    capacity = std::min<int32_t>(capacity, sip_packet_t::max_text_size);
    head_ = static_cast<char*>(RC_Realloc(head_, static_cast<size_t>(capacity), __FILE__, __LINE__,
                                          RC_ALLOC_ARRAY_STORAGE));
    head_capacity_ = capacity;
  }
  std::memcpy(head_ + head_fill_, line, static_cast<size_t>(length));
  head_fill_ += length;
  return true;
}

void sip_stream_framer_t::release_head() {
  // Callers set head_fill_ to 0 first, because the stored lines go with the memory.
  if (head_capacity_ <= kKeptHeadCapacity) return;
  RC_Free(head_, RC_FREE_ARRAY_STORAGE);
  head_ = nullptr;
  head_capacity_ = 0;
}

sip_packet_t* sip_stream_framer_t::make_packet(int32_t text_size) {
  sip_packet_t* packet = sip_packet_t::create(true);
  if (packet == nullptr) return nullptr;
  if (!attach_buffer(*packet, text_size)) {
    delete packet;
    return nullptr;
  }
  return packet;
}

bool sip_stream_framer_t::attach_buffer(sip_packet_t& packet, int32_t text_size) {
  // A packet that already has a buffer is refused, as replacing it would lose the old one.
  if (packet.buffer != nullptr || text_size < 0 || text_size > sip_packet_t::max_text_size) return false;
  const int32_t size = text_size + 4;
  try {
    packet.buffer = static_cast<char*>(RC_Malloc(static_cast<size_t>(size), __FILE__, __LINE__, RC_ALLOC_ARRAY_STORAGE));
  } catch (const std::bad_alloc&) {
    return false;
  }
  packet.buffer_size = size;
  std::memset(packet.buffer, 0, 4);
  return true;
}

// The head in a packet of text_size bytes, split; content_length is what it
// says, or -1 for a bad head (the packet is then gone).
sip_packet_t* sip_stream_framer_t::packet_for_head(int32_t text_size, int32_t* length) {
  *length = -1;
  sip_packet_t* packet = make_packet(text_size);
  if (packet == nullptr) return nullptr;
  if (packet->append_data(head_, head_fill_) != head_fill_ || (*length = packet->parse_stream_head()) < 0) {
    delete packet;
    return nullptr;
  }
  packet->transport_type = transport_type;
  std::memcpy(packet->transport_name, transport_name, sizeof(transport_name));
  packet->transport_name[sizeof(transport_name) - 1] = 0;
  packet->remote_address = remote_address;
  packet->remote_port = remote_port;
  packet->local_address = local_address;
  packet->local_port = local_port;
  return packet;
}

// The head is parsed once to learn the body length and again in a packet sized for both: a 400
// byte head announcing 142 bytes is rebuilt with 542. head_ must therefore stay filled until the
// second packet exists.
bool sip_stream_framer_t::head_complete() {
  int32_t length = -1;
  sip_packet_t* packet = packet_for_head(head_fill_, &length);
  if (packet == nullptr) return fail(-1);
  if (length > 0) {
    // A peer-chosen length is only taken when the whole body fits behind the
    // header text in one packet; the packet is then made for both.
    delete packet;
    if (static_cast<int64_t>(head_fill_) + length > sip_packet_t::max_text_size) return fail(length);
    packet = packet_for_head(head_fill_ + length, &length);
    if (packet == nullptr) return fail(-1);
  }
  head_fill_ = 0;
  release_head();
  current_packet = packet;
  header_phase = 0;
  content_length = length;
  body_received = 0;
  if (content_length == 0) {
    raise_current();
    return true;
  }
  return body_step();
}

bool sip_stream_framer_t::body_step() {
  if (current_packet == nullptr) {
    header_phase = 1;
    return true;
  }
  // All waiting bytes are offered, perhaps including the start of the next message; just the count
  // reported as taken is consumed.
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
  // State is reset before the handover, so a handler that calls clear() neither deletes the packet
  // it was given nor disturbs a half-reset framer.
  sip_packet_t* packet = current_packet;
  current_packet = nullptr;
  header_phase = 1;
  body_received = 0;
  content_length = 0;
  stop_message_clock();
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

// The length is for the log; -1 stands for a failure before any usable body length was known.
bool sip_stream_framer_t::fail(int32_t length) {
  if (hal_trace(HAL_TRACE_TRANSPORT))
    sip_core_log().log(u"net-tcp", u"transport %S : parser error body length %d", transport_name,
                       static_cast<int>(length));
  clear();
  return false;
}
