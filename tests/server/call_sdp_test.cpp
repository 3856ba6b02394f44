// SDP offer and answer of a call leg over real offers: formats, DTMF, SDES
// and DTLS keying, directions, m-lines kept in order, and what re-INVITEs
// repeat of the call.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "call_media_fixture.h"
#include "hal_timer.h"

using namespace call_media_test;
using sdp_test::fixture;

namespace {

// Each test gets a fresh leg, made once the test clock runs. A test may also put a new leg in its
// place midway, and the assignment then destroys the old one after the new one is built.
class CallSdpTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal::test_clock::enable();
    leg = std::make_unique<leg_double_t>();
  }
  void TearDown() override {
    // The leg's destructor runs cleanup_rtp_audio_stream(), so the leg goes while the test clock
    // is still on and before the base's TearDown.
    leg.reset();
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }
  // What the answer says, written and read back: one line per m-line.
  std::string answer_summary() {
    sdp_session_t answer;
    // Going through the encoded text makes the summary speak for what the peer would read, not for
    // the objects in memory. The word returned on failure equals no expected summary, so the
    // comparison fails visibly.
    if (!answer.decode(leg->local_text())) return "undecodable";
    std::string out;
    for (int i = 0; i < answer.get_media_count(); ++i) {
      const sdp_media_description_t& m = *answer.get_media_at(i);
      if (!out.empty()) out += " | ";
      std::string formats = sdp_test::formats_text(m.get_media_formats());
      // Raw tokens cover lines without RTP formats, such as "t38" or "*". The space is left out
      // when nothing stands before the token, which gives "image 0 udptl t38".
      for (const std::string& token : m.get_format_tokens()) formats += (formats.empty() ? "" : " ") + token;
      // The local port differs from run to run, so only zero (line refused) or not is shown:
      // "audio on RTP/AVP ..." against "video 0 RTP/AVP ...".
      out += m.get_media_name() + ' ' + (m.get_port() ? "on" : "0") + ' ' + m.get_protocol() + ' ' + formats;
      // A line without a direction adds nothing here, which is why refused lines and our first
      // offers end with their formats.
      if (m.get_direction() != SDP_DIRECTION_NONE) out += std::string(" ") + sdp_get_direction_name(m.get_direction());
      for (int k = 0; k < m.get_crypto_count(); ++k) {
        const sdp_crypto_parameter_t& c = *m.get_crypto_at(k);
        // Tag, suite and key length, so "crypto2/1/30" is tag 2, suite 1 and a 30-byte key. The
        // key itself is left out because it is fresh for each call; a parameter without a key
        // shows length 0.
        out += " crypto" + std::to_string(c.tag) + '/' + std::to_string(c.suite) + '/' +
               std::to_string(c.first_key() ? c.first_key()->length : 0);
      }
    }
    return out;
  }
  std::unique_ptr<leg_double_t> leg;
};

// An offer built from a template: the m-line's profile and its attributes.
std::string offer_text(const std::string& media) {
  // The media text must be whole lines, each ended by CRLF. The c= line stands at session level
  // and so serves all m-lines. The o= line is the same every time, so two re-offers built here in
  // a row carry an unchanged version and still have to be taken.
  return "v=0\r\no=- 77 77 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + media;
}

// 40 base64 characters, which make the 30 bytes of master key and salt that the AES_CM_128 suites
// need. The well-formed key leaves the suite as the reason for the refusal in the row that uses
// it.
const char* kSdesKey = "inline:cFYBg0CE4psqtorPHplFU/XrzVvd7IE9tUCkx1Pr";

// One row of the table below. When applied is false the test goes no further with the row, so
// answered and answer then play no part.
struct offer_case_t {
  const char* name;
  std::string offer;
  int dtmf_type;
  bool applied;       // apply_audio_offer
  bool answered;      // prepare_sdp_answer
  std::string answer;  // answer_summary when answered
};

