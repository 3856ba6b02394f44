#include "sip_stream_framer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hal_timer.h"
#include "hal_trace.h"
#include "live_counters.h"
#include "stack_logs.h"
#include "core_log_capture.h"

namespace {

// An INVITE as a desk phone sends it over TCP.
const std::string kSdp =
    "v=0\r\n"
    "o=- 20518 0 IN IP4 192.0.2.10\r\n"
    "s=SDP data\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "m=audio 11796 RTP/AVP 0 8 18 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

const std::string kInviteHead =
    "INVITE sip:2001@192.0.2.1;transport=tcp SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 192.0.2.10:5060;branch=z9hG4bK-d8754z-1f9a7c2e5d1b3a40;rport\r\n"
    "Max-Forwards: 70\r\n"
    "Contact: <sip:1001@192.0.2.10:5060;transport=tcp>\r\n"
    "To: <sip:2001@192.0.2.1>\r\n"
    "From: \"Desk 1001\"<sip:1001@192.0.2.1>;tag=8a3f2c11\r\n"
    "Call-ID: ZDk0YzQ1ZGQ4NTE1YjVhMjc3ZjRkZmJlOWRmMmQ1YjU\r\n"
    "CSeq: 1 INVITE\r\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO\r\n"
    "Content-Type: application/sdp\r\n"
    "Supported: replaces\r\n"
    "User-Agent: DeskPhone 3.1.4\r\n"
    "Content-Length: " +
    std::to_string(kSdp.size()) + "\r\n";

const std::string kInvite = kInviteHead + "\r\n" + kSdp;

std::string options(const std::string& call_id) {
  return "OPTIONS sip:192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/TCP 192.0.2.10\r\nCall-ID: " + call_id +
         "\r\nContent-Length: 0\r\n\r\n";
}

std::string message(const std::string& call_id, const std::string& body) {
  return "MESSAGE sip:a@192.0.2.1 SIP/2.0\r\nCall-ID: " + call_id +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class recording_framer_t : public sip_stream_framer_t {
 public:
  std::vector<std::unique_ptr<sip_packet_t>> packets;

  bool feed_text(const std::string& text) { return feed(text.data(), static_cast<int>(text.size())); }
  std::string call_id(size_t index) const {
    const sip_header_t* header = packets.at(index)->find_header("call-id");
    return header ? header->value : "";
  }
  std::string body(size_t index) const {
    const sip_packet_t& p = *packets.at(index);
    return p.body ? std::string(p.body, static_cast<size_t>(p.content_length)) : std::string();
  }

 protected:
  void packet_arrived(sip_packet_t* packet) override { packets.emplace_back(packet); }
};

class StreamFramerTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal_set_trace_flags(0);
    framer_ = std::make_unique<recording_framer_t>();
    framer_->set_transport(SIP_TRANSPORT_TCP, "TCP-192.0.2.10:5060-long", address("192.0.2.10"), 5060,
                           address("192.0.2.1"), 5062);
  }
  void TearDown() override {
    framer_.reset();
    hal_set_trace_flags(0);
    LiveCountersTest::TearDown();
  }

  static in_addr address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
  }

  recording_framer_t& framer() { return *framer_; }

 private:
  std::unique_ptr<recording_framer_t> framer_;
};

TEST_F(StreamFramerTest, KeepAlivesAndBlankLinesBetweenMessagesAreDropped) {
  EXPECT_TRUE(framer().feed_text("\r\n\r\n"));
  EXPECT_TRUE(framer().packets.empty());
  EXPECT_EQ(framer().receive_fill, 0);

  EXPECT_TRUE(framer().feed_text("\r\n\r\n" + options("a") + "\r\n" + options("b")));
  ASSERT_EQ(framer().packets.size(), 2u);
  EXPECT_EQ(framer().call_id(0), "a");
  EXPECT_EQ(framer().call_id(1), "b");

  // A keep-alive cut in the middle of its CR LF.
  EXPECT_TRUE(framer().feed_text("\r\n\r"));
  EXPECT_TRUE(framer().feed_text("\n" + options("c")));
  ASSERT_EQ(framer().packets.size(), 3u);
  EXPECT_EQ(framer().call_id(2), "c");
  EXPECT_EQ(framer().receive_fill, 0);
  EXPECT_EQ(framer().header_phase, 1);
}

