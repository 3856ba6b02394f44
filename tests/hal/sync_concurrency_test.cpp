// Events and semaphores: who is released, and waits that time out.
#include "hal_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "hal_thread.h"

namespace {

// Upper bound for waits that should succeed: a lost wake-up shows as a failed expectation after
// five seconds, not as a hang.
constexpr uint32_t GUARD_MS = 5000;

uint32_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

template <typename Pred>
bool eventually(Pred pred) {
  // Each round sleeps about 1 ms, so the condition gets roughly GUARD_MS to come true. The call
  // after the loop covers a change during the last sleep.
  for (uint32_t waited = 0; waited < GUARD_MS; ++waited) {
    if (pred()) return true;
    hal_sleep(1);
  }
  return pred();
}

TEST(EventTest, ManualResetReleasesEveryWaiterAndStaysSet) {
  event_t event(event_t::MANUAL_RESET);
  EXPECT_TRUE(event.is_manual_reset());
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (event.wait(GUARD_MS)) ++released;
    });
  // Gives the waiters time to block. A slower thread still passes, because the manual-reset event
  // stays set until reset() is called.
  hal_sleep(5);
  event.set();
  for (std::thread& w : waiters) w.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE(event.wait(0));
  EXPECT_TRUE(event.is_set());
  event.reset();
  EXPECT_FALSE(event.wait(0));
}

TEST(EventTest, AutoResetReleasesOneWaiterPerSet) {
  event_t event(event_t::AUTO_RESET);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      if (event.wait(GUARD_MS)) ++released;
    });
  hal_sleep(5);
  event.set();
  ASSERT_TRUE(eventually([&] { return released.load() == 1; }));
  // Time for a second waiter, if one were wrongly released, to raise the count before it is
  // checked.
  hal_sleep(10);
  EXPECT_EQ(released.load(), 1) << "one set, one waiter";
  EXPECT_FALSE(event.is_set());
  event.set();
  for (std::thread& w : waiters) w.join();
  EXPECT_EQ(released.load(), 2);

  // A set with nobody waiting lets exactly the next wait through.
  event.set();
  EXPECT_TRUE(event.wait(0));
  EXPECT_FALSE(event.wait(0));
  event_t initially(event_t::AUTO_RESET, true);
  EXPECT_TRUE(initially.wait(0));
  EXPECT_FALSE(initially.wait(0));
}

TEST(EventTest, WaitTimesOutWhenNotSet) {
  event_t event;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.wait(5));
  // elapsed_ms drops fractions of a millisecond, so a 5 ms wait is checked against 4.
  EXPECT_GE(elapsed_ms(start), 4u);
  EXPECT_FALSE(event.wait(0));
}

TEST(SemaphoreTest, CountsUnitsUpToItsMaximum) {
  semaphore_t sem(0, 3);
  // A post is all or nothing: with 2 of 3 units present, two more would make 4, so the call fails
  // and the count stays 2. One more unit then fits and fills it.
  EXPECT_FALSE(sem.post(0));
  EXPECT_TRUE(sem.post(2));
  EXPECT_FALSE(sem.post(2)) << "would pass the maximum";
  EXPECT_EQ(sem.count(), 2u);
  EXPECT_TRUE(sem.post());
  EXPECT_FALSE(sem.post());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sem.wait(0)) << i;
  EXPECT_FALSE(sem.wait(0));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.wait(5));
  EXPECT_GE(elapsed_ms(start), 4u);

  // A start count above the maximum is cut to it: 10 becomes 4.
  semaphore_t clamped(10, 4);
  EXPECT_EQ(clamped.count(), 4u);
  semaphore_t unbounded;
  // Accepting the whole default maximum in one post shows that the count starts at zero; one unit
  // more is refused.
  EXPECT_TRUE(unbounded.post(semaphore_t::DEFAULT_MAXIMUM));
  EXPECT_FALSE(unbounded.post());
}

TEST(SemaphoreTest, EveryPostedUnitWakesExactlyOneWait) {
  semaphore_t sem;
  constexpr int CONSUMERS = 4;
  constexpr int UNITS = 2000;
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < CONSUMERS; ++i)
    consumers.emplace_back([&] {
      while (sem.wait(GUARD_MS)) {
        // Units 1 to 2000 keep the consumers looping. The last four bring the count to 2001
        // through 2004, and a consumer that takes one of them returns at once, so it cannot take
        // another's.
        if (++taken > UNITS) return;
      }
    });
  std::thread producer([&] {
    for (int i = 0; i < UNITS; ++i) sem.post();
  });
  producer.join();
  ASSERT_TRUE(eventually([&] { return taken.load() == UNITS; }));
  sem.post(CONSUMERS);  // one more unit each ends the consumers
  for (std::thread& c : consumers) c.join();
  EXPECT_EQ(taken.load(), UNITS + CONSUMERS);
  EXPECT_EQ(sem.count(), 0u);
}

// Waiters that gave up (time-out, a poll) leave no trace: a later post of
// several units still releases every thread blocked at that time, and a post
// with nobody waiting is kept for the next wait.
TEST(SemaphoreTest, SeveralUnitsReleaseEveryBlockedWaitAfterTimeOuts) {
  semaphore_t sem;
  EXPECT_FALSE(sem.wait(1));
  EXPECT_FALSE(sem.wait(0));
  constexpr int WAITERS = 3;
  std::atomic<int> started{0};
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < WAITERS; ++i)
    waiters.emplace_back([&] {
      // Counted before the wait, so a thread may not be blocked yet when the units are posted; its
      // unit then stays in the count until it arrives.
      ++started;
      if (sem.wait(GUARD_MS)) ++released;
    });
  ASSERT_TRUE(eventually([&] { return started.load() == WAITERS; }));
  EXPECT_TRUE(sem.post(WAITERS));
  for (std::thread& w : waiters) w.join();
  EXPECT_EQ(released.load(), WAITERS);
  EXPECT_EQ(sem.count(), 0u);

  EXPECT_TRUE(sem.post());
  EXPECT_TRUE(sem.wait(0));
}

}  // namespace
