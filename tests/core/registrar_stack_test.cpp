// The registrar behind the whole stack on loopback: where its answers go,
// and that it keeps serving other phones while one source guesses
// passwords.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal_async.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "loopback.h"
#include "registrar_fixture.h"
#include "sip_user_agent.h"
#include "transport_fixture.h"

namespace {

using namespace registrar_test;
using transport_test::peer_t;

// Serves REGISTER with its registrar, as the service does.
class registrar_agent_t : public SIPUserAgent {
 public:
  void ProcessEvent(sip_stack_event_t* event) override {
    auto* message_event = dynamic_cast<sip_event_message_t*>(event);
    if (message_event == nullptr) return;
    const SIPMessage& request = message_event->get_message();
    if (request.IsRequest() && request.IsRegister()) GetRegistrar().process_register(event);
  }
};

int StatusOf(const std::string& response) {
  return response.size() > 12 && response.compare(0, 8, "SIP/2.0 ") == 0 ? std::atoi(response.c_str() + 8) : -1;
}

class RegistrarStackTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    port_ = free_port();
    ASSERT_NE(port_, 0);
    agent_ = std::make_unique<registrar_agent_t>();
    agent_->GetRegistrar().update_account(&handler_, kUser, kAuthName, kPassword, nullptr);
    agent_->GetRegistrar().update_account(&handler_, "bob", kAuthName, kPassword, nullptr);
    agent_->StartRegistrar(&serializer_);
    // The stack lets REGISTER through for listed domains and users only.
    agent_->GetStack().add_filter_domain("127.0.0.1");
    agent_->GetStack().add_filter_user(kUser);
    agent_->GetStack().add_filter_user("bob");
    agent_->GetStack().set_accepting(true);
    ASSERT_TRUE(agent_->Start(4, loopback(), port_, false));
  }
  void TearDown() override {
    agent_->GetRegistrar().stop();
    agent_->Terminate();
    agent_.reset();
    g_async_caller.drain();
    LiveCountersTest::TearDown();
  }

  std::string Uri() const { return "sip:127.0.0.1:" + std::to_string(port_); }

  // A REGISTER whose Via names via_port with rport asked for.
  std::string Register(const std::string& user, const std::string& call_id, int cseq, uint16_t via_port,
                       const std::string& authorization = "") const {
    std::string text = "REGISTER " + Uri() + " SIP/2.0\r\n";
    text += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(via_port) + ";branch=z9hG4bK-" + call_id + "-" +
            std::to_string(cseq) + ";rport\r\n";
    text += "Max-Forwards: 70\r\n";
    text += "From: <sip:" + user + "@127.0.0.1>;tag=f" + std::to_string(cseq) + "\r\n";
    text += "To: <sip:" + user + "@127.0.0.1>\r\n";
    text += "Call-ID: " + call_id + "\r\n";
    text += "CSeq: " + std::to_string(cseq) + " REGISTER\r\n";
    text += "Contact: <sip:" + user + "@127.0.0.1:" + std::to_string(via_port) + ">\r\n";
    if (!authorization.empty()) text += "Authorization: " + authorization + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    return text;
  }

  std::string Answer(const std::string& nonce, const std::string& password, uint32_t nc) const {
    return Digest(nonce, password, Uri(), kAuthName, nc, "127.0.0.1");
  }

  RecordingHandler handler_;
  RecordingSerializer serializer_;
  std::unique_ptr<registrar_agent_t> agent_;
  uint16_t port_ = 0;
};

