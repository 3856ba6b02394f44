// The account's registration: an outer account keeps itself registered at
// its gate's registrar with a client register session, the timed check
// tries again while it is not, and the host learns each gain and loss of
// the stream.
//
// The account references every register session that reports to it, so a
// session it has let go of (which ends on its own a few seconds later) can
// still report safely, and only the live one is the account's registration:
// a late end of an older session leaves the live one in place.
#include <algorithm>
#include <string>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_digest.h"
#include "hal_exception.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "host_events.h"
#include "service/sip_server.h"
#include "trunks/sip_trunk.h"
#include "sip_session_manager.h"
#include "sip_text.h"
#include "sip_uri.h"

namespace {

// Moves the account between registered and not, and passes gains and losses on to the host and the
// trunk pool. Requests and timer ticks take lock_ and mostly post a code to g_async_caller;
// async_handle_call then runs the handler that registers or un-registers. Answers come back
// through the Register_ methods, or for the built-in registrar through a queue of events, and end
// in synchro_signal_detected or sync_lost, which update registered_ and raise the host's events.
// lock_ guards the registration state, pool_lock_ the trunks and events_lock_ the queue; where
// both are needed, lock_ is taken before pool_lock_.
constexpr const char16_t* TAG = u"stream";
// Host texts of a loss are held to this many characters.
constexpr size_t REASON_CHARS = 255;

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }
const char* text_of(const PString& text) { return static_cast<const char*>(text); }
// A text for a log line: the registrar's contact text holds a line end.
std::u16string printable(const char16_t* text) {
  // Null gives an empty text. A control character turns into one space, so the length stays: a
  // carriage return and line feed show as two spaces.
  std::u16string out = text != nullptr ? text : u"";
  for (char16_t& c : out)
    if (c < 0x20 || c == 0x7f) c = u' ';
  return out;
}

const char* state_name(bool registered) { return registered ? "REGISTERED" : "WAIT"; }

// Names the cause given to sync_lost, for its log line. The registrar's reason arrives there
// unchanged; of the account's own calls, Register_Timeout passes 5 and the others 0.
const char* cause_name(int cause) {
  switch (cause) {
    case 0: return "request";
    case 1: return "replaced";
    case 2: return "disabled";
    case 3: return "reset";
    case 4: return "failed";
    case 5: return "expires";
    default: return "unknown";
  }
}

std::u16string bounded_reason(const PString& text) {
  std::u16string reason = hal_utf8_to_utf16(text.str());
  if (reason.size() > REASON_CHARS) reason.resize(REASON_CHARS);
  return reason;
}

}  // namespace

// ------------------------------------------------------------ stream state

void sip_account_t::synchro_signal_detected(const char16_t* contact, int registrations) {
  // May be called while already registered: the host is told again, but the trunks are refreshed
  // on a change alone, so registered_ is read before it is set. A disabled account leaves with
  // nothing changed.
  try {
    HAL_LOG_IF(HAL_TRACE_EVENT,
               log_->log_event(TAG, u"%s : synchro signal detected (en:%d, state:%S, remote ip:%S) contact:%s reg:%d",
                               name_.c_str(), static_cast<int>(enabled_), state_name(registered_.load()),
                               net_t::address_string(remote_address_).c_str(), printable(contact).c_str(),
                               registrations));
    critical_guard_t hold(lock_, "sip_account_t::synchro_signal_detected");
    const bool was_registered = registered_.load();
    if (enabled_ == 0) {
      log_->log_warning(TAG, u"%s : disabled", name_.c_str());
      return;
    }
    // The host gets the pool's trunks with the stream: the calls it places
    // for this account go on them.
    array_t<comm_base_trunk_t*> pool;
    {
      // Copied so that pool_lock_ is free again when the host is called; lock_ stays held across
      // that call.
      critical_guard_t held(pool_lock_, "sip_account_t::synchro_signal_detected");
      for (int32_t i = 0; i < trunks_.count; ++i) pool.append(trunks_.data[i]);
    }
    HAL_RaiseStreamDetect2(guid_, pool.data, pool.count, contact, registrations);
    registered_ = true;
    // The trunks are refreshed once for each gain.
    if (!was_registered) g_async_caller.call(this, ASYNC_SYNC_DETECTED, 0);
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : synchro_signal_detected handler catches exception: %s", name_.c_str(), e.text());
  }
}

