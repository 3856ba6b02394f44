// What a completed non-invite server transaction costs while it waits out
// timer J: many of them held at once, the heap in use read from the
// allocator before and after, printed per transaction and held to a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NIST_MEMORY_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NIST_MEMORY_SANITIZER 1
#endif
#ifdef NIST_MEMORY_SANITIZER
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include "hal_async.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "sip_nist.h"
#include "sip_transaction_manager.h"
#include "state_machine_fixture.h"

namespace {

using machine_test::Request;
using machine_test::Response;

// Bytes the process's allocator has handed out and not had back.
size_t HeapInUse() {
#ifdef NIST_MEMORY_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The stack's part with nothing kept: counts only.
class CountingManager : public SIPTransactionManager {
 public:
  CountingManager() : SIPTransactionManager(4) {}
  ~CountingManager() override { ForceTerminateTransactions(); }

  void OnReceivedMessage(const SIPMessage& message, SIPTransaction& transaction) override {
    up_.fetch_add(1);
    if (!take_) return;
    std::lock_guard<std::mutex> guard(mutex_);
    Take(message, transaction, "up");
  }
  void OnTimerExpire(SIP_TIMER_TYPE, SIPTransaction&) override {}
  void OnUnknownTransaction(const SIPMessage&, int) override {}
  void send_message_to_transport(const SIPMessage&, SIPTransaction&) override { sent_.fetch_add(1); }
  void send_text_to_transport(const SIPMessage& message, const PString& text, SIPTransaction& transaction) override {
    sent_.fetch_add(1);
    if (!keep_sends_) return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (take_) {
      Take(message, transaction, "send");
      return;
    }
    texts_.push_back(text.str());
    printed_.push_back(message.AsString().str());
    endpoints_.push_back(machine_test::Recorder::Endpoints(message) + " " + message.GetManagerName().str());
  }
  void capture_transport(const SIPMessage&) override {}
  void release_transport(const SIPMessage&) override {}
  SIPTransaction* OnCreateTransaction(const SIPMessage&, const TransactionId& id, SIPTransaction::Type type) override {
    if (type != SIPTransaction::NIST) return nullptr;
    return new NoneInviteServerTransaction(id.AsString(), this);
  }

  int Up() const { return up_.load(); }
  int Sent() const { return sent_.load(); }
  void KeepSends() { keep_sends_ = true; }
  // The hooks take what the transaction gives up; each take is noted as
  // "<hook> <method or code> <taken again>".
  void TakeGiven() { take_ = true; }
  std::vector<std::string> Taken() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return taken_;
  }
  // The bytes of each send, the message handed beside them printed, and
  // that message's endpoints and manager name.
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_;
  }
  std::vector<std::string> Printed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return printed_;
  }
  std::vector<std::string> Endpoints() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return endpoints_;
  }

 private:
  void Take(const SIPMessage& message, SIPTransaction& transaction, const char* hook) {
    SIPMessage* given = transaction.TakeGivenMessage(message);
    if (given == nullptr) {
      taken_.push_back(std::string(hook) + " kept");
      return;
    }
    const std::string what = machine_test::Describe(*given);
    SIPMessage moved(std::move(*given));
    taken_.push_back(std::string(hook) + " " + what + (transaction.TakeGivenMessage(message) ? " twice" : " once"));
  }

  bool keep_sends_ = false;
  bool take_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<std::string> printed_;
  std::vector<std::string> endpoints_;
  std::vector<std::string> taken_;
  std::atomic<int> up_{0};
  std::atomic<int> sent_{0};
};

class NistMemoryTest : public LiveCountersTest {
 protected:
  static constexpr uint32_t TICK_MS = 100;
  static constexpr uint32_t GUARD_MS = 20000;

  void SetUp() override {
    LiveCountersTest::SetUp();
    hal::test_clock::enable(hal::test_clock::DEFAULT_START_TICKS);
    manager_ = std::make_unique<CountingManager>();
  }
  void TearDown() override {
    manager_.reset();
    g_async_caller.drain();
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }

  static SIPMessage Register(int index) {
    return Request("REGISTER", SIP_TRANSPORT_UDP, "z9hG4bK-" + std::to_string(index) + "-4f1c9a");
  }
  static SIPMessage Challenge(const SIPMessage& request) {
    SIPMessage challenge = Response(request, 401);
    challenge.AddHeaderByName("WWW-Authenticate",
                              "Digest realm=\"biloxi.example.com\", nonce=\"6a0f3b1e5d2c4a98b7e1f0c3d5a7b9e1\", "
                              "algorithm=MD5");
    challenge.SetManagerName("registrar");
    return challenge;
  }

