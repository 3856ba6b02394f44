// Subscriptions to an account through the running service, with a UDP
// socket of the test as the subscriber and a subscription handler as the
// host: the SUBSCRIBE goes to the host as a record and the host's answer
// comes back, the host's NOTIFY goes out in the dialog and its response
// goes to the host, and the un-SUBSCRIBE ends the listed subscription.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "subscriber_fixture.h"


namespace {

using namespace subscriber_test;

// Keeps a copy of each record the subscription handler gets, so a test can compare what the host
// saw with what the watcher socket received. A test calls Start first, which sets the account that
// the count checks use, then sends with Subscribe or Notify. The handler answers from accept_,
// answer_code_ and answer_reason_, set before the request goes out, and shares seen_ with the test
// under lock_.
struct seen_t {
  int32_t kind;
  std::string call_id;
  std::string event;
  std::string accept;
  int32_t expires;
  uint32_t status;
  std::string reason;
};

class AccountSubscribeTest : public IpConfigTest {
 protected:
  void SetUp() override {
    IpConfigTest::SetUp();
    watcher_ = std::make_unique<transport_test::peer_t>(NET_SOCKET_UDP);
    // The copy is made before the answer is written, so seen_ holds the status the record came
    // with, not answer_code_. Kinds other than 0 are noted and returned without applying the
    // answer settings.
    host_set_subscribe_handler([this](const GUID&, int32_t kind, HAL_SIPEVENTS_INFO& record) {
      std::lock_guard<std::mutex> guard(lock_);
      seen_.push_back({kind, hal_sipevents_text(record.call_id), hal_sipevents_text(record.event),
                       hal_sipevents_text(record.accept), record.expires, record.status_code,
                       hal_sipevents_text(record.reason)});
      if (kind != 0) return 1;
      if (answer_code_ != 0) {
        record.status_code = answer_code_;
        set(record.reason, answer_reason_.c_str());
      }
      set(record.allow_events, "presence");
      return accept_ ? 1 : 0;
    });
  }
  void TearDown() override {
    // The handler captures this fixture and takes lock_, so the server goes while both still
    // exist, and the handler is cleared only after that.
    server_.reset();
    host_set_subscribe_handler(nullptr);
    watcher_.reset();
    IpConfigTest::TearDown();
  }

  sip_account_t& Start() {
    sip_server_t& server = Initialised();
    account_ = adopt_subscriber_gate(server);
    EXPECT_EQ(server.start_service(), HAL_OK);
    return *account_;
  }

  // Returns the next datagram the watcher gets, or an empty string after three seconds. An unread
  // datagram would be taken for the answer, so a test reads an expected NOTIFY before calling this
  // again.
  std::string Subscribe(const std::string& call_id, int cseq, int expires, const std::string& to_tag = "",
                        const std::string& extra = "Event: presence\r\n") {
    const std::string text = subscribe_text(port_, watcher_->port, call_id, cseq, expires, to_tag, extra);
    EXPECT_GT(watcher_->send_to(text, port_), 0);
    return watcher_->receive(3000);
  }

