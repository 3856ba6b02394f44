/*
 * Answers incoming test calls by the user in the Request-URI and prints what happens to each.
 * OnIncomingConnection makes a leg, which holds a reference on its session and becomes its event
 * handler; the session's callbacks then print lines and supply a fixed SDP. Steps that must wait
 * are queued by Later and run by the delayer thread, which calls the leg through a plain pointer.
 * The manager therefore keeps every leg until Stop, even after its call has ended, and Stop ends
 * the thread before it drops them.
 */
#include "interop_calls.h"

#include <cstdio>
#include <string>

#include "hal_text.h"
#include "hal_timer.h"

namespace {

const char* text_of(const PString& s) { return static_cast<const char*>(s); }

std::string utf8_of(const char16_t* text) { return hal_utf16_to_utf8(std::u16string_view(text)); }

// One fixed description serves for offers and answers alike. No socket is opened here on port
// 40000, so the calls test signalling and not audio.
const char* const SDP =
    "v=0\r\no=interop 1 1 IN IP4 127.0.0.1\r\ns=interop\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

void set_sdp(SIPMessage& message) {
  message.SetContentType("application/sdp");
  message.SetBody(PString(SDP));
  message.SetContentLength(static_cast<int>(std::string(SDP).size()));
}

}  // namespace

// An offer that holds the call: its media sendonly or inactive.
bool holds(const SIPMessage& message) {
  const std::string body = text_of(message.GetBody());
  // Searches the body as plain text. A body with neither attribute, or an empty one, gives false,
  // which the leg reports as a resume.
  return body.find("a=sendonly") != std::string::npos || body.find("a=inactive") != std::string::npos;
}

// One call: answers as its user asks, holds its session until the call ends.
class interop_leg_t : public call_session_event_handler_t {
 public:
  // The reference taken here is the one LetGo gives back.
  interop_leg_t(interop_call_manager_t* manager, CallSession* session, std::string user)
      : manager_(manager), session_(session), user_(std::move(user)) {
    session_->AddRef();
  }
  ~interop_leg_t() { LetGo(); }

  // May be called from a session event, from Stop and from the destructor: the swap under the lock
  // hands the pointer to one caller, and the others find null. The session is called after the
  // lock is dropped, so an event it raises can take lock_ again.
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
  // The delayed step; nothing once the call has ended.
  void Run(interop_call_manager_t::later_kind_t kind) {
    CallSession* session;
    {
      std::lock_guard<std::mutex> hold(lock_);
      session = session_;
      if (session == nullptr) return;
      // A reference of its own keeps the session alive for this step even if the call ends
      // meanwhile and LetGo releases the leg's.
      session->AddRef();
    }
    // Without the lock: in Cancelling the answer calls this leg back.
    switch (kind) {
      case interop_call_manager_t::later_kind_t::answer: session->AnswerCall(CallSession::AnswerCallNow); break;
      case interop_call_manager_t::later_kind_t::hangup:
        Say(*session, "hangup");
        session->DisconnectCall(0, 0, nullptr);
        break;
      case interop_call_manager_t::later_kind_t::reinvite:
        Say(*session, session->SendReinvite() == 1 ? "reinvite-sent" : "reinvite-refused");
        break;
    }
    session->Release();
  }
  const std::string& user() const { return user_; }

  // Builds the whole line first and prints it with one call, so lines from the session threads and
  // the delayer do not mix. The flush lets a reader on a pipe see it at once.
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
  void call_session__recv_ack(CallSession& s, const SIPMessage& ack) override {
    Say(s, "ack", &ack);
    // An ACK also follows a re-INVITE's answer, and a second one must not start the step again.
    // The first finds 0 and goes on, later ones return here.
    if (acked_++ != 0) return;
    if (user_ == "hangup") manager_->Later(this, interop_call_manager_t::later_kind_t::hangup, 1000);
    // Even with no delay the re-INVITE goes through the queue, so it is sent from the delayer
    // thread and not from inside this callback.
    if (user_ == "glare") manager_->Later(this, interop_call_manager_t::later_kind_t::reinvite, 0);
  }
  void call_session__call_established(CallSession& s, const SIPMessage& m) override { Say(s, "established", &m); }
  // Accepts any offer without looking at it, since no media is set up.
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
    // Comes last, so the leg's reference still covers the calls on the session above. A step still
    // queued, such as a hangup after the peer's own BYE, then finds no session and does nothing.
    LetGo();
  }
  // Both kinds are accepted; holds() decides only which word is printed.
  reinvite_response_t call_session__recv_reinvite(CallSession& s, const SIPMessage& reinvite) override {
    Say(s, holds(reinvite) ? "hold" : "resume", &reinvite);
    return reinvite_response_ok_e;
  }
  // The retry counter is reached only for a 491 on a glare call. The first 491 finds 0 and queues
  // one more re-INVITE; a second finds 1 and is only printed.
  void call_session__reestablished(CallSession& s, const SIPMessage& m) override {
    Say(s, "reestablished", &m);
    // Glare: the same re-INVITE once more, later (RFC 3261 section 14.1).
    if (user_ == "glare" && m.GetStatusCode() == 491 && glare_retries_++ == 0)
      manager_->Later(this, interop_call_manager_t::later_kind_t::reinvite, 300);
  }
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
  void call_session__recv_dtmf(CallSession& s, const PString& digit, int duration_ms) override {
    std::printf("CALL dtmf call-id=%s digit=%s duration=%d\n", s.GetCallId(), text_of(digit), duration_ms);
    std::fflush(stdout);
  }
  void call_session__recv_data(CallSession&, const PString&) override {}
  bool call_session__recv_refer(CallSession&, const SIPMessage&) override { return false; }
  void call_session__recv_message(CallSession& s, const SIPMessage& m) override { Say(s, "message", &m); }
  void call_session__info_sent(CallSession&) override {}
  void call_session__options_sent(CallSession&) override {}
  void call_session__failure(CallSession& s) override { Say(s, "failure"); }
  bool call_session__recv_options(CallSession&, const SIPMessage&, SIPMessage&) override { return false; }
  void call_session__reserved_b(CallSession&, void*) override {}

 private:
  interop_call_manager_t* const manager_;
  // Guards session_, which the delayer, the session's events and Stop all use. user_ is const and
  // needs no lock.
  std::mutex lock_;
  CallSession* session_;
  const std::string user_;
  // Session-event threads only, one event of the call at a time.
  int acked_ = 0;
  int glare_retries_ = 0;
};

