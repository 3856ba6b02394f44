// The trunk: the host's operations forwarded to the main leg, the legs'
// outcomes raised as host events, the deferred codes.
#include "trunks/sip_trunk.h"

#include <cstdio>
#include <string>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_exception.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "service/sip_server.h"
#include "sip_call_session.h"
#include "sip_text.h"
#include "sdp_media_description.h"
#include "trunks/sip_trunk_leg.h"

namespace {

// Serves the constructor's initializer list, where the base class needs its service before any
// member is set, so it works from its argument alone. A missing account or a missing gate gives
// null, which the constructor passes on to the base.
comm_base_service_t* service_of(sip_account_t* account) {
  if (account == nullptr || account->get_gate() == nullptr) return nullptr;
  return account->get_gate()->get_server();
}

const char16_t* true_false(bool on) { return on ? u"true" : u"false"; }

// The reason as the host's event text: none when absent or empty, an empty
// text when it is longer than an event text holds.
std::u16string event_text(const char* reason, bool* present) {
  *present = reason != nullptr && reason[0] != '\0';
  // Callers tell two cases apart by the flag: false makes them raise the event with a null text,
  // while a reason that is too long keeps it true and reaches the host as an empty string.
  if (!*present) return std::u16string();
  std::u16string text = hal_utf8_to_utf16(reason);
  // The length counts UTF-16 units after the conversion, not the bytes of the reason. A text of
  // exactly EVENT_TEXT_MAX units is kept; one unit more and the whole text goes, so the host does
  // not get a cut one.
  if (text.size() > sip_trunk_t::EVENT_TEXT_MAX) text.clear();
  return text;
}

}  // namespace

// Both macros name get_log() and get_log_tag() unqualified, so they work in member functions and
// not in the free helpers above. In the format texts %s takes a UTF-16 argument and %S a narrow
// one; mixing them up would misread the pointer.
#define TRUNK_LOG(...) HAL_LOG_IF(HAL_TRACE_GENERAL, get_log().log(get_log_tag(), __VA_ARGS__))
#define TRUNK_EVENT(...) HAL_LOG_IF(HAL_TRACE_EVENT, get_log().log_event(get_log_tag(), __VA_ARGS__))

// A new trunk has no leg. The account may be null, in which case the service is null too and fax
// stays disabled.
sip_trunk_t::sip_trunk_t(sip_account_t* account, uint32_t id, const char16_t* name)
    : comm_base_trunk_t(service_of(account), id, DEFAULT_TYPE, name),
      account_(account),
      null_stream_(get_log()) {
  log_tag_ = u"sip-trunk";
  set_flags(FLAGS_SET, FLAGS_CLEAR);
  fax_enabled_ = account_ != nullptr && account_->get_fax_enable() ? 1 : 0;
  // The null stream is the current stream whenever no leg has opened one. close_audio_stream
  // returns to it as well, so the current stream does not point into a leg that has gone.
  set_current_audio_stream(&null_stream_);
  null_stream_.set_control_handler(this, "audio-null");
}

// The trunk owns one object reference on the main leg and one on each listed fork, and gives them
// back here whatever their call counts are. The base is torn down first, while the legs and the
// null stream still exist.
sip_trunk_t::~sip_trunk_t() {
  comm_base_trunk_t::destroy_trunk();
  if (main_session_ != nullptr) main_session_->release_reference();
  for (int32_t i = 0; i < forking_sessions_.count; ++i) forking_sessions_.data[i]->release_reference();
  forking_sessions_.set_size(0);
  hal_free_text(caller_id_);
  hal_free_text(called_id_);
  hal_free_text(call_id_);
  null_stream_.close();
}

// Takes no lock itself, so the caller must hold the trunk's lock while the list is walked. The leg
// is compared by address and not dereferenced.
bool sip_trunk_t::is_fork(const sip_call_session_t* leg) const {
  for (int32_t i = 0; i < forking_sessions_.count; ++i)
    if (forking_sessions_.data[i] == leg) return true;
  return false;
}

// The answer is a snapshot: once the lock is released, the first 2xx or a disconnect may end the
// forking.
bool sip_trunk_t::is_forking() {
  critical_guard_t hold(get_lock(), "sip_trunk_t::is_forking");
  return forking_ != 0;
}

// Used for log texts. A leg that is not the main one counts as canceled as soon as forking_ is
// down, whether or not it is still listed. Call it with the lock held.
const char16_t* sip_trunk_t::leg_kind(const sip_call_session_t* leg) const {
  if (leg == main_session_) return u"main";
  return forking_ != 0 ? u"forking" : u"canceled";
}

// Lets a caller use the main leg after the lock has been released. A non-null result carries an
// object reference that the caller must give back with release_reference. Null means that there is
// no main leg or that it refused the reference.
sip_call_session_t* sip_trunk_t::hold_main_session() {
  critical_guard_t hold(get_lock(), "sip_trunk_t::hold_main_session");
  if (main_session_ == nullptr || !main_session_->obj_addref()) return nullptr;
  return main_session_;
}

// ------------------------------------------------------------ the host's table

// Forward: the same operation on the main leg under the trunk's lock, or the
// result of a trunk without one.
#define FORWARD(label, none, call)                         \
  do {                                                     \
    critical_guard_t hold(get_lock(), "sip_trunk_t::" label); \
    if (main_session_ == nullptr) return none;             \
    return main_session_->call;                            \
  } while (0)

