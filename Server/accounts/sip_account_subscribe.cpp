// The account's subscriptions: a peer's SUBSCRIBE goes to the host as an
// event record, the host's answer becomes ours, accepted subscriptions are
// listed by Call-ID, and the host's NOTIFY goes out in its dialog.
//
// The list references its sessions. Sessions are destroyed, and the host
// called, only after "endpoint" is let go of: a session's end runs under its
// own destroy lock and comes back here for "endpoint".
#include <string>
#include <string_view>

#include "accounts/sip_account.h"
#include "accounts/sip_event_record.h"
#include "hal_digest.h"
#include "hal_exception.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "host_events.h"
#include "sip_start_line.h"
#include "sip_text.h"
#include "sip_uri.h"

namespace {

constexpr const char16_t* TAG = u"stream";
// A Call-ID named by the host matches only within this many bytes.
constexpr size_t CALL_ID_BYTES = 255;

// A std::string_view built from a null pointer is undefined behaviour, so the lookups by Call-ID
// pass their argument through here first, and a null one is looked up as the empty string.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }
// The log formats take their arguments untyped, so a PString has to be turned into a plain pointer
// before it is passed. For a temporary such as request.GetCallId() use the pointer within the same
// full expression and don't store it.
const char* text_of(const PString& text) { return static_cast<const char*>(text); }

// The host's Call-ID as UTF-8; false when it is longer than any listed one
// can be.
bool call_id_of(const char16_t* text, std::string& out) {
  if (text == nullptr) return false;
  // The call without a buffer only measures. Text that can't be converted (negative) or needs more
  // than 255 bytes is refused here, before any string is built for it, and "out" keeps what it
  // held.
  const int needed = hal_wcstombcs(nullptr, 0, text);
  if (needed < 0 || static_cast<size_t>(needed) > CALL_ID_BYTES) return false;
  out = hal_utf16_to_utf8(text);
  return true;
}

}  // namespace

// ------------------------------------------------------------ the list

void sip_account_t::add_subscribe_session(SubscribeSession* session) {
  // The list holds one reference per entry, taken here and given back by whichever of the delete
  // methods, Subscribe_Destroying or a later replacement removes the entry.
  if (session == nullptr) return;
  SubscribeSession* replaced = nullptr;
  {
    critical_guard_t hold(lock_, "sip_account_t::add_subscribe_session");
    // In these formats %s takes char16_t text, such as name_, and %S takes narrow text, such as a
    // Call-ID. Swapping them would make the log read the wrong character width.
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Add Subscribe Session %p call-id: '%S' count:%d...",
                                            name_.c_str(), static_cast<void*>(session), session->GetCallId(),
                                            static_cast<int>(subscribe_sessions_.size())));
    // Inserts only when the Call-ID is new, otherwise "it" is the existing entry. That leaves
    // three cases: a new entry takes a reference, the same session listed again (a refresh in its
    // dialog) takes none, and a different session under the same Call-ID takes the entry over.
    auto [it, added] = subscribe_sessions_.try_emplace(session->GetCallId(), session);
    if (added) {
      session->AddRef();
    } else if (it->second != session) {
      // Only remembered here and released after the guard's block, because dropping what may be
      // the last reference can end the session, and that must not happen under "endpoint".
      replaced = it->second;
      session->AddRef();
      it->second = session;
    }
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               log_->log(TAG, u"%s : Add : Subscribe Session %s", name_.c_str(), added ? u"added" : u"updated"));
  }
  // A replaced session is not destroyed, only no longer listed.
  if (replaced != nullptr) replaced->Release();
}

