// The callee side of a call session: the INVITE that created it, the

// answers of the call leg, the ACK of our 200 OK and its give-up, CANCEL.
#include <arpa/inet.h>
#include <strings.h>

#include "hal_exception.h"
#include "hal_net.h"
#include "hal_trace.h"
#include "sip_call_session.h"
#include "sip_call_session_manager.h"
#include "sip_transport.h"
#include "sip_session_text.h"
#include "stack_logs.h"

using namespace sip_session_text;

namespace {

const char* text_of(const PString& text) { return static_cast<const char*>(text); }

// The first Contact URI whose scheme is "sip".
bool first_sip_contact(const SIPMessage& message, SIPURI& out) {
  for (PINDEX line = 0; line < message.GetContactLineCount(); ++line) {
    Contact contacts;
    if (!message.GetContactLine(contacts, line)) continue;
    for (PINDEX i = 0; i < contacts.GetEntryCount(); ++i) {
      ContactURI entry;
      if (!contacts.GetURI(entry, i)) continue;
      if (::strcasecmp(text_of(entry.GetURI().GetScheme()), "sip") != 0) continue;
      out = entry.GetURI();
      return true;
    }
  }
  return false;
}

}  // namespace

#define CALL_LOG(...) HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, __VA_ARGS__))

void CallSession::IST_OnReceivedInvite(const SIPMessage& invite) {
  try {
    critical_watch_t::scoped hold(answer_lock_, "CallSession::IST_OnReceivedInvite");
    SetIncomingInvite(invite);
    sip_profile_t& profile = GetProfile();
    profile.local_address = invite.GetLocalAddress().s_addr;
    profile.local_port = invite.GetLocalPort();

    // The Contact's port counts only when its host is the packet's source;
    // a host name from the peer is not looked up here.
    const in_addr source = invite.GetRemoteAddress();
    profile.address = source.s_addr;
    profile.transport = static_cast<uint32_t>(invite.GetTransportType());
    profile.port = invite.GetRemotePort();
    SIPURI contact;
    if (first_sip_contact(invite, contact)) {
      const in_addr host = net_parse(text_of(contact.GetHost()));
      if (host.s_addr != 0 && host.s_addr != INADDR_NONE && host.s_addr == source.s_addr) {
        const unsigned port = contact.GetPort().AsUnsigned();
        if (port > 0 && port <= 0xFFFF) profile.port = static_cast<uint16_t>(port);
      }
    }

    CALL_LOG(u"%S : Incoming connection!", GetId());
    SIPMessage offered(invite);
    call_session_event_handler_t* leg =
        call_manager_ != nullptr ? call_manager_->OnIncomingConnection(offered, this) : nullptr;
    SetLeg(leg != nullptr ? leg : &sip_null_trunk_t::instance());

    PString reason;
    {
      critical_watch_t::scoped hold_reason(incoming_lock_, "CallSession::IST_OnReceivedInvite");
      reason = end_reason_;
    }
    if (!HasLeg()) {
      sip_core_log().log_warning(log_tag_, u"%S : Incoming Session failed (404) : Rejecting incoming INVITE : %S",
                                 GetId(), text_of(invite.GetStartLineText()));
      SIPMessage refusal;
      const int code = end_code.load();
      invite.CreateResponse(refusal, static_cast<unsigned short>(code != 0 ? code : 404),
                            code != 0 ? reason : PString());
      SendMessage(refusal);
      StartAutoDestructTimer(AUTO_DESTRUCT_SECONDS);
      return;
    }
    if (invite.HasSDP()) {
      end_code = 0;
      if (!PinLeg()->call_session__apply_sdp_offer(*this, invite)) {
        sip_core_log().log_warning(log_tag_, u"%S : Incoming SDP offer failed (415) : Rejecting incoming INVITE %S",
                                   GetId(), text_of(invite.GetStartLineText()));
        {
          critical_watch_t::scoped hold_reason(incoming_lock_, "CallSession::IST_OnReceivedInvite");
          reason = end_reason_;
        }
        SIPMessage refusal;
        const int code = end_code.load();
        invite.CreateResponse(refusal, static_cast<unsigned short>(code != 0 ? code : 415),
                              code != 0 ? reason : PString());
        SendMessage(refusal);
        PinLeg()->call_session__disconnected(*this, invite);
        StartAutoDestructTimer(AUTO_DESTRUCT_SECONDS);
      }
    }
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"IST On Received Invite failed with exception %s", e.text());
    Exception::Notify("CallSession", "void CallSession::IST_OnReceivedInvite(const SIPMessage&)", e);
  }
}

