// The caller side of a call session: the INVITE built from the profile and

// the call leg, the answers to it, the ACK of a 2xx outside any transaction,
// CANCEL, and the digest answer that sends the INVITE again.
#include <arpa/inet.h>
#include <strings.h>

#include "hal_exception.h"
#include "hal_trace.h"
#include "sip_call_session.h"
#include "sip_call_session_manager.h"
#include "sip_digest_answer.h"
#include "sip_stack.h"
#include "sip_text.h"
#include "sip_transport.h"
#include "sip_user_agent.h"
#include "sip_session_text.h"
#include "stack_logs.h"

using namespace sip_session_text;

namespace {

const char* text_of(const PString& text) { return static_cast<const char*>(text); }

PString or_empty(const char* text) { return PString(text != nullptr ? text : ""); }

}  // namespace

#define CALL_LOG(...) HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, __VA_ARGS__))

// ------------------------------------------------------------ the INVITE

bool CallSession::make_call(call_session_event_handler_t* leg) {
  CALL_LOG(u"%S : MakeCall...", GetId());
  if (leg == nullptr) {
    sip_core_log().log_warning(log_tag_, u"%S : TRUNK IS nullptr !!!", GetId());
    return false;
  }
  SIPMessage invite;
  try {
    {
      critical_watch_t::scoped hold(event_lock_, "CallSession::make_call");
      const sip_profile_t& profile = GetProfile();
      const PString transport = sip_transport_type_name(static_cast<int32_t>(profile.transport));

      SIPURI request_uri;
      request_uri.SetScheme("sip");
      request_uri.SetUser(or_empty(profile.get_request_user()));
      if (!profile.is_tel_uri()) request_uri.SetHost(or_empty(profile.get_request_host()));
      invite.SetRequestLine(RequestLine("INVITE", request_uri));

      SetLeg(leg);

      invite.SetRemoteAddress(to_addr(profile.address), or_default(profile.port),
                              static_cast<int32_t>(profile.transport));
      invite.SetLocalAddress(to_addr(profile.local_address), or_default(profile.local_port));
      CALL_LOG(u"%S : MakeCall : set remote address to %S:%u %S", GetId(), text_of(dotted(profile.address)),
               static_cast<unsigned>(or_default(profile.port)), text_of(transport));

      Via via;
      if (profile.has_public_address) {
        via.SetSentBy(dotted(profile.public_address));
        via.SetPort(profile.public_port);
      } else {
        via.SetSentBy(dotted(profile.local_address));
        via.SetPort(or_default(profile.local_port));
      }
      via.SetTransport(transport);
      via.SetBranch(GenerateBranch(this));
      invite.PrependVia(via);
      CALL_LOG(u"%S : MakeCall via top address is %S", GetId(), text_of(via.GetHost()));

      SIPURI from_uri;
      from_uri.SetScheme("sip");
      const PString caller = or_empty(profile.get_caller_id());
      if (!caller.IsEmpty()) from_uri.SetUser(caller);
      from_uri.SetHost(or_empty(profile.get_from_host()));
      const PString display = or_empty(profile.display_name);
      invite.SetFrom(From(from_uri, display, GenerateTag(this)));

      SIPURI to_uri;
      to_uri.SetScheme(profile.is_tel_uri() ? "tel" : "sip");
      to_uri.SetUser(or_empty(profile.get_to_user()));
      if (!profile.is_tel_uri()) to_uri.SetHost(or_empty(profile.domain));
      invite.SetTo(To(to_uri));

      invite.SetCallId(PString(GetCallId()));
      invite.SetCSeq(CSeq("INVITE", 1));

      SIPURI contact;
      if (profile.contacts.count == 0) {
        contact = from_uri;
        contact.SetUser(or_empty(profile.user_name));
        contact.SetHost(via.GetHost());
        contact.SetPort(via.GetPort());
        contact.SetParameter("transport", transport);
      } else {
        contact = SIPURI(profile.contacts[0]);
      }
      invite.AppendContact(ContactURI(contact, display));

      SIPHeaderC allow("Allow");
      for (const char* method : {"INVITE", "ACK", "CANCEL", "OPTIONS", "BYE", "REFER", "NOTIFY", "MESSAGE", "INFO"})
        allow.AddEntry(PString(method));
      invite.AppendAllow(allow);
    }

    // The leg is asked without our event lock: it may hold its own while
    // calling us from another thread.
    {
      PinnedLeg bound(*this);
      if (bound) bound->call_session__set_call_session(*this);
      if (!bound || !bound->call_session__prepare_sdp_offer(*this, invite)) {
        sip_core_log().log_warning(log_tag_, u"%S : TRUNK HAS NO MEDIA!!!", GetId());
        return false;
      }
      bound->call_session__prepare_invite(*this, invite);
    }
    AppendCustomHeaders(invite);
    // Stored as it goes out: a digest answer and a CANCEL carry what the leg
    // and the custom headers added.
    critical_watch_t::scoped hold(event_lock_, "CallSession::make_call");
    outgoing_invite_ = invite;
    SetCurrentUACRequest(invite);
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"MakeCall : Make call failed with exception %s", e.text());
    Exception::Notify("CallSession", "bool CallSession::make_call(call_session_event_handler_t*)", e);
    return false;
  }
  return SendInvite(invite);
}

