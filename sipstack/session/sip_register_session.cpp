/*
 * Keeps one account registered at a remote registrar. The constructor builds a REGISTER and stores
 * it; SendRegister sends a copy, and HandleResponse sorts the final answers into success,
 * challenge, too short an interval and failure. A success arms the timers, and OnSessionTimer
 * later re-sends the stored request with a higher CSeq. Challenge retries and un-registers start
 * instead from the current client request. state_lock_ guards the flags, the granted interval, the
 * digest state and the stored request, and is released before messages are sent, timers are set or
 * the event target is called.
 */
#include "sip_register_session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "hal_exception.h"
#include "hal_memory.h"
#include "hal_trace.h"
#include "sip_session_manager.h"
#include "sip_text.h"
#include "sip_transport.h"
#include "sip_session_text.h"
#include "stack_logs.h"

using namespace sip_session_text;

namespace {

const char* text_of(const PString& text) { return static_cast<const char*>(text); }
const char* text_of(const char* text) { return text != nullptr ? text : ""; }

// An absent port counts as DEFAULT_PORT, so a binding listed without a port still matches ours
// when ours names that port.
long port_number(const SIPURI& uri) {
  const PString& port = uri.GetPort();
  return port.IsEmpty() ? DEFAULT_PORT : std::strtol(text_of(port), nullptr, 10);
}

// One binding names another when scheme, user, host and port agree; the
// registrar may add parameters of its own.
bool same_binding(const SIPURI& ours, const SIPURI& listed) {
  return ours.GetUser() == listed.GetUser() && EqualsNoCase(text_of(ours.GetHost()), text_of(listed.GetHost())) &&
         EqualsNoCase(text_of(ours.GetScheme()), text_of(listed.GetScheme())) &&
         port_number(ours) == port_number(listed);
}

// Takes 64 bits so that a caller's subtraction or a large unsigned value can't wrap before it is
// clamped: 5000000000 becomes 2147483647, and -5 becomes floor.
int32_t at_least(int64_t value, int32_t floor) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, floor, INT32_MAX));
}

}  // namespace

void* RegisterSession::operator new(size_t size) {
  return RC_Malloc(size, "RegisterSession", __LINE__, RC_ALLOC_OBJECT);
}
void RegisterSession::operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

RegisterSession::RegisterSession(SIPSessionManager* manager, const sip_profile_t& profile, const char* call_id)
    : SIPSession(manager, profile, call_id) {
  log_tag_ = u"REG";
  // Must come before CreateRegisterRequest, which writes this value into the Expires header.
  if (profile_.expires < MIN_EXPIRES) profile_.expires = MIN_EXPIRES;
  CreateRegisterRequest();
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"%S -- Created Client from CallId: %S", GetId(), GetCallId()));
  RC_IncrementObject(RC_OBJ_REGISTER_SESSION);
}

RegisterSession::~RegisterSession() {
  // The end runs here, while this is still a register session.
  Destroy(false);
  RC_DecrementObject(RC_OBJ_REGISTER_SESSION);
}

