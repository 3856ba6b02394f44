// Platform timers under the test clock: everything fires on the test thread.
#include "hal_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hal_exception.h"

namespace {

// One callback as the handler saw it. The tick is read inside the callback, so it shows the clock
// at that firing and not at the end of the advance.
struct fired_t {
  int id;
  uint32_t tick;
  hal::timer_t* timer;
};

class recorder_t : public timer_event_handler_t {
 public:
  void timer_elapsed_event(hal::timer_t* timer, int id) override {
    // Recorded before on_fire runs, so a hook that looks at fired.size() already counts the
    // current call. The tests that act on the third or fourth firing rely on this.
    fired.push_back({id, hal::timer_t::get_ticks(), timer});
    if (on_fire) on_fire(timer, id);
  }

  std::vector<int> ids() const {
    std::vector<int> out;
    for (const fired_t& f : fired) out.push_back(f.id);
    return out;
  }

  std::vector<fired_t> fired;
  std::function<void(hal::timer_t*, int)> on_fire;
};

// Enabling in SetUp puts the clock back to its default start for each test, so the expected ticks
// do not depend on test order.
class TestClockTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { hal::test_clock::enable(); }
  void TearDown() override { hal::test_clock::disable(); }

  // Unsigned subtraction stays right across the wrap: tick 5 minus 0xFFFF0000 gives 65541. It
  // holds only while the clock runs from the default start, so a test that enables another start
  // compares raw ticks.
  static uint32_t since_start(uint32_t tick) { return tick - hal::test_clock::DEFAULT_START_TICKS; }
};

TEST_F(TestClockTimerTest, ClockStartsBeforeTheWrapAndDrivesTicksAndSeconds) {
  EXPECT_TRUE(hal::test_clock::enabled());
  EXPECT_EQ(hal::timer_t::get_ticks(), 0xFFFF0000u);
  EXPECT_EQ(hal_time_seconds(), hal::test_clock::DEFAULT_START_SECONDS);

  // The rows add up. 999 + 1 + 64536 = 65536 ms brings the tick to zero while the seconds stand at
  // 65, the whole part of 65.536. Another 5 + 995 ms makes 66536 ms, which is 66 s.
  struct {
    uint32_t advance;
    uint32_t ticks;
    int64_t seconds_since_start;
  } rows[] = {
      {999, 0xFFFF03E7u, 0}, {1, 0xFFFF03E8u, 1},    {64536, 0x00000000u, 65},
      {5, 0x00000005u, 65},  {995, 0x000003E8u, 66},
  };
  for (auto row : rows) {
    ASSERT_TRUE(hal::test_clock::advance(row.advance));
    EXPECT_EQ(hal::timer_t::get_ticks(), row.ticks) << row.advance;
    EXPECT_EQ(hal_time_seconds() - hal::test_clock::DEFAULT_START_SECONDS, row.seconds_since_start) << row.advance;
  }

  // Enabling a clock that is already on restarts it at the given tick and second.
  hal::test_clock::enable(7, 86400);
  EXPECT_EQ(hal::timer_t::get_ticks(), 7u);
  EXPECT_EQ(hal_time_seconds(), 86400);
}

TEST_F(TestClockTimerTest, OneShotFiresOnceAtItsDueTime) {
  recorder_t h;
  ASSERT_TRUE(hal::timer_t::set_timer(&h, 7, 100, false));
  hal::test_clock::advance(99);
  EXPECT_TRUE(h.fired.empty());
  hal::test_clock::advance(1);
  ASSERT_EQ(h.fired.size(), 1u);
  EXPECT_EQ(h.fired[0].id, 7);
  EXPECT_EQ(since_start(h.fired[0].tick), 100u);
  hal::test_clock::advance(10000);
  EXPECT_EQ(h.fired.size(), 1u);
  EXPECT_FALSE(hal::timer_t::stop_timer(&h, 7)) << "a fired one-shot is no longer armed";
}