TEST_F(StreamFramerTest, PacketCarriesTheTransport) {
  ASSERT_TRUE(framer().feed_text(options("a")));
  ASSERT_EQ(framer().packets.size(), 1u);
  const sip_packet_t& p = *framer().packets[0];
  EXPECT_EQ(p.transport_type, SIP_TRANSPORT_TCP);
  EXPECT_STREQ(p.transport_name, "TCP-192.0.2.10:");
  EXPECT_EQ(p.remote_address.s_addr, address("192.0.2.10").s_addr);
  EXPECT_EQ(p.remote_port, 5060);
  EXPECT_EQ(p.local_address.s_addr, address("192.0.2.1").s_addr);
  EXPECT_EQ(p.local_port, 5062);
  EXPECT_EQ(p.request, 1);
  EXPECT_STREQ(p.token1, "OPTIONS");
  EXPECT_EQ(p.headers.count, 3);
  EXPECT_EQ(p.content_length, 0);
}

// Split points: after the start line, after the rest of the headers, and a
// message whose empty line opens a read.
TEST_F(StreamFramerTest, MessageOverSeveralReadsIsRaisedOnceWhenComplete) {
  const std::string head_line = kInviteHead.substr(0, kInviteHead.find("\r\n") + 2);
  const std::string rest = kInviteHead.substr(head_line.size());
  struct row_t {
    const char* what;
    std::vector<std::string> reads;
  } rows[] = {
      {"start line, headers, body", {head_line, rest + "\r\n", kSdp}},
      {"empty line opens a read", {head_line, rest, "\r\n" + kSdp}},
      {"body in two halves", {kInviteHead + "\r\n" + kSdp.substr(0, 40), kSdp.substr(40)}},
      {"cut inside a line", {kInviteHead.substr(0, 77), kInviteHead.substr(77) + "\r", "\n" + kSdp}},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    recording_framer_t framer;
    for (size_t i = 0; i < row.reads.size(); ++i) {
      ASSERT_TRUE(framer.feed_text(row.reads[i]));
      EXPECT_EQ(framer.packets.size(), i + 1 == row.reads.size() ? 1u : 0u) << "after read " << i;
    }
    ASSERT_EQ(framer.packets.size(), 1u);
    EXPECT_EQ(framer.body(0), kSdp);
    EXPECT_STREQ(framer.packets[0]->user_agent, "DeskPhone 3.1.4");
    EXPECT_EQ(framer.packets[0]->headers.count, 12);
    EXPECT_EQ(framer.receive_fill, 0);
    EXPECT_EQ(framer.current_packet, nullptr);
  }
}

// Several messages in one read are all raised at once, not one per read.
TEST_F(StreamFramerTest, PipelinedMessagesInOneReadAreAllRaised) {
  ASSERT_TRUE(framer().feed_text(options("1") + message("2", "hello") + kInvite + options("4")));
  ASSERT_EQ(framer().packets.size(), 4u);
  EXPECT_EQ(framer().call_id(0), "1");
  EXPECT_EQ(framer().call_id(1), "2");
  EXPECT_EQ(framer().body(1), "hello");
  EXPECT_EQ(framer().body(2), kSdp);
  EXPECT_EQ(framer().call_id(3), "4");
  EXPECT_EQ(framer().receive_fill, 0);

  // A complete message and the start of the next: the first now, the
  // second when its rest arrives.
  const std::string next = message("6", "0123456789");
  ASSERT_TRUE(framer().feed_text(options("5") + next.substr(0, next.size() - 4)));
  ASSERT_EQ(framer().packets.size(), 5u);
  ASSERT_TRUE(framer().feed_text(next.substr(next.size() - 4)));
  ASSERT_EQ(framer().packets.size(), 6u);
  EXPECT_EQ(framer().body(5), "0123456789");

  // A Content-Length that is not a number counts as 0: what follows is
  // framed as the next message.
  ASSERT_TRUE(
      framer().feed_text("MESSAGE sip:a@h SIP/2.0\r\nCall-ID: 7\r\nContent-Length: many\r\n\r\n" + options("8")));
  ASSERT_EQ(framer().packets.size(), 8u);
  EXPECT_EQ(framer().packets[6]->content_length, 0);
  EXPECT_EQ(framer().call_id(7), "8");
}