// Callers hold lock_; this method does not take it. It tells the host of a loss, has the trunks
// follow, then clears registered_ and last_attempt_. The early returns skip that clearing as well.
void sip_account_t::sync_lost(int code, const char16_t* reason, const char16_t* contact, int registrations,
                              int cause) {
  HAL_LOG_IF(HAL_TRACE_EVENT, log_->log_event(TAG, u"%s : sync_lost(en:%d, state:%S) contact:%s reg:%d replaced:%S",
                                              name_.c_str(), static_cast<int>(enabled_),
                                              state_name(registered_.load()), printable(contact).c_str(), registrations,
                                              cause_name(cause)));
  const bool dynamic = gate_ != nullptr && gate_->is_dynamic();
  if (get_point_type() == INNER_POINT) {
    // An inner account can have several contacts and a loss concerns one of them, so without a
    // contact there is nothing to report.
    if (contact == nullptr || contact[0] == 0) return;
    if (registered_.load() || dynamic) {
      HAL_RaiseStreamLost2(guid_, code, reason, contact, registrations);
      // A replaced registration is the same phone: its calls go on.
      if (cause != SIP_REGISTRAR_UNREGISTER_REPLACED) post_lost_contact(contact, registrations == 0);
    }
    // With two phones registered, the first to leave comes with 1 and the account stays
    // registered; the second comes with 0 and clears it.
    if (registrations != 0) return;
  } else {
    // Off a dynamic gate this keeps one loss from being told twice: unregister reports at once,
    // and async_unregister reports again when registered_ is already false. On a dynamic gate the
    // host can also hear of a registration that never succeeded.
    if (!registered_.load() && !dynamic) return;
    HAL_RaiseStreamLost2(guid_, code, reason, contact, registrations);
    g_async_caller.call(this, ASYNC_SYNC_LOST, 0);
  }
  // With 0 here check_state can register at its next run instead of waiting out
  // REGISTER_RETRY_SECONDS.
  last_attempt_ = 0;
  registered_ = false;
}

void sip_account_t::post_lost_contact(const char16_t* contact, bool last) {
  // The registrar's text: the Call-ID, a line end, then the contact, whose
  // address follows its at sign. Only that much is read, and bounded.
  std::u16string_view text(contact);
  // The Call-ID may hold an at sign of its own, so the search starts at the line end. Given a@b, a
  // line end and <sip:101@host:5070;ob>, the first cut drops a@b, the second leaves host:5070;ob>
  // and the third host:5070.
  const size_t line = text.find(u'\r');
  if (line != std::u16string_view::npos) text.remove_prefix(line);
  const size_t at = text.find(u'@');
  if (at == std::u16string_view::npos) return;
  text.remove_prefix(at + 1);
  text = text.substr(0, std::min(text.find_first_of(u";>\r\n "), size_t{64}));
  in_addr address{};
  uint16_t port = 0;
  if (!net_parse(hal_utf16_to_utf8(text).c_str(), &address, &port)) return;
  array_t<sip_trunk_t*> held;
  hold_trunks(held);
  for (int32_t i = 0; i < held.count; ++i) {
    // The trunk frees the record when it handles the call.
    auto* record = new sip_trunk_loss_record_t{address.s_addr, port != 0 ? port : uint16_t{5060},
                                               static_cast<uint8_t>(last ? 1 : 0)};
    if (!held.data[i]->async_call(sip_trunk_t::ASYNC_CHECK_LOST_CONTACT, 0, record)) delete record;
    held.data[i]->release_reference();
  }
}

