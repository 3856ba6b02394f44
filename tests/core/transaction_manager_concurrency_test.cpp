// The transaction manager: matching messages to transactions, the ACK pool,
// the CANCEL it builds, and the forced termination. The stage's workers run
// the test transactions; the stage is waited on until idle.
#include "sip_transaction_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hal_async.h"
#include "hal_memory.h"
#include "hal_sync.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "live_counters.h"
#include "transaction_doubles.h"

namespace {

using namespace trn_test;

// The log line that counts as the warning here. The tests show it for a response that matches no
// transaction, while an unmatched ACK is reported as unknown without it.
const char* const UNKNOWN_WARNING = "Find Transaction : unknown transaction.";

// Gives each test a fresh manager on a clock that moves when the test advances it. A test feeds
// messages in, then drains the stage before it looks at what the workers did, because the result
// of a feed comes back before the message is processed.
class TransactionManagerTest : public LiveCountersTest {
 protected:
  // The test clock is switched on before the manager exists, so that the manager and its
  // transactions run on it from the start. The manager's argument is its number of workers.
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal_set_trace_flags(0);
    hal::test_clock::enable();
    manager_ = std::make_unique<test_manager_t>(4);
  }
  // The reverse order of SetUp: the manager goes first, while the test clock is still on, then
  // pending asynchronous calls are drained, and the base class tears down last, when the manager
  // and its transactions are gone.
  void TearDown() override {
    manager_.reset();
    g_async_caller.drain();
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }

  // Plays one arrival: from_transport is 1 for a message from the network and 0 for one from the
  // stack. A result of 1 means that a transaction took the message, not that it has been
  // processed. The key is read after the call, because the manager writes the id it searched with,
  // kind included, into id.
  int feed(const SIPMessage& message, int from_transport, std::string* key = nullptr) {
    TransactionId id;
    int result = manager_->FindTransactionAndAddEvent(message, id, from_transport);
    if (key) *key = str(id.AsString());
    return result;
  }

  // Counts the transactions made so far, not those still in the pool. A transaction that was made
  // and dropped, or that has ended, still counts, so this number can be higher than
  // GetTransactionCount().
  size_t created() const { return manager_->created().size(); }

  std::unique_ptr<test_manager_t> manager_;
};

// A request from the network belongs to a server kind and one from the stack to a client kind; for
// responses it is the other way round. INVITE has kinds of its own on both sides. An ACK creates
// nothing, and one from the network keeps a key without a kind.
TEST_F(TransactionManagerTest, KindByMethodAndSide) {
  core_log_capture_t log;
  struct {
    const char* what;
    SIPMessage message;
    int from_transport;
    // The expected return value of the feed, then the key that the manager leaves in the id. The
    // key is checked for unmatched messages as well, since it shows which kind was searched for.
    int result;
    const char* key;
    const char* created_kind;  // null: none created
    const char* unknown;       // the journal line, null for none
    size_t warnings;
  } rows[] = {
      {"INVITE from the network", request("INVITE", "k1", "z9hG4bKk1"), 1, 1, "IST|k1|z9hG4bKk1|INVITE", "IST",
       nullptr, 0},
      {"INVITE from the stack", request("INVITE", "k2", "z9hG4bKk2"), 0, 1, "ICT|k2|z9hG4bKk2|INVITE", "ICT", nullptr,
       0},
      {"OPTIONS from the network", request("OPTIONS", "k3", "z9hG4bKk3"), 1, 1, "NIST|k3|z9hG4bKk3|OPTIONS", "NIST",
       nullptr, 0},
      {"BYE from the stack", request("BYE", "k4", "z9hG4bKk4"), 0, 1, "NICT|k4|z9hG4bKk4|BYE", "NICT", nullptr, 0},
      {"RFC 2543 request", request("OPTIONS", "k5", "77af", "t5", 9), 1, 1, "NIST|k5|77af|OPTIONS|t5|9", "NIST",
       nullptr, 0},
      {"ACK from the stack", request("ACK", "k6", "z9hG4bKk6"), 0, 0, "NICT|k6|z9hG4bKk6|ACK", nullptr,
       "unknown 0 ACK sip:bob@biloxi.example.com SIP/2.0", 0},
      {"ACK from the network", request("ACK", "k7", "z9hG4bKk7"), 1, 0, "k7|z9hG4bKk7|ACK", nullptr,
       "unknown 1 ACK sip:bob@biloxi.example.com SIP/2.0", 0},
      {"INVITE response from the network", response(180, "INVITE", "k8", "z9hG4bKk8"), 1, 0,
       "ICT|k8|z9hG4bKk8|INVITE", nullptr, "unknown 1 SIP/2.0 180 Whatever", 1},
      {"INVITE response from the stack", response(486, "INVITE", "k9", "z9hG4bKk9"), 0, 0, "IST|k9|z9hG4bKk9|INVITE",
       nullptr, "unknown 0 SIP/2.0 486 Whatever", 1},
      {"OPTIONS response from the network", response(200, "OPTIONS", "k10", "z9hG4bKk10"), 1, 0,
       "NICT|k10|z9hG4bKk10|OPTIONS", nullptr, "unknown 1 SIP/2.0 200 Whatever", 1},
      {"BYE response from the stack", response(200, "BYE", "k11", "z9hG4bKk11"), 0, 0, "NIST|k11|z9hG4bKk11|BYE",
       nullptr, "unknown 0 SIP/2.0 200 Whatever", 1},
  };
  for (const auto& row : rows) {
    manager_->journal.clear();
    // The list of created transactions and the log grow over the whole table, so a row is judged
    // by the difference it makes. The journal is cleared for each row and can be compared as it
    // stands.
    size_t before = created();
    size_t warnings = log.count(UNKNOWN_WARNING);
    std::string key;
    EXPECT_EQ(feed(row.message, row.from_transport, &key), row.result) << row.what;
    EXPECT_EQ(key, row.key) << row.what;
    if (row.created_kind) {
      ASSERT_EQ(created(), before + 1) << row.what;
      EXPECT_EQ(manager_->last_created()->GetKindName(), std::string(row.created_kind)) << row.what;
      EXPECT_EQ(str(manager_->last_created()->GetKey()), row.key) << row.what;
      EXPECT_TRUE(manager_->HasTransaction(PString(row.key))) << row.what;
    } else {
      EXPECT_EQ(created(), before) << row.what;
    }
    if (row.unknown) {
      EXPECT_EQ(manager_->journal.starting("unknown"), std::vector<std::string>{row.unknown}) << row.what;
    } else {
      EXPECT_EQ(manager_->journal.count("unknown"), 0u) << row.what;
    }
    EXPECT_EQ(log.count(UNKNOWN_WARNING), warnings + row.warnings) << row.what;
  }
  // The rows check what the call itself does, so workers may still be processing the requests that
  // were accepted. Waiting here lets them finish before the captured log goes out of scope.
  manager_->drain();
}