TEST_F(CallSdpTest, OffersAndTheirAnswers) {
  // The payload type of telephone-event follows the offer, not this side's 101: the linphone row
  // answers 100 and the type 96 row answers 96. Refused lines keep their place and their formats,
  // with port 0.
  const std::vector<offer_case_t> cases = {
      {"baresip plain", fixture("baresip_plain.sdp"), SIP_DTMF_RFC2833, true, true,
       "audio on RTP/AVP 0:PCMU/8000 101:telephone-event/8000[0-15] sendrecv"},
      {"baresip SDES over RTP/AVP", fixture("baresip_sdes.sdp"), SIP_DTMF_RFC2833, true, true,
       "audio on RTP/AVP 0:PCMU/8000 101:telephone-event/8000[0-15] sendrecv crypto1/1/30"},
      // The accepted attribute's tag is echoed (RFC 4568), not tag 1.
      {"two suites, suite 1 second", fixture("sdes_two_suites.sdp"), SIP_DTMF_RFC2833, true, true,
       "audio on RTP/SAVP 0:PCMU/8000 101:telephone-event/8000[0-15] sendrecv crypto2/1/30"},
      // Video is refused in place; the 8 kHz telephone-event is the one taken.
      {"linphone audio and video", fixture("linphone_offer.sdp"), SIP_DTMF_RFC2833, true, true,
       "audio on RTP/AVP 0:PCMU/8000/1 100:telephone-event/8000[0-15] sendrecv | video 0 RTP/AVP 96:VP8/90000"},
      // No telephone-event offered: none answered, though a sender exists.
      {"SIPp default", fixture("sipp_default.sdp"), SIP_DTMF_RFC2833, true, true, "audio on RTP/AVP 0:PCMU/8000 sendrecv"},
      {"static payloads only", fixture("static_only.sdp"), SIP_DTMF_INFO, true, true,
       "audio on RTP/AVP 8:PCMA/8000/1 sendrecv"},
      {"two telephone-event rates", fixture("two_telephone_events.sdp"), SIP_DTMF_RFC2833, true, true,
       "audio on RTP/AVP 0:PCMU/8000 101:telephone-event/8000[0-15] sendrecv"},
      {"inactive at session level, video sendonly", fixture("session_inactive.sdp"), SIP_DTMF_RFC2833, true, true,
       "audio on RTP/AVP 0:PCMU/8000/1 101:telephone-event/8000[0-15] inactive | video 0 RTP/AVP 34:H263/90000"},
      {"hold with c=0.0.0.0", fixture("hold_c0.sdp"), SIP_DTMF_RFC2833, true, true,
       "audio on RTP/AVP 0:PCMU/8000 101:telephone-event/8000[0-15] recvonly"},
      {"bare LF", fixture("bare_lf.sdp"), SIP_DTMF_RFC2833, true, true,
       "audio on RTP/AVP 0:PCMU/8000/1 101:telephone-event/8000[0-15] sendrecv"},
      {"telephone-event under type 96",
       offer_text("m=audio 4000 RTP/AVP 8 96\r\na=rtpmap:96 telephone-event/8000\r\n"), SIP_DTMF_RFC2833, true, true,
       "audio on RTP/AVP 8:PCMA/8000/1 96:telephone-event/8000[0-15] sendrecv"},
      // An image line offered beside audio stays in the answer, refused.
      {"audio and T.38", offer_text("m=audio 4000 RTP/AVP 0\r\nm=image 4002 udptl t38\r\n"), SIP_DTMF_INFO, true, true,
       "audio on RTP/AVP 0:PCMU/8000/1 sendrecv | image 0 udptl t38"},
      {"application line kept in place",
       offer_text("m=application 5000 TCP/MSRP *\r\nm=audio 4000 RTP/AVP 0\r\n"), SIP_DTMF_INFO, true, true,
       "application 0 TCP/MSRP * | audio on RTP/AVP 0:PCMU/8000/1 sendrecv"},
      {"only T.38", fixture("t38_reinvite.sdp"), SIP_DTMF_RFC2833, false, false, ""},
      {"no common format", offer_text("m=audio 4000 RTP/AVP 18 3\r\n"), SIP_DTMF_RFC2833, false, false, ""},
      // A secure profile without keys this side takes is refused, not
      // answered with plain RTP.
      {"RTP/SAVP without crypto", offer_text("m=audio 4000 RTP/SAVP 0\r\n"), SIP_DTMF_RFC2833, false, false, ""},
      {"RTP/SAVP with suite 2 only",
       offer_text("m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_32 " + std::string(kSdesKey) + "\r\n"),
       SIP_DTMF_RFC2833, false, false, ""},
      {"RTP/SAVPF without fingerprint", offer_text("m=audio 4000 RTP/SAVPF 0\r\n"), SIP_DTMF_RFC2833, false, false, ""},
  };
  for (const offer_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // A new leg for each row, so that formats, keys and filters of one offer cannot colour the
    // next answer. The DTMF type must be on the account before the offer is applied.
    leg = std::make_unique<leg_double_t>();
    leg->account.dtmf_type = c.dtmf_type;
    // A fixture that does not decode ends the whole test here, with the decoder's reason, and the
    // rows after it do not run.
    ASSERT_TRUE(leg->remote(c.offer)) << leg->remote_sdp.get_decode_error();
    EXPECT_EQ(leg->apply_audio_offer(), c.applied);
    // No answer is prepared after a refused offer.
    if (!c.applied) continue;
    EXPECT_EQ(leg->prepare_sdp_answer(), c.answered);
    if (c.answered) {
      EXPECT_EQ(answer_summary(), c.answer);
    }
  }
}

