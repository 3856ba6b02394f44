// A subscriber on loopback and an account that takes subscriptions for
// user 301 in a running service: the requests it sends and the headers it
// reads back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "accounts/sip_account.h"
#include "accounts/sip_event_record.h"
#include "core/transport_fixture.h"
#include "ipconfig_fixture.h"
#include "sip_packet.h"

namespace subscriber_test {

inline constexpr const char* PHONE = "a0000000-0000-4000-8000-000000000301";

inline SIPMessage parse(const std::string& text) {
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
  return SIPMessage(packet);
}

inline std::string header(const std::string& message, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = message.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

inline std::string tag_of(const std::string& value) {
  const size_t at = value.find("tag=");
  return at == std::string::npos ? std::string() : value.substr(at + 4, value.find(';', at) - at - 4);
}

// Claims requests for user 301; the gates' own search is not what this
// test is about.
class user_gate_t : public sip_gate_t {
 public:
  user_gate_t() : sip_gate_t(guid_of(LOCAL_GUID), u"local", INNER_POINT, 0) {}
  sip_account_t* find_account(const SIPMessage& request) override {
    SIPURI uri;
    return request.GetRequestURI(uri) && uri.GetUser() == "301" ? get_first_account() : nullptr;
  }
};

inline void set(char16_t (&field)[HAL_SIPEVENTS_TEXT], const char* text) {
  const std::u16string wide = hal_utf8_to_utf16(text);
  std::memset(field, 0, sizeof(field));
  std::copy(wide.begin(), wide.end(), field);
}


// A SUBSCRIBE of the watcher at from_port to user 301 of the service at
// to_port.
inline std::string subscribe_text(uint16_t to_port, uint16_t from_port, const std::string& call_id, int cseq,
                                  int expires, const std::string& to_tag = "",
                                  const std::string& extra = "Event: presence\r\n") {
  return "SUBSCRIBE sip:301@127.0.0.1:" + std::to_string(to_port) + " SIP/2.0\r\n" +
         "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(from_port) + ";branch=z9hG4bK-s" + call_id.substr(0, 8) +
         std::to_string(cseq) + "\r\n" +
         "Max-Forwards: 70\r\n"
         "From: <sip:watcher@127.0.0.1>;tag=w-1\r\n"
         "To: <sip:301@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n" +
         "Call-ID: " + call_id + "\r\n" +
         "CSeq: " + std::to_string(cseq) + " SUBSCRIBE\r\n" +
         "Contact: <sip:watcher@127.0.0.1:" + std::to_string(from_port) + ">\r\n" + extra +
         "Accept: application/pidf+xml\r\n"
         "Accept: application/xpidf+xml\r\n"
         "Expires: " + std::to_string(expires) + "\r\n"
         "Content-Length: 0\r\n\r\n";
}

// A running service whose one gate takes requests for user 301 to one
// account.
inline sip_account_t* adopt_subscriber_gate(sip_server_t& server) {
  auto* gate = new user_gate_t();
  auto* account = new sip_account_t(guid_of(PHONE), u"phone 301");
  gate->add_account(account);
  server.adopt_gate(gate);
  return account;
}

}  // namespace subscriber_test
