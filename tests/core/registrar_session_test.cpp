// Registrar sessions: taking REGISTERs apart, contact expiry, the transport
// hold and the stored records, under the test clock.
#include "sip_registrar_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hal_net.h"
#include "hal_text.h"
#include "hal_timer.h"
#include "hal_xml.h"
#include "live_counters.h"
#include "hal_trace.h"
#include "sip_message.h"
#include "stack_logs.h"

namespace {

in_addr Address(const char* dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address;
}

std::string Dotted(in_addr address) { return net_t::address_string(address); }

// The account as the session sees it: counts what the session asks of it.
class FakeAccount : public sip_registrar_session_owner_t {
 public:
  const char* get_session_user() const override { return "alice"; }
  const char* get_session_nonce(const char* call_id) const override {
    auto found = nonces.find(call_id);
    return found != nonces.end() ? found->second.c_str() : nullptr;
  }
  void send_ok(sip_registrar_session_t&, const SIPMessage&) override { ++oks; }
  void capture_session_transport(const SIPMessage&) override { ++captures; }
  void capture_session_transport_by_address(in_addr, uint16_t, in_addr remote_address, uint16_t remote_port,
                                            sip_transport_type_t type) override {
    ++captures_by_address;
    captured_remote = Dotted(remote_address) + ":" + std::to_string(remote_port);
    captured_type = type;
  }
  void release_session_transport_by_address(in_addr, uint16_t, in_addr remote_address, uint16_t remote_port,
                                            sip_transport_type_t) override {
    ++releases;
    released_remote = Dotted(remote_address) + ":" + std::to_string(remote_port);
  }

  std::map<std::string, std::string> nonces;
  int oks = 0;
  int captures = 0;
  int captures_by_address = 0;
  int releases = 0;
  std::string captured_remote;
  std::string released_remote;
  sip_transport_type_t captured_type = SIP_TRANSPORT_UDP;
};

struct Register {
  std::string call_id = "reg-1@10.0.0.7";
  int cseq = 1;
  std::string via = "SIP/2.0/UDP 10.0.0.7:5062;branch=z9hG4bK1";
  std::vector<std::string> contacts = {"<sip:alice@10.0.0.7:5062>"};
  std::string expires;  // Expires header value, none when empty
  const char* remote = "10.0.0.7";
  uint16_t remote_port = 5062;
  sip_transport_type_t transport = SIP_TRANSPORT_UDP;
  bool with_cseq = true;
  bool with_via = true;
};

SIPMessage Build(const Register& r) {
  std::string text = "REGISTER sip:example.com SIP/2.0\r\n";
  if (r.with_via) text += "Via: " + r.via + "\r\n";
  text += "Max-Forwards: 70\r\n";
  text += "From: <sip:alice@example.com>;tag=1\r\n";
  text += "To: <sip:alice@example.com>\r\n";
  if (!r.call_id.empty()) text += "Call-ID: " + r.call_id + "\r\n";
  if (r.with_cseq) text += "CSeq: " + std::to_string(r.cseq) + " REGISTER\r\n";
  for (const std::string& contact : r.contacts) text += "Contact: " + contact + "\r\n";
  if (!r.expires.empty()) text += "Expires: " + r.expires + "\r\n";
  text += "Content-Length: 0\r\n\r\n";
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size()))) << text;
  SIPMessage message(packet);
  message.SetRemoteAddress(Address(r.remote), r.remote_port, r.transport);
  message.SetLocalAddress(Address("192.0.2.1"), 5060);
  return message;
}

class RegistrarSessionTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal::test_clock::enable();
  }
  void TearDown() override {
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }

  static void AdvanceSeconds(uint32_t seconds) { ASSERT_TRUE(hal::test_clock::advance(seconds * 1000u)); }

  static std::string Record(const sip_registrar_session_t& session) {
    xml_writer_t writer;
    writer.node("reg");
    session.write(writer);
    writer.end_all();
    return hal_utf16_to_utf8(writer.get_utf16le_text());
  }

  // Reads the first "sess" element of the document into session.
  static bool ReadRecord(const std::string& document, sip_registrar_session_t& session, int64_t now) {
    xml_reader_t reader(document);
    while (reader.read())
      if (reader.is_start_element("sess")) return session.read(reader, now);
    ADD_FAILURE() << "no sess element in " << document;
    return false;
  }

  FakeAccount account_;
};

