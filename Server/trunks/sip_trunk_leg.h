// One SIP call leg: one INVITE dialog and its media, owned and driven by a
// sip_trunk_t. It is a host trunk object of its own (so that the host can
// bind its media) and the call_session_event_handler_t of its CallSession:
// the dialog's events arrive here and become host events on the owner
// trunk.
//
// Lock: the base's re-entrant "comm-trunk" of the leg, taken inside the
// owner trunk's. Calls back into the trunk that may take the trunk's lock
// are made after the leg's lock is let go. The waits for a provisional
// answer's send report happen without the lock, so that the handlers that
// signal them can run.
//
// Counting: call_refs is the owner trunk's count of the leg (and one per
// disconnect record posted); the object count (the base's) is the owner's
// reference and one per deferred call. The session is held with its own
// reference while the leg keeps it.
//
// The media half (SDP offer and answer, the audio stream, the terminator)
// is the sip_call_media_t base; the leg hands it the base trunk's formats,
// its peer and sublink, its account and its dialog through the hooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "arraytemplate"
#include "comm_base_trunk.h"
#include "hal_sync.h"
#include "hal_types.h"
#include "payload_format.h"
#include "rtp_video_session.h"
#include "sip_call_leg.h"
#include "sip_call_media.h"
#include "sip_message.h"
#include "sip_profile.h"
#include "sip_registrar_interfaces.h"

class CallSession;
class sip_account_t;
class sip_call_session_t;
class sip_trunk_t;

// The record of an ended call, from the disconnected handler to the leg's
// deferred disconnect.
struct sip_disconnect_info_t {
  CallSession* session;
  sip_call_session_t* leg;
  SIPMessage* message;  // owned
};