// One message has no Call-ID and the other no CSeq. Both are turned away before any matching: the
// log names them invalid, and the journal has no unknown report, which is what a valid message
// without a match would get.
TEST_F(TransactionManagerTest, InvalidMessagesAreRefused) {
  core_log_capture_t log;
  SIPMessage no_call_id = parse(
      "OPTIONS sip:bob@biloxi.example.com SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nCSeq: 1 OPTIONS\n\n");
  SIPMessage no_cseq = parse("SIP/2.0 200 OK\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nCall-ID: x\n\n");
  EXPECT_EQ(feed(no_call_id, 1), 0);
  EXPECT_EQ(feed(no_cseq, 1), 0);
  EXPECT_EQ(created(), 0u);
  EXPECT_EQ(manager_->journal.count("unknown"), 0u);
  EXPECT_EQ(log.count("Find Transaction : Invalid message"), 2u);
}

// Past its cap a new request from the network is answered 503 with
// Retry-After and leaves nothing behind, while what belongs to the live
// transactions (a retransmission, the ACK of a failure) still reaches them;
// a transaction that ends gives its place back. The cap is per kind.
TEST_F(TransactionManagerTest, ServerTransactionsPastTheCapAreAnsweredStatelessly) {
  // Stands in for the invite server transaction: a final response of 300 or more registers the
  // transaction in the ACK pool. Without this the ACK sent further down would find nothing.
  manager_->on_message = [&](test_transaction_t& t, const SIPMessage& m) {
    if (!m.IsRequest() && m.GetStatusCode() >= 300) manager_->AddAckTransaction(m, &t);
  };
  manager_->SetServerTransactionCap(SIPTransaction::IST, 3);
  EXPECT_EQ(manager_->GetServerTransactionCap(SIPTransaction::IST), 3);
  // Gives each number its own Call-ID and branch, so a new n is a new request, and the same n sent
  // again is a retransmission.
  auto invite = [](int n) { return request("INVITE", "cap-" + std::to_string(n), "z9hG4bKcap" + std::to_string(n)); };
  std::vector<test_transaction_t*> live;
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(feed(invite(n), 1), 1) << n;
    live.push_back(manager_->last_created());
  }
  EXPECT_EQ(manager_->GetServerTransactionCount(SIPTransaction::IST), 3);

  // Taken while the three accepted transactions are alive. The count must not move during the two
  // refusals, which shows that no transaction object is left behind for them.
  const int64_t transactions = RC_GetObjectCount(RC_OBJ_TRANSACTION);
  for (int n = 3; n < 5; ++n) EXPECT_EQ(feed(invite(n), 1), 0) << n;
  EXPECT_EQ(created(), 3u);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSACTION), transactions) << "nothing made for a refused request";
  EXPECT_EQ(manager_->GetServerTransactionCount(SIPTransaction::IST), 3);
  std::vector<SIPMessage> refused = manager_->stateless();
  ASSERT_EQ(refused.size(), 2u);
  // Requests 3 and 4 were refused in that order, so answer i belongs to request 3 + i: the second
  // answer, i = 1, must carry Call-ID cap-4 and branch z9hG4bKcap4.
  for (int i = 0; i < 2; ++i) {
    const SIPMessage& answer = refused[static_cast<size_t>(i)];
    EXPECT_EQ(answer.GetStatusCode(), 503);
    SIPHeader retry;
    ASSERT_TRUE(answer.GetRetryAfter(retry));
    EXPECT_EQ(str(retry.GetValue()), std::to_string(SIPTransactionManager::OVERLOAD_RETRY_AFTER_S));
    EXPECT_EQ(str(answer.GetCallId()), "cap-" + std::to_string(3 + i));
    EXPECT_EQ(str(answer.GetViaAt(0)->GetBranch()), "z9hG4bKcap" + std::to_string(3 + i));
  }

  // The live ones still take what is theirs.
  EXPECT_EQ(feed(invite(0), 1), 1) << "a retransmission";
  // The 486 comes from the stack side and is handled on a worker, which then registers the ACK
  // key. The drain has to come before the ACK is fed, or the ACK could arrive before there is an
  // entry for it.
  EXPECT_EQ(feed(response(486, "INVITE", "cap-1", "z9hG4bKcap1"), 0), 1);
  manager_->drain();
  EXPECT_EQ(feed(request("ACK", "cap-1", "z9hG4bKcap1"), 1), 1) << "the ACK of a failure";
  manager_->drain();
  // Transaction 0 has seen its INVITE and the retransmission, two messages. Transaction 1 has seen
  // its INVITE, the 486 and the ACK, three messages.
  EXPECT_EQ(live[0]->messages().size(), 2u);
  EXPECT_EQ(live[1]->messages().size(), 3u);
  // Another kind has its own cap.
  EXPECT_EQ(feed(request("OPTIONS", "cap-o", "z9hG4bKcapo"), 1), 1);
  EXPECT_EQ(manager_->stateless().size(), 2u);

  // Out of the pool is not enough: the place comes back with its memory.
  live[2]->Terminate();
  // After the drain the ended transaction has left the pool, but its object still exists and holds
  // its place, so request 5 is refused. clean() frees the object, the count falls from 3 to 2, and
  // request 6 gets in. The refusals are then requests 3, 4 and 5.
  manager_->drain();
  EXPECT_EQ(feed(invite(5), 1), 0);
  manager_->clean();
  EXPECT_EQ(manager_->GetServerTransactionCount(SIPTransaction::IST), 2);
  EXPECT_EQ(feed(invite(6), 1), 1);
  EXPECT_EQ(manager_->GetServerTransactionCount(SIPTransaction::IST), 3);
  EXPECT_EQ(manager_->stateless().size(), 3u);
}

