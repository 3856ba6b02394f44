// Video in a call between two bound trunks, over loopback through the
// service's call manager: two phones (SIP sockets with RTP sockets of their
// own) call one account with two trunks, the host answers both and binds
// the trunks. A first INVITE's video is refused at port 0; the host starts
// video (each leg re-INVITEs its phone with the other's offer), the answers
// are applied and the two video streams relay VP8 both ways; a phone that
// offers video in a re-INVITE waits for the other phone's answer; a phone
// without video, a refusal and the removal of video leave the call on audio.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/sip_account.h"
#include "gates/sip_gate.h"
#include "hal_net.h"
#include "hal_xml.h"
#include "host_events.h"
#include "host_video.h"
#include "media/media_test_support.h"
#include "sdp_media_description.h"
#include "server_fixture.h"
#include "trunks/sip_trunk.h"
#include "trunks/sip_trunk_leg.h"

namespace {

using media_test::raw_peer_t;
using video_state = sip_call_session_t::video_state_t;

// Claims requests for user 101.
class user_gate_t : public sip_gate_t {
 public:
  user_gate_t() : sip_gate_t(GUID{0x37, 0, 0, {}}, u"video", DIRECT_POINT, 0) {}
  sip_account_t* find_account(const SIPMessage& request) override {
    SIPURI uri;
    return request.GetRequestURI(uri) && uri.GetUser() == "101" ? get_first_account() : nullptr;
  }
  sip_account_t* find_reg_account(const SIPMessage& request) override { return find_account(request); }
};

bool wait_for(const std::function<bool()>& done, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

std::string start_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

std::string header_line(const std::string& text, const std::string& name) {
  const size_t at = text.find("\r\n" + name + ":");
  if (at == std::string::npos) return std::string();
  return text.substr(at + 2, text.find("\r\n", at + 2) - at - 2);
}

// The port of the message's m=video line; -1 without one.
int video_port(const std::string& text) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("m=video ([0-9]+) "))) return -1;
  return std::stoi(match[1]);
}

// One phone: its SIP socket, its audio and video sockets, its dialog.
struct phone_t {
  explicit phone_t(std::string id) : call_id(std::move(id)) {
    EXPECT_TRUE(sip.open(NET_SOCKET_UDP) && sip.bind(loopback(), 0));
    EXPECT_TRUE(sip.get_local_address(nullptr, &sip_port));
  }
  ~phone_t() { sip.close(); }

