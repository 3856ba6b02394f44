// Stack events by method to the registrar and the three managers, the
// account searches over the gates, the per-stream operations, bans and the
// registrar's callbacks.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_net.h"
#include "hal_trace.h"
#include "server_fixture.h"
#include "service/sip_product_label.h"
#include "sip_packet.h"
#include "sip_stack_event.h"

namespace {

SIPMessage parse(const std::string& text) {
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size()))) << text;
  return SIPMessage(packet);
}

std::string request_text(const std::string& method, const std::string& cseq_method, const std::string& extra = "",
                         const std::string& call_id = "route-1@test") {
  return method + " sip:101@127.0.0.1 SIP/2.0\r\n"
                  "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-" + method + "-1\r\n"
                  "Max-Forwards: 70\r\n"
                  "From: <sip:102@127.0.0.1>;tag=from-1\r\n"
                  "To: <sip:101@127.0.0.1>\r\n"
                  "Call-ID: " + call_id + "\r\n"
                  "CSeq: 1 " + cseq_method + "\r\n" + extra +
         "Content-Length: 0\r\n\r\n";
}

SIPMessage request(const std::string& method, const std::string& extra = "") {
  return parse(request_text(method, method, extra));
}

SIPMessage response(int code, const std::string& method) {
  return parse("SIP/2.0 " + std::to_string(code) + " Answer\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-" + method + "-1\r\n"
               "From: <sip:102@127.0.0.1>;tag=from-1\r\n"
               "To: <sip:101@127.0.0.1>;tag=to-1\r\n"
               "Call-ID: route-1@test\r\n"
               "CSeq: 1 " + method + "\r\n"
               "Content-Length: 0\r\n\r\n");
}

// Counts what reaches it; creates no session, so nothing is answered.
class recording_manager_t : public SIPSessionManager {
 public:
  recording_manager_t(SIPUserAgent* owner, const char* name) : SIPSessionManager(owner, 1, name) {}

  void OnIncomingSIPMessage(const sip_event_message_t& event, SIPSession*) override { note(event); }
  void OnUnknownTransaction(const sip_stack_event_t& event) override { note(event); }

  int count() {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
  }

 private:
  void note(const sip_stack_event_t&) {
    std::lock_guard<std::mutex> guard(lock_);
    ++count_;
  }
  std::mutex lock_;
  int count_ = 0;
};

class recording_managers_t : public sip_session_managers_t {
 public:
  SIPSessionManager* create_register_manager(sip_server_t& server) override {
    return reg = new recording_manager_t(&server, "register");
  }
  SIPSessionManager* create_call_manager(sip_server_t& server) override {
    return call = new recording_manager_t(&server, "call");
  }
  SIPSessionManager* create_subscribe_manager(sip_server_t& server) override {
    return sub = new recording_manager_t(&server, "subscribe");
  }
  recording_manager_t* reg = nullptr;
  recording_manager_t* call = nullptr;
  recording_manager_t* sub = nullptr;
};

