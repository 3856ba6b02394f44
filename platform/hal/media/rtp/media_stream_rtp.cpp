/*
 * Carries one RTP stream over a pair of UDP sockets. The receive loop calls rtp_socket_readable,
 * which sorts each datagram to ICE, DTLS, handle_rtcp or handle_rtp, and accepted media goes on
 * through take_in. Outgoing media comes in through deliver, passes the send filters and leaves by
 * send_media and send_packet_locked, while media_tick paces filters and reports. Both directions
 * share the remote address, the SRTP contexts and the counters; lock_ guards that state, counters
 * aside, which are atomic. Calls run in the order setup_stream, start_rtp_receiver, start_stream;
 * close undoes them and may be repeated.
 */
#include "media_stream_rtp.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "hal_digest.h"
#include "rtp_packet.h"

namespace {

std::mutex g_settings_mutex;  // the settings and the port cursor; taken alone
media_rtp_settings_t g_settings;
uint32_t g_port_cursor = 0;
bool g_cursor_seeded = false;

const char16_t* const TAG = u"rtp";

bool remote_known(in_addr address, uint16_t port) {
  return port != 0 && address.s_addr != htonl(INADDR_ANY) && address.s_addr != htonl(INADDR_NONE);
}

// Wall-clock time in NTP format: seconds since 1900 in the upper 32 bits, the fraction of a second
// in units of 1/2^32 in the lower. Half a second, 500000 microseconds, becomes 0x80000000. The
// shift before the division cannot overflow, as a value below 1000000 needs only 20 bits.
uint64_t ntp_now() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  uint64_t micros = static_cast<uint64_t>(duration_cast<microseconds>(since).count());
  uint64_t seconds = micros / 1000000 + 2208988800ull;  // 1900 to 1970
  uint64_t fraction = ((micros % 1000000) << 32) / 1000000;
  return (seconds << 32) | fraction;
}

uint32_t random32() {
  uint32_t value = 0;
  crypto_get_random(&value, sizeof value);
  return value;
}

}  // namespace

// Works on a copy, so a refused call leaves the current settings as they were. Streams already
// bound keep their ports, because setup_stream alone reads the range.
bool media_stream_rtp_t::set_settings(const media_rtp_settings_t& settings) {
  media_rtp_settings_t checked = settings;
  // Rounds inwards to even ports: 10001-20001 becomes 10002-20000. A port_min of 65535 wraps to 0
  // in its 16 bits, which the check for 0 below then refuses.
  if (checked.port_min & 1) ++checked.port_min;
  if (checked.port_max & 1) --checked.port_max;
  if (checked.port_min == 0 || checked.port_min > checked.port_max || checked.port_max > 65534) return false;
  if (checked.receive_threads < 1 || checked.receive_threads > rtp_receive_loop_t::MAX_THREADS) return false;
  {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_settings = checked;
  }
  // Called once the mutex is released, which keeps g_settings_mutex from being held while the loop
  // does its own work.
  rtp_receive_loop_t::instance().set_thread_count(checked.receive_threads);
  return true;
}

media_rtp_settings_t media_stream_rtp_t::get_settings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_settings;
}

// Draws the stream's identity once, so SSRC and CNAME stay the same for the object's whole life,
// even across close and a new setup_stream.
media_stream_rtp_t::media_stream_rtp_t(log_utf8_t& log) : media_stream_t(log) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t random[16];
  crypto_get_random(random, sizeof random);
  // The remainder is 0 to 61, so it picks one of the 62 characters and never the terminating zero:
  // byte 255 gives index 7, 'H'. The name ends up 16 characters long.
  for (uint8_t byte : random) cname_.push_back(alphabet[byte % 62]);
  ssrc_ = random32();
  sequence_ = static_cast<uint16_t>(random32());
  timestamp_ = random32();
  // From here DTLS and ICE can reach the stream through the link_ methods, which lend them its
  // sockets and take their results.
  dtls.attach(this, &log_);
  ice_.attach(this, &log_);
}

media_stream_rtp_t::~media_stream_rtp_t() { close(); }

