// The built-in registrar and its accounts: REGISTER served end to end under
// the test clock, with the responses, the events and the records captured.
#include "sip_registrar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core_log_capture.h"
#include "hal_async.h"
#include "hal_timer.h"
#include "hal_xml.h"
#include "live_counters.h"
#include "registrar_fixture.h"

namespace {

using namespace registrar_test;

class RegistrarTest : public LiveCountersTest {
 protected:
  static void SetUpTestSuite() {
    hal::test_clock::enable();
    agent_ = new SIPUserAgent;
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
    hal::test_clock::disable();
  }

  void SetUp() override {
    hal::test_clock::enable();
    LiveCountersTest::SetUp();
    MakeRegistrar();
  }
  void TearDown() override {
    registrar_.reset();
    g_async_caller.drain();
    LiveCountersTest::TearDown();
  }

  // A started registrar with the account alice, at the clock's start.
  void MakeRegistrar() {
    g_async_caller.drain();
    registrar_.reset();
    handler_.Take();
    serializer_.Take();
    nonces_.clear();
    counts_.clear();
    hal::test_clock::enable();
    registrar_ = std::make_unique<CapturingRegistrar>(agent_);
    registrar_->update_account(&handler_, kUser, kAuthName, kPassword, "example.com");
    registrar_->setup(&serializer_);
    registrar_->start();
  }

  // Moves the clock and lets the sweeps it posts run.
  static void AdvanceSeconds(uint32_t seconds) {
    ASSERT_TRUE(hal::test_clock::advance(seconds * 1000u));
    g_async_caller.drain();
  }

  // Sends the request; remembers the nonce of every challenge by Call-ID.
  std::vector<Sent> Send(const Req& request) {
    registrar_->process_register(Build(request));
    std::vector<Sent> sent = registrar_->Take();
    for (const Sent& response : sent) {
      if (response.code != 401) continue;
      const std::string nonce = NonceOf(response.text);
      // A new nonce starts its count again, as a phone's does.
      if (nonces_[request.call_id] != nonce) counts_[request.call_id] = 0;
      nonces_[request.call_id] = nonce;
    }
    return sent;
  }

  // The next nonce count for the Call-ID's nonce.
  uint32_t NextCount(const Req& request) { return ++counts_[request.call_id]; }

  // The nonce the registrar last gave this Call-ID, challenging for one
  // when it gave none yet.
  std::string KnownNonce(const Req& request) {
    if (nonces_.count(request.call_id) == 0) {
      Req challenge = request;
      challenge.authorization.clear();
      std::vector<Sent> sent = Send(challenge);
      EXPECT_EQ(sent.size(), 1u);
      if (sent.size() == 1) {
        EXPECT_EQ(sent[0].code, 401);
      }
      handler_.Take();
      serializer_.Take();
    }
    return nonces_[request.call_id];
  }

  // A registration answered with a correct digest; the 200 and nothing
  // else expected.
  void Registered(Req request) {
    const std::string nonce = KnownNonce(request);
    request.Auth(Digest(nonce, kPassword, request.request_uri, kAuthName, NextCount(request)));
    const std::vector<Sent> sent = Send(request);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].code, 200) << sent[0].text;
  }

  static SIPUserAgent* agent_;
  RecordingHandler handler_;
  RecordingSerializer serializer_;
  std::unique_ptr<CapturingRegistrar> registrar_;
  std::map<std::string, std::string> nonces_;
  std::map<std::string, uint32_t> counts_;
};

SIPUserAgent* RegistrarTest::agent_ = nullptr;

// How a step answers the challenge of its Call-ID.
enum class Answer {
  none,
  correct,         // with qop and the next nonce count
  without_qop,     // correct, without qop
  repeated_count,  // correct, with qop and the last nonce count again
  lower_count,     // correct, with qop and a count below the last
  wrong_password,
  wrong_realm,
  empty_realm,
  foreign_nonce,
  no_uri,
  other_target
};

// One REGISTER (or only an action) and what must come of it.
struct Step {
  std::function<void(RegistrarTest&)> before;
  Req request;
  Answer answer = Answer::none;
  bool send = true;
  int code = 0;                          // 0: no response at all
  std::vector<std::string> has;          // patterns the response matches
  std::vector<std::string> lacks;        // patterns it does not
  std::vector<std::string> events;       // exactly these, in order
  std::vector<std::string> records;      // one pattern per record, in order
  std::string destination;               // "" not checked

  Step& Before(std::function<void(RegistrarTest&)> f) { before = std::move(f); return *this; }
  Step& Only() { send = false; return *this; }
  Step& Expect(int c) { code = c; return *this; }
  Step& Has(std::string p) { has.push_back(std::move(p)); return *this; }
  Step& Lacks(std::string p) { lacks.push_back(std::move(p)); return *this; }
  Step& Events(std::vector<std::string> e) { events = std::move(e); return *this; }
  Step& Records(std::vector<std::string> r) { records = std::move(r); return *this; }
  Step& To(std::string d) { destination = std::move(d); return *this; }
};

Step Ask(Req request, Answer answer = Answer::none) {
  Step step;
  step.request = std::move(request);
  step.answer = answer;
  return step;
}
Step Act(std::function<void(RegistrarTest&)> f) { return Step().Before(std::move(f)).Only(); }

sip_registrar_t& R(RegistrarTest& t);

// The contact texts of the events.
constexpr const char* kC1 = "c1@10.0.0.7|sip:alice@10.0.0.7:5062";
std::string Reg(int count, const std::string& contact = kC1) { return "reg " + std::to_string(count) + " " + contact; }
std::string Unreg(int reason, int count, const std::string& contact = kC1) {
  return "unreg " + std::to_string(reason) + " " + std::to_string(count) + " " + contact;
}

constexpr const char* kChallenge =
    "\r\nWWW-Authenticate: Digest realm=\"example.com\", nonce=\"[0-9a-f]{32}\", opaque=\"opaqueData\", "
    "algorithm=MD5, qop=\"auth\"\r\n";