// Takes a reference on each trunk while pool_lock_ is held, so the caller can work on them after
// the lock is gone even if the pool changes. The caller must release every trunk in out; one that
// refuses the reference is left out.
void sip_account_t::hold_trunks(array_t<sip_trunk_t*>& out) {
  critical_guard_t hold(pool_lock_, "sip_account_t::hold_trunks");
  for (int32_t i = 0; i < trunks_.count; ++i)
    if (trunks_.data[i]->obj_addref()) out.append(trunks_.data[i]);
}

// Runs from the deferred call with neither lock_ nor pool_lock_ held, so the trunks are not called
// from under the account's locks.
void sip_account_t::async_sync_detected() {
  array_t<sip_trunk_t*> held;
  hold_trunks(held);
  for (int32_t i = 0; i < held.count; ++i) {
    held.data[i]->process_sync_detected();
    held.data[i]->release_reference();
  }
}

void sip_account_t::async_sync_lost() {
  array_t<sip_trunk_t*> held;
  hold_trunks(held);
  for (int32_t i = 0; i < held.count; ++i) {
    sip_trunk_t* trunk = held.data[i];
    // In any state but 0 and 7 the call is disconnected first, before the trunk handles the loss
    // and is unlocked. The reference goes last, as the trunk may not outlive it.
    const uint32_t state = trunk->ip_trunk_get_trunk_state();
    if (state != 0 && state != 7) trunk->ip_trunk_disconnect_call();
    trunk->process_sync_lost();
    trunk->set_locked(false);
    trunk->release_reference();
  }
}

// The force flag skips the changed_ test and nothing else: a stopped gate or a disabled account
// still ends here. Direct and public points count as registered at once and an outer one posts a
// REGISTER. An inner one does nothing, because its phone registers with us. On a dynamic gate the
// host starts registration through dynamic_register.
void sip_account_t::begin_registration(bool force) {
  if (gate_ == nullptr || !gate_->is_started() || enabled_ == 0) return;
  if (!force && changed_ == 0) return;
  const int32_t type = get_point_type();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Begin Registration (%S) force %d changed %d", name_.c_str(),
                                          get_point_type_name(type), force ? 1 : 0, static_cast<int>(changed_)));
  if (type == DIRECT_POINT || type == PUBLIC_POINT) {
    synchro_signal_detected(nullptr, 0);
  } else if (type == OUTER_POINT && !gate_->is_dynamic()) {
    g_async_caller.call(this, ASYNC_REGISTER, 0);
  }
}

void sip_account_t::check_state() {
  try {
    critical_guard_t hold(lock_, "sip_account_t::check_state");
    if (!started_ || gate_ == nullptr || get_point_type() != OUTER_POINT || gate_->is_dynamic()) return;
    if (registered_.load()) return;
    const int64_t now = hal_time_seconds();
    // A last attempt of 0 means there is nothing to wait for. Otherwise the gap must exceed
    // REGISTER_RETRY_SECONDS; one just equal to it still waits. The stamp is set when the call is
    // posted, so the next ticks do not pile up more attempts.
    if (last_attempt_ != 0 && now - last_attempt_ <= REGISTER_RETRY_SECONDS) return;
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Registration by timer", name_.c_str()));
    g_async_caller.call(this, ASYNC_REGISTER, 0);
    last_attempt_ = now;
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : CheckState Caches exception:\n%s", name_.c_str(), e.text());
  }
}

int64_t sip_account_t::get_last_attempt() {
  critical_guard_t hold(lock_, "sip_account_t::get_last_attempt");
  return last_attempt_;
}

std::string sip_account_t::get_register_call_id() {
  critical_guard_t hold(lock_, "sip_account_t::get_register_call_id");
  // Empty until a session has been accepted: send_register does not set register_session_,
  // Register_Accepted does.
  return register_session_ != nullptr ? std::string(register_session_->GetCallId()) : std::string();
}

// ------------------------------------------------------------ deferred calls

