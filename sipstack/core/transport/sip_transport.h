// Transports: the reference-counted base of everything a reader thread
// serves (listeners and stream connections), and the per-peer transports.
//
// A sip_transport_t stands for one peer (remote address and port) seen
// through one local interface address and port over one transport type.
// UDP transports share their listener's socket; TCP transports own their
// connection, frame its byte stream into packets and are served by a reader
// thread. Every transport raises what it frames to the transport manager and
// reports sends, send errors and closed connections to it.
//
// Lifetime. Objects count references with interlocked operations and delete
// themselves when the last one goes. A listener's table holds one reference
// on each of its transports, a reader one on each object it serves, and
// every transport one on its listener (the UDP transports use its socket).
// destroy() only shuts a connection down; the descriptor is closed by the
// destructor, so a read or send still running on another thread never
// touches a number the process has handed out again.
//
// What a transport calls on the manager (sip_transport_manager.h):
//   raise_packet, report_packet_sent, report_send_error, report_parser_error,
//   report_connection_closed, is_user_agent_banned, add_to_reader,
//   receive_budget, connection_started and connection_ended, and the stream
//   connections send_queue_limit and wake_reader_of; the listeners
//   also is_address_banned, admit_connection and accept_connection.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "critical_watch.h"
#include "hal_async.h"
#include "hal_memory.h"
#include "hal_net.h"
#include "sip_packet.h"
#include "sip_receive_budget.h"
#include "sip_stream_framer.h"
#include "sip_websocket.h"

class PString;
class SIPMessage;
class sip_transport_reader_t;
class sip_transport_manager_t;
class sip_transport_listener_t;

// Holds one reference on a counted object and drops it when it goes.
template <typename T>
class sip_ref_t {
 public:
  sip_ref_t() = default;
  // Takes a reference of its own.
  explicit sip_ref_t(T* object) : object_(object) {
    if (object_ != nullptr) object_->add_ref();
  }
  // Takes over a reference the caller already holds.
  static sip_ref_t adopt(T* object) {
    sip_ref_t ref;
    ref.object_ = object;
    return ref;
  }
  ~sip_ref_t() { reset(); }

