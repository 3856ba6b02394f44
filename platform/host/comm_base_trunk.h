// The host's base of a trunk: one line the host sees, with its events, its
// lock, its capability word and its media (the current audio stream, the
// payload sets and format, the bound peer and sublink).
//
// raise_event_async posts the event to the deferred-call thread, which
// delivers it through the virtual raise_event; the base's raise_event hands
// it to the host as one event line. check_reference tells whether a trunk
// handle names a trunk that still lives.
//
// Counting: the owner's reference is the first; every deferred call holds
// one more. release_reference deletes the trunk when it lets go of the last
// one, so a trunk whose owner let go waits for its pending calls.
//
// The operations of the host's trunk table are virtual here with the
// results of a trunk that provides none of them (269 for most).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "critical_watch.h"
#include "hal_async.h"
#include "hal_log.h"
#include "hal_result.h"
#include "host_object.h"
#include "host_profile.h"
#include "media_stream.h"
#include "payload_format.h"

class comm_base_service_t;
class sdp_media_description_t;

using HAL_EVENT = int32_t;
using HAL_TYPE = int32_t;

inline constexpr HAL_EVENT HAL_EVENT_DTMF = 7;
inline constexpr HAL_EVENT HAL_EVENT_FLASH = 10;
inline constexpr HAL_EVENT HAL_EVENT_INCOMING_REFUSED = 33;
inline constexpr HAL_EVENT HAL_EVENT_NO_VOICE = 34;
inline constexpr HAL_EVENT HAL_EVENT_OUTGOING_REJECTED = 100;
inline constexpr HAL_EVENT HAL_EVENT_DISCONNECTED = 101;
inline constexpr HAL_EVENT HAL_EVENT_CONNECTED = 102;
inline constexpr HAL_EVENT HAL_EVENT_INCOMING_CALL = 103;
inline constexpr HAL_EVENT HAL_EVENT_PROGRESS = 104;
inline constexpr HAL_EVENT HAL_EVENT_RINGING = 105;
inline constexpr HAL_EVENT HAL_EVENT_HOLD = 106;
inline constexpr HAL_EVENT HAL_EVENT_REFER = 107;
inline constexpr HAL_EVENT HAL_EVENT_MESSAGE = 108;
inline constexpr HAL_EVENT HAL_EVENT_TRYING = 109;


class comm_base_trunk_t : public object_base_t, public async_call_target_t, public media_stream_control_handler_t {
 public:
  // Deferred-call code of raise_event_async.
  static constexpr uint16_t ASYNC_RAISE_EVENT = 0xFF00;

  comm_base_trunk_t(comm_base_service_t* service, uint32_t trunk_id, HAL_TYPE type, const char16_t* name);
  ~comm_base_trunk_t() override;

  virtual void raise_event(HAL_EVENT event, const char16_t* text);
  bool raise_event_async(HAL_EVENT event, const char16_t* text);
  bool async_call(uint16_t code, uintptr_t param, void* data);
  // Lets go of one reference; the last one deletes the trunk.
  int32_t release_reference();

  const char16_t* async_get_name() override { return name_.c_str(); }
  // The base's codes; every handled call releases the posting's reference.
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;

  // Data a public channel bound to this trunk hands on; the base takes none.
  virtual bool process_data_rx(const char* text, uint32_t number, bool flag, const uint8_t* data, int32_t length);

  // name (kept when null) and the log the trunk writes to (the service's
  // when null).
  virtual HAL_RESULT start_trunk(const char16_t* name = nullptr, log_utf8_t* log = nullptr);
  virtual HAL_RESULT stop_trunk();
  // Withdraws the trunk from its service; later calls do nothing.
  virtual HAL_RESULT destroy_trunk();
  virtual HAL_RESULT dynamic_destroy() { return HAL_ERR_NOT_PROVIDED; }

  static bool check_reference(const comm_base_trunk_t* trunk);
  // The live trunk a host handle names, with a reference the caller lets go
  // of (release_reference); null when none lives there.
  static comm_base_trunk_t* check_reference(uintptr_t handle);