TEST_F(CallSdpTest, RefusalsSayWhy) {
  // The leg knows PCMU and PCMA only, so payload 18 leaves nothing in common. The second refusal
  // has another cause, no audio line at all, and must log its own message.
  leg->remote(offer_text("m=audio 4000 RTP/AVP 18\r\n"));
  EXPECT_FALSE(leg->apply_audio_offer());
  EXPECT_EQ(leg->count("apply audio offer : formats intersection is EMPTY!"), 1u);
  leg->remote(fixture("t38_reinvite.sdp"));
  EXPECT_FALSE(leg->apply_audio_offer());
  EXPECT_EQ(leg->count("apply audio offer : has no audio data!"), 1u);
}

TEST_F(CallSdpTest, DtmfFiltersOfAnOffer) {
  // Offered under 96: both RFC 2833 filters take 96.
  ASSERT_TRUE(leg->answer(offer_text("m=audio 4000 RTP/AVP 0 96\r\na=rtpmap:96 telephone-event/8000\r\n")));
  // Asserted, not expected, because the payload types are read through these pointers next.
  ASSERT_NE(leg->rfc2833_rx, nullptr);
  ASSERT_NE(leg->rfc2833_tx, nullptr);
  EXPECT_EQ(leg->rfc2833_rx->get_payload_type(), 96);
  EXPECT_EQ(leg->rfc2833_tx->get_payload_type(), 96);
  EXPECT_EQ(leg->inband_rx, nullptr);

  // Not offered, "dtmftype" 0: a sender with 101 all the same; in-band
  // detection when the account asks for it.
  leg = std::make_unique<leg_double_t>();
  // Has to be set before answer(), since the filters are there once the offer has been applied and
  // answered.
  leg->account.enable_inband_dtmf = true;
  ASSERT_TRUE(leg->answer(fixture("sipp_default.sdp")));
  ASSERT_NE(leg->rfc2833_tx, nullptr);
  EXPECT_EQ(leg->rfc2833_tx->get_payload_type(), 101);
  // In-band detection comes in addition to the RFC 2833 receiver and does not replace it.
  ASSERT_NE(leg->rfc2833_rx, nullptr);
  EXPECT_NE(leg->inband_rx, nullptr);

  // In-band sending.
  leg = std::make_unique<leg_double_t>();
  // The DTMF type picks the sender: in-band puts inband_tx in place of rfc2833_tx. The same offer
  // gave an RFC 2833 sender just above, so the account alone makes the difference.
  leg->account.dtmf_type = SIP_DTMF_INBAND;
  ASSERT_TRUE(leg->answer(fixture("sipp_default.sdp")));
  EXPECT_EQ(leg->rfc2833_tx, nullptr);
  EXPECT_NE(leg->inband_tx, nullptr);
}

TEST_F(CallSdpTest, SdesKeysOfAnIncomingCall) {
  ASSERT_TRUE(leg->remote(fixture("sdes_two_suites.sdp")));
  ASSERT_TRUE(leg->apply_audio_offer());
  // The offer lists this suite second, so the choice goes by suite and not by position. All three
  // places must name the same suite for the stream to be keyed both ways.
  EXPECT_EQ(leg->crypto_suite, AES_CM_128_HMAC_SHA1_80);
  EXPECT_EQ(leg->remote_crypto.suite, AES_CM_128_HMAC_SHA1_80);
  EXPECT_EQ(leg->local_crypto[0].suite, AES_CM_128_HMAC_SHA1_80);
  // The key of the offer's second attribute, ours fresh.
  const sdp_crypto_key_t* offered = leg->remote_sdp.get_media_description(SDP_MEDIA_AUDIO)->get_crypto_at(1)->first_key();
  // The 30 bytes are a 16-byte master key followed by a 14-byte salt. Each direction has a key of
  // its own in SDES: the offered one is for what the peer sends, so ours must differ from it.
  EXPECT_EQ(memcmp(leg->remote_crypto.key, offered->key, 30), 0);
  EXPECT_NE(memcmp(leg->local_crypto[0].key, offered->key, 30), 0);
  ASSERT_TRUE(leg->prepare_sdp_answer());
  const sdp_crypto_parameter_t* sent = leg->local_audio()->get_crypto_at(0);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->tag, 2u);
  // The key sent must be the very one in local_crypto, or the peer could not decrypt what this
  // side sends.
  EXPECT_EQ(memcmp(sent->first_key()->key, leg->local_crypto[0].key, 30), 0);
  // The answer carries neither of the optional key fields, lifetime and MKI.
  EXPECT_EQ(sent->first_key()->lifetime, 0u);
  EXPECT_EQ(sent->first_key()->mki_length, 0u);
  // The stream is keyed by the time the answer is ready, so it can take SRTP as soon as the peer
  // has the answer.
  EXPECT_TRUE(leg->rtp_stream.is_srtp_active());
  // The key never reaches the log.
  EXPECT_EQ(leg->count("inline"), 0u);
}

