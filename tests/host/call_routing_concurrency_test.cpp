// The host program's routing of calls between its local phones, against a
// table of fake trunks that write down what the program asks of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm_base_trunk.h"
#include "hal_text.h"
#include "host_call_routing.h"

namespace {

const std::string GUID_101 = "a0000000-0000-4000-8000-000000000101";
const std::string GUID_102 = "a0000000-0000-4000-8000-000000000102";
const std::string GUID_103 = "a0000000-0000-4000-8000-000000000103";

// What the fakes were asked, in order, as "<trunk> <operation>".
class journal_t {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  // Waits (a bounded real time: the routing runs on its own thread) until
  // entry is there.
  bool wait_for(const std::string& entry) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(5), [&] { return has_locked(entry); });
  }
  bool has(const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    return has_locked(entry);
  }
  size_t count(const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const std::string& e : entries_) n += e == entry;
    return n;
  }
  std::string text() {
    std::lock_guard<std::mutex> guard(lock_);
    std::string all;
    for (const std::string& e : entries_) all += e + "; ";
    return all;
  }

 private:
  bool has_locked(const std::string& entry) const {
    for (const std::string& e : entries_)
      if (e == entry) return true;
    return false;
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

class fake_trunk_t : public comm_base_trunk_t {
 public:
  fake_trunk_t(std::string name, uint32_t id, journal_t& journal)
      : comm_base_trunk_t(nullptr, id, 1, hal_utf8_to_utf16(name).c_str()), name_(std::move(name)), journal_(journal) {}

  // The call the fake is offered.
  void offer(const std::string& dialed, const std::string& caller) {
    std::lock_guard<std::mutex> guard(lock_);
    dialed_ = dialed;
    caller_ = caller;
    state_ = 4;
  }
  void set_state(uint32_t state) { state_ = state; }
  void set_make_result(HAL_RESULT result) { make_result_ = result; }
  // Where the fake reports its own end after a disconnect, as a trunk does.
  void report_ends_to(host_call_routing_t* routing) { routing_ = routing; }

  HAL_RESULT get_caller_id(char16_t* buffer, size_t size) override { return copy(caller_, buffer, size); }
  HAL_RESULT get_dialed_number(char16_t* buffer, size_t size) override { return copy(dialed_, buffer, size); }
  uint32_t ip_trunk_get_trunk_state() override { return state_; }
  HAL_RESULT ip_trunk_make_call(const char16_t* number, const char16_t* caller, const char16_t*, bool) override {
    journal_.add(name_ + " make " + hal_utf16_to_utf8(number) + " from " +
                 (caller != nullptr ? hal_utf16_to_utf8(caller) : std::string("-")));
    if (make_result_ == HAL_OK) state_ = 1;
    return make_result_;
  }
  HAL_RESULT ip_trunk_backring_call() override { return note("backring"); }
  HAL_RESULT ip_trunk_answer_call(bool) override { return note("answer"); }
  HAL_RESULT ip_trunk_send_dtmf(const char16_t* digit) override { return note("dtmf " + hal_utf16_to_utf8(digit)); }
  HAL_RESULT ip_trunk_hold(uint32_t value) override {
    note("hold " + std::to_string(value));
    return 269;
  }
  HAL_RESULT ip_trunk_disconnect_call() override {
    note("disconnect");
    end();
    return HAL_OK;
  }
  HAL_RESULT ip_trunk_disconnect_callex(uint16_t code, const char16_t* reason, const char16_t* const*, int) override {
    note("refuse " + std::to_string(code) + " " + (reason != nullptr ? hal_utf16_to_utf8(reason) : std::string()));
    end();
    return HAL_OK;
  }
  bool bind_peer(comm_base_trunk_t* peer, bool connect) override {
    note("bind " + std::string(peer != nullptr ? hal_utf16_to_utf8(peer->get_name()) : "-"));
    return comm_base_trunk_t::bind_peer(peer, connect);
  }
  bool unbind_peer(comm_base_trunk_t* peer) override {
    note("unbind " + std::string(peer != nullptr ? hal_utf16_to_utf8(peer->get_name()) : "-"));
    return comm_base_trunk_t::unbind_peer(peer);
  }

 private:
  HAL_RESULT note(const std::string& what) {
    journal_.add(name_ + " " + what);
    return HAL_OK;
  }
  void end() {
    state_ = 0;
    if (routing_ != nullptr) routing_->on_trunk_event(this, HAL_EVENT_DISCONNECTED, u"");
  }
  HAL_RESULT copy(const std::string& text, char16_t* buffer, size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::u16string wide = hal_utf8_to_utf16(text);
    const size_t length = wide.size() < size - 1 ? wide.size() : size - 1;
    wide.copy(buffer, length);
    buffer[length] = 0;
    return HAL_OK;
  }

  const std::string name_;
  journal_t& journal_;
  std::mutex lock_;
  std::string dialed_;
  std::string caller_;
  std::atomic<uint32_t> state_{0};
  std::atomic<HAL_RESULT> make_result_{HAL_OK};
  host_call_routing_t* routing_ = nullptr;
};

GUID guid_of(const std::string& text) {
  GUID guid{};
  EXPECT_TRUE(hal_string_to_guid(text.c_str(), &guid));
  return guid;
}

// Phones 101, 102 (two trunks) and 103 with their trunks.
class CallRouting : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }
  void TearDown() override {
    routing_->stop();
    for (fake_trunk_t* trunk : {&a_, &b0_, &b1_, &c_})
      EXPECT_EQ(trunk->obj_count(), 1) << "the routing kept a reference to " << hal_utf16_to_utf8(trunk->get_name());
  }
  void start(bool route) {
    if (routing_) routing_->stop();
    routing_ = std::make_unique<host_call_routing_t>(route, [this](const std::string& line) {
      std::lock_guard<std::mutex> guard(lines_lock_);
      lines_.push_back(line);
    });
    routing_->set_accounts({{"101", GUID_101}, {"102", GUID_102}, {"103", GUID_103}});
    comm_base_trunk_t* a[] = {&a_};
    comm_base_trunk_t* b[] = {&b0_, &b1_};
    comm_base_trunk_t* c[] = {&c_};
    routing_->on_stream_detected(guid_of(GUID_101), a, 1);
    routing_->on_stream_detected(guid_of(GUID_102), b, 2);
    routing_->on_stream_detected(guid_of(GUID_103), c, 1);
    for (fake_trunk_t* trunk : {&a_, &b0_, &b1_, &c_}) trunk->report_ends_to(routing_.get());
  }
  void event(fake_trunk_t& trunk, uint32_t event, const char16_t* text = u"") {
    routing_->on_trunk_event(&trunk, event, text);
  }
  // 101 calls 102; b0 is busy with a call of its own, so b1 takes it.
  void call_102() {
    b0_.set_state(6);
    a_.offer("102", "sip:101@127.0.0.1");
    event(a_, HAL_EVENT_INCOMING_CALL);
    ASSERT_TRUE(journal_.wait_for("b1 make 102 from 101")) << journal_.text();
  }
  void join_102() {
    call_102();
    event(b1_, HAL_EVENT_RINGING);
    ASSERT_TRUE(journal_.wait_for("a backring")) << journal_.text();
    event(b1_, HAL_EVENT_CONNECTED);
    ASSERT_TRUE(journal_.wait_for("a answer")) << journal_.text();
    a_.set_state(6);
    b1_.set_state(6);
    event(a_, HAL_EVENT_CONNECTED);
    ASSERT_TRUE(journal_.wait_for("b1 bind a")) << journal_.text();
    ASSERT_TRUE(journal_.wait_for("a bind b1")) << journal_.text();
  }
  bool line_seen(const std::string& start) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> guard(lines_lock_);
        for (const std::string& line : lines_)
          if (line.compare(0, start.size(), start) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Lets the routing's thread finish what it was given: the stop's ending
  // comes after it, and ends whatever call is still live.
  void settle() { EXPECT_EQ(routing_->end_calls(std::chrono::seconds(5)), 0u) << journal_.text(); }

  journal_t journal_;
  fake_trunk_t a_{"a", 0, journal_};
  fake_trunk_t b0_{"b0", 0, journal_};
  fake_trunk_t b1_{"b1", 1, journal_};
  fake_trunk_t c_{"c", 0, journal_};
  std::mutex lines_lock_;
  std::vector<std::string> lines_;
  std::unique_ptr<host_call_routing_t> routing_;
};

