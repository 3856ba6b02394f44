// An inner account (a phone of the local gate) as the built-in registrar
// reports it: a phone's digest registration reaches the host as the
// stream's detection with the phone's contact and address, its
// un-registration as the loss with 200 "OK"; each reason of an
// un-registration gives the host its status.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/sip_account.h"
#include "core/transport_fixture.h"
#include "hal_digest.h"
#include "hal_text.h"
#include "ipconfig_fixture.h"
#include "sip_registrar_account.h"
#include "trunks/sip_trunk.h"

namespace {

std::string nonce_of(const std::string& response) {
  std::smatch match;
  static const std::regex nonce("nonce=\"([^\"]+)\"");
  return std::regex_search(response, match, nonce) ? match[1].str() : std::string();
}

std::string realm_of(const std::string& response) {
  std::smatch match;
  static const std::regex realm("realm=\"([^\"]+)\"");
  return std::regex_search(response, match, realm) ? match[1].str() : std::string();
}

class AccountRegistrarEventsTest : public IpConfigTest {
 protected:
  sip_account_t& Start(const std::string& document = three_gates()) {
    sip_server_t& server = Initialised();
    EXPECT_EQ(server.start_service(), HAL_OK);
    FullRead(server, document);
    account_ = server.find_gate(guid_of(LOCAL_GUID))->get_account(guid_of(PHONE_101), nullptr);
    EXPECT_NE(account_, nullptr);
    return *account_;
  }

  // A REGISTER of 101 from the phone socket; the status of its answer, the
  // credentials answering the last challenge when there was one.
  int Register(int expires, const std::string& host = "127.0.0.1") {
    const std::string uri = "sip:" + host + ":" + std::to_string(port_);
    std::string authorization;
    for (int round = 0; round < 2; ++round) {
      const std::string n = std::to_string(++sent_);
      std::string text = "REGISTER " + uri + " SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone_.port) + ";branch=z9hG4bK-ev-" + n +
                         "\r\n"
                         "Max-Forwards: 70\r\n"
                         "From: <sip:101@127.0.0.1>;tag=ev-1\r\n"
                         "To: <sip:101@127.0.0.1>\r\n"
                         "Call-ID: events-101@test\r\n"
                         "CSeq: " + n + " REGISTER\r\n"
                         "Contact: <sip:101@127.0.0.1:" + std::to_string(phone_.port) + ">\r\n"
                         "Expires: " + std::to_string(expires) + "\r\n" + authorization +
                         "Content-Length: 0\r\n\r\n";
      EXPECT_GT(phone_.send_to(text, port_), 0);
      const std::string answer = phone_.receive(3000);
      if (answer.size() < 12) return 0;
      const int code = std::atoi(answer.substr(8, 3).c_str());
      if (code != 401) return code;
      const std::string nonce = nonce_of(answer);
      const std::string realm = realm_of(answer);
      HASHHEX ha1;
      HASHHEX ha2;
      HASHHEX response;
      DigestCalcHA1("MD5", "101", realm.c_str(), "secret-101", ha1);
      DigestCalcHA2("REGISTER", uri.c_str(), ha2);
      DigestCalcResponse_Qop(ha1, nonce.c_str(), "00000001", "0a4f113b", "auth", ha2, response);
      authorization = "Authorization: Digest username=\"101\", realm=\"" + realm + "\", nonce=\"" + nonce +
                      "\", uri=\"" + uri + "\", response=\"" + response +
                      "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"0a4f113b\"\r\n";
    }
    return 401;
  }

