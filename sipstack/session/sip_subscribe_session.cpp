/*
 * Runs one server-side subscription from the first SUBSCRIBE to its end. Arriving requests are
 * sorted into event numbers and queued; OnSessionEvent later runs them one at a time, asking the
 * event target whether to accept, challenge or refuse. Accepting restarts the expiry timer, and
 * its firing is queued as an event too, so expiry and refresh cannot run side by side. Responses
 * come directly from the manager through HandleResponse and do not wait in the queue. state_lock_
 * guards the initial flag, the granted interval, the challenge count and the client digest state,
 * and is released before the target is called.
 */
#include "sip_subscribe_session.h"

#include <arpa/inet.h>

#include <algorithm>

#include "hal_exception.h"
#include "hal_memory.h"
#include "hal_trace.h"
#include "sip_server_digest.h"
#include "sip_session_manager.h"
#include "sip_subscribe_manager.h"
#include "sip_transport.h"
#include "sip_session_text.h"
#include "stack_logs.h"

using namespace sip_session_text;

namespace {

const char* text_of(const PString& text) { return static_cast<const char*>(text); }

}  // namespace

// Pairs with the operator delete below: memory from RC_Malloc has to go back through RC_Free with
// the matching object kind.
void* SubscribeSession::operator new(size_t size) {
  return RC_Malloc(size, "SubscribeSession", __LINE__, RC_ALLOC_OBJECT);
}
void SubscribeSession::operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

// Used for trace texts. An unknown number still gives a printable name, never null.
const char* SubscribeSession::EventName(int event) {
  switch (event) {
    case EVENT_NEW_SUBSCRIPTION: return "NewSubscription";
    case EVENT_REFRESH: return "SubscriptionRefresh";
    case EVENT_EXPIRES: return "SubscriptionExpires";
    case EVENT_UNSUBSCRIPTION: return "Unsubscription";
    case EVENT_NOTIFY: return "Notify";
    default: return "UnknownEvent";
  }
}

// The From tag of the opening request is kept for the session's life, because the manager compares
// it with the tag of a later un-SUBSCRIBE.
SubscribeSession::SubscribeSession(SIPSessionManager* manager, const SIPMessage& request)
    : SIPSession(manager, request), subscriber_tag_(request.GetFromTag()) {
  log_tag_ = u"SUB";
  // Bounds the time until acceptance. A challenge does not touch this timer, so a subscriber that
  // never comes back with credentials expires like any other; acceptance replaces it with the
  // granted interval.
  SetExpiresTimer(ACCEPT_WINDOW, false);
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"%S -- Created Server from CallId: %S", GetId(), GetCallId()));
  RC_IncrementObject(RC_OBJ_SUBSCRIBE_SESSION);
}

SubscribeSession::~SubscribeSession() {
  // Called here and not left to the base: virtual calls made during this destructor still reach
  // this class's overrides, which they no longer do in the base destructor.
  Destroy(false);
  RC_DecrementObject(RC_OBJ_SUBSCRIBE_SESSION);
}

const sip_server_digest_t& SubscribeSession::Digest() const {
  // The cast is unchecked, so a session may only be created with a SubscribeSessionManager, as
  // OnCreateServerSession does by passing itself.
  return static_cast<SubscribeSessionManager*>(manager_)->GetServerDigest();
}

int32_t SubscribeSession::GetGrantedInterval() const {
  critical_watch_t::scoped hold(state_lock_, "SubscribeSession::GetGrantedInterval");
  return granted_;
}

bool SubscribeSession::IsInitial() const {
  critical_watch_t::scoped hold(state_lock_, "SubscribeSession::IsInitial");
  // Turns false once the first SUBSCRIBE is accepted or challenged, so a subscription still
  // waiting for credentials already counts as not initial.
  return initial != 0;
}

// ------------------------------------------------------------ requests