// Tries each pair in the range once, beginning at the shared cursor, and keeps the first where
// both ports bind. A stream that is already set up keeps its pair and the address argument is
// ignored. On failure the stream stays unbound.
bool media_stream_rtp_t::setup_stream(in_addr address) {
  if (is_setup()) return true;
  if (address.s_addr == htonl(INADDR_ANY)) address = net_t::get_default_interface();
  if (address.s_addr == htonl(INADDR_ANY) || address.s_addr == htonl(INADDR_NONE)) return false;
  media_rtp_settings_t settings;
  uint32_t start;
  {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    settings = g_settings;
    // A random first pair, so that programs sharing the range (and a port
    // a closed stream's peer still sends to) rarely meet.
    if (!g_cursor_seeded) {
      g_port_cursor = random32();
      g_cursor_seeded = true;
    }
    // Taking the value and moving the cursor in one locked step gives streams set up at the same
    // time different starting pairs.
    start = g_port_cursor++;
  }
  // Counts both ends: 10000 to 20000 gives 5001 pairs. Index 3 is then port 10006, and index 5000
  // is port 20000 with RTCP on 20001.
  uint32_t pairs = (uint32_t(settings.port_max) - settings.port_min) / 2 + 1;
  for (uint32_t i = 0; i < pairs; ++i) {
    uint16_t port = static_cast<uint16_t>(settings.port_min + 2 * ((start + i) % pairs));
    net_socket_t rtp, rtcp;
    // A pair counts only when both ports are free. If either open or bind fails, the search moves
    // on to the next even port.
    if (!rtp.open(NET_SOCKET_UDP) || !rtp.bind(address, port)) continue;
    if (!rtcp.open(NET_SOCKET_UDP) || !rtcp.bind(address, static_cast<uint16_t>(port + 1))) continue;
    // rtp_socket_readable reads until the socket has nothing left, so a blocking socket would hang
    // the loop's thread there.
    rtp.set_non_blocking(true);
    rtcp.set_non_blocking(true);
    {
      std::lock_guard<std::mutex> lock(g_settings_mutex);
      // The next stream starts looking just past this pair instead of walking again over the ports
      // found busy here.
      g_port_cursor = start + i + 1;
    }
    critical_guard_t guard(lock_, "media_stream_rtp_t::setup_stream");
    // detach hands the bound handle over from the local object, so the member is its one owner
    // from now on.
    rtp_.attach(rtp.detach());
    rtcp_.attach(rtcp.detach());
    localAddress_.store(address.s_addr, std::memory_order_release);
    localPort_.store(port, std::memory_order_release);
    // Both sockets are registered under this one group in start_rtp_receiver.
    group_ = rtp_receive_loop_t::instance().next_group();
    char text[NET_ADDRESS_TEXT_SIZE];
    log_.log(TAG, u"stream %S : set up on %S:%u", get_name().c_str(), net_t::address_text(address, text, sizeof text),
             unsigned(port));
    return true;
  }
  char text[NET_ADDRESS_TEXT_SIZE];
  log_.log_warning(TAG, u"stream %S : no free port pair on %S in %u-%u", get_name().c_str(),
                   net_t::address_text(address, text, sizeof text), unsigned(settings.port_min),
                   unsigned(settings.port_max));
  return false;
}

// Needs the sockets from setup_stream. Returns true at once when the receiver already runs, so
// repeated calls register nothing twice.
bool media_stream_rtp_t::start_rtp_receiver() {
  if (!is_setup()) return false;
  if (receiving_.exchange(true)) return true;
  rtp_receive_loop_t& loop = rtp_receive_loop_t::instance();
  // The 0 and 1 given here come back as socket_index in rtp_socket_readable and tell the RTP
  // socket from the RTCP one.
  uint64_t rtp_id = loop.add(rtp_.get_handle(), this, 0, group_);
  uint64_t rtcp_id = loop.add(rtcp_.get_handle(), this, 1, group_);
  // An id of 0 means the socket was not registered. Both are taken back and the flag is cleared,
  // so the stream never runs on half a pair and a later call can try again.
  if (!rtp_id || !rtcp_id) {
    loop.remove(rtp_id);
    loop.remove(rtcp_id);
    receiving_.store(false);
    return false;
  }
  {
    critical_guard_t guard(lock_, "media_stream_rtp_t::start_rtp_receiver");
    rtpRegistration_ = rtp_id;
    rtcpRegistration_ = rtcp_id;
  }
  media_clock_t::instance().add(this);
  // Comes after registration, so that the peer's answer to a first flight finds a reader on the
  // socket.
  dtls.start();
  return true;
}

