// The media half of a SIP call leg: the call's two session descriptions, its
// audio RTP stream with the tone generator and the DTMF filters, the SDES keys
// and the browser (DTLS, ICE) data, and the operations that negotiate them
// (sip_call_sdp.cpp) and put them into the stream (sip_call_media.cpp).
//
// The call leg derives from this class and supplies what these operations
// read from elsewhere through the hooks below; it calls them under its own
// lock (the leg lock), except reconnect_media_streams, which takes that lock
// itself around its changes and waits for the answer without it.
//
// Answers answer every offered m-line in the offer's order (RFC 3264 section
// 6): a line this side does not take is kept with port 0. Directions are
// answered with their mirror, an absent one counting as sendrecv (RFC 8866,
// RFC 3264 section 6.1). Once agreed, the audio profile, this side's SDES key
// and tag, the DTLS fingerprint and the ICE credentials are repeated in every
// later offer and answer of the call; the origin keeps its session id and
// raises its version with every re-offer and re-answer.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "hal_log.h"
#include "hal_result.h"
#include "hal_sync.h"
#include "dtmf_filters.h"
#include "media_stream_rtp.h"
#include "media_terminator.h"
#include "payload_format.h"
#include "sdp_session.h"
#include "srtp_session.h"

class critical_watch_t;

// "dtmftype" of an account.
enum sip_dtmf_type_t : int {
  SIP_DTMF_RFC2833 = 0,
  SIP_DTMF_INFO = 1,
  SIP_DTMF_INBAND = 2,
};

// The account's settings these operations read.
struct sip_call_media_account_t {
  int dtmf_type = SIP_DTMF_RFC2833;  // "dtmftype"
  bool enable_inband_dtmf = false;   // "enable-inband-dtmf"
  bool use_remote_address = false;   // "use-remote-address"
  payload_set_t payload_set;         // the account's audio formats
};

// The call's addresses: the profile's local and public address, and whether
// the remote contact is behind NAT.
struct sip_call_media_addresses_t {
  in_addr local_address{};
  in_addr public_address{};  // 0: none
  bool over_nat = false;
};

// The host trunk base's audio formats (references into the leg).
struct sip_call_media_formats_t {
  payload_format_t& current;   // the current audio format
  payload_set_t& local;        // the audio formats this side may use
  payload_set_t& negotiated;   // the formats both sides agreed on
};

class sip_call_media_t {
 public:
  static constexpr int telephone_event_type = 101;
  static constexpr uint32_t telephone_event_rate = 8000;
  static constexpr const char* telephone_event_name = "telephone-event";
  static constexpr const char* telephone_event_parameters = "0-15";
  static constexpr const char* fingerprint_algorithm = "sha-256";
  // The media-stream label of the ssrc attributes sent to browsers.
  static constexpr const char* ssrc_label = "a7f1c6e2d9b84305b2e6f0c4d8a1e3b5c7d9";
  static constexpr uint32_t default_reinvite_wait_ms = 5000;

  // The streams and descriptions write to log under tag (kept as a copy).
  sip_call_media_t(log_utf8_t& log, const char16_t* log_tag);
  virtual ~sip_call_media_t();
  sip_call_media_t(const sip_call_media_t&) = delete;
  sip_call_media_t& operator=(const sip_call_media_t&) = delete;

  // The leg's handlers: control of both streams (under the names
  // "rtp-audio-stream" and "term-stream") and the digits of the receive
  // filters. Called once from the leg's constructor.
  void set_media_handlers(media_stream_control_handler_t* control, dtmf_event_handler_t* dtmf);

  // How long reconnect_media_streams waits for the answer to its re-INVITE.
  void set_reinvite_wait_ms(uint32_t ms) { reinvite_wait_ms_ = ms; }

  // ---- media streams of the call (sip_call_media.cpp) -----------------
  bool reconnect_media_streams(const payload_format_t& format, uint32_t unused);
  HAL_RESULT trunk_abort();
  HAL_RESULT trunk_generate_signal(int32_t signal);
  bool open_audio_stream();
  void close_audio_stream();
  bool start_audio_stream();
  void stop_audio_stream(bool unbind);
  void terminator_connect();
  void terminator_disconnect();
  bool setup_rtp_audio_stream();
  void cleanup_rtp_audio_stream();
  void check_transcoding();

  // ---- SDP offer and answer (sip_call_sdp.cpp) ------------------------
  bool prepare_sdp_offer();
  bool prepare_sdp_answer();
  bool prepare_sdp_reanswer();
  bool prepare_sdp_reoffer(bool hold);
  bool apply_sdp_answer();
  bool apply_sdp_reoffer();
  bool apply_sdp_reanswer();
  // The first offer has no dispatcher: the offer handler calls these two.
  bool apply_audio_offer();
  bool apply_video_offer() { return false; }  // video in a first INVITE is never taken

