#include "interop_calls.h"

#include <cstdio>
#include <string>

#include "hal_text.h"
#include "hal_timer.h"

namespace {

const char* text_of(const PString& s) { return static_cast<const char*>(s); }

std::string utf8_of(const char16_t* text) { return hal_utf16_to_utf8(std::u16string_view(text)); }

const char* const SDP =
    "v=0\r\no=interop 1 1 IN IP4 127.0.0.1\r\ns=interop\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

void set_sdp(SIPMessage& message) {
  message.SetContentType("application/sdp");
  message.SetBody(PString(SDP));
  message.SetContentLength(static_cast<int>(std::string(SDP).size()));
}

}  // namespace

// One call: answers as its user asks, holds its session until the call ends.
class interop_leg_t : public call_session_event_handler_t {
 public:
  interop_leg_t(CallSession* session, std::string user) : session_(session), user_(std::move(user)) {
    session_->AddRef();
  }
  ~interop_leg_t() { LetGo(); }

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
  // The late answer; nothing once the call has ended.
  void AnswerNow() {
    CallSession* session;
    {
      std::lock_guard<std::mutex> hold(lock_);
      session = session_;
      if (session == nullptr) return;
      session->AddRef();
    }
    // Without the lock: in Cancelling the answer calls this leg back.
    session->AnswerCall(CallSession::AnswerCallNow);
    session->Release();
  }
  const std::string& user() const { return user_; }

  void Say(CallSession& session, const char* step, const SIPMessage* message = nullptr) {
    std::string line = std::string("CALL ") + step + " call-id=" + session.GetCallId() +
                       " state=" + utf8_of(CallSession::state_name(session.GetState()));
    if (message != nullptr) line += " " + std::string(text_of(message->GetStartLineText()));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  void call_session__set_call_session(CallSession&) override {}
  void call_session__prepare_invite(CallSession&, SIPMessage&) override {}
  void call_session__recv_trying(CallSession&, const SIPMessage&) override {}
  void call_session__recv_ringing(CallSession&, const SIPMessage&) override {}
  void call_session__recv_progress(CallSession&, const SIPMessage&) override {}
  void call_session__ack_sent(CallSession&) override {}
  void call_session__ringing_sent(CallSession& s) override { Say(s, "ringing-sent"); }
  void call_session__progress_sent(CallSession&) override {}
  void call_session__reserved_a(CallSession&, void*) override {}
  void call_session__recv_ack(CallSession& s, const SIPMessage& ack) override { Say(s, "ack", &ack); }
  void call_session__call_established(CallSession& s, const SIPMessage& m) override { Say(s, "established", &m); }
  bool call_session__apply_sdp_offer(CallSession&, const SIPMessage&) override { return true; }
  bool call_session__prepare_sdp_answer(CallSession&, SIPMessage& response) override {
    set_sdp(response);
    return true;
  }
  bool call_session__prepare_sdp_offer(CallSession&, SIPMessage& message) override {
    set_sdp(message);
    return true;
  }
  bool call_session__apply_sdp_answer(CallSession&, const SIPMessage&) override { return true; }
  void call_session__disconnected(CallSession& s, const SIPMessage& cause) override {
    Say(s, "disconnected", &cause);
    // The session goes 30 s later, when late repeats have been answered.
    s.Destroy(true);
    LetGo();
  }
  reinvite_response_t call_session__recv_reinvite(CallSession&, const SIPMessage&) override {
    return reinvite_response_ok_e;
  }
  void call_session__reestablished(CallSession&, const SIPMessage&) override {}
  bool call_session__apply_sdp_reoffer(CallSession&, const SIPMessage&) override { return true; }
  bool call_session__prepare_sdp_reanswer(CallSession&, SIPMessage& response) override {
    set_sdp(response);
    return true;
  }
  bool call_session__prepare_sdp_reoffer(CallSession&, SIPMessage& message, bool) override {
    set_sdp(message);
    return true;
  }
  bool call_session__apply_sdp_reanswer(CallSession&, const SIPMessage&) override { return true; }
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
  std::mutex lock_;
  CallSession* session_;
  const std::string user_;
};

interop_call_manager_t::interop_call_manager_t(SIPUserAgent* owner, orphan_handler_t orphans)
    : CallSessionManager(owner, 4), orphans_(std::move(orphans)) {
  delayer_.start(this);
}

interop_call_manager_t::~interop_call_manager_t() { interop_call_manager_t::Stop(); }

void interop_call_manager_t::Stop() {
  delayer_.stop();
  std::vector<std::unique_ptr<interop_leg_t>> legs;
  {
    std::lock_guard<std::mutex> hold(lock_);
    later_.clear();
    legs.swap(legs_);
  }
  for (auto& leg : legs) leg->LetGo();
  CallSessionManager::Stop();
}

call_session_event_handler_t* interop_call_manager_t::OnIncomingConnection(SIPMessage& invite, CallSession* session) {
  // What the service's admission does first.
  session->SendTrying();
  SIPURI uri;
  const std::string user = invite.GetRequestURI(uri) ? text_of(uri.GetUser()) : "";
  if (user != "ok" && user != "busy" && user != "slow" && user != "mute" && user != "late") return nullptr;
  auto owned = std::make_unique<interop_leg_t>(session, user);
  interop_leg_t* leg = owned.get();
  {
    std::lock_guard<std::mutex> hold(lock_);
    legs_.push_back(std::move(owned));
  }
  session->wait_for_ack = 1;
  leg->Say(*session, "offered", &invite);
  // The answers only post: they run after this INVITE's handling.
  if (user == "ok") {
    session->AnswerCall(CallSession::AnswerCallDeferred);
    session->AnswerCall(CallSession::AnswerCallNow);
  } else if (user == "busy") {
    session->DisconnectCall(0, 486, nullptr);
  } else if (user == "slow") {
    session->AnswerCall(CallSession::AnswerCallDeferred);
  } else if (user == "late") {
    session->AnswerCall(CallSession::AnswerCallDeferred);
    AnswerLater(leg);
  }
  return leg;
}

void interop_call_manager_t::OnOrphanedMessage(const SIPMessage& message, int code) {
  if (!IsStopped() && orphans_ && message.IsRequest() && !message.IsMethod("ACK") && !message.IsInvite()) {
    orphans_(message);
    return;
  }
  CallSessionManager::OnOrphanedMessage(message, code);
}

void interop_call_manager_t::AnswerLater(interop_leg_t* leg) {
  std::lock_guard<std::mutex> hold(lock_);
  later_.push_back(later_t{hal::timer_t::get_ticks() + 1000, leg});
}

void interop_call_manager_t::thread_run(thread_t* thread) {
  while (!thread->wait_stop(20)) {
    std::vector<interop_leg_t*> due;
    {
      std::lock_guard<std::mutex> hold(lock_);
      const uint32_t now = hal::timer_t::get_ticks();
      for (auto it = later_.begin(); it != later_.end();) {
        if (static_cast<int32_t>(now - it->due_ms) >= 0) {
          due.push_back(it->leg);
          it = later_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The legs stay until Stop, which ends this thread first.
    for (interop_leg_t* leg : due) leg->AnswerNow();
  }
}
