/*
 * Keeps the common state of one SIP session, client or server, and carries its messages, timers
 * and end of life. Messages received and sent are stored as the current request or response of
 * their direction. An initializer must set up the dialog before CreateRequestWithinDialog can
 * build a request, which the caller can pass to SendMessage and so to the manager. Manager timers
 * return through OnManagerTimer; by default time-outs, transport errors and the auto-destruct
 * timer end in Destroy. Dialog fields are guarded by dialog_lock_, each stored message by its own
 * lock, and teardown by destroy_lock_.
 */
#include "sip_session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hal_exception.h"
#include "hal_memory.h"
#include "hal_net.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "sip_session_manager.h"
#include "sip_stack.h"
#include "sip_text.h"
#include "sip_transport.h"
#include "sip_user_agent.h"
#include "sip_session_text.h"
#include "stack_logs.h"

using namespace sip_session_text;

namespace {

// A received host counts only as a numeric address: peer-supplied names are
// never looked up on the threads that run sessions.
bool numeric_address(const PString& host, in_addr& out) {
  // Zero and INADDR_NONE are both refused, so a literal all-zero or broadcast address counts as
  // not numeric too.
  out = net_parse(static_cast<const char*>(host));
  return out.s_addr != 0 && out.s_addr != INADDR_NONE;
}

// The first URI of the first Contact line of a message, if any.
bool first_contact_uri(const SIPMessage& message, SIPURI& out) {
  // Every false return leaves out untouched; SetRemoteTargetFrom relies on that when it ignores
  // the result.
  Contact line;
  if (!message.GetContactLine(line, 0)) return false;
  ContactURI entry;
  if (!line.GetURI(entry, 0)) return false;
  out = entry.GetURI();
  return true;
}

// Timers compare ticks by signed difference: a period must stay below 2^31 ms
// (about 24 days) or it would come due at once.
uint32_t period_ms(uint32_t seconds) {
  // The product is formed in 64 bits before the cap. 5,000,000 seconds would wrap in 32 bits; here
  // they give 5,000,000,000 and are cut to 2,147,483,647 ms.
  return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(seconds) * 1000u, INT32_MAX));
}

// Each entry gets a Route line of its own. With front set, a new line goes before the earlier
// ones, so adding A, B and C in turn leaves C, B, A; without it the order stays A, B, C.
void append_route_entry(RouteList& routes, const PString& entry, bool front) {
  Route line;
  line.AddEntry(entry);
  routes.AddHeader(line, front ? FALSE : TRUE);
}

}  // namespace

