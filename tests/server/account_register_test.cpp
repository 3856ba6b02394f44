// An outer account's registration through the running service under the
// test clock, with a UDP socket of the test as the gate's registrar: the
// first REGISTER on the first check, refreshes, a 423 retried with the
// registrar's minimum, a loss and the retries about every 181 s, the host
// learning each gain and loss once, a stop that un-registers the live
// session, and a proxy change that moves the registration.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/sip_account.h"
#include "core/transport_fixture.h"
#include "hal_digest.h"
#include "ipconfig_fixture.h"
#include "sip_packet.h"

namespace {

constexpr const char* GATE = "33333333-4444-4555-8666-777777777777";
constexpr const char* STREAM = "d0000000-0000-4000-8000-000000000001";

SIPMessage parse(const std::string& text) {
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
  return SIPMessage(packet);
}

std::string header(const std::string& message, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = message.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

// regtype 2: outer; 4: outer with registrations the host asks for.
std::string outer_gate(uint16_t registrar_port, const char* regtype = "2") {
  return std::string("<ipconfig><gate type=\"sip\" guid=\"") + GATE + "\">"
         "<property key=\"name\" value=\"provider\"/>"
         "<property key=\"regtype\" value=\"" + regtype + "\"/>"
         "<property key=\"address\" value=\"voip.example\"/>"
         "<property key=\"sipproxyaddress\" value=\"127.0.0.1:" + std::to_string(registrar_port) + "\"/>"
         "<property key=\"expire\" value=\"300\"/>"
         "<stream type=\"sip\" guid=\"" + STREAM + "\" trunks=\"1\">"
         "<property key=\"name\" value=\"line\"/>"
         "<property key=\"username\" value=\"4951234\"/>"
         "<property key=\"login\" value=\"auth-4951234\"/>"
         "<property key=\"password\" value=\"line-secret\"/>"
         "<property key=\"trunkcount\" value=\"1\"/>"
         "</stream></gate></ipconfig>";
}

class AccountRegisterTest : public IpConfigTest {
 protected:
  void SetUp() override {
    IpConfigTest::SetUp();
    registrar_ = std::make_unique<transport_test::peer_t>(NET_SOCKET_UDP);
  }
  void TearDown() override {
    server_.reset();
    registrar_.reset();
    IpConfigTest::TearDown();
  }

  sip_account_t& Start(const char* regtype = "2") {
    sip_server_t& server = Initialised();
    EXPECT_EQ(server.start_service(), HAL_OK);
    FullRead(server, outer_gate(registrar_->port, regtype));
    sip_gate_t* gate = server.find_gate(guid_of(GATE));
    EXPECT_NE(gate, nullptr);
    account_ = gate->get_account(guid_of(STREAM), nullptr);
    EXPECT_NE(account_, nullptr);
    return *account_;
  }

  // Seconds of the test clock, one tick at a time.
  void Seconds(int seconds) {
    for (int i = 0; i < seconds; ++i) Advance(1000);
  }

  // The next request the registrar receives; keep-alive packets and
  // repeats of the one before are skipped. Empty when none comes within the
  // wait.
  std::string Next(transport_test::peer_t& peer, int wait_ms = 2000) {
    for (;;) {
      std::string got = peer.receive(wait_ms);
      if (got == "\r\n\r\n") continue;
      if (got.empty() || got != last_) {
        if (!got.empty()) last_ = got;
        return got;
      }
    }
  }

  // The next request within so many seconds of the test clock, moved a
  // second at a time; empty when none came.
  std::string Within(transport_test::peer_t& peer, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      Seconds(1);
      std::string got = Next(peer, 100);
      if (!got.empty()) return got;
    }
    return {};
  }

  void Answer(transport_test::peer_t& peer, const std::string& request, int code,
              const std::function<void(SIPMessage&)>& edit = {}) {
    SIPMessage response;
    ASSERT_TRUE(parse(request).CreateResponse(response, static_cast<unsigned short>(code)));
    if (response.GetToTag().IsEmpty()) response.SetToTag("registrar-tag");
    if (edit) edit(response);
    const std::string text = static_cast<const char*>(response.AsString());
    ASSERT_GT(peer.send_to(text, port_), 0);
  }

  void Grant(transport_test::peer_t& peer, const std::string& request, int seconds = 300) {
    Answer(peer, request, 200, [&](SIPMessage& response) { response.SetExpires(Expires(seconds)); });
  }

  // Event lines that begin with the text.
  size_t Count(const std::string& begin) {
    size_t n = 0;
    for (const std::string& line : events())
      if (line.rfind(begin, 0) == 0) ++n;
    return n;
  }
  // Waits (real time) for the count to reach n.
  bool WaitFor(const std::string& begin, size_t n) {
    for (int i = 0; i < 300; ++i) {
      if (Count(begin) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits (real time) until the account is registered by a 2xx taken at
  // this second.
  bool WaitAccepted() {
    for (int i = 0; i < 300; ++i) {
      if (account_->is_registered() && account_->get_last_attempt() == hal_time_seconds()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Registers on the first check and answers 200.
  std::string Registered(transport_test::peer_t& peer) {
    Seconds(1);
    const std::string request = Next(peer);
    EXPECT_NE(request.find("REGISTER sip:voip.example SIP/2.0"), std::string::npos) << request;
    Grant(peer, request);
    EXPECT_TRUE(WaitAccepted());
    return header(request, "Call-ID");
  }

  std::unique_ptr<transport_test::peer_t> registrar_;
  sip_account_t* account_ = nullptr;
  std::string last_;
};

TEST_F(AccountRegisterTest, RegistersRefreshesLosesAndRetriesOnTheTimedCheck) {
  sip_account_t& account = Start();
  EXPECT_EQ(Next(*registrar_, 100), "") << "nothing before the first check";

  // The first check sends the first REGISTER at once, from the profile.
  Seconds(1);
  const std::string first = Next(*registrar_);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(header(first, "Expires"), "300");
  EXPECT_NE(header(first, "To").find("sip:4951234@voip.example"), std::string::npos) << first;
  Grant(*registrar_, first);
  // The host gets the account's trunk with the stream: its calls go there.
  ASSERT_TRUE(WaitFor("stream-detected stream=" + std::string(STREAM) + " trunks=1 ", 1));
  EXPECT_TRUE(account.is_registered());

  // The session refreshes 20 s before the grant runs out; the host hears
  // nothing of it.
  Seconds(279);
  EXPECT_EQ(Next(*registrar_, 100), "") << "no refresh before its time";
  const std::string refresh = Within(*registrar_, 3);
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(header(refresh, "Call-ID"), header(first, "Call-ID"));
  EXPECT_EQ(header(refresh, "CSeq"), "2 REGISTER");
  Grant(*registrar_, refresh);
  ASSERT_TRUE(WaitAccepted());
  EXPECT_EQ(Count("stream-detected"), 1u) << "a refresh is no new gain";

  // A refused refresh is a loss the host hears of once; the loss clears the
  // last attempt, so the next check registers again at once.
  Seconds(279);
  const std::string refused = Within(*registrar_, 4);
  ASSERT_EQ(header(refused, "CSeq"), "3 REGISTER") << refused;
  Answer(*registrar_, refused, 403);
  ASSERT_TRUE(WaitFor("stream-lost stream=" + std::string(STREAM) + " code=403", 1));
  EXPECT_FALSE(account.is_registered());
  Seconds(1);
  const std::string again = Next(*registrar_);
  ASSERT_FALSE(again.empty());
  EXPECT_NE(header(again, "Call-ID"), header(first, "Call-ID")) << "a new session";

  // Refused again while not registered: the host hears nothing, and the
  // check waits more than 180 s from the attempt.
  Answer(*registrar_, again, 403);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Seconds(180);
  EXPECT_EQ(Next(*registrar_, 100), "") << "no attempt within 180 s";
  Seconds(1);
  const std::string retry = Next(*registrar_);
  ASSERT_FALSE(retry.empty()) << "the attempt 181 s later";
  Grant(*registrar_, retry);
  ASSERT_TRUE(WaitFor("stream-detected", 2));

  EXPECT_EQ(Count("stream-detected"), 2u);
  EXPECT_EQ(Count("stream-lost"), 1u);
  for (const std::string& line : events()) {
    if (line.rfind("stream-lost", 0) == 0) {
      EXPECT_NE(line.find(" code=403 reason="), std::string::npos) << line;
    }
  }
}

TEST_F(AccountRegisterTest, IntervalTooBriefIsRetriedWithTheRegistrarsMinimum) {
  Start();
  Seconds(1);
  const std::string first = Next(*registrar_);
  ASSERT_FALSE(first.empty());
  Answer(*registrar_, first, 423, [](SIPMessage& response) { response.SetMinExpires(MinExpires(600)); });
  const std::string retry = Next(*registrar_);
  ASSERT_FALSE(retry.empty());
  EXPECT_EQ(header(retry, "Expires"), "600");
  EXPECT_EQ(header(retry, "Call-ID"), header(first, "Call-ID"));
  Grant(*registrar_, retry, 600);
  ASSERT_TRUE(WaitFor("stream-detected", 1));
  EXPECT_EQ(Count("stream-lost"), 0u);
  // The next refresh keeps the minimum.
  Seconds(579);
  const std::string refresh = Within(*registrar_, 4);
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(header(refresh, "Expires"), "600");
}

TEST_F(AccountRegisterTest, TimeoutOfTheFirstRegisterIsNoLossAndIsRetriedLater) {
  sip_account_t& account = Start();
  Seconds(1);
  ASSERT_FALSE(Next(*registrar_).empty());
  // Unanswered: the transaction gives up after 32 s.
  Seconds(33);
  while (!Next(*registrar_, 50).empty()) {
  }
  EXPECT_FALSE(account.is_registered());
  EXPECT_EQ(Count("stream-lost"), 0u) << "never registered: the host hears nothing";
  Seconds(180 - 33);
  EXPECT_EQ(Next(*registrar_, 100), "");
  Seconds(1);
  EXPECT_FALSE(Next(*registrar_).empty()) << "the next attempt 181 s after the first";
}

TEST_F(AccountRegisterTest, StopUnregistersTheLiveSessionOnly) {
  sip_account_t& account = Start();
  const std::string first = Registered(*registrar_);

  // The host asks for a new registration: a new session takes over, and
  // the old one ends 10 s later without taking the new one with it.
  ASSERT_TRUE(server_->reregister_stream(guid_of(STREAM)));
  g_async_caller.drain();
  const std::string second = Next(*registrar_);
  ASSERT_FALSE(second.empty());
  ASSERT_NE(header(second, "Call-ID"), first);
  Grant(*registrar_, second);
  ASSERT_TRUE(WaitAccepted());
  Seconds(11);
  EXPECT_EQ(account.get_register_call_id(), header(second, "Call-ID")) << "the live session is kept";

  ASSERT_EQ(server_->stop_service(), HAL_OK);
  g_async_caller.drain();
  const std::string unregister = Next(*registrar_);
  ASSERT_FALSE(unregister.empty()) << "the stop sends an un-REGISTER";
  EXPECT_EQ(header(unregister, "Call-ID"), header(second, "Call-ID"));
  EXPECT_EQ(header(unregister, "Contact"), "*");
  EXPECT_EQ(header(unregister, "Expires"), "0");
  EXPECT_EQ(Next(*registrar_, 200), "") << "nothing for the old session";
  EXPECT_EQ(Count("stream-lost stream=" + std::string(STREAM) + " code=200 reason=OK"), 1u);
}

TEST_F(AccountRegisterTest, ProxyChangeMovesTheRegistration) {
  Start();
  const std::string first = Registered(*registrar_);

  transport_test::peer_t moved(NET_SOCKET_UDP);
  auto group = server_->get_config()->find_group((u"sip/g:" + hal_utf8_to_utf16(GATE)).c_str());
  ASSERT_TRUE(group);
  config_parameter_t* proxy =
      group->get((u"sip/g:" + hal_utf8_to_utf16(GATE) + u"/p:sipproxyaddress").c_str());
  ASSERT_NE(proxy, nullptr);
  proxy->set_string(hal_utf8_to_utf16("127.0.0.1:" + std::to_string(moved.port)).c_str());
  server_->hw_config_property_changed_event(proxy);
  g_async_caller.drain();

  // The old registration goes, the host hears of the loss, and the next
  // check registers at the new proxy.
  const std::string unregister = Next(*registrar_);
  EXPECT_EQ(header(unregister, "Call-ID"), first);
  EXPECT_EQ(header(unregister, "Expires"), "0");
  ASSERT_TRUE(WaitFor("stream-lost", 1));
  Seconds(1);
  const std::string moved_register = Next(moved);
  ASSERT_FALSE(moved_register.empty());
  EXPECT_NE(header(moved_register, "Call-ID"), first);
  Grant(moved, moved_register);
  ASSERT_TRUE(WaitFor("stream-detected", 2));
}

TEST_F(AccountRegisterTest, DigestChallengeIsAnsweredWithTheLogin) {
  Start();
  Seconds(1);
  const std::string first = Next(*registrar_);
  ASSERT_FALSE(first.empty());
  Answer(*registrar_, first, 401, [](SIPMessage& response) {
    response.SetWWWAuthenticate(WWWAuthenticate("Digest realm=\"voip.example\", nonce=\"n-1\", algorithm=MD5"));
  });
  const std::string answered = Next(*registrar_);
  const std::string credentials = header(answered, "Authorization");
  ASSERT_FALSE(credentials.empty()) << answered;
  EXPECT_NE(credentials.find("username=\"auth-4951234\""), std::string::npos) << credentials;
  EXPECT_EQ(credentials.find("line-secret"), std::string::npos) << "the password never goes out";
  Grant(*registrar_, answered);
  ASSERT_TRUE(WaitFor("stream-detected", 1));
}

TEST_F(AccountRegisterTest, HostRegistersADynamicStreamAndHearsOfEveryLoss) {
  sip_account_t& account = Start("4");
  Seconds(2);
  EXPECT_EQ(Next(*registrar_, 100), "") << "a dynamic stream waits for the host";

  ASSERT_EQ(server_->dynamic_stream_register(guid_of(STREAM), u"guest-7", u"guest-secret", false), HAL_OK);
  g_async_caller.drain();
  const std::string request = Next(*registrar_);
  ASSERT_FALSE(request.empty());
  EXPECT_NE(header(request, "To").find("sip:guest-7@voip.example"), std::string::npos) << request;
  // Unanswered: on a dynamic gate even a first attempt's time-out is a loss.
  Seconds(33);
  ASSERT_TRUE(WaitFor("stream-lost stream=" + std::string(STREAM) + " code=408 reason=Request timeout ", 1));
  EXPECT_FALSE(account.is_registered());
  while (!Next(*registrar_, 50).empty()) {
  }
  Seconds(200);
  EXPECT_EQ(Next(*registrar_, 100), "") << "no timed retry on a dynamic gate";
}

TEST_F(AccountRegisterTest, DynamicRegistrationOnAStaticGateChangesNothing) {
  sip_account_t& account = Start();
  EXPECT_EQ(account.dynamic_register(u"guest-7", u"guest-secret", false), sip_account_t::NOT_DYNAMIC);
  EXPECT_EQ(std::string(account.get_profile().user_name), "4951234");
  EXPECT_EQ(server_->dynamic_stream_register(guid_of(STREAM), u"guest-7", u"x", false), HAL_ERR_NO_STREAM);
  g_async_caller.drain();
  EXPECT_EQ(Next(*registrar_, 100), "");
}

}  // namespace
