/*
 * Turns length-prefixed frames on a TCP connection into handler calls and answers, and gives the
 * calling side the matching operations. Both ends share pc_encode_frame and pc_parse_payload, so a
 * change of format has to be made in both. On the service's end, one reader thread takes a frame,
 * parses it, dispatches it and answers before it reads the next. Any parse failure, frame out of
 * order or failed send ends that loop and the connection. The client works without a thread: it
 * sends, then waits for the next frame under a time limit.
 */
#include "public_channel.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string_view>

#include "hal_text.h"

namespace {

// Starts at 1, so 0 is not the serial of the first channel. Relaxed order is enough because only
// the uniqueness of the number matters.
std::atomic<uint64_t> g_next_serial{1};

constexpr int SEND_TIMEOUT_MS = 5000;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() >= PC_NAME_SIZE) return false;
  for (char c : name)
    if (!is_name_char(c)) return false;
  return true;
}

// Ten digits hold the largest 32-bit value, 4294967295, and cannot overflow the 64-bit sum;
// 4294967296 gets through the loop and fails the comparison after it. Leading zeros count as
// digits, signs and spaces are refused, and out is written only on success.
bool parse_u32(std::string_view text, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

void copy_name(char (&out)[PC_NAME_SIZE], const std::string& name) {
  const size_t length = name.size() < PC_NAME_SIZE - 1 ? name.size() : PC_NAME_SIZE - 1;
  std::memcpy(out, name.data(), length);
  out[length] = '\0';
}

// The prefix is in network byte order and counts the payload without itself: a payload of 258
// bytes is preceded by 00 00 01 02.
void put_length(std::string& out, uint32_t length) {
  const uint32_t wire = htonl(length);
  out.append(reinterpret_cast<const char*>(&wire), sizeof(wire));
}

uint32_t get_length(const char* bytes) {
  uint32_t wire = 0;
  std::memcpy(&wire, bytes, sizeof(wire));
  return ntohl(wire);
}

// Time left until the deadline in whole milliseconds; a deadline already passed gives 0, not a
// negative time.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// ------------------------------------------------------------ framing

bool pc_parse_payload(const char* payload, size_t size, pc_frame_t* out) {
  const std::string_view all(payload, size);
  size_t at = 0;
  // A line counts only when its LF is there, so a payload that ends within the head or the fields
  // is refused. On success the position moves past the LF, and after the empty line it stands at
  // the body.
  auto next_line = [&](std::string_view* line) {
    const size_t end = all.find('\n', at);
    if (end == std::string_view::npos) return false;
    *line = all.substr(at, end - at);
    at = end + 1;
    return true;
  };

  std::string_view head;
  if (!next_line(&head)) return false;
  // Filled locally and moved to the caller at the very end, so a refused payload leaves out
  // untouched.
  pc_frame_t frame;
  if (head == "CONNECT") {
    frame.kind = pc_frame_t::CONNECT;
    frame.name = "connect";
  } else if (head.substr(0, 8) == "REQUEST ") {
    frame.kind = pc_frame_t::REQUEST;
    frame.name = head.substr(8);
  } else if (head.substr(0, 9) == "RESPONSE ") {
    frame.kind = pc_frame_t::RESPONSE;
    frame.name = head.substr(9);
  } else {
    return false;
  }
  // Also catches a head such as "REQUEST " with nothing behind the space, which gives an empty
  // name.
  if (!valid_name(frame.name)) return false;

  // One bit for each field name, collected in seen to find a field that is given twice.
  enum : unsigned { NUMBER = 1, FLAGS = 2, TEXT_LENGTH = 4, RESULT = 8, CHANNEL = 16 };
  unsigned seen = 0;
  uint32_t text_length = 0;
  for (;;) {
    std::string_view line;
    if (!next_line(&line)) return false;
    if (line.empty()) break;
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    unsigned bit = 0;
    bool ok = false;
    if (key == "Number") {
      bit = NUMBER;
      ok = parse_u32(value, &frame.number);
    } else if (key == "Flags") {
      bit = FLAGS;
      ok = parse_u32(value, &frame.flags);
    } else if (key == "Text-Length") {
      bit = TEXT_LENGTH;
      // Text-Length is accepted in a REQUEST alone, so text_length stays 0 for the other kinds.
      ok = frame.kind == pc_frame_t::REQUEST && parse_u32(value, &text_length);
    } else if (key == "Result") {
      bit = RESULT;
      ok = frame.kind == pc_frame_t::RESPONSE && parse_u32(value, &frame.result);
    } else if (key == "Channel") {
      bit = CHANNEL;
      GUID guid{};
      // The GUID is parsed only to check its form; the frame keeps the text as it was sent.
      ok = frame.kind == pc_frame_t::RESPONSE && hal_string_to_guid(std::string(value).c_str(), &guid);
      frame.channel = value;
    }
    // An unknown field name leaves ok false and is refused here, like a bad value or a repeated
    // field.
    if (!ok || (seen & bit) != 0) return false;
    seen |= bit;
  }

  const std::string_view body = all.substr(at);
  // With Text-Length 5 and the body "helloXYZ", the text is "hello" and the data "XYZ"; a
  // Text-Length of 9 would exceed the 8 bytes there and is refused.
  if (text_length > body.size()) return false;
  // A CONNECT takes the whole body as text. A RESPONSE has a text length of 0, so its text is
  // empty and any body it carries is ignored.
  const std::string_view text = frame.kind == pc_frame_t::CONNECT ? body : body.substr(0, text_length);
  // dispatch() hands the text on as a C string, which a NUL inside would cut short. The data goes
  // with a length and may hold any byte.
  if (text.find('\0') != std::string_view::npos) return false;
  frame.text = text;
  if (frame.kind == pc_frame_t::REQUEST) frame.data = body.substr(text_length);
  *out = std::move(frame);
  return true;
}

// Does not check the name or the texts; the receiver's parser does. A REQUEST "ping" with text
// "hi" and data "xyz" becomes "REQUEST ping", "Text-Length: 2", an empty line and "hixyz": 34
// bytes with the LFs, behind the prefix 00 00 00 22.
std::string pc_encode_frame(const pc_frame_t& frame) {
  std::string payload;
  switch (frame.kind) {
    case pc_frame_t::CONNECT:
      payload = "CONNECT\n";
      break;
    case pc_frame_t::REQUEST:
      payload = "REQUEST " + frame.name + "\n";
      break;
    case pc_frame_t::RESPONSE:
      payload = "RESPONSE " + frame.name + "\n";
      break;
  }
  // Number and Flags are left out when 0, which is what the parser's fresh frame holds for a
  // missing field.
  if (frame.number != 0) payload += "Number: " + std::to_string(frame.number) + "\n";
  if (frame.flags != 0) payload += "Flags: " + std::to_string(frame.flags) + "\n";
  if (frame.kind == pc_frame_t::REQUEST) payload += "Text-Length: " + std::to_string(frame.text.size()) + "\n";
  if (frame.kind == pc_frame_t::RESPONSE) {
    payload += "Result: " + std::to_string(frame.result) + "\n";
    if (!frame.channel.empty()) payload += "Channel: " + frame.channel + "\n";
  }
  payload += "\n";
  payload += frame.text;
  if (frame.kind == pc_frame_t::REQUEST) payload += frame.data;
  std::string out;
  put_length(out, static_cast<uint32_t>(payload.size()));
  return out + payload;
}

// ------------------------------------------------------------ the service's end

public_channel_t::public_channel_t(public_channel_events_handler_t* handler, log_utf8_t& log,
                                   const char16_t* log_tag, uint32_t max_frame)
    : handler_(handler),
      log_(log),
      log_tag_(log_tag),
      max_frame_(max_frame != 0 ? max_frame : PC_DEFAULT_MAX_FRAME),
      serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)) {
  hal_guid_create(&guid_);
}