TEST_F(StreamFramerTest, ByteAtATimeGivesTheSameMessage) {
  recording_framer_t whole;
  ASSERT_TRUE(whole.feed_text(kInvite));
  ASSERT_EQ(whole.packets.size(), 1u);

  const std::string stream = "\r\n\r\n" + kInvite + kInvite;
  for (size_t i = 0; i < stream.size(); ++i) {
    ASSERT_TRUE(framer().feed(&stream[i], 1)) << "byte " << i;
    const size_t expected = i + 1 >= 4 + 2 * kInvite.size() ? 2u : (i + 1 >= 4 + kInvite.size() ? 1u : 0u);
    ASSERT_EQ(framer().packets.size(), expected) << "byte " << i;
  }
  for (size_t n = 0; n < 2; ++n) {
    const sip_packet_t& a = *whole.packets[0];
    const sip_packet_t& b = *framer().packets[n];
    EXPECT_STREQ(a.token1, b.token1);
    EXPECT_STREQ(a.token2, b.token2);
    EXPECT_STREQ(a.token3, b.token3);
    ASSERT_EQ(a.headers.count, b.headers.count);
    for (int32_t i = 0; i < a.headers.count; ++i) {
      EXPECT_STREQ(a.headers[i].name, b.headers[i].name);
      EXPECT_STREQ(a.headers[i].value, b.headers[i].value);
    }
    EXPECT_EQ(framer().body(n), kSdp);
  }
}

// A peer-chosen length is never trusted: a body that cannot fit behind the
// header text in the 65536 bytes closes the stream instead of being copied.
TEST_F(StreamFramerTest, ContentLengthBeyondTheBufferClosesTheStream) {
  const std::string start = "MESSAGE sip:a@h SIP/2.0\r\nCall-ID: big\r\nContent-Length: ";
  auto head_of = [&](const std::string& length) { return start + length + "\r\n\r\n"; };
  // The room left behind a head of this size.
  const auto room = [&](const std::string& length) {
    return sip_packet_t::max_text_size - static_cast<int>(head_of(length).size()) + 2;
  };
  const std::string fits = std::to_string(room("65000"));
  const std::string over = std::to_string(room("65000") + 1);
  struct row_t {
    const char* what;
    std::string length;
    bool ok;
  } rows[] = {
      {"largest 32-bit length", "2147483647", false},
      {"2^32 does not wrap to 0", "4294967296", false},
      {"2^32 + 5 does not wrap to 5", "4294967301", false},
      {"one byte over the room", over, false},
      {"exactly the room", fits, true},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    recording_framer_t framer;
    const std::string head = head_of(row.length);
    const bool ok = framer.feed_text(head);
    EXPECT_EQ(ok, row.ok);
    if (!ok) {
      EXPECT_EQ(framer.current_packet, nullptr);
      EXPECT_EQ(framer.receive_fill, 0);
      continue;
    }
    const std::string body(static_cast<size_t>(std::atoi(row.length.c_str())), 'b');
    ASSERT_TRUE(framer.feed_text(body + options("after")));
    ASSERT_EQ(framer.packets.size(), 2u);
    EXPECT_EQ(framer.body(0), body);
    EXPECT_EQ(framer.packets[0]->fill, sip_packet_t::max_text_size);
    EXPECT_EQ(framer.call_id(1), "after");
  }
}

