// Test doubles of the transaction layer: a transaction manager standing in
// for the stack (it records what the transactions hand up and send), a
// minimal concrete transaction standing in for the state machines, and
// messages parsed from real SIP text.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <string>
#include <thread>
#include <vector>

#include "hal_async.h"
#include "hal_sync.h"
#include "hal_timer.h"
#include "sip_message.h"
#include "sip_packet.h"
#include "sip_transaction.h"
#include "sip_transaction_id.h"
#include "sip_transaction_manager.h"
#include "sip_transaction_stage.h"
#include "stack_logs.h"
#include "core_log_capture.h"

namespace trn_test {

// Guards against a hang only; no test waits for time to pass.
constexpr auto GUARD = std::chrono::seconds(20);

inline std::string str(const PString& text) { return text.str(); }

// A message from SIP text with "\n" line ends (made "\r\n" here).
inline SIPMessage parse(const std::string& text) {
  std::string wire;
  for (char c : text) {
    if (c == '\n') wire += '\r';
    wire += c;
  }
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(wire.data(), static_cast<int>(wire.size()))) << text;
  return SIPMessage(packet);
}

// A request of the usual shape; branch, tags and numbers as given.
inline std::string request_text(const std::string& method, const std::string& call_id, const std::string& branch,
                                const std::string& from_tag = "1928301774", uint32_t cseq = 1,
                                const std::string& cseq_method = "") {
  return method + " sip:bob@biloxi.example.com SIP/2.0\n"
                  "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=" +
         branch + "\nMax-Forwards: 70\nFrom: Alice <sip:alice@atlanta.example.com>;tag=" + from_tag +
         "\nTo: Bob <sip:bob@biloxi.example.com>\nCall-ID: " + call_id + "\nCSeq: " + std::to_string(cseq) + " " +
         (cseq_method.empty() ? method : cseq_method) + "\nContent-Length: 0\n\n";
}

inline SIPMessage request(const std::string& method, const std::string& call_id, const std::string& branch,
                          const std::string& from_tag = "1928301774", uint32_t cseq = 1) {
  return parse(request_text(method, call_id, branch, from_tag, cseq));
}

// A response to a request of that shape; to_tag empty for none.
inline SIPMessage response(int code, const std::string& cseq_method, const std::string& call_id,
                           const std::string& branch, const std::string& to_tag = "a6c85cf",
                           const std::string& from_tag = "1928301774", uint32_t cseq = 1) {
  return parse("SIP/2.0 " + std::to_string(code) +
               " Whatever\n"
               "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=" +
               branch + "\nFrom: Alice <sip:alice@atlanta.example.com>;tag=" + from_tag +
               "\nTo: Bob <sip:bob@biloxi.example.com>" + (to_tag.empty() ? "" : ";tag=" + to_tag) +
               "\nCall-ID: " + call_id + "\nCSeq: " + std::to_string(cseq) + " " + cseq_method +
               "\nContent-Length: 0\n\n");
}

// What the doubles saw, one line per thing, in order.
class journal_t {
 public:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines that begin with prefix.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines())
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
  }
  size_t count(const std::string& prefix) const { return starting(prefix).size(); }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class test_manager_t;

// The minimal concrete transaction: records every event it processes and
// runs the manager's hooks, which tests set to play a state machine's part.
class test_transaction_t : public SIPTransaction {
 public:
  test_transaction_t(const TransactionId& id, Type kind, test_manager_t* manager);
  ~test_transaction_t() override;

  void OnSIPEvent(const SIPMessage& message) override;
  void sip_timer_event(SIP_TIMER_TYPE type, uint32_t interval_ms) override;
  void OnFinalEvent() override;
  void OnCancelEvent() override;

  using SIPTransaction::SetManagerName;
  using SIPTransaction::SetState;

  // The messages it processed, in order.
  std::vector<SIPMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  void seen(const std::string& what);

  test_manager_t* const owner_;
  mutable std::mutex mutex_;
  std::vector<SIPMessage> messages_;
  std::vector<std::thread::id> threads_;
};

// Stands in for the stack: the factory makes test transactions, the upward
// hooks write to the journal, sends are kept.
class test_manager_t : public SIPTransactionManager {
 public:
  using message_hook_t = std::function<void(test_transaction_t&, const SIPMessage&)>;
  using timer_hook_t = std::function<void(test_transaction_t&, SIP_TIMER_TYPE, uint32_t)>;
  using final_hook_t = std::function<void(test_transaction_t&)>;

  // What a finder takes under the pool lock before it queues its event.
  using SIPTransactionManager::hold_t;

  explicit test_manager_t(int32_t workers = 4) : SIPTransactionManager(workers) {}
  // The hooks below must still be this class's while transactions end.
  ~test_manager_t() override { ForceTerminateTransactions(); }

