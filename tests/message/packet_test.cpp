/*
 * Checks how sip_packet_t cuts SIP messages into start-line tokens, headers and body, and how it
 * prints them back. Tables of input texts go either through the datagram path, which takes a whole
 * message at once, or the stream path, where append_data gathers the head, parse_stream_head
 * splits it and append_body then fills in the body. The parsed names, values and body are pointers
 * into the packet's single text buffer, so many checks concern its bounds, its terminating zero
 * and what reset does to it. Other tests call add_header, parse_header_line and sip_trim directly,
 * and the last two read RFC 4475 messages from a shared folder.
 */
#include "sip_packet.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "live_counters.h"

namespace {

using PacketTest = LiveCountersTest;

// The packet comes back even when the parse is refused, with the outcome in ok, so that a test can
// inspect the state a refusal leaves. The length is passed explicitly, so a text with a zero byte
// inside arrives whole.
std::unique_ptr<sip_packet_t> parsed(const std::string& text, bool* ok) {
  auto packet = std::make_unique<sip_packet_t>(true);
  *ok = packet->parse_datagram_copy(text.data(), static_cast<int>(text.size()));
  return packet;
}

// Makes a null pointer comparable and printable, since building a std::string from null is
// undefined. A null stays distinct from an empty text, which BareLineBreaksMarkThePacket relies
// on.
std::string str(const char* text) { return text ? std::string(text) : std::string("(null)"); }

// Each row is one datagram and the split it must give. On a refused row only ok is compared with
// the packet; the zeros and nulls after it are fillers that no check reads.
TEST_F(PacketTest, DatagramsSplitOrAreRefused) {
  // Two header lines without the closing empty line. Rows append "\r\n" to complete the head, or
  // leave it out to test a head that never ends.
  const std::string hdrs = "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: c1\r\n";
  struct row_t {
    const char* what;
    std::string text;
    bool ok;
    int request;
    const char* token1;
    const char* token2;
    const char* token3;
    int headers;
    int body_length;
  } rows[] = {
      {"request line", "INVITE sip:bob@biloxi.com SIP/2.0\r\n" + hdrs + "\r\n", true, 1, "INVITE", "sip:bob@biloxi.com",
       "SIP/2.0", 2, 0},
      {"reason of two words", "SIP/2.0 486 Busy Here\r\n" + hdrs + "\r\n", true, 0, "SIP/2.0", "486", "Busy Here", 2,
       0},
      {"lower-case version is a status line", "sip/2.0 200 OK\r\n" + hdrs + "\r\n", true, 0, "sip/2.0", "200", "OK", 2,
       0},
      {"empty reason phrase", "SIP/2.0 100 \r\n" + hdrs + "\r\n", true, 0, "SIP/2.0", "100", "", 2, 0},
      // Trailing octets are not part of the message.
      {"Content-Length 10, 25 bytes follow",
       "MESSAGE sip:a@h SIP/2.0\r\nContent-Length: 10\r\n\r\n" + std::string(25, 'x'), true, 1, "MESSAGE", "sip:a@h",
       "SIP/2.0", 1, 10},
      {"Content-Length 0, a second message follows",
       "MESSAGE sip:a@h SIP/2.0\r\nl: 0\r\n\r\nOPTIONS sip:h SIP/2.0\r\n\r\n", true, 1, "MESSAGE", "sip:a@h",
       "SIP/2.0", 1, 0},
      {"Content-Length beyond the datagram",
       "MESSAGE sip:a@h SIP/2.0\r\nContent-Length: 30\r\n\r\n" + std::string(25, 'x'), false, 0, nullptr, nullptr,
       nullptr, 0, 0},
      {"negative Content-Length", "MESSAGE sip:a@h SIP/2.0\r\nContent-Length: -1\r\n\r\nx", false, 0, nullptr,
       nullptr, nullptr, 0, 0},
      {"no Content-Length, body is the rest", "MESSAGE sip:a@h SIP/2.0\r\nCall-ID: c\r\n\r\nhello", true, 1, "MESSAGE",
       "sip:a@h", "SIP/2.0", 1, 5},
      {"empty name is skipped", "OPTIONS sip:h SIP/2.0\r\n: nameless\r\nCall-ID: c\r\n\r\n", true, 1, "OPTIONS",
       "sip:h", "SIP/2.0", 1, 0},
      {"no empty line", "OPTIONS sip:h SIP/2.0\r\n" + hdrs, false, 0, nullptr, nullptr, nullptr, 0, 0},
      {"ends after the start line", "OPTIONS sip:h SIP/2.0\r\n", false, 0, nullptr, nullptr, nullptr, 0, 0},
      {"start line alone without CR LF", "OPTIONS sip:h SIP/2.0", false, 0, nullptr, nullptr, nullptr, 0, 0},
      {"two tokens", "OPTIONS sip:h\r\n" + hdrs + "\r\n", false, 0, nullptr, nullptr, nullptr, 0, 0},
      {"one token", "OPTIONS\r\n" + hdrs + "\r\n", false, 0, nullptr, nullptr, nullptr, 0, 0},
      {"start line ends in a bare LF", "OPTIONS sip:h SIP/2.0\n" + hdrs + "\r\n", false, 0, nullptr, nullptr, nullptr,
       0, 0},
      {"header line without colon", "OPTIONS sip:h SIP/2.0\r\nCall-ID c\r\n\r\n", false, 0, nullptr, nullptr, nullptr,
       0, 0},
      {"header line without CR LF", "OPTIONS sip:h SIP/2.0\r\nCall-ID: c", false, 0, nullptr, nullptr, nullptr, 0, 0},
      {"empty line is a bare CR", "OPTIONS sip:h SIP/2.0\r\n" + hdrs + "\rbody", false, 0, nullptr, nullptr, nullptr, 0,
       0},
      {"NUL byte in the header text", "OPTIONS sip:h SIP/2.0\r\nSubject: a" + std::string(1, '\0') + "b\r\n\r\n", false,
       0, nullptr, nullptr, nullptr, 0, 0},
      // The blanks that make tokens must stand on the first line.
      {"one token, blanks on a later line", "INVITE\r\nVia: a b\r\n\r\n", false, 0, nullptr, nullptr, nullptr, 0, 0},
      {"two tokens, a blank on a later line", "INVITE sip:a\r\nVia: a b\r\n\r\n", false, 0, nullptr, nullptr, nullptr,
       0, 0},
      {"one token, blanks in the body", "INVITE\r\nCall-ID: c\r\n\r\nx y z\r\n", false, 0, nullptr, nullptr, nullptr, 0,
       0},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    bool ok = false;
    auto packet = parsed(row.text, &ok);
    // An ASSERT, because the checks below take their branch from row.ok and would read null tokens
    // if a parse failed unexpectedly.
    ASSERT_EQ(ok, row.ok);
    // A refusal must leave nothing half parsed: a packet that had already split some lines before
    // the fault still ends with no headers, no tokens and a fill of 0.
    if (!row.ok) {
      EXPECT_EQ(packet->headers.count, 0);
      EXPECT_EQ(packet->token1, nullptr);
      EXPECT_EQ(packet->fill, 0);
      continue;
    }
    EXPECT_EQ(packet->request, row.request);
    EXPECT_STREQ(packet->token1, row.token1);
    EXPECT_STREQ(packet->token2, row.token2);
    EXPECT_STREQ(packet->token3, row.token3);
    EXPECT_EQ(packet->headers.count, row.headers);
    EXPECT_EQ(packet->content_length, row.body_length);
    // The body pointer is set even when the body is empty, so a length of 0 and not a null pointer
    // tells that there is none.
    ASSERT_NE(packet->body, nullptr);
    // The expected body is taken from the end of the datagram, though the real one starts after
    // the empty line. With Content-Length 10 and 25 bytes of 'x' the last ten equal the first ten,
    // so this holds; a new row with surplus octets needs a uniform filler too, or a length of 0.
    EXPECT_EQ(std::string(packet->body, static_cast<size_t>(packet->content_length)),
              row.text.substr(row.text.size() - static_cast<size_t>(row.body_length)));
    // fill counts the whole datagram, including octets beyond the Content-Length, so it can lie
    // past the end of the body.
    EXPECT_EQ(packet->fill, static_cast<int>(row.text.size()));
    EXPECT_EQ(packet->buffer[packet->fill], '\0');
  }
}

// Covers blanks around names and values, folded lines, an empty value and a value that contains
// colons itself.
TEST_F(PacketTest, HeaderLinesAreSplitTrimmedAndFolded) {
  bool ok = false;
  auto packet = parsed(
      "OPTIONS sip:h SIP/2.0\r\n"
      "  Subject \t:  first line \r\n"
      "   second line\r\n"
      "\tthird\r\n"
      "Call-ID:\r\n"
      "To:sip:a@h\r\n"
      "\r\n",
      &ok);
  ASSERT_TRUE(ok);
  // Five header lines give three headers, because the two that begin with a blank or tab after
  // Subject continue its value. Subject's own leading blanks do not make it a continuation, as no
  // header precedes it.
  ASSERT_EQ(packet->headers.count, 3);
  EXPECT_STREQ(packet->headers[0].name, "Subject");
  // Only the outer blanks are trimmed. The line breaks and indentation of the folds stay in the
  // value as sent, so code that reads a value must expect CR LF inside it.
  EXPECT_STREQ(packet->headers[0].value, "first line \r\n   second line\r\n\tthird");
  EXPECT_STREQ(packet->headers[1].name, "Call-ID");
  EXPECT_STREQ(packet->headers[1].value, "");
  EXPECT_STREQ(packet->headers[2].name, "To");
  // The split is at the first colon; the later one belongs to the value.
  EXPECT_STREQ(packet->headers[2].value, "sip:a@h");

  // Every text points into the one buffer: nothing was copied.
  const char* begin = packet->buffer;
  const char* end = packet->buffer + packet->fill;
  for (const char* p :
       {static_cast<const char*>(packet->token1), static_cast<const char*>(packet->token3),
        static_cast<const char*>(packet->headers[0].value), static_cast<const char*>(packet->headers[2].name)}) {
    // The lower bound is inclusive because token1 may start at the very first byte of the buffer.
    EXPECT_GE(p, begin);
    EXPECT_LT(p, end);
  }
  // The copy is allocated four bytes larger than the text, which leaves room for the zero after
  // it.
  EXPECT_EQ(packet->buffer_size, packet->fill + 4);

  // A continuation that never ends.
  sip_packet_t line(true);
  // Writable arrays are used because the parser works on the text in place. This one has a proper
  // fold, but the continuation lacks its CR LF, so no complete line is found.
  char unterminated[] = "Subject: a\r\n b";
  sip_header_t header;
  EXPECT_EQ(line.parse_header_line(header, unterminated), nullptr);
  char colon_on_next_line[] = "Subject\r\n b: c\r\n";
  // The colon must stand before the first line break; one that appears only in the continuation
  // does not make a name.
  EXPECT_EQ(line.parse_header_line(header, colon_on_next_line), nullptr);
  char two[] = "A: 1\r\nB: 2\r\n";
  // The return value is the start of the next line, which lets a caller walk through the header
  // text. Here it skips the six bytes of "A: 1\r\n" and leaves the second line untouched.
  char* next = line.parse_header_line(header, two);
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next, "B: 2\r\n");
  // Standing on the terminating zero gives null, so the end of the text is reported just like a
  // line that cannot be split.
  EXPECT_EQ(line.parse_header_line(header, next + std::strlen(next)), nullptr);
  EXPECT_EQ(line.parse_header_line(header, nullptr), nullptr);
}

