// Register and subscribe sessions over the running stack on loopback, under
// the test clock: a user agent that routes stack events to a register and a
// subscribe manager, a UDP peer that plays the registrar or the subscriber,
// and event targets that record what the sessions report.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/loopback.h"
#include "core/transport_fixture.h"
#include "hal_async.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "session_fixture.h"
#include "hal_digest.h"
#include "sip_register_manager.h"
#include "sip_subscribe_manager.h"
#include "sip_user_agent.h"

namespace regsub_test {

using session_test::Text;

// Calls recorded as short texts, waited on across threads.
class record_t {
 public:
  void add(const std::string& entry) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      entries_.push_back(entry);
    }
    changed_.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_;
  }
  size_t count(const std::string& prefix) const {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const auto& e : entries_)
      if (e.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // Waits (real time) until count(prefix) reaches n.
  bool wait_for(const std::string& prefix, size_t n = 1, int timeout_ms = 3000) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
      size_t seen = 0;
      for (const auto& e : entries_)
        if (e.rfind(prefix, 0) == 0) ++seen;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

class register_events_t : public IRegisterSessionEvents {
 public:
  bool Register_RequestA1Hash(RegisterSession&, const SIPURI&, const PString&, PString&) override { return false; }
  bool Register_CheckRequest(RegisterSession&, const SIPURI&) override { return false; }
  int Register_GetAuthMode(RegisterSession&, const SIPMessage&) override { return 2; }
  void Register_Accepted(RegisterSession&, const SIPMessage& request) override {
    record.add("accepted " + std::to_string(request.GetCSeqNumber()));
  }
  void Register_Rejected(RegisterSession&, const SIPMessage& response) override {
    record.add("rejected " + std::to_string(response.GetStatusCode()));
  }
  void Register_Timeout(RegisterSession&) override { record.add("timeout"); }
  void Register_Unregistration(RegisterSession&, const SIPMessage& request) override {
    record.add("unregistered " + std::to_string(request.GetCSeqNumber()));
  }
  void options_set_sdp_info(RegisterSession*, const SIPMessage&, SIPMessage&) override {}
  void Register_Options(RegisterSession&, const SIPMessage&) override {}
  void Register_Destroyed(RegisterSession&) override { record.add("destroyed"); }
  record_t record;
};

class test_register_manager_t : public RegisterSessionManager {
 public:
  explicit test_register_manager_t(SIPUserAgent* owner) : RegisterSessionManager(owner) {}
  ~test_register_manager_t() override { Stop(); }
  IRegisterSessionEvents* GetSessionEvents(const SIPMessage&) override { return nullptr; }
};

// An account as the subscribe sessions see it: a fixed mode, one subscriber
// with a password, and an accepted subscription set up as a dialog.
class subscribe_events_t : public ISubscribeSessionEvents {
 public:
  bool Subscribe_RequestA1Hash(SubscribeSession&, const SIPURI& aor, PString& ha1) override {
    record.add("a1 " + Text(aor.AsString()));
    if (!(aor.GetUser() == "alice")) return false;
    HASHHEX hash;
    DigestCalcHA1("MD5", "alice", static_cast<const char*>(aor.GetHost()), password.c_str(), hash);
    ha1 = PString(hash);
    return true;
  }
  bool Subscribe_CheckRequest(SubscribeSession&, const SIPURI&) override { return store; }
  int Subscribe_GetAuthMode(SubscribeSession&, const SIPMessage&) override {
    record.add("mode");
    return mode;
  }
  bool Subscribe_Accepted(SubscribeSession& session, const SIPMessage& request, SIPMessage& response) override {
    record.add("accepted " + std::to_string(request.GetCSeqNumber()));
    session.InitializeDialogAsUAS(request, response);
    return true;
  }
  void Subscribe_Rejected(SubscribeSession&, const SIPMessage& message) override {
    record.add("rejected " + Text(message.GetStartLineText()));
  }
  void Subscribe_Timeout(SubscribeSession&) override { record.add("timeout"); }
  void Subscribe_Unsubscription(SubscribeSession&, const SIPMessage& request) override {
    record.add(std::string("unsubscribed ") + (request.IsRequest() ? "request" : "expiry"));
  }
  void Subscribe_Notify(SubscribeSession&, const SIPMessage&) override { record.add("notify"); }
  void Subscribe_NotifyResponse(SubscribeSession&, const SIPMessage& response) override {
    record.add("notify-response " + std::to_string(response.GetStatusCode()));
  }
  void Subscribe_Destroying(SubscribeSession&) override { record.add("destroying"); }

  int mode = AUTH_ACCEPT;
  bool store = true;
  std::string password = "secret";
  record_t record;
};

class test_subscribe_manager_t : public SubscribeSessionManager {
 public:
  explicit test_subscribe_manager_t(SIPUserAgent* owner) : SubscribeSessionManager(owner) {}
  ~test_subscribe_manager_t() override { Stop(); }
  ISubscribeSessionEvents* GetSessionEvents(const SIPMessage&) override { return events.load(); }
  std::atomic<ISubscribeSessionEvents*> events{nullptr};
};

// Routes stack events by CSeq method, as the service does.
class routing_agent_t : public SIPUserAgent {
 public:
  void ProcessEvent(sip_stack_event_t* event) override {
    const PString method = event->get_transaction_id().GetMethod();
    if (method == "REGISTER") {
      if (SIPSessionManager* m = registrar.load()) m->DispatchStackEvent(event);
    } else if (method == "SUBSCRIBE" || method == "NOTIFY") {
      if (SIPSessionManager* m = subscriptions.load()) m->DispatchStackEvent(event);
    }
  }
  std::atomic<SIPSessionManager*> registrar{nullptr};
  std::atomic<SIPSessionManager*> subscriptions{nullptr};
};

// A received message as the peer reads it.
inline SIPMessage Read(const std::string& text) { return session_test::Parse(text, "127.0.0.1", 1, "127.0.0.1", 2); }

inline std::string Header(const std::string& message, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = message.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

inline std::string Branch(const std::string& message) {
  const std::string via = Header(message, "Via");
  const size_t at = via.find("branch=");
  if (at == std::string::npos) return {};
  const size_t end = via.find(';', at);
  return via.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

class WireFixture : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal::test_clock::enable();
    port_ = free_port();
    ASSERT_NE(port_, 0);
    agent_ = std::make_unique<routing_agent_t>();
    agent_->GetStack().set_accepting(true);
    ASSERT_TRUE(agent_->Start(2, loopback(), port_, false));
  }
  void TearDown() override {
    agent_->registrar = nullptr;
    agent_->subscriptions = nullptr;
    agent_->Terminate();
    StopManagers();
    agent_.reset();
    g_async_caller.drain();
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }
  virtual void StopManagers() {}

  // Moves the clock a second at a time, letting the managers' deferred checks
  // run after each step.
  void AdvanceSeconds(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(hal::test_clock::advance(1000));
      g_async_caller.drain();
    }
  }

  // The next SIP message the peer receives (keep-alive packets skipped and
  // counted).
  std::string NextMessage(transport_test::peer_t& peer, int timeout_ms = 2000) {
    std::string got = peer.receive(timeout_ms);
    while (got.compare("\r\n\r\n") == 0) {
      keep_alives_.fetch_add(1);
      got = peer.receive(timeout_ms);
    }
    return got;
  }

  // Answers a received request; edit may change the response first.
  void Answer(transport_test::peer_t& peer, const std::string& request, int code,
              const std::function<void(SIPMessage&)>& edit = {}) {
    SIPMessage response;
    ASSERT_TRUE(Read(request).CreateResponse(response, static_cast<unsigned short>(code)));
    if (response.GetToTag().IsEmpty()) response.SetToTag("peer-tag");
    if (edit) edit(response);
    const std::string text = Text(response.AsString());
    ASSERT_GT(peer.send_to(text, port_), 0);
  }

  std::unique_ptr<routing_agent_t> agent_;
  uint16_t port_ = 0;
  std::atomic<int> keep_alives_{0};
};

}  // namespace regsub_test