class RoutingTest : public ServerTest {
 protected:
  void Make() {
    server_ = std::make_unique<sip_server_t>(managers_);
  }
  void Initialise() {
    port_ = free_port();
    ASSERT_EQ(server_->initialize_service(u"sip", interface_of("127.0.0.1", port_).c_str()), HAL_OK);
  }
  size_t core_log_count(const std::string& text) const {
    std::ifstream in(folder_ + "/sip/ua.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

  recording_managers_t managers_;
};

const char* const REGISTRAR_DROP = "process incoming REGISTER request : packet dropped";

TEST_F(RoutingTest, EventsGoByTransactionMethod) {
  Make();
  Initialise();
  enum target_t { CALL, REG, SUB, REGISTRAR, HOST };
  struct row_t {
    const char* what;
    std::function<sip_stack_event_t*()> make;
    target_t target;
  };
  const row_t rows[] = {
      {"INVITE", [] { const SIPMessage m = request("INVITE"); return new sip_event_message_t(m, TransactionId(m)); },
       CALL},
      {"OPTIONS", [] { const SIPMessage m = request("OPTIONS"); return new sip_event_message_t(m, TransactionId(m)); },
       CALL},
      {"BYE", [] { const SIPMessage m = request("BYE"); return new sip_event_message_t(m, TransactionId(m)); }, CALL},
      {"MESSAGE", [] { const SIPMessage m = request("MESSAGE"); return new sip_event_message_t(m, TransactionId(m)); },
       CALL},
      {"200 to INVITE", [] { const SIPMessage m = response(200, "INVITE"); return new sip_event_message_t(m, TransactionId(m)); },
       CALL},
      {"SUBSCRIBE", [] { const SIPMessage m = request("SUBSCRIBE"); return new sip_event_message_t(m, TransactionId(m)); },
       SUB},
      {"NOTIFY", [] { const SIPMessage m = request("NOTIFY"); return new sip_event_message_t(m, TransactionId(m)); },
       SUB},
      {"notify in a call's dialog",
       [] {
         const SIPMessage m = parse(request_text("NOTIFY", "NOTIFY", "", "call-dialog@test"));
         return new sip_event_message_t(m, TransactionId(m));
       },
       SUB},
      {"REGISTER request", [] { const SIPMessage m = request("REGISTER"); return new sip_event_message_t(m, TransactionId(m)); },
       REGISTRAR},
      {"401 to our REGISTER",
       [] { const SIPMessage m = response(401, "REGISTER"); return new sip_event_message_t(m, TransactionId(m)); }, REG},
      {"REGISTER of no transaction",
       [] {
         const SIPMessage m = response(200, "REGISTER");
         return new sip_event_unknown_transaction_t(m, TransactionId(m), true);
       },
       REG},
      {"NOTIFY of no transaction",
       [] {
         const SIPMessage m = request("NOTIFY");
         return new sip_event_unknown_transaction_t(m, TransactionId(m), true);
       },
       SUB},
      {"refused REGISTER",
       [] {
         return new sip_event_rx_error_t(request("REGISTER"), net_parse("10.1.2.3"), 5070,
                                         sip_event_rx_error_t::RX_ERROR_USER);
       },
       HOST},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    const int calls = managers_.call->count();
    const int regs = managers_.reg->count();
    const int subs = managers_.sub->count();
    const size_t drops = core_log_count(REGISTRAR_DROP);
    const size_t host_events = events().size();
    std::unique_ptr<sip_stack_event_t> event(row.make());
    server_->ProcessEvent(event.get());
    EXPECT_EQ(managers_.call->count() - calls, row.target == CALL ? 1 : 0);
    EXPECT_EQ(managers_.reg->count() - regs, row.target == REG ? 1 : 0);
    EXPECT_EQ(managers_.sub->count() - subs, row.target == SUB ? 1 : 0);
    EXPECT_EQ(core_log_count(REGISTRAR_DROP) - drops, row.target == REGISTRAR ? 1u : 0u);
    EXPECT_EQ(events().size() - host_events, row.target == HOST ? 1u : 0u);
  }
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back(), "transport-error address=10.1.2.3 port=5070 to-user=101 host=127.0.0.1 reason=2");
}

TEST_F(RoutingTest, EventsBeforeInitialiseAndAfterDestroyAreDropped) {
  Make();
  const SIPMessage invite = request("INVITE");
  sip_event_message_t event(invite, TransactionId(invite));
  server_->ProcessEvent(&event);
  Initialise();
  server_->ProcessEvent(&event);
  EXPECT_EQ(managers_.call->count(), 1);
  server_->destroy_service();
  server_->ProcessEvent(&event);
  EXPECT_EQ(managers_.call->count(), 1);
}

// Empty slots drop their events: nothing is answered and nothing breaks.
TEST_F(RoutingTest, EmptyManagerSlotsDropTheirEvents) {
  struct no_managers_t : sip_session_managers_t {
    SIPSessionManager* create_register_manager(sip_server_t&) override { return nullptr; }
    SIPSessionManager* create_call_manager(sip_server_t&) override { return nullptr; }
    SIPSessionManager* create_subscribe_manager(sip_server_t&) override { return nullptr; }
  } none;
  server_ = std::make_unique<sip_server_t>(none);
  Initialise();
  EXPECT_EQ(server_->get_call_manager(), nullptr);
  for (const char* method : {"INVITE", "SUBSCRIBE"}) {
    const SIPMessage m = request(method);
    sip_event_message_t event(m, TransactionId(m));
    server_->ProcessEvent(&event);
  }
  const SIPMessage answer = response(401, "REGISTER");
  sip_event_message_t event(answer, TransactionId(answer));
  server_->ProcessEvent(&event);
}

// ------------------------------------------------------------ account searches

class test_account_t : public sip_account_t {
 public:
  test_account_t(uint32_t id, const char16_t* name, in_addr remote = in_addr{})
      : sip_account_t(GUID{id, 0, 0, {}}, name), remote_(remote) {}
  in_addr get_remote_address() const override { return remote_; }