void sip_account_t::async_handle_call(uint16_t code, uintptr_t param, void*) {
  // The parameter counts for ASYNC_REGISTER alone, where nonzero forces a new REGISTER. Both
  // registrar codes lead to one handler, since the queued event itself says whether it is a gain
  // or a loss.
  switch (code) {
    case ASYNC_REGISTER:
      async_register(param != 0);
      return;
    case ASYNC_UNREGISTER:
      async_unregister();
      return;
    case ASYNC_REGISTRAR_REGISTERED:
    case ASYNC_REGISTRAR_UNREGISTERED:
      async_registrar_event();
      return;
    case ASYNC_SYNC_DETECTED:
      async_sync_detected();
      return;
    case ASYNC_SYNC_LOST:
      async_sync_lost();
      return;
    default:
      return;
  }
}

void sip_account_t::async_register(bool forced) {
  critical_guard_t hold(lock_, "sip_account_t::async_register");
  if (get_point_type() == OUTER_POINT && started_) {
    // New settings on a live registration are applied by dropping it first. A forced call, or one
    // for an account that is not registered, goes straight to sending.
    if (!forced && registered_.load() && changed_ != 0) {
      // The timed check registers with the new settings once the loss has
      // cleared the last attempt.
      unregister();
      changed_ = 0;
      return;
    }
    if (forced) {
      HAL_LOG_IF(HAL_TRACE_EVENT, log_->log_event(TAG, u"%s : force sending new registration", name_.c_str()));
    } else {
      HAL_LOG_IF(HAL_TRACE_EVENT, log_->log_event(TAG, u"%s : send register", name_.c_str()));
    }
    // Cleared so that the coming acceptance counts as a gain: Register_Accepted signals the host
    // just when this is false.
    registered_ = false;
    send_register();
  }
  changed_ = 0;
}

void sip_account_t::async_unregister() {
  critical_guard_t hold(lock_, "sip_account_t::async_unregister");
  HAL_LOG_IF(HAL_TRACE_EVENT, log_->log_event(TAG, u"%s : send unregister message", name_.c_str()));
  // Takes all waiting sessions in one go. If several calls were posted, the first sends for all of
  // them and the rest find the list empty.
  std::vector<RegisterSession*> sessions;
  sessions.swap(unregistering_);
  // Each is still referenced through register_sessions_.
  for (RegisterSession* session : sessions) session->SendUnregister();
  sync_lost(200, u"OK", nullptr, 0, 0);
}

// ------------------------------------------------------------ the built-in registrar's events

void sip_account_t::queue_registrar_event(registrar_event_t&& event) {
  if (event.contact.size() > REASON_CHARS) event.contact.resize(REASON_CHARS);
  const uint16_t code = event.registered ? ASYNC_REGISTRAR_REGISTERED : ASYNC_REGISTRAR_UNREGISTERED;
  {
    // The queue has a lock of its own, so whoever reports an event does not wait for lock_.
    critical_guard_t hold(events_lock_, "sip_account_t::queue_registrar_event");
    registrar_events_.push_back(std::move(event));
  }
  // Each call takes the oldest event; one that cannot be posted is dropped
  // with its call.
  if (!g_async_caller.call(this, code, 0)) {
    critical_guard_t hold(events_lock_, "sip_account_t::queue_registrar_event");
    registrar_events_.pop_back();
  }
}