// The whole call: placed on the callee's free trunk with the caller's
// number, ring-back, answer, media bound both ways, DTMF and hold carried
// across, the caller's hang-up ends the callee's call and unbinds both.
TEST_F(CallRouting, LocalCallRingsAnswersJoinsCarriesAndEnds) {
  join_102();
  EXPECT_FALSE(journal_.has("b0 make 102 from 101")) << "a busy trunk was asked to call";
  EXPECT_TRUE(line_seen("routed-call trunk=101/0 peer=102/1 media=bound"));
  event(a_, HAL_EVENT_DTMF, u"5");
  ASSERT_TRUE(journal_.wait_for("b1 dtmf 5")) << journal_.text();
  event(b1_, HAL_EVENT_DTMF, u"#");
  ASSERT_TRUE(journal_.wait_for("a dtmf #")) << journal_.text();
  event(a_, HAL_EVENT_HOLD, u"1");
  ASSERT_TRUE(journal_.wait_for("b1 hold 1")) << journal_.text();
  event(a_, HAL_EVENT_HOLD, u"0");
  ASSERT_TRUE(journal_.wait_for("b1 hold 0")) << journal_.text();
  a_.set_state(0);
  event(a_, HAL_EVENT_DISCONNECTED);
  ASSERT_TRUE(journal_.wait_for("b1 disconnect")) << journal_.text();
  settle();
  EXPECT_EQ(journal_.count("a unbind b1"), 1u) << journal_.text();
  EXPECT_EQ(journal_.count("b1 unbind a"), 1u) << journal_.text();
  EXPECT_EQ(journal_.count("b1 disconnect"), 1u) << journal_.text();
  EXPECT_FALSE(journal_.has("a disconnect")) << "the side that ended was asked to end again";
}