  bool prepare_audio_offer();
  bool apply_audio_answer();
  bool prepare_audio_answer();
  bool prepare_video_answer();
  bool prepare_null_image_answer();
  bool apply_audio_reoffer();
  bool prepare_audio_reanswer();
  bool prepare_audio_reoffer(bool hold);
  bool apply_audio_reanswer();
  bool make_ice_offer(sdp_media_description_t& media);
  bool make_ice_answer(sdp_media_description_t& media, bool reuse);

  // ---- the leg's media fields -----------------------------------------
  sdp_session_t remote_sdp;
  sdp_session_t local_sdp;
  media_stream_rtp_t rtp_stream;
  media_terminator_t terminator;
  rfc2833_tx_filter_t* rfc2833_tx = nullptr;
  rfc2833_rx_filter_t* rfc2833_rx = nullptr;
  dtmf_tx_filter_t* inband_tx = nullptr;
  dtmf_rx_filter_t* inband_rx = nullptr;
  payload_format_t reinvite_audio_format;
  event_t reinvite_event{event_t::MANUAL_RESET, false};
  int crypto_suite = 0;  // the negotiated SDES suite, 0 none
  rtp_crypto_param_t remote_crypto;
  rtp_crypto_param_t local_crypto[2];
  bool webrtc = false;  // the peer is a browser (WS or WSS signalling)
  sdp_ice_candidate_t ice_candidate;

 protected:
  // ---- hooks the call leg implements ----------------------------------
  // The leg's trunk state (4 offered, 6 connected, ...).
  virtual uint32_t media_trunk_state() const = 0;
  virtual sip_call_media_account_t media_account() const = 0;
  virtual sip_call_media_addresses_t media_addresses() const = 0;
  virtual sip_call_media_formats_t media_formats() = 0;
  // The sublink trunk's current audio stream, or null without a sublink.
  virtual media_stream_t* media_sublink_stream() = 0;
  // The bound peer trunk's audio format; false without a bound peer.
  virtual bool media_peer_audio_format(payload_format_t& format) = 0;
  // Transcoding on for the leg and its bound peer.
  virtual void media_enable_transcoding() = 0;
  // The dialog: whether there is one, and our re-INVITE through it (whose
  // offer is built by prepare_sdp_reoffer (false)); false when it failed.
  virtual bool media_has_session() = 0;
  virtual bool media_send_reinvite() = 0;
  // The owner trunk's file playing and recording.
  virtual void media_stop_rec_to_file() = 0;
  virtual void media_stop_play_from_file() = 0;
  // The leg lock (reconnect_media_streams takes it for its changes).
  virtual critical_watch_t& media_lock() = 0;

  // Video of re-INVITEs, the leg's video code; without it video is refused
  // (the m-line answered with port 0, no video offered).
  virtual bool apply_video_reoffer() { return false; }
  virtual bool prepare_video_reanswer() { return false; }
  virtual bool prepare_video_reoffer(bool /*hold*/) { return false; }
  virtual bool apply_video_reanswer() { return false; }

  log_utf8_t& media_log() const { return log_; }
  const char16_t* media_tag() const { return tag_.c_str(); }

 private:
  // SDP helpers (sip_call_sdp.cpp).
  in_addr description_address(bool reinvite) const;
  void set_origin_and_connection(bool reinvite);
  void add_telephone_event(sdp_media_description_t& media);
  void add_ssrc_attributes(sdp_media_description_t& media);
  bool add_local_fingerprint(sdp_media_description_t& media, int role);
  bool add_local_crypto(sdp_media_description_t& media);
  bool take_offered_crypto(const sdp_media_description_t& offer, const char* count_log, const char* found_log);
  bool offer_is_secure(const sdp_media_description_t& offer) const;
  void take_remote_fingerprint(const sdp_media_description_t& media);
  void create_offered_dtmf_filters(const payload_set_t& formats, const char* in_log, const char* out_log);
  sdp_media_description_t* add_rejected_media(const sdp_media_description_t& offered);
  void order_answer_media();
  bool add_ice_candidate(sdp_media_description_t& media);
  void remove_local_media(bool audio, bool video, bool image);
  // Media helpers (sip_call_media.cpp).
  void remove_filters();
  void clear_call_media_state();

  log_utf8_t& log_;
  std::u16string tag_;
  dtmf_event_handler_t* dtmf_handler_ = nullptr;
  uint32_t reinvite_wait_ms_ = default_reinvite_wait_ms;

  // What the call agreed on, repeated in later offers and answers.
  std::string audio_protocol_;  // "RTP/AVP" until agreed otherwise
  uint32_t crypto_tag_ = 1;     // the tag of the accepted SDES attribute
  bool dtls_ = false;           // the audio is keyed by DTLS
  bool rtcp_mux_ = false;
  std::string mid_;
  bool local_hold_ = false;     // our last re-offer put the call on hold
  uint64_t origin_id_ = 0;      // 0: no description sent yet in this call
  uint64_t origin_version_ = 0;
};