// Builds the request without the lock and takes it only to move the result into stored_register_.
// Nothing is sent here, and the stored request carries no credentials.
void RegisterSession::CreateRegisterRequest() {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S -- construct register request...", GetId()));
  SIPMessage request;
  request.SetRequestLine(RequestLine("REGISTER", SIPURI(PString(text_of(profile_.domain)))));

  const PString transport = sip_transport_type_name(static_cast<int32_t>(profile_.transport));
  const PString host = dotted(profile_.has_public_address ? profile_.public_address : profile_.local_address);
  // A public port is shown exactly as set, even 0, while an unset local port gets the default. Via
  // and the built Contact share this host and port, so that answers and calls come to the same
  // place.
  const uint16_t port = profile_.has_public_address ? profile_.public_port : or_default(profile_.local_port);
  Via via;
  via.SetSentBy(host);
  via.SetPort(port);
  via.SetTransport(transport);
  via.SetBranch(GenerateBranch(this));
  request.PrependVia(via);

  SIPURI aor;
  aor.SetScheme("sip");
  aor.SetUser(PString(text_of(profile_.user_name)));
  aor.SetHost(PString(text_of(profile_.domain)));
  const PString display(text_of(profile_.display_name));
  From from(aor, display);
  from.SetParameter("tag", GenerateTag(this), TRUE);
  request.SetFrom(from);
  // From and To both name the account itself, as REGISTER requires; only From gets a tag, since
  // the To tag is the registrar's to add.
  request.SetTo(To(aor, display));

  // Numbering starts at 1; later requests take the current request's number plus one.
  request.SetCSeq(CSeq("REGISTER", 1));
  request.SetCallId(PString(GetCallId()));
  request.SetMaxForwards(70);
  // expires is unsigned and the header takes a signed number, so 4000000000 is sent as 2147483647
  // and not as a negative value.
  request.SetExpires(Expires(static_cast<int32_t>(std::min<uint32_t>(profile_.expires, INT32_MAX))));
  request.SetContentLength(0);

  PStringArray methods;
  for (const char* m : {"INVITE", "BYE", "ACK", "REFER", "MESSAGE", "INFO", "SUBSCRIBE", "NOTIFY", "OPTIONS"})
    methods.AppendString(m);
  request.AppendAllow(Allow(methods));

  SIPURI contact;
  // Only the first configured contact is registered. It replaces the address built from host and
  // port entirely, including the transport parameter.
  if (profile_.contacts.count > 0) {
    contact = SIPURI(PString(text_of(profile_.contacts[0])));
  } else {
    contact.SetScheme("sip");
    contact.SetUser(PString(text_of(profile_.user_name)));
    contact.SetHost(host);
    contact.SetPort(port);
    contact.SetParameter("transport", transport, TRUE);
  }
  request.AppendContact(ContactURI(contact, display));
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::CreateRegisterRequest");
    stored_register_ = std::move(request);
  }
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S -- request constructed", GetId()));
}

// Sends to the address in the profile, not to one looked up from the domain. The result is that of
// SendMessage, which OnSessionTimer uses to decide whether to arm its timer.
bool RegisterSession::SendToRegistrar(SIPMessage& request) {
  Via top;
  if (request.GetVia(0, top)) {
    // Each send is a new transaction and needs its own branch; with the old one a registrar could
    // take the request for a retransmission and repeat its earlier answer.
    top.SetBranch(GenerateBranch(this));
    request.SetVia(0, top);
  }
  in_addr to{};
  to.s_addr = profile_.address;
  request.SetRemoteAddress(to, or_default(profile_.port), static_cast<int32_t>(profile_.transport));
  return SendMessage(request);
}

bool RegisterSession::SendRegister() {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Send register", GetId()));
  // SendUnregister starts this timer; left running, it could end a session that is registering
  // again.
  StopAutoDestructTimer();
  SIPMessage copy;
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::SendRegister");
    copy = stored_register_;
    // If this stayed set, OnSuccess would take the coming 2xx for the end of the registration.
    unregistering_ = 0;
  }
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"%S : Send register : Starting Registration", GetId()));
  return SendToRegistrar(copy);
}

void RegisterSession::HandleResponse(const SIPMessage& response) {
  try {
    HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : handling response %S", GetId(),
                                                     text_of(response.GetStartLineText())));
    const int code = response.GetStatusCode();
    // Provisional answers change nothing; the final one is still to come.
    if (code < 200) return;
    if (code < 300) {
      {
        critical_watch_t::scoped hold(state_lock_, "RegisterSession::HandleResponse");
        // A 2xx ends the run of challenges, so a later refresh has the full number of tries again.
        challenges_ = 0;
      }
      OnSuccess(response);
    } else if (code == 401 || code == 407) {
      bool give_up;
      {
        critical_watch_t::scoped hold(state_lock_, "RegisterSession::HandleResponse");
        // Counts before comparing: if MAX_CHALLENGES were 3, the third challenge in a row would
        // still be answered and the fourth rejected. This stops an endless exchange over a wrong
        // password.
        give_up = ++challenges_ > MAX_CHALLENGES;
      }
      if (give_up)
        Reject(response);
      else
        OnAuthentication(response);
    } else if (code == 423) {
      OnIntervalTooBrief(response);
    } else {
      OnFailure(response);
    }
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Handle Response failed with exception %s", e.text());
    Exception::Notify("RegisterSession", "void RegisterSession::HandleResponse(const SIPMessage&)", e);
  }
}