bool SubscribeSession::OnIncomingSIPMessage(const sip_event_message_t& event) {
  SIPSession::OnIncomingSIPMessage(event);
  const SIPMessage message(event.get_message());
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"Incoming SIP message %S", text_of(message.GetStartLineText())));
  int number;
  if (message.IsMethod("NOTIFY")) {
    SIPMessage ok;
    // Answered at once, before the queued event lets the target see the NOTIFY, so a slow target
    // does not make the sender repeat it.
    if (message.CreateResponse(ok, 200, PString())) SendMessage(ok);
    number = EVENT_NOTIFY;
  } else if (message.IsSubscribe() && message.IsUnsubscribe()) {
    // Tested before the initial flag; otherwise a request to end the subscription would be run as
    // a new one or a refresh.
    number = EVENT_UNSUBSCRIPTION;
  } else {
    critical_watch_t::scoped hold(state_lock_, "SubscribeSession::OnIncomingSIPMessage");
    // The choice is made on arrival, not when the event runs: two SUBSCRIBEs that arrive before
    // the first is handled are both queued as new.
    number = initial != 0 ? EVENT_NEW_SUBSCRIPTION : EVENT_REFRESH;
  }
  EnqueueEvent(new SIPSessionEvent(GetId(), number, message));
  return true;
}

// Called for one event of the session at a time, in arrival order, so the handlers below need no
// lock against each other.
void SubscribeSession::OnSessionEvent(int event, const SIPMessage& message) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : session event '%S' message %S", GetId(),
                                                   EventName(event), text_of(message.GetStartLineText())));
  switch (event) {
    case EVENT_NEW_SUBSCRIPTION:
      OnNewSubscription(message);
      return;
    case EVENT_REFRESH:
      // False means the refresh was refused, which ends the subscription. A challenge returns
      // true, since the session must survive for the retry. A refused new subscription, by
      // contrast, is left to the accept timer.
      if (!HandleRequest(message)) Destroy(false);
      return;
    case EVENT_EXPIRES:
      OnUnsubscription(message);
      Destroy(false);
      return;
    case EVENT_UNSUBSCRIPTION:
      OnUnsubscription(message);
      return;
    case EVENT_NOTIFY:
      if (ISubscribeSessionEvents* target = GetEventTarget()) target->Subscribe_Notify(*this, message);
      return;
    default:
      return;
  }
}

// The result is always false, so a handler can refuse and return in one statement. The session is
// not destroyed here; that is up to the caller.
bool SubscribeSession::Refuse(const SIPMessage& request, int code, const PString& reason) {
  RejectRequest(request, code, reason, PString());
  if (ISubscribeSessionEvents* target = GetEventTarget()) target->Subscribe_Rejected(*this, request);
  return false;
}

bool SubscribeSession::OnNewSubscription(const SIPMessage& request) {
  ISubscribeSessionEvents* target = GetEventTarget();
  // A session without a target has nobody to vouch for the subscriber and is treated as refused.
  const int mode = target != nullptr ? target->Subscribe_GetAuthMode(*this, request) : ISubscribeSessionEvents::AUTH_REFUSE;
  switch (mode) {
    case ISubscribeSessionEvents::AUTH_ACCEPT:
      SendAcceptSubscription(request);
      break;
    case ISubscribeSessionEvents::AUTH_CHALLENGE:
      SendAcceptByChallenge(request, false);
      break;
    case ISubscribeSessionEvents::AUTH_REFUSE:
      // The initial flag stays: a further SUBSCRIBE is again a new one.
      return Refuse(request, 403, PString());
    default:
      break;
  }
  // Cleared after a challenge as well as after acceptance. The retry with credentials then arrives
  // as a refresh and has them checked in HandleRequest; were the flag still set, the account would
  // be asked again and could challenge without end. The lock is taken only now, after the calls
  // into the target.
  critical_watch_t::scoped hold(state_lock_, "SubscribeSession::OnNewSubscription");
  initial = 0;
  return true;
}