// The exchange lets just one caller do the teardown; others return at once, perhaps before it has
// finished. The ids are taken and zeroed under the lock.
void media_stream_rtp_t::stop_rtp_receiver() {
  if (!receiving_.exchange(false)) return;
  uint64_t rtp_id, rtcp_id;
  {
    critical_guard_t guard(lock_, "media_stream_rtp_t::stop_rtp_receiver");
    rtp_id = rtpRegistration_;
    rtcp_id = rtcpRegistration_;
    rtpRegistration_ = rtcpRegistration_ = 0;
  }
  // Outside the lock: the loop waits for a callback that may want it.
  rtp_receive_loop_t::instance().remove(rtp_id);
  rtp_receive_loop_t::instance().remove(rtcp_id);
  media_clock_t::instance().remove(this);
}

// An unusable address or port is stored as zero for both, so the send paths stop until a real one
// is set, latched or nominated by ICE.
void media_stream_rtp_t::update_remote_address(in_addr address, uint16_t port, bool webrtc) {
  {
    critical_guard_t guard(lock_, "media_stream_rtp_t::update_remote_address");
    if (remote_known(address, port)) {
      remoteAddress_ = address;
      remotePort_ = port;
    } else {
      remoteAddress_.s_addr = htonl(INADDR_ANY);
      remotePort_ = 0;
    }
    rtcpMux_ = webrtc;
    // A new description: latch again on what the peer sends from now.
    latched_ = false;
  }
  // An active DTLS side may now know where to send its first flight.
  dtls.start();
}

// Turning it on latches nothing by itself; the next accepted RTP packet does. Turning it off keeps
// the address learned so far as the remote address, but its port is no longer compared for
// incoming RTP.
void media_stream_rtp_t::set_use_receive_address(bool on) {
  critical_guard_t guard(lock_, "media_stream_rtp_t::set_use_receive_address");
  useReceiveAddress_ = on;
  if (!on) latched_ = false;
}

// Either pointer may be null. When the remote address is not known, the result is false and the
// values written are zeros.
bool media_stream_rtp_t::get_remote_address(in_addr* address, uint16_t* port) const {
  critical_guard_t guard(lock_, "media_stream_rtp_t::get_remote_address");
  if (address) *address = remoteAddress_;
  if (port) *port = remotePort_;
  return remote_known(remoteAddress_, remotePort_);
}

bool media_stream_rtp_t::is_latched() const {
  critical_guard_t guard(lock_, "media_stream_rtp_t::is_latched");
  return latched_;
}

bool media_stream_rtp_t::setup_srtp_policy(const rtp_crypto_param_t& remote, const rtp_crypto_param_t& local) {
  critical_guard_t guard(lock_, "media_stream_rtp_t::setup_srtp_policy");
  // Both directions are set before either result is looked at, so a failure on one side does not
  // keep the other from getting its key.
  bool in = srtp_.set_inbound(remote);
  bool out = srtp_.set_outbound(local);
  if (!in || !out)
    log_.log_warning(TAG, u"stream %S : SRTP suite %d/%d not supported", get_name().c_str(), remote.suite,
                     local.suite);
  return in && out;
}

void media_stream_rtp_t::clear_srtp_policy() {
  critical_guard_t guard(lock_, "media_stream_rtp_t::clear_srtp_policy");
  srtp_.clear();
}

bool media_stream_rtp_t::is_srtp_active() const {
  critical_guard_t guard(lock_, "media_stream_rtp_t::is_srtp_active");
  return srtp_.active();
}

uint32_t media_stream_rtp_t::get_srtp_inbound_generation() const {
  critical_guard_t guard(lock_, "media_stream_rtp_t::get_srtp_inbound_generation");
  return srtp_.inbound_generation();
}

void media_stream_rtp_t::set_ice_ufrag(const char* local_ufrag, const char* remote_ufrag, const char* local_password,
                                       const char* remote_password) {
  ice_.set_credentials(local_ufrag, remote_ufrag, local_password, remote_password);
}

void media_stream_rtp_t::set_remote_fingerprint(const char* algorithm, const uint8_t* bytes, size_t length,
                                                int role) {
  dtls.set_remote_fingerprint(algorithm, bytes, length, role);
}