struct ContactCase {
  const char* name;
  std::vector<std::string> contacts;
  std::string expires_header;
  int count;
  const char* address;
  uint16_t port;
  uint32_t expires;
  sip_transport_type_t transport;
};

TEST_F(RegistrarSessionTest, TakesTheFirstSipContact) {
  const ContactCase cases[] = {
      {"port and expires parameter", {"<sip:alice@10.0.0.7:5062>;expires=600"}, "", 1, "10.0.0.7", 5062, 600,
       SIP_TRANSPORT_UDP},
      {"no port, no expiry at all", {"<sip:alice@10.0.0.7>"}, "", 1, "10.0.0.7", 5060, 3600, SIP_TRANSPORT_UDP},
      {"Expires header only", {"<sip:alice@10.0.0.7:5062>"}, "120", 1, "10.0.0.7", 5062, 120, SIP_TRANSPORT_UDP},
      {"parameter over header", {"<sip:alice@10.0.0.7:5062>;expires=30"}, "120", 1, "10.0.0.7", 5062, 30,
       SIP_TRANSPORT_UDP},
      {"expires=70000 clamped", {"<sip:alice@10.0.0.7>;expires=70000"}, "", 1, "10.0.0.7", 5060, 65535,
       SIP_TRANSPORT_UDP},
      {"expires=65536 clamped, not zero", {"<sip:alice@10.0.0.7>;expires=65536"}, "", 1, "10.0.0.7", 5060, 65535,
       SIP_TRANSPORT_UDP},
      {"huge expires clamped", {"<sip:alice@10.0.0.7>;expires=99999999999999999999"}, "", 1, "10.0.0.7", 5060,
       65535, SIP_TRANSPORT_UDP},
      {"expires=0 adds nothing", {"<sip:alice@10.0.0.7>;expires=0"}, "", 0, nullptr, 0, 0, SIP_TRANSPORT_UDP},
      {"Expires: 0 adds nothing", {"<sip:alice@10.0.0.7>"}, "0", 0, nullptr, 0, 0, SIP_TRANSPORT_UDP},
      {"tel first, sip on the next line", {"<tel:+15551234>", "<sip:alice@10.0.0.8:5070>"}, "", 1, "10.0.0.8", 5070,
       3600, SIP_TRANSPORT_UDP},
      {"tel and sip in one line", {"<tel:+15551234>, <sip:alice@10.0.0.8:5070>"}, "", 1, "10.0.0.8", 5070, 3600,
       SIP_TRANSPORT_UDP},
      {"only the first sip entry", {"<sip:alice@10.0.0.7:5062>", "<sip:alice@10.0.0.9:5099>"}, "", 1, "10.0.0.7",
       5062, 3600, SIP_TRANSPORT_UDP},
      {"transport parameter", {"<sip:alice@10.0.0.7:5062;transport=tcp>"}, "", 1, "10.0.0.7", 5062, 3600,
       SIP_TRANSPORT_TCP},
      // A name is never looked up: it counts as unresolved and the source
      // stands in for it.
      {"host name unresolved", {"<sip:alice@localhost:5062>"}, "", 1, "10.0.0.7", 5062, 3600, SIP_TRANSPORT_UDP},
      {"only a tel contact", {"<tel:+15551234>"}, "", 0, nullptr, 0, 0, SIP_TRANSPORT_UDP},
  };
  for (const ContactCase& c : cases) {
    SCOPED_TRACE(c.name);
    sip_registrar_session_t session(&account_);
    Register r;
    r.contacts = c.contacts;
    r.expires = c.expires_header;
    const int oks = account_.oks;
    ASSERT_TRUE(session.update(Build(r), false));
    EXPECT_EQ(account_.oks, oks + 1);
    ASSERT_EQ(session.get_contact_count(), c.count);
    if (c.count == 0) continue;
    const sip_registrar_contact_t& contact = session.get_contact(0);
    EXPECT_EQ(Dotted(contact.address), c.address);
    EXPECT_EQ(contact.port, c.port);
    EXPECT_EQ(contact.expires, c.expires);
    EXPECT_EQ(contact.transport_type, c.transport);
  }
}