HAL_RESULT sip_trunk_t::start_trunk(const char16_t* name, log_utf8_t* log) {
  return comm_base_trunk_t::start_trunk(name, log);
}

// The base is stopped before the leg, and its result is the one returned; the leg's own result is
// not reported.
HAL_RESULT sip_trunk_t::stop_trunk() {
  critical_guard_t hold(get_lock(), "sip_trunk_t::stop_trunk");
  const HAL_RESULT result = comm_base_trunk_t::stop_trunk();
  if (main_session_ != nullptr) main_session_->stop_trunk();
  return result;
}

// No member is used after the account's call, so this method does not depend on the trunk
// outliving it. Without an account nothing happens and the result is still HAL_OK.
HAL_RESULT sip_trunk_t::dynamic_destroy() {
  if (account_ != nullptr) account_->destroy_dynamic_trunk(this);
  return HAL_OK;
}

// The buffer is emptied first, so a null text, a failed conversion or a text that is too long all
// leave an empty string, and the result is HAL_OK each time. The parameter what is a format text
// with one %S for the narrow text.
HAL_RESULT sip_trunk_t::copy_text_out(const char* text, char16_t* buffer, size_t size, const char16_t* what) {
  if (buffer == nullptr || size == 0) return HAL_OK;
  buffer[0] = 0;
  // The callers in this class already hold this lock, so it has to be one that the same thread can
  // enter again. Many other paths here nest it in the same way.
  critical_guard_t hold(get_lock(), "sip_trunk_t::copy_text_out");
  if (text != nullptr) {
    // A text that does not fit with its terminator gives the empty text.
    const int needed = hal_mbcstowcs(nullptr, 0, text);
    // The needed length leaves out the terminator, hence the strict comparison: "1001" needs 4, so
    // a buffer of 5 receives it and a buffer of 4 stays empty. A negative length means that the
    // text cannot be converted.
    if (needed >= 0 && static_cast<size_t>(needed) < size) hal_mbcstowcs(buffer, static_cast<int>(size), text);
  }
  TRUNK_LOG(what, text != nullptr ? text : "");
  return HAL_OK;
}

HAL_RESULT sip_trunk_t::get_caller_id(char16_t* buffer, size_t size) {
  // The lock must be held before the field is read as an argument, not just inside copy_text_out:
  // set_caller_id frees the old text, and a pointer fetched without the lock could be stale by the
  // time it is copied.
  critical_guard_t hold(get_lock(), "sip_trunk_t::get_caller_id");
  return copy_text_out(caller_id_, buffer, size, u"get caller id returns %S");
}

HAL_RESULT sip_trunk_t::get_dialed_number(char16_t* buffer, size_t size) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::get_dialed_number");
  return copy_text_out(called_id_, buffer, size, u"get dialed number returns %S");
}

HAL_RESULT sip_trunk_t::ip_trunk_get_call_id(char16_t* buffer, size_t size) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::ip_trunk_get_call_id");
  return copy_text_out(call_id_, buffer, size, u"get call id returns %S");
}

// The leg is asked outside the trunk's lock, kept alive by the reference from hold_main_session.
// Without a leg the base's format is the answer.
payload_format_t sip_trunk_t::get_audio_format() {
  sip_call_session_t* leg = hold_main_session();
  if (leg == nullptr) return comm_base_trunk_t::get_audio_format();
  payload_format_t format = leg->get_audio_format();
  leg->release_reference();
  return format;
}

bool sip_trunk_t::bind_peer(comm_base_trunk_t* peer, bool connect) {
  TRUNK_LOG(u"bind peer %s connect:%s", peer != nullptr ? peer->get_name() : u"(null)", true_false(connect));
  // Creates the main leg, or adds one call reference to the existing one. Each bind therefore
  // needs its unbind, which drops one again; a missing unbind would keep the leg alive.
  create_main_call_session();
  return comm_base_trunk_t::bind_peer(peer, connect);
}

bool sip_trunk_t::unbind_peer(comm_base_trunk_t* peer) {
  TRUNK_LOG(u"unbind peer %s", peer != nullptr ? peer->get_name() : u"(null)");
  const bool result = comm_base_trunk_t::unbind_peer(peer);
  sip_call_session_t* leg;
  {
    critical_guard_t hold(get_lock(), "sip_trunk_t::unbind_peer");
    leg = main_session_;
  }
  // Gives back the call reference counted by bind_peer. The leg itself goes when the last one is
  // released, so a trunk that is still bound elsewhere keeps its call. A null leg is ignored.
  async_destroy_call_session(leg);
  return result;
}

bool sip_trunk_t::bind_sublink(comm_base_trunk_t* peer) {
  TRUNK_LOG(u"bind sublink %s", peer != nullptr ? peer->get_name() : u"(null)");
  // A sublink counts as a user of the main leg just as a peer does, and unbind_sublink gives the
  // count back.
  create_main_call_session();
  return comm_base_trunk_t::bind_sublink(peer);
}

bool sip_trunk_t::unbind_sublink(comm_base_trunk_t* peer) {
  const bool result = comm_base_trunk_t::unbind_sublink(peer);
  sip_call_session_t* leg;
  {
    critical_guard_t hold(get_lock(), "sip_trunk_t::unbind_sublink");
    leg = main_session_;
  }
  async_destroy_call_session(leg);
  return result;
}

bool sip_trunk_t::reconnect_media_streams(comm_base_trunk_t* peer, bool on) {
  FORWARD("reconnect_media_streams", false, reconnect_media_streams(peer, on));
}

