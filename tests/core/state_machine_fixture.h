// Test bed for the four transaction state machines: a transaction manager
// whose upward and downward hooks write one line per thing the machines do,
// with its test-clock time, and a fixture that drives the clock 100 ms (one
// SIP timer tick) at a time, letting the stage finish each tick's work.
//
// Lines read "<ms> <what>", ms counted from the start of the scenario:
//   send <transport> <INVITE|ACK|...|code>   the send path
//   up <method|code>                         a message handed to the user
//   timer <TIMER_x>                          a time-out handed to the user
//   unknown <method|code>                    a message that matched nothing
//   state <from> -> <to>                     the state after an event
//   final                                    the Final event ran
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hal_async.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "sip_ict.h"
#include "sip_ist.h"
#include "sip_message.h"
#include "sip_nict.h"
#include "sip_nist.h"
#include "sip_transaction_manager.h"

namespace machine_test {

// The SIP timer tick.
inline constexpr uint32_t TICK_MS = 100;
// Guards against a hang only.
inline constexpr uint32_t GUARD_MS = 20000;

inline const char* TransportName(int32_t type) {
  switch (type) {
    case SIP_TRANSPORT_UDP:
      return "UDP";
    case SIP_TRANSPORT_TCP:
      return "TCP";
    case SIP_TRANSPORT_TLS:
      return "TLS";
    case SIP_TRANSPORT_WS:
      return "WS";
    case SIP_TRANSPORT_WSS:
      return "WSS";
    default:
      return "?";
  }
}

// A request by its method, a response by its code.
inline std::string Describe(const SIPMessage& message) {
  if (message.IsRequest()) return message.GetMethod().str();
  return std::to_string(static_cast<int>(message.GetStatusCode()));
}

inline in_addr Address(const char* dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address;
}

inline SIPMessage Parse(const std::string& text, int32_t transport) {
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
  SIPMessage message(packet);
  message.SetRemoteAddress(Address("198.51.100.9"), 5060, transport);
  message.SetLocalAddress(Address("192.0.2.1"), 5060);
  return message;
}

// A request; extra holds further header lines, each ending in CRLF.
inline SIPMessage Request(const std::string& method, int32_t transport, const std::string& branch = "z9hG4bK-74bf9",
                          const std::string& via_host = "pc33.atlanta.example.com", const std::string& extra = "") {
  return Parse(method + " sip:bob@biloxi.example.com SIP/2.0\r\n" +
                   "Via: SIP/2.0/" + TransportName(transport) + " " + via_host + ";branch=" + branch + "\r\n" +
                   "Max-Forwards: 70\r\n"
                   "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
                   "To: Bob <sip:bob@biloxi.example.com>\r\n"
                   "Call-ID: 3848276298220188511@atlanta.example.com\r\n"
                   "CSeq: 31862 " + method + "\r\n"
                   "Contact: <sip:alice@pc33.atlanta.example.com>\r\n" +
                   extra + "Content-Length: 0\r\n\r\n",
               transport);
}

// The response to a request, with a To tag made once (repeats of the same
// object are repeats of the same response).
inline SIPMessage Response(const SIPMessage& request, uint16_t code) {
  SIPMessage response;
  EXPECT_TRUE(request.CreateResponse(response, code, PString()));
  return response;
}

// What the hooks saw. Written on the workers and the deferred-call thread,
// read by the test once the stage is idle.
class Recorder {
 public:
  explicit Recorder(uint32_t start_ticks) : start_(start_ticks) {}

  uint32_t Now() const { return hal::timer_t::get_ticks() - start_; }

  void Add(const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(std::to_string(Now()) + " " + what);
  }
  void AddSend(const SIPMessage& message) {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(std::to_string(Now()) + " send " + TransportName(message.GetTransportType()) + " " +
                     Describe(message));
    sent_.push_back(message);
  }
  void CountCapture(const SIPMessage& message) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++captures_;
    captured_.push_back(Endpoints(message));
  }
  void CountRelease(const SIPMessage& message) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++releases_;
    released_.push_back(Endpoints(message));
  }
  // "<transport> <local>:<port> <remote>:<port>" of every capture and release.
  std::vector<std::string> Captured() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return captured_;
  }
  std::vector<std::string> Released() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return released_;
  }
  static std::string Endpoints(const SIPMessage& message) {
    auto dotted = [](in_addr address) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &address, text, sizeof text);
      return std::string(text);
    };
    return std::string(TransportName(message.GetTransportType())) + " " + dotted(message.GetLocalAddress()) + ":" +
           std::to_string(message.GetLocalPort()) + " " + dotted(message.GetRemoteAddress()) + ":" +
           std::to_string(message.GetRemotePort());
  }
  void NoteManagerName(const char* name) {
    std::lock_guard<std::mutex> guard(mutex_);
    managerName_ = name;
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // Copies of every message sent, in order.
  std::vector<SIPMessage> Sent() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
  }
  int Captures() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return captures_;
  }
  int Releases() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return releases_;
  }
  // The transaction's manager name at the last hand-up or send.
  std::string ManagerName() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return managerName_;
  }

 private:
  const uint32_t start_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<SIPMessage> sent_;
  int captures_ = 0;
  int releases_ = 0;
  std::vector<std::string> captured_;
  std::vector<std::string> released_;
  std::string managerName_;
};

