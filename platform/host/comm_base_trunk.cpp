/*
 * Keeps the state of one line and gives the default answers for operations a derived trunk does
 * not provide. Each trunk enters a process-wide registry when built and leaves it when destroyed,
 * which is how a bare handle from the host can be checked before it is touched. Deferred calls
 * hold a reference from posting until async_handle_call ends, and whichever release brings the
 * count to zero deletes the trunk. Peer and sublink bindings are recorded under the trunk lock and
 * passed on to the audio stream when there is one.
 */
#include "comm_base_trunk.h"

#include <mutex>
#include <unordered_set>

#include "comm_base_service.h"
#include "hal_text.h"
#include "host_events.h"
#include "host_profile.h"
#include "sdp_media_description.h"

namespace {

struct live_trunks_t {
  std::mutex lock;
  std::unordered_set<const comm_base_trunk_t*> trunks;
};

live_trunks_t& live_trunks() {
  // Allocated once and never deleted, so a trunk destroyed while the process shuts down still
  // finds the registry and its mutex.
  static live_trunks_t* instance = new live_trunks_t;
  return *instance;
}

log_utf8_t& silent_log() {
  static log_utf8_t* log = new log_utf8_t;
  return *log;
}

void empty_text(char16_t* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = 0;
}

}  // namespace

comm_base_trunk_t::comm_base_trunk_t(comm_base_service_t* service, uint32_t trunk_id, HAL_TYPE type,
                                     const char16_t* name)
    : service_(service), trunk_id_(trunk_id), type_(type), name_(name != nullptr ? name : u"") {
  std::lock_guard<std::mutex> guard(live_trunks().lock);
  live_trunks().trunks.insert(this);
}

comm_base_trunk_t::~comm_base_trunk_t() {
  {
    // Leaves the registry before anything else here, so no new handle lookup can succeed while the
    // pending calls are cancelled. The inner scope lets go of the registry lock before cancel
    // runs.
    std::lock_guard<std::mutex> guard(live_trunks().lock);
    live_trunks().trunks.erase(this);
  }
  g_async_caller.cancel(this);
}

// The trunk's own log comes first, then the service's, then a shared fallback, so callers get a
// usable reference even without a service.
log_utf8_t& comm_base_trunk_t::get_log() const {
  if (log_ != nullptr) return *log_;
  if (service_ != nullptr) return service_->get_log();
  return silent_log();
}

void comm_base_trunk_t::set_flags(uint32_t set, uint32_t clear) {
  uint32_t flags = flags_.load(std::memory_order_acquire);
  // A failed exchange reloads flags, and the new word is computed again from what another thread
  // stored. Clear is applied before set, so a bit in both ends up set: flags 5, set 2, clear 4
  // gives 3.
  while (!flags_.compare_exchange_weak(flags, (flags & ~clear) | set, std::memory_order_acq_rel)) {
  }
}

void comm_base_trunk_t::raise_event(HAL_EVENT event, const char16_t* text) {
  host_emit_event_line("trunk-event trunk=" + std::to_string(trunk_id_) + " name=" +
                       host_event_value(hal_utf16_to_utf8(name_)) + " event=" + std::to_string(event) +
                       " text=" + host_event_value(text != nullptr ? hal_utf16_to_utf8(text) : std::string()));
  // The host receives a null text as null, while the event line above shows it as an empty value.
  host_trunk_event(this, static_cast<uint32_t>(event), text);
}

bool comm_base_trunk_t::raise_event_async(HAL_EVENT event, const char16_t* text) {
  // The caller's text may be gone when the handler runs, so a copy travels with the call. Once
  // queued it belongs to async_handle_call, which frees it; if queueing fails it is freed here.
  char16_t* copy = hal_wcsdup(text != nullptr ? text : u"");
  if (copy == nullptr) return false;
  // Going through uint32_t keeps a negative event from being sign-extended to pointer width; the
  // handler reverses the same casts.
  if (async_call(ASYNC_RAISE_EVENT, static_cast<uintptr_t>(static_cast<uint32_t>(event)), copy)) return true;
  hal_free_text(copy);
  return false;
}

