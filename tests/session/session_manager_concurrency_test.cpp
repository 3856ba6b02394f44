// The manager under threads: a timer firing while another thread ends the
// same session, and a stop while a queue processor is inside a session.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <thread>

#include "hal_async.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "session_fixture.h"

namespace {

using namespace session_test;
using namespace std::chrono_literals;

// Ends the program with a failure instead of hanging when the work
// deadlocks (a deadlocked thread cannot be joined).
template <typename F>
bool FinishesWithin(std::chrono::seconds limit, F&& work) {
  auto done = std::async(std::launch::async, std::forward<F>(work));
  if (done.wait_for(limit) == std::future_status::ready) return true;
  std::fprintf(stderr, "deadlock: work did not finish within %lld s\n", static_cast<long long>(limit.count()));
  std::_Exit(1);
}

class SessionManagerConcurrencyTest : public LiveCountersTest {
 protected:
  void SetUp() override { hal::test_clock::enable(); }
  void TearDown() override {
    g_async_caller.drain();
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }
};

// Ends slowly: holds its destroy lock a moment before its timers go.
class slow_end_session_t : public counted_session_t {
 public:
  using counted_session_t::counted_session_t;
  void OnDestroySession() override {
    ending.store(true);
    std::this_thread::sleep_for(20ms);
    counted_session_t::OnDestroySession();
  }
  std::atomic<bool> ending{false};
};

class slow_end_manager_t : public test_manager_t {
 public:
  SIPSession* OnCreateClientSession(const sip_profile_t& profile, const char* call_id) override {
    return new slow_end_session_t(this, profile, call_id);
  }
};

TEST_F(SessionManagerConcurrencyTest, AutoDestructTimerAndAnotherDestroyDoNotWaitOnEachOther) {
  slow_end_manager_t manager;
  // A host thread is inside Destroy (destroy lock held, manager lock next)
  // when the session's auto-destruct timer comes due: the check must not
  // hold the manager lock into the session's Destroy.
  const bool finished = FinishesWithin(30s, [&] {
    for (int round = 0; round < 20; ++round) {
      const std::string call_id = "race-" + std::to_string(round);
      auto* session =
          static_cast<slow_end_session_t*>(manager.CreateClientSession(sip_profile_t(), call_id.c_str()));
      const uint32_t now = hal::timer_t::get_ticks();
      manager.StartSessionTimer(session, SIPSession::TIMER_AUTO_DESTRUCT, 0, true);
      std::thread destroyer([&] { session->Destroy(false); });
      while (!session->ending.load()) std::this_thread::yield();
      manager.CheckSessionTimers(now + 1);
      destroyer.join();
      EXPECT_FALSE(session->IsAlive());
      EXPECT_EQ(session->destroy_runs.load(), 1);
    }
  });
  ASSERT_TRUE(finished) << "timer check and Destroy deadlocked";
  EXPECT_EQ(manager.GetPurgatoryCount(), 20);
  EXPECT_EQ(manager.GetTimerCount(), 0);
}

// A session whose event handler takes the manager lock (it starts a timer)
// after the stop has begun.
class busy_session_t : public counted_session_t {
 public:
  using counted_session_t::counted_session_t;
  void OnSessionEvent(int, const SIPMessage&) override {
    entered.store(true);
    while (!release.load()) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // let Stop reach the queue
    SetExpiresTimer(5, true);
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
};

class busy_manager_t : public test_manager_t {
 public:
  busy_manager_t() : test_manager_t(nullptr, 1) {}
  SIPSession* OnCreateClientSession(const sip_profile_t& profile, const char* call_id) override {
    last = new busy_session_t(this, profile, call_id);
    return last;
  }
  busy_session_t* last = nullptr;
};

TEST_F(SessionManagerConcurrencyTest, StopWhileAProcessorIsBusyEndsAndFreesQueuedEvents) {
  auto manager = std::make_unique<busy_manager_t>();
  manager->CreateClientSession(sip_profile_t(), "busy-1");
  busy_session_t* session = manager->last;
  ASSERT_NE(session, nullptr);
  for (int i = 0; i < 50; ++i) session->EnqueueEvent(new SIPSessionEvent(session->GetId(), i, SIPMessage()));
  while (!session->entered.load()) std::this_thread::yield();

  const bool finished = FinishesWithin(20s, [&] {
    std::thread stopper([&] { manager->Stop(); });
    session->release.store(true);
    stopper.join();
  });
  ASSERT_TRUE(finished) << "stop deadlocked with its queue processor";
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_SESSION_EVENT), 0) << "events left in the queue are freed";
  manager.reset();
}

}  // namespace
