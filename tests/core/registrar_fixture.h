// Doubles for the built-in registrar's tests: a registrar that captures the
// responses it sends, a recording event handler and serializer, and a
// REGISTER builder with digest answers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "hal_digest.h"
#include "hal_net.h"
#include "hal_text.h"
#include "sip_message.h"
#include "sip_registrar.h"
#include "sip_user_agent.h"

namespace registrar_test {

// Lets a test hold a whole REGISTER exchange in memory. A test fills a Req, and Build turns it
// into text, parses that and attaches the addresses; the resulting message can go straight to
// process_register. CapturingRegistrar keeps the answers, NonceOf picks the nonce out of a
// challenge, and Digest turns it into the Authorization value of the next Req. The recording
// classes guard their lists with a mutex, and Take empties a list, so an entry is seen once. The
// defaults of Req and Digest agree on the uri, so a test sets just what it varies.
inline in_addr Address(const char* dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address;
}

inline std::string Dotted(in_addr address) { return net_t::address_string(address); }

// What the registrar sent.
struct Sent {
  int code;
  std::string text;
  std::string destination;  // "a.b.c.d:port"
};

// Replaces only the sending step; requests still run through the code of sip_registrar_t.
class CapturingRegistrar : public sip_registrar_t {
 public:
  using sip_registrar_t::sip_registrar_t;
  // Stops here and not just in the base class: after this destructor the list and its mutex are
  // gone, and a late response would no longer reach the override. A test may have called stop
  // already.
  ~CapturingRegistrar() override { stop(); }

  std::vector<Sent> Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Swapping with an empty vector keeps the time under the lock short and leaves the list ready
    // for the next answers.
    std::vector<Sent> out;
    out.swap(sent_);
    return out;
  }

 protected:
  void deliver_response(SIPMessage& response) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Everything is copied out as text and numbers, so an entry does not depend on the message
    // after the call.
    sent_.push_back({static_cast<int>(response.GetStatusCode()), static_cast<const char*>(response.AsString()),
                     Dotted(response.GetRemoteAddress()) + ":" + std::to_string(response.GetRemotePort())});
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

// Events as short texts: "reg <count> <contact>" and
// "unreg <reason> <count> <contact>", the contact's line end as "|".
class RecordingHandler : public sip_registrar_event_handler_t {
 public:
  void sip_registrar_account_registered(const sip_registrar_account_t&, const sip_registrar_session_t&,
                                        const char16_t* contact, int session_count) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back("reg " + std::to_string(session_count) + " " + Text(contact));
  }
  void sip_registrar_account_unregistered(const sip_registrar_account_t&, const char16_t* contact,
                                          int session_count, int reason) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back("unreg " + std::to_string(reason) + " " + std::to_string(session_count) + " " + Text(contact));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }

 private:
  static std::string Text(const char16_t* contact) {
    std::string text = hal_utf16_to_utf8(contact);
    // Each search restarts at the front and ends because the replacement contains no line end. Two
    // contacts, "a\r\nb\r\n", become "a|b|".
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n")) text.replace(at, 2, "|");
    return text;
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class RecordingSerializer : public sip_registrar_serializer_t {
 public:
  void save_record(const char16_t* record) override {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.push_back(hal_utf16_to_utf8(record));
  }
  // Decides by host name alone and ignores the address. A null host is looked up as the empty
  // string.
  bool is_public_address(const char* host, in_addr) override {
    std::lock_guard<std::mutex> guard(mutex_);
    return public_hosts.count(host != nullptr ? host : "") != 0;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    out.swap(records_);
    return out;
  }

  // Tests fill this directly, without the mutex, so it has to be complete before other threads can
  // ask for an address.
  std::set<std::string> public_hosts;

 private:
  std::mutex mutex_;
  std::vector<std::string> records_;
};

inline constexpr const char* kUser = "alice";
// Differs from kUser, so a digest computed with the wrong one of the two names does not match.
inline constexpr const char* kAuthName = "alice-auth";
inline constexpr const char* kPassword = "s3cret";

// A REGISTER, built field by field.
struct Req {
  std::string request_uri = "sip:example.com";
  std::string to_user = kUser;
  std::string from_user = kUser;
  std::string from_host = "example.com";
  bool with_to = true;
  bool with_from = true;
  std::string call_id = "c1@10.0.0.7";
  // Also ends the branch of the default Via, so requests with different numbers get different
  // branches.
  int cseq = 1;
  // When set, it replaces the whole header value, branch included.
  std::string via;  // default: UDP sent-by of the source
  // One Contact header for each entry; an empty list sends none.
  std::vector<std::string> contacts = {"<sip:alice@10.0.0.7:5062>"};
  std::string expires;  // Expires header; none when empty
  std::string remote = "10.0.0.7";
  uint16_t remote_port = 5062;
  sip_transport_type_t transport = SIP_TRANSPORT_UDP;
  std::string authorization;  // whole header value; none when empty
  bool stamped = false;       // top Via stamped with received and rport, as the stack does

  // The setters return the object itself so that calls can be chained, also on a temporary:
  // Req().CSeq(2).NoTo().
  Req& To(std::string user) { to_user = std::move(user); return *this; }
  Req& From(std::string user) { from_user = std::move(user); return *this; }
  Req& NoTo() { with_to = false; return *this; }
  Req& NoFrom() { with_from = false; return *this; }
  Req& CallId(std::string id) { call_id = std::move(id); return *this; }
  Req& CSeq(int n) { cseq = n; return *this; }
  Req& ViaHeader(std::string v) { via = std::move(v); return *this; }
  Req& Contacts(std::vector<std::string> c) { contacts = std::move(c); return *this; }
  Req& ExpiresHeader(std::string e) { expires = std::move(e); return *this; }
  // Sets all three parts of the source together; leaving out the type puts the transport back to
  // UDP.
  Req& Source(std::string address, uint16_t port, sip_transport_type_t type = SIP_TRANSPORT_UDP) {
    remote = std::move(address);
    remote_port = port;
    transport = type;
    return *this;
  }
  Req& Auth(std::string value) { authorization = std::move(value); return *this; }
  Req& Stamped() { stamped = true; return *this; }
};

// The client nonce the answers with qop carry.
inline constexpr const char* kCnonce = "0a4f113b";

// The nonce count's text: 8 hexadecimal digits.
inline std::string NonceCount(uint32_t nc) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", nc);
  return text;
}