// A CR or LF inside a header line that is no part of a fold is kept in the
// line, marks the packet with the line's name, and prints as a blank; folds
// stay legal. Datagrams and stream heads split alike.
TEST_F(PacketTest, BareLineBreaksMarkThePacket) {
  struct row_t {
    const char* what;
    std::string lines;
    const char* broken;  // nullptr: none
    int headers;
    bool own_line = false;  // X-Evil stood on a line of its own as sent
  } rows[] = {
      {"bare LF in a value", "Call-ID: abc\nX-Evil: 1\r\n", "Call-ID", 1},
      {"bare CR in a value", "Call-ID: abc\rX-Evil: 1\r\n", "Call-ID", 1},
      {"CR CR LF at the end", "Subject: abc\r\r\n", "Subject", 1},
      {"LF at the start of a line", "Subject: abc\r\n\nX-Evil: 1\r\n", "X-Evil", 2, true},
      {"bare LF in a name", "X-A\nX-Evil: 1\r\n", "X-A\nX-Evil", 1},
      {"bare CR in a name", "X-A\rX-Evil: 1\r\n", "X-A\rX-Evil", 1},
      {"bare CR after a clean fold", "Subject: a\r\n b\rX-Evil: 1\r\n", "Subject", 1},
      {"LF first in the value", "Subject:\nX-Evil: 1\r\n", "Subject", 1},
      {"bare LF in a continuation", "Subject: a\r\n b\nX-Evil: 1\r\n", "Subject", 1},
      {"LF CR inside", "Subject: a\n\rX-Evil: 1\r\n", "Subject", 1},
      {"the second of two lines", "Subject: a\r\nTo: b\nX-Evil: 1\r\n", "To", 2},
      {"a nameless line", "Subject: a\r\n: b\nX-Evil: 1\r\n", "", 1},
      {"folds are no bare breaks", "Subject: a\r\n b\r\n\tc\r\n", nullptr, 1},
      {"plain lines", "Subject: a\r\nCall-ID: c\r\n", nullptr, 2},
  };
  // Each row runs through both paths with the same expectations, so the two splitters cannot drift
  // apart unnoticed.
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    // The head ends after its last header line. The datagram needs the empty line added, while the
    // stream path is handed the head without it.
    const std::string head = "OPTIONS sip:h SIP/2.0\r\n" + row.lines;
    bool ok = false;
    auto datagram = parsed(head + "\r\n", &ok);
    ASSERT_TRUE(ok);
    sip_packet_t stream;
    ASSERT_EQ(stream.append_data(head.data(), static_cast<int>(head.size())), static_cast<int>(head.size()));
    // 0 is the body length of a head without Content-Length; a refused head would give -1.
    ASSERT_EQ(stream.parse_stream_head(), 0);

    for (const sip_packet_t* packet : {datagram.get(), &stream}) {
      EXPECT_EQ(packet->headers.count, row.headers);
      // Compared through str because a nameless line is marked with an empty text, while an
      // unbroken packet has null; the two must not be mixed up.
      EXPECT_EQ(str(packet->broken_header), str(row.broken));
      char out[1024];
      const std::string printed(out, static_cast<size_t>(packet->print(out, sizeof(out))));
      // Every line break printed is a CR LF, and only a fold may begin a
      // line with anything but a header name.
      for (size_t i = 0; i < printed.size(); ++i) {
        if (printed[i] == '\r') {
          // For a CR in last place, index i + 1 equals size(), where a const std::string yields a
          // zero, so the check fails cleanly instead of reading outside.
          EXPECT_EQ(printed[i + 1], '\n') << printed;
        }
        if (printed[i] == '\n') {
          EXPECT_EQ(printed[i - 1], '\r') << printed;
        }
      }
      // X-Evil must not reach the start of a printed line if it was not sent as a header of its
      // own. In the row with own_line the stray LF belongs to the second line, whose trimmed name
      // is X-Evil, so there it may.
      if (!row.own_line) {
        EXPECT_EQ(printed.find("\r\nX-Evil"), std::string::npos) << printed;
      }
    }
  }
  {
    // reset clears the mark.
    bool ok = false;
    auto packet = parsed("OPTIONS sip:h SIP/2.0\r\nCall-ID: a\nb\r\n\r\n", &ok);
    ASSERT_NE(packet->broken_header, nullptr);
    packet->reset();
    EXPECT_EQ(packet->broken_header, nullptr);
  }
}

