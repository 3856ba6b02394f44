// The trunk the host sees: one channel of an account. It speaks no SIP
// itself: it owns at most one main call leg and forwards the host's call
// operations to it under its lock; in the other direction the legs' call
// outcomes become host events here.
//
// Lock: the base's re-entrant "comm-trunk", taken before the leg's own. The
// leg calls back into the trunk (raise_event, raise_disconnected_event,
// set_call_id), re-entering on the same thread or waiting on another. The
// account's unlock_trunk and process_disconnect run after the lock is let go.
//
// Outgoing calls (sip_trunk_call.cpp) go to one destination, or fork to
// every registered contact of an inner account: one leg per contact, the
// first 2xx wins and the others are cancelled; the host hears one outcome
// for the whole fork (the counts are against the number of legs started).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "arraytemplate"
#include "comm_base_trunk.h"
#include "hal_types.h"
#include "media_stream.h"
#include "sip_profile.h"

class CallSession;
class SIPMessage;
class sip_account_t;
class sip_call_session_t;
struct sip_disconnect_info_t;

// What the account hands its trunks when a registration contact is lost.
struct sip_trunk_loss_record_t {
  uint32_t address;  // network order
  uint16_t port;
  uint8_t last;      // the account holds no registration any more
};

class sip_trunk_t : public comm_base_trunk_t, public dtmf_event_handler_t {
 public:
  static constexpr HAL_TYPE DEFAULT_TYPE = 0x1008;
  static constexpr uint32_t FLAGS_SET = 0x3160;
  static constexpr uint32_t FLAGS_CLEAR = 0x80;
  static constexpr uint32_t FLAG_PUBLIC = 0x800;
  static constexpr uint32_t FLAG_REINVITE = 0x4000;

  static constexpr uint16_t ASYNC_NO_VOICE = 8;
  static constexpr uint16_t ASYNC_CALL_SESSION = 15;
  static constexpr uint16_t ASYNC_CHECK_LOST_CONTACT = 4001;
  static constexpr uintptr_t CALL_SESSION_DESTROY = 0;
  static constexpr uintptr_t CALL_SESSION_200OK = 2;
  // A forking leg's connected event, raised only when it won.
  static constexpr uintptr_t CALL_SESSION_CONNECTED = 3;

  // Reason texts reach the host as at most this many characters.
  static constexpr size_t EVENT_TEXT_MAX = 258;
  // A dialled number longer than this in UTF-8 counts as empty.
  static constexpr size_t NUMBER_MAX = 258;

  sip_trunk_t(sip_account_t* account, uint32_t id, const char16_t* name);
  ~sip_trunk_t() override;

  sip_account_t* get_account() const { return account_; }
  bool is_locked() const { return locked_.load(std::memory_order_acquire) != 0; }
  // The account's pool sets and clears it under its "db-endpoint".
  void set_locked(bool on) { locked_.store(on ? 1 : 0, std::memory_order_release); }
  bool is_intercom() const { return intercom_ != 0; }
  void set_can_reinvite(bool on) { set_flags(on ? FLAG_REINVITE : 0, on ? 0 : FLAG_REINVITE); }
  // The main leg with a reference the caller lets go of; null when none.
  sip_call_session_t* hold_main_session();

