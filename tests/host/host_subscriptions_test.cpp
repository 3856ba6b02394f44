// The host's side of subscriptions: the event line of a record, and the
// host program's rule (accept, then one NOTIFY for each subscription opened
// or refreshed, none for an un-SUBSCRIBE).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm_base_service.h"
#include "hal_async.h"
#include "hal_sipevents.h"
#include "hal_text.h"
#include "host_events.h"
#include "host_subscriptions.h"

namespace {

// Checks how SUBSCRIBE records are answered and which of them lead to a NOTIFY. The service here
// sends nothing: it keeps each NOTIFY as a line of call-id, event and state. take answers at once
// while the NOTIFY follows later on another thread, so sent is guarded by a lock and the tests
// look at the copy that Sent returns. The last test leaves the rule object out and goes through
// HAL_RaiseStreamSubscribe with a handler and a sink set host-wide.
class notify_service_t : public comm_base_service_t {
 public:
  notify_service_t() : comm_base_service_t(1) {}
  ~notify_service_t() override { g_async_caller.cancel(this); }
  HAL_RESULT initialize_service(const char16_t*, const char16_t*) override { return HAL_OK; }
  HAL_RESULT start_service() override { return HAL_OK; }
  HAL_RESULT stop_service() override { return HAL_OK; }
  HAL_RESULT stream_send_notify(const GUID&, HAL_SIPEVENTS_INFO* info) override {
    std::lock_guard<std::mutex> hold(lock);
    sent.push_back(hal_utf16_to_utf8(info->call_id) + " " + hal_utf16_to_utf8(info->event) + " " +
                   hal_utf16_to_utf8(info->subscription_state));
    return HAL_OK;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> hold(lock);
    return sent;
  }
  std::mutex lock;
  std::vector<std::string> sent;
};

// Taking the array by reference makes sizeof cover the whole field. Zeroing it first ends the text
// with a zero, provided the text is shorter than HAL_SIPEVENTS_TEXT; the length is not checked
// here.
void set(char16_t (&field)[HAL_SIPEVENTS_TEXT], const std::u16string& text) {
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, text.data(), text.size() * sizeof(char16_t));
}

HAL_SIPEVENTS_INFO record_of(const std::u16string& call_id, int32_t expires) {
  HAL_SIPEVENTS_INFO record{};
  set(record.call_id, call_id);
  set(record.event, u"presence");
  record.expires = expires;
  // Set beforehand so that a test can tell whether a rule or handler changed it.
  record.status_code = 200;
  return record;
}

TEST(HostSubscriptions, OpenedAndRefreshedSubscriptionsGetANotifyEndsDoNot) {
  notify_service_t service;
  std::mutex lock;
  std::vector<std::string> lines;
  // Declared after the service, the lock and the lines it uses, so it is destroyed before them.
  host_subscriptions_t rule(service, [&](const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(line);
  });
  const GUID stream{1, 2, 3, {4}};
  HAL_SIPEVENTS_INFO opened = record_of(u"sub-1@test", 600);
  HAL_SIPEVENTS_INFO ended = record_of(u"sub-2@test", 0);
  HAL_SIPEVENTS_INFO answer = record_of(u"sub-3@test", 600);
  EXPECT_EQ(rule.take(stream, 0, opened), 1);
  // An expiry of 0 ends a subscription: it is accepted like the others but must bring no NOTIFY.
  EXPECT_EQ(rule.take(stream, 0, ended), 1);
  // Same expiry as the first record but kind 3: it is accepted without a NOTIFY, so the expiry
  // alone does not decide.
  EXPECT_EQ(rule.take(stream, 3, answer), 1);
  EXPECT_EQ(opened.status_code, 200u) << "the service's answer stands";
  // Polls for up to 200 * 10 ms, two seconds, and goes on as soon as the first NOTIFY is there.
  for (int i = 0; i < 200 && service.Sent().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Three more delays give an unwanted second NOTIFY time to show up before the list is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * host_subscriptions_t::NOTIFY_DELAY_MS));
  ASSERT_EQ(service.Sent(), std::vector<std::string>{"sub-1@test presence active;expires=600"});
  rule.stop();
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 matches only at the start of the line, so this is a prefix check.
  EXPECT_EQ(lines[0].rfind("notify-sent stream=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" call-id=sub-1@test result=0"), std::string::npos) << lines[0];
}

TEST(HostSubscriptions, StopDropsWhatWaits) {
  notify_service_t service;
  host_subscriptions_t rule(service, [](const std::string&) {});
  HAL_SIPEVENTS_INFO opened = record_of(u"sub-1@test", 600);
  rule.take(GUID{}, 0, opened);
  // The stop follows take directly, while the NOTIFY is still waiting out its delay.
  rule.stop();
  EXPECT_TRUE(service.Sent().empty());
  EXPECT_EQ(rule.take(GUID{}, 0, opened), 1) << "after the stop still answered";
}

TEST(HostSubscriptions, EventLineIsOneBoundedLine) {
  std::vector<std::string> lines;
  host_set_event_sink([&](const std::string& line) { lines.push_back(line); });
  host_set_subscribe_handler([](const GUID&, int32_t, HAL_SIPEVENTS_INFO& record) {
    // The handler changes the record in place, and the event line shows 403, so the line is made
    // after the handler has run.
    record.status_code = 403;
    return 1;
  });
  HAL_SIPEVENTS_INFO record = record_of(u"a\r\nb@test", 60);
  // A text without its zero is read up to the field's end.
  for (char16_t& c : record.event) c = u'e';
  EXPECT_EQ(HAL_RaiseStreamSubscribe(GUID{}, 0, &record), 1);
  EXPECT_EQ(HAL_RaiseStreamSubscribe(GUID{}, 0, nullptr), 0);
  host_set_subscribe_handler(nullptr);
  EXPECT_EQ(HAL_RaiseStreamSubscribe(GUID{}, 3, &record), 0) << "without a handler the host refuses";
  host_set_event_sink(nullptr);
  // Three raises give two lines, the first of them for the accepted record.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_NE(lines[0].find(" kind=0 call-id=a  b@test "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" status=403 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" accepted=1"), std::string::npos) << lines[0];
  // The event's value fills the whole field and " from=" follows directly, so nothing past the
  // field's end was read.
  EXPECT_NE(lines[0].find(" event=" + std::string(HAL_SIPEVENTS_TEXT, 'e') + " from="), std::string::npos)
      << lines[0];
}

}  // namespace