bool CallSession::SendInvite(const SIPMessage& invite) { return SendMessage(invite); }

// ------------------------------------------------------------ answers

void CallSession::ICT_OnReceived1xx(const SIPMessage& response) {
  CALL_LOG(u"%S : ICT 1xx received", GetId());
  if (GetState() == Disconnected) return;
  provisional_seen_ = 1;
  if (cancel_deferred_) {
    const uint8_t elsewhere = deferred_elsewhere_;
    cancel_deferred_ = 0;
    deferred_elsewhere_ = 0;
    SendCancel(elsewhere);
    return;
  }
  PinnedLeg leg(*this);
  if (response.HasSDP()) {
    if (!leg) return;
    if (!leg->call_session__apply_sdp_answer(*this, response)) return;
  }
  switch (static_cast<int>(response.GetStatusCode())) {
    case 100:
      CALL_LOG(u"%S : ICT 1xx received : Remote is TRYING the call", GetId());
      if (GetState() != Connected) leg->call_session__recv_trying(*this, response);
      break;
    case 180:
      CALL_LOG(u"%S : ICT 1xx received : Remote is ALERTING", GetId());
      leg->call_session__recv_ringing(*this, response);
      break;
    case 183:
      CALL_LOG(u"%S : ICT 1xx received : Remote is PROGRESSING", GetId());
      leg->call_session__recv_progress(*this, response);
      break;
    default:
      CALL_LOG(u"%S : ICT 1xx received : Unhandled progress response %S", GetId(),
               text_of(response.GetStartLineText()));
      break;
  }
}