  // An SDP with audio, and video (VP8 at payload type pt) unless pt is 0.
  std::string sdp(int pt, uint16_t port_of_video = 0xFFFF) const {
    std::string text = "v=0\r\no=phone 1 " + std::to_string(++version) +
                       " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       "m=audio " + std::to_string(audio.port()) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    if (pt != 0) {
      const uint16_t port = port_of_video == 0xFFFF ? video.port() : port_of_video;
      text += "m=video " + std::to_string(port) + " RTP/AVP " + std::to_string(pt) + "\r\na=rtpmap:" +
              std::to_string(pt) + " VP8/90000\r\n";
    }
    return text;
  }

  std::string via(const std::string& branch) const {
    return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(sip_port) + ";branch=z9hG4bK-" + call_id + "-" + branch +
           "\r\n";
  }

  // A request to 101: the INVITE (no To tag yet) or one inside the dialog.
  std::string request(uint16_t server_port, const std::string& method, int cseq, const std::string& body) const {
    std::string text = method + " sip:101@127.0.0.1:" + std::to_string(server_port) + " SIP/2.0\r\n" +
                       via(method + std::to_string(cseq)) + "Max-Forwards: 70\r\n" +
                       "From: \"Phone\" <sip:" + call_id + "@127.0.0.1>;tag=t-" + call_id + "\r\n" +
                       (to_line.empty() ? "To: <sip:101@127.0.0.1>" : to_line) + "\r\n" + "Call-ID: " + call_id +
                       "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" +
                       "Contact: <sip:" + call_id + "@127.0.0.1:" + std::to_string(sip_port) + ">\r\n";
    if (!body.empty()) text += "Content-Type: application/sdp\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  void send(uint16_t server_port, const std::string& text) {
    EXPECT_GT(sip.send_to(text.data(), static_cast<int>(text.size()), loopback(), server_port), 0);
  }

  // The next message within ms that is not a provisional answer.
  std::string next(int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      array_t<net_socket_t*> wait;
      wait.append(&sip);
      if (net_socket_t::select(wait, 20) != 1) continue;
      char buffer[8192];
      const int n = sip.recv_from(buffer, sizeof(buffer) - 1, nullptr, nullptr);
      if (n <= 0) continue;
      std::string text(buffer, static_cast<size_t>(n));
      if (text.rfind("SIP/2.0 1", 0) == 0) continue;
      return text;
    }
    return std::string();
  }

  // The next request within ms (answers in between are skipped).
  std::string next_request(int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = next(50);
      if (!text.empty() && text.rfind("SIP/2.0", 0) != 0) return text;
    }
    return std::string();
  }

  // The next final answer within ms (requests in between are skipped).
  std::string next_answer(int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = next(50);
      if (text.rfind("SIP/2.0", 0) == 0) return text;
    }
    return std::string();
  }

  // Our answer to a request the leg sent: 200 with body as SDP, or code.
  void reply(uint16_t server_port, const std::string& request, int code, const std::string& body) {
    std::string text = "SIP/2.0 " + std::to_string(code) + (code == 200 ? " OK" : " Not Acceptable Here") + "\r\n" +
                       header_line(request, "Via") + "\r\n" + header_line(request, "From") + "\r\n" +
                       header_line(request, "To") + "\r\n" + header_line(request, "Call-ID") + "\r\n" +
                       header_line(request, "CSeq") + "\r\n" + "Contact: <sip:" + call_id + "@127.0.0.1:" +
                       std::to_string(sip_port) + ">\r\n";
    if (!body.empty()) text += "Content-Type: application/sdp\r\n";
    send(server_port, text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  std::string call_id;
  net_socket_t sip;
  uint16_t sip_port = 0;
  raw_peer_t audio, video;
  std::string to_line;  // the To line of the 200, with our tag
  sip_trunk_t* trunk = nullptr;
  mutable int version = 0;
};

class CallVideoTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    host_set_incoming_call_handler([](const GUID&, const std::u16string&, const std::u16string&,
                                      const std::u16string&, uintptr_t* trunk) -> int32_t {
      *trunk = 0;
      return 1;
    });
    server_ = std::make_unique<sip_server_t>();
    port_ = free_port();
    ASSERT_EQ(server_->initialize_service(u"sip", interface_of("127.0.0.1", port_).c_str()), HAL_OK);
    gate_ = new user_gate_t();
    account_ = new sip_account_t(gate_, GUID{0x38, 0, 0, {}}, nullptr);
    gate_->add_account(account_);
    xml_reader_t reader("<stream><codecs><codec id=\"0\" q=\"1\"/></codecs></stream>");
    while (reader.read() && !reader.is_start_element("stream")) {
    }
    account_->ip_config_read(reader);
    account_->set_trunk_count(3);
    server_->adopt_gate(gate_);
    // The legs write to the service's log, which the tests read back.
    for (int i = 0; i < 3; ++i) {
      sip_trunk_t* trunk = account_->hold_trunk_at(i);
      ASSERT_NE(trunk, nullptr);
      trunk->start_trunk(nullptr, &server_->get_log());
      trunk->release_reference();
    }
    ASSERT_EQ(server_->start_service(), HAL_OK);
  }

  void TearDown() override {
    for (sip_trunk_t* trunk : held_) {
      trunk->unbind_peer(nullptr);
      trunk->release_reference();
    }
    held_.clear();
    server_.reset();
    host_set_incoming_call_handler(nullptr);
    ServerTest::TearDown();
  }

  // The trunk that holds an offered call now and is not taken yet.
  sip_trunk_t* offered_trunk() {
    for (int i = 0; i < 3; ++i) {
      sip_trunk_t* trunk = account_->hold_trunk_at(i);
      if (trunk == nullptr) continue;
      bool mine = trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_OFFERED;
      for (sip_trunk_t* held : held_) mine = mine && held != trunk;
      if (mine) {
        held_.push_back(trunk);
        return trunk;
      }
      trunk->release_reference();
    }
    return nullptr;
  }

  // The phone's call (video at pt unless 0) taken, answered and
  // acknowledged; the 200.
  std::string Connect(phone_t& phone, int pt) {
    phone.send(port_, phone.request(port_, "INVITE", 1, phone.sdp(pt)));
    EXPECT_TRUE(wait_for([&] { return (phone.trunk = offered_trunk()) != nullptr; }));
    if (phone.trunk == nullptr) return std::string();
    EXPECT_EQ(phone.trunk->ip_trunk_answer_call(false), HAL_OK);
    const std::string ok = phone.next();
    EXPECT_EQ(start_line(ok).rfind("SIP/2.0 200", 0), 0u) << ok;
    phone.to_line = header_line(ok, "To");
    phone.send(port_, phone.request(port_, "ACK", 1, ""));
    EXPECT_TRUE(wait_for([&] {
      return phone.trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_CONNECTED;
    }));
    return ok;
  }

  void Bind(phone_t& a, phone_t& b) {
    ASSERT_TRUE(a.trunk->bind_peer(b.trunk, true));
    ASSERT_TRUE(b.trunk->bind_peer(a.trunk, true));
  }

  static uint32_t video_state_of(sip_trunk_t* trunk) {
    sip_call_session_t* leg = trunk->hold_main_session();
    if (leg == nullptr) return 99;
    const uint32_t state = leg->get_video_state();
    leg->release_reference();
    return state;
  }

  static media_stream_counters_t video_counters(sip_trunk_t* trunk) {
    auto* stream = static_cast<media_stream_rtp_t*>(trunk->get_video_stream());
    return stream != nullptr ? stream->get_counters() : media_stream_counters_t{};
  }

  // The leg's re-INVITE to the phone, answered with video at pt (0: the
  // line refused at port 0); the port the re-INVITE offered.
  int AnswerVideoReinvite(phone_t& phone, int pt) {
    const std::string reinvite = phone.next_request();
    EXPECT_EQ(start_line(reinvite).rfind("INVITE ", 0), 0u) << reinvite;
    const int offered = video_port(reinvite);
    EXPECT_GT(offered, 0) << reinvite;
    EXPECT_NE(reinvite.find("VP8/90000"), std::string::npos) << reinvite;
    phone.reply(port_, reinvite, 200, pt != 0 ? phone.sdp(pt) : phone.sdp(96, 0));
    return offered;
  }

  // Packets of VP8 (payload type pt) from one phone to the leg's video
  // port; those the other phone received.
  static std::vector<media_test::packet_t> Relay(phone_t& from, int to_port, int pt, phone_t& to, int count) {
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> payload(200, static_cast<uint8_t>(i));
      from.video.send(raw_peer_t::rtp(pt, uint16_t(100 + i), 3000u * uint32_t(i), 0xB0B, payload, true),
                      static_cast<uint16_t>(to_port));
    }
    return to.video.drain(300);
  }

  size_t LogCount(const std::string& text) { return service_log_lines(text).size(); }

  user_gate_t* gate_ = nullptr;
  sip_account_t* account_ = nullptr;
  std::vector<sip_trunk_t*> held_;
};