void sip_account_t::delete_subscribe_session(SubscribeSession* session) {
  if (session == nullptr) return;
  bool found = false;
  {
    critical_guard_t hold(lock_, "sip_account_t::delete_subscribe_session");
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Delete Subscribe Session %p count:%d...", name_.c_str(),
                                            static_cast<void*>(session),
                                            static_cast<int>(subscribe_sessions_.size())));
    auto it = subscribe_sessions_.find(std::string_view(session->GetCallId()));
    // The pointer is compared as well as the Call-ID: if another session has since replaced this
    // one under the same Call-ID, the newer entry stays and this call does nothing more.
    if (it != subscribe_sessions_.end() && it->second == session) {
      // Unlisted before Destroy() is called: when the ending session comes back through
      // Subscribe_Destroying it finds no entry, so the list's reference is not released a second
      // time.
      subscribe_sessions_.erase(it);
      found = true;
    }
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Subscribe Session %s", name_.c_str(),
                                            found ? u"deleted" : u"not deleted"));
  }
  if (!found) return;
  // The reference the list held is still ours at this point and keeps the session alive while it
  // is being destroyed; it is given up only afterwards.
  session->Destroy(false);
  session->Release();
}

void sip_account_t::delete_subscribe_session(const char* call_id) {
  SubscribeSession* session = nullptr;
  {
    critical_guard_t hold(lock_, "sip_account_t::delete_subscribe_session");
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Delete Subscribe Session call-id: '%S' count:%d...",
                                            name_.c_str(), text_or_empty(call_id),
                                            static_cast<int>(subscribe_sessions_.size())));
    auto it = subscribe_sessions_.find(std::string_view(text_or_empty(call_id)));
    if (it != subscribe_sessions_.end()) {
      // The erased entry's reference passes to this method, which is why no AddRef is needed
      // before the guard is let go and the session is destroyed.
      session = it->second;
      subscribe_sessions_.erase(it);
    }
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Subscribe Session %s", name_.c_str(),
                                            session != nullptr ? u"deleted" : u"not deleted"));
  }
  if (session == nullptr) return;
  session->Destroy(false);
  session->Release();
}

// No reference is taken for the caller, so the result tells whether a session is listed rather
// than granting its use. send_notify, which goes on to call the session, does its own lookup and
// takes a reference under the same lock.
SubscribeSession* sip_account_t::find_subscribe_session(const char* call_id) {
  critical_guard_t hold(lock_, "sip_account_t::find_subscribe_session");
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Find Subscribe session callid:'%S' count:%d", name_.c_str(),
                                          text_or_empty(call_id), static_cast<int>(subscribe_sessions_.size())));
  auto it = subscribe_sessions_.find(std::string_view(text_or_empty(call_id)));
  SubscribeSession* found = it != subscribe_sessions_.end() ? it->second : nullptr;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Subscribe session %s", name_.c_str(),
                                          found != nullptr ? u"found" : u"not found"));
  return found;
}

int32_t sip_account_t::get_subscription_count() {
  critical_guard_t hold(lock_, "sip_account_t::get_subscription_count");
  return static_cast<int32_t>(subscribe_sessions_.size());
}

// ------------------------------------------------------------ the session's questions and reports

bool sip_account_t::Subscribe_RequestA1Hash(SubscribeSession&, const SIPURI& address_of_record, PString& ha1) {
  critical_guard_t hold(lock_, "sip_account_t::Subscribe_RequestA1Hash");
  // An account without a separate login name, null or empty, is known by its user name.
  const char* login = profile_.login != nullptr && profile_.login[0] != '\0' ? profile_.login : profile_.user_name;
  const PString user = address_of_record.GetUser();
  // The user is compared without regard to case, but the hash below is made from the spelling in
  // the address. With login "anna" and address user "Anna" the names match and "Anna" is hashed,
  // since a digest depends on the exact letters.
  if (!EqualsNoCase(text_of(user), text_or_empty(login))) return false;
  HASHHEX hash;
  // The host part of the address takes the realm's place in the hash, so the same account gives a
  // different hash for each host name it is addressed by.
  DigestCalcHA1("MD5", text_of(user), text_of(address_of_record.GetHost()), text_or_empty(profile_.password), hash);
  ha1 = PString(hash);
  return true;
}