TEST_F(CallSdpTest, DtlsOfferIsAnsweredWithFingerprintOrRefused) {
  // The browser flag is set before the offer is applied. From there the test has two valid ends,
  // depending on whether the build can make a fingerprint.
  leg->webrtc = true;
  ASSERT_TRUE(leg->remote(fixture("chromium_offer_ssrc.sdp")));
  ASSERT_TRUE(leg->apply_audio_offer());
  EXPECT_EQ(leg->crypto_suite, 0);  // DTLS, not SDES
  // The peer's role is known as soon as the offer is applied, with or without a certificate on
  // this side.
  EXPECT_EQ(leg->rtp_stream.dtls.get_remote_role(), DTLS_ROLE_ACTPASS);
  if (!dtls_available()) {
    // Without a certificate the call cannot be keyed: no plain answer.
    EXPECT_FALSE(leg->prepare_sdp_answer());
    EXPECT_EQ(leg->count("prepare audio answer : failed -- no DTLS fingerprint!"), 1u);
    return;
  }
  ASSERT_TRUE(leg->prepare_sdp_answer());
  const sdp_media_description_t* audio = leg->local_audio();
  EXPECT_TRUE(audio->get_fingerprint().is_set());
  EXPECT_EQ(audio->get_setup_role(), DTLS_ROLE_PASSIVE) << "an actpass offer makes us the server";
  EXPECT_EQ(audio->get_ssrc_count(), 4);
  EXPECT_EQ(audio->get_mid(), "0");
  EXPECT_TRUE(audio->get_rtcp_mux());
  EXPECT_EQ(audio->get_candidate_count(), 1);
  EXPECT_TRUE(leg->local_sdp.is_ice_lite()) << "we only answer checks: the browser must nominate";
}

// baresip keys DTLS at session level, a=setup there too.
TEST_F(CallSdpTest, SessionLevelFingerprintAndSetup) {
  struct row_t {
    const char* setup;
    int remote_role;
    int our_role;
  };
  // Our role is the opposite of the peer's. An actpass offer leaves the choice to us, and we take
  // passive, waiting for the peer to open the handshake.
  const std::vector<row_t> rows = {{"actpass", DTLS_ROLE_ACTPASS, DTLS_ROLE_PASSIVE},
                                   {"active", DTLS_ROLE_ACTIVE, DTLS_ROLE_PASSIVE},
                                   {"passive", DTLS_ROLE_PASSIVE, DTLS_ROLE_ACTIVE}};
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.setup);
    leg = std::make_unique<leg_double_t>();
    std::string offer = fixture("baresip_dtls.sdp");
    const size_t at = offer.find("a=setup:actpass");
    // Without this check a fixture lacking the line would make replace() throw on npos instead of
    // failing with a clear message.
    ASSERT_NE(at, std::string::npos);
    offer.replace(at, strlen("a=setup:actpass"), std::string("a=setup:") + row.setup);
    ASSERT_TRUE(leg->remote(offer));
    ASSERT_TRUE(leg->apply_audio_offer());
    EXPECT_EQ(leg->crypto_suite, 0);
    EXPECT_EQ(leg->rtp_stream.dtls.get_remote_role(), row.remote_role);
    // The connection role is settled by apply_audio_offer() already, before there is an answer.
    // These role checks therefore hold in both kinds of build, and only the last one depends on
    // the certificate.
    EXPECT_EQ(leg->rtp_stream.dtls.get_dtls_connection_role(), row.our_role);
    // Answered with a fingerprint or not at all.
    EXPECT_EQ(leg->prepare_sdp_answer(), dtls_available());
  }
}

