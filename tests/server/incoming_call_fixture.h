// Incoming calls over loopback through the service's call manager to an
// account of one gate with a trunk pool: a phone socket that sends requests
// and reads answers, the host's answer to every offered call, the trunk
// events raised, and the steps of a call taken, answered and acknowledged.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_net.h"
#include "hal_xml.h"
#include "host_events.h"
#include "server_fixture.h"
#include "sip_packet.h"
#include "trunks/sip_trunk.h"
#include "trunks/sip_trunk_leg.h"

namespace call_fixture {

// Claims requests for user 101 only.
class user_gate_t : public sip_gate_t {
 public:
  // The all-zero tail makes this a fixed identity that differs from the account's (0x30 against
  // 0x32). The type is left open so that a test can run the same calls through another kind of
  // gate.
  explicit user_gate_t(sip_point_type_t type = DIRECT_POINT) : sip_gate_t(GUID{0x30, 0, 0, {}}, u"trunks", type, 0) {}
  // The user is matched here and not in the account, so a claimed request goes to the gate's first
  // account whatever that account holds. A null answer means the gate does not take the request.
  sip_account_t* find_account(const SIPMessage& request) override { return claims(request) ? get_first_account() : nullptr; }
  sip_account_t* find_reg_account(const SIPMessage& request) override { return find_account(request); }