// The callee's hang-up ends the caller's call the same way.
TEST_F(CallRouting, CalleeHangUpEndsTheCaller) {
  join_102();
  b1_.set_state(0);
  event(b1_, HAL_EVENT_DISCONNECTED);
  ASSERT_TRUE(journal_.wait_for("a disconnect")) << journal_.text();
  settle();
  EXPECT_EQ(journal_.count("a unbind b1"), 1u) << journal_.text();
  EXPECT_EQ(journal_.count("b1 unbind a"), 1u) << journal_.text();
}

// The caller gives up while the callee rings: the callee's call is ended
// (a CANCEL on the wire) and nothing was ever bound.
TEST_F(CallRouting, CallerCancelWhileRingingEndsTheCallee) {
  call_102();
  event(b1_, HAL_EVENT_RINGING);
  ASSERT_TRUE(journal_.wait_for("a backring")) << journal_.text();
  event(b1_, HAL_EVENT_RINGING);
  a_.set_state(0);
  event(a_, HAL_EVENT_DISCONNECTED);
  ASSERT_TRUE(journal_.wait_for("b1 disconnect")) << journal_.text();
  settle();
  EXPECT_EQ(journal_.count("a backring"), 1u) << "ring-back is sent once";
  EXPECT_FALSE(journal_.has("a answer"));
  EXPECT_FALSE(journal_.has("a bind b1"));
}

