#include "critical_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hal_log.h"
#include "live_counters.h"
#include "support/log_support.h"

namespace {

class CriticalWatchTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    registered_at_start_ = Watch_GetRegisteredCount();
  }
  void TearDown() override {
    EXPECT_EQ(Watch_GetRegisteredCount(), registered_at_start_) << "locks left registered";
    LiveCountersTest::TearDown();
  }
  int64_t registered_at_start_ = 0;
};

// Runs body on another thread and waits for it.
template <typename Body>
void on_other_thread(Body body) {
  std::thread(body).join();
}

TEST_F(CriticalWatchTest, OwnerReentersAndOthersWaitUntilTheLastSignal) {
  critical_watch_t watch("sip-stack");
  EXPECT_STREQ(watch.name(), "sip-stack");
  EXPECT_EQ(watch.owner_label(), nullptr);

  watch.wait("bool SIPStack::OnReceived(sip_packet_t*)");
  watch.wait("void SIPStack::PushEvent(sip_stack_event_t*)");
  EXPECT_TRUE(watch.held_by_current_thread());
  EXPECT_EQ(watch.depth(), 2);
  EXPECT_STREQ(watch.owner_label(), "bool SIPStack::OnReceived(sip_packet_t*)");

  on_other_thread([&] {
    EXPECT_FALSE(watch.held_by_current_thread());
    EXPECT_STREQ(watch.owner_label(), "bool SIPStack::OnReceived(sip_packet_t*)");  // readable for diagnostics
    EXPECT_FALSE(watch.try_wait("other"));
  });
  watch.signal();
  EXPECT_EQ(watch.depth(), 1);
  on_other_thread([&] { EXPECT_FALSE(watch.try_wait("other")); });
  watch.signal();
  EXPECT_FALSE(watch.held_by_current_thread());
  EXPECT_EQ(watch.owner_label(), nullptr);

  on_other_thread([&] {
    ASSERT_TRUE(watch.try_wait("other"));
    EXPECT_STREQ(watch.owner_label(), "other");
    watch.signal();
  });
}

TEST_F(CriticalWatchTest, StraySignalFromAnotherThreadLeavesTheHoldAlone) {
  critical_watch_t watch("trans-que");
  watch.wait("owner");
  on_other_thread([&] { watch.signal(); });
  EXPECT_TRUE(watch.held_by_current_thread());
  EXPECT_EQ(watch.depth(), 1);
  on_other_thread([&] { EXPECT_FALSE(watch.try_wait("other")); });
  watch.signal();
  watch.signal();  // one too many on the owner's side is ignored as well
  on_other_thread([&] {
    ASSERT_TRUE(watch.try_wait("other"));
    watch.signal();
  });
}

TEST_F(CriticalWatchTest, ScopedGuardsKeepThreadsOutOfEachOther) {
  critical_watch_t watch("stage-que-lock");
  constexpr int kThreads = 8, kRounds = 2000;
  int counter = 0;  // guarded by watch only
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        critical_watch_t::scoped outer(watch, "outer");
        if (inside.fetch_add(1) != 0) overlapped = true;
        {
          critical_guard_t inner(watch, "inner");  // re-entered by the holder
          ++counter;
        }
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(watch.owner_label(), nullptr);
}

TEST_F(CriticalWatchTest, WorksAsTheLockOfAConditionWait) {
  critical_watch_t watch("event-queue");
  std::condition_variable_any ready;
  bool posted = false;
  std::thread consumer([&] {
    std::unique_lock<critical_watch_t> lock(watch);
    ready.wait(lock, [&] { return posted; });
    EXPECT_TRUE(watch.held_by_current_thread());
  });
  {
    critical_watch_t::scoped guard(watch, "post");
    posted = true;
  }
  ready.notify_all();
  consumer.join();
  EXPECT_FALSE(watch.held_by_current_thread());
}

TEST_F(CriticalWatchTest, RegistryCountsLiveWatchesOnly) {
  {
    std::vector<std::unique_ptr<critical_watch_t>> watches;
    for (int i = 0; i < 5; ++i) watches.push_back(std::make_unique<critical_watch_t>("sip-hdr-c"));
    EXPECT_EQ(Watch_GetRegisteredCount(), registered_at_start_ + 5);
    watches.resize(2);
    EXPECT_EQ(Watch_GetRegisteredCount(), registered_at_start_ + 2);
  }
  EXPECT_EQ(Watch_GetRegisteredCount(), registered_at_start_);

  // Made and dropped on many threads at once, as header objects are.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        critical_watch_t watch("sip-hdr-f");
        critical_watch_t::scoped guard(watch, "parse");
      }
    });
  for (auto& thread : threads) thread.join();
}

TEST_F(CriticalWatchTest, HolderMayDestroyItsOwnLock) {
  auto watch = std::make_unique<critical_watch_t>("sip-sess-destroy");
  watch->wait("void SIPSession::Destroy()");
  watch->wait("void SIPSession::Destroy()");
  watch.reset();
  EXPECT_EQ(Watch_GetRegisteredCount(), registered_at_start_);
}

using LogConcurrencyTest = LiveCountersTest;

TEST_F(LogConcurrencyTest, LinesOfManyThreadsNeverInterleave) {
  temp_folder_t folder;
  log_utf8_t log(folder.path().c_str(), "ua");
  constexpr int kThreads = 6, kLines = 300;
  const std::string filler(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.log(u"worker", u"thread %d line %d %S end", t, i, filler.c_str());
    });
  for (auto& thread : threads) thread.join();

  std::set<std::string> seen;
  const auto lines = read_lines(log.path());
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const auto& line : lines) {
    auto at = line.find("INF [worker] thread ");
    ASSERT_NE(at, std::string::npos) << line;
    std::string body = line.substr(at + 20);
    ASSERT_EQ(body.size() >= filler.size() + 4 ? body.substr(body.size() - filler.size() - 4) : "",
              filler + " end")
        << line;
    seen.insert(body);
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

}  // namespace