// Header text is never cut: the line that would pass 65536 bytes closes the
// stream. Exactly 65536 bytes of header text still frame.
TEST_F(StreamFramerTest, HeaderTextBeyondTheBufferClosesTheStream) {
  const std::string start = "OPTIONS sip:h SIP/2.0\r\n";
  auto pad_to = [&](size_t total) {
    std::string text = start;
    int n = 0;
    while (text.size() < total) {
      std::string line = "X-Pad-" + std::to_string(n++) + ": ";
      const size_t left = total - text.size();
      // Full lines while another one still fits behind them, then one line
      // that ends exactly at the total.
      const size_t full = line.size() + 60 + 2;
      line += std::string(left >= full + 20 ? 60 : left - line.size() - 2, 'p');
      text += line + "\r\n";
    }
    return text;
  };
  const std::string exact = pad_to(sip_packet_t::max_text_size);
  ASSERT_EQ(exact.size(), static_cast<size_t>(sip_packet_t::max_text_size));

  {
    recording_framer_t framer;
    for (size_t i = 0; i < exact.size(); i += 1000) ASSERT_TRUE(framer.feed_text(exact.substr(i, 1000)));
    ASSERT_TRUE(framer.feed_text("\r\n"));
    ASSERT_EQ(framer.packets.size(), 1u);
    EXPECT_EQ(framer.packets[0]->fill, sip_packet_t::max_text_size);
    EXPECT_STREQ(framer.packets[0]->token1, "OPTIONS");
  }
  {
    // 65536 bytes of header text and no empty line: one more line closes.
    recording_framer_t framer;
    ASSERT_TRUE(framer.feed_text(exact));
    EXPECT_FALSE(framer.feed_text("X-More: 1\r\n"));
    EXPECT_TRUE(framer.packets.empty());
    EXPECT_EQ(framer.current_packet, nullptr);
  }
  {
    // In one read, with the empty line after the cut point.
    recording_framer_t framer;
    EXPECT_FALSE(framer.feed_text(pad_to(sip_packet_t::max_text_size + 100) + "\r\n"));
    EXPECT_TRUE(framer.packets.empty());
  }
  {
    // One line longer than the receive buffer can never complete.
    recording_framer_t framer;
    EXPECT_FALSE(framer.feed_text(start + "X-Long: " + std::string(70000, 'l')));
    EXPECT_TRUE(framer.packets.empty());
  }
}

TEST_F(StreamFramerTest, BadHeadsCloseTheStreamWithTheTraceLine) {
  core_log_capture_t log;
  struct row_t {
    const char* what;
    std::string text;
  } rows[] = {
      {"negative Content-Length", "MESSAGE sip:a@h SIP/2.0\r\nContent-Length: -5\r\n\r\nhello"},
      {"header line without colon", "MESSAGE sip:a@h SIP/2.0\r\nnot a header\r\n\r\n"},
      {"start line of two tokens", "MESSAGE sip:a@h\r\nContent-Length: 0\r\n\r\n"},
      {"blanks only on a later line", "MESSAGE\r\nVia: a b\r\n\r\n"},
  };
  hal_set_trace_flags(HAL_TRACE_TRANSPORT);
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    recording_framer_t framer;
    framer.set_transport(SIP_TRANSPORT_TCP, "TCP-7", {}, 0, {}, 0);
    EXPECT_FALSE(framer.feed_text(options("before") + row.text));
    ASSERT_EQ(framer.packets.size(), 1u);
    EXPECT_EQ(framer.current_packet, nullptr);
    EXPECT_EQ(framer.receive_fill, 0);
  }
  EXPECT_EQ(log.lines_with("transport TCP-7 : parser error body length -1").size(), std::size(rows));

  // The length that did not fit is the one traced; no bit, no line.
  recording_framer_t framer;
  framer.set_transport(SIP_TRANSPORT_TCP, "TCP-8", {}, 0, {}, 0);
  EXPECT_FALSE(framer.feed_text("MESSAGE sip:a@h SIP/2.0\r\nContent-Length: 2147483647\r\n\r\n"));
  EXPECT_EQ(log.lines_with("transport TCP-8 : parser error body length 2147483647").size(), 1u);
  hal_set_trace_flags(0);
  EXPECT_FALSE(framer.feed_text("MESSAGE sip:a@h SIP/2.0\r\nContent-Length: -1\r\n\r\n"));
  EXPECT_TRUE(log.lines_with("transport TCP-8 : parser error body length -1").empty());
}

