// Which account a request is for: each gate's rule (direct, inner, outer,
// public, exchange and the local gate's phones), the Request-URI host check,
// and the service's search over the gates, on a configured and started
// service with phones registered at the built-in registrar.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "accounts/sip_account.h"
#include "hal_net.h"
#include "ipconfig_fixture.h"
#include "service/sip_product_label.h"
#include "sip_packet.h"

namespace {

const char* const INNER_GUID = "33333333-4444-4555-8666-777777777777";
const char* const ROUTE_OUTER_GUID = "44444444-5555-4666-8777-888888888888";
const char* const ROUTE_DIRECT_GUID = "55555555-6666-4777-8888-999999999999";
const char* const PUBLIC_GUID = "66666666-7777-4888-8999-aaaaaaaaaaaa";
const char* const EXCHANGE_GUID = "77777777-8888-4999-8aaa-bbbbbbbbbbbb";
const char* const FREE_GUID = "88888888-9999-4aaa-8bbb-cccccccccccc";

// The number n is what makes the GUID unique, so each stream of a configuration needs its own: 7
// gives "d0000000-0000-4000-8000-000000000007". That is 36 characters, which with the closing zero
// fit the buffer of 40.
std::string stream(int n, const std::string& name, const std::string& properties) {
  char guid[40];
  std::snprintf(guid, sizeof(guid), "d0000000-0000-4000-8000-%012d", n);
  return std::string("<stream type=\"sip\" guid=\"") + guid + "\" trunks=\"1\">"
         "<property key=\"name\" value=\"" + name + "\"/>" + properties + "</stream>";
}

// Key and value go into the XML as they are, without escaping, so they must not contain quotes,
// "&" or "<".
std::string property(const std::string& key, const std::string& value) {
  return "<property key=\"" + key + "\" value=\"" + value + "\"/>";
}

std::string gate(const char* guid, const std::string& name, const std::string& properties,
                 const std::string& streams) {
  return std::string("<gate type=\"sip\" guid=\"") + guid + "\">" + property("name", name) + properties + streams +
         "</gate>";
}

// Every kind of gate, in the order the searches meet them.
std::string routing_gates() {
  return "<ipconfig>" +
         gate(LOCAL_GUID, "local", property("regtype", "1"),
              stream(1, "phone 101", property("regtype", "1") + property("username", "101") +
                                         property("password", "secret-101")) +
                  stream(2, "device 103", property("regtype", "0") + property("defaultcallerid", "103") +
                                              property("address", "10.0.0.13:5070")) +
                  stream(3, "device 104", property("regtype", "0") + property("defaultcallerid", "104") +
                                              property("address", "10.0.0.14"))) +
         gate(INNER_GUID, "inner", property("regtype", "1"),
              stream(4, "phone 201", property("username", "201") + property("password", "secret-201") +
                                         "<numbers><number text=\"2010\"/></numbers>")) +
         gate(ROUTE_OUTER_GUID, "outer",
              property("regtype", "2") + property("address", "voip.example") +
                  property("sipproxyaddress", "192.0.2.10:5070"),
              stream(5, "line 100", property("username", "100")) + stream(6, "line 200", property("username", "200")) +
                  stream(7, "line 300", property("username", "300") + property("enabled", "0"))) +
         gate(ROUTE_DIRECT_GUID, "direct", property("regtype", "0") + property("sipproxyaddress", "192.0.2.20"),
              stream(8, "pbx", "")) +
         gate(PUBLIC_GUID, "public", property("regtype", "3") + property("address", "pub.example"),
              stream(9, "public line", "")) +
         gate(EXCHANGE_GUID, "exchange",
              property("regtype", "5") + property("address", "X1") + property("sipproxyaddress", "192.0.2.30"),
              stream(10, "exchange line", "")) +
         gate(FREE_GUID, "free",
              property("regtype", "0") + property("sipproxyaddress", "192.0.2.40") + property("freegate", "1"),
              stream(11, "unknown senders", "")) +
         "</ipconfig>";
}

// A stored registration of user from address:port, as the host hands it back.
std::string registration(const std::string& user, const std::string& address) {
  // The session starts now and its contact lasts 3600 seconds, so it is still valid while the test
  // runs. The same address is given as the received one, the Via and the contact, as for a phone
  // that is not behind NAT.
  return "<reg><sess cid=\"reg-" + user + "@test\" acc=\"" + user + "\" recv=\"" + address +
         "\" iface=\"127.0.0.1:5060\" via=\"" + address + "\" onat=\"false\" cseq=\"2\" starttime=\"" + std::to_string(hal_time_seconds()) + "\"><cont addr=\"" +
         address + "\" type=\"UDP\" expires=\"3600\"/></sess></reg>";
}

// By default a request belongs to nobody: its source is neither a registered address nor a proxy
// or device of any gate, and it comes in on an interface without a NAT binding. Its host is a
// local domain, though, so the host check passes and a row needs to change only what it is about.
// User 100 exists on the outer gate, but counts only for requests from that gate's proxy.
struct request_t {
  std::string method = "INVITE";
  std::string request_user = "100";
  std::string request_host = "sip.example";
  std::string to_user = "100";
  std::string to_host = "sip.example";
  std::string from_user = "caller";
  std::vector<std::string> contacts;  // users; "" for a contact without one
  std::string extra;                  // header lines
  const char* source = "10.0.0.99";
  uint16_t source_port = 5060;
  const char* local = "10.0.0.250";  // the interface it came in on
};

// Goes through the real datagram parser, so the rules see headers as they would from the network.
// The text can't carry the addresses a socket would report, so those are set on the message
// afterwards.
SIPMessage build(const request_t& r) {
  std::string text = r.method + " sip:" + r.request_user + "@" + r.request_host + " SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP " + r.source + ":" + std::to_string(r.source_port) +
                     ";branch=z9hG4bK-route\r\n"
                     "Max-Forwards: 70\r\n"
                     "From: <sip:" + r.from_user + "@" + r.source + ">;tag=f1\r\n"
                     "To: <sip:" + r.to_user + "@" + r.to_host + ">\r\n"
                     "Call-ID: route@test\r\n"
                     "CSeq: 1 " + r.method + "\r\n";
  for (const std::string& user : r.contacts)
    text += "Contact: <sip:" + (user.empty() ? std::string() : user + "@") + r.source + ":" +
            std::to_string(r.source_port) + ">\r\n";
  // The extra text is put in front of Content-Length unchanged, so each of its lines has to bring
  // its own CRLF.
  text += r.extra + "Content-Length: 0\r\n\r\n";
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size()))) << text;
  SIPMessage message(packet);
  // The rules compare senders with this address and port, and find the NAT binding by the local
  // address set next.
  message.SetRemoteAddress(net_parse(r.source), r.source_port, SIP_TRANSPORT_UDP);
  message.SetLocalAddress(net_parse(r.local), 5060);
  return message;
}