// Clears the flag before telling the target, so a handler that asks IsRegistered gets false. The
// timers are left as they are.
void RegisterSession::Reject(const SIPMessage& response) {
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::Reject");
    registered_ = 0;
  }
  if (IRegisterSessionEvents* target = GetEventTarget()) target->Register_Rejected(*this, response);
}

void RegisterSession::OnFailure(const SIPMessage& response) { Reject(response); }

// The lock is held throughout because MakeRetry reads the profile and updates digest_. The first
// flag selects Authorization, the second restarts the count for each new nonce: with a qop, two
// answers to one nonce count 1 and 2, and the next nonce begins at 1.
bool RegisterSession::MakeWWWAuthorization(const SIPMessage& request, const SIPMessage& response, SIPMessage& retry) {
  critical_watch_t::scoped hold(state_lock_, "RegisterSession::MakeWWWAuthorization");
  return sip_digest_answer_t::MakeRetry(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)), profile_, request,
                                        response, false, true, digest_, retry);
}

// Works as MakeWWWAuthorization does, but sets Proxy-Authorization; both share digest_, so a nonce
// from either kind of challenge replaces the last one remembered.
bool RegisterSession::MakeProxyAuthorization(const SIPMessage& request, const SIPMessage& response,
                                             SIPMessage& retry) {
  critical_watch_t::scoped hold(state_lock_, "RegisterSession::MakeProxyAuthorization");
  return sip_digest_answer_t::MakeRetry(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)), profile_, request,
                                        response, true, true, digest_, retry);
}

void RegisterSession::OnAuthentication(const SIPMessage& response) {
  // The retry starts from the current request, not the stored one, so a challenged un-register is
  // repeated as an un-register.
  const SIPMessage request = GetCurrentUACRequestCopy();
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"%S : Authenticate : Registration being authenticated", GetId()));
  SIPMessage retry;
  const bool built = response.GetStatusCode() == 401 ? MakeWWWAuthorization(request, response, retry)
                                                     : MakeProxyAuthorization(request, response, retry);
  // The response held no challenge of the kind its status calls for, so there is nothing to answer
  // and the attempt counts as refused.
  if (!built) {
    Reject(response);
    return;
  }
  // The retry carries its own new branch already.
  in_addr to{};
  to.s_addr = profile_.address;
  retry.SetRemoteAddress(to, or_default(profile_.port), static_cast<int32_t>(profile_.transport));
  SendMessage(retry);
}

// Returns false, with granted untouched, when the response names no interval. If another phone's
// contact has expires=60, ours has expires=300 and the Expires header says 3600, the result is
// 300.
bool RegisterSession::ReadGrantedInterval(const SIPMessage& response, int32_t& granted) const {
  // A registrar lists every binding of the address of record: the interval
  // is our own binding's, else the Expires header (RFC 3261 10.2.4).
  SIPURI ours;
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::ReadGrantedInterval");
    ours = stored_register_.GetContactURI();
  }
  const PINDEX lines = response.GetContactLineCount();
  for (PINDEX i = 0; i < lines; ++i) {
    Contact line;
    if (!response.GetContactLine(line, i)) continue;
    for (PINDEX j = 0; j < line.GetEntryCount(); ++j) {
      ContactURI entry;
      if (!line.GetURI(entry, j) || !same_binding(ours, entry.GetURI())) continue;
      PString value;
      if (entry.GetParameter("expires", value)) {
        granted = leading_number(value);
        return true;
      }
      // Our binding was found but has no expires of its own. Setting i to lines ends the outer
      // loop as well, and the Expires header decides.
      i = lines;
      break;
    }
  }
  Expires expires;
  if (response.GetExpires(expires)) {
    granted = expires.GetNumber();
    return true;
  }
  return false;
}

