// Platform timers across threads: the real timer thread, stops that wait for
// a running callback, and the test clock advanced while others arm and stop.
#include "hal_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hal_sync.h"
#include "hal_thread.h"

namespace {

// Short real waits only: these guard against a hang, they are not timing.
constexpr uint32_t GUARD_MS = 5000;

// Three periods of 5 ms run on the real timer thread, and the third callback stops its own timer.
// The start tick is read before arming, so the span until done is set covers 3 * 5 = 15 ms or
// more.
TEST(RealClockTimerTest, PeriodicTimerRunsOnTheTimerThreadUntilItStopsItself) {
  ASSERT_FALSE(hal::test_clock::enabled());
  struct handler_t : timer_event_handler_t {
    std::atomic<int> calls{0};
    std::atomic<bool> on_timer_thread{true};
    // A plain string is enough: it is written before done.set() and read only after done.wait()
    // returns, so the event orders the two accesses.
    std::string thread_name;
    event_t done;
    void timer_elapsed_event(hal::timer_t*, int id) override {
      if (!hal::timer_t::is_timer_thread()) on_timer_thread = false;
      if (++calls == 3) {
        thread_name = get_thread_name();
        EXPECT_TRUE(hal::timer_t::stop_timer(this, id)) << "stopping from inside does not wait for itself";
        done.set();
      }
    }
  } h;
  uint32_t start = hal::timer_t::get_ticks();
  ASSERT_TRUE(hal::timer_t::set_timer(&h, 4, 5, true));
  ASSERT_TRUE(h.done.wait(GUARD_MS));
  EXPECT_GE(hal::timer_t::get_ticks() - start, 15u);
  // Several 5 ms periods fit in this sleep, so a stop that did not take effect would show up as a
  // fourth call.
  hal_sleep(20);
  EXPECT_EQ(h.calls.load(), 3);
  EXPECT_TRUE(h.on_timer_thread.load());
  EXPECT_EQ(h.thread_name, "hal-timer");
}

// A handler whose callback blocks until released, to catch a stop in the act.
struct blocking_handler_t : timer_event_handler_t {
  event_t entered;
  event_t release;
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  void timer_elapsed_event(hal::timer_t*, int) override {
    ++calls;
    entered.set();
    release.wait(GUARD_MS);
    // Set last, so a true value means the callback has got past its wait.
    finished = true;
  }
};

TEST(RealClockTimerTest, StopTimerWaitsForTheRunningCallback) {
  blocking_handler_t h;
  hal::timer_t::set_timer(&h, 1, 1, true);
  ASSERT_TRUE(h.entered.wait(GUARD_MS));
  std::atomic<bool> stopped{false};
  // Sampled on the stopper thread right after stop_timer returns. Read after the join instead, it
  // would be true even if the stop had not waited.
  std::atomic<bool> finished_before_stop_returned{false};
  std::thread stopper([&] {
    hal::timer_t::stop_timer(&h, 1);
    finished_before_stop_returned = h.finished.load();
    stopped = true;
  });
  // Gives a stop that does not wait the time to return early. A stopper that starts late also
  // leaves stopped false, so a slow machine cannot fail the check.
  hal_sleep(20);
  EXPECT_FALSE(stopped.load());
  h.release.set();
  stopper.join();
  EXPECT_TRUE(finished_before_stop_returned.load());
  int calls = h.calls.load();
  hal_sleep(10);
  EXPECT_EQ(h.calls.load(), calls) << "no callback after stop_timer returned";
}

TEST(RealClockTimerTest, TestClockTakesOverArmedTimersAndHandsThemBack) {
  struct handler_t : timer_event_handler_t {
    std::atomic<int> calls{0};
    std::atomic<bool> on_test_thread{false};
    std::thread::id test_thread;
    event_t fired;
    void timer_elapsed_event(hal::timer_t*, int) override {
      on_test_thread = std::this_thread::get_id() == test_thread;
      ++calls;
      fired.set();
    }
  } h;
  h.test_thread = std::this_thread::get_id();
  // 60 s is far beyond GUARD_MS, so the timer can fire within the test only because the test clock
  // takes it over: 59000 + 1000 reaches the due time exactly.
  hal::timer_t::set_timer(&h, 1, 60000, false);
  hal::test_clock::enable();
  hal::test_clock::advance(59000);
  EXPECT_EQ(h.calls.load(), 0);
  hal::test_clock::advance(1000);
  EXPECT_EQ(h.calls.load(), 1);
  EXPECT_TRUE(h.on_test_thread.load()) << "due timers fire on the advancing thread";

  // Without the reset the wait below would return at once on the event left set by the first
  // firing.
  h.fired.reset();
  hal::timer_t::set_timer(&h, 2, 5, false);
  hal::test_clock::disable();
  ASSERT_TRUE(h.fired.wait(GUARD_MS)) << "the timer thread takes over the remaining 5 ms";
  EXPECT_EQ(h.calls.load(), 2);
  EXPECT_FALSE(h.on_test_thread.load());
}

class TestClockConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { hal::test_clock::enable(); }
  void TearDown() override { hal::test_clock::disable(); }
};

