/*
 * Carries SIP messages between sockets and the transport manager, over datagrams or a byte stream.
 * Stream input goes from on_read() through the framer or the WebSocket frame reader to
 * packet_arrived(), which drops banned user agents and gives the rest to the manager; a datagram
 * is parsed whole. Output becomes text in send() and leaves through send_data(), where a stream
 * queues what the socket does not take and on_write() drains it. References decide when an object
 * is deleted, while release(), destroy() and discard() only retire it, so a retired transport may
 * still be in use by other threads.
 */
#include "sip_transport.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <string>

#include "hal_log.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "sip_listener.h"
#include "sip_reader.h"
#include "sip_text.h"
#include "sip_transport_manager.h"
#include "sip_message.h"
#include "stack_logs.h"

namespace {

constexpr uint32_t kWarn = HAL_TRACE_WARNINGS | HAL_TRACE_TRANSPORT;
constexpr uint32_t kRefusedPackets = HAL_TRACE_REFUSED | HAL_TRACE_PACKETS;

// One counter names every object of the module.
std::atomic<uint32_t> g_object_number{0};

struct address_text_t {
  explicit address_text_t(in_addr address) { net_t::address_text(address, text, sizeof(text)); }
  char text[NET_ADDRESS_TEXT_SIZE];
};

// The four bytes of an address in wire order, for "%d.%d.%d.%d".
struct address_bytes_t {
  explicit address_bytes_t(in_addr address) { std::memcpy(b, &address.s_addr, 4); }
  uint8_t b[4];
};

// Callers send 4 bytes, leaving out the terminating zero of the array. The stream framer skips
// such empty lines between messages.
const char kKeepAlive[] = "\r\n\r\n";

void trace_sending(const sip_transport_t& transport, int length, bool keep_alive) {
  if (!hal_trace(HAL_TRACE_TRANSPORT)) return;
  const address_bytes_t local(transport.local_address);
  const address_bytes_t remote(transport.remote_address);
  if (keep_alive)
    sip_core_log().log(u"net-udp", u"transport %S : SENDING KEEP-ALIVE IFACE %d.%d.%d.%d:%u TO %d.%d.%d.%d:%u",
                       transport.get_name(), local.b[0], local.b[1], local.b[2], local.b[3], transport.local_port,
                       remote.b[0], remote.b[1], remote.b[2], remote.b[3], transport.remote_port);
  else
    sip_core_log().log(u"net", u"transport %S : SENDING PACKET(len: %d) IFACE %d.%d.%d.%d:%u TO %d.%d.%d.%d:%u",
                       transport.get_name(), length, local.b[0], local.b[1], local.b[2], local.b[3],
                       transport.local_port, remote.b[0], remote.b[1], remote.b[2], remote.b[3],
                       transport.remote_port);
}

}  // namespace

// ---------------------------------------------------------------- object base

sip_transport_object_t::sip_transport_object_t(const char* name_prefix) {
  // fetch_add returns the old value, hence the + 1: the first object made with prefix "UDP" is
  // "UDP(1)". Relaxed order is enough because the numbers only have to differ.
  const uint32_t number = g_object_number.fetch_add(1, std::memory_order_relaxed) + 1;
  std::snprintf(name, sizeof(name), "%s(%u)", name_prefix != nullptr ? name_prefix : "", number);
}

void sip_transport_object_t::on_read() {}

sip_transport_object_t::~sip_transport_object_t() {
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-rd", u"%S : --------> delete object %u", name,
                                                     static_cast<uint32_t>(get_reference_count())));
  socket.close();
}

int32_t sip_transport_object_t::add_ref() { return reference_count.fetch_add(1, std::memory_order_acq_rel) + 1; }

