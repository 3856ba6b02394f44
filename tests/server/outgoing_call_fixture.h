// Outgoing calls of a trunk seen from the phones it calls: phone 101 of
// the local gate with its contacts registered by digest REGISTERs from the
// test's own sockets, each phone answering as its test tells it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/sip_account.h"
#include "core/loopback.h"
#include "gates/sip_gate.h"
#include "hal_async.h"
#include "hal_digest.h"
#include "hal_net.h"
#include "hal_xml.h"
#include "ipconfig_fixture.h"
#include "trunks/sip_trunk.h"
#include "trunks/sip_trunk_leg.h"

namespace outgoing {

inline const char* const OFFER =
    "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// G.711 for the account, as the configuration document gives it.
inline void give_g711(sip_account_t& account) {
  xml_reader_t reader("<stream><codecs><codec id=\"0\" q=\"1\"/><codec id=\"8\" q=\"2\"/></codecs></stream>");
  while (reader.read() && !reader.is_start_element("stream")) {
  }
  account.ip_config_read(reader);
}

inline bool has_leg(sip_trunk_t* trunk) {
  sip_call_session_t* leg = trunk->hold_main_session();
  if (leg != nullptr) leg->release_reference();
  return leg != nullptr;
}

inline bool wait_for(const std::function<bool()>& done, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A phone the trunk calls: its own socket, registered at the built-in
// registrar as a contact of 101, answering as the test tells it.
struct phone_t {
  net_socket_t socket;
  uint16_t port = 0;
  int index = 0;
  std::string invite;  // the INVITE it received

  bool Open(int i) {
    index = i;
    return socket.open(NET_SOCKET_UDP) && socket.bind(loopback(), 0) && socket.get_local_address(nullptr, &port);
  }

  // The next message of any kind, "" when none came in time.
  std::string Next(int wait_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
      array_t<net_socket_t*> wait;
      wait.append(&socket);
      if (net_socket_t::select(wait, 50) != 1) continue;
      char buffer[8192];
      const int n = socket.recv_from(buffer, sizeof(buffer) - 1, nullptr, nullptr);
      if (n > 0) return std::string(buffer, static_cast<size_t>(n));
    }
    return std::string();
  }

  // The next request with that method (others and answers skipped).
  std::string Expect(const std::string& method, int wait_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = Next(100);
      if (text.rfind(method + " ", 0) == 0) {
        if (method == "INVITE") invite = text;
        return text;
      }
    }
    return std::string();
  }

  // Nothing but answers to what it sent, for that long.
  bool Quiet(int wait_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = Next(50);
      if (!text.empty() && text.rfind("SIP/2.0", 0) != 0) return false;
    }
    return true;
  }

  static std::string Line(const std::string& text, const std::string& name) {
    const size_t at = text.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::string();
    return text.substr(at + 2, text.find("\r\n", at + 2) - at - 2);
  }

  // Our answer to request (the INVITE when none is given), with SDP for a
  // 183 or 2xx to an INVITE.
  void Reply(uint16_t server_port, int code, const std::string& request_text = std::string()) {
    const std::string& request = request_text.empty() ? invite : request_text;
    std::string to = Line(request, "To");
    if (code != 100 && to.find("tag=") == std::string::npos) to += ";tag=phone-" + std::to_string(index);
    const bool invite_answer = Line(request, "CSeq").find("INVITE") != std::string::npos;
    const std::string body = invite_answer && (code == 183 || code / 100 == 2) ? std::string(OFFER) : std::string();
    std::string text = "SIP/2.0 " + std::to_string(code) + " " + (code / 100 == 2 ? "OK" : code < 200 ? "Ringing" : "Busy Here") +
                       "\r\n" + Line(request, "Via") + "\r\n" + Line(request, "From") + "\r\n" + to + "\r\n" +
                       Line(request, "Call-ID") + "\r\n" + Line(request, "CSeq") + "\r\n" +
                       "Contact: <sip:101@127.0.0.1:" + std::to_string(port) + ">\r\n";
    if (!body.empty()) text += "Content-Type: application/sdp\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    socket.send_to(text.data(), static_cast<int>(text.size()), loopback(), server_port);
  }
};

class OutgoingCallTest : public IpConfigTest {
 protected:
  void TearDown() override {
    net_t::set_lookup_for_test(nullptr);
    phones_.clear();
    IpConfigTest::TearDown();
  }