// fetch_add returns the value before the addition, so the first session gets number 2. UAS and UAC
// ids draw on the same counter. Relaxed order is enough because the numbers only have to differ,
// not to order other memory.
uint32_t SIPSession::NextNumber() {
  static std::atomic<uint32_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// With no profile to start from, the two ends of the request become the profile. Those fields must
// be filled before CaptureTransport, which names the transport by them; UpdateResponseAddress then
// chooses where answers go.
SIPSession::SIPSession(SIPSessionManager* manager, const SIPMessage& request) : manager_(manager) {
  std::snprintf(id_, sizeof id_, "UAS(%u)", NextNumber());
  server_role_ = 1;
  // InitializeDialogAsUAS sets this count to 0, so the first request created in a server dialog
  // carries CSeq 1 unless a higher number was sent in between.
  local_cseq_ = 4011;
  remote_cseq_ = request.GetCSeqNumber();
  uas_request_ = request;
  SetCallId(request.GetCallId());
  local_uri_ = request.GetToURI();
  remote_uri_ = request.GetFromURI();
  profile_.address = request.GetRemoteAddress().s_addr;
  profile_.port = request.GetRemotePort();
  profile_.transport = static_cast<uint32_t>(request.GetTransportType());
  profile_.local_address = request.GetLocalAddress().s_addr;
  profile_.local_port = request.GetLocalPort();
  CaptureTransport();
  UpdateResponseAddress(request);
}

SIPSession::SIPSession(SIPSessionManager* manager, const sip_profile_t& profile, const char* call_id)
    : profile_(profile), manager_(manager) {
  std::snprintf(id_, sizeof id_, "UAC(%u)", NextNumber());
  SetCallId(call_id);
  // The profile's destination stands in until a request arrives and UpdateResponseAddress replaces
  // it.
  response_address_ = to_addr(profile_.address);
  response_port_ = or_default(profile_.port);
  CaptureTransport();
}

SIPSession::~SIPSession() {
  // Destroy must run before the Call-ID is freed, because it passes that text to the manager. If
  // the session was not destroyed earlier, the virtual OnDestroySession called from here is the
  // one of SIPSession: the derived part is already gone, so a subclass override no longer runs. A
  // subclass that needs its own teardown must therefore be destroyed before deletion.
  Destroy(false);
  if (call_id_ != nullptr) RC_Free(call_id_, RC_FREE_OBJECT_ARRAY);
  call_id_ = nullptr;
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Session destructed!", id_));
}

void SIPSession::SetCallId(const char* call_id) {
  // A null or empty Call-ID leaves call_id_ as it was. Otherwise the session keeps a copy of its
  // own, terminator included, so the caller's buffer may go away; the destructor frees it with the
  // matching array kind.
  if (call_id == nullptr || *call_id == '\0') return;
  const size_t n = std::strlen(call_id);
  call_id_ = static_cast<char*>(RC_Malloc(n + 1, "SIPSession", __LINE__, RC_ALLOC_OBJECT_ARRAY));
  std::memcpy(call_id_, call_id, n + 1);
}

void SIPSession::CaptureTransport() {
  // The flag is set even when there is no manager or owner to capture from. ReleaseTransport makes
  // the same test before it reaches the stack, so the two stay paired.
  transport_held_.store(1);
  if (manager_ == nullptr || manager_->GetOwner() == nullptr) return;
  manager_->GetOwner()->GetStack().capture_transport_by_address(
      to_addr(profile_.local_address), or_default(profile_.local_port), to_addr(profile_.address),
      or_default(profile_.port), static_cast<sip_transport_type_t>(profile_.transport));
}

void SIPSession::ReleaseTransport() {
  // The exchange lets only one caller go on, so one capture is released at most once even if two
  // threads get here together. The release names the transport by the same profile fields as the
  // capture: changing address, port or transport type in between would release a different one.
  if (transport_held_.exchange(0) == 0) return;
  if (manager_ == nullptr || manager_->GetOwner() == nullptr) return;
  manager_->GetOwner()->GetStack().release_transport_by_address(
      to_addr(profile_.local_address), or_default(profile_.local_port), to_addr(profile_.address),
      or_default(profile_.port), static_cast<sip_transport_type_t>(profile_.transport));
}

// ------------------------------------------------------------ handlers

bool SIPSession::OnIncomingSIPMessage(const sip_event_message_t& event) {
  const SIPMessage& message = event.get_message();
  if (message.IsRequest()) {
    // An ACK gets no answer, so it must not displace the stored request, which stays the one being
    // answered. After INVITE and ACK, GetCurrentUASRequestCopy still returns the INVITE.
    if (!message.IsMethod("ACK")) {
      critical_watch_t::scoped hold(uas_request_lock_, "SIPSession::OnIncomingSIPMessage");
      uas_request_ = message;
    }
    // An ACK does refresh the response address. The request lock is already released here, so it
    // is never held together with the dialog lock that this call takes.
    UpdateResponseAddress(message);
  } else {
    critical_watch_t::scoped hold(uac_response_lock_, "SIPSession::OnIncomingSIPMessage");
    uac_response_ = message;
  }
  return true;
}

void SIPSession::OnSessionEvent(int, const SIPMessage&) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Default session event handler!", id_));
}

void SIPSession::OnMessageSent(const sip_event_tx_t& event) {
  const SIPMessage& message = event.get_message();
  if (message.IsRequest()) {
    // As on the receiving side, an ACK leaves the stored request alone, so the INVITE it belongs
    // to can still be read back.
    if (message.IsMethod("ACK")) return;
    critical_watch_t::scoped hold(uac_request_lock_, "SIPSession::OnMessageSent");
    uac_request_ = message;
  } else {
    critical_watch_t::scoped hold(uas_response_lock_, "SIPSession::OnMessageSent");
    uas_response_ = message;
  }
}

void SIPSession::OnSessionTimer() {}

