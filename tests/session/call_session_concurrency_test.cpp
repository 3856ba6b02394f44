// Call sessions under threads: several phones call at once over loopback,
// each answered from its own host thread while the user-agent workers, the
// queue processors and the retransmission thread run; every call is offered,
// established, acknowledged and hung up, and nothing is left behind. And
// legs their owners let go of while the phones' requests keep their
// sessions calling them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_fixture.h"

namespace {

using namespace call_test;

// A leg of its own for every call.
class many_legs_manager_t : public CallSessionManager {
 public:
  explicit many_legs_manager_t(SIPUserAgent* owner) : CallSessionManager(owner, 4) {}
  // Stop is called here and not left to the base destructor, which runs only after legs, lock and
  // this class's OnIncomingConnection are gone.
  ~many_legs_manager_t() override { Stop(); }
  // The leg is bound before it enters the list, so LegOf cannot meet one that has yet to get its
  // session. The lock covers both the push and back(): with a push from another call in between,
  // back() would be that call's leg. Growth of the vector moves the unique_ptrs but not the legs,
  // so the returned pointer stays good.
  call_session_event_handler_t* OnIncomingConnection(SIPMessage&, CallSession* session) override {
    auto leg = std::make_unique<leg_double_t>();
    leg->Bind(session);
    std::lock_guard<std::mutex> hold(lock);
    legs.push_back(std::move(leg));
    return legs.back().get();
  }
  // Null until the call has been admitted, so callers poll. It takes each leg's own lock while
  // holding the list's; code that holds a leg's lock must not ask for this one.
  leg_double_t* LegOf(CallSession* session) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto& leg : legs)
      if (leg->Session() == session) return leg.get();
    return nullptr;
  }
  std::mutex lock;
  std::vector<std::unique_ptr<leg_double_t>> legs;
};

// The tests build their own agent and manager, because CallTest gives every call the same leg;
// they also leave the test clock off.
class CallSessionConcurrencyTest : public LiveCountersTest {};