TEST_F(CallVideoTest, AFirstInvitesVideoIsRefusedAtPortZeroAndKeptAsTheOffer) {
  phone_t a("first-a");
  const std::string ok = Connect(a, 96);
  EXPECT_EQ(video_port(ok), 0) << ok;
  EXPECT_EQ(video_state_of(a.trunk), video_state::video_state_idle_e);
  const std::unique_ptr<sdp_media_description_t> offer = a.trunk->get_video_offer();
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->get_port(), a.video.port());
  EXPECT_EQ(offer->get_media_formats()[0].name(), "VP8");
  EXPECT_EQ(offer->get_media_formats()[0].payload_type(), 96);

  phone_t c("first-c"), d("first-d");
  Connect(c, 0);
  Connect(d, 0);
  EXPECT_EQ(c.trunk->get_video_offer(), nullptr) << "no video offered";
  // Neither phone offered video: the host asks for none.
  Bind(c, d);
  EXPECT_EQ(host_start_bridged_video(c.trunk, d.trunk), host_video_start_t::none);
  EXPECT_EQ(c.next_request(300), "") << "no re-INVITE";
  EXPECT_EQ(d.next_request(10), "");
}

// The host starts video on two bound trunks: each leg offers its phone the
// other phone's format, applies the answer, and the streams relay VP8 both
// ways with the payload type each phone took.
TEST_F(CallVideoTest, TheHostStartsVideoAndTheBoundLegsRelayItBothWays) {
  phone_t a("relay-a"), b("relay-b");
  Connect(a, 96);
  Connect(b, 100);
  Bind(a, b);
  ASSERT_EQ(host_start_bridged_video(a.trunk, b.trunk), host_video_start_t::starting);
  // b answers first: its leg tells a's, whose own re-INVITE is still under
  // way, that video was accepted; a's leg has no phone's re-INVITE to answer.
  const int port_b = AnswerVideoReinvite(b, 96);
  EXPECT_TRUE(wait_for([&] {
    return LogCount("async : video session answered : failed : invalid state ot call session") == 1;
  }));
  EXPECT_EQ(a.next_answer(200), "") << "no second 200 for a's first INVITE";
  const int port_a = AnswerVideoReinvite(a, 100);  // leg a offers b's VP8/100
  ASSERT_TRUE(wait_for([&] {
    return video_state_of(a.trunk) == video_state::video_state_connected_e &&
           video_state_of(b.trunk) == video_state::video_state_connected_e;
  }));
  ASSERT_TRUE(wait_for([&] {
    return static_cast<media_stream_rtp_t*>(a.trunk->get_video_stream())->is_started() &&
           static_cast<media_stream_rtp_t*>(b.trunk->get_video_stream())->is_started();
  }));

  const auto at_b = Relay(a, port_a, 100, b, 10);
  ASSERT_EQ(at_b.size(), 10u);
  EXPECT_EQ(at_b[0].header.payload_type, 96) << "b's own payload type";
  EXPECT_EQ(at_b[0].bytes.size(), RTP_HEADER_SIZE + 200);
  const auto at_a = Relay(b, port_b, 96, a, 7);
  ASSERT_EQ(at_a.size(), 7u);
  EXPECT_EQ(at_a[0].header.payload_type, 100);
  EXPECT_EQ(video_counters(a.trunk).received, 10u);
  EXPECT_EQ(video_counters(a.trunk).sent, 7u);
  EXPECT_EQ(video_counters(b.trunk).received, 7u);
  EXPECT_EQ(video_counters(b.trunk).sent, 10u);
  // Neither leg answered a re-INVITE it never received.
  EXPECT_EQ(LogCount("async : video session answered : failed : invalid state ot call session"), 2u);

  // The phone ends the call: the video goes with it.
  a.send(port_, a.request(port_, "BYE", 3, ""));
  EXPECT_EQ(start_line(a.next_answer()).rfind("SIP/2.0 200", 0), 0u);
  EXPECT_TRUE(wait_for([&] { return a.trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_IDLE; }));
  // Its end logs what a's video carried.
  EXPECT_TRUE(wait_for([&] { return LogCount("stop video session : rtp received:10 sent:7 refused:0") == 1; }));
}

