// Deferred calls: posting order, cancel, drain and stop, on g_async_caller and
// on managers of the test's own.
#include "hal_async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hal_exception.h"
#include "hal_sync.h"
#include "hal_thread.h"

namespace {

constexpr uint32_t GUARD_MS = 5000;

struct call_record_t {
  uint16_t code;
  uintptr_t param;
  void* data;
  std::thread::id thread;
};

class recording_target_t : public async_call_target_t {
 public:
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override {
    int now_running = ++in_flight_;
    if (now_running > 1) overlapped_ = true;
    {
      std::scoped_lock lock(mutex_);
      calls_.push_back({code, param, data, std::this_thread::get_id()});
    }
    if (on_call) on_call(code, param, data);
    --in_flight_;
  }

  std::vector<call_record_t> calls() const {
    std::scoped_lock lock(mutex_);
    return calls_;
  }
  bool overlapped() const { return overlapped_; }

  std::function<void(uint16_t, uintptr_t, void*)> on_call;

 private:
  mutable std::mutex mutex_;
  std::vector<call_record_t> calls_;
  std::atomic<int> in_flight_{0};
  std::atomic<bool> overlapped_{false};
};

// Holds the manager's thread inside a call until released.
class gate_target_t : public async_call_target_t {
 public:
  void async_handle_call(uint16_t, uintptr_t, void*) override {
    entered.set();
    release.wait(GUARD_MS);
    finished = true;
  }
  event_t entered;
  event_t release;
  std::atomic<bool> finished{false};
};

TEST(AsyncCallTest, CallsRunOnOneThreadInPostingOrderWithTheirValues) {
  recording_target_t target;
  int marker = 0;
  const uintptr_t wide_param = static_cast<uintptr_t>(0x123456789ABCDEF0ull);
  for (uint16_t i = 0; i < 1000; ++i) ASSERT_TRUE(g_async_caller.call(&target, i, i * 3u));
  ASSERT_TRUE(g_async_caller.call(&target, 0xFFFF, wide_param, &marker));
  g_async_caller.drain();
  EXPECT_EQ(g_async_caller.queued(), 0u);

  std::vector<call_record_t> calls = target.calls();
  ASSERT_EQ(calls.size(), 1001u);
  for (uint16_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(calls[i].code, i);
    EXPECT_EQ(calls[i].param, i * 3u);
    EXPECT_EQ(calls[i].data, nullptr);
    EXPECT_EQ(calls[i].thread, calls[0].thread);
  }
  EXPECT_EQ(calls[1000].code, 0xFFFF);
  EXPECT_EQ(calls[1000].param, wide_param) << "param is pointer-wide";
  EXPECT_EQ(calls[1000].data, &marker);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  EXPECT_FALSE(g_async_caller.is_caller_thread());
  EXPECT_FALSE(g_async_caller.call(nullptr, 1));
}

TEST(AsyncCallTest, PostsFromSeveralThreadsKeepEachThreadsOrderAndNeverOverlap) {
  recording_target_t a;
  recording_target_t b;
  constexpr int PRODUCERS = 4;
  constexpr int PER_PRODUCER = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < PER_PRODUCER; ++i)
        g_async_caller.call(i % 2 ? &a : &b, static_cast<uint16_t>(p), static_cast<uintptr_t>(i));
    });
  }
  for (std::thread& t : producers) t.join();
  g_async_caller.drain();

  std::vector<call_record_t> all = a.calls();
  std::vector<call_record_t> from_b = b.calls();
  all.insert(all.end(), from_b.begin(), from_b.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(PRODUCERS * PER_PRODUCER));
  for (recording_target_t* t : {&a, &b}) {
    std::vector<int> last(PRODUCERS, -1);
    for (const call_record_t& c : t->calls()) {
      EXPECT_GT(static_cast<int>(c.param), last[c.code]) << "producer " << c.code;
      last[c.code] = static_cast<int>(c.param);
    }
  }
  EXPECT_FALSE(a.overlapped() || b.overlapped());
}

TEST(AsyncCallTest, CancelDropsQueuedCallsOfThatTargetOnly) {
  gate_target_t gate;
  recording_target_t victim;
  recording_target_t bystander;
  g_async_caller.call(&gate, 0);
  ASSERT_TRUE(gate.entered.wait(GUARD_MS));
  for (int i = 0; i < 10; ++i) {
    g_async_caller.call(&victim, 1);
    g_async_caller.call(&bystander, 2);
  }
  EXPECT_EQ(g_async_caller.cancel(&victim), 10u);
  EXPECT_EQ(g_async_caller.cancel(&victim), 0u);
  gate.release.set();
  g_async_caller.drain();
  EXPECT_TRUE(victim.calls().empty());
  EXPECT_EQ(bystander.calls().size(), 10u);
}

