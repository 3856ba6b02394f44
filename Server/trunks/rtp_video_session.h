// The video media of one call leg: an RTP stream for video with the formats
// agreed for it and the remote address, in three states (new, ready,
// started). The leg's video control creates it when a video re-INVITE is
// prepared or accepted, binds it to the video stream of the trunk the call is
// bound to, starts, stops and destroys it.
//
// The leg calls every operation under its own lock; the state is also read
// without it (whether video runs), so it is atomic. Lines go to the owner
// trunk's log under "vid-sess", each beginning with the session's id.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "hal_log.h"
#include "media_stream.h"
#include "media_stream_rtp.h"
#include "payload_format.h"

class sip_call_session_t;

enum rtp_video_state_t : uint32_t {
  rtp_video_state_new_e = 0,
  rtp_video_state_ready_e = 1,
  rtp_video_state_started_e = 2,
};

class rtp_video_session_t {
 public:
  static constexpr uint32_t packet_ms = 20;

  // Both formats start as the set's "H264", or empty when it has none.
  explicit rtp_video_session_t(log_utf8_t& log, const payload_set_t& video_set = payload_set_t::s_std_video_set);
  ~rtp_video_session_t();
  rtp_video_session_t(const rtp_video_session_t&) = delete;
  rtp_video_session_t& operator=(const rtp_video_session_t&) = delete;

  // Opens the stream on address and starts its receiver; handler is the
  // owner's control handler (null without a leg). A session that is ready
  // or started already is kept as it is.
  bool create(in_addr address, sip_call_session_t* owner, media_stream_control_handler_t* handler);
  void destroy();
  // The stream's own answer, only in the ready state.
  bool bind_peer(media_stream_t* peer);
  void unbind_peer();
  bool start();
  void stop();
  void update_remote_address(in_addr address, uint16_t port);

  static const char* get_state_name(uint32_t state);
  uint32_t get_state() const { return state_.load(std::memory_order_acquire); }
  bool is_started() const { return get_state() == rtp_video_state_started_e; }
  sip_call_session_t* get_owner() const { return owner_; }
  media_stream_rtp_t& get_stream() { return stream_; }
  uint16_t get_local_port() const { return stream_.get_local_port(); }
  in_addr get_remote_address() const { return remote_address_; }
  uint16_t get_remote_port() const { return remote_port_; }

  // What the peer sends (the stream's receive format) and what this side
  // sends; the leg sets them directly.
  payload_format_t remote_format;
  payload_format_t local_format;

 private:
  uint32_t id() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
  // The formats into the stream, as they are now.
  void apply_formats();

  log_utf8_t& log_;
  sip_call_session_t* owner_ = nullptr;
  std::atomic<uint32_t> state_{rtp_video_state_new_e};
  in_addr remote_address_{};
  uint16_t remote_port_ = 0;
  media_stream_rtp_t stream_;
};
