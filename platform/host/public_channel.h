// Public channels: one TCP connection per public caller, beside its SIP
// traffic, and the framing both ends speak over it.
//
// Framing. Every frame is a 4-byte length (big-endian, 1 to the receiver's
// maximum) and that many bytes of payload. The receiver checks the length
// against its maximum before it allocates anything. A payload is a head
// line, field lines, an empty line and a body, lines ending in LF:
//
//   CONNECT                  client -> service, the first frame and only once;
//                            body: the information text (UTF-8)
//   REQUEST <name>           client -> service; body: Text-Length bytes of
//                            text, then the data
//   RESPONSE <name>          either way; the service answers every CONNECT
//                            and REQUEST with one (Result, and for "connect"
//                            the channel's GUID in Channel)
//
// Fields are "<Name>: <value>", each at most once: Number, Flags,
// Text-Length, Result (unsigned 32-bit decimal) and Channel (a GUID text).
// Names are 1 to 47 letters, digits, '-', '_' or '.'; texts hold no NUL.
// A frame that breaks any of this (a length of 0 or above the maximum, the
// connection ending inside a frame, a head or field that does not parse, a
// request before CONNECT, a second CONNECT) drops that connection.
//
// public_channel_t is the service's end of one accepted connection: its own
// thread reads frames and calls the events handler; stop() ends the thread
// and waits for it, so it must not be called while holding a lock that a
// handler takes. public_channel_client_t is the caller's end (tests and the
// host program use it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hal_log.h"
#include "hal_net.h"
#include "hal_thread.h"
#include "hal_types.h"

inline constexpr size_t PC_NAME_SIZE = 0x30;
// The frame size a receiver takes when its owner sets none.
inline constexpr uint32_t PC_DEFAULT_MAX_FRAME = 256 * 1024;
inline constexpr uint32_t PC_FRAME_HEADER_SIZE = 4;

// What the handler receives of a CONNECT or REQUEST frame; the pointers are
// valid for the call only.
struct PC_REQUEST {
  char name[PC_NAME_SIZE];  // NUL-terminated; "connect" for a CONNECT
  uint32_t number;
  uint32_t flags;
  const char* text;     // NUL-terminated, never null (the information text with a connect)
  const uint8_t* data;  // null when the request carries none
  int32_t length;
};

struct PC_RESPONSE {
  char name[PC_NAME_SIZE];
  uint32_t result;
};

class public_channel_t;

class public_channel_events_handler_t {
 public:
  virtual ~public_channel_events_handler_t() = default;
  virtual bool public_channel_connected(public_channel_t* channel, PC_REQUEST* request) = 0;
  // The last call of the channel's thread, unless stop() ended it.
  virtual void public_channel_disconnected(public_channel_t* channel) = 0;
  virtual bool public_channel_request_received(public_channel_t* channel, PC_REQUEST* request) = 0;
  virtual void public_channel_response_received(public_channel_t* channel, PC_RESPONSE* response) = 0;
};

// One parsed payload.
struct pc_frame_t {
  enum kind_t { CONNECT, REQUEST, RESPONSE };
  kind_t kind = CONNECT;
  std::string name;
  uint32_t number = 0;
  uint32_t flags = 0;
  uint32_t result = 0;
  std::string channel;  // the Channel field, as sent
  std::string text;
  std::string data;
};

// False for a payload that breaks the framing above.
bool pc_parse_payload(const char* payload, size_t size, pc_frame_t* out);
// The whole frame (length prefix and payload) of a message.
std::string pc_encode_frame(const pc_frame_t& frame);

class public_channel_t : private thread_interface_t {
 public:
  public_channel_t(public_channel_events_handler_t* handler, log_utf8_t& log, const char16_t* log_tag,
                   uint32_t max_frame = PC_DEFAULT_MAX_FRAME);
  // Stops first.
  ~public_channel_t() override;
  public_channel_t(const public_channel_t&) = delete;
  public_channel_t& operator=(const public_channel_t&) = delete;

  // Takes the accepted socket over and starts the reader thread.
  bool start(net_socket_t& socket);
  // Ends the reader thread and waits for it; the handler hears no
  // disconnect from a stop. Idempotent.
  void stop();

  // The channel's identifier, random, which the caller's INVITE names.
  const GUID& get_guid() const { return guid_; }
  // Unique in the process: tells this channel from a later one at the same
  // address.
  uint64_t get_serial() const { return serial_; }

 private:
  void thread_run(thread_t* thread) override;
  // Reads exactly size bytes; false when the connection ends first.
  bool read_exact(char* buffer, size_t size);
  bool send_response(const std::string& name, bool result, bool with_guid);
  enum outcome_t { HANDLED, MALFORMED, LOST };
  outcome_t dispatch(pc_frame_t& frame);

  public_channel_events_handler_t* const handler_;
  log_utf8_t& log_;
  const char16_t* const log_tag_;
  const uint32_t max_frame_;
  const uint64_t serial_;
  GUID guid_{};
  net_socket_t socket_;
  thread_t thread_{"pc-channel"};
  std::atomic<bool> stopping_{false};
  bool connected_ = false;  // reader thread only
};

class public_channel_client_t {
 public:
  static constexpr int DEFAULT_TIMEOUT_MS = 5000;

  explicit public_channel_client_t(uint32_t max_frame = PC_DEFAULT_MAX_FRAME) : max_frame_(max_frame) {}

  bool connect(in_addr address, uint16_t port, int timeout_ms = DEFAULT_TIMEOUT_MS);
  // Sends CONNECT with the information text and waits for the answer: its
  // Result, and the channel's GUID when one came.
  bool open_channel(const std::string& information, bool* result, GUID* channel,
                    int timeout_ms = DEFAULT_TIMEOUT_MS);
  // Sends REQUEST and waits for its RESPONSE; false when none came.
  bool request(const std::string& name, uint32_t number, uint32_t flags, const std::string& text,
               const std::string& data, bool* result, int timeout_ms = DEFAULT_TIMEOUT_MS);
  bool send_frame(const pc_frame_t& frame);
  // Bytes as they are, framed or not.
  bool send_raw(const std::string& bytes);
  // The next frame; false on time-out, a bad frame or the end.
  bool receive(pc_frame_t* frame, int timeout_ms = DEFAULT_TIMEOUT_MS);
  // True once the service closed the connection (waits at most timeout_ms).
  bool wait_closed(int timeout_ms = DEFAULT_TIMEOUT_MS);
  // Ends sending only; the service sees the end of the stream.
  void shutdown_send();
  void close();
  bool is_open() const { return socket_.is_valid(); }

 private:
  bool read_exact(char* buffer, size_t size, int timeout_ms);

  const uint32_t max_frame_;
  net_socket_t socket_;
};