// Many arrivals at once never pass the cap together.
TEST_F(TransactionManagerTest, ConcurrentArrivalsStopAtTheCap) {
  // The 8 threads send 100 requests each, 800 in all, and no two share an id, so none can pass as
  // a retransmission. With a cap of 50, exactly 50 transactions are made and the other 750
  // requests are answered statelessly.
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  manager_->SetServerTransactionCap(SIPTransaction::NIST, 50);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        const std::string id = "race-" + std::to_string(t) + "-" + std::to_string(n);
        TransactionId key;
        manager_->FindTransactionAndAddEvent(request("OPTIONS", id, "z9hG4bK" + id), key, 1);
      }
    });
  for (std::thread& sender : senders) sender.join();
  manager_->drain();
  // This counts transactions ever made, so it also rules out that more than 50 were built for a
  // moment and then dropped.
  EXPECT_EQ(created(), 50u);
  EXPECT_EQ(manager_->GetServerTransactionCount(SIPTransaction::NIST), 50);
  EXPECT_EQ(manager_->stateless().size(), static_cast<size_t>(kThreads * kEach - 50));
}

// The second arrival finds the key in the pool and is queued to the live transaction. Both feeds
// return 1, so the number of created transactions is what tells a match from a creation.
TEST_F(TransactionManagerTest, RequestArrivingTwiceGivesOneTransactionWithTwoEvents) {
  SIPMessage invite = request("INVITE", "twice", "z9hG4bKtwice");
  EXPECT_EQ(feed(invite, 1), 1);
  EXPECT_EQ(feed(invite, 1), 1);
  manager_->drain();
  ASSERT_EQ(created(), 1u);
  EXPECT_EQ(manager_->last_created()->messages().size(), 2u);
  EXPECT_EQ(manager_->GetTransactionCount(), 1);

  // A request of the stack repeating a live client transaction's key is
  // queued to it.
  SIPMessage bye = request("BYE", "twice", "z9hG4bKbye");
  EXPECT_EQ(feed(bye, 0), 1);
  EXPECT_EQ(feed(bye, 0), 1);
  manager_->drain();
  ASSERT_EQ(created(), 2u);
  EXPECT_EQ(manager_->last_created()->messages().size(), 2u);
}

TEST_F(TransactionManagerTest, ResponsesReachTheirClientTransaction) {
  core_log_capture_t log;
  EXPECT_EQ(feed(request("INVITE", "uac", "z9hG4bKuac"), 0), 1);
  test_transaction_t* ict = manager_->last_created();
  EXPECT_EQ(feed(response(180, "INVITE", "uac", "z9hG4bKuac"), 1), 1);
  EXPECT_EQ(feed(response(200, "INVITE", "uac", "z9hG4bKuac"), 1), 1);
  // Another branch matches no client transaction.
  EXPECT_EQ(feed(response(200, "INVITE", "uac", "z9hG4bKother"), 1), 0);
  manager_->drain();
  // The INVITE, the 180 and the 200 arrived in that order, so index 2 is the 200. The response
  // with the other branch is missing here and shows up as the single unknown report instead.
  ASSERT_EQ(ict->messages().size(), 3u);
  EXPECT_EQ(ict->messages()[2].GetStatusCode(), 200);
  EXPECT_EQ(manager_->journal.count("unknown 1 SIP/2.0 200"), 1u);
  EXPECT_EQ(log.count(UNKNOWN_WARNING), 1u);

  // Once it has ended, a response of the stack side finds nothing either.
  EXPECT_EQ(feed(request("OPTIONS", "uas", "z9hG4bKuas"), 1), 1);
  test_transaction_t* nist = manager_->last_created();
  manager_->drain();
  // Terminate() only queues the end. The transaction leaves the pool when a worker runs its Final
  // event, so the second drain is needed before the late response can be sure to find nothing.
  nist->Terminate();
  manager_->drain();
  EXPECT_EQ(feed(response(200, "OPTIONS", "uas", "z9hG4bKuas"), 0), 0);
  EXPECT_EQ(manager_->journal.count("unknown 0 SIP/2.0 200"), 1u);
  EXPECT_EQ(manager_->journal.count("send"), 0u);
}

TEST_F(TransactionManagerTest, AckOfAFailureReachesItsServerTransactionOnce) {
  core_log_capture_t log;
  // Starts at -1 so that a handler that did not run can be told from a refused registration, which
  // gives 0. It is atomic because a worker writes it and the test thread reads it.
  std::atomic<int> registered{-1};
  // Plays the invite server transaction: a final response of 300 or more
  // from the stack registers it for the ACK.
  manager_->on_message = [&](test_transaction_t& t, const SIPMessage& m) {
    if (!m.IsRequest() && m.GetStatusCode() >= 300) registered = manager_->AddAckTransaction(m, &t);
  };
  EXPECT_EQ(feed(request("INVITE", "ack", "z9hG4bKack"), 1), 1);
  test_transaction_t* ist = manager_->last_created();
  EXPECT_EQ(feed(response(487, "INVITE", "ack", "z9hG4bKack"), 0), 1);
  manager_->drain();
  EXPECT_EQ(registered.load(), 1);
  // The ACK key is the Call-ID joined to the From tag without a separator, then the branch and the
  // method: \"ack\" and \"1928301774\" give \"ack1928301774\". It has no kind in front.
  const PString ack_key("ack1928301774|z9hG4bKack|ACK");
  EXPECT_TRUE(manager_->HasAckTransaction(ack_key));
  EXPECT_EQ(str(ist->GetAckKey()), str(ack_key));

  SIPMessage ack = request("ACK", "ack", "z9hG4bKack");
  std::string key;
  // The match takes the entry out of the ACK pool, as the count of 0 below shows, so the same ACK
  // sent again has nothing to find. The id reports the ACK key here instead of a key with a kind.
  EXPECT_EQ(feed(ack, 1, &key), 1);
  EXPECT_EQ(key, str(ack_key));
  manager_->drain();
  ASSERT_EQ(ist->messages().size(), 3u);
  EXPECT_TRUE(ist->messages()[2].IsMethod("ACK"));
  EXPECT_EQ(manager_->GetAckTransactionCount(), 0);

  // Repeated, it is an unknown transaction, without the warning.
  EXPECT_EQ(feed(ack, 1), 0);
  EXPECT_EQ(manager_->journal.count("unknown 1 ACK"), 1u);
  // So is the ACK of a 2xx, which has a branch of its own.
  EXPECT_EQ(feed(request("ACK", "ack", "z9hG4bKack2xx"), 1), 0);
  EXPECT_EQ(manager_->journal.count("unknown 1 ACK"), 2u);
  EXPECT_EQ(log.count(UNKNOWN_WARNING), 0u);
  EXPECT_EQ(ist->messages().size(), 3u);

  // The transaction's end leaves the ACK pool as it found it.
  ist->Terminate();
  manager_->drain();
  EXPECT_EQ(manager_->GetAckTransactionCount(), 0);
  EXPECT_EQ(manager_->GetTransactionCount(), 0);
}

