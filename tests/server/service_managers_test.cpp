// The service's three session managers over loopback: admission of an
// INVITE through its account (100 Trying first, then the account decides),
// OPTIONS answered whether or not an account is found, subscriptions only
// while the service is started, strays of the subscribe manager answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_net.h"
#include "server_fixture.h"
#include "service/sip_server_managers.h"
#include "sip_packet.h"
#include "sip_subscribe_session.h"

namespace {

// Takes no call; counts the INVITEs it was asked about.
class refusing_account_t : public sip_account_t {
 public:
  refusing_account_t() : sip_account_t(GUID{7, 0, 0, {}}, u"phone-101") {}
  // Returning no handler refuses the call; the count tells a test whether the service got as far
  // as asking.
  call_session_event_handler_t* process_incoming_connection(SIPMessage&, CallSession&) override {
    asked.fetch_add(1);
    return nullptr;
  }
  // Atomic, since the service asks while the test's own thread is busy with the phone socket.
  std::atomic<int> asked{0};
};

// Claims requests for user 101 only.
class user_gate_t : public sip_gate_t {
 public:
  user_gate_t() : sip_gate_t(GUID{8, 0, 0, {}}, u"local", INNER_POINT, 0) {}
  // A null result means the request isn't for this gate, which is how user 999 ends up without an
  // account.
  sip_account_t* find_account(const SIPMessage& request) override { return claims(request) ? get_first_account() : nullptr; }
  sip_account_t* find_reg_account(const SIPMessage& request) override { return find_account(request); }

 private:
  // Decides by the request URI, not the To header. If the URI can't be read, the request isn't
  // claimed and uri is never looked at.
  static bool claims(const SIPMessage& request) {
    SIPURI uri;
    return request.GetRequestURI(uri) && uri.GetUser() == "101";
  }
};

SIPMessage parse(const std::string& text) {
  sip_packet_t packet(true);
  // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
  return SIPMessage(packet);
}

// A service with one gate and one account, and a plain UDP socket that plays the phone. Start has
// to come before Request and Send, because both ports are written into the message text and are 0
// until then.
class ServiceManagersTest : public ServerTest {
 protected:
  // Gate and account are in place before the service starts. With started false the service stays
  // initialised only, for tests that look at the state before the start.
  void Start(bool started = true) {
    server_ = std::make_unique<sip_server_t>();
    port_ = free_port();
    ASSERT_EQ(server_->initialize_service(u"sip", interface_of("127.0.0.1", port_).c_str()), HAL_OK);
    // The fixture keeps these pointers only to look at the objects and never deletes them; the
    // gate is handed to the service below.
    gate_ = new user_gate_t();
    account_ = new refusing_account_t();
    gate_->add_account(account_);
    server_->adopt_gate(gate_);
    if (started) {
      ASSERT_EQ(server_->start_service(), HAL_OK);
    }
    // Port 0 lets the system choose a port. The next line reads back which one, as Via and Contact
    // must name it for answers to arrive.
    ASSERT_TRUE(phone_.open(NET_SOCKET_UDP) && phone_.bind(loopback(), 0));
    ASSERT_TRUE(phone_.get_local_address(nullptr, &phone_port_));
  }

  // call_id also goes into the branch and the From tag, so a new id makes a new transaction and
  // not a retransmission: "in-known" gives the branch z9hG4bK-in-known. extra is inserted as it is
  // and must consist of whole header lines, each with its CRLF.
  std::string Request(const std::string& method, const std::string& user, const std::string& call_id,
                      const std::string& extra = "") {
    return method + " sip:" + user + "@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone_port_) + ";branch=z9hG4bK-" + call_id + "\r\n" +
           "Max-Forwards: 70\r\n"
           "From: <sip:102@127.0.0.1>;tag=t-" + call_id + "\r\n" +
           "To: <sip:" + user + "@127.0.0.1>\r\n" +
           "Call-ID: " + call_id + "\r\n" +
           "CSeq: 1 " + method + "\r\n" +
           "Contact: <sip:102@127.0.0.1:" + std::to_string(phone_port_) + ">\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
  }

  void Send(const std::string& text) {
    ASSERT_GT(phone_.send_to(text.data(), static_cast<int>(text.size()), loopback(), port_), 0);
  }