bool comm_base_trunk_t::async_call(uint16_t code, uintptr_t param, void* data) {
  if (!obj_addref()) return false;
  if (g_async_caller.call(this, code, param, data)) return true;
  release_reference();
  return false;
}

int32_t comm_base_trunk_t::release_reference() {
  // The count is kept in a local because no member may be read after the delete. Callers must
  // likewise not touch the trunk once they have released their reference.
  const int32_t left = obj_release();
  if (left == 0) delete this;
  return left;
}

void comm_base_trunk_t::async_handle_call(uint16_t code, uintptr_t param, void* data) {
  if (code == ASYNC_RAISE_EVENT) {
    // An empty text stands for none.
    const char16_t* text = static_cast<const char16_t*>(data);
    raise_event(static_cast<HAL_EVENT>(static_cast<uint32_t>(param)), text != nullptr && text[0] != 0 ? text : nullptr);
    // The text dies here, so an override of raise_event that wants to keep it must copy it. Data
    // posted with other codes is not freed by the base.
    hal_free_text(data);
  }
  // Must stay the last step, as it may delete this trunk.
  release_reference();
}

bool comm_base_trunk_t::process_data_rx(const char*, uint32_t, bool, const uint8_t*, int32_t) { return false; }

HAL_RESULT comm_base_trunk_t::start_trunk(const char16_t* name, log_utf8_t* log) {
  critical_guard_t hold(lock_, "comm_base_trunk_t::start_trunk");
  if (name != nullptr) name_ = name;
  // Only the pointer is kept, so the log has to outlive its use by the trunk.
  if (log != nullptr) log_ = log;
  return HAL_OK;
}

HAL_RESULT comm_base_trunk_t::stop_trunk() { return HAL_OK; }

// Withdrawing does not let go of a reference; the owner still calls release_reference.
HAL_RESULT comm_base_trunk_t::destroy_trunk() {
  // Once only: a trunk that outlives its service (a deferred call held it)
  // does not reach back to it from its destructor.
  if (service_ != nullptr && !destroyed_.exchange(true, std::memory_order_acq_rel)) service_->remove_trunk(this);
  return HAL_OK;
}

// Compares the address only and takes no reference. To go on using the trunk, call the overload
// that takes a handle.
bool comm_base_trunk_t::check_reference(const comm_base_trunk_t* trunk) {
  std::lock_guard<std::mutex> guard(live_trunks().lock);
  return live_trunks().trunks.count(trunk) != 0;
}

comm_base_trunk_t* comm_base_trunk_t::check_reference(uintptr_t handle) {
  // The handle is only compared until it is known to be live.
  auto* trunk = reinterpret_cast<comm_base_trunk_t*>(handle);
  std::lock_guard<std::mutex> guard(live_trunks().lock);
  if (handle == 0 || live_trunks().trunks.count(trunk) == 0) return nullptr;
  // Still under the registry lock: a destructor on another thread has to wait for that lock to
  // erase its entry, so the object is there while the reference is taken.
  return trunk->obj_addref() ? trunk : nullptr;
}

comm_base_trunk_t* comm_base_trunk_t::hold_audio_trunk() { return obj_addref() ? this : nullptr; }

HAL_RESULT comm_base_trunk_t::get_caller_id(char16_t* buffer, size_t size) {
  empty_text(buffer, size);
  return HAL_OK;
}

HAL_RESULT comm_base_trunk_t::get_dialed_number(char16_t* buffer, size_t size) {
  empty_text(buffer, size);
  return HAL_OK;
}

HAL_RESULT comm_base_trunk_t::ip_trunk_get_ext_header(const char16_t*, char16_t* buffer, size_t size) {
  // The buffer is cleared even though the call reports failure, so a caller that ignores the
  // result reads an empty text and not old contents.
  empty_text(buffer, size);
  return HAL_ERR_NOT_PROVIDED;
}

