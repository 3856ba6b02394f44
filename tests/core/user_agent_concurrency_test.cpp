// The user agent's worker pool: start and end, events handed to
// ProcessEvent, exceptions in the handler, and a shutdown under traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "hal_exception.h"
#include "hal_memory.h"
#include "hal_net.h"
#include "hal_thread.h"
#include "live_counters.h"
#include "sip_message.h"
#include "sip_stack.h"
#include "sip_stack_event.h"
#include "sip_transaction_id.h"
#include "sip_user_agent.h"
#include "answering_agent.h"
#include "loopback.h"

namespace {

bool wait_for(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Counts what reaches ProcessEvent; throws for the first `throwing` events;
// holds every worker in the handler while the gate is closed.
class counting_agent_t : public SIPUserAgent {
 public:
  void ProcessEvent(sip_stack_event_t* event) override {
    if (event == nullptr || event->get_kind() == SIP_STACK_EVENT_FINAL) wrong_.fetch_add(1);
    const int seen = seen_.fetch_add(1) + 1;
    {
      std::unique_lock<std::mutex> lock(gateLock_);
      gateOpened_.wait(lock, [&] { return gateOpen_; });
    }
    if (seen <= throwing_.load()) {
      if (seen % 2 == 0) throw std::runtime_error("plain failure");
      throw Exception("handler failure");
    }
  }

  void push_timers(int n) {
    for (int i = 0; i < n; ++i)
      GetStack().PushEvent(new sip_event_timer_expires_t(TIMER_F, TransactionId(PString("id"))));
  }

  void set_gate(bool open) {
    std::lock_guard<std::mutex> guard(gateLock_);
    gateOpen_ = open;
    gateOpened_.notify_all();
  }

  std::mutex gateLock_;
  std::condition_variable gateOpened_;
  bool gateOpen_ = true;
  std::atomic<int> seen_{0};
  std::atomic<int> wrong_{0};
  std::atomic<int> throwing_{0};
};

class UserAgentTest : public LiveCountersTest {};

TEST_F(UserAgentTest, StartClampsTheWorkerCountAndStartsOnce) {
  const struct {
    int requested;
    int32_t started;
  } cases[] = {{1, 2}, {8, 8}, {40, 16}};
  for (const auto& c : cases) {
    counting_agent_t agent;
    EXPECT_TRUE(agent.Start(c.requested, loopback(), free_port(), false));
    EXPECT_EQ(agent.GetWorkerCount(), c.started) << c.requested;
    EXPECT_TRUE(agent.Start(4, loopback(), free_port(), false));
    EXPECT_EQ(agent.GetWorkerCount(), c.started);
    agent.Terminate();
    EXPECT_EQ(agent.GetWorkerCount(), 0);
    // Started stays set: a later Start starts nothing.
    EXPECT_TRUE(agent.Start(4, loopback(), free_port(), false));
    EXPECT_EQ(agent.GetWorkerCount(), 0);
  }
}

TEST_F(UserAgentTest, NameIsCutAt63Characters) {
  SIPUserAgent agent;
  EXPECT_STREQ(agent.GetUserAgentName(), "Quorva");
  const std::string long_name(100, 'n');
  agent.SetUserAgentName(long_name.c_str());
  EXPECT_EQ(std::string(agent.GetUserAgentName()), long_name.substr(0, 63));
  agent.SetUserAgentName(nullptr);
  EXPECT_STREQ(agent.GetUserAgentName(), "");
}

TEST_F(UserAgentTest, TerminateEndsEightWorkersWithEightFinalEvents) {
  counting_agent_t agent;
  ASSERT_TRUE(agent.Start(8, loopback(), free_port(), false));
  ASSERT_EQ(agent.GetWorkerCount(), 8);
  const int64_t events_before = RC_GetObjectCount(RC_OBJ_STACK_EVENT);
  agent.Terminate();
  EXPECT_EQ(agent.GetWorkerCount(), 0);
  // Every final event was taken and freed, none is left in the ring, and
  // none reached the handler.
  EXPECT_EQ(agent.GetStack().GetQueuedEventCount(), 0);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_STACK_EVENT), events_before);
  EXPECT_EQ(agent.seen_.load(), 0);
  // A second Terminate finds no workers and queues nothing.
  agent.Terminate();
  EXPECT_EQ(agent.GetStack().GetQueuedEventCount(), 0);
}