// The counters are read one after another without the lock, so under traffic the figures can be a
// packet apart from each other. They are totals for the object's life: close does not reset them.
media_stream_counters_t media_stream_rtp_t::get_counters() const {
  media_stream_counters_t counters;
  counters.received = received_.load(std::memory_order_relaxed);
  counters.sent = sent_.load(std::memory_order_relaxed);
  counters.refused = refused_.load(std::memory_order_relaxed);
  counters.ignored = ignored_.load(std::memory_order_relaxed);
  counters.rtcp_received = rtcpReceived_.load(std::memory_order_relaxed);
  counters.rtcp_sent = rtcpSent_.load(std::memory_order_relaxed);
  counters.feedback_received = feedbackReceived_.load(std::memory_order_relaxed);
  counters.feedback_sent = feedbackSent_.load(std::memory_order_relaxed);
  counters.unauthenticated = unauthenticated_.load(std::memory_order_relaxed);
  counters.unchecked = unchecked_.load(std::memory_order_relaxed);
  return counters;
}

bool media_stream_rtp_t::start_stream() {
  {
    critical_guard_t guard(lock_, "media_stream_rtp_t::start_stream");
    // Gives the first media packet after a start the marker bit. A repeated start on a running
    // stream must not mark a packet in the middle of the audio.
    if (!is_started()) firstPacket_ = true;
  }
  return media_stream_t::start_stream();
}

// Does nothing without an open RTP socket, which makes a second close harmless. The receiver must
// be stopped before, because rtp_socket_readable uses the sockets without taking lock_.
void media_stream_rtp_t::close_sockets() {
  critical_guard_t guard(lock_, "media_stream_rtp_t::close_sockets");
  if (!rtp_.is_valid()) return;
  // What the stream carried, for the call's record: whether it was keyed and
  // what it dropped.
  const media_stream_counters_t counters = get_counters();
  // Logged before srtp_.clear() below, or the srtp field would read "no" for every stream.
  log_.log(TAG,
           u"stream %S : received=%llu sent=%llu refused=%llu unauthenticated=%llu unchecked=%llu srtp=%S",
           get_name().c_str(), static_cast<unsigned long long>(counters.received),
           static_cast<unsigned long long>(counters.sent), static_cast<unsigned long long>(counters.refused),
           static_cast<unsigned long long>(counters.unauthenticated),
           static_cast<unsigned long long>(counters.unchecked), srtp_.active() ? "yes" : "no");
  rtp_.close();
  rtcp_.close();
  // The port is still needed for this line, so localPort_ is zeroed after it.
  log_.log(TAG, u"stream %S : closed on port %u", get_name().c_str(), unsigned(get_local_port()));
  localPort_.store(0, std::memory_order_release);
  localAddress_.store(0, std::memory_order_release);
  remoteAddress_.s_addr = 0;
  remotePort_ = 0;
  latched_ = false;
  srtp_.clear();
}

// The order matters: first the loop stops calling in, then DTLS and ICE stop using the link, then
// the base stream closes, and the sockets go last.
void media_stream_rtp_t::close() {
  stop_rtp_receiver();
  // No handshake flight goes out once the sockets close.
  dtls.reset();
  ice_.reset();
  media_stream_t::close();
  close_sockets();
}

// ---- receiving ----------------------------------------------------------

void media_stream_rtp_t::rtp_socket_readable(int socket_index) {
  net_socket_t& socket = socket_index == 0 ? rtp_ : rtcp_;
  // Room for SRTP's trailer beyond the largest packet taken.
  uint8_t buffer[RTP_MAX_PACKET + srtp_session_t::MAX_TRAILER];
  // The cap of 32 keeps one flooded socket from holding a thread that other streams may share.
  for (int i = 0; i < MAX_READS_PER_WAKE; ++i) {
    in_addr source{};
    uint16_t port = 0;
    int length = socket.recv_from(buffer, RTP_MAX_PACKET, &source, &port);
    // A negative length ends the round, except for an oversized datagram, which is counted as
    // refused and skipped so that those queued behind it are still read. A length of 0 is an empty
    // datagram and goes on to handle_packet.
    if (length < 0) {
      int error = net_t::get_last_error();
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EMSGSIZE) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      return;
    }
    handle_packet(buffer, static_cast<size_t>(length), source, port, socket_index);
  }
}