void SubscribeSession::SendAcceptByChallenge(const SIPMessage& request, bool stale) {
  SIPMessage response;
  request.CreateResponse(response, 401, PString());
  // The nonce is tied to this Call-ID and to the remote host as realm. HandleRequest has to pass
  // the same two values to CheckNonce, or the nonces issued here would not be recognised. With
  // stale set, the client may retry with the new nonce without asking its user for the password
  // again.
  response.SetWWWAuthenticate(Digest().Challenge(GetCallId(), GetRemoteURI().GetHost(), stale));
  SendMessage(response);
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Send accept by challenge...", GetId()));
}

// Checks a SUBSCRIBE in steps: required parameters, nonce, realm and target, digest, then the
// account's consent. It returns false when one of these steps refused the request, and true when
// it was challenged or passed on to be answered.
bool SubscribeSession::HandleRequest(const SIPMessage& request) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"Handle request %S", text_of(request.GetStartLineText())));
  Authorization credentials;
  if (!request.GetAuthorization(credentials)) {
    // Without credentials the account decides again by its auth mode. The result is not passed on,
    // so a refusal here leaves the session to its timer.
    OnNewSubscription(request);
    return true;
  }
  // A missing parameter is a malformed request, hence 400 and no new challenge.
  const auto missing = [&](const char16_t* warning) {
    sip_core_log().log_warning(log_tag_, warning);
    return Refuse(request, 400, PString());
  };
  sip_server_digest_t::credentials_t c;
  if (!sip_server_digest_t::Read(credentials, "username", c.username))
    return missing(u"No User Name specified in SUBSCRIBE");
  if (!sip_server_digest_t::Read(credentials, "realm", c.realm)) return missing(u"No Realm specified in SUBSCRIBE");
  if (!sip_server_digest_t::Read(credentials, "uri", c.uri)) return missing(u"No URI specified in SUBSCRIBE");
  if (!sip_server_digest_t::Read(credentials, "nonce", c.nonce)) return missing(u"No NONCE specified in SUBSCRIBE");

  // Only a nonce this dialog was given, and only within its lifetime.
  const PString realm = GetRemoteURI().GetHost();
  // Both kinds of unusable nonce lead to a new challenge and keep the session alive. They differ
  // in the stale mark, which tells the client that its password was not the problem.
  switch (Digest().CheckNonce(c.nonce, GetCallId(), realm)) {
    case sip_server_digest_t::nonce_t::other:
      SendAcceptByChallenge(request, false);
      return true;
    case sip_server_digest_t::nonce_t::stale:
      SendAcceptByChallenge(request, true);
      return true;
    case sip_server_digest_t::nonce_t::fresh:
      break;
  }
  // Read only after the nonce check, so a request with an outdated nonce is challenged anew even
  // if its response is absent.
  if (!sip_server_digest_t::Read(credentials, "response", c.response))
    return missing(u"No Authorization response in SUBSCRIBE");

  // The answer must be for the realm challenged and for this request's target.
  if (!(c.realm == realm) || !sip_server_digest_t::UriMatches(request, c.uri)) {
    sip_core_log().log_warning(log_tag_, u"'%S' -- Authorization realm or uri is not this SUBSCRIBE's", GetCallId());
    return Refuse(request, 403, PString());
  }

  // The account is named by what the client sent: username 200 and realm host give sip:200@host.
  // The realm was compared with the challenged one just before.
  const SIPURI address_of_record(PString(("sip:" + c.username.str() + "@" + c.realm.str()).c_str()));
  PString ha1;
  ISubscribeSessionEvents* target = GetEventTarget();
  // The target supplies the finished A1 hash, so the password itself never passes through the
  // session. An unknown account gets the same 403 as a wrong response.
  if (target == nullptr || !target->Subscribe_RequestA1Hash(*this, address_of_record, ha1)) {
    sip_core_log().log_warning(log_tag_, u"A1 Hash Error for SUBSCRIBE");
    return Refuse(request, 403, PString());
  }
  // The method can be fixed, since the manager lets only SUBSCRIBE and NOTIFY through and a NOTIFY
  // never gets here.
  const std::string expected = sip_server_digest_t::ExpectedResponse(ha1, c.nonce, "SUBSCRIBE", c.uri);
  if (!sip_server_digest_t::SameResponse(expected, c.response)) {
    // The A1 hash and both responses are written as ***, which keeps values derived from the
    // password out of the log.
    sip_core_log().log_warning(log_tag_,
                               u"'%S' -- Authorization token did not match 1:\n\t\tLocal\n\t\t   a1(%S, %S, 'password')"
                               u"\n\t\t   a2(SUBSCRIBE, %S)\n\t\t   md5(%S, %S, %S)\n\t\tResponce\n\t\t   local  %S"
                               u"\n\t\t   remote %S",
                               GetCallId(), text_of(c.username), text_of(c.realm), text_of(c.uri), "***",
                               text_of(c.nonce), "***", "***", "***");
    return Refuse(request, 403, PString());
  }
  // Asked only after the digest matched, so the account never stores a subscription for unproven
  // credentials.
  if (!target->Subscribe_CheckRequest(*this, address_of_record)) {
    sip_core_log().log_warning(log_tag_, u"Unable to store SUBSCRIPTION");
    return Refuse(request, 500, PString("Internal Database Error"));
  }
  const auto transport = static_cast<uint32_t>(request.GetTransportType());
  // Has to precede the acceptance: the Contact built there names this transport, and a refresh may
  // arrive over a different one than the request before it.
  if (profile_.transport != transport) profile_.transport = transport;
  SendAcceptSubscription(request);
  return true;
}