void CallSession::SendTrying() {
  const SIPMessage invite = GetIncomingInvite();
  if (invite.GetTransportType() != 0) return;
  SIPMessage trying;
  invite.CreateResponse(trying, 100, PString());
  SendMessage(trying);
}

int CallSession::InternalAnswerCall(int mode, const SIPMessage& invite) {
  CALL_LOG(u"%S : internal Answer Call : mode %s", GetId(), answer_name(mode));
  try {
    critical_watch_t::scoped hold(answer_lock_, "CallSession::InternalAnswerCall");
    const int32_t state = GetState();
    if (state == Cancelling || state == Disconnected) return 1;
    switch (mode) {
      case AnswerCallNow: SendConnect(invite); break;
      case AnswerCallDeferred: SendRinging(invite); break;
      case AnswerCallDeferredWithMedia: SendProgress(invite); break;
      case AnswerCallQueued: SendQueued(invite); break;
      case AnswerCallDenied: SendReject(invite, 403, PString(), PString()); break;
      default:
        sip_core_log().log_error(log_tag_, u"%S : internal Answer Call : mode %d out of range", GetId(), mode);
        break;
    }
  } catch (const Exception& e) {
    sip_core_log().log_error(log_tag_, u"Internal Answer Call failed with exception %s", e.text());
    Exception::Notify("CallSession", "int CallSession::InternalAnswerCall(int, const SIPMessage&)", e);
  }
  return 1;
}

SIPURI CallSession::OwnContactURI(const SIPMessage& invite) const {
  const sip_profile_t& profile = GetProfile();
  SIPURI uri;
  uri.SetScheme("sip");
  uri.SetUser(profile.user_name != nullptr ? PString(profile.user_name) : invite.GetToURI().GetUser());
  if (profile.has_public_address) {
    uri.SetHost(dotted(profile.public_address));
    uri.SetPort(profile.public_port);
  } else {
    uri.SetHost(dotted(profile.local_address));
    uri.SetPort(profile.local_port != 0 ? profile.local_port : 5060);
  }
  uri.SetParameter("transport", sip_transport_type_name(static_cast<int32_t>(profile.transport)), TRUE);
  return uri;
}

bool CallSession::SendOfferOrAnswerFailed(const SIPMessage& invite, SIPMessage& response, int code,
                                          const char16_t* text) {
  sip_core_log().log_warning(log_tag_, text, GetId(), code);
  if (code == 488) {
    invite.CreateResponse(response, 488, PString());
    SendMessage(response);
    return true;
  }
  SendReject(invite, code, PString(), PString());
  PinLeg()->call_session__disconnected(*this, invite);
  return false;
}

bool CallSession::SendConnect(const SIPMessage& invite) {
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"%S : Send Connect to tag '%S'", GetId(), text_of(invite.GetToTag())));
  SIPMessage response;
  if (!invite.CreateResponse(response, 200, PString())) {
    sip_core_log().log_warning(log_tag_, u"%S : Send Connect failed : create response failed", GetId());
    return false;
  }
  const bool reinvite = GetState() == Connected;
  PinnedLeg leg(*this);
  int32_t carried = OFFER_NONE;
  if (invite.IsInvite() && invite.HasSDP()) {
    if (reinvite) {
      if (!leg->call_session__prepare_sdp_reanswer(*this, response))
        return SendOfferOrAnswerFailed(invite, response, 488,
                                       u"%S : Send Connect failed(%d): require SDP answer failed");
    } else {
      if (!leg->call_session__prepare_sdp_answer(*this, response))
        return SendOfferOrAnswerFailed(invite, response, 500,
                                       u"%S : Send Connect failed(%d): require SDP answer failed");
      leg->call_session__call_established(*this, response);
    }
  } else if (invite.IsInvite()) {
    // The 200 carries our offer; the ACK brings the answer.
    if (reinvite) {
      if (!leg->call_session__prepare_sdp_reoffer(*this, response, false))
        return SendOfferOrAnswerFailed(invite, response, 488,
                                       u"%S : Send Connect failed(%d): require SDP answer failed");
      carried = OFFER_REOFFER;
    } else {
      if (!leg->call_session__prepare_sdp_offer(*this, response))
        return SendOfferOrAnswerFailed(invite, response, 415,
                                       u"%S : Send Connect failed(%d): require SDP answer failed");
      carried = OFFER_INITIAL;
    }
  }
  if (invite.IsInvite()) {
    response.RemoveContactList();
    const sip_profile_t& profile = GetProfile();
    response.AppendContact(ContactURI(OwnContactURI(invite),
                                      profile.display_name != nullptr ? PString(profile.display_name) : PString()));
    InitializeDialogAsUAS(invite, response);
    offer_in_2xx_ = carried;
  }
  AppendCustomHeaders(response);
  // The repeats are set up before the send: an ACK that comes at once then
  // finds them to stop.
  const bool repeat = invite.IsInvite() && call_manager_ != nullptr;
  if (repeat) call_manager_->GetRetransmitThread().start_retransmission(GetCallId(), response);
  const bool first_answer = invite.IsInvite() && !reinvite;
  if (first_answer) invite_answered_ = true;
  if (!SendMessage(response)) {
    sip_core_log().log_warning(log_tag_, u"%S : Send Connect failed: send request failed!", GetId());
    if (repeat) call_manager_->GetRetransmitThread().stop_retransmission(GetCallId());
    if (first_answer) invite_answered_ = false;
    return false;
  }
  return true;
}