TEST_F(TransactionManagerTest, TerminatedTransactionRefusesAndTheCallerHearsSo) {
  // These two events hold a worker inside the first message: entered tells the test that the
  // worker is there, and release lets it go on. While it waits, the Final event of the same
  // transaction cannot run.
  event_t entered, release;
  manager_->on_message = [&](test_transaction_t& t, const SIPMessage&) {
    // The message is already in the transaction's list when this handler runs, so a size of 1
    // means the first message. Later ones pass without waiting.
    if (t.messages().size() != 1) return;
    entered.set();
    release.wait();
  };
  SIPMessage options = request("OPTIONS", "late", "z9hG4bKlate");
  EXPECT_EQ(feed(options, 1), 1);
  test_transaction_t* t = manager_->last_created();
  ASSERT_TRUE(entered.wait(20000));
  // Terminated but still in the pool until its Final event runs.
  t->Terminate();
  // Taken while the first message is still being processed. The refused feed must leave the number
  // of messages unchanged, so a copy made for the transaction may not outlive the refusal.
  const int64_t messages = RC_GetObjectCount(RC_OBJ_MESSAGE);
  EXPECT_EQ(feed(options, 1), 0);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_MESSAGE), messages);
  release.set();
  manager_->drain();
  // The refused message did not reach the transaction. The object can still be read after its end,
  // because leaving the pool does not free it; that happens later, when the manager cleans up.
  EXPECT_EQ(t->messages().size(), 1u);
  EXPECT_EQ(manager_->GetTransactionCount(), 0);
}

// A message handed over moves into the transaction that takes it (the very
// object is processed, the caller's pointer is left null); one that nothing
// takes stays the caller's.
TEST_F(TransactionManagerTest, HandedOverMessageMovesIntoTheTransactionThatTakesIt) {
  // The handler runs on worker threads while the test reads the list, so both sides take the lock.
  // Only addresses are stored, to be compared with the address of the message that was handed
  // over.
  std::mutex seen_mutex;
  std::vector<const SIPMessage*> seen;
  manager_->on_message = [&](test_transaction_t&, const SIPMessage& m) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.push_back(&m);
  };
  // Puts the message into an owning pointer and notes its address before the call, since the
  // pointer may be null afterwards. Returns the result together with whatever is left of the
  // pointer: null if a transaction took the message, the same object if not.
  auto hand_over = [&](SIPMessage message, int from_transport, const SIPMessage** raw) {
    auto owned = std::make_unique<SIPMessage>(std::move(message));
    *raw = owned.get();
    TransactionId id;
    int result = manager_->FindTransactionAndAddEvent(owned, id, from_transport);
    return std::make_pair(result, std::move(owned));
  };

  const SIPMessage* raw = nullptr;
  auto created = hand_over(request("OPTIONS", "own", "z9hG4bKown"), 1, &raw);
  EXPECT_EQ(created.first, 1);
  EXPECT_EQ(created.second, nullptr) << "a new transaction takes it";
  manager_->drain();
  {
    std::lock_guard<std::mutex> lock(seen_mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], raw) << "processed without a copy";
  }

  auto again = hand_over(request("OPTIONS", "own", "z9hG4bKown"), 1, &raw);
  EXPECT_EQ(again.first, 1);
  EXPECT_EQ(again.second, nullptr) << "the live transaction takes it";
  manager_->drain();
  {
    std::lock_guard<std::mutex> lock(seen_mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], raw);
  }

  // Matches nothing: reported as unknown and left with the caller.
  auto unknown = hand_over(response(200, "OPTIONS", "own", "z9hG4bKnone"), 1, &raw);
  EXPECT_EQ(unknown.first, 0);
  ASSERT_NE(unknown.second, nullptr);
  EXPECT_EQ(unknown.second.get(), raw);
  EXPECT_EQ(unknown.second->GetStatusCode(), 200);
  EXPECT_EQ(manager_->journal.count("unknown 1 SIP/2.0 200"), 1u);

  // An ACK that finds no invite server transaction goes on to the unknown
  // report as well, so the caller keeps it.
  auto ack = hand_over(request("ACK", "own", "z9hG4bKack"), 1, &raw);
  EXPECT_EQ(ack.first, 0);
  ASSERT_NE(ack.second, nullptr);
  EXPECT_EQ(manager_->journal.count("unknown 1 ACK"), 1u);

  // A terminated transaction still in the pool refuses it: the caller keeps
  // it then too.
  auto ended = hand_over(request("OPTIONS", "gone", "z9hG4bKgone"), 1, &raw);
  ASSERT_EQ(ended.first, 1);
  manager_->drain();
  // Its Final event waits, so the pool still holds it when the message
  // comes.
  std::promise<void> end_final;
  // Keeps the Final event waiting, so the terminated transaction stays in the pool. The shared
  // future keeps the lambda copyable, and once the promise is set its wait returns at once, so
  // transactions that end later are not held up by this handler.
  manager_->on_final = [may_end = end_final.get_future().share()](test_transaction_t&) { may_end.wait(); };
  manager_->last_created()->Terminate();
  auto refused = hand_over(request("OPTIONS", "gone", "z9hG4bKgone"), 1, &raw);
  // Must come before the drain below, which would otherwise wait for a worker that is itself
  // waiting for this promise.
  end_final.set_value();
  EXPECT_EQ(refused.first, 0);
  ASSERT_NE(refused.second, nullptr) << "a refused message stays the caller's";
  EXPECT_EQ(refused.second.get(), raw);
  manager_->drain();

  // A null pointer is accepted as input and gives 0, with no transaction made from it.
  std::unique_ptr<SIPMessage> none;
  TransactionId id;
  EXPECT_EQ(manager_->FindTransactionAndAddEvent(none, id, 1), 0);
  manager_->drain();
}