// The caller must not touch the object after giving up its reference. The count is kept in a local
// because the object may be gone when it is returned. Acquire-release order lets the deleting
// thread see what the other holders wrote before they let go.
int32_t sip_transport_object_t::release_ref() {
  const int32_t count = reference_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

// ---------------------------------------------------------------- transport

sip_transport_t::sip_transport_t(sip_transport_manager_t* manager_, sip_transport_listener_t* listener_,
                                 sip_transport_type_t type_, const char* name_prefix)
    : sip_transport_object_t(name_prefix), type(type_), manager(manager_), listener(listener_) {
  // Held until the destructor, so the listener and its socket_guard outlive any send made through
  // this transport.
  if (listener != nullptr) listener->add_ref();
  // Idle time counts from creation, so a transport nobody has captured yet still gets its full
  // timeout.
  touch();
  RC_IncrementObject(RC_OBJ_TRANSPORT);
}

sip_transport_t::~sip_transport_t() {
  socket.close();
  if (listener != nullptr) listener->release_ref();
  RC_DecrementObject(RC_OBJ_TRANSPORT);
}

const char16_t* sip_transport_t::async_get_name() { return u"sip-transport"; }

void sip_transport_t::async_handle_call(uint16_t, uintptr_t, void*) {}

// Takes ownership: the packet is either handed to the manager or deleted on every path.
void sip_transport_t::packet_arrived(sip_packet_t* packet) {
  if (packet == nullptr) return;
  const char* user_agent = packet->user_agent != nullptr ? packet->user_agent : "";
  if (manager != nullptr && manager->is_user_agent_banned(user_agent)) {
    if (hal_trace(kRefusedPackets)) {
      const address_bytes_t remote(packet->remote_address);
      const address_bytes_t local(packet->local_address);
      sip_packet_log().log(u"RECV",
                           u"%S %d Bytes FROM %d.%d.%d.%d:%u IFACE %d.%d.%d.%d:%u ---- BANNED BY USER-AGENT '%S'",
                           sip_transport_type_name(get_type()), packet->fill, remote.b[0], remote.b[1], remote.b[2],
                           remote.b[3], packet->remote_port, local.b[0], local.b[1], local.b[2], local.b[3],
                           packet->local_port, user_agent);
    }
    HAL_LOG_IF(kWarn, sip_core_log().log_warning_limited(u"net", u"transport %S : PACKET NOT PROCESSED -- USER-AGENT '%S' BANNED!",
                                                 get_name(), user_agent));
    // Deleted only after the log lines, which still read the addresses and the user agent through
    // the packet.
    delete packet;
    return;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(u"net", u"transport %S : raise packet arrival -- %S", get_name(), "PUSHED TO UA"));
  if (manager != nullptr)
    manager->raise_packet(this, packet);
  else
    delete packet;
}

void sip_transport_t::parser_error() {
  if (manager != nullptr) manager->report_parser_error(this);
}

void sip_transport_t::packet_sent(const SIPMessage* message) {
  if (manager != nullptr) manager->report_packet_sent(this, message);
}

void sip_transport_t::send_error(const SIPMessage* message, int error) {
  if (manager != nullptr) manager->report_send_error(this, message, error);
}

// The transport is marked inactive before the listener lets go of it, and on_read() checks that
// mark after handling held input. destroy() is called here when there is no listener or it reports
// that it removed nothing; otherwise the teardown is left to the listener.
void sip_transport_t::release() {
  active.store(false, std::memory_order_release);
  if (listener == nullptr || !listener->remove_transport(this)) destroy();
}

bool sip_transport_t::attach_socket(net_handle_t, in_addr, uint16_t) { return false; }

bool sip_transport_t::connect(in_addr, uint16_t) { return false; }

void sip_transport_t::destroy() {
  leave_reader();
  // Leaving the reader comes before this check, so a repeated call still detaches a reader
  // assigned in the meantime, while the shutdown below runs for one caller.
  if (!mark_destroyed()) return;
  // The destructor closes the descriptor: a read or send still running
  // elsewhere must not see its number reused.
  if (socket.is_valid()) socket.shutdown(NET_SHUTDOWN_BOTH);
}

void sip_transport_t::count_connection() {
  // The exchange pairs each connection_started() with one connection_ended(), however often the
  // two functions are called. Without a manager the flag stays unset.
  if (manager != nullptr && !counted_.exchange(true, std::memory_order_acq_rel)) manager->connection_started();
}

void sip_transport_t::end_count() {
  // The manager needs no null check here, because count_connection() sets the flag only when there
  // is one.
  if (counted_.exchange(false, std::memory_order_acq_rel)) manager->connection_ended();
}

// Retires the transport without the connection-closed report that destroy() of a TCP transport
// gives the manager. The connection count is still settled.
void sip_transport_t::discard() {
  leave_reader();
  end_count();
  if (!mark_destroyed()) return;
  if (socket.is_valid()) socket.shutdown(NET_SHUTDOWN_BOTH);
}

int sip_transport_t::send(const SIPMessage& message) {
  // KEEP-ALIVE is a marker method, matched in any letter case: the message is not serialised, and
  // the short byte sequence goes out in its place.
  if (strcasecmp(message.GetMethod().str().c_str(), "KEEP-ALIVE") == 0)
    return send_data(kKeepAlive, 4, &message, true);
  return send(message, message.AsString());
}

// For a caller that already has the text. The message itself is then used only for the sent and
// error reports.
int sip_transport_t::send(const SIPMessage& message, const PString& text) {
  return send_data(text.str().data(), static_cast<int>(text.str().size()), &message, false);
}

int sip_transport_t::send_data(const char*, int, const SIPMessage*, bool) { return 0; }

sip_closed_connection_t sip_transport_t::closed_connection_record() const {
  sip_closed_connection_t record;
  record.type = get_type();
  record.local_address = local_address;
  record.local_port = local_port;
  record.remote_address = remote_address;
  record.remote_port = remote_port;
  return record;
}

// The use count is apart from the reference count: references keep the object in memory, uses keep
// it from expiring.
int32_t sip_transport_t::capture() {
  const int32_t count = use_count.fetch_add(1, std::memory_order_acq_rel) + 1;
  touch();
  return count;
}

int32_t sip_transport_t::uncapture() {
  const int32_t count = use_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Touched on release as well, so the idle time runs from the end of the last use and not from
  // its start.
  touch();
  return count;
}

void sip_transport_t::touch() { idle_since.store(hal::timer_t::get_ticks(), std::memory_order_release); }

uint32_t sip_transport_t::idle_time() const {
  // Unsigned subtraction stays right when the tick counter wraps: from 4294967000 to 704 gives
  // 1000.
  return hal::timer_t::get_ticks() - idle_since.load(std::memory_order_acquire);
}

// A captured transport does not expire however long it is silent. The limit itself is still in
// time: with a timeout of 5000, idle 5000 is kept and 5001 is expired.
bool sip_transport_t::is_expired() const { return get_use_count() < 1 && idle_time() > idle_timeout_ms; }

void sip_transport_t::leave_reader() {
  // One caller takes the reader: a second remove of the same object could
  // otherwise reach a reader the pool reaped after the first.
  if (sip_transport_reader_t* serving = reader.exchange(nullptr, std::memory_order_acq_rel)) serving->remove(this);
}

// ---------------------------------------------------------------- UDP

sip_transport_udp_t::sip_transport_udp_t(sip_transport_manager_t* manager_, sip_transport_listener_t* listener_,
                                         net_socket_t* listener_socket_)
    : sip_transport_t(manager_, listener_, SIP_TRANSPORT_UDP, "UDP"), listener_socket(listener_socket_) {}

sip_transport_udp_t::~sip_transport_udp_t() = default;

// Nothing is sent and nothing can fail: the peer is only recorded. The local address is that of
// the listener's socket, through which this transport sends.
bool sip_transport_udp_t::connect(in_addr remote, uint16_t port) {
  if (listener_socket != nullptr) listener_socket->get_local_address(&local_address, &local_port);
  remote_address = remote;
  remote_port = port;
  return true;
}

// No socket is shut down here, unlike in the base class, because the listener's socket is not this
// transport's to end.
void sip_transport_udp_t::destroy() {
  mark_destroyed();
  // Another thread may take the reader after this test; the exchange in leave_reader() then finds
  // null and does nothing.
  if (reader.load(std::memory_order_acquire) == nullptr) return;
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-udp", u"transport %S : destroing...", get_name()));
  leave_reader();
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-udp", u"transport %S : destroed", get_name()));
}

int sip_transport_udp_t::send_data(const char* data, int length, const SIPMessage* message, bool keep_alive) {
  // The listener is needed as well as its socket, since the lock that protects the socket lives in
  // it.
  bool closed = listener_socket == nullptr || listener == nullptr;
  int result = 0;
  int error = 0;
  if (!closed) {
    // Shared, so several transports of one listener can send at the same time. The socket is
    // tested under the same lock as the send, so a thread that takes the lock exclusively cannot
    // change it between the two.
    std::shared_lock guard(listener->socket_guard);
    closed = !listener_socket->is_valid();
    if (!closed) {
      touch();
      trace_sending(*this, length, keep_alive);
      result = listener_socket->send_to(data, length, remote_address, remote_port);
      // Read at once, before a later call can overwrite the thread's last error.
      if (result < 0) error = net_t::get_last_error();
    }
  }
  // Logging and reports wait until the guard is released, so a handler that needs the same lock
  // does not block on it.
  if (closed) {
    sip_core_log().log_error(u"net-udp", u"transport %S has no socket!", get_name());
    // A missing socket gives 0 and no send_error(); a failed send gives a negative result and a
    // report.
    return 0;
  }
  if (result < 0) {
    sip_core_log().log_error_message(u"net-udp", error, u"transport %S : PACKET NOT SENT!", get_name());
    if (message != nullptr) send_error(message, error);
  } else {
    HAL_LOG_IF(HAL_TRACE_TRANSPORT,
               sip_core_log().log(u"net-udp", u"transport %S : PACKET SENT (%d bytes)", get_name(), result));
    // Keep-alives are not reported as sent, though a failed one is reported above when it came
    // with a message.
    if (!keep_alive && message != nullptr) packet_sent(message);
  }
  return result;
}

// One datagram is one message, so there is no framing and no state carried between calls. A
// datagram that does not parse costs only itself: the error is reported and the transport stays
// up.
void sip_transport_udp_t::receive_datagram(const void* data, int length, in_addr source_address,
                                           uint16_t source_port) {
  touch();
  sip_packet_t* packet = sip_packet_t::create(true);
  if (packet == nullptr) {
    sip_core_log().log_error(u"net-udp", u"transport %S : no packet allocated for incoming packet!", get_name());
    return;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-udp", u"transport %S : PARSING PACKET...", get_name()));
  if (!packet->parse_datagram_copy(data, length)) {
    if (hal_trace(HAL_TRACE_TRANSPORT)) {
      const address_text_t source(source_address);
      sip_core_log().log_warning(u"net-udp", u"listener %S : PACKET RECEIVED FROM %S:%u IS NOT SIP PACKET!",
                                 get_name(), source.text, source_port);
      if (hal_trace(HAL_TRACE_GENERAL)) {
        char title[64];
        std::snprintf(title, sizeof(title), "transport %s : packet dump", get_name());
        // Widens the title one char to one UTF-16 unit, which suits ASCII text.
        const std::u16string wide(title, title + std::strlen(title));
        sip_core_log().log_binary(u"net-udp", wide.c_str(), data, static_cast<size_t>(length));
      }
    }
    delete packet;
    parser_error();
    return;
  }
  // The packet carries the source of this very datagram, not the remote_address that connect()
  // recorded.
  packet->remote_address = source_address;
  packet->remote_port = source_port;
  packet->local_address = local_address;
  packet->local_port = local_port;
  std::snprintf(packet->transport_name, sizeof(packet->transport_name), "%s", get_name());
  packet->transport_type = SIP_TRANSPORT_UDP;
  if (hal_trace(HAL_TRACE_TRANSPORT)) {
    const address_bytes_t local(local_address);
    const address_bytes_t remote(source_address);
    sip_core_log().log(u"net-udp", u"transport %S : RECEIVED PACKET(len: %d) IFACE %d.%d.%d.%d:%u FROM %d.%d.%d.%d:%u",
                       get_name(), length, local.b[0], local.b[1], local.b[2], local.b[3], local_port, remote.b[0],
                       remote.b[1], remote.b[2], remote.b[3], source_port);
  }
  packet_arrived(packet);
}

int32_t sip_transport_udp_t::count_datagram(uint32_t now_ms) {
  // Counts within a window of one second that opens with its first datagram: calls at 5000, 5400
  // and 5999 give 1, 2 and 3, and a call at 6000 opens a new window and gives 1. The zero test
  // opens the first window whatever the clock says.
  if (window_datagrams_ == 0 || now_ms - window_start_ms_ >= 1000) {
    window_start_ms_ = now_ms;
    window_datagrams_ = 0;
  }
  // Stops at INT32_MAX, as going further would overflow a signed count.
  if (window_datagrams_ < INT32_MAX) ++window_datagrams_;
  return window_datagrams_;
}

void sip_transport_udp_t::receive_error(int error) {
  sip_core_log().log_error_message(u"net-udp", error, u"transport %S : data not sent!", get_name());
  // The error comes without the message it belongs to, so the report carries null in its place.
  send_error(nullptr, error);
}

// ---------------------------------------------------------------- TCP

void sip_transport_tcp_t::framer_t::packet_arrived(sip_packet_t* packet) { transport_->packet_arrived(packet); }

// Builds the packet type that is tied to the connection's receive share; packet_arrived()
// recognises that type and charges it. Null makes the framer fail, which closes the connection.
sip_packet_t* sip_transport_tcp_t::framer_t::make_packet(int32_t text_size) {
  sip_stream_packet_t* packet = nullptr;
  try {
    packet = new sip_stream_packet_t(transport_->share_);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!attach_buffer(*packet, text_size)) {
    delete packet;
    return nullptr;
  }
  return packet;
}

bool sip_transport_tcp_t::framer_t::may_frame() { return transport_->share_->has_room(); }

namespace {

sip_receive_share_t* make_share(sip_transport_manager_t* manager) {
  auto* share = new sip_receive_share_t(manager != nullptr ? &manager->receive_budget() : nullptr);
  // This reference is the transport's own and is given back in its destructor.
  share->add_ref();
  return share;
}

}  // namespace

sip_transport_tcp_t::sip_transport_tcp_t(sip_transport_manager_t* manager_, sip_transport_listener_t* listener_,
                                         sip_transport_type_t type_)
    : sip_transport_t(manager_, listener_, type_, sip_transport_type_name(type_)),
      websocket(type_ == SIP_TRANSPORT_WS || type_ == SIP_TRANSPORT_WSS),
      share_(make_share(manager_)),
      framer_(this),
      send_lock_("sip_transport_tcp_t::send_lock") {
  // Stamps the type and name now; the addresses are still unset, so each way of getting a
  // connected socket calls this again.
  update_framer();
}

sip_transport_tcp_t::~sip_transport_tcp_t() {
  // The handshake call holds a reference, so none can be running now.
  g_async_caller.cancel(this);
  // Must precede the release below: an unfinished packet was made with the share, and the framer's
  // own destructor would delete it only after the transport had let the share go.
  framer_.clear();
  share_->release_ref();
}

// Answering no leaves the bytes in the kernel, where TCP flow control slows the peer down. It also
// stops the message clock, so this is more than a query.
bool sip_transport_tcp_t::wants_read() {
  if (share_->has_room()) return true;
  // Not the peer's delay while we read nothing.
  framer_.pause_clock();
  return false;
}

void sip_transport_tcp_t::on_held_input() {
  // Held WebSocket input is still in frames, so it has to go through ws_read_frames(); the framer
  // would take the frame bytes for header lines.
  if (ws_held_) {
    if (!ws_read_frames()) framing_failed();
    return;
  }
  if (!framer_.resume()) framing_failed();
}

void sip_transport_tcp_t::update_framer() {
  framer_.set_transport(get_type(), get_name(), remote_address, remote_port, local_address, local_port);
}

void sip_transport_tcp_t::on_read() {
  touch();
  // What was held back goes first; while it is held the socket waits.
  if (has_held_input()) {
    on_held_input();
    // Either there is still no room, or handling the held bytes has retired the transport; in both
    // cases the socket must not be read.
    if (has_held_input() || !is_active()) return;
  }
  int available = 0;
  if (!socket.get_bytes_available(&available)) {
    HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"transport %S : ioctl() socket error %d", get_name(),
                                                       net_t::get_last_error()));
    close_connection();
    return;
  }
  // The reader found the socket readable yet no bytes wait, which is how a stream shows that the
  // peer has closed its side.
  if (available <= 0) {
    HAL_LOG_IF(HAL_TRACE_TRANSPORT,
               sip_core_log().log(u"net-tcp", u"transport %S : socket shutdowned by peer (amount 0)", get_name()));
    close_connection();
    return;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(u"net-tcp", u"transport %S : READING DATA %d bytes", get_name(), available));
  // Reads no more than was reported as waiting, so recv() has data to return and one busy peer
  // cannot keep the thread here without end.
  while (available > 0) {
    const int room = framer_.receive_room();
    if (room < 1) {
      // A line longer than the whole receive buffer can never complete.
      framing_failed();
      return;
    }
    // With 100000 bytes waiting and an empty buffer, the first pass asks for 65536 and a later one
    // for what remains.
    const int wanted = available < room ? available : room;
    char* space = framer_.receive_space();
    const int got = socket.recv(space, wanted);
    if (got < 0) {
      sip_core_log().log_error_message(u"net-tcp", net_t::get_last_error(), u"transport %S : receive() function failed",
                                       get_name());
      framer_.clear();
      close_connection();
      return;
    }
    if (got == 0) {
      HAL_LOG_IF(HAL_TRACE_TRANSPORT,
                 sip_core_log().log(u"net-tcp", u"transport %S : socket shutdowned by peer (recv 0)", get_name()));
      close_connection();
      return;
    }
    if (hal_trace(HAL_TRACE_TRANSPORT)) {
      // The peer's bytes: a bare break in them must not start a line.
      const std::string_view received(space, static_cast<size_t>(got));
      std::string text(received);
      for (size_t i = 0; i < text.size(); ++i) text[i] = LogSafeChar(received, i);
      sip_core_log().log(u"net-tcp", u"packet arrival %d %S", got, text.c_str());
    }
    if (is_websocket()) {
      // Appended by hand instead of through received(), which would frame the raw WebSocket bytes
      // as SIP text. The zero behind the data has to be kept up here too.
      framer_.receive_fill += got;
      framer_.receive_buffer[framer_.receive_fill] = 0;
      if (!ws_read_frames()) {
        framing_failed();
        return;
      }
      // A close frame ended the connection.
      if (ws_close_sent_ != 0) return;
      // The share is spent: the rest stays with the peer's window.
      if (ws_held_) break;
    } else if (!framer_.received(got)) {
      // The framer has already cleared itself; framing_failed() adds the WebSocket state, the
      // report and the close.
      framing_failed();
      return;
    } else if (framer_.is_held()) {
      // The share is spent: the rest stays with the peer's window.
      break;
    }
    available -= got;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net-tcp", u"transport %S : data read", get_name()));
}

void sip_transport_tcp_t::framing_failed() {
  framer_.clear();
  ws_clear();
  HAL_LOG_IF(HAL_TRACE_TRANSPORT,
             sip_core_log().log(u"net-tcp", u"transport %S : close connection -- parser error", get_name()));
  // Reported before the connection closes, while the transport has not yet been released from its
  // listener.
  parser_error();
  close_connection();
}

void sip_transport_tcp_t::close_connection() {
  // Ends only the sending side, so the peer sees an orderly end of stream; destroy() later shuts
  // down both directions.
  if (socket.is_valid()) socket.shutdown(NET_SHUTDOWN_SEND);
  release();
}

void sip_transport_tcp_t::async_handle_call(uint16_t code, uintptr_t, void* data) {
  // Only the handshake command brings a packet and a reference, so any other code must leave
  // without releasing anything.
  if (code != command_handshake) return;
  // packet_arrived() gave up this packet when it posted the call, so it is deleted here whatever
  // the handshake did.
  auto* packet = static_cast<sip_packet_t*>(data);
  ws_handshake(packet);
  delete packet;
  // The reference taken for the post; this may delete the transport.
  release_ref();
}

void sip_transport_tcp_t::packet_arrived(sip_packet_t* packet) {
  if (packet == nullptr) return;
  // The version stands last in a request line and first in a status line: "GET /chat HTTP/1.1" has
  // it in token3, "SIP/2.0 200 OK" in token1.
  const char* version = packet->request ? packet->token3 : packet->token1;
  // Any HTTP request is an upgrade attempt: the handshake refuses the ones
  // that are not GET over HTTP/1.1.
  if (accepted && !is_websocket() && version != nullptr && strncasecmp(version, "HTTP/", 5) == 0) {
    // Taken before the post, because the handshake may run on another thread before call()
    // returns, and the transport must outlive it.
    add_ref();
    HAL_LOG_IF(HAL_TRACE_TRANSPORT,
               sip_core_log().log(u"net-tcp", u"transport %S : it is web socket handshake", get_name()));
    if (!g_async_caller.call(this, command_handshake, 0, packet)) {
      // The post failed, so both the packet and the reference are still ours to give back.
      delete packet;
      release_ref();
    }
    return;
  }
  // What goes on to be handled counts against the connection's share.
  if (auto* counted = dynamic_cast<sip_stream_packet_t*>(packet)) counted->charge();
  // The packet may be gone once this returns, so the charge has to come first.
  sip_transport_t::packet_arrived(packet);
}

bool sip_transport_tcp_t::attach_socket(net_handle_t handle, in_addr remote, uint16_t port) {
  // On this failure nothing is attached and the transport is unchanged.
  if (handle == NET_INVALID_HANDLE) {
    sip_core_log().log_error(u"net-tcp", u"transport %S : invalid handle", get_name());
    return false;
  }
  socket.attach(handle);
  remote_address = remote;
  remote_port = port;
  socket.owner = static_cast<sip_transport_object_t*>(this);
  // Marks the connection as one the peer opened; without it packet_arrived() does not take HTTP
  // requests for WebSocket upgrades.
  accepted = true;
  socket.get_local_address(&local_address, &local_port);
  // Has to follow the address assignments, or packets would be stamped with the earlier values.
  update_framer();
  return true;
}

// Blocks the caller for up to connect_timeout. connect_start() and connect_finish() do the same
// work without waiting.
bool sip_transport_tcp_t::connect(in_addr remote, uint16_t port) {
  if (!socket.open(NET_SOCKET_TCP)) {
    sip_core_log().log_error_message(u"net-tcp", net_t::get_last_error(), u"transport %S : socket() function failed",
                                     get_name());
    return false;
  }
  remote_address = remote;
  remote_port = port;
  if (!socket.connect(remote, port, connect_timeout)) {
    sip_core_log().log_error_message(u"net-tcp", net_t::get_last_error(), u"transport %S : connect() function failed",
                                     get_name());
    // Nothing else has seen this socket yet, and an attempt may be pending.
    socket.close();
    return false;
  }
  // Asked for only now, because the system picks the local address and port while connecting.
  socket.get_local_address(&local_address, &local_port);
  socket.owner = static_cast<sip_transport_object_t*>(this);
  update_framer();
  return true;
}

// True means the attempt is under way, not that it succeeded. The local address, the socket's
// owner and the framer's stamp are set by connect_finish().
bool sip_transport_tcp_t::connect_start(in_addr remote, uint16_t port) {
  if (!socket.open(NET_SOCKET_TCP)) {
    sip_core_log().log_error_message(u"net-tcp", net_t::get_last_error(), u"transport %S : socket() function failed",
                                     get_name());
    return false;
  }
  remote_address = remote;
  remote_port = port;
  if (!socket.connect_start(remote, port)) {
    sip_core_log().log_error_message(u"net-tcp", net_t::get_last_error(), u"transport %S : connect() function failed",
                                     get_name());
    socket.close();
    return false;
  }
  return true;
}

// Returns 0 while the attempt is pending, 1 once connected and -1 on failure with the socket
// closed, so the caller repeats it until the result is not 0.
int sip_transport_tcp_t::connect_finish() {
  const int state = socket.connect_finish();
  if (state == 0) return 0;
  if (state < 0) {
    sip_core_log().log_error_message(u"net-tcp", net_t::get_last_error(), u"transport %S : connect() function failed",
                                     get_name());
    socket.close();
    return -1;
  }
  socket.get_local_address(&local_address, &local_port);
  socket.owner = static_cast<sip_transport_object_t*>(this);
  update_framer();
  return 1;
}

void sip_transport_tcp_t::connect_timed_out() {
  // The caller's deadline ended the attempt, not a system call, so there is no last error to read
  // and the code is given outright.
  sip_core_log().log_error_message(u"net-tcp", ETIMEDOUT, u"transport %S : connect() function failed", get_name());
  socket.close();
}

void sip_transport_tcp_t::destroy() {
  if (is_destroyed()) {
    // Repeating these two is harmless, since each acts only on what its exchange finds still set;
    // it catches a reader or a count that arrived after the first destroy().
    leave_reader();
    end_count();
    return;
  }
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net", u"transport %S : destroying rd(%p) sc(%p)...", get_name(),
                                                     reader.load(), reinterpret_cast<void*>(static_cast<intptr_t>(
                                                                        socket.get_handle()))));
  leave_reader();
  end_count();
  // Two threads may both pass the test at the top; this mark lets one go on, so the manager hears
  // of the closed connection once.
  if (!mark_destroyed()) return;
  if (socket.is_valid()) socket.shutdown(NET_SHUTDOWN_BOTH);
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net", u"transport %S : destroyed", get_name()));
  if (manager != nullptr)
    manager->report_connection_closed(this, get_type(), local_address, local_port, remote_address, remote_port);
}