bool CallSession::SendRinging(const SIPMessage& invite) {
  SIPMessage response;
  invite.CreateResponse(response, 180, PString());
  InitializeDialogAsUAS(GetIncomingInvite(), response);
  {
    critical_watch_t::scoped hold(incoming_lock_, "CallSession::SendRinging");
    incoming_invite_.SetToTag(response.GetToTag());
  }
  HAL_LOG_IF(HAL_TRACE_ARRIVAL,
             sip_core_log().log(log_tag_, u"%S : Set to tag '%S'", GetId(), text_of(response.GetToTag())));
  return SendMessage(response);
}

bool CallSession::SendQueued(const SIPMessage& invite) {
  SIPMessage response;
  invite.CreateResponse(response, 182, PString());
  InitializeDialogAsUAS(GetIncomingInvite(), response);
  {
    critical_watch_t::scoped hold(incoming_lock_, "CallSession::SendQueued");
    incoming_invite_.SetToTag(response.GetToTag());
  }
  return SendMessage(response);
}

bool CallSession::SendProgress(const SIPMessage& invite) {
  SIPMessage response;
  if (!invite.CreateResponse(response, 183, PString())) {
    sip_core_log().log_warning(log_tag_, u"%S : Send progress failed: create response failed!", GetId());
    return false;
  }
  if (invite.HasSDP() && !PinLeg()->call_session__prepare_sdp_answer(*this, response)) {
    sip_core_log().log_warning(log_tag_, u"%S : Send progress failed(%d): create response failed!", GetId(), 415);
    SendReject(invite, 415, PString(), PString());
    PinLeg()->call_session__disconnected(*this, invite);
    return false;
  }
  InitializeDialogAsUAS(GetIncomingInvite(), response);
  {
    critical_watch_t::scoped hold(incoming_lock_, "CallSession::SendProgress");
    incoming_invite_.SetToTag(response.GetToTag());
  }
  AppendCustomHeaders(response);
  return SendMessage(response);
}

bool CallSession::SendReject(const SIPMessage& request, int code, const PString& reason, const PString& warning) {
  SIPMessage response;
  request.CreateResponse(response, static_cast<unsigned short>(code), reason);
  if (!warning.IsEmpty()) response.SetWarning(SIPHeader("Warning", warning));
  AppendCustomHeaders(response);
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Rejected Incoming request %S with %S", GetId(),
                                                   text_of(request.GetStartLineText()),
                                                   text_of(response.GetStartLineText())));
  return SendMessage(response);
}

bool CallSession::SendAcceptByRejection(int code, const PString& reason, const PString& warning) {
  return SendReject(GetCurrentUASRequestCopy(), code, reason, warning);
}

bool CallSession::RedirectCall(uint16_t code, const char* contact, int expires) {
  const SIPMessage request = GetCurrentUASRequestCopy();
  SIPMessage response;
  request.CreateResponse(response, code, PString());
  response.RemoveContactList();
  const sip_profile_t& profile = GetProfile();
  if (contact == nullptr || *contact == '\0')
    response.AppendContact(ContactURI(OwnContactURI(request),
                                      profile.display_name != nullptr ? PString(profile.display_name) : PString()));
  else
    response.AppendContact(ContactURI(SIPURI(PString(contact)), PString()));
  if (expires > 0) response.SetExpires(Expires(static_cast<int32_t>(expires)));
  HAL_LOG_IF(HAL_TRACE_ARRIVAL, sip_core_log().log(log_tag_, u"%S : Redirect Incoming request %S with %S", GetId(),
                                                   text_of(request.GetStartLineText()),
                                                   text_of(response.GetStartLineText())));
  return SendMessage(response);
}