// An INVITE made to show what a CANCEL takes over and what it leaves out. It has two Via headers,
// of which the CANCEL keeps the top one, three routes spread over two header lines, two extension
// headers, and several headers and a body that must not be copied.
const char* const kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\n"
    "Via: SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74bf9\n"
    "Via: SIP/2.0/TCP proxy.atlanta.example.com;branch=z9hG4bKlower\n"
    "Max-Forwards: 69\n"
    "Route: <sip:p1.example.com;lr>\n"
    "Route: <sip:p2.example.com;lr>,<sip:p3.example.com;lr>\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\n"
    "To: Bob <sip:bob@biloxi.example.com>\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\n"
    "CSeq: 2 INVITE\n"
    "Contact: <sip:alice@client.atlanta.example.com;transport=tcp>\n"
    "Authorization: Digest username=\"alice\", realm=\"atlanta.example.com\", nonce=\"84a4\", "
    "uri=\"sip:bob@biloxi.example.com\", response=\"7587245234b3434cc3412213e5f113a5432\"\n"
    "Subject: lunch\n"
    "X-Trace: abc\n"
    "P-Custom: one;two\n"
    "Content-Type: application/sdp\n"
    "Content-Length: 4\n"
    "\n"
    "v=0\n";

// Turns the line ends of a readable literal into those of a SIP message on the wire: \"a\\nb\"
// becomes \"a\\r\\nb\". The input must hold bare newlines, since a carriage return already there
// would be doubled.
std::string wire(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Adds an INVITE that looks as if it had already been sent, with the local and remote ends filled
// in, so that the tests can see whether the CANCEL goes the same way.
class CancelTest : public TransactionManagerTest {
 protected:
  SIPMessage sent_invite() {
    SIPMessage invite = parse(kInvite);
    // The addresses are converted because in_addr holds network byte order, while the ports are
    // given as plain numbers. The remote port, 5070, differs from the local one, 5062, so that a
    // mix-up of the two ends would show.
    invite.SetLocalAddress(in_addr{htonl(0x0A000005)}, 5062);
    invite.SetRemoteAddress(in_addr{htonl(0xC0000207)}, 5070, SIP_TRANSPORT_TCP);
    return invite;
  }
};

TEST_F(CancelTest, CancelCarriesWhatTheInviteSays) {
  call_session_double_t session(sent_invite());
  ASSERT_EQ(feed(session.invite, 0), 1);
  test_transaction_t* ict = manager_->last_created();

  // The second argument asks for the \"reason\" header; the next test passes false and expects
  // none. A result of 1 means that the CANCEL transaction was made, and the session then remembers
  // that it is cancelling.
  ASSERT_EQ(session.SendCancel(*manager_, true), 1);
  EXPECT_TRUE(session.cancelling);
  manager_->drain();
  ASSERT_EQ(created(), 2u);
  test_transaction_t* nict = manager_->last_created();
  EXPECT_EQ(nict->GetKind(), SIPTransaction::NICT);
  // The CANCEL shares the Call-ID and the top branch with its INVITE. Kind and method keep the two
  // keys apart, so both transactions can be in the pool together.
  EXPECT_EQ(str(nict->GetKey()), "NICT|3848276298220188511@atlanta.example.com|z9hG4bK74bf9|CANCEL");
  ASSERT_EQ(nict->messages().size(), 1u);
  const SIPMessage cancel = nict->messages()[0];

  // The INVITE's request line, From, To, top Via, CSeq number and Call-ID;
  // its Route headers (printed one entry a line, as the INVITE's print); Max-Forwards 70; "reason" before the INVITE's own
  // extension headers; no Authorization, Contact, Subject or body.
  EXPECT_EQ(str(cancel.AsString()),
            wire("CANCEL sip:bob@biloxi.example.com SIP/2.0\n"
                 "Via: SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74bf9\n"
                 "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=9fxced76sl\n"
                 "To: \"Bob\" <sip:bob@biloxi.example.com>\n"
                 "CSeq: 2 CANCEL\n"
                 "Call-ID: 3848276298220188511@atlanta.example.com\n"
                 "Route: <sip:p1.example.com;lr>\n"
                 "Route: <sip:p2.example.com;lr>\n"
                 "Route: <sip:p3.example.com;lr>\n"
                 "Max-Forwards: 70\n"
                 "reason: SIP ;cause=200 ;text=\"Call completed elsewhere\"\n"
                 "X-Trace: abc\n"
                 "P-Custom: one;two\n"
                 "Content-Length: 0\n"
                 "\n"));
  // The two ends and the transport are kept beside the message and the addresses do not appear in
  // its printed text, so the comparison above cannot cover them.
  EXPECT_EQ(cancel.GetLocalAddress().s_addr, htonl(0x0A000005));
  EXPECT_EQ(cancel.GetLocalPort(), 5062);
  EXPECT_EQ(cancel.GetRemoteAddress().s_addr, htonl(0xC0000207));
  EXPECT_EQ(cancel.GetRemotePort(), 5070);
  EXPECT_EQ(cancel.GetTransportType(), SIP_TRANSPORT_TCP);
  // The INVITE's own transaction is not told.
  EXPECT_EQ(ict->messages().size(), 1u);

  // A 2xx while cancelling: the CANCEL transaction ends, the INVITE's stays.
  session.OnReceived2xx(*manager_);
  // The end is queued, so the journal and the pool are read after the drain. One Final line shows
  // that the CANCEL transaction ended once, and the INVITE's key must still be there.
  manager_->drain();
  EXPECT_EQ(manager_->journal.count(std::string("final in ") + nict->GetName()), 1u);
  EXPECT_FALSE(manager_->HasTransaction(PString("NICT|3848276298220188511@atlanta.example.com|z9hG4bK74bf9|CANCEL")));
  EXPECT_TRUE(manager_->HasTransaction(ict->GetKey()));
}

TEST_F(CancelTest, WithoutReasonAndWithoutRoutes) {
  SIPMessage invite = parse(request_text("INVITE", "plain", "z9hG4bKplain"));
  ASSERT_EQ(feed(invite, 0), 1);
  // Calls the manager directly with the INVITE, which is enough to find the client transaction by
  // its key. With no routes and no reason asked for, those lines are simply absent from the text,
  // not printed empty.
  ASSERT_EQ(manager_->CancelInviteClientTransaction(invite, false), 1);
  manager_->drain();
  SIPMessage cancel = manager_->last_created()->messages()[0];
  EXPECT_EQ(str(cancel.AsString()),
            wire("CANCEL sip:bob@biloxi.example.com SIP/2.0\n"
                 "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKplain\n"
                 "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\n"
                 "To: \"Bob\" <sip:bob@biloxi.example.com>\n"
                 "CSeq: 1 CANCEL\n"
                 "Call-ID: plain\n"
                 "Max-Forwards: 70\n"
                 "Content-Length: 0\n"
                 "\n"));
}

TEST_F(CancelTest, OneCancelPerInviteAndNoneAfterItsEnd) {
  core_log_capture_t log;
  call_session_double_t session(sent_invite());
  ASSERT_EQ(feed(session.invite, 0), 1);
  test_transaction_t* ict = manager_->last_created();
  ASSERT_EQ(session.SendCancel(*manager_, false), 1);
  manager_->drain();
  test_transaction_t* first = manager_->last_created();
  const std::string first_name = first->GetName();

  // The second CANCEL transaction goes at once; the first keeps its entry.
  EXPECT_EQ(manager_->CancelInviteClientTransaction(session.invite, false), 0);
  ASSERT_EQ(created(), 3u);
  std::vector<std::string> made = manager_->journal.starting("created");
  ASSERT_EQ(made.size(), 3u);
  // A journal line starts with \"created \", which is 8 characters, and the name runs from there
  // to the next space. If that space is at position 10, the length is 10 - 8 = 2.
  const std::string second_name = made[2].substr(8, made[2].find(' ', 8) - 8);
  EXPECT_EQ(manager_->journal.count("destroyed " + second_name), 1u);
  EXPECT_EQ(manager_->GetTransactionCount(), 2);
  EXPECT_TRUE(manager_->HasTransaction(first->GetKey()));
  manager_->drain();
  EXPECT_EQ(first->messages().size(), 1u);

  // A response to the CANCEL still reaches the first one.
  EXPECT_EQ(feed(response(200, "CANCEL", "3848276298220188511@atlanta.example.com", "z9hG4bK74bf9", "x",
                          "9fxced76sl", 2),
                 1),
            1);

  // With the INVITE's transaction gone there is nothing to cancel.
  ict->Terminate();
  manager_->drain();
  // A new session with the same INVITE, whose transaction has ended. SendCancel gives 0 and leaves
  // cancelling false, so the later 2xx does not ask the manager to stop anything, and no
  // transaction is made for the attempt.
  call_session_double_t late(sent_invite());
  EXPECT_EQ(late.SendCancel(*manager_, true), 0);
  EXPECT_FALSE(late.cancelling);
  EXPECT_EQ(log.count("Cancel ICT : Transaction not found!"), 1u);
  EXPECT_EQ(created(), 3u);
  late.OnReceived2xx(*manager_);
  EXPECT_EQ(log.count("Stop Cancel ICT : Transaction not found!"), 0u) << "acts only after a created CANCEL";
}

// The CANCEL transaction stopped while every worker is busy: its Final event
// is still queued when the stage stops, and the forced termination must
// still find it in the pool.
TEST_F(CancelTest, StoppedCancelStillEndsInTheForcedTermination) {
  // Two workers, so that two blocked requests are enough to occupy the whole stage.
  manager_ = std::make_unique<test_manager_t>(2);
  event_t release;
  std::atomic<int> blocked{0};
  manager_->on_message = [&](test_transaction_t& t, const SIPMessage& m) {
    // Blocks on the first message of a transaction whose Call-ID starts with \"block\": rfind with
    // position 0 can match only at the start. The INVITE and its CANCEL pass, so they are finished
    // before the workers are held.
    if (t.messages().size() != 1 || str(m.GetCallId()).rfind("block", 0) != 0) return;
    ++blocked;
    release.wait();
  };
  call_session_double_t session(sent_invite());
  ASSERT_EQ(feed(session.invite, 0), 1);
  ASSERT_EQ(session.SendCancel(*manager_, false), 1);
  manager_->drain();
  const std::string cancel_name = manager_->last_created()->GetName();
  ASSERT_EQ(feed(request("OPTIONS", "block-1", "z9hG4bKb1"), 1), 1);
  ASSERT_EQ(feed(request("OPTIONS", "block-2", "z9hG4bKb2"), 1), 1);
  // Both workers must be inside the handler before the CANCEL is stopped. With one still free, the
  // Final event could run at once and the case would not be tested.
  ASSERT_TRUE(eventually([&] { return blocked.load() == 2; }));

  session.OnReceived2xx(*manager_);
  // Fetched before the termination starts, because GetStage() gives null once it is over.
  SIPTransactionStage* stage = manager_->GetStage();
  // Runs on its own thread because the stage cannot finish while its workers are blocked, and it
  // is this thread that releases them. The release waits until the stage is stopping, so the Final
  // event is still queued at that moment.
  std::thread terminator([&] { manager_->ForceTerminateTransactions(); });
  ASSERT_TRUE(eventually([&] { return stage->IsStopping(); }));
  release.set();
  terminator.join();
  EXPECT_EQ(manager_->journal.count("destroyed " + cancel_name), 1u);
  // The four are the INVITE's transaction, the CANCEL's and the two blocked OPTIONS.
  EXPECT_EQ(manager_->journal.count("destroyed"), 4u);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSACTION), 0);
}

