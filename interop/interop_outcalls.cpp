/*
 * Places one outgoing test call as the command line asks and prints its progress. parse_option
 * fills the state, and place then reads it to build the profile, create the session and start the
 * call with a leg as its event handler. From there the session's callbacks drive the call: the leg
 * cancels it on ringing or hangs up once it is established. The leg keeps its reference on the
 * session until release or its own destruction.
 */
#include "interop_outcalls.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "hal_text.h"
#include "sip_call_session.h"
#include "sip_call_session_manager.h"

namespace {

const char* text_of(const PString& s) { return static_cast<const char*>(s); }

std::string utf8_of(const char16_t* text) { return hal_utf16_to_utf8(std::u16string_view(text)); }

// The same offer goes out in every call. No socket is opened here for port 40010.
const char* const OFFER =
    "v=0\r\no=caller 1 1 IN IP4 127.0.0.1\r\ns=interop\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40010 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

// The caller: offers, hangs up or cancels as asked, holds its session until
// released.
class outcall_leg_t final : public call_session_event_handler_t {
 public:
  explicit outcall_leg_t(bool cancel) : cancel_(cancel) {}
  ~outcall_leg_t() { LetGo(); }

  // Call it once per leg: it stores over session_ without releasing what was there. The reference
  // is taken before the pointer becomes visible to LetGo.
  void Hold(CallSession* session) {
    session->AddRef();
    std::lock_guard<std::mutex> hold(lock_);
    session_ = session;
  }
  // Both release() and the destructor come here. The swap leaves null behind, so the session is
  // released once, and it is called without the lock held.
  void LetGo() {
    CallSession* session = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      std::swap(session, session_);
    }
    if (session == nullptr) return;
    session->DetachTrunk();
    session->Release();
  }

  void call_session__set_call_session(CallSession&) override {}
  void call_session__prepare_invite(CallSession&, SIPMessage&) override {}
  void call_session__recv_trying(CallSession& s, const SIPMessage& m) override { Say(s, "trying", &m); }
  // Cancel mode waits for this event because SIP allows a CANCEL only after a provisional response
  // has come.
  void call_session__recv_ringing(CallSession& s, const SIPMessage& m) override {
    Say(s, "ringing", &m);
    // Only posts: the CANCEL goes after this answer's handling.
    if (cancel_) s.DisconnectCall(0, 0, nullptr);
  }
  void call_session__recv_progress(CallSession& s, const SIPMessage& m) override { Say(s, "progress", &m); }
  void call_session__ack_sent(CallSession& s) override { Say(s, "ack-sent"); }
  void call_session__ringing_sent(CallSession&) override {}
  void call_session__progress_sent(CallSession&) override {}
  void call_session__reserved_a(CallSession&, void*) override {}
  void call_session__recv_ack(CallSession&, const SIPMessage&) override {}
  // Only hangup mode ends the call from here; cancel mode does its part on ringing.
  void call_session__call_established(CallSession& s, const SIPMessage& m) override {
    Say(s, "established", &m);
    // Posted: the ACK of this 2xx goes first, then the BYE.
    if (!cancel_) s.DisconnectCall(0, 0, nullptr);
  }
  bool call_session__apply_sdp_offer(CallSession&, const SIPMessage&) override { return true; }
  // This side makes the offer, so there is no answer for it to write.
  bool call_session__prepare_sdp_answer(CallSession&, SIPMessage&) override { return false; }
  bool call_session__prepare_sdp_offer(CallSession&, SIPMessage& message) override {
    message.SetContentType("application/sdp");
    message.SetBody(PString(OFFER));
    message.SetContentLength(static_cast<int>(std::strlen(OFFER)));
    return true;
  }
  // An answer without SDP is turned down; its contents are not examined.
  bool call_session__apply_sdp_answer(CallSession&, const SIPMessage& m) override { return m.HasSDP(); }
  void call_session__disconnected(CallSession& s, const SIPMessage& cause) override {
    Say(s, "disconnected", &cause);
    // The leg does not let go here, unlike the one for incoming calls: its reference stays until
    // release() or the destructor.
    s.Destroy(true);
  }
  reinvite_response_t call_session__recv_reinvite(CallSession&, const SIPMessage&) override {
    return reinvite_response_ok_e;
  }
  void call_session__reestablished(CallSession&, const SIPMessage&) override {}
  bool call_session__apply_sdp_reoffer(CallSession&, const SIPMessage&) override { return false; }
  bool call_session__prepare_sdp_reanswer(CallSession&, SIPMessage&) override { return false; }
  bool call_session__prepare_sdp_reoffer(CallSession&, SIPMessage&, bool) override { return false; }
  bool call_session__apply_sdp_reanswer(CallSession&, const SIPMessage&) override { return false; }
  void call_session__recv_dtmf(CallSession&, const PString&, int) override {}
  void call_session__recv_data(CallSession&, const PString&) override {}
  bool call_session__recv_refer(CallSession&, const SIPMessage&) override { return false; }
  void call_session__recv_message(CallSession&, const SIPMessage&) override {}
  void call_session__info_sent(CallSession&) override {}
  void call_session__options_sent(CallSession&) override {}
  void call_session__failure(CallSession& s) override { Say(s, "failure"); }
  bool call_session__recv_options(CallSession&, const SIPMessage&, SIPMessage&) override { return false; }
  void call_session__reserved_b(CallSession&, void*) override {}

