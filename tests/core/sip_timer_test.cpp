// SIP timers under the test clock: every tick runs on the test thread. The
// clock starts 65536 ms before the 32-bit tick count wraps.
#include "sip_timer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "hal_exception.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "live_counters.h"
#include "stack_logs.h"
#include "core_log_capture.h"

namespace {

constexpr uint32_t TICK = sip_timer_manager_t::DEFAULT_RESOLUTION_MS;

struct fire_t {
  int user;
  SIP_TIMER_TYPE type;
  uint32_t interval;
  uint32_t tick;
};

// Every callback of every user, in order.
using journal_t = std::vector<fire_t>;

class recording_user_t : public sip_timer_user_t {
 public:
  recording_user_t(sip_timer_manager_t* manager, journal_t* journal, int id)
      : sip_timer_user_t(manager), journal_(journal), id_(id) {
    set_timer_user_name(("user-" + std::to_string(id)).c_str());
  }
  ~recording_user_t() override { remove_all_timers(); }

  void sip_timer_elapsed(SIP_TIMER_TYPE type, uint32_t interval) override {
    journal_->push_back({id_, type, interval, hal::timer_t::get_ticks()});
    // A copy, since the callback may destroy this user.
    auto action = on_fire;
    if (action) action(type);
  }

  int id() const { return id_; }
  void rename(const char* name) { set_timer_user_name(name); }

  std::function<void(SIP_TIMER_TYPE)> on_fire;

 private:
  journal_t* journal_;
  int id_;
};

std::vector<fire_t> fires_of(const journal_t& journal, int user, SIP_TIMER_TYPE type) {
  std::vector<fire_t> out;
  for (const fire_t& f : journal)
    if (f.user == user && f.type == type) out.push_back(f);
  return out;
}

class SipTimerTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal_set_trace_flags(0);
    hal::test_clock::enable(0xFFFF0000u);
    manager_ = std::make_unique<sip_timer_manager_t>();
    ASSERT_TRUE(manager_->start(TICK));
  }
  void TearDown() override {
    users_.clear();
    manager_.reset();
    hal::test_clock::disable();
    hal_set_trace_flags(0);
    LiveCountersTest::TearDown();
  }

  recording_user_t& add_user() {
    users_.push_back(std::make_unique<recording_user_t>(manager_.get(), &journal_, static_cast<int>(users_.size())));
    return *users_.back();
  }

  static void advance(uint32_t ms) { ASSERT_TRUE(hal::test_clock::advance(ms)); }
  static uint32_t now() { return hal::timer_t::get_ticks(); }

  std::unique_ptr<sip_timer_manager_t> manager_;
  journal_t journal_;
  std::vector<std::unique_ptr<recording_user_t>> users_;
};

TEST(SipTimerTypeNameTest, NamesEveryValueAndUnknownOutside) {
  struct {
    int32_t value;
    const char* name;
  } rows[] = {
      {0, "TIMER_A"},    {1, "TIMER_B"},   {2, "TIMER_C"},    {3, "TIMER_D"},          {4, "TIMER_E"},
      {5, "TIMER_F"},    {6, "TIMER_G"},   {7, "TIMER_H"},    {8, "TIMER_I"},          {9, "TIMER_J"},
      {10, "TIMER_K"},   {11, "LIFE_SPAN"}, {12, "TIMER_REG"}, {13, "TIMER_PING"},      {14, "TIMER_UNKNOWN"},
      {-1, "TIMER_UNKNOWN"}, {0x7FFFFFFF, "TIMER_UNKNOWN"},
  };
  for (auto row : rows)
    EXPECT_STREQ(sip_timer_type_name(static_cast<SIP_TIMER_TYPE>(row.value)), row.name) << row.value;
}