// The transport's own read loop: reads straight into the receive buffer.
TEST_F(StreamFramerTest, ReadsIntoTheReceiveBuffer) {
  const std::string text = options("x") + options("y");
  ASSERT_EQ(framer().receive_room(), sip_stream_framer_t::max_receive_fill);
  std::memcpy(framer().receive_space(), text.data(), 10);
  ASSERT_TRUE(framer().received(10));
  EXPECT_EQ(framer().receive_room(), sip_stream_framer_t::max_receive_fill - 10);
  std::memcpy(framer().receive_space(), text.data() + 10, text.size() - 10);
  ASSERT_TRUE(framer().received(static_cast<int>(text.size() - 10)));
  ASSERT_EQ(framer().packets.size(), 2u);
  EXPECT_EQ(framer().receive_room(), sip_stream_framer_t::max_receive_fill);
  EXPECT_EQ(framer().receive_buffer[0], '\0');
  EXPECT_FALSE(framer().received(sip_stream_framer_t::max_receive_fill + 1));
}

// Each packet's buffer is sized to its message: a flood of small requests
// costs what they are, not 64 kB each.
TEST_F(StreamFramerTest, PacketBufferIsSizedToItsMessage) {
  ASSERT_TRUE(framer().feed_text(options("small") + kInvite + message("m", std::string(30000, 'x'))));
  ASSERT_EQ(framer().packets.size(), 3u);
  for (const auto& packet : framer().packets) {
    EXPECT_EQ(packet->buffer_size, packet->fill + 4) << packet->token1;
    EXPECT_EQ(packet->buffer[packet->fill], '\0');
  }
  EXPECT_EQ(framer().body(1), kSdp);
  EXPECT_EQ(framer().body(2), std::string(30000, 'x'));
}

// One message fed a byte at a time: the cost per byte does not grow with
// the message, neither for one long header line nor for many short ones.
TEST_F(StreamFramerTest, ByteAtATimeCostsTheSamePerByteAtAnySize) {
  auto long_line = [](int size) {
    const std::string start = "OPTIONS sip:h SIP/2.0\r\nCall-ID: g\r\nX-Long: ";
    return start + std::string(static_cast<size_t>(size) - start.size() - 4, 'l') + "\r\n\r\n";
  };
  auto many_headers = [](int size) {
    std::string text = "OPTIONS sip:h SIP/2.0\r\nCall-ID: g\r\n";
    for (int n = 0; text.size() + 20 < static_cast<size_t>(size); ++n) text += "X-H" + std::to_string(n % 1000) + ": v\r\n";
    return text + "\r\n";
  };
  // Sizes in units: a line may be as long as the receive buffer, so its
  // unit is 8 bytes.
  struct shape_t {
    const char* what;
    std::string (*make)(int);
    int unit_bytes;
  } shapes[] = {{"one long line", long_line, 8}, {"many headers", many_headers, 1}};
  for (const shape_t& shape : shapes) {
    SCOPED_TRACE(shape.what);
    std::vector<double> per_byte;
    for (int units : {1000, 2000, 4000, 8000}) {
      const std::string text = shape.make(shape.unit_bytes * units);
      double best = 1e9;
      for (int run = 0; run < 5; ++run) {
        recording_framer_t framer;
        const auto start = std::chrono::steady_clock::now();
        for (char c : text) ASSERT_TRUE(framer.feed(&c, 1));
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(framer.packets.size(), 1u);
        best = std::min(best, ns / static_cast<double>(text.size()));
      }
      std::printf("%s, %zu bytes one at a time: %.1f ns per byte\n", shape.what, text.size(), best);
      per_byte.push_back(best);
    }
    EXPECT_LT(per_byte.back(), 4 * per_byte.front());
  }
}

