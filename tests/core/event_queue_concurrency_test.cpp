// The event queue with its processor threads. The handler stands in for a
// session manager: it owns and frees every event it is given, and the events
// are counted objects, so the live counters show any event lost or freed
// twice.
#include "event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hal_exception.h"
#include "hal_memory.h"
#include "hal_sync.h"
#include "hal_thread.h"
#include "live_counters.h"

namespace {

// Guards against a hang only; no test waits for time to pass.
constexpr auto GUARD = std::chrono::seconds(20);

struct test_event_t {
  // Both operators go through the RC_ pair, so a plain delete, and the one inside unique_ptr,
  // returns the block to the allocator it came from. Changing one side alone would break that
  // pairing.
  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* p) { RC_Free(p, RC_FREE_OBJECT); }

  explicit test_event_t(int id) : id(id) { RC_IncrementObject(RC_OBJ_SESSION_EVENT); }
  ~test_event_t() { RC_DecrementObject(RC_OBJ_SESSION_EVENT); }
  // A copy would be made without the increment but still run the decrement, leaving the live count
  // one too low, so copying is ruled out.
  test_event_t(const test_event_t&) = delete;
  test_event_t& operator=(const test_event_t&) = delete;

  const int id;
};

// Counts the processor threads that have ended: a thread-local object is
// destroyed as its thread exits, before a join on it returns.
std::atomic<int> g_threads_touched{0};
std::atomic<int> g_threads_ended{0};
struct exit_probe_t {
  exit_probe_t() { ++g_threads_touched; }
  ~exit_probe_t() { ++g_threads_ended; }
};
// The thread-local probe is built the first time a thread gets here, and later calls on that
// thread do nothing. A processor that handles 3 events therefore adds 1 to the touched count, not
// 3.
void touch_exit_probe() {
  thread_local exit_probe_t probe;
  (void)probe;
}

class session_manager_double_t : public IEventQueueHandler {
 public:
  // The vector gets its full size here because atomics can be neither copied nor moved, so it
  // could not grow later. With the default of 0 there are no slots, and the range check in
  // ProcessQueueEvent skips the per-id count.
  explicit session_manager_double_t(int ids = 0) : seen_(static_cast<size_t>(ids)) {
    for (auto& s : seen_) s.store(0);
  }

  void ProcessQueueEvent(EventQueue* queue, void* event) override {
    // Ownership is taken before anything else so that each way out frees the event. As it is
    // declared before the lock, the event is freed after the mutex is released, possibly after
    // wait_for has already returned.
    std::unique_ptr<test_event_t> owned(static_cast<test_event_t*>(event));
    touch_exit_probe();
    if (queue != expected_queue.load()) wrong_queue = true;
    // A throw here also skips the bookkeeping below, so order() and wait_for see only events whose
    // hook returned normally.
    if (on_event) on_event(*owned);  // may throw: the event is still freed
    // Counted before the event enters order_, so once wait_for has seen N entries, the slots of
    // those N events are already up to date.
    if (owned->id >= 0 && static_cast<size_t>(owned->id) < seen_.size()) seen_[owned->id].fetch_add(1);
    std::scoped_lock lock(mutex_);
    order_.push_back(owned->id);
    threads_.insert(std::this_thread::get_id());
    thread_names_.insert(get_thread_name());
    cv_.notify_all();
  }

  // Returns false if GUARD runs out first. It is satisfied by at least this many events, so a
  // surplus delivery shows only when a test compares the full order or the per-id counts.
  bool wait_for(size_t handled) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, GUARD, [&] { return order_.size() >= handled; });
  }

  // Returns a copy made under the lock, so a caller can go through it while processors are still
  // appending.
  std::vector<int> order() const {
    std::scoped_lock lock(mutex_);
    return order_;
  }
  std::set<std::thread::id> threads() const {
    std::scoped_lock lock(mutex_);
    return threads_;
  }
  std::set<std::string> thread_names() const {
    std::scoped_lock lock(mutex_);
    return thread_names_;
  }
  // There is no range check: the id must be below the number given to the constructor.
  int seen(int id) const { return seen_[static_cast<size_t>(id)].load(); }

  std::atomic<EventQueue*> expected_queue{nullptr};
  std::atomic<bool> wrong_queue{false};
  std::function<void(const test_event_t&)> on_event;  // set before the queue starts

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> order_;
  std::set<std::thread::id> threads_;
  std::set<std::string> thread_names_;
  std::vector<std::atomic<int>> seen_;
};

class EventQueueTest : public LiveCountersTest {};

// No processors are started, as only the stored name matters. The 100-character name must come
// back as its first 63, while empty and null both give the default.
TEST_F(EventQueueTest, NameIsCutTo63CharactersAndDefaults) {
  session_manager_double_t handler;
  const std::string long_name(100, 'q');
  struct {
    const char* given;
    std::string expected;
  } rows[] = {
      {long_name.c_str(), long_name.substr(0, 63)},
      {"", "event-queue"},
      {nullptr, "event-queue"},
      {"call-manager", "call-manager"},
  };
  for (const auto& row : rows) {
    EventQueue queue(&handler, 0, row.given);
    EXPECT_EQ(std::string(queue.GetName()), row.expected);
  }
}