TEST_F(TestClockConcurrencyTest, StopFromAnotherThreadWaitsForACallbackOfTheAdvance) {
  blocking_handler_t h;
  hal::timer_t::set_timer(&h, 1, 10, false);
  // The callback blocks inside advance(), so the advance needs a thread of its own; run here it
  // would hold up the release below.
  std::thread advancer([] { hal::test_clock::advance(10); });
  ASSERT_TRUE(h.entered.wait(GUARD_MS));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_TRUE(hal::timer_t::stop_timer(&h, 1)) << "running counts as armed";
    EXPECT_TRUE(h.finished.load());
    stopped = true;
  });
  hal_sleep(20);
  EXPECT_FALSE(stopped.load());
  h.release.set();
  stopper.join();
  advancer.join();
}

TEST_F(TestClockConcurrencyTest, HandlersArmAndStopWhileTheClockAdvances) {
  struct counting_t : timer_event_handler_t {
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};
    void timer_elapsed_event(hal::timer_t*, int) override {
      ++calls;
      if (stopped) ++after_stop;
    }
  };
  constexpr int THREADS = 4;
  // Atomics can be neither copied nor moved, so the vector is built at its final size. The handler
  // addresses given to the timers stay put too.
  std::vector<counting_t> handlers(THREADS);
  std::atomic<bool> go{true};
  std::vector<std::thread> workers;
  for (int i = 0; i < THREADS; ++i) {
    workers.emplace_back([&, i] {
      counting_t& h = handlers[i];
      for (int round = 0; round < 300; ++round) {
        // Round 10 arms id 1 as periodic with period 1 + 10 % 7 = 4, then stops id 2, since 10 is
        // a multiple of 5.
        hal::timer_t::set_timer(&h, round % 3, 1 + round % 7, round % 2 == 0);
        if (round % 5 == 0) hal::timer_t::stop_timer(&h, (round + 1) % 3);
        (void)hal::timer_t::get_ticks();
        (void)hal_time_seconds();
      }
      // Must return before stopped is set: from then on, any callback of this handler counts as a
      // failure.
      hal::timer_t::stop_all_timers(&h);
      h.stopped = true;
    });
  }
  std::thread advancer([&] {
    while (go) hal::test_clock::advance(1);
  });
  for (std::thread& w : workers) w.join();
  // Well past the longest period of 7 ms, so a timer that outlived stop_all_timers would come due
  // and be counted.
  hal::test_clock::advance(100);
  go = false;
  advancer.join();
  for (counting_t& h : handlers) EXPECT_EQ(h.after_stop.load(), 0);
}

}  // namespace
