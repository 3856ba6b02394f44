// Subscribe sessions with a subscriber played by a UDP peer, on loopback and
// under the test clock: acceptance with and without a digest challenge,
// refresh, un-SUBSCRIBE (and one with a foreign From tag), expiry of a
// forgotten subscription, NOTIFY answered and unanswered, the interval held
// to its range, and an old Authorization that is not taken again.
#include <gtest/gtest.h>

#include <string>

#include "core/core_log_capture.h"
#include "hal_digest.h"
#include "hal_trace.h"
#include "regsub_fixture.h"

namespace {

using namespace regsub_test;
using transport_test::peer_t;

constexpr const char* kRealm = "client.example";

class SubscribeSessionTest : public WireFixture {
 protected:
  void SetUp() override {
    WireFixture::SetUp();
    manager_ = std::make_unique<test_subscribe_manager_t>(agent_.get());
    manager_->events = &events_;
    agent_->subscriptions = manager_.get();
  }
  void StopManagers() override { manager_.reset(); }

  std::string Target() const { return "sip:bob@127.0.0.1:" + std::to_string(port_); }

  // A SUBSCRIBE from the peer; expires "" leaves the header out.
  std::string Subscribe(const std::string& call_id, int cseq, const std::string& expires,
                        const std::string& extra = "", const std::string& from_tag = "sub-tag",
                        const std::string& contact = "") const {
    std::string text = "SUBSCRIBE " + Target() + " SIP/2.0\r\n";
    text += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(subscriber_.port) + ";branch=z9hG4bK-" + call_id + "-" +
            std::to_string(cseq) + "\r\n";
    text += "Max-Forwards: 70\r\n";
    text += std::string("From: <sip:alice@") + kRealm + ">;tag=" + from_tag + "\r\n";
    text += "To: <sip:bob@127.0.0.1>\r\n";
    text += "Call-ID: " + call_id + "\r\n";
    text += "CSeq: " + std::to_string(cseq) + " SUBSCRIBE\r\n";
    text += "Contact: " + (contact.empty() ? "<sip:alice@127.0.0.1:" + std::to_string(subscriber_.port) + ">" : contact) +
            "\r\n";
    text += "Event: presence\r\n";
    if (!expires.empty()) text += "Expires: " + expires + "\r\n";
    return text + extra + "Content-Length: 0\r\n\r\n";
  }

  // Sends a request and returns the first answer (provisional ones skipped).
  std::string Ask(const std::string& request) {
    EXPECT_GT(subscriber_.send_to(request, port_), 0);
    for (;;) {
      const std::string got = NextMessage(subscriber_);
      if (got.rfind("SIP/2.0 1", 0) == 0) continue;
      return got;
    }
  }

