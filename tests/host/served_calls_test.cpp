// The calls the host program serves itself: an echo call's loop is bound to
// the stream of the trunk that owns the call's audio (a call leg) and holds
// that trunk for as long as the loop lives, so a leg let go by its line
// before or during the loop is never used once freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "comm_base_trunk.h"
#include "host_served_calls.h"
#include "media_stream.h"

namespace {

bool wait_for(const std::function<bool()>& done, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

log_utf8_t& test_log() {
  static log_utf8_t* log = new log_utf8_t;
  return *log;
}

// A call leg's stream: counts what it is handed to send, and takes in what
// the test gives it as if it came from the network.
class probe_stream_t : public media_stream_t {
 public:
  probe_stream_t() : media_stream_t(test_log()) {}
  ~probe_stream_t() override { close(); }
  void deliver(const media_frame_t&) override { sent.fetch_add(1); }
  void receive() {
    static const uint8_t payload[160] = {};
    media_frame_t frame;
    frame.codec = MEDIA_CODEC_PCMU;
    frame.payload_type = 0;
    frame.samples = 160;
    frame.received = true;
    frame.data = payload;
    frame.length = sizeof payload;
    take_in(frame);
  }
  std::atomic<int> sent{0};
};

std::atomic<int> g_legs_freed{0};

// The leg: a trunk of its own whose stream lives as long as it does.
class probe_leg_t : public comm_base_trunk_t {
 public:
  probe_leg_t() : comm_base_trunk_t(nullptr, 1, 0, u"line-0") { set_current_audio_stream(&stream); }
  ~probe_leg_t() override {
    stream.close();
    g_legs_freed.fetch_add(1);
  }
  probe_stream_t stream;
};

// The line the host sees, owning at most one leg (one reference) as a SIP
// trunk does; the leg may be let go at the point of the loop's set-up the
// test picks.
class probe_line_t : public comm_base_trunk_t {
 public:
  enum drop_t { KEEP, DROP_AT_OPEN, DROP_AT_TERMINATOR };
  explicit probe_line_t(drop_t drop) : comm_base_trunk_t(nullptr, 7, 0, u"line"), drop_(drop) {}
  ~probe_line_t() override { drop_leg(); }

  HAL_RESULT get_dialed_number(char16_t* buffer, size_t size) override {
    const std::u16string number = u"echo";
    if (size <= number.size()) return HAL_ERR_NOT_PROVIDED;
    number.copy(buffer, number.size());
    buffer[number.size()] = 0;
    return HAL_OK;
  }
  HAL_RESULT ip_trunk_answer_call(bool) override { return HAL_OK; }
  comm_base_trunk_t* hold_audio_trunk() override {
    critical_guard_t hold(get_lock(), "probe_line_t::hold_audio_trunk");
    return leg_ != nullptr && leg_->obj_addref() ? leg_ : nullptr;
  }
  bool open_audio_stream() override {
    critical_guard_t hold(get_lock(), "probe_line_t::open_audio_stream");
    if (leg_ != nullptr) set_current_audio_stream(&leg_->stream);
    if (drop_ == DROP_AT_OPEN) drop_leg();
    return true;
  }
  void terminator_disconnect() override {
    if (drop_ == DROP_AT_TERMINATOR) drop_leg();
  }
  // The call ended: the leg's stream closed and the line's reference let
  // go, as the trunk does when it destroys its leg.
  void drop_leg() {
    critical_guard_t hold(get_lock(), "probe_line_t::drop_leg");
    if (leg_ == nullptr) return;
    set_current_audio_stream(nullptr);
    leg_->stream.close();
    probe_leg_t* leg = leg_;
    leg_ = nullptr;
    leg->release_reference();
  }
  // The line lets go of its reference but the stream stays open.
  void forget_leg() {
    critical_guard_t hold(get_lock(), "probe_line_t::forget_leg");
    probe_leg_t* leg = leg_;
    leg_ = nullptr;
    if (leg != nullptr) leg->release_reference();
  }
  probe_leg_t* leg() { return leg_; }

 private:
  const drop_t drop_;
  probe_leg_t* leg_ = new probe_leg_t;
};

class ServedCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { g_legs_freed = 0; }
};

// The line lets its leg go before the loop is bound (at the stream's
// opening, and between taking the stream and binding it): the loop works on
// the leg it holds, which lives until the call's end lets the loop go; under
// the address sanitizer no freed stream is touched.
TEST_F(ServedCallsTest, ALegLetGoBeforeTheBindIsNeverUsedOnceFreed) {
  for (const probe_line_t::drop_t drop : {probe_line_t::DROP_AT_OPEN, probe_line_t::DROP_AT_TERMINATOR}) {
    SCOPED_TRACE(drop == probe_line_t::DROP_AT_OPEN ? "at the opening" : "before the bind");
    g_legs_freed = 0;
    host_served_calls_t served({"echo"});
    auto* line = new probe_line_t(drop);
    served.on_trunk_event(line, HAL_EVENT_INCOMING_CALL);
    served.on_trunk_event(line, HAL_EVENT_CONNECTED);
    served.on_trunk_event(line, HAL_EVENT_DISCONNECTED);
    EXPECT_TRUE(wait_for([] { return g_legs_freed.load() == 1; })) << "the loop let go of the leg";
    served.stop();
    EXPECT_EQ(line->obj_count(), 1) << "every job gave its reference back";
    line->release_reference();
    EXPECT_EQ(g_legs_freed.load(), 1);
  }
}

// Once bound, what the caller sends comes back to it; the loop keeps the
// leg while its line lets go, and lets go itself when the call ends.
TEST_F(ServedCallsTest, TheLoopHoldsTheLegForItsLife) {
  host_served_calls_t served({"echo"});
  auto* line = new probe_line_t(probe_line_t::KEEP);
  probe_leg_t* leg = line->leg();
  served.on_trunk_event(line, HAL_EVENT_INCOMING_CALL);
  served.on_trunk_event(line, HAL_EVENT_CONNECTED);
  ASSERT_TRUE(wait_for([&] { return leg->stream.has_peer(); })) << "the loop is bound";
  EXPECT_EQ(leg->obj_count(), 2) << "the line's reference and the loop's";
  leg->stream.receive();
  EXPECT_EQ(leg->stream.sent.load(), 1) << "the caller's packet went back";

  line->forget_leg();
  EXPECT_EQ(g_legs_freed.load(), 0) << "the loop still holds the leg";
  leg->stream.receive();
  EXPECT_EQ(leg->stream.sent.load(), 2);

  served.on_trunk_event(line, HAL_EVENT_DISCONNECTED);
  EXPECT_TRUE(wait_for([] { return g_legs_freed.load() == 1; })) << "the call's end lets the leg go";
  served.stop();
  line->release_reference();
}

// A loop still running when the program stops lets go of its leg too.
TEST_F(ServedCallsTest, StoppingLetsGoOfARunningLoopsLeg) {
  auto served = std::make_unique<host_served_calls_t>(std::set<std::string>{"echo"});
  auto* line = new probe_line_t(probe_line_t::KEEP);
  probe_leg_t* leg = line->leg();
  served->on_trunk_event(line, HAL_EVENT_INCOMING_CALL);
  served->on_trunk_event(line, HAL_EVENT_CONNECTED);
  ASSERT_TRUE(wait_for([&] { return leg->stream.has_peer(); }));
  line->forget_leg();
  served->stop();
  EXPECT_EQ(g_legs_freed.load(), 1);
  served.reset();
  line->release_reference();
}

}  // namespace
