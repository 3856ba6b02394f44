// Offers and answers of real phones and browsers, and odd ones, read into a
// session: what each audio line offers, how it is keyed, and that writing a
// decoded session and reading it again keeps everything.
#include <gtest/gtest.h>

#include <string>

#include "sdp_session.h"
#include "sdp_test_support.h"

namespace {

using sdp_test::address_text;
using sdp_test::describe;
using sdp_test::fixture;
using sdp_test::formats_text;

// What one fixture must decode to. Only media_count speaks of the whole session; the other values
// belong to its first audio line, with the session level filling in where noted. Rows are
// initialised by position, so a field added or moved here has to be added or moved in every row of
// k_rows too.
struct fixture_row_t {
  const char* file;
  // Counts all media lines, not just audio: the browser offer with a data channel expects 2.
  int media_count;
  uint16_t port;
  const char* protocol;
  // The text formats_text builds, in the order of the set. The channel count shows only when it is
  // not zero, so 0:PCMU/8000 and 0:PCMU/8000/1 are different expectations: channels() returned 0
  // for the first and 1 for the second.
  const char* formats;
  int direction;  // folded with the session level
  const char* address;
  int crypto_count;
  const char* fingerprint;  // algorithm, "" none (media level, else session level)
  int setup;                // media level, else session level
  const char* ice_ufrag;    // media level, else session level
  int candidates;
  int ssrc;
  const char* mid;
  bool rtcp_mux;
};

// Both table tests below walk these rows, so a new row is checked for its decoded values and for
// the write-and-read round trip at once. The audio line has to be the first media line of its
// fixture, which is why the fax re-invite, having no audio, is tested on its own further down.
const fixture_row_t k_rows[] = {
    {"baresip_plain.sdp", 1, 16110, "RTP/AVP",
     "0:PCMU/8000 8:PCMA/8000 9:G722/8000 96:opus/48000/2[stereo=1;sprop-stereo=1] 101:telephone-event/8000[0-15]",
     SDP_DIRECTION_SENDRECV, "192.0.2.2", 0, "", DTLS_ROLE_NONE, "", 0, 1, "", false},
    {"baresip_sdes.sdp", 1, 16218, "RTP/AVP",
     "0:PCMU/8000 8:PCMA/8000 9:G722/8000 96:opus/48000/2[stereo=1;sprop-stereo=1] 101:telephone-event/8000[0-15]",
     SDP_DIRECTION_SENDRECV, "192.0.2.2", 1, "", DTLS_ROLE_NONE, "", 0, 1, "", false},
    {"baresip_sdes_answer.sdp", 1, 16428, "RTP/SAVP",
     "96:opus/48000/2[stereo=1;sprop-stereo=1] 0:PCMU/8000 101:telephone-event/8000[0-15]", SDP_DIRECTION_SENDRECV,
     "192.0.2.2", 1, "", DTLS_ROLE_NONE, "", 0, 1, "", false},
    {"baresip_dtls.sdp", 1, 16322, "UDP/TLS/RTP/SAVPF",
     "0:PCMU/8000 8:PCMA/8000 9:G722/8000 96:opus/48000/2[stereo=1;sprop-stereo=1] 101:telephone-event/8000[0-15]",
     SDP_DIRECTION_SENDRECV, "192.0.2.2", 0, "sha-256", DTLS_ROLE_ACTPASS, "TatzIC7", 2, 1, "", false},
    {"linphone_offer.sdp", 2, 7078, "RTP/AVP",
     "96:opus/48000/2[useinbandfec=1] 97:speex/16000[vbr=on] 98:speex/8000[vbr=on] 0:PCMU/8000/1 8:PCMA/8000/1 "
     "18:G729/8000/1[annexb=yes] 101:telephone-event/48000 99:telephone-event/16000 100:telephone-event/8000",
     SDP_DIRECTION_NONE, "192.0.2.10", 0, "", DTLS_ROLE_NONE, "", 0, 0, "", false},
    {"chromium_offer_ssrc.sdp", 1, 40217, "UDP/TLS/RTP/SAVPF",
     "111:opus/48000/2[minptime=10;useinbandfec=1] 63:red/48000/2[111/111] 9:G722/8000 0:PCMU/8000 8:PCMA/8000 "
     "13:CN/8000 110:telephone-event/48000 126:telephone-event/8000",
     SDP_DIRECTION_SENDRECV, "192.0.2.2", 0, "sha-256", DTLS_ROLE_ACTPASS, "d4i9", 4, 2, "0", true},
    {"chromium_offer_recvonly.sdp", 1, 52847, "UDP/TLS/RTP/SAVPF",
     "111:opus/48000/2[minptime=10;useinbandfec=1] 63:red/48000/2[111/111] 9:G722/8000 0:PCMU/8000 8:PCMA/8000 "
     "13:CN/8000 110:telephone-event/48000 126:telephone-event/8000",
     SDP_DIRECTION_RECVONLY, "192.0.2.2", 0, "sha-256", DTLS_ROLE_ACTPASS, "B9gY", 4, 0, "0", true},
    {"chromium_offer_mdns.sdp", 2, 54842, "UDP/TLS/RTP/SAVPF",
     "111:opus/48000/2[minptime=10;useinbandfec=1] 9:G722/8000 0:PCMU/8000 8:PCMA/8000 126:telephone-event/8000",
     SDP_DIRECTION_SENDRECV, "0.0.0.0", 0, "sha-256", DTLS_ROLE_ACTPASS, "RFjo", 2, 1, "0", true},
    {"chromium_answer.sdp", 1, 36454, "UDP/TLS/RTP/SAVPF",
     "111:opus/48000/2[minptime=10;useinbandfec=1] 63:red/48000/2[111/111] 9:G722/8000 0:PCMU/8000 8:PCMA/8000 "
     "13:CN/8000 110:telephone-event/48000 126:telephone-event/8000",
     SDP_DIRECTION_SENDRECV, "192.0.2.2", 0, "sha-256", DTLS_ROLE_ACTIVE, "sZCu", 2, 1, "0", true},
    {"sipp_default.sdp", 1, 6008, "RTP/AVP", "0:PCMU/8000", SDP_DIRECTION_NONE, "127.0.0.1", 0, "", DTLS_ROLE_NONE,
     "", 0, 0, "", false},
    {"static_only.sdp", 1, 40000, "RTP/AVP", "8:PCMA/8000/1 0:PCMU/8000/1 18:G729/8000/1 3:GSM/8000/1",
     SDP_DIRECTION_NONE, "192.0.2.20", 0, "", DTLS_ROLE_NONE, "", 0, 0, "", false},
    {"two_telephone_events.sdp", 1, 40002, "RTP/AVP",
     "96:opus/48000/2 0:PCMU/8000 110:telephone-event/48000[0-15] 101:telephone-event/8000[0-16]",
     SDP_DIRECTION_NONE, "192.0.2.21", 0, "", DTLS_ROLE_NONE, "", 0, 0, "", false},
    {"session_inactive.sdp", 2, 40004, "RTP/AVP", "0:PCMU/8000/1 101:telephone-event/8000[0-15]",
     SDP_DIRECTION_INACTIVE, "192.0.2.22", 0, "", DTLS_ROLE_NONE, "", 0, 0, "", false},
    {"hold_c0.sdp", 1, 40008, "RTP/AVP", "0:PCMU/8000 101:telephone-event/8000[0-15]", SDP_DIRECTION_SENDONLY,
     "0.0.0.0", 0, "", DTLS_ROLE_NONE, "", 0, 0, "", false},
    {"bare_lf.sdp", 1, 40010, "RTP/AVP", "0:PCMU/8000/1 8:PCMA/8000/1 101:telephone-event/8000[0-15]",
     SDP_DIRECTION_SENDRECV, "192.0.2.24", 0, "", DTLS_ROLE_NONE, "", 0, 0, "", false},
    {"sdes_two_suites.sdp", 1, 40012, "RTP/SAVP", "0:PCMU/8000 8:PCMA/8000 101:telephone-event/8000[0-15]",
     SDP_DIRECTION_SENDRECV, "192.0.2.25", 3, "", DTLS_ROLE_NONE, "", 0, 0, "", false},
};

TEST(SdpFixtures, AudioLineOfEachPeer) {
  for (const fixture_row_t& row : k_rows) {
    // The same checks run for every row, so this puts the fixture's name into each failure
    // message.
    SCOPED_TRACE(row.file);
    std::string text = fixture(row.file);
    // fixture() gives an empty string for a file it can't open. Stopping here keeps a missing file
    // from looking like a decoder error. A failed ASSERT leaves the whole test, so the rows after
    // it are not run.
    ASSERT_FALSE(text.empty());
    sdp_session_t session;
    ASSERT_TRUE(session.decode(text)) << session.get_decode_error() << " at line "
                                      << session.get_decode_error_line();
    EXPECT_EQ(session.get_media_count(), row.media_count);
    const sdp_media_description_t* audio = session.get_media_description(SDP_MEDIA_AUDIO);
    ASSERT_NE(audio, nullptr);
    // Compares pointers, not contents: the lookup by type must hand out the very description
    // stored at index 0.
    EXPECT_EQ(audio, session.get_media_at(0));
    EXPECT_EQ(audio->get_port(), row.port);
    EXPECT_EQ(audio->get_protocol(), row.protocol);
    EXPECT_TRUE(audio->is_rtp());
    EXPECT_EQ(formats_text(audio->get_media_formats()), row.formats);
    EXPECT_EQ(audio->get_direction(), row.direction);
    EXPECT_EQ(address_text(audio->get_address()), row.address);
    EXPECT_EQ(audio->get_crypto_count(), row.crypto_count);
    // The media line's own fingerprint comes first and the session's is used only when the line
    // has none. baresip sends it at session level.
    const sdp_fingerprint_t& fp =
        audio->get_fingerprint().is_set() ? audio->get_fingerprint() : session.get_fingerprint();
    // With no fingerprint at either level the algorithm is empty, which is what "" in the row
    // matches.
    EXPECT_EQ(fp.algorithm, row.fingerprint);
    if (fp.is_set()) {
      // Every fingerprint in the table is SHA-256, so 256 / 8 = 32 bytes. A row with another hash
      // would need its own length.
      EXPECT_EQ(fp.length, 32u);
    }
    // DTLS_ROLE_NONE means the line names no role. It is not a role that overrides the session, so
    // only then is the session level asked.
    int setup = audio->get_setup_role() != DTLS_ROLE_NONE ? audio->get_setup_role() : session.get_setup_role();
    EXPECT_EQ(setup, row.setup);
    const std::string& ufrag = audio->get_ice_ufrag().empty() ? session.get_ice_ufrag() : audio->get_ice_ufrag();
    EXPECT_EQ(ufrag, row.ice_ufrag);
    EXPECT_EQ(audio->get_candidate_count(), row.candidates);
    EXPECT_EQ(audio->get_ssrc_count(), row.ssrc);
    EXPECT_EQ(audio->get_mid(), row.mid);
    EXPECT_EQ(audio->get_rtcp_mux(), row.rtcp_mux);
  }
}

// Goes from fixture to first, from first's text to second, and from the same text as a C string to
// third. The sessions are compared through describe and not against the fixture's bytes, because
// the writer may use its own form: bare line feeds become CRLF, and "SHA-256" is read as
// "sha-256".
TEST(SdpFixtures, WrittenAndReadAgainKeepsEveryField) {
  for (const fixture_row_t& row : k_rows) {
    SCOPED_TRACE(row.file);
    sdp_session_t first, second, third;
    ASSERT_TRUE(first.decode(fixture(row.file)));
    std::string written;
    ASSERT_TRUE(first.encode(written));
    ASSERT_TRUE(second.decode(written)) << second.get_decode_error() << "\n" << written;
    EXPECT_EQ(describe(second), describe(first));
    std::string again;
    ASSERT_TRUE(second.encode(again));
    // Writing must settle after one pass: the second text equals the first byte for byte. This
    // also catches differences describe leaves out, as it records only the length of a
    // fingerprint.
    EXPECT_EQ(again, written);
    // Every line ends in CRLF and nothing else breaks a line.
    size_t lines = 0;
    // Checks both directions, since either alone would let something through: each LF needs a CR
    // before it, and each CR needs an LF after it. The two ASSERTs come first so that p - 1 can't
    // wrap below zero and p + 1 stays inside the text.
    for (size_t p = 0; p < written.size(); ++p) {
      if (written[p] == '\n') {
        ASSERT_GT(p, 0u);
        EXPECT_EQ(written[p - 1], '\r');
        ++lines;
      } else if (written[p] == '\r') {
        ASSERT_LT(p + 1, written.size());
        EXPECT_EQ(written[p + 1], '\n');
      }
    }
    // An empty text would pass the loop above without a single check. The v=, o=, s=, t= and m=
    // lines alone make five, so at least one more must have been written.
    EXPECT_GT(lines, 5u);
    ASSERT_TRUE(third.decode(written.c_str()));
    EXPECT_EQ(describe(third), describe(first));
  }
}

TEST(SdpFixtures, BareLineFeedsReadAsCrLf) {
  std::string lf = fixture("bare_lf.sdp");
  // The test means something only while the fixture holds no CR. If a checkout turned its line
  // ends into CRLF, the loop below would double each CR and the bare LF case would no longer be
  // covered.
  ASSERT_EQ(lf.find('\r'), std::string::npos);
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  sdp_session_t a, b;
  ASSERT_TRUE(a.decode(lf));
  ASSERT_TRUE(b.decode(crlf));
  EXPECT_EQ(describe(a), describe(b));
}

TEST(SdpFixtures, BrowserDetails) {
  sdp_session_t s;
  ASSERT_TRUE(s.decode(fixture("chromium_offer_mdns.sdp")));
  ASSERT_EQ(s.get_groups().size(), 1u);
  // The group value is kept whole, with semantics and mids in one string, not split into parts.
  EXPECT_EQ(s.get_groups()[0], "BUNDLE 0 1");
  const sdp_media_description_t* audio = s.get_media_description(SDP_MEDIA_AUDIO);
  ASSERT_NE(audio, nullptr);
  // The c= host name is kept and never looked up.
  EXPECT_EQ(audio->get_connection_text(), "2cf85dc7-5ba6-424c-bde4-bd6084bcdcb3.local");
  // Not derived from the media port, which the table gives as 54842 for this line.
  EXPECT_EQ(audio->get_rtcp_port(), 9);
  EXPECT_EQ(address_text(audio->get_rtcp_address()), "0.0.0.0");
  const sdp_ice_candidate_t* host = audio->get_candidate_at(0);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->address, "2cf85dc7-5ba6-424c-bde4-bd6084bcdcb3.local");
  // A candidate named by host has no numeric address. The name stays in address, and a zero ipv4
  // marks that there is nothing to use directly.
  EXPECT_EQ(host->ipv4.s_addr, 0u);
  EXPECT_EQ(host->type, ICE_CANDIDATE_HOST);
  EXPECT_EQ(host->priority, 2113937151u);
  // Extension attributes are name and value pairs in the order they were sent, so the index
  // matters here.
  ASSERT_EQ(host->params.size(), 2u);
  EXPECT_EQ(host->params[1].first, "network-cost");
  EXPECT_EQ(host->params[1].second, "999");
  const sdp_ice_candidate_t* srflx = audio->get_candidate_at(1);
  ASSERT_NE(srflx, nullptr);
  EXPECT_EQ(srflx->type, ICE_CANDIDATE_SRFLX);
  EXPECT_EQ(address_text(srflx->ipv4), "198.51.100.7");
  EXPECT_EQ(srflx->related_address, "0.0.0.0");
  EXPECT_EQ(audio->get_ssrc_at(0)->kind, SDP_SSRC_CNAME);
  // The data channel line is kept in its place, with its tokens.
  const sdp_media_description_t* data = s.get_media_at(1);
  ASSERT_NE(data, nullptr);
  // A media type the enum has no value for becomes SDP_MEDIA_OTHER, and the name from the wire is
  // kept beside it. Its format is not a payload type and so lands in the tokens.
  EXPECT_EQ(data->get_type(), SDP_MEDIA_OTHER);
  EXPECT_EQ(data->get_media_name(), "application");
  EXPECT_FALSE(data->is_rtp());
  ASSERT_EQ(data->get_format_tokens().size(), 1u);
  EXPECT_EQ(data->get_format_tokens()[0], "webrtc-datachannel");
  EXPECT_EQ(data->get_mid(), "1");