// Fires once, on the first tick at which its interval has passed: between
// the interval and the interval plus one resolution after its start.
TEST_F(SipTimerTest, EachTimerFiresOnceWithinOneTickAfterItsInterval) {
  struct {
    SIP_TIMER_TYPE type;
    uint32_t interval;
    uint32_t phase;  // ms into a tick period at which it is started
  } rows[] = {
      {TIMER_A, 0, 0},      {TIMER_A, 0, 37},     {TIMER_A, 1, 99},      {TIMER_E, 99, 0},
      {TIMER_A, 100, 0},    {TIMER_A, 100, 1},    {TIMER_G, 500, 50},    {TIMER_B, 10000, 0},
      {TIMER_F, 10000, 73}, {TIMER_D, 32000, 99}, {TIMER_K, 5000, 10},   {LIFE_SPAN, 300000, 42},
  };
  for (auto row : rows) {
    SCOPED_TRACE(std::string(sip_timer_type_name(row.type)) + " " + std::to_string(row.interval) + " ms, phase " +
                 std::to_string(row.phase));
    journal_.clear();
    // Line the clock up with a tick, then move into the period.
    uint32_t since = now() - 0xFFFF0000u;
    advance((TICK - since % TICK) % TICK + row.phase);
    recording_user_t& user = add_user();
    uint32_t start = now();
    user.start_timer(row.type, row.interval);

    advance(row.interval + TICK);
    auto fires = fires_of(journal_, user.id(), row.type);
    ASSERT_EQ(fires.size(), 1u);
    uint32_t elapsed = fires[0].tick - start;
    EXPECT_GE(elapsed, row.interval);
    EXPECT_LE(elapsed, row.interval + TICK);
    if (row.interval == 0) {
      EXPECT_GT(elapsed, 0u) << "fires on the next tick, not at once";
    }
    EXPECT_EQ(fires[0].interval, row.interval);

    advance(row.interval + 40000);
    EXPECT_EQ(fires_of(journal_, user.id(), row.type).size(), 1u) << "a fired timer never fires again";
    EXPECT_EQ(journal_.size(), 1u);
  }
}

TEST_F(SipTimerTest, TimerAcrossTheTickWrapFiresOnTime) {
  advance(0xFFFFFF00u - now());  // 256 ms before the wrap
  recording_user_t& user = add_user();
  user.start_timer(TIMER_B, 10000);
  advance(9900);
  EXPECT_TRUE(journal_.empty()) << "fired early across the wrap";
  advance(2 * TICK);
  ASSERT_EQ(fires_of(journal_, user.id(), TIMER_B).size(), 1u);
  EXPECT_LT(journal_[0].tick, 0x00010000u) << "fired after the wrap";
}

TEST_F(SipTimerTest, TwoTimersOfOneUserAndOneTypeOfTwoUsersAreSeparateRecords) {
  recording_user_t& a = add_user();
  recording_user_t& b = add_user();
  a.start_timer(TIMER_A, 500);
  a.start_timer(TIMER_B, 10000);
  b.start_timer(TIMER_A, 700);
  EXPECT_EQ(manager_->timer_count(), 3);

  advance(10000 + TICK);
  EXPECT_EQ(fires_of(journal_, a.id(), TIMER_A).size(), 1u);
  EXPECT_EQ(fires_of(journal_, a.id(), TIMER_B).size(), 1u);
  EXPECT_EQ(fires_of(journal_, b.id(), TIMER_A).size(), 1u);
  EXPECT_EQ(journal_.size(), 3u);
}

// Users at fixed addresses with bit 31 set and the same low 32 bits: a key
// made of the type and a sign-extended 32-bit address gives all their timers
// one record, so TIMER_B of the first user would never fire.
TEST_F(SipTimerTest, UsersAtHighAddressesKeepOneRecordPerUserAndType) {
  const uintptr_t addresses[] = {0x500080000000u, 0x500180000000u};
  const size_t size = 4096;
  void* blocks[2] = {};
  for (int i = 0; i < 2; ++i) {
    void* p = ::mmap(reinterpret_cast<void*>(addresses[i]), size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || p != reinterpret_cast<void*>(addresses[i])) {
      if (p != MAP_FAILED) ::munmap(p, size);
      for (int j = 0; j < i; ++j) ::munmap(blocks[j], size);
      GTEST_SKIP() << "cannot map a page at the fixed address";
    }
    blocks[i] = p;
  }
  auto* first = new (blocks[0]) recording_user_t(manager_.get(), &journal_, 100);
  auto* second = new (blocks[1]) recording_user_t(manager_.get(), &journal_, 101);

  first->start_timer(TIMER_A, 500);
  first->start_timer(TIMER_B, 10000);
  second->start_timer(TIMER_A, 700);
  second->start_timer(LIFE_SPAN, 20000);
  EXPECT_EQ(manager_->timer_count(), 4);
  sip_timer_info_t info{};
  ASSERT_TRUE(manager_->find_timer(first, TIMER_B, &info));
  EXPECT_EQ(info.user, first);
  EXPECT_EQ(info.interval, 10000u);
  ASSERT_TRUE(manager_->find_timer(second, TIMER_A, &info));
  EXPECT_EQ(info.interval, 700u);

  advance(20000 + TICK);
  EXPECT_EQ(fires_of(journal_, 100, TIMER_A).size(), 1u);
  EXPECT_EQ(fires_of(journal_, 100, TIMER_B).size(), 1u);
  EXPECT_EQ(fires_of(journal_, 101, TIMER_A).size(), 1u);
  EXPECT_EQ(fires_of(journal_, 101, LIFE_SPAN).size(), 1u);
  EXPECT_EQ(journal_.size(), 4u);

  first->~recording_user_t();
  second->~recording_user_t();
  EXPECT_EQ(manager_->timer_count(), 0);
  for (void* p : blocks) ::munmap(p, size);
}