// Without the cookie in the branch, the transaction key holds the CSeq number, so numbers 1 and 2
// make two transactions. The ACK key leaves the number out, and both come to \"oldtag|1|ACK\".
TEST_F(TransactionManagerTest, RemovalTouchesOnlyItsOwnEntries) {
  // Two RFC 2543 INVITEs whose final responses give one ACK key.
  std::vector<int> registered;
  std::mutex mutex;
  manager_->on_message = [&](test_transaction_t& t, const SIPMessage& m) {
    if (m.IsRequest() || m.GetStatusCode() < 300) return;
    int result = manager_->AddAckTransaction(m, &t);
    std::lock_guard<std::mutex> lock(mutex);
    registered.push_back(result);
  };
  ASSERT_EQ(feed(request("INVITE", "old", "1", "tag", 1), 1), 1);
  test_transaction_t* first = manager_->last_created();
  ASSERT_EQ(feed(request("INVITE", "old", "1", "tag", 2), 1), 1);
  test_transaction_t* second = manager_->last_created();
  ASSERT_NE(first, second);
  ASSERT_EQ(feed(response(486, "INVITE", "old", "1", "x", "tag", 1), 0), 1);
  // Lets the first transaction register before the second response is sent. This fixes the order
  // of the results: 1 for the first, 0 for the second.
  manager_->drain();
  ASSERT_EQ(feed(response(486, "INVITE", "old", "1", "x", "tag", 2), 0), 1);
  manager_->drain();
  EXPECT_EQ(registered, (std::vector<int>{1, 0})) << "the second may not take over the key";

  // The second one's end leaves the first one's ACK entry.
  second->Terminate();
  manager_->drain();
  const PString ack_key("oldtag|1|ACK");
  EXPECT_TRUE(manager_->HasAckTransaction(ack_key));
  // The ACK still goes to the first transaction, although the second one, which had tried for the
  // same key, has ended in between.
  EXPECT_EQ(feed(request("ACK", "old", "1", "tag", 1), 1), 1);
  manager_->drain();
  EXPECT_TRUE(first->messages().back().IsMethod("ACK"));

  // A transaction outside the pool holding a pooled one's key removes nothing.
  const PString key = first->GetKey();
  // Has the key of a pooled transaction but was not put into the pool. Removal therefore has to
  // check the object as well as the key. The test made it and the manager does not own it, so the
  // test deletes it.
  auto* orphan = new test_transaction_t(TransactionId(key), SIPTransaction::IST, manager_.get());
  manager_->RemoveTransaction(orphan);
  manager_->RemoveAckTransaction(SIPMessage(), orphan);
  EXPECT_TRUE(manager_->HasTransaction(key));
  delete orphan;
}