  SIPTransaction* OnCreateTransaction(const SIPMessage&, const TransactionId& id, SIPTransaction::Type type) override {
    if (refuse_create.load()) return nullptr;
    auto* transaction = new test_transaction_t(TransactionId(id.AsString()), type, this);
    std::lock_guard<std::mutex> lock(mutex_);
    created_.push_back(transaction);
    live_.insert(transaction);
    return transaction;
  }
  void OnReceivedMessage(const SIPMessage& message, SIPTransaction& transaction) override {
    journal.add("up " + std::string(transaction.GetName()) + " " + str(message.GetStartLineText()));
  }
  void OnTimerExpire(SIP_TIMER_TYPE type, SIPTransaction& transaction) override {
    journal.add("expire " + std::string(transaction.GetName()) + " " + sip_timer_type_name(type));
  }
  void OnUnknownTransaction(const SIPMessage& message, int from_transport) override {
    journal.add("unknown " + std::to_string(from_transport) + " " + str(message.GetStartLineText()));
  }
  void send_message_to_transport(const SIPMessage& message, SIPTransaction& transaction) override {
    journal.add("send " + std::string(transaction.GetName()) + " " + str(message.GetStartLineText()));
  }
  void send_stateless_response(const SIPMessage& response) override {
    journal.add("stateless " + str(response.GetStartLineText()));
    std::lock_guard<std::mutex> lock(mutex_);
    stateless_.push_back(response);
  }
  std::vector<SIPMessage> stateless() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stateless_;
  }
  void capture_transport(const SIPMessage&) override { ++captures; }
  void release_transport(const SIPMessage&) override { ++releases; }

  // Transactions made by the factory, oldest first. The pointers are good
  // until the transaction is destroyed (see live()).
  std::vector<test_transaction_t*> created() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
  }
  // Made by the factory and not destroyed yet, in no set order.
  std::vector<test_transaction_t*> live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<test_transaction_t*>(live_.begin(), live_.end());
  }
  void forget(test_transaction_t* transaction) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(transaction);
  }
  test_transaction_t* last_created() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_.empty() ? nullptr : created_.back();
  }

  // Waits until the stage has processed everything queued.
  void drain() {
    if (SIPTransactionStage* stage = GetStage()) {
      ASSERT_TRUE(stage->WaitIdle(20000)) << "stage never idle";
    }
  }
  // Drains, then runs the cleaner as its timer would, on the deferred-call
  // thread.
  void clean() {
    drain();
    ASSERT_TRUE(hal::test_clock::advance(SIPTransactionStage::CLEANER_PERIOD_MS));
    g_async_caller.drain();
  }

  journal_t journal;
  message_hook_t on_message;
  timer_hook_t on_timer;
  final_hook_t on_final;
  std::atomic<bool> refuse_create{false};
  std::atomic<int> captures{0};
  std::atomic<int> releases{0};

 private:
  mutable std::mutex mutex_;
  std::vector<test_transaction_t*> created_;
  std::vector<SIPMessage> stateless_;
  std::unordered_set<test_transaction_t*> live_;
};

inline test_transaction_t::test_transaction_t(const TransactionId& id, Type kind, test_manager_t* manager)
    : SIPTransaction(id, kind, manager), owner_(manager) {
  owner_->journal.add("created " + std::string(GetName()) + " " + str(GetKey()));
}

inline test_transaction_t::~test_transaction_t() {
  owner_->journal.add("destroyed " + std::string(GetName()));
  owner_->forget(this);
}

inline void test_transaction_t::seen(const std::string& what) {
  owner_->journal.add(what + " " + std::string(GetName()));
}

inline void test_transaction_t::OnSIPEvent(const SIPMessage& message) {
  FillCallId(message);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    threads_.push_back(std::this_thread::get_id());
  }
  seen("message " + str(message.GetStartLineText()) + " in");
  if (owner_->on_message) owner_->on_message(*this, message);
}

inline void test_transaction_t::sip_timer_event(SIP_TIMER_TYPE type, uint32_t interval_ms) {
  seen(std::string("timer ") + sip_timer_type_name(type) + " " + std::to_string(interval_ms) + " in");
  if (owner_->on_timer) owner_->on_timer(*this, type, interval_ms);
}

inline void test_transaction_t::OnFinalEvent() {
  seen("final in");
  if (owner_->on_final) owner_->on_final(*this);
  SIPTransaction::OnFinalEvent();
}

inline void test_transaction_t::OnCancelEvent() { seen("cancel in"); }

// Stands in for an INVITE call session of the session layer: it keeps its
// INVITE exactly as it was sent, cancels it through the manager and acts
// only on the result 1; a 2xx arriving while cancelling stops the CANCEL.
struct call_session_double_t {
  explicit call_session_double_t(SIPMessage sent) : invite(std::move(sent)) {}

  int SendCancel(SIPTransactionManager& manager, bool completed_elsewhere) {
    int result = manager.CancelInviteClientTransaction(invite, completed_elsewhere);
    if (result == 1) cancelling = true;
    return result;
  }
  void OnReceived2xx(SIPTransactionManager& manager) {
    if (cancelling) manager.StopCancelInviteClientTransaction(invite);
    cancelling = false;
  }

  SIPMessage invite;
  bool cancelling = false;
};

// Waits (bounded) until the condition holds; for states another thread
// reaches without a notification to wait on.
template <class Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + GUARD;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace trn_test
