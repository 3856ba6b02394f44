// Transactions on the stage's workers: the event ring, one event at a time
// under "trans", the cleaner, the send and transport paths, and the stop.
// Time is the test clock; the stage is waited on until idle.
#include "sip_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal_async.h"
#include "hal_memory.h"
#include "hal_sync.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "live_counters.h"
#include "sip_transaction_stage.h"
#include "transaction_doubles.h"

namespace {

using namespace trn_test;

class TransactionStageTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal_set_trace_flags(0);
    hal::test_clock::enable();
    manager_ = std::make_unique<test_manager_t>(2);
  }
  void TearDown() override {
    release_all();
    manager_.reset();
    g_async_caller.drain();
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }

  // Opens a server transaction with a request from the network; its first
  // event is queued at once.
  test_transaction_t* open(const std::string& call_id, const std::string& method = "OPTIONS") {
    TransactionId id;
    SIPMessage message = request(method, call_id, "z9hG4bK" + call_id);
    EXPECT_EQ(manager_->FindTransactionAndAddEvent(message, id, 1), 1);
    return manager_->last_created();
  }

  // Makes the first message of the transactions whose Call-ID begins with
  // "block" hold their worker until released.
  void block_on_call_ids() {
    manager_->on_message = [this](test_transaction_t& t, const SIPMessage& m) {
      std::string call_id = str(m.GetCallId());
      if (call_id.rfind("block", 0) != 0 || t.messages().size() != 1) return;
      gate_t& gate = gate_for(call_id);
      gate.entered.set();
      gate.release.wait();
    };
  }

  struct gate_t {
    std::string call_id;
    event_t entered{event_t::MANUAL_RESET};
    event_t release{event_t::MANUAL_RESET};
  };
  gate_t& gate_for(const std::string& call_id) {
    std::lock_guard<std::mutex> lock(gates_mutex_);
    for (auto& gate : gates_)
      if (gate->call_id == call_id) return *gate;
    gates_.push_back(std::make_unique<gate_t>());
    gates_.back()->call_id = call_id;
    return *gates_.back();
  }
  void release_all() {
    std::lock_guard<std::mutex> lock(gates_mutex_);
    for (auto& gate : gates_) gate->release.set();
  }

  std::unique_ptr<test_manager_t> manager_;
  std::mutex gates_mutex_;
  std::vector<std::unique_ptr<gate_t>> gates_;
};

TEST_F(TransactionStageTest, WorkerCountIsClamped) {
  struct {
    int32_t asked;
    int32_t made;
  } rows[] = {{0, 2}, {1, 2}, {2, 2}, {4, 4}, {16, 16}, {40, 16}, {-3, 2}};
  for (auto row : rows) {
    SIPTransactionStage stage(row.asked);
    EXPECT_EQ(stage.GetWorkerCount(), row.made) << row.asked;
    EXPECT_EQ(stage.GetStartedWorkerCount(), 0) << "nothing runs before Start";
    ASSERT_TRUE(stage.Start());
    EXPECT_TRUE(eventually([&] { return stage.GetStartedWorkerCount() == row.made; })) << row.asked;
    stage.Stop();
    EXPECT_FALSE(stage.IsStarted());
    EXPECT_EQ(stage.GetStartedWorkerCount(), 0);
  }
}

TEST_F(TransactionStageTest, TwoEventsOfOneTransactionRunInOrderOnTwoWorkers) {
  std::atomic<int> inside{0}, most_inside{0};
  event_t entered, release;
  manager_->on_message = [&](test_transaction_t& t, const SIPMessage&) {
    int now = ++inside;
    int seen = most_inside.load();
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    if (t.messages().size() == 1) {
      entered.set();
      release.wait();
    }
    --inside;
  };
  test_transaction_t* t = open("order");
  ASSERT_TRUE(entered.wait(20000));

  // The retransmission: the other worker takes its entry and waits for
  // "trans" while the first event still runs.
  TransactionId id;
  SIPMessage again = request("OPTIONS", "order", "z9hG4bKorder");
  again.SetLocalAddress(in_addr{0x0100007F}, 5099);
  ASSERT_EQ(manager_->FindTransactionAndAddEvent(again, id, 1), 1);
  ASSERT_TRUE(eventually([&] { return manager_->GetStage()->GetQueuedCount() == 0; }));
  EXPECT_EQ(t->GetQueuedCount(), 2);
  release.set();
  manager_->drain();

  std::vector<SIPMessage> seen = t->messages();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].GetLocalPort(), 0) << "the first copy first";
  EXPECT_EQ(seen[1].GetLocalPort(), 5099);
  std::vector<std::thread::id> threads = t->threads();
  EXPECT_NE(threads[0], threads[1]) << "taken by two workers";
  EXPECT_EQ(most_inside.load(), 1) << "never two events of one transaction at once";
  EXPECT_EQ(manager_->GetTransactionCount(), 1);
}