constexpr const char* kBinding = "\r\nContact: <sip:alice@10.0.0.7:5062;transport=UDP>;expires=3600\r\n";
constexpr const char* kLiveRecord =
    "^(<\\?xml[^>]*\\?>)?<reg><sess cid=\"c1@10.0.0.7\" acc=\"alice\" recv=\"10.0.0.7:5062\" "
    "iface=\"192.0.2.1:5060\" via=\"10.0.0.7:5062\" onat=\"false\" cseq=\"1\" nonce=\"[0-9a-f]{32}\" "
    "starttime=\"1700000000\"><cont addr=\"10.0.0.7:5062\" type=\"UDP\" expires=\"3600\"/></sess></reg>";
constexpr const char* kEndedRecord = "<cont addr=\"10.0.0.7:5062\" type=\"UDP\" expires=\"0\"/>";

struct Case {
  const char* name;
  std::vector<Step> steps;
};

}  // namespace

class RegistrarTableTest : public RegistrarTest {
 public:
  sip_registrar_t& registrar() { return *registrar_; }
  RecordingHandler& handler() { return handler_; }
  void Run(const Step& step, std::vector<Sent>& sent) {
    if (step.before) step.before(*this);
    if (!step.send) return;
    Req request = step.request;
    if (step.answer != Answer::none) {
      const std::string nonce = KnownNonce(request);
      const std::string uri = "sip:example.com";
      switch (step.answer) {
        case Answer::correct: request.Auth(Digest(nonce, kPassword, uri, kAuthName, NextCount(request))); break;
        case Answer::without_qop: request.Auth(Digest(nonce)); break;
        case Answer::repeated_count:
          request.Auth(Digest(nonce, kPassword, uri, kAuthName, counts_[request.call_id]));
          break;
        case Answer::lower_count:
          request.Auth(Digest(nonce, kPassword, uri, kAuthName, counts_[request.call_id] - 1));
          break;
        case Answer::wrong_password: request.Auth(Digest(nonce, "guess", uri, kAuthName, NextCount(request))); break;
        case Answer::wrong_realm:
          request.Auth(Digest(nonce, kPassword, uri, kAuthName, NextCount(request), "evil.example"));
          break;
        case Answer::empty_realm:
          request.Auth(Digest(nonce, kPassword, uri, kAuthName, NextCount(request), ""));
          break;
        case Answer::foreign_nonce: request.Auth(Digest("0123456789abcdef0123456789abcdef")); break;
        case Answer::no_uri: request.Auth(Digest(nonce, kPassword, "-")); break;
        case Answer::other_target: request.Auth(Digest(nonce, kPassword, "sip:other.example.com")); break;
        case Answer::none: break;
      }
    }
    sent = Send(request);
  }

  void Check(const Case& c) {
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      std::vector<Sent> sent;
      Run(step, sent);
      if (step.send) {
        if (step.code == 0) {
          EXPECT_TRUE(sent.empty()) << sent.front().text;
        } else if (sent.size() != 1) {
          ADD_FAILURE() << sent.size() << " responses";
        } else {
          EXPECT_EQ(sent[0].code, step.code) << sent[0].text;
          for (const std::string& p : step.has)
            EXPECT_TRUE(std::regex_search(sent[0].text, std::regex(p))) << p << " in\n" << sent[0].text;
          for (const std::string& p : step.lacks)
            EXPECT_FALSE(std::regex_search(sent[0].text, std::regex(p))) << p << " in\n" << sent[0].text;
          if (!step.destination.empty()) {
            EXPECT_EQ(sent[0].destination, step.destination);
          }
        }
      }
      EXPECT_EQ(handler_.Take(), step.events);
      const std::vector<std::string> records = serializer_.Take();
      EXPECT_EQ(records.size(), step.records.size());
      for (size_t r = 0; r < records.size() && r < step.records.size(); ++r)
        EXPECT_TRUE(std::regex_search(records[r], std::regex(step.records[r])))
            << step.records[r] << " in\n" << records[r];
    }
  }
};

namespace {
sip_registrar_t& R(RegistrarTest& t) { return static_cast<RegistrarTableTest&>(t).registrar(); }
}  // namespace