int sip_transport_tcp_t::send_data(const char* data, int length, const SIPMessage* message, bool keep_alive) {
  if (!socket.is_valid() || is_destroyed()) {
    sip_core_log().log_error(u"net", u"transport %S has no socket!", get_name());
    // Returns 0 without send_error(), so a caller that wants to notice an already closed
    // connection has to look at the result.
    return 0;
  }
  touch();
  trace_sending(*this, length, keep_alive);
  int error = 0;
  const int result = queue_send(data, length, &error);
  if (result < 0) {
    // ENOBUFS means the queue limit was hit, which queue_send() has already logged.
    if (error != ENOBUFS) sip_core_log().log_error_message(u"net", error, u"transport %S : PACKET NOT SENT!", get_name());
    if (message != nullptr) send_error(message, error);
    // Part of the text may have gone: the stream cannot be trusted any more.
    release();
    return result;
  }
  touch();
  HAL_LOG_IF(HAL_TRACE_TRANSPORT, sip_core_log().log(u"net", u"transport %S : PACKET SENT (%d bytes)", get_name(), result));
  // Sent here means accepted: some of the bytes may still wait in the queue, and the result is the
  // full length all the same.
  if (!keep_alive && message != nullptr) packet_sent(message);
  return result;
}

int64_t sip_transport_tcp_t::send_queue_limit() const {
  return manager != nullptr ? manager->send_queue_limit() : sip_stream_limits_t{}.send_queue_bytes;
}