TEST_F(RegistrarStackTest, WithRportTheChallengeAndTheOkReachTheSourcePort) {
  peer_t phone(NET_SOCKET_UDP);
  peer_t claimed(NET_SOCKET_UDP);  // the port the Via names: nothing must arrive there
  ASSERT_NE(phone.port, claimed.port);

  ASSERT_GT(phone.send_to(Register(kUser, "nat-1", 1, claimed.port), port_), 0);
  const std::string challenge = phone.receive();
  ASSERT_EQ(StatusOf(challenge), 401) << challenge;
  const std::string nonce = NonceOf(challenge);
  ASSERT_FALSE(nonce.empty()) << challenge;

  ASSERT_GT(phone.send_to(Register(kUser, "nat-1", 2, claimed.port, Answer(nonce, kPassword, 1)), port_), 0);
  const std::string ok = phone.receive();
  ASSERT_EQ(StatusOf(ok), 200) << ok;
  EXPECT_NE(ok.find(";rport=" + std::to_string(phone.port)), std::string::npos) << ok;
  EXPECT_EQ(claimed.receive(200), "");
}

TEST_F(RegistrarStackTest, OtherPhonesAreAnsweredWithinASecondDuringAGuessingFlood) {
  // The guesser: 5000 wrong answers at about 2000 a second, each over a
  // nonce of the registrar's own, so that each reaches the digest check
  // until the lockout refuses them.
  peer_t guesser(NET_SOCKET_UDP);
  std::atomic<bool> flooding{true};
  std::atomic<int> guesses{0};
  std::atomic<int> refused{0};
  std::atomic<int> challenged{0};
  std::thread reader([&] {
    for (;;) {
      const std::string response = guesser.receive(300);
      if (response.empty()) {
        if (!flooding.load()) return;
        continue;
      }
      const int code = StatusOf(response);
      if (code == 403) refused.fetch_add(1);
      if (code == 401) challenged.fetch_add(1);
    }
  });
  std::thread flood([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000; ++i) {
      const std::string call_id = "guess-" + std::to_string(i % 16);
      const std::string nonce =
          agent_->GetRegistrar().get_nonces().make(hal_time_seconds(), call_id.c_str(), kUser);
      guesser.send_to(Register(kUser, call_id, i + 1, guesser.port, Answer(nonce, "guess" + std::to_string(i), 1)),
                      port_);
      guesses.fetch_add(1);
      if (i % 100 == 99) std::this_thread::sleep_until(start + std::chrono::milliseconds((i + 1) / 2));
    }
    flooding.store(false);
  });

  // Another phone, from another loopback address, asks every 100 ms.
  peer_t probe(NET_SOCKET_UDP);
  probe.socket.close();
  in_addr other{};
  other.s_addr = htonl(0x7F000002);  // 127.0.0.2
  const bool bound = probe.socket.open(NET_SOCKET_UDP) && probe.socket.bind(other, 0);
  double worst_ms = 0;
  int probes = 0;
  int unanswered = 0;
  for (int n = 0; flooding.load(); ++n) {
    const auto sent = std::chrono::steady_clock::now();
    const std::string request = Register("bob", "probe-" + std::to_string(n), 1, 5060);
    probe.socket.send_to(request.data(), static_cast<int>(request.size()), loopback(), port_);
    const std::string response = probe.receive(1000);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    ++probes;
    if (StatusOf(response) != 401) ++unanswered;
    worst_ms = std::max(worst_ms, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  flood.join();
  reader.join();
  ASSERT_TRUE(bound);
  std::printf("flood: %d guesses, %d answered 401, %d answered 403; probes: %d, unanswered within 1 s: %d, "
              "slowest %.1f ms\n",
              guesses.load(), challenged.load(), refused.load(), probes, unanswered, worst_ms);
  EXPECT_GT(probes, 0);
  EXPECT_EQ(unanswered, 0);
  EXPECT_GT(refused.load(), 0) << "the guesser was locked out";
  // Each of the four workers may have had one guess past the lockout check
  // when the tenth failure locked the address.
  EXPECT_LE(challenged.load(), 10 + 4);
  array_t<in_addr> locked;
  EXPECT_EQ(agent_->GetRegistrar().get_locked_out_addresses(locked), 1);
}

}  // namespace
