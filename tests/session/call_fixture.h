// A call leg double, a call manager whose admission hands it out, and a
// running user agent on loopback with a phone peer, for the call session
// tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/loopback.h"
#include "core/transport_fixture.h"
#include "hal_async.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "session_fixture.h"
#include "sip_call_leg.h"
#include "sip_call_session.h"
#include "sip_call_session_manager.h"
#include "sip_user_agent.h"

namespace call_test {

using session_test::Text;

inline const char* const OFFER =
    "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
inline const char* const ANSWER =
    "v=0\r\no=leg 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// Records what the session reports, answers by its settings, and holds a
// reference to the session it was bound to until it lets go.
class leg_double_t : public call_session_event_handler_t {
 public:
  virtual ~leg_double_t() { LetGo(); }

  void Bind(CallSession* session) {
    session->AddRef();
    std::lock_guard<std::mutex> hold(lock_);
    session_ = session;
  }
  void LetGo() {
    CallSession* session;
    {
      std::lock_guard<std::mutex> hold(lock_);
      session = session_;
      session_ = nullptr;
    }
    if (session != nullptr) session->Release();
  }
  CallSession* Session() {
    std::lock_guard<std::mutex> hold(lock_);
    return session_;
  }

  void Forget() {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.rfind(name, 0) == 0 ? 1 : 0;
    return n;
  }
  // The text after the name of the first call of that name, or "" when none
  // came within the time-out.
  bool WaitFor(const std::string& name, int timeout_ms = 2000) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto& c : calls_)
        if (c.rfind(name, 0) == 0) return true;
      return false;
    });
  }
  std::string First(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& c : calls_)
      if (c.rfind(name, 0) == 0) return c;
    return {};
  }

  bool apply_offer = true;
  bool give_answer = true;
  bool give_offer = true;
  bool take_answer = true;
  // In the dialog: the answer to a re-INVITE, whether its offer is taken
  // and a re-offer given, a REFER taken, SDP added to an OPTIONS answer.
  reinvite_response_t reinvite_answer = reinvite_response_ok_e;
  bool apply_reoffer = true;
  bool give_reoffer = true;
  bool accept_refer = false;
  bool options_sdp = true;
  // A header the leg adds to the INVITE it places ("X-Leg"), none when empty.
  std::string invite_header;
  // What the session said ended the call, as the leg reads it.
  std::atomic<int> last_event_when_told{-1};

  void call_session__set_call_session(CallSession&) override { Note("set_call_session"); }
  void call_session__prepare_invite(CallSession&, SIPMessage& invite) override {
    Note("prepare_invite");
    if (!invite_header.empty()) invite.AddExtensionHeader("X-Leg", invite_header.c_str());
  }
  void call_session__recv_trying(CallSession&, const SIPMessage&) override { Note("recv_trying"); }
  void call_session__recv_ringing(CallSession&, const SIPMessage&) override { Note("recv_ringing"); }
  void call_session__recv_progress(CallSession&, const SIPMessage&) override { Note("recv_progress"); }
  void call_session__ack_sent(CallSession&) override { Note("ack_sent"); }
  void call_session__ringing_sent(CallSession&) override { Note("ringing_sent"); }
  void call_session__progress_sent(CallSession&) override { Note("progress_sent"); }
  void call_session__reserved_a(CallSession&, void*) override {}
  void call_session__recv_ack(CallSession&, const SIPMessage&) override { Note("recv_ack"); }
  void call_session__call_established(CallSession&, const SIPMessage& m) override {
    Note("call_established " + Text(m.GetStartLineText()));
  }
  bool call_session__apply_sdp_offer(CallSession&, const SIPMessage&) override {
    Note("apply_sdp_offer");
    return apply_offer;
  }
  bool call_session__prepare_sdp_answer(CallSession&, SIPMessage& response) override {
    Note("prepare_sdp_answer");
    if (give_answer) SetSdp(response, ANSWER);
    return give_answer;
  }
  bool call_session__prepare_sdp_offer(CallSession&, SIPMessage& message) override {
    Note("prepare_sdp_offer");
    if (give_offer) SetSdp(message, ANSWER);
    return give_offer;
  }
  bool call_session__apply_sdp_answer(CallSession&, const SIPMessage&) override {
    Note("apply_sdp_answer");
    return take_answer;
  }
  void call_session__disconnected(CallSession& session, const SIPMessage& cause) override {
    last_event_when_told = session.last_event.load();
    Note("disconnected " + Text(cause.AsString()));
  }
  reinvite_response_t call_session__recv_reinvite(CallSession&, const SIPMessage&) override {
    Note("recv_reinvite");
    return reinvite_answer;
  }
  void call_session__reestablished(CallSession&, const SIPMessage&) override { Note("reestablished"); }
  bool call_session__apply_sdp_reoffer(CallSession&, const SIPMessage&) override {
    Note("apply_sdp_reoffer");
    return apply_reoffer;
  }
  bool call_session__prepare_sdp_reanswer(CallSession&, SIPMessage& response) override {
    Note("prepare_sdp_reanswer");
    SetSdp(response, ANSWER);
    return true;
  }
  bool call_session__prepare_sdp_reoffer(CallSession&, SIPMessage& message, bool hold) override {
    Note(hold ? "prepare_sdp_reoffer hold" : "prepare_sdp_reoffer");
    if (give_reoffer) SetSdp(message, ANSWER);
    return give_reoffer;
  }
  bool call_session__apply_sdp_reanswer(CallSession&, const SIPMessage&) override {
    Note("apply_sdp_reanswer");
    return true;
  }
  void call_session__recv_dtmf(CallSession&, const PString& digit, int duration_ms) override {
    Note("recv_dtmf " + Text(digit) + " " + std::to_string(duration_ms));
  }
  void call_session__recv_data(CallSession&, const PString& data) override { Note("recv_data " + Text(data)); }
  bool call_session__recv_refer(CallSession&, const SIPMessage&) override {
    Note("recv_refer");
    return accept_refer;
  }
  void call_session__recv_message(CallSession&, const SIPMessage&) override { Note("recv_message"); }
  void call_session__info_sent(CallSession&) override { Note("info_sent"); }
  void call_session__options_sent(CallSession&) override { Note("options_sent"); }
  void call_session__failure(CallSession&) override { Note("failure"); }
  bool call_session__recv_options(CallSession&, const SIPMessage&, SIPMessage& response) override {
    Note("recv_options");
    if (options_sdp) SetSdp(response, ANSWER);
    return options_sdp;
  }
  void call_session__reserved_b(CallSession&, void*) override {}

 private:
  static void SetSdp(SIPMessage& message, const char* sdp) {
    message.SetContentType("application/sdp");
    message.SetBody(PString(sdp));
    message.SetContentLength(static_cast<int>(std::string(sdp).size()));
  }
  void Note(const std::string& call) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.push_back(call);
    }
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  CallSession* session_ = nullptr;
};

