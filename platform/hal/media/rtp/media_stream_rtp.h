// An RTP stream: one even UDP port for RTP and the odd one above it for
// RTCP, on a concrete interface address, read by the shared receive loop.
//
// Receiving. What arrives on either port is sorted by its first byte: STUN
// goes to the ICE agent, DTLS to the DTLS context, RTP and RTCP are handled
// here. While ICE is in use (set_ice_ufrag), DTLS, RTP and RTCP from an
// address no check passed are dropped (counted as unchecked); a checked
// source stands in for the remote address. An RTP packet is taken when
//   - it comes from the remote address (or, with use-receive-address, from
//     where the stream latched; before latching from anywhere),
//   - its payload type is one this stream was given (its send or receive
//     format, or a payload type a receive filter takes),
//   - with SRTP, it authenticates (with DTLS, no packet passes before the
//     handshake's keys are in),
// and only such a packet latches the stream. Everything else counts as
// refused. A packet taken while the direction excludes receiving counts as
// ignored.
//
// Sending. Frames the peer delivers go through the send filters, are
// converted into the send format (G.711 mu-law and A-law through linear
// PCM), stamped with this stream's SSRC, sequence and timestamp (all three
// start random; a relayed source's gaps in time are kept), protected with
// SRTP when it is set up, and sent to the remote address. Nothing is sent while no remote address is known
// (0.0.0.0, no port, or none yet), while the stream is not started, or while
// the direction excludes sending.
//
// Pacing: while the receiver runs the stream is a client of the media clock,
// which gives its send filters their 20 ms steps and sends a sender report
// every 5 s.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "hal_net.h"
#include "media_clock.h"
#include "media_dtls.h"
#include "media_stream.h"
#include "rtp_receive_loop.h"
#include "srtp_session.h"

// Where the RTP streams take their ports and threads.
struct media_rtp_settings_t {
  uint16_t port_min = 10000;  // even ports from here...
  uint16_t port_max = 20000;  // ...to here (the RTCP port may be port_max + 1)
  int receive_threads = rtp_receive_loop_t::DEFAULT_THREADS;
  uint32_t dtls_retransmit_ms = 1000;  // first DTLS flight time-out, doubled each time (at least 50)
};

struct media_stream_counters_t {
  uint64_t received = 0;  // RTP packets taken
  uint64_t sent = 0;      // RTP packets sent
  uint64_t refused = 0;   // dropped: source, payload type, authentication, malformed
  uint64_t ignored = 0;   // taken while the direction excludes receiving
  uint64_t rtcp_received = 0;
  uint64_t rtcp_sent = 0;
  // Among the refused: SRTP that failed authentication (or came before the
  // DTLS keys), and media from an address no ICE check passed.
  uint64_t unauthenticated = 0;
  uint64_t unchecked = 0;
};

