// sip_stream_framer_t: cuts the byte stream of one connection (TCP, TLS)
// into SIP packets, by CR LF ended header lines and Content-Length.
//
// The stream transport owns one and hands it every read; each complete
// message goes to packet_arrived, which takes ownership of the packet. A
// false result from any framing operation is a framing failure: the
// framer has already dropped its current packet and buffered bytes, and the
// caller closes the connection.
//
// Complete header lines leave the receive buffer for a head store of the
// message under way, so only the partial line waits there, and the search
// for a line end resumes where the last read left it: each byte is looked
// at and moved a bounded number of times, however the stream is cut. A
// packet is made once its head is complete, with a buffer sized to its head
// and body.
//
// The owner may hold framing back (may_frame false): the bytes then wait
// in the receive buffer, and the owner calls resume() once it takes
// messages again. From the first byte of a message to its last the message
// clock runs, so that the owner can end a connection that starts a message
// and never completes it; it stops while framing is held.
//
// Runs on the one reader thread that serves the connection; nothing locks,
// but the message clock may be read from any thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "sip_packet.h"

class sip_stream_framer_t {
 public:
  static constexpr int32_t receive_buffer_size = 65540;
  static constexpr int32_t max_receive_fill = 65536;

  sip_stream_framer_t();
  virtual ~sip_stream_framer_t();

  sip_stream_framer_t(const sip_stream_framer_t&) = delete;
  sip_stream_framer_t& operator=(const sip_stream_framer_t&) = delete;

  // What every packet framed from now on is stamped with; the name is cut
  // to 15 characters.
  void set_transport(int32_t type, const char* name, in_addr remote, uint16_t remote_port_number, in_addr local,
                     uint16_t local_port_number);

  // Appends one read to the receive buffer and frames as long as framing
  // makes progress, so every complete message of the read is raised now.
  bool feed(const void* data, int length);

  // For a read straight into the receive buffer: at most receive_room()
  // bytes at receive_space(), then received() with the count. No room left
  // means a line longer than the buffer: the read that finds none ends the
  // connection.
  char* receive_space() { return receive_buffer + receive_fill; }
  int32_t receive_room() const { return max_receive_fill - receive_fill; }
  bool received(int length);

  // One framing step each, as the header or body phase asks.
  bool parse_stream_headers();
  bool parse_stream_body();

  // Frames what waits in the receive buffer after a hold.
  bool resume();
  // The last framing stopped because may_frame said no, with bytes waiting.
  bool is_held() const { return held_ && receive_fill > 0; }

  // True when a message has been under way (its first byte received,
  // framing not held) for more than limit_ms of the platform clock.
  bool message_overdue(uint32_t limit_ms) const;
  // Stops the message clock while the owner reads nothing (its own queue
  // is full); the next framing starts it again for a message under way.
  void pause_clock() { stop_message_clock(); }
  // Starts the clock unless it runs: for an owner that cuts the bytes by
  // rules of its own (WebSocket frames) and keeps the same deadline.
  void start_clock() { start_message_clock(); }

  // Back to the start of a message with nothing buffered.
  void clear();

  // Framing state.
  sip_packet_t* current_packet = nullptr;  // owned; the message whose body is under way
  uint8_t header_phase = 1;                // 1 while header lines are collected, 0 for the body
  int32_t content_length = 0;
  int32_t body_received = 0;
  int32_t receive_fill = 0;                  // bytes waiting in the receive buffer
  char receive_buffer[receive_buffer_size];  // receive_buffer[receive_fill] is 0

  // The transport the bytes come from.
  int32_t transport_type = SIP_TRANSPORT_TCP;
  char transport_name[16] = {};
  in_addr remote_address = {};
  uint16_t remote_port = 0;
  in_addr local_address = {};
  uint16_t local_port = 0;

 protected:
  // Takes ownership of a complete packet.
  virtual void packet_arrived(sip_packet_t* packet) = 0;
  // A packet whose buffer holds text_size bytes of text; null when it
  // cannot be made.
  virtual sip_packet_t* make_packet(int32_t text_size);
  // Asked before each message is framed; false holds the bytes back.
  virtual bool may_frame() { return true; }
  // Gives a packet made without a buffer one for text_size bytes of text.
  static bool attach_buffer(sip_packet_t& packet, int32_t text_size);

 private:
  bool frame();
  bool headers_step();
  bool head_complete();
  bool body_step();
  bool append_head(const char* line, int32_t length);
  sip_packet_t* packet_for_head(int32_t text_size, int32_t* content_length);
  void consume(int32_t length);
  void compact();
  void raise_current();
  bool fail(int32_t length);
  void start_message_clock();
  void stop_message_clock() { message_open_.store(false, std::memory_order_release); }
  void release_head();

  // Framing takes bytes from the front; the waiting bytes start here until
  // compact() moves them back to the front of the buffer after a read.
  int32_t receive_start_ = 0;
  // Where the search for the next line end resumes, from receive_start_.
  int32_t search_from_ = 0;
  // The complete header lines of the message under way.
  char* head_ = nullptr;
  int32_t head_fill_ = 0;
  int32_t head_capacity_ = 0;
  bool held_ = false;
  // The message clock: set while a message is under way.
  std::atomic<bool> message_open_{false};
  std::atomic<uint32_t> message_since_{0};
};