// A machine whose handlers also write the state change they made.
template <class Machine>
class Observed : public Machine {
 public:
  Observed(const PString& key, SIPTransactionManager* manager, Recorder* recorder)
      : Machine(key, manager), recorder_(recorder) {}

  void OnSIPEvent(const SIPMessage& message) override {
    const int32_t before = this->GetState();
    Machine::OnSIPEvent(message);
    NoteState(before);
  }
  void sip_timer_event(SIP_TIMER_TYPE type, uint32_t interval_ms) override {
    const int32_t before = this->GetState();
    Machine::sip_timer_event(type, interval_ms);
    NoteState(before);
  }
  void OnCancelEvent() override {
    const int32_t before = this->GetState();
    Machine::OnCancelEvent();
    NoteState(before);
  }
  void OnFinalEvent() override {
    recorder_->Add("final");
    Machine::OnFinalEvent();
  }

 private:
  void NoteState(int32_t before) {
    const int32_t after = this->GetState();
    if (after != before)
      recorder_->Add(std::string("state ") + Machine::GetStateName(before) + " -> " + Machine::GetStateName(after));
  }

  Recorder* const recorder_;
};

// The stack's part, played by the recorder.
class TestManager : public SIPTransactionManager {
 public:
  explicit TestManager(Recorder* recorder) : SIPTransactionManager(4), recorder_(recorder) {}
  // The transactions still reach these hooks while they are finalised.
  ~TestManager() override { ForceTerminateTransactions(); }

  void OnReceivedMessage(const SIPMessage& message, SIPTransaction& transaction) override {
    recorder_->Add("up " + Describe(message));
    recorder_->NoteManagerName(transaction.GetManagerName());
  }
  void OnTimerExpire(SIP_TIMER_TYPE type, SIPTransaction&) override {
    recorder_->Add(std::string("timer ") + sip_timer_type_name(type));
  }
  void OnUnknownTransaction(const SIPMessage& message, int) override { recorder_->Add("unknown " + Describe(message)); }
  void send_message_to_transport(const SIPMessage& message, SIPTransaction& transaction) override {
    recorder_->AddSend(message);
    recorder_->NoteManagerName(transaction.GetManagerName());
  }
  void capture_transport(const SIPMessage& message) override { recorder_->CountCapture(message); }
  void release_transport(const SIPMessage& message) override { recorder_->CountRelease(message); }

  SIPTransaction* OnCreateTransaction(const SIPMessage&, const TransactionId& id, SIPTransaction::Type type) override {
    const PString key = id.AsString();
    switch (type) {
      case SIPTransaction::ICT:
        return new Observed<InviteClientTransaction>(key, this, recorder_);
      case SIPTransaction::IST:
        return new Observed<InviteServerTransaction>(key, this, recorder_);
      case SIPTransaction::NICT:
        return new Observed<NoneInviteClientTransaction>(key, this, recorder_);
      case SIPTransaction::NIST:
        return new Observed<NoneInviteServerTransaction>(key, this, recorder_);
    }
    return nullptr;
  }

 private:
  Recorder* const recorder_;
};

class MachineTest : public LiveCountersTest {
 protected:
  // The clock is enabled at 0xFFFF0000 and moved on to 5.5 s before the
  // wrap of the tick count, so every schedule below crosses it.
  static constexpr uint32_t CLOCK_START = hal::test_clock::DEFAULT_START_TICKS;
  static constexpr uint32_t LEAD_MS = 60000;

  void SetUp() override {
    LiveCountersTest::SetUp();
    Restart();
  }

  void TearDown() override {
    Stop();
    if (hal::test_clock::enabled()) hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }

  // A new manager and an empty record, the scenario's time back at 0.
  void Restart() {
    Stop();
    hal::test_clock::enable(CLOCK_START);
    hal::test_clock::advance(LEAD_MS);
    recorder_ = std::make_unique<Recorder>(hal::timer_t::get_ticks());
    manager_ = std::make_unique<TestManager>(recorder_.get());
  }

  // Every transaction left is finalised and destroyed; each one released
  // the transport it captured, once.
  void Stop() {
    if (!manager_) return;
    manager_.reset();
    g_async_caller.drain();
    EXPECT_EQ(recorder_->Captures(), recorder_->Releases()) << "transports captured and released";
    recorder_.reset();
  }

  uint32_t Now() const { return recorder_->Now(); }

  // Moves the scenario's clock to ms, one tick at a time.
  void RunUntil(uint32_t ms) {
    while (Now() < ms) {
      ASSERT_TRUE(hal::test_clock::advance(std::min(TICK_MS, ms - Now())));
      ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS)) << "stage still busy at " << Now();
    }
  }

  // Hands a message to the manager as the network (from_transport 1) or the
  // local stack (0) would, and lets the stage process it.
  int Feed(const SIPMessage& message, int from_transport) {
    TransactionId id;
    int result = manager_->FindTransactionAndAddEvent(message, id, from_transport);
    EXPECT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
    return result;
  }

  std::vector<std::string> Lines() const { return recorder_->Lines(); }

  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<TestManager> manager_;
};

}  // namespace machine_test
