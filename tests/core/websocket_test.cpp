// WebSocket framing without sockets: the accept value, the frame headers read
// and written, and the checks of an upgrade request.
#include "sip_websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_counters.h"
#include "sip_transport.h"

namespace {

// Drives the WebSocket handshake and framing code with fixed bytes and compares what comes back.
// The accept value and the frame headers are checked by plain calls into small buffers, in both
// directions: headers built from a length, and headers read from bytes. The request checks need a
// transport object, which a fixture creates and releases around the test. There a helper turns
// header lines into a parsed packet and hands it to the transport, and a table of requests states
// which key, if any, must come back.
TEST(WebSocketAcceptTest, SampleKeyOfRfc6455) {
  char accept[sip_ws_accept_size];
  ASSERT_TRUE(sip_ws_accept_value("dGhlIHNhbXBsZSBub25jZQ==", accept));
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketAcceptTest, KeyMustLeaveRoomForTheGuid) {
  char accept[sip_ws_accept_size];
  EXPECT_TRUE(sip_ws_accept_value(std::string(sip_ws_max_key_length, 'k').c_str(), accept));
  // The accept value is the Base64 form of a 20-byte SHA-1 digest, so it has 28 characters
  // whatever the key's length: 20 bytes make 7 groups of 4.
  EXPECT_EQ(std::string(accept).size(), 28u);
  EXPECT_FALSE(sip_ws_accept_value(std::string(sip_ws_max_key_length + 1, 'k').c_str(), accept));
  // The buffer still held the text of the successful call, so this shows that a refused key also
  // empties the output.
  EXPECT_STREQ(accept, "");
  EXPECT_FALSE(sip_ws_accept_value(nullptr, accept));
}

TEST(WebSocketSendHeaderTest, ThreeLengthForms) {
  struct form_t {
    uint64_t length;
    std::vector<uint8_t> header;
  };
  // The rows sit on both sides of each switch of form. Up to 125 the second byte is the length
  // itself; 126 there announces two length bytes, 127 announces eight, high byte first. 70000 is
  // 0x11170, hence the final bytes 0x01, 0x11, 0x70.
  const form_t forms[] = {
      {0, {0x81, 0}},
      {100, {0x81, 100}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {200, {0x81, 126, 0, 200}},
      {65535, {0x81, 126, 0xff, 0xff}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {70000, {0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}},
  };
  for (const form_t& form : forms) {
    uint8_t header[sip_ws_max_send_header];
    const size_t size = sip_ws_send_header(SIP_WS_TEXT, form.length, header);
    // The return value is the number of bytes written, so just that part of the buffer is
    // compared; the rest is uninitialized.
    EXPECT_EQ(std::vector<uint8_t>(header, header + size), form.header) << form.length;
  }
  uint8_t header[sip_ws_max_send_header];
  ASSERT_EQ(sip_ws_send_header(SIP_WS_PONG, 4, header), 2u);
  EXPECT_EQ(header[0], 0x8a) << "FIN and the opcode, no RSV";
  EXPECT_EQ(header[1] & 0x80, 0) << "server frames are not masked";
}

TEST(WebSocketFrameHeaderTest, ParsesTheThreeLengthForms) {
  struct form_t {
    std::vector<uint8_t> bytes;
    uint32_t length_high;
    uint32_t payload_length;
    int32_t header_size;
  };
  // The second byte joins the mask bit 0x80 and the length code: 0x85 is a masked payload of 5,
  // 0xfe is code 126, 0xff is code 127. In the second row 0x012c gives 300, and the header size is
  // 2 + 2 + 4 key bytes = 8. An eight-byte length is split into two 32-bit halves, so the last
  // row, 2 to the power 32, has high half 1 and low half 0.
  const form_t forms[] = {
      {{0x81, 0x85, 1, 2, 3, 4}, 0, 5, 6},
      {{0x81, 0xfe, 0x01, 0x2c, 1, 2, 3, 4}, 0, 300, 8},
      {{0x81, 0xff, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xf8, 1, 2, 3, 4}, 0, 0xfffffff8u, 14},
      {{0x81, 0xff, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}, 1, 0, 14},
  };
  for (const form_t& form : forms) {
    sip_ws_frame_t frame;
    // One byte short of the header is not enough.
    EXPECT_FALSE(frame.parse_header(form.bytes.data(), static_cast<int32_t>(form.bytes.size()) - 1));
    EXPECT_EQ(frame.header_parsed, 0);
    // The same frame object is used again after the refusal, as a reader would do once more bytes
    // have arrived.
    ASSERT_TRUE(frame.parse_header(form.bytes.data(), static_cast<int32_t>(form.bytes.size())));
    EXPECT_EQ(frame.header_parsed, 1);
    EXPECT_EQ(frame.fin, 1);
    EXPECT_EQ(frame.opcode, SIP_WS_TEXT);
    EXPECT_EQ(frame.mask, 1);
    EXPECT_EQ(frame.length_high, form.length_high);
    EXPECT_EQ(frame.payload_length, form.payload_length);
    EXPECT_EQ(frame.header_size, form.header_size);
    // The parentheses around the expected vector keep the preprocessor from splitting the macro's
    // arguments at the commas within the braces.
    EXPECT_EQ(std::vector<uint8_t>(frame.masking_key, frame.masking_key + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  }
}

TEST(WebSocketFrameHeaderTest, FlagsAndUnmasking) {
  // With the mask bit clear in 0x04, the four bytes that follow are payload, not a key. The first
  // byte has FIN clear and 0x40 set, which reads as 4 in the three-bit rsv value.
  const uint8_t bytes[] = {0x40 | 0x09, 0x04, 0xa, 0xb, 0xc, 0xd};
  sip_ws_frame_t frame;
  ASSERT_TRUE(frame.parse_header(bytes, sizeof(bytes)));
  EXPECT_EQ(frame.fin, 0);
  EXPECT_EQ(frame.rsv, 4) << "RSV1";
  EXPECT_EQ(frame.opcode, SIP_WS_PING);
  EXPECT_EQ(frame.mask, 0);

  // An unmasked header is complete without key bytes.
  const uint8_t unmasked_empty[] = {0x8a, 0x00};
  // Parsed into the frame already filled above, without clear() between: the payload length of 4
  // must give way to 0.
  ASSERT_TRUE(frame.parse_header(unmasked_empty, sizeof(unmasked_empty)));
  EXPECT_EQ(frame.mask, 0);
  EXPECT_EQ(frame.payload_length, 0u);

  const uint8_t masked[] = {0x81, 0x86, 0x37, 0xfa, 0x21, 0x3d};
  ASSERT_TRUE(frame.parse_header(masked, sizeof(masked)));
  // The four key bytes repeat over the payload, so the fifth character is masked with 0x37 again
  // and the sixth with 0xfa.
  uint8_t payload[] = {'H' ^ 0x37, 'e' ^ 0xfa, 'l' ^ 0x21, 'l' ^ 0x3d, 'o' ^ 0x37, '!' ^ 0xfa};
  frame.unmask(payload, sizeof(payload));
  // The length is passed explicitly because the payload has no terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), sizeof(payload)), "Hello!");
  frame.clear();
  EXPECT_EQ(frame.opcode, SIP_WS_NONE);
  EXPECT_EQ(frame.header_size, 0);
}

// The checks of an upgrade request, on a transport of no listener.
class WebSocketValidateTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    transport = new sip_transport_tcp_t(nullptr, nullptr, SIP_TRANSPORT_TCP);
    // The fixture holds its own reference for the whole test; TearDown gives it back instead of
    // deleting the object.
    transport->add_ref();
  }
  void TearDown() override {
    // Released before the base class's TearDown, the reverse of the order in SetUp, so the
    // fixture's reference is gone when the base finishes.
    transport->release_ref();
    LiveCountersTest::TearDown();
  }
  // The key the transport takes from the request, or "(null)".
  std::string key_of(const std::string& headers, const std::string& start_line = "GET / HTTP/1.1") {
    // Each header line passed in must bring its own CR LF; the last one added here makes the empty
    // line that ends the header section.
    const std::string text = start_line + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    sip_packet_t packet(true);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot stand
    // in a function that returns a string.
    EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size()))) << text;
    const char* key = transport->ws_validate_handshake(packet);
    return key != nullptr ? std::string(key) : std::string("(null)");
  }
  sip_transport_tcp_t* transport = nullptr;
};