TEST_F(RegistrarTableTest, RegisterCases) {
  const Req base;
  const Req query = Req().Contacts({}).CSeq(9);
  const Case cases[] = {
      // Gating.
      {"not started: no answer at all", {Ask(base).Before([](RegistrarTest& t) { R(t).stop(); }).Expect(0)}},
      {"no To or no From", {Ask(Req().NoTo()).Expect(400), Ask(Req().NoFrom()).Expect(400)}},
      {"From user differing in case", {Ask(Req().From("Alice")).Expect(403)}},
      {"unknown account", {Ask(Req().To("bob").From("bob")).Expect(404)}},
      {"disabled account",
       {Ask(base).Before([](RegistrarTest& t) { R(t).disable_account(kUser, nullptr); }).Expect(404),
        Ask(base).Before([](RegistrarTest& t) { R(t).enable_account(kUser, nullptr); }).Expect(401)}},
      // Digest.
      {"the exact challenge, realm from the From host",
       {Ask(base).Expect(401).Has(kChallenge).Lacks("stale"),
        Ask([] {
          Req r;
          r.from_host = "pbx.example";
          r.call_id = "c-realm";
          return r;
        }())
            .Expect(401)
            .Has("realm=\"pbx\\.example\"")}},
      {"a correct answer registers",
       {Ask(base, Answer::correct).Expect(200).Has(kBinding).Lacks("\r\nExpires:").Has("\r\nServer: ")
            .Events({Reg(1)}).Records({kLiveRecord})}},
      {"a correct answer over another nonce", {Ask(base, Answer::foreign_nonce).Expect(401).Has(kChallenge)}},
      {"no uri parameter", {Ask(base, Answer::no_uri).Expect(400)}},
      {"uri naming another target", {Ask(base, Answer::other_target).Expect(401).Has(kChallenge)}},
      {"wrong password", {Ask(base, Answer::wrong_password).Expect(401).Has(kChallenge)}},
      {"a realm other than the challenge's", {Ask(base, Answer::wrong_realm).Expect(401).Has(kChallenge)}},
      {"an empty realm", {Ask(base, Answer::empty_realm).Expect(401).Has(kChallenge)}},
      // Replays: a nonce count must grow; without qop a nonce serves once.
      {"a nonce count taken again or lower is refused",
       {Ask(base, Answer::correct).Expect(200).Events({Reg(1)}).Records({kLiveRecord}),
        Ask(Req().CSeq(2), Answer::correct).Expect(200).Events({Reg(1)}).Records({"cseq=\"2\""}),
        Ask(Req().CSeq(3), Answer::repeated_count).Expect(401).Has("stale=TRUE"),
        Ask(Req().CSeq(4), Answer::correct).Expect(200).Events({Reg(1)}).Records({"cseq=\"4\""}),
        Ask(Req().CSeq(5), Answer::correct).Expect(200).Events({Reg(1)}).Records({"cseq=\"5\""}),
        Ask(Req().CSeq(6), Answer::lower_count).Expect(401).Has("stale=TRUE")}},
      {"without qop a nonce serves once, then a new one is given",
       {Ask(base, Answer::without_qop).Expect(200).Events({Reg(1)}).Records({kLiveRecord}),
        Ask(Req().CSeq(2), Answer::without_qop).Expect(401).Has("stale=TRUE"),
        Ask(Req().CSeq(3), Answer::without_qop).Expect(200).Events({Reg(1)}).Records({"cseq=\"3\""}),
        Ask(Req().CSeq(4), Answer::correct).Expect(401).Has("stale=TRUE")}},
      {"unauthenticated Contact: * removes nothing",
       {Ask(base, Answer::correct).Expect(200).Events({Reg(1)}).Records({kLiveRecord}),
        Ask(Req().Contacts({"*"}).ExpiresHeader("0").CSeq(2)).Expect(401),
        Ask(query, Answer::correct).Expect(200).Has(kBinding)}},
      {"a nonce answered at 30 s",
       {Ask(base).Expect(401),
        Ask(base, Answer::correct).Before([](RegistrarTest&) { AdvanceSeconds(30); }).Expect(200)
            .Events({Reg(1)}).Records({"starttime=\"1700000030\""})}},
      {"a correct answer over a nonce of 31 s is stale",
       {Ask(base).Expect(401),
        Ask(Req().CSeq(2), Answer::correct).Before([](RegistrarTest&) { AdvanceSeconds(31); }).Expect(401)
            .Has("algorithm=MD5, qop=\"auth\", stale=TRUE\r\n"),
        Ask(Req().CSeq(3), Answer::correct).Expect(200).Events({Reg(1)}).Records({"cseq=\"3\""})}},
      {"a wrong answer over a stale nonce is a plain challenge",
       {Ask(base).Expect(401),
        Ask(base, Answer::wrong_password).Before([](RegistrarTest&) { AdvanceSeconds(31); }).Expect(401)
            .Has(kChallenge).Lacks("stale")}},
      // Un-registration forms, from the registered Call-ID and source.
      {"Expires: 0",
       {Ask(base, Answer::correct).Expect(200).Events({Reg(1)}).Records({kLiveRecord}),
        Ask(Req().ExpiresHeader("0").CSeq(2), Answer::correct).Expect(200).Has("\r\nExpires: 0\r\n")
            .Lacks("Contact:").Events({Unreg(0, 0)}).Records({kEndedRecord}),
        Ask(query, Answer::correct).Expect(200).Lacks("Contact:")}},
      {"only contacts with expires=0",
       {Ask(base, Answer::correct).Expect(200).Events({Reg(1)}).Records({kLiveRecord}),
        Ask(Req().Contacts({"<sip:alice@10.0.0.7:5062>;expires=0"}).CSeq(2), Answer::correct).Expect(200)
            .Has("\r\nExpires: 0\r\n").Lacks("Contact:").Events({Unreg(0, 0)}).Records({kEndedRecord})}},
      {"Contact: * with Expires: 0",
       {Ask(base, Answer::correct).Expect(200).Events({Reg(1)}).Records({kLiveRecord}),
        Ask(Req().Contacts({"*"}).ExpiresHeader("0").CSeq(2), Answer::correct).Expect(200)
            .Has("\r\nExpires: 0\r\n").Events({Unreg(0, 0)}).Records({kEndedRecord})}},
      {"un-registration from another source removes nothing",
       {Ask(base, Answer::correct).Expect(200).Events({Reg(1)}).Records({kLiveRecord}),
        Ask(Req().ExpiresHeader("0").CSeq(2).Source("10.0.0.8", 5062), Answer::correct).Expect(200)
            .Has("\r\nExpires: 0\r\n"),
        Ask(query, Answer::correct).Expect(200).Has(kBinding)}},
      {"an old CSeq changes nothing and gets no answer",
       {Ask(Req().CSeq(5), Answer::correct).Expect(200).Events({Reg(1)}).Records({"cseq=\"5\""}),
        Ask(Req().CSeq(4).ExpiresHeader("0"), Answer::correct).Expect(0),
        Ask(Req().CSeq(4).Contacts({"<sip:alice@10.0.0.7:6000>"}), Answer::correct).Expect(0),
        Ask(Req().Contacts({}).CSeq(6), Answer::correct).Expect(200).Has(kBinding)}},
      {"a query answers the binding and changes nothing",
       {Ask(base, Answer::correct).Expect(200).Events({Reg(1)}).Records({kLiveRecord}),
        Ask(query, Answer::correct).Expect(200).Has(kBinding),
        Ask(Req().Contacts({}).CallId("c-other").Source("10.0.0.9", 5062), Answer::correct).Expect(200)
            .Lacks("Contact:")}},
      // Replace and update.
      {"a refresh by Call-ID",
       {Ask(base, Answer::correct).Expect(200).Events({Reg(1)}).Records({kLiveRecord}),
        Ask(Req().CSeq(2).ExpiresHeader("600"), Answer::correct).Expect(200).Has("\r\nExpires: 600\r\n")
            .Has("Contact: <sip:alice@10.0.0.7:5062;transport=UDP>\r\n").Events({Reg(1)})
            .Records({"cseq=\"2\".*expires=\"600\""})}},
      {"a new Call-ID from the same source replaces",
       {Ask(base, Answer::correct).Expect(200).Events({Reg(1)}).Records({kLiveRecord}),
        Ask(Req().CallId("c2@10.0.0.7"), Answer::correct).Expect(200)
            .Events({Reg(2, "c2@10.0.0.7|sip:alice@10.0.0.7:5062"), Unreg(1, 1)})
            .Records({"cid=\"c2@10.0.0.7\".*expires=\"3600\"", "cid=\"c1@10.0.0.7\".*expires=\"0\""})}},
      {"a second phone adds a session",
       {Ask(base, Answer::correct).Expect(200).Events({Reg(1)}).Records({kLiveRecord}),
        Ask(Req().CallId("p2").Source("10.0.0.8", 5060).Contacts({"<sip:alice@10.0.0.8>"}), Answer::correct)
            .Expect(200).Events({Reg(2, "p2|sip:alice@10.0.0.8")}).Records({"cid=\"p2\""})}},
      // Expiry: 600 s and the 10 s grace.
      {"alive at e+9, ended at e+10",
       {Ask(Req().ExpiresHeader("600"), Answer::correct).Expect(200).Events({Reg(1)}).Records({"expires=\"600\""}),
        Act([](RegistrarTest&) { AdvanceSeconds(609); }),
        Act([](RegistrarTest&) { AdvanceSeconds(1); }).Events({Unreg(5, 0)}).Records({"<sess cid=\"c1@10.0.0.7\""})}},
      {"a closed TCP connection ends the sessions of every account on it",
       {Ask(Req().Source("10.0.0.7", 40000, SIP_TRANSPORT_TCP), Answer::correct)
            .Before([](RegistrarTest& t) {
              R(t).update_account(&static_cast<RegistrarTableTest&>(t).handler(), "bob", kAuthName, kPassword,
                                  nullptr);
            })
            .Expect(200).Events({Reg(1)}).Records({"recv=\"10.0.0.7:40000\""}),
        Ask(Req().To("bob").From("bob").CallId("b1").Source("10.0.0.7", 40000, SIP_TRANSPORT_TCP)
                .Contacts({"<sip:bob@10.0.0.7:5062;transport=tcp>"}),
            Answer::correct)
            .Expect(200).Events({Reg(1, "b1|sip:bob@10.0.0.7:40000")}).Records({"acc=\"bob\""}),
        Act([](RegistrarTest& t) {
          R(t).connection_closed(SIP_TRANSPORT_TCP, Address("192.0.2.1"), 5060, Address("10.0.0.7"), 40000);
        }).Events({Unreg(4, 0), Unreg(4, 0, "b1|sip:bob@10.0.0.7:40000")})
            .Records({"expires=\"0\"", "expires=\"0\""})}},
      // Contacts.
      {"tel entry first, sip entry of the next line kept",
       {Ask(Req().Contacts({"<tel:+15551234>", "<sip:alice@10.0.0.7:5062>"}), Answer::correct).Expect(200)
            .Has(kBinding).Lacks("tel:").Events({Reg(1)}).Records({kLiveRecord})}},
      {"no port is 5060",
       {Ask(Req().Contacts({"<sip:alice@10.0.0.7>"}), Answer::correct).Expect(200)
            .Has("Contact: <sip:alice@10.0.0.7:5060;transport=UDP>;expires=3600\r\n")
            .Events({Reg(1, "c1@10.0.0.7|sip:alice@10.0.0.7")}).Records({"addr=\"10.0.0.7:5060\""})}},
      {"expires=70000 and 65536 clamped to 65535",
       {Ask(Req().Contacts({"<sip:alice@10.0.0.7:5062>;expires=70000"}), Answer::correct).Expect(200)
            .Has(";expires=65535\r\n").Events({Reg(1)}).Records({"expires=\"65535\""}),
        Ask(Req().Contacts({"<sip:alice@10.0.0.7:5062>;expires=65536"}).CSeq(2), Answer::correct).Expect(200)
            .Has(";expires=65535\r\n").Events({Reg(1)}).Records({"expires=\"65535\""})}},
      {"no expiry at all registers for 3600 s",
       {Ask(base, Answer::correct).Expect(200).Has(kBinding).Events({Reg(1)}).Records({kLiveRecord}),
        Act([](RegistrarTest&) { AdvanceSeconds(3609); }),
        Act([](RegistrarTest&) { AdvanceSeconds(1); }).Events({Unreg(5, 0)}).Records({"<sess cid=\"c1@10.0.0.7\""})}},
      {"a phone behind NAT is stored at the packet's source",
       {Ask(Req()
                .Source("203.0.113.9", 40000)
                .ViaHeader("SIP/2.0/UDP 192.168.1.5:5062;branch=z9hG4bKnat")
                .Contacts({"<sip:alice@192.168.1.5:5062>"}),
            Answer::correct)
            .Expect(200)
            .Has("Contact: <sip:alice@203.0.113.9:40000;transport=UDP>;expires=3600\r\n")
            .To("203.0.113.9:40000")
            .Events({Reg(1, "c1@10.0.0.7|sip:alice@203.0.113.9:40000")})
            .Records({"recv=\"203.0.113.9:40000\" iface=\"192.0.2.1:5060\" via=\"192.168.1.5:5062\""})}},
      {"a Call-ID beyond the bound is refused",
       {Ask(Req().CallId(std::string(300, 'x')), Answer::correct).Expect(400)}},
      // Routing of responses over UDP.
      {"responses follow the Via only when it names the source",
       {Ask(Req().ViaHeader("SIP/2.0/UDP 10.0.0.99:5070;branch=z9hG4bKa")).Expect(401).To("10.0.0.7:5062"),
        Ask(Req().ViaHeader("SIP/2.0/UDP 10.0.0.7;branch=z9hG4bKb")).Expect(401).To("10.0.0.7:5060"),
        Ask(Req().ViaHeader("SIP/2.0/UDP 10.0.0.7:5070;branch=z9hG4bKc")).Expect(401).To("10.0.0.7:5070"),
        Ask(Req().ViaHeader("SIP/2.0/UDP localhost:5070;branch=z9hG4bKd")).Expect(401).To("10.0.0.7:5062")}},
      {"with rport the 401 and the 200 go to the source port",
       {Ask(Req().ViaHeader("SIP/2.0/UDP 10.0.0.7:5070;branch=z9hG4bKr;rport").Stamped()).Expect(401)
            .To("10.0.0.7:5062"),
        Ask(Req().ViaHeader("SIP/2.0/UDP 10.0.0.7:5070;branch=z9hG4bKs;rport").Stamped(), Answer::correct)
            .Expect(200).To("10.0.0.7:5062").Has(";received=10\\.0\\.0\\.7;rport=5062\r\n").Events({Reg(1)})
            .Records({"recv=\"10.0.0.7:5062\" iface=\"192.0.2.1:5060\" via=\"10.0.0.7:5070\""})}},
      {"TCP responses go back on the connection",
       {Ask(Req().Source("10.0.0.7", 40000, SIP_TRANSPORT_TCP).ViaHeader("SIP/2.0/TCP 10.0.0.7;branch=z9hG4bKt"))
            .Expect(401)
            .To("10.0.0.7:40000")}},
  };
  for (const Case& c : cases) {
    Check(c);
    MakeRegistrar();
  }
}