TEST_F(EventQueueTest, OneProcessorDeliversInPutOrderOnItsOwnNamedThread) {
  constexpr int EVENTS = 5000;
  // Declared before the queue so that it outlives it, even when a failed ASSERT leaves the test
  // early: the queue's destructor may still call the handler.
  session_manager_double_t handler;
  auto queue = std::make_unique<EventQueue>(&handler, 1, "register-session-manager");
  handler.expected_queue = queue.get();
  EXPECT_EQ(queue->GetStartedProcessorCount(), 1);
  for (int i = 0; i < EVENTS; ++i) ASSERT_TRUE(queue->Put(new test_event_t(i)));
  // Waiting before the reset makes the processor thread deliver all the events in normal running,
  // rather than leaving some to the destructor.
  ASSERT_TRUE(handler.wait_for(EVENTS));
  queue.reset();

  std::vector<int> expected(EVENTS);
  for (int i = 0; i < EVENTS; ++i) expected[i] = i;
  EXPECT_EQ(handler.order(), expected);
  EXPECT_FALSE(handler.wrong_queue.load());
  ASSERT_EQ(handler.threads().size(), 1u);
  EXPECT_NE(*handler.threads().begin(), std::this_thread::get_id());
  EXPECT_EQ(handler.thread_names(), std::set<std::string>{"register-sessio"}) << "named after the queue, cut to 15";
}

// Producer p uses ids from p * 5000 upwards, so producer 2 covers 10000 to 14999 and no id is used
// twice. The 20000 events stay below the queue's limit, so no Put may be refused even if the
// processors lag behind.
TEST_F(EventQueueTest, SeveralProcessorsDeliverEveryEventExactlyOnce) {
  constexpr int PRODUCERS = 4;
  constexpr int PER_PRODUCER = 5000;
  constexpr int EVENTS = PRODUCERS * PER_PRODUCER;
  session_manager_double_t handler(EVENTS);
  auto queue = std::make_unique<EventQueue>(&handler, 4, "call-manager");
  handler.expected_queue = queue.get();
  EXPECT_EQ(queue->GetStartedProcessorCount(), 4);

  std::vector<std::thread> producers;
  std::atomic<int> refused{0};
  for (int p = 0; p < PRODUCERS; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < PER_PRODUCER; ++i) {
        auto* event = new test_event_t(p * PER_PRODUCER + i);
        if (!queue->Put(event)) {
          // A refused event still belongs to the producer, and without this delete it would stay
          // in the live counters.
          delete event;
          ++refused;
        }
      }
    });
  for (auto& t : producers) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(handler.wait_for(EVENTS));
  queue.reset();

  // A lost event shows as 0 and one delivered twice as 2, which the total alone could hide if both
  // happened.
  for (int id = 0; id < EVENTS; ++id) ASSERT_EQ(handler.seen(id), 1) << "event " << id;
  EXPECT_EQ(handler.order().size(), static_cast<size_t>(EVENTS));
  EXPECT_FALSE(handler.wrong_queue.load());
}

// With no processor nothing is taken: the limit shows exactly, Get takes the
// oldest, and the destructor hands what is left to the handler.
TEST_F(EventQueueTest, FullQueueRefusesAndTheEventStaysWithTheCaller) {
  session_manager_double_t handler;
  auto queue = std::make_unique<EventQueue>(&handler, 0, "no-processor");
  handler.expected_queue = queue.get();
  EXPECT_EQ(queue->GetStartedProcessorCount(), 0);
  for (int i = 0; i < EventQueue::EVENT_LIMIT; ++i) ASSERT_TRUE(queue->Put(new test_event_t(i))) << i;
  EXPECT_EQ(queue->GetCount(), EventQueue::EVENT_LIMIT);

  auto refused = std::make_unique<test_event_t>(-1);
  EXPECT_FALSE(queue->Put(refused.get())) << "the 65537th event is refused";
  EXPECT_EQ(queue->GetCount(), EventQueue::EVENT_LIMIT);
  refused.reset();  // still ours to free

  // Get passes ownership to the caller and bypasses the handler, which is why the handler's order
  // is still empty further down.
  std::unique_ptr<test_event_t> oldest(static_cast<test_event_t*>(queue->Get()));
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->id, 0);
  oldest.reset();
  EXPECT_TRUE(queue->Put(new test_event_t(EventQueue::EVENT_LIMIT))) << "room again after one was taken";

  EXPECT_TRUE(handler.order().empty());
  queue.reset();
  auto order = handler.order();
  ASSERT_EQ(order.size(), static_cast<size_t>(EventQueue::EVENT_LIMIT));
  // Event 0 left through Get and event 65536 came in last, so order[0] is 1 and order[65535] is
  // 65536.
  for (int i = 0; i < EventQueue::EVENT_LIMIT; ++i) ASSERT_EQ(order[i], i + 1);
  EXPECT_EQ(handler.threads(), std::set<std::thread::id>{std::this_thread::get_id()})
      << "handed over on the destroying thread";
}