// A called phone answered our audio-only offer, so only the caller's video
// is known: both are asked with it. A phone without video answers its line
// at port 0 (or with a format the offer does not have) and keeps the call on
// audio; the other leg hears of the refusal but has no re-INVITE of the
// phone's waiting to refuse.
TEST_F(CallVideoTest, APhoneWithoutVideoKeepsTheCallOnAudio) {
  struct row_t {
    const char* name;
    const char* answer;  // b's video line in its answer to the re-INVITE
  } rows[] = {
      {"port 0", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"},
      {"no common format", "m=video 41000 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n"},
  };
  int n = 0;
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    phone_t a("refuse-a" + std::to_string(n)), b("refuse-b" + std::to_string(n));
    ++n;
    const size_t refused_before = LogCount("apply video reanswer : NO video compatible format present");
    const size_t told_before = LogCount("async : video session rejected : failed : invalid state ot call session");
    Connect(a, 96);
    Connect(b, 0);
    Bind(a, b);
    ASSERT_EQ(host_start_bridged_video(a.trunk, b.trunk), host_video_start_t::starting);
    const int port_a = AnswerVideoReinvite(a, 96);  // a's own format
    const std::string reinvite = b.next_request();
    ASSERT_EQ(start_line(reinvite).rfind("INVITE ", 0), 0u) << reinvite;
    b.reply(port_, reinvite, 200, b.sdp(0) + row.answer);
    EXPECT_TRUE(wait_for([&] {
      return LogCount("apply video reanswer : NO video compatible format present") == refused_before + 1;
    }));
    EXPECT_TRUE(wait_for([&] { return video_state_of(b.trunk) == video_state::video_state_idle_e; }));
    EXPECT_TRUE(wait_for([&] {
      return LogCount("async : video session rejected : failed : invalid state ot call session") == told_before + 1;
    }));
    EXPECT_FALSE(static_cast<media_stream_rtp_t*>(b.trunk->get_video_stream())->is_started());
    EXPECT_EQ(Relay(a, port_a, 96, b, 5).size(), 0u) << "nothing reaches the phone without video";
    EXPECT_EQ(video_counters(b.trunk).sent, 0u);
    EXPECT_EQ(b.trunk->ip_trunk_get_trunk_state(), sip_call_session_t::STATE_CONNECTED);
    EXPECT_EQ(a.trunk->ip_trunk_get_trunk_state(), sip_call_session_t::STATE_CONNECTED);
    for (std::string more = b.next_request(200); !more.empty(); more = b.next_request(200))
      EXPECT_EQ(more.rfind("INVITE ", 0), std::string::npos) << "one re-INVITE only";
    for (sip_trunk_t* trunk : held_) {
      trunk->unbind_peer(nullptr);
      trunk->release_reference();
    }
    held_.clear();
    a.send(port_, a.request(port_, "BYE", 9, ""));
    b.send(port_, b.request(port_, "BYE", 9, ""));
    a.next_answer(500);
    b.next_answer(500);
  }
}