// Calls add_header without any parse before it, to show which names it notes in content_length and
// user_agent and how it reads the number.
TEST_F(PacketTest, ContentLengthAndUserAgentAreNoted) {
  struct row_t {
    const char* name;
    const char* value;
    int32_t expected;
  } rows[] = {
      {"Content-Length", "42", 42},
      {"CONTENT-length", " \t7", 7},
      {"l", "13", 13},
      {"L", "+5", 5},
      {"Content-Length", "-3", -3},
      {"Content-Length", "abc", 0},
      {"Content-Length", "12abc", 12},
      {"Content-Length", "", 0},
      {"Content-Length", "2147483647", INT32_MAX},
      // Beyond 32 bits the length saturates rather than wrapping to a small
      // (or zero) number.
      {"Content-Length", "4294967296", INT32_MAX},
      {"Content-Length", "99999999999999999999999", INT32_MAX},
      {"Content-Length", "-99999999999", INT32_MIN},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ": " + row.value);
    sip_packet_t packet(true);
    std::string name = row.name, value = row.value;
    packet.add_header({name.data(), value.data()});
    // A negative number is stored here as it is. It is the datagram and stream parsers that refuse
    // it, so add_header alone does not guarantee a usable length.
    EXPECT_EQ(packet.content_length, row.expected);
    // A value that is no number still counts as a header; only the noted length falls back to 0.
    EXPECT_EQ(packet.headers.count, 1);
  }

  sip_packet_t packet(true);
  // Without a User-Agent header the field is an empty text and not null.
  EXPECT_STREQ(packet.user_agent, "");
  char ua[] = "User-Agent", first[] = "phone/1", second[] = "phone/2", cl[] = "Content-Length", ten[] = "10",
       twenty[] = "20", empty[] = "", null_value_name[] = "Subject";
  packet.add_header({ua, first});
  packet.add_header({cl, ten});
  packet.add_header({ua, second});
  packet.add_header({cl, twenty});
  packet.add_header({empty, first});
  packet.add_header({nullptr, first});
  packet.add_header({null_value_name, nullptr});
  EXPECT_STREQ(packet.user_agent, "phone/2");
  EXPECT_EQ(packet.content_length, 20);
  // Seven calls leave five headers. The two without a name are dropped, while the repeated names
  // and the null value are kept.
  EXPECT_EQ(packet.headers.count, 5);

  // find_header gives the first of several headers with the same name, whereas user_agent and
  // content_length follow the last one added. With a repeated Content-Length the two therefore
  // disagree: the header found says 10, the noted length is 20.
  EXPECT_EQ(packet.find_header("user-agent"), &packet.headers[0]);
  EXPECT_EQ(packet.find_header("CONTENT-LENGTH"), &packet.headers[1]);
  EXPECT_EQ(packet.find_header("Via"), nullptr);
  EXPECT_EQ(packet.find_header(nullptr), nullptr);

  packet.reset();
  EXPECT_EQ(packet.headers.count, 0);
  // reset gives up the header array itself, not just its entries, unlike the text buffer, which
  // ResetKeepsTheBufferAndClearsTheRest shows is kept.
  EXPECT_EQ(packet.headers.capacity, 0);
  EXPECT_STREQ(packet.user_agent, "");
  EXPECT_EQ(packet.content_length, 0);

  // The noted names in any case, and only those: a longer or shorter name
  // with the same start is not one of them.
  char upper_l[] = "L", three[] = "3", shouting[] = "CONTENT-length", four[] = "4", longer[] = "Content-Lengths",
       shorter[] = "Content-Lengt", nine[] = "9", ua_upper[] = "USER-AGENT", agents[] = "User-Agents", u[] = "U",
       lu[] = "lu", other[] = "other";
  packet.add_header({upper_l, three});
  EXPECT_EQ(packet.content_length, 3);
  packet.add_header({shouting, four});
  EXPECT_EQ(packet.content_length, 4);
  packet.add_header({longer, nine});
  packet.add_header({shorter, nine});
  packet.add_header({lu, nine});
  // Still 4: had "Content-Lengths", "Content-Lengt" or "lu" been matched by prefix, the length
  // would now be 9.
  EXPECT_EQ(packet.content_length, 4);
  packet.add_header({ua_upper, first});
  packet.add_header({agents, other});
  packet.add_header({u, other});
  EXPECT_STREQ(packet.user_agent, "phone/1");
}