TEST_F(TransactionStageTest, CleanerWaitsForTheLastStageEntry) {
  block_on_call_ids();
  test_transaction_t* t = open("done");
  manager_->drain();
  const std::string name = t->GetName();

  // Both workers busy: one before, one after the final event of t.
  open("block-b");
  ASSERT_TRUE(gate_for("block-b").entered.wait(20000));
  t->Terminate();
  ASSERT_TRUE(eventually([&] { return t->IsFinalDone(); }));
  open("block-c");
  ASSERT_TRUE(gate_for("block-c").entered.wait(20000));

  // A second Final is accepted and waits in the ring: t must outlive it.
  EXPECT_TRUE(t->EnqueueEvent(SIP_EVENT_FINAL));
  EXPECT_EQ(t->GetQueuedCount(), 1);
  SIPTransactionStage* stage = manager_->GetStage();
  stage->RunCleaner();
  EXPECT_EQ(manager_->journal.count("destroyed " + name), 0u);
  EXPECT_EQ(stage->GetCleanerCount(), 1);

  release_all();
  manager_->drain();
  EXPECT_EQ(t->GetQueuedCount(), 0);
  EXPECT_EQ(manager_->journal.count("final in " + name), 1u) << "the second Final runs as terminated";
  manager_->clean();
  EXPECT_EQ(manager_->journal.count("destroyed " + name), 1u);
  EXPECT_EQ(stage->GetCleanerCount(), 0);
  EXPECT_FALSE(manager_->HasTransaction(PString("NIST|done|z9hG4bKdone|OPTIONS")));
}

// Finished transactions with and without a stage entry left, interleaved on
// the cleaner list: a run destroys the idle ones, last first, and keeps the
// others in their order for a later run.
TEST_F(TransactionStageTest, CleanerRunOverAMixedListKeepsOnlyTheQueuedOnes) {
  block_on_call_ids();
  std::vector<test_transaction_t*> done;
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    done.push_back(open("mixed-" + std::to_string(i)));
    names.push_back(done.back()->GetName());
  }
  manager_->drain();
  for (test_transaction_t* t : done) {
    t->Terminate();
    manager_->drain();
  }
  SIPTransactionStage* stage = manager_->GetStage();
  ASSERT_EQ(stage->GetCleanerCount(), 6);

  open("block-x");
  ASSERT_TRUE(gate_for("block-x").entered.wait(20000));
  open("block-y");
  ASSERT_TRUE(gate_for("block-y").entered.wait(20000));
  for (int i : {1, 3, 4}) EXPECT_TRUE(done[i]->EnqueueEvent(SIP_EVENT_FINAL));
  stage->RunCleaner();
  auto destroyed = [&] {
    std::vector<std::string> out;
    for (const std::string& line : manager_->journal.starting("destroyed ")) out.push_back(line.substr(10));
    return out;
  };
  EXPECT_EQ(destroyed(), (std::vector<std::string>{names[5], names[2], names[0]}));
  EXPECT_EQ(stage->GetCleanerCount(), 3);

  release_all();
  manager_->drain();
  stage->RunCleaner();
  EXPECT_EQ(destroyed(), (std::vector<std::string>{names[5], names[2], names[0], names[4], names[3], names[1]}));
  EXPECT_EQ(stage->GetCleanerCount(), 0);
}