  // A REGISTER with its own branch, answered with a digest challenge as the
  // registrar gives it: the transaction ends up Completed, waiting for J.
  void Complete(int index) {
    const SIPMessage request = Register(index);
    TransactionId id;
    ASSERT_EQ(manager_->FindTransactionAndAddEvent(request, id, 1), 1);
    TransactionId answer_id;
    ASSERT_EQ(manager_->FindTransactionAndAddEvent(Challenge(request), answer_id, 0), 1);
  }

  void RunFor(uint32_t ms) {
    for (uint32_t run = 0; run < ms; run += TICK_MS) {
      ASSERT_TRUE(hal::test_clock::advance(TICK_MS));
      ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
    }
  }

  std::unique_ptr<CountingManager> manager_;
};

TEST_F(NistMemoryTest, CompletedTransactionWaitingForTimerJ) {
  constexpr int kCount = 4000;
  // The pool, the timer table and the stage grow their tables on first use:
  // one round before the count starts.
  for (int i = 0; i < kCount; ++i) Complete(-1 - i);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  RunFor(NoneInviteServerTransaction::TIMER_J_INTERVAL + 1000);
  ASSERT_EQ(manager_->GetTransactionCount(), 0);
  g_async_caller.drain();

  const size_t idle = HeapInUse();
  for (int i = 0; i < kCount; ++i) Complete(i);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  ASSERT_EQ(manager_->GetTransactionCount(), kCount);
  const size_t held = HeapInUse();
  const double per_transaction = (static_cast<double>(held) - static_cast<double>(idle)) / kCount;

  RunFor(NoneInviteServerTransaction::TIMER_J_INTERVAL + 1000);
  EXPECT_EQ(manager_->GetTransactionCount(), 0);
  g_async_caller.drain();
  const size_t after = HeapInUse();
  const double left = (static_cast<double>(after) - static_cast<double>(idle)) / kCount;
  std::printf("completed NIST waiting for J: %d held, %.0f bytes each (heap %zu -> %zu), %.1f bytes each left after J\n",
              kCount, per_transaction, idle, held, left);

  EXPECT_EQ(manager_->Up(), 2 * kCount);
  EXPECT_EQ(manager_->Sent(), 2 * kCount);
#ifndef NIST_MEMORY_SANITIZER
  // The sanitizers' allocators add their own heads and fences to each block.
  EXPECT_LT(per_transaction, 2048.0);
#endif
  EXPECT_LT(left, 64.0);
}

// A repeated request gets the very bytes sent first; the message handed
// along for the send path and its sent event prints as those bytes and
// carries the response's endpoints and session manager.
TEST_F(NistMemoryTest, RepeatSendsTheBytesSentFirst) {
  manager_->KeepSends();
  const SIPMessage request = Register(7);
  SIPMessage challenge = Challenge(request);
  challenge.SetRemoteAddress(machine_test::Address("198.51.100.40"), 41000, SIP_TRANSPORT_UDP);
  TransactionId id;
  ASSERT_EQ(manager_->FindTransactionAndAddEvent(request, id, 1), 1);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  ASSERT_EQ(manager_->FindTransactionAndAddEvent(challenge, id, 0), 1);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  RunFor(1000);
  for (int repeat = 0; repeat < 2; ++repeat) {
    ASSERT_EQ(manager_->FindTransactionAndAddEvent(request, id, 1), 1);
    ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  }
  const std::vector<std::string> texts = manager_->Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], challenge.AsString().str());
  EXPECT_EQ(texts[1], texts[0]);
  EXPECT_EQ(texts[2], texts[0]);
  EXPECT_EQ(manager_->Printed(), texts);
  const std::string endpoints = "UDP 192.0.2.1:5060 198.51.100.40:41000 registrar";
  EXPECT_EQ(manager_->Endpoints(), std::vector<std::string>(3, endpoints));
  EXPECT_EQ(manager_->Up(), 1);
  RunFor(NoneInviteServerTransaction::TIMER_J_INTERVAL);
  EXPECT_EQ(manager_->GetTransactionCount(), 0);
}

// What the transaction gives up to its hooks: the request it hands up, the
// response it sends and the one it makes again for a repeat, each once.
TEST_F(NistMemoryTest, HooksTakeWhatTheTransactionGivesUp) {
  manager_->KeepSends();
  manager_->TakeGiven();
  const SIPMessage request = Register(9);
  TransactionId id;
  ASSERT_EQ(manager_->FindTransactionAndAddEvent(request, id, 1), 1);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  ASSERT_EQ(manager_->FindTransactionAndAddEvent(Challenge(request), id, 0), 1);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  ASSERT_EQ(manager_->FindTransactionAndAddEvent(request, id, 1), 1);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  EXPECT_EQ(manager_->Taken(), (std::vector<std::string>{"up REGISTER once", "send 401 once", "send 401 once"}));
  RunFor(NoneInviteServerTransaction::TIMER_J_INTERVAL + 1000);
  EXPECT_EQ(manager_->GetTransactionCount(), 0);
}

}  // namespace