void media_stream_rtp_t::handle_packet(uint8_t* data, size_t length, in_addr source, uint16_t port,
                                       int socket_index) {
  int kind = rtp_classify(data, length);
  // STUN is handed over before the ICE test below, since it is by these very checks that a source
  // becomes a checked one.
  if (kind == RTP_CLASS_STUN) {
    ice_.packet_received(data, length, source, port, socket_index);
    return;
  }
  // With ICE, only sources that passed a check may send anything else.
  bool ice_checked = false;
  if (ice_.in_use() && (kind == RTP_CLASS_DTLS || kind == RTP_CLASS_RTCP || kind == RTP_CLASS_RTP)) {
    ice_checked = ice_.is_checked(source, port);
    if (!ice_checked) {
      unchecked_.fetch_add(1, std::memory_order_relaxed);
      refused_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // RTCP is taken on both sockets. DTLS and RTP on the RTCP socket break out of the switch and are
  // counted as refused at the end, together with unknown kinds.
  switch (kind) {
    case RTP_CLASS_DTLS:
      // One association, on the RTP port (browsers multiplex RTCP there).
      if (socket_index == 0) {
        dtls.packet_received(data, length, source, port);
        return;
      }
      break;
    case RTP_CLASS_RTCP:
      handle_rtcp(data, length, source, port, ice_checked);
      // Runs after handle_rtcp has returned and released lock_, so passing feedback on does not
      // happen under this stream's lock.
      relay_feedback();
      return;
    case RTP_CLASS_RTP:
      if (socket_index == 0) {
        handle_rtp(data, length, source, port, ice_checked);
        return;
      }
      break;
    default:
      break;
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
}

// Once latched, RTP must match address and port, but RTCP only the address, as it may come from
// another port. Without a latch the port is not compared at all: with remote port 4000 set, RTP
// from port 4002 of the same address passes.
bool media_stream_rtp_t::source_allowed_locked(in_addr source, uint16_t port, bool rtcp) const {
  if (latched_) return source.s_addr == remoteAddress_.s_addr && (rtcp || port == remotePort_);
  if (useReceiveAddress_) return true;  // may latch, once the packet proves itself
  return remote_known(remoteAddress_, remotePort_) && source.s_addr == remoteAddress_.s_addr;
}

// Looks at the send format first, so if both formats use the same payload type number, the send
// format's codec is the one reported. A negative payload type in a key matches nothing.
bool media_stream_rtp_t::accepts_locked(int payload_type, media_codec_t* codec) const {
  for (const format_key_t& key : {get_tx_key(), get_rx_key()}) {
    if (key.payload_type >= 0 && key.payload_type == payload_type) {
      *codec = key.codec;
      return true;
    }
  }
  return false;
}

void media_stream_rtp_t::handle_rtp(uint8_t* data, size_t length, in_addr source, uint16_t port, bool ice_checked) {
  // Only the fixed header is read before SRTP has checked the packet: the
  // padding count of a protected one sits under the encryption.
  if (length < RTP_HEADER_SIZE || (data[0] >> 6) != 2) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  rtp_header_t header;
  // The mask drops the marker bit that shares this byte: 0x88 is payload type 8 with the marker
  // set.
  header.payload_type = data[1] & 0x7F;
  media_codec_t codec = MEDIA_CODEC_OTHER;
  bool latched_now = false;
  media_stream_control_handler_t* handler = nullptr;
  // Asked before the stream lock: the filters' guard comes first.
  bool event_type = rx_filter_takes(header.payload_type);
  {
    critical_guard_t guard(lock_, "media_stream_rtp_t::handle_rtp");
    bool known = accepts_locked(header.payload_type, &codec);
    if (!known && event_type) {
      known = true;
      codec = MEDIA_CODEC_TELEPHONE_EVENT;
    }
    if (!known || (!ice_checked && !source_allowed_locked(source, port, false))) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Three cases: with neither keys nor DTLS the packet passes as plain RTP; with DTLS required
    // but no keys yet it is refused; with keys it must authenticate. unprotect_rtp works in place
    // and updates length, so the parse below sees the plain packet.
    if ((srtp_.has_inbound() || dtls.is_required()) && !(srtp_.has_inbound() && srtp_.unprotect_rtp(data, &length))) {
      unauthenticated_.fetch_add(1, std::memory_order_relaxed);
      refused_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!rtp_parse(data, length, &header)) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Sits after authentication and parsing, so a packet that failed either cannot redirect what
    // is sent. latched_now is true only if the address or port really changed, which spares the
    // handler a signal that tells nothing new.
    if (useReceiveAddress_ && !latched_ && !ice_checked) {
      latched_ = true;
      latched_now = source.s_addr != remoteAddress_.s_addr || port != remotePort_;
      remoteAddress_ = source;
      remotePort_ = port;
      handler = get_control_handler();
    }
    // Checked after latching on purpose of order: a stream that only sends still learns from
    // incoming packets where its peer is.
    if (!may_receive()) {
      ignored_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    received_.fetch_add(1, std::memory_order_relaxed);
  }
  // The handler is called with the lock released, as it may call back into this stream.
  if (latched_now && handler) {
    char text[NET_ADDRESS_TEXT_SIZE];
    handler->media_stream_ctrl_signal(this, MEDIA_SIGNAL_REMOTE_LATCHED, port,
                                      net_t::address_text(source, text, sizeof text));
  }
  media_frame_t frame;
  frame.codec = codec;
  frame.payload_type = header.payload_type;
  frame.marker = header.marker;
  // Points into the buffer of rtp_socket_readable, which the next datagram overwrites, so the
  // frame's data is valid only during take_in.
  frame.data = data + header.payload_offset;
  frame.length = header.payload_length;
  // G.711 has one byte per sample, so 160 bytes are 160 samples or 20 ms. For other codecs the 0
  // makes send_media fall back to the packet time of the send format.
  frame.samples = media_codec_is_g711(codec) ? static_cast<uint32_t>(header.payload_length) : 0;
  frame.rate = 8000;
  frame.received = true;
  frame.timestamp = header.timestamp;
  frame.ssrc = header.ssrc;
  frame.sequence = header.sequence;
  take_in(frame);
}

void media_stream_rtp_t::handle_rtcp(uint8_t* data, size_t length, in_addr source, uint16_t port,
                                     bool ice_checked) {
  critical_guard_t guard(lock_, "media_stream_rtp_t::handle_rtcp");
  uint32_t ssrc = 0;
  // source_allowed_locked lets any source through while a latch is pending. RTCP never latches, so
  // it is refused here until an RTP packet has done so.
  if (!ice_checked && (!source_allowed_locked(source, port, true) || (useReceiveAddress_ && !latched_))) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if ((srtp_.has_inbound() || dtls.is_required()) && !(srtp_.has_inbound() && srtp_.unprotect_rtcp(data, &length))) {
    unauthenticated_.fetch_add(1, std::memory_order_relaxed);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!rtcp_check(data, length, &ssrc)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  rtcpReceived_.fetch_add(1, std::memory_order_relaxed);
  take_feedback_locked(data, length);
}

// ---- sending ------------------------------------------------------------

void media_stream_rtp_t::deliver(const media_frame_t& frame) {
  if (frame.codec == MEDIA_CODEC_TELEPHONE_EVENT) return;  // events are the receiving side's filters' business
  // The filters run before send_media takes lock_. A false result means the frame was replaced,
  // and it is passed on only to let its time elapse.
  bool passed = filter_outgoing(frame);
  send_media(frame, !passed);
}

// Skips filter_outgoing, otherwise a filter's own audio would go through the filters again.
bool media_stream_rtp_t::send_generated_audio(const media_frame_t& frame) { return send_media(frame, false); }

bool media_stream_rtp_t::send_media(const media_frame_t& frame, bool filtered_out) {
  uint8_t packet[RTP_MAX_PACKET + srtp_session_t::MAX_TRAILER];
  critical_guard_t guard(lock_, "media_stream_rtp_t::send_media");
  format_key_t tx = get_tx_key();
  media_codec_t codec = tx.codec;
  uint32_t samples = frame.samples;
  // For example, a rate of 8000 with 20 ms packets gives 160 samples.
  if (samples == 0) samples = tx.rate * get_tx_packet_ms() / 1000;
  if (filtered_out) {
    // A send filter put its own packets in this frame's place: its time
    // passes all the same.
    timestamp_ += samples;
    return false;
  }
  if (tx.payload_type < 0 || !is_started() || !may_send() || !remote_known(remoteAddress_, remotePort_)) return false;
  if (media_codec_is_video(codec)) return send_video_locked(frame, tx);
  size_t payload = 0;
  uint8_t* out = packet + RTP_HEADER_SIZE;
  const size_t room = RTP_MAX_PACKET - RTP_HEADER_SIZE;
  // Same codec in and out: the payload is copied unchanged. MEDIA_CODEC_OTHER names no particular
  // codec, so there the payload types must match as well. Linear PCM is never copied through.
  if (frame.codec == codec && codec != MEDIA_CODEC_LINEAR &&
      (codec != MEDIA_CODEC_OTHER || frame.payload_type == tx.payload_type)) {
    if (frame.length > room) return false;
    memcpy(out, frame.data, frame.length);
    payload = frame.length;
  } else if (media_codec_is_g711(codec)) {
    int16_t pcm[RTP_MAX_PACKET];
    int count = media_decode_pcm(frame, pcm, room);
    if (count < 0) return false;
    payload = media_encode_g711(codec, pcm, static_cast<size_t>(count), out);
    // After conversion the decoded count is the true duration, whatever the frame said.
    samples = static_cast<uint32_t>(count);
  } else {
    return false;  // no conversion between these codecs
  }
  // Must come before the header is written, so that this packet already carries the timestamp
  // moved on by a gap.
  follow_source_locked(frame);
  rtp_write_header(packet, firstPacket_, tx.payload_type, sequence_, timestamp_, ssrc_);
  size_t length = RTP_HEADER_SIZE + payload;
  if (!send_packet_locked(packet, length)) return false;
  // Cleared only after a successful send, so the marker goes on the first packet that really
  // leaves.
  firstPacket_ = false;
  timestamp_ += samples;
  octetsSent_ += static_cast<uint32_t>(payload);
  return true;
}

// Shares SSRC and sequence with the media, so the peer sees one continuous stream, but leaves
// timestamp_ alone; a filter moves that with advance_timestamp_to.
bool media_stream_rtp_t::send_generated(int payload_type, const uint8_t* payload, size_t length, bool marker,
                                        uint32_t timestamp) {
  uint8_t packet[RTP_MAX_PACKET + srtp_session_t::MAX_TRAILER];
  if (length > RTP_MAX_PACKET - RTP_HEADER_SIZE) return false;
  critical_guard_t guard(lock_, "media_stream_rtp_t::send_generated");
  if (!is_started() || !may_send() || !remote_known(remoteAddress_, remotePort_)) return false;
  rtp_write_header(packet, marker, payload_type, sequence_, timestamp, ssrc_);
  memcpy(packet + RTP_HEADER_SIZE, payload, length);
  if (!send_packet_locked(packet, RTP_HEADER_SIZE + length)) return false;
  octetsSent_ += static_cast<uint32_t>(length);
  return true;
}

// Under lock_: protects, sends and counts one RTP packet, and moves the
// sequence on.
bool media_stream_rtp_t::send_packet_locked(uint8_t* packet, size_t length) {
  // With DTLS nothing goes out in the clear, before the keys or after.
  if (dtls.is_required() && !srtp_.has_outbound()) return false;
  if (srtp_.has_outbound() && !srtp_.protect_rtp(packet, &length)) return false;
  // Moves on even if send_to fails below: the packet has already been protected under this number,
  // and SRTP must not encrypt different data with the same index and key.
  ++sequence_;
  int sent = rtp_.send_to(packet, static_cast<int>(length), remoteAddress_, remotePort_);
  if (sent < 0) return false;
  sent_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Under lock_: a relayed frame keeps the time that passed at its source
// since the last one (silence suppressed there, packets lost on the way),
// as long as that moves our timestamp forward and stays within reason.
void media_stream_rtp_t::follow_source_locked(const media_frame_t& frame) {
  // Locally made frames have no source clock to follow and leave the relay record untouched.
  if (!frame.received) return;
  if (relayValid_ && frame.ssrc == relaySsrc_) {
    // Say the last frame had source time 1000 and went out at 5000, and timestamp_ is now 5160.
    // Source time 1160 gives target 5160 and no change; 9000, after a silence, gives 13000 and a
    // jump. A late frame at 840 wraps to a huge gap and is not followed.
    uint32_t gap = frame.timestamp - relaySourceTimestamp_;
    uint32_t target = relayTimestamp_ + gap;
    if (gap <= MAX_FOLLOWED_GAP && static_cast<int32_t>(target - timestamp_) > 0) timestamp_ = target;
  }
  // Recorded even when the gap was not followed, so a new source or a large jump becomes the base
  // for the next frame.
  relayValid_ = true;
  relaySsrc_ = frame.ssrc;
  relaySourceTimestamp_ = frame.timestamp;
  relayTimestamp_ = timestamp_;
}

uint32_t media_stream_rtp_t::current_timestamp() const {
  critical_guard_t guard(lock_, "media_stream_rtp_t::current_timestamp");
  return timestamp_;
}

void media_stream_rtp_t::advance_timestamp_to(uint32_t timestamp) {
  critical_guard_t guard(lock_, "media_stream_rtp_t::advance_timestamp_to");
  // The signed difference keeps this right across the 32-bit wrap: from 0xFFFFFFF0 to 0x10 is 32
  // forward. An older timestamp is ignored, so time never runs back.
  if (static_cast<int32_t>(timestamp - timestamp_) > 0) timestamp_ = timestamp;
}

void media_stream_rtp_t::media_tick(uint64_t) {
  tick_tx_filters();
  bool report;
  {
    critical_guard_t guard(lock_, "media_stream_rtp_t::media_tick");
    // The counter is settled under the lock, and send_report then takes the lock itself. A report
    // that cannot go out is not retried until the next interval.
    report = ++ticksSinceReport_ >= RTCP_INTERVAL_TICKS;
    if (report) ticksSinceReport_ = 0;
  }
  if (report) send_report();
}

void media_stream_rtp_t::send_report() {
  uint8_t packet[256 + srtp_session_t::MAX_TRAILER];
  critical_guard_t guard(lock_, "media_stream_rtp_t::send_report");
  if (!is_started() || !may_send() || !remote_known(remoteAddress_, remotePort_) || sent_.load() == 0) return;
  // The NTP time and timestamp_ describe the same moment, which is what lets a receiver map RTP
  // time to wall-clock time. The packet count is cut to the 32 bits the report has for it.
  size_t length = rtcp_write_sender_report(packet, ssrc_, ntp_now(), timestamp_,
                                           static_cast<uint32_t>(sent_.load()), octetsSent_, cname_.c_str());
  if (dtls.is_required() && !srtp_.has_outbound()) return;
  if (srtp_.has_outbound() && !srtp_.protect_rtcp(packet, &length)) return;
  // With rtcp-mux the report leaves the RTP socket for the RTP port; otherwise it goes from the
  // RTCP socket to the port above the remote one.
  uint16_t port = rtcpMux_ ? remotePort_ : static_cast<uint16_t>(remotePort_ + 1);
  net_socket_t& socket = rtcpMux_ ? rtp_ : rtcp_;
  if (socket.send_to(packet, static_cast<int>(length), remoteAddress_, port) >= 0)
    rtcpSent_.fetch_add(1, std::memory_order_relaxed);
}

// ---- DTLS and ICE -------------------------------------------------------

void media_stream_rtp_t::link_send(int socket_index, const uint8_t* data, size_t length, in_addr address,
                                   uint16_t port) {
  // Closing takes the same lock, so the socket cannot be closed between the validity test and the
  // send. The result is dropped, and the stream need not be started, since handshakes and checks
  // come before media.
  critical_guard_t guard(lock_, "media_stream_rtp_t::link_send");
  net_socket_t& socket = socket_index == 0 ? rtp_ : rtcp_;
  if (socket.is_valid()) socket.send_to(data, static_cast<int>(length), address, port);
}

bool media_stream_rtp_t::link_destination(in_addr* address, uint16_t* port) {
  // With ICE in use only the nominated pair counts, and the signalled address is no fallback.
  // Without it, the remote address serves once the socket is open.
  if (ice_.in_use()) return ice_.get_nominated(address, port);
  critical_guard_t guard(lock_, "media_stream_rtp_t::link_destination");
  if (!rtp_.is_valid() || !remote_known(remoteAddress_, remotePort_)) return false;
  *address = remoteAddress_;
  *port = remotePort_;
  return true;
}

void media_stream_rtp_t::link_dtls_keys(const rtp_crypto_param_t& remote, const rtp_crypto_param_t& local) {
  critical_guard_t guard(lock_, "media_stream_rtp_t::link_dtls_keys");
  // After a failure here DTLS is still required, so with the contexts cleared handle_rtp refuses
  // all media and send_packet_locked sends none.
  if (!srtp_.set_inbound(remote) || !srtp_.set_outbound(local)) {
    // Half a context would let one direction run in the clear.
    srtp_.clear();
    log_.log_warning(TAG, u"stream %S : DTLS-SRTP keys not taken", get_name().c_str());
    return;
  }
  log_.log(TAG, u"stream %S : DTLS-SRTP started", get_name().c_str());
}

void media_stream_rtp_t::link_ice_nominated(in_addr address, uint16_t port) {
  {
    critical_guard_t guard(lock_, "media_stream_rtp_t::link_ice_nominated");
    // From here media, reports and DTLS all go to the nominated address.
    remoteAddress_ = address;
    remotePort_ = port;
  }
  // Outside the guard's scope, as in update_remote_address: a DTLS side that had no destination
  // before can begin now.
  dtls.start();
}