TEST_F(CallSdpTest, BrowserOfferOfOurs) {
  leg->webrtc = true;
  // Called before the build is checked, because the refusal without a fingerprint is tested too.
  const bool made = leg->prepare_sdp_offer();
  if (!dtls_available()) {
    EXPECT_FALSE(made);
    EXPECT_EQ(leg->count("prepare audio offer : failed -- no DTLS fingerprint!"), 1u);
    return;
  }
  ASSERT_TRUE(made);
  const sdp_media_description_t* audio = leg->local_audio();
  EXPECT_EQ(audio->get_protocol(), "RTP/SAVPF");
  // A browser is offered PCMU alone, although the leg's set holds PCMA as well; a plain offer from
  // the same set lists both.
  EXPECT_EQ(sdp_test::formats_text(audio->get_media_formats()), "0:PCMU/8000 101:telephone-event/8000[0-15]");
  // An offer leaves the role open with actpass, and the answerer picks active or passive.
  EXPECT_EQ(audio->get_setup_role(), DTLS_ROLE_ACTPASS);
  EXPECT_EQ(audio->get_ssrc_count(), 4);
  EXPECT_EQ(audio->get_candidate_count(), 1);
  EXPECT_TRUE(leg->local_sdp.is_ice_lite());
}

// Browser ICE data of an answer: the credentials once made stay the call's.
TEST_F(CallSdpTest, AnswerAfterProgressKeepsIceCredentials) {
  leg->webrtc = true;
  ASSERT_TRUE(leg->remote(fixture("chromium_offer_mdns.sdp")));
  ASSERT_TRUE(leg->apply_audio_offer());
  // The stream has its local port from here on, and the candidate checked at the end must name
  // that port.
  ASSERT_TRUE(leg->open_audio_stream());
  // The 183: an answer's description, then the stream set up with it.
  leg->local_sdp.cleanup();
  auto first = std::make_unique<sdp_media_description_t>(&leg->local_sdp, SDP_MEDIA_AUDIO);
  ASSERT_TRUE(leg->make_ice_answer(*first, false));
  // Credentials may stand at session or at media level, and the level not used is empty. Joining
  // the two strings gives the value wherever it was written. It has to be read before the
  // description is moved into local_sdp, which leaves first null.
  const std::string ufrag = leg->local_sdp.get_ice_ufrag() + first->get_ice_ufrag();
  const std::string pwd = leg->local_sdp.get_ice_pwd() + first->get_ice_pwd();
  ASSERT_FALSE(ufrag.empty());
  leg->local_sdp.add_media_description(std::move(first));
  ASSERT_TRUE(leg->setup_rtp_audio_stream());
  // The agent must expect the credentials the peer was sent, otherwise the peer's connectivity
  // checks would fail.
  EXPECT_EQ(leg->rtp_stream.get_ice_agent().get_local_ufrag(), ufrag);
  EXPECT_EQ(leg->rtp_stream.get_ice_agent().get_remote_ufrag(), "RFjo");
  // The 200: the same credentials, whatever reuse says.
  leg->local_sdp.cleanup();
  auto second = std::make_unique<sdp_media_description_t>(&leg->local_sdp, SDP_MEDIA_AUDIO);
  // The second argument is false as before, and still the credentials have to be the ones of the
  // 183: the agent already runs with them.
  ASSERT_TRUE(leg->make_ice_answer(*second, false));
  EXPECT_EQ(leg->local_sdp.get_ice_ufrag() + second->get_ice_ufrag(), ufrag);
  EXPECT_EQ(leg->local_sdp.get_ice_pwd() + second->get_ice_pwd(), pwd);
  ASSERT_EQ(second->get_candidate_count(), 1);
  EXPECT_EQ(second->get_candidate_at(0)->port, leg->rtp_stream.get_local_port());
  EXPECT_EQ(second->get_candidate_at(0)->params.size(), 1u);
}