TEST_F(RegistrarSessionTest, StoresTheRequestAndItsVia) {
  sip_registrar_session_t session(&account_);
  Register r;
  r.cseq = 7;
  r.via = "SIP/2.0/TCP 10.0.0.7:5062;branch=z9hG4bK1";
  r.contacts = {"\"Alice \\\"A\\\"\" <sip:alice@10.0.0.7:5062>"};
  r.transport = SIP_TRANSPORT_TCP;
  ASSERT_TRUE(session.update(Build(r), true));
  EXPECT_STREQ(session.get_call_id(), "reg-1@10.0.0.7");
  EXPECT_EQ(session.get_cseq(), 7u);
  EXPECT_EQ(session.get_via_transport_type(), SIP_TRANSPORT_TCP);
  EXPECT_EQ(Dotted(session.get_via_address()), "10.0.0.7");
  EXPECT_EQ(session.get_via_port(), 5062);
  EXPECT_EQ(session.get_transport_type(), SIP_TRANSPORT_TCP);
  EXPECT_EQ(Dotted(session.get_interface_address()), "192.0.2.1");
  EXPECT_EQ(session.get_interface_port(), 5060);
  EXPECT_TRUE(session.is_over_nat());
  EXPECT_EQ(session.get_expires(), -1);
  EXPECT_EQ(session.get_start_time(), hal_time_seconds());
  EXPECT_TRUE(session.is_transport_held());
  EXPECT_EQ(account_.captures, 1);
  ASSERT_EQ(session.get_contact_count(), 1);
  ASSERT_NE(session.get_contact(0).display_name, nullptr);
  EXPECT_EQ(std::string(session.get_contact(0).display_name).find('"'), std::string::npos);
}

TEST_F(RegistrarSessionTest, ViaHostNameIsNotResolved) {
  sip_registrar_session_t session(&account_);
  Register r;
  r.via = "SIP/2.0/UDP localhost:5062;branch=z9hG4bK1";
  ASSERT_TRUE(session.update(Build(r), false));
  EXPECT_EQ(session.get_via_address().s_addr, INADDR_NONE);
}

TEST_F(RegistrarSessionTest, PhoneBehindNatGetsItsSourceAddress) {
  sip_registrar_session_t session(&account_);
  Register r;
  r.via = "SIP/2.0/UDP 192.168.1.10:5062;branch=z9hG4bK1";
  r.contacts = {"<sip:alice@192.168.1.10:5062>"};
  r.remote = "203.0.113.5";
  r.remote_port = 40000;
  r.transport = SIP_TRANSPORT_TCP;
  ASSERT_TRUE(session.update(Build(r), false));
  ASSERT_EQ(session.get_contact_count(), 1);
  EXPECT_EQ(Dotted(session.get_contact(0).address), "203.0.113.5");
  EXPECT_EQ(session.get_contact(0).port, 40000);
  EXPECT_EQ(session.get_contact(0).transport_type, SIP_TRANSPORT_TCP);

  // A contact other than the Via keeps its own address.
  sip_registrar_session_t other(&account_);
  r.contacts = {"<sip:alice@192.168.1.10:5070>"};
  ASSERT_TRUE(other.update(Build(r), false));
  EXPECT_EQ(Dotted(other.get_contact(0).address), "192.168.1.10");
  EXPECT_EQ(other.get_contact(0).port, 5070);
}