TEST_F(SipTimerTest, RestartReArmsFromNowWithTheNewIntervalInTheSameRecord) {
  recording_user_t& user = add_user();
  user.start_timer(TIMER_E, 1000);
  advance(600);
  uint32_t restarted = now();
  user.start_timer(TIMER_E, 2000);  // running: restarted
  EXPECT_EQ(manager_->timer_count(), 1);
  advance(1000);
  EXPECT_TRUE(journal_.empty()) << "the first interval no longer counts";
  advance(1000 + TICK);
  ASSERT_EQ(journal_.size(), 1u);
  EXPECT_GE(journal_[0].tick - restarted, 2000u);
  EXPECT_EQ(journal_[0].interval, 2000u);

  user.start_timer(TIMER_E, 4000);  // fired: re-armed in place
  EXPECT_EQ(manager_->timer_count(), 1);
  advance(4000 + TICK);
  ASSERT_EQ(journal_.size(), 2u);
  EXPECT_EQ(journal_[1].interval, 4000u);
}

TEST_F(SipTimerTest, StopDisablesAndTheRecordLeavesAtTheNextPurge) {
  recording_user_t& user = add_user();
  user.start_timer(TIMER_F, 1000);
  user.start_timer(TIMER_E, 1000);
  advance(TICK);  // the first tick purges (nothing yet) and starts the 30 s period
  user.stop_timer(TIMER_F);
  sip_timer_info_t info{};
  ASSERT_TRUE(manager_->find_timer(&user, TIMER_F, &info));
  EXPECT_EQ(info.enabled, 0);

  advance(5000);
  ASSERT_EQ(journal_.size(), 1u);
  EXPECT_EQ(journal_[0].type, TIMER_E);
  EXPECT_EQ(manager_->timer_count(), 2) << "disabled records stay until the purge";

  advance(sip_timer_manager_t::PURGE_INTERVAL_MS);
  EXPECT_EQ(manager_->timer_count(), 0);
  EXPECT_EQ(journal_.size(), 1u);
}

TEST_F(SipTimerTest, StoppingATimerThatWasNeverStartedWarnsWithNull) {
  core_log_capture_t log;
  recording_user_t& user = add_user();
  user.rename("ICT(7)");
  user.stop_timer(TIMER_D);
  EXPECT_EQ(manager_->timer_count(), 0);
  auto lines = log.lines_with("Stop timer : NULL for ICT(7) NOT FOUND!");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WRN [TIMER]"), std::string::npos) << lines[0];
}

TEST_F(SipTimerTest, TraceBit40WritesTheTimerLines) {
  core_log_capture_t log;
  recording_user_t& user = add_user();
  user.rename("NIST(3)");
  user.start_timer(TIMER_J, 200);
  advance(300);
  EXPECT_TRUE(log.lines_with("Start timer").empty()) << "gated by 0x40";
  EXPECT_TRUE(log.lines_with("Firing EVENT").empty());

  hal_set_trace_flags(HAL_TRACE_SIP_TIMERS);
  uint32_t start = now();
  user.start_timer(TIMER_J, 200);
  advance(300);
  EXPECT_EQ(log.lines_with("Start timer : Enabling TIMER_J interval 200 ms for NIST(3)").size(), 1u);
  auto fired = log.lines_with("Firing EVENT : TIMER_J start " + std::to_string(start) + " duration ");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_NE(fired[0].find("-> interval 200 ms for NIST(3)"), std::string::npos) << fired[0];
  EXPECT_NE(fired[0].find("EVT [TIMER]"), std::string::npos) << fired[0];
}