// Offer direction x this side's hold: the re-answer's direction and the
// stream's.
TEST_F(CallSdpTest, ReanswerDirections) {
  struct row_t {
    const char* direction_line;  // "" for none
    bool local_hold;
    int answer;
  };
  // The answer mirrors the offer, and our hold then takes receiving away. For example, sendonly
  // mirrors to recvonly, and under hold nothing is left of it: inactive. A recvonly offer mirrors
  // to sendonly, which a hold does not change.
  const std::vector<row_t> rows = {
      {"", false, SDP_DIRECTION_SENDRECV},          {"a=sendrecv\r\n", false, SDP_DIRECTION_SENDRECV},
      {"a=sendonly\r\n", false, SDP_DIRECTION_RECVONLY}, {"a=recvonly\r\n", false, SDP_DIRECTION_SENDONLY},
      {"a=inactive\r\n", false, SDP_DIRECTION_INACTIVE}, {"", true, SDP_DIRECTION_SENDONLY},
      {"a=sendrecv\r\n", true, SDP_DIRECTION_SENDONLY},  {"a=sendonly\r\n", true, SDP_DIRECTION_INACTIVE},
      {"a=recvonly\r\n", true, SDP_DIRECTION_SENDONLY},  {"a=inactive\r\n", true, SDP_DIRECTION_INACTIVE},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(std::string("offer '") + row.direction_line + "' hold " + (row.local_hold ? "yes" : "no"));
    leg = std::make_unique<leg_double_t>();
    ASSERT_TRUE(leg->answer(fixture("baresip_plain.sdp")));
    if (row.local_hold) {
      // Puts the leg on hold. The hold is the leg's own state and must last through the peer's
      // re-offer that follows, although no answer to this re-offer is applied.
      ASSERT_TRUE(leg->prepare_sdp_reoffer(true));
    }
    ASSERT_TRUE(leg->remote(offer_text("m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n" +
                                       std::string(row.direction_line))));
    ASSERT_TRUE(leg->apply_sdp_reoffer());
    ASSERT_TRUE(leg->prepare_sdp_reanswer());
    EXPECT_EQ(leg->local_audio()->get_direction(), row.answer);
    // The stream has to follow the description, or media would go on flowing in a direction the
    // answer has just closed.
    EXPECT_EQ(leg->rtp_stream.get_direction(), static_cast<uint32_t>(row.answer));
  }
}

TEST_F(CallSdpTest, ReanswerAnswersEveryOfferedLine) {
  ASSERT_TRUE(leg->answer(fixture("linphone_offer.sdp")));
  ASSERT_TRUE(leg->remote(offer_text(
      "m=video 4004 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\nm=audio 4000 RTP/AVP 0\r\nm=image 4002 udptl t38\r\n")));
  ASSERT_TRUE(leg->apply_sdp_reoffer());
  ASSERT_TRUE(leg->prepare_sdp_reanswer());
  // The order is that of the new offer, video first, not that of the first call, since the peer
  // matches lines by position. Telephone-event keeps the 100 agreed in the first call, although
  // this re-offer does not list it.
  EXPECT_EQ(answer_summary(), "video 0 RTP/AVP 96:VP8/90000 | audio on RTP/AVP 0:PCMU/8000/1 100:telephone-event/8000[0-15] sendrecv | "
            "image 0 udptl t38");
  EXPECT_EQ(leg->count("Prepare null image answer..."), 1u);

  // Only T.38: no audio to answer with, the re-answer fails and leaves no
  // half-built lines.
  ASSERT_TRUE(leg->remote(fixture("t38_reinvite.sdp")));
  EXPECT_FALSE(leg->apply_sdp_reoffer());
  EXPECT_FALSE(leg->prepare_sdp_reanswer());
  // The previous answer had three lines here; none of them may remain after the failure.
  EXPECT_EQ(leg->local_sdp.get_media_count(), 0);
}

TEST_F(CallSdpTest, ReInvitesRepeatTheCallsSdesKey) {
  ASSERT_TRUE(leg->answer(fixture("sdes_two_suites.sdp")));
  const uint64_t id = leg->local_sdp.get_origin_id();
  const uint64_t version = leg->local_sdp.get_origin_version();
  // A copy, because local_crypto is what a re-INVITE could overwrite, and the later comparisons
  // need the key as it was.
  rtp_crypto_param_t ours = leg->local_crypto[0];

  // Our hold: the profile, tag and key of the call, send only.
  leg->reinvite_audio_format.assign(leg->current);
  ASSERT_TRUE(leg->prepare_sdp_reoffer(true));
  EXPECT_EQ(answer_summary(), "audio on RTP/SAVP 0:PCMU/8000 101:telephone-event/8000[0-15] sendonly crypto2/1/30");
  EXPECT_EQ(memcmp(leg->local_audio()->get_crypto_at(0)->first_key()->key, ours.key, 30), 0);
  EXPECT_TRUE(leg->local_sdp.is_hold());
  EXPECT_EQ(leg->local_sdp.get_origin_id(), id);
  // Each new description in the dialog raises the version by one under the same id: our re-offer
  // gives version + 1, the re-answer below version + 2.
  EXPECT_EQ(leg->local_sdp.get_origin_version(), version + 1);

  // The peer's re-offer with its key unchanged: our key and the inbound
  // context stay.
  const uint32_t generation = leg->rtp_stream.get_srtp_inbound_generation();
  ASSERT_TRUE(leg->remote(fixture("sdes_two_suites.sdp")));
  ASSERT_TRUE(leg->apply_sdp_reoffer());
  ASSERT_TRUE(leg->prepare_sdp_reanswer());
  // Still sendonly, because our hold outlives the peer's re-offer.
  EXPECT_EQ(answer_summary(), "audio on RTP/SAVP 0:PCMU/8000 101:telephone-event/8000[0-15] sendonly crypto2/1/30");
  EXPECT_EQ(memcmp(leg->local_crypto[0].key, ours.key, 30), 0);
  // A rebuilt inbound context would start with a new rollover counter and replay window in the
  // middle of the peer's packet sequence.
  EXPECT_EQ(leg->rtp_stream.get_srtp_inbound_generation(), generation);
  EXPECT_EQ(leg->local_sdp.get_origin_version(), version + 2);

  // A re-offer that drops the keys of its secure profile is refused.
  ASSERT_TRUE(leg->remote(offer_text("m=audio 4000 RTP/SAVP 0\r\n")));
  // The refusal does not end the call's media: the same leg has to take the next re-offer.
  EXPECT_FALSE(leg->apply_sdp_reoffer());

  // One in plain RTP/AVP takes the call back to plain RTP both ways.
  ASSERT_TRUE(leg->remote(offer_text("m=audio 4000 RTP/AVP 0\r\n")));
  // The profile makes the difference. Without keys, RTP/SAVP is refused, while RTP/AVP is a proper
  // request for plain RTP.
  ASSERT_TRUE(leg->apply_sdp_reoffer());
  ASSERT_TRUE(leg->prepare_sdp_reanswer());
  EXPECT_EQ(leg->local_audio()->get_crypto_count(), 0);
  EXPECT_FALSE(leg->rtp_stream.is_srtp_active());
}

