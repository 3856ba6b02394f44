// SIP timers under the test clock: every tick runs on the test thread. The
// clock starts 65536 ms before the 32-bit tick count wraps.
#include "sip_timer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hal_exception.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "live_counters.h"
#include "stack_logs.h"
#include "core_log_capture.h"

namespace {

// The resolution the fixture starts its manager with. The tests build their time bounds from it,
// since a timer can only fire on a tick and so may be late by up to one TICK.
constexpr uint32_t TICK = sip_timer_manager_t::DEFAULT_RESOLUTION_MS;

// One callback as the journal keeps it. tick is the clock's count while the callback ran, not the
// moment the timer was due, so a test subtracts the start from it to get the real delay.
struct fire_t {
  int user;
  SIP_TIMER_TYPE type;
  uint32_t interval;
  uint32_t tick;
};

// Every callback of every user, in order.
using journal_t = std::vector<fire_t>;

// A timer user that writes its callbacks to a journal shared with the other users, which gives one
// order of firing across users. The journal is borrowed and must outlive the user.
class recording_user_t : public sip_timer_user_t {
 public:
  recording_user_t(sip_timer_manager_t* manager, journal_t* journal, int id)
      : sip_timer_user_t(manager), journal_(journal), id_(id) {
    set_timer_user_name(("user-" + std::to_string(id)).c_str());
  }
  // Takes the records out while this class's members still exist. Left to the base destructor, a
  // record could still lead to an object whose on_fire and id_ are already gone.
  ~recording_user_t() override { remove_all_timers(); }

  void sip_timer_elapsed(SIP_TIMER_TYPE type, uint32_t interval) override {
    // The entry is written before the action runs, so a callback that throws or destroys its user
    // still leaves its fire in the journal. Afterwards id_ and journal_ might no longer be there
    // to read.
    journal_->push_back({id_, type, interval, hal::timer_t::get_ticks()});
    // A copy, since the callback may destroy this user.
    auto action = on_fire;
    // Nothing may touch a member after this call: the action may have destroyed this object.
    if (action) action(type);
  }

  int id() const { return id_; }
  void rename(const char* name) { set_timer_user_name(name); }

  // Runs inside the tick, after the journal entry. Empty means the fire is just recorded.
  std::function<void(SIP_TIMER_TYPE)> on_fire;

 private:
  journal_t* journal_;
  int id_;
};

// Copies the matching entries in firing order, so the size tells how often a timer fired and
// element 0 is its first fire.
std::vector<fire_t> fires_of(const journal_t& journal, int user, SIP_TIMER_TYPE type) {
  std::vector<fire_t> out;
  for (const fire_t& f : journal)
    if (f.user == user && f.type == type) out.push_back(f);
  return out;
}

class SipTimerTest : public LiveCountersTest {
 protected:
  // The test clock is switched on before the manager is made and started, so that ticks come from
  // advance() and the start count is known: 0xFFFF0000, which is 65536 below the wrap.
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal_set_trace_flags(0);
    hal::test_clock::enable(0xFFFF0000u);
    manager_ = std::make_unique<sip_timer_manager_t>();
    ASSERT_TRUE(manager_->start(TICK));
  }
  // The order matters. Users go first because their destructors call remove_all_timers, which
  // needs a live manager; the manager goes while the test clock is still on; the base class's
  // tear-down comes when the fixture's users and manager are gone.
  void TearDown() override {
    users_.clear();
    manager_.reset();
    hal::test_clock::disable();
    hal_set_trace_flags(0);
    LiveCountersTest::TearDown();
  }

  // The id is the user's index in users_, which lets tests go from a journal entry to users_[id].
  // The returned reference survives later add_user calls, because the vector moves the unique_ptr
  // and not the user, but it dangles once users_[id] is reset.
  recording_user_t& add_user() {
    users_.push_back(std::make_unique<recording_user_t>(manager_.get(), &journal_, static_cast<int>(users_.size())));
    return *users_.back();
  }

  // Returns void because ASSERT_TRUE needs that. A failure here is recorded and leaves this
  // helper, not the test that called it.
  static void advance(uint32_t ms) { ASSERT_TRUE(hal::test_clock::advance(ms)); }
  static uint32_t now() { return hal::timer_t::get_ticks(); }

  std::unique_ptr<sip_timer_manager_t> manager_;
  journal_t journal_;
  std::vector<std::unique_ptr<recording_user_t>> users_;
};

