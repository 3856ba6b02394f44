/*
 * Checks how a SIPMessage is filled from received headers and packets. The filing and splitting
 * rules are tried with AddHeaderByName on an empty message; body, addresses and validity go
 * through Packet, which frames a text into a sip_packet_t that the message is then built from.
 * Small helpers flatten one part of the message, such as its extension headers, Via hosts or
 * routes, into a single string, so a table row can state its whole expectation as text. The packet
 * has to be complete before the message is made, because the message takes its contents at that
 * moment.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "live_counters.h"
#include "sip_message.h"

namespace {

using MessageParseTest = LiveCountersTest;

std::string Text(const PString& text) { return text.str(); }

// The text must be accepted as a whole datagram; a refusal fails the running test and shows the
// text.
std::unique_ptr<sip_packet_t> Packet(const std::string& text) {
  auto packet = std::make_unique<sip_packet_t>(true);
  EXPECT_TRUE(packet->parse_datagram_copy(text.data(), static_cast<int>(text.size()))) << text;
  return packet;
}

// Start line and five headers that together pass the full validity check. The empty line is left
// out, so a case can append more headers and must then add the line end that closes them.
const std::string kHead =
    "OPTIONS sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\r\n"
    "From: <sip:alice@atlanta.example.com>;tag=88sja8x\r\n"
    "To: <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: 987asjd97y7atg\r\n"
    "CSeq: 986759 OPTIONS\r\n";

// Takes the getter as a member pointer, so one helper serves the getters that fill a plain
// SIPHeader. The getter's result decides between text and (absent); a header that is there with an
// empty value gives its name and an equals sign instead.
std::string PlainName(const SIPMessage& m, BOOL (SIPMessage::*get)(SIPHeader&) const) {
  SIPHeader h;
  return (m.*get)(h) ? Text(h.GetName()) + "=" + Text(h.GetValue()) : "(absent)";
}

std::string Extensions(const SIPMessage& m) {
  std::string out;
  SIPHeader h;
  for (PINDEX i = 0; i < m.GetExtensionHeaderCount(); ++i) {
    m.GetExtensionHeader(h, i);
    if (!out.empty()) out += "|";
    out += Text(h.GetName()) + "=" + Text(h.GetValue());
  }
  return out;
}

// The separator depends on the index, not on out being empty, because a host can be empty: three
// Vias with an empty middle one give h1,,h2.
std::string ViaHosts(const SIPMessage& m) {
  std::string out;
  for (PINDEX i = 0; i < m.GetViaCount(); ++i) {
    if (i > 0) out += ",";
    out += Text(m.GetViaAt(i)->GetHost());
  }
  return out;
}

// Accepts null, which the loop tests before it asks for the entry count, so a line that is not
// there reads as an empty string.
std::string LineEntries(const SIPHeaderC* line) {
  std::string out;
  for (PINDEX j = 0; line != nullptr && j < line->GetEntryCount(); ++j) {
    if (j > 0) out += "|";
    out += Text(line->GetEntry(j));
  }
  return out;
}

// Each line gets its own brackets, so that two entries on one line, [a|b], differ from two lines,
// [a][b], and empty lines stay visible as [].
std::string Routes(const SIPMessage& m, bool record) {
  std::string out;
  const PINDEX count = record ? m.GetRecordRouteLineCount() : m.GetRouteCount();
  for (PINDEX i = 0; i < count; ++i) {
    SIPHeaderF line("Route");
    if (record)
      m.GetRecordRoute(i, line);
    else
      m.GetRoute(i, line);
    out += "[" + LineEntries(&line) + "]";
  }
  return out;
}

// One row adds its headers in order to an empty message, lets probe turn the part of interest into
// text and compares that with expected. A function per row lets each call the getters with the
// types it needs.
struct filing_row_t {
  int line;
  std::vector<std::pair<const char*, const char*>> headers;
  std::function<std::string(const SIPMessage&)> probe;
  std::string expected;
};

// Which header goes to which slot, under which name.
TEST_F(MessageParseTest, FilesEachHeaderInItsSlot) {
  // A compact letter is turned into the full name, i into Call-ID. Whether the received spelling
  // of a full name survives depends on the header: call-id stays in lower case, while user-agent
  // comes back as User-Agent.
  const filing_row_t rows[] = {
      {__LINE__, {{"i", "abc"}}, [](const SIPMessage& m) { return PlainName(m, &SIPMessage::GetCallIdHeader); },
       "Call-ID=abc"},
      {__LINE__, {{"call-id", "abc"}}, [](const SIPMessage& m) { return PlainName(m, &SIPMessage::GetCallIdHeader); },
       "call-id=abc"},
      {__LINE__, {{"user-agent", "x"}}, [](const SIPMessage& m) { return PlainName(m, &SIPMessage::GetUserAgent); },
       "User-Agent=x"},
      {__LINE__, {{"warning", "399 x"}}, [](const SIPMessage& m) { return PlainName(m, &SIPMessage::GetWarning); },
       "Warning=399 x"},
      {__LINE__, {{"Subscription-State", "active"}},
       [](const SIPMessage& m) { return PlainName(m, &SIPMessage::GetSubscriptionState); },
       "Subscription-State=active"},
      {__LINE__, {{"sip-etag", "dx200xyz"}}, [](const SIPMessage& m) { return Text(m.GetSIPETag()); }, "dx200xyz"},
      {__LINE__, {{"SIP-If-Match", "dx100"}}, [](const SIPMessage& m) { return Text(m.GetSIPIfMatch()); }, "dx100"},
      {__LINE__, {{"c", "application/sdp"}},
       [](const SIPMessage& m) { return PlainName(m, &SIPMessage::GetContentTypeHeader); },
       "Content-Type=application/sdp"},
      {__LINE__, {{"l", "12"}}, [](const SIPMessage& m) { return PlainName(m, &SIPMessage::GetContentLength); },
       "Content-Length=12"},
      {__LINE__, {{"s", "Lunch: today?"}}, [](const SIPMessage& m) { return PlainName(m, &SIPMessage::GetSubject); },
       "Subject=Lunch: today?"},
      // A value that repeats its own header name is kept as received.
      {__LINE__, {{"Subject", "Subject: hi"}},
       [](const SIPMessage& m) { return PlainName(m, &SIPMessage::GetSubject); }, "Subject=Subject: hi"},
      {__LINE__, {{"Date", "Sat, 13 Nov 2010 23:29:00 GMT"}},
       [](const SIPMessage& m) { return PlainName(m, &SIPMessage::GetDate); }, "Date=Sat, 13 Nov 2010 23:29:00 GMT"},
      {__LINE__, {{"f", "\"Alice\" <sip:alice@a.example.com>;tag=9fxced76sl"}},
       [](const SIPMessage& m) { return Text(m.GetFromTag()) + " " + Text(m.GetFromURI().GetHost()); },
       "9fxced76sl a.example.com"},
      {__LINE__, {{"TO", "sip:bob@b.example.com;tag=8321234356"}},
       [](const SIPMessage& m) { return Text(m.GetToTag()); }, "8321234356"},
      {__LINE__, {{"cSeQ", "4711 invite"}},
       [](const SIPMessage& m) { return std::to_string(m.GetCSeqNumber()) + " " + Text(m.GetCSeqMethod()); },
       "4711 INVITE"},
      {__LINE__, {{"MAX-FORWARDS", "70"}},
       [](const SIPMessage& m) {
         MaxForwards h;
         return m.GetMaxForwards(h) ? Text(h.GetName()) + "=" + std::to_string(h.GetNumber()) : "(absent)";
       },
       "Max-Forwards=70"},
      {__LINE__, {{"Expires", "3600"}, {"expires", "0"}},
       [](const SIPMessage& m) {
         // The later of two Expires headers replaces the earlier, so 3600 followed by 0 reads as
         // 0.
         Expires h;
         return m.GetExpires(h) ? std::to_string(h.GetNumber()) : "(absent)";
       },
       "0"},
      {__LINE__, {{"Min-SE", "90"}, {"Session-Expires", "1800;refresher=uas"}},
       [](const SIPMessage& m) {
         MinSE min;
         SessionExpires se;
         return m.GetMinSE(min) && m.GetSessionExpires(se)
                    ? std::to_string(min.GetNumber()) + " " + Text(se.GetParameter("refresher"))
                    : "(absent)";
       },
       "90 uas"},
      {__LINE__, {{"o", "presence;id=1"}, {"Replaces", "a@b;to-tag=1;from-tag=2;early-only"}},
       [](const SIPMessage& m) {
         SIP_Event event;
         Replaces replaces;
         return m.GetEvent(event) && m.GetReplaces(replaces)
                    ? Text(event.GetPackage()) + " " + (replaces.IsEarlyOnly() ? "early" : "any")
                    : "(absent)";
       },
       "presence early"},
      {__LINE__, {{"r", "<sip:carol@c.example.com>"}, {"Reply-To", "<sip:dave@d.example.com>"}},
       [](const SIPMessage& m) {
         ReferTo refer;
         ReplyTo reply;
         return m.GetReferTo(refer) && m.GetReplyTo(reply)
                    ? Text(refer.GetURI().GetUser()) + " " + Text(reply.GetURI().GetUser())
                    : "(absent)";
       },
       "carol dave"},
      {__LINE__, {{"WWW-Authenticate", "Digest realm=\"a.example.com\", nonce=\"n1\""}},
       [](const SIPMessage& m) {
         WWWAuthenticate h;
         PString realm;
         return m.GetWWWAuthenticate(h) && h.GetParameter("realm", realm) ? Text(h.GetScheme()) + " " + Text(realm)
                                                                          : "(absent)";
       },
       "Digest \"a.example.com\""},
      {__LINE__, {{"Authentication-Info", "nextnonce=\"47364c23432d2e131a5fb210812c\""}},
       [](const SIPMessage& m) { return m.HasAuthenticationInfo() ? "present" : "absent"; }, "present"},
      {__LINE__, {{"Timestamp", "54"}}, [](const SIPMessage& m) { return m.HasTimestamp() ? "present" : "absent"; },
       "present"},
      {__LINE__, {{"k", "timer, 100rel"}, {"Supported", "path"}},
       [](const SIPMessage& m) {
         return std::to_string(m.GetSupportedLineCount()) + ":" + LineEntries(m.GetSupportedLine(0)) + ":" +
                LineEntries(m.GetSupportedLine(1));
       },
       "2:timer|100rel:path"},
      {__LINE__, {{"u", "presence, dialog"}},
       [](const SIPMessage& m) { return LineEntries(m.GetAllowEventsLine(0)); }, "presence|dialog"},
      {__LINE__,
       {{"Accept", "application/sdp"},
        {"Accept-Encoding", "gzip"},
        {"Accept-Language", "en, de"},
        {"Allow", "INVITE,ACK"},
        {"e", "gzip"},
        {"In-Reply-To", "70710@saturn.example.com"},
        {"Proxy-Require", "foo"},
        {"Require", "100rel"},
        {"Unsupported", "bar"}},
       [](const SIPMessage& m) {
         return LineEntries(m.GetAcceptLine(0)) + "/" + LineEntries(m.GetAcceptEncodingLine(0)) + "/" +
                LineEntries(m.GetAcceptLanguageLine(0)) + "/" + LineEntries(m.GetAllowLine(0)) + "/" +
                LineEntries(m.GetContentEncodingLine(0)) + "/" + LineEntries(m.GetInReplyToLine(0)) + "/" +
                LineEntries(m.GetProxyRequireLine(0)) + "/" + LineEntries(m.GetRequireLine(0)) + "/" +
                LineEntries(m.GetUnsupportedLine(0));
       },
       "application/sdp/gzip/en|de/INVITE|ACK/gzip/70710@saturn.example.com/foo/100rel/bar"},
      // Path and the identity headers are not filed by the parser.
      {__LINE__, {{"Path", "<sip:p1>"}, {"P-Asserted-Identity", "<sip:b>"}},
       [](const SIPMessage& m) {
         // The 00 at the end is two counts side by side, Path lines and P-Asserted-Identity lines;
         // both lists stay empty when the names arrive this way.
         return Extensions(m) + " " + std::to_string(m.GetPathLineCount()) +
                std::to_string(m.GetPAssertedIdentityLineCount());
       },
       "Path=<sip:p1>|P-Asserted-Identity=<sip:b> 00"},
      // A compact letter of a header the message does not file is expanded
      // all the same; a letter that is no compact form stays as it is.
      {__LINE__,
       {{"X-Custom", "1"}, {"Z", "2"}, {"a", "*;audio"}, {"b", "<sip:r@h>"}, {"SESS-GUID", "g"}, {"Quorva-Guid", "q"}},
       [](const SIPMessage& m) { return Extensions(m); },
       "X-Custom=1|Z=2|Accept-Contact=*;audio|Referred-By=<sip:r@h>|SESS-GUID=g|Quorva-Guid=q"},
      // Nothing ever matches a name longer than any known one.
      {__LINE__, {{"Call-ID-And-Then-Some-More", "z"}}, [](const SIPMessage& m) { return Extensions(m); },
       "Call-ID-And-Then-Some-More=z"},
  };
  for (const filing_row_t& row : rows) {
    SIPMessage m;
    for (const auto& [name, value] : row.headers) m.AddHeaderByName(name, value);
    EXPECT_EQ(row.probe(m), row.expected) << "row at line " << row.line;
  }
}

// Built like filing_row_t; the probes here spell out how many lines and entries a header was cut
// into.
struct list_row_t {
  int line;
  std::vector<std::pair<const char*, const char*>> headers;
  std::function<std::string(const SIPMessage&)> probe;
  std::string expected;
};

// Lines and entries of the list headers; Via, Route and Record-Route split
// only at commas outside quotes and angle brackets.
// Names next to known ones (a letter more or less, another first letter,
// no letter first) are extension headers; known names in any case are not.
TEST_F(MessageParseTest, OnlyKnownNamesFindTheirSlots) {
  // The extension column tells whether the name must turn up among the extension headers. Pairs
  // such as Call-Inf and call-info differ by one letter, so a lookup that settles for a matching
  // prefix fails here.
  const struct {
    const char* name;
    bool extension;
  } rows[] = {
      {"accept", false},         {"ACCEPT-LANGUAGE", false}, {"Accept-Languag", true},
      {"Accept-Languages", true}, {"call-info", false},      {"Call-Inf", true},
      {"www-authenticate", false}, {"WWW-Authenticat", true}, {"timestamp", false},
      {"Timestamps", true},      {"X-Accept", true},        {"1Accept", true},
      {"-", true},               {"Zulu", true},            {"sess-guid", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The packet is a temporary and is gone after this statement, so the message must hold its own
    // copies of what it uses later.
    SIPMessage m(*Packet(kHead + row.name + ": 1\r\n\r\n"));
    EXPECT_EQ(Extensions(m).find(std::string(row.name) + "=") != std::string::npos, row.extension) << Extensions(m);
  }
}

// Contact keeps one line per received header with its entries inside, whereas Via, Route and
// Record-Route are cut into one line per entry. Two addresses in one Contact give [a|b]; two in
// one Route give [a][b].
TEST_F(MessageParseTest, SplitsListHeaders) {
  auto contacts = [](const SIPMessage& m) {
    std::string out;
    for (PINDEX i = 0; i < m.GetContactLineCount(); ++i) out += "[" + LineEntries(m.GetContactLinePtr(i)) + "]";
    return out;
  };
  auto routes = [](const SIPMessage& m) { return Routes(m, false); };
  // Empty entries are kept and counted: a Route value with two trailing commas gives three lines,
  // the last two empty, and a Via with no value counts as one. Code that walks these lists
  // therefore has to expect entries without text.
  const list_row_t rows[] = {
      {__LINE__, {{"Contact", "<sip:a@h>"}, {"m", "<sip:b@h>"}}, contacts, "[<sip:a@h>][<sip:b@h>]"},
      {__LINE__, {{"Contact", "<sip:a@h>, <sip:b@h>;expires=0"}}, contacts, "[<sip:a@h>|<sip:b@h>;expires=0]"},
      {__LINE__, {{"Contact", "\"Smith, John\" <sip:j@h>"}}, contacts, "[\"Smith, John\" <sip:j@h>]"},
      {__LINE__, {{"Contact", "*"}}, contacts, "[*]"},
      {__LINE__, {{"Route", "<sip:a;lr>, <sip:b;lr>"}}, routes, "[<sip:a;lr>][<sip:b;lr>]"},
      {__LINE__, {{"Route", "<sip:a;lr>,,"}}, routes, "[<sip:a;lr>][][]"},
      {__LINE__, {{"Route", "<sip:a,b@h;lr>"}}, routes, "[<sip:a,b@h;lr>]"},
      {__LINE__, {{"Route", "\"Edge, West\" <sip:e.example.com;lr>, <sip:core.example.com;lr>"}}, routes,
       "[\"Edge, West\" <sip:e.example.com;lr>][<sip:core.example.com;lr>]"},
      {__LINE__, {{"Route", "<sip:a;lr>"}, {"Route", "<sip:b;lr>"}}, routes, "[<sip:a;lr>][<sip:b;lr>]"},
      {__LINE__, {{"Record-Route", "<sip:p2.example.com;lr>, <sip:p1.example.com;lr>"}},
       [](const SIPMessage& m) { return Routes(m, true); },
       "[<sip:p2.example.com;lr>][<sip:p1.example.com;lr>]"},
      {__LINE__,
       {{"Via", "SIP/2.0/UDP h1;branch=z9hG4bK1, SIP/2.0/UDP h2;branch=z9hG4bK2"}, {"Via", "SIP/2.0/UDP h3"}},
       ViaHosts, "h1,h2,h3"},
      {__LINE__, {{"v", "SIP/2.0/UDP h1;x=\"a,b\";branch=z9hG4bK1"}},
       [](const SIPMessage& m) {
         // The comma inside the quotes must not cut the header, so there is one Via and x comes
         // back whole with its quotes.
         PString x;
         m.GetViaAt(0)->GetParameter("x", x);
         return std::to_string(m.GetViaCount()) + " " + Text(x);
       },
       "1 \"a,b\""},
      {__LINE__, {{"Via", ""}}, [](const SIPMessage& m) { return std::to_string(m.GetViaCount()); }, "1"},
      {__LINE__, {{"Via", "SIP/2.0/UDP h1,,SIP/2.0/TCP h2"}},
       [](const SIPMessage& m) { return std::to_string(m.GetViaCount()) + " " + ViaHosts(m); }, "3 h1,,h2"},
  };
  for (const list_row_t& row : rows) {
    SIPMessage m;
    for (const auto& [name, value] : row.headers) m.AddHeaderByName(name, value);
    EXPECT_EQ(row.probe(m), row.expected) << "row at line " << row.line;
  }
}

TEST_F(MessageParseTest, BuildsFromPacket) {
  auto packet = Packet(kHead +
                       "Contact: <sip:alice@pc33.atlanta.example.com>\r\n"
                       "X-Trace: 1\r\n"
                       "Content-Type: text/plain\r\n"
                       "Content-Length: 5\r\n"
                       "\r\n"
                       "hello");
  // The text carries no addresses, so they are written into the packet by hand. This has to happen
  // before the message is built, which takes them over at that moment. The addresses are in
  // network byte order, the ports plain numbers.
  inet_pton(AF_INET, "192.0.2.4", &packet->remote_address);
  packet->remote_port = 5062;
  inet_pton(AF_INET, "192.0.2.1", &packet->local_address);
  packet->local_port = 5060;
  packet->transport_type = SIP_TRANSPORT_WS;

  SIPMessage m(*packet);
  EXPECT_EQ(Text(m.GetStartLineText()), "OPTIONS sip:bob@biloxi.example.com SIP/2.0");
  EXPECT_TRUE(m.IsValid(FALSE));
  EXPECT_EQ(Text(m.GetBody()), "hello");
  EXPECT_EQ(m.GetRemotePort(), 5062);
  EXPECT_EQ(m.GetLocalPort(), 5060);
  char dotted[INET_ADDRSTRLEN];
  in_addr remote = m.GetRemoteAddress();
  EXPECT_STREQ(inet_ntop(AF_INET, &remote, dotted, sizeof dotted), "192.0.2.4");
  EXPECT_EQ(m.GetTransportType(), SIP_TRANSPORT_WS);
  EXPECT_EQ(Extensions(m), "X-Trace=1");

  // Assigning a packet replaces everything.
  auto second = Packet(
      "SIP/2.0 200 OK\r\n"
      "Call-ID: other\r\n"
      "CSeq: 1 OPTIONS\r\n"
      "\r\n");
  // The second packet has no Via, Contact, extension header, body or address, so anything left
  // from the first would show in the checks below.
  m = *second;
  EXPECT_EQ(m.GetStatusCode(), 200);
  EXPECT_EQ(Text(m.GetCallId()), "other");
  EXPECT_FALSE(m.HasBody());
  EXPECT_EQ(m.GetViaCount(), 0);
  EXPECT_EQ(m.GetContactLineCount(), 0);
  EXPECT_EQ(m.GetExtensionHeaderCount(), 0);
  EXPECT_EQ(m.GetRemoteAddress().s_addr, 0u);
}

// Rows put different tails behind kHead and check what becomes the body. A Content-Length limits
// it, so abcdefgh with length 3 gives abc; without one the rest of the datagram is the body; and
// with length 0 a second message in the same datagram is not mistaken for a body.
TEST_F(MessageParseTest, BodyLengthComesFromThePacket) {
  struct row_t {
    int line;
    std::string tail;  // header lines after kHead, the empty line and what follows
    bool frames;
    const char* body;  // nullptr: no body
  } rows[] = {
      {__LINE__, "Content-Length: 5\r\n\r\nhello", true, "hello"},
      {__LINE__, "\r\n", true, nullptr},
      // No Content-Length on a datagram: the rest of it.
      {__LINE__, "\r\nrest of it", true, "rest of it"},
      // Trailing octets after the Content-Length are not the body.
      {__LINE__, "Content-Length: 3\r\n\r\nabcdefgh", true, "abc"},
      {__LINE__, "Content-Length: 0\r\n\r\nINVITE sip:x SIP/2.0\r\n\r\n", true, nullptr},
      {__LINE__, "l: 2\r\n\r\nabc", true, "ab"},
      // Of two Content-Length headers the later counts.
      {__LINE__, "Content-Length: 13\r\nContent-Length: 5\r\n\r\nThere's no way", true, "There"},
      // A datagram shorter than its Content-Length, or with a negative one,
      // is not taken.
      {__LINE__, "Content-Length: 9999\r\n\r\nshort", false, nullptr},
      {__LINE__, "Content-Length: -999\r\n\r\nbody", false, nullptr},
  };
  for (const row_t& row : rows) {
    const std::string text = kHead + row.tail;
    sip_packet_t packet(true);
    // Called directly and not through Packet, whose own expectation would fail on the rows that
    // are to be refused.
    const bool frames = packet.parse_datagram_copy(text.data(), static_cast<int>(text.size()));
    SIPMessage m(packet);
    if (!row.frames) {
      // Either side may refuse: the packet, or the message keeps no body.
      EXPECT_FALSE(frames && m.HasBody()) << "row at line " << row.line;
      continue;
    }
    ASSERT_TRUE(frames) << "row at line " << row.line;
    EXPECT_EQ(m.HasBody() != FALSE, row.body != nullptr) << "row at line " << row.line;
    // A null body in the row means none is expected, so there is no text to compare.
    if (row.body != nullptr) {
      EXPECT_EQ(Text(m.GetBody()), row.body) << "row at line " << row.line;
    }
  }
}

// The length noted in the packet decides about the body, not the Content-Length header: with the
// note set to 0 the ten bytes are ignored. The header itself still reports 10, as received.
TEST_F(MessageParseTest, ZeroPacketLengthGivesNoBody) {
  auto packet = Packet(kHead + "Content-Length: 10\r\n\r\n0123456789");
  packet->content_length = 0;
  SIPMessage m(*packet);
  EXPECT_FALSE(m.HasBody());
  SIPHeader length;
  ASSERT_TRUE(m.GetContentLength(length));
  EXPECT_EQ(Text(length.GetValue()), "10");
}

// A packet whose length note lies is never read past what it holds.
TEST_F(MessageParseTest, BodyNeverReadsPastThePacket) {
  auto packet = Packet(kHead + "Content-Length: 4\r\n\r\nbody");
  // The note claims 1073741824 bytes where the packet holds 4. The check allows any length up to
  // 4, so it accepts a shortened body as well as none.
  packet->content_length = 1 << 30;
  SIPMessage m(*packet);
  EXPECT_LE(m.GetBody().GetLength(), 4);

  // This packet was never given any text, so the note of 100 has no bytes behind it.
  sip_packet_t empty(true);
  empty.content_length = 100;
  SIPMessage none(empty);
  EXPECT_FALSE(none.HasBody());
}

TEST_F(MessageParseTest, BodyKeepsBinaryBytes) {
  // The length 6 is needed because the literal holds a zero byte and would otherwise end after a.
  // The set also has a line end and a byte above 127, which must pass unchanged.
  const std::string body("a\0b\r\n\xff", 6);
  auto packet = Packet(kHead + "Content-Type: application/octet-stream\r\nContent-Length: 6\r\n\r\n" + body);
  SIPMessage m(*packet);
  EXPECT_EQ(m.GetBody().str(), body);
}

// The quick column is the result of IsValid(TRUE), full that of IsValid(FALSE). From the rows, the
// quick check wants a CSeq with a method and a Call-ID that is not empty; the full one also fails
// when Via is missing or the From address has no host. A bare 200 with CSeq and Call-ID therefore
// passes the first and not the second.
TEST_F(MessageParseTest, ValidityChecks) {
  struct row_t {
    int line;
    std::string text;
    bool quick;
    bool full;
  } rows[] = {
      {__LINE__, kHead + "\r\n", true, true},
      {__LINE__,
       "INVITE sip:a@h SIP/2.0\r\nCall-ID: c\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\nVia: SIP/2.0/UDP h\r\n\r\n",
       false, false},
      {__LINE__, "INVITE sip:a@h SIP/2.0\r\nCSeq: 1 INVITE\r\nCall-ID: \r\n\r\n", false, false},
      {__LINE__, "INVITE sip:a@h SIP/2.0\r\nCSeq: 1\r\nCall-ID: c\r\n\r\n", false, false},
      {__LINE__, "SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\nCall-ID: c\r\n\r\n", true, false},
      {__LINE__, "INVITE sip:a@h SIP/2.0\r\nCSeq: 1 INVITE\r\nCall-ID: c\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\n\r\n",
       true, false},
      {__LINE__,
       "INVITE sip:a@h SIP/2.0\r\nCSeq: 1 INVITE\r\nCall-ID: c\r\nFrom: <sip:a@>\r\nTo: <sip:b@h>\r\n"
       "Via: SIP/2.0/UDP h\r\n\r\n",
       true, false},
  };
  for (const row_t& row : rows) {
    auto packet = Packet(row.text);
    SIPMessage m(*packet);
    EXPECT_EQ(m.IsValid(TRUE) != FALSE, row.quick) << "row at line " << row.line;
    EXPECT_EQ(m.IsValid(FALSE) != FALSE, row.full) << "row at line " << row.line;
  }

  // Grows a message step by step until it is valid. The call without an argument accepts it with
  // no From, To or Via, which matches the quick check.
  SIPMessage empty;
  EXPECT_FALSE(empty.IsValid());
  empty.SetCSeq(CSeq(PString("1 OPTIONS")));
  empty.SetCallId("c");
  EXPECT_FALSE(empty.IsValid());
  // A request line with an empty method does not count as one.
  empty.SetRequestLine(RequestLine("", SIPURI("sip:a@h")));
  EXPECT_FALSE(empty.IsValid());
  empty.SetRequestLine(RequestLine("OPTIONS", SIPURI("sip:a@h")));
  EXPECT_TRUE(empty.IsValid());
}

// Continuation lines and odd spacing as the packet hands them over.
TEST_F(MessageParseTest, FoldedValues) {
  // The text puts a blank before a colon, folds values over several lines and spreads blanks
  // inside Via. One fold falls right after branch= and the value must still be read as
  // z9hG4bK30239, without the blank.
  auto packet = Packet(
      "INVITE sip:vivekg@chair-dnrc.example.com SIP/2.0\r\n"
      "TO :\r\n sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\r\n"
      "cseq: 0009\r\n  INVITE\r\n"
      "Call-ID: wsinv.ndaksdj@192.0.2.1\r\n"
      "v:  SIP  / 2.0  / TCP     spindle.example.com   ;\r\n  branch  =   z9hG4bK9ikj8  ,\r\n"
      " SIP  /    2.0   / UDP  192.168.255.111   ; branch=\r\n z9hG4bK30239\r\n"
      "\r\n");
  SIPMessage m(*packet);
  EXPECT_EQ(Text(m.GetToTag()), "1918181833n");
  // Leading zeros do not change the number, 0009 is 9, and the method is found on the continuation
  // line.
  EXPECT_EQ(m.GetCSeqNumber(), 9u);
  EXPECT_EQ(Text(m.GetCSeqMethod()), "INVITE");
  // Fatal, because the lines below use entries 0 and 1 through pointers.
  ASSERT_EQ(m.GetViaCount(), 2);
  EXPECT_EQ(Text(m.GetViaAt(0)->GetHost()), "spindle.example.com");
  EXPECT_EQ(Text(m.GetViaAt(1)->GetHost()), "192.168.255.111");
  EXPECT_EQ(Text(m.GetViaAt(1)->GetBranch()), "z9hG4bK30239");
}

}  // namespace