TEST(AsyncCallTest, CancelWaitsForTheTargetsRunningCall) {
  gate_target_t gate;
  g_async_caller.call(&gate, 0);
  ASSERT_TRUE(gate.entered.wait(GUARD_MS));
  std::atomic<bool> returned{false};
  std::atomic<bool> finished_first{false};
  std::thread canceller([&] {
    g_async_caller.cancel(&gate);
    finished_first = gate.finished.load();
    returned = true;
  });
  hal_sleep(20);
  EXPECT_FALSE(returned.load());
  gate.release.set();
  canceller.join();
  EXPECT_TRUE(finished_first.load());
}

TEST(AsyncCallTest, CancelDropsCallsThatTheRunningHandlerPostsForItself) {
  recording_target_t target;
  event_t entered;
  event_t release;
  target.on_call = [&](uint16_t code, uintptr_t, void*) {
    if (code != 0) return;
    entered.set();
    release.wait(GUARD_MS);
    for (int i = 0; i < 5; ++i) g_async_caller.call(&target, 1);
  };
  g_async_caller.call(&target, 0);
  ASSERT_TRUE(entered.wait(GUARD_MS));
  std::thread releaser([&] {
    hal_sleep(10);
    release.set();
  });
  g_async_caller.cancel(&target);
  releaser.join();
  g_async_caller.drain();
  EXPECT_EQ(target.calls().size(), 1u);
}

TEST(AsyncCallTest, HandlersMayCancelDrainAndDestroyTargetsOnTheCallerThread) {
  recording_target_t other;
  struct self_cancelling_t : async_call_target_t {
    recording_target_t* other = nullptr;
    size_t dropped_self = 0;
    size_t dropped_other = 0;
    std::atomic<bool> on_caller_thread{false};
    void async_handle_call(uint16_t, uintptr_t, void*) override {
      on_caller_thread = g_async_caller.is_caller_thread();
      g_async_caller.drain();  // returns at once here
      dropped_self = g_async_caller.cancel(this);
      dropped_other = g_async_caller.cancel(other);
    }
  } canceller;
  canceller.other = &other;
  gate_target_t gate;
  g_async_caller.call(&gate, 0);
  ASSERT_TRUE(gate.entered.wait(GUARD_MS));
  g_async_caller.call(&canceller, 0);
  g_async_caller.call(&canceller, 1);
  g_async_caller.call(&other, 0);
  g_async_caller.call(&other, 1);
  gate.release.set();
  g_async_caller.drain();
  EXPECT_TRUE(canceller.on_caller_thread.load());
  EXPECT_EQ(canceller.dropped_self, 1u);
  EXPECT_EQ(canceller.dropped_other, 2u);
  EXPECT_TRUE(other.calls().empty());

  // A target that deletes itself from its own call loses its later calls.
  struct self_deleting_t : async_call_target_t {
    std::atomic<int>* calls = nullptr;
    void async_handle_call(uint16_t, uintptr_t, void*) override {
      ++*calls;
      delete this;
    }
  };
  std::atomic<int> calls{0};
  auto* doomed = new self_deleting_t;
  doomed->calls = &calls;
  // All three are queued behind a closed gate before the first runs.
  gate_target_t second_gate;
  g_async_caller.call(&second_gate, 0);
  ASSERT_TRUE(second_gate.entered.wait(GUARD_MS));
  for (int i = 0; i < 3; ++i) g_async_caller.call(doomed, 0);
  second_gate.release.set();
  g_async_caller.drain();
  EXPECT_EQ(calls.load(), 1);
}

TEST(AsyncCallTest, DestroyedTargetLosesItsQueuedCalls) {
  gate_target_t gate;
  gate.release.set();  // the gate only marks a point in the queue now
  event_t blocked;
  event_t unblock;
  recording_target_t blocker;
  blocker.on_call = [&](uint16_t, uintptr_t, void*) {
    blocked.set();
    unblock.wait(GUARD_MS);
  };
  g_async_caller.call(&blocker, 0);
  ASSERT_TRUE(blocked.wait(GUARD_MS));
  auto* doomed = new recording_target_t;
  std::atomic<int> doomed_calls{0};
  doomed->on_call = [&](uint16_t, uintptr_t, void*) { ++doomed_calls; };
  for (int i = 0; i < 3; ++i) g_async_caller.call(doomed, 0);
  g_async_caller.call(&gate, 0);
  delete doomed;
  unblock.set();
  g_async_caller.drain();
  EXPECT_EQ(doomed_calls.load(), 0);
  EXPECT_TRUE(gate.finished.load());
}