// "none" stands for no account at all, which the rows must tell from "unknown senders", the
// account of the free gate.
std::string name_of(const sip_account_t* account) {
  return account != nullptr ? hal_utf16_to_utf8(account->get_name()) : "none";
}

class GateRoutingTest : public IpConfigTest {
 protected:
  void SetUp() override {
    IpConfigTest::SetUp();
    const in_addr interfaces[] = {net_parse("192.168.5.1"), net_parse("127.0.0.1")};
    net_t::set_interface_table_for_test(interfaces, 2);
  }
  void TearDown() override {
    // The table is shared by the whole process, so it is cleared here lest later tests in the same
    // program see these interfaces.
    net_t::clear_interface_table_for_test();
    IpConfigTest::TearDown();
  }

  sip_server_t& Configured() {
    sip_server_t& server = Initialised();
    EXPECT_EQ(server.start_service(), HAL_OK);
    FullRead(server, routing_gates());
    EXPECT_EQ(server.get_gate_count(), 7);
    server.set_domain_list(u"sip.example");
    server.update_nat_binding(net_parse("10.9.0.1"), u"address:203.0.113.9 port:5090 domain:nat.example");
    server.update_nat_binding(net_parse("10.9.0.2"), u"address:203.0.113.10");
    // The stored sessions name users 101 and 201, whose accounts the full read above has created.
    // They stand in for real REGISTER exchanges and fix the addresses the rows send from.
    for (const auto& [user, address] : {std::pair{"101", "10.0.0.11:5062"}, std::pair{"201", "10.0.1.1:5062"}}) {
      xml_reader_t reader(registration(user, address));
      server.read_registrar_database(reader);
    }
    return server;
  }