// ------------------------------------------------------------ replay and guessing

TEST_F(RegistrarTest, CapturedAnswerReplayedFromAnotherPortIsRefused) {
  struct Row {
    const char* name;
    uint32_t nc;  // 0: the phone answers without qop
  };
  for (const Row row : {Row{"with qop", 1}, Row{"without qop", 0}}) {
    SCOPED_TRACE(row.name);
    MakeRegistrar();
    const std::string nonce = KnownNonce(Req());
    const std::string captured = Digest(nonce, kPassword, "sip:example.com", kAuthName, row.nc);
    std::vector<Sent> sent = Send(Req().Auth(captured));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].code, 200);
    handler_.Take();
    serializer_.Take();

    // The same Authorization, Call-ID and CSeq, from another port with the
    // attacker's Contact.
    sent = Send(Req().Source("10.0.0.7", 6000).Contacts({"<sip:alice@10.0.0.66:7000>"}).Auth(captured));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 401);
    EXPECT_NE(NonceOf(sent[0].text), nonce) << "a used nonce is not offered again";
    EXPECT_TRUE(handler_.Take().empty());
    EXPECT_TRUE(serializer_.Take().empty());
    array_t<sip_registrar_contact_info_t> contacts;
    ASSERT_EQ(registrar_->get_contacts(contacts, kUser, nullptr), 1);
    EXPECT_EQ(Dotted(contacts[0].address) + ":" + std::to_string(contacts[0].port), "10.0.0.7:5062");
  }
}