HAL_RESULT comm_base_trunk_t::ip_trunk_get_call_id(char16_t* buffer, size_t size) {
  empty_text(buffer, size);
  return HAL_OK;
}

const char16_t* comm_base_trunk_t::get_title(char16_t* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  const size_t length = name_.size() < size - 1 ? name_.size() : size - 1;
  name_.copy(buffer, length);
  buffer[length] = 0;
  return buffer;
}

payload_format_t comm_base_trunk_t::get_audio_format() {
  critical_guard_t hold(lock_, "comm_base_trunk_t::get_audio_format");
  return audio_format_;
}

// Records one direction only: the peer's own binding is unchanged. The result is true even when
// connect is false or a stream is missing, since the peer is recorded all the same.
bool comm_base_trunk_t::bind_peer(comm_base_trunk_t* peer, bool connect) {
  if (peer == nullptr || peer == this) return false;
  critical_guard_t hold(lock_, "comm_base_trunk_t::bind_peer");
  peer_.store(peer, std::memory_order_release);
  // Connected: what this line takes in goes out on the peer's stream.
  if (connect && audio_stream_ != nullptr) {
    media_stream_t* other = peer->get_current_audio_stream();
    if (other != nullptr) audio_stream_->bind_peer(other);
  }
  return true;
}

bool comm_base_trunk_t::unbind_peer(comm_base_trunk_t* peer) {
  critical_guard_t hold(lock_, "comm_base_trunk_t::unbind_peer");
  comm_base_trunk_t* bound = peer_.load(std::memory_order_acquire);
  // Null means whichever peer is bound. With A bound, unbind_peer(B) returns false and leaves A in
  // place, while unbind_peer(nullptr) drops A.
  if (bound == nullptr || (peer != nullptr && peer != bound)) return false;
  if (audio_stream_ != nullptr) audio_stream_->unbind_peer();
  peer_.store(nullptr, std::memory_order_release);
  return true;
}

std::unique_ptr<sdp_media_description_t> comm_base_trunk_t::get_video_offer() { return nullptr; }

bool comm_base_trunk_t::bind_sublink(comm_base_trunk_t* peer) {
  if (peer == nullptr || peer == this) return false;
  critical_guard_t hold(lock_, "comm_base_trunk_t::bind_sublink");
  sublink_.store(peer, std::memory_order_release);
  if (audio_stream_ != nullptr && peer->get_current_audio_stream() != nullptr)
    audio_stream_->bind_sublink(peer->get_current_audio_stream());
  return true;
}

bool comm_base_trunk_t::unbind_sublink(comm_base_trunk_t* peer) {
  critical_guard_t hold(lock_, "comm_base_trunk_t::unbind_sublink");
  comm_base_trunk_t* bound = sublink_.load(std::memory_order_acquire);
  if (bound == nullptr || (peer != nullptr && peer != bound)) return false;
  // Binding a null stream is how the sublink is taken off the audio stream.
  if (audio_stream_ != nullptr) audio_stream_->bind_sublink(nullptr);
  sublink_.store(nullptr, std::memory_order_release);
  return true;
}

void comm_base_trunk_t::set_dtmf(const char16_t* digit) {
  critical_guard_t hold(lock_, "comm_base_trunk_t::set_dtmf");
  // Keeps the first character only, so "12" is stored as "1"; null or an empty text clears it. The
  // second element stays zero and ends the string.
  last_dtmf_[0] = digit != nullptr ? digit[0] : 0;
}

// The base records the state for has_synchro and raises no event.
void comm_base_trunk_t::synchro_signal_detected(bool) { synchro_.store(true, std::memory_order_release); }

void comm_base_trunk_t::synchro_signal_lost(bool) { synchro_.store(false, std::memory_order_release); }