// A leg that lives by its count, as the trunk legs do: the owner's
// reference and one per pin of the session; the last one let go deletes
// it, and its going detaches it from its session. gone counts the
// deletions; in_message, when set, runs inside recv_message before the
// leg notes the call.
class counted_leg_t : public leg_double_t {
 public:
  explicit counted_leg_t(std::atomic<int>* gone) : gone_(gone) {}
  ~counted_leg_t() override {
    if (CallSession* session = Session()) session->DetachTrunk();
    gone_->fetch_add(1);
  }
  bool call_session__pin() override {
    int32_t count = refs_.load(std::memory_order_acquire);
    while (count > 0)
      if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
    return false;
  }
  void call_session__unpin() override { Release(); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void call_session__recv_message(CallSession& session, const SIPMessage& message) override {
    if (in_message) in_message();
    leg_double_t::call_session__recv_message(session, message);
  }

  std::function<void()> in_message;

 private:
  std::atomic<int32_t> refs_{1};
  std::atomic<int>* const gone_;
};

// Admits every call to its one leg (none when leg is null), sends the 100
// Trying over UDP as the service's admission does, and may set the refusal
// the account would choose.
class call_manager_double_t : public CallSessionManager {
 public:
  explicit call_manager_double_t(SIPUserAgent* owner) : CallSessionManager(owner, 4) {}
  ~call_manager_double_t() override { Stop(); }
  call_session_event_handler_t* OnIncomingConnection(SIPMessage&, CallSession* session) override {
    session->SendTrying();
    if (reject_code != 0) session->set_reject_answer(reject_code, PString(reject_reason.c_str()));
    if (leg == nullptr) return nullptr;
    leg->Bind(session);
    session->wait_for_ack = wait_for_ack ? 1 : 0;
    return leg;
  }
  leg_double_t* leg = nullptr;
  bool wait_for_ack = true;
  int reject_code = 0;
  std::string reject_reason;
};

// Hands every stack event to the call manager, as the service will.
class routing_agent_t : public SIPUserAgent {
 public:
  void ProcessEvent(sip_stack_event_t* event) override {
    in_flight.fetch_add(1);
    if (CallSessionManager* m = manager.load()) m->DispatchStackEvent(event);
    in_flight.fetch_sub(1);
  }
  // Stops the routing and waits for a dispatch under way, so the manager can
  // be destroyed while the workers still run.
  void Detach() {
    manager = nullptr;
    while (in_flight.load() != 0) std::this_thread::yield();
  }
  std::atomic<CallSessionManager*> manager{nullptr};
  std::atomic<int> in_flight{0};
};

// The user agent on loopback with the call manager, and a phone that calls.
class CallTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal::test_clock::enable(0xFFFF0000u);
    port_ = free_port();
    ASSERT_NE(port_, 0);
    agent_ = std::make_unique<routing_agent_t>();
    agent_->GetStack().set_accepting(true);
    ASSERT_TRUE(agent_->Start(2, loopback(), port_, false));
    manager_ = std::make_unique<call_manager_double_t>(agent_.get());
    manager_->leg = &leg_;
    agent_->manager = manager_.get();
    phone_ = std::make_unique<transport_test::peer_t>(NET_SOCKET_UDP);
  }
  void TearDown() override {
    leg_.LetGo();
    agent_->Detach();
    manager_.reset();
    agent_->Terminate();
    agent_.reset();
    phone_.reset();
    g_async_caller.drain();
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }

  std::string Via() const { return "127.0.0.1:" + std::to_string(phone_->port); }

  std::string Invite(const std::string& call_id, bool with_sdp, const std::string& extra = "") const {
    const std::string body = with_sdp ? OFFER : "";
    return "INVITE sip:ok@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP " + Via() + ";branch=z9hG4bK-inv-" + call_id + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:phone@127.0.0.1>;tag=phone-tag\r\n"
           "To: <sip:ok@127.0.0.1>\r\n"
           "Call-ID: " + call_id + "\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:phone@" + Via() + ">\r\n" + extra +
           (with_sdp ? "Content-Type: application/sdp\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // A request in the dialog the 200 opened (to tag from it), or a CANCEL of
  // the INVITE (same branch, no To tag).
  std::string Request(const std::string& method, const std::string& call_id, const std::string& to_tag,
                      uint32_t cseq, const std::string& branch, bool with_sdp = false) const {
    const std::string body = with_sdp ? ANSWER : "";
    return method + " sip:ok@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP " + Via() + ";branch=" + branch + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:phone@127.0.0.1>;tag=phone-tag\r\n"
           "To: <sip:ok@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n"
           "Call-ID: " + call_id + "\r\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" +
           (with_sdp ? "Content-Type: application/sdp\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string Ack(const std::string& call_id, const std::string& to_tag, bool with_sdp = false) const {
    return Request("ACK", call_id, to_tag, 1, "z9hG4bK-ack-" + call_id, with_sdp);
  }
  std::string Cancel(const std::string& call_id) const {
    return Request("CANCEL", call_id, "", 1, "z9hG4bK-inv-" + call_id);
  }
  void Send(const std::string& text) { ASSERT_GT(phone_->send_to(text, port_), 0); }

  // The next datagram whose first line starts with prefix; others are
  // skipped. "" when none came within the time-out.
  std::string Expect(const std::string& prefix, int timeout_ms = 2000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      std::string got = phone_->receive(static_cast<int>(left.count()));
      if (got.empty()) return {};
      if (got.rfind(prefix, 0) == 0) return got;
    }
  }
  static std::string Header(const std::string& message, const std::string& name) {
    const size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t start = at + 4 + name.size();
    return message.substr(start, message.find("\r\n", start) - start);
  }
  static std::string ToTag(const std::string& message) {
    const std::string to = Header(message, "To");
    const size_t at = to.find("tag=");
    return at == std::string::npos ? std::string() : to.substr(at + 4, to.find(';', at + 4) - at - 4);
  }
  CallSession* Session(const std::string& call_id) {
    return dynamic_cast<CallSession*>(manager_->FindByCallId(call_id.c_str()));
  }
  // Polls until the session's state is the one asked (the handlers run on
  // the queue processors).
  bool WaitState(CallSession* session, int32_t state, int timeout_ms = 2000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (session->GetState() != state) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Passes at the current tick until the stopped record has gone (the ACK's
  // stop comes just after the leg hears of the ACK).
  bool RepeatsStop() {
    for (int i = 0; i < 2000; ++i) {
      manager_->GetRetransmitThread().handle_retransmission();
      if (manager_->GetRetransmitThread().get_record_count() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // An INVITE offered to the leg and answered 200 (ringing first); returns
  // the 200 as the phone saw it.
  std::string Connect(const std::string& call_id, bool with_sdp, const std::string& extra = "") {
    Send(Invite(call_id, with_sdp, extra));
    EXPECT_TRUE(leg_.WaitFor(with_sdp ? "apply_sdp_offer" : "nothing", with_sdp ? 2000 : 1) || !with_sdp);
    CallSession* session = nullptr;
    for (int i = 0; i < 1000 && (session = Session(call_id)) == nullptr; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (session == nullptr || !WaitState(session, CallSession::NewCall)) return {};
    session->AnswerCall(CallSession::AnswerCallDeferred);
    EXPECT_NE(Expect("SIP/2.0 180"), "");
    session->AnswerCall(CallSession::AnswerCallNow);
    return Expect("SIP/2.0 200");
  }

  uint16_t port_ = 0;
  leg_double_t leg_;
  std::unique_ptr<routing_agent_t> agent_;
  std::unique_ptr<call_manager_double_t> manager_;
  std::unique_ptr<transport_test::peer_t> phone_;
};

}  // namespace call_test