// The default ends the session at once, whatever the method of the transaction. A subclass that
// wants to report the time-out first has to do so in its override.
void SIPSession::OnTransactionTimeout(const sip_event_timer_expires_t& event) {
  const PString method = event.get_transaction_id().GetMethod();
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"%S : Timer expires %S", id_, static_cast<const char*>(method)));
  Destroy(false);
}

void SIPSession::OnTransportError(int code) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Transport failure(%d)", id_, code));
  Destroy(false);
}

void SIPSession::OnDNSFailOver(const sip_stack_event_t& event) {
  PString line;
  // An event of another type is still logged, with an empty start line. The session itself carries
  // on.
  if (auto* failover = dynamic_cast<const sip_event_dns_failover_t*>(&event))
    line = failover->get_message().GetStartLineText();
  sip_core_log().log_warning(log_tag_, u"%S : DNS fail over %S", id_, static_cast<const char*>(line));
}

void SIPSession::OnDestroySession() {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Destroy session event", id_));
  // An override has to call this version as well, or the captured transport stays held and the
  // session's timers are not stopped here.
  ReleaseTransport();
  if (manager_ != nullptr) manager_->StopSessionTimer(this, -1);
}

// ------------------------------------------------------------ dialog

void SIPSession::SetRemoteTargetFrom(const SIPMessage& message) {
  // Called with dialog_lock_ held and after remote_uri_ is set, since the user part may be
  // borrowed from it. A Contact of sip:host:5062 from the remote party sip:alice@example gives the
  // target sip:alice@host:5062, so later requests still name a user.
  SIPURI target;
  first_contact_uri(message, target);
  if (target.GetUser().IsEmpty() && !remote_uri_.GetUser().IsEmpty()) target.SetUser(remote_uri_.GetUser());
  remote_target_ = target;
}

// Takes the local side from the request and the remote side from the response. Once a dialog type
// is set, a further call, as for a repeated 2xx, changes nothing and returns true.
bool SIPSession::InitializeDialogAsUAC(const SIPMessage& request, const SIPMessage& response) {
  try {
    critical_watch_t::scoped hold(dialog_lock_, "SIPSession::InitializeDialogAsUAC");
    if (dialog_type_ != DIALOG_NONE) return true;
    dialog_type_ = DIALOG_CLIENT;
    local_tag_ = request.GetFromTag();
    remote_tag_ = response.GetToTag();

    // The route set is the Record-Route URIs in reverse, URI by URI: one
    // line "A, B" counts as A then B.
    route_set_ = RouteList();
    const PINDEX lines = response.GetRecordRouteLineCount();
    for (PINDEX i = 0; i < lines; ++i) {
      RecordRoute line;
      if (!response.GetRecordRoute(i, line)) continue;
      // Lines "A, B" and "C" are added as A, B, C, each at the front, which leaves the route set
      // C, B, A: the proxy nearest to this client comes first.
      for (PINDEX j = 0; j < line.GetEntryCount(); ++j) append_route_entry(route_set_, line.GetEntry(j), true);
    }

    request.GetVia(0, via_template_);
    // The dialog goes on counting from the request that opened it: after an INVITE with CSeq 1,
    // its ACK carries 1 and the next BYE 2. The remote count is 0 because the peer has sent no
    // request yet.
    local_cseq_ = request.GetCSeqNumber();
    remote_cseq_ = 0;
    remote_contacts_ = response.GetContactList();
    local_contacts_ = request.GetContactList();
    if (response.GetContactLineCount() == 0) {
      sip_core_log().log_warning(log_tag_, u"%S : Initializing dialog failed : response has no contacts!", id_);
      return false;
    }
    local_uri_ = request.GetFromURI();
    remote_uri_ = request.GetToURI();
    SetRemoteTargetFrom(response);
    return true;
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Initialize Dialog As UAC failed with exception %s", e.text());
    Exception::Notify("SIPSession", "bool SIPSession::InitializeDialogAsUAC(const SIPMessage&, const SIPMessage&)", e);
    return false;
  }
}