  sdp_session_t chrome;
  ASSERT_TRUE(chrome.decode(fixture("chromium_offer_ssrc.sdp")));
  const sdp_media_description_t* a = chrome.get_media_description(SDP_MEDIA_AUDIO);
  ASSERT_EQ(a->get_ssrc_count(), 2);
  // Larger than 2147483647, so an SSRC held in a signed 32-bit integer would not survive.
  EXPECT_EQ(a->get_ssrc_at(0)->ssrc, 2936969761u);
  EXPECT_EQ(a->get_ssrc_at(0)->value, "vie0aE1r9GxwoLIe");
  EXPECT_EQ(a->get_ssrc_at(1)->kind, SDP_SSRC_MSID);
  EXPECT_EQ(a->get_ssrc_at(1)->value,
            "5b353bca-d89a-40ce-a71d-e631b25abcd9 d152bbaa-6ce3-498a-a80f-1cd06b526baf");
  // IPv6 candidates are kept as text; the media layer takes the IPv4 ones.
  const sdp_ice_candidate_t* v6 = a->get_candidate_at(1);
  EXPECT_EQ(v6->address, "fd00::2");
  EXPECT_EQ(v6->ipv4.s_addr, 0u);
  // A re-answer repeats the offer's source attributes under this side's SSRC.
  sdp_media_description_t answer(nullptr, SDP_MEDIA_AUDIO);
  sdp_ssrc_attribute_t custom;
  ASSERT_TRUE(custom.parse("7 x-custom:kept"));
  for (int i = 0; i < a->get_ssrc_count(); ++i) {
    // A copy, because the decoded session is const; changing the SSRC leaves the offer as it was.
    sdp_ssrc_attribute_t mine = *a->get_ssrc_at(i);
    mine.ssrc = 42;
    EXPECT_TRUE(answer.add_ssrc_attribute(mine));
  }
  EXPECT_TRUE(answer.add_ssrc_attribute(custom));
  // Renamed only after the good version was added. A name with a space must be refused and not
  // stored, hence the count of 3: two from the offer plus x-custom. The stored entry keeps its old
  // name, so it doesn't share this object.
  custom.name = "bad name";
  EXPECT_FALSE(answer.add_ssrc_attribute(custom));
  ASSERT_EQ(answer.get_ssrc_count(), 3);
  EXPECT_EQ(answer.get_ssrc_at(1)->ssrc, 42u);
  EXPECT_EQ(answer.get_ssrc_at(1)->kind, SDP_SSRC_MSID);
  EXPECT_EQ(answer.get_ssrc_at(2)->name, "x-custom");