 private:
  // The user comes from the request line, not from the To header. A request URI that does not
  // parse is not claimed.
  static bool claims(const SIPMessage& request) {
    SIPURI uri;
    return request.GetRequestURI(uri) && uri.GetUser() == "101";
  }
};

// One audio stream with payload type 0 (PCMU), which is among the codecs give_g711 sets. The text
// is sent as it stands, so each line needs its own CRLF.
inline const char* const OFFER =
    "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// G.711 for the account, as the configuration document gives it.
inline void give_g711(sip_account_t& account) {
  // The loop stops with the reader on the opening "stream" tag, which is where ip_config_read is
  // handed it. PCMU (0) has q 1 and PCMA (8) q 2, so PCMU comes first.
  xml_reader_t reader("<stream><codecs><codec id=\"0\" q=\"1\"/><codec id=\"8\" q=\"2\"/></codecs></stream>");
  while (reader.read() && !reader.is_start_element("stream")) {
  }
  account.ip_config_read(reader);
}

// Whether the trunk has a main leg now (the reference taken to look is
// given back).
inline bool has_leg(sip_trunk_t* trunk) {
  // After the release the pointer is compared with null and not dereferenced, since the session
  // may be gone by then. The answer describes the moment of the call; use it inside wait_for when
  // the leg is still on its way out.
  sip_call_session_t* leg = trunk->hold_main_session();
  if (leg != nullptr) leg->release_reference();
  return leg != nullptr;
}

// Polls every 10 ms and checks once more after the deadline, so a condition that came true during
// the last sleep still counts. With ms = 0 it is a single check.
inline bool wait_for(const std::function<bool()>& done, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace call_fixture

class IncomingCallFixture : public ServerTest {
 protected:
  using user_gate_t = call_fixture::user_gate_t;
  void SetUp() override {
    ServerTest::SetUp();
    // The trunk value is written out whether the call is taken or not, so a test can name a trunk
    // and still refuse. The count and the caller are recorded for refused calls too.
    host_set_incoming_call_handler([this](const GUID&, const std::u16string& caller, const std::u16string&,
                                          const std::u16string&, uintptr_t* trunk) -> int32_t {
      asked_.fetch_add(1);
      last_caller_ = caller;
      *trunk = named_trunk_.load();
      return take_.load() ? 1 : 0;
    });
  }

  // The service goes before the handler is cleared: the handler captures this fixture, so it has
  // to stay valid for as long as a service could still offer a call.
  void TearDown() override {
    phone_.close();
    server_.reset();
    host_set_incoming_call_handler(nullptr);
    ServerTest::TearDown();
  }

  // Call it once per test, before anything is sent. The ASSERTs leave this function but not the
  // test body, so a failed start shows up there as further failures. The account gets its codecs
  // and trunks before the gate is adopted and the service started.
  void Start(int trunks, sip_point_type_t type = DIRECT_POINT) {
    server_ = std::make_unique<sip_server_t>();
    port_ = free_port();
    ASSERT_EQ(server_->initialize_service(u"sip", interface_of("127.0.0.1", port_).c_str()), HAL_OK);
    gate_ = new user_gate_t(type);
    account_ = new sip_account_t(gate_, GUID{0x32, 0, 0, {}}, nullptr);
    gate_->add_account(account_);
    call_fixture::give_g711(*account_);
    account_->set_trunk_count(trunks);
    server_->adopt_gate(gate_);
    ASSERT_EQ(server_->start_service(), HAL_OK);
    // Binding to port 0 lets the system choose. The port is read back because Via and Contact must
    // carry the real one for answers and later requests to reach this socket.
    ASSERT_TRUE(phone_.open(NET_SOCKET_UDP) && phone_.bind(loopback(), 0));
    ASSERT_TRUE(phone_.get_local_address(nullptr, &phone_port_));
  }

  // extra goes in between Via and Max-Forwards, so it must be whole header lines, each ending in
  // CRLF. The From tag is "t-" plus the call id; the in-dialog requests rebuild the same tag,
  // which keeps them in this dialog. An empty offer gives Content-Length 0.
  std::string Invite(const std::string& user, const std::string& call_id, const std::string& extra = "",
                     const char* offer = call_fixture::OFFER) {
    return "INVITE sip:" + user + "@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n" + Via(call_id, "1") + extra +
           "Max-Forwards: 70\r\n"
           "From: \"Phone\" <sip:102@127.0.0.1>;tag=t-" + call_id + "\r\n" +
           "To: <sip:" + user + "@127.0.0.1>\r\n" +
           "Call-ID: " + call_id + "\r\n" +
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:102@127.0.0.1:" + std::to_string(phone_port_) + ">\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " + std::to_string(std::strlen(offer)) + "\r\n\r\n" + offer;
  }

  // The prefix z9hG4bK is the one SIP (RFC 3261) requires of a branch. Call id "a" with branch
  // "ack" gives "z9hG4bK-a-ack"; a new transaction needs a branch not used before in the call, or
  // it is taken for a retransmission.
  std::string Via(const std::string& call_id, const std::string& branch) const {
    return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone_port_) + ";branch=z9hG4bK-" + call_id + "-" +
           branch + "\r\n";
  }

  // A request inside the dialog the 200 made.
  std::string InDialog(const std::string& method, const std::string& call_id, const std::string& to_line,
                       int cseq, const std::string& branch) {
    // to_line is the complete To header without its CRLF, as Connect returns it, with the tag the
    // other side added. An ACK takes the CSeq number of its INVITE; a later request needs a higher
    // one.
    return method + " sip:101@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n" + Via(call_id, branch) +
           "Max-Forwards: 70\r\n"
           "From: \"Phone\" <sip:102@127.0.0.1>;tag=t-" + call_id + "\r\n" + to_line + "\r\n" +
           "Call-ID: " + call_id + "\r\n" +
           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
           "Content-Length: 0\r\n\r\n";
  }

  void Send(const std::string& text) {
    ASSERT_GT(phone_.send_to(text.data(), static_cast<int>(text.size()), loopback(), port_), 0);
  }

  // Whole answers until one that is not provisional, or the wait ends.
  std::vector<std::string> Answers(int wait_ms = 3000) {
    // The result is empty when nothing came. When only provisional answers came, the whole wait is
    // spent and they are returned.
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
      array_t<net_socket_t*> wait;
      wait.append(&phone_);
      // Waiting in slices of 50 ms lets the loop look at the deadline again, so the call can
      // overrun wait_ms by about one slice.
      if (net_socket_t::select(wait, 50) != 1) continue;
      char buffer[8192];
      const int n = phone_.recv_from(buffer, sizeof(buffer) - 1, nullptr, nullptr);
      if (n <= 0) continue;
      out.emplace_back(buffer, static_cast<size_t>(n));
      // The prefix "SIP/2.0 1" covers 100 to 199. A request from the service, such as a BYE, does
      // not start that way either, so it ends the loop as well and is the last entry; NextRequest
      // relies on this.
      if (out.back().rfind("SIP/2.0 1", 0) != 0) break;
    }
    return out;
  }