// The caller must hold send_lock_. The bytes still to go are those from out_head_ to the end of
// out_queue_; what lies before has been written.
bool sip_transport_tcp_t::flush_queue_locked(int* error) {
  while (out_head_ < out_queue_.size()) {
    const int sent = socket.send_now(out_queue_.data() + out_head_, static_cast<int>(out_queue_.size() - out_head_));
    if (sent < 0) {
      *error = net_t::get_last_error();
      return false;
    }
    // Zero means the socket takes nothing more for now. That is no error: the rest waits for
    // on_write().
    if (sent == 0) break;
    out_head_ += static_cast<size_t>(sent);
  }
  // The written front goes once it is half the queue: each byte moves a
  // bounded number of times however the peer reads.
  if (out_head_ == out_queue_.size()) {
    out_queue_.clear();
    out_head_ = 0;
  } else if (out_head_ > out_queue_.size() / 2) {
    // With 1000 bytes in the queue, 400 written stay in place, while 600 written are erased and
    // the other 400 move to the front.
    out_queue_.erase(0, out_head_);
    out_head_ = 0;
  }
  // Published as an atomic so that the amount can be read without the lock.
  send_queued_.store(static_cast<int64_t>(out_queue_.size() - out_head_), std::memory_order_release);
  return true;
}