// When the factory gives no transaction, the feed returns 0, the pool stays empty and no copy of
// the message is left. In the second half only the CANCEL is refused, so the pool keeps just the
// INVITE's transaction.
TEST_F(TransactionManagerTest, FactoryWithoutTransactionLeavesNoTrace) {
  manager_->refuse_create = true;
  const int64_t messages = RC_GetObjectCount(RC_OBJ_MESSAGE);
  EXPECT_EQ(feed(request("INVITE", "none", "z9hG4bKnone"), 1), 0);
  EXPECT_EQ(manager_->GetTransactionCount(), 0);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_MESSAGE), messages);

  manager_->refuse_create = false;
  SIPMessage invite = request("INVITE", "none", "z9hG4bKnone");
  ASSERT_EQ(feed(invite, 0), 1);
  manager_->refuse_create = true;
  EXPECT_EQ(manager_->CancelInviteClientTransaction(invite, false), 0);
  EXPECT_EQ(manager_->GetTransactionCount(), 1);
}

TEST_F(TransactionManagerTest, CancelEventsReachTheInviteTransactions) {
  SIPMessage invite = request("INVITE", "brk", "z9hG4bKbrk");
  ASSERT_EQ(feed(invite, 0), 1);
  test_transaction_t* ict = manager_->last_created();
  EXPECT_EQ(manager_->BreakInviteClientTransaction(invite), 1);

  ASSERT_EQ(feed(request("INVITE", "cis", "z9hG4bKcis"), 1), 1);
  test_transaction_t* ist = manager_->last_created();
  // The CANCEL is matched to the INVITE's server transaction by Call-ID and branch, though its own
  // method differs. With no such transaction the result is 0. The events are queued, so the
  // journal is read after the drain.
  EXPECT_EQ(manager_->CancelInviteServerTransaction(request("CANCEL", "cis", "z9hG4bKcis")), 1);
  EXPECT_EQ(manager_->CancelInviteServerTransaction(request("CANCEL", "nobody", "z9hG4bKnobody")), 0);
  manager_->drain();
  EXPECT_EQ(manager_->journal.count(std::string("cancel in ") + ict->GetName()), 1u);
  EXPECT_EQ(manager_->journal.count(std::string("cancel in ") + ist->GetName()), 1u);

  TransactionId id;
  EXPECT_EQ(manager_->CheckTransaction(invite, id), 1);
  // An ACK gives 1 although no transaction has its key, while an INVITE without a transaction
  // gives 0.
  EXPECT_EQ(manager_->CheckTransaction(request("ACK", "any", "z9hG4bKany"), id), 1);
  EXPECT_EQ(manager_->CheckTransaction(request("INVITE", "gone", "z9hG4bKgone"), id), 0);
}

TEST_F(TransactionManagerTest, ForcedTerminationEmptiesBothPoolsOnce) {
  manager_->on_message = [&](test_transaction_t& t, const SIPMessage& m) {
    if (!m.IsRequest() && m.GetStatusCode() >= 300) manager_->AddAckTransaction(m, &t);
  };
  ASSERT_EQ(feed(request("INVITE", "f1", "z9hG4bKf1"), 1), 1);
  ASSERT_EQ(feed(response(603, "INVITE", "f1", "z9hG4bKf1"), 0), 1);
  ASSERT_EQ(feed(request("INVITE", "f2", "z9hG4bKf2"), 0), 1);
  ASSERT_EQ(feed(request("REGISTER", "f3", "z9hG4bKf3"), 1), 1);
  ASSERT_EQ(manager_->CancelInviteClientTransaction(request("INVITE", "f2", "z9hG4bKf2"), false), 1);
  manager_->drain();
  // Four transactions: the server one of f1, the client one of f2, the REGISTER of f3 and the
  // CANCEL for f2. The one ACK entry comes from the 603 to f1. The CANCEL was built from a new
  // copy of the INVITE, since the key is what counts.
  EXPECT_EQ(manager_->GetTransactionCount(), 4);
  EXPECT_EQ(manager_->GetAckTransactionCount(), 1);

  manager_->ForceTerminateTransactions();
  EXPECT_EQ(manager_->GetTransactionCount(), 0);
  EXPECT_EQ(manager_->GetAckTransactionCount(), 0);
  EXPECT_EQ(manager_->GetStage(), nullptr);
  EXPECT_TRUE(manager_->IsTerminating());
  EXPECT_FALSE(manager_->is_running());
  EXPECT_EQ(manager_->journal.count("created"), 4u);
  EXPECT_EQ(manager_->journal.count("final in"), 4u);
  EXPECT_EQ(manager_->journal.count("destroyed"), 4u);
  // Unlike an ordinary end, which needs clean() to free the object, the forced termination leaves
  // no transaction objects behind.
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSACTION), 0);

  // Again: nothing left to do. Every entry point refuses from now on.
  manager_->ForceTerminateTransactions();
  EXPECT_EQ(manager_->journal.count("destroyed"), 4u);
  SIPMessage invite = request("INVITE", "after", "z9hG4bKafter");
  EXPECT_EQ(feed(invite, 1), 0);
  EXPECT_EQ(manager_->CreateTransaction(invite, 1), 0);
  EXPECT_EQ(manager_->CancelInviteClientTransaction(invite, false), 0);
  // Made by hand to try the ACK pool after the termination. Its construction is journalled too,
  // which is why five \"created\" lines are expected below instead of four. The pool does not take
  // it, so the test deletes it.
  auto* late = new test_transaction_t(TransactionId(PString("IST|after|z9hG4bKafter|INVITE")), SIPTransaction::IST,
                                      manager_.get());
  EXPECT_EQ(manager_->AddAckTransaction(response(486, "INVITE", "after", "z9hG4bKafter"), late), 0);
  EXPECT_EQ(manager_->GetAckTransactionCount(), 0);
  delete late;
  EXPECT_EQ(manager_->journal.count("created"), 5u);
  // The refusals after the termination come before matching, so the fed INVITE is not reported as
  // unknown.
  EXPECT_EQ(manager_->journal.count("unknown"), 0u);
}

