// The client register session against a registrar played by a UDP peer, on
// loopback and under the test clock: refreshes at the granted interval of our
// own binding with a new branch each time, 423 with and without Min-Expires,
// challenges answered twice in a row, keep-alives, un-registration, time-out.
#include <gtest/gtest.h>

#include <string>

#include "hal_digest.h"
#include "regsub_fixture.h"

namespace {

using namespace regsub_test;
using transport_test::peer_t;

class RegisterSessionTest : public WireFixture {
 protected:
  void SetUp() override {
    WireFixture::SetUp();
    manager_ = std::make_unique<test_register_manager_t>(agent_.get());
    agent_->registrar = manager_.get();
  }
  void StopManagers() override { manager_.reset(); }

  sip_profile_t Profile(uint32_t expires = 3600, uint32_t keep_alive_type = 0, uint32_t keep_alive = 0) {
    sip_profile_t profile;
    sip_profile_t::set_string(profile.user_name, "alice");
    sip_profile_t::set_string(profile.domain, "127.0.0.1");
    sip_profile_t::set_string(profile.password, "secret");
    profile.address = loopback().s_addr;
    profile.port = registrar_.port;
    profile.local_address = loopback().s_addr;
    profile.local_port = port_;
    profile.expires = expires;
    profile.keep_alive_type = keep_alive_type;
    profile.keep_alive_interval = keep_alive;
    return profile;
  }

  RegisterSession* Start(const sip_profile_t& profile, const char* call_id) {
    auto* session = static_cast<RegisterSession*>(manager_->CreateClientSession(profile, call_id));
    if (session == nullptr) return nullptr;
    session->SetEventTarget(&events_);
    session->SendRegister();
    return session;
  }

  // No message reaches the registrar within a short real-time wait.
  void ExpectSilence(const char* why) { EXPECT_EQ(NextMessage(registrar_, 150), "") << why; }