TEST_F(EventQueueTest, DestructionHandsQueuedEventsOverAndJoinsItsThreads) {
  for (int processors : {1, 4}) {
    SCOPED_TRACE(std::to_string(processors) + " processors");
    g_threads_touched = 0;
    g_threads_ended = 0;
    event_t entered, release;
    std::atomic<bool> blocked_once{false};
    session_manager_double_t handler;
    handler.on_event = [&](const test_event_t&) {
      // exchange returns the old value, so exactly one call sees false and blocks, however many
      // processors arrive together.
      if (!blocked_once.exchange(true)) {
        entered.set();
        release.wait(20000);
      }
    };
    auto queue = std::make_unique<EventQueue>(&handler, processors, "destroyed");
    handler.expected_queue = queue.get();
    ASSERT_TRUE(queue->Put(new test_event_t(0)));
    // Event 0 must be in the handler before more are put; otherwise it could still be queued and
    // the count below would be 4 instead of 3.
    ASSERT_TRUE(entered.wait(20000));
    // One processor is held in the handler; with one processor all three stay
    // queued until destruction starts.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue->Put(new test_event_t(i)));
    if (processors == 1) {
      EXPECT_EQ(queue->GetCount(), 3);
    }
    // The release comes from another thread because the reset below cannot finish while a
    // processor is held in the handler.
    std::thread opener([&] { release.set(); });
    queue.reset();
    opener.join();

    auto order = handler.order();
    // Four processors may finish in any order, so only the contents are compared; a multiset still
    // shows a duplicate, which a set would drop.
    EXPECT_EQ(std::multiset<int>(order.begin(), order.end()), (std::multiset<int>{0, 1, 2, 3}));
    if (processors == 1) {
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    }
    EXPECT_EQ(g_threads_ended.load(), g_threads_touched.load()) << "every processor thread has ended";
    // Keeps the comparison above from passing as 0 equals 0.
    EXPECT_GE(g_threads_touched.load(), 1);
  }
}

TEST_F(EventQueueTest, PlatformExceptionFromTheHandlerIsReportedAndTheNextEventArrives) {
  // The count runs on across tests, so only the difference is checked.
  uint64_t notified = Exception::notify_count();
  Exception::set_report_sink([](const char*) {});
  session_manager_double_t handler;
  handler.on_event = [](const test_event_t& e) {
    if (e.id == 1) throw Exception("session gone");
  };
  auto queue = std::make_unique<EventQueue>(&handler, 1, "throwing");
  handler.expected_queue = queue.get();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue->Put(new test_event_t(i)));
  // Event 1 throws before it is recorded, so only 2 of the 3 events can ever be counted; waiting
  // for 3 would run into the guard.
  ASSERT_TRUE(handler.wait_for(2));
  queue.reset();
  // Put back only after the queue is gone, when no processor can report through the sink any more.
  Exception::set_report_sink(nullptr);

  EXPECT_EQ(handler.order(), (std::vector<int>{0, 2}));
  EXPECT_EQ(Exception::notify_count(), notified + 1);
}

// Producers put while the processors take; the queue is destroyed right
// after the last put, without waiting: every event still reaches the handler
// once before the destructor returns.
TEST_F(EventQueueTest, NoEventIsLostWhenTheQueueIsDestroyedRightAfterThePuts) {
  constexpr int PRODUCERS = 3;
  constexpr int PER_PRODUCER = 2000;
  constexpr int EVENTS = PRODUCERS * PER_PRODUCER;
  for (int round = 0; round < 6; ++round) {
    // Rounds 0 to 5 run with 1, 2, 4, 1, 2 and 4 processors.
    int processors = round % 3 == 0 ? 1 : (round % 3 == 1 ? 2 : 4);
    SCOPED_TRACE("round " + std::to_string(round));
    session_manager_double_t handler(EVENTS);
    auto queue = std::make_unique<EventQueue>(&handler, processors, "burst");
    handler.expected_queue = queue.get();
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < PER_PRODUCER; ++i) {
          auto* event = new test_event_t(p * PER_PRODUCER + i);
          // A refused event is freed here and never reaches the handler, so its count of 0 fails
          // the check below.
          if (!queue->Put(event)) delete event;
        }
      });
    for (auto& t : producers) t.join();
    queue.reset();
    for (int id = 0; id < EVENTS; ++id) ASSERT_EQ(handler.seen(id), 1) << "event " << id;
  }
}

}  // namespace