TEST_F(RegistrarTest, NonceUsesAreBoundedAndSweptWithTheirNonces) {
  auto* account = new sip_registrar_account_t(registrar_.get(), nullptr);
  account->setup(kUser, kAuthName, kPassword, nullptr);
  const int total = SIP_REGISTRAR_MAX_NONCE_USES + 6;
  for (int i = 0; i < total; ++i) {
    const Req request = Req().CallId("u" + std::to_string(i)).Source("10.0.2.1", static_cast<uint16_t>(6000 + i));
    const std::string nonce = registrar_->get_nonces().make(hal_time_seconds(), request.call_id.c_str(), kUser);
    EXPECT_TRUE(account->process_register(Build(Req(request).Auth(Digest(nonce)))));
  }
  EXPECT_EQ(account->get_nonce_use_count(), SIP_REGISTRAR_MAX_NONCE_USES);
  hal::test_clock::enable(hal::test_clock::DEFAULT_START_TICKS, hal::test_clock::DEFAULT_START_SECONDS + 30);
  account->remove_expired(hal_time_seconds());
  EXPECT_EQ(account->get_nonce_use_count(), SIP_REGISTRAR_MAX_NONCE_USES);
  hal::test_clock::enable(hal::test_clock::DEFAULT_START_TICKS, hal::test_clock::DEFAULT_START_SECONDS + 31);
  account->remove_expired(hal_time_seconds());
  EXPECT_EQ(account->get_nonce_use_count(), 0);
  registrar_->Take();
  account->release();
}

TEST_F(RegistrarTest, ExpiresHeaderIsClampedOrRefused) {
  struct Row {
    const char* expires;
    int code;
    const char* granted;  // the 200's Expires; "" for none
  };
  const Row rows[] = {
      {"600", 200, "600"},          {"65535", 200, "65535"},       {"65536", 200, "65535"},
      {"4294967296", 200, "65535"}, {"999999999999", 200, "65535"}, {"-1", 400, ""},
      {"abc", 400, ""},             {"12abc", 400, ""},            {"+5", 400, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expires);
    MakeRegistrar();
    const Req request = Req().ExpiresHeader(row.expires);
    const std::string nonce = registrar_->get_nonces().make(hal_time_seconds(), request.call_id.c_str(), kUser);
    const std::vector<Sent> sent =
        Send(Req(request).Auth(Digest(nonce, kPassword, "sip:example.com", kAuthName, NextCount(request))));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, row.code) << sent[0].text;
    if (row.code == 200) {
      EXPECT_NE(sent[0].text.find(std::string("\r\nExpires: ") + row.granted + "\r\n"), std::string::npos)
          << sent[0].text;
      EXPECT_EQ(handler_.Take(), std::vector<std::string>{Reg(1)});
      const std::vector<std::string> records = serializer_.Take();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_NE(records[0].find(std::string("expires=\"") + row.granted + "\""), std::string::npos) << records[0];
    } else {
      EXPECT_TRUE(handler_.Take().empty()) << "a malformed Expires neither registers nor unregisters";
      EXPECT_TRUE(serializer_.Take().empty());
    }
  }
}

class RegistrarLockoutTest : public RegistrarTest {
 public:
  // The codes of count wrong answers.
  // A nonce of the registrar's own for the request, fresh now.
  std::string NonceFor(const Req& request) {
    return registrar_->get_nonces().make(hal_time_seconds(), request.call_id.c_str(), request.to_user.c_str());
  }
  std::vector<int> Guess(int count, const Req& request = Req()) {
    std::vector<int> codes;
    for (int i = 0; i < count; ++i) {
      const std::string nonce = NonceFor(request);
      const std::vector<Sent> sent =
          Send(Req(request).Auth(Digest(nonce, "guess" + std::to_string(i), request.request_uri, kAuthName,
                                        NextCount(request))));
      codes.push_back(sent.size() == 1 ? sent[0].code : -1);
    }
    return codes;
  }
  // The code of a correct answer.
  int Answer(const Req& request) {
    const std::string nonce = NonceFor(request);
    const std::vector<Sent> sent =
        Send(Req(request).Auth(Digest(nonce, kPassword, request.request_uri, kAuthName, NextCount(request))));
    return sent.size() == 1 ? sent[0].code : -1;
  }
};