// Aborting a trunk without a main leg is a success, since there is nothing to abort; the
// signalling operations below report HAL_ERR_NOT_PROVIDED in that case.
HAL_RESULT sip_trunk_t::trunk_abort(bool on) {
  TRUNK_LOG(u"abort(%s)...", true_false(on));
  FORWARD("trunk_abort", HAL_OK, trunk_abort(on));
}

HAL_RESULT sip_trunk_t::trunk_flash(uint32_t value) {
  TRUNK_LOG(u"flash(%d)...", static_cast<int>(value));
  FORWARD("trunk_flash", HAL_ERR_NOT_PROVIDED, trunk_flash(value));
}

HAL_RESULT sip_trunk_t::trunk_dial(const char16_t* number, const char16_t* caller_id, bool flag) {
  TRUNK_LOG(u"dial(%s, %s, %s)...", number != nullptr ? number : u"", caller_id != nullptr ? caller_id : u"",
            true_false(flag));
  // A plain dial is the same call as ip_trunk_make_call with no caller name.
  return ip_trunk_make_call(number, caller_id, nullptr, false);
}

HAL_RESULT sip_trunk_t::trunk_generate_signal(int signal) {
  FORWARD("trunk_generate_signal", HAL_ERR_NOT_PROVIDED, trunk_generate_signal(signal));
}

HAL_RESULT sip_trunk_t::ip_trunk_make_call(const char16_t* number, const char16_t* caller_id,
                                           const char16_t* caller_name, bool) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::ip_trunk_make_call");
  return prepare_call(number, caller_id, caller_name, nullptr, 0);
}

HAL_RESULT sip_trunk_t::ip_trunk_get_ext_header(const char16_t* name, char16_t* buffer, size_t size) {
  // Emptied before forwarding because FORWARD returns at once when there is no main leg, and the
  // host would otherwise read whatever the buffer held.
  if (buffer != nullptr && size > 0) buffer[0] = 0;
  FORWARD("ip_trunk_get_ext_header", HAL_ERR_NOT_PROVIDED, ip_trunk_get_ext_header(name, buffer, size));
}

HAL_RESULT sip_trunk_t::ip_trunk_send_dtmf(const char16_t* digit) {
  FORWARD("ip_trunk_send_dtmf", HAL_ERR_NOT_PROVIDED, ip_trunk_send_dtmf(digit));
}

HAL_RESULT sip_trunk_t::ip_trunk_answer_call(bool flag) {
  FORWARD("ip_trunk_answer_call", HAL_ERR_NOT_PROVIDED, ip_trunk_answer_call(flag));
}

HAL_RESULT sip_trunk_t::ip_trunk_answer_callex(const char16_t* const* headers, int count, bool flag) {
  FORWARD("ip_trunk_answer_callex", HAL_ERR_NOT_PROVIDED, ip_trunk_answer_callex(headers, count, flag));
}

HAL_RESULT sip_trunk_t::ip_trunk_progress_call() {
  FORWARD("ip_trunk_progress_call", HAL_ERR_NOT_PROVIDED, ip_trunk_progress_call());
}

HAL_RESULT sip_trunk_t::ip_trunk_progress_callex(const char16_t* const* headers, int count) {
  FORWARD("ip_trunk_progress_callex", HAL_ERR_NOT_PROVIDED, ip_trunk_progress_callex(headers, count));
}

HAL_RESULT sip_trunk_t::ip_trunk_backring_call() {
  FORWARD("ip_trunk_backring_call", HAL_ERR_NOT_PROVIDED, ip_trunk_backring_call());
}

HAL_RESULT sip_trunk_t::ip_trunk_backring_callex(const char16_t* const* headers, int count) {
  FORWARD("ip_trunk_backring_callex", HAL_ERR_NOT_PROVIDED, ip_trunk_backring_callex(headers, count));
}

HAL_RESULT sip_trunk_t::ip_trunk_redirect_call(uint16_t code, const char16_t* target, int expires) {
  FORWARD("ip_trunk_redirect_call", HAL_ERR_NOT_PROVIDED, ip_trunk_redirect_call(code, target, expires));
}

HAL_RESULT sip_trunk_t::ip_trunk_redirect_callex(uint16_t code, const char16_t* target, int expires,
                                                 const char16_t* const* headers, int count) {
  FORWARD("ip_trunk_redirect_callex", HAL_ERR_NOT_PROVIDED,
          ip_trunk_redirect_callex(code, target, expires, headers, count));
}

HAL_RESULT sip_trunk_t::ip_trunk_hold(uint32_t value) {
  FORWARD("ip_trunk_hold", HAL_ERR_NOT_PROVIDED, ip_trunk_hold(value));
}

HAL_RESULT sip_trunk_t::ip_trunk_refer_to(const char16_t* target, const char16_t* text) {
  FORWARD("ip_trunk_refer_to", HAL_ERR_NOT_PROVIDED, ip_trunk_refer_to(target, text));
}

