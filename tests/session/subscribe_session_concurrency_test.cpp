// Subscriptions used from all their threads at once: SUBSCRIBE refreshes
// read the initial flag on user-agent workers while the queue processor
// accepts them, expiry timers run on the deferred-call thread, and the
// account reads the interval and sends NOTIFY. Under ThreadSanitizer this
// shows the subscription state guarded.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "regsub_fixture.h"

namespace {

using namespace regsub_test;
using transport_test::peer_t;

class SubscribeSessionConcurrencyTest : public WireFixture {
 protected:
  void SetUp() override {
    WireFixture::SetUp();
    manager_ = std::make_unique<test_subscribe_manager_t>(agent_.get());
    manager_->events = &events_;
    agent_->subscriptions = manager_.get();
  }
  void StopManagers() override { manager_.reset(); }
  std::unique_ptr<test_subscribe_manager_t> manager_;
  subscribe_events_t events_;
};

TEST_F(SubscribeSessionConcurrencyTest, RefreshesTimersAndNotifiesShareTheState) {
  peer_t subscriber(NET_SOCKET_UDP);
  const auto subscribe = [&](const std::string& call_id, int cseq, int expires) {
    return "SUBSCRIBE sip:bob@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(subscriber.port) + ";branch=z9hG4bK-" + call_id + "-" +
           std::to_string(cseq) + "\r\nFrom: <sip:alice@client.example>;tag=t-" + call_id +
           "\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) +
           " SUBSCRIBE\r\nContact: <sip:alice@127.0.0.1:" + std::to_string(subscriber.port) +
           ">\r\nEvent: presence\r\nExpires: " + std::to_string(expires) + "\r\nContent-Length: 0\r\n\r\n";
  };
  constexpr int kDialogs = 4;
  std::atomic<bool> done{false};
  std::atomic<int> answers{0};
  // Reads every answer and NOTIFY; NOTIFY gets a 200.
  std::thread reader([&] {
    while (!done.load()) {
      const std::string got = NextMessage(subscriber, 20);
      if (got.empty()) continue;
      if (got.rfind("NOTIFY ", 0) == 0)
        Answer(subscriber, got, 200);
      else
        answers.fetch_add(1);
    }
  });
  std::thread refresher([&] {
    for (int cseq = 1; !done.load(); ++cseq) {
      for (int d = 0; d < kDialogs; ++d)
        subscriber.send_to(subscribe("sub-threads-" + std::to_string(d), cseq, 5 + (cseq + d) % 20), port_);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  // Sessions are deleted only while the clock moves (the purgatory's
  // steps): the account looks them up and reads them between the steps.
  std::mutex clock;
  std::thread account([&] {
    while (!done.load()) {
      {
        std::lock_guard<std::mutex> between_steps(clock);
        for (int d = 0; d < kDialogs; ++d) {
          const std::string call_id = "sub-threads-" + std::to_string(d);
          SubscribeSession* session = manager_->FindSubscribeSession(call_id.c_str());
          if (session == nullptr) continue;
          (void)session->GetGrantedInterval();
          (void)session->IsInitial();
        }
      }
      // Outside the lock, so the clock's steps are not starved.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int second = 0; second < 200; ++second) {
    {
      std::lock_guard<std::mutex> step(clock);
      AdvanceSeconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  refresher.join();
  account.join();
  reader.join();
  printf("answers %d, accepted %zu, expired %zu\n", answers.load(), events_.record.count("accepted"),
         events_.record.count("unsubscribed expiry"));
  EXPECT_GT(events_.record.count("accepted"), 0u);
}

}  // namespace