void CallSession::IST_On1xxSent(const SIPMessage& response) {
  const int code = static_cast<int>(response.GetStatusCode());
  CALL_LOG(u"%S : IST 1xx sent! trunk:%p code:%d", GetId(), LegAddress(), code);
  PinnedLeg leg(*this);
  if (!leg) return;
  if (code == 180) leg->call_session__ringing_sent(*this);
  if (code == 183) leg->call_session__progress_sent(*this);
}

void CallSession::IST_OnReceivedAck(const SIPMessage& ack) {
  critical_watch_t::scoped hold(event_lock_, "CallSession::IST_OnReceivedAck");
  CALL_LOG(u"%S : IST received ACK!", GetId());
  if (GetState() < Connected) return;
  // Whether the ACK answers an offer is a matter of what our 200 carried,
  // not of which side placed the call.
  const int32_t carried = offer_in_2xx_.exchange(OFFER_NONE);
  bool refused = false;
  if (PinnedLeg leg{*this}; ack.HasSDP() && leg) {
    if (carried == OFFER_INITIAL) {
      if (leg->call_session__apply_sdp_answer(*this, ack)) {
        leg->call_session__call_established(*this, ack);
      } else {
        refused = true;
      }
    } else if (carried == OFFER_REOFFER) {
      leg->call_session__reestablished(*this, ack);
      leg->call_session__apply_sdp_reanswer(*this, ack);
    } else {
      CALL_LOG(u"%S : IST received ACK : SDP without our offer ignored", GetId());
    }
  }
  if (refused) {
    // Neither established nor ended is no state for a call: end it.
    sip_core_log().log_warning(log_tag_, u"%S : SDP answer in ACK refused : send BYE", GetId());
    last_event = NICT_ByeSent;
    PinLeg()->call_session__disconnected(*this, ack);
  } else if (PinnedLeg leg{*this}) {
    leg->call_session__recv_ack(*this, ack);
  }
  ack_received_ = 1;
  if (call_manager_ != nullptr) call_manager_->GetRetransmitThread().stop_retransmission(text_of(ack.GetCallId()));
  if (refused) SendBye();
}

void CallSession::OnAckFor200OkExpire() {
  sip_core_log().log_warning(log_tag_, u"%S : ACK not received!", GetId());
  critical_watch_t::scoped hold(event_lock_, "CallSession::OnAckFor200OkExpire");
  if (wait_for_ack.load() == 0) {
    sip_core_log().log_warning(log_tag_, u"%S : ACK not received! session not destroyed by flag!", GetId());
    return;
  }
  end_code = 408;
  last_event = ICT_Recv4xx;
  const int32_t state = GetState();
  if (state == Connected || state == Disconnected) {
    sip_core_log().log_warning(log_tag_, u"%S : ACK not received! send BYE to peer", GetId());
    SendBye();
  }
  SIPMessage timeout;
  outgoing_invite_.CreateResponse(timeout, 408, PString());
  sip_core_log().log_warning(log_tag_, u"%S : ACK not received! notify trunk %p", GetId(),
                             LegAddress());
  if (PinnedLeg pinned{*this}) pinned->call_session__disconnected(*this, timeout);
}

void CallSession::NIST_OnReceivedCancel(const SIPMessage& cancel) {
  CALL_LOG(u"%S : NIST received CANCEL!", GetId());
  SIPMessage ok;
  cancel.CreateResponse(ok, 200, PString());
  {
    // Under the answer lock: the 200 to the INVITE and the cancel never
    // cross, whichever thread comes first.
    critical_watch_t::scoped hold(answer_lock_, "CallSession::NIST_OnReceivedCancel");
    const int32_t state = GetState();
    if (state == Connected || state == Disconnected || invite_answered_) {
      // Too late to cancel: the CANCEL is answered (so it is not repeated
      // for 32 s) and the call goes on untouched.
      SendMessage(ok);
      return;
    }
    SetState(Cancelling);
  }
  last_event = NIST_RecvCancel;
  cancel_ = cancel;
  cancel_487_pending_ = 1;
  SendMessage(ok);
}

void CallSession::NIST_On2xxSent(const SIPMessage& response) {
  CALL_LOG(u"%S : NIST 2xx sent!", GetId());
  if (!cancel_487_pending_ || ::strcasecmp(text_of(response.GetCSeqMethod()), "CANCEL") != 0) return;
  cancel_487_pending_ = 0;
  const SIPMessage invite = GetIncomingInvite();
  if (invite.IsValid(TRUE)) {
    SendReject(invite, 487, PString(), PString());
    if (PinnedLeg pinned{*this}) pinned->call_session__disconnected(*this, cancel_);
  }
}