// Ends the forks first and the main leg last, all under one hold of the lock. The result is that
// of the last leg ended, so the main leg's wins when there is one, and HAL_ERR_NOT_PROVIDED
// remains when there was no leg at all.
HAL_RESULT sip_trunk_t::ip_trunk_disconnect_call() {
  TRUNK_LOG(u"ip trunk disconnect call...");
  HAL_RESULT result = HAL_ERR_NOT_PROVIDED;
  critical_guard_t hold(get_lock(), "sip_trunk_t::ip_trunk_disconnect_call");
  TRUNK_LOG(u"ip trunk disconnect call : check forking");
  if (forking_ != 0) {
    // From the last to the first: each is taken out of the list as it goes.
    for (int32_t i = forking_sessions_.count - 1; i >= 0; --i) {
      // Ending a leg can shorten the list by more than the leg itself, so the index is checked
      // anew. With three forks, if ending index 2 leaves a single entry, index 1 is skipped and
      // index 0 is still handled.
      if (i >= forking_sessions_.count) continue;
      sip_call_session_t* leg = forking_sessions_.data[i];
      result = leg->ip_trunk_disconnect_call();
      async_destroy_call_session(leg);
    }
    forking_sessions_.set_size(0);
    forking_ = 0;
  }
  // Unlike a fork, the main leg loses just one call reference here. With two counted, for instance
  // from a bind and a call, it is disconnected but stays as the main leg until the other is
  // released.
  if (sip_call_session_t* leg = main_session_) {
    result = leg->ip_trunk_disconnect_call();
    async_destroy_call_session(leg);
  }
  TRUNK_LOG(u"ip trunk disconnected");
  return result;
}

// Same order and same result rule as ip_trunk_disconnect_call; the code, reason and headers go
// unchanged to every leg.
HAL_RESULT sip_trunk_t::ip_trunk_disconnect_callex(uint16_t code, const char16_t* reason,
                                                   const char16_t* const* headers, int count) {
  TRUNK_LOG(u"ip trunk disconnect call ex...");
  HAL_RESULT result = HAL_ERR_NOT_PROVIDED;
  critical_guard_t hold(get_lock(), "sip_trunk_t::ip_trunk_disconnect_callex");
  TRUNK_LOG(u"ip trunk disconnect call ex : check forking");
  if (forking_ != 0) {
    for (int32_t i = forking_sessions_.count - 1; i >= 0; --i) {
      if (i >= forking_sessions_.count) continue;
      sip_call_session_t* leg = forking_sessions_.data[i];
      result = leg->ip_trunk_disconnect_callex(code, reason, headers, count);
      async_destroy_call_session(leg);
    }
    forking_sessions_.set_size(0);
    forking_ = 0;
  }
  if (sip_call_session_t* leg = main_session_) {
    result = leg->ip_trunk_disconnect_callex(code, reason, headers, count);
    async_destroy_call_session(leg);
  }
  TRUNK_LOG(u"ip trunk disconnected ex");
  return result;
}

uint32_t sip_trunk_t::ip_trunk_get_trunk_state() {
  critical_guard_t hold(get_lock(), "sip_trunk_t::ip_trunk_get_trunk_state");
  // While forks are running no leg stands for the call yet, so the trunk answers for them all with
  // a fixed state. Otherwise the main leg's state counts, or 0 without one.
  if (forking_ != 0) return 1;
  return main_session_ != nullptr ? main_session_->ip_trunk_get_trunk_state() : 0;
}

// Registration belongs to the account, not to a leg, so this works without a call. HAL_OK says
// nothing about the outcome.
HAL_RESULT sip_trunk_t::ip_trunk_reregister() {
  if (account_ != nullptr) account_->reregister();
  return HAL_OK;
}

const char16_t* sip_trunk_t::get_title(char16_t* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  critical_guard_t hold(get_lock(), "sip_trunk_t::get_title");
  const std::u16string title = hal_format(u"SIP Trunk #%d", static_cast<int>(get_trunk_id()));
  // A title that is too long is cut, not dropped as in copy_text_out. For trunk 12 the title is
  // "SIP Trunk #12", 13 units; a buffer of 8 receives the first 7, "SIP Tru", and the terminator.
  // The size is at least 1 here, so the subtraction cannot wrap.
  const size_t length = title.size() < size - 1 ? title.size() : size - 1;
  title.copy(buffer, length);
  buffer[length] = 0;
  return buffer;
}

void sip_trunk_t::raise_event(HAL_EVENT event, const char16_t* text) {
  bool forking;
  {
    // The lock covers the reading of the flag. A caller that already holds it, such as
    // raise_disconnected_event, still holds it during the base's call.
    critical_guard_t hold(get_lock(), "sip_trunk_t::raise_event");
    forking = forking_ != 0;
  }
  // As long as several legs may still win, the progress of one is not the progress of the call.
  // The host is told that it rings, and the text of that one leg is dropped.
  if (forking && event == HAL_EVENT_PROGRESS) {
    comm_base_trunk_t::raise_event(HAL_EVENT_RINGING, nullptr);
    return;
  }
  comm_base_trunk_t::raise_event(event, text);
}

HAL_RESULT sip_trunk_t::fax_start_rx(const char16_t* file) {
  // Read from the account at every start, and before the base starts the fax, so a changed setting
  // applies from the next fax on. Without an account the present value stays.
  if (account_ != nullptr) fax_timeout_ms_ = account_->get_fax_timeout_ms();
  return comm_base_trunk_t::fax_start_rx(file);
}

HAL_RESULT sip_trunk_t::fax_start_tx(const char16_t* const* files, int count) {
  if (account_ != nullptr) {
    fax_ecm_ = account_->get_fax_ecm() ? 1 : 0;
    fax_timeout_ms_ = account_->get_fax_timeout_ms();
  }
  return comm_base_trunk_t::fax_start_tx(files, count);
}