  // A request inside the dialog with a body (none when content_type is
  // empty).
  std::string InDialogWith(const std::string& method, const std::string& call_id, const std::string& to_line,
                           int cseq, const std::string& content_type, const std::string& body,
                           const std::string& extra = "") {
    // The branch is made from the CSeq number, so two requests of one call need different numbers.
    // Here extra follows Contact, again as whole lines with their CRLF.
    std::string text = method + " sip:101@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n" +
                       Via(call_id, "c" + std::to_string(cseq)) +
                       "Max-Forwards: 70\r\n"
                       "From: \"Phone\" <sip:102@127.0.0.1>;tag=t-" + call_id + "\r\n" + to_line + "\r\n" +
                       "Call-ID: " + call_id + "\r\n" +
                       "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
                       "Contact: <sip:102@127.0.0.1:" + std::to_string(phone_port_) + ">\r\n" + extra;
    if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // An incoming call to 101 taken, answered and acknowledged; the To line
  // of the 200.
  std::string Connect(sip_trunk_t* trunk, const std::string& call_id, const char* offer = call_fixture::OFFER) {
    Send(Invite("101", call_id, "", offer));
    // Takes the provisional answers off the socket. No final answer is due before the trunk
    // answers the call, so this normally lasts the full 300 ms.
    Answers(300);
    EXPECT_TRUE(call_fixture::wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_OFFERED; }));
    EXPECT_EQ(trunk->ip_trunk_answer_call(false), HAL_OK);
    const std::vector<std::string> ok = Answers();
    EXPECT_FALSE(ok.empty());
    if (ok.empty()) return std::string();
    // The To line is taken from the answer and not from the INVITE, because the answer's carries
    // the tag that completes the dialog. Every later request of the call must repeat it.
    const std::string to = HeaderLine(ok.back(), "To");
    Send(InDialog("ACK", call_id, to, 1, "ack"));
    EXPECT_TRUE(call_fixture::wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_CONNECTED; }));
    return to;
  }

  // The next request the phone receives (answers in between are skipped).
  std::string NextRequest(int wait_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
      // A slice ends at the first text that is not provisional, so nothing behind a found request
      // is lost. With a 200 and then a BYE waiting, the first slice returns the 200, which is
      // skipped, and the next one the BYE.
      for (const std::string& text : Answers(100))
        if (text.rfind("SIP/2.0", 0) != 0) return text;
    }
    return std::string();
  }

  // Our 200 for a request the leg sent, with body as SDP when not empty.
  void Reply200(const std::string& request, const std::string& body) {
    // These five headers are copied unchanged because the sender matches an answer to its request
    // by them. HeaderLine gives the first Via alone, which is enough for a request that came
    // straight from the service.
    std::string text = "SIP/2.0 200 OK\r\n" + HeaderLine(request, "Via") + "\r\n" + HeaderLine(request, "From") +
                       "\r\n" + HeaderLine(request, "To") + "\r\n" + HeaderLine(request, "Call-ID") + "\r\n" +
                       HeaderLine(request, "CSeq") + "\r\n" + "Contact: <sip:102@127.0.0.1:" +
                       std::to_string(phone_port_) + ">\r\n";
    if (!body.empty()) text += "Content-Type: application/sdp\r\n";
    Send(text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // The trunk events raised so far, as "event text" from their lines.
  std::vector<std::string> TrunkEvents() {
    std::vector<std::string> out;
    for (const std::string& line : events()) {
      // The offsets 7 and 6 below are the lengths of " event=" and " text=". A line that ends in "
      // event=X text=Y" gives "X Y", and one without a text gives just what follows " event=".
      const size_t at = line.find(" event=");
      if (line.rfind("trunk-event ", 0) != 0 || at == std::string::npos) continue;
      std::string rest = line.substr(at + 7);
      const size_t text = rest.find(" text=");
      if (text != std::string::npos) rest = rest.substr(0, text) + " " + rest.substr(text + 6);
      out.push_back(rest);
    }
    return out;
  }

  static std::string StartLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }
  static std::string HeaderLine(const std::string& text, const std::string& name) {
    // The leading CRLF in the search keeps the name from matching in the middle of a line or in
    // the start line. In "X\r\nTo: a\r\n" the match is at 1 and the next CRLF at 8, so 8 - 1 - 2 =
    // 5 characters, "To: a", are returned. The name must match in letter case.
    const size_t at = text.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::string();
    return text.substr(at + 2, text.find("\r\n", at + 2) - at - 2);
  }

  // Counts lines, not occurrences: a line that holds the text twice adds one.
  size_t EventCount(const std::string& text) {
    size_t count = 0;
    for (const std::string& line : events())
      if (line.find(text) != std::string::npos) ++count;
    return count;
  }

  // Set by Start and null before it. The fixture does not delete the gate or the account, and
  // neither pointer may be used after the service is reset.
  user_gate_t* gate_ = nullptr;
  sip_account_t* account_ = nullptr;
  net_socket_t phone_;
  uint16_t phone_port_ = 0;
  // The handler reads these two at each offered call, so a test sets them before it sends the
  // INVITE. They are atomic so that a call handled on another thread can read them while the test
  // changes them.
  std::atomic<bool> take_{true};
  std::atomic<uintptr_t> named_trunk_{0};
  std::atomic<int> asked_{0};
  std::u16string last_caller_;
};