// Fills a packet with values other than its defaults, so that each one found at its default
// afterwards shows that reset set it back.
TEST_F(PacketTest, ResetKeepsTheBufferAndClearsTheRest) {
  sip_packet_t packet;
  packet.transport_type = SIP_TRANSPORT_TLS;
  std::strcpy(packet.transport_name, "TLS-1");
  packet.remote_port = 5061;
  const std::string text = "SIP/2.0 200 OK\r\nUser-Agent: x\r\n\r\nbody";
  // The text is written straight into the packet's own buffer, as parse_datagram splits in place
  // and is told only the length.
  std::memcpy(packet.buffer, text.data(), text.size());
  ASSERT_TRUE(packet.parse_datagram(static_cast<int>(text.size())));
  char* buffer = packet.buffer;
  packet.reset();
  // The same pointer proves that the buffer was reused. Tokens and body pointed into it, so they
  // must be null by now or they would refer to text that is gone.
  EXPECT_EQ(packet.buffer, buffer);
  EXPECT_EQ(std::memcmp(packet.buffer, "\0\0\0\0", 4), 0);
  // UDP is the transport a packet returns to, so a reused packet needs its transport set again
  // after reset.
  EXPECT_EQ(packet.transport_type, SIP_TRANSPORT_UDP);
  EXPECT_STREQ(packet.transport_name, "");
  EXPECT_EQ(packet.remote_port, 0);
  EXPECT_EQ(packet.token1, nullptr);
  EXPECT_EQ(packet.body, nullptr);
  EXPECT_EQ(packet.fill, 0);
  EXPECT_FALSE(packet.is_valid());

  // A datagram longer than the buffer holds is refused, not read past it.
  EXPECT_FALSE(packet.parse_datagram(sip_packet_t::stream_buffer_size));
  EXPECT_FALSE(packet.parse_datagram(0));
}