// Without a main leg this succeeds on the null stream. With one, the leg's stream becomes current
// only after it has opened; on failure the previous current stream stays in place.
bool sip_trunk_t::open_audio_stream() {
  critical_guard_t hold(get_lock(), "sip_trunk_t::open_audio_stream");
  TRUNK_LOG(u"open audio stream call:%p...", static_cast<void*>(main_session_));
  if (main_session_ == nullptr) {
    set_current_audio_stream(&null_stream_);
    TRUNK_LOG(u"audio stream refered to audio-null");
    return true;
  }
  const bool result = main_session_->open_audio_stream();
  if (result) set_current_audio_stream(main_session_->get_current_audio_stream());
  TRUNK_LOG(u"audio stream '%S' opened", audio_stream_name());
  return result;
}

void sip_trunk_t::close_audio_stream() {
  critical_guard_t hold(get_lock(), "sip_trunk_t::close_audio_stream");
  TRUNK_LOG(u"close audio stream %S", audio_stream_name());
  if (main_session_ != nullptr) {
    main_session_->close_audio_stream();
    // The current stream belongs to the leg, which may be destroyed right after this call, as in
    // async_destroy_call_session. Going back to the null stream keeps the pointer valid.
    set_current_audio_stream(&null_stream_);
  }
}

const char* sip_trunk_t::audio_stream_name() const {
  media_stream_t* stream = get_current_audio_stream();
  return stream != nullptr ? stream->get_name().c_str() : "(null)";
}

bool sip_trunk_t::start_audio_stream() {
  critical_guard_t hold(get_lock(), "sip_trunk_t::start_audio_stream");
  TRUNK_LOG(u"start audio stream %S", audio_stream_name());
  // A trunk without a leg cannot start its audio, even though opening the null stream counted as a
  // success.
  return main_session_ != nullptr ? main_session_->start_audio_stream() : false;
}

void sip_trunk_t::stop_audio_stream(bool on) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::stop_audio_stream");
  TRUNK_LOG(u"stop audio stream %S", audio_stream_name());
  if (main_session_ != nullptr) main_session_->stop_audio_stream(on);
}

void sip_trunk_t::enable_transcoding(bool on) {
  sip_call_session_t* leg = hold_main_session();
  if (leg == nullptr) return;
  leg->enable_transcoding(on);
  leg->release_reference();
}

void sip_trunk_t::terminator_connect() {
  critical_guard_t hold(get_lock(), "sip_trunk_t::terminator_connect");
  if (main_session_ != nullptr) main_session_->terminator_connect();
}

void sip_trunk_t::terminator_disconnect() {
  critical_guard_t hold(get_lock(), "sip_trunk_t::terminator_disconnect");
  if (main_session_ != nullptr) main_session_->terminator_disconnect();
}

// The reference taken by hold_main_session passes to the caller, who must release it; the result
// may be null.
comm_base_trunk_t* sip_trunk_t::hold_audio_trunk() { return hold_main_session(); }

bool sip_trunk_t::start_video_session(comm_base_trunk_t* from, const sdp_media_description_t* video) {
  FORWARD("start_video_session", false, start_video_session(from, video));
}

void sip_trunk_t::stop_video_session(comm_base_trunk_t* from) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::stop_video_session");
  if (main_session_ == nullptr) return;
  // A request made in the trunk's own name is turned into one in the main leg's name, because the
  // leg does the video work for the trunk. Other trunks are passed on as they are.
  main_session_->stop_video_session(from == this ? main_session_ : from);
}

void sip_trunk_t::video_session_accepted(comm_base_trunk_t* from, const sdp_media_description_t* video) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::video_session_accepted");
  if (main_session_ != nullptr) main_session_->video_session_accepted(from, video);
}

void sip_trunk_t::video_session_rejected(comm_base_trunk_t* from, int code) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::video_session_rejected");
  if (main_session_ != nullptr) main_session_->video_session_rejected(from, code);
}

media_stream_t* sip_trunk_t::get_video_stream() { FORWARD("get_video_stream", nullptr, get_video_stream()); }

std::unique_ptr<sdp_media_description_t> sip_trunk_t::get_video_offer() {
  FORWARD("get_video_offer", nullptr, get_video_offer());
}

void sip_trunk_t::media_stream_ctrl_signal(media_stream_t* stream, int kind, uint32_t value, const char* text) {
  comm_base_trunk_t::media_stream_ctrl_signal(stream, kind, value, text);
}

// ------------------------------------------------------------ deferred calls

void sip_trunk_t::async_handle_call(uint16_t code, uintptr_t param, void* data) {
  // Each code defines what data is and who frees it: a leg with or without a reference, or a
  // record made for this one call. A new code must settle that ownership here, on the path where
  // data is null too.
  switch (code) {
    case ASYNC_NO_VOICE:
      async_process_trunk_no_voice(static_cast<uint32_t>(param));
      break;
    case ASYNC_CALL_SESSION:
      if (param == CALL_SESSION_DESTROY) {
        // No object reference is given back here, in contrast to the 200 OK case below: what
        // async_destroy_call_session releases is the trunk's own hold on the leg.
        async_destroy_call_session(static_cast<sip_call_session_t*>(data));
      } else if (param == CALL_SESSION_200OK) {
        auto* leg = static_cast<sip_call_session_t*>(data);
        async_process_200Ok_event(leg);
        if (leg != nullptr) leg->release_reference();
      } else if (param == CALL_SESSION_CONNECTED) {
        auto* record = static_cast<connected_record_t*>(data);
        if (record != nullptr) {
          // The record is read first, then the leg's reference and the record are given up,
          // mirroring what raise_connected_event took when it posted them.
          async_process_fork_connected(*record);
          record->leg->release_reference();
          delete record;
        }
      }
      break;
    case ASYNC_CHECK_LOST_CONTACT: {
      auto* record = static_cast<sip_trunk_loss_record_t*>(data);
      if (record != nullptr) check_lost_contact(*record);
      delete record;
      break;
    }
    default:
      // The base deals with its own codes completely, so this path returns before the release at
      // the end; falling through would release the trunk once too often.
      comm_base_trunk_t::async_handle_call(code, param, data);
      return;
  }
  // Gives back the trunk reference that goes with a deferred call. It has to be the last step,
  // since it may be the final reference and no member may be touched afterwards.
  release_reference();
}