// The callee's failure is the caller's answer.
TEST_F(CallRouting, CalleeRejectionIsTheCallersAnswer) {
  call_102();
  event(b1_, HAL_EVENT_OUTGOING_REJECTED, u"486 Busy Here");
  b1_.set_state(0);
  event(b1_, HAL_EVENT_DISCONNECTED);
  ASSERT_TRUE(journal_.wait_for("a refuse 486 Busy Here")) << journal_.text();
  settle();
  EXPECT_EQ(journal_.count("a refuse 486 Busy Here"), 1u) << journal_.text();
  EXPECT_FALSE(journal_.has("b1 disconnect")) << "the failed side was asked to end";
}

TEST(CallRoutingAnswer, FailureTextBecomesTheCallersAnswer) {
  const struct {
    const char16_t* text;
    uint16_t code;
    const char* reason;
  } cases[] = {
      {u"486 Busy Here", 486, "Busy Here"},
      {u"404 Not Found", 404, "Not Found"},
      {u"603 Decline", 603, "Decline"},
      {u"600", 600, "Temporarily Unavailable"},
      {u"407 Proxy Authentication Required", 480, "Temporarily Unavailable"},
      {u"401 Unauthorized", 480, "Temporarily Unavailable"},
      {u"302 Moved Temporarily", 480, "Temporarily Unavailable"},
      {u"Normal Disconnect", 480, "Temporarily Unavailable"},
      {u"", 480, "Temporarily Unavailable"},
      {u"4860 Odd", 480, "Temporarily Unavailable"},
      {u"486 Busy\r\nX-Injected: 1", 486, "BusyX-Injected: 1"},
  };
  for (const auto& c : cases) {
    std::u16string reason;
    EXPECT_EQ(host_call_routing_t::failure_answer(c.text, reason), c.code) << hal_utf16_to_utf8(c.text);
    EXPECT_EQ(hal_utf16_to_utf8(reason), c.reason) << hal_utf16_to_utf8(c.text);
  }
  std::u16string reason;
  host_call_routing_t::failure_answer(u"486 " + std::u16string(500, u'x'), reason);
  EXPECT_LE(reason.size(), 64u) << "a peer's reason is bounded";
}

TEST(CallRoutingAnswer, UserOfAUri) {
  EXPECT_EQ(host_call_routing_t::user_of("sip:103@127.0.0.1:5060"), "103");
  EXPECT_EQ(host_call_routing_t::user_of("SIP:103@host;transport=udp"), "103");
  EXPECT_EQ(host_call_routing_t::user_of("sips:103@host"), "103");
  EXPECT_EQ(host_call_routing_t::user_of("tel:103;phone-context=x"), "103");
  EXPECT_EQ(host_call_routing_t::user_of("103"), "103");
  EXPECT_EQ(host_call_routing_t::user_of(std::string(200, '1')), "");
  // A peer's line break or blank ends the user: nothing after it travels.
  EXPECT_EQ(host_call_routing_t::user_of("103\r\nrouted-call forged"), "103");
  EXPECT_EQ(host_call_routing_t::user_of("Alice Smith <sip:101@host>"), "Alice");
}