TEST_F(CallSdpTest, ReInvitesRepeatTheCallsDtlsData) {
  if (!dtls_available()) GTEST_SKIP() << "no DTLS certificate in this build";
  leg->webrtc = true;
  ASSERT_TRUE(leg->answer(fixture("chromium_offer_ssrc.sdp")));
  // Taken from the agent and not from the description, so the re-offer is compared with what the
  // stream really uses.
  const std::string ufrag = leg->rtp_stream.get_ice_agent().get_local_ufrag();
  ASSERT_TRUE(leg->prepare_sdp_reoffer(true));
  const sdp_media_description_t* audio = leg->local_audio();
  EXPECT_TRUE(audio->get_fingerprint().is_set());
  // Our re-offer says actpass again although the first answer had settled on passive. The
  // re-answer further down returns to passive.
  EXPECT_EQ(audio->get_setup_role(), DTLS_ROLE_ACTPASS);
  EXPECT_EQ(audio->get_ice_ufrag(), ufrag);
  // The profile of the browser's offer is repeated, whereas a first offer of ours says RTP/SAVPF.
  EXPECT_EQ(audio->get_protocol(), "UDP/TLS/RTP/SAVPF");
  ASSERT_TRUE(leg->remote(fixture("chromium_offer_ssrc.sdp")));
  ASSERT_TRUE(leg->apply_sdp_reoffer());
  ASSERT_TRUE(leg->prepare_sdp_reanswer());
  EXPECT_TRUE(leg->local_audio()->get_fingerprint().is_set());
  EXPECT_EQ(leg->local_audio()->get_setup_role(), DTLS_ROLE_PASSIVE);
  EXPECT_TRUE(leg->local_sdp.is_ice_lite());
}

// The address written into o= and c=: the public one behind NAT when there
// is one, also in re-INVITEs (a 0.0.0.0 there would stop the peer sending).
TEST_F(CallSdpTest, DescriptionAddress) {
  struct row_t {
    bool over_nat;
    const char* public_address;
    bool public_written;
  };
  // The public address is written only when the leg is behind NAT and the address is not 0.0.0.0.
  // In the other cases the local address is used, which the leg double sets to loopback.
  const std::vector<row_t> rows = {
      {false, "203.0.113.5", false}, {true, "203.0.113.5", true}, {true, "0.0.0.0", false}};
  for (const row_t& row : rows) {
    SCOPED_TRACE(std::string(row.public_address) + (row.over_nat ? " over NAT" : " direct"));
    leg = std::make_unique<leg_double_t>();
    // The leg gets a copy of these addresses whenever it asks for them, so they must be filled in
    // before answer().
    leg->addresses.over_nat = row.over_nat;
    inet_pton(AF_INET, row.public_address, &leg->addresses.public_address);
    const std::string expected = row.public_written ? row.public_address : "127.0.0.1";
    ASSERT_TRUE(leg->answer(fixture("baresip_plain.sdp")));
    EXPECT_EQ(sdp_test::address_text(leg->local_sdp.get_connection()), expected);
    EXPECT_EQ(leg->local_sdp.get_origin_address(), expected);
    // A hold is told by the direction alone; c= keeps the real address.
    ASSERT_TRUE(leg->prepare_sdp_reoffer(true));
    EXPECT_EQ(sdp_test::address_text(leg->local_sdp.get_connection()), expected);
    ASSERT_TRUE(leg->remote(fixture("baresip_plain.sdp")));
    ASSERT_TRUE(leg->apply_sdp_reoffer());
    ASSERT_TRUE(leg->prepare_sdp_reanswer());
    EXPECT_EQ(sdp_test::address_text(leg->local_sdp.get_connection()), expected);
  }
}