  const sdp_ice_candidate_t* tcp = a->get_candidate_at(2);
  EXPECT_EQ(tcp->transport, ICE_TRANSPORT_TCP);
  ASSERT_EQ(tcp->params.size(), 3u);
  EXPECT_EQ(tcp->params[0].first, "tcptype");
  EXPECT_EQ(tcp->params[0].second, "active");

  sdp_session_t baresip;
  ASSERT_TRUE(baresip.decode(fixture("baresip_dtls.sdp")));
  // Session-level ICE and DTLS, as baresip sends them.
  EXPECT_EQ(baresip.get_ice_pwd(), "PCMz11OG3vHDpTV314EoLwCMcUDP2na");
  EXPECT_EQ(baresip.get_fingerprint().algorithm, "sha-256");  // "SHA-256" on the wire
  // First and last of the 32 bytes, so a shifted or shortened parse shows up.
  EXPECT_EQ(baresip.get_fingerprint().bytes[0], 0x9c);
  EXPECT_EQ(baresip.get_fingerprint().bytes[31], 0x1c);
  // One above the RTP port 16322 of the table, the customary pair when RTCP is not multiplexed.
  EXPECT_EQ(baresip.get_media_description(SDP_MEDIA_AUDIO)->get_rtcp_port(), 16323);
}