int sip_account_t::Subscribe_GetAuthMode(SubscribeSession&, const SIPMessage&) {
  critical_guard_t hold(lock_, "sip_account_t::Subscribe_GetAuthMode");
  // Tested before the password, so a disabled account refuses whether or not it has one. An
  // enabled account challenges only when there is a password to check an answer against.
  if (enabled_ == 0) return AUTH_REFUSE;
  return profile_.password != nullptr && profile_.password[0] != '\0' ? AUTH_CHALLENGE : AUTH_ACCEPT;
}

// Returns true when the response carries the host's answer, even a refusal. "listed" separately
// tells whether the session was kept. For a host status of 202 both are true; for 403 the result
// is true, the peer gets the 403 and the session is ended below.
bool sip_account_t::Subscribe_Accepted(SubscribeSession& session, const SIPMessage& request, SIPMessage& response) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : subscription accepted", name_.c_str()));
  bool result = false;
  bool listed = false;
  try {
    // Only the server side of a subscription is put to the host; a client session is accepted as
    // it is.
    if (!session.IsServer()) {
      result = true;
    } else {
      // The record starts at 200, so a host that returns nonzero without touching the status
      // accepts the subscription.
      sip_event_record_t record(true, 200);
      HAL_SIPEVENTS_INFO* info = record.get();
      // The order matters: the record and its body buffer can each fail to be allocated, and the
      // message must be copied in before the host sees it. If any step fails, or the host returns
      // 0, the result stays false and the answer becomes 405.
      if (info != nullptr && info->body != nullptr && hal_sipevents_from_message(*info, request) &&
          HAL_RaiseStreamSubscribe(guid_, 0, info) != 0) {
        if (info->status_code < 300) {
          add_subscribe_session(&session);
          listed = true;
        }
        // The host answers by changing the same record it was given, so this must come after the
        // call to it.
        hal_sipevents_to_response(*info, response);
        StatusLine status;
        response.GetStatusLine(status);
        HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Send subscription response %d %S", name_.c_str(),
                                                static_cast<int>(status.GetStatusCode()), text_of(status.GetReason())));
        session.InitializeDialogAsUAS(request, response);
        result = true;
      }
    }
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : Subscribe_Accepted() catches exception : %s", name_.c_str(), e.text());
    result = false;
  }
  if (!result) response.SetStatusLine(StatusLine(405));
  // A subscription that was answered but not taken would otherwise wait for
  // its interval to run out; it ends once its answer has had time to go.
  if (session.IsServer() && !listed) session.Destroy(true);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : Subscription Accept return %d.", name_.c_str(), result ? 1 : 0));
  return result;
}

void sip_account_t::Subscribe_Unsubscription(SubscribeSession&, const SIPMessage& request) {
  try {
    sip_event_record_t record(false, 200);
    HAL_SIPEVENTS_INFO* info = record.get();
    if (info == nullptr || !hal_sipevents_from_message(*info, request)) return;
    // The session is unlisted and destroyed only if the host returns nonzero; on 0 it stays
    // listed. The record is built without a body buffer, so a body in the request is not passed
    // on.
    if (HAL_RaiseStreamSubscribe(guid_, 0, info) != 0) delete_subscribe_session(text_of(request.GetCallId()));
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : Subscribe_Unsubscription() catches exception : %s", name_.c_str(), e.text());
  }
}

void sip_account_t::Subscribe_NotifyResponse(SubscribeSession&, const SIPMessage& response) {
  try {
    // The status starts at 0 because the response's own code is copied over it. The host's return
    // value is not used: the NOTIFY has already been answered, so nothing is left to decide.
    sip_event_record_t record(false, 0);
    HAL_SIPEVENTS_INFO* info = record.get();
    if (info != nullptr && hal_sipevents_from_message(*info, response)) HAL_RaiseStreamSubscribe(guid_, 3, info);
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : Subscribe_NotifyResponse() catches exception : %s", name_.c_str(), e.text());
  }
}