// The mirror of the client case: the local tag and contacts come from our response, the remote
// ones from the request. The response must therefore already carry its To tag, or requests created
// later go out without a From tag.
bool SIPSession::InitializeDialogAsUAS(const SIPMessage& request, const SIPMessage& response) {
  try {
    critical_watch_t::scoped hold(dialog_lock_, "SIPSession::InitializeDialogAsUAS");
    HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Initialize Dialog as UAS", id_));
    if (dialog_type_ != DIALOG_NONE) return true;
    dialog_type_ = DIALOG_SERVER;
    local_tag_ = response.GetToTag();
    remote_tag_ = request.GetFromTag();
    local_contacts_ = response.GetContactList();
    remote_contacts_ = request.GetContactList();

    route_set_ = RouteList();
    const PINDEX lines = request.GetRecordRouteLineCount();
    for (PINDEX i = 0; i < lines; ++i) {
      RecordRoute line;
      if (!request.GetRecordRoute(i, line)) continue;
      // The server side keeps the order received, so "A, B" and "C" stay A, B, C; the proxy that
      // handed us the request is already on top.
      for (PINDEX j = 0; j < line.GetEntryCount(); ++j) append_route_entry(route_set_, line.GetEntry(j), false);
    }

    // The public address goes with the public port, the interface with its own.
    Via via;
    if (profile_.has_public_address) {
      via.SetSentBy(dotted(profile_.public_address));
      via.SetPort(profile_.public_port);
    } else {
      via.SetSentBy(dotted(request.GetLocalAddress().s_addr));
      via.SetPort(request.GetLocalPort());
    }
    via.SetBranch(GenerateBranch(this));
    via.SetTransport(sip_transport_type_name(static_cast<int32_t>(profile_.transport)));
    // There is no request of our own to copy a Via from, so one is built.
    // CreateRequestWithinDialog keeps its host, port and transport and changes only the branch.
    via_template_ = via;

    remote_cseq_ = request.GetCSeqNumber();
    local_cseq_ = 0;
    local_uri_ = request.GetToURI();
    remote_uri_ = request.GetFromURI();
    if (request.GetContactLineCount() == 0) {
      sip_core_log().log_warning(log_tag_, u"%S : Initializing dialog failed : request has no contacts!", id_);
      return false;
    }
    SetRemoteTargetFrom(request);
    HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : UAS Dialog initialized", id_));
    return true;
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Initialize Dialog as UAS failed with exception %s", e.text());
    Exception::Notify("SIPSession", "bool SIPSession::InitializeDialogAsUAS(const SIPMessage&, const SIPMessage&)", e);
    return false;
  }
}

// Builds the request from the dialog state under one hold of dialog_lock_, so tags, CSeq and
// routes belong together and two threads cannot draw the same CSeq number. On any false return,
// out keeps its former value. Nothing is sent from here.
bool SIPSession::CreateRequestWithinDialog(SIPMessage::Methods method, SIPMessage& out) {
  try {
    const PString name = SIPMessage::GetMethodName(method);
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"%S : Create request within dialog method %S", id_,
                                                     static_cast<const char*>(name)));
    critical_watch_t::scoped hold(dialog_lock_, "SIPSession::CreateRequestWithinDialog");
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"%S : prepare request %S...", id_,
                                                     static_cast<const char*>(name)));
    if (dialog_type_ == DIALOG_NONE) {
      sip_core_log().log_error(log_tag_, u"%S : Create request within dialog while type is NID!", id_);
      return false;
    }
    if (name.IsEmpty()) {
      sip_core_log().log_error(log_tag_, u"%S : Create request within dialog with empy method!", id_);
      return false;
    }
    SIPMessage request;
    request.SetRequestLine(RequestLine(name, remote_target_));
    From from(local_uri_, PString());
    if (!local_tag_.IsEmpty()) from.SetParameter("tag", local_tag_, TRUE);
    request.SetFrom(from);
    To to(remote_uri_);
    if (!remote_tag_.IsEmpty()) to.SetParameter("tag", remote_tag_, TRUE);
    request.SetTo(to);

    Via via(via_template_);
    // A branch identifies a transaction, so the one in the template must not be used again: the
    // peer could take the new request for a retransmission.
    via.SetBranch(GenerateBranch(this));
    request.PrependVia(via);

    // ACK and CANCEL share the CSeq number of the request they belong to.
    if (method != SIPMessage::Method_ACK && method != SIPMessage::Method_CANCEL) ++local_cseq_;
    request.SetCSeq(CSeq(name, local_cseq_));
    request.SetCallId(PString(GetCallId()));

    // Without contacts from the dialog set-up, one is built from the profile. The public address
    // and port are used as a pair, because the peer must be able to reach this contact; a null
    // user name falls back to the user of the local URI.
    if (local_contacts_.GetSize() == 0) {
      SIPURI contact;
      contact.SetScheme("sip");
      contact.SetUser(profile_.user_name != nullptr ? PString(profile_.user_name) : local_uri_.GetUser());
      if (profile_.has_public_address) {
        contact.SetHost(dotted(profile_.public_address));
        contact.SetPort(profile_.public_port);
      } else {
        contact.SetHost(dotted(profile_.local_address));
        contact.SetPort(or_default(profile_.local_port));
      }
      request.AppendContact(ContactURI(contact, PString()));
    } else {
      request.SetContactList(local_contacts_);
    }
    if (route_set_.GetSize() > 0) request.SetRouteList(route_set_);
    request.SetBody(PString());
    // The profile's destination is only the default next hop; SendMessage may replace it when the
    // top route is a strict router.
    request.SetRemoteAddress(to_addr(profile_.address), or_default(profile_.port),
                             static_cast<int32_t>(profile_.transport));
    request.SetLocalAddress(to_addr(profile_.local_address), or_default(profile_.local_port));
    out = std::move(request);
    HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"%S : request %S created", id_,
                                                     static_cast<const char*>(name)));
    return true;
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Create Request Within Dialog failed with exception %s", e.text());
    Exception::Notify("SIPSession", "bool SIPSession::CreateRequestWithinDialog(SIPMessage::Methods, SIPMessage&)", e);
    return false;
  }
}