 private:
  // The OUTCALL prefix keeps these lines apart from the CALL lines of incoming calls on the same
  // output.
  static void Say(CallSession& session, const char* step, const SIPMessage* message = nullptr) {
    std::string line = std::string("OUTCALL ") + step + " call-id=" + session.GetCallId() +
                       " state=" + utf8_of(CallSession::state_name(session.GetState()));
    if (message != nullptr) line += " " + std::string(text_of(message->GetStartLineText()));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  const bool cancel_;
  std::mutex lock_;
  // Null until Hold and again after LetGo; both change it under lock_.
  CallSession* session_ = nullptr;
};

}  // namespace

// What parse_option leaves for place, and the leg of the call. A login that stays empty means a
// call without credentials.
struct interop_outcalls_t::state_t {
  bool tcp = false;
  bool cancel = false;
  std::string login;
  std::string password;
  std::unique_ptr<outcall_leg_t> leg;
};

interop_outcalls_t::interop_outcalls_t() : state_(std::make_unique<state_t>()) {}

// Defined here, where state_t is complete, because destroying the unique_ptr needs the full type.
interop_outcalls_t::~interop_outcalls_t() { release(); }

// argv[0] is the option itself, not the program's name. Returns how many arguments it took: 0 when
// the option is another one, -1 when it is malformed, 5 when accepted. "--outcall udp hangup - -"
// gives 5 with no login.
int interop_outcalls_t::parse_option(int argc, char** argv) {
  if (argc < 1 || std::strcmp(argv[0], "--outcall") != 0) return 0;
  if (argc < 5) return -1;
  const std::string transport = argv[1];
  const std::string mode = argv[2];
  // Both words are checked before anything is stored, so a refused option leaves the state as it
  // was.
  if ((transport != "udp" && transport != "tcp") || (mode != "hangup" && mode != "cancel")) return -1;
  state_->tcp = transport == "tcp";
  state_->cancel = mode == "cancel";
  // A "-" as login means no credentials. The password argument must still be there, since five are
  // always counted.
  if (std::strcmp(argv[3], "-") != 0) {
    state_->login = argv[3];
    state_->password = argv[4];
  }
  return 5;
}

bool interop_outcalls_t::place(CallSessionManager& manager, in_addr local, uint16_t local_port, in_addr peer,
                               uint16_t peer_port) {
  sip_profile_t profile;
  // s_addr is already in network byte order and is passed on unchanged, here and for the local
  // address.
  profile.address = peer.s_addr;
  profile.port = peer_port;
  profile.transport = state_->tcp ? 1 : 0;
  profile.local_address = local.s_addr;
  profile.local_port = local_port;
  sip_profile_t::set_string(profile.domain, "127.0.0.1");
  sip_profile_t::set_string(profile.request_user, "callee");
  sip_profile_t::set_string(profile.user_name, "interop");
  sip_profile_t::set_string(profile.display_name, "Interop Caller");
  if (!state_->login.empty()) {
    sip_profile_t::set_string(profile.login, state_->login.c_str());
    sip_profile_t::set_string(profile.password, state_->password.c_str());
  }
  // The cast gives null both when no session was created and when it is of another type; either
  // way no call is placed.
  auto* session = dynamic_cast<CallSession*>(manager.CreateClientSession(profile, "interop-outcall-1"));
  if (session == nullptr) return false;
  // A leg from an earlier call is destroyed here, which lets go of its session.
  state_->leg = std::make_unique<outcall_leg_t>(state_->cancel);
  // The reference is taken before make_call, so the leg already holds its session when the first
  // event arrives.
  state_->leg->Hold(session);
  SIPHeader custom("X-Interop", "outcall");
  array_t<SIPHeader*> headers;
  headers.append(&custom);
  session->set_custom_headers(headers);
  // The session gets a plain pointer, so the leg has to stay in state_ for as long as events can
  // come.
  return session->make_call(state_->leg.get());
}

// Lets go of the session but keeps the leg object, so a late event still finds its handler.
// Calling it again, or before any call was placed, does nothing.
void interop_outcalls_t::release() {
  if (state_ && state_->leg) state_->leg->LetGo();
}