void sip_account_t::Subscribe_Destroying(SubscribeSession& session) {
  bool listed = false;
  {
    critical_guard_t hold(lock_, "sip_account_t::Subscribe_Destroying");
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Subscribe session %p destroyed '%S'", name_.c_str(),
                                            static_cast<void*>(&session), session.GetCallId()));
    // The session is ending already: it only leaves the list.
    auto it = subscribe_sessions_.find(std::string_view(session.GetCallId()));
    // No entry is found when a delete method has already removed it, or when another session has
    // taken the Call-ID. In both cases the reference is no longer this method's to release.
    if (it != subscribe_sessions_.end() && it->second == &session) {
      subscribe_sessions_.erase(it);
      listed = true;
    }
  }
  if (listed) session.Release();
}

// ------------------------------------------------------------ the host's operations

HAL_RESULT sip_account_t::subscribe(HAL_SIPEVENTS_INFO*) { return HAL_OK; }

// Finds the session by the record's Call-ID, lets it build a NOTIFY in its dialog, lays the host's
// fields over that and sends it. An unknown Call-ID gives HAL_ERR_NO_STREAM, a session that can't
// build or send gives HAL_ERR_INVALID_STATE.
HAL_RESULT sip_account_t::send_notify(HAL_SIPEVENTS_INFO* record) {
  if (record == nullptr) return HAL_ERR_MISSING_ARGUMENT;
  try {
    std::string call_id;
    SubscribeSession* session = nullptr;
    {
      critical_guard_t hold(lock_, "sip_account_t::send_notify");
      // A null or overlong Call-ID leaves "session" null and so ends like an unknown one.
      if (call_id_of(record->call_id, call_id)) {
        auto it = subscribe_sessions_.find(call_id);
        if (it != subscribe_sessions_.end()) session = it->second;
      }
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : send_notify to %S session %p, content %p(%d)",
                                              name_.c_str(), call_id.c_str(), static_cast<void*>(session),
                                              static_cast<void*>(record->body), static_cast<int>(record->body_length)));
      if (session == nullptr) {
        log_->log_warning(TAG, u"%s : send_notify failed : subscribe session is null", name_.c_str());
        return HAL_ERR_NO_STREAM;
      }
      // Taken before the guard is let go: from then on another thread may unlist the session and
      // release the list's reference, perhaps the last one.
      session->AddRef();
    }
    // The session is called without "endpoint": its sends and its end take
    // locks of their own.
    SIPMessage notify;
    HAL_RESULT result = HAL_OK;
    if (!session->CreateNotify(notify)) {
      log_->log_warning(TAG, u"%s : send_notify failed : CreateNotifyRequest return false", name_.c_str());
      result = HAL_ERR_INVALID_STATE;
    } else {
      hal_sipevents_to_notify(notify, *record);
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : send_notify : prepared request %S sending", name_.c_str(),
                                              text_of(notify.GetStartLineText())));
      if (!session->SendNotify(notify)) {
        log_->log_warning(TAG, u"%s : send_notify failed : CreateNotifyRequest return false", name_.c_str());
        result = HAL_ERR_INVALID_STATE;
      } else {
        HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : send_notify : request sent", name_.c_str()));
      }
    }
    session->Release();
    return result;
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : send_notify() catches exception %s", name_.c_str(), e.text());
    Exception::Notify("sip_account_subscribe", "HAL_RESULT sip_account_t::send_notify(HAL_SIPEVENTS_INFO*)", e);
    return HAL_ERR_INVALID_STATE;
  }
}

// Returns HAL_OK for an unknown or unusable Call-ID too, so the host may repeat the call for a
// subscription that has already ended.
HAL_RESULT sip_account_t::unsubscribe(const char16_t* call_id_text) {
  std::string call_id;
  if (!call_id_of(call_id_text, call_id)) return HAL_OK;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : DestroySubscription '%S'", name_.c_str(), call_id.c_str()));
  if (SubscribeSession* session = find_subscribe_session(call_id.c_str())) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : DestroySubscription Async Destroy '%p'", name_.c_str(),
                                            static_cast<void*>(session)));
    // Looks the Call-ID up again under its own lock instead of using the pointer found above; if
    // the session was unlisted in between, nothing happens.
    delete_subscribe_session(call_id.c_str());
  }
  return HAL_OK;
}