TEST_F(PacketTest, DatagramCopyTakesOneBufferOfItsSize) {
  // The count is taken first and compared by difference, so blocks that were alive before the test
  // do not matter.
  const int64_t blocks = RC_GetAllocationCount(RC_ALLOC_ARRAY_STORAGE);
  {
    sip_packet_t packet(true);
    EXPECT_FALSE(packet.parse_datagram_copy("x", 0));
    EXPECT_FALSE(packet.parse_datagram_copy(nullptr, 4));
    // Both refused calls, one with length 0 and one with null text, leave the packet without a
    // buffer.
    EXPECT_EQ(packet.buffer, nullptr);

    const std::string text = "OPTIONS sip:h SIP/2.0\r\nCall-ID: c\r\n\r\n";
    ASSERT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
    // The text buffer and the header array.
    EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_ARRAY_STORAGE), blocks + 2);
    // Used again, it gives the first buffer back.
    ASSERT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
    EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_ARRAY_STORAGE), blocks + 2);
    // A refused text still costs one block: its copy stays as the packet's buffer, while the
    // header array of the previous parse is released.
    EXPECT_FALSE(packet.parse_datagram_copy("garbage", 7));
    EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_ARRAY_STORAGE), blocks + 1);
  }
  // The inner scope has ended, so the destructor must have given back the remaining block.
  EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_ARRAY_STORAGE), blocks);

  sip_packet_t* made = sip_packet_t::create(false);
  ASSERT_NE(made, nullptr);
  // A packet made with false has the full stream buffer from the start, while one made with true
  // has none until parse_datagram_copy. The caller owns what create returns.
  EXPECT_EQ(made->buffer_size, sip_packet_t::stream_buffer_size);
  delete made;
}