  // Returns a copy, so a caller can index it while the handler appends to the original.
  std::vector<seen_t> Seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }
  bool WaitSeen(size_t n) {
    for (int i = 0; i < 300; ++i) {
      if (Seen().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Wants exactly n, where WaitSeen accepts n or more, and needs Start to have set account_.
  bool WaitCount(int32_t n) {
    for (int i = 0; i < 300; ++i) {
      if (account_->get_subscription_count() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  HAL_RESULT Notify(const std::string& call_id, const std::string& body) {
    sip_event_record_t record(true, 0);
    set(record.get()->call_id, call_id.c_str());
    set(record.get()->event, "presence");
    set(record.get()->subscription_state, "active;expires=600");
    set(record.get()->content_type, "application/pidf+xml");
    std::memcpy(record.get()->body, body.data(), body.size());
    record.get()->body_length = static_cast<uint32_t>(body.size());
    return server_->stream_send_notify(guid_of(PHONE), record.get());
  }

  std::unique_ptr<transport_test::peer_t> watcher_;
  sip_account_t* account_ = nullptr;
  std::mutex lock_;
  std::vector<seen_t> seen_;
  bool accept_ = true;
  uint32_t answer_code_ = 0;
  std::string answer_reason_;
};

TEST_F(AccountSubscribeTest, SubscribeNotifyAndUnsubscribeRoundTrip) {
  sip_account_t& account = Start();
  const std::string call_id = "watch-1@127.0.0.1";

  // The SUBSCRIBE reaches the host as a record; the host's answer is ours.
  const std::string accepted = Subscribe(call_id, 1, 600);
  ASSERT_EQ(accepted.rfind("SIP/2.0 200 ", 0), 0u) << accepted;
  EXPECT_EQ(header(accepted, "Expires"), "600");
  EXPECT_EQ(header(accepted, "Allow-Events"), "presence");
  const std::string our_tag = tag_of(header(accepted, "To"));
  ASSERT_FALSE(our_tag.empty());
  // No wait is needed: the 200 carried the handler's Allow-Events, so the handler had already
  // stored its record.
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].kind, 0);
  EXPECT_EQ(Seen()[0].call_id, call_id);
  EXPECT_EQ(Seen()[0].event, "presence");
  EXPECT_EQ(Seen()[0].accept, "application/pidf+xml, application/xpidf+xml");
  EXPECT_EQ(Seen()[0].expires, 600);
  EXPECT_EQ(Seen()[0].status, 200u) << "preset for a request";
  ASSERT_TRUE(WaitCount(1));

  // A refresh in the dialog is the same entry.
  const std::string refreshed = Subscribe(call_id, 2, 600, our_tag);
  ASSERT_EQ(refreshed.rfind("SIP/2.0 200 ", 0), 0u) << refreshed;
  EXPECT_EQ(account.get_subscription_count(), 1);

  // The host's NOTIFY goes out in the dialog with its headers and body.
  const std::string body = "<presence entity=\"sip:301@127.0.0.1\"/>";
  ASSERT_EQ(Notify(call_id, body), HAL_OK);
  const std::string notify = watcher_->receive(3000);
  ASSERT_EQ(notify.rfind("NOTIFY sip:watcher@127.0.0.1:", 0), 0u) << notify;
  EXPECT_EQ(header(notify, "Call-ID"), call_id);
  // The tags change sides: the service sends this request, so its tag from the 200's To is now in
  // From, and the watcher's w-1 is in To.
  EXPECT_EQ(tag_of(header(notify, "From")), our_tag);
  EXPECT_EQ(tag_of(header(notify, "To")), "w-1");
  EXPECT_EQ(header(notify, "Event"), "presence");
  EXPECT_EQ(header(notify, "Subscription-State"), "active;expires=600");
  EXPECT_EQ(header(notify, "Content-Type"), "application/pidf+xml");
  EXPECT_EQ(notify.substr(notify.size() - body.size()), body);

  // Its response goes to the host as kind 3.
  SIPMessage ok;
  ASSERT_TRUE(parse(notify).CreateResponse(ok, 200));
  ASSERT_GT(watcher_->send_to(static_cast<const char*>(ok.AsString()), port_), 0);
  // Three records by now: the SUBSCRIBE at index 0, the refresh at 1 and this response at 2. The
  // un-SUBSCRIBE below becomes the fourth, at index 3.
  ASSERT_TRUE(WaitSeen(3));
  EXPECT_EQ(Seen()[2].kind, 3);
  EXPECT_EQ(Seen()[2].status, 200u);
  EXPECT_EQ(Seen()[2].reason, "OK");

  // The un-SUBSCRIBE reaches the host and ends the subscription.
  const std::string ended = Subscribe(call_id, 3, 0, our_tag);
  ASSERT_EQ(ended.rfind("SIP/2.0 200 ", 0), 0u) << ended;
  ASSERT_TRUE(WaitSeen(4));
  EXPECT_EQ(Seen()[3].kind, 0);
  EXPECT_EQ(Seen()[3].expires, 0);
  ASSERT_TRUE(WaitCount(0));
  EXPECT_EQ(Notify(call_id, body), HAL_ERR_NO_STREAM) << "nothing listed any more";
}

TEST_F(AccountSubscribeTest, HostAnswersAndRefusals) {
  Start();
  // host_records is how many records the handler should get for the row: 1 when the host is asked,
  // 0 when the service refuses by itself. An empty call_id has the loop make one.
  struct row_t {
    const char* what;
    bool accept;
    uint32_t code;
    const char* reason;
    std::string extra;
    const char* answer;
    size_t host_records;
    std::string call_id = "";
  };
  const std::vector<row_t> rows = {
      {"the host's own refusal", true, 403, "Not Now", "Event: presence\r\n", "SIP/2.0 403 Not Now", 1},
      {"the host refuses", false, 0, "", "Event: presence\r\n", "SIP/2.0 405 ", 1},
      {"no Event", true, 0, "", "", "SIP/2.0 405 ", 0},
      {"a Call-ID the host could not name back", true, 0, "", "Event: presence\r\n", "SIP/2.0 405 ", 0,
       std::string(300, 'k') + "@127.0.0.1"},
  };
  int n = 0;
  for (const row_t& row : rows) {
    accept_ = row.accept;
    answer_code_ = row.code;
    answer_reason_ = row.reason;
    const size_t before = Seen().size();
    ++n;
    const std::string call_id = row.call_id.empty() ? "refused-" + std::to_string(n) + "@127.0.0.1" : row.call_id;
    const std::string answer = Subscribe(call_id, 1, 600, "", row.extra);
    EXPECT_EQ(answer.rfind(row.answer, 0), 0u) << row.what << "\n" << answer;
    EXPECT_EQ(Seen().size() - before, row.host_records) << row.what;
    EXPECT_EQ(account_->get_subscription_count(), 0) << row.what;
  }
}

TEST_F(AccountSubscribeTest, NotifyForAnUnlistedCallIdSendsNothing) {
  Start();
  ASSERT_EQ(Subscribe("listed@127.0.0.1", 1, 600).rfind("SIP/2.0 200 ", 0), 0u);
  EXPECT_EQ(Notify("other@127.0.0.1", "x"), HAL_ERR_NO_STREAM);
  // This Call-ID starts with the whole listed one, so a lookup that compared only the beginning
  // would find the entry and fail here.
  EXPECT_EQ(Notify("listed@127.0.0.1" + std::string(300, 'x'), "x"), HAL_ERR_NO_STREAM) << "too long to be listed";
  // Subscribe has already taken the 200, so silence here shows that neither refused Notify put a
  // request on the wire.
  EXPECT_EQ(watcher_->receive(200), "");
  // The host ends the subscription: the session goes with the entry.
  EXPECT_EQ(server_->stream_unsubscribe(guid_of(PHONE), u"listed@127.0.0.1"), HAL_OK);
  // Read without polling, unlike after an un-SUBSCRIBE: the entry has to be gone when
  // stream_unsubscribe returns.
  EXPECT_EQ(account_->get_subscription_count(), 0);
  EXPECT_EQ(Notify("listed@127.0.0.1", "x"), HAL_ERR_NO_STREAM);
}

}  // namespace