  static std::string Param(const std::string& header, const std::string& name) {
    const size_t at = header.find(name + "=");
    if (at == std::string::npos) return {};
    size_t start = at + name.size() + 1;
    const bool quoted = header[start] == '"';
    if (quoted) ++start;
    const size_t end = header.find(quoted ? '"' : ',', start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  // Credentials for a challenge's nonce.
  std::string Authorization(const std::string& nonce, const std::string& password = "secret",
                            const std::string& uri = "", const std::string& realm = kRealm,
                            bool with_response = true) const {
    const std::string digest_uri = uri.empty() ? Target() : uri;
    HASHHEX ha1, ha2, response;
    DigestCalcHA1("MD5", "alice", realm.c_str(), password.c_str(), ha1);
    DigestCalcHA2("SUBSCRIBE", digest_uri.c_str(), ha2);
    DigestCalcResponse(ha1, nonce.c_str(), ha2, response);
    std::string text = "Authorization: Digest username=\"alice\", realm=\"" + realm + "\", nonce=\"" + nonce +
                       "\", uri=\"" + digest_uri + "\"";
    if (with_response) text += ", response=\"" + std::string(response) + "\"";
    return text + ", opaque=\"qtrjvaMtqs\", algorithm=MD5\r\n";
  }

  // The session's end runs on another thread: wait until it is off the list.
  bool Gone(const char* call_id) {
    for (int i = 0; i < 300; ++i) {
      if (manager_->FindSubscribeSession(call_id) == nullptr) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<test_subscribe_manager_t> manager_;
  subscribe_events_t events_;
  peer_t subscriber_{NET_SOCKET_UDP};
};

TEST_F(SubscribeSessionTest, AcceptedRefreshedNotifiedAndExpiredWhenForgotten) {
  const std::string ok = Ask(Subscribe("sub-1", 1, "600"));
  ASSERT_EQ(ok.rfind("SIP/2.0 200", 0), 0u) << ok;
  EXPECT_EQ(Header(ok, "Expires"), "600");
  EXPECT_EQ(Header(ok, "Contact"), "<sip:bob@127.0.0.1:" + std::to_string(port_) + ";transport=UDP>");
  ASSERT_TRUE(events_.record.wait_for("accepted 1"));
  auto* session = manager_->FindSubscribeSession("sub-1");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->GetGrantedInterval(), 600);

  // A NOTIFY inside the dialog, answered by the subscriber.
  SIPMessage notify;
  ASSERT_TRUE(session->CreateNotify(notify));
  notify.SetSubscriptionState(SIPHeader("Subscription-State", "active;expires=600"));
  notify.SetEvent(SIP_Event("presence"));
  ASSERT_TRUE(session->SendNotify(notify));
  const std::string sent = NextMessage(subscriber_);
  ASSERT_EQ(sent.rfind("NOTIFY sip:alice@127.0.0.1:" + std::to_string(subscriber_.port), 0), 0u) << sent;
  EXPECT_EQ(Header(sent, "Call-ID"), "sub-1");
  Answer(subscriber_, sent, 200);
  ASSERT_TRUE(events_.record.wait_for("notify-response 200"));

  // A NOTIFY from the subscriber's side is answered at once and reported.
  std::string incoming = Subscribe("sub-1", 5, "");
  incoming.replace(0, 9, "NOTIFY");
  incoming.replace(incoming.find("5 SUBSCRIBE"), 11, "5 NOTIFY");
  EXPECT_EQ(Ask(incoming).rfind("SIP/2.0 200", 0), 0u);
  ASSERT_TRUE(events_.record.wait_for("notify"));

  // A refresh sets a new interval and timer.
  const std::string refreshed = Ask(Subscribe("sub-1", 2, "120"));
  EXPECT_EQ(Header(refreshed, "Expires"), "120");
  ASSERT_TRUE(events_.record.wait_for("accepted 2"));
  AdvanceSeconds(130);
  EXPECT_EQ(events_.record.count("unsubscribed"), 0u) << "ten seconds of grace after the interval";
  AdvanceSeconds(1);
  ASSERT_TRUE(events_.record.wait_for("unsubscribed expiry"));
  ASSERT_TRUE(events_.record.wait_for("destroying"));
  EXPECT_TRUE(Gone("sub-1"));
}

TEST_F(SubscribeSessionTest, IntervalsAreHeldToTheirRange) {
  struct row_t {
    const char* name;
    std::string expires;  // "" no header
    std::string contact;  // "" the default contact
    const char* answer;   // status line start
    int granted;
  };
  const row_t rows[] = {
      {"beyond 32 bits", "4294967295", "", "SIP/2.0 200", 86400},
      {"a day and more", "99999999", "", "SIP/2.0 200", 86400},
      {"negative", "-5", "", "SIP/2.0 200", 1},
      {"from the contact", "", "<sip:alice@127.0.0.1:5099>;expires=300", "SIP/2.0 200", 300},
      {"contact without expires", "", "", "SIP/2.0 200", 3600},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string call_id = "sub-range-" + std::to_string(n++);
    const std::string answer = Ask(Subscribe(call_id, 1, row.expires, "", "sub-tag", row.contact));
    ASSERT_EQ(answer.rfind(row.answer, 0), 0u) << answer;
    EXPECT_EQ(Header(answer, "Expires"), std::to_string(row.granted));
    ASSERT_TRUE(events_.record.wait_for("accepted", static_cast<size_t>(n)));
    auto* session = manager_->FindSubscribeSession(call_id.c_str());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->GetGrantedInterval(), row.granted);
  }
  // The shortest ends 11 s on, the others are still there; a negative value
  // no longer stops the timer for good.
  AdvanceSeconds(12);
  ASSERT_TRUE(events_.record.wait_for("destroying"));
  EXPECT_EQ(events_.record.count("unsubscribed expiry"), 1u);
  EXPECT_TRUE(Gone("sub-range-2"));
  EXPECT_NE(manager_->FindSubscribeSession("sub-range-0"), nullptr);

  // Neither Expires nor Contact: refused, and the session does not linger.
  std::string bare = Subscribe("sub-range-bare", 1, "");
  bare.erase(bare.find("Contact: "), bare.find("\r\n", bare.find("Contact: ")) + 2 - bare.find("Contact: "));
  EXPECT_EQ(Ask(bare).rfind("SIP/2.0 403", 0), 0u);
  ASSERT_TRUE(events_.record.wait_for("rejected SUBSCRIBE"));
  ASSERT_TRUE(events_.record.wait_for("destroying", 2));
}

TEST_F(SubscribeSessionTest, UnsubscribeNeedsTheSubscribersFromTag) {
  ASSERT_EQ(Ask(Subscribe("sub-un", 1, "600")).rfind("SIP/2.0 200", 0), 0u);
  ASSERT_TRUE(events_.record.wait_for("accepted 1"));
  const std::string foreign = Ask(Subscribe("sub-un", 2, "0", "", "someone-else"));
  EXPECT_EQ(foreign.rfind("SIP/2.0 481", 0), 0u) << foreign;
  EXPECT_NE(manager_->FindSubscribeSession("sub-un"), nullptr) << "the subscription stays";
  EXPECT_EQ(events_.record.count("unsubscribed"), 0u);

  const std::string own = Ask(Subscribe("sub-un", 3, "0"));
  EXPECT_EQ(own.rfind("SIP/2.0 200", 0), 0u) << own;
  EXPECT_EQ(Header(own, "Expires"), "0");
  ASSERT_TRUE(events_.record.wait_for("unsubscribed request"));
  ASSERT_TRUE(events_.record.wait_for("destroying"));
  EXPECT_TRUE(Gone("sub-un"));

  manager_->events = nullptr;  // no account takes a new Call-ID now
  EXPECT_EQ(Ask(Subscribe("sub-none", 1, "0")).rfind("SIP/2.0 404", 0), 0u);
  EXPECT_EQ(Ask(Subscribe("sub-none-2", 1, "600")).rfind("SIP/2.0 404", 0), 0u);
}

TEST_F(SubscribeSessionTest, AnUnansweredNotifyEndsTheSubscription) {
  ASSERT_EQ(Ask(Subscribe("sub-silent", 1, "600")).rfind("SIP/2.0 200", 0), 0u);
  ASSERT_TRUE(events_.record.wait_for("accepted 1"));
  auto* session = manager_->FindSubscribeSession("sub-silent");
  ASSERT_NE(session, nullptr);
  SIPMessage notify;
  ASSERT_TRUE(session->CreateNotify(notify));
  ASSERT_TRUE(session->SendNotify(notify));
  EXPECT_EQ(NextMessage(subscriber_).rfind("NOTIFY ", 0), 0u);
  for (int i = 0; i < 40 && events_.record.count("timeout") == 0; ++i) AdvanceSeconds(1);
  ASSERT_TRUE(events_.record.wait_for("timeout"));
  ASSERT_TRUE(events_.record.wait_for("destroying"));
}

TEST_F(SubscribeSessionTest, RefusedSubscriptionLivesUntilItsAcceptWindowEnds) {
  events_.mode = ISubscribeSessionEvents::AUTH_REFUSE;
  const std::string refused = Ask(Subscribe("sub-refused", 1, "600"));
  EXPECT_EQ(refused.rfind("SIP/2.0 403 Forbidden", 0), 0u) << refused;
  ASSERT_TRUE(events_.record.wait_for("rejected SUBSCRIBE"));
  AdvanceSeconds(110);
  EXPECT_NE(manager_->FindSubscribeSession("sub-refused"), nullptr);
  AdvanceSeconds(11);
  ASSERT_TRUE(events_.record.wait_for("destroying"));
}

TEST_F(SubscribeSessionTest, ChallengeAndCheckOfTheCredentials) {
  events_.mode = ISubscribeSessionEvents::AUTH_CHALLENGE;
  const std::string challenge = Ask(Subscribe("sub-auth", 1, "600"));
  ASSERT_EQ(challenge.rfind("SIP/2.0 401", 0), 0u) << challenge;
  const std::string header = Header(challenge, "WWW-Authenticate");
  EXPECT_EQ(Param(header, "realm"), kRealm);
  EXPECT_EQ(Param(header, "opaque"), "qtrjvaMtqs");
  EXPECT_NE(header.find("algorithm=MD5"), std::string::npos) << header;
  EXPECT_EQ(header.find("stale"), std::string::npos);
  const std::string nonce = Param(header, "nonce");
  ASSERT_EQ(nonce.size(), 32u);
  // Nothing a third party can compute: not the host's hash, not shared by
  // another dialog from the same host.
  HASHHEX predictable;
  DigestCalcHA2("SUBSCRIBE", kRealm, predictable);
  EXPECT_NE(nonce, std::string(predictable));
  const std::string other = Ask(Subscribe("sub-auth-other", 1, "600"));
  EXPECT_NE(Param(Header(other, "WWW-Authenticate"), "nonce"), nonce);

  // A repeat without credentials asks the account again and is challenged.
  EXPECT_EQ(Ask(Subscribe("sub-auth", 2, "600")).rfind("SIP/2.0 401", 0), 0u);
  EXPECT_EQ(events_.record.count("mode"), 3u);

  const std::string accepted = Ask(Subscribe("sub-auth", 3, "600", Authorization(nonce)));
  ASSERT_EQ(accepted.rfind("SIP/2.0 200", 0), 0u) << accepted;
  ASSERT_TRUE(events_.record.wait_for("accepted 3"));
  EXPECT_EQ(events_.record.count("a1 sip:alice@client.example"), 1u);

  // A refresh with the same credentials within the nonce's lifetime is taken.
  EXPECT_EQ(Ask(Subscribe("sub-auth", 4, "600", Authorization(nonce))).rfind("SIP/2.0 200", 0), 0u);

  // The nonce of another dialog is no answer: challenged again.
  const std::string foreign_nonce = Param(Header(other, "WWW-Authenticate"), "nonce");
  EXPECT_EQ(Ask(Subscribe("sub-auth", 5, "600", Authorization(foreign_nonce))).rfind("SIP/2.0 401", 0), 0u);

  // Past its lifetime the same Authorization is challenged anew, marked stale.
  AdvanceSeconds(static_cast<int>(sip_server_digest_t::NONCE_LIFETIME) + 1);
  const std::string replay = Ask(Subscribe("sub-auth", 6, "600", Authorization(nonce)));
  ASSERT_EQ(replay.rfind("SIP/2.0 401", 0), 0u) << replay;
  const std::string fresh = Header(replay, "WWW-Authenticate");
  EXPECT_NE(fresh.find("stale=TRUE"), std::string::npos) << fresh;
  EXPECT_NE(Param(fresh, "nonce"), nonce);
  EXPECT_EQ(Ask(Subscribe("sub-auth", 7, "600", Authorization(Param(fresh, "nonce")))).rfind("SIP/2.0 200", 0), 0u);
  EXPECT_NE(manager_->FindSubscribeSession("sub-auth"), nullptr);
}

TEST_F(SubscribeSessionTest, WrongOrIncompleteCredentialsEndTheSession) {
  events_.mode = ISubscribeSessionEvents::AUTH_CHALLENGE;
  struct row_t {
    const char* name;
    const char* answer;
    std::function<std::string(const std::string& nonce)> credentials;
    bool store = true;
  };
  const std::string elsewhere = "sip:carol@127.0.0.1:" + std::to_string(port_);
  const std::vector<row_t> rows = {
      {"wrong password", "SIP/2.0 403", [&](const std::string& n) { return Authorization(n, "guess"); }},
      {"no response", "SIP/2.0 400", [&](const std::string& n) { return Authorization(n, "secret", "", kRealm, false); }},
      {"uri of another target", "SIP/2.0 403", [&](const std::string& n) { return Authorization(n, "secret", elsewhere); }},
      {"realm not challenged", "SIP/2.0 403",
       [&](const std::string& n) { return Authorization(n, "secret", "", "other.example"); }},
      {"cannot be stored", "SIP/2.0 500 Internal Database Error", [&](const std::string& n) { return Authorization(n); },
       false},
  };
  core_log_capture_t log;
  int k = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    events_.store = row.store;
    const std::string call_id = "sub-bad-" + std::to_string(k++);
    const std::string challenge = Ask(Subscribe(call_id, 1, "600"));
    ASSERT_EQ(challenge.rfind("SIP/2.0 401", 0), 0u);
    const std::string nonce = Param(Header(challenge, "WWW-Authenticate"), "nonce");
    const std::string answer = Ask(Subscribe(call_id, 2, "600", row.credentials(nonce)));
    EXPECT_EQ(answer.rfind(row.answer, 0), 0u) << answer;
    ASSERT_TRUE(events_.record.wait_for("destroying", static_cast<size_t>(k)));
    EXPECT_TRUE(Gone(call_id.c_str()));
    if (k == 1) {
      // The mismatch is logged without what the right answer would have been.
      const std::string right = Param(Authorization(nonce), "response");
      EXPECT_EQ(log.count(right), 0u);
      EXPECT_EQ(log.count("guess"), 0u);
      ASSERT_EQ(log.count("Authorization token did not match"), 1u);
    }
  }
  EXPECT_EQ(events_.record.count("rejected SUBSCRIBE"), rows.size());
}

TEST_F(SubscribeSessionTest, TheManagerAnswersOtherRequestsWith400WithoutASession) {
  std::string options = Subscribe("sub-options", 1, "600");
  options.replace(0, 9, "OPTIONS");
  options.replace(options.find("1 SUBSCRIBE"), 11, "1 OPTIONS");
  const SIPMessage request = session_test::Parse(options, "127.0.0.1", subscriber_.port, "127.0.0.1", port_);
  sip_event_message_t event(request, TransactionId(request));
  manager_->DispatchStackEvent(&event);
  const std::string answer = NextMessage(subscriber_);
  EXPECT_EQ(answer.rfind("SIP/2.0 400", 0), 0u) << answer;
  EXPECT_EQ(manager_->GetSessionCount(), 0);
}

}  // namespace