// The digest response; with qop "auth" when nc is not 0.
inline std::string Response(const std::string& user, const std::string& realm, const std::string& password,
                            const std::string& nonce, const std::string& uri, uint32_t nc = 0) {
  HASHHEX ha1;
  HASHHEX ha2;
  HASHHEX response;
  DigestCalcHA1("MD5", user.c_str(), realm.c_str(), password.c_str(), ha1);
  DigestCalcHA2("REGISTER", uri.c_str(), ha2);
  // A count of 0 selects the older form without qop, so 0 itself can never be sent as a nonce
  // count.
  if (nc != 0)
    DigestCalcResponse_Qop(ha1, nonce.c_str(), NonceCount(nc).c_str(), kCnonce, "auth", ha2, response);
  else
    DigestCalcResponse(ha1, nonce.c_str(), ha2, response);
  return response;
}

// An Authorization value answering nonce, with qop "auth" and that nonce
// count when nc is not 0; the uri left out when "-".
inline std::string Digest(const std::string& nonce, const std::string& password = kPassword,
                          const std::string& uri = "sip:example.com", const std::string& user = kAuthName,
                          uint32_t nc = 0, const std::string& realm = "example.com") {
  std::string value = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\"";
  if (uri != "-") value += ", uri=\"" + uri + "\"";
  // With "-" the header has no uri and the response is computed over an empty one.
  value += ", response=\"" + Response(user, realm, password, nonce, uri == "-" ? "" : uri, nc) + "\"";
  value += ", algorithm=MD5";
  // Uses the same count as the response above, or the two would disagree. A count of 1 is written
  // as nc=00000001.
  if (nc != 0) value += ", qop=auth, nc=" + NonceCount(nc) + ", cnonce=\"" + kCnonce + "\"";
  return value;
}

inline SIPMessage Build(const Req& r) {
  std::string text = "REGISTER " + r.request_uri + " SIP/2.0\r\n";
  // Any transport other than TCP is written as UDP in the default Via.
  const char* proto = r.transport == SIP_TRANSPORT_TCP ? "TCP" : "UDP";
  text += "Via: " +
          (r.via.empty() ? std::string("SIP/2.0/") + proto + " " + r.remote + ":" + std::to_string(r.remote_port) +
                               ";branch=z9hG4bK" + std::to_string(r.cseq)
                         : r.via) +
          "\r\n";
  text += "Max-Forwards: 70\r\n";
  if (r.with_from) text += "From: <sip:" + r.from_user + "@" + r.from_host + ">;tag=f1\r\n";
  // The host is fixed here, whereas From takes its host from the Req.
  if (r.with_to) text += "To: <sip:" + r.to_user + "@example.com>\r\n";
  text += "Call-ID: " + r.call_id + "\r\n";
  text += "CSeq: " + std::to_string(r.cseq) + " REGISTER\r\n";
  for (const std::string& contact : r.contacts) text += "Contact: " + contact + "\r\n";
  // The text "0" is not empty, so it does send a header.
  if (!r.expires.empty()) text += "Expires: " + r.expires + "\r\n";
  if (!r.authorization.empty()) text += "Authorization: " + r.authorization + "\r\n";
  text += "Content-Length: 0\r\n\r\n";
  sip_packet_t packet(true);
  // Text that does not parse fails the test and is printed, but Build carries on and still returns
  // a message.
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size()))) << text;
  SIPMessage message(packet);
  // The source comes from the Req and not from the Via text, so a test can make the two differ
  // with ViaHeader.
  message.SetRemoteAddress(Address(r.remote.c_str()), r.remote_port, r.transport);
  message.SetLocalAddress(Address("192.0.2.1"), 5060);
  // Must follow SetRemoteAddress, since received and rport describe the source set there.
  if (r.stamped) message.StampTopVia();
  return message;
}

// The nonce of a 401's challenge; empty without one.
inline std::string NonceOf(const std::string& response) {
  std::smatch match;
  // Matches exactly 32 lowercase hexadecimal digits, so a nonce of another length or in capitals
  // counts as none. Being static, the pattern is compiled once.
  static const std::regex nonce("nonce=\"([0-9a-f]{32})\"");
  return std::regex_search(response, match, nonce) ? match[1].str() : std::string();
}

}  // namespace registrar_test