// Takes the interval from the Expires header, else from the first Contact, else from the default.
// It fails only when the request has neither header, and then leaves the timer stopped, so the
// caller must end the session.
bool SubscribeSession::SetExpiresFromRequest(const SIPMessage& request) {
  StopExpiresTimer();
  int64_t value = DEFAULT_EXPIRES;
  Expires expires;
  if (request.GetExpires(expires)) {
    value = expires.GetNumber();
  } else {
    Contact line;
    if (!request.GetContactLine(line, 0)) return false;
    ContactURI first;
    PString parameter;
    // Without the parameter the default stands. Text without digits counts as 0 and is raised to
    // MIN_GRANTED if that is higher; 99999999999 saturates at 2147483647 before it is cut to
    // MAX_GRANTED.
    if (line.GetURI(first, 0) && first.GetParameter("expires", parameter)) value = leading_number(parameter);
  }
  // A peer's interval is held to the range, so no subscription outlives a
  // day without a refresh and the timer never wraps or stops.
  const int32_t granted = static_cast<int32_t>(std::clamp<int64_t>(value, MIN_GRANTED, MAX_GRANTED));
  {
    // The inner block releases the lock before the timer is set, so state_lock_ is not held while
    // the timer code runs.
    critical_watch_t::scoped hold(state_lock_, "SubscribeSession::SetExpiresFromRequest");
    granted_ = granted;
  }
  // The timer outlasts the interval told to the subscriber: with 3600 granted it runs 3600 +
  // EXPIRY_GRACE, so a refresh sent at the last moment still finds the session. The sum is formed
  // in 64 bits so that it cannot overflow.
  SetExpiresTimer(static_cast<uint32_t>(static_cast<int64_t>(granted) + EXPIRY_GRACE), false);
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"Setting expire = %d", static_cast<int>(granted)));
  return true;
}