// Silence is reported for a connected call only. The event text is in whole seconds, rounded down:
// 12500 gives "12" and 999 gives "0".
void sip_trunk_t::async_process_trunk_no_voice(uint32_t milliseconds) {
  sip_call_session_t* leg = hold_main_session();
  if (leg == nullptr) return;
  const bool connected = leg->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_CONNECTED;
  leg->release_reference();
  if (connected) raise_event(HAL_EVENT_NO_VOICE, hal_format(u"%u", milliseconds / 1000u).c_str());
}

void sip_trunk_t::async_process_200Ok_event(sip_call_session_t* leg) {
  // Only a forking call has a winner to settle; a later 2xx finds it settled.
  critical_guard_t hold(get_lock(), "sip_trunk_t::async_process_200Ok_event");
  if (forking_ == 0 || leg == nullptr) return;
  int32_t at = -1;
  for (int32_t i = 0; i < forking_sessions_.count; ++i)
    if (forking_sessions_.data[i] == leg) at = i;
  // A leg that is not one of the call's settles nothing: cancelling the
  // others would end the call without a word to the host.
  if (at < 0) return;
  // The winner leaves the list before the loop below, which would otherwise cancel it. The list's
  // object reference moves along to main_session_, so none is added or released.
  forking_sessions_.remove(at);
  main_session_ = leg;
  // A forking leg carries one call reference more than a main leg; as the
  // main leg it is counted as one, so that the end of its call destroys it.
  leg->release_call_ref();
  TRUNK_LOG(u"forking sip call session %p answered first", static_cast<void*>(leg));
  for (int32_t i = forking_sessions_.count - 1; i >= 0; --i) {
    if (i >= forking_sessions_.count) continue;
    sip_call_session_t* loser = forking_sessions_.data[i];
    // Cancelled before it is destroyed, because async_destroy_call_session may release the last
    // reference to the leg.
    loser->cancel_call();
    async_destroy_call_session(loser);
  }
  forking_sessions_.set_size(0);
  // From here on a loser is neither listed nor the main leg, so its late connected, rejected or
  // disconnected events are dropped and the host sees one call.
  forking_ = 0;
}

// Ends the call if its peer is the one that was lost, then, for a record with last set, tells the
// leg and the host that the signal has gone.
void sip_trunk_t::check_lost_contact(const sip_trunk_loss_record_t& record) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::check_lost_contact");
  if (main_session_ != nullptr) {
    TRUNK_LOG(u"check lost contact %S:%u", net_t::address_string(in_addr{record.address}).c_str(),
              static_cast<unsigned>(record.port));
    const sip_profile_t& peer = main_session_->get_profile();
    // A profile without a port means the default SIP port, so a peer stored with port 0 matches a
    // record that says 5060.
    const uint16_t port = peer.port != 0 ? peer.port : 5060;
    TRUNK_LOG(u"check lost contact : check current call : %S:%u", net_t::address_string(in_addr{peer.address}).c_str(),
              static_cast<unsigned>(port));
    // Both parts must match: two peers can share an address and differ in the port, and the loss
    // of one must not end a call with the other.
    if (peer.address == record.address && port == record.port) {
      TRUNK_LOG(u"disconnecting by sync lost!");
      ip_trunk_disconnect_call();
    }
  }
  if (record.last != 0) {
    critical_guard_t again(get_lock(), "sip_trunk_t::process_sync_lost");
    // The main leg is tested again because the disconnect above may have dropped its last call
    // reference and cleared main_session_.
    if (main_session_ != nullptr) main_session_->sync_lost();
    synchro_signal_lost(false);
    set_locked(false);
  }
}

// ------------------------------------------------------------ the legs

bool sip_trunk_t::create_main_call_session() {
  critical_guard_t hold(get_lock(), "sip_trunk_t::create_main_call_session");
  TRUNK_LOG(u"get sip call session...");
  if (main_session_ != nullptr) {
    // An existing leg is shared, and each further user adds a call reference that
    // async_destroy_call_session must later take back.
    const int32_t refs = main_session_->add_call_ref();
    TRUNK_LOG(u"sip call session add ref:%d", static_cast<int>(refs));
    return true;
  }
  std::u16string name = std::u16string(get_name()) + u"-0";
  // The limit applies to the name with its suffix: a trunk name of 259 units becomes 261 with "-0"
  // and is cut to 260, leaving just the dash.
  if (name.size() > 260) name.resize(260);
  // The object reference of the new leg is the one main_session_ owns. No call reference is added,
  // as the leg comes with its initial one, which stands for this first user.
  main_session_ = new sip_call_session_t(this, 0, name.c_str());
  main_session_->start_trunk(name.c_str(), &get_log());
  TRUNK_LOG(u"sip call session created initial ref:%d", static_cast<int>(main_session_->get_call_refs()));
  return true;
}

