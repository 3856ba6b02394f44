/*
 * Routes stack events to session managers by method, and runs a probe call that goes through
 * INVITE, ACK and BYE as far as the peer's answers allow. Call writes the INVITE as text, parses
 * it and sends it through a new session; from then on the responses drive that session, which
 * builds the dialog on a 2xx and hangs up at once. Each outcome is printed as a DIALOG line. The
 * session tells its manager of the end through the atomic ended_, which another thread may poll.
 */
#include "interop_sessions.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "hal_net.h"
#include "sip_packet.h"
#include "sip_text.h"
#include "sip_transaction_id.h"
#include "sip_user_agent.h"

namespace {

const char* text_of(const PString& s) { return static_cast<const char*>(s); }

void say(const std::string& line) {
  std::printf("DIALOG %s\n", line.c_str());
  std::fflush(stdout);
}

// The route a request carries, its entries in order, comma-separated.
std::string routes_of(const SIPMessage& request) {
  // Walks the Route headers and the entries inside each, so two headers of one entry and one
  // header of two read the same, as "sip:a,sip:b". No route gives "-", which keeps the printed
  // field from being blank.
  std::string out;
  for (PINDEX line = 0; line < request.GetRouteCount(); ++line) {
    const Route route = request.GetRoute(line);
    for (PINDEX entry = 0; entry < route.GetEntryCount(); ++entry) {
      if (!out.empty()) out += ',';
      out += text_of(request.GetRouteURI(line, entry).AsString());
    }
  }
  return out.empty() ? "-" : out;
}

}  // namespace

// False means that the event was not passed on and is still the caller's to deal with. The method
// comes from the transaction id, so events without a message, such as timers, are routed too.
bool session_router_t::route(sip_stack_event_t* event) const {
  if (event == nullptr) return false;
  PString method = event->get_transaction_id().GetMethod();
  method = method.ToUpper();
  SIPSessionManager* target = call_;
  if (method == "REGISTER") {
    // The cast gives null for an event that is no message; such an event of a REGISTER transaction
    // goes on to the register manager, as responses do.
    const auto* message = dynamic_cast<const sip_event_message_t*>(event);
    if (message != nullptr && message->get_message().IsRequest()) return false;
    target = register_;
  } else if (method == "SUBSCRIBE" || method == "NOTIFY") {
    target = subscribe_;
  }
  if (target == nullptr) return false;
  target->DispatchStackEvent(event);
  return true;
}

// ------------------------------------------------------------ dialog probe

class dialog_probe_t : public SIPSession {
 public:
  dialog_probe_t(dialog_probe_manager_t* manager, const sip_profile_t& profile, const char* call_id)
      : SIPSession(manager, profile, call_id), probe_manager_(manager) {}

  // The base class sees the message first, then the CSeq method tells which request a response
  // answers. For the INVITE, 180 is only printed, 200 goes on to Establish and 486 ends the probe.
  // For the BYE any final status ends it, 481 as well as 200.
  bool OnIncomingSIPMessage(const sip_event_message_t& event) override {
    SIPSession::OnIncomingSIPMessage(event);
    const SIPMessage& message = event.get_message();
    // The peer is only ever answered by its transaction layer here.
    if (message.IsRequest()) return true;
    const int code = message.GetStatusCode();
    const PString method = message.GetCSeqMethod();
    if (method == "INVITE") {
      say("answered status=" + std::to_string(code));
      if (code >= 200 && code < 300) {
        Establish(message);
      } else if (code >= 300) {
        Fail("INVITE refused");
      }
    } else if (method == "BYE" && code >= 200) {
      say("ended status=" + std::to_string(code));
      Finish();
    }
    return true;
  }

  void OnTransactionTimeout(const sip_event_timer_expires_t&) override { Fail("transaction timed out"); }
  void OnTransportError(int) override { Fail("transport error"); }