// Shared by new subscriptions and refreshes. The interval is settled first, because the response
// has to quote it.
void SubscribeSession::SendAcceptSubscription(const SIPMessage& request) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"Send Accept subscription"));
  if (!SetExpiresFromRequest(request)) {
    sip_core_log().log_warning(log_tag_, u"%S : SendAcceptSubscription failed(403) : Unable to set Expire for SUBSCRIBE",
                               GetId());
    Refuse(request, 403, PString());
    // No timer runs any more: the subscription that cannot be kept ends now.
    Destroy(false);
    return;
  }
  SIPMessage response;
  request.CreateResponse(response, 200, PString());
  // Reports the interval after clamping, which may differ from the one requested; the subscriber
  // has to refresh by this value.
  response.SetExpires(Expires(GetGrantedInterval()));
  SIPURI contact;
  contact.SetScheme("sip");
  // The Contact is where the subscriber sends later requests: the user it addressed in To, at this
  // side's own address. A local port of 0 is written as 5060.
  contact.SetUser(request.GetToURI().GetUser());
  contact.SetHost(dotted(profile_.local_address));
  contact.SetPort(or_default(profile_.local_port));
  contact.SetParameter("transport", sip_transport_type_name(static_cast<int32_t>(profile_.transport)), TRUE);
  response.AppendContact(ContactURI(contact, PString()));

  ISubscribeSessionEvents* target = GetEventTarget();
  // The target is shown the response before it goes out.
  const bool accepted = target != nullptr && target->Subscribe_Accepted(*this, request, response);
  SendMessage(response);
  if (!accepted && target != nullptr) target->Subscribe_Rejected(*this, request);
}

void SubscribeSession::OnSessionTimer() {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"EXPIRED Subscription"));
  // Only queues the expiry, so the session is not torn down from the timer check while another of
  // its events is running. The empty message later tells OnUnsubscription that there is no request
  // to answer.
  EnqueueEvent(new SIPSessionEvent(GetId(), EVENT_EXPIRES, SIPMessage()));
}

// Serves both an un-SUBSCRIBE and an expiry. The target is told first and Destroy comes last,
// because destroying takes the target away from the session.
void SubscribeSession::OnUnsubscription(const SIPMessage& message) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"id:%S : process unsubscription", GetId()));
  if (ISubscribeSessionEvents* target = GetEventTarget()) target->Subscribe_Unsubscription(*this, message);
  // On expiry there is no request to answer.
  SIPMessage response;
  if (message.IsRequest() && message.CreateResponse(response, 200, PString())) {
    response.SetExpires(Expires(0));
    response.SetContactList(message.GetContactList());
    SendMessage(response);
  }
  Destroy(false);
}

// ------------------------------------------------------------ NOTIFY and responses

bool SubscribeSession::CreateNotify(SIPMessage& out) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"Create NOTIFY request"));
  // Builds the request without sending it, so the caller can add to it and then pass it to
  // SendNotify. The answer returns through HandleResponse.
  return CreateRequestWithinDialog(SIPMessage::Method_NOTIFY, out);
}

bool SubscribeSession::SendNotify(const SIPMessage& notify) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"Send NOTIFY request %S", text_of(notify.GetStartLineText())));
  return SendMessage(notify);
}

void SubscribeSession::HandleResponse(const SIPMessage& response) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"HandleResponse %S", text_of(response.GetStartLineText())));
  const int code = response.GetStatusCode();
  // Provisional responses change nothing; the final one decides.
  if (code < 200) return;
  // The CSeq method tells which request is being answered, as a response carries no method in its
  // start line.
  if (response.GetCSeqMethod().Trim() == "NOTIFY") {
    // Whatever the code, a challenge included: the account decides.
    if (ISubscribeSessionEvents* target = GetEventTarget()) target->Subscribe_NotifyResponse(*this, response);
    return;
  }
  if (code < 300) {
    {
      critical_watch_t::scoped hold(state_lock_, "SubscribeSession::HandleResponse");
      // Starting again from zero after a success makes the limit count challenges in a row, not
      // over the session's life.
      challenges_ = 0;
    }
    OnSuccess(response);
  } else if (code == 401 || code == 407) {
    bool give_up;
    {
      critical_watch_t::scoped hold(state_lock_, "SubscribeSession::HandleResponse");
      // Ends the exchange when the peer keeps rejecting the credentials. The count is raised
      // before the comparison: with a limit of 2, the first and second challenge are answered and
      // the third is a failure.
      give_up = ++challenges_ > MAX_CHALLENGES;
    }
    if (give_up)
      OnFailure(response);
    else
      OnAuthentication(response);
  } else {
    OnFailure(response);
  }
}