TEST_F(SipTimerTest, StartWithZeroResolutionFailsAndLeavesTheTimerStopped) {
  EXPECT_TRUE(manager_->is_running());
  EXPECT_EQ(manager_->resolution(), TICK);
  EXPECT_FALSE(manager_->start(0));
  EXPECT_FALSE(manager_->is_running());
  EXPECT_EQ(manager_->resolution(), 0u);

  recording_user_t& user = add_user();
  user.start_timer(TIMER_A, 0);
  advance(1000);
  EXPECT_TRUE(journal_.empty()) << "a stopped manager does not tick";

  ASSERT_TRUE(manager_->start(50));
  advance(50);
  EXPECT_EQ(journal_.size(), 1u) << "the due timer fires on the first tick after the restart";
}

TEST_F(SipTimerTest, StopWarnsOnceForEveryRecordLeft) {
  core_log_capture_t log;
  recording_user_t& a = add_user();
  recording_user_t& b = add_user();
  a.rename("IST(2)");
  b.rename("NICT(4)");
  a.start_timer(TIMER_G, 500);
  a.start_timer(TIMER_H, 32000);
  b.start_timer(LIFE_SPAN, 300000);
  advance(1000);  // TIMER_G fired: disabled, still present
  manager_->stop();
  EXPECT_FALSE(manager_->is_running());
  EXPECT_EQ(manager_->timer_count(), 3) << "the records stay";

  auto lines = log.lines_with("Stop : Forgotten ");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(log.lines_with("Stop : Forgotten IST(2) disabled SIP Timer TIMER_G start ").size(), 1u);
  EXPECT_EQ(log.lines_with("Stop : Forgotten IST(2) enabled SIP Timer TIMER_H start ").size(), 1u);
  auto life = log.lines_with("Stop : Forgotten NICT(4) enabled SIP Timer LIFE_SPAN start 4294901760 duration 1000 "
                             "interval 300000!");
  EXPECT_EQ(life.size(), 1u);

  manager_->stop();
  EXPECT_EQ(log.lines_with("Stop : Forgotten ").size(), 3u) << "a stopped manager reports nothing again";
}

TEST_F(SipTimerTest, DestroyedUserLeavesNoRecordAndIsNeverCalled) {
  recording_user_t& keep = add_user();
  {
    recording_user_t gone(manager_.get(), &journal_, 99);
    gone.start_timer(TIMER_A, 100);
    gone.start_timer(TIMER_B, 100);
    gone.start_life_span(300000);
    keep.start_timer(TIMER_A, 100);
    EXPECT_EQ(manager_->timer_count(), 4);
  }
  EXPECT_EQ(manager_->timer_count(), 1);
  advance(1000);
  ASSERT_EQ(journal_.size(), 1u);
  EXPECT_EQ(journal_[0].user, keep.id());
}

TEST_F(SipTimerTest, TimersOfManyUsersEachFireOnceAtTheirTime) {
  constexpr int USERS = 300;
  const SIP_TIMER_TYPE types[] = {TIMER_A, TIMER_B, TIMER_E, TIMER_F, LIFE_SPAN};
  struct armed_t {
    int user;
    SIP_TIMER_TYPE type;
    uint32_t interval;
    uint32_t start;
  };
  std::vector<armed_t> armed;
  for (int i = 0; i < USERS; ++i) {
    recording_user_t& user = add_user();
    for (int t = 0; t <= i % 5; ++t) {
      uint32_t interval = 100 + static_cast<uint32_t>((i * 37 + t * 911) % 12000);
      user.start_timer(types[t], interval);
      armed.push_back({user.id(), types[t], interval, now()});
    }
    if (i % 7 == 0) advance(13);
  }
  advance(12000 + 2 * TICK);
  EXPECT_EQ(journal_.size(), armed.size());
  for (const armed_t& a : armed) {
    auto fires = fires_of(journal_, a.user, a.type);
    ASSERT_EQ(fires.size(), 1u) << "user " << a.user << " " << sip_timer_type_name(a.type);
    EXPECT_GE(fires[0].tick - a.start, a.interval);
    EXPECT_LE(fires[0].tick - a.start, a.interval + TICK);
  }
}