 private:
  void Establish(const SIPMessage& ok) {
    // The dialog is made from the INVITE as sent and its 2xx; both in-dialog requests below take
    // their target, route and tags from it.
    if (!InitializeDialogAsUAC(GetCurrentUACRequestCopy(), ok)) {
      Fail("dialog not made");
      return;
    }
    SIPMessage ack;
    SIPMessage bye;
    // Both requests are built before either is sent, so a failure here leaves nothing half done on
    // the wire.
    if (!CreateRequestWithinDialog(SIPMessage::Method_ACK, ack) ||
        !CreateRequestWithinDialog(SIPMessage::Method_BYE, bye)) {
      Fail("in-dialog request not made");
      return;
    }
    say("established remote-target=" + std::string(text_of(GetRemoteTarget().AsString())) +
        " route=" + routes_of(ack) + " remote-tag=" + text_of(GetRemoteTag()));
    // The ACK of a 2xx is its own end to end request, outside any
    // transaction.
    const sip_profile_t& profile = GetProfile();
    in_addr local{};
    local.s_addr = profile.local_address;
    in_addr peer{};
    peer.s_addr = profile.address;
    // SendRaw goes past the transaction layer, so addresses, transport and Max-Forwards are filled
    // in by hand. The ACK goes to the peer of the profile, whatever remote target was printed
    // above.
    ack.SetLocalAddress(local, profile.local_port);
    ack.SetRemoteAddress(peer, profile.port, static_cast<int32_t>(profile.transport));
    ack.SetMaxForwards(70);
    GetManager()->GetOwner()->SendRaw(ack);
    say("ack-sent");
    if (!SendMessage(bye)) {
      Fail("BYE not sent");
      return;
    }
    say("bye-sent");
  }

  void Fail(const char* reason) {
    say(std::string("failed reason=") + reason);
    Finish();
  }

  void Finish() {
    // ended() turns true for success and failure alike, and before the session is gone; the
    // printed lines tell which it was. Destroy comes last so that no member is used after it.
    probe_manager_->ended_.store(1);
    Destroy(false);
  }

  dialog_probe_manager_t* const probe_manager_;
};

dialog_probe_manager_t::dialog_probe_manager_t(SIPUserAgent* owner)
    : SIPSessionManager(owner, 1, "Dialog Probe") {}

// Stop runs here while this class's overrides are still in force.
dialog_probe_manager_t::~dialog_probe_manager_t() { Stop(); }

SIPSession* dialog_probe_manager_t::OnCreateClientSession(const sip_profile_t& profile, const char* call_id) {
  return new dialog_probe_t(this, profile, call_id);
}

SIPSession* dialog_probe_manager_t::OnCreateServerSession(SIPMessage&) { return nullptr; }

// True means only that the INVITE was sent; the outcome shows later in ended().
bool dialog_probe_manager_t::Call(in_addr local, uint16_t local_port, in_addr peer, uint16_t peer_port) {
  sip_profile_t profile;
  profile.address = peer.s_addr;
  profile.port = peer_port;
  profile.transport = SIP_TRANSPORT_UDP;
  profile.local_address = local.s_addr;
  profile.local_port = local_port;
  const PString call_id = GenerateCallId(this);
  SIPSession* session = CreateClientSession(profile, text_of(call_id));
  if (session == nullptr) return false;

  const std::string from = net_t::address_string(local) + ":" + std::to_string(local_port);
  const std::string to = net_t::address_string(peer) + ":" + std::to_string(peer_port);
  // To carries no tag, since the peer supplies its own in the response. The empty line after
  // Content-Length ends the headers, and the parser needs it.
  const std::string text = "INVITE sip:peer@" + to + " SIP/2.0\r\n" +
                           "Via: SIP/2.0/UDP " + from + ";branch=" + text_of(GenerateBranch(session)) + "\r\n" +
                           "From: <sip:probe@" + from + ">;tag=" + text_of(GenerateTag(session)) + "\r\n" +
                           "To: <sip:peer@" + to + ">\r\n" +
                           "Call-ID: " + text_of(call_id) + "\r\n" +
                           "CSeq: 1 INVITE\r\n" +
                           "Contact: <sip:probe@" + from + ">\r\n" +
                           "Content-Length: 0\r\n\r\n";
  sip_packet_t packet(true);
  if (!packet.parse_datagram_copy(text.data(), static_cast<int>(text.size()))) return false;
  SIPMessage invite(packet);
  if (!session->SendMessage(invite)) {
    say("failed reason=INVITE not sent");
    // This path does not set ended_, so a caller must go by the return value and not wait for
    // ended().
    session->Destroy(false);
    return false;
  }
  say("invite-sent call-id=" + std::string(text_of(call_id)));
  return true;
}