// No trunk for the call: every trunk busy is a busy callee; a phone that
// is not registered (no contact) cannot be reached now.
TEST_F(CallRouting, NoFreeTrunkIsBusyAndNoPhoneIsUnavailable) {
  b0_.set_state(6);
  b1_.set_state(3);
  a_.offer("102", "sip:101@127.0.0.1");
  event(a_, HAL_EVENT_INCOMING_CALL);
  ASSERT_TRUE(journal_.wait_for("a refuse 486 Busy Here")) << journal_.text();
  EXPECT_FALSE(journal_.has("b0 make 102 from 101"));
  EXPECT_FALSE(journal_.has("b1 make 102 from 101"));
  settle();

  c_.set_make_result(270);
  a_.offer("103", "sip:101@127.0.0.1");
  event(a_, HAL_EVENT_INCOMING_CALL);
  ASSERT_TRUE(journal_.wait_for("a refuse 480 Temporarily Unavailable")) << journal_.text();
  EXPECT_TRUE(journal_.has("c make 103 from 101"));

  // A trunk that turns out busy when asked sends the call to the next one.
  b0_.set_state(0);
  b1_.set_state(0);
  b0_.set_make_result(271);
  a_.offer("102", "sip:101@127.0.0.1");
  event(a_, HAL_EVENT_INCOMING_CALL);
  ASSERT_TRUE(journal_.wait_for("b1 make 102 from 101")) << journal_.text();
  EXPECT_TRUE(journal_.has("b0 make 102 from 101"));
}

// Numbers that are not local accounts, and the rule off, are left alone.
TEST_F(CallRouting, OtherNumbersAndTheRuleOffPlaceNothing) {
  a_.offer("echo", "sip:101@127.0.0.1");
  event(a_, HAL_EVENT_INCOMING_CALL);
  settle();
  start(false);
  a_.offer("102", "sip:101@127.0.0.1");
  event(a_, HAL_EVENT_INCOMING_CALL);
  settle();
  // Only the stop's ending of each live call.
  EXPECT_EQ(journal_.text(), "a disconnect; a disconnect; ") << "a call was placed";
}

// With an outer route, a dialled number no local account has goes out on a
// free trunk of the outer account and is joined as a local call is; names
// (a served number) and calls that came in on the outer account stay here.
TEST_F(CallRouting, OuterRouteTakesNumbersNoAccountHas) {
  const std::string outer_guid = "e0000000-0000-4000-8000-000000000001";
  fake_trunk_t o0{"o0", 0, journal_};
  fake_trunk_t o1{"o1", 1, journal_};
  o0.report_ends_to(routing_.get());
  o1.report_ends_to(routing_.get());
  comm_base_trunk_t* outer[] = {&o0, &o1};
  routing_->on_stream_detected(guid_of(outer_guid), outer, 2);
  routing_->set_outer_route(outer_guid);

  o0.set_state(6);
  a_.offer("201", "sip:101@127.0.0.1");
  event(a_, HAL_EVENT_INCOMING_CALL);
  ASSERT_TRUE(journal_.wait_for("o1 make 201 from 101")) << journal_.text();
  EXPECT_FALSE(journal_.has("o0 make 201 from 101")) << "a busy trunk was asked to call";
  event(o1, HAL_EVENT_RINGING);
  ASSERT_TRUE(journal_.wait_for("a backring")) << journal_.text();
  o1.set_state(6);
  event(o1, HAL_EVENT_CONNECTED);
  ASSERT_TRUE(journal_.wait_for("a answer")) << journal_.text();
  a_.set_state(6);
  event(a_, HAL_EVENT_CONNECTED);
  ASSERT_TRUE(journal_.wait_for("o1 bind a")) << journal_.text();
  ASSERT_TRUE(journal_.wait_for("a bind o1")) << journal_.text();
  // A local number still rings its own account.
  c_.offer("102", "sip:103@127.0.0.1");
  event(c_, HAL_EVENT_INCOMING_CALL);
  ASSERT_TRUE(journal_.wait_for("b0 make 102 from 103")) << journal_.text();
  settle();

  o0.set_state(0);
  a_.offer("echo", "sip:101@127.0.0.1");
  event(a_, HAL_EVENT_INCOMING_CALL);
  o0.offer("201", "sip:301@192.0.2.1");
  event(o0, HAL_EVENT_INCOMING_CALL);
  settle();
  EXPECT_FALSE(journal_.has("o0 make echo from 101")) << journal_.text();
  EXPECT_FALSE(journal_.has("o1 make echo from 101")) << journal_.text();
  EXPECT_FALSE(journal_.has("o1 make 201 from 301")) << "a call from the outer account went back out";

  // No free outer trunk: the caller is told the callee is busy.
  o0.set_state(6);
  o1.set_state(6);
  a_.set_state(4);
  a_.offer("201", "sip:101@127.0.0.1");
  event(a_, HAL_EVENT_INCOMING_CALL);
  ASSERT_TRUE(journal_.wait_for("a refuse 486 Busy Here")) << journal_.text();
  o0.set_state(0);
  o1.set_state(0);
  settle();
  routing_->stop();
  EXPECT_EQ(o0.obj_count(), 1) << "the routing kept a reference to o0";
  EXPECT_EQ(o1.obj_count(), 1) << "the routing kept a reference to o1";
}