// The answer goes through SendMessage and so to the stored response address, not to one read from
// this request. UpdateResponseAddress must have seen the request first, as OnIncomingSIPMessage
// ensures. An empty warning adds no header.
bool SIPSession::RejectRequest(const SIPMessage& request, int code, const PString& reason, const PString& warning) {
  SIPMessage response;
  request.CreateResponse(response, static_cast<unsigned short>(code), reason);
  if (!warning.IsEmpty()) response.SetWarning(SIPHeader("Warning", warning));
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Rejected Incoming request %S with %S", id_,
                                                   static_cast<const char*>(request.GetStartLineText()),
                                                   static_cast<const char*>(response.GetStartLineText())));
  return SendMessage(response);
}

// ------------------------------------------------------------ sending

bool SIPSession::SendMessage(const SIPMessage& original) {
  // Works on a copy, so the addresses, headers and routes set below do not show in the caller's
  // message.
  SIPMessage message(original);
  message.SetLocalAddress(to_addr(profile_.local_address), or_default(profile_.local_port));
  message.SetRemoteAddress(to_addr(profile_.address), or_default(profile_.port),
                           static_cast<int32_t>(profile_.transport));
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"%S : Send message over %S (%S)", id_,
                                sip_transport_type_name(static_cast<int32_t>(profile_.transport)),
                                static_cast<const char*>(message.GetStartLineText())));
  if (manager_ != nullptr) message.SetManagerName(PString(manager_->GetName()));
  const char* agent_name = manager_ != nullptr && manager_->GetOwner() != nullptr
                               ? manager_->GetOwner()->GetUserAgentName()
                               : "";
  if (message.IsRequest()) {
    // A request re-sent with a higher CSeq (a digest retry) moves the
    // dialog's count on, so the ACK and the next request follow it.
    if (!message.IsMethod("ACK") && !message.IsMethod("CANCEL") && message.HasCSeq()) {
      critical_watch_t::scoped hold(dialog_lock_, "SIPSession::SendMessage");
      // The count only moves up. With a local count of 5, a retry sent with CSeq 6 sets it to 6,
      // so its ACK carries 6 and the next request 7; re-sending an older number does not pull it
      // back.
      if (message.GetCSeqNumber() > local_cseq_) local_cseq_ = message.GetCSeqNumber();
    }
    if (!message.HasMaxForwards()) message.SetMaxForwards(70);
    // Headers the caller has already set are kept; Max-Forwards and User-Agent are filled in only
    // when absent, and likewise Server on a response.
    if (!message.HasUserAgent()) message.SetUserAgent(SIPHeader("User-Agent", agent_name));
  } else {
    SIPHeader server;
    if (!message.GetServer(server)) message.SetServer(SIPHeader("Server", agent_name));
    in_addr address;
    uint16_t port;
    {
      // Address and port are read under one hold, so a request arriving meanwhile cannot leave the
      // address of one peer with the port of another.
      critical_watch_t::scoped hold(dialog_lock_, "SIPSession::SendMessage");
      address = response_address_;
      port = response_port_;
    }
    // Replaces the profile's destination set above: a response goes back to where the request came
    // from, which behind a NAT can differ from the profile.
    message.SetRemoteAddress(address, port, static_cast<int32_t>(profile_.transport));
  }

  if (message.IsRequest()) FollowStrictRouter(message, u"%S : Detected Strict Router %S");
  // Stored before the message is handed over, because the response may come in on another thread
  // and its handler may ask for the request it answers. The copy already has the rewritten request
  // URI and routes. It stays stored even if the send then fails.
  if (message.IsRequest() && !message.IsMethod("ACK")) SetCurrentUACRequest(message);
  return manager_ != nullptr && manager_->SendMessage(message, this) != 0;
}