// Callbacks that destroy or stop users on the tick's own thread: the table
// changes under the running scan, which must go on with the right records.
// The table is ordered by type first, so the types below fix the order.
TEST_F(SipTimerTest, UsersDestroyedOrStoppedDuringTheTickAreHandled) {
  auto destroy = [&](int id) { users_[id].reset(); };
  recording_user_t& killer = add_user();         // 0: TIMER_B, destroys 1 (already fired) and 2 (not yet)
  recording_user_t& before = add_user();         // 1: TIMER_A, fires before the killer
  recording_user_t& after = add_user();          // 2: TIMER_C, due after the killer
  recording_user_t& stopped = add_user();        // 3: TIMER_D, stopped by the killer before its turn
  recording_user_t& next = add_user();           // 4: TIMER_E, must still fire in the same tick
  recording_user_t& self = add_user();           // 5: TIMER_F destroys itself; its TIMER_G is due too
  recording_user_t& last = add_user();           // 6: TIMER_H, after the self-destroyed records
  killer.start_timer(TIMER_B, 500);
  before.start_timer(TIMER_A, 500);
  after.start_timer(TIMER_C, 500);
  after.start_timer(TIMER_K, 500);
  stopped.start_timer(TIMER_D, 500);
  next.start_timer(TIMER_E, 500);
  self.start_timer(TIMER_F, 500);
  self.start_timer(TIMER_G, 500);
  last.start_timer(TIMER_H, 500);
  killer.on_fire = [&](SIP_TIMER_TYPE) {
    destroy(1);
    destroy(2);
    users_[3]->stop_timer(TIMER_D);
  };
  self.on_fire = [&](SIP_TIMER_TYPE) { destroy(5); };

  advance(500);
  std::vector<std::pair<int, SIP_TIMER_TYPE>> seen;
  for (const fire_t& f : journal_) seen.push_back({f.user, f.type});
  std::vector<std::pair<int, SIP_TIMER_TYPE>> expected = {
      {1, TIMER_A}, {0, TIMER_B}, {4, TIMER_E}, {5, TIMER_F}, {6, TIMER_H}};
  EXPECT_EQ(seen, expected);
  uint32_t tick = journal_.front().tick;
  for (const fire_t& f : journal_) EXPECT_EQ(f.tick, tick) << "user " << f.user << " fired a tick late";

  // Survivors' records: the killer's, the stopped one's, next's and last's.
  EXPECT_EQ(manager_->timer_count(), 4);
  sip_timer_info_t info{};
  ASSERT_TRUE(manager_->find_timer(users_[3].get(), TIMER_D, &info));
  EXPECT_EQ(info.enabled, 0);

  advance(5000);
  EXPECT_EQ(journal_.size(), expected.size()) << "nothing fires twice, nothing stopped fires";
}

TEST_F(SipTimerTest, ExceptionFromAUserIsReportedAndTheNextTickGoesOn) {
  core_log_capture_t log;
  uint64_t notified = Exception::notify_count();
  Exception::set_report_sink([](const char*) {});
  recording_user_t& thrower = add_user();
  recording_user_t& other = add_user();
  thrower.start_timer(TIMER_A, 200);
  other.start_timer(TIMER_B, 200);
  thrower.on_fire = [](SIP_TIMER_TYPE) { throw Exception("boom"); };

  advance(2 * TICK);
  Exception::set_report_sink(nullptr);
  EXPECT_EQ(Exception::notify_count(), notified + 1);
  EXPECT_EQ(log.lines_with("SIP Timer manager catches exception while checking timers: boom").size(), 1u);
  advance(TICK);
  EXPECT_EQ(fires_of(journal_, thrower.id(), TIMER_A).size(), 1u) << "the thrower's timer fired once";
  EXPECT_EQ(fires_of(journal_, other.id(), TIMER_B).size(), 1u) << "the rest of the table is checked next tick";
  other.start_timer(TIMER_B, 100);  // the lock was released
  advance(2 * TICK);
  EXPECT_EQ(fires_of(journal_, other.id(), TIMER_B).size(), 2u);
}

}  // namespace
