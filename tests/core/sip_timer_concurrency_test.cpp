// SIP timers across threads: the real timer thread, ticks advanced on one
// thread while others start, stop and destroy users, and a stop that meets a
// running tick.
#include "sip_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal_sync.h"
#include "hal_thread.h"
#include "hal_timer.h"
#include "live_counters.h"

namespace {

// Guards against a hang only.
constexpr uint32_t GUARD_MS = 20000;

std::atomic<bool> g_called_after_removal{false};

class counting_user_t : public sip_timer_user_t {
 public:
  explicit counting_user_t(sip_timer_manager_t* manager) : sip_timer_user_t(manager) {
    for (auto& f : fires_) f.store(0);
  }
  // A tick on another thread may be about to call us: leave the table while
  // this object is still whole.
  ~counting_user_t() override {
    remove_all_timers();
    removed_.store(true);
  }

  void sip_timer_elapsed(SIP_TIMER_TYPE type, uint32_t) override {
    if (removed_.load()) g_called_after_removal = true;
    fires_[static_cast<int>(type)].fetch_add(1);
    if (on_fire) on_fire(type);
  }

  int fires(SIP_TIMER_TYPE type) const { return fires_[static_cast<int>(type)].load(); }

  std::function<void(SIP_TIMER_TYPE)> on_fire;  // set before any timer starts

 private:
  std::atomic<int> fires_[14];
  std::atomic<bool> removed_{false};
};

class SipTimerConcurrencyTest : public LiveCountersTest {
 protected:
  void TearDown() override {
    if (hal::test_clock::enabled()) hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }
};

TEST_F(SipTimerConcurrencyTest, RealClockTickCallsUsersOnTheTimerThread) {
  ASSERT_FALSE(hal::test_clock::enabled());
  auto manager = std::make_unique<sip_timer_manager_t>();
  ASSERT_TRUE(manager->start(5));
  event_t fired;
  std::atomic<bool> on_timer_thread{false};
  auto user = std::make_unique<counting_user_t>(manager.get());
  user->on_fire = [&](SIP_TIMER_TYPE) {
    on_timer_thread = hal::timer_t::is_timer_thread() && get_thread_name() == "hal-timer";
    fired.set();
  };
  uint32_t start = hal::timer_t::get_ticks();
  user->start_timer(TIMER_A, 10);
  user->start_timer(TIMER_B, 600000);  // never due: still armed at destruction
  ASSERT_TRUE(fired.wait(GUARD_MS));
  EXPECT_GE(hal::timer_t::get_ticks() - start, 10u);
  EXPECT_TRUE(on_timer_thread.load());
  EXPECT_EQ(user->fires(TIMER_A), 1);
  // Destroyed while the 5 ms tick keeps running on the timer thread.
  user.reset();
  manager.reset();
  EXPECT_FALSE(g_called_after_removal.load());
}

// One thread advances the test clock tick by tick while workers make users,
// arm their timers and later destroy them with timers still armed.
TEST_F(SipTimerConcurrencyTest, UsersOnManyThreadsWhileTheClockTicks) {
  hal::test_clock::enable(0xFFFF0000u);
  auto manager = std::make_unique<sip_timer_manager_t>();
  ASSERT_TRUE(manager->start(100));

  constexpr int WORKERS = 4;
  constexpr int USERS = 150;
  std::vector<std::vector<std::unique_ptr<counting_user_t>>> users(WORKERS);
  std::atomic<bool> stop_advancing{false};
  std::thread advancer([&] {
    while (!stop_advancing.load()) hal::test_clock::advance(100);
  });

  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < USERS; ++i) {
        auto user = std::make_unique<counting_user_t>(manager.get());
        user->start_timer(TIMER_A, 100 + static_cast<uint32_t>((w * 131 + i * 17) % 900));
        user->start_timer(TIMER_B, 10000);
        if (i % 3 == 0) {
          user->start_life_span(300);
          user->stop_life_span();
        }
        users[w].push_back(std::move(user));
      }
    });
  for (auto& t : workers) t.join();
  stop_advancing = true;
  advancer.join();
  ASSERT_TRUE(hal::test_clock::advance(10000 + 200));

  for (int w = 0; w < WORKERS; ++w)
    for (int i = 0; i < USERS; ++i) {
      const counting_user_t& user = *users[w][i];
      ASSERT_EQ(user.fires(TIMER_A), 1) << w << "/" << i;
      ASSERT_EQ(user.fires(TIMER_B), 1) << w << "/" << i;
      ASSERT_LE(user.fires(LIFE_SPAN), 1) << w << "/" << i;
    }

  // Second round: re-arm short timers and destroy the users while ticking.
  stop_advancing = false;
  std::thread advancer2([&] {
    while (!stop_advancing.load()) hal::test_clock::advance(100);
  });
  workers.clear();
  for (int w = 0; w < WORKERS; ++w)
    workers.emplace_back([&, w] {
      for (auto& user : users[w]) {
        user->start_timer(TIMER_E, 0);
        user->start_timer(TIMER_F, 200);
      }
      for (auto& user : users[w]) user.reset();
    });
  for (auto& t : workers) t.join();
  stop_advancing = true;
  advancer2.join();

  EXPECT_EQ(manager->timer_count(), 0);
  EXPECT_FALSE(g_called_after_removal.load());
  manager.reset();
}