public_channel_t::~public_channel_t() { stop(); }

bool public_channel_t::start(net_socket_t& socket) {
  if (!socket_.attach(socket.detach())) return false;
  return thread_.start(this);
}

void public_channel_t::stop() {
  // Set before the shutdown, so that the reader it wakes already sees the flag and neither logs a
  // warning nor reports a disconnect.
  stopping_.store(true, std::memory_order_release);
  // Wakes a blocked read or send; the socket is closed once the thread is gone.
  if (socket_.is_valid()) socket_.shutdown(NET_SHUTDOWN_BOTH);
  thread_.stop();
  socket_.close();
}

// One recv may deliver only part of what was asked, so it repeats until size bytes are there; an
// end of stream or an error gives false.
bool public_channel_t::read_exact(char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const int got = socket_.recv(buffer + done, static_cast<int>(size - done));
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool public_channel_t::send_response(const std::string& name, bool result, bool with_guid) {
  pc_frame_t response;
  response.kind = pc_frame_t::RESPONSE;
  response.name = name;
  response.result = result ? 1 : 0;
  if (with_guid) response.channel = hal_guid_to_utf8(guid_);
  const std::string bytes = pc_encode_frame(response);
  return socket_.send_all(bytes.data(), static_cast<int>(bytes.size()), SEND_TIMEOUT_MS) ==
         static_cast<int>(bytes.size());
}

// Runs on the reader thread, which does not read the next frame until the handler has returned.
// MALFORMED makes thread_run log a warning and drop the connection; LOST, a failed send, drops it
// without one.
public_channel_t::outcome_t public_channel_t::dispatch(pc_frame_t& frame) {
  if (frame.kind == pc_frame_t::RESPONSE) {
    if (!connected_) return MALFORMED;
    PC_RESPONSE response{};
    copy_name(response.name, frame.name);
    response.result = frame.result;
    handler_->public_channel_response_received(this, &response);
    return HANDLED;
  }
  // Refuses both wrong orders at once: a CONNECT when already connected (true == true) and a
  // REQUEST before the CONNECT (false == false).
  if ((frame.kind == pc_frame_t::CONNECT) == connected_) return MALFORMED;
  PC_REQUEST request{};
  copy_name(request.name, frame.name);
  request.number = frame.number;
  request.flags = frame.flags;
  // The request points into the frame, which lives in thread_run until this frame is done; a
  // handler that needs the bytes later has to copy them.
  request.text = frame.text.c_str();
  request.data = frame.data.empty() ? nullptr : reinterpret_cast<const uint8_t*>(frame.data.data());
  request.length = static_cast<int32_t>(frame.data.size());
  bool result = false;
  if (frame.kind == pc_frame_t::CONNECT) {
    // Set whatever the handler answers: a refusal reaches the caller as Result 0, and the
    // connection stays open.
    connected_ = true;
    result = handler_->public_channel_connected(this, &request);
  } else {
    result = handler_->public_channel_request_received(this, &request);
  }
  return send_response(frame.name, result, frame.kind == pc_frame_t::CONNECT) ? HANDLED : LOST;
}

void public_channel_t::thread_run(thread_t*) {
  std::string payload;
  for (;;) {
    char header[PC_FRAME_HEADER_SIZE];
    if (!read_exact(header, sizeof(header))) break;
    const uint32_t length = get_length(header);
    // Checked before the buffer is resized, so a peer's length cannot make it grow beyond
    // max_frame_.
    if (length == 0 || length > max_frame_) {
      if (!stopping_.load(std::memory_order_acquire))
        log_.log_warning_limited(log_tag_, u"public : channel %p dropped: frame length %u refused", this, length);
      break;
    }
    payload.resize(length);
    if (!read_exact(payload.data(), length)) break;
    pc_frame_t frame;
    const outcome_t outcome = pc_parse_payload(payload.data(), payload.size(), &frame) ? dispatch(frame) : MALFORMED;
    if (outcome == HANDLED) continue;
    if (outcome == MALFORMED && !stopping_.load(std::memory_order_acquire))
      log_.log_warning_limited(log_tag_, u"public : channel %p dropped: malformed frame", this);
    break;
  }
  // Only shuts the connection down; the socket itself is closed by stop(), after this thread has
  // ended.
  socket_.shutdown(NET_SHUTDOWN_BOTH);
  // Reported even when no CONNECT ever came, so the handler must expect a disconnect for a channel
  // it was never told of.
  if (!stopping_.load(std::memory_order_acquire)) handler_->public_channel_disconnected(this);
}

// ------------------------------------------------------------ the caller's end

bool public_channel_client_t::connect(in_addr address, uint16_t port, int timeout_ms) {
  if (!socket_.open(NET_SOCKET_TCP)) return false;
  if (socket_.connect(address, port, timeout_ms)) return true;
  socket_.close();
  return false;
}

// The return value says that an answer came, and result says whether the service accepted; a
// refused connect returns true with result false.
bool public_channel_client_t::open_channel(const std::string& information, bool* result, GUID* channel,
                                           int timeout_ms) {
  pc_frame_t frame;
  frame.kind = pc_frame_t::CONNECT;
  frame.text = information;
  if (!send_frame(frame)) return false;
  pc_frame_t response;
  if (!receive(&response, timeout_ms) || response.kind != pc_frame_t::RESPONSE || response.name != "connect")
    return false;
  if (result != nullptr) *result = response.result != 0;
  if (channel != nullptr) {
    *channel = GUID{};
    hal_string_to_guid(response.channel.c_str(), channel);
  }
  return true;
}

bool public_channel_client_t::request(const std::string& name, uint32_t number, uint32_t flags,
                                      const std::string& text, const std::string& data, bool* result,
                                      int timeout_ms) {
  pc_frame_t frame;
  frame.kind = pc_frame_t::REQUEST;
  frame.name = name;
  frame.number = number;
  frame.flags = flags;
  frame.text = text;
  frame.data = data;
  if (!send_frame(frame)) return false;
  pc_frame_t response;
  // Takes the very next frame as the answer and matches it by name alone, so requests go one at a
  // time; a frame of another kind or name that arrives first makes the call fail.
  if (!receive(&response, timeout_ms) || response.kind != pc_frame_t::RESPONSE || response.name != name)
    return false;
  if (result != nullptr) *result = response.result != 0;
  return true;
}

bool public_channel_client_t::send_frame(const pc_frame_t& frame) { return send_raw(pc_encode_frame(frame)); }

bool public_channel_client_t::send_raw(const std::string& bytes) {
  return socket_.send_all(bytes.data(), static_cast<int>(bytes.size()), SEND_TIMEOUT_MS) ==
         static_cast<int>(bytes.size());
}

bool public_channel_client_t::read_exact(char* buffer, size_t size, int timeout_ms) {
  // One deadline covers the whole read, so a peer that sends byte by byte cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t done = 0;
  while (done < size) {
    array_t<net_socket_t*> sockets;
    sockets.append(&socket_);
    if (net_socket_t::select(sockets, remaining_ms(deadline)) <= 0) return false;
    const int got = socket_.recv(buffer + done, static_cast<int>(size - done));
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The time limit applies to the header and to the payload separately: with 5000 ms the call can
// take about 10 seconds. After a false the stream may stand inside a frame.
bool public_channel_client_t::receive(pc_frame_t* frame, int timeout_ms) {
  char header[PC_FRAME_HEADER_SIZE];
  if (!read_exact(header, sizeof(header), timeout_ms)) return false;
  const uint32_t length = get_length(header);
  if (length == 0 || length > max_frame_) return false;
  std::string payload(length, '\0');
  if (!read_exact(payload.data(), length, timeout_ms)) return false;
  return pc_parse_payload(payload.data(), payload.size(), frame);
}

// Bytes that arrive meanwhile are read and discarded. An orderly end and a receive error both
// count as closed; false means that the time ran out or the select failed.
bool public_channel_client_t::wait_closed(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    array_t<net_socket_t*> sockets;
    sockets.append(&socket_);
    if (net_socket_t::select(sockets, remaining_ms(deadline)) <= 0) return false;
    char buffer[512];
    const int got = socket_.recv(buffer, sizeof(buffer));
    if (got <= 0) return true;
  }
}

void public_channel_client_t::shutdown_send() { socket_.shutdown(NET_SHUTDOWN_SEND); }

void public_channel_client_t::close() { socket_.close(); }