class sip_call_session_t : public comm_base_trunk_t,
                           public call_session_event_handler_t,
                           public dtmf_event_handler_t,
                           public sip_call_media_t {
 public:
  enum trunk_state_t : uint32_t {
    STATE_IDLE = 0,
    STATE_CALLING = 1,
    STATE_PROGRESS = 2,
    STATE_RINGING = 3,
    STATE_OFFERED = 4,
    STATE_ANSWERING = 5,
    STATE_CONNECTED = 6,
    STATE_LOST = 7,
  };
  enum disconnect_side_t : uint32_t { SIDE_NONE = 0, SIDE_LOCAL = 1, SIDE_REMOTE = 2 };

  static constexpr uint16_t ASYNC_DTMF = 11;
  static constexpr uint16_t ASYNC_FAILURE = 12;
  static constexpr uint16_t ASYNC_ANSWER_REINVITE = 14;
  static constexpr uint16_t ASYNC_DISCONNECT = 16;
  // The session let go on the deferred-call thread, once its handlers are
  // done with the leg; the posting keeps the leg alive until then.
  static constexpr uint16_t ASYNC_LET_SESSION_GO = 17;
  static constexpr uint32_t SENT_WAIT_MS = 3000;
  static constexpr uint32_t NOT_HELD = 128;
  static constexpr size_t HEADER_NAME_MAX = 127;
  static constexpr size_t HEADER_VALUE_MAX = 511;
  static constexpr size_t REDIRECT_TARGET_MAX = 1023;
  static constexpr size_t REFER_TARGET_MAX = 254;
  static constexpr size_t MESSAGE_TEXT_MAX = 1299;
  static constexpr uint32_t DTMF_DURATION_MS = 240;

  sip_call_session_t(sip_trunk_t* owner, uint32_t id, const char16_t* name);
  ~sip_call_session_t() override;

  // ---- the host's table
  HAL_RESULT start_trunk(const char16_t* name = nullptr, log_utf8_t* log = nullptr) override;
  HAL_RESULT stop_trunk() override;
  HAL_RESULT get_caller_id(char16_t* buffer, size_t size) override;
  HAL_RESULT get_dialed_number(char16_t* buffer, size_t size) override;
  HAL_RESULT trunk_dial(const char16_t* number, const char16_t* text, bool flag) override;
  // The host's reconnect slot stays the base trunk's; the media base's
  // format change is called by its own name.
  using comm_base_trunk_t::reconnect_media_streams;
  HAL_RESULT trunk_abort(bool flag) override;
  HAL_RESULT trunk_generate_signal(int signal) override;
  HAL_RESULT trunk_flash(uint32_t value) override;
  HAL_RESULT ip_trunk_get_ext_header(const char16_t* name, char16_t* buffer, size_t size) override;
  HAL_RESULT ip_trunk_send_dtmf(const char16_t* digit) override;
  HAL_RESULT ip_trunk_answer_call(bool flag) override;
  HAL_RESULT ip_trunk_answer_callex(const char16_t* const* headers, int count, bool flag) override;
  HAL_RESULT ip_trunk_progress_call() override;
  HAL_RESULT ip_trunk_progress_callex(const char16_t* const* headers, int count) override;
  HAL_RESULT ip_trunk_backring_call() override;
  HAL_RESULT ip_trunk_backring_callex(const char16_t* const* headers, int count) override;
  HAL_RESULT ip_trunk_redirect_call(uint16_t code, const char16_t* target, int expires) override;
  HAL_RESULT ip_trunk_redirect_callex(uint16_t code, const char16_t* target, int expires,
                                      const char16_t* const* headers, int count) override;
  HAL_RESULT ip_trunk_hold(uint32_t value) override;
  HAL_RESULT ip_trunk_refer_to(const char16_t* target, const char16_t* text) override;
  HAL_RESULT ip_trunk_disconnect_call() override;
  HAL_RESULT ip_trunk_disconnect_callex(uint16_t code, const char16_t* reason, const char16_t* const* headers,
                                        int count) override;
  HAL_RESULT ip_trunk_get_call_id(char16_t* buffer, size_t size) override;
  uint32_t ip_trunk_get_trunk_state() override { return trunk_state_.load(std::memory_order_acquire); }
  HAL_RESULT ip_trunk_reregister() override;
  const char16_t* get_title(char16_t* buffer, size_t size) override;
  HAL_RESULT fax_start_rx(const char16_t* file) override;
  HAL_RESULT fax_start_tx(const char16_t* const* files, int count) override;
  bool open_audio_stream() override;
  void close_audio_stream() override;
  bool start_audio_stream() override;
  void stop_audio_stream(bool on) override;
  void terminator_connect() override;
  void terminator_disconnect() override;
  void media_stream_ctrl_signal(media_stream_t* stream, int kind, uint32_t value, const char* text) override;

  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;
  void dtmf_event_detected(media_stream_t* stream, char digit, uint32_t duration_ms) override;

  // ---- the owner trunk's and the handlers' operations
  bool process_incoming_connection(CallSession& session, const SIPMessage& invite);
  HAL_RESULT make_call_to(const sip_registrar_contact_info_t& contact, const sip_profile_t& profile);
  // The host's header lines for the next request or answer.
  void set_custom_headers(const char16_t* const* lines, int count);
  void process_trunk_disconnect_event(sip_disconnect_info_t* info);
  void process_disconnect_event(const char* reason);
  void process_disconnect_media();
  void cancel_call();
  void set_info_xml(const char16_t* text);
  void set_session_guid(const GUID& guid);
  int32_t add_call_ref() { return call_refs_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  int32_t release_call_ref() { return call_refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  int32_t get_call_refs() const { return call_refs_.load(std::memory_order_acquire); }
  void sync_lost();
  void sync_detected();
  void recv_dtmf_digit(char digit);
  void copy_custom_headers(const SIPMessage& message);
  const sip_profile_t& get_profile() const { return profile_; }
  uint32_t get_disconnect_side() const { return disconnect_side_; }
  bool is_webrtc() const { return webrtc; }
  const GUID& get_session_guid() const { return session_guid_; }
  const sip_registrar_contact_info_t& get_remote_contact() const { return remote_contact_; }

  // ---- call_session_event_handler_t
  void call_session__set_call_session(CallSession& session) override;
  void call_session__prepare_invite(CallSession& session, SIPMessage& invite) override;
  void call_session__recv_trying(CallSession& session, const SIPMessage& response) override;
  void call_session__recv_ringing(CallSession& session, const SIPMessage& response) override;
  void call_session__recv_progress(CallSession& session, const SIPMessage& response) override;
  void call_session__ack_sent(CallSession& session) override;
  void call_session__ringing_sent(CallSession& session) override;
  void call_session__progress_sent(CallSession& session) override;
  void call_session__reserved_a(CallSession&, void*) override {}
  void call_session__recv_ack(CallSession& session, const SIPMessage& ack) override;
  void call_session__call_established(CallSession& session, const SIPMessage& message) override;
  bool call_session__apply_sdp_offer(CallSession& session, const SIPMessage& invite) override;
  bool call_session__prepare_sdp_answer(CallSession& session, SIPMessage& response) override;
  bool call_session__prepare_sdp_offer(CallSession& session, SIPMessage& invite) override;
  bool call_session__apply_sdp_answer(CallSession& session, const SIPMessage& message) override;
  void call_session__disconnected(CallSession& session, const SIPMessage& cause) override;
  reinvite_response_t call_session__recv_reinvite(CallSession& session, const SIPMessage& reinvite) override;
  void call_session__reestablished(CallSession& session, const SIPMessage& response) override;
  bool call_session__apply_sdp_reoffer(CallSession& session, const SIPMessage& message) override;
  bool call_session__prepare_sdp_reanswer(CallSession& session, SIPMessage& response) override;
  bool call_session__prepare_sdp_reoffer(CallSession& session, SIPMessage& message, bool hold) override;
  bool call_session__apply_sdp_reanswer(CallSession& session, const SIPMessage& message) override;
  void call_session__recv_dtmf(CallSession& session, const PString& digit, int duration_ms) override;
  void call_session__recv_data(CallSession&, const PString&) override {}
  bool call_session__recv_refer(CallSession& session, const SIPMessage& refer) override;
  void call_session__recv_message(CallSession& session, const SIPMessage& message) override;
  void call_session__info_sent(CallSession&) override {}
  void call_session__options_sent(CallSession&) override {}
  void call_session__failure(CallSession& session) override;
  bool call_session__recv_options(CallSession& session, const SIPMessage& request, SIPMessage& response) override;
  void call_session__reserved_b(CallSession&, void*) override {}
  // The session's call holds a reference; the last one let go deletes.
  bool call_session__pin() override { return obj_addref(); }
  void call_session__unpin() override { release_reference(); }

 private:
  // The shared frame of the answer, ring-back, progress and redirect.
  enum answer_kind_t { ANSWER, BACKRING, PROGRESS, REDIRECT };
  HAL_RESULT answer_request(answer_kind_t kind, bool ex, const char16_t* const* headers, int count,
                            uint16_t code = 0, const char16_t* target = nullptr, int expires = 0);
  void clear_custom_headers();
  void make_connected(CallSession& session);
  // The received SDP of message decoded into remote_sdp, then step; false
  // when there is none or it does not decode.
  bool apply_received_sdp(const SIPMessage& message, bool (sip_call_media_t::*step)());
  // The peer's hold or resume in a re-offer's audio; true on a change, with
  // text "1" (held) or "0" (resumed).
  bool check_hold(const sdp_media_description_t& audio, const char16_t*& text);
  // Takes the session out of the leg (the caller lets go of its reference).
  CallSession* take_session();
  void let_session_go(CallSession* session);
  static void let_session_go_now(CallSession* session, bool wait);

  // ---- the media base's hooks
  uint32_t media_trunk_state() const override { return trunk_state_.load(std::memory_order_acquire); }
  sip_call_media_account_t media_account() const override;
  sip_call_media_addresses_t media_addresses() const override;
  sip_call_media_formats_t media_formats() override;
  media_stream_t* media_sublink_stream() override;
  bool media_peer_audio_format(payload_format_t& format) override;
  void media_enable_transcoding() override;
  bool media_has_session() override;
  bool media_send_reinvite() override;
  void media_stop_rec_to_file() override {}
  void media_stop_play_from_file() override {}
  critical_watch_t& media_lock() override { return get_lock(); }

  // Our description into message (at most 1024 bytes), under the leg lock.
  bool put_local_sdp(SIPMessage& message);

  std::atomic<int32_t> call_refs_{1};
  std::atomic<uint32_t> trunk_state_{STATE_IDLE};
  sip_trunk_t* const owner_trunk_;
  sip_account_t* const account_;
  sip_profile_t profile_;
  sip_registrar_contact_info_t remote_contact_{};
  char16_t* info_xml_ = nullptr;
  GUID session_guid_{};
  std::u16string invite_text_;
  uint32_t disconnect_side_ = SIDE_NONE;
  uint16_t disconnect_code_ = 0;
  char* disconnect_reason_ = nullptr;
  CallSession* session_ = nullptr;
  std::shared_ptr<event_t> sent_event_;
  uint32_t hold_direction_ = NOT_HELD;
  uint8_t hold_toggle_ = 0;
  array_t<SIPHeader*> custom_headers_;

  // ---- video between bound trunks (sip_trunk_leg_video.cpp) -------------
 public:
  enum video_state_t : uint32_t {
    video_state_idle_e = 0,
    video_state_starting_e = 1,   // a video re-INVITE is under way
    video_state_connected_e = 2,  // video agreed
    video_state_stopping_e = 3,   // refused or being stopped
  };
  static constexpr uint16_t ASYNC_VIDEO_START = 1001;
  static constexpr uint16_t ASYNC_VIDEO_STOP = 1002;
  static constexpr uint16_t ASYNC_VIDEO_CANCEL = 1003;
  static constexpr uint16_t ASYNC_VIDEO_ANSWERED = 1004;
  static constexpr uint16_t ASYNC_VIDEO_REJECTED = 1005;
  static const char* get_video_state_name(uint32_t state);

  // The bound trunk's requests: each only posts its deferred call.
  bool start_video_session(comm_base_trunk_t* from, const sdp_media_description_t* video) override;
  void stop_video_session(comm_base_trunk_t* from) override;
  void video_session_accepted(comm_base_trunk_t* from, const sdp_media_description_t* video) override;
  void video_session_rejected(comm_base_trunk_t* from, int code) override;
  media_stream_t* get_video_stream() override;
  // A copy of the phone's live video line (none at port 0).
  std::unique_ptr<sdp_media_description_t> get_video_offer() override;
  uint32_t get_video_state() const { return video_state_.load(std::memory_order_acquire); }
  rtp_video_session_t& get_video_session() { return video_session_; }

 private:
  bool apply_video_reoffer() override;
  bool prepare_video_reanswer() override;
  bool prepare_video_reoffer(bool hold) override;
  bool apply_video_reanswer() override;
  bool owner_is_public() const;
  bool create_video_session();
  // Stopped, unbound and destroyed; idle. Under the leg lock.
  void destroy_video();
  void handle_video_call(uint16_t code, uintptr_t param, void* data);
  void tell_video_rejected(uintptr_t from, int code);
  void async_video_session_start(const sdp_media_description_t* video, uintptr_t from);
  void async_video_session_stop();
  void async_video_session_cancel();
  void async_video_session_answered(const sdp_media_description_t* video);
  void async_video_session_rejected();
  // The video halves of recv_reinvite and reestablished, under the leg lock.
  reinvite_response_t check_video_reinvite();
  void video_reestablished(const SIPMessage& response);

  std::atomic<uint32_t> video_state_{video_state_idle_e};
  // The video re-INVITE under way is the phone's, waiting for the bound trunk.
  bool video_offer_received_ = false;
  // recv_reinvite made the phone's re-INVITE wait for the bound trunk.
  bool video_reoffer_waits_ = false;
  rtp_video_session_t video_session_{media_log()};  // on the owner trunk's log
};