void sip_account_t::async_registrar_event() {
  registrar_event_t event;
  {
    critical_guard_t hold(events_lock_, "sip_account_t::async_registrar_event");
    // One call handles one event, oldest first, so gains and losses keep their order. The event is
    // moved out and events_lock_ freed before lock_ is taken.
    if (registrar_events_.empty()) return;
    event = std::move(registrar_events_.front());
    registrar_events_.pop_front();
  }
  if (event.registered) {
    HAL_LOG_IF(HAL_TRACE_EVENT,
               log_->log_event(TAG, u"%s : registrar event : ACCOUNT REGISTERED over-nat:%s contact-uri:%s",
                               name_.c_str(), event.over_nat ? u"true" : u"false",
                               printable(event.contact.c_str()).c_str()));
    critical_guard_t hold(lock_, "sip_account_t::async_registrar_event");
    // A phone that came in through our public address is answered with it.
    if (event.over_nat) {
      sip_server_t* server = gate_ != nullptr ? gate_->get_server() : nullptr;
      sip_nat_info_t binding{};
      if (server != nullptr && server->get_nat_binding(event.local, &binding)) set_nat_binding(true, binding);
    }
    remote_address_ = event.remote;
    profile_.local_address = event.local.s_addr;
    profile_.local_port = event.local_port;
    profile_.transport = event.transport;
    // The phone's own address when its contact names the address it came
    // from; otherwise where it came from.
    in_addr address = event.remote;
    uint16_t port = event.remote_port;
    // Say the packet came from port 40000. A contact naming the same address with port 5062 gives
    // 5062; a contact naming another address, as behind NAT, gives the packet's own address and
    // port 40000.
    if (event.has_contact && event.contact_address.s_addr != 0 && event.contact_address.s_addr != INADDR_NONE &&
        event.contact_address.s_addr == event.remote.s_addr) {
      address = event.contact_address;
      port = event.contact_port;
    }
    profile_.address = address.s_addr;
    profile_.port = port;
    std::string host = net_t::address_string(address) + ":" + std::to_string(port);
    if (host.size() > 63) host.resize(63);
    sip_profile_t::set_string(profile_.host, host.c_str());
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : registration contact %S", name_.c_str(), host.c_str()));
    synchro_signal_detected(event.contact.c_str(), event.sessions);
    return;
  }
  if (event.contact.empty()) return;
  HAL_LOG_IF(HAL_TRACE_EVENT,
             log_->log_event(TAG, u"%s : stream registrar event UNREGISTERED arrived contact:%s reg:%d", name_.c_str(),
                             printable(event.contact.c_str()).c_str(), event.sessions));
  int code = 200;
  const char16_t* text = u"OK";
  // Turns the registrar's reason into a SIP status for the host: disabled gives 503, failed 500,
  // expired 408 and anything else 200. The reason also goes along as the cause, which sync_lost
  // needs to spare the calls of a replaced contact.
  switch (event.reason) {
    case SIP_REGISTRAR_UNREGISTER_DISABLED:
      code = 503;
      text = u"Service Unavaliable";
      break;
    case SIP_REGISTRAR_UNREGISTER_FAILED:
      code = 500;
      text = u"Internal Server Error";
      break;
    case SIP_REGISTRAR_UNREGISTER_EXPIRES:
      code = 408;
      text = u"Request Timeout";
      break;
    default:
      break;
  }
  critical_guard_t hold(lock_, "sip_account_t::async_registrar_event");
  sync_lost(code, text, event.contact.c_str(), event.sessions, event.reason);
}

// ------------------------------------------------------------ registration

void sip_account_t::forget_register_session() {
  // Needs lock_ held. The session stays in register_sessions_ with its reference until the timer
  // ends it and Register_Destroyed takes it out.
  if (register_session_ == nullptr) return;
  register_session_->StartAutoDestructTimer(FORGOTTEN_SESSION_SECONDS);
  register_session_ = nullptr;
}

// Makes a new session with a new Call-ID from profile_ as it stands. The session becomes the live
// one when it is accepted, not here. async_register ignores a false result: registered_ stays
// false and, off a dynamic gate, check_state tries again.
bool sip_account_t::send_register() {
  critical_guard_t hold(lock_, "sip_account_t::send_register");
  if (gate_ == nullptr || get_point_type() != OUTER_POINT) return false;
  try {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : send_register for %S on %S", name_.c_str(),
                                            text_or_empty(profile_.user_name), gate_->get_domain().c_str()));
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               log_->log(TAG, u"%s : send registration to %S account sip:%S@%S expires %d", name_.c_str(),
                         text_or_empty(profile_.host), text_or_empty(profile_.user_name),
                         text_or_empty(profile_.domain), static_cast<int>(profile_.expires)));
    forget_register_session();
    sip_server_t* server = gate_->get_server();
    SIPSessionManager* manager = server != nullptr ? server->get_register_manager() : nullptr;
    const PString call_id = GenerateCallId(this);
    auto* session = manager != nullptr
                        ? static_cast<RegisterSession*>(manager->CreateClientSession(profile_, text_of(call_id)))
                        : nullptr;
    if (session == nullptr) {
      log_->log_warning(TAG, u"%s : Creating Registartion Session failed.", name_.c_str());
      return false;
    }
    // The reference and the list entry come before SendRegister, so a report that arrives at once
    // finds the session listed and Register_Destroyed can release it.
    session->AddRef();
    register_sessions_.push_back(session);
    session->SetEventTarget(this);
    session->SendRegister();
    session->SetExpires(gate_->get_expire() > 0 ? gate_->get_expire() : 3600);
    return true;
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : Send Registration catches exception %s", name_.c_str(), e.text());
    return false;
  }
}