// Many senders at once: each request opens one transaction whatever the
// interleaving and every copy reaches it; then timers end them while copies
// still arrive; then a forced termination in the middle of new traffic ends
// everything exactly once.
TEST_F(TransactionManagerTest, ManySendersOneTransactionPerRequest) {
  constexpr int kThreads = 6;
  constexpr int kRequests = 150;
  // Threads work in pairs on the same requests: 6 / 2 = 3 groups of 150 requests make 450 distinct
  // ones.
  constexpr int kDistinct = kThreads / 2 * kRequests;
  manager_->on_message = [](test_transaction_t& t, const SIPMessage& m) {
    // The first message starts the timer that ends the transaction. The CSeq number spreads the
    // ends over 200 to 800: for number 10, 10 % 7 = 3 gives 500.
    if (t.messages().size() == 1) t.start_timer(TIMER_J, 200 + m.GetCSeqNumber() % 7 * 100);
  };
  manager_->on_timer = [](test_transaction_t& t, SIP_TIMER_TYPE type, uint32_t) {
    if (type == TIMER_J) t.Terminate();
  };
  // Every request is sent by two threads, twice each.
  auto send_all = [&](std::atomic<int>& accepted) {
    std::vector<std::thread> senders;
    for (int s = 0; s < kThreads; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kRequests; ++i) {
          // Threads 2k and 2k + 1 get the same range: threads 4 and 5 both send 300 to 449. With
          // two copies from each thread, a request arrives four times.
          int n = (s / 2) * kRequests + i;
          SIPMessage message = request(n % 3 ? "OPTIONS" : "INVITE", "load-" + std::to_string(n),
                                       "z9hG4bK" + std::to_string(n), "t", static_cast<uint32_t>(n));
          for (int copy = 0; copy < 2; ++copy) {
            TransactionId id;
            accepted += manager_->FindTransactionAndAddEvent(message, id, 1);
          }
        }
      });
    }
    return senders;
  };

  std::atomic<int> accepted{0};
  for (auto& sender : send_all(accepted)) sender.join();
  manager_->drain();
  // Every copy must be taken, whether it opened the transaction or found it: 4 * 450 = 1800.
  EXPECT_EQ(accepted.load(), 4 * kDistinct);
  // A copy that raced the first one's creation may have made one more, which
  // was dropped at once: one transaction per request is left.
  std::vector<test_transaction_t*> all = manager_->live();
  ASSERT_EQ(all.size(), static_cast<size_t>(kDistinct));
  EXPECT_EQ(manager_->GetTransactionCount(), kDistinct);
  for (test_transaction_t* t : all) EXPECT_EQ(t->messages().size(), 4u) << t->GetName();

  // The timers end them while the copies come again: a late copy may open
  // a new transaction once the old one has left the pool.
  std::atomic<int> again{0};
  std::vector<std::thread> senders = send_all(again);
  // Moves the clock by 10 steps of 100, which is past the longest timer of 800, so the
  // transactions of the first wave end while the second wave is arriving.
  std::thread ticker([] {
    for (int i = 0; i < 10; ++i) hal::test_clock::advance(100);
  });
  for (auto& sender : senders) sender.join();
  ticker.join();
  manager_->drain();
  // Transactions opened late in the second wave may still have timers running. Another 1000 is
  // more than the longest of them, so these end too.
  ASSERT_TRUE(hal::test_clock::advance(1000));
  manager_->clean();
  EXPECT_EQ(manager_->GetTransactionCount(), 0);
  // How many transactions the second wave opens depends on the interleaving, so the two counts are
  // compared with each other and not with a fixed number.
  EXPECT_EQ(manager_->journal.count("destroyed"), manager_->journal.count("created"));

  // Terminate while a last wave is still arriving.
  std::atomic<bool> stop{false};
  std::thread wave([&] {
    // Keeps sending new requests until told to stop. The stop comes after the termination has
    // returned, so requests arrive before, during and after it.
    for (int n = 0; !stop.load(); ++n) {
      TransactionId id;
      manager_->FindTransactionAndAddEvent(
          request("OPTIONS", "late-" + std::to_string(n), "z9hG4bKl" + std::to_string(n)), id, 1);
    }
  });
  // Waits until the wave has opened at least one transaction, so that the termination has
  // something to end.
  ASSERT_TRUE(eventually([&] { return manager_->journal.count("created late") > 0 || manager_->GetTransactionCount() > 0; }));
  manager_->ForceTerminateTransactions();
  stop = true;
  wave.join();

  EXPECT_EQ(manager_->journal.count("destroyed"), manager_->journal.count("created"));
  EXPECT_EQ(manager_->GetTransactionCount(), 0);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSACTION), 0);
  // Events that were still queued when the stage stopped must be freed as well, not just the
  // transactions.
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSACTION_EVENT), 0);
}

}  // namespace