// A REFER from the caller naming 103: the other party calls 103, the
// referrer's call ends, and the party is joined to 103 once it answers; its
// end then ends the party's.
TEST_F(CallRouting, ReferMovesTheOtherPartyTo103) {
  join_102();
  event(a_, HAL_EVENT_REFER, u"sip:103@127.0.0.1:5060");
  ASSERT_TRUE(journal_.wait_for("c make 103 from 102")) << journal_.text();
  ASSERT_TRUE(journal_.wait_for("a disconnect")) << journal_.text();
  EXPECT_TRUE(journal_.has("a unbind b1"));
  EXPECT_TRUE(journal_.has("b1 unbind a"));
  EXPECT_FALSE(journal_.has("b1 disconnect")) << "the party's call ended with the referrer's";
  event(c_, HAL_EVENT_RINGING);
  c_.set_state(6);
  event(c_, HAL_EVENT_CONNECTED);
  ASSERT_TRUE(journal_.wait_for("c bind b1")) << journal_.text();
  ASSERT_TRUE(journal_.wait_for("b1 bind c")) << journal_.text();
  EXPECT_EQ(journal_.count("a backring"), 1u) << "no ring-back to a connected party";
  event(b1_, HAL_EVENT_DTMF, u"7");
  ASSERT_TRUE(journal_.wait_for("c dtmf 7")) << journal_.text();
  c_.set_state(0);
  event(c_, HAL_EVENT_DISCONNECTED);
  ASSERT_TRUE(journal_.wait_for("b1 disconnect")) << journal_.text();
  settle();
  EXPECT_EQ(journal_.count("b1 unbind c"), 1u) << journal_.text();
}

// A REFER to a number that is no local account changes nothing.
TEST_F(CallRouting, ReferToAnUnknownNumberKeepsTheCall) {
  join_102();
  event(a_, HAL_EVENT_REFER, u"sip:999@127.0.0.1");
  event(a_, HAL_EVENT_DTMF, u"1");
  ASSERT_TRUE(journal_.wait_for("b1 dtmf 1")) << journal_.text();
  EXPECT_FALSE(journal_.has("a disconnect"));
  EXPECT_FALSE(journal_.has("a unbind b1"));
}

// The stop: every live call, joined or not, ends through its trunk and the
// wait ends as their ends come in.
TEST_F(CallRouting, EndCallsEndsEveryLiveCall) {
  join_102();
  c_.set_state(4);
  event(c_, HAL_EVENT_INCOMING_CALL);  // a call to a number the program does not route
  EXPECT_EQ(routing_->end_calls(std::chrono::milliseconds(5000)), 0u) << journal_.text();
  EXPECT_TRUE(journal_.has("c disconnect"));
  EXPECT_TRUE(journal_.has("a disconnect") || journal_.has("b1 disconnect")) << journal_.text();
  EXPECT_TRUE(journal_.has("a unbind b1"));
  EXPECT_TRUE(journal_.has("b1 unbind a"));
  EXPECT_TRUE(line_seen("routed-call end-all calls=3"));
}

}  // namespace