TEST(SipTimerTypeNameTest, NamesEveryValueAndUnknownOutside) {
  // The values are plain integers so that ones outside the enum can be cast in: 14 is just past
  // the last name, -1 and 0x7FFFFFFF lie far off on both sides.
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
    // Alignment is measured from the clock's start at 0xFFFF0000, not from the raw count. The
    // outer modulo handles a clock already on a tick: TICK - 0 is a whole TICK, which becomes 0,
    // so just the phase is added.
    advance((TICK - since % TICK) % TICK + row.phase);
    // A new user for each row, as users from earlier rows stay in the table until the tear-down
    // and their ids must not mix with this row's.
    recording_user_t& user = add_user();
    uint32_t start = now();
    user.start_timer(row.type, row.interval);

    advance(row.interval + TICK);
    auto fires = fires_of(journal_, user.id(), row.type);
    ASSERT_EQ(fires.size(), 1u);
    // Unsigned subtraction stays right when the count wraps between start and fire: from
    // 0xFFFFFF9C to 0x64 it gives 200.
    uint32_t elapsed = fires[0].tick - start;
    EXPECT_GE(elapsed, row.interval);
    EXPECT_LE(elapsed, row.interval + TICK);
    if (row.interval == 0) {
      EXPECT_GT(elapsed, 0u) << "fires on the next tick, not at once";
    }
    EXPECT_EQ(fires[0].interval, row.interval);

    // Waits a second interval plus 40 s, longer than the 30 s between purges, so a repeat would
    // show whether it came from the record left behind or from its removal.
    advance(row.interval + 40000);
    EXPECT_EQ(fires_of(journal_, user.id(), row.type).size(), 1u) << "a fired timer never fires again";
    EXPECT_EQ(journal_.size(), 1u);
  }
}

TEST_F(SipTimerTest, TimerAcrossTheTickWrapFiresOnTime) {
  // Started at 0xFFFFFF00, the timer is due at count 9744, which is 10000 - 256. Code that
  // compared the count with start + interval would fire at once, because 0xFFFFFF00 is already
  // above 9744; the elapsed time has to be compared instead.
  advance(0xFFFFFF00u - now());  // 256 ms before the wrap
  recording_user_t& user = add_user();
  user.start_timer(TIMER_B, 10000);
  // The count is now 9644, past the wrap and 100 ms short of the due time.
  advance(9900);
  EXPECT_TRUE(journal_.empty()) << "fired early across the wrap";
  advance(2 * TICK);
  ASSERT_EQ(fires_of(journal_, user.id(), TIMER_B).size(), 1u);
  // A fire before the wrap would carry a count close to 2^32, so a small one proves it came after.
  EXPECT_LT(journal_[0].tick, 0x00010000u) << "fired after the wrap";
}

TEST_F(SipTimerTest, TwoTimersOfOneUserAndOneTypeOfTwoUsersAreSeparateRecords) {
  recording_user_t& a = add_user();
  recording_user_t& b = add_user();
  a.start_timer(TIMER_A, 500);
  a.start_timer(TIMER_B, 10000);
  b.start_timer(TIMER_A, 700);
  // A record belongs to a pair of user and type: a's two types make two records, and b's TIMER_A
  // does not replace a's.
  EXPECT_EQ(manager_->timer_count(), 3);

  advance(10000 + TICK);
  EXPECT_EQ(fires_of(journal_, a.id(), TIMER_A).size(), 1u);
  EXPECT_EQ(fires_of(journal_, a.id(), TIMER_B).size(), 1u);
  EXPECT_EQ(fires_of(journal_, b.id(), TIMER_A).size(), 1u);
  EXPECT_EQ(journal_.size(), 3u);
}