bool sip_account_t::unregister() {
  critical_guard_t hold(lock_, "sip_account_t::unregister");
  if (get_point_type() == OUTER_POINT) {
    // The un-REGISTER goes to the session that is live now, not to whichever
    // is held once the call runs.
    if (register_session_ != nullptr) {
      unregistering_.push_back(register_session_);
      register_session_ = nullptr;
      g_async_caller.call(this, ASYNC_UNREGISTER, 0);
    }
  } else {
    forget_register_session();
  }
  // The loss is told now, without waiting for the registrar's answer. Inner accounts are left out,
  // since their losses come contact by contact as registrar events.
  if (get_point_type() != INNER_POINT) sync_lost(200, u"OK", nullptr, 0, 0);
  return true;
}

void sip_account_t::reregister() {
  critical_guard_t hold(lock_, "sip_account_t::reregister");
  if (gate_ == nullptr || gate_->get_point_type() != OUTER_POINT) return;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : reregister account state:%S", name_.c_str(),
                                          state_name(registered_.load())));
  // The 1 forces it, so async_register sends at once even over a live registration whose settings
  // have changed.
  g_async_caller.call(this, ASYNC_REGISTER, 1);
}

HAL_RESULT sip_account_t::dynamic_register(const char16_t* user, const char16_t* password,
                                           bool unregister_after_call) {
  critical_guard_t hold(lock_, "sip_account_t::dynamic_register");
  if (gate_ == nullptr || !gate_->is_dynamic()) return NOT_DYNAMIC;
  unregister_after_call_ = unregister_after_call ? 1 : 0;
  // The host's texts are held as every configured text is.
  const auto bounded = [](const char16_t* text) {
    std::string value = text != nullptr ? hal_utf16_to_utf8(text) : std::string();
    if (value.size() > TEXT_LIMIT) value.resize(TEXT_LIMIT);
    return value;
  };
  const std::string name = bounded(user);
  sip_profile_t::set_string(profile_.login, name.c_str());
  sip_profile_t::set_string(profile_.user_name, name.c_str());
  sip_profile_t::set_string(profile_.display_name, nullptr);
  sip_profile_t::set_string(profile_.password, bounded(password).c_str());
  // The REGISTER goes out later from async_register, so HAL_OK says nothing of its outcome.
  g_async_caller.call(this, ASYNC_REGISTER, 0);
  return HAL_OK;
}

HAL_RESULT sip_account_t::dynamic_unregister() {
  if (gate_ != nullptr && gate_->is_dynamic()) unregister();
  return HAL_OK;
}

void sip_account_t::set_expires(int32_t seconds) {
  if (seconds == 0) seconds = 3600;
  critical_guard_t hold(lock_, "sip_account_t::set_expires");
  if (get_point_type() != OUTER_POINT) return;
  // A 0 has already become 3600 above, and the profile gets no less than 1: -5 is stored as 1.
  profile_.expires = static_cast<uint32_t>(std::max(seconds, 1));
  if (register_session_ != nullptr) register_session_->SetExpires(seconds);
}

