// Outgoing calls under threads: several host threads place calls at once over
// loopback, each to a callee of its own that rings, answers 200 and repeats
// it at once, so the repeat meets the first 200's handling on a queue
// processor; each call is established once, acknowledged, hung up with BYE,
// and nothing is left behind. And the lock order between the session and a
// leg with a lock of its own while the call is placed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call_fixture.h"

namespace {

using namespace call_test;

std::string HeaderOf(const std::string& message, const std::string& name) {
  const size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const size_t start = at + 4 + name.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

// The callee's answer to request with its To tag.
std::string Reply(const std::string& request, const std::string& status, const std::string& contact, bool sdp) {
  const std::string body = sdp ? OFFER : "";
  return "SIP/2.0 " + status + "\r\nVia: " + HeaderOf(request, "Via") + "\r\nFrom: " + HeaderOf(request, "From") +
         "\r\nTo: " + HeaderOf(request, "To") + (HeaderOf(request, "To").find("tag=") == std::string::npos ? ";tag=callee" : "") +
         "\r\nCall-ID: " + HeaderOf(request, "Call-ID") + "\r\nCSeq: " + HeaderOf(request, "CSeq") +
         "\r\nContact: <sip:callee@" + contact + ">\r\n" + (sdp ? "Content-Type: application/sdp\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The next datagram whose first line starts with prefix, "" when none came.
std::string Next(transport_test::peer_t& peer, const std::string& prefix) {
  for (int i = 0; i < 20; ++i) {
    const std::string got = peer.receive(2000);
    if (got.empty()) return {};
    if (got.rfind(prefix, 0) == 0) return got;
  }
  return {};
}

class OutgoingCallConcurrencyTest : public LiveCountersTest {};

TEST_F(OutgoingCallConcurrencyTest, CallsPlacedAtOnceAreEachEstablishedOnceAndEnded) {
  constexpr int CALLS = 12;
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);
  routing_agent_t agent;
  agent.GetStack().set_accepting(true);
  ASSERT_TRUE(agent.Start(4, loopback(), port, false));
  {
    call_manager_double_t manager(&agent);
    agent.manager = &manager;
    std::vector<std::unique_ptr<leg_double_t>> legs;
    for (int c = 0; c < CALLS; ++c) legs.push_back(std::make_unique<leg_double_t>());
    std::vector<std::string> failures(CALLS);
    std::vector<std::thread> callers;
    for (int c = 0; c < CALLS; ++c) {
      callers.emplace_back([&, c] {
        transport_test::peer_t callee(NET_SOCKET_UDP);
        const std::string contact = "127.0.0.1:" + std::to_string(callee.port);
        sip_profile_t profile;
        profile.address = loopback().s_addr;
        profile.port = callee.port;
        profile.local_address = loopback().s_addr;
        profile.local_port = port;
        sip_profile_t::set_string(profile.domain, "127.0.0.1");
        sip_profile_t::set_string(profile.user_name, "caller");
        const std::string call_id = "out-many-" + std::to_string(c);
        auto* session = dynamic_cast<CallSession*>(manager.CreateClientSession(profile, call_id.c_str()));
        if (session == nullptr) {
          failures[c] = "no session";
          return;
        }
        legs[c]->Bind(session);
        if (!session->make_call(legs[c].get())) {
          failures[c] = "not placed";
          return;
        }
        const std::string invite = Next(callee, "INVITE ");
        if (invite.empty()) {
          failures[c] = "no INVITE";
          return;
        }
        callee.send_to(Reply(invite, "180 Ringing", contact, false), port);
        const std::string ok = Reply(invite, "200 OK", contact, true);
        callee.send_to(ok, port);
        callee.send_to(ok, port);
        // The session's ACK goes to our Contact.
        if (Next(callee, "ACK sip:callee@").empty()) {
          failures[c] = "no ACK";
          return;
        }
        session->DisconnectCall(0, 0, nullptr);
        const std::string bye = Next(callee, "BYE ");
        if (bye.empty()) {
          failures[c] = "no BYE";
          return;
        }
        callee.send_to(Reply(bye, "200 OK", contact, false), port);
      });
    }
    for (auto& t : callers) t.join();
    for (int c = 0; c < CALLS; ++c) EXPECT_EQ(failures[c], "") << "call " << c;
    for (auto& leg : legs) {
      std::string seen;
      for (const auto& call : leg->Calls()) seen += call.substr(0, 40) + " | ";
      SCOPED_TRACE(seen);
      EXPECT_EQ(leg->Count("call_established"), 1u);
      // The 180 may reach the transaction after the 200 (the workers take
      // datagrams in parallel) and then goes nowhere.
      EXPECT_LE(leg->Count("recv_ringing"), 1u);
      EXPECT_GE(leg->Count("ack_sent"), 1u);
      EXPECT_EQ(leg->Count("disconnected"), 0u);
      CallSession* session = leg->Session();
      ASSERT_NE(session, nullptr);
      EXPECT_TRUE(session->GetState() == CallSession::Disconnected);
      session->Destroy(false);
      leg->LetGo();
    }
    agent.Detach();
  }
  agent.Terminate();
  g_async_caller.drain();
}

// A leg that takes its own lock in each callback, and whose other thread
// calls the session while it holds that lock (the user hangs up while the
// call is being placed). A lock it cannot take within a second counts as
// stuck: the session held its event lock while asking the leg.
class locking_leg_t final : public leg_double_t {
 public:
  bool call_session__prepare_sdp_offer(CallSession& session, SIPMessage& message) override {
    if (before_lock) std::exchange(before_lock, nullptr)();
    held_t held(*this);
    return leg_double_t::call_session__prepare_sdp_offer(session, message);
  }
  void call_session__prepare_invite(CallSession& session, SIPMessage& invite) override {
    held_t held(*this);
    leg_double_t::call_session__prepare_invite(session, invite);
  }

  std::mutex own;
  std::atomic<int> stuck{0};
  std::function<void()> before_lock;

 private:
  struct held_t {
    // Polled rather than a timed lock, which the thread sanitizer does not follow.
    explicit held_t(locking_leg_t& leg) : leg_(leg) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!(taken_ = leg_.own.try_lock()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!taken_) ++leg_.stuck;
    }
    ~held_t() {
      if (taken_) leg_.own.unlock();
    }
    locking_leg_t& leg_;
    bool taken_ = false;
  };
};

class OutgoingLockOrderTest : public CallTest {};

TEST_F(OutgoingLockOrderTest, LegIsAskedOutsideTheEventLock) {
  sip_profile_t profile;
  profile.address = loopback().s_addr;
  profile.port = phone_->port;
  profile.local_address = loopback().s_addr;
  profile.local_port = port_;
  sip_profile_t::set_string(profile.domain, "127.0.0.1");
  sip_profile_t::set_string(profile.user_name, "caller");
  auto* session = dynamic_cast<CallSession*>(manager_->CreateClientSession(profile, "out-lock-order"));
  ASSERT_NE(session, nullptr);
  locking_leg_t leg;
  leg.Bind(session);
  std::atomic<bool> holding{false};
  std::atomic<bool> cancelled{false};
  std::thread hang_up;
  leg.before_lock = [&] {
    hang_up = std::thread([&] {
      std::lock_guard<std::mutex> hold(leg.own);
      holding = true;
      cancelled = session->SendCancel(0);
    });
    while (!holding.load()) std::this_thread::yield();
  };
  ASSERT_TRUE(session->make_call(&leg));
  hang_up.join();
  EXPECT_EQ(leg.stuck.load(), 0) << "the session asked the leg under its event lock";
  EXPECT_TRUE(cancelled.load());
  const std::string invite = Expect("INVITE ");
  ASSERT_NE(invite, "");
  // The hang-up waits for the first provisional answer, then goes out.
  Send("SIP/2.0 180 Ringing\r\nVia: " + Header(invite, "Via") + "\r\nFrom: " + Header(invite, "From") +
       "\r\nTo: " + Header(invite, "To") + ";tag=callee\r\nCall-ID: out-lock-order\r\nCSeq: 1 INVITE\r\n"
       "Content-Length: 0\r\n\r\n");
  EXPECT_NE(Expect("CANCEL "), "");
  EXPECT_EQ(leg.stuck.load(), 0);
  session->Destroy(false);
  leg.LetGo();
}

}  // namespace