// A finder that took its hold in the pool and has not queued its event yet:
// the cleaner keeps the finished transaction until the hold is dropped.
TEST_F(TransactionStageTest, CleanerKeepsAFinishedTransactionWhileAHoldIsTaken) {
  test_transaction_t* t = open("held");
  manager_->drain();
  const std::string name = t->GetName();
  auto hold = std::make_unique<test_manager_t::hold_t>(t);
  t->Terminate();
  manager_->drain();
  ASSERT_TRUE(t->IsFinalDone());
  EXPECT_EQ(t->GetQueuedCount(), 0);
  SIPTransactionStage* stage = manager_->GetStage();
  ASSERT_EQ(stage->GetCleanerCount(), 1);

  stage->RunCleaner();
  EXPECT_EQ(manager_->journal.count("destroyed " + name), 0u) << "destroyed under a hold";
  EXPECT_EQ(stage->GetCleanerCount(), 1);
  // What the finder does next: the terminated transaction refuses.
  EXPECT_EQ((*hold)->EnqueueMessage(std::make_unique<SIPMessage>(request("OPTIONS", "held", "z9hG4bKheld"))), false);

  hold.reset();
  stage->RunCleaner();
  EXPECT_EQ(manager_->journal.count("destroyed " + name), 1u);
  EXPECT_EQ(stage->GetCleanerCount(), 0);
}

// The forced termination takes the transaction out of the pool at once but
// ends it only once the finder's hold is dropped.
TEST_F(TransactionStageTest, ForcedTerminationWaitsForAHoldToBeDropped) {
  test_transaction_t* t = open("held");
  manager_->drain();
  const std::string name = t->GetName();
  auto hold = std::make_unique<test_manager_t::hold_t>(t);
  std::atomic<bool> done{false};
  std::thread terminator([&] {
    manager_->ForceTerminateTransactions();
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return manager_->GetTransactionCount() == 0; }));
  // Real time, not SIP time: long enough for an ending that does not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load()) << "ended under a hold";
  EXPECT_EQ(manager_->journal.count("destroyed " + name), 0u);

  // The finder queues and lets go; its event is dropped with the transaction.
  EXPECT_TRUE((*hold)->EnqueueMessage(std::make_unique<SIPMessage>(request("OPTIONS", "held", "z9hG4bKheld"))));
  hold.reset();
  terminator.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(manager_->journal.count("destroyed " + name), 1u);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSACTION), 0);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSACTION_EVENT), 0);
}

TEST_F(TransactionStageTest, TerminatedTransactionRefusesAllButFinal) {
  test_transaction_t* t = open("refuse");
  manager_->drain();
  const std::string name = t->GetName();
  t->Terminate();
  EXPECT_TRUE(t->IsTerminated());

  const int64_t messages = RC_GetObjectCount(RC_OBJ_MESSAGE);
  EXPECT_FALSE(t->EnqueueMessage(std::make_unique<SIPMessage>(request("OPTIONS", "refuse", "z9hG4bKrefuse"))));
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_MESSAGE), messages) << "the refused message is freed";
  auto offered = std::make_unique<SIPMessage>(request("OPTIONS", "refuse", "z9hG4bKrefuse"));
  EXPECT_FALSE(t->OfferMessage(offered));
  EXPECT_NE(offered, nullptr) << "a refused offer stays the caller's";
  offered.reset();
  EXPECT_FALSE(t->EnqueueEvent(SIP_EVENT_CANCEL));
  EXPECT_FALSE(t->EnqueueEvent(SIP_EVENT_TIMER, TIMER_E, 500));
  t->sip_timer_elapsed(TIMER_F, 10000);
  EXPECT_TRUE(t->EnqueueEvent(SIP_EVENT_FINAL));
  manager_->drain();

  EXPECT_EQ(manager_->journal.count("final in " + name), 1u);
  EXPECT_EQ(manager_->journal.count("timer"), 0u);
  EXPECT_EQ(manager_->journal.count("cancel"), 0u);
  EXPECT_EQ(t->messages().size(), 1u);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSACTION_EVENT), 0);
  manager_->clean();
  EXPECT_EQ(manager_->journal.count("destroyed " + name), 1u);
}