void RegisterSession::StartExpiresTimer(int32_t delta) {
  int32_t granted;
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::StartExpiresTimer");
    granted = granted_;
  }
  StopExpiresTimer();
  // A negative delta puts the refresh ahead of the expiry. With 3600 granted and a delta of -10
  // the timer runs 3590 seconds, while a very short grant is raised to MIN_REFRESH so that
  // refreshes don't follow each other without pause.
  const int32_t period = at_least(static_cast<int64_t>(granted) + delta, MIN_REFRESH);
  SetExpiresTimer(static_cast<uint32_t>(period), false);
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Starting expires timer for %d seconds", GetId(),
                                                   static_cast<int>(period)));
}

void RegisterSession::OnSuccess(const SIPMessage& response) {
  const SIPMessage request = GetCurrentUACRequestCopy();
  bool unregistering;
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::OnSuccess");
    unregistering = unregistering_ != 0;
  }
  // Either sign is enough: the request itself, or the flag SendUnregister set before sending. No
  // refresh may be armed after this, or the account would register itself again.
  if (request.IsUnregister() || unregistering) {
    StopExpiresTimer();
    {
      critical_watch_t::scoped hold(state_lock_, "RegisterSession::OnSuccess");
      registered_ = 0;
    }
    HAL_LOG_IF(HAL_TRACE_ARRIVAL,
               sip_core_log().log(log_tag_, u"%S : On successful : UNREGISTRATION Accepted", GetId()));
    if (IRegisterSessionEvents* target = GetEventTarget()) target->Register_Unregistration(*this, request);
    return;
  }

  InitializeDialogAsUAC(GetStoredRegisterCopy(), response);
  int32_t granted = 0;
  // When the response names no interval, granted_ keeps its earlier value and the timer is
  // computed from that.
  if (ReadGrantedInterval(response, granted)) {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::OnSuccess");
    granted_ = granted;
  }
  StartExpiresTimer(-REFRESH_LEAD);

  uint32_t type;
  uint32_t interval;
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::OnSuccess");
    type = profile_.keep_alive_type;
    interval = profile_.keep_alive_interval;
    // Read again under the lock, because the local copy is still 0 if the response named no
    // interval.
    granted = granted_;
  }
  StopKeepAliveTimer();
  if (type > 0 && interval > 0) {
    // Packets have a timer of their own, so the refresh armed above stays in place. Otherwise the
    // REGISTER itself keeps the path open, and the refresh timer is set again to the shorter
    // period: an interval of 45 with 3600 granted gives 45, subject to MIN_REFRESH.
    if (type == KEEP_ALIVE_PACKET) {
      SetKeepAliveTimer(interval);
    } else {
      const int64_t period = std::min<int64_t>(interval, granted);
      SetExpiresTimer(static_cast<uint32_t>(at_least(period, MIN_REFRESH)), false);
    }
  }
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::OnSuccess");
    // Set before the target is told, so that its handler already sees a registered session.
    registered_ = 1;
  }
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : On successful : Registration Accepted", GetId()));
  if (IRegisterSessionEvents* target = GetEventTarget()) target->Register_Accepted(*this, request);
}