// A framer held back keeps the bytes; resume frames them in order.
TEST_F(StreamFramerTest, HeldFramingKeepsTheBytesUntilResumed) {
  class gated_framer_t : public recording_framer_t {
   public:
    size_t allowed = 1;

   protected:
    bool may_frame() override { return packets.size() < allowed; }
  } framer;
  ASSERT_TRUE(framer.feed_text(options("1") + options("2") + message("3", "body") + options("4").substr(0, 20)));
  ASSERT_EQ(framer.packets.size(), 1u);
  EXPECT_TRUE(framer.is_held());
  EXPECT_GT(framer.receive_fill, 0);
  framer.allowed = 2;
  ASSERT_TRUE(framer.resume());
  ASSERT_EQ(framer.packets.size(), 2u);
  framer.allowed = 100;
  ASSERT_TRUE(framer.resume());
  EXPECT_FALSE(framer.is_held());
  ASSERT_EQ(framer.packets.size(), 3u);
  EXPECT_EQ(framer.body(2), "body");
  ASSERT_TRUE(framer.feed_text(options("4").substr(20)));
  ASSERT_EQ(framer.packets.size(), 4u);
  EXPECT_EQ(framer.call_id(3), "4");
}

// The message clock runs from a message's first byte to its last, never for
// keep-alives between messages nor while framing is held.
TEST_F(StreamFramerTest, MessageClockRunsOnlyWhileAMessageIsUnderWay) {
  hal::test_clock::enable();
  class gated_framer_t : public recording_framer_t {
   public:
    bool open = true;

   protected:
    bool may_frame() override { return open; }
  } framer;
  const std::string text = kInvite;
  ASSERT_TRUE(framer.feed_text("\r\n\r\n"));
  hal::test_clock::advance(10000);
  EXPECT_FALSE(framer.message_overdue(5000)) << "keep-alives";
  struct row_t {
    const char* what;
    size_t cut;
  } rows[] = {{"in the start line", 3}, {"in the head", 200}, {"in the body", kInviteHead.size() + 10}};
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(framer.feed_text(text.substr(0, row.cut)));
    hal::test_clock::advance(5000);
    EXPECT_FALSE(framer.message_overdue(5000));
    ASSERT_TRUE(framer.feed_text("X"));  // more bytes do not restart it
    hal::test_clock::advance(1);
    EXPECT_TRUE(framer.message_overdue(5000));
    framer.clear();
    EXPECT_FALSE(framer.message_overdue(5000));
  }
  ASSERT_TRUE(framer.feed_text(text.substr(0, 100)));
  ASSERT_TRUE(framer.feed_text(text.substr(100)));
  hal::test_clock::advance(10000);
  EXPECT_FALSE(framer.message_overdue(5000)) << "complete";
  framer.open = false;
  ASSERT_TRUE(framer.feed_text(text + text.substr(0, 10)));
  EXPECT_TRUE(framer.is_held());
  hal::test_clock::advance(10000);
  EXPECT_FALSE(framer.message_overdue(5000)) << "held";

  // Paused by its owner in the middle of a body: the clock starts again
  // with the next framing.
  framer.clear();
  framer.open = true;
  ASSERT_TRUE(framer.feed_text(text.substr(0, text.size() - 5)));
  framer.pause_clock();
  hal::test_clock::advance(10000);
  EXPECT_FALSE(framer.message_overdue(5000)) << "paused";
  ASSERT_TRUE(framer.feed_text(text.substr(text.size() - 5, 2)));
  hal::test_clock::advance(5001);
  EXPECT_TRUE(framer.message_overdue(5000)) << "going again";
  hal::test_clock::disable();
}

}  // namespace
