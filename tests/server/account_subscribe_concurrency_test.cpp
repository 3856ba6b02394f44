// An account's subscriptions under load from both sides at once: host
// threads send NOTIFY requests and end subscriptions while the subscriber
// answers the NOTIFY requests and un-subscribes, so sessions end on
// user-agent workers while the host reaches them. Nothing may deadlock and
// every subscription must be gone at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "subscriber_fixture.h"

namespace {

using namespace subscriber_test;

// Sets up sixteen subscriptions one by one, then runs four threads against them: one answers
// incoming NOTIFY requests, one keeps sending them, and two end the subscriptions, the even ones
// from the subscriber and the odd ones from the host. The Call-IDs and tags are filled before the
// threads start and only read afterwards, so they need no lock. The notifier stops once a whole
// pass finds nothing to send to, and the reader is stopped last.
constexpr int SUBSCRIPTIONS = 16;

class AccountSubscribeConcurrencyTest : public IpConfigTest {
 protected:
  void SetUp() override {
    IpConfigTest::SetUp();
    host_set_subscribe_handler([](const GUID&, int32_t, HAL_SIPEVENTS_INFO&) { return 1; });
  }
  void TearDown() override {
    // The server goes first, so the handler is still set while the remaining sessions end.
    server_.reset();
    host_set_subscribe_handler(nullptr);
    IpConfigTest::TearDown();
  }

  HAL_RESULT Notify(const std::string& call_id) {
    sip_event_record_t record(true, 0);
    set(record.get()->call_id, call_id.c_str());
    set(record.get()->event, "presence");
    set(record.get()->subscription_state, "active");
    return server_->stream_send_notify(guid_of(PHONE), record.get());
  }
};

TEST_F(AccountSubscribeConcurrencyTest, NotifiesAndEndsFromBothSides) {
  sip_server_t& server = Initialised();
  sip_account_t* account = adopt_subscriber_gate(server);
  ASSERT_EQ(server.start_service(), HAL_OK);
  transport_test::peer_t watcher(NET_SOCKET_UDP);

  std::vector<std::string> call_ids;
  std::vector<std::string> tags;
  for (int i = 0; i < SUBSCRIPTIONS; ++i) {
    const std::string call_id = "load-" + std::to_string(i) + "@127.0.0.1";
    // Each answer is taken before the next SUBSCRIBE goes out, which pairs it with its Call-ID;
    // its tag is kept for the un-SUBSCRIBE in the same dialog.
    ASSERT_GT(watcher.send_to(subscribe_text(port_, watcher.port, call_id, 1, 600), port_), 0);
    const std::string answer = watcher.receive(3000);
    ASSERT_EQ(answer.rfind("SIP/2.0 200 ", 0), 0u) << answer;
    call_ids.push_back(call_id);
    tags.push_back(tag_of(header(answer, "To")));
  }
  ASSERT_EQ(account->get_subscription_count(), SUBSCRIPTIONS);

  std::atomic<bool> done{false};
  std::atomic<int> notifies_answered{0};
  // The ASSERT lines all stand above this one: leaving the test with a joinable std::thread would
  // call std::terminate.
  std::thread reader([&] {
    while (!done.load()) {
      const std::string got = watcher.receive(50);
      // Time-outs and the answers to the un-SUBSCRIBE requests land here too and are passed over.
      if (got.rfind("NOTIFY ", 0) != 0) continue;
      SIPMessage ok;
      if (parse(got).CreateResponse(ok, 200)) {
        watcher.send_to(static_cast<const char*>(ok.AsString()), port_);
        notifies_answered.fetch_add(1);
      }
    }
  });
  std::atomic<int> sent{0};
  std::thread notifier([&] {
    // Until every subscription is gone, or a generous deadline.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool any = true; any && std::chrono::steady_clock::now() < until;) {
      any = false;
      for (const std::string& call_id : call_ids) {
        if (Notify(call_id) == HAL_OK) {
          any = true;
          sent.fetch_add(1);
        }
      }
    }
  });
  // The ends start once NOTIFY requests are on their way.
  auto under_way = [&] {
    // Returns at 32 accepted sends (2 * 16) or after 2000 sleeps of 1 ms, so a stalled notifier
    // cannot hold the ends back for good.
    for (int i = 0; i < 2000 && sent.load() < 2 * SUBSCRIPTIONS; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread subscriber([&] {
    under_way();
    for (int i = 0; i < SUBSCRIPTIONS; i += 2)
      watcher.send_to(subscribe_text(port_, watcher.port, call_ids[i], 2, 0, tags[i]), port_);
  });
  std::thread host([&] {
    under_way();
    for (int i = 1; i < SUBSCRIPTIONS; i += 2)
      EXPECT_EQ(server_->stream_unsubscribe(guid_of(PHONE), hal_utf8_to_utf16(call_ids[i]).c_str()), HAL_OK);
  });
  subscriber.join();
  host.join();
  notifier.join();
  for (int i = 0; i < 300 && account->get_subscription_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The reader runs until the count is zero or the wait is over, so late NOTIFY requests still get
  // answers.
  done = true;
  reader.join();
  std::printf("notify sent %d, answered %d\n", sent.load(), notifies_answered.load());
  EXPECT_EQ(account->get_subscription_count(), 0);
  for (const std::string& call_id : call_ids) EXPECT_EQ(Notify(call_id), HAL_ERR_NO_STREAM) << call_id;
}

}  // namespace