TEST_F(TransactionStageTest, TimersArriveAsEventsOnTheWorker) {
  std::atomic<bool> worker_thread{true};
  manager_->on_message = [](test_transaction_t& t, const SIPMessage&) {
    t.start_timer(TIMER_E, 500);
    t.start_timer(TIMER_F, 10000);
  };
  manager_->on_timer = [&](test_transaction_t& t, SIP_TIMER_TYPE type, uint32_t) {
    if (hal::timer_t::is_timer_thread()) worker_thread = false;
    if (type == LIFE_SPAN) t.Terminate();
  };
  test_transaction_t* t = open("timers");
  manager_->drain();
  const std::string name = t->GetName();

  ASSERT_TRUE(hal::test_clock::advance(400));
  manager_->drain();
  EXPECT_EQ(manager_->journal.count("timer"), 0u);
  ASSERT_TRUE(hal::test_clock::advance(100));
  manager_->drain();
  EXPECT_EQ(manager_->journal.count("timer TIMER_E 500 in " + name), 1u);
  ASSERT_TRUE(hal::test_clock::advance(9500));
  manager_->drain();
  EXPECT_EQ(manager_->journal.count("timer TIMER_F 10000 in " + name), 1u);

  // The life span started at construction ends it.
  ASSERT_TRUE(hal::test_clock::advance(SIPTransaction::LIFE_SPAN_MS - 10000 - 100));
  manager_->drain();
  EXPECT_EQ(manager_->journal.count("timer LIFE_SPAN"), 0u);
  ASSERT_TRUE(hal::test_clock::advance(100));
  manager_->drain();
  EXPECT_EQ(manager_->journal.count("timer LIFE_SPAN 300000 in " + name), 1u);
  EXPECT_TRUE(worker_thread) << "timer events run on the workers, not on the tick";
  manager_->clean();
  EXPECT_EQ(manager_->journal.count("destroyed " + name), 1u);
  EXPECT_EQ(manager_->GetTransactionCount(), 0);
  EXPECT_EQ(manager_->timer_count(), 0) << "the final event removed the timers";
}

TEST_F(TransactionStageTest, SendsAndTheHeldTransport) {
  std::vector<int> sent;
  std::atomic<int> reliable{-1};
  manager_->on_message = [&](test_transaction_t& t, const SIPMessage& m) {
    if (t.messages().size() != 1) return;
    t.CaptureTransport(m);
    reliable = t.IsReliable() ? 1 : 0;
    SIPMessage answer = response(200, "OPTIONS", str(m.GetCallId()), "z9hG4bKsend");
    sent.push_back(t.SendMessageToTransport(answer));
    SIPMessage broken = answer;
    broken.SetCallId(PString());  // no Call-ID: the quick check refuses it
    sent.push_back(t.SendMessageToTransport(broken));
    t.Terminate();
    sent.push_back(t.SendMessageToTransport(answer));
  };
  test_transaction_t* t = open("send");
  manager_->drain();
  const std::string name = t->GetName();
  EXPECT_EQ(sent, (std::vector<int>{1, 0, 0})) << "valid, invalid, after Terminate";
  EXPECT_EQ(manager_->journal.count("send " + name + " SIP/2.0 200"), 1u);
  EXPECT_EQ(manager_->journal.count("send"), 1u);
  EXPECT_EQ(reliable.load(), 0) << "UDP";
  EXPECT_EQ(manager_->captures.load(), 1);
  EXPECT_EQ(manager_->releases.load(), 0) << "held until destruction";
  manager_->clean();
  EXPECT_EQ(manager_->journal.count("destroyed " + name), 1u);
  EXPECT_EQ(manager_->releases.load(), 1);

  // Over TCP the transaction is reliable.
  TransactionId id;
  SIPMessage over_tcp = request("OPTIONS", "send-tcp", "z9hG4bKsendtcp");
  over_tcp.SetRemoteAddress(in_addr{0x0700000A}, 5060, SIP_TRANSPORT_TCP);
  ASSERT_EQ(manager_->FindTransactionAndAddEvent(over_tcp, id, 1), 1);
  manager_->drain();
  EXPECT_EQ(reliable.load(), 1);
  manager_.reset();
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSACTION), 0);
}