TEST(AsyncCallTest, DrainWaitsForQueuedAndRunningCalls) {
  recording_target_t target;
  std::atomic<int> done{0};
  target.on_call = [&](uint16_t, uintptr_t, void*) {
    hal_sleep(1);
    ++done;
  };
  for (int i = 0; i < 20; ++i) g_async_caller.call(&target, 0);
  g_async_caller.drain();
  EXPECT_EQ(done.load(), 20);
}

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void capture_line(const char* line) {
  std::scoped_lock lock(g_lines_mutex);
  g_lines.push_back(line);
}

TEST(AsyncCallTest, ExceptionFromAHandlerIsReportedAndTheThreadGoesOn) {
  Exception::set_report_sink(capture_line);
  uint64_t reports = Exception::notify_count();
  recording_target_t target;
  target.on_call = [](uint16_t code, uintptr_t, void*) {
    if (code == 1) throw Exception("deferred failure");
    if (code == 2) throw 42;
  };
  g_async_caller.call(&target, 1);
  g_async_caller.call(&target, 2);
  g_async_caller.call(&target, 3);
  g_async_caller.drain();
  Exception::set_report_sink(nullptr);
  EXPECT_EQ(target.calls().size(), 3u);
  EXPECT_EQ(Exception::notify_count() - reports, 2u);
  std::scoped_lock lock(g_lines_mutex);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_NE(g_lines[0].find("deferred failure"), std::string::npos) << g_lines[0];
  g_lines.clear();
}

TEST(AsyncCallManagerTest, StopRunsWhatIsQueuedThenRefusesUntilStartedAgain) {
  async_call_manager_t manager("test-async");
  recording_target_t target;
  std::string name;
  target.on_call = [&](uint16_t code, uintptr_t, void*) {
    if (code == 0) name = get_thread_name();
  };
  gate_target_t gate;
  ASSERT_TRUE(manager.call(&gate, 0)) << "the first call starts the thread";
  ASSERT_TRUE(gate.entered.wait(GUARD_MS));
  for (int i = 0; i < 5; ++i) manager.call(&target, static_cast<uint16_t>(i));
  std::thread releaser([&] {
    hal_sleep(10);
    gate.release.set();
  });
  manager.stop();
  releaser.join();
  EXPECT_EQ(target.calls().size(), 5u) << "queued calls run before the thread ends";
  EXPECT_EQ(name, "test-async");
  EXPECT_FALSE(manager.call(&target, 9));
  manager.stop();

  ASSERT_TRUE(manager.start());
  EXPECT_TRUE(manager.start());
  EXPECT_TRUE(manager.call(&target, 6));
  manager.drain();
  EXPECT_EQ(target.calls().size(), 6u);
  manager.cancel(&target);
}

TEST(AsyncCallManagerTest, StopBeforeTheFirstCallPreventsTheLazyStart) {
  async_call_manager_t manager("never-started");
  recording_target_t target;
  manager.stop();
  EXPECT_FALSE(manager.call(&target, 1));
  ASSERT_TRUE(manager.start());
  EXPECT_TRUE(manager.call(&target, 2));
  manager.drain();
  ASSERT_EQ(target.calls().size(), 1u);
  EXPECT_EQ(target.calls()[0].code, 2);
}

TEST(AsyncCallManagerTest, StopFromAHandlerDoesNotDeadlock) {
  auto manager = std::make_unique<async_call_manager_t>("self-stop");
  recording_target_t target;
  std::atomic<bool> restart_refused{false};
  target.on_call = [&](uint16_t code, uintptr_t, void*) {
    if (code == 0) {
      manager->stop();
      restart_refused = !manager->start();
    }
  };
  gate_target_t gate;
  manager->call(&gate, 0);
  ASSERT_TRUE(gate.entered.wait(GUARD_MS));
  manager->call(&target, 0);
  manager->call(&target, 1);  // queued behind the stop: still runs
  gate.release.set();
  manager->drain();
  EXPECT_EQ(target.calls().size(), 2u);
  EXPECT_TRUE(restart_refused.load());
  EXPECT_FALSE(manager->call(&target, 2));
  manager.reset();
}

}  // namespace