// Users at fixed addresses with bit 31 set and the same low 32 bits: a key
// made of the type and a sign-extended 32-bit address gives all their timers
// of one type one record. So many of them share the index that their probes
// meet, and only the comparison of the whole address tells them apart.
TEST_F(SipTimerTest, UsersAtHighAddressesKeepOneRecordPerUserAndType) {
  constexpr int kUsers = 256;
  const size_t size = 4096;
  std::vector<void*> blocks;
  for (int i = 0; i < kUsers; ++i) {
    // The user number goes into the upper half and the lower half stays the same: i = 0 gives
    // 0x500080000000 and i = 1 gives 0x500180000000.
    void* want = reinterpret_cast<void*>((uintptr_t{0x5000} + static_cast<uintptr_t>(i)) << 32 | 0x80000000u);
    // MAP_FIXED_NOREPLACE refuses an address in use instead of overwriting what is mapped there. A
    // kernel that doesn't know the flag takes the address as a hint and may return another page,
    // hence the check against want as well as MAP_FAILED.
    void* p = ::mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || p != want) {
      if (p != MAP_FAILED) ::munmap(p, size);
      for (void* block : blocks) ::munmap(block, size);
      GTEST_SKIP() << "cannot map a page at the fixed address";
    }
    blocks.push_back(p);
  }
  std::vector<recording_user_t*> users;
  // Built in place, one user to a page, so the test and not users_ owns them. Ids start at 100,
  // and the journal checks below use the same offset.
  for (int i = 0; i < kUsers; ++i) users.push_back(new (blocks[static_cast<size_t>(i)])
                                                       recording_user_t(manager_.get(), &journal_, 100 + i));
  // Gives each record its own interval, so a lookup that lands on the wrong record shows up as a
  // wrong number: i = 3 has 530 for TIMER_A and 535 for TIMER_B.
  auto interval = [](int i, SIP_TIMER_TYPE type) {
    return 500 + 10 * static_cast<uint32_t>(i) + (type == TIMER_B ? 5 : 0);
  };
  for (int i = 0; i < kUsers; ++i) {
    users[static_cast<size_t>(i)]->start_timer(TIMER_A, interval(i, TIMER_A));
    users[static_cast<size_t>(i)]->start_timer(TIMER_B, interval(i, TIMER_B));
  }
  EXPECT_EQ(manager_->timer_count(), 2 * kUsers);
  for (int i = 0; i < kUsers; ++i) {
    for (SIP_TIMER_TYPE type : {TIMER_A, TIMER_B}) {
      sip_timer_info_t info{};
      ASSERT_TRUE(manager_->find_timer(users[static_cast<size_t>(i)], type, &info)) << i;
      EXPECT_EQ(info.user, users[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(info.interval, interval(i, type)) << i;
    }
  }

  // kUsers is one past the last index, so this waits 3065 ms plus a tick, while the longest
  // interval in use is 3055 ms.
  advance(interval(kUsers, TIMER_B) + TICK);
  for (int i = 0; i < kUsers; ++i) {
    EXPECT_EQ(fires_of(journal_, 100 + i, TIMER_A).size(), 1u) << i;
    EXPECT_EQ(fires_of(journal_, 100 + i, TIMER_B).size(), 1u) << i;
  }
  EXPECT_EQ(journal_.size(), 2u * kUsers);

  // Placement new calls for explicit destructor calls. They must come before the pages are
  // unmapped, since they read the object, and while the manager still exists, since they remove
  // the records.
  for (recording_user_t* user : users) user->~recording_user_t();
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
  // Now 1600 ms after the first start but 1000 ms after the restart. With the old start or the old
  // interval of 1000 ms the timer would have fired by now.
  advance(1000);
  EXPECT_TRUE(journal_.empty()) << "the first interval no longer counts";
  advance(1000 + TICK);
  ASSERT_EQ(journal_.size(), 1u);
  EXPECT_GE(journal_[0].tick - restarted, 2000u);
  EXPECT_EQ(journal_[0].interval, 2000u);

  user.start_timer(TIMER_E, 4000);  // fired: re-armed in place
  // Still one record: the start found the one for this user and type and armed it again instead of
  // adding another.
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
  // find_timer also reports a disabled record, so success here does not mean that the timer is
  // running.
  ASSERT_TRUE(manager_->find_timer(&user, TIMER_F, &info));
  EXPECT_EQ(info.enabled, 0);

  advance(5000);
  ASSERT_EQ(journal_.size(), 1u);
  EXPECT_EQ(journal_[0].type, TIMER_E);
  // Both records are disabled by now, TIMER_F by the stop and TIMER_E by its own fire.
  EXPECT_EQ(manager_->timer_count(), 2) << "disabled records stay until the purge";

  // Together with the 5000 ms above, this puts more than one purge interval between the first
  // tick's purge and now, so a later tick must purge again.
  advance(sip_timer_manager_t::PURGE_INTERVAL_MS);
  EXPECT_EQ(manager_->timer_count(), 0);
  EXPECT_EQ(journal_.size(), 1u);
}

TEST_F(SipTimerTest, StoppingATimerThatWasNeverStartedWarnsWithNull) {
  core_log_capture_t log;
  recording_user_t& user = add_user();
  user.rename("ICT(7)");
  user.stop_timer(TIMER_D);
  // Stopping an unknown timer must not create a record for it.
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
  // A full start and fire with the flag off comes first, so the two empty results below show that
  // the flag, and not a lack of events, keeps the lines out.
  advance(300);
  EXPECT_TRUE(log.lines_with("Start timer").empty()) << "gated by 0x40";
  EXPECT_TRUE(log.lines_with("Firing EVENT").empty());

  hal_set_trace_flags(HAL_TRACE_SIP_TIMERS);
  uint32_t start = now();
  user.start_timer(TIMER_J, 200);
  advance(300);
  EXPECT_EQ(log.lines_with("Start timer : Enabling TIMER_J interval 200 ms for NIST(3)").size(), 1u);
  // The text stops at "duration " because the elapsed time depends on where in the tick period the
  // timer was started; the start is known exactly.
  auto fired = log.lines_with("Firing EVENT : TIMER_J start " + std::to_string(start) + " duration ");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_NE(fired[0].find("-> interval 200 ms for NIST(3)"), std::string::npos) << fired[0];
  EXPECT_NE(fired[0].find("EVT [TIMER]"), std::string::npos) << fired[0];
}

TEST_F(SipTimerTest, StartWithZeroResolutionFailsAndLeavesTheTimerStopped) {
  EXPECT_TRUE(manager_->is_running());
  EXPECT_EQ(manager_->resolution(), TICK);
  // The call fails, yet it is not without effect: the manager that was running is stopped and its
  // resolution reads 0.
  EXPECT_FALSE(manager_->start(0));
  EXPECT_FALSE(manager_->is_running());
  EXPECT_EQ(manager_->resolution(), 0u);

  recording_user_t& user = add_user();
  // A timer can be started while the manager is stopped. The record just waits in the table until
  // ticks come again.
  user.start_timer(TIMER_A, 0);
  advance(1000);
  EXPECT_TRUE(journal_.empty()) << "a stopped manager does not tick";

  ASSERT_TRUE(manager_->start(50));
  // Elapsed time is taken from the clock, not from counted ticks, so the 1000 ms spent stopped
  // count too and the first new tick finds the timer due.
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
  // The start is 0xFFFF0000 written in decimal, the count at which the fixture sets the clock, and
  // the duration is the 1000 ms advanced since.
  auto life = log.lines_with("Stop : Forgotten NICT(4) enabled SIP Timer LIFE_SPAN start 4294901760 duration 1000 "
                             "interval 300000!");
  EXPECT_EQ(life.size(), 1u);

  manager_->stop();
  EXPECT_EQ(log.lines_with("Stop : Forgotten ").size(), 3u) << "a stopped manager reports nothing again";
}

TEST_F(SipTimerTest, DestroyedUserLeavesNoRecordAndIsNeverCalled) {
  recording_user_t& keep = add_user();
  {
    // A local user, so leaving the block destroys it with its timers still armed. Id 99 keeps it
    // apart from the ids that add_user gives out.
    recording_user_t gone(manager_.get(), &journal_, 99);
    gone.start_timer(TIMER_A, 100);
    gone.start_timer(TIMER_B, 100);
    gone.start_life_span(300000);
    keep.start_timer(TIMER_A, 100);
    EXPECT_EQ(manager_->timer_count(), 4);
  }
  EXPECT_EQ(manager_->timer_count(), 1);
  // Well past the 100 ms at which the destroyed user's TIMER_A and TIMER_B would have been due
  // together with keep's.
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
    // User i gets i % 5 + 1 timers, from one to five, which makes 900 for 300 users. For i = 12
    // and t = 2 the interval is 100 + (444 + 1822) % 12000 = 2366 ms.
    for (int t = 0; t <= i % 5; ++t) {
      uint32_t interval = 100 + static_cast<uint32_t>((i * 37 + t * 911) % 12000);
      user.start_timer(types[t], interval);
      armed.push_back({user.id(), types[t], interval, now()});
    }
    // Moves the clock a little after every seventh user, 43 times or 559 ms in all, so starts fall
    // at different points of a tick period. Short timers may fire during this loop; the journal is
    // not cleared, so they are counted below.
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
  // Resets the pointer but keeps its slot, so the other ids stay valid. The references before,
  // after and self dangle once their users are destroyed, which is why the checks go through
  // users_ and ids.
  auto destroy = [&](int id) { users_[id].reset(); };
  recording_user_t& killer = add_user();         // 0: TIMER_B, destroys 1 (already fired) and 2 (not yet)
  recording_user_t& before = add_user();         // 1: TIMER_A, fires before the killer
  recording_user_t& after = add_user();          // 2: TIMER_C, due after the killer
  recording_user_t& stopped = add_user();        // 3: TIMER_D, stopped by the killer before its turn
  recording_user_t& next = add_user();           // 4: TIMER_E, must still fire in the same tick
  recording_user_t& self = add_user();           // 5: TIMER_F destroys itself; its TIMER_G is due too
  recording_user_t& last = add_user();           // 6: TIMER_H, after the self-destroyed records
  recording_user_t& rearmed = add_user();        // 7: TIMER_I, restarted by the killer before its turn
  // Every timer here gets 500 ms from the same count, so they all come due in the same tick and
  // the type order alone decides which callback meets which change.
  killer.start_timer(TIMER_B, 500);
  before.start_timer(TIMER_A, 500);
  after.start_timer(TIMER_C, 500);
  after.start_timer(TIMER_K, 500);
  stopped.start_timer(TIMER_D, 500);
  next.start_timer(TIMER_E, 500);
  self.start_timer(TIMER_F, 500);
  self.start_timer(TIMER_G, 500);
  last.start_timer(TIMER_H, 500);
  rearmed.start_timer(TIMER_I, 500);
  killer.on_fire = [&](SIP_TIMER_TYPE) {
    destroy(1);
    destroy(2);
    users_[3]->stop_timer(TIMER_D);
    users_[7]->start_timer(TIMER_I, 2000);
  };
  self.on_fire = [&](SIP_TIMER_TYPE) { destroy(5); };

  advance(500);
  std::vector<std::pair<int, SIP_TIMER_TYPE>> seen;
  for (const fire_t& f : journal_) seen.push_back({f.user, f.type});
  // TIMER_A fires, then the killer's TIMER_B. TIMER_C and TIMER_K went with user 2, TIMER_D is
  // disabled, TIMER_E fires, TIMER_F takes its user's TIMER_G along, TIMER_H fires, and TIMER_I is
  // no longer due.
  std::vector<std::pair<int, SIP_TIMER_TYPE>> expected = {
      {1, TIMER_A}, {0, TIMER_B}, {4, TIMER_E}, {5, TIMER_F}, {6, TIMER_H}};
  EXPECT_EQ(seen, expected);
  uint32_t tick = journal_.front().tick;
  for (const fire_t& f : journal_) EXPECT_EQ(f.tick, tick) << "user " << f.user << " fired a tick late";

  // Survivors' records: the killer's, the stopped one's, next's, last's and
  // the restarted one's.
  EXPECT_EQ(manager_->timer_count(), 5);
  sip_timer_info_t info{};
  ASSERT_TRUE(manager_->find_timer(users_[3].get(), TIMER_D, &info));
  EXPECT_EQ(info.enabled, 0);

  advance(5000);
  // The five fires of the first tick plus the restarted TIMER_I, which must be the last entry.
  ASSERT_EQ(journal_.size(), expected.size() + 1) << "nothing fires twice, nothing stopped fires";
  EXPECT_EQ(journal_.back().user, 7);
  EXPECT_GE(journal_.back().tick - tick, 2000u) << "the restart counts from the killer's tick";
}

TEST_F(SipTimerTest, ExceptionFromAUserIsReportedAndTheNextTickGoesOn) {
  core_log_capture_t log;
  uint64_t notified = Exception::notify_count();
  // Swallows the report this test provokes. The sink is static state, so it is taken out again
  // right after the ticks that throw.
  Exception::set_report_sink([](const char*) {});
  recording_user_t& thrower = add_user();
  recording_user_t& other = add_user();
  thrower.start_timer(TIMER_A, 200);
  other.start_timer(TIMER_B, 200);
  // TIMER_A sorts before TIMER_B, so the throw ends the scan before the other user's due timer is
  // reached.
  thrower.on_fire = [](SIP_TIMER_TYPE) { throw Exception("boom"); };

  advance(2 * TICK);
  Exception::set_report_sink(nullptr);
  EXPECT_EQ(Exception::notify_count(), notified + 1);
  EXPECT_EQ(log.lines_with("SIP Timer manager catches exception while checking timers: boom").size(), 1u);
  advance(TICK);
  // The throwing timer must count as fired although its callback never returned; otherwise it
  // would throw again on each tick and keep blocking the timers behind it.
  EXPECT_EQ(fires_of(journal_, thrower.id(), TIMER_A).size(), 1u) << "the thrower's timer fired once";
  EXPECT_EQ(fires_of(journal_, other.id(), TIMER_B).size(), 1u) << "the rest of the table is checked next tick";
  other.start_timer(TIMER_B, 100);  // the lock was released
  advance(2 * TICK);
  EXPECT_EQ(fires_of(journal_, other.id(), TIMER_B).size(), 2u);
}

// Removing one user's timers, among many users that share its types and
// stand next to it in the table, leaves every other record as it was.
TEST_F(SipTimerTest, RemovingOneUsersTimersLeavesTheOthers) {
  core_log_capture_t log;
  hal_set_trace_flags(HAL_TRACE_SIP_TIMERS);
  constexpr int USERS = 200;
  const SIP_TIMER_TYPE types[] = {TIMER_E, TIMER_F, TIMER_K, LIFE_SPAN};
  // Without this, the tick that fires users_[7]'s TIMER_E could also be the first purge and take
  // the disabled record with it, and the count below would miss one.
  advance(TICK);  // past the first purge
  for (int i = 0; i < USERS; ++i) {
    recording_user_t& user = add_user();
    user.rename(("u" + std::to_string(i)).c_str());
    // No two records share an interval: the last digit is 4, 5, 0 or 1 depending on the type, and
    // the rest depends on the user. User 7's TIMER_K gets 1000 + 70 + 10 = 1080 ms.
    for (SIP_TIMER_TYPE type : types) user.start_timer(type, 1000 + 10 * static_cast<uint32_t>(i) + type);
  }
  // Restarts the TIMER_E armed in the loop with a shorter interval, so it adds no record.
  users_[7]->start_timer(TIMER_E, 50);  // fired before the removal: still a record
  advance(2 * TICK);
  ASSERT_EQ(fires_of(journal_, 7, TIMER_E).size(), 1u);
  ASSERT_EQ(manager_->timer_count(), USERS * 4);

  const int removed[] = {0, 7, 100, 199};
  for (int id : removed) users_[id]->remove_all_timers();
  EXPECT_EQ(log.count("Remove all timers : found 4 timers for u7"), 1u);
  users_[7]->remove_all_timers();
  EXPECT_EQ(log.count("Remove all timers : found 0 timers for u7"), 1u) << "a user without records still logs";
  EXPECT_EQ(manager_->timer_count(), (USERS - 4) * 4);

  for (int i = 0; i < USERS; ++i) {
    bool gone = std::find(std::begin(removed), std::end(removed), i) != std::end(removed);
    for (SIP_TIMER_TYPE type : types) {
      sip_timer_info_t info{};
      bool found = manager_->find_timer(users_[i].get(), type, &info);
      ASSERT_EQ(found, !gone) << "user " << i << " " << sip_timer_type_name(type);
      if (!found) continue;
      // The interval is unique to the record, so this also catches a removal that left the right
      // number of records but moved the wrong ones.
      EXPECT_EQ(info.interval, 1000 + 10 * static_cast<uint32_t>(i) + type);
      EXPECT_EQ(info.enabled, 1);
    }
  }

  // Drops user 7's early TIMER_E fire, so that the count below covers just the 196 users left,
  // with four timers each.
  journal_.clear();
  advance(300000 + TICK);
  EXPECT_EQ(journal_.size(), static_cast<size_t>((USERS - 4) * 4));
  for (int id : removed) EXPECT_TRUE(fires_of(journal_, id, LIFE_SPAN).empty()) << "user " << id;
}

// Timers due in one tick fire in key order, type first and user address
// second, whatever order they were started in; across ticks they fire in
// due order.
TEST_F(SipTimerTest, DueTimersFireInKeyOrderWithinATickAndInDueOrderAcrossTicks) {
  constexpr int USERS = 12;
  for (int i = 0; i < USERS; ++i) add_user();
  std::vector<recording_user_t*> by_address;
  for (auto& user : users_) by_address.push_back(user.get());
  // users_ is in order of creation, which says nothing about heap addresses, so the expected order
  // needs its own sort.
  std::sort(by_address.begin(), by_address.end());

  // Started in a scrambled order, all due at the third tick from now.
  const SIP_TIMER_TYPE types[] = {LIFE_SPAN, TIMER_A, TIMER_J, TIMER_E};
  // Arms each pair of user and type exactly once, 48 in all. Twelve steps in a row visit all
  // twelve users, as 5 and 12 share no factor; twelve steps later the same user gets the type
  // index 7 further on, which is 3 modulo 4 and so a different type.
  for (int k = 0; k < USERS * 4; ++k) {
    recording_user_t& user = *users_[(k * 5) % USERS];
    SIP_TIMER_TYPE type = types[(k * 7 / USERS) % 4];
    user.start_timer(type, 201 + static_cast<uint32_t>((k * 13) % 99));
  }
  advance(3 * TICK);
  std::vector<std::pair<SIP_TIMER_TYPE, recording_user_t*>> expected;
  // Listed by enum value (0, 4, 9, 11), which is the order of the table, not the order of the
  // array above. A null info asks just whether the record exists.
  for (SIP_TIMER_TYPE type : {TIMER_A, TIMER_E, TIMER_J, LIFE_SPAN})
    for (recording_user_t* user : by_address)
      if (manager_->find_timer(user, type, nullptr)) expected.push_back({type, user});
  ASSERT_EQ(journal_.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(journal_[i].type, expected[i].first) << i;
    EXPECT_EQ(journal_[i].user, expected[i].second->id()) << i;
    EXPECT_EQ(journal_[i].tick, journal_[0].tick) << i;
  }

  // Each interval its own tick: the firing order is the due order.
  journal_.clear();
  // 7 and 12 share no factor, so the users get 1 to 12 ticks with no value used twice: user 0 gets
  // 1, user 1 gets 8, user 2 gets 3.
  for (int i = 0; i < USERS; ++i)
    users_[i]->start_timer(TIMER_B, TICK * static_cast<uint32_t>((i * 7) % USERS + 1));
  advance((USERS + 1) * TICK);
  ASSERT_EQ(journal_.size(), static_cast<size_t>(USERS));
  // Both comparisons are strict, so two timers in one tick would fail as well as two in the wrong
  // order.
  for (size_t i = 1; i < journal_.size(); ++i) {
    EXPECT_LT(journal_[i - 1].interval, journal_[i].interval);
    EXPECT_LT(journal_[i - 1].tick, journal_[i].tick);
  }
}

// Types outside the named ones are records like any other: removing one
// leaves the user's others, and the user's removal takes them all.
TEST_F(SipTimerTest, RecordsOfUnnamedTypesAreRemovedWithTheirUser) {
  recording_user_t& user = add_user();
  recording_user_t& other = add_user();
  const SIP_TIMER_TYPE odd[] = {static_cast<SIP_TIMER_TYPE>(14), static_cast<SIP_TIMER_TYPE>(31),
                                static_cast<SIP_TIMER_TYPE>(40), static_cast<SIP_TIMER_TYPE>(-1)};
  for (SIP_TIMER_TYPE type : odd) user.start_timer(type, 500);
  user.start_timer(TIMER_A, 500);
  other.start_timer(odd[2], 500);
  EXPECT_EQ(manager_->timer_count(), 6);

  // Takes out type 31 alone; the check on type 40 guards against unnamed types being lumped
  // together.
  manager_->remove_timer(&user, odd[1]);
  EXPECT_FALSE(manager_->find_timer(&user, odd[1], nullptr));
  EXPECT_TRUE(manager_->find_timer(&user, odd[2], nullptr));
  advance(500 + TICK);
  // Three unnamed types and TIMER_A of user, plus the other user's type 40.
  EXPECT_EQ(journal_.size(), 5u);
  EXPECT_EQ(fires_of(journal_, user.id(), odd[3]).size(), 1u);

  user.remove_all_timers();
  // The record left belongs to other. It has fired, but a disabled record stays until a purge.
  EXPECT_EQ(manager_->timer_count(), 1);
  EXPECT_TRUE(manager_->find_timer(&other, odd[2], nullptr));
}

// A clock set back while timers run: each keeps what the unsigned
// difference between the tick count and its start leaves it, and timers
// started afterwards run from the new count.
TEST_F(SipTimerTest, ClockSetBackKeepsTheUnsignedDifferenceFromEachStart) {
  recording_user_t& old_user = add_user();
  recording_user_t& new_user = add_user();
  old_user.start_timer(TIMER_B, 2000);
  old_user.start_timer(TIMER_F, 5000);
  advance(1000);
  // The 1000 ms already passed shrink to 400, so the timers now wait longer than their intervals
  // in real steps of the clock.
  hal::test_clock::enable(now() - 600);  // TIMER_B has 1600 ms to go, TIMER_F 4600
  new_user.start_timer(TIMER_B, 1000);

  // 1500 ms after the clock was set back: past new_user's 1000 ms, still 100 ms short of
  // old_user's TIMER_B.
  advance(1500);
  EXPECT_EQ(fires_of(journal_, new_user.id(), TIMER_B).size(), 1u);
  EXPECT_TRUE(fires_of(journal_, old_user.id(), TIMER_B).empty()) << "fired as if the clock had jumped forward";
  advance(100 + TICK);
  EXPECT_EQ(fires_of(journal_, old_user.id(), TIMER_B).size(), 1u);
  // 4300 ms and one TICK have now passed since the clock was set back, against the 4600 ms that
  // TIMER_F had to go.
  advance(2700);
  EXPECT_TRUE(fires_of(journal_, old_user.id(), TIMER_F).empty());
  advance(200 + TICK);
  EXPECT_EQ(fires_of(journal_, old_user.id(), TIMER_F).size(), 1u);

  // Set back to before a start: the difference wraps, so it is due.
  old_user.start_timer(TIMER_K, 60000);
  // The count is now 1000 below the timer's start. After one tick the unsigned difference is just
  // under 2^32, far above 60000, so the timer is due on that tick.
  hal::test_clock::enable(now() - 1000);
  advance(TICK);
  EXPECT_EQ(fires_of(journal_, old_user.id(), TIMER_K).size(), 1u);
}

// Random starts, restarts, stops and removals over many users, checked
// against a plain model of the table after every tick: which timers fire,
// in which order, and which records are left with what.
TEST_F(SipTimerTest, TableMatchesAPlainModelUnderRandomOperations) {
  struct record_t {
    uint32_t interval;
    uint32_t start;
    bool enabled;
  };
  using key_t = std::pair<uint32_t, uintptr_t>;  // type, user address
  // The map sorts by type and then by address, the same key order as the table, so walking it
  // yields the expected firing order without a sort.
  std::map<key_t, record_t> model;
  // Zero makes the first tick purge, as the manager's does: the clock starts at 0xFFFF0000, far
  // more than one purge interval above it.
  uint32_t last_purge = 0;
  constexpr int USERS = 40;
  for (int i = 0; i < USERS; ++i) add_user();
  auto address = [&](int i) { return reinterpret_cast<uintptr_t>(users_[i].get()); };
  // The fixed seed repeats the same operations on each run, and the plain modulo in pick avoids
  // library-specific distributions. Heap addresses may still differ between runs, which the model
  // allows for by using the real ones.
  std::mt19937 random(20261226);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };

  for (int round = 0; round < 1500; ++round) {
    for (int op = pick(6); op > 0; --op) {
      int i = static_cast<int>(pick(USERS));
      SIP_TIMER_TYPE type = static_cast<SIP_TIMER_TYPE>(pick(14));
      key_t key{static_cast<uint32_t>(type), address(i)};
      // Starts take four of the ten values and stops two, so the table stays filled; 9 does
      // nothing.
      switch (pick(10)) {
        case 0:
        case 1:
        case 2:
        case 3: {
          // Zero gets an extra chance of one in eight, since an interval that is due on the very
          // next tick would otherwise be rare.
          uint32_t interval = pick(8) == 0 ? 0 : pick(3000);
          users_[i]->start_timer(type, interval);
          // The clock stands still between operations, so now() equals the start the manager took.
          // A restart overwrites the entry, as it reuses the record in the table.
          model[key] = record_t{interval, now(), true};
          break;
        }
        case 4:
        case 5:
          if (model.count(key)) {  // the NOT FOUND warning is another test's
            users_[i]->stop_timer(type);
            model[key].enabled = false;
          }
          break;
        case 6:
          // Called whether or not the record exists. Erasing a missing key from the model does
          // nothing, and the table must do the same.
          manager_->remove_timer(users_[i].get(), type);
          model.erase(key);
          break;
        case 7:
          users_[i]->remove_all_timers();
          for (auto it = model.begin(); it != model.end();)
            it = it->first.second == address(i) ? model.erase(it) : std::next(it);
          break;
        case 8: {  // a new user, maybe at a freed user's address
          // The model is cleaned first, while address(i) still gives the old user's address; after
          // the reset it would give that of a null pointer.
          for (auto it = model.begin(); it != model.end();)
            it = it->first.second == address(i) ? model.erase(it) : std::next(it);
          // Reset before the new user is made. Assigning the new one directly would build it while
          // the old one still holds its memory, and the address could never be reused.
          users_[i].reset();
          users_[i] = std::make_unique<recording_user_t>(manager_.get(), &journal_, i);
          break;
        }
        default:
          break;
      }
    }

    journal_.clear();
    // Exactly one tick per round, so the journal holds the fires of that tick alone.
    advance(TICK);
    uint32_t tick = now();
    std::vector<std::pair<int, SIP_TIMER_TYPE>> expected;
    for (auto& [key, record] : model) {
      // Due once the elapsed time reaches the interval. With a start of 1000 and an interval of
      // 250, a tick at 1200 passes it over and one at 1300 fires it. The difference is unsigned,
      // so it also holds across the wrap.
      if (!record.enabled || tick - record.start < record.interval) continue;
      record.enabled = false;
      // Stays -1 if no live user has the address, which then shows as a mismatch with the journal.
      int id = -1;
      for (int i = 0; i < USERS; ++i)
        if (address(i) == key.second) id = i;
      expected.push_back({id, static_cast<SIP_TIMER_TYPE>(key.first)});
    }
    // Comes after the firing loop, so timers that fired in this very tick are purged with it. The
    // comparison is strict: a gap of exactly one purge interval does not purge yet.
    if (tick - last_purge > sip_timer_manager_t::PURGE_INTERVAL_MS) {
      last_purge = tick;
      for (auto it = model.begin(); it != model.end();) it = it->second.enabled ? std::next(it) : model.erase(it);
    }

    std::vector<std::pair<int, SIP_TIMER_TYPE>> fired;
    for (const fire_t& f : journal_) fired.push_back({f.user, f.type});
    // Compares the order as well as the set of fires.
    ASSERT_EQ(fired, expected) << "round " << round;
    ASSERT_EQ(manager_->timer_count(), static_cast<int32_t>(model.size())) << "round " << round;
    // The record-by-record comparison makes 560 lookups, so it runs every 50th round, starting
    // with round 0; the fires and the count are checked in every round.
    if (round % 50 != 0) continue;
    for (int i = 0; i < USERS; ++i)
      for (uint32_t t = 0; t < 14; ++t) {
        sip_timer_info_t info{};
        bool found = manager_->find_timer(users_[i].get(), static_cast<SIP_TIMER_TYPE>(t), &info);
        auto it = model.find(key_t{t, address(i)});
        ASSERT_EQ(found, it != model.end()) << "round " << round << " user " << i << " type " << t;
        if (!found) continue;
        EXPECT_EQ(info.interval, it->second.interval);
        EXPECT_EQ(info.start, it->second.start);
        EXPECT_EQ(info.enabled != 0, it->second.enabled);
      }
  }
}

}  // namespace