 private:
  in_addr remote_;
};

// A gate that claims every request for its first account, or none.
class test_gate_t : public sip_gate_t {
 public:
  test_gate_t(uint32_t id, const char16_t* name, sip_point_type_t type, uint32_t flags, bool claims)
      : sip_gate_t(GUID{id, 0, 0, {}}, name, type, flags), claims_(claims) {}
  sip_account_t* find_account(const SIPMessage&) override { return claims_ ? get_first_account() : nullptr; }
  sip_account_t* find_reg_account(const SIPMessage&) override { return claims_ ? get_first_account() : nullptr; }
  sip_account_t* get_free_account(const SIPMessage&) override { return get_first_account(); }
  sip_account_t* get_public_account(const SIPMessage&) override { return get_first_account(); }

 private:
  const bool claims_;
};

sip_host_address_t host_address(const char* dotted, uint16_t port = 0) {
  sip_host_address_t address;
  address.host = dotted;
  address.address = net_parse(dotted);
  address.port = port;
  return address;
}

std::string name_of(const sip_account_t* account) {
  return account != nullptr ? hal_utf16_to_utf8(account->get_name()) : "none";
}

class FindAccountTest : public RoutingTest {
 protected:
  test_gate_t* Gate(uint32_t id, const char16_t* gate_name, sip_point_type_t type, uint32_t flags, bool claims,
                    const char16_t* account_name) {
    auto* gate = new test_gate_t(id, gate_name, type, flags, claims);
    if (account_name != nullptr) gate->add_account(new test_account_t(id * 100, account_name));
    server_->adopt_gate(gate);
    return gate;
  }
  SIPMessage From(const std::string& method, const std::string& extra, const char* source) {
    SIPMessage m = request(method, extra);
    m.SetRemoteAddress(net_parse(source), 5060, SIP_TRANSPORT_UDP);
    return m;
  }
};

TEST_F(FindAccountTest, ExchangeIdentifierCountsOnlyFromTheGatesOwnAddresses) {
  Make();
  Initialise();
  Gate(1, u"inner", INNER_POINT, 0, true, u"inner-account");
  test_gate_t* a = Gate(2, u"exchange-a", DIRECT_POINT, sip_gate_t::EXCHANGE_POINT, false, u"a-account");
  a->set_exchange_id("A");
  a->set_proxy(host_address("10.0.0.1"));
  test_gate_t* b = Gate(3, u"exchange-b", DIRECT_POINT, sip_gate_t::EXCHANGE_POINT, false, u"b-account");
  b->set_exchange_id("B");
  b->add_alias(host_address("10.0.0.2", 5070));
  b->add_alias(host_address("10.0.0.3"));
  struct row_t {
    const char* xid;
    const char* source;
    uint16_t port;
    const char* account;
  } rows[] = {
      {"b", "10.0.0.3", 5060, "b-account"},      // its own identifier, from an alias
      {"B", "10.0.0.2", 5070, "b-account"},      // an alias with its port
      {"C", "10.0.0.1", 5060, "a-account"},      // no match: the first exchange gate, from its proxy
      {"b", "10.9.9.9", 5060, "inner-account"},  // a stranger: the general search
      {"b", "10.0.0.2", 5999, "inner-account"},  // an alias's address on another port
      {"b", "10.0.0.1", 5060, "inner-account"},  // the first gate's proxy does not speak for the second
      {"C", "10.0.0.3", 5060, "inner-account"},  // nor the second's alias for the first
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(std::string(row.xid) + " from " + row.source + ":" + std::to_string(row.port));
    SIPMessage invite = request("INVITE", std::string("Quorva-xid: ") + row.xid + "\r\n");
    invite.SetRemoteAddress(net_parse(row.source), row.port, SIP_TRANSPORT_UDP);
    EXPECT_EQ(name_of(server_->find_account(invite)), row.account);
  }
}

TEST_F(FindAccountTest, ProductLabelDecidesPublicRequests) {
  Make();
  Initialise();
  Gate(1, u"inner", INNER_POINT, 0, true, u"inner-account");
  const std::string label = "Quorva-Guid: " + hal_guid_to_utf8(SIP_PRODUCT_LABEL) + "\r\n";
  struct row_t {
    const char* what;
    std::string header;
    const char* account;
  } rows[] = {
      {"not a GUID", "Quorva-Guid: not-a-guid\r\n", "none"},
      {"another GUID", "Quorva-Guid: 00000000-0000-0000-0000-000000000001\r\n", "none"},
      {"the label, no public gate", label, "inner-account"},
      {"no label", "", "inner-account"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(name_of(server_->find_account(From("INVITE", row.header, "10.0.0.9"))), row.account);
  }
  Gate(2, u"public-free", PUBLIC_POINT, sip_gate_t::FREE_GATE, false, u"public-free-account");
  EXPECT_EQ(name_of(server_->find_account(From("INVITE", label, "10.0.0.9"))), "public-free-account");
  Gate(3, u"public", PUBLIC_POINT, 0, true, u"public-account");
  EXPECT_EQ(name_of(server_->find_account(From("INVITE", label, "10.0.0.9"))), "public-account");
  EXPECT_EQ(name_of(server_->find_account(From("INVITE", "", "10.0.0.9"))), "inner-account")
      << "public gates never take requests without the label";
}

TEST_F(FindAccountTest, GeneralSearchPassesAndUnknownSenders) {
  Make();
  Initialise();
  Gate(1, u"public-free", PUBLIC_POINT, sip_gate_t::FREE_GATE, false, u"public-free-account");
  Gate(2, u"free", DIRECT_POINT, sip_gate_t::FREE_GATE, false, u"free-account");
  Gate(3, u"outer", OUTER_POINT, 0, false, u"outer-account");
  for (const char* method : {"INVITE", "OPTIONS", "MESSAGE"})
    EXPECT_EQ(name_of(server_->find_account(From(method, "", "10.0.0.9"))), "free-account") << method;
  for (const char* method : {"REGISTER", "SUBSCRIBE"})
    EXPECT_EQ(name_of(server_->find_account(From(method, "", "10.0.0.9"))), "none") << method;
  // A direct gate is asked in the second pass, before the free gate.
  Gate(4, u"direct", DIRECT_POINT, 0, true, u"direct-account");
  EXPECT_EQ(name_of(server_->find_account(From("INVITE", "", "10.0.0.9"))), "direct-account");
  // An outer gate is asked in the first.
  Gate(5, u"outer-claims", OUTER_POINT, 0, true, u"outer-claims-account");
  EXPECT_EQ(name_of(server_->find_account(From("INVITE", "", "10.0.0.9"))), "outer-claims-account");
  EXPECT_EQ(name_of(server_->find_account(response(200, "INVITE"))), "none") << "responses have no account";
}

TEST_F(FindAccountTest, RegisterAccountFromInnerAndLocalGates) {
  Make();
  EXPECT_EQ(server_->find_reg_account(request("REGISTER")), nullptr) << "not initialised";
  Initialise();
  Gate(1, u"outer", OUTER_POINT, 0, true, u"outer-account");
  EXPECT_EQ(name_of(server_->find_reg_account(request("REGISTER"))), "none");
  Gate(2, u"local", DIRECT_POINT, sip_gate_t::LOCAL_GATE, true, u"local-account");
  EXPECT_EQ(name_of(server_->find_reg_account(request("REGISTER"))), "local-account");
}

// ------------------------------------------------------------ per-stream operations

TEST_F(FindAccountTest, StreamOperationsReachTheAccountOrSay262) {
  Make();
  Initialise();
  auto* gate = new test_gate_t(1, u"inner", INNER_POINT, sip_gate_t::DYNAMIC_POINT, false);
  gate->add_account(new test_account_t(7, u"seven", net_parse("192.0.2.7")));
  server_->adopt_gate(gate);
  const GUID known{7, 0, 0, {}};
  const GUID unknown{8, 0, 0, {}};
  uint32_t address = 0xdeadbeef;
  EXPECT_EQ(server_->stream_get_remote_address(unknown, &address), HAL_ERR_NO_STREAM);
  EXPECT_EQ(address, 0xdeadbeefu) << "the output word is left alone";
  EXPECT_EQ(server_->stream_get_remote_address(known, &address), HAL_OK);
  EXPECT_EQ(address, net_parse("192.0.2.7").s_addr);
  EXPECT_TRUE(server_->stream_is_valid(known));
  EXPECT_FALSE(server_->stream_is_valid(unknown));
  EXPECT_TRUE(server_->reregister_stream(known));
  EXPECT_FALSE(server_->reregister_stream(unknown));
  EXPECT_EQ(server_->stream_add_trunk(unknown), 0u);
  EXPECT_EQ(server_->stream_subscribe(unknown, nullptr), HAL_ERR_NO_STREAM);
  EXPECT_EQ(server_->stream_send_notify(unknown, nullptr), HAL_ERR_NO_STREAM);
  EXPECT_EQ(server_->stream_unsubscribe(unknown, u"presence"), HAL_ERR_NO_STREAM);
  EXPECT_TRUE(server_->dynamic_stream_is_valid(known));
  EXPECT_FALSE(server_->dynamic_stream_is_valid(unknown));
  // Reaches the account, which answers for itself: one made in code is on
  // no dynamic gate of its own.
  EXPECT_EQ(server_->dynamic_stream_register(known, u"user", u"secret", true), sip_account_t::NOT_DYNAMIC);
  EXPECT_EQ(server_->dynamic_stream_register(unknown, u"user", u"secret", true), HAL_ERR_NO_STREAM);
  EXPECT_EQ(server_->dynamic_stream_unregister(unknown), HAL_ERR_NO_STREAM);
}

// ------------------------------------------------------------ bans and callbacks

TEST_F(RoutingTest, BanAndUnban) {
  Make();
  Initialise();
  SIPStack& stack = server_->GetStack();
  server_->set_banned(u"10.1.2.3", true);
  EXPECT_TRUE(stack.is_address_banned(net_parse("10.1.2.3")));
  server_->set_banned(u"ua:BadPhone", true);
  EXPECT_TRUE(stack.is_user_agent_banned("badphone/2.1"));
  server_->set_banned(u"10.1.2.3", false);
  EXPECT_FALSE(stack.is_address_banned(net_parse("10.1.2.3")));
  server_->set_banned(u"ua:BadPhone", false);
  EXPECT_FALSE(stack.is_user_agent_banned("badphone/2.1"));
  // Not banned: only logged.
  server_->set_banned(u"10.9.9.9", false);
  EXPECT_EQ(stack.get_banned_address_count(), 0);
  server_->set_banned(u"nonsense", true);
  EXPECT_EQ(stack.get_banned_address_count(), 0);
  EXPECT_EQ(core_log_count("ADDRESS nonsense IS NOT VALID ADDRESS -- NOT BANNED!"), 1u);
}

// Through the running stack on loopback: a REGISTER the filter refuses
// becomes a host event; one for a known user gets the registrar's challenge.
TEST_F(RoutingTest, RegisterOnLoopback) {
  Make();
  Initialise();
  ASSERT_EQ(server_->start_service(), HAL_OK);
  server_->GetStack().add_filter_user("101");
  server_->GetRegistrar().update_account(nullptr, "101", "101", "secret", nullptr);
  net_socket_t phone;
  ASSERT_TRUE(phone.open(NET_SOCKET_UDP) && phone.bind(loopback(), 0));
  uint16_t phone_port = 0;
  ASSERT_TRUE(phone.get_local_address(nullptr, &phone_port));
  auto register_text = [&](const std::string& user) {
    return "REGISTER sip:127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone_port) + ";branch=z9hG4bK-reg-" + user + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:" + user + "@127.0.0.1>;tag=reg-" + user + "\r\n"
           "To: <sip:" + user + "@127.0.0.1>\r\n"
           "Call-ID: reg-" + user + "@test\r\n"
           "CSeq: 1 REGISTER\r\n"
           "Contact: <sip:" + user + "@127.0.0.1:" + std::to_string(phone_port) + ">\r\n"
           "Expires: 60\r\n"
           "Content-Length: 0\r\n\r\n";
  };
  const std::string stranger = register_text("999");
  ASSERT_GT(phone.send_to(stranger.data(), static_cast<int>(stranger.size()), loopback(), port_), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto refused = [&] {
    for (const std::string& line : events())
      if (line.rfind("transport-error", 0) == 0) return true;
    return false;
  };
  while (!refused() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(refused());
  EXPECT_NE(events().back().find("to-user=999"), std::string::npos) << events().back();

  const std::string known = register_text("101");
  ASSERT_GT(phone.send_to(known.data(), static_cast<int>(known.size()), loopback(), port_), 0);
  array_t<net_socket_t*> wait;
  wait.append(&phone);
  ASSERT_EQ(net_socket_t::select(wait, 5000), 1);
  char buffer[4096];
  const int n = phone.recv_from(buffer, sizeof(buffer) - 1, nullptr, nullptr);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)).rfind("SIP/2.0 401", 0), 0u);
}

TEST_F(RoutingTest, RecordsGoToTheHostAndPublicNamesComeFromTheBindings) {
  Make();
  Initialise();
  ASSERT_EQ(server_->start_service(), HAL_OK);
  // The registrar reaches the service through the serializer it was given.
  server_->GetRegistrar().save_record(u"<reg><sess cid=\"c\" acc=\"101\"/></reg>");
  sip_server_t& serializer = *server_;
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].rfind("system-event source=registrar ", 0), 0u) << events()[0];
  const in_addr iface = net_parse("10.0.0.5");
  EXPECT_FALSE(serializer.is_public_address("203.0.113.9", iface)) << "no binding";
  server_->update_nat_binding(iface, u"address:203.0.113.9 port:5090 domain:Sip.Example.ORG");
  EXPECT_TRUE(serializer.is_public_address("203.0.113.9", iface));
  EXPECT_TRUE(serializer.is_public_address("sip.example.org", iface));
  EXPECT_FALSE(serializer.is_public_address("203.0.113.10", iface));
  EXPECT_FALSE(serializer.is_public_address("203.0.113.9", net_parse("10.0.0.6")));
  server_->update_nat_binding(iface, u"address:203.0.113.9");
  EXPECT_FALSE(serializer.is_public_address("sip.example.org", iface)) << "the domain went with the change";
}

}  // namespace