TEST(SdpFixtures, CryptoAttributes) {
  sdp_session_t s;
  ASSERT_TRUE(s.decode(fixture("sdes_two_suites.sdp")));
  const sdp_media_description_t* audio = s.get_media_description(SDP_MEDIA_AUDIO);
  ASSERT_EQ(audio->get_crypto_count(), 3);
  const sdp_crypto_parameter_t* first = audio->get_crypto_at(0);
  EXPECT_EQ(first->tag, 1u);
  EXPECT_EQ(first->suite, AES_CM_128_HMAC_SHA1_32);
  ASSERT_NE(first->first_key(), nullptr);
  // Master key and salt together: 16 + 14 = 30 bytes for AES-128. The AES-256 suite below needs 32
  // + 14 = 46.
  EXPECT_EQ(first->first_key()->length, 30u);
  // The lifetime is expected as a packet count, 2^20 = 1048576, not as an exponent. The shift is
  // done in 64 bits because 2^31, used for the next key, doesn't fit a signed int.
  EXPECT_EQ(first->first_key()->lifetime, uint64_t{1} << 20);
  EXPECT_EQ(first->first_key()->mki, 1u);
  EXPECT_EQ(first->first_key()->mki_length, 32u);
  const sdp_crypto_parameter_t* second = audio->get_crypto_at(1);
  EXPECT_EQ(second->tag, 2u);
  EXPECT_EQ(second->suite, AES_CM_128_HMAC_SHA1_80);
  EXPECT_EQ(second->first_key()->lifetime, uint64_t{1} << 31);
  // A length of 0 stands for a key without an MKI.
  EXPECT_EQ(second->first_key()->mki_length, 0u);
  const sdp_crypto_parameter_t* third = audio->get_crypto_at(2);
  EXPECT_EQ(third->suite, AES_256_CM_HMAC_SHA1_80);
  EXPECT_EQ(third->first_key()->length, 46u);
  // The flag for unencrypted SRTCP is turned into a field and does not appear again in
  // session_parameters, which holds just the remaining text.
  EXPECT_EQ(third->unencrypted_srtcp, 1);
  EXPECT_EQ(third->unencrypted_srtp, 0);
  EXPECT_EQ(third->session_parameters, "KDR=23");

  sdp_session_t baresip;
  // This offer is plain RTP/AVP in the table, yet carries a key: crypto attributes are kept
  // whatever the protocol says.
  ASSERT_TRUE(baresip.decode(fixture("baresip_sdes.sdp")));
  const sdp_crypto_parameter_t* c = baresip.get_media_description(SDP_MEDIA_AUDIO)->get_crypto_at(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->suite, AES_CM_128_HMAC_SHA1_80);
  EXPECT_EQ(c->first_key()->length, 30u);
}