TEST_F(UserAgentTest, AStoppedWorkerProcessesWhatItTakesUntilItsFinalEvent) {
  counting_agent_t agent;
  agent.set_gate(false);
  ASSERT_TRUE(agent.Start(2, loopback(), free_port(), false));
  const int64_t events_before = RC_GetObjectCount(RC_OBJ_STACK_EVENT);
  agent.push_timers(52);
  agent.GetStack().PushEvent(nullptr);
  agent.push_timers(50);
  // Both workers hold an event; 100 and a null entry wait in the ring
  // ahead of the finals. The first worker is stopped while it holds its
  // event: it must still process what it takes next, skip the null entry,
  // and end only at a final event, so none stays behind.
  ASSERT_TRUE(wait_for([&] { return agent.seen_.load() == 2; }));
  const SIPUserAgent::WorkThread* first = agent.GetWorker(0);
  ASSERT_NE(first, nullptr);
  std::thread terminating([&] { agent.Terminate(); });
  ASSERT_TRUE(wait_for([&] { return first->IsStopping(); }));
  agent.set_gate(true);
  terminating.join();
  EXPECT_EQ(agent.seen_.load(), 102);
  EXPECT_EQ(agent.wrong_.load(), 0);
  EXPECT_EQ(agent.GetWorkerCount(), 0);
  EXPECT_EQ(agent.GetStack().GetQueuedEventCount(), 0);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_STACK_EVENT), events_before);
}

TEST_F(UserAgentTest, AThrowingHandlerDoesNotStopItsWorker) {
  counting_agent_t agent;
  agent.throwing_ = 50;
  ASSERT_TRUE(agent.Start(2, loopback(), free_port(), false));
  // 50 throwing events are far more than the two workers: each worker goes
  // on after its exceptions and the events are freed all the same.
  const int64_t events_before = RC_GetObjectCount(RC_OBJ_STACK_EVENT);
  agent.push_timers(60);
  ASSERT_TRUE(wait_for([&] { return agent.seen_.load() == 60; }));
  EXPECT_TRUE(wait_for([&] { return RC_GetObjectCount(RC_OBJ_STACK_EVENT) == events_before; }));
  agent.Terminate();
  EXPECT_EQ(agent.seen_.load(), 60);
}

// Records, per Call-ID, the order its events reach ProcessEvent and whether
// two of them ever ran at once; the first event of "slow" waits for a gate.
class ordering_agent_t : public SIPUserAgent {
 public:
  void ProcessEvent(sip_stack_event_t* event) override {
    const TransactionId& id = event->get_transaction_id();
    const std::string call_id = id.GetCallId().str();
    const int number = std::atoi(static_cast<const char*>(id.GetBranch()));
    {
      std::lock_guard<std::mutex> guard(lock_);
      record_t& r = records_[call_id];
      if (r.running++ != 0) ++overlaps_;
      if (number != r.last + 1) ++out_of_order_;
      r.last = number;
    }
    if (call_id == "slow" && number == 0) {
      std::unique_lock<std::mutex> lock(gateLock_);
      gateOpened_.wait(lock, [&] { return gateOpen_; });
    }
    // Long enough for another worker to take the next event meanwhile.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::lock_guard<std::mutex> guard(lock_);
    --records_[call_id].running;
    ++handled_;
  }

  void push(const std::string& call_id, int number) {
    GetStack().PushEvent(new sip_event_timer_expires_t(
        TIMER_F, TransactionId(PString((call_id + "|" + std::to_string(number) + "|INVITE").c_str()))));
  }
  void open_gate() {
    std::lock_guard<std::mutex> guard(gateLock_);
    gateOpen_ = true;
    gateOpened_.notify_all();
  }
  int handled() {
    std::lock_guard<std::mutex> guard(lock_);
    return handled_;
  }
  int last_of(const std::string& call_id) {
    std::lock_guard<std::mutex> guard(lock_);
    return records_[call_id].last;
  }