void CallSession::ICT_OnReceived2xx(const SIPMessage& response) {
  CALL_LOG(u"%S : ICT 2xx received!", GetId());
  // A repeated 2xx reaches here from a user-agent worker.
  critical_watch_t::scoped hold(event_lock_, "CallSession::ICT_OnReceived2xx");
  const int32_t state = GetState();
  if (state == Cancelling) {
    sip_core_log().log_warning(
        log_tag_, u"%S : 200 ok on canceling state! send ack, bye ans start auto destructor timer for 30 seconds",
        GetId());
    SetLeg(&sip_null_trunk_t::instance());
    if (manager_ != nullptr && manager_->GetOwner() != nullptr)
      manager_->GetOwner()->GetStack().StopCancelInviteClientTransaction(outgoing_invite_);
    InitializeDialogAsUAC(outgoing_invite_, response);
    SendAck(response);
    SetState(Connected);
    SendBye();
    StartAutoDestructTimer(AUTO_DESTRUCT_SECONDS);
    return;
  }
  if (state == Disconnected) {
    sip_core_log().log_warning(log_tag_, u"%S : state is disconnected! ignored", GetId());
    return;
  }
  if (state != Connected && !HasLeg()) {
    // The leg let go before the answer (a fork that lost): the peer holds a
    // confirmed dialog that nobody takes, and only a BYE ends it.
    sip_core_log().log_warning(log_tag_, u"%S : 200 ok without a leg! send ack and bye", GetId());
    InitializeDialogAsUAC(outgoing_invite_, response);
    SendAck(response);
    SetState(Connected);
    cancel_deferred_ = 0;
    SendBye();
    StartAutoDestructTimer(AUTO_DESTRUCT_SECONDS);
    return;
  }
  const uint32_t cseq = response.GetCSeqNumber();
  if (cseq <= answer_cseq_) {
    SendAck(response);
    return;
  }
  answer_cseq_ = cseq;
  {
    critical_watch_t::scoped hold_reinvite(reinvite_lock_, "CallSession::ICT_OnReceived2xx");
    reinvite_pending_ = 0;
  }
  provisional_seen_ = 0;
  InitializeDialogAsUAC(outgoing_invite_, response);

  bool refused = false;
  if (PinnedLeg leg{*this}; response.HasSDP() && leg) {
    if (state == Connected) {
      leg->call_session__apply_sdp_reanswer(*this, response);
      leg->call_session__reestablished(*this, response);
    } else if (leg->call_session__apply_sdp_answer(*this, response)) {
      SetState(Connected);
      leg->call_session__call_established(*this, response);
    } else {
      refused = true;
    }
  }
  EndChallenge();
  CALL_LOG(u"%S : ICT 2xx received : Remote is CONNECTED", GetId());
  SendAck(SIPMessage(response));
  if (refused) EndRefusedAnswer();
}

void CallSession::EndRefusedAnswer() {
  sip_core_log().log_warning(log_tag_, u"%S : ICT 2xx received : the leg refused the SDP answer : sending BYE",
                             GetId());
  // The peer holds a confirmed dialog: only a BYE ends it.
  SetState(Connected);
  SendBye();
  SIPMessage cause;
  outgoing_invite_.CreateResponse(cause, 488, PString());
  end_code = 488;
  if (PinnedLeg pinned{*this}) pinned->call_session__disconnected(*this, cause);
}

void CallSession::OnReinviteFailed(const SIPMessage& response) {
  {
    critical_watch_t::scoped hold(reinvite_lock_, "CallSession::OnReinviteFailed");
    reinvite_pending_ = 0;
  }
  const int code = static_cast<int>(response.GetStatusCode());
  // 481 and 408 say the dialog is gone; any other failure leaves the call
  // as it was before the re-INVITE.
  if (code == 481 || code == 408) {
    sip_core_log().log_warning(log_tag_, u"%S : re-INVITE answered %d : the dialog ended, sending BYE", GetId(), code);
    SendBye();
    if (PinnedLeg pinned{*this}) pinned->call_session__disconnected(*this, response);
    return;
  }
  if (PinnedLeg pinned{*this}) pinned->call_session__reestablished(*this, response);
}

#define ICT_FAILURE(name, text)                                                                        \
  void CallSession::name(const SIPMessage& response) {                                                 \
    CALL_LOG(text, GetId());                                                                           \
    EndChallenge();                                                                                    \
    const int32_t state = GetState();                                                                  \
    if (state == Cancelling || state == Disconnected) return;                                          \
    if (state == Connected) {                                                                          \
      OnReinviteFailed(response);                                                                      \
      return;                                                                                          \
    }                                                                                                  \
    if (::strcasecmp(text_of(response.GetCSeqMethod()), "INVITE") == 0) SetState(Disconnected);        \
    PinLeg()->call_session__disconnected(*this, response);                                             \
  }
ICT_FAILURE(ICT_OnReceived3xx, u"%S : ICT 3xx received!")
ICT_FAILURE(ICT_OnReceived5xx, u"%S : ICT 5xx received!")
ICT_FAILURE(ICT_OnReceived6xx, u"%S : ICT 6xx received!")
#undef ICT_FAILURE