interop_call_manager_t::interop_call_manager_t(SIPUserAgent* owner, orphan_handler_t orphans)
    : CallSessionManager(owner, 4), orphans_(std::move(orphans)) {
  // Started in the body, when the queue and the lock that thread_run uses have been constructed.
  delayer_.start(this);
}

interop_call_manager_t::~interop_call_manager_t() { interop_call_manager_t::Stop(); }

// The order matters. The delayer may have copied leg pointers out of the queue, so it has to end
// before the legs are taken away.
void interop_call_manager_t::Stop() {
  delayer_.stop();
  std::vector<std::unique_ptr<interop_leg_t>> legs;
  {
    std::lock_guard<std::mutex> hold(lock_);
    later_.clear();
    legs.swap(legs_);
  }
  // The legs are let go without lock_, but the objects live in the local vector until this
  // function returns, so events raised during the base class's Stop still find their handler.
  for (auto& leg : legs) leg->LetGo();
  CallSessionManager::Stop();
}

call_session_event_handler_t* interop_call_manager_t::OnIncomingConnection(SIPMessage& invite, CallSession* session) {
  // What the service's admission does first.
  session->SendTrying();
  SIPURI uri;
  // A Request-URI that cannot be read gives an empty user, which is refused below like an unknown
  // one.
  const std::string user = invite.GetRequestURI(uri) ? text_of(uri.GetUser()) : "";
  if (user != "ok" && user != "busy" && user != "slow" && user != "mute" && user != "late" && user != "hangup" &&
      user != "glare")
    return nullptr;
  auto owned = std::make_unique<interop_leg_t>(this, session, user);
  // Taken before the move into legs_; the pointer stays good because the vector moves the
  // unique_ptr and not the leg.
  interop_leg_t* leg = owned.get();
  {
    std::lock_guard<std::mutex> hold(lock_);
    legs_.push_back(std::move(owned));
  }
  session->wait_for_ack = 1;
  leg->Say(*session, "offered", &invite);
  // The answers only post: they run after this INVITE's handling.
  if (user == "ok" || user == "hangup" || user == "glare") {
    // Ringing is asked for first and the answer second, so the caller gets both. "mute" matches no
    // branch here and gets nothing after the 100.
    session->AnswerCall(CallSession::AnswerCallDeferred);
    session->AnswerCall(CallSession::AnswerCallNow);
  } else if (user == "busy") {
    session->DisconnectCall(0, 486, nullptr);
  } else if (user == "slow") {
    session->AnswerCall(CallSession::AnswerCallDeferred);
  } else if (user == "late") {
    session->AnswerCall(CallSession::AnswerCallDeferred);
    Later(leg, later_kind_t::answer, 1000);
  }
  return leg;
}

// An ACK takes no response and an INVITE belongs to call handling, so both stay with the base
// class, as do responses and whatever comes after Stop.
void interop_call_manager_t::OnOrphanedMessage(const SIPMessage& message, int code) {
  if (!IsStopped() && orphans_ && message.IsRequest() && !message.IsMethod("ACK") && !message.IsInvite()) {
    orphans_(message);
    return;
  }
  CallSessionManager::OnOrphanedMessage(message, code);
}

void interop_call_manager_t::Later(interop_leg_t* leg, later_kind_t kind, uint32_t delay_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  // The due time may wrap past the end of 32 bits; the comparison in thread_run allows for that.
  later_.push_back(later_t{hal::timer_t::get_ticks() + delay_ms, leg, kind});
}

void interop_call_manager_t::thread_run(thread_t* thread) {
  // Looks at the queue about every 20 ms, so a step can run that much late.
  while (!thread->wait_stop(20)) {
    // Due steps are copied out and run without lock_: a step can lead to an event that calls
    // Later, which takes the same lock.
    std::vector<later_t> due;
    {
      std::lock_guard<std::mutex> hold(lock_);
      const uint32_t now = hal::timer_t::get_ticks();
      for (auto it = later_.begin(); it != later_.end();) {
        // The signed difference stays right when the tick counter wraps: due at 0xFFFFFFFB and now
        // 5 give 10, so the step runs. It holds for delays below 2^31 ms.
        if (static_cast<int32_t>(now - it->due_ms) >= 0) {
          due.push_back(*it);
          it = later_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The legs stay until Stop, which ends this thread first.
    for (const later_t& step : due) step.leg->Run(step.kind);
  }
}