  struct record_t {
    int last = -1;
    int running = 0;
  };
  std::mutex lock_;
  std::map<std::string, record_t> records_;
  int overlaps_ = 0;
  int out_of_order_ = 0;
  int handled_ = 0;
  std::mutex gateLock_;
  std::condition_variable gateOpened_;
  bool gateOpen_ = false;
};

TEST_F(UserAgentTest, EventsOfOneCallIdRunOneAtATimeInTheirOrderWhileOthersGoOn) {
  ordering_agent_t agent;
  ASSERT_TRUE(agent.Start(8, loopback(), free_port(), false));
  constexpr int kCalls = 6;
  constexpr int kEach = 200;
  // "slow" first, then the calls' events interleaved, "slow"'s among them.
  for (int n = 0; n < kEach; ++n) {
    agent.push("slow", n);
    for (int c = 0; c < kCalls; ++c) agent.push("call-" + std::to_string(c), n);
  }
  // While the first event of "slow" is held, every other call runs through.
  EXPECT_TRUE(wait_for([&] { return agent.handled() == kCalls * kEach; })) << agent.handled();
  EXPECT_EQ(agent.last_of("slow"), 0);
  agent.open_gate();
  EXPECT_TRUE(wait_for([&] { return agent.handled() == (kCalls + 1) * kEach; }));
  agent.Terminate();
  EXPECT_EQ(agent.overlaps_, 0);
  EXPECT_EQ(agent.out_of_order_, 0);
  EXPECT_EQ(agent.GetStack().GetQueuedEventCount(), 0);
}

std::string options_request(uint16_t to_port, uint16_t from_port, int n) {
  const std::string branch = "z9hG4bK-ua-" + std::to_string(n);
  return "OPTIONS sip:ok@127.0.0.1:" + std::to_string(to_port) +
         " SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:" +
         std::to_string(from_port) + ";branch=" + branch +
         "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:peer@127.0.0.1>;tag=f" +
         std::to_string(n) +
         "\r\n"
         "To: <sip:ok@127.0.0.1>\r\n"
         "Call-ID: ua-test-" +
         std::to_string(n) +
         "\r\n"
         "CSeq: 1 OPTIONS\r\n"
         "Content-Length: 0\r\n\r\n";
}

// With packet_threads above 0 the packets are handled on "sip-packet"
// threads instead of the deferred-call thread.
void answer_then_shut_down_under_traffic(int packet_threads) {
  const uint16_t port = free_port();
  net_socket_t peer;
  ASSERT_TRUE(peer.open(NET_SOCKET_UDP));
  ASSERT_TRUE(peer.bind(loopback(), 0));
  uint16_t peer_port = 0;
  ASSERT_TRUE(peer.get_local_address(nullptr, &peer_port));
  {
    answering_agent_t agent;
    if (packet_threads > 0) {
      ASSERT_TRUE(agent.GetStack().get_transport_manager()->start_packet_workers(packet_threads));
      EXPECT_EQ(agent.GetStack().get_transport_manager()->get_packet_workers(), packet_threads);
    }
    agent.GetStack().set_accepting(true);
    ASSERT_TRUE(agent.Start(8, loopback(), port, false));
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      for (int n = 0; sending.load(); ++n) {
        const std::string text = options_request(port, peer_port, n);
        peer.send_to(text.data(), static_cast<int>(text.size()), loopback(), port);
        if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    EXPECT_TRUE(wait_for([&] { return agent.answered_.load() >= 200; }));
    agent.Terminate();
    sending = false;
    sender.join();
  }
  // The fixture checks every live counter once the agent is gone.
}

TEST_F(UserAgentTest, ShutdownWithTrafficInFlightLeavesNothingBehind) { answer_then_shut_down_under_traffic(0); }

TEST_F(UserAgentTest, PacketThreadsAnswerAndShutDownWithTrafficInFlightLeavingNothingBehind) {
  answer_then_shut_down_under_traffic(4);
}

}  // namespace