TEST_F(RegistrarLockoutTest, FailedAnswersLockTheAddressAndTheUserForAWhile) {
  registrar_->update_account(&handler_, "bob", kAuthName, kPassword, nullptr);
  core_log_capture_t log;
  // The limiter outlives a test: an earlier mismatch line must not still
  // hold its second when this test counts.
  ASSERT_TRUE(hal::test_clock::advance(1000));
  EXPECT_EQ(Guess(10), std::vector<int>(10, 401));
  const Req alice_elsewhere = Req().CallId("a2").Source("10.0.0.8", 5062);
  const Req bob_here = Req().To("bob").From("bob").CallId("b1");
  const Req bob_elsewhere = Req().To("bob").From("bob").CallId("b2").Source("10.0.0.9", 5062);
  // Refused without a look at the answer, even a correct one.
  EXPECT_EQ(Answer(Req()), 403);
  EXPECT_EQ(Guess(5), std::vector<int>(5, 403));
  EXPECT_EQ(Answer(alice_elsewhere), 403) << "the user is locked";
  EXPECT_EQ(Answer(bob_here), 403) << "the address is locked";
  EXPECT_EQ(Answer(bob_elsewhere), 200) << "others are served";
  sip_core_log().close();
  EXPECT_EQ(log.count("failed answers within 60 s from 10.0.0.7 for alice: REGISTER refused with 403 for 60 s"), 1u);
  EXPECT_EQ(log.count("failed answers within"), 1u);
  // The refusals are rate-limited: one line within the second.
  EXPECT_EQ(log.count("authorization token did not match"), 1u);

  // The host learns the address and may put it on the stack's ban list.
  array_t<in_addr> locked;
  ASSERT_EQ(registrar_->get_locked_out_addresses(locked), 1);
  EXPECT_EQ(Dotted(locked[0]), "10.0.0.7");
  {
    SIPUserAgent host;
    host.GetStack().ban_address(locked[0]);
    EXPECT_TRUE(host.GetStack().is_address_banned(Address("10.0.0.7")));
  }

  AdvanceSeconds(59);
  EXPECT_EQ(Answer(Req().CSeq(2)), 403);
  AdvanceSeconds(1);
  EXPECT_EQ(registrar_->get_locked_out_addresses(locked), 0);
  EXPECT_EQ(Answer(Req().CSeq(3)), 200) << "the lockout has ended";
}

TEST_F(RegistrarLockoutTest, FailuresCountWithinTheirWindowOnly) {
  // Nine in one window, nine in the next: never ten within 60 s.
  EXPECT_EQ(Guess(9), std::vector<int>(9, 401));
  AdvanceSeconds(60);
  EXPECT_EQ(Guess(9), std::vector<int>(9, 401));
  EXPECT_EQ(Answer(Req()), 200);

  // Settings: three within 10 s lock for 5 s.
  MakeRegistrar();
  sip_registrar_settings_t settings;
  settings.max_failures = 3;
  settings.failure_window = 10;
  settings.lockout = 5;
  registrar_->set_settings(settings);
  EXPECT_EQ(Guess(3), (std::vector<int>{401, 401, 401}));
  EXPECT_EQ(Answer(Req()), 403);
  AdvanceSeconds(5);
  EXPECT_EQ(Answer(Req()), 200);
}

TEST_F(RegistrarTest, DigestParametersCostLinearly) {
  // The real parameters come last, behind count others a peer chose, so
  // that every lookup walks them all.
  const std::string nonce = KnownNonce(Req());
  uint32_t nc = 0;
  auto per_item_ns = [&](int count) {
    std::string filler;
    for (int i = 0; i < count; ++i) filler += "x" + std::to_string(i % 10) + "=1, ";
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
      const std::string answer = Digest(nonce, kPassword, "sip:example.com", kAuthName, ++nc);
      const Req request = Req().CSeq(static_cast<int>(nc)).Auth("Digest " + filler + answer.substr(7));
      const auto start = std::chrono::steady_clock::now();
      registrar_->process_register(Build(request));
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      const std::vector<Sent> sent = registrar_->Take();
      EXPECT_EQ(sent.size(), 1u);
      if (sent.size() == 1) {
        EXPECT_EQ(sent[0].code, 200);
      }
      best = std::min(best, ns / count);
    }
    std::printf("%d digest parameters: %.1f ns each\n", count, best);
    return best;
  };
  const double smallest = per_item_ns(1000);
  per_item_ns(2000);
  per_item_ns(4000);
  const double largest = per_item_ns(8000);
  EXPECT_LT(largest, 4 * smallest);
}

// ------------------------------------------------------------ records

