// Call sessions under threads: several phones call at once over loopback,
// each answered from its own host thread while the user-agent workers, the
// queue processors and the retransmission thread run; every call is offered,
// established, acknowledged and hung up, and nothing is left behind.
#include <gtest/gtest.h>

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
  ~many_legs_manager_t() override { Stop(); }
  call_session_event_handler_t* OnIncomingConnection(SIPMessage&, CallSession* session) override {
    auto leg = std::make_unique<leg_double_t>();
    leg->Bind(session);
    std::lock_guard<std::mutex> hold(lock);
    legs.push_back(std::move(leg));
    return legs.back().get();
  }
  leg_double_t* LegOf(CallSession* session) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto& leg : legs)
      if (leg->Session() == session) return leg.get();
    return nullptr;
  }
  std::mutex lock;
  std::vector<std::unique_ptr<leg_double_t>> legs;
};

class CallSessionConcurrencyTest : public LiveCountersTest {};

TEST_F(CallSessionConcurrencyTest, CallsAtOnceAreEachEstablishedAndEnded) {
  constexpr int CALLS = 12;
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);
  routing_agent_t agent;
  agent.GetStack().set_accepting(true);
  ASSERT_TRUE(agent.Start(4, loopback(), port, false));
  {
    many_legs_manager_t manager(&agent);
    agent.manager = &manager;
    std::vector<std::string> failures(CALLS);
    std::vector<std::thread> phones;
    for (int c = 0; c < CALLS; ++c) {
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
        auto request = [&](const std::string& method, int cseq) {
          return method + " sip:ok@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bK-" + method +
                 call_id + "\r\nFrom: <sip:phone@127.0.0.1>;tag=p" + std::to_string(c) +
                 "\r\nTo: <sip:ok@127.0.0.1>;tag=" + tag + "\r\nCall-ID: " + call_id + "\r\nCSeq: " +
                 std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
        };
        phone.send_to(request("ACK", 1), port);
        phone.send_to(request("BYE", 2), port);
        std::string bye_ok;
        for (int i = 0; i < 20 && bye_ok.find("CSeq: 2 BYE") == std::string::npos; ++i) bye_ok = phone.receive(2000);
        if (bye_ok.rfind("SIP/2.0 200", 0) != 0) failures[c] = "BYE not answered 200";
      });
    }
    for (auto& t : phones) t.join();
    for (int c = 0; c < CALLS; ++c) EXPECT_EQ(failures[c], "") << "call " << c;
    ASSERT_EQ(manager.legs.size(), static_cast<size_t>(CALLS));
    for (auto& leg : manager.legs) {
      ASSERT_TRUE(leg->WaitFor("disconnected BYE "));
      const auto calls = leg->Calls();
      std::vector<std::string> steps;
      for (const auto& call : calls)
        for (const char* step : {"apply_sdp_offer", "call_established", "recv_ack", "disconnected"})
          if (call.rfind(step, 0) == 0) steps.push_back(step);
      EXPECT_EQ(steps, (std::vector<std::string>{"apply_sdp_offer", "call_established", "recv_ack", "disconnected"}));
      CallSession* session = leg->Session();
      ASSERT_NE(session, nullptr);
      session->Destroy(false);
      leg->LetGo();
    }
    agent.Detach();
  }
  agent.Terminate();
  g_async_caller.drain();
}

}  // namespace