TEST_F(TestClockTimerTest, PeriodicFiresForEveryPeriodOfOneAdvanceAtItsOwnDueTicks) {
  recorder_t h;
  hal::timer_t::set_timer(&h, 0, 30, true);
  // One advance of 100 holds three periods, at 30, 60 and 90. The 10 ms left over are not lost:
  // the next advance of 20 reaches the fourth due time at 120.
  hal::test_clock::advance(100);
  ASSERT_EQ(h.fired.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(since_start(h.fired[i].tick), 30u * (i + 1));
  EXPECT_EQ(since_start(hal::timer_t::get_ticks()), 100u);
  hal::test_clock::advance(20);
  ASSERT_EQ(h.fired.size(), 4u);
  EXPECT_EQ(since_start(h.fired[3].tick), 120u);
  EXPECT_TRUE(hal::timer_t::stop_timer(&h, 0));
  hal::test_clock::advance(1000);
  EXPECT_EQ(h.fired.size(), 4u);
}

TEST_F(TestClockTimerTest, TimersCrossTheTickWrapWithoutLosingTime) {
  // Starts 0x100 ms before the wrap, so the due tick of timer 1 is numerically smaller than the
  // current tick. A plain comparison of the two would take it as overdue and fire it at once.
  hal::test_clock::enable(0xFFFFFF00u);
  recorder_t h;
  hal::timer_t::set_timer(&h, 1, 0x200, false);  // due at tick 0x100, past the wrap
  hal::timer_t::set_timer(&h, 2, 100, true);
  hal::test_clock::advance(0x100);
  std::vector<int> early = h.ids();
  EXPECT_EQ(std::count(early.begin(), early.end(), 1), 0);
  // Completes 512 ms in two steps. The periodic timer is due at 100, 200, 300, 400 and 500, hence
  // five firings, and the third falls on 300 - 256 = 44, or 0x2C.
  hal::test_clock::advance(0x100);
  std::vector<uint32_t> periodic;
  uint32_t one_shot_tick = 0;
  for (const fired_t& f : h.fired) {
    if (f.id == 2) periodic.push_back(f.tick);
    if (f.id == 1) one_shot_tick = f.tick;
  }
  EXPECT_EQ(one_shot_tick, 0x100u);
  ASSERT_EQ(periodic.size(), 5u);
  EXPECT_EQ(periodic[0], 0xFFFFFF64u);
  EXPECT_EQ(periodic[2], 0x0000002Cu) << "the third period ends after the wrap";
  for (size_t i = 1; i < periodic.size(); ++i) EXPECT_EQ(periodic[i] - periodic[i - 1], 100u);
  hal::timer_t::stop_timer(&h, 2);
}

TEST_F(TestClockTimerTest, CallbackMayStopItselfAndOtherTimers) {
  recorder_t h;
  recorder_t other;
  hal::timer_t::set_timer(&other, 9, 35, false);  // due after the third tick of timer 1
  // The third firing comes at 30 and the other timer is due at 35, both within the same advance of
  // 1000. The stops must therefore take effect on timers this advance has still to reach.
  h.on_fire = [&](hal::timer_t*, int id) {
    if (id == 1 && h.fired.size() == 3) {
      EXPECT_TRUE(hal::timer_t::stop_timer(&h, 1));
      EXPECT_TRUE(hal::timer_t::stop_timer(&other, 9));
    }
  };
  hal::timer_t::set_timer(&h, 1, 10, true);
  hal::test_clock::advance(1000);
  EXPECT_EQ(h.fired.size(), 3u);
  EXPECT_TRUE(other.fired.empty());
}

TEST_F(TestClockTimerTest, RestartReArmsFromNow) {
  recorder_t h;
  hal::timer_t::set_timer(&h, 3, 100, false);
  hal::test_clock::advance(60);
  // Re-armed at 60, so the due time moves from 100 to 160. The next advance ends at 120, past the
  // old time and short of the new one.
  hal::timer_t::set_timer(&h, 3, 100, false);
  hal::test_clock::advance(60);
  EXPECT_TRUE(h.fired.empty()) << "the first arming would have fired at 100";
  hal::test_clock::advance(40);
  ASSERT_EQ(h.fired.size(), 1u);
  EXPECT_EQ(since_start(h.fired[0].tick), 160u);

  // A periodic timer re-armed with a new period keeps only the new one.
  h.fired.clear();
  // The clock stands at 160 here, so period 10 fires at 170 and 180. Re-arming at 185 with period
  // 50 gives 235 and 285, and 285 is the last tick of the advance, which still counts.
  hal::timer_t::set_timer(&h, 4, 10, true);
  hal::test_clock::advance(25);
  hal::timer_t::set_timer(&h, 4, 50, true);
  hal::test_clock::advance(100);
  std::vector<uint32_t> ticks;
  for (const fired_t& f : h.fired) ticks.push_back(since_start(f.tick));
  EXPECT_EQ(ticks, (std::vector<uint32_t>{170, 180, 235, 285}));
  hal::timer_t::stop_timer(&h, 4);
}

TEST_F(TestClockTimerTest, OneShotReArmedByItsCallbackRunsOnWithinOneAdvance) {
  recorder_t h;
  h.on_fire = [&](hal::timer_t*, int id) {
    // Firings one to three arm the timer again and the fourth does not, giving 25, 50, 75 and 100.
    // The new due time counts from the firing, not from the end of the advance.
    if (h.fired.size() < 4) hal::timer_t::set_timer(&h, id, 25, false);
  };
  hal::timer_t::set_timer(&h, 5, 25, false);
  hal::test_clock::advance(1000);
  ASSERT_EQ(h.fired.size(), 4u);
  EXPECT_EQ(since_start(h.fired[3].tick), 100u);
}

TEST_F(TestClockTimerTest, ManyTimersFireInDueOrderAndTiesInArmingOrder) {
  recorder_t h;
  std::vector<std::pair<uint32_t, int>> expected;  // (due, id)
  for (int id = 0; id < 60; ++id) {
    // Ids 23 apart share a period: 0, 23 and 46 all get 1, while id 1 gets 14 * 5 + 1 = 71. The
    // longest is 22 * 5 + 1 = 111, so an advance of 500 covers them all.
    uint32_t period = static_cast<uint32_t>((id * 37) % 23) * 5 + 1;  // several ids share a period
    hal::timer_t::set_timer(&h, id, period, false);
    expected.push_back({period, id});
  }
  // The pairs were added in arming order, so a stable sort on the due time alone keeps that order
  // among ties.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  hal::test_clock::advance(500);
  ASSERT_EQ(h.fired.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(h.fired[i].id, expected[i].second) << i;
    EXPECT_EQ(since_start(h.fired[i].tick), expected[i].first) << i;
  }
}

TEST_F(TestClockTimerTest, TimerArmedByACallbackFiresInTheSameAdvanceInItsPlace) {
  recorder_t h;
  h.on_fire = [&](hal::timer_t*, int id) {
    // Armed from the callback at 10, timer 3 is due between timer 2 at 12 and timer 4 at 16.
    // Firing from a list fixed at the start of the advance would miss it or put it last.
    if (id == 1) hal::timer_t::set_timer(&h, 3, 5, false);  // due at 15
  };
  hal::timer_t::set_timer(&h, 1, 10, false);
  hal::timer_t::set_timer(&h, 2, 12, false);
  hal::timer_t::set_timer(&h, 4, 16, false);
  hal::test_clock::advance(20);
  EXPECT_EQ(h.ids(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(since_start(h.fired[2].tick), 15u);
}

TEST_F(TestClockTimerTest, OneHandlerRunsSeveralNumberedTimers) {
  recorder_t h;
  hal::timer_t::set_timer(&h, 1, 10, true);
  hal::timer_t::set_timer(&h, 2, 10, true);
  hal::test_clock::advance(10);
  EXPECT_EQ(h.ids(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(hal::timer_t::stop_timer(&h, 1));
  EXPECT_FALSE(hal::timer_t::stop_timer(&h, 1));
  EXPECT_FALSE(hal::timer_t::stop_timer(&h, 77)) << "never armed";
  hal::test_clock::advance(10);
  EXPECT_EQ(h.ids(), (std::vector<int>{1, 2, 2}));
  hal::timer_t::stop_all_timers(&h);
  hal::test_clock::advance(100);
  EXPECT_EQ(h.fired.size(), 3u);
}

TEST_F(TestClockTimerTest, ZeroPeriods) {
  recorder_t h;
  hal::timer_t::set_timer(&h, 1, 0, false);
  // An advance of 0 leaves the clock where it is but still runs a pass over the due timers.
  hal::test_clock::advance(0);
  EXPECT_EQ(h.fired.size(), 1u) << "a one-shot of 0 fires at the next pass";
  h.fired.clear();
  hal::timer_t::set_timer(&h, 2, 0, true);
  // Five firings for 5 ms: the timer must move on by a millisecond after each one, or the advance
  // would never get past the first tick.
  hal::test_clock::advance(5);
  EXPECT_EQ(h.fired.size(), 5u) << "a periodic timer of 0 runs every millisecond";
  hal::timer_t::stop_timer(&h, 2);
}

TEST_F(TestClockTimerTest, DedicatedTimerObjectStartsStopsAndTellsWhetherItRuns) {
  recorder_t h;
  EXPECT_EQ(hal::timer_t::create_timer("none", 2, nullptr), nullptr);
  hal::timer_t* t = hal::timer_t::create_timer("sip-timer", 2, &h);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name(), "sip-timer");
  EXPECT_FALSE(t->is_running());

  ASSERT_TRUE(t->start(100));
  EXPECT_TRUE(t->is_running());
  // Handler and number do not identify a timer alone: the dedicated object and the shared timer
  // both count to 200 with period 100, which makes 2 + 2 firings, all with id 2.
  hal::timer_t::set_timer(&h, 2, 100, true);  // same handler and number, separate timer
  hal::test_clock::advance(200);
  ASSERT_EQ(h.fired.size(), 4u);
  int dedicated = 0;
  for (const fired_t& f : h.fired) {
    EXPECT_EQ(f.id, 2);
    if (f.timer == t) ++dedicated;
  }
  EXPECT_EQ(dedicated, 2);
  // The first two firings both happen at 100 and come from different timers, so one of them is not
  // t.
  hal::timer_t* shared = h.fired[0].timer == t ? h.fired[1].timer : h.fired[0].timer;
  EXPECT_FALSE(shared->start(10)) << "the shared platform timer is not started by hand";

  t->stop();
  EXPECT_FALSE(t->is_running());
  // Only the shared timer is still armed, so the count goes from 4 to 5.
  hal::test_clock::advance(100);
  EXPECT_EQ(h.fired.size(), 5u);
  hal::timer_t::stop_timer(&h, 2);

  ASSERT_TRUE(t->start(50, false));
  hal::test_clock::advance(50);
  EXPECT_FALSE(t->is_running()) << "a fired one-shot";
  EXPECT_EQ(h.fired.size(), 6u);
  // Deleted while armed. Deleting has to disarm it as well, or a seventh firing would follow.
  t->start(50, false);
  hal::timer_t::delete_timer(t);
  hal::test_clock::advance(100);
  EXPECT_EQ(h.fired.size(), 6u);
  hal::timer_t::delete_timer(nullptr);
}

TEST_F(TestClockTimerTest, DestroyedHandlerIsNeverCalled) {
  recorder_t survivor;
  hal::timer_t::set_timer(&survivor, 1, 50, false);
  {
    // The shared timer of this handler is never stopped by hand, so the end of the block must
    // disarm it. The dedicated timer is deleted first, while its handler still exists.
    recorder_t gone;
    hal::timer_t::set_timer(&gone, 1, 10, true);
    hal::timer_t* t = hal::timer_t::create_timer("gone", 0, &gone);
    t->start(10);
    hal::test_clock::advance(10);
    EXPECT_EQ(gone.fired.size(), 2u);
    hal::timer_t::delete_timer(t);
  }
  hal::test_clock::advance(100);
  EXPECT_EQ(survivor.fired.size(), 1u);

  // A handler that deletes itself from its own callback.
  struct self_deleting_t : timer_event_handler_t {
    // The counter lives outside the object, because the test reads it after the handler has
    // deleted itself.
    int* calls;
    void timer_elapsed_event(hal::timer_t*, int) override {
      ++*calls;
      delete this;
    }
  };
  int calls = 0;
  auto* h = new self_deleting_t;
  h->calls = &calls;
  hal::timer_t::set_timer(h, 1, 10, true);
  hal::timer_t::set_timer(h, 2, 10, true);
  // Both timers are due at 10. The first callback destroys the handler, so the second must be
  // dropped although it is due at the same tick; otherwise it would run on freed memory.
  hal::test_clock::advance(100);
  EXPECT_EQ(calls, 1);
}

// The sink is a plain function and cannot capture, so it finds the vector of the running test
// through this pointer.
std::vector<std::string>* g_report_lines = nullptr;
void capture_report(const char* line) { g_report_lines->push_back(line); }

TEST_F(TestClockTimerTest, ExceptionFromACallbackIsReportedAndTimersGoOn) {
  std::vector<std::string> lines;
  g_report_lines = &lines;
  Exception::set_report_sink(capture_report);
  // The count runs on across tests, so only the difference is compared.
  uint64_t reports = Exception::notify_count();

  recorder_t h;
  h.on_fire = [](hal::timer_t*, int id) {
    if (id == 1) throw Exception("timer failure");
  };
  hal::timer_t::set_timer(&h, 1, 10, true);
  hal::timer_t::set_timer(&h, 2, 15, false);
  // Timer 1 throws at 10 and again at 20, with timer 2 at 15 in between. An exception thus neither
  // ends the advance nor disarms the periodic timer that caused it.
  hal::test_clock::advance(20);
  hal::timer_t::stop_timer(&h, 1);
  // Taken out before lines goes out of scope, since the sink writes through a pointer to it.
  Exception::set_report_sink(nullptr);

  EXPECT_EQ(h.ids(), (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(Exception::notify_count() - reports, 2u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("timer failure"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("hal_timer.cpp"), std::string::npos) << lines[0];
}

TEST_F(TestClockTimerTest, AdvanceRefusesWhenOffOrFromInsideACallback) {
  recorder_t h;
  // Starts true, so the check below also fails if the callback never runs.
  bool nested = true;
  h.on_fire = [&](hal::timer_t*, int) {
    nested = hal::test_clock::advance(1000);
    EXPECT_TRUE(hal::timer_t::is_timer_thread()) << "callbacks of an advance run on the advancing thread";
  };
  hal::timer_t::set_timer(&h, 1, 10, false);
  EXPECT_FALSE(hal::timer_t::is_timer_thread());
  // The nested advance of 1000 is refused and leaves no trace: the clock ends at 10, not at 1010.
  hal::test_clock::advance(10);
  EXPECT_FALSE(nested);
  EXPECT_EQ(since_start(hal::timer_t::get_ticks()), 10u);

  EXPECT_FALSE(hal::timer_t::set_timer(nullptr, 1, 10, false));

  hal::test_clock::disable();
  EXPECT_FALSE(hal::test_clock::enabled());
  EXPECT_FALSE(hal::test_clock::advance(10));
  hal::test_clock::enable();
}

}  // namespace