  sip_ref_t(const sip_ref_t& other) : sip_ref_t(other.object_) {}
  sip_ref_t(sip_ref_t&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  sip_ref_t& operator=(sip_ref_t other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  void reset() {
    if (T* object = std::exchange(object_, nullptr)) object->release_ref();
  }
  // Gives the reference up to the caller.
  T* detach() { return std::exchange(object_, nullptr); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// The base of everything a reader thread serves.
class sip_transport_object_t {
 public:
  // Counted objects come from the platform allocator.
  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

  // name_prefix: "UDP", "TCP", "UDP-L", ...; the name is "<prefix>(<n>)"
  // with n from one module-wide counter, cut to 15 characters.
  explicit sip_transport_object_t(const char* name_prefix);

  // Called by the reader thread when the socket is readable.
  virtual void on_read();
  // Asked by the reader thread for each pass: false leaves the socket out
  // of the wait (input paused); whoever makes room wakes the reader.
  virtual bool wants_read() { return true; }
  // True when input read earlier waits to be handled; the reader then calls
  // on_held_input without waiting for the socket.
  virtual bool has_held_input() const { return false; }
  virtual void on_held_input() {}
  // Asked by the reader thread for each pass: true adds a wait for the
  // socket to take more output, and on_write is called once it does.
  virtual bool wants_write() { return false; }
  virtual void on_write() {}
  virtual ~sip_transport_object_t();

  sip_transport_object_t(const sip_transport_object_t&) = delete;
  sip_transport_object_t& operator=(const sip_transport_object_t&) = delete;

  // Interlocked; the object deletes itself when a release brings the count
  // to 0. Both return the new count.
  int32_t add_ref();
  int32_t release_ref();
  int32_t get_reference_count() const { return reference_count.load(std::memory_order_acquire); }

  const char* get_name() const { return name; }
  bool is_active() const { return active.load(std::memory_order_acquire); }

  std::atomic<int32_t> reference_count{0};
  // Link in the reader's list; guarded by that reader's lock.
  sip_transport_object_t* next = nullptr;
  // The reader that serves the object, null when none.
  std::atomic<sip_transport_reader_t*> reader{nullptr};
  // A reader calls only active objects; cleared when the object leaves its
  // reader or is released.
  std::atomic<bool> active{true};
  char name[16] = {};
  // owner is set to the object itself, as a sip_transport_object_t*, once
  // the socket can be read.
  net_socket_t socket;
};

// The record of a closed stream connection that the manager hands to its
// handler (deferred command 1).
struct sip_closed_connection_t {
  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

  int32_t type = SIP_TRANSPORT_UDP;  // sip_transport_type_t
  in_addr local_address = {};
  uint16_t local_port = 0;
  in_addr remote_address = {};
  uint16_t remote_port = 0;
};

// One peer of one listener.
class sip_transport_t : public sip_transport_object_t, public async_call_target_t {
 public:
  // Transports idle this long, held by nobody, are destroyed by their
  // listener's upkeep.
  static constexpr uint32_t idle_timeout_ms = 60000;

  // Takes a reference on the listener for the transport's lifetime.
  sip_transport_t(sip_transport_manager_t* manager, sip_transport_listener_t* listener, sip_transport_type_t type,
                  const char* name_prefix);
  ~sip_transport_t() override;

  const char16_t* async_get_name() override;
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;

  // Takes the packet: refuses a banned User-Agent (the packet is deleted),
  // otherwise raises it to the manager.
  virtual void packet_arrived(sip_packet_t* packet);
  virtual void parser_error();
  virtual void packet_sent(const SIPMessage* message);
  // message is null for a receive error of a UDP peer.
  virtual void send_error(const SIPMessage* message, int error);
  // Clears the active flag and has the listener remove and destroy the
  // transport (or destroys it when the listener no longer holds it).
  virtual void release();
  // An accepted connection: takes the handle (closed on failure).
  virtual bool attach_socket(net_handle_t handle, in_addr remote_address, uint16_t remote_port);
  // Sets the transport up toward the peer; may block for the connect
  // time-out, so never call it holding a lock others need.
  virtual bool connect(in_addr remote_address, uint16_t remote_port);
  // Leaves the reader and shuts the connection down. Safe to repeat; the
  // closed connection is reported once.
  virtual void destroy();
  // Shuts down without reporting a closed connection: for a transport that
  // was never put in service (it lost a race to an equal one).
  void discard();

  // Sends the message's text (a "KEEP-ALIVE" request as CR LF CR LF) and
  // reports the outcome. The bytes sent, 0 without a socket, negative on
  // failure.
  virtual int send(const SIPMessage& message);
  // The same with the message printed already: text goes out as it is.
  virtual int send(const SIPMessage& message, const PString& text);
  // Writes data to the peer; message (may be null) is what the outcome is
  // reported for; keep_alive sends are not reported as sent.
  virtual int send_data(const char* data, int length, const SIPMessage* message, bool keep_alive = false);

  // Holders: the listener captures and releases the transport for them.
  int32_t capture();
  int32_t uncapture();
  int32_t get_use_count() const { return use_count.load(std::memory_order_acquire); }

  // Restarts the idle clock; every read, send and release does.
  void touch();
  // Milliseconds since the idle clock last started.
  uint32_t idle_time() const;
  // Held by nobody and idle for more than idle_timeout_ms.
  bool is_expired() const;
  // A message started and not completed within deadline_ms (streams only).
  virtual bool is_message_overdue(uint32_t) const { return false; }

  // An accepted connection counts against the manager's cap from here
  // until it is destroyed or discarded.
  void count_connection();

  // The five values of the closed-connection record.
  sip_closed_connection_t closed_connection_record() const;

  sip_transport_type_t get_type() const { return static_cast<sip_transport_type_t>(type.load(std::memory_order_acquire)); }
  sip_transport_listener_t* get_listener() const { return listener; }
  sip_transport_manager_t* get_manager() const { return manager; }
  bool is_destroyed() const { return destroyed.load(std::memory_order_acquire); }

  // Becomes WS after a WebSocket handshake; read by every thread.
  std::atomic<int32_t> type;
  in_addr local_address = {};
  uint16_t local_port = 0;
  in_addr remote_address = {};
  uint16_t remote_port = 0;
  sip_transport_manager_t* const manager;
  sip_transport_listener_t* const listener;
  std::atomic<int32_t> use_count{0};
  // Platform milliseconds at which the idle clock last started.
  std::atomic<uint32_t> idle_since{0};

 protected:
  // Leaves the reader when one serves the object; safe to repeat.
  void leave_reader();
  // True for the first call only.
  bool mark_destroyed() { return !destroyed.exchange(true, std::memory_order_acq_rel); }
  // Gives the connection's count back; safe to repeat.
  void end_count();

  std::atomic<bool> counted_{false};

  std::atomic<bool> destroyed{false};
};

// A UDP peer: shares its listener's socket.
class sip_transport_udp_t : public sip_transport_t {
 public:
  sip_transport_udp_t(sip_transport_manager_t* manager, sip_transport_listener_t* listener, net_socket_t* listener_socket);
  ~sip_transport_udp_t() override;

  bool connect(in_addr remote_address, uint16_t remote_port) override;
  void destroy() override;
  int send_data(const char* data, int length, const SIPMessage* message, bool keep_alive = false) override;

  // A datagram the listener read from this peer.
  void receive_datagram(const void* data, int length, in_addr source_address, uint16_t source_port);
  // The listener's read failed for a datagram from this peer.
  void receive_error(int error);
  // Counts a datagram from this peer; returns how many came in the second
  // that started with the first of them. The listener's reader alone calls.
  int32_t count_datagram(uint32_t now_ms);

  net_socket_t* const listener_socket;

 private:
  uint32_t window_start_ms_ = 0;
  int32_t window_datagrams_ = 0;
};

// A stream connection: TCP, and later WebSocket over it.
class sip_transport_tcp_t : public sip_transport_t {
 public:
  // Default wait; a transport may be given another (tests do).
  static constexpr int connect_timeout_ms = 3000;

  // async_handle_call command: a WebSocket handshake request to answer.
  static constexpr uint16_t command_handshake = 0;

  sip_transport_tcp_t(sip_transport_manager_t* manager, sip_transport_listener_t* listener, sip_transport_type_t type);
  ~sip_transport_tcp_t() override;

  // Reads what the socket holds and frames it; closes on a peer close, a
  // read failure or a framing failure. Stops reading while the connection's
  // share of received work is spent.
  void on_read() override;
  // No input while the share of received work is spent.
  bool wants_read() override;
  bool has_held_input() const override { return framer_.is_held() || ws_held_; }
  // Frames what was held back once the share has room again.
  void on_held_input() override;
  bool is_message_overdue(uint32_t deadline_ms) const override { return framer_.message_overdue(deadline_ms); }
  sip_receive_share_t* get_receive_share() const { return share_; }
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;
  void packet_arrived(sip_packet_t* packet) override;
  bool attach_socket(net_handle_t handle, in_addr remote_address, uint16_t remote_port) override;
  // Non-blocking connect bounded by connect_timeout.
  bool connect(in_addr remote_address, uint16_t remote_port) override;
  // The same in steps, for a caller that must not wait: start, then finish
  // (1 connected, 0 under way, -1 failed) once the socket is writable, or
  // give up when the time runs out. A failure closes the socket.
  bool connect_start(in_addr remote_address, uint16_t remote_port);
  int connect_finish();
  void connect_timed_out();
  void destroy() override;
  // Writes through the outgoing queue and never waits; closes the
  // connection on failure.
  int send_data(const char* data, int length, const SIPMessage* message, bool keep_alive = false) override;

  // The outgoing queue. A send writes what the socket takes now and queues
  // the rest behind what waits already, in order and whole, so bytes of two
  // sends never mix; the reader that serves the connection writes the queue
  // as the socket takes more. A peer that does not read never holds the
  // sender: past the queue's bound (a stream setting) the connection goes.
  // Returns length, or -1 with the error when the write failed or the
  // bound was passed (ENOBUFS; the caller closes the connection).
  int queue_send(const char* data, int length, int* error);
  // Bytes queued and not yet written.
  int64_t send_queued() const { return send_queued_.load(std::memory_order_acquire); }
  bool wants_write() override { return send_queued() > 0; }
  // Writes what the socket takes of the queue; closes on failure.
  void on_write() override;

  // In WebSocket mode the message goes as one text frame (a "KEEP-ALIVE"
  // as CR LF CR LF, not reported as sent); otherwise as plain text.
  int send(const SIPMessage& message) override;
  int send(const SIPMessage& message, const PString& text) override;

  // The Sec-WebSocket-Key of an acceptable upgrade request, or null.
  const char* ws_validate_handshake(const sip_packet_t& packet) const;
  // Answers a WebSocket upgrade request (runs on the deferred-call thread).
  void ws_handshake(sip_packet_t* packet);
  // The 101 answer for the key, which also switches the connection to
  // frames, and the 400 answer.
  void ws_accept_handshake(const char* key);
  void ws_reject_handshake();
  // Handles every complete frame in the receive buffer; false is a framing
  // failure. Stops, holding the rest, while the connection's share of
  // received work is spent. Runs on the reader thread.
  bool ws_read_frames();
  // One unmasked frame with FIN, header and payload through the outgoing
  // queue as one piece: data and control frames (pong, close) alike, so a
  // control frame goes between frames, never inside one. The frame's size,
  // negative on failure (with the error when asked for).
  int ws_send_frame(int32_t opcode, const void* data, int length, int* error = nullptr);

  bool is_websocket() const { return websocket.load(std::memory_order_acquire); }
  bool is_accepted() const { return accepted; }

  // Frames are WebSocket frames: set at construction for WS and WSS, and by
  // a successful handshake.
  std::atomic<bool> websocket{false};
  // A connection accepted by a listener; only then is an HTTP request a
  // WebSocket handshake.
  bool accepted = false;
  int connect_timeout = connect_timeout_ms;

 private:
  // The peer closed, a read failed or framing failed.
  void close_connection();
  void framing_failed();
  // Stamps the framer with the endpoints, name and type.
  void update_framer();

  // Frames the stream and raises each packet through the transport.
  class framer_t : public sip_stream_framer_t {
   public:
    explicit framer_t(sip_transport_tcp_t* transport) : transport_(transport) {}

   protected:
    void packet_arrived(sip_packet_t* packet) override;
    // Packets charged to the connection's share.
    sip_packet_t* make_packet(int32_t text_size) override;
    bool may_frame() override;

   private:
    sip_transport_tcp_t* const transport_;
  };

  // Frame handling by opcode; false is a framing failure.
  bool ws_handle_frame(uint8_t* payload);
  // False refuses the frame; a close_status other than 0 is sent in a close
  // frame first.
  bool ws_check_frame_header(uint16_t& close_status) const;
  // Drops the frame and message under way.
  void ws_clear();
  // The message's text (a keep-alive's CR LF CR LF) as one text frame.
  int send_frame(const SIPMessage& message, const PString& text, bool keep_alive);
  // Under the send lock: writes the queue as far as the socket takes it;
  // false on a failed write (error set).
  bool flush_queue_locked(int* error);
  int64_t send_queue_limit() const;

  // Held for the transport's lifetime (its packets hold it too).
  sip_receive_share_t* const share_;
  framer_t framer_;
  // Serialises the writes of one connection and guards its outgoing queue;
  // held only for writes that never wait.
  critical_watch_t send_lock_;
  // The queue: bytes from out_head_ on wait to be written.
  std::string out_queue_;
  size_t out_head_ = 0;
  std::atomic<int64_t> send_queued_{0};

  // WebSocket reading state; the reader thread's alone. The receive buffer
  // and the message clock are the framer's.
  uint8_t ws_close_sent_ = 0;
  sip_ws_frame_t ws_frame_;
  // The payloads of a fragmented message so far; a message of one frame is
  // taken from the receive buffer.
  std::string ws_message_;
  int32_t ws_message_length_ = 0;
  bool ws_in_message_ = false;
  // Frames wait in the receive buffer until the share has room again.
  bool ws_held_ = false;
};