void sip_account_t::detach_sessions() {
  std::vector<RegisterSession*> registrations;
  std::vector<SubscribeSession*> subscriptions;
  {
    critical_guard_t hold(lock_, "sip_account_t::detach_sessions");
    // Emptying the lists under lock_ passes their references to this method: a Register_Destroyed
    // that comes meanwhile finds no entry and releases nothing. The sessions are then ended
    // without lock_ held.
    registrations.swap(register_sessions_);
    for (const auto& entry : subscribe_sessions_) subscriptions.push_back(entry.second);
    subscribe_sessions_.clear();
    register_session_ = nullptr;
    unregistering_.clear();
  }
  // Without its account a session would refresh for ever: each ends now.
  for (RegisterSession* session : registrations) {
    // The target is cleared first so that Destroy has no account to report to, and Release comes
    // last because the pointer may be dead after it.
    session->SetEventTarget(nullptr);
    session->Destroy(false);
    session->Release();
  }
  for (SubscribeSession* session : subscriptions) {
    session->SetEventTarget(nullptr);
    session->Destroy(false);
    session->Release();
  }
}

// ------------------------------------------------------------ the register session's reports

bool sip_account_t::Register_RequestA1Hash(RegisterSession&, const SIPURI& address_of_record,
                                           const PString& user_name, PString& ha1) {
  critical_guard_t hold(lock_, "sip_account_t::Register_RequestA1Hash");
  // An empty login falls back to the user name. The address of record must carry that same name,
  // compared without case; otherwise no hash is given.
  const char* login = profile_.login != nullptr && profile_.login[0] != '\0' ? profile_.login : profile_.user_name;
  if (!EqualsNoCase(text_of(address_of_record.GetUser()), text_or_empty(login))) {
    log_->log_warning(TAG, u"%s : request_a1_hash failed : user_name (%S) not equal account'a name (%S)",
                      name_.c_str(), text_of(address_of_record.GetUser()), text_or_empty(login));
    return false;
  }
  HASHHEX hash;
  // The host of the address of record serves as the realm, and a null password is hashed as an
  // empty one.
  DigestCalcHA1("MD5", text_of(user_name), text_of(address_of_record.GetHost()), text_or_empty(profile_.password),
                hash);
  ha1 = PString(hash);
  return true;
}

int sip_account_t::Register_GetAuthMode(RegisterSession&, const SIPMessage&) {
  critical_guard_t hold(lock_, "sip_account_t::Register_GetAuthMode");
  // An account that is not inner, or is disabled, answers 2 whatever its password. Otherwise the
  // answer is 1 with a password set and 0 when it is null or empty.
  if (get_point_type() != INNER_POINT || enabled_ == 0) return 2;
  return profile_.password != nullptr && profile_.password[0] != '\0' ? 1 : 0;
}

void sip_account_t::Register_Accepted(RegisterSession& session, const SIPMessage& request) {
  RegisterSession* replaced = nullptr;
  try {
    critical_guard_t hold(lock_, "sip_account_t::Register_Accepted");
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : registration accepted.", name_.c_str()));
    if (get_point_type() != INNER_POINT) {
      if (register_session_ != nullptr && register_session_ != &session) {
        // The other one reports no more; it ends on its own.
        replaced = register_session_;
        replaced->SetEventTarget(nullptr);
        replaced->StartAutoDestructTimer(FORGOTTEN_SESSION_SECONDS);
        // The list's reference passes to replaced, and its Release waits until lock_ is free. A
        // session that is not listed has no reference of ours to drop, so replaced becomes null.
        auto it = std::find(register_sessions_.begin(), register_sessions_.end(), replaced);
        if (it != register_sessions_.end()) register_sessions_.erase(it);
        else replaced = nullptr;
        // async_unregister counts on register_sessions_ to keep its sessions alive, so one that
        // loses that reference must leave this list too.
        unregistering_.erase(std::remove(unregistering_.begin(), unregistering_.end(), replaced),
                             unregistering_.end());
      }
      last_attempt_ = hal_time_seconds();
      register_session_ = &session;
      session.SetEventTarget(this);
    }
    remote_address_ = request.GetRemoteAddress();
    // A refresh is no new gain: the host hears of each gain once.
    if (!registered_.load()) synchro_signal_detected(nullptr, 0);
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : Register_Accepted() catches exception : %s", name_.c_str(), e.text());
  }
  if (replaced != nullptr) replaced->Release();
}

