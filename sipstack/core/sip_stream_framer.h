// sip_stream_framer_t: cuts the byte stream of one connection (TCP, TLS)
// into SIP packets, by CR LF ended header lines and Content-Length.
//
// The stream transport owns one and hands it every read; each complete
// message goes to packet_arrived, which takes ownership of the packet. A
// false result from any framing operation is a framing failure: the
// framer has already dropped its current packet and buffered bytes, and the
// caller closes the connection.
//
// Runs on the one reader thread that serves the connection; nothing locks.
#pragma once

#include <netinet/in.h>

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

  // Back to the start of a message with nothing buffered.
  void clear();

  // Framing state.
  sip_packet_t* current_packet = nullptr;  // owned; null between messages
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

 private:
  bool frame();
  bool headers_step();
  bool body_step();
  void consume(int32_t length);
  void compact();
  void raise_current();
  bool fail(int32_t length);

  // Framing takes bytes from the front; the waiting bytes start here until
  // compact() moves them back to the front of the buffer once per read.
  int32_t receive_start_ = 0;
};
