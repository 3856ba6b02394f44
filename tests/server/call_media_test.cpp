// The audio stream of a call leg with real RTP streams on loopback, the
// media clock driven by the test clock: set-up from the agreed SDP, the tone
// generator, signals, SDES, the format change by re-INVITE, transcoding and
// the clean-up after which nothing is left alive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_media_fixture.h"
#include "media/media_test_support.h"

using namespace call_media_test;
using media_test::capture_stream_t;
using media_test::raw_peer_t;
using media_test::wait_until;
using sdp_test::fixture;

namespace {

class CallMediaTest : public media_test::media_clock_test_t {
 protected:
  void SetUp() override {
    media_clock_test_t::SetUp();
    leg = std::make_unique<leg_double_t>();
  }
  void TearDown() override {
    leg.reset();
    media_clock_test_t::TearDown();
  }
  std::unique_ptr<leg_double_t> leg;
};

std::string offer_to(const std::string& address, uint16_t port, const std::string& extra = "") {
  return "v=0\r\no=- 9 9 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
         std::to_string(port) + " RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n" + extra;
}

TEST_F(CallMediaTest, OpenTwiceSetsUpOnceWithTheSublink) {
  null_stream_t sublink(log_);
  leg->sublink = &sublink;
  ASSERT_TRUE(leg->open_audio_stream());
  const uint16_t port = leg->rtp_stream.get_local_port();
  ASSERT_TRUE(leg->open_audio_stream());
  EXPECT_EQ(leg->rtp_stream.get_local_port(), port);
  EXPECT_EQ(leg->count("Create audio stream rtp-audio-stream..."), 1u);
  EXPECT_EQ(leg->rtp_stream.get_sublink(), &sublink);
  leg->close_audio_stream();
  EXPECT_FALSE(leg->rtp_stream.is_setup());
}

TEST_F(CallMediaTest, ToneGeneratorFollowsTheCallState) {
  ASSERT_TRUE(leg->open_audio_stream());
  // Idle: stopping the stream puts nothing on it.
  leg->state = 0;
  leg->stop_audio_stream(false);
  EXPECT_FALSE(leg->rtp_stream.has_peer());
  // Offered: the tone generator goes back on the stream.
  leg->state = 4;
  leg->stop_audio_stream(false);
  EXPECT_EQ(leg->rtp_stream.get_peer(), &leg->terminator);
  EXPECT_EQ(leg->terminator.get_peer(), &leg->rtp_stream);
  EXPECT_TRUE(leg->terminator.is_started());
  leg->terminator_disconnect();
  EXPECT_FALSE(leg->rtp_stream.has_peer());
  EXPECT_FALSE(leg->terminator.has_peer());
  // Bound to another trunk's stream: neither connect nor disconnect touch it.
  capture_stream_t other(log_);
  ASSERT_TRUE(leg->rtp_stream.bind_peer(&other));
  leg->state = 6;
  leg->terminator_connect();
  EXPECT_EQ(leg->rtp_stream.get_peer(), &other);
  leg->terminator_disconnect();
  EXPECT_EQ(leg->rtp_stream.get_peer(), &other);
  leg->stop_audio_stream(true);  // unbinds, then the generator goes on
  EXPECT_EQ(leg->rtp_stream.get_peer(), &leg->terminator);
}

TEST_F(CallMediaTest, HostSignalsToPlatformSignals) {
  const std::vector<std::pair<int32_t, int>> rows = {{0, MEDIA_SIGNAL_DIAL},       {1, MEDIA_SIGNAL_RINGBACK},
                                                     {2, MEDIA_SIGNAL_BUSY},       {3, MEDIA_SIGNAL_CONGESTION},
                                                     {4, MEDIA_SIGNAL_SILENCE},    {7, MEDIA_SIGNAL_SILENCE},
                                                     {-1, MEDIA_SIGNAL_SILENCE}};
  int plays = 0;
  for (const auto& [host, platform] : rows) {
    SCOPED_TRACE(host);
    EXPECT_EQ(leg->trunk_generate_signal(host), HAL_OK);
    EXPECT_EQ(leg->terminator.get_signal(), platform);
    EXPECT_EQ(leg->stop_play, ++plays);
  }
  leg->trunk_generate_signal(1);
  EXPECT_EQ(leg->trunk_abort(), HAL_OK);
  EXPECT_EQ(leg->terminator.get_signal(), MEDIA_SIGNAL_SILENCE);
  EXPECT_EQ(leg->stop_rec, 1);
  EXPECT_EQ(leg->count("Media exchange aborted"), 1u);
}

// An incoming SDES call against a phone on loopback: the leg's answer
// carries the port and key the phone sends to, the tone generator's ring-back
// reaches the phone through SRTP, and the clean-up leaves nothing behind.
TEST_F(CallMediaTest, AnsweredSdesCallCarriesRingBackToThePhone) {
  media_stream_rtp_t phone(log_);
  capture_stream_t phone_ear(log_);
  ASSERT_TRUE(phone.setup_stream(loopback()));
  phone.set_tx_format(media_test::pcmu(), 20);
  ASSERT_TRUE(phone.start_rtp_receiver());
  ASSERT_TRUE(phone.bind_peer(&phone_ear));
  ASSERT_TRUE(phone.start_stream());

  leg->account.enable_inband_dtmf = true;
  leg->account.use_remote_address = true;
  ASSERT_TRUE(leg->answer(offer_to("127.0.0.1", phone.get_local_port(),
                                   "a=crypto:7 AES_CM_128_HMAC_SHA1_80 inline:cFYBg0CE4psqtorPHplFU/XrzVvd7IE9tUCkx1Pr\r\n")));
  const sdp_media_description_t* answer = leg->local_audio();
  ASSERT_NE(answer, nullptr);
  ASSERT_EQ(answer->get_crypto_count(), 1);
  EXPECT_EQ(answer->get_crypto_at(0)->tag, 7u);
  EXPECT_TRUE(leg->rtp_stream.is_srtp_active());
  EXPECT_EQ(leg->rtp_stream.get_tx_format().name(), "PCMU");

  rtp_crypto_param_t theirs, ours;
  theirs.suite = ours.suite = AES_CM_128_HMAC_SHA1_80;
  memcpy(theirs.key, answer->get_crypto_at(0)->first_key()->key, 30);
  memcpy(ours.key, leg->remote_crypto.key, 30);
  ASSERT_TRUE(phone.setup_srtp_policy(theirs, ours));
  phone.update_remote_address(loopback(), answer->get_port(), false);

  leg->terminator_connect();
  leg->trunk_generate_signal(1);
  steps(10);
  ASSERT_TRUE(wait_until([&] { return phone_ear.frames() >= 10; }));
  EXPECT_EQ(phone.get_counters().refused, 0u);

  leg->cleanup_rtp_audio_stream();
  EXPECT_EQ(leg->rfc2833_rx, nullptr);
  EXPECT_EQ(leg->rfc2833_tx, nullptr);
  EXPECT_EQ(leg->inband_rx, nullptr);
  EXPECT_EQ(leg->inband_tx, nullptr);
  EXPECT_FALSE(leg->rtp_stream.is_setup());
  EXPECT_EQ(leg->crypto_suite, 0);
  EXPECT_EQ(leg->local_crypto[0].suite, 0);
  EXPECT_TRUE(leg->current.is_empty());
  EXPECT_EQ(leg->local.count(), payload_set_t::s_std_audio_set.count());
  EXPECT_TRUE(leg->negotiated.is_empty());
  phone.close();
}

// A held call (c=0.0.0.0) sends nothing; the resuming re-INVITE gives the
// address and the media flows.
TEST_F(CallMediaTest, HoldAddressSendsNothingUntilResumed) {
  raw_peer_t phone;
  ASSERT_TRUE(leg->answer(offer_to("0.0.0.0", phone.port(), "a=sendonly\r\n")));
  leg->terminator_connect();
  leg->trunk_generate_signal(1);
  steps(10);
  EXPECT_EQ(leg->rtp_stream.get_counters().sent, 0u);
  EXPECT_TRUE(phone.drain(20).empty());

  ASSERT_TRUE(leg->remote(offer_to("127.0.0.1", phone.port())));
  ASSERT_TRUE(leg->apply_sdp_reoffer());
  ASSERT_TRUE(leg->prepare_sdp_reanswer());
  steps(10);
  ASSERT_TRUE(wait_until([&] { return leg->rtp_stream.get_counters().sent >= 10; }));
  EXPECT_FALSE(phone.drain(50).empty());
}

// A browser's DTLS call held and resumed by its re-INVITEs: the keys of the
// handshake stay on the stream through both (the re-offers carry no SDES
// suite, which must not read as a fall back to plain RTP), and the call's
// audio reaches the browser through SRTP again once resumed.
TEST_F(CallMediaTest, DtlsKeysOutliveHoldAndResume) {
  if (!dtls_available()) GTEST_SKIP() << "no DTLS certificate in this build";
  media_stream_rtp_t browser(log_);
  capture_stream_t browser_ear(log_);
  ASSERT_TRUE(browser.setup_stream(loopback()));
  browser.set_tx_format(media_test::pcmu(), 20);
  ASSERT_TRUE(browser.start_rtp_receiver());
  ASSERT_TRUE(browser.bind_peer(&browser_ear));
  ASSERT_TRUE(browser.start_stream());
  ASSERT_TRUE(browser.dtls.prepare_fingerprint("sha-256"));
  std::string fingerprint;
  for (size_t i = 0; i < browser.dtls.get_fingerprint_length(); ++i) {
    char hex[4];
    snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", browser.dtls.get_fingerprint()[i]);
    fingerprint += hex;
  }
  auto offer = [&](const char* direction) {
    return "v=0\r\no=- 9 9 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
           std::to_string(browser.get_local_port()) + " UDP/TLS/RTP/SAVPF 0\r\na=fingerprint:sha-256 " +
           fingerprint + "\r\na=setup:actpass\r\na=rtcp-mux\r\na=" + direction + "\r\n";
  };
  ASSERT_TRUE(leg->answer(offer("sendrecv")));
  const sdp_media_description_t* answer = leg->local_audio();
  ASSERT_NE(answer, nullptr);
  ASSERT_EQ(answer->get_setup_role(), DTLS_ROLE_PASSIVE);
  const sdp_fingerprint_t& ours = answer->get_fingerprint();
  browser.set_remote_fingerprint("sha-256", ours.bytes, ours.length, DTLS_ROLE_PASSIVE);
  browser.update_remote_address(loopback(), answer->get_port(), true);
  ASSERT_TRUE(wait_until([&] { return leg->rtp_stream.is_srtp_active() && browser.is_srtp_active(); }, 3000));

  for (const char* direction : {"sendonly", "sendrecv"}) {
    SCOPED_TRACE(direction);
    ASSERT_TRUE(leg->remote(offer(direction)));
    ASSERT_TRUE(leg->apply_sdp_reoffer());
    ASSERT_TRUE(leg->prepare_sdp_reanswer());
    EXPECT_TRUE(leg->rtp_stream.is_srtp_active()) << "the handshake's keys were dropped";
    EXPECT_TRUE(leg->rtp_stream.dtls.is_connected()) << "the same fingerprint keeps the association";
  }
  leg->terminator_connect();
  leg->trunk_generate_signal(1);
  steps(10);
  ASSERT_TRUE(wait_until([&] { return browser_ear.frames() >= 10; })) << browser_ear.frames();
  EXPECT_EQ(browser.get_counters().unauthenticated, 0u);
  browser.close();
}

TEST_F(CallMediaTest, SdesSuiteWithoutLocalKeyGoesOnWithoutSrtp) {
  ASSERT_TRUE(leg->remote(offer_to("127.0.0.1", 4000)));
  ASSERT_TRUE(leg->apply_audio_offer());
  leg->crypto_suite = AES_CM_128_HMAC_SHA1_32;  // no local entry of that suite
  ASSERT_TRUE(leg->open_audio_stream());
  EXPECT_TRUE(leg->setup_rtp_audio_stream());
  EXPECT_EQ(leg->count("Setup RTP audio stream : crypto session NOT started"), 1u);
  EXPECT_FALSE(leg->rtp_stream.is_srtp_active());
}

TEST_F(CallMediaTest, TranscodingWhenThePeerSpeaksAnotherFormat) {
  struct row_t {
    bool peer;
    const char* peer_format;
    int transcoding;
  };
  for (const row_t& row : std::vector<row_t>{{false, "PCMA", 0}, {true, "PCMU", 0}, {true, "PCMA", 1}}) {
    SCOPED_TRACE(row.peer_format);
    leg = std::make_unique<leg_double_t>();
    leg->current = payload_format_t("PCMU", 0, 8000);
    leg->has_peer = row.peer;
    leg->peer_format = payload_format_t(row.peer_format, std::string(row.peer_format) == "PCMU" ? 0 : 8, 8000);
    leg->check_transcoding();
    EXPECT_EQ(leg->transcoding, row.transcoding);
  }
}

TEST_F(CallMediaTest, ReconnectMediaStreams) {
  ASSERT_TRUE(leg->answer(offer_to("127.0.0.1", 4000)));  // PCMU only: PCMA is not negotiated
  // No dialog.
  leg->has_session = false;
  EXPECT_FALSE(leg->reconnect_media_streams(payload_format_t("PCMU", 0, 8000), 0));
  EXPECT_EQ(leg->count("SESSION IS nullptr"), 1u);
  leg->has_session = true;
  // A format the call did not agree on: no re-INVITE.
  EXPECT_FALSE(leg->reconnect_media_streams(payload_format_t("PCMA", 8, 8000), 0));
  EXPECT_EQ(leg->reinvites, 0);
  // The session cannot send it.
  leg->send_reinvite = [] { return false; };
  EXPECT_FALSE(leg->reconnect_media_streams(payload_format_t("PCMU", 0, 8000), 0));
  EXPECT_EQ(leg->reinvites, 1);
  // No answer within the wait.
  leg->set_reinvite_wait_ms(20);
  leg->send_reinvite = [] { return true; };
  EXPECT_FALSE(leg->reconnect_media_streams(payload_format_t("PCMU", 0, 8000), 0));
  EXPECT_EQ(leg->count("reinvite event raised (result:false)"), 1u);
  // The answer applied: the session built the offer on its own thread, which
  // needs the leg lock.
  leg->send_reinvite = [this] {
    bool offered = false;
    std::thread session([&] {
      critical_watch_t::scoped guard(leg->lock, "session");
      offered = leg->prepare_sdp_reoffer(false);
      leg->reinvite_event.set();
    });
    session.join();
    return offered;
  };
  EXPECT_TRUE(leg->reconnect_media_streams(payload_format_t("PCMU", 0, 8000), 0));
  EXPECT_EQ(leg->reinvite_audio_format.name(), "PCMU");
  EXPECT_EQ(sdp_test::formats_text(leg->local_audio()->get_media_formats()),
            "0:PCMU/8000 101:telephone-event/8000[0-15]");
  EXPECT_EQ(leg->count("Media streams reconnect started!"), 1u);
}

}  // namespace