void SubscribeSession::OnSuccess(const SIPMessage& response) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"Succefull responce %S", text_of(response.GetStartLineText())));
  StopExpiresTimer();
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"ID:'%S' --> SUBSCRIBE: UNSUBSCRIPTION Accepted", GetCallId()));
  // The target receives a copy of the request that was answered, not the response.
  if (ISubscribeSessionEvents* target = GetEventTarget())
    target->Subscribe_Unsubscription(*this, GetCurrentUACRequestCopy());
}

bool SubscribeSession::MakeWWWAuthorization(const SIPMessage& request, const SIPMessage& response,
                                            SIPMessage& retry) {
  // Held throughout, because MakeRetry works on digest_, the client digest state that the session
  // keeps between challenges. The first argument is the low 32 bits of the object's address:
  // 0x7F0012345678 gives 0x12345678.
  critical_watch_t::scoped hold(state_lock_, "SubscribeSession::MakeWWWAuthorization");
  return sip_digest_answer_t::MakeRetry(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)), profile_, request,
                                        response, false, false, digest_, retry);
}

// Differs from MakeWWWAuthorization in the first flag alone, which is true here to answer a 407
// from a proxy instead of a 401.
bool SubscribeSession::MakeProxyAuthorization(const SIPMessage& request, const SIPMessage& response,
                                              SIPMessage& retry) {
  critical_watch_t::scoped hold(state_lock_, "SubscribeSession::MakeProxyAuthorization");
  return sip_digest_answer_t::MakeRetry(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)), profile_, request,
                                        response, true, false, digest_, retry);
}

void SubscribeSession::OnAuthentication(const SIPMessage& response) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"ID:'%S' --> SUBSCRIBE: Subscription being authenticated", GetCallId()));
  // The retry is built from the last request this side sent, with credentials added for the
  // challenge in the response.
  const SIPMessage request = GetCurrentUACRequestCopy();
  SIPMessage retry;
  const bool built = response.GetStatusCode() == 401 ? MakeWWWAuthorization(request, response, retry)
                                                     : MakeProxyAuthorization(request, response, retry);
  // A challenge that cannot be answered is final and is reported like any other failure.
  if (!built) {
    OnFailure(response);
    return;
  }
  // The reply to the retry comes back to HandleResponse, where the challenge count keeps this loop
  // finite.
  SendMessage(retry);
}

// Reports the failure and leaves the session alive, unlike a transaction timeout.
void SubscribeSession::OnFailure(const SIPMessage& response) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"Failure %S", text_of(response.GetStartLineText())));
  if (ISubscribeSessionEvents* target = GetEventTarget()) target->Subscribe_Rejected(*this, response);
}

void SubscribeSession::OnTransactionTimeout(const sip_event_timer_expires_t&) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : transaction timeout", GetId()));
  // Told before Destroy, since OnDestroySession clears the target and a later call would find
  // none.
  if (ISubscribeSessionEvents* target = GetEventTarget()) target->Subscribe_Timeout(*this);
  Destroy(false);
}

void SubscribeSession::OnDestroySession() {
  // Taking the target and clearing it is one atomic step. Destroy is called from several places,
  // the destructor among them, and whichever call gets here first is the one that reports; the
  // others find null.
  if (ISubscribeSessionEvents* target = events_.exchange(nullptr, std::memory_order_acq_rel))
    target->Subscribe_Destroying(*this);
  SIPSession::OnDestroySession();
}