  // ---- the host's table
  HAL_RESULT start_trunk(const char16_t* name = nullptr, log_utf8_t* log = nullptr) override;
  HAL_RESULT stop_trunk() override;
  HAL_RESULT dynamic_destroy() override;
  HAL_RESULT get_caller_id(char16_t* buffer, size_t size) override;
  HAL_RESULT get_dialed_number(char16_t* buffer, size_t size) override;
  payload_format_t get_audio_format() override;
  bool bind_peer(comm_base_trunk_t* peer, bool connect) override;
  bool unbind_peer(comm_base_trunk_t* peer) override;
  bool bind_sublink(comm_base_trunk_t* peer) override;
  bool unbind_sublink(comm_base_trunk_t* peer) override;
  bool reconnect_media_streams(comm_base_trunk_t* peer, bool on) override;
  HAL_RESULT trunk_abort(bool on) override;
  HAL_RESULT trunk_flash(uint32_t value) override;
  HAL_RESULT trunk_dial(const char16_t* number, const char16_t* caller_id, bool flag) override;
  HAL_RESULT trunk_generate_signal(int signal) override;
  HAL_RESULT ip_trunk_make_call(const char16_t* number, const char16_t* caller_id, const char16_t* caller_name,
                                bool flag) override;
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
  uint32_t ip_trunk_get_trunk_state() override;
  HAL_RESULT ip_trunk_reregister() override;
  const char16_t* get_title(char16_t* buffer, size_t size) override;
  void raise_event(HAL_EVENT event, const char16_t* text) override;
  HAL_RESULT fax_start_rx(const char16_t* file) override;
  HAL_RESULT fax_start_tx(const char16_t* const* files, int count) override;
  bool open_audio_stream() override;
  void close_audio_stream() override;
  bool start_audio_stream() override;
  void stop_audio_stream(bool on) override;
  void enable_transcoding(bool on) override;
  void terminator_connect() override;
  void terminator_disconnect() override;
  // The main leg, held: its stream is the call's.
  comm_base_trunk_t* hold_audio_trunk() override;
  bool start_video_session(comm_base_trunk_t* from, const sdp_media_description_t* video) override;
  void stop_video_session(comm_base_trunk_t* from) override;
  void video_session_accepted(comm_base_trunk_t* from, const sdp_media_description_t* video) override;
  void video_session_rejected(comm_base_trunk_t* from, int code) override;
  media_stream_t* get_video_stream() override;
  std::unique_ptr<sdp_media_description_t> get_video_offer() override;

  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;
  void media_stream_ctrl_signal(media_stream_t* stream, int kind, uint32_t value, const char* text) override;
  void dtmf_event_detected(media_stream_t*, char, uint32_t) override {}

  // ---- outgoing calls (under the trunk's lock, from the make-call slot)
  HAL_RESULT prepare_call(const char16_t* number, const char16_t* caller_id, const char16_t* caller_name,
                          const char16_t* const* headers, int count);
  HAL_RESULT make_call(const char* number, const char16_t* const* headers, int count);
  sip_call_session_t* create_forking_call_session(int index);
  bool is_forking();

  // ---- the account and the legs
  bool create_main_call_session();
  void async_destroy_call_session(sip_call_session_t* leg);
  bool process_incoming_connection(CallSession& session, SIPMessage& invite);
  void process_disconnected_event(sip_disconnect_info_t* info);
  void async_process_connected_event(sip_call_session_t* leg);
  // The leg's call is connected: the call id and 102 for the main leg; a
  // forking leg's wait until the forks are settled and go only if it won.
  void raise_connected_event(sip_call_session_t* leg, const char* call_id);
  void raise_disconnected_event(sip_call_session_t* leg, const char* reason);
  void raise_outgoing_rejected_event(sip_call_session_t* leg, int32_t event_number, const char* reason);
  void process_sync_detected();
  void process_sync_lost();
  void set_caller_id(const char* text);
  void set_called_id(const char* text);
  void set_call_id(const char* text);
  void set_info_xml(const char16_t* text);
  void set_session_guid(const GUID& guid);
  const sip_profile_t& get_profile() const { return profile_; }

 private:
  HAL_RESULT copy_text_out(const char* text, char16_t* buffer, size_t size, const char16_t* what);
  struct connected_record_t {
    sip_call_session_t* leg;  // with a reference of the record's
    std::string call_id;
  };
  void async_process_200Ok_event(sip_call_session_t* leg);
  void async_process_fork_connected(const connected_record_t& record);
  void async_process_trunk_no_voice(uint32_t milliseconds);
  void check_lost_contact(const sip_trunk_loss_record_t& record);
  const char16_t* leg_kind(const sip_call_session_t* leg) const;
  // Under the lock: the leg is one of the forking call's.
  bool is_fork(const sip_call_session_t* leg) const;
  // Under the lock.
  const char* audio_stream_name() const;

  sip_account_t* const account_;
  std::atomic<uint8_t> locked_{0};
  uint8_t intercom_ = 0;
  sip_profile_t profile_;
  sip_call_session_t* main_session_ = nullptr;
  null_stream_t null_stream_;
  uint8_t forking_ = 0;
  array_t<sip_call_session_t*> forking_sessions_;
  uint32_t rejected_forks_ = 0;
  uint32_t disconnected_forks_ = 0;
  // The number of forking legs that started, fixed once they all have: the
  // failures are counted against it, not against the shrinking list.
  uint32_t started_forks_ = 0;
  char* caller_id_ = nullptr;
  char* called_id_ = nullptr;
  char* call_id_ = nullptr;
};