void RegisterSession::OnSessionTimer() {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : session timer expire (client) send next registration...",
                                                   GetId()));
  // The number comes from the current request because a challenge retry moves past the stored one:
  // if 1 was challenged and 2 accepted, this refresh goes out as 3. A number that did not rise
  // could be refused by the registrar.
  const uint32_t cseq = GetCurrentUACRequestCopy().GetCSeqNumber() + 1;
  SIPMessage copy;
  uint32_t period;
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::OnSessionTimer");
    const Expires expires(static_cast<int32_t>(std::min<uint32_t>(profile_.expires, INT32_MAX)));
    stored_register_.SetCSeq(CSeq("REGISTER", cseq));
    stored_register_.SetExpires(expires);
    copy = stored_register_;
    // This period bridges the time until an answer; a 2xx makes OnSuccess arm the timer again from
    // the granted interval.
    period = profile_.keep_alive_type == KEEP_ALIVE_REGISTER && profile_.keep_alive_interval > 0
                 ? profile_.keep_alive_interval
                 : profile_.expires;
  }
  // A failed send leaves the timer as it was: the next tick tries again.
  if (SendToRegistrar(copy)) SetExpiresTimer(period, false);
}

// Handles a 423 by repeating the current request with the registrar's minimum: after CSeq 4 and
// Min-Expires 600, the next request has CSeq 5 and Expires 600.
void RegisterSession::OnIntervalTooBrief(const SIPMessage& response) {
  MinExpires minimum;
  const int32_t value = response.GetMinExpires(minimum) ? minimum.GetNumber() : 0;
  // Without a usable minimum there is nothing to retry with, and an Expires
  // of 0 would un-register: the attempt is refused.
  if (value < 1) {
    sip_core_log().log_warning(log_tag_, u"%S : interval too brief without a usable Min-Expires: registration refused",
                               GetId());
    Reject(response);
    return;
  }
  SIPMessage copy = GetCurrentUACRequestCopy();
  copy.SetCSeq(CSeq(copy.GetCSeqMethod(), copy.GetCSeqNumber() + 1));
  copy.SetExpires(Expires(value));
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::OnIntervalTooBrief");
    granted_ = value;
    // Kept in the profile so that later refreshes ask for the accepted interval at once and don't
    // draw another 423.
    profile_.expires = static_cast<uint32_t>(value);
  }
  StopExpiresTimer();
  // Armed as if the minimum were already granted; OnSuccess sets it again from the actual answer.
  const int32_t period = at_least(static_cast<int64_t>(value) - REFRESH_LEAD, MIN_REFRESH);
  SetExpiresTimer(static_cast<uint32_t>(period), false);
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Starting expires timer for %d seconds", GetId(),
                                                   static_cast<int>(period)));
  SendToRegistrar(copy);
}

void RegisterSession::SetExpires(int seconds) {
  bool registered;
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::SetExpires");
    granted_ = seconds;
    profile_.expires = seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
    registered = registered_ != 0;
  }
  // A registered session refreshes at once, as OnSessionTimer copies the new profile_.expires into
  // the request. The call comes after the lock is released because OnSessionTimer takes it itself.
  if (registered) OnSessionTimer();
}

void RegisterSession::SetNatKeepAlive(int type, int seconds) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : set nat keep-alive: type:%d expires:%d sec",
                                                   GetId(), type, seconds));
  int32_t granted;
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::SetNatKeepAlive");
    // Negative arguments are stored as 0, which means off. OnSuccess reads both values again, so
    // the setting outlives the timers armed here.
    profile_.keep_alive_type = type > 0 ? static_cast<uint32_t>(type) : 0;
    profile_.keep_alive_interval = seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
    granted = granted_;
  }
  const uint32_t refresh = static_cast<uint32_t>(at_least(static_cast<int64_t>(granted) - REFRESH_LEAD, MIN_REFRESH));
  // In this mode the REGISTER is the keep-alive, so the packet timer stops and the refresh runs at
  // the given interval. The other branches refresh by the granted interval, with or without
  // packets beside it.
  if (type == KEEP_ALIVE_REGISTER && seconds > 0) {
    StopKeepAliveTimer();
    SetExpiresTimer(static_cast<uint32_t>(seconds), false);
  } else if (type > 0 && seconds > 0) {
    SetKeepAliveTimer(static_cast<uint32_t>(seconds));
    SetExpiresTimer(refresh, false);
  } else {
    StopKeepAliveTimer();
    SetExpiresTimer(refresh, false);
  }
}