class media_stream_rtp_t : public media_stream_t,
                           private rtp_receive_handler_t,
                           private media_clock_client_t,
                           private media_transport_link_t {
 public:
  static constexpr uint32_t RTCP_INTERVAL_TICKS = 250;  // 5 s of 20 ms
  static constexpr int MAX_READS_PER_WAKE = 32;
  static constexpr uint32_t MAX_FOLLOWED_GAP = 8000 * 10;  // a relayed source's gap taken over, in samples

  // Settings for streams set up from now on; a bad range (odd bounds are
  // rounded inwards) is refused.
  static bool set_settings(const media_rtp_settings_t& settings);
  static media_rtp_settings_t get_settings();

  explicit media_stream_rtp_t(log_utf8_t& log);
  ~media_stream_rtp_t() override;

  // Binds the port pair on address (0.0.0.0: the default interface).
  bool setup_stream(in_addr address);
  bool is_setup() const { return rtp_.is_valid(); }
  bool start_rtp_receiver();
  void stop_rtp_receiver();
  bool is_receiver_running() const { return receiving_.load(std::memory_order_acquire); }

  // Where to send; 0.0.0.0, INADDR_NONE or port 0 mean not known. webrtc: a
  // browser peer, whose RTCP shares the RTP port (rtcp-mux).
  void update_remote_address(in_addr address, uint16_t port, bool webrtc);
  // Send to where the peer's accepted packets come from.
  void set_use_receive_address(bool on);
  bool get_remote_address(in_addr* address, uint16_t* port) const;
  bool is_latched() const;

  // SDES keys: the peer's for what comes in, ours for what goes out. An
  // unchanged key keeps its context. False when a suite is not supported
  // (that direction then has no SRTP).
  bool setup_srtp_policy(const rtp_crypto_param_t& remote, const rtp_crypto_param_t& local);
  // Back to plain RTP both ways (a re-INVITE that drops the keys).
  void clear_srtp_policy();
  bool is_srtp_active() const;
  uint32_t get_srtp_inbound_generation() const;

  void set_ice_ufrag(const char* local_ufrag, const char* remote_ufrag, const char* local_password,
                     const char* remote_password);
  // DTLS-SRTP: once the peer's fingerprint is set, media passes only as SRTP
  // under the keys of a handshake whose peer matched it (see media_dtls.h).
  void set_remote_fingerprint(const char* algorithm, const uint8_t* bytes, size_t length, int role);
  media_dtls_t dtls;
  media_ice_agent_t& get_ice_agent() { return ice_; }

  in_addr get_interface_address() const {
    in_addr address{};
    address.s_addr = localAddress_.load(std::memory_order_acquire);
    return address;
  }
  uint16_t get_local_port() const { return localPort_.load(std::memory_order_acquire); }
  uint32_t get_ssrc() const { return ssrc_; }
  const std::string& get_cname() const { return cname_; }
  media_stream_counters_t get_counters() const;

  bool start_stream() override;
  void close() override;
  void deliver(const media_frame_t& frame) override;

  // For send filters: a packet of their own (RFC 4733 events), stamped with
  // timestamp and the stream's next sequence number.
  bool send_generated(int payload_type, const uint8_t* payload, size_t length, bool marker, uint32_t timestamp);
  // A linear-PCM frame a send filter made, converted and sent as media.
  bool send_generated_audio(const media_frame_t& frame);
  // The timestamp the next media packet gets.
  uint32_t current_timestamp() const;
  // Moves the timestamp on to at least timestamp (after an event).
  void advance_timestamp_to(uint32_t timestamp);

 private:
  void rtp_socket_readable(int socket_index) override;
  void media_tick(uint64_t ticks) override;
  void handle_packet(uint8_t* data, size_t length, in_addr source, uint16_t port, int socket_index);
  // ice_checked: the source passed an ICE check, which stands in for the
  // remote address rule.
  void handle_rtp(uint8_t* data, size_t length, in_addr source, uint16_t port, bool ice_checked);
  void handle_rtcp(uint8_t* data, size_t length, in_addr source, uint16_t port, bool ice_checked);
  // media_transport_link_t
  void link_send(int socket_index, const uint8_t* data, size_t length, in_addr address, uint16_t port) override;
  bool link_destination(in_addr* address, uint16_t* port) override;
  void link_dtls_keys(const rtp_crypto_param_t& remote, const rtp_crypto_param_t& local) override;
  void link_ice_nominated(in_addr address, uint16_t port) override;
  // Under lock_: the codec a received payload type stands for, or false.
  bool accepts_locked(int payload_type, media_codec_t* codec) const;
  bool source_allowed_locked(in_addr source, uint16_t port, bool rtcp) const;
  bool send_media(const media_frame_t& frame, bool filtered_out);
  bool send_packet_locked(uint8_t* packet, size_t length);
  void follow_source_locked(const media_frame_t& frame);
  void send_report();
  void close_sockets();

  net_socket_t rtp_;
  net_socket_t rtcp_;
  std::atomic<uint32_t> localAddress_{0};  // network order
  std::atomic<uint16_t> localPort_{0};
  uint32_t group_ = 0;
  uint64_t rtpRegistration_ = 0;
  uint64_t rtcpRegistration_ = 0;
  std::atomic<bool> receiving_{false};

  // Guarded by lock_.
  in_addr remoteAddress_{};
  uint16_t remotePort_ = 0;
  bool rtcpMux_ = false;
  bool useReceiveAddress_ = false;
  bool latched_ = false;
  srtp_session_t srtp_;
  uint16_t sequence_ = 0;
  uint32_t timestamp_ = 0;
  bool firstPacket_ = true;
  uint32_t octetsSent_ = 0;
  uint32_t ticksSinceReport_ = 0;
  bool relayValid_ = false;  // the last relayed frame: its source and both timestamps
  uint32_t relaySsrc_ = 0;
  uint32_t relaySourceTimestamp_ = 0;
  uint32_t relayTimestamp_ = 0;

  uint32_t ssrc_ = 0;
  std::string cname_;
  media_ice_agent_t ice_;

  std::atomic<uint64_t> received_{0}, sent_{0}, refused_{0}, ignored_{0}, rtcpReceived_{0}, rtcpSent_{0};
  std::atomic<uint64_t> unauthenticated_{0}, unchecked_{0};
};