// A router without the lr parameter expects its own URI as the request URI. For a request to
// sip:bob@host with routes P1 (strict) and P2, the request URI becomes P1 and the routes P2,
// sip:bob@host, so the real target travels last. Without routes, or with a loose router on top,
// the message is unchanged.
void SIPSession::FollowStrictRouter(SIPMessage& message, const char16_t* log_format) const {
  if (message.GetRouteCount() == 0) return;
  RouteURI top = message.GetRouteURI(0, 0);
  if (top.IsLooseRoute()) return;
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, log_format, id_, static_cast<const char*>(top.AsString())));
  message.PopTopRoute();
  // The old request URI must be saved before it is overwritten, since it is appended as the last
  // route below.
  SIPURI former;
  message.GetRequestURI(former);
  message.SetRequestURI(top.GetURI());
  // Numeric hosts only: a name from the peer is not looked up here, the
  // request then keeps the profile's destination.
  in_addr next;
  if (numeric_address(top.GetURI().GetHost(), next)) {
    const uint16_t port = static_cast<uint16_t>(top.GetURI().GetPort().AsUnsigned());
    message.SetRemoteAddress(next, or_default(port), static_cast<int32_t>(profile_.transport));
  }
  Route last;
  last.AddURI(RouteURI(former, FALSE));
  message.AddRoute(last, TRUE);
}

// Over UDP the Via port is used only if the Via host equals the source address. A Via with a
// private host and port 5060 that arrives from a NAT at port 40112 is answered at the NAT's
// address and port 40112; answering the Via would not get through. A request without a Via changes
// nothing.
void SIPSession::UpdateResponseAddress(const SIPMessage& request) {
  Via top;
  if (!request.GetVia(0, top)) return;
  const in_addr source = request.GetRemoteAddress();
  in_addr via_address;
  // A request that came over a connection is answered on it (RFC 3261
  // section 18.2.2): the Via's port is where the peer listens, if anywhere;
  // a browser's WebSocket Via names none.
  const bool connection = request.GetTransportType() != SIP_TRANSPORT_UDP;
  critical_watch_t::scoped hold(dialog_lock_, "SIPSession::UpdateResponseAddress");
  if (!connection && numeric_address(top.GetHost(), via_address) && via_address.s_addr == source.s_addr) {
    response_address_ = via_address;
    response_port_ = or_default(top.GetPort());
  } else {
    response_address_ = source;
    response_port_ = request.GetRemotePort();
  }
}

// ------------------------------------------------------------ accessors

PString SIPSession::GetCurrentUACResponse_GetStartLine() const {
  // This and the next accessors return values made under the lock, never references, because
  // another thread may replace the stored message at any time.
  critical_watch_t::scoped hold(uac_response_lock_, "SIPSession::GetCurrentUACResponse_GetStartLine");
  return uac_response_.GetStartLineText();
}

