// Incoming calls over loopback, ended by the session's time-out and by the
// loss of the caller's registered contact; DTMF in each of the account's
// types where the trunk tests do not take it (RFC 4733 and in-band coming
// in, in-band going out through the tone generator); the leg's deferred
// calls. Every test ends with nothing live (the fixture checks).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "config_group.h"
#include "hal_timer.h"
#include "incoming_call_fixture.h"
#include "media/media_test_support.h"

namespace {

using call_fixture::has_leg;
using call_fixture::wait_for;

class CallEndingsTest : public IncomingCallFixture {
 protected:
  void TearDown() override {
    media_.close();
    if (hal::test_clock::enabled()) hal::test_clock::disable();
    IncomingCallFixture::TearDown();
  }

  // A media socket on loopback and an offer of PCMU and telephone-event on
  // it.
  std::string MediaOffer() {
    EXPECT_TRUE(media_.open(NET_SOCKET_UDP) && media_.bind(loopback(), 0));
    EXPECT_TRUE(media_.get_local_address(nullptr, &media_port_));
    return "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio " + std::to_string(media_port_) + " RTP/AVP 0 101\r\n"
           "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
  }

  // The call connected with our media offer; the host's RTP port from the
  // 200's answer.
  std::string ConnectWithMedia(sip_trunk_t* trunk, const std::string& call_id) {
    const std::string offer = MediaOffer();
    Send(Invite("101", call_id, "", offer.c_str()));
    Answers(300);
    EXPECT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_OFFERED; }));
    EXPECT_EQ(trunk->ip_trunk_answer_call(false), HAL_OK);
    const std::vector<std::string> ok = Answers();
    EXPECT_FALSE(ok.empty());
    if (ok.empty()) return std::string();
    const size_t at = ok.back().find("m=audio ");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) host_media_port_ = static_cast<uint16_t>(std::stoi(ok.back().substr(at + 8)));
    const std::string to = HeaderLine(ok.back(), "To");
    Send(InDialog("ACK", call_id, to, 1, "ack"));
    EXPECT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_CONNECTED; }));
    return to;
  }

  void SendRtp(int payload_type, const std::vector<uint8_t>& payload, bool marker, uint32_t timestamp) {
    std::vector<uint8_t> packet(12 + payload.size());
    packet[0] = 0x80;
    packet[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type);
    packet[2] = static_cast<uint8_t>(sequence_ >> 8);
    packet[3] = static_cast<uint8_t>(sequence_);
    ++sequence_;
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    packet[8] = 0x12;
    packet[9] = 0x34;
    packet[10] = 0x56;
    packet[11] = 0x78;
    std::copy(payload.begin(), payload.end(), packet.begin() + 12);
    ASSERT_GT(media_.send_to(reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()), loopback(),
                             host_media_port_),
              0);
  }

  // The PCMU audio the host sends to the media socket for ms.
  std::vector<int16_t> HeardAudio(int ms) {
    std::vector<int16_t> pcm;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      array_t<net_socket_t*> wait;
      wait.append(&media_);
      if (net_socket_t::select(wait, 20) != 1) continue;
      uint8_t packet[2048];
      const int n = media_.recv_from(reinterpret_cast<char*>(packet), sizeof packet, nullptr, nullptr);
      if (n <= 12 || (packet[1] & 0x7f) != 0) continue;
      media_frame_t frame;
      frame.codec = MEDIA_CODEC_PCMU;
      frame.payload_type = 0;
      frame.samples = static_cast<uint32_t>(n - 12);
      frame.data = packet + 12;
      frame.length = static_cast<size_t>(n - 12);
      int16_t samples[2048];
      const int count = media_decode_pcm(frame, samples, sizeof samples / sizeof samples[0]);
      if (count > 0) pcm.insert(pcm.end(), samples, samples + count);
    }
    return pcm;
  }

  // The phone's BYE answered, the host told of the end, the trunk free.
  void ExpectEndedByUs(sip_trunk_t* trunk) {
    const std::string bye = NextRequest();
    ASSERT_EQ(bye.rfind("BYE ", 0), 0u) << bye;
    Reply200(bye, "");
    EXPECT_TRUE(wait_for([&] { return EventCount("event=101") == 1; }));
    EXPECT_TRUE(wait_for([&] { return !trunk->is_locked(); }));
    EXPECT_TRUE(wait_for([&] { return !has_leg(trunk); }));
  }

  // A property of the account changed as the host changes one.
  void SetAccountProperty(const std::u16string& key, int32_t value) {
    config_group_t group(u"account", u"account");
    config_parameter_t* parameter = group.set_property((u"account/p:" + key).c_str(), u"-", value, 0, 1, 0);
    ASSERT_NE(parameter, nullptr);
    account_->named_property_changed(parameter);
  }

  // RFC 4733 events (inband false) or in-band tones of digit 5 from the
  // phone: the digit reaches the host once as event 7.
  void DigitFromThePhone(bool inband) {
    Start(1);
    if (inband) {
      ASSERT_NO_FATAL_FAILURE(SetAccountProperty(u"enable-inband-dtmf", 1));
    }
    sip_trunk_t* trunk = account_->hold_trunk_at(0);
    ASSERT_NE(trunk, nullptr);
    const std::string to = ConnectWithMedia(trunk, inband ? "dtmf-inband-in" : "dtmf-rtp-in");
    ASSERT_FALSE(to.empty());
    ASSERT_NE(host_media_port_, 0);
    uint32_t timestamp = 1000;
    if (inband) {
      // 200 ms of 770 + 1336 Hz, then silence.
      std::vector<int16_t> low = media_test::sine(770, 1600, 0, 6000), high = media_test::sine(1336, 1600, 0, 6000);
      for (size_t i = 0; i < low.size(); ++i) low[i] = static_cast<int16_t>(low[i] + high[i]);
      const std::vector<uint8_t> tone = media_test::encode(MEDIA_CODEC_PCMU, low);
      for (size_t at = 0; at < tone.size(); at += 160, timestamp += 160) {
        SendRtp(0, std::vector<uint8_t>(tone.begin() + at, tone.begin() + at + 160), at == 0, timestamp);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const std::vector<uint8_t> silence = media_test::encode(MEDIA_CODEC_PCMU, std::vector<int16_t>(160, 0));
      for (int i = 0; i < 10; ++i, timestamp += 160) SendRtp(0, silence, false, timestamp);
    } else {
      // The event's packets as it grows to 160 ms, its end sent three times.
      for (uint16_t duration = 160; duration <= 1280; duration += 160)
        SendRtp(101, {5, 10, static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)}, duration == 160,
                timestamp);
      for (int i = 0; i < 3; ++i) SendRtp(101, {5, 0x80 | 10, 0x05, 0x00}, false, timestamp);
    }
    EXPECT_TRUE(wait_for([&] { return EventCount("event=7 ") >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::string> digits;
    for (const std::string& event : TrunkEvents())
      if (event.rfind("7 ", 0) == 0) digits.push_back(event);
    EXPECT_EQ(digits, std::vector<std::string>{"7 5"});
    EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
    ExpectEndedByUs(trunk);
    trunk->release_reference();
  }

  net_socket_t media_;
  uint16_t media_port_ = 0;
  uint16_t host_media_port_ = 0;
  uint16_t sequence_ = 1;
};

// ------------------------------------------------------------ call endings

// The phone never acknowledges our 200: the session repeats it until its
// time runs out, then ends the call with BYE, and the host hears of it.
TEST_F(CallEndingsTest, AnAnswerNeverAcknowledgedEndsTheCallAtItsTimeOut) {
  Start(1);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  Send(Invite("101", "no-ack"));
  Answers(300);
  ASSERT_TRUE(wait_for([&] { return trunk->ip_trunk_get_trunk_state() == sip_call_session_t::STATE_OFFERED; }));
  ASSERT_EQ(trunk->ip_trunk_answer_call(false), HAL_OK);
  const std::vector<std::string> ok = Answers();
  ASSERT_FALSE(ok.empty());
  ASSERT_EQ(StartLine(ok.back()).rfind("SIP/2.0 200", 0), 0u);

  hal::test_clock::enable();
  int repeats = 0;
  std::string bye;
  for (int step = 0; step < 80 && bye.empty(); ++step) {
    hal::test_clock::advance(500);
    for (const std::string& text : Answers(30)) {
      if (text.rfind("SIP/2.0 200", 0) == 0) ++repeats;
      if (text.rfind("BYE ", 0) == 0) bye = text;
    }
  }
  ASSERT_EQ(bye.rfind("BYE ", 0), 0u) << "no BYE within 40 s";
  EXPECT_GE(repeats, 3) << "the 200 was repeated while it waited";
  Reply200(bye, "");
  hal::test_clock::disable();
  EXPECT_TRUE(wait_for([&] { return EventCount("event=101") == 1; }));
  EXPECT_EQ(EventCount("event=102"), 0u) << "never connected";
  EXPECT_TRUE(wait_for([&] { return !trunk->is_locked(); }));
  EXPECT_TRUE(wait_for([&] { return !has_leg(trunk); }));
  trunk->release_reference();
}

// The registration the caller's contact held is lost: a call to another
// contact goes on, the call to that contact ends with our BYE.
TEST_F(CallEndingsTest, TheLossOfTheCallersContactEndsTheCall) {
  Start(1);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  const std::string to = Connect(trunk, "contact-lost");
  ASSERT_FALSE(to.empty());
  struct loss_t {
    const char* name;
    uint16_t port;
    bool ends;
  };
  const loss_t losses[] = {
      {"another contact", static_cast<uint16_t>(phone_port_ + 1), false},
      {"the caller's contact", phone_port_, true},
  };
  for (const loss_t& loss : losses) {
    SCOPED_TRACE(loss.name);
    auto* record = new sip_trunk_loss_record_t{htonl(INADDR_LOOPBACK), loss.port, 0};
    ASSERT_TRUE(trunk->async_call(sip_trunk_t::ASYNC_CHECK_LOST_CONTACT, 0, record));
    if (loss.ends) {
      ExpectEndedByUs(trunk);
    } else {
      g_async_caller.drain();
      EXPECT_TRUE(NextRequest(300).empty());
      EXPECT_EQ(trunk->ip_trunk_get_trunk_state(), sip_call_session_t::STATE_CONNECTED);
    }
  }
  EXPECT_EQ(EventCount("event=101"), 1u);
  trunk->release_reference();
}

// ------------------------------------------------------------ DTMF

// DTMF from the phone by RFC 4733 events and in-band (the INFO way is in
// the trunk tests' table of call steps).
TEST_F(CallEndingsTest, ADigitFromThePhoneByRtpEventsReachesTheHostOnce) { DigitFromThePhone(false); }

TEST_F(CallEndingsTest, AnInBandDigitFromThePhoneReachesTheHostOnce) { DigitFromThePhone(true); }

// The host's digit on an account that sends DTMF in-band: the tone
// generator's two frequencies in the call's audio.
TEST_F(CallEndingsTest, AnInBandDigitGoesOutAsItsTwoTones) {
  Start(1);
  account_->set_property(u"dtmftype", u"2");
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  const std::string to = ConnectWithMedia(trunk, "dtmf-inband-out");
  ASSERT_FALSE(to.empty());
  HeardAudio(100);
  EXPECT_EQ(trunk->ip_trunk_send_dtmf(u"5"), HAL_OK);
  const std::vector<int16_t> heard = HeardAudio(600);
  ASSERT_GE(heard.size(), 800u) << "the call's stream sent no audio";
  // The loudest 40 ms of what came: digit 5 is 770 and 1336 Hz.
  double best_low = 0, best_high = 0, best_other = 0;
  for (size_t at = 0; at + 320 <= heard.size(); at += 160) {
    const std::vector<int16_t> part(heard.begin() + at, heard.begin() + at + 320);
    const double low = media_test::goertzel(part, 770), high = media_test::goertzel(part, 1336);
    if (low + high > best_low + best_high) {
      best_low = low;
      best_high = high;
      best_other = media_test::goertzel(part, 1000) + media_test::goertzel(part, 1209) + media_test::goertzel(part, 852);
    }
  }
  EXPECT_GT(best_low, 20 * best_other) << "no 770 Hz";
  EXPECT_GT(best_high, 20 * best_other) << "no 1336 Hz";
  EXPECT_GT(best_low, 1e9) << "no tone at all";
  EXPECT_EQ(trunk->ip_trunk_disconnect_call(), HAL_OK);
  ExpectEndedByUs(trunk);
  trunk->release_reference();
}

// ------------------------------------------------------------ deferred calls

// Code 11 raises a flash for "!" and a digit (kept as the leg's last) for
// anything else; code 14 answers nothing without a pending re-INVITE;
// each gives its reference back. Once the call has ended and its leg left
// the trunk, a digit or a second end still on its way reaches the host no
// more.
TEST_F(CallEndingsTest, TheLegsDeferredCallsAndADigitAfterTheCallsEnd) {
  Start(1);
  sip_trunk_t* trunk = account_->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  const std::string to = Connect(trunk, "deferred");
  ASSERT_FALSE(to.empty());
  ASSERT_TRUE(wait_for([&] { return EventCount("event=102") == 1; }));
  sip_call_session_t* leg = trunk->hold_main_session();
  ASSERT_NE(leg, nullptr);
  const int32_t refs = leg->obj_count();
  struct deferred_t {
    const char* name;
    char digit;
    const char* event;
  };
  const deferred_t digits[] = {{"flash", '!', "10 -"}, {"a digit", '#', "7 #"}};
  for (const deferred_t& d : digits) {
    SCOPED_TRACE(d.name);
    const size_t before = TrunkEvents().size();
    ASSERT_TRUE(leg->async_call(sip_call_session_t::ASYNC_DTMF, static_cast<uintptr_t>(d.digit), nullptr));
    g_async_caller.drain();
    ASSERT_EQ(TrunkEvents().size(), before + 1);
    EXPECT_EQ(TrunkEvents().back(), d.event);
    EXPECT_EQ(leg->obj_count(), refs);
  }
  EXPECT_EQ(std::u16string(leg->get_last_dtmf()), u"#");
  ASSERT_TRUE(leg->async_call(sip_call_session_t::ASYNC_ANSWER_REINVITE, 0, nullptr));
  g_async_caller.drain();
  EXPECT_EQ(leg->obj_count(), refs);
  EXPECT_TRUE(NextRequest(300).empty());

  Send(InDialog("BYE", "deferred", to, 2, "bye"));
  Answers();
  ASSERT_TRUE(wait_for([&] { return EventCount("event=101") == 1; }));
  ASSERT_TRUE(wait_for([&] { return !has_leg(trunk); }));
  const size_t ended = TrunkEvents().size();
  ASSERT_TRUE(leg->async_call(sip_call_session_t::ASYNC_DTMF, static_cast<uintptr_t>('5'), nullptr));
  ASSERT_TRUE(leg->async_call(sip_call_session_t::ASYNC_ANSWER_REINVITE, 0, nullptr));
  // A second end of the dialog: ignored, its record freed, and the trunk
  // (whose leg this is no more) keeps what it has.
  auto* info = new sip_disconnect_info_t{nullptr, leg, nullptr};
  ASSERT_TRUE(leg->async_call(sip_call_session_t::ASYNC_DISCONNECT, 0, info));
  g_async_caller.drain();
  EXPECT_EQ(TrunkEvents().size(), ended) << "the ended call's digit or end reached the host";
  EXPECT_EQ(leg->obj_count(), 1) << "only the test holds the gone leg";
  leg->release_reference();
  trunk->release_reference();
}

}  // namespace