// A WebSocket client is reached on its connection whatever its Contact says:
// a numeric host, a made-up .invalid name, with or without a port.
TEST_F(RegistrarSessionTest, WebSocketClientGetsItsConnection) {
  struct Case {
    const char* name;
    const char* contact;
    const char* via;
    sip_transport_type_t transport;
  };
  const Case cases[] = {
      {"numeric host, no port", "<sip:103@127.0.0.1;transport=ws>", "SIP/2.0/WS 127.0.0.1;branch=z9hG4bK1",
       SIP_TRANSPORT_WS},
      {"numeric host and port", "<sip:103@10.0.0.7:5062;transport=ws>", "SIP/2.0/WS 10.0.0.7:5062;branch=z9hG4bK1",
       SIP_TRANSPORT_WS},
      {"made-up host", "<sip:103@df7jal23ls0d.invalid;transport=ws>",
       "SIP/2.0/WS df7jal23ls0d.invalid;branch=z9hG4bK1", SIP_TRANSPORT_WS},
      {"secure, no transport parameter", "<sip:103@10.0.0.9:5070>", "SIP/2.0/WSS 10.0.0.9;branch=z9hG4bK1",
       SIP_TRANSPORT_WSS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sip_registrar_session_t session(&account_);
    Register r;
    r.contacts = {c.contact};
    r.via = c.via;
    r.remote = "10.0.0.7";
    r.remote_port = 41234;
    r.transport = c.transport;
    ASSERT_TRUE(session.update(Build(r), false));
    ASSERT_EQ(session.get_contact_count(), 1);
    EXPECT_EQ(Dotted(session.get_contact(0).address), "10.0.0.7");
    EXPECT_EQ(session.get_contact(0).port, 41234);
    EXPECT_EQ(session.get_contact(0).transport_type, c.transport);
  }
}

TEST_F(RegistrarSessionTest, RefusesRequestsMissingHeadersWithoutTouchingState) {
  struct Case {
    const char* name;
    Register request;
  };
  Register no_call_id;
  no_call_id.call_id = "";
  Register no_cseq;
  no_cseq.with_cseq = false;
  Register no_via;
  no_via.with_via = false;
  Register long_call_id;
  long_call_id.call_id = std::string(SIP_REGISTRAR_MAX_CALL_ID + 1, 'c');
  const Case cases[] = {{"no Call-ID", no_call_id}, {"no CSeq", no_cseq}, {"no Via", no_via},
                        {"Call-ID too long", long_call_id}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sip_registrar_session_t session(&account_);
    Register first;
    first.transport = SIP_TRANSPORT_TCP;
    first.call_id = c.request.call_id.empty() ? first.call_id : c.request.call_id;
    if (c.request.call_id.size() > SIP_REGISTRAR_MAX_CALL_ID) first.call_id = "reg-1@10.0.0.7";
    ASSERT_TRUE(session.update(Build(first), false));
    const int oks = account_.oks;
    const int releases = account_.releases;
    Register second = c.request;
    second.cseq = 2;
    second.contacts = {"<sip:alice@10.0.0.9:5099>"};
    second.remote = "10.0.0.9";
    EXPECT_FALSE(session.update(Build(second), false));
    EXPECT_EQ(account_.oks, oks);
    EXPECT_EQ(account_.releases, releases);
    EXPECT_TRUE(session.is_transport_held());
    EXPECT_EQ(session.get_cseq(), 1u);
    EXPECT_EQ(Dotted(session.get_contact(0).address), "10.0.0.7");
  }
}

TEST_F(RegistrarSessionTest, OldCSeqLeavesEverythingAlone) {
  sip_registrar_session_t session(&account_);
  Register first;
  first.cseq = 5;
  first.transport = SIP_TRANSPORT_TCP;
  first.contacts = {"<sip:alice@10.0.0.7:5062>;expires=600"};
  ASSERT_TRUE(session.update(Build(first), false));
  const int64_t start = session.get_start_time();
  AdvanceSeconds(20);

  Register old = first;
  old.cseq = 4;
  old.contacts = {"<sip:alice@10.0.0.9:5099>;expires=60"};
  old.expires = "60";
  EXPECT_TRUE(session.update(Build(old), true));
  EXPECT_EQ(account_.oks, 1) << "an old CSeq gets no answer";
  EXPECT_EQ(account_.releases, 0) << "the hold of the live binding must stay";
  EXPECT_TRUE(session.is_transport_held());
  EXPECT_FALSE(session.is_over_nat());
  EXPECT_EQ(session.get_cseq(), 5u);
  EXPECT_EQ(session.get_start_time(), start);
  EXPECT_EQ(session.get_expires(), -1);
  ASSERT_EQ(session.get_contact_count(), 1);
  EXPECT_EQ(session.get_contact(0).expires, 600u);

  // An equal CSeq is taken like a higher one.
  Register again = first;
  again.contacts = {"<sip:alice@10.0.0.7:5062>;expires=300"};
  EXPECT_TRUE(session.update(Build(again), false));
  EXPECT_EQ(account_.oks, 2);
  EXPECT_EQ(session.get_contact(0).expires, 300u);
  EXPECT_EQ(session.get_start_time(), start + 20);
}

TEST_F(RegistrarSessionTest, RefreshFromANewSourceMovesTheHold) {
  sip_registrar_session_t session(&account_);
  Register first;
  first.transport = SIP_TRANSPORT_TCP;
  ASSERT_TRUE(session.update(Build(first), false));
  EXPECT_TRUE(session.matches_connection(SIP_TRANSPORT_TCP, {}, 0, Address("10.0.0.7"), 5062));
  EXPECT_FALSE(session.matches_connection(SIP_TRANSPORT_UDP, {}, 0, Address("10.0.0.7"), 5062));
  EXPECT_FALSE(session.matches_connection(SIP_TRANSPORT_TCP, {}, 0, Address("10.0.0.7"), 5063));

  Register refresh = first;
  refresh.cseq = 2;
  refresh.call_id = "another@10.0.0.7";  // the first Call-ID stays the session's
  refresh.remote = "10.0.0.8";
  refresh.remote_port = 5070;
  refresh.contacts = {"<sip:alice@10.0.0.8:5070;transport=tcp>"};
  ASSERT_TRUE(session.update(Build(refresh), false));
  EXPECT_EQ(account_.releases, 1);
  EXPECT_EQ(account_.released_remote, "10.0.0.7:5062");
  EXPECT_EQ(account_.captures, 2);
  EXPECT_STREQ(session.get_call_id(), "reg-1@10.0.0.7");
  EXPECT_TRUE(session.matches_connection(SIP_TRANSPORT_TCP, {}, 0, Address("10.0.0.8"), 5070));
  ASSERT_EQ(session.get_contact_count(), 1);
  EXPECT_EQ(Dotted(session.get_contact(0).address), "10.0.0.8");
}

TEST_F(RegistrarSessionTest, ContactExpiresAfterItsGrace) {
  sip_registrar_session_t session(&account_);
  Register r;
  r.contacts = {"<sip:alice@10.0.0.7:5062>;expires=600"};
  ASSERT_TRUE(session.update(Build(r), false));
  AdvanceSeconds(599);
  EXPECT_TRUE(session.check_expired(hal_time_seconds()));
  AdvanceSeconds(10);  // e + 9
  EXPECT_TRUE(session.check_expired(hal_time_seconds()));
  EXPECT_EQ(session.get_contact_count(), 1);
  AdvanceSeconds(1);  // e + 10
  EXPECT_FALSE(session.check_expired(hal_time_seconds()));
  EXPECT_EQ(session.get_contact_count(), 0);
}

TEST_F(RegistrarSessionTest, EndedContactsAndClockBeforeStart) {
  sip_registrar_session_t session(&account_);
  Register r;
  ASSERT_TRUE(session.update(Build(r), false));
  EXPECT_TRUE(session.check_expired(session.get_start_time() - 100));
  session.mark_ended();
  EXPECT_EQ(session.get_expires(), 0);
  EXPECT_FALSE(session.check_expired(hal_time_seconds()));
}

TEST_F(RegistrarSessionTest, ContactsAndContactText) {
  sip_registrar_session_t session(&account_);
  char16_t text[300];
  EXPECT_EQ(session.contacts_text(text, 300), 0u);
  EXPECT_EQ(text[0], 0);

  Register r;
  r.contacts = {"<sip:alice@10.0.0.7:5062>;expires=600"};
  ASSERT_TRUE(session.update(Build(r), true));
  const size_t length = session.contacts_text(text, 300);
  EXPECT_EQ(hal_utf16_to_utf8(text), "reg-1@10.0.0.7\r\nsip:alice@10.0.0.7:5062");
  EXPECT_EQ(length, std::u16string(text).size());
  EXPECT_EQ(session.contacts_text(text, 5), 4u);
  EXPECT_EQ(hal_utf16_to_utf8(text), "reg-");

  array_t<sip_registrar_contact_info_t> out;
  EXPECT_EQ(session.get_contacts(out), 1);
  ASSERT_EQ(out.count, 1);
  EXPECT_EQ(out[0].port, 5062);
  EXPECT_EQ(out[0].expires, 600u);
  EXPECT_EQ(out[0].over_nat, 1);

  sip_registrar_contact_info_t info{};
  info.transport_type = SIP_TRANSPORT_UDP;
  info.address = Address("10.0.0.7");
  info.port = 5062;
  EXPECT_TRUE(session.has_contact(info));
  EXPECT_EQ(info.over_nat, 1);
  info.transport_type = SIP_TRANSPORT_TCP;
  EXPECT_FALSE(session.has_contact(info));

  // Port 5060 is left out; a stream contact shows the source instead.
  sip_registrar_session_t stream(&account_);
  Register s;
  s.contacts = {"<sip:alice@10.0.0.9;transport=tcp>"};
  s.remote_port = 40001;
  s.transport = SIP_TRANSPORT_TCP;
  ASSERT_TRUE(stream.update(Build(s), false));
  stream.contacts_text(text, 300);
  EXPECT_EQ(hal_utf16_to_utf8(text), "reg-1@10.0.0.7\r\nsip:alice@10.0.0.7:40001");
  sip_registrar_session_t plain(&account_);
  Register p;
  p.contacts = {"<sip:alice@10.0.0.9>"};
  ASSERT_TRUE(plain.update(Build(p), false));
  plain.contacts_text(text, 300);
  EXPECT_EQ(hal_utf16_to_utf8(text), "reg-1@10.0.0.7\r\nsip:alice@10.0.0.9");
}

TEST_F(RegistrarSessionTest, RecordHasTheStoredForm) {
  account_.nonces["reg-1@10.0.0.7"] = "0123456789abcdef0123456789abcdef";
  sip_registrar_session_t session(&account_);
  Register r;
  r.cseq = 12;
  r.contacts = {"\"Alice\" <sip:alice@10.0.0.7:5062>;expires=600"};
  ASSERT_TRUE(session.update(Build(r), true));
  const std::string start = std::to_string(session.get_start_time());
  EXPECT_EQ(Record(session),
            "<reg><sess cid=\"reg-1@10.0.0.7\" acc=\"alice\" recv=\"10.0.0.7:5062\" iface=\"192.0.2.1:5060\" "
            "via=\"10.0.0.7:5062\" onat=\"true\" cseq=\"12\" nonce=\"0123456789abcdef0123456789abcdef\" "
            "starttime=\"" +
                start + "\"><cont addr=\"10.0.0.7:5062\" type=\"UDP\" expires=\"600\" dn=\"Alice\"/></sess></reg>");

  session.mark_ended();
  account_.nonces.clear();
  EXPECT_EQ(Record(session),
            "<reg><sess cid=\"reg-1@10.0.0.7\" acc=\"alice\" recv=\"10.0.0.7:5062\" iface=\"192.0.2.1:5060\" "
            "via=\"10.0.0.7:5062\" onat=\"true\" cseq=\"12\" starttime=\"" +
                start + "\"><cont addr=\"10.0.0.7:5062\" type=\"UDP\" expires=\"0\" dn=\"Alice\"/></sess></reg>");
}

TEST_F(RegistrarSessionTest, RecordReadsBackWithinTheGrace) {
  sip_registrar_session_t written(&account_);
  Register r;
  r.cseq = 9;
  r.transport = SIP_TRANSPORT_TCP;
  r.contacts = {"\"Bob\" <sip:alice@10.0.0.7:5062;transport=tcp>;expires=600",
                "<sip:alice@10.0.0.8>;expires=100"};
  ASSERT_TRUE(written.update(Build(r), true));
  const std::string record = Record(written);
  const int64_t end = written.get_start_time() + 600;

  struct Case {
    int64_t offset;  // now - (start + largest expiry)
    bool read;
  };
  const Case cases[] = {{-600, true}, {0, true}, {9, true}, {10, false}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    sip_registrar_session_t session(&account_);
    const int captures = account_.captures_by_address;
    EXPECT_EQ(ReadRecord(record, session, end + c.offset), c.read);
    EXPECT_EQ(account_.captures_by_address, captures + (c.read ? 1 : 0));
    EXPECT_EQ(session.is_transport_held(), c.read);
    if (!c.read) continue;
    EXPECT_STREQ(session.get_call_id(), "reg-1@10.0.0.7");
    EXPECT_EQ(session.get_cseq(), 9u);
    EXPECT_EQ(session.get_start_time(), written.get_start_time());
    EXPECT_EQ(Dotted(session.get_remote_address()), "10.0.0.7");
    EXPECT_EQ(session.get_remote_port(), 5062);
    EXPECT_EQ(Dotted(session.get_interface_address()), "192.0.2.1");
    EXPECT_EQ(session.get_interface_port(), 5060);
    EXPECT_EQ(Dotted(session.get_via_address()), "10.0.0.7");
    EXPECT_EQ(session.get_via_port(), 5062);
    EXPECT_TRUE(session.is_over_nat());
    EXPECT_EQ(account_.captured_remote, "10.0.0.7:5062");
    ASSERT_EQ(session.get_contact_count(), 1);
    const sip_registrar_contact_t& contact = session.get_contact(0);
    EXPECT_EQ(Dotted(contact.address), "10.0.0.7");
    EXPECT_EQ(contact.port, 5062);
    EXPECT_EQ(contact.transport_type, SIP_TRANSPORT_TCP);
    EXPECT_EQ(contact.expires, 600u);
    EXPECT_STREQ(contact.display_name, "Bob");
    EXPECT_EQ(Record(session), record);
  }
}

TEST_F(RegistrarSessionTest, RecordAttributes) {
  const int64_t now = hal_time_seconds();
  const std::string start = std::to_string(now);
  const std::string cont = "<cont addr=\"10.0.0.7:5062\" type=\"tcp\" expires=\"600\"/>";
  struct Case {
    const char* name;
    std::string attributes;
    std::string children;
    bool read;
    bool over_nat;
  };
  const std::string base = "cid=\"c1\" acc=\"alice\" recv=\"10.0.0.7:5062\" iface=\"192.0.2.1:5060\" "
                           "via=\"10.0.0.7:5062\" cseq=\"3\" starttime=\"" + start + "\"";
  const Case cases[] = {
      {"onat TRUE", base + " onat=\"TRUE\"", cont, true, true},
      {"no onat", base, cont, true, false},
      {"onat other", base + " onat=\"yes\"", cont, true, false},
      {"no iface", "cid=\"c1\" recv=\"10.0.0.7:5062\" via=\"10.0.0.7:5062\" cseq=\"3\" starttime=\"" + start + "\"",
       cont, false, false},
      {"empty recv", "cid=\"c1\" recv=\"\" iface=\"1.2.3.4:5\" via=\"10.0.0.7:5062\" cseq=\"3\" starttime=\"" + start +
       "\"", cont, false, false},
      {"no cseq", "cid=\"c1\" recv=\"10.0.0.7:5062\" iface=\"1.2.3.4:5\" via=\"1.2.3.4:5\" starttime=\"" + start + "\"",
       cont, false, false},
      {"no contact", base, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string document = "<reg><sess " + c.attributes + ">" + c.children + "</sess></reg>";
    sip_registrar_session_t session(&account_);
    EXPECT_EQ(ReadRecord(document, session, now), c.read);
    if (!c.read) continue;
    EXPECT_EQ(session.is_over_nat(), c.over_nat);
    EXPECT_EQ(session.get_contact(0).transport_type, SIP_TRANSPORT_TCP);
  }

  // A "cont" whose address does not parse keeps what the parser leaves.
  sip_registrar_session_t session(&account_);
  ASSERT_TRUE(ReadRecord("<reg><sess " + base + "><cont addr=\"phone.example.com:5062\" expires=\"60\"/>"
                         "<cont addr=\"10.0.0.7:5062\" type=\"bogus\" expires=\"600\"/></sess></reg>",
                         session, now));
  ASSERT_EQ(session.get_contact_count(), 2);
  EXPECT_EQ(session.get_contact(0).address.s_addr, INADDR_NONE);
  EXPECT_EQ(session.get_contact(0).port, 0);
  EXPECT_EQ(session.get_contact(1).transport_type, SIP_TRANSPORT_UDP);
}

TEST_F(RegistrarSessionTest, HostileCallIdAndDisplayNameStayInsideTheRecord) {
  const std::string hostile_id = "\"/><sess acc=\"mallory\" cid=\"x'&amp;<&>" + std::string(200, 'x') + "@h";
  ASSERT_LE(hostile_id.size(), SIP_REGISTRAR_MAX_CALL_ID);
  sip_registrar_session_t session(&account_);
  Register r;
  r.call_id = hostile_id;
  r.contacts = {"\"</cont><x a='&' " + std::string(300, 'n') + "\" <sip:alice@10.0.0.7:5062>"};
  ASSERT_TRUE(session.update(Build(r), false));
  ASSERT_STREQ(session.get_call_id(), hostile_id.c_str());
  ASSERT_NE(session.get_contact(0).display_name, nullptr);
  const std::string display_name = session.get_contact(0).display_name;
  EXPECT_LE(display_name.size(), SIP_REGISTRAR_MAX_DISPLAY_NAME);

  const std::string record = Record(session);
  xml_reader_t reader(record);
  int sessions = 0;
  int contacts = 0;
  while (reader.read()) {
    if (reader.is_start_element("sess")) ++sessions;
    if (reader.is_start_element("cont")) ++contacts;
  }
  EXPECT_FALSE(reader.has_error()) << reader.get_error();
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(contacts, 1);

  sip_registrar_session_t back(&account_);
  ASSERT_TRUE(ReadRecord(record, back, hal_time_seconds()));
  EXPECT_STREQ(back.get_call_id(), hostile_id.c_str());
  EXPECT_EQ(back.get_contact(0).display_name, display_name);
}

TEST_F(RegistrarSessionTest, ReleaseNeedsBothEnds) {
  {
    sip_registrar_session_t session(&account_);
    Register r;
    r.remote_port = 0;
    ASSERT_TRUE(session.update(Build(r), false));
    session.release_transport();
    EXPECT_TRUE(session.is_transport_held()) << "an empty transport is not released";
    EXPECT_EQ(account_.releases, 0);
  }
  {
    sip_registrar_session_t session(&account_);
    ASSERT_TRUE(session.update(Build(Register()), false));
  }
  EXPECT_EQ(account_.releases, 1) << "the destructor lets the hold go";
}

TEST_F(RegistrarSessionTest, LogsNameTheMissingAttributeAndTheOldCSeq) {
  char folder[] = "/tmp/registrar-session-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const uint32_t saved_flags = hal_get_trace_flags();
  hal_set_trace_flags(HAL_TRACE_GENERAL);
  ASSERT_TRUE(sip_core_log().create(folder, SIP_CORE_LOG_NAME));
  {
    sip_registrar_session_t session(&account_);
    EXPECT_FALSE(ReadRecord("<reg><sess cid=\"c1\" acc=\"alice\" recv=\"10.0.0.7:5062\" via=\"10.0.0.7:5062\" "
                            "cseq=\"3\" starttime=\"1\"><cont addr=\"10.0.0.7:5062\" expires=\"60\"/></sess></reg>",
                            session, hal_time_seconds()));
    sip_registrar_session_t registered(&account_);
    Register r;
    r.cseq = 5;
    ASSERT_TRUE(registered.update(Build(r), false));
    r.cseq = 3;
    ASSERT_TRUE(registered.update(Build(r), false));
  }
  const std::string path = sip_core_log().path();
  sip_core_log().close();
  hal_set_trace_flags(saved_flags);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(folder);
  EXPECT_NE(text.str().find("read : record has no 'iface' attribute"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("reg-1@10.0.0.7 : packet with CSeq:3 olfder than current CSeq:5"), std::string::npos)
      << text.str();
}

}  // namespace