TEST_F(PacketTest, TrimTable) {
  struct row_t {
    const char* in;
    const char* out;
  } rows[] = {
      {"", ""}, {"abc", "abc"}, {"  abc", "abc"}, {"abc \t\r\n", "abc"}, {"\r\n\t a b \t", "a b"}, {" \t\r\n ", ""},
  };
  for (const row_t& row : rows) {
    // Each input is copied because sip_trim takes writable text, and a string literal must not be
    // changed. CR and LF count as blanks, and an all-blank text gives an empty text, not null.
    std::string text = row.in;
    EXPECT_STREQ(sip_trim(text.data()), row.out) << '"' << row.in << '"';
  }
  EXPECT_EQ(sip_trim(nullptr), nullptr);
}

// Follows the stream path in its required order: head text first, then parse_stream_head, then
// append_body, which may be called repeatedly as bytes arrive.
TEST_F(PacketTest, StreamHeadAndBodyStayInsideTheBuffer) {
  sip_packet_t packet;
  EXPECT_EQ(packet.parse_stream_head(), -1);
  EXPECT_EQ(packet.append_data("x", 0), 0);

  const std::string head = "MESSAGE sip:a@h SIP/2.0\r\nl: 5\r\nUser-Agent: u\r\n";
  ASSERT_EQ(packet.append_data(head.data(), static_cast<int>(head.size())), static_cast<int>(head.size()));
  ASSERT_EQ(packet.parse_stream_head(), 5);
  // The body starts right behind the head text, since the empty line was never put into the
  // buffer.
  EXPECT_EQ(packet.body, packet.buffer + head.size());
  EXPECT_STREQ(packet.user_agent, "u");
  EXPECT_EQ(packet.append_body("hel", 3), 3);
  // Eleven bytes are offered, but 5 - 3 = 2 are still due, so only "lo" is taken. The return value
  // tells the caller where the next message starts in its own data.
  EXPECT_EQ(packet.append_body("lo and more", 11), 2);
  EXPECT_EQ(packet.append_body("x", 1), 0);
  EXPECT_EQ(std::string(packet.body, 5), "hello");
  EXPECT_EQ(packet.fill, static_cast<int>(head.size()) + 5);
  EXPECT_EQ(packet.buffer[packet.fill], '\0');

  // A claimed length larger than the room left is never copied past it.
  sip_packet_t big;
  const std::string big_head = "MESSAGE sip:a@h SIP/2.0\r\nContent-Length: 2147483647\r\n";
  big.append_data(big_head.data(), static_cast<int>(big_head.size()));
  // The head is accepted with the claimed length as it is, so this result must not be used as an
  // allocation or copy size; the limit is applied in append_body.
  ASSERT_EQ(big.parse_stream_head(), INT32_MAX);
  std::vector<char> flood(70000, 'b');
  const int room = sip_packet_t::max_text_size - static_cast<int>(big_head.size());
  // The head is 53 bytes long, which leaves 65536 - 53 = 65483. That is less than both the 70000
  // bytes offered and the claimed length, so it decides.
  EXPECT_EQ(big.append_body(flood.data(), static_cast<int>(flood.size())), room);
  EXPECT_EQ(big.append_body(flood.data(), 1), 0);
  EXPECT_EQ(big.fill, sip_packet_t::max_text_size);

  // Header text stops at 65536 bytes.
  sip_packet_t full;
  EXPECT_EQ(full.append_data(flood.data(), static_cast<int>(flood.size())), sip_packet_t::max_text_size);
  EXPECT_EQ(full.append_data(flood.data(), 1), 0);
  // The zero stands at index max_text_size, so the buffer has to be larger than the text limit by
  // at least one byte.
  EXPECT_EQ(full.buffer[sip_packet_t::max_text_size], '\0');

  struct row_t {
    const char* what;
    std::string text;
  } bad[] = {
      {"negative length", "MESSAGE sip:a@h SIP/2.0\r\nContent-Length: -1\r\n"},
      {"line without colon", "MESSAGE sip:a@h SIP/2.0\r\nbroken\r\n"},
      {"two tokens", "MESSAGE sip:a@h\r\nContent-Length: 0\r\n"},
      {"NUL at a line start", "MESSAGE sip:a@h SIP/2.0\r\n" + std::string(1, '\0') + "X: y\r\n"},
  };
  for (const row_t& row : bad) {
    SCOPED_TRACE(row.what);
    sip_packet_t stream;
    stream.append_data(row.text.data(), static_cast<int>(row.text.size()));
    EXPECT_EQ(stream.parse_stream_head(), -1);
    // Even the row whose header said -1 ends at 0, as a refused head leaves no noted length
    // behind.
    EXPECT_EQ(stream.content_length, 0);
  }
}

