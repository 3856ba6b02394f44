// What the SDP reader refuses and where its bounds lie, what the writer
// refuses to write, and the session a call leg builds for its own offer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hal_digest.h"
#include "hal_log.h"
#include "hal_net.h"
#include "sdp_session.h"
#include "sdp_test_support.h"

namespace {

using sdp_test::address_text;
using sdp_test::describe;
using sdp_test::formats_text;

// Feeds whole SDP texts to sdp_session_t and checks the exact refusal, the bounds, the log line
// and the decode time. Other tests build a session by hand, encode it and decode the result as a
// peer would. The helpers join and with_head add the line ends, and with_head puts five valid
// session lines in front, so a row shows just the lines under test. A refused decode must leave
// the session empty but usable, and a refused encode must not leave cut text behind. Descriptions
// pass into the session's ownership when added, and later calls use the plain pointer it returns.
std::string join(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

const char* const k_head[] = {"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0"};

// The head above followed by these lines.
std::string with_head(std::initializer_list<const char*> lines) {
  // Lines given before the first m= line belong to the session, later ones to the media line above
  // them. Some rows put the same kind of attribute at either level.
  std::string text;
  for (const char* line : k_head) text += std::string(line) + "\r\n";
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

TEST(SdpDecode, RefusalTable) {
  struct {
    // This is std::string and not a C string because one row contains a NUL byte. That row passes
    // the length 7 explicitly, since a plain literal would end at the NUL.
    std::string text;
    // The text must match exactly, so each row proves which check fired and not merely that some
    // check did.
    const char* error;
  } rows[] = {
      {"", "empty text"},
      {"\r\n\r\n", "empty text"},
      {join({"v=1", "o=- 1 1 IN IP4 192.0.2.1"}), "first line is not v=0"},
      {join({"o=- 1 1 IN IP4 192.0.2.1", "v=0"}), "first line is not v=0"},
      {join({"v=0", "s=-", "c=IN IP4 192.0.2.1", "m=audio 4000 RTP/AVP 0"}), "no o= line"},
      {join({"v=0", "s=-"}), "no o= line"},
      {join({"v=0", "o=- 1 1 IN IP6 2001:db8::1"}), "address type other than IN IP4"},
      {join({"v=0", "o=- 1 1 IN IP4"}), "bad origin line"},
      {join({"v=0", "o=- x 1 IN IP4 192.0.2.1"}), "bad origin line"},
      {join({"v=0", "o=- 1 99999999999999999999 IN IP4 192.0.2.1"}), "bad origin line"},
      {join({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "v=0"}), "repeated v= line"},
      {with_head({"o=- 1 1 IN IP4 192.0.2.1"}), "misplaced o= line"},
      {with_head({"c=IN IP4 192.0.2.2"}), "repeated c= line"},
      {with_head({"m=audio 4000 RTP/AVP 0", "c=IN IP6 2001:db8::1"}), "address type other than IN IP4"},
      {with_head({"m=audio 4000 RTP/AVP 0", "c=IN IP4 224.2.1.1/127"}), "bad connection address"},
      {with_head({"m=audio 4000 RTP/AVP 0", "c=IN IP4 999.1.1.1"}), "bad connection address"},
      {with_head({"m=audio 4000 RTP/AVP 0", "c=IN IP4"}), "bad connection line"},
      {with_head({"m=audio 4000 RTP/AVP 0", "c=IN IP4 192.0.2.2", "c=IN IP4 192.0.2.3"}), "repeated c= line"},
      {join({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=0 0", "m=audio 4000 RTP/AVP 0"}),
       "media line without connection"},
      {join({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "m=audio 4000 RTP/AVP 0", "c=IN IP4 192.0.2.1",
             "m=video 4002 RTP/AVP 34"}),
       "media line without connection"},
      {with_head({"m=audio 4000 RTP/AVP"}), "media line without format"},
      {with_head({"m=audio 70000 RTP/AVP 0"}), "bad media port"},
      {with_head({"m=audio 4000/0 RTP/AVP 0"}), "bad media port count"},
      {with_head({"m=audio 4000/ RTP/AVP 0"}), "bad media port count"},
      {with_head({"m=audio 4000 RTP/AVP 128"}), "bad payload type"},
      {with_head({"m=audio 4000 RTP/AVP PCMU"}), "bad payload type"},
      {with_head({"m=audio 4000 RTP/AVP/ABCDEFGHIJKLMNOPQRSTUVWXYZ 0"}), "bad media protocol"},
      {with_head({"m=aud\"io 4000 RTP/AVP 0"}), "bad media name"},
      {with_head({"m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU"}), "bad rtpmap"},
      {with_head({"m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/0"}), "bad rtpmap"},
      {with_head({"m=audio 4000 RTP/AVP 96", "a=rtpmap:96 opus/48000/"}), "bad rtpmap"},
      {with_head({"m=audio 4000 RTP/AVP 96", "a=rtpmap:x opus/48000"}), "bad rtpmap or fmtp payload type"},
      {with_head({"m=audio 4000 RTP/AVP 96", "a=fmtp:96"}), "bad fmtp"},
      {with_head({"m=audio 4000 RTP/AVP 0", "a=fingerprint:sha-256 AB:CD:E"}), "bad fingerprint"},
      {with_head({"a=fingerprint:sha-256 ABCD", "m=audio 4000 RTP/AVP 0"}), "bad fingerprint"},
      {with_head({"m=audio 4000 RTP/AVP 0", "a=setup:both"}), "bad setup"},
      {with_head({"m=audio 4000 RTP/AVP 0", "a=ice-ufrag:abc"}), "bad ice-ufrag"},
      {with_head({"a=ice-pwd:short", "m=audio 4000 RTP/AVP 0"}), "bad ice-pwd"},
      {with_head({"m=audio 4000 RTP/AVP 0", "a=rtcp:9 IN IP6 ::"}), "bad rtcp address"},
      {with_head({"m=audio 4000 RTP/AVP 0", "a=mid:a b"}), "bad mid"},
      {with_head({"m=audio 4000 RTP/AVP 0", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                            "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz",
                  "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"}),
       "repeated crypto tag"},
      {with_head({"m=audio 4000 RTP/AVP 0", "a=send\"recv"}), "bad attribute name"},
      {with_head({"m=audio 4000 RTP/AVP 0", "x"}), "malformed line"},
      {with_head({"m=audio 4000 RTP/AVP 0", "A=sendrecv"}), "malformed line"},
      {with_head({"m=audio 4000 RTP/AVP 0", " a=sendrecv"}), "malformed line"},
      // A bare CR or another control byte inside a line.
      {with_head({"m=audio 4000 RTP/AVP 0", "a=sendrecv\ra=inactive"}), "control character in line"},
      {with_head({"m=audio 4000 RTP/AVP 0", "a=tool:x\x01y"}), "control character in line"},
      {with_head({"m=audio 4000 RTP/AVP 0"}) + std::string("a=x\0y\r\n", 7), "control character in line"},
      {with_head({"a=group:A", "a=group:B", "a=group:C", "a=group:D", "a=group:E", "m=audio 4000 RTP/AVP 0"}),
       "too many groups"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // A fresh session for each row keeps one row's error from being taken for the next one's.
    sdp_session_t session;
    EXPECT_FALSE(session.decode(row.text));
    EXPECT_STREQ(session.get_decode_error(), row.error);
    // Nothing half-read stays behind.
    EXPECT_FALSE(session.has_origin());
    // Many rows fail after an m= line has already been read. With a=setup:both, for example, the
    // origin, connection and media line were fine, yet none of them may remain.
    EXPECT_EQ(session.get_media_count(), 0);
    EXPECT_FALSE(session.has_connection());
  }
}

TEST(SdpDecode, ToleratedInput) {
  // Some faults cost just the line they are on, while the rest of the description is kept. A
  // repeated payload type counts once, so "0 0 8" gives 0 and 8, and the first rtpmap for a type
  // wins, so 8 stays PCMA. A dynamic type without rtpmap is listed with no name and clock rate 0.
  struct {
    std::string text;
    // A zero count for crypto, candidates or SSRCs means that the unreadable attribute was skipped
    // and not stored half filled.
    const char* expected;  // describe() of the first media line
  } rows[] = {
      // Unknown lines and attributes pass; a keying attribute this side cannot
      // read is passed over; rtpmap and fmtp of unlisted types are ignored.
      {with_head({"b=AS:64", "z=0 0", "m=audio 4000 RTP/AVP 0 96", "i=info", "a=rtpmap:97 x/8000",
                  "a=fmtp:98 y=1", "a=crypto:1 FOO_SUITE inline:!!!", "a=candidate:1 1 sctp 1 1.2.3.4 5 typ host",
                  "a=candidate:1 1 udp 1 1.2.3.4 5 typ wormhole", "a=ssrc:x cname:y", "a=x-unknown:\"quoted\"",
                  "a=rtcp-fb:* nack", "a=ptime:20.5"}),
       "audio:4000 {0:PCMU/8000/1 96:/0} crypto=0 cand=0 ssrc=0"},
      // Blanks after an attribute's colon.
      {with_head({"a=group: BUNDLE 0", "a=setup: actpass", "m=audio 4000 RTP/AVP 0", "a=ptime: 30", "a=mid: 0"}),
       "audio:4000 {0:PCMU/8000/1} crypto=0 cand=0 ssrc=0"},
      // Trailing blanks, a last line without line end, empty lines, repeats.
      {"v=0\r\no=- 1 1 IN IP4 192.0.2.1 \r\n\r\nc=IN IP4 192.0.2.1\r\nm=audio 4000 RTP/AVP 0 0 8\r\n"
       "a=rtpmap:8 PCMA/8000\r\na=rtpmap:8 G722/8000\r\na=sendrecv  ",
       "audio:4000 {0:PCMU/8000/1 8:PCMA/8000} crypto=0 cand=0 ssrc=0"},
      // A c= host name and a data channel line.
      {join({"v=0", "o=- 1 1 IN IP4 host.example.com", "s=", "t=0 0", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
             "c=IN IP4 host.example.com", "a=fmtp:webrtc-datachannel max-message-size=65536"}),
       "application:9 {} crypto=0 cand=0 ssrc=0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    sdp_session_t session;
    // The refusal text is printed on failure, which names the check that was too strict.
    ASSERT_TRUE(session.decode(row.text)) << session.get_decode_error();
    const sdp_media_description_t* m = session.get_media_at(0);
    ASSERT_NE(m, nullptr);
    std::string got = m->get_media_name() + ":" + std::to_string(m->get_port()) + " {" +
                      formats_text(m->get_media_formats()) + "} crypto=" + std::to_string(m->get_crypto_count()) +
                      " cand=" + std::to_string(m->get_candidate_count()) +
                      " ssrc=" + std::to_string(m->get_ssrc_count());
    EXPECT_EQ(got, row.expected);
  }
}

TEST(SdpDecode, Bounds) {
  // The bounds are taken from the defaults and not repeated as numbers, so the test follows when a
  // limit changes.
  sdp_limits_t limits;
  std::string media_lines;
  for (size_t i = 0; i < limits.max_media; ++i) media_lines += "m=audio 4000 RTP/AVP 0\r\n";
  std::string head = with_head({});
  sdp_session_t session;
  EXPECT_TRUE(session.decode(head + media_lines));
  EXPECT_EQ(session.get_media_count(), static_cast<int>(limits.max_media));
  // One line above the limit refuses the whole text; the extra media line is not quietly dropped.
  EXPECT_FALSE(session.decode(head + media_lines + "m=audio 4000 RTP/AVP 0\r\n"));
  EXPECT_STREQ(session.get_decode_error(), "too many media lines");

  std::string attributes;
  // The head is 63 bytes long, so i starts at 63 / 8 = 7 and max_lines - 7 attributes are added.
  // With five head lines and one m= line the text starts at max_lines - 1 lines, just inside the
  // limit.
  for (size_t i = head.size() / 8; i < limits.max_lines; ++i) attributes += "a=x\r\n";
  // The loop below adds one line at a time until decode refuses, so the test does not depend on
  // the exact starting count.
  std::string text = head + "m=audio 4000 RTP/AVP 0\r\n" + attributes;
  while (session.decode(text)) text += "a=x\r\n";
  EXPECT_STREQ(session.get_decode_error(), "too many lines");
  // The error points at the first line beyond the limit, which shows that max_lines itself was
  // still accepted.
  EXPECT_EQ(session.get_decode_error_line(), limits.max_lines + 1);

  // The prefix a=x: takes 4 characters, so the line is exactly max_line long. The line end added
  // by with_head does not count towards the limit.
  std::string long_line = "a=x:" + std::string(limits.max_line - 4, 'y');
  EXPECT_TRUE(session.decode(with_head({"m=audio 4000 RTP/AVP 0", long_line.c_str()})));
  long_line += 'y';
  EXPECT_FALSE(session.decode(with_head({"m=audio 4000 RTP/AVP 0", long_line.c_str()})));
  EXPECT_STREQ(session.get_decode_error(), "line too long");

  std::string formats = "m=audio 4000 RTP/AVP";
  // The types run from 60 to 123: 64 different values, each below 128. They must differ because
  // repeated types are merged.
  for (int pt = 0; pt < 64; ++pt) formats += " " + std::to_string(pt + 60);
  EXPECT_TRUE(session.decode(with_head({formats.c_str()})));
  // Type 2 is not in the list yet, so it is a real 65th entry and not a repeat.
  formats += " 2";
  EXPECT_FALSE(session.decode(with_head({formats.c_str()})));
  EXPECT_STREQ(session.get_decode_error(), "too many payload types");

  // The ports differ, so the candidates are not copies of one another.
  std::string candidates;
  for (size_t i = 0; i < sdp_media_description_t::max_candidates; ++i)
    candidates += "a=candidate:1 1 udp 1 192.0.2.1 " + std::to_string(5000 + i) + " typ host\r\n";
  std::string with_candidates = head + "m=audio 4000 RTP/AVP 0\r\n" + candidates;
  EXPECT_TRUE(session.decode(with_candidates));
  EXPECT_FALSE(session.decode(with_candidates + "a=candidate:1 1 udp 1 192.0.2.1 1 typ host\r\n"));
  EXPECT_STREQ(session.get_decode_error(), "too many candidates");

  sdp_limits_t small;
  // The media line is 22 characters and a line end of 2, so this limit fits the text to the byte.
  small.max_text = head.size() + 24;
  session.set_limits(small);
  EXPECT_TRUE(session.decode(head + "m=audio 4000 RTP/AVP 0\r\n"));
  // A trailing blank is harmless in itself, so the refusal comes from the one extra byte.
  EXPECT_FALSE(session.decode(head + "m=audio 4000 RTP/AVP 0 \r\n"));
  EXPECT_STREQ(session.get_decode_error(), "text too long");
}

// Owns a log file in a temporary folder of its own and removes both when the test ends, whether it
// passed or not.
class temp_log_t {
 public:
  temp_log_t() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/sdp-log-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of the string.
    // The folder name is kept just when the folder was really made.
    if (::mkdtemp(pattern.data())) folder_ = pattern;
    log_.create(folder_.c_str(), "media");
  }
  ~temp_log_t() {
    // The file is closed before its folder is removed.
    log_.close();
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  // The pointer is borrowed and ends with this object, so the object has to outlive a session that
  // logs through it.
  log_utf8_t* log() { return &log_; }

 private:
  std::string folder_;
  log_utf8_t log_;
};

TEST(SdpDecode, RefusalIsLoggedWithoutPeerText) {
  temp_log_t log;
  // Declared after the log, so the session is destroyed first and never holds a dangling pointer.
  sdp_session_t session(log.log());
  EXPECT_FALSE(session.decode(with_head({"m=audio 4000 RTP/AVP 0", "a=setup:MARKER-FROM-PEER"})));
  std::string text;
  // The file is read while the log is still open, so the entry has to be in the file by the time
  // decode returns.
  std::ifstream in(log.log()->path(), std::ios::binary);
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("decode refused at line 7 : bad setup"), std::string::npos) << text;
  // The log gets the line number and a fixed reason. The value came from the peer and must not
  // appear.
  EXPECT_EQ(text.find("MARKER"), std::string::npos);
}

// The description a call leg builds for an offer to a browser, written out.
TEST(SdpEncode, LocalOfferToABrowser) {
  sdp_session_t session;
  ASSERT_TRUE(session.set_origin("-", 123456, 123457, "192.0.2.5"));
  session.set_connection(net_parse("192.0.2.5"));
  // The description is given its session so that it can fall back on session values, such as the
  // address used further down.
  auto owned = std::make_unique<sdp_media_description_t>(&session, SDP_MEDIA_AUDIO);
  // Ownership moves to the session. The returned pointer stays in use for the calls below, but it
  // is not the caller's to delete.
  sdp_media_description_t* audio = session.add_media_description(std::move(owned));
  ASSERT_NE(audio, nullptr);
  audio->set_port(30000);
  ASSERT_TRUE(audio->set_protocol("RTP/SAVPF"));
  // find gives an index into the standard set, and add_media_format returns the payload type under
  // which the format was added.
  EXPECT_EQ(audio->add_media_format(payload_set_t::s_std_audio_set[payload_set_t::s_std_audio_set.find("PCMA")]), 8);
  EXPECT_EQ(audio->add_media_format(payload_format_t("telephone-event", 101, 8000, 0, "0-15")), 101);
  uint8_t hash[32];
  // The largest value is 31 * 7 = 217, or 0xD9, so no byte wraps and the expected text below ends
  // in D9.
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(audio->set_fingerprint("sha-256", hash, sizeof hash));
  audio->set_setup_role(DTLS_ROLE_ACTPASS);
  audio->set_rtcp_mux(true);
  // The RTCP port equals the media port, in keeping with rtcp-mux being on.
  audio->set_rtcp(30000, net_parse("192.0.2.5"));
  // The credentials are random, so the expected text below takes them from the description and
  // does not spell them out.
  ASSERT_TRUE(audio->generate_ice_credentials());
  sdp_ice_candidate_t candidate;
  candidate.component = 1;
  candidate.transport = ICE_TRANSPORT_UDP;
  // Host preference 126, local preference 1 and component 1 give 2113929216 + 256 + 255 =
  // 2113929727, the number expected in the text.
  candidate.priority = sdp_ice_candidate_t::generate_priority(ICE_CANDIDATE_HOST, 1, true);
  // The description has no c= of its own, so its address comes from the session connection.
  candidate.set_address(audio->get_address());
  candidate.port = audio->get_port();
  candidate.type = ICE_CANDIDATE_HOST;
  // This must follow the address and the type, since the foundation is derived from them.
  candidate.generate_foundation();
  ASSERT_TRUE(candidate.add_ice_param("generation", "0"));
  ASSERT_TRUE(audio->add_candidate(candidate));
  ASSERT_TRUE(audio->add_ssrc_attribute(42, SDP_SSRC_CNAME, "cname-text"));
  ASSERT_TRUE(audio->add_ssrc_attribute(42, SDP_SSRC_MSID, "label a0"));
  ASSERT_TRUE(audio->set_mid_attribute("0"));

  char buffer[1024];
  // The return value is the text length without the closing NUL.
  int n = session.encode(buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  std::string text(buffer, static_cast<size_t>(n));
  // The writer has its own fixed order, whatever the order of the calls above: mid was set last
  // but is written before rtcp-mux and the rtpmap lines. No direction was set, so no direction
  // line appears.
  std::string expected_head =
      "v=0\r\no=- 123456 123457 IN IP4 192.0.2.5\r\ns=-\r\nc=IN IP4 192.0.2.5\r\nt=0 0\r\n"
      "m=audio 30000 RTP/SAVPF 8 101\r\na=rtcp:30000 IN IP4 192.0.2.5\r\na=ice-ufrag:" +
      audio->get_ice_ufrag() + "\r\na=ice-pwd:" + audio->get_ice_pwd() + "\r\na=candidate:" + candidate.foundation +
      " 1 UDP 2113929727 192.0.2.5 30000 typ host generation 0\r\n"
      "a=fingerprint:sha-256 00:07:0E:15:1C:23:2A:31:38:3F:46:4D:54:5B:62:69:70:77:7E:85:8C:93:9A:A1:A8:AF:B6:BD:C4:"
      "CB:D2:D9\r\na=setup:actpass\r\na=mid:0\r\na=rtcp-mux\r\na=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
      "a=ssrc:42 cname:cname-text\r\na=ssrc:42 msid:label a0\r\n";
  EXPECT_EQ(text, expected_head);
  // The generated lengths lie above the ICE minimums of 4 and 22 characters.
  EXPECT_EQ(audio->get_ice_ufrag().size(), 8u);
  EXPECT_EQ(audio->get_ice_pwd().size(), 24u);
  EXPECT_EQ(candidate.foundation.size(), 8u);

  // Read back as a peer would.
  sdp_session_t peer;
  ASSERT_TRUE(peer.decode(text));
  const sdp_media_description_t* got = peer.get_media_description(SDP_MEDIA_AUDIO);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->get_fingerprint().length, 32u);
  EXPECT_EQ(std::memcmp(got->get_fingerprint().bytes, hash, 32), 0);
  // The priority survives writing and reading as a number, without being worked out again.
  EXPECT_EQ(got->get_candidate_at(0)->priority, 2113929727u);

  // The answer's crypto attribute: tag 1, one key, no lifetime or MKI.
  audio->set_fingerprint("sha-256", hash, 0);
  // get_crypto looks the tag up and adds an empty record if there is none, so the suite and a key
  // still have to be filled in before the session is encoded.
  sdp_crypto_parameter_t* crypto = audio->get_crypto(1);
  ASSERT_NE(crypto, nullptr);
  EXPECT_EQ(audio->get_crypto(1), crypto);  // found, not added again
  crypto->suite = AES_CM_128_HMAC_SHA1_80;
  uint8_t key[30];
  ASSERT_TRUE(crypto_get_random(key, sizeof key));
  ASSERT_TRUE(crypto->add_key(key, 30, 0, 0, 0));
  std::string with_crypto;
  ASSERT_TRUE(session.encode(with_crypto));
  // The same peer object decodes a second text, and what it returns has to come from the new one.
  ASSERT_TRUE(peer.decode(with_crypto));
  const sdp_crypto_parameter_t* read = peer.get_media_description(SDP_MEDIA_AUDIO)->get_crypto_at(0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->tag, 1u);
  EXPECT_EQ(read->suite, AES_CM_128_HMAC_SHA1_80);
  EXPECT_EQ(std::memcmp(read->first_key()->key, key, 30), 0);
  // The line end is part of the searched text, which proves that nothing follows the key.
  EXPECT_NE(with_crypto.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + Base64Encode(key, 30) + "\r\n"),
            std::string::npos);

  // Removing and finding by type.
  auto video = std::make_unique<sdp_media_description_t>(&session, SDP_MEDIA_VIDEO);
  video->set_media_formats(payload_set_t::s_std_video_set);
  video->set_direction(SDP_DIRECTION_SENDRECV);
  ASSERT_NE(session.add_media_description(std::move(video)), nullptr);
  EXPECT_EQ(session.get_media_count(), 2);
  // The pointers audio and crypto led into this description, so they are not used after its
  // removal. The second call finds no audio line left and reports false.
  EXPECT_TRUE(session.remove_media_description(SDP_MEDIA_AUDIO));
  EXPECT_FALSE(session.remove_media_description(SDP_MEDIA_AUDIO));
  EXPECT_EQ(session.get_media_description(SDP_MEDIA_AUDIO), nullptr);
  ASSERT_NE(session.get_media_description(SDP_MEDIA_VIDEO), nullptr);
  // The flag is set just so that cleanup can be seen to clear it along with the media and the
  // origin.
  session.set_hold(true);
  session.cleanup();
  EXPECT_FALSE(session.is_hold());
  EXPECT_EQ(session.get_media_count(), 0);
  EXPECT_FALSE(session.has_origin());
}

TEST(SdpEncode, FailsRatherThanCuts) {
  sdp_session_t session;
  std::string text;
  EXPECT_FALSE(session.encode(text));  // no origin
  char buffer[256];
  // The filler makes it visible which bytes encode touches.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(session.encode(buffer, sizeof buffer), -1);
  // On failure the buffer still becomes an empty string, so a caller that overlooks the -1 does
  // not print old content.
  EXPECT_EQ(buffer[0], '\0');

  ASSERT_TRUE(session.set_origin("-", 1, 2, "192.0.2.5"));
  auto media = std::make_unique<sdp_media_description_t>(&session, SDP_MEDIA_AUDIO);
  media->set_port(4000);
  media->add_media_format(payload_format_t("PCMU", 0, 8000));
  sdp_media_description_t* audio = session.add_media_description(std::move(media));
  EXPECT_FALSE(session.encode(text));  // a media line without any c=
  // A connection on the media line is enough; the session itself still has none.
  audio->set_connection(net_parse("192.0.2.6"));
  ASSERT_TRUE(session.encode(text));
  size_t length = text.size();
  // The text and its closing NUL fit exactly. One byte less, as tried below, is a failure.
  EXPECT_EQ(session.encode(buffer, length + 1), static_cast<int>(length));
  EXPECT_EQ(std::string(buffer), text);
  // The successful call overwrote the filler, so it is laid down again before the failing one.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(session.encode(buffer, length), -1);
  EXPECT_EQ(buffer[0], '\0');
  // The second byte is untouched, so no part of the text was copied before the size was found too
  // small.
  EXPECT_EQ(buffer[1], 'x');
  // With size 0 there is no room even for the NUL, so the null pointer must not be written to.
  EXPECT_EQ(session.encode(nullptr, 0), -1);

  // Values that would break a line are refused when set, or when written.
  EXPECT_FALSE(audio->set_mid_attribute("a\r\nb"));
  EXPECT_FALSE(session.add_group("BUNDLE 0\r\na=x"));
  EXPECT_FALSE(audio->set_ice_ufrag("abcd\r\n"));
  EXPECT_FALSE(audio->add_ssrc_attribute(1, SDP_SSRC_CNAME, "x\ny"));
  EXPECT_FALSE(audio->set_protocol("RTP/AVP\r\n"));
  // The fields of an origin line are separated by blanks, so a blank in the user name would shift
  // the ones after it.
  EXPECT_FALSE(session.set_origin("a b", 1, 1, "192.0.2.5"));
  payload_format_t bad("PCMA", 8, 8000);
  EXPECT_FALSE(bad.set_parameters(std::string(payload_format_t::max_parameters + 1, 'p')));
  // set_parameters checks the length but accepts line breaks, so for this value the check falls to
  // encode.
  ASSERT_TRUE(bad.set_parameters("mode=1\r\na=inactive"));
  audio->add_media_format(bad);
  EXPECT_FALSE(session.encode(text));
  // Either outcome is fine for the string after a failure, as long as the smuggled line is not in
  // it.
  EXPECT_TRUE(text.empty() || text.find("a=inactive") == std::string::npos);

  // A refused line with no formats is still well formed.
  sdp_session_t answer;
  ASSERT_TRUE(answer.set_origin("-", 1, 1, "192.0.2.5"));
  answer.set_connection(net_parse("192.0.2.5"));
  auto image = std::make_unique<sdp_media_description_t>(&answer, SDP_MEDIA_IMAGE);
  // No port and no format were set. The writer puts port 0 and a single 0 in the format place,
  // because an m= line must name at least one format.
  ASSERT_NE(answer.add_media_description(std::move(image)), nullptr);
  ASSERT_TRUE(answer.encode(text));
  EXPECT_NE(text.find("m=image 0 udptl 0\r\n"), std::string::npos) << text;
  // The placeholder is allowed just for a refused line. With a real port, a description without
  // formats cannot be written.
  answer.get_media_at(0)->set_port(5000);
  EXPECT_FALSE(answer.encode(text));
}

TEST(SdpDecode, DirectionNames) {
  EXPECT_STREQ(sdp_get_direction_name(SDP_DIRECTION_INACTIVE), "inactive");
  EXPECT_STREQ(sdp_get_direction_name(SDP_DIRECTION_RECVONLY), "recvonly");
  EXPECT_STREQ(sdp_get_direction_name(SDP_DIRECTION_SENDONLY), "sendonly");
  EXPECT_STREQ(sdp_get_direction_name(SDP_DIRECTION_SENDRECV), "sendrecv");
  // NONE means that no direction was given, which differs from inactive.
  EXPECT_STREQ(sdp_get_direction_name(SDP_DIRECTION_NONE), "none");
  // A description outside a session has no session level to fall back on.
  sdp_media_description_t alone(nullptr, SDP_MEDIA_AUDIO);
  EXPECT_EQ(alone.get_direction(), SDP_DIRECTION_NONE);
  // The argument is the address to use when neither the description nor a session supplies one.
  EXPECT_EQ(address_text(alone.get_address(net_parse("192.0.2.9"))), "192.0.2.9");
}

// Decode cost per line stays flat as a peer adds lines and media.
TEST(SdpDecode, CostGrowsLinearlyWithLinesAndMedia) {
  // The limits must exceed the largest text, or a refusal would end the test. With 8000 media
  // items there are 5 + 2 * 8000 = 16005 lines, and at 36 bytes per item about 288000 bytes, far
  // below 1 << 22.
  sdp_limits_t wide;
  wide.max_lines = 20000;
  wide.max_media = 10000;
  wide.max_text = 1 << 22;
  struct shape_t {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    std::string (*build)(size_t);
  } shapes[] = {
      {"attribute lines",
       [](size_t n) {
         // All added lines belong to one media description, so this shape shows a cost that grows
         // with the attributes of a single line.
         std::string t = with_head({"m=audio 4000 RTP/AVP 0 8"});
         for (size_t i = 0; i < n; ++i) t += "a=x-attribute:" + std::to_string(i) + "\r\n";
         return t;
       }},
      {"media lines",
       [](size_t n) {
         std::string t = with_head({});
         // The ports run from 1000 to 8999 and stay valid. Each item is two lines, so this shape
         // shows a cost that grows with the number of descriptions.
         for (size_t i = 0; i < n; ++i) t += "m=audio " + std::to_string(1000 + i) + " RTP/AVP 0\r\na=sendrecv\r\n";
         return t;
       }},
  };
  for (const shape_t& shape : shapes) {
    std::vector<double> per_item;
    for (size_t n : {1000u, 2000u, 4000u, 8000u}) {
      std::string text = shape.build(n);
      // The starting value is larger than any real time, so the first run replaces it.
      double best = 1e30;
      // The fastest of five runs is kept, because interruptions by the system can make a run
      // slower but not faster.
      for (int run = 0; run < 5; ++run) {
        // Creating the session and setting its limits stays outside the timed part.
        sdp_session_t session;
        session.set_limits(wide);
        auto start = std::chrono::steady_clock::now();
        bool ok = session.decode(text);
        auto end = std::chrono::steady_clock::now();
        ASSERT_TRUE(ok) << session.get_decode_error();
        // Dividing by n gives the time per item, which makes the four sizes comparable.
        best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / n);
      }
      std::printf("%s: %zu items, %.1f ns per item\n", shape.name, n, best);
      per_item.push_back(best);
    }
    // The item count grows eightfold. Linear decoding keeps the time per item about level, while
    // quadratic decoding would raise it about eight times, so the factor 4 tells them apart and
    // leaves room for noise. With 100 ns at 1000 items, 8000 items must stay below 400 ns.
    EXPECT_LT(per_item.back(), 4 * per_item.front()) << shape.name;
  }
}

}  // namespace