TEST_F(RegistrarTest, RecordsReadBackWithinTheGraceAndNotAfter) {
  Registered(Req().ExpiresHeader("600"));
  handler_.Take();
  const std::vector<std::string> records = serializer_.Take();
  ASSERT_EQ(records.size(), 1u);
  const std::string stored = records[0];

  struct Row {
    uint32_t seconds;  // after the registration
    bool read;
  };
  for (const Row row : {Row{609, true}, Row{610, false}}) {
    SCOPED_TRACE(row.seconds);
    hal::test_clock::enable(hal::test_clock::DEFAULT_START_TICKS,
                            hal::test_clock::DEFAULT_START_SECONDS + row.seconds);
    RecordingHandler handler;
    CapturingRegistrar restored(agent_);
    restored.update_account(&handler, kUser, kAuthName, kPassword, nullptr);
    xml_reader_t reader(stored);
    restored.load_database(reader);
    const std::vector<std::string> events = handler.Take();
    array_t<sip_registrar_contact_info_t> contacts;
    EXPECT_EQ(restored.get_contacts(contacts, kUser, nullptr), row.read ? 1 : 0);
    if (row.read) {
      EXPECT_EQ(events, std::vector<std::string>{Reg(1)});
      EXPECT_EQ(Dotted(contacts[0].address), "10.0.0.7");
      EXPECT_EQ(contacts[0].port, 5062);
      EXPECT_EQ(contacts[0].expires, 600u);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(RegistrarTest, RestoredNonceStillAuthenticatesAndDisabledStaysDisabled) {
  Registered(Req());
  const std::vector<std::string> records = serializer_.Take();
  ASSERT_EQ(records.size(), 1u);
  const std::string nonce = nonces_["c1@10.0.0.7"];
  // A nonce the record carries is valid by its record, whatever its age.
  hal::test_clock::enable(hal::test_clock::DEFAULT_START_TICKS, hal::test_clock::DEFAULT_START_SECONDS + 100);

  CapturingRegistrar restored(agent_);
  RecordingHandler handler;
  restored.update_account(&handler, kUser, kAuthName, kPassword, nullptr);
  restored.update_account(&handler, "bob", kAuthName, kPassword, nullptr);
  restored.disable_account("bob", nullptr);
  // bob's record is read into a disabled account, which stays disabled.
  std::string both = records[0];
  const std::string bob = std::regex_replace(
      std::regex_replace(records[0], std::regex("acc=\"alice\""), "acc=\"bob\""), std::regex("c1@"), "b1@");
  both = "<all>" + std::regex_replace(both, std::regex("</reg>"), "") + std::regex_replace(bob, std::regex("<reg>"), "") +
         "</all>";
  xml_reader_t reader(both);
  restored.load_database(reader);
  EXPECT_EQ(handler.Take().size(), 2u);
  restored.start();

  Req refresh = Req().CSeq(2);
  refresh.Auth(Digest(nonce));
  restored.process_register(Build(refresh));
  std::vector<Sent> sent = restored.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 200) << sent[0].text;

  Req bob_refresh = Req().To("bob").From("bob").CallId("b1@10.0.0.7").CSeq(2);
  restored.process_register(Build(bob_refresh));
  sent = restored.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 404);
  restored.stop();
}

TEST_F(RegistrarTest, HostileCallIdStaysInsideItsAttribute) {
  const std::string hostile = "x\"/><sess acc=\"mallory\" cid='&amp;<!--@h";
  Registered(Req().CallId(hostile));
  const std::vector<std::string> records = serializer_.Take();
  ASSERT_EQ(records.size(), 1u);
  // One "sess" element, whose cid reads back as sent.
  xml_reader_t reader(records[0]);
  int sessions = 0;
  std::string cid;
  while (reader.read()) {
    if (!reader.is_start_element("sess")) continue;
    ++sessions;
    cid = reader.get_attribute_utf8("cid");
    EXPECT_STREQ(reader.get_attribute_utf8("acc"), "alice");
  }
  EXPECT_FALSE(reader.has_error()) << reader.get_error();
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(cid, hostile);
}

TEST_F(RegistrarTest, DisabledRecordsStoreNothingAndRegistrationStillWorks) {
  registrar_->set_records_enabled(false);
  EXPECT_FALSE(registrar_->records_enabled());
  Registered(Req());
  EXPECT_EQ(handler_.Take(), std::vector<std::string>{Reg(1)});
  Registered(Req().CSeq(2).ExpiresHeader("0"));
  EXPECT_EQ(handler_.Take(), std::vector<std::string>{Unreg(0, 0)});
  EXPECT_TRUE(serializer_.Take().empty());
}

// ------------------------------------------------------------ accounts

TEST_F(RegistrarTest, CredentialChangesEndRegistrationsButADomainChangeDoesNot) {
  Registered(Req());
  Registered(Req().CallId("p2").Source("10.0.0.8", 5060).Contacts({"<sip:alice@10.0.0.8>"}));
  handler_.Take();
  serializer_.Take();

  registrar_->update_account(&handler_, "", kAuthName, kPassword, nullptr);
  registrar_->update_account(&handler_, kUser, kAuthName, kPassword, "other.example");
  EXPECT_TRUE(handler_.Take().empty());
  EXPECT_EQ(registrar_->get_account_count(), 1);

  registrar_->update_account(&handler_, kUser, kAuthName, "changed", nullptr);
  EXPECT_EQ(handler_.Take(),
            (std::vector<std::string>{Unreg(3, 1, "p2|sip:alice@10.0.0.8"), Unreg(3, 0)}));
  EXPECT_EQ(serializer_.Take().size(), 2u);
}

TEST_F(RegistrarTest, ContactLookups) {
  serializer_.public_hosts.insert("pbx.example.net");
  Registered(Req());
  Req over_nat = Req().CallId("p2").Source("10.0.0.8", 5060).Contacts({"<sip:alice@10.0.0.8>"});
  over_nat.request_uri = "sip:pbx.example.net";
  Registered(over_nat);

  array_t<sip_registrar_contact_info_t> contacts;
  contacts.append(sip_registrar_contact_info_t{});
  EXPECT_EQ(registrar_->get_contacts(contacts, kUser, nullptr), 2);
  ASSERT_EQ(contacts.count, 2);
  EXPECT_EQ(Dotted(contacts[0].address) + ":" + std::to_string(contacts[0].port), "10.0.0.7:5062");
  EXPECT_EQ(contacts[0].over_nat, 0);
  EXPECT_EQ(Dotted(contacts[1].address) + ":" + std::to_string(contacts[1].port), "10.0.0.8:5060");
  EXPECT_EQ(contacts[1].over_nat, 1);
  EXPECT_EQ(registrar_->get_contacts(contacts, "nobody", nullptr), 0);
  EXPECT_EQ(contacts.count, 2) << "an unknown account leaves the array alone";

  sip_registrar_contact_info_t info{};
  info.transport_type = SIP_TRANSPORT_UDP;
  info.address = Address("10.0.0.8");
  info.port = 5060;
  EXPECT_TRUE(registrar_->check_contact(info, kUser, nullptr));
  EXPECT_EQ(info.over_nat, 1);
  EXPECT_FALSE(registrar_->check_contact(info, "nobody", nullptr));
  info.transport_type = SIP_TRANSPORT_TCP;
  EXPECT_FALSE(registrar_->check_contact(info, kUser, nullptr));
}

TEST_F(RegistrarTest, RemovedAccountIsGoneWithoutEvents) {
  Registered(Req());
  handler_.Take();
  serializer_.Take();
  registrar_->remove_account(kUser, nullptr);
  registrar_->remove_account(kUser, nullptr);
  EXPECT_EQ(registrar_->get_account_count(), 0);
  EXPECT_TRUE(handler_.Take().empty());
  EXPECT_TRUE(serializer_.Take().empty());
  const std::vector<Sent> sent = Send(Req().CSeq(2));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 404);
}