// Printing rebuilds the text from the parsed parts, so it normalizes: the blanks around "hi" are
// lost and one blank follows each colon.
TEST_F(PacketTest, PrintRebuildsTheTextWithinTheLimit) {
  const std::string text =
      "INVITE sip:bob@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nSubject:  hi \r\nContent-Length: 5\r\n\r\nv=0\r\n";
  bool ok = false;
  auto packet = parsed(text, &ok);
  ASSERT_TRUE(ok);
  char out[4093];
  // The limit counts the terminating zero, but the returned length does not.
  const int length = packet->print(out, 4092);
  EXPECT_EQ(std::string(out, static_cast<size_t>(length)),
            "INVITE sip:bob@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nSubject: hi\r\nContent-Length: 5\r\n\r\nv=0\r\n");
  EXPECT_EQ(out[length], '\0');

  // Cut at every limit, the output never passes it and always ends in a 0.
  for (unsigned limit = 1; limit < static_cast<unsigned>(length) + 4; ++limit) {
    // Sixteen marker bytes follow the permitted room, and a write past the limit would change one.
    // The whole text is 85 bytes, so the limits run from 1, which holds only the zero, to 88,
    // where everything fits; 86 is the first with enough room.
    std::vector<char> guarded(limit + 16, '#');
    const int cut = packet->print(guarded.data(), limit);
    ASSERT_LT(static_cast<unsigned>(cut), limit);
    EXPECT_EQ(guarded[static_cast<size_t>(cut)], '\0');
    // A cut text must be a plain prefix of the full one, with nothing reordered or left out.
    EXPECT_EQ(std::string(guarded.data(), static_cast<size_t>(cut)), std::string(out, static_cast<size_t>(cut)));
    for (size_t i = limit; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], '#') << "limit " << limit;
  }

  // The body prints as text, up to its first 0 byte.
  const std::string binary = "SIP/2.0 200 OK\r\nCall-ID: c\r\n\r\nab" + std::string(1, '\0') + "cd";
  auto with_nul = parsed(binary, &ok);
  ASSERT_TRUE(ok);
  // The length counts all five bytes including the zero, so it can be larger than what print
  // writes for the body.
  EXPECT_EQ(with_nul->content_length, 5);
  const int printed = with_nul->print(out, 4092);
  EXPECT_EQ(std::string(out, static_cast<size_t>(printed)), "SIP/2.0 200 OK\r\nCall-ID: c\r\n\r\nab");

  sip_packet_t empty(true);
  EXPECT_EQ(empty.print(out, 4092), 0);
  EXPECT_EQ(packet->print(out, 0), 0);
}

