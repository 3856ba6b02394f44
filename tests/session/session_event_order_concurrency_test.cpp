// Session events under four queue processors: each session's events run one
// at a time and in the order they were posted, while the sessions share the
// processors.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "hal_async.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "session_fixture.h"

namespace {

using namespace session_test;

// Records the order its events ran in and whether two ever overlapped.
class ordered_session_t : public counted_session_t {
 public:
  using counted_session_t::counted_session_t;
  void OnSessionEvent(int event, const SIPMessage&) override {
    if (inside_.exchange(true)) overlapped.store(true);
    // A little work, so a second processor would catch up with the first.
    std::this_thread::yield();
    {
      std::lock_guard<std::mutex> hold(lock_);
      seen.push_back(event);
    }
    ran.fetch_add(1);
    inside_.store(false);
  }
  std::mutex lock_;
  std::vector<int> seen;
  std::atomic<bool> overlapped{false};
  std::atomic<int> ran{0};

 private:
  std::atomic<bool> inside_{false};
};

class ordered_manager_t : public test_manager_t {
 public:
  ordered_manager_t() : test_manager_t(nullptr, 4) {}
  SIPSession* OnCreateClientSession(const sip_profile_t& profile, const char* call_id) override {
    return new ordered_session_t(this, profile, call_id);
  }
};

class SessionEventOrderTest : public LiveCountersTest {
 protected:
  void SetUp() override { hal::test_clock::enable(); }
  void TearDown() override {
    g_async_caller.drain();
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }
};

TEST_F(SessionEventOrderTest, OneSessionsEventsRunInOrderAndNeverTogether) {
  constexpr int SESSIONS = 6;
  constexpr int EVENTS = 3000;
  ordered_manager_t manager;
  std::vector<ordered_session_t*> sessions;
  for (int s = 0; s < SESSIONS; ++s)
    sessions.push_back(static_cast<ordered_session_t*>(
        manager.CreateClientSession(sip_profile_t(), ("order-" + std::to_string(s)).c_str())));
  // One poster per session, so each session's arrival order is defined; the
  // posters run at once, so the processors are shared.
  std::vector<std::thread> posters;
  for (ordered_session_t* session : sessions)
    posters.emplace_back([session] {
      for (int e = 0; e < EVENTS; ++e) session->EnqueueEvent(new SIPSessionEvent(session->GetId(), e, SIPMessage()));
    });
  for (auto& t : posters) t.join();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (ordered_session_t* session : sessions)
    while (session->ran.load() < EVENTS && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (ordered_session_t* session : sessions) {
    SCOPED_TRACE(session->GetId());
    ASSERT_EQ(session->ran.load(), EVENTS);
    EXPECT_FALSE(session->overlapped.load()) << "two processors in one session";
    std::lock_guard<std::mutex> hold(session->lock_);
    int out_of_order = 0;
    for (int e = 0; e < EVENTS; ++e) out_of_order += session->seen[e] != e ? 1 : 0;
    EXPECT_EQ(out_of_order, 0);
  }
}

// Events still waiting behind a session's running one when the manager
// stops are freed, not delivered.
TEST_F(SessionEventOrderTest, StopFreesTheEventsThatWait) {
  ordered_manager_t manager;
  auto* session = static_cast<ordered_session_t*>(manager.CreateClientSession(sip_profile_t(), "order-stop"));
  for (int e = 0; e < 2000; ++e) session->EnqueueEvent(new SIPSessionEvent(session->GetId(), e, SIPMessage()));
  manager.Stop();
  EXPECT_LE(session->ran.load(), 2000);
  // The fixture checks that no session event is left alive.
}

}  // namespace