// stop waits for a tick that is running a callback on another thread, and a
// start from a third thread waits for the tick's lock; neither deadlocks.
TEST_F(SipTimerConcurrencyTest, StopAndStartWaitForARunningTick) {
  hal::test_clock::enable(0xFFFF0000u);
  auto manager = std::make_unique<sip_timer_manager_t>();
  ASSERT_TRUE(manager->start(100));
  event_t entered, release;
  counting_user_t blocking(manager.get());
  counting_user_t other(manager.get());
  blocking.on_fire = [&](SIP_TIMER_TYPE) {
    entered.set();
    release.wait(GUARD_MS);
  };
  blocking.start_timer(TIMER_H, 100);

  std::thread ticker([] { hal::test_clock::advance(100); });
  ASSERT_TRUE(entered.wait(GUARD_MS));
  std::atomic<bool> stopped{false}, started{false};
  std::thread stopper([&] {
    manager->stop();
    stopped = true;
  });
  std::thread starter([&] {
    other.start_timer(TIMER_I, 5000);
    started = true;
  });
  EXPECT_FALSE(stopped.load()) << "stop returned while the tick was still running";
  EXPECT_FALSE(started.load()) << "a timer started while the tick held the table";
  release.set();
  ticker.join();
  stopper.join();
  starter.join();

  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(manager->is_running());
  EXPECT_EQ(blocking.fires(TIMER_H), 1);
  sip_timer_info_t info{};
  EXPECT_TRUE(manager->find_timer(&other, TIMER_I, &info));
  other.remove_all_timers();
  blocking.remove_all_timers();
}

// While a tick holds the table in a callback, a user whose records are all
// gone is destroyed without waiting for it; one with a record left, even a
// disabled one, waits until the tick is done.
TEST_F(SipTimerConcurrencyTest, OnlyAUserWithRecordsWaitsForARunningTick) {
  hal::test_clock::enable(0xFFFF0000u);
  auto manager = std::make_unique<sip_timer_manager_t>();
  ASSERT_TRUE(manager->start(100));
  event_t entered, release, bare_gone;
  counting_user_t blocking(manager.get());
  auto bare = std::make_unique<counting_user_t>(manager.get());
  auto holding = std::make_unique<counting_user_t>(manager.get());
  bare->start_timer(TIMER_A, 5000);
  bare->remove_all_timers();
  holding->start_timer(TIMER_B, 5000);
  holding->stop_timer(TIMER_B);
  blocking.on_fire = [&](SIP_TIMER_TYPE) {
    entered.set();
    release.wait(GUARD_MS);
  };
  blocking.start_timer(TIMER_H, 100);

  std::thread ticker([] { hal::test_clock::advance(100); });
  ASSERT_TRUE(entered.wait(GUARD_MS));
  std::atomic<bool> holding_gone{false};
  std::thread bare_destroyer([&] {
    bare.reset();
    bare_gone.set();
  });
  std::thread holding_destroyer([&] {
    holding.reset();
    holding_gone = true;
  });
  EXPECT_TRUE(bare_gone.wait(GUARD_MS)) << "waited for the tick with no record left";
  EXPECT_FALSE(holding_gone.load()) << "destroyed while the tick held the table";
  release.set();
  ticker.join();
  bare_destroyer.join();
  holding_destroyer.join();
  EXPECT_TRUE(holding_gone.load());
  blocking.remove_all_timers();
}

// A user destroyed on another thread as soon as its timer fired, while the
// clock runs through a purge: the tick may be purging its record at that
// moment, and the destruction must not overlap the tick's last touch of it.
TEST_F(SipTimerConcurrencyTest, UserDestroyedRightAfterItsTimerFired) {
  hal::test_clock::enable(0xFFFF0000u);
  auto manager = std::make_unique<sip_timer_manager_t>();
  ASSERT_TRUE(manager->start(100));
  for (int round = 0; round < 100; ++round) {
    auto user = std::make_unique<counting_user_t>(manager.get());
    user->start_timer(TIMER_J, 0);
    std::thread ticker([] { hal::test_clock::advance(sip_timer_manager_t::PURGE_INTERVAL_MS + 100); });
    while (user->fires(TIMER_J) == 0) std::this_thread::yield();
    user.reset();
    ticker.join();
  }
  EXPECT_EQ(manager->timer_count(), 0);
  EXPECT_FALSE(g_called_after_removal.load());
}

}  // namespace