// Every RFC 4475 message goes through the datagram splitter. The split is
// shallow, so most of the RFC's invalid messages still split; what it
// refuses is a message it cannot cut into lines.
TEST_F(PacketTest, CorpusMessagesSplitAsDatagrams) {
  const std::filesystem::path folder = std::filesystem::path(SHARED_CORPUS_DIR) / "rfc4475";
  // A missing folder skips the test instead of failing it.
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no corpus at " << folder;

  // Only the keys decide the result; the texts record why each file is refused.
  const std::map<std::string, const char*> refused = {
      {"intmeth.dat", "a raw NUL inside the To header: header values are C texts"},
      {"baddn.dat", "the file ends after its last header line, without the empty line"},
      {"clerr.dat", "a Content-Length larger than the datagram"},
      {"ncl.dat", "a negative Content-Length"},
  };
  // Content-Length bytes where it is not the rest of the datagram.
  const std::map<std::string, int> bodies = {{"dblreq.dat", 0}, {"mcl01.dat", 5}};

  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".dat") continue;
    ++files;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    // Binary mode keeps CR LF and zero bytes as they are; text mode may translate them on some
    // platforms.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    bool ok = false;
    auto packet = parsed(text, &ok);
    // Works in both directions: a listed file that splits fails the test just as an unlisted one
    // that is refused.
    EXPECT_EQ(ok, refused.count(name) == 0);
    if (!ok) continue;

    const size_t first_line = text.find("\r\n");
    const std::string start = text.substr(0, first_line);
    // The tokens joined by single blanks must give the start line back, which shows that no byte
    // of it was lost or moved.
    EXPECT_EQ(str(packet->token1) + " " + str(packet->token2) + " " + str(packet->token3), start);
    EXPECT_EQ(packet->request, start.compare(0, 4, "SIP/") == 0 ? 0 : 1);

    // The body is what follows the first empty line, up to the
    // Content-Length (the later of two, mcl01); trailing octets (dblreq)
    // are not part of it.
    const size_t empty_line = text.find("\r\n\r\n");
    ASSERT_NE(empty_line, std::string::npos);
    const auto body = bodies.find(name);
    // Without an entry in bodies the body is the rest of the datagram. The 4 is the CR LF of the
    // last header plus the empty line: 500 bytes with the break at 346 would give 150.
    EXPECT_EQ(packet->content_length,
              body != bodies.end() ? body->second : static_cast<int>(text.size() - empty_line - 4));
    EXPECT_GT(packet->headers.count, 0);
    for (int32_t i = 0; i < packet->headers.count; ++i) {
      EXPECT_NE(*packet->headers[i].name, '\0');
      EXPECT_EQ(std::strpbrk(packet->headers[i].name, ":\r\n"), nullptr);
    }
  }
  // A fixed count catches an incomplete folder, which the loop alone would pass silently. It has
  // to change whenever a .dat file is added or removed.
  EXPECT_EQ(files, 49);
}

TEST_F(PacketTest, CorpusOddWhiteSpaceAndFolding) {
  const std::filesystem::path file = std::filesystem::path(SHARED_CORPUS_DIR) / "rfc4475" / "wsinv.dat";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no corpus at " << file;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool ok = false;
  auto packet = parsed(text, &ok);
  ASSERT_TRUE(ok);
  const sip_header_t* length = packet->find_header("content-length");
  ASSERT_NE(length, nullptr);
  // The lookup ignores case, but the stored name keeps the spelling of the message.
  EXPECT_STREQ(length->name, "Content-Length");
  EXPECT_STREQ(length->value, "150");
  EXPECT_EQ(packet->content_length, static_cast<int>(text.size() - text.find("\r\n\r\n") - 4));
  const sip_header_t* to = packet->find_header("to");
  ASSERT_NE(to, nullptr);
  // Runs of blanks within a value are kept; only those at its ends are trimmed.
  EXPECT_STREQ(to->value, "sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n");
  const sip_header_t* folded = packet->find_header("newfangledheader");
  ASSERT_NE(folded, nullptr);
  EXPECT_STREQ(folded->value, "newfangled value\r\n continued newfangled value");
  const sip_header_t* subject = packet->find_header("s");
  // A header without a value is still found, so a null result means absent and an empty value
  // means present but blank.
  ASSERT_NE(subject, nullptr);
  EXPECT_STREQ(subject->value, "");
}

}  // namespace