void RegisterSession::SendUnregister() {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Send Unregister", GetId()));
  StopKeepAliveTimer();
  // Started before the check below, so the session also ends when it was never registered or when
  // the registrar doesn't answer.
  StartAutoDestructTimer(UNREGISTER_DESTRUCT);
  bool registered;
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::SendUnregister");
    registered = registered_ != 0;
  }
  if (!registered) {
    sip_core_log().log_warning(
        log_tag_, u"%S : Send Unregister : Sending UNREGISTER Aborted because Session is not registered", GetId());
    return;
  }
  SIPMessage copy = GetCurrentUACRequestCopy();
  copy.SetCSeq(CSeq(copy.GetCSeqMethod(), copy.GetCSeqNumber() + 1));
  // The contact "*" removes all bindings of the account, not just ours. SIP accepts it only as the
  // sole contact and with Expires 0, hence the list is cleared first.
  copy.RemoveContactList();
  copy.AppendContactHeader(Contact("Contact: *"));
  copy.SetExpires(Expires("0"));
  StopExpiresTimer();
  {
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::SendUnregister");
    // Set before the send, since the answer may arrive on another thread before SendToRegistrar
    // returns.
    unregistering_ = 1;
  }
  SendToRegistrar(copy);
  critical_watch_t::scoped hold(state_lock_, "RegisterSession::SendUnregister");
  // The session counts as unregistered from here on, without waiting for the registrar's answer.
  registered_ = 0;
}

void RegisterSession::OnUnregisterRequest(const SIPMessage& request) {
  // The target is told before Destroy, because OnDestroySession empties events_.
  if (IRegisterSessionEvents* target = GetEventTarget()) target->Register_Unregistration(*this, request);
  Destroy(false);
}

bool RegisterSession::OnIncomingSIPMessage(const sip_event_message_t& event) {
  return SIPSession::OnIncomingSIPMessage(event);
}

void RegisterSession::OnSessionEvent(int event, const SIPMessage& message) { SIPSession::OnSessionEvent(event, message); }

// A request that got no final answer ends the session; it is not sent again from here.
void RegisterSession::OnTransactionTimeout(const sip_event_timer_expires_t&) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : request transaction timeout", GetId()));
  if (IRegisterSessionEvents* target = GetEventTarget()) target->Register_Timeout(*this);
  Destroy(false);
}

void RegisterSession::OnDestroySession() {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : destroy session", GetId()));
  // The exchange reads and clears the pointer in one step, so if two ends race, only one gets the
  // target and Register_Destroyed isn't called twice for it.
  if (IRegisterSessionEvents* target = events_.exchange(nullptr, std::memory_order_acq_rel))
    target->Register_Destroyed(*this);
  SIPSession::OnDestroySession();
}

bool RegisterSession::KeepAliveByPacket() const {
  critical_watch_t::scoped hold(state_lock_, "RegisterSession::KeepAliveByPacket");
  return profile_.keep_alive_type == KEEP_ALIVE_PACKET;
}

// Each getter returns a copy made under the lock, so the result stays usable after release but may
// already be out of date.
#define STATE_GETTER(type, name, expr)                                   \
  type RegisterSession::name() const {                                   \
    critical_watch_t::scoped hold(state_lock_, "RegisterSession::" #name); \
    return expr;                                                         \
  }
STATE_GETTER(int32_t, GetGrantedInterval, granted_)
STATE_GETTER(bool, IsRegistered, registered_ != 0)
STATE_GETTER(bool, IsUnregistering, unregistering_ != 0)
STATE_GETTER(int32_t, GetChallengeCount, challenges_)
STATE_GETTER(uint32_t, GetExpires, profile_.expires)
STATE_GETTER(SIPMessage, GetStoredRegisterCopy, stored_register_)
#undef STATE_GETTER