  std::vector<std::string> Lines(const std::string& begin) {
    std::vector<std::string> out;
    for (const std::string& line : events())
      if (line.rfind(begin, 0) == 0) out.push_back(line);
    return out;
  }
  bool WaitFor(const std::string& begin, size_t n) {
    for (int i = 0; i < 300; ++i) {
      g_async_caller.drain();
      if (Lines(begin).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void ClearEvents() {
    std::lock_guard<std::mutex> guard(events_lock_);
    events_.clear();
  }

  transport_test::peer_t phone_{NET_SOCKET_UDP};
  sip_account_t* account_ = nullptr;
};

TEST_F(AccountRegistrarEventsTest, PhoneRegistrationIsTheStreamsDetectionAndItsEndTheLoss) {
  sip_account_t& account = Start();
  ASSERT_EQ(Register(60), 200);
  const std::string detected = "stream-detected stream=" + std::string(PHONE_101);
  ASSERT_TRUE(WaitFor(detected, 1));
  const std::string line = Lines(detected)[0];
  // The registrar's contact text: the Call-ID, a line end (a blank in the
  // line) and the contact.
  EXPECT_NE(line.find(" contact=events-101@test  sip:101@127.0.0.1:" + std::to_string(phone_.port)),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" registrations=1"), std::string::npos) << line;
  EXPECT_TRUE(account.is_registered());
  const sip_profile_t profile = account.get_profile();
  EXPECT_EQ(std::string(profile.host), "127.0.0.1:" + std::to_string(phone_.port)) << "the phone's own address";
  EXPECT_EQ(profile.port, phone_.port);

  ASSERT_EQ(Register(0), 200);
  ASSERT_TRUE(WaitFor("stream-lost stream=" + std::string(PHONE_101) + " code=200 reason=OK ", 1));
  EXPECT_NE(Lines("stream-lost")[0].find(" registrations=0"), std::string::npos) << Lines("stream-lost")[0];
  EXPECT_FALSE(account.is_registered());
}

// A phone behind NAT registers at the public address of our binding: the
// account is then reached over NAT and shows that address; registered at
// our own address it is not.
TEST_F(AccountRegistrarEventsTest, ARegistrationThroughThePublicAddressShowsItToThePhone) {
  sip_account_t& account = Start();
  server_->update_nat_binding(net_parse("127.0.0.1"), u"address:203.0.113.9 port:5090");
  ASSERT_EQ(Register(60), 200);
  ASSERT_TRUE(WaitFor("stream-detected", 1));
  EXPECT_FALSE(account.is_over_nat()) << "registered at our own address";
  EXPECT_EQ(account.get_profile().has_public_address, 0);

  ASSERT_EQ(Register(60, "203.0.113.9"), 200);
  for (int i = 0; i < 300 && !account.is_over_nat(); ++i) {
    g_async_caller.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(account.is_over_nat());
  const sip_profile_t profile = account.get_profile();
  EXPECT_EQ(profile.has_public_address, 1);
  EXPECT_EQ(profile.public_address, net_parse("203.0.113.9").s_addr);
  EXPECT_EQ(profile.public_port, 5090);
  EXPECT_EQ(std::string(profile.host), "127.0.0.1:" + std::to_string(phone_.port)) << "still the phone's address";
}

// A call from a phone of ours takes the NAT state of the registration it
// comes from: over NAT only from the address and port that registered
// through the public address.
TEST_F(AccountRegistrarEventsTest, ACallFromTheRegisteredAddressTakesItsNatState) {
  sip_account_t& account = Start();
  server_->update_nat_binding(net_parse("127.0.0.1"), u"address:203.0.113.9 port:5090");
  auto contact = [&](uint16_t port, int32_t transport) {
    sip_registrar_contact_info_t entry{};
    entry.transport_type = transport;
    entry.address = net_parse("127.0.0.1");
    entry.port = port;
    account.update_call_contact(entry);
    return static_cast<int>(entry.over_nat);
  };
  ASSERT_EQ(Register(60), 200);
  ASSERT_TRUE(WaitFor("stream-detected", 1));
  EXPECT_EQ(contact(phone_.port, SIP_TRANSPORT_UDP), 0) << "registered at our own address";

  ASSERT_EQ(Register(60, "203.0.113.9"), 200);
  for (int i = 0; i < 300 && !account.is_over_nat(); ++i) {
    g_async_caller.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(account.is_over_nat());
  struct row_t {
    uint16_t port;
    int32_t transport;
    int over_nat;
  };
  const std::vector<row_t> rows = {
      {phone_.port, SIP_TRANSPORT_UDP, 1},
      {static_cast<uint16_t>(phone_.port + 1), SIP_TRANSPORT_UDP, 0},
      {phone_.port, SIP_TRANSPORT_TCP, 0},
  };
  for (const row_t& row : rows)
    EXPECT_EQ(contact(row.port, row.transport), row.over_nat) << row.port << " " << row.transport;
}

// Whether every trunk of the account has the stream's signal, and none is
// left locked.
std::string TrunkStates(sip_account_t& account) {
  std::string states;
  for (int32_t i = 0; i < account.get_pool_size(); ++i) {
    sip_trunk_t* trunk = account.hold_trunk_at(i);
    if (trunk == nullptr) continue;
    states += trunk->has_synchro() ? 'S' : '-';
    states += trunk->is_locked() ? 'L' : '-';
    trunk->release_reference();
  }
  return states;
}

std::string Settled(sip_account_t& account) {
  g_async_caller.drain();
  return TrunkStates(account);
}

// The trunks' states once they are what is expected, or as they stand after
// three seconds: the account posts the trunks' refresh on the registrar's
// thread just after the host hears of the stream.
std::string SettledTo(sip_account_t& account, const std::string& expected) {
  std::string states = Settled(account);
  for (int i = 0; i < 300 && states != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    states = Settled(account);
  }
  return states;
}

// The trunks follow the stream: refreshed once it is detected, told of a
// lost contact unless the phone only replaced its registration.
TEST_F(AccountRegistrarEventsTest, ThePhonesTrunksFollowItsStream) {
  std::string document = three_gates();
  const std::string mark = "value=\"secret-101\"/>";
  document.insert(document.find(mark) + mark.size(), "<property key=\"trunkcount\" value=\"2\"/>");
  sip_account_t& account = Start(document);
  ASSERT_EQ(account.get_pool_size(), 2);
  EXPECT_EQ(Settled(account), "----");
  ASSERT_EQ(Register(60), 200);
  ASSERT_TRUE(WaitFor("stream-detected", 1));
  EXPECT_EQ(SettledTo(account, "S-S-"), "S-S-") << "refreshed on the gain";

  auto* registrar_account = new sip_registrar_account_t(nullptr, &account);
  const std::u16string contact = u"c@test\r\nsip:101@127.0.0.1:" + hal_utf8_to_utf16(std::to_string(phone_.port));
  account.sip_registrar_account_unregistered(*registrar_account, contact.c_str(), 0,
                                             SIP_REGISTRAR_UNREGISTER_REPLACED);
  ASSERT_TRUE(WaitFor("stream-lost", 1));
  EXPECT_EQ(SettledTo(account, "S-S-"), "S-S-") << "a replaced registration leaves the trunks alone";

  ClearEvents();
  ASSERT_EQ(Register(60), 200);
  ASSERT_TRUE(WaitFor("stream-detected", 1));
  // One registration left: the trunks are told of the contact, not of the
  // stream's end.
  account.sip_registrar_account_unregistered(*registrar_account, contact.c_str(), 1,
                                             SIP_REGISTRAR_UNREGISTER_EXPIRES);
  ASSERT_TRUE(WaitFor("stream-lost", 1));
  EXPECT_EQ(SettledTo(account, "S-S-"), "S-S-");
  account.sip_registrar_account_unregistered(*registrar_account, contact.c_str(), 0,
                                             SIP_REGISTRAR_UNREGISTER_EXPIRES);
  ASSERT_TRUE(WaitFor("stream-lost", 2));
  EXPECT_EQ(SettledTo(account, "----"), "----") << "the last registration gone";
  registrar_account->release();
}

// A peer's stream lost: each trunk is told and freed once "endpoint" is let
// go; it comes back with the next detection.
TEST_F(AccountRegistrarEventsTest, ALostPeersTrunksAreToldAndFreed) {
  Start();
  sip_account_t* pbx = server_->find_gate(guid_of(DIRECT_GUID))->get_account(guid_of(DIRECT_STREAM), nullptr);
  ASSERT_NE(pbx, nullptr);
  ASSERT_EQ(pbx->get_pool_size(), 4);
  EXPECT_EQ(Settled(*pbx), "S-S-S-S-") << "a peer is ready at once";
  sip_trunk_t* trunk = pbx->hold_trunk_at(1);
  ASSERT_NE(trunk, nullptr);
  ASSERT_TRUE(pbx->lock_trunk(trunk));
  EXPECT_EQ(TrunkStates(*pbx), "S-SLS-S-");
  pbx->sync_lost(503, u"Service Unavailable", nullptr, 0, 0);
  EXPECT_FALSE(pbx->is_registered());
  EXPECT_EQ(Settled(*pbx), "--------");
  pbx->begin_registration(true);
  EXPECT_TRUE(pbx->is_registered());
  EXPECT_EQ(Settled(*pbx), "S-S-S-S-");
  trunk->release_reference();
}

TEST_F(AccountRegistrarEventsTest, EachReasonGivesTheHostItsStatus) {
  sip_account_t& account = Start();
  struct row_t {
    int reason;
    int sessions;
    std::string status;
  };
  const std::vector<row_t> rows = {
      {SIP_REGISTRAR_UNREGISTER_REQUEST, 0, "code=200 reason=OK "},
      {SIP_REGISTRAR_UNREGISTER_RESET, 0, "code=200 reason=OK "},
      {SIP_REGISTRAR_UNREGISTER_DISABLED, 0, "code=503 reason=Service Unavaliable "},
      {SIP_REGISTRAR_UNREGISTER_FAILED, 0, "code=500 reason=Internal Server Error "},
      {SIP_REGISTRAR_UNREGISTER_EXPIRES, 0, "code=408 reason=Request Timeout "},
      // One registration left: the host hears of this one, the stream stays.
      {SIP_REGISTRAR_UNREGISTER_EXPIRES, 1, "code=408 reason=Request Timeout "},
  };
  auto* registrar_account = new sip_registrar_account_t(nullptr, &account);
  for (const row_t& row : rows) {
    ClearEvents();
    ASSERT_EQ(Register(60), 200);
    ASSERT_TRUE(WaitFor("stream-detected", 1));
    ClearEvents();
    account.sip_registrar_account_unregistered(*registrar_account, u"c@test\r\nsip:101@127.0.0.1:5999",
                                               row.sessions, row.reason);
    ASSERT_TRUE(WaitFor("stream-lost", 1)) << row.status;
    EXPECT_NE(Lines("stream-lost")[0].find(row.status), std::string::npos) << Lines("stream-lost")[0];
    EXPECT_EQ(account.is_registered(), row.sessions != 0) << row.status;
  }
  // Without a contact nothing changes.
  ClearEvents();
  ASSERT_EQ(Register(60), 200);
  ASSERT_TRUE(WaitFor("stream-detected", 1));
  account.sip_registrar_account_unregistered(*registrar_account, u"", 0, SIP_REGISTRAR_UNREGISTER_REQUEST);
  g_async_caller.drain();
  EXPECT_TRUE(Lines("stream-lost").empty());
  EXPECT_TRUE(account.is_registered());
  registrar_account->release();
}

}  // namespace