  // The configured service; account is one of three_gates().
  sip_account_t* StartWith(const char* gate, const char* account) {
    sip_server_t& server = Initialised();
    EXPECT_EQ(server.start_service(), HAL_OK);
    FullRead(server, three_gates());
    sip_gate_t* found = server.find_gate(guid_of(gate));
    account_ = found != nullptr ? found->get_account(guid_of(account), nullptr) : nullptr;
    EXPECT_NE(account_, nullptr);
    if (account_ == nullptr) return nullptr;
    give_g711(*account_);
    account_->set_trunk_count(1);
    return account_;
  }

  // Phone 101 of the local gate with n contacts registered at the built-in
  // registrar (a digest REGISTER from each phone's socket); its trunk.
  sip_trunk_t* StartInner(int contacts) {
    if (StartWith(LOCAL_GUID, PHONE_101) == nullptr) return nullptr;
    for (int i = 0; i < contacts; ++i) {
      auto phone = std::make_unique<phone_t>();
      EXPECT_TRUE(phone->Open(i));
      EXPECT_EQ(RegisterPhone(*phone), 200) << "phone " << i;
      phones_.push_back(std::move(phone));
    }
    array_t<sip_registrar_contact_info_t> found;
    EXPECT_EQ(account_->get_contact_list(found), contacts);
    // The account takes the interface its phone reached from the
    // registrar's event, on the deferred-call thread.
    EXPECT_TRUE(wait_for([&] {
      g_async_caller.drain();
      return contacts == 0 || account_->get_profile().local_address != 0;
    }));
    return account_->hold_trunk_at(0);
  }

  int RegisterPhone(phone_t& phone) {
    const std::string uri = "sip:127.0.0.1:" + std::to_string(port_);
    const std::string at = "127.0.0.1:" + std::to_string(phone.port);
    std::string authorization;
    for (int round = 0; round < 2; ++round) {
      const std::string n = std::to_string(round + 1);
      const std::string text = "REGISTER " + uri + " SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP " + at + ";branch=z9hG4bK-reg-" + std::to_string(phone.port) + "-" +
                               n + "\r\nMax-Forwards: 70\r\n"
                               "From: <sip:101@127.0.0.1>;tag=reg-" + std::to_string(phone.port) + "\r\n"
                               "To: <sip:101@127.0.0.1>\r\n"
                               "Call-ID: reg-" + std::to_string(phone.port) + "@test\r\n"
                               "CSeq: " + n + " REGISTER\r\n"
                               "Contact: <sip:101@" + at + ">\r\n"
                               "Expires: 3600\r\n" + authorization + "Content-Length: 0\r\n\r\n";
      phone.socket.send_to(text.data(), static_cast<int>(text.size()), loopback(), port_);
      const std::string answer = phone.Next(3000);
      if (answer.size() < 12) return 0;
      const int code = std::atoi(answer.substr(8, 3).c_str());
      if (code != 401) return code;
      auto quoted = [&](const std::string& name) {
        const size_t start = answer.find(name + "=\"");
        if (start == std::string::npos) return std::string();
        const size_t from = start + name.size() + 2;
        return answer.substr(from, answer.find('"', from) - from);
      };
      const std::string nonce = quoted("nonce");
      const std::string realm = quoted("realm");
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

  phone_t& Phone(int i) { return *phones_[static_cast<size_t>(i)]; }

  // The trunk events with that number raised so far.
  size_t Raised(int event) {
    const std::string mark = " event=" + std::to_string(event);
    size_t count = 0;
    for (const std::string& line : events()) {
      if (line.rfind("trunk-event ", 0) != 0) continue;
      const size_t at = line.find(mark);
      if (at != std::string::npos && (at + mark.size() == line.size() || line[at + mark.size()] == ' ')) ++count;
    }
    return count;
  }

  // The trunk back where it was before the call: free, idle, no leg.
  static bool Free(sip_trunk_t* trunk) {
    return !trunk->is_locked() && trunk->ip_trunk_get_trunk_state() == 0 && !trunk->is_forking() && !has_leg(trunk);
  }

  sip_account_t* account_ = nullptr;
  std::vector<std::unique_ptr<phone_t>> phones_;
};

}  // namespace outgoing