SIPMessage::StatusCodes SIPSession::GetCurrentUACResponse_GetStatusCode() const {
  critical_watch_t::scoped hold(uac_response_lock_, "SIPSession::GetCurrentUACResponse_GetStatusCode");
  return uac_response_.GetStatusCode();
}

bool SIPSession::GetCurrentUACResponse_IsValid() const {
  critical_watch_t::scoped hold(uac_response_lock_, "SIPSession::GetCurrentUACResponse_IsValid");
  return uac_response_.IsValid(FALSE) != FALSE;
}

SIPMessage SIPSession::GetCurrentUACRequestCopy() const {
  critical_watch_t::scoped hold(uac_request_lock_, "SIPSession::GetCurrentUACRequestCopy");
  return uac_request_;
}

// Replaces the stored request whole; SendMessage calls it for every request but an ACK.
void SIPSession::SetCurrentUACRequest(const SIPMessage& request) {
  critical_watch_t::scoped hold(uac_request_lock_, "SIPSession::SetCurrentUACRequest");
  uac_request_ = request;
}

SIPMessage SIPSession::GetCurrentUASRequestCopy() const {
  critical_watch_t::scoped hold(uas_request_lock_, "SIPSession::GetCurrentUASRequestCopy");
  return uas_request_;
}

SIPMessage SIPSession::GetCurrentUASResponseCopy() const {
  critical_watch_t::scoped hold(uas_response_lock_, "SIPSession::GetCurrentUASResponseCopy");
  return uas_response_;
}

// The returned copy is made before hold is destroyed, so it is taken wholly under the lock. Two
// getters called in turn lock separately, however: tags read that way may straddle a dialog set-up
// on another thread.
#define DIALOG_GETTER(type, name, field)                      \
  type SIPSession::name() const {                             \
    critical_watch_t::scoped hold(dialog_lock_, "SIPSession::" #name); \
    return field;                                             \
  }
DIALOG_GETTER(int32_t, GetDialogType, dialog_type_)
DIALOG_GETTER(uint32_t, GetLocalCSeq, local_cseq_)
DIALOG_GETTER(uint32_t, GetRemoteCSeq, remote_cseq_)
DIALOG_GETTER(PString, GetLocalTag, local_tag_)
DIALOG_GETTER(PString, GetRemoteTag, remote_tag_)
DIALOG_GETTER(SIPURI, GetLocalURI, local_uri_)
DIALOG_GETTER(SIPURI, GetRemoteURI, remote_uri_)
DIALOG_GETTER(SIPURI, GetRemoteTarget, remote_target_)
DIALOG_GETTER(RouteList, GetRouteSet, route_set_)
DIALOG_GETTER(Via, GetViaTemplate, via_template_)
DIALOG_GETTER(in_addr, GetResponseAddress, response_address_)
DIALOG_GETTER(uint16_t, GetResponsePort, response_port_)
#undef DIALOG_GETTER

// ------------------------------------------------------------ events, timers

void SIPSession::EnqueueEvent(SIPSessionEvent* event) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"%S : Enqueue event %S", id_,
                                event != nullptr ? static_cast<const char*>(event->message.GetStartLineText()) : ""));
  // Takes over the event in both cases, so the caller must not touch it afterwards. Without a
  // manager it is deleted here; a null event is harmless there, as deleting null does nothing.
  if (manager_ != nullptr) {
    manager_->EnqueueSessionEvent(this, event);
  } else {
    delete event;
  }
}

void SIPSession::StartAutoDestructTimer(uint32_t seconds) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"%S : start auto destruct timer for %d sec...", id_,
                                                   static_cast<int>(seconds)));
  // A one-shot timer: when it fires, OnManagerTimer calls Destroy(false). Without a manager no
  // timer runs and the session does not end by itself.
  if (manager_ != nullptr) manager_->StartSessionTimer(this, TIMER_AUTO_DESTRUCT, period_ms(seconds), true);
}

void SIPSession::StopAutoDestructTimer() {
  HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"%S : stop auto destruct timer", id_));
  if (manager_ != nullptr) manager_->StopSessionTimer(this, TIMER_AUTO_DESTRUCT);
}