int sip_transport_tcp_t::queue_send(const char* data, int length, int* error_out) {
  int error = 0;
  if (length < 0 || (data == nullptr && length > 0)) error = EINVAL;
  bool failed = error != 0;
  bool over = false;
  bool started = false;
  int64_t queued = 0;
  {
    // The lock covers both the write and the queueing, so the texts of two senders cannot mix.
    // Logging and waking the reader happen after it is released.
    critical_guard_t guard(send_lock_, "sip_transport_tcp_t::queue_send");
    int written = 0;
    // The new bytes go behind what waits, or the stream would be out of
    // order: what waits is written first.
    if (!failed && out_head_ < out_queue_.size() && !flush_queue_locked(&error)) failed = true;
    // Writes directly only when nothing waits; otherwise all of the new bytes go to the queue,
    // behind the older ones.
    if (!failed && out_head_ == out_queue_.size()) {
      written = socket.send_now(data, length);
      if (written < 0) {
        error = net_t::get_last_error();
        failed = true;
      }
    }
    if (!failed) {
      const int64_t rest = length - written;
      // If 200 bytes wait and 1000 new ones cannot be written, queued is 1200. If the queue is
      // empty and the socket takes 300 of the 1000, it is 700.
      queued = static_cast<int64_t>(out_queue_.size() - out_head_) + rest;
      // The limit applies only when something is left over, so a long text that the socket takes
      // whole passes. When it is exceeded, part of the text may already be out, and the caller has
      // to give up the connection.
      if (rest > 0 && queued > send_queue_limit()) {
        over = true;
      } else if (rest > 0) {
        if (out_head_ == out_queue_.size()) {
          out_queue_.clear();
          out_head_ = 0;
          // Only the step from empty to filled needs a wake-up; with bytes already queued the
          // reader is waiting for room anyway.
          started = true;
        }
        out_queue_.append(data + written, static_cast<size_t>(rest));
        send_queued_.store(queued, std::memory_order_release);
      }
    }
  }
  if (over) {
    HAL_LOG_IF(kWarn, sip_core_log().log_warning_limited(
                          u"net", u"transport %S : peer does not read (%I64d bytes to queue) -- close connection",
                          get_name(), static_cast<long long>(queued)));
    *error_out = ENOBUFS;
    return -1;
  }
  if (failed) {
    *error_out = error;
    return -1;
  }
  // The reader waits for room only while something is queued.
  if (started && manager != nullptr) manager->wake_reader_of(this);
  return length;
}

// Called when the socket has room again. A failure closes the connection, but no send_error()
// follows, as the queue does not record which message its bytes came from.
void sip_transport_tcp_t::on_write() {
  int error = 0;
  bool written;
  {
    critical_guard_t guard(send_lock_, "sip_transport_tcp_t::on_write");
    written = flush_queue_locked(&error);
  }
  // The lock is already released here, so closing the connection does not run under it.
  if (written) return;
  sip_core_log().log_error_message(u"net", error, u"transport %S : PACKET NOT SENT!", get_name());
  close_connection();
}