TEST_F(CallSdpTest, OriginOfProgressAndAnswerIsOne) {
  ASSERT_TRUE(leg->answer(fixture("baresip_plain.sdp")));  // the 183
  const uint64_t id = leg->local_sdp.get_origin_id();
  const uint64_t version = leg->local_sdp.get_origin_version();
  // Prepared again without a new offer, so this is the same description sent twice and the version
  // must stand still, unlike in a re-INVITE.
  ASSERT_TRUE(leg->prepare_sdp_answer());  // the 200
  EXPECT_EQ(leg->local_sdp.get_origin_id(), id);
  EXPECT_EQ(leg->local_sdp.get_origin_version(), version);
}

TEST_F(CallSdpTest, OutgoingOfferAndItsAnswer) {
  ASSERT_TRUE(leg->prepare_sdp_offer());
  EXPECT_EQ(answer_summary(), "audio on RTP/AVP 0:PCMU/8000 8:PCMA/8000 101:telephone-event/8000[0-15]");
  // The phone answers PCMA with its telephone-event under 100.
  ASSERT_TRUE(leg->remote(offer_text("m=audio 4000 RTP/AVP 8 100\r\na=rtpmap:100 telephone-event/8000\r\n")));
  // Two formats were offered and the answer picks one. The peer also chose 100 for telephone-event
  // where we offered 101, and both filters must go by the answer.
  ASSERT_TRUE(leg->apply_sdp_answer());
  EXPECT_EQ(leg->current.name(), "PCMA");
  EXPECT_EQ(leg->rfc2833_tx->get_payload_type(), 100);
  EXPECT_EQ(leg->rfc2833_rx->get_payload_type(), 100);

  // An answer with keys this side never offered is refused.
  ASSERT_TRUE(leg->remote(fixture("baresip_sdes_answer.sdp")));
  // Our offer was plain RTP/AVP without a crypto line, so there is no local key that these could
  // pair with.
  EXPECT_FALSE(leg->apply_sdp_answer());
  EXPECT_EQ(leg->count("apply audio answer : suitable crypto param not found - disconnect"), 1u);

  // An empty local set offers nothing.
  leg = std::make_unique<leg_double_t>();
  // The account still holds PCMU and PCMA: the offer is built from the local set, not from the
  // account.
  leg->local.remove_all();
  EXPECT_FALSE(leg->prepare_sdp_offer());
  EXPECT_EQ(leg->count("prepare audio offer : audio set is EMPTY!"), 1u);
}

TEST_F(CallSdpTest, ReanswerOfOurReofferChangesTheFormat) {
  leg->account.payload_set.add_format(payload_format_t("G729", 18, 8000));
  // The constructor filled the local set before G729 was added to the account, so it has to be
  // assigned again.
  leg->local.assign(leg->account.payload_set);
  ASSERT_TRUE(leg->answer(offer_text("m=audio 4000 RTP/AVP 0 8 18\r\n")));
  EXPECT_EQ(leg->current.name(), "PCMU");
  // Set after the first answer, so the single transcoding call counted at the end can only come
  // from the re-answer.
  leg->has_peer = true;
  leg->peer_format = payload_format_t("PCMU", 0, 8000);
  // Set by hand here; in a running call reconnect_media_streams() passes the wanted format this
  // way to the thread that builds the offer.
  leg->reinvite_audio_format = payload_format_t("PCMA", 8, 8000);
  ASSERT_TRUE(leg->prepare_sdp_reoffer(false));
  // Only the wanted format is offered, though three were agreed, so the peer cannot answer with
  // another. Telephone-event is added under 101 even though the first offer had none.
  EXPECT_EQ(answer_summary(), "audio on RTP/AVP 8:PCMA/8000 101:telephone-event/8000[0-15]");
  ASSERT_TRUE(leg->remote(offer_text("m=audio 4000 RTP/AVP 8\r\n")));
  ASSERT_TRUE(leg->apply_sdp_reanswer());
  EXPECT_EQ(leg->current.name(), "PCMA");
  EXPECT_EQ(leg->transcoding, 1);  // the peer still speaks PCMU
}

}  // namespace