  // ---- the host's trunk table
  virtual HAL_RESULT get_caller_id(char16_t* buffer, size_t size);
  virtual HAL_RESULT get_dialed_number(char16_t* buffer, size_t size);
  virtual payload_format_t get_audio_format();
  virtual bool bind_peer(comm_base_trunk_t* peer, bool connect);
  virtual bool unbind_peer(comm_base_trunk_t* peer);
  virtual bool bind_sublink(comm_base_trunk_t* peer);
  virtual bool unbind_sublink(comm_base_trunk_t* peer);
  virtual bool reconnect_media_streams(comm_base_trunk_t*, bool) { return false; }
  virtual HAL_RESULT trunk_abort(bool) { return HAL_OK; }
  virtual HAL_RESULT trunk_flash(uint32_t) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT trunk_dial(const char16_t*, const char16_t*, bool) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT trunk_generate_signal(int) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT ip_trunk_make_call(const char16_t*, const char16_t*, const char16_t*, bool) {
    return HAL_ERR_NOT_PROVIDED;
  }
  virtual HAL_RESULT ip_trunk_get_ext_header(const char16_t*, char16_t* buffer, size_t size);
  virtual HAL_RESULT ip_trunk_send_dtmf(const char16_t*) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT ip_trunk_answer_call(bool) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT ip_trunk_answer_callex(const char16_t* const*, int, bool) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT ip_trunk_progress_call() { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT ip_trunk_progress_callex(const char16_t* const*, int) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT ip_trunk_backring_call() { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT ip_trunk_backring_callex(const char16_t* const*, int) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT ip_trunk_redirect_call(uint16_t, const char16_t*, int) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT ip_trunk_redirect_callex(uint16_t, const char16_t*, int, const char16_t* const*, int) {
    return HAL_ERR_NOT_PROVIDED;
  }
  virtual HAL_RESULT ip_trunk_hold(uint32_t) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT ip_trunk_refer_to(const char16_t*, const char16_t*) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT ip_trunk_disconnect_call() { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT ip_trunk_disconnect_callex(uint16_t, const char16_t*, const char16_t* const*, int) {
    return HAL_ERR_NOT_PROVIDED;
  }
  virtual HAL_RESULT ip_trunk_get_call_id(char16_t* buffer, size_t size);
  virtual uint32_t ip_trunk_get_trunk_state() { return 0; }
  virtual HAL_RESULT ip_trunk_reregister() { return HAL_ERR_NOT_PROVIDED; }
  virtual const char16_t* get_title(char16_t* buffer, size_t size);
  virtual HAL_RESULT fax_start_rx(const char16_t*) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT fax_start_tx(const char16_t* const*, int) { return HAL_ERR_NOT_PROVIDED; }
  virtual bool open_audio_stream() { return false; }
  virtual void close_audio_stream() {}
  virtual bool start_audio_stream() { return false; }
  virtual void stop_audio_stream(bool) {}
  virtual void enable_transcoding(bool on) { transcoding_.store(on, std::memory_order_relaxed); }
  virtual void terminator_connect() {}
  virtual void terminator_disconnect() {}
  // The trunk whose current audio stream carries this line's call, with a
  // reference the caller lets go of (release_reference): the stream lives as
  // long as that trunk does. Null when there is none.
  virtual comm_base_trunk_t* hold_audio_trunk();
  // Video between two bound trunks: from is the bound trunk that asks; a
  // trunk without video takes none. The descriptions are the caller's (the
  // callee copies what it keeps); the offer is a copy of its own.
  virtual bool start_video_session(comm_base_trunk_t*, const sdp_media_description_t*) { return false; }
  virtual void stop_video_session(comm_base_trunk_t*) {}
  virtual void video_session_accepted(comm_base_trunk_t*, const sdp_media_description_t*) {}
  virtual void video_session_rejected(comm_base_trunk_t*, int) {}
  virtual media_stream_t* get_video_stream() { return nullptr; }
  virtual std::unique_ptr<sdp_media_description_t> get_video_offer();

  // ---- signals and DTMF the host is told of
  void set_dtmf(const char16_t* digit);
  void synchro_signal_detected(bool notify);
  void synchro_signal_lost(bool notify);
  bool has_synchro() const { return synchro_.load(std::memory_order_acquire); }

  // ---- media_stream_control_handler_t: the base takes note of nothing
  void media_stream_ctrl_signal(media_stream_t*, int, uint32_t, const char*) override {}
  void media_stream_ctrl_stopped(media_stream_t*) override {}
  void media_stream_ctrl_error(media_stream_t*, int, const char*) override {}

  // ---- the base's fields
  comm_base_service_t* get_service() const { return service_; }
  uint32_t get_trunk_id() const { return trunk_id_; }
  HAL_TYPE get_type() const { return type_.load(std::memory_order_relaxed); }
  void set_type(HAL_TYPE type) { type_.store(type, std::memory_order_relaxed); }
  const char16_t* get_name() const { return name_.c_str(); }
  critical_watch_t& get_lock() { return lock_; }
  log_utf8_t& get_log() const;
  const char16_t* get_log_tag() const { return log_tag_; }
  uint32_t get_flags() const { return flags_.load(std::memory_order_acquire); }
  void set_flags(uint32_t set, uint32_t clear);
  bool get_fax_enabled() const { return fax_enabled_; }
  bool is_transcoding() const { return transcoding_.load(std::memory_order_relaxed); }
  const char16_t* get_last_dtmf() const { return last_dtmf_; }

  // Guarded by the trunk lock.
  media_stream_t* get_current_audio_stream() const { return audio_stream_; }
  void set_current_audio_stream(media_stream_t* stream) { audio_stream_ = stream; }
  payload_set_t& local_payload_set() { return local_payload_set_; }
  payload_set_t& negotiated_payload_set() { return negotiated_payload_set_; }
  payload_format_t& current_audio_format() { return audio_format_; }
  comm_base_trunk_t* get_peer() const { return peer_.load(std::memory_order_acquire); }
  comm_base_trunk_t* get_sublink() const { return sublink_.load(std::memory_order_acquire); }

 protected:
  log_utf8_t* log_ = nullptr;
  const char16_t* log_tag_ = u"trunk";
  uint8_t fax_enabled_ = 0;
  uint8_t fax_ecm_ = 0;
  uint32_t fax_timeout_ms_ = 0;

 private:
  comm_base_service_t* const service_;
  const uint32_t trunk_id_;
  std::atomic<HAL_TYPE> type_;
  std::u16string name_;
  mutable critical_watch_t lock_{"comm-trunk"};
  std::atomic<uint32_t> flags_{0};
  std::atomic<bool> transcoding_{false};
  std::atomic<bool> synchro_{false};
  std::atomic<bool> destroyed_{false};
  char16_t last_dtmf_[2] = {0, 0};
  media_stream_t* audio_stream_ = nullptr;
  payload_set_t local_payload_set_;
  payload_set_t negotiated_payload_set_;
  payload_format_t audio_format_;
  std::atomic<comm_base_trunk_t*> peer_{nullptr};
  std::atomic<comm_base_trunk_t*> sublink_{nullptr};
};