  // The start lines of what comes back until a final answer or the wait ends.
  std::vector<std::string> Answers(int wait_ms = 3000) {
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
      array_t<net_socket_t*> wait;
      wait.append(&phone_);
      // Waits in slices of 100 ms so that the end time is looked at again; with nothing arriving,
      // the call returns at most about one slice late.
      if (net_socket_t::select(wait, 100) != 1) continue;
      char buffer[4096];
      const int n = phone_.recv_from(buffer, sizeof(buffer) - 1, nullptr, nullptr);
      if (n <= 0) continue;
      const std::string text(buffer, static_cast<size_t>(n));
      // Without a CRLF, find gives npos and the whole datagram is kept as the line.
      lines.push_back(text.substr(0, text.find("\r\n")));
      // "SIP/2.0 1" matches the provisional answers 100 to 199, after which more is expected.
      // Anything else, such as a 200 or a 4xx, ends the wait at once.
      if (text.rfind("SIP/2.0 1", 0) != 0) break;
    }
    return lines;
  }

  user_gate_t* gate_ = nullptr;
  refusing_account_t* account_ = nullptr;
  net_socket_t phone_;
  uint16_t phone_port_ = 0;
};

TEST_F(ServiceManagersTest, TheServiceMakesItsOwnThreeManagers) {
  Start();
  // The cast gives null both for a missing manager and for one of another class, so each check
  // covers the two cases.
  EXPECT_NE(dynamic_cast<sip_server_call_manager_t*>(server_->get_call_manager()), nullptr);
  EXPECT_NE(dynamic_cast<SIP_Registrar*>(server_->get_register_manager()), nullptr);
  EXPECT_NE(dynamic_cast<SIP_SubscribeManager*>(server_->get_subscribe_manager()), nullptr);
}

TEST_F(ServiceManagersTest, AnInviteForAnAccountIsTriedBeforeTheAccountDecides) {
  Start();
  Send(Request("INVITE", "101", "in-known"));
  const std::vector<std::string> known = Answers();
  // The 100 Trying and the final answer are two lines at the least; other provisional answers may
  // lie between them.
  ASSERT_GE(known.size(), 2u);
  EXPECT_EQ(known.front(), "SIP/2.0 100 Trying");
  // rfind from position 0 compares only the start of the line, so npos means that the last line is
  // not a 100.
  EXPECT_EQ(known.back().rfind("SIP/2.0 100", 0), std::string::npos) << "a final answer follows";
  EXPECT_EQ(account_->asked.load(), 1);

  // No account: no 100 Trying from the service, only the refusal.
  Send(Request("INVITE", "999", "in-unknown"));
  const std::vector<std::string> unknown = Answers();
  // An empty list would let the loop below pass without a single check.
  ASSERT_FALSE(unknown.empty());
  for (const std::string& line : unknown) EXPECT_EQ(line.find(" 100 "), std::string::npos) << line;
  // Still 1 from the first INVITE: the second one never reached the account.
  EXPECT_EQ(account_->asked.load(), 1);
}

TEST_F(ServiceManagersTest, OptionsAreAnsweredWithOrWithoutAnAccount) {
  Start();
  for (const char* user : {"101", "999"}) {
    SCOPED_TRACE(user);
    Send(Request("OPTIONS", user, std::string("opt-") + user, "Accept: application/sdp\r\n"));
    const std::vector<std::string> answers = Answers();
    // Answers stops at the first final answer, so exactly one line means that no provisional
    // answer came before it.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].rfind("SIP/2.0 200", 0), 0u) << answers[0];
  }
}

TEST_F(ServiceManagersTest, SubscriptionsNeedAStartedService) {
  Start(false);
  auto* manager = dynamic_cast<SIP_SubscribeManager*>(server_->get_subscribe_manager());
  ASSERT_NE(manager, nullptr);
  // This message is never sent; it is handed straight to the manager, so the result depends on the
  // service's state and not on the network.
  const SIPMessage subscribe = parse(Request("SUBSCRIBE", "101", "sub-1", "Event: presence\r\n"));
  EXPECT_EQ(manager->GetSessionEvents(subscribe), nullptr) << "initialised, not started";
  ASSERT_EQ(server_->start_service(), HAL_OK);
  // Started: the account the request is for takes the subscription.
  EXPECT_EQ(manager->GetSessionEvents(subscribe), account_->get_subscribe_events());
  // Without this check the comparison above would also hold for two null pointers.
  EXPECT_NE(account_->get_subscribe_events(), nullptr);
}

}  // namespace