void CallSession::ICT_OnReceived4xx(const SIPMessage& response) {
  CALL_LOG(u"%S : ICT 4xx received!", GetId());
  const int32_t state = GetState();
  const bool ended = state == Cancelling || state == Disconnected;
  const int code = static_cast<int>(response.GetStatusCode());
  if (!ended && (code == 401 || code == 407)) {
    if (OnProxyAuthentication(response) == 1) {
      invite_resent_ = 1;
      return;
    }
  }
  EndChallenge();
  if (ended) return;
  if (state == Connected) {
    OnReinviteFailed(response);
    return;
  }
  if (::strcasecmp(text_of(response.GetCSeqMethod()), "INVITE") == 0) SetState(Disconnected);
  PinLeg()->call_session__disconnected(*this, response);
}

// ------------------------------------------------------------ digest answers

int CallSession::OnProxyAuthentication(const SIPMessage& response) {
  CALL_LOG(u"%S : Proxy Authentication %S", GetCallId(), text_of(response.GetStartLineText()));
  if (response.GetStatusCode() == 401) return OnWWWAuthentication(response);
  return AnswerChallenge(response, true);
}

int CallSession::OnWWWAuthentication(const SIPMessage& response) {
  CALL_LOG(u"%S : WWW Authentication %S", GetId(), text_of(response.GetStartLineText()));
  return AnswerChallenge(response, false);
}

int CallSession::AnswerChallenge(const SIPMessage& response, bool proxy) {
  SIPMessage invite;
  try {
    critical_watch_t::scoped hold(auth_lock_, "CallSession::AnswerChallenge");
    if (invite_authorised_) {
      sip_core_log().log_warning(log_tag_, proxy ? u"%S : Double Proxy Authentication!"
                                                 : u"%S : WWW Authentication : session already sent auth!",
                                 GetId());
      return 0;
    }
    const char* user = GetProfile().get_auth_name();
    if (user == nullptr || *user == '\0') {
      sip_core_log().log_warning(log_tag_,
                                 proxy ? u"%S : Proxy Authentication User is EMPTY!!! Unable to authenticate Call!!!"
                                       : u"%S : WWW Authentication failed : empty user name!",
                                 GetId());
      return 0;
    }
    invite = outgoing_invite_;
    if (proxy) {
      if (!response.GetProxyAuthenticate(proxy_challenge_)) {
        sip_core_log().log_warning(log_tag_, u"%S : Proxy Authentication : challenge has no proxy authenticate",
                                   GetId());
        return 0;
      }
      proxy_credentials_ = 1;
      invite.SetCSeq(CSeq("INVITE", invite.GetCSeqNumber() + 1));
      sip_digest_answer_t::SetCredentials(GetProfile(), invite, proxy_challenge_, true, nonce_count_);
    } else {
      if (!response.GetWWWAuthenticate(www_challenge_)) {
        sip_core_log().log_warning(
            log_tag_, u"%S : WWW Authentication failed : hallenge has no WWW Authenticate header!", GetId());
        return 0;
      }
      www_credentials_ = 1;
      invite.SetCSeq(CSeq("INVITE", invite.GetCSeqNumber() + 1));
      sip_digest_answer_t::SetCredentials(GetProfile(), invite, www_challenge_, false, nonce_count_);
    }
    Via top;
    if (invite.GetVia(0, top)) {
      top.SetBranch(GenerateBranch(this));
      invite.SetVia(0, top);
    }
    invite_authorised_ = 1;
    outgoing_invite_ = invite;
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_,
                             proxy ? u"Proxy Authentication failed with exception %s"
                                   : u"WWW Authentication failed with exception %s",
                             e.text());
    Exception::Notify("CallSession", "int CallSession::AnswerChallenge(const SIPMessage&, bool)", e);
    return 0;
  }
  return SendInvite(invite) ? 1 : 0;
}

// The INVITE we answered a challenge for has its final answer: the next
// INVITE of the call may answer a challenge of its own.
void CallSession::EndChallenge() {
  critical_watch_t::scoped hold(auth_lock_, "CallSession::EndChallenge");
  invite_authorised_ = 0;
}