TEST_F(RegistrarTest, AccountsAreFoundByTheirExactUserAmongMany) {
  for (int i = 0; i < 500; ++i)
    registrar_->update_account(&handler_, ("u" + std::to_string(i)).c_str(), kAuthName, kPassword, nullptr);
  registrar_->update_account(&handler_, "Alice", kAuthName, kPassword, nullptr);
  registrar_->update_account(&handler_, "u7", kAuthName, kPassword, nullptr);  // an update, not a new one
  EXPECT_EQ(registrar_->get_account_count(), 502);
  registrar_->remove_account("u250", nullptr);
  registrar_->remove_account("ALICE", nullptr);  // no such account: user names keep their case
  EXPECT_EQ(registrar_->get_account_count(), 501);

  auto answer = [&](const char* user) {
    const std::vector<Sent> sent = Send(Req().To(user).From(user).CallId(std::string("c-") + user));
    return sent.size() == 1 ? sent[0].code : -1;
  };
  EXPECT_EQ(answer("u0"), 401);
  EXPECT_EQ(answer("u499"), 401);
  EXPECT_EQ(answer("u250"), 404);
  EXPECT_EQ(answer("Alice"), 401);
  EXPECT_EQ(answer(kUser), 401);
  EXPECT_EQ(answer("ALICE"), 404);

  registrar_->update_account(&handler_, "u250", kAuthName, kPassword, nullptr);
  EXPECT_EQ(answer("u250"), 401) << "added again after its removal";
  EXPECT_EQ(registrar_->get_account_count(), 502);
}

TEST_F(RegistrarTest, NonceRecordsAreCappedOldestFirst) {
  // The account on its own, so that its records can be counted.
  auto* account = new sip_registrar_account_t(registrar_.get(), nullptr);
  account->setup(kUser, kAuthName, kPassword, nullptr);
  const int total = SIP_REGISTRAR_MAX_NONCE_RECORDS + 6;
  for (int i = 0; i < total; ++i) EXPECT_TRUE(account->process_register(Build(Req().CallId("n" + std::to_string(i)))));
  EXPECT_EQ(account->get_nonce_record_count(), SIP_REGISTRAR_MAX_NONCE_RECORDS);
  // The records kept are the newest: their nonces stay the same.
  std::vector<Sent> sent = registrar_->Take();
  ASSERT_EQ(sent.size(), static_cast<size_t>(total));
  const std::string newest = NonceOf(sent.back().text);
  account->process_register(Build(Req().CallId("n" + std::to_string(total - 1))));
  sent = registrar_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(NonceOf(sent[0].text), newest);
  EXPECT_EQ(account->get_nonce_record_count(), SIP_REGISTRAR_MAX_NONCE_RECORDS);
  // The sweep drops them at 31 s.
  hal::test_clock::enable(hal::test_clock::DEFAULT_START_TICKS, hal::test_clock::DEFAULT_START_SECONDS + 30);
  account->remove_expired(hal_time_seconds());
  EXPECT_EQ(account->get_nonce_record_count(), SIP_REGISTRAR_MAX_NONCE_RECORDS);
  hal::test_clock::enable(hal::test_clock::DEFAULT_START_TICKS, hal::test_clock::DEFAULT_START_SECONDS + 31);
  account->remove_expired(hal_time_seconds());
  EXPECT_EQ(account->get_nonce_record_count(), 0);
  account->release();
}

TEST_F(RegistrarTest, MismatchWarningHidesPasswordAndResponses) {
  core_log_capture_t log;
  const std::string nonce = KnownNonce(Req());
  const std::string expected = Response(kAuthName, "example.com", kPassword, nonce, "sip:example.com");
  const std::string sent_response = Response(kAuthName, "example.com", "guess", nonce, "sip:example.com");
  const std::vector<Sent> sent = Send(Req().Auth(Digest(nonce, "guess")));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 401);
  sip_core_log().close();
  EXPECT_EQ(log.count("authorization token did not match"), 1u);
  EXPECT_EQ(log.count(expected), 0u);
  EXPECT_EQ(log.count(sent_response), 0u);
  EXPECT_EQ(log.count(kPassword), 0u);
  EXPECT_EQ(log.count("password:  ***"), 1u);
  EXPECT_EQ(log.count("local       ***"), 1u);
}

// ------------------------------------------------------------ the user agent

TEST_F(RegistrarTest, UserAgentStartsItsRegistrarAndForwardsClosedConnections) {
  // A record read into the agent's own registrar stands for a phone.
  Registered(Req());
  const std::vector<std::string> records = serializer_.Take();
  ASSERT_EQ(records.size(), 1u);

  sip_registrar_t& registrar = agent_->GetRegistrar();
  RecordingHandler handler;
  RecordingSerializer serializer;
  registrar.update_account(&handler, kUser, kAuthName, kPassword, nullptr);
  xml_reader_t reader(records[0]);
  registrar.load_database(reader);
  EXPECT_EQ(handler.Take().size(), 1u);
  EXPECT_FALSE(registrar.is_started());
  agent_->StartRegistrar(&serializer);
  EXPECT_TRUE(registrar.is_started());

  agent_->GetStack().sip_transport_man_connection_closed(nullptr, SIP_TRANSPORT_UDP, Address("192.0.2.1"), 5060,
                                                         Address("10.0.0.7"), 5062);
  EXPECT_EQ(handler.Take(), std::vector<std::string>{Unreg(4, 0)});
  EXPECT_EQ(serializer.Take().size(), 1u);
  registrar.stop();
  registrar.setup(nullptr);
  registrar.remove_account(kUser, nullptr);
}