// Runs at once, under the lock; the deferred way here is the CALL_SESSION_DESTROY code. Two counts
// are at work: call references say how many users the call still has, object references keep the
// memory. The leg may be gone on return, so a caller must not use it without a reference of its
// own.
void sip_trunk_t::async_destroy_call_session(sip_call_session_t* leg) {
  if (leg == nullptr) return;
  critical_guard_t hold(get_lock(), "sip_trunk_t::async_destroy_call_session");
  TRUNK_LOG(u"remove %s sip call session %p...", leg_kind(leg), static_cast<void*>(leg));
  if (leg == main_session_) {
    const int32_t left = leg->release_call_ref();
    TRUNK_LOG(u"main sip call session release ref:%d...", static_cast<int>(left));
    // Somebody still uses the call, for example a bound peer, so the leg stays the main one and
    // its audio goes on.
    if (left > 0) return;
    // Must come before main_session_ is cleared, since close_audio_stream reaches the leg through
    // that member and would otherwise do nothing.
    close_audio_stream();
    main_session_ = nullptr;
    leg->release_reference();
    TRUNK_LOG(u"main sip call session destroyed");
    return;
  }
  // A fork gives up its call references in two steps: one here for its user, the second below for
  // its place in the list.
  const int32_t left = leg->release_call_ref();
  TRUNK_LOG(u"forking sip call session release ref:%d...", static_cast<int>(left));
  for (int32_t i = 0; i < forking_sessions_.count; ++i) {
    if (forking_sessions_.data[i] != leg) continue;
    // A listed fork leaves the list on the first call, whatever its count, whereas the main leg
    // waits for zero. Returning right after the removal also keeps the loop from going on over
    // shifted entries.
    forking_sessions_.remove(i);
    const int32_t last = leg->release_call_ref();
    TRUNK_LOG(u"forking sip call session  %p release ref:%d...", static_cast<void*>(leg), static_cast<int>(last));
    leg->release_reference();
    TRUNK_LOG(u"forking sip call session destroyed");
    return;
  }
  // Reached by a leg that has already left the list. Its call reference has been dropped above,
  // but the trunk owns no object reference on it any more, so none is released.
  get_log().log_warning(get_log_tag(), u"forking sip call not found!");
}

bool sip_trunk_t::process_incoming_connection(CallSession& session, SIPMessage& invite) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::process_incoming_connection");
  TRUNK_LOG(u"process incoming connection...");
  create_main_call_session();
  const bool result = main_session_->process_incoming_connection(session, invite);
  if (!result) {
    TRUNK_LOG(u"process incoming connection failed - destroy call");
    sip_call_session_t* leg = main_session_;
    // Cleared before the release, so that the trunk never points at a leg which that release may
    // have deleted.
    main_session_ = nullptr;
    leg->release_reference();
  }
  TRUNK_LOG(u"process incoming connection...done");
  return result;
}

void sip_trunk_t::process_disconnected_event(sip_disconnect_info_t* info) {
  if (info == nullptr) return;
  {
    critical_guard_t hold(get_lock(), "sip_trunk_t::process_disconnected_event");
    TRUNK_LOG(u"process disconencted event %s sip call session...", info->leg == main_session_ ? u"main" : u"forking");
    // The event goes to the leg named in the info, which can be a fork, and not simply to the main
    // leg.
    info->leg->process_trunk_disconnect_event(info);
  }
  TRUNK_LOG(u"process disconencted event...done");
}

void sip_trunk_t::async_process_connected_event(sip_call_session_t* leg) {
  {
    critical_guard_t hold(get_lock(), "sip_trunk_t::async_process_connected_event");
    TRUNK_LOG(u"async process conencted event %s sip call session...", leg == main_session_ ? u"main" : u"forking");
  }
  // The leg rides along with a reference of its own, given back by the
  // handler of the code.
  if (leg == nullptr || !leg->obj_addref()) return;
  // When the post fails, the handler that would release the reference never runs, so it is given
  // back here.
  if (!async_call(ASYNC_CALL_SESSION, CALL_SESSION_200OK, leg)) leg->release_reference();
}

// A main leg's connect is raised straight away as an asynchronous event. A fork's has to wait,
// because async_process_200Ok_event must first decide whether that leg is the winner.
void sip_trunk_t::raise_connected_event(sip_call_session_t* leg, const char* call_id) {
  bool main_leg;
  {
    critical_guard_t hold(get_lock(), "sip_trunk_t::raise_connected_event");
    main_leg = leg == main_session_;
    if (!main_leg && !is_fork(leg)) {
      TRUNK_LOG(u"connected event of a leg out of the call dropped");
      return;
    }
  }
  if (main_leg) {
    // Set before the event is posted, so a host that asks for the call id in response to the event
    // finds the one of this call.
    set_call_id(call_id);
    raise_event_async(HAL_EVENT_CONNECTED, nullptr);
    return;
  }
  // Behind the settling of the forks, which the leg posted first.
  if (!leg->obj_addref()) return;
  // The call id is copied into the record, since the caller's text need not live until the
  // deferred call runs. A null id becomes an empty one.
  auto* record = new connected_record_t{leg, call_id != nullptr ? call_id : ""};
  if (!async_call(ASYNC_CALL_SESSION, CALL_SESSION_CONNECTED, record)) {
    leg->release_reference();
    delete record;
  }
}