void sip_account_t::Register_Rejected(RegisterSession& session, const SIPMessage& response) {
  try {
    critical_guard_t hold(lock_, "sip_account_t::Register_Rejected");
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : registration rejected.", name_.c_str()));
    const bool was_registered = registered_.load();
    // A refused session would go on refreshing or linger: it ends shortly,
    // and the timed check registers with a new one.
    if (register_session_ == &session) register_session_ = nullptr;
    session.StartAutoDestructTimer(FORGOTTEN_SESSION_SECONDS);
    MinExpires minimum;
    // Only a usable interval is a new period; without one an Expires of 0
    // would un-register, so that answer is a refusal like the others.
    if (response.GetStatusCode() == 423 && response.GetMinExpires(minimum) && minimum.GetNumber() > 0) {
      registered_ = false;
      profile_.expires = static_cast<uint32_t>(minimum.GetNumber());
      HAL_LOG_IF(HAL_TRACE_GENERAL,
                 log_->log(TAG, u"%s : Register_Rejected : begin_registration(true)", name_.c_str()));
      begin_registration(true);
      return;
    }
    int code;
    PString reason;
    if (session.GetCurrentUACResponse_IsValid()) {
      code = static_cast<int>(session.GetCurrentUACResponse_GetStatusCode());
      reason = session.GetCurrentUACResponse_GetStartLine();
    } else {
      StatusLine status;
      response.GetStatusLine(status);
      code = status.GetStatusCode();
      reason = status.GetReason();
    }
    const std::u16string text = bounded_reason(reason);
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : reject reason %d %S", name_.c_str(), code,
                                            hal_utf16_to_utf8(text).c_str()));
    // sync_lost tests registered_, so it is cleared after the call. A refusal before any success
    // is no loss: the host gets no event and last_attempt_ still holds the next try back.
    if (was_registered) sync_lost(code, text.c_str(), nullptr, 0, 0);
    registered_ = false;
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : Register_Rejected() catches exception : %s", name_.c_str(), e.text());
  }
}

void sip_account_t::Register_Timeout(RegisterSession&) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : registration timeout %d", name_.c_str(), 408));
  critical_guard_t hold(lock_, "sip_account_t::Register_Timeout");
  // On a dynamic gate the timeout is reported even if the registration never succeeded, so the
  // host learns that its request went unanswered.
  if (registered_.load() || (gate_ != nullptr && gate_->is_dynamic()))
    sync_lost(408, u"Request timeout", nullptr, 0, 5);
  registered_ = false;
}

void sip_account_t::Register_Unregistration(RegisterSession&, const SIPMessage&) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : unregistration", name_.c_str()));
  critical_guard_t hold(lock_, "sip_account_t::Register_Unregistration");
  if (get_point_type() == INNER_POINT) sync_lost(200, u"OK", nullptr, 0, 0);
}

void sip_account_t::Register_Destroyed(RegisterSession& session) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : registeration session destroyed!", name_.c_str()));
  // The reference belongs to the list entry. If Register_Accepted or detach_sessions has taken the
  // entry out, that method releases it, and a second Release here would drop a reference that is
  // not ours.
  bool listed = false;
  {
    critical_guard_t hold(lock_, "sip_account_t::Register_Destroyed");
    // An older session ending late leaves the live one in place.
    if (register_session_ == &session) register_session_ = nullptr;
    unregistering_.erase(std::remove(unregistering_.begin(), unregistering_.end(), &session), unregistering_.end());
    auto it = std::find(register_sessions_.begin(), register_sessions_.end(), &session);
    if (it != register_sessions_.end()) {
      register_sessions_.erase(it);
      listed = true;
    }
  }
  // The manager still holds its own reference: this is never the last.
  if (listed) session.Release();
}