void CallSession::MakeProxyAuthorization(SIPMessage& request) {
  CALL_LOG(u"%S : Make Proxy Authentication", GetId());
  try {
    critical_watch_t::scoped hold(auth_lock_, "CallSession::MakeProxyAuthorization");
    const char* user = GetProfile().get_auth_name();
    if (user == nullptr || *user == '\0') {
      sip_core_log().log_warning(log_tag_, u"%S : Proxy Authentication User is EMPTY!!! Unable to authenticate Call!!!",
                                 GetId());
      return;
    }
    sip_digest_answer_t::SetCredentials(GetProfile(), request, proxy_challenge_, true, nonce_count_);
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Make Proxy Authorization failed with exception %s", e.text());
    Exception::Notify("CallSession", "void CallSession::MakeProxyAuthorization(SIPMessage&)", e);
  }
}

void CallSession::MakeWWWAuthorization(SIPMessage& request) {
  CALL_LOG(u"%S : Make WWW Authentication", GetId());
  try {
    critical_watch_t::scoped hold(auth_lock_, "CallSession::MakeWWWAuthorization");
    const char* user = GetProfile().get_auth_name();
    if (user == nullptr || *user == '\0') {
      sip_core_log().log_warning(log_tag_, u"%S : WWW Authentication failed : empty user name!", GetId());
      return;
    }
    sip_digest_answer_t::SetCredentials(GetProfile(), request, www_challenge_, false, nonce_count_);
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Make WWW Authorization failed with exception %s", e.text());
    Exception::Notify("CallSession", "void CallSession::MakeWWWAuthorization(SIPMessage&)", e);
  }
}

// ------------------------------------------------------------ ACK, CANCEL

bool CallSession::SendAck(const SIPMessage& response) {
  SIPMessage ack;
  if (!CreateRequestWithinDialog(SIPMessage::Method_ACK, ack)) {
    sip_core_log().log_warning(log_tag_, u"%S : Send ACK failed: create request failed!", GetId());
    return false;
  }
  CALL_LOG(u"%S : Send ACK...", GetId());
  // The ACK answers this 2xx, a repeat of an earlier one included.
  if (response.HasCSeq()) ack.SetCSeq(CSeq("ACK", response.GetCSeqNumber()));
  FollowStrictRouter(ack, u"%S : Send ACK : Detected Strict Router %S");
  if (!ack.HasMaxForwards()) ack.SetMaxForwards(70);
  if (manager_ != nullptr && manager_->GetOwner() != nullptr) manager_->GetOwner()->SendRaw(ack);
  ICT_OnAckSent(ack);
  return true;
}

void CallSession::ICT_OnAckSent(const SIPMessage&) {
  CALL_LOG(u"%S : ICT ACK Sent!", GetId());
  if (GetState() == Connected) PinLeg()->call_session__ack_sent(*this);
}

bool CallSession::SendCancel(uint8_t elsewhere) {
  if (IsServer()) return false;
  critical_watch_t::scoped hold(event_lock_, "CallSession::SendCancel");
  const int32_t state = GetState();
  if (state == Connected || state == Queued) return SendBye();
  if (state == Cancelling || state == Disconnected) {
    CALL_LOG(u"%S : Send CANCEL failed : State Disconnected! Command Ignored", GetId());
    return false;
  }
  if (!provisional_seen_) {
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               sip_core_log().log(log_tag_, u"%S : CANCEL will be send later : not provisional response received!",
                                  GetId()));
    cancel_deferred_ = 1;
    deferred_elsewhere_ = elsewhere;
    return true;
  }
  SetState(Cancelling);
  SIPMessage invite(outgoing_invite_);
  if (!invite.IsValid(TRUE)) return false;
  const sip_profile_t& profile = GetProfile();
  invite.SetLocalAddress(to_addr(profile.local_address), or_default(profile.local_port));
  // The stored INVITE already carries the custom headers, and the CANCEL
  // takes its extension headers.
  const bool cancelled = manager_ != nullptr && manager_->GetOwner() != nullptr &&
                         manager_->GetOwner()->GetStack().CancelInviteClientTransaction(invite, elsewhere != 0) != 0;
  if (!cancelled) {
    sip_core_log().log_warning(log_tag_, u"%S : Send CANCEL failed : Cancel invite client transaction failed",
                               GetId());
    return false;
  }
  provisional_seen_ = 0;
  cancel_deferred_ = 0;
  deferred_elsewhere_ = 0;
  return true;
}