void sip_trunk_t::async_process_fork_connected(const connected_record_t& record) {
  {
    critical_guard_t hold(get_lock(), "sip_trunk_t::async_process_fork_connected");
    // The winner has become the main leg by now, so a leg that answered second fails this test:
    // with two forks answering, the host gets one connected event and the first leg's call id.
    if (record.leg != main_session_) {
      TRUNK_LOG(u"connected event of a forking leg that lost dropped");
      return;
    }
  }
  set_call_id(record.call_id.c_str());
  raise_event(HAL_EVENT_CONNECTED, nullptr);
}

void sip_trunk_t::raise_disconnected_event(sip_call_session_t* leg, const char* reason) {
  bool present = false;
  // Converted before the lock is taken, as it needs nothing from the trunk.
  const std::u16string text = event_text(reason, &present);
  {
    critical_guard_t hold(get_lock(), "sip_trunk_t::raise_disconnected_event");
    TRUNK_LOG(u"raise disconencted event %s sip call session reason: %S...", leg_kind(leg),
              LogSafeText(reason != nullptr ? reason : "").c_str());
    if (leg != main_session_) {
      // A leg that never started its call (or was cancelled) is no part of
      // the call the host sees.
      if (!is_fork(leg)) {
        TRUNK_LOG(u"disconnected event of a leg out of the call dropped");
        return;
      }
      if (forking_ != 0) {
        ++disconnected_forks_;
        // The host hears of the end once, with the last fork. With three forks started, the counts
        // 1 and 2 are dropped and 3 goes on to raise the event with that leg's reason.
        if (disconnected_forks_ < started_forks_) {
          TRUNK_LOG(u"disconencted event dropped by forking call");
          return;
        }
        // The last fork is accounted for: the trunk is free for the next
        // call; the legs still listed go with their own deferred disconnect.
        forking_ = 0;
      }
    }
    intercom_ = 0;
    raise_event(HAL_EVENT_DISCONNECTED, present ? text.c_str() : nullptr);
    TRUNK_LOG(u"disconencted event raised");
  }
  // Comes after this method's own hold on the lock has ended, and after the event. The trunk is
  // unlocked before the account processes the disconnect, so it is already available again by
  // then.
  if (account_ != nullptr) {
    account_->unlock_trunk(this);
    account_->process_disconnect(this);
  }
}

void sip_trunk_t::raise_outgoing_rejected_event(sip_call_session_t* leg, int32_t event_number, const char* reason) {
  bool present = false;
  const std::u16string text = event_text(reason, &present);
  critical_guard_t hold(get_lock(), "sip_trunk_t::raise_outgoing_rejected_event");
  TRUNK_LOG(u"raise rejected event %s(%d) sip call session  reason: %d %S...", leg_kind(leg),
            static_cast<int>(forking_sessions_.count), static_cast<int>(event_number),
            LogSafeText(reason != nullptr ? reason : "").c_str());
  if (leg != main_session_ && !is_fork(leg)) {
    TRUNK_EVENT(u"rejected event of a leg out of the call dropped");
    return;
  }
  // Rejections are counted apart from disconnects and leave forking_ set; ending the forking call
  // is left to the disconnects. With two forks started, the first rejection is dropped and the
  // second is raised with its own reason.
  if (forking_ != 0) {
    ++rejected_forks_;
    if (rejected_forks_ < started_forks_) {
      TRUNK_EVENT(u"outgoing call rejected event dropped by forking call");
      return;
    }
  }
  raise_event(HAL_EVENT_OUTGOING_REJECTED, present ? text.c_str() : nullptr);
  TRUNK_EVENT(u"outgoing call rejected event raised");
}

// The leg learns of the signal before the host does, and the trunk is unlocked last, when both
// know.
void sip_trunk_t::process_sync_detected() {
  critical_guard_t hold(get_lock(), "sip_trunk_t::process_sync_detected");
  if (main_session_ != nullptr) main_session_->sync_detected();
  synchro_signal_detected(false);
  set_locked(false);
}

// A trunk without a leg still reports the lost signal, so the host sees the line state even when
// no call is up.
void sip_trunk_t::process_sync_lost() {
  critical_guard_t hold(get_lock(), "sip_trunk_t::process_sync_lost");
  if (main_session_ != nullptr) main_session_->sync_lost();
  synchro_signal_lost(false);
}

namespace {

void replace_text(char*& field, const char* text) {
  // Copied before the old text is freed, so the new text may be the field itself or a part of it.
  // Null clears the field. The field owns its copy, which the destructor frees; callers hold the
  // trunk's lock because the getters read the same pointers.
  char* copy = text != nullptr ? hal_strdup(text) : nullptr;
  hal_free_text(field);
  field = copy;
}

}  // namespace

void sip_trunk_t::set_caller_id(const char* text) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::set_caller_id");
  replace_text(caller_id_, text);
}

void sip_trunk_t::set_called_id(const char* text) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::set_called_id");
  replace_text(called_id_, text);
}

void sip_trunk_t::set_call_id(const char* text) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::set_call_id");
  replace_text(call_id_, text);
}

void sip_trunk_t::set_info_xml(const char16_t* text) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::set_info_xml");
  // Goes straight to the leg and is not kept by the trunk: without a main leg the text is dropped,
  // so it has to be set after the leg has been created.
  if (main_session_ != nullptr) main_session_->set_info_xml(text);
}

void sip_trunk_t::set_session_guid(const GUID& guid) {
  critical_guard_t hold(get_lock(), "sip_trunk_t::set_session_guid");
  // As with the info text, nothing is remembered for a leg created later.
  if (main_session_ != nullptr) main_session_->set_session_guid(guid);
}