  std::unique_ptr<test_register_manager_t> manager_;
  register_events_t events_;
  peer_t registrar_{NET_SOCKET_UDP};
};

TEST_F(RegisterSessionTest, RefreshesAtOurGrantedIntervalWithANewBranchEachTimeThenUnregisters) {
  RegisterSession* session = Start(Profile(), "reg-refresh");
  ASSERT_NE(session, nullptr);
  const std::string first = NextMessage(registrar_);
  ASSERT_EQ(first.rfind("REGISTER sip:127.0.0.1 SIP/2.0\r\n", 0), 0u) << first;
  EXPECT_EQ(Header(first, "Expires"), "3600");
  EXPECT_EQ(Header(first, "CSeq"), "1 REGISTER");
  const std::string contact = Header(first, "Contact");
  ASSERT_NE(contact.find("sip:alice@127.0.0.1:" + std::to_string(port_)), std::string::npos) << contact;

  // Another device's binding is listed first; ours carries the interval.
  Answer(registrar_, first, 200, [&](SIPMessage& ok) {
    ok.AppendContactHeader(Contact("Contact: <sip:alice@10.9.9.9:5080>;expires=60"));
    ok.AppendContactHeader(Contact(PString(("Contact: " + contact + ";expires=600").c_str())));
  });
  ASSERT_TRUE(events_.record.wait_for("accepted 1"));
  EXPECT_EQ(session->GetGrantedInterval(), 600);
  EXPECT_TRUE(session->IsRegistered());

  // Session timers fire at the manager's first tick past their period.
  AdvanceSeconds(580);
  ExpectSilence("the refresh comes 20 s before our 600 s, not before the other device's 60 s");
  AdvanceSeconds(1);
  const std::string second = NextMessage(registrar_);
  ASSERT_EQ(second.rfind("REGISTER ", 0), 0u) << second;
  EXPECT_EQ(Header(second, "CSeq"), "2 REGISTER");
  EXPECT_NE(Branch(second), Branch(first)) << "a refresh is a new transaction";

  // Without a Contact the Expires header gives the interval.
  Answer(registrar_, second, 200, [](SIPMessage& ok) { ok.SetExpires(Expires(120)); });
  ASSERT_TRUE(events_.record.wait_for("accepted 2"));
  AdvanceSeconds(100);
  ExpectSilence("refresh of a 120 s grant after 100 s");
  AdvanceSeconds(1);
  const std::string third = NextMessage(registrar_);
  EXPECT_EQ(Header(third, "CSeq"), "3 REGISTER");
  EXPECT_NE(Branch(third), Branch(second));
  EXPECT_NE(Branch(third), Branch(first));
  Answer(registrar_, third, 200);  // neither Expires nor Contact: 120 stays
  ASSERT_TRUE(events_.record.wait_for("accepted 3"));
  EXPECT_EQ(session->GetGrantedInterval(), 120);

  session->SendUnregister();
  const std::string bye = NextMessage(registrar_);
  EXPECT_EQ(Header(bye, "CSeq"), "4 REGISTER");
  EXPECT_EQ(Header(bye, "Contact"), "*");
  EXPECT_EQ(Header(bye, "Expires"), "0");
  EXPECT_NE(Branch(bye), Branch(third));
  Answer(registrar_, bye, 200);
  ASSERT_TRUE(events_.record.wait_for("unregistered 4"));
  EXPECT_FALSE(session->IsRegistered());
  AdvanceSeconds(11);
  EXPECT_EQ(events_.record.count("destroyed"), 1u) << "ten seconds after the un-REGISTER";
  ExpectSilence("no refresh after the un-registration");
}

TEST_F(RegisterSessionTest, IntervalTooBriefRetriesWithTheMinimumOrIsARefusal) {
  struct row_t {
    const char* name;
    const char* min_expires;  // null: no header
    bool retried;
  };
  const row_t rows[] = {
      {"Min-Expires 1800", "1800", true},
      {"no Min-Expires", nullptr, false},
      {"Min-Expires 0", "0", false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string call_id = "reg-423-" + std::to_string(n++);
    RegisterSession* session = Start(Profile(60), call_id.c_str());
    ASSERT_NE(session, nullptr);
    const std::string first = NextMessage(registrar_);
    EXPECT_EQ(Header(first, "Expires"), "60");
    Answer(registrar_, first, 423, [&](SIPMessage& brief) {
      if (row.min_expires != nullptr) brief.SetMinExpires(MinExpires(row.min_expires));
    });
    if (!row.retried) {
      ASSERT_TRUE(events_.record.wait_for("rejected 423", n == 2 ? 1 : 2));
      ExpectSilence("no retry, and never an Expires 0");
      EXPECT_FALSE(session->IsRegistered());
      session->Destroy(false);
      continue;
    }
    const std::string retry = NextMessage(registrar_);
    EXPECT_EQ(Header(retry, "Expires"), "1800");
    EXPECT_EQ(Header(retry, "CSeq"), "2 REGISTER");
    EXPECT_NE(Branch(retry), Branch(first));
    EXPECT_EQ(session->GetChallengeCount(), 0);
    Answer(registrar_, retry, 200, [](SIPMessage& ok) { ok.SetExpires(Expires(1800)); });
    ASSERT_TRUE(events_.record.wait_for("accepted 2"));
    AdvanceSeconds(1780);
    ExpectSilence("refresh 20 s before 1800 s");
    AdvanceSeconds(1);
    const std::string refresh = NextMessage(registrar_);
    EXPECT_EQ(Header(refresh, "Expires"), "1800") << "the minimum is kept";
    Answer(registrar_, refresh, 200, [](SIPMessage& ok) { ok.SetExpires(Expires(1800)); });
    ASSERT_TRUE(events_.record.wait_for("accepted 3"));
    session->Destroy(false);
  }
}

std::string Param(const std::string& header, const std::string& name) {
  const size_t at = header.find(name + "=");
  if (at == std::string::npos) return {};
  size_t start = at + name.size() + 1;
  size_t end;
  if (header[start] == '"') {
    ++start;
    end = header.find('"', start);
  } else {
    end = header.find(',', start);
  }
  return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(RegisterSessionTest, ChallengesAreAnsweredTwiceInARowAndTheThirdIsARefusal) {
  RegisterSession* session = Start(Profile(), "reg-auth");
  ASSERT_NE(session, nullptr);
  std::string request = NextMessage(registrar_);
  const auto challenge = [](SIPMessage& r) {
    r.SetWWWAuthenticate(WWWAuthenticate("Digest realm=\"example.org\", nonce=\"n-1\", opaque=\"op\", algorithm=MD5"));
  };
  std::string tag;
  for (int answer = 1; answer <= 2; ++answer) {
    Answer(registrar_, request, 401, challenge);
    const std::string retry = NextMessage(registrar_);
    ASSERT_FALSE(retry.empty());
    EXPECT_EQ(Header(retry, "CSeq"), std::to_string(answer + 1) + " REGISTER");
    EXPECT_NE(Branch(retry), Branch(request));
    EXPECT_NE(Header(retry, "From"), Header(request, "From")) << "a new From tag";
    const std::string credentials = Header(retry, "Authorization");
    EXPECT_EQ(Param(credentials, "username"), "alice");
    EXPECT_EQ(Param(credentials, "realm"), "example.org");
    EXPECT_EQ(Param(credentials, "uri"), "sip:127.0.0.1");
    EXPECT_EQ(Param(credentials, "opaque"), "op");
    HASHHEX ha1, ha2, expected;
    DigestCalcHA1("MD5", "alice", "example.org", "secret", ha1);
    DigestCalcHA2("REGISTER", "sip:127.0.0.1", ha2);
    DigestCalcResponse(ha1, "n-1", ha2, expected);
    EXPECT_EQ(Param(credentials, "response"), std::string(expected));
    request = retry;
  }
  Answer(registrar_, request, 401, challenge);
  ASSERT_TRUE(events_.record.wait_for("rejected 401"));
  ExpectSilence("the third challenge is not answered");
  EXPECT_FALSE(session->IsRegistered());

  // The count runs until a 2xx: a new attempt on this session is refused at
  // its first challenge.
  session->SendRegister();
  request = NextMessage(registrar_);
  Answer(registrar_, request, 401, challenge);
  ASSERT_TRUE(events_.record.wait_for("rejected 401", 2));
  ExpectSilence("still three challenges since the last 2xx");
  session->Destroy(false);

  // After a 2xx the next challenge is answered again.
  register_events_t events;
  auto* fresh = static_cast<RegisterSession*>(manager_->CreateClientSession(Profile(), "reg-auth-2"));
  ASSERT_NE(fresh, nullptr);
  fresh->SetEventTarget(&events);
  fresh->SendRegister();
  request = NextMessage(registrar_);
  for (int answer = 1; answer <= 2; ++answer) {
    Answer(registrar_, request, 401, challenge);
    request = NextMessage(registrar_);
    ASSERT_FALSE(request.empty());
  }
  Answer(registrar_, request, 200);
  ASSERT_TRUE(events.record.wait_for("accepted 3"));
  EXPECT_EQ(fresh->GetChallengeCount(), 0);
  fresh->SetExpires(600);
  request = NextMessage(registrar_);
  EXPECT_EQ(Header(request, "Expires"), "600") << "a registered session refreshes at once";
  EXPECT_EQ(Header(request, "Authorization"), "") << "a refresh carries no credentials";
  Answer(registrar_, request, 401, challenge);
  EXPECT_FALSE(NextMessage(registrar_).empty()) << "a challenge after a 2xx is answered";
  EXPECT_EQ(fresh->GetChallengeCount(), 1);
  fresh->Destroy(false);
}

TEST_F(RegisterSessionTest, KeepAlivePacketsAtTheirPeriodOrFrequentRegistrations) {
  {
    RegisterSession* session = Start(Profile(3600, RegisterSession::KEEP_ALIVE_PACKET, 25), "reg-keep-1");
    ASSERT_NE(session, nullptr);
    const std::string first = NextMessage(registrar_);
    Answer(registrar_, first, 200, [](SIPMessage& ok) { ok.SetExpires(Expires(120)); });
    ASSERT_TRUE(events_.record.wait_for("accepted 1"));
    // A periodic timer starts again from the tick that fired it: every 26 s.
    AdvanceSeconds(78);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(registrar_.receive(1000), "\r\n\r\n") << i;
    ExpectSilence("no REGISTER before 100 s");
    AdvanceSeconds(23);
    const std::string refresh = NextMessage(registrar_);
    EXPECT_EQ(Header(refresh, "CSeq"), "2 REGISTER") << "refresh at granted - 20 s";
    Answer(registrar_, refresh, 200);  // ends its transaction before the next case
    ASSERT_TRUE(events_.record.wait_for("accepted 2"));
    session->Destroy(false);
  }
  {
    register_events_t events;
    auto* session = static_cast<RegisterSession*>(
        manager_->CreateClientSession(Profile(3600, RegisterSession::KEEP_ALIVE_REGISTER, 60), "reg-keep-2"));
    ASSERT_NE(session, nullptr);
    session->SetEventTarget(&events);
    session->SendRegister();
    std::string request = NextMessage(registrar_);
    for (int round = 1; round <= 3; ++round) {
      Answer(registrar_, request, 200, [](SIPMessage& ok) { ok.SetExpires(Expires(3600)); });
      ASSERT_TRUE(events.record.wait_for("accepted " + std::to_string(round)));
      AdvanceSeconds(60);
      ExpectSilence("re-REGISTER every 60 s");
      AdvanceSeconds(1);
      request = NextMessage(registrar_);
      EXPECT_EQ(Header(request, "CSeq"), std::to_string(round + 1) + " REGISTER");
    }
    EXPECT_EQ(keep_alives_.load(), 0);
    session->Destroy(false);
  }
}

TEST_F(RegisterSessionTest, AGrantBeyondTheTimerRangeDoesNotMakeARefreshStorm) {
  RegisterSession* session = Start(Profile(), "reg-huge");
  ASSERT_NE(session, nullptr);
  const std::string first = NextMessage(registrar_);
  // (4294968 - 20) s in milliseconds passes 2^32.
  Answer(registrar_, first, 200, [](SIPMessage& ok) { ok.SetExpires(Expires("4294968")); });
  ASSERT_TRUE(events_.record.wait_for("accepted 1"));
  AdvanceSeconds(5);
  ExpectSilence("no refresh seconds after a grant of 49 days");
  session->Destroy(false);
}

TEST_F(RegisterSessionTest, UnregisterOfAnUnregisteredSessionSendsNothingAndEndsItLater) {
  RegisterSession* session = Start(Profile(), "reg-not");
  ASSERT_NE(session, nullptr);
  const std::string first = NextMessage(registrar_);
  Answer(registrar_, first, 403);
  ASSERT_TRUE(events_.record.wait_for("rejected 403"));
  session->SendUnregister();
  ExpectSilence("nothing to un-register");
  AdvanceSeconds(10);
  EXPECT_EQ(events_.record.count("destroyed"), 0u);
  AdvanceSeconds(1);
  EXPECT_EQ(events_.record.count("destroyed"), 1u);
}

TEST_F(RegisterSessionTest, AnUnansweredRegisterTimesOutAndEndsTheSession) {
  RegisterSession* session = Start(Profile(), "reg-timeout");
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(NextMessage(registrar_).empty());
  for (int i = 0; i < 40 && events_.record.count("timeout") == 0; ++i) AdvanceSeconds(1);
  ASSERT_TRUE(events_.record.wait_for("timeout"));
  EXPECT_TRUE(events_.record.wait_for("destroyed"));
  EXPECT_FALSE(session->IsAlive());
}

TEST_F(RegisterSessionTest, TheManagerAnswersOtherRequestsWith400WithoutASession) {
  peer_t phone(NET_SOCKET_UDP);
  std::string options = session_test::Invite("reg-options", "", "127.0.0.1:" + std::to_string(phone.port));
  options.replace(0, 6, "OPTIONS");
  options.replace(options.find("1 INVITE"), 8, "1 OPTIONS");
  const SIPMessage request = session_test::Parse(options, "127.0.0.1", phone.port, "127.0.0.1", port_);
  sip_event_message_t event(request, TransactionId(request));
  manager_->DispatchStackEvent(&event);
  const std::string answer = phone.receive();
  EXPECT_EQ(answer.rfind("SIP/2.0 400", 0), 0u) << answer;
  EXPECT_EQ(manager_->GetSessionCount(), 0);

  // A 200 for a Call-ID without a session changes nothing and sends nothing.
  SIPMessage stray;
  request.CreateResponse(stray, 200);
  stray.SetCSeq(CSeq("REGISTER", 1));
  sip_event_message_t response(stray, TransactionId(stray));
  manager_->DispatchStackEvent(&response);
  EXPECT_EQ(phone.receive(150), "");
}

}  // namespace