TEST_F(CallSessionConcurrencyTest, CallsAtOnceAreEachEstablishedAndEnded) {
  constexpr int CALLS = 12;
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);
  routing_agent_t agent;
  agent.GetStack().set_accepting(true);
  ASSERT_TRUE(agent.Start(4, loopback(), port, false));
  {
    // The manager lives in an inner block so that it is destroyed after Detach but before the
    // agent it points to is terminated.
    many_legs_manager_t manager(&agent);
    agent.manager = &manager;
    // Sized before the threads start and never resized. Each thread writes only its own slot and
    // the slots are read after the joins, so no lock is needed.
    std::vector<std::string> failures(CALLS);
    std::vector<std::thread> phones;
    for (int c = 0; c < CALLS; ++c) {
      // c is captured by value because the loop goes on changing it; the rest is captured by
      // reference and outlives the threads, which are joined in this block.
      phones.emplace_back([&, c] {
        transport_test::peer_t phone(NET_SOCKET_UDP);
        const std::string via = "127.0.0.1:" + std::to_string(phone.port);
        const std::string call_id = "many-" + std::to_string(c);
        const std::string invite =
            "INVITE sip:ok@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bK-" + call_id +
            "\r\nFrom: <sip:phone@127.0.0.1>;tag=p" + std::to_string(c) + "\r\nTo: <sip:ok@127.0.0.1>\r\n"
            "Call-ID: " + call_id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:phone@" + via + ">\r\n"
            "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(std::string(OFFER).size()) +
            "\r\n\r\n" + OFFER;
        phone.send_to(invite, port);
        CallSession* session = nullptr;
        for (int i = 0; i < 2000 && session == nullptr; ++i) {
          session = dynamic_cast<CallSession*>(manager.FindByCallId(call_id.c_str()));
          if (session == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (session == nullptr) {
          failures[c] = "no session";
          return;
        }
        // Answered once offered, as a leg would.
        for (int i = 0; i < 2000 && manager.LegOf(session) == nullptr; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The deferred answer makes the call ring, and the second one sends the 200.
        session->AnswerCall(CallSession::AnswerCallDeferred);
        session->AnswerCall(CallSession::AnswerCallNow);
        std::string ok;
        // Provisional answers come first on the same socket, so up to ten datagrams are read until
        // one is the 200.
        for (int i = 0; i < 10 && ok.rfind("SIP/2.0 200", 0) != 0; ++i) ok = phone.receive(2000);
        if (ok.rfind("SIP/2.0 200", 0) != 0) {
          failures[c] = "no 200";
          return;
        }
        // The search starts at the To header because From has a tag too, the phone's own, such as
        // "p3". The 5 skips the length of ";tag=".
        const size_t tag_at = ok.find(";tag=", ok.find("\r\nTo: "));
        const std::string tag = ok.substr(tag_at + 5, ok.find("\r\n", tag_at) - tag_at - 5);
        auto request = [&](const std::string& method, int cseq) {
          return method + " sip:ok@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bK-" + method +
                 call_id + "\r\nFrom: <sip:phone@127.0.0.1>;tag=p" + std::to_string(c) +
                 "\r\nTo: <sip:ok@127.0.0.1>;tag=" + tag + "\r\nCall-ID: " + call_id + "\r\nCSeq: " +
                 std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
        };
        // The ACK repeats the INVITE's CSeq number 1, and the BYE, a new request in the dialog,
        // takes 2. They go out back to back, so the leg has to hear of the ACK first even when
        // both are already queued.
        phone.send_to(request("ACK", 1), port);
        phone.send_to(request("BYE", 2), port);
        std::string bye_ok;
        // A repeated 200 to the INVITE may still arrive here, so the answer is recognised by its
        // CSeq and not by its status.
        for (int i = 0; i < 20 && bye_ok.find("CSeq: 2 BYE") == std::string::npos; ++i) bye_ok = phone.receive(2000);
        if (bye_ok.rfind("SIP/2.0 200", 0) != 0) failures[c] = "BYE not answered 200";
      });
    }
    for (auto& t : phones) t.join();
    for (int c = 0; c < CALLS; ++c) EXPECT_EQ(failures[c], "") << "call " << c;
    ASSERT_EQ(manager.legs.size(), static_cast<size_t>(CALLS));
    for (auto& leg : manager.legs) {
      // The phone can have its 200 to the BYE before the leg has been told, hence the wait.
      ASSERT_TRUE(leg->WaitFor("disconnected BYE "));
      const auto calls = leg->Calls();
      // Keeps just the four milestones and drops other calls such as prepare_sdp_answer. Comparing
      // whole lists checks the order and the number at once: a second recv_ack would make five
      // entries.
      std::vector<std::string> steps;
      for (const auto& call : calls)
        for (const char* step : {"apply_sdp_offer", "call_established", "recv_ack", "disconnected"})
          if (call.rfind(step, 0) == 0) steps.push_back(step);
      EXPECT_EQ(steps, (std::vector<std::string>{"apply_sdp_offer", "call_established", "recv_ack", "disconnected"}));
      CallSession* session = leg->Session();
      ASSERT_NE(session, nullptr);
      // Destroy comes before LetGo, as the leg's reference keeps the session alive during the
      // call.
      session->Destroy(false);
      leg->LetGo();
    }
    agent.Detach();
  }
  agent.Terminate();
  g_async_caller.drain();
}

// A counted leg of its own for every call; the manager keeps no reference.
class counted_legs_manager_t : public CallSessionManager {
 public:
  explicit counted_legs_manager_t(SIPUserAgent* owner) : CallSessionManager(owner, 4) {}
  ~counted_legs_manager_t() override { Stop(); }
  call_session_event_handler_t* OnIncomingConnection(SIPMessage&, CallSession* session) override {
    // The leg starts with a count of one, the owner's reference. The manager never releases it;
    // the phone's thread does, through the pointer in the map.
    auto* leg = new counted_leg_t(&gone);
    leg->Bind(session);
    std::lock_guard<std::mutex> hold(lock);
    legs[session->GetCallId()] = leg;
    return leg;
  }
  // Gives out a bare pointer without taking a reference. It holds only until the owner's reference
  // is let go, and the map entry stays after that, so a phone must look its leg up before the
  // release and not again.
  counted_leg_t* LegOf(const std::string& call_id) {
    std::lock_guard<std::mutex> hold(lock);
    auto at = legs.find(call_id);
    return at == legs.end() ? nullptr : at->second;
  }
  // The legs write to this counter as they are deleted, so it must outlive them; the test waits
  // for the full count before the manager goes.
  std::atomic<int> gone{0};
  std::mutex lock;
  std::map<std::string, counted_leg_t*> legs;  // the owners' references, let go by the phones' threads
};

// Each phone sends a burst of digits into its established call and, part
// way through, lets go of the owner's reference to the leg from its own
// thread while the queue processors call it: every leg goes once, after its
// last call, and every digit is answered.
TEST_F(CallSessionConcurrencyTest, LegsLetGoWhileTheirSessionsCallThem) {
  constexpr int CALLS = 8;
  constexpr int DIGITS = 24;
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);
  routing_agent_t agent;
  agent.GetStack().set_accepting(true);
  ASSERT_TRUE(agent.Start(4, loopback(), port, false));
  {
    counted_legs_manager_t manager(&agent);
    agent.manager = &manager;
    std::vector<std::string> failures(CALLS);
    std::vector<std::thread> phones;
    for (int c = 0; c < CALLS; ++c) {
      phones.emplace_back([&, c] {
        transport_test::peer_t phone(NET_SOCKET_UDP);
        const std::string via = "127.0.0.1:" + std::to_string(phone.port);
        const std::string call_id = "let-go-" + std::to_string(c);
        const std::string invite =
            "INVITE sip:ok@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bK-" + call_id +
            "\r\nFrom: <sip:phone@127.0.0.1>;tag=p" + std::to_string(c) + "\r\nTo: <sip:ok@127.0.0.1>\r\n"
            "Call-ID: " + call_id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:phone@" + via + ">\r\n"
            "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(std::string(OFFER).size()) +
            "\r\n\r\n" + OFFER;
        phone.send_to(invite, port);
        counted_leg_t* leg = nullptr;
        for (int i = 0; i < 2000 && (leg = manager.LegOf(call_id)) == nullptr; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (leg == nullptr) {
          failures[c] = "no leg";
          return;
        }
        CallSession* session = leg->Session();
        session->AnswerCall(CallSession::AnswerCallDeferred);
        session->AnswerCall(CallSession::AnswerCallNow);
        std::string ok;
        for (int i = 0; i < 10 && ok.rfind("SIP/2.0 200", 0) != 0; ++i) ok = phone.receive(2000);
        if (ok.rfind("SIP/2.0 200", 0) != 0) {
          failures[c] = "no 200";
          return;
        }
        const size_t tag_at = ok.find(";tag=", ok.find("\r\nTo: "));
        const std::string tag = ok.substr(tag_at + 5, ok.find("\r\n", tag_at) - tag_at - 5);
        // The CSeq number is part of the branch, since the many INFOs of one call would otherwise
        // share a branch and pass for repeats of the first.
        auto request = [&](const std::string& method, int cseq, const std::string& type, const std::string& body) {
          return method + " sip:ok@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bK-" + method +
                 std::to_string(cseq) + call_id + "\r\nFrom: <sip:phone@127.0.0.1>;tag=p" + std::to_string(c) +
                 "\r\nTo: <sip:ok@127.0.0.1>;tag=" + tag + "\r\nCall-ID: " + call_id + "\r\nCSeq: " +
                 std::to_string(cseq) + " " + method + "\r\n" +
                 (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        };
        phone.send_to(request("ACK", 1, "", ""), port);
        // The digits wait for the ACK, so that they all fall into an acknowledged call.
        if (!leg->WaitFor("recv_ack")) {
          failures[c] = "no ACK heard";
          return;
        }
        // The session may go on its own: it is the manager's until the end.
        session->AddRef();
        // Lies between 1 and 23 for any c, so the release happens exactly once, after at least one
        // digit and with more to follow. Here c runs from 0 to 7 and the legs go before digits 1
        // to 8.
        const int let_go_at = 1 + c % (DIGITS - 1);
        for (int d = 0; d < DIGITS; ++d) {
          // The leg must not be touched from here on: it is deleted at once or, if the session has
          // it pinned, at the last unpin on another thread. The code below works through the
          // session alone.
          if (d == let_go_at) leg->Release();
          phone.send_to(request("INFO", 2 + d, "application/dtmf-relay", "Signal=5\r\nDuration=160\r\n"), port);
        }
        int answered = 0;
        // All 24 digits must be answered, including those that arrive after the leg has gone.
        // Other datagrams are passed over, up to 96 in total, and two seconds of silence end the
        // count.
        for (int i = 0; i < 4 * DIGITS && answered < DIGITS; ++i) {
          const std::string got = phone.receive(2000);
          if (got.empty()) break;
          if (got.rfind("SIP/2.0 200", 0) == 0 && got.find(" INFO\r\n") != std::string::npos) ++answered;
        }
        if (answered != DIGITS) failures[c] = "digits answered " + std::to_string(answered);
        // A pin still held by a queue processor can delay the leg's end past the release, so the
        // detaching is waited for.
        for (int i = 0; i < 2000 && session->HasLeg(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (session->HasLeg()) failures[c] = "leg still bound";
        // The reference added above keeps the session valid through the polling and Destroy; it is
        // given back last.
        session->Destroy(false);
        session->Release();
      });
    }
    for (auto& t : phones) t.join();
    for (int c = 0; c < CALLS; ++c) EXPECT_EQ(failures[c], "") << "call " << c;
    // A leg detaches from its session before it adds to gone, so the phones may finish a moment
    // before the count is complete.
    for (int i = 0; i < 2000 && manager.gone.load() != CALLS; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(manager.gone.load(), CALLS) << "every leg goes once";
    agent.Detach();
  }
  agent.Terminate();
  g_async_caller.drain();
}

}  // namespace