// A bound trunk that takes no video refuses at once: the re-INVITE that
// would wait for it is refused with 488 by the deferred cancel.
TEST_F(CallVideoTest, AReinviteWithVideoToATrunkWithoutVideoIsRefused) {
  phone_t a("nodvideo-a");
  Connect(a, 0);
  comm_base_trunk_t plain(nullptr, 9, 1, u"plain line");
  ASSERT_TRUE(a.trunk->bind_peer(&plain, true));
  a.send(port_, a.request(port_, "INVITE", 2, a.sdp(96)));
  const std::string answer = a.next_answer();
  EXPECT_EQ(start_line(answer).rfind("SIP/2.0 488", 0), 0u) << answer;
  a.send(port_, a.request(port_, "ACK", 2, ""));
  EXPECT_EQ(LogCount("apply video reoffer : video session not started!"), 1u);
  EXPECT_TRUE(wait_for([&] { return LogCount("async : cancel video session : answer sent") == 1; }));
  EXPECT_EQ(video_state_of(a.trunk), video_state::video_state_stopping_e);
  EXPECT_EQ(a.trunk->ip_trunk_get_trunk_state(), sip_call_session_t::STATE_CONNECTED);
  a.trunk->unbind_peer(&plain);
}

// The phone offers video in a re-INVITE on a bound call: the answer waits
// while the other leg asks its phone, then carries video (accepted) or is
// refused with 488 (refused).
TEST_F(CallVideoTest, AReinviteWithVideoWaitsForTheBoundTrunksPhone) {
  struct row_t {
    const char* name;
    int answer;       // the other phone's answer to its re-INVITE
    int status;       // what the first phone gets
    uint32_t state;   // the first leg's video state afterwards
  } rows[] = {
      {"accepted", 200, 200, video_state::video_state_connected_e},
      {"refused", 488, 488, video_state::video_state_stopping_e},
  };
  int n = 0;
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    phone_t a("wait-a" + std::to_string(n)), b("wait-b" + std::to_string(n));
    ++n;
    Connect(a, 0);
    Connect(b, 96);
    Bind(a, b);
    a.send(port_, a.request(port_, "INVITE", 2, a.sdp(98)));
    const std::string reinvite = b.next_request();
    ASSERT_EQ(start_line(reinvite).rfind("INVITE ", 0), 0u) << reinvite;
    EXPECT_NE(reinvite.find("a=rtpmap:98 VP8/90000"), std::string::npos) << "a's format offered to b";
    EXPECT_EQ(video_state_of(a.trunk), video_state::video_state_starting_e);
    if (row.answer == 200)
      b.reply(port_, reinvite, 200, b.sdp(98));
    else
      b.reply(port_, reinvite, 488, "");
    const std::string answer = a.next_answer();
    EXPECT_EQ(start_line(answer).rfind("SIP/2.0 " + std::to_string(row.status), 0), 0u) << answer;
    a.send(port_, a.request(port_, "ACK", 2, ""));
    EXPECT_TRUE(wait_for([&] { return video_state_of(a.trunk) == row.state; })) << video_state_of(a.trunk);
    if (row.answer == 200) {
      const int port_a = video_port(answer);
      ASSERT_GT(port_a, 0) << answer;
      EXPECT_NE(answer.find("VP8/90000"), std::string::npos);
      ASSERT_TRUE(wait_for([&] {
        return static_cast<media_stream_rtp_t*>(a.trunk->get_video_stream())->is_started() &&
               static_cast<media_stream_rtp_t*>(b.trunk->get_video_stream())->is_started();
      }));
      EXPECT_EQ(Relay(a, port_a, 98, b, 5).size(), 5u);
      EXPECT_EQ(Relay(b, video_port(reinvite), 98, a, 4).size(), 4u);

      // The phone takes video out again: the stream stops, the answer keeps
      // the call's audio.
      a.send(port_, a.request(port_, "INVITE", 3, a.sdp(0)));
      const std::string removed = a.next_answer();
      EXPECT_EQ(start_line(removed).rfind("SIP/2.0 200", 0), 0u) << removed;
      EXPECT_LE(video_port(removed), 0) << removed;
      a.send(port_, a.request(port_, "ACK", 3, ""));
      EXPECT_EQ(video_state_of(a.trunk), video_state::video_state_idle_e);
      EXPECT_FALSE(static_cast<media_stream_rtp_t*>(a.trunk->get_video_stream())->is_started());
    }
    for (sip_trunk_t* trunk : held_) {
      trunk->unbind_peer(nullptr);
      trunk->release_reference();
    }
    held_.clear();
    a.send(port_, a.request(port_, "BYE", 9, ""));
    b.send(port_, b.request(port_, "BYE", 9, ""));
    a.next_answer(500);
    b.next_answer(500);
  }
}