TEST_F(WebSocketValidateTest, RequestChecks) {
  const std::string upgrade = "Upgrade: websocket\r\n";
  const std::string connection = "Connection: Upgrade\r\n";
  const std::string protocol = "Sec-WebSocket-Protocol: sip\r\n";
  const std::string version = "Sec-WebSocket-Version: 13\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string all = upgrade + connection + protocol + version + key;
  // Cases that test one header put their own variant before a set lacking it, so the request does
  // not also carry the valid line.
  const std::string without_connection = upgrade + protocol + version + key;
  const std::string without_protocol = upgrade + connection + version + key;
  const std::string valid_key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct case_t {
    const char* what;
    std::string headers;
    std::string key;
    // Rows that give three values get this start line; those on the method or version supply a
    // fourth.
    std::string start_line = "GET / HTTP/1.1";
  };
  const case_t cases[] = {
      {"valid", all, valid_key},
      {"names and words in other cases", "upgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
                                         "sec-websocket-protocol: SIP\r\nsec-websocket-version: 13\r\n"
                                         "sec-websocket-key: abc\r\n", "abc"},
      {"no Upgrade", connection + protocol + version + key, "(null)"},
      {"Upgrade not websocket", "Upgrade: h2c\r\n" + connection + protocol + version + key, "(null)"},
      // Connection is a list of tokens, compared without case.
      {"Connection: upgrade", "Connection: upgrade\r\n" + without_connection, valid_key},
      {"Connection: UPGRADE", "Connection: UPGRADE\r\n" + without_connection, valid_key},
      {"Connection: keep-alive, upgrade", "Connection: keep-alive,upgrade \r\n" + without_connection, valid_key},
      {"Connection over two lines", "Connection: keep-alive\r\nConnection: Upgrade\r\n" + without_connection,
       valid_key},
      {"Connection without Upgrade", "Connection: keep-alive\r\n" + without_connection, "(null)"},
      {"Connection: Upgraded", "Connection: Upgraded\r\n" + without_connection, "(null)"},
      {"Connection: NoUpgrade, close", "Connection: NoUpgrade, close\r\n" + without_connection, "(null)"},
      {"no Connection", without_connection, "(null)"},
      // sip is chosen from what the client offers.
      {"sip offered second", "Sec-WebSocket-Protocol: foo, sip\r\n" + without_protocol, valid_key},
      {"sip offered first", "Sec-WebSocket-Protocol: sip, xmpp\r\n" + without_protocol, valid_key},
      {"sip on a second line", "Sec-WebSocket-Protocol: foo\r\nSec-WebSocket-Protocol: sip\r\n" + without_protocol,
       valid_key},
      {"only other protocols", "Sec-WebSocket-Protocol: foo, xmpp\r\n" + without_protocol, "(null)"},
      {"sips is not sip", "Sec-WebSocket-Protocol: sips, xsip, sip2\r\n" + without_protocol, "(null)"},
      {"empty list", "Sec-WebSocket-Protocol: , ,\r\n" + without_protocol, "(null)"},
      {"no protocol", without_protocol, "(null)"},
      {"version 8", upgrade + connection + protocol + "Sec-WebSocket-Version: 8\r\n" + key, "(null)"},
      {"no key", upgrade + connection + protocol + version, "(null)"},
      {"key too long for the accept text",
       upgrade + connection + protocol + version + "Sec-WebSocket-Key: " + std::string(220, 'k') + "\r\n", "(null)"},
      // Only GET over HTTP/1.1 opens a WebSocket; both words are case-sensitive.
      {"POST", all, "(null)", "POST / HTTP/1.1"},
      {"lower-case get", all, "(null)", "get / HTTP/1.1"},
      {"HTTP/1.0", all, "(null)", "GET / HTTP/1.0"},
      {"HTTP/2.0", all, "(null)", "GET / HTTP/2.0"},
      {"lower-case version", all, "(null)", "GET / http/1.1"},
      {"a SIP request", all, "(null)", "GET sip:a@b SIP/2.0"},
  };
  // All rows share one transport, and a failed row is reported by its name without stopping the
  // ones after it.
  for (const case_t& c : cases) EXPECT_EQ(key_of(c.headers, c.start_line), c.key) << c.what;
}

}  // namespace
