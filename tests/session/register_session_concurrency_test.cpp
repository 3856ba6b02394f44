// A register session used from its three kinds of thread at once: responses
// on user-agent workers, refresh timers on the deferred-call thread, and the
// account's calls (interval, keep-alive settings, re-sends, state reads).
// Run under ThreadSanitizer, this shows the registration state guarded.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "regsub_fixture.h"

namespace {

using namespace regsub_test;
using transport_test::peer_t;

class RegisterSessionConcurrencyTest : public WireFixture {
 protected:
  void SetUp() override {
    WireFixture::SetUp();
    manager_ = std::make_unique<test_register_manager_t>(agent_.get());
    agent_->registrar = manager_.get();
  }
  void StopManagers() override { manager_.reset(); }
  std::unique_ptr<test_register_manager_t> manager_;
  // Outlives the workers: a response in hand when the session goes may still
  // be reporting.
  register_events_t events;
};

TEST_F(RegisterSessionConcurrencyTest, ResponsesTimersAndAccountCallsShareTheState) {
  peer_t registrar(NET_SOCKET_UDP);
  sip_profile_t profile;
  sip_profile_t::set_string(profile.user_name, "alice");
  sip_profile_t::set_string(profile.domain, "127.0.0.1");
  profile.address = loopback().s_addr;
  profile.port = registrar.port;
  profile.local_address = loopback().s_addr;
  profile.local_port = port_;
  profile.keep_alive_type = 0;
  auto* session = static_cast<RegisterSession*>(manager_->CreateClientSession(profile, "reg-threads"));
  ASSERT_NE(session, nullptr);
  session->SetEventTarget(&events);

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  // The registrar answers everything at once, alternating the interval.
  std::thread answering([&] {
    while (!done.load()) {
      const std::string request = NextMessage(registrar, 50);
      if (request.empty()) continue;
      const int n = answered.fetch_add(1);
      Answer(registrar, request, 200, [n](SIPMessage& ok) { ok.SetExpires(Expires(n % 2 == 0 ? 30 : 45)); });
    }
  });
  // Like an account, it lets the session go once told it is destroyed (a
  // REGISTER left unanswered long enough times out); the purgatory keeps
  // the object meanwhile, and the clock stops then.
  const auto alive = [&] { return events.record.count("destroyed") == 0; };
  std::thread account([&] {
    for (int i = 0; !done.load() && alive(); ++i) {
      switch (i % 4) {
        case 0: session->SetExpires(40 + i % 7); break;
        case 1: session->SetNatKeepAlive(static_cast<int>((i / 4) % 3), 2 + i % 3); break;
        case 2: session->SendRegister(); break;
        default: (void)session->GetStoredRegisterCopy(); (void)session->GetGrantedInterval(); break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  session->SendRegister();
  for (int second = 0; second < 300 && alive(); ++second) {
    AdvanceSeconds(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  account.join();
  answering.join();
  printf("answered %d REGISTER requests, %zu accepted\n", answered.load(), events.record.count("accepted"));
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(events.record.count("accepted"), 0u);
  session->Destroy(false);
  EXPECT_EQ(events.record.count("destroyed"), 1u);
}

}  // namespace