// Zero seconds stops the timer instead of starting one with no period. Otherwise it repeats until
// it is stopped.
void SIPSession::SetKeepAliveTimer(uint32_t seconds) {
  if (manager_ == nullptr) return;
  if (seconds > 0)
    manager_->StartSessionTimer(this, TIMER_KEEP_ALIVE, period_ms(seconds), false);
  else
    manager_->StopSessionTimer(this, TIMER_KEEP_ALIVE);
}

void SIPSession::StopKeepAliveTimer() {
  if (manager_ != nullptr) manager_->StopSessionTimer(this, TIMER_KEEP_ALIVE);
}

// As with the keep-alive, zero stops it. With single set it fires once and has to be set again for
// the next interval; each firing reaches the virtual OnSessionTimer.
void SIPSession::SetExpiresTimer(uint32_t seconds, bool single) {
  if (manager_ == nullptr) return;
  if (seconds > 0)
    manager_->StartSessionTimer(this, TIMER_EXPIRES, period_ms(seconds), single);
  else
    manager_->StopSessionTimer(this, TIMER_EXPIRES);
}

void SIPSession::StopExpiresTimer() {
  if (manager_ != nullptr) manager_->StopSessionTimer(this, TIMER_EXPIRES);
}

void SIPSession::OnManagerTimer(int id) {
  switch (id) {
    case TIMER_KEEP_ALIVE: {
      // The mode may have changed since the timer was started, so it is asked again at each
      // firing; a session that no longer keeps alive by packet ends the repetition here.
      if (!KeepAliveByPacket()) {
        StopKeepAliveTimer();
        return;
      }
      SIPMessage keep_alive;
      // This request only carries the addresses and a marker method. It goes to SendRaw and not
      // through SendMessage, so it neither moves the CSeq count nor replaces the stored client
      // request.
      keep_alive.SetRequestLine(RequestLine("KEEP-ALIVE", SIPURI(dotted(profile_.address))));
      keep_alive.SetRemoteAddress(to_addr(profile_.address), or_default(profile_.port),
                                  static_cast<int32_t>(profile_.transport));
      keep_alive.SetLocalAddress(to_addr(profile_.local_address), or_default(profile_.local_port));
      HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : KEEP-ALIVE to %S:%u", id_,
                                                       static_cast<const char*>(dotted(profile_.address)),
                                                       static_cast<unsigned>(or_default(profile_.port))));
      if (manager_ != nullptr && manager_->GetOwner() != nullptr) manager_->GetOwner()->SendRaw(keep_alive);
      return;
    }
    case TIMER_AUTO_DESTRUCT:
      HAL_LOG_IF(HAL_TRACE_GENERAL, sip_core_log().log(log_tag_, u"%S : auto destruct timer elapced", id_));
      Destroy(false);
      return;
    case TIMER_EXPIRES:
      OnSessionTimer();
      return;
    default:
      return;
  }
}

// Relaxed order suffices because the caller must already hold a reference, which keeps the object
// alive meanwhile.
void SIPSession::AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }

void SIPSession::Release() {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes the writes of the other holders visible before deletion. The
  // caller must not use the session after its own Release.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// With wait_answer the session stays alive and only the auto-destruct timer is started, leaving
// time for the answer; its expiry comes back here with false. With false the teardown runs now,
// and destroy_lock_ with destroyed_ makes later calls skip it.
void SIPSession::Destroy(bool wait_answer) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Destroy wait_answer=%S ...", id_,
                                                   wait_answer ? "true" : "false"));
  try {
    critical_watch_t::scoped hold(destroy_lock_, "SIPSession::Destroy");
    if (wait_answer) {
      StartAutoDestructTimer(AUTO_DESTRUCT_SECONDS);
    } else {
      alive_.store(0, std::memory_order_release);
      if (destroyed_.load(std::memory_order_acquire) == 0) {
        OnDestroySession();
        // Set only after OnDestroySession returns: if that throws, the flag stays 0 and a later
        // Destroy tries the teardown again, though alive_ is already 0. The manager is told last,
        // when transport and timers have been let go.
        destroyed_.store(1, std::memory_order_release);
        if (manager_ != nullptr) manager_->QueueForDestruction(GetCallId());
      }
    }
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Destroy failed with exception %s", e.text());
    Exception::Notify("SIPSession", "void SIPSession::Destroy(bool)", e);
  }
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Destroyed...", id_));
}