TEST(SdpFixtures, ImageLineAndSessionLevelDirection) {
  sdp_session_t fax;
  ASSERT_TRUE(fax.decode(fixture("t38_reinvite.sdp")));
  EXPECT_EQ(fax.get_media_description(SDP_MEDIA_AUDIO), nullptr);
  const sdp_media_description_t* image = fax.get_media_description(SDP_MEDIA_IMAGE);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->get_protocol(), "udptl");
  EXPECT_FALSE(image->is_rtp());
  // "t38" is no payload type number, so the payload set stays empty and the word is found among
  // the tokens.
  EXPECT_EQ(image->get_media_formats().count(), 0);
  ASSERT_EQ(image->get_format_tokens().size(), 1u);
  EXPECT_EQ(image->get_format_tokens()[0], "t38");
  EXPECT_EQ(image->get_port(), 40014);

  sdp_session_t inactive;
  ASSERT_TRUE(inactive.decode(fixture("session_inactive.sdp")));
  const sdp_media_description_t* audio = inactive.get_media_description(SDP_MEDIA_AUDIO);
  // The line itself says nothing, and get_own_direction reports just that; get_direction falls
  // back to the session's inactive.
  EXPECT_EQ(audio->get_own_direction(), SDP_DIRECTION_NONE);
  EXPECT_EQ(audio->get_direction(), SDP_DIRECTION_INACTIVE);
  const sdp_media_description_t* video = inactive.get_media_description(SDP_MEDIA_VIDEO);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->get_direction(), SDP_DIRECTION_SENDONLY);  // the line's own wins
  EXPECT_EQ(formats_text(video->get_media_formats()), "34:H263/90000");
}

}  // namespace