// Without a bound trunk (and not public) a re-INVITE's video is answered at
// port 0 at once; requests of the bound trunk in the wrong state only warn.
TEST_F(CallVideoTest, VideoOutsideABridgeAndRequestsInTheWrongStateChangeNothing) {
  phone_t a("alone-a");
  Connect(a, 96);
  a.send(port_, a.request(port_, "INVITE", 2, a.sdp(96)));
  const std::string answer = a.next_answer();
  EXPECT_EQ(start_line(answer).rfind("SIP/2.0 200", 0), 0u) << answer;
  EXPECT_EQ(video_port(answer), 0) << answer;
  a.send(port_, a.request(port_, "ACK", 2, ""));
  EXPECT_EQ(LogCount("apply video reoffer : call is not commutated and trunk is not public!"), 1u);

  const std::unique_ptr<sdp_media_description_t> offer = a.trunk->get_video_offer();
  ASSERT_NE(offer, nullptr);
  a.trunk->video_session_accepted(a.trunk, offer.get());
  EXPECT_TRUE(wait_for([&] {
    return LogCount("async : video session answered : failed : invalid state ot call session") == 1;
  }));
  // Not started: the bound trunk's stop posts nothing.
  phone_t b("alone-b");
  Connect(b, 96);
  a.trunk->stop_video_session(b.trunk);
  EXPECT_EQ(LogCount("stop video session : unbinding from"), 1u);
  g_async_caller.drain();
  EXPECT_EQ(LogCount("async : stop video session"), 0u);
  EXPECT_FALSE(a.trunk->start_video_session(b.trunk, nullptr)) << "nothing to offer";
  EXPECT_EQ(video_state_of(a.trunk), video_state::video_state_idle_e);
  EXPECT_EQ(a.next_request(200), "");
}

}  // namespace