  // A failed ASSERT here returns from the helper only, so the checks after a call still run,
  // against the unchanged gate.
  void ChangeGate(const char* guid, const char* key, const char16_t* value) {
    const std::u16string group_name = u"sip/g:" + hal_utf8_to_utf16(guid);
    auto group = server_->get_config()->find_group(group_name.c_str());
    ASSERT_TRUE(group);
    config_parameter_t* parameter = group->get((group_name + u"/p:" + hal_utf8_to_utf16(key)).c_str());
    ASSERT_NE(parameter, nullptr) << key;
    parameter->set_string(value);
    server_->hw_config_property_changed_event(parameter);
  }
};

TEST_F(GateRoutingTest, EachRuleAndTheSearchOverTheGates) {
  sip_server_t& server = Configured();
  sip_gate_t* inner = server.find_gate(guid_of(INNER_GUID));
  ASSERT_NE(inner, nullptr);
  array_t<sip_registrar_contact_info_t> contacts;
  // Checked before the rows, since without the registration every inner request would end at
  // "unknown senders": the rows that expect a phone would fail for an unclear reason, and those
  // that expect a refusal would pass without proving anything.
  ASSERT_EQ(inner->get_first_account()->get_contact_list(contacts), 1) << "the stored registration is back";

  const std::string label = "Quorva-Guid: " + hal_guid_to_utf8(SIP_PRODUCT_LABEL) + "\r\n";
  // The default port 5062 is the one both phones registered from, so a row that gives only a
  // source address sends from the registered place.
  auto phone = [](std::vector<std::string> contacts, const char* source, uint16_t port = 5062) {
    request_t r;
    r.contacts = std::move(contacts);
    r.source = source;
    r.source_port = port;
    return r;
  };
  // Takes the request by value and returns the changed copy, so a row can state in place the one
  // or two fields in which it differs from the usual request.
  auto with = [](request_t r, auto change) {
    change(r);
    return r;
  };
  struct row_t {
    const char* what;
    request_t request;
    const char* account;
  };
  const row_t rows[] = {
      // The local gate: a phone that registers, by its Contact user and where it registered.
      {"local phone by Contact", phone({"101"}, "10.0.0.11"), "phone 101"},
      {"local phone from another port of its address", phone({"101"}, "10.0.0.11", 6000), "phone 101"},
      {"local phone named in the second Contact line", phone({"999", "101"}, "10.0.0.11"), "phone 101"},
      {"local phone's name from where it is not registered", phone({"101"}, "10.0.0.99"), "unknown senders"},
      {"a Contact without a user", phone({""}, "10.0.0.11"), "unknown senders"},
      {"the From user is not tried on the local gate",
       with(phone({}, "10.0.0.11"), [](request_t& r) { r.from_user = "101"; }), "unknown senders"},
      // The local gate: phones without registration, by address and port.
      {"device from its address and port", phone({}, "10.0.0.13", 5070), "device 103"},
      {"device from another port", phone({}, "10.0.0.13", 5060), "unknown senders"},
      {"device without a port from 5060", phone({}, "10.0.0.14", 5060), "device 104"},
      {"device without a port from another port", phone({}, "10.0.0.14", 5062), "unknown senders"},
      // An inner gate: Contact users, numbers and the From user.
      {"inner by Contact", phone({"201"}, "10.0.1.1"), "phone 201"},
      {"inner by an additional number", phone({"2010"}, "10.0.1.1"), "phone 201"},
      {"inner by From user", with(phone({}, "10.0.1.1"), [](request_t& r) { r.from_user = "201"; }), "phone 201"},
      {"inner From user from where it is not registered",
       with(phone({}, "10.0.1.50"), [](request_t& r) { r.from_user = "201"; }), "unknown senders"},
      {"inner, a name that only begins with the user", phone({"2011"}, "10.0.1.1"), "unknown senders"},
      // The Request-URI host check of the inner and local rules.
      {"host a local domain in another case",
       with(phone({"201"}, "10.0.1.1"), [](request_t& r) { r.request_host = "SIP.Example"; }), "phone 201"},
      {"host an interface address",
       with(phone({"201"}, "10.0.1.1"), [](request_t& r) { r.request_host = "192.168.5.1"; }), "phone 201"},
      {"host another address, no binding on the interface",
       with(phone({"201"}, "10.0.1.1"), [](request_t& r) { r.request_host = "192.168.5.2"; }), "unknown senders"},
      {"host a name of this machine is not looked up",
       with(phone({"201"}, "10.0.1.1"), [](request_t& r) { r.request_host = "localhost"; }), "unknown senders"},
      {"host the binding's domain",
       with(phone({"201"}, "10.0.1.1"),
            [](request_t& r) {
              r.request_host = "NAT.example";
              r.local = "10.9.0.1";
            }),
       "phone 201"},
      {"host the binding's address",
       with(phone({"201"}, "10.0.1.1"),
            [](request_t& r) {
              // The public address belongs to no interface in the table; it is accepted because
              // the request came in on the interface that has this binding.
              r.request_host = "203.0.113.9";
              r.local = "10.9.0.1";
            }),
       "phone 201"},
      {"host neither of the binding's",
       with(phone({"201"}, "10.0.1.1"),
            [](request_t& r) {
              // The counterpart of the two rows above: the interface has a binding, but the host
              // is neither its domain nor its address, so the registered phone is not found.
              r.request_host = "other.example";
              r.local = "10.9.0.1";
            }),
       "unknown senders"},
      {"any host through a binding without a domain",
       with(phone({"201"}, "10.0.1.1"),
            [](request_t& r) {
              r.request_host = "other.example";
              r.local = "10.9.0.2";
            }),
       "phone 201"},
      // An outer gate: its proxy's address and port, then To or Request-URI user.
      {"outer, To first",
       with(phone({}, "192.0.2.10", 5070), [](request_t& r) { r.to_user = "200"; }), "line 200"},
      {"outer, the Request-URI user when the To user is no one's",
       with(phone({}, "192.0.2.10", 5070), [](request_t& r) { r.to_user = "999"; }), "line 100"},
      {"outer, from another port of the proxy",
       with(phone({}, "192.0.2.10", 5060), [](request_t& r) { r.to_user = "200"; }), "unknown senders"},
      {"outer, a disabled account",
       with(phone({}, "192.0.2.10", 5070),
            [](request_t& r) {
              r.to_user = "300";
              r.request_user = "300";
            }),
       "unknown senders"},
      // A direct gate: its proxy's address, any port when none is configured.
      {"direct from its proxy", phone({}, "192.0.2.20", 7777), "pbx"},
      // An exchange gate: only through its identifier, from its own side.
      {"exchange without identifier", phone({}, "192.0.2.30"), "unknown senders"},
      {"exchange identifier from its proxy",
       with(phone({}, "192.0.2.30"), [](request_t& r) { r.extra = "Quorva-xid: x1\r\n"; }), "exchange line"},
      {"exchange identifier from a stranger",
       with(phone({}, "10.0.0.99"), [](request_t& r) { r.extra = "Quorva-xid: x1\r\n"; }), "unknown senders"},
      // The public gate: the product label and the To domain.
      {"public by label and To domain",
       with(phone({}, "10.0.0.99"),
            [&](request_t& r) {
              // The public gate wants both the label and its own domain in To; the two rows that
              // follow each leave one of them out. The domain is compared without regard to case.
              r.extra = label;
              r.to_host = "PUB.example";
            }),
       "public line"},
      {"public label, another To domain", with(phone({}, "10.0.0.99"), [&](request_t& r) { r.extra = label; }),
       "unknown senders"},
      {"public To domain without the label",
       with(phone({}, "10.0.0.99"), [](request_t& r) { r.to_host = "pub.example"; }), "unknown senders"},
      {"another label",
       with(phone({"201"}, "10.0.1.1"),
            [](request_t& r) { r.extra = "Quorva-Guid: 00000000-0000-0000-0000-000000000001\r\n"; }),
       "none"},
      // Unknown senders: the free gate, but not for REGISTER or SUBSCRIBE.
      {"nobody's OPTIONS", with(phone({}, "10.0.0.99"), [](request_t& r) { r.method = "OPTIONS"; }),
       "unknown senders"},
      {"nobody's SUBSCRIBE", with(phone({}, "10.0.0.99"), [](request_t& r) { r.method = "SUBSCRIBE"; }), "none"},
      {"a phone's SUBSCRIBE", with(phone({"101"}, "10.0.0.11"), [](request_t& r) { r.method = "SUBSCRIBE"; }),
       "phone 101"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row builds a fresh message and asks the service itself rather than one gate, so it also
    // tests that no earlier gate claims the request.
    EXPECT_EQ(name_of(server.find_account(build(row.request))), row.account);
  }
  // A refused request looks the same from outside whatever the reason, so the log is checked to
  // show that the host rows failed for the intended one: no binding on the interface, or a host
  // that is not the binding's.
  EXPECT_FALSE(service_log_lines("local : find local account : server has no binding for iface 10.0.0.250").empty());
  EXPECT_FALSE(service_log_lines("local : find local account : server has no binding for address other.example")
                   .empty());
  EXPECT_FALSE(service_log_lines("outer : search outer account : priority:ToURI first-uri:200 last-uri:100").empty());

  // Search in From off: the From user no longer counts; To first off: the
  // Request-URI user goes first.
  ChangeGate(INNER_GUID, "search-in-from", u"0");
  // The same request as in the row "inner by From user", which found phone 201 while the search in
  // From was on. The next check shows that the Contact still counts.
  EXPECT_EQ(name_of(server.find_account(
                build(with(phone({}, "10.0.1.1"), [](request_t& r) { r.from_user = "201"; })))),
            "unknown senders");
  EXPECT_EQ(name_of(server.find_account(build(phone({"201"}, "10.0.1.1")))), "phone 201");
  ChangeGate(ROUTE_OUTER_GUID, "search-in-to", u"1");
  EXPECT_EQ(name_of(server.find_account(
                build(with(phone({}, "192.0.2.10", 5070), [](request_t& r) { r.to_user = "200"; })))),
            "line 100");
}

// A Contact line count of a peer's choosing costs one pass per account: the
// registrar is asked once per account and search (the local gate is
// searched twice) whatever the count.
TEST_F(GateRoutingTest, ManyContactLinesAskTheRegistrarOncePerAccount) {
  sip_server_t& server = Configured();
  request_t r;
  r.source = "10.0.0.11";
  r.source_port = 5062;
  // The matching name is repeated 600 times and an unknown one closes the list, so a search that
  // asked the registrar for each Contact line would show up as hundreds of log lines.
  r.contacts.assign(600, "101");
  r.contacts.push_back("999");
  hal_set_trace_flags(HAL_TRACE_GENERAL);
  // Counted after tracing is on and before the first search, so that lines already in the log from
  // the set-up do not enter the differences below.
  const size_t before = service_log_lines("phone 101 : retrieving contact list for 101").size();
  EXPECT_EQ(name_of(server.find_account(build(r))), "phone 101");
  EXPECT_EQ(service_log_lines("phone 101 : retrieving contact list for 101").size() - before, 1u)
      << "found in the first pass";
  // Nothing is registered at this address, so no account matches and the search has to run to its
  // end. The count is still taken from the first baseline: 1 from the search before plus 2 from
  // this one make 3.
  r.source = "10.0.0.98";
  EXPECT_EQ(name_of(server.find_account(build(r))), "unknown senders");
  EXPECT_EQ(service_log_lines("phone 101 : retrieving contact list for 101").size() - before, 3u)
      << "once in each of the two passes that ask the local gate";
}

// ------------------------------------------------------------ the hand-over

// Records which request it was asked to take; takes none.
class asked_account_t : public sip_account_t {
 public:
  asked_account_t(uint32_t id, const char16_t* name) : sip_account_t(GUID{id, 0, 0, {}}, name) {}
  // Returning null declines the call, so the service has to answer the INVITE with a refusal. The
  // Call-ID is stored before the counter goes up: whoever reads a count of 1 can then read the
  // string too.
  call_session_event_handler_t* process_incoming_connection(SIPMessage& invite, CallSession&) override {
    asked_call_id = static_cast<const char*>(invite.GetCallId());
    ++asked;
    return nullptr;
  }
  // Atomic because the service raises it on a thread of its own while the test waits for the reply
  // on its socket.
  std::atomic<int> asked{0};
  std::string asked_call_id;
};

// An INVITE over loopback reaches the account its gate's rule finds, and
// only that one; with no leg to take it, it is refused.
TEST_F(GateRoutingTest, TheAccountFoundIsTheOneAskedToTakeTheCall) {
  sip_server_t& server = Initialised();
  ASSERT_EQ(server.start_service(), HAL_OK);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  // The port is left at 0, so the system picks a free one, and getsockname then reads back which.
  // It must be known before the gates are made, because one of them is bound to exactly this port.
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  socklen_t length = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  const uint16_t port = ntohs(local.sin_port);

  // Two direct gates on loopback: one for another port, one for ours.
  auto direct = [&](uint32_t id, const char16_t* name, uint16_t proxy_port, asked_account_t* account) {
    auto* gate = new sip_gate_t(GUID{id, 0, 0, {}}, name, DIRECT_POINT, 0);
    sip_host_address_t proxy;
    proxy.host = "127.0.0.1";
    proxy.address = net_parse("127.0.0.1");
    proxy.port = proxy_port;
    gate->set_proxy(proxy);
    gate->add_account(account);
    server.adopt_gate(gate);
  };
  auto* other = new asked_account_t(1, u"other");
  auto* ours = new asked_account_t(2, u"ours");
  // Both gates have the same proxy address and differ only in the port, so a rule that looked at
  // the address alone would match either. The one with the wrong port is adopted first.
  direct(10, u"other port", static_cast<uint16_t>(port + 1), other);
  direct(11, u"our port", port, ours);

  // Via and Contact carry the test socket's own port, so the reply comes back to the socket that
  // is read below.
  const std::string text = "INVITE sip:100@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK-handover\r\n"
                           "Max-Forwards: 70\r\n"
                           "From: <sip:caller@127.0.0.1>;tag=h1\r\n"
                           "To: <sip:100@127.0.0.1>\r\n"
                           "Call-ID: handover@test\r\n"
                           "CSeq: 1 INVITE\r\n"
                           "Contact: <sip:caller@127.0.0.1:" + std::to_string(port) + ">\r\n"
                           "Content-Length: 0\r\n\r\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_);
  ASSERT_GT(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  // Limits each wait to five seconds. If no reply comes, recv returns -1, the loop ends with
  // final_code still 0 and the check on the code fails instead of the test hanging.
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  int final_code = 0;
  char buffer[4096];
  while (final_code == 0) {
    // A status line begins "SIP/2.0 404 ", so the code starts at offset 8 and the four bytes read
    // from there need at least 12 received. Provisional answers below 200, such as 100, are passed
    // over until a final one comes.
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer) - 1, 0);
    if (got < 12) break;
    const int code = std::atoi(std::string(buffer + 8, 4).c_str());
    if (code >= 200) final_code = code;
  }
  ::close(fd);
  EXPECT_EQ(ours->asked.load(), 1);
  EXPECT_EQ(ours->asked_call_id, "handover@test");
  EXPECT_EQ(other->asked.load(), 0);
  EXPECT_EQ(final_code, 404) << "no leg took it";
  // Stopped only after the counters have been read, while the accounts are still in the service's
  // hands.
  server.stop_service();
}

}  // namespace