// The cleaner's call waits on the deferred-call thread behind another call
// when the forced termination deletes the stage: it must never run.
TEST_F(TransactionStageTest, QueuedCleanerCallDiesWithTheStage) {
  struct blocker_t : async_call_target_t {
    void async_handle_call(uint16_t, uintptr_t, void*) override {
      entered.set();
      release.wait();
    }
    ~blocker_t() override { g_async_caller.cancel(this); }
    event_t entered, release;
  } blocker;

  test_transaction_t* t = open("queued");
  manager_->drain();
  const std::string name = t->GetName();
  t->Terminate();
  manager_->drain();
  ASSERT_EQ(manager_->GetStage()->GetCleanerCount(), 1);

  ASSERT_TRUE(g_async_caller.call(&blocker, 0));
  ASSERT_TRUE(blocker.entered.wait(20000));
  ASSERT_TRUE(hal::test_clock::advance(SIPTransactionStage::CLEANER_PERIOD_MS));
  EXPECT_GE(g_async_caller.queued(), 1u);
  manager_->ForceTerminateTransactions();
  EXPECT_EQ(manager_->GetStage(), nullptr);
  blocker.release.set();
  g_async_caller.drain();
  EXPECT_EQ(manager_->journal.count("destroyed " + name), 1u);
}

// A Final event running while the stage stops still hands its transaction
// to the cleaner list, so the stop destroys it.
TEST_F(TransactionStageTest, StopWaitsForARunningFinalEvent) {
  event_t in_final, release;
  manager_->on_final = [&](test_transaction_t&) {
    in_final.set();
    release.wait();
  };
  test_transaction_t* t = open("final");
  manager_->drain();
  const std::string name = t->GetName();
  SIPTransactionStage* stage = manager_->GetStage();
  t->Terminate();
  ASSERT_TRUE(in_final.wait(20000));

  std::thread terminator([&] { manager_->ForceTerminateTransactions(); });
  ASSERT_TRUE(eventually([&] { return stage->IsStopping(); }));
  release.set();
  terminator.join();
  EXPECT_EQ(manager_->journal.count("final in " + name), 1u);
  EXPECT_EQ(manager_->journal.count("destroyed " + name), 1u);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSACTION), 0);
}

// The stop destroys what waits for the cleaner whatever its queued count,
// leaves queued entries unprocessed, and the pools' transactions run their
// one pending event before their end.
TEST_F(TransactionStageTest, StopEndsEverythingOnce) {
  block_on_call_ids();
  test_transaction_t* done = open("done");
  manager_->drain();
  const std::string done_name = done->GetName();
  test_transaction_t* b = open("block-b");
  ASSERT_TRUE(gate_for("block-b").entered.wait(20000));
  done->Terminate();
  ASSERT_TRUE(eventually([&] { return done->IsFinalDone(); }));
  test_transaction_t* c = open("block-c");
  ASSERT_TRUE(gate_for("block-c").entered.wait(20000));
  const std::string b_name = b->GetName(), c_name = c->GetName();
  EXPECT_TRUE(done->EnqueueEvent(SIP_EVENT_FINAL));
  test_transaction_t* pending = open("pending");
  const std::string pending_name = pending->GetName();

  SIPTransactionStage* stage = manager_->GetStage();
  std::thread terminator([&] { manager_->ForceTerminateTransactions(); });
  ASSERT_TRUE(eventually([&] { return stage->IsStopping(); }));
  release_all();
  terminator.join();

  for (const std::string& name : {done_name, b_name, c_name, pending_name})
    EXPECT_EQ(manager_->journal.count("destroyed " + name), 1u) << name;
  EXPECT_EQ(manager_->journal.count("final in " + done_name), 1u);
  EXPECT_EQ(manager_->journal.count("message OPTIONS sip:bob@biloxi.example.com SIP/2.0 in " + pending_name), 1u)
      << "its one pending event runs in the forced termination";
  EXPECT_EQ(manager_->journal.count("final in " + pending_name), 1u);
  EXPECT_EQ(manager_->GetTransactionCount(), 0);
  EXPECT_EQ(manager_->GetStage(), nullptr);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSACTION), 0);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSACTION_EVENT), 0);
}

}  // namespace
