/*
 * Checks how a SIPMessage turns into text: the order of its header lines, lists that hold nothing,
 * and the body with its Content-Length. The cases fill a message through its setters, by header
 * name or from a parsed packet, print it with AsString and compare the text, using HeaderNames and
 * BodyOf to look at one part of it. The later cases tie printing to its surroundings: the stream
 * operator and AppendLineTo must give the same text, a change after a print must show in the next
 * one, and the parser must read the output back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "live_counters.h"
#include "sip_message.h"

namespace {

using MessageEncodeTest = LiveCountersTest;

std::string Text(const PString& text) { return text.str(); }

// The header names of a printed message, in order.
std::vector<std::string> HeaderNames(const std::string& text) {
  std::vector<std::string> names;
  // The start line is skipped by looking for the first line end. A message without a start line
  // still prints an empty first line, so its headers are found the same way.
  size_t start = text.find("\r\n");
  if (start == std::string::npos) return names;
  start += 2;
  for (;;) {
    size_t end = text.find("\r\n", start);
    // A line end found right at the start of a line is the empty line that closes the headers;
    // stopping there keeps the body out of the list.
    if (end == std::string::npos || end == start) break;
    names.push_back(text.substr(start, text.find(':', start) - start));
    start = end + 2;
  }
  return names;
}

// Cuts behind the first empty line, four characters past where it is found. Text without one gives
// an empty string, just like a message without a body, so the two cannot be told apart here.
std::string BodyOf(const std::string& text) {
  size_t end = text.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : text.substr(end + 4);
}

// The setters run in nearly the reverse of the printing order, so a message that printed headers
// as they were set would fail.
TEST_F(MessageEncodeTest, FixedOrderWhateverTheOrderOfSetting) {
  SIPMessage m;
  m.SetContentLength(0);
  m.SetContentType("application/sdp");
  m.AppendContact(ContactURI(SIPURI("sip:alice@10.0.0.7:5080"), ""));
  m.SetMaxForwards(70);
  m.SetCallId("a84b4c76e66710");
  m.SetCSeq(CSeq(PString("314159 INVITE")));
  m.SetTo(To(PString("<sip:bob@biloxi.example.com>")));
  m.SetFrom(From(PString("<sip:alice@atlanta.example.com>;tag=1928301774")));
  m.PrependVia(Via(PString("SIP/2.0/UDP 10.0.0.7:5080;branch=z9hG4bK776asdhds")));
  m.PrependVia(Via(PString("SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp1")));
  m.SetRequestLine(RequestLine("INVITE", SIPURI("sip:bob@biloxi.example.com")));

  EXPECT_EQ(Text(m.AsString()),
            "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
            "Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp1\r\n"
            "Via: SIP/2.0/UDP 10.0.0.7:5080;branch=z9hG4bK776asdhds\r\n"
            "From: <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
            "To: <sip:bob@biloxi.example.com>\r\n"
            "CSeq: 314159 INVITE\r\n"
            "Call-ID: a84b4c76e66710\r\n"
            "Contact: <sip:alice@10.0.0.7:5080>\r\n"
            "Max-Forwards: 70\r\n"
            "Content-Type: application/sdp\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

// The received headers and the expected names together spell out the printing order. Extension
// headers keep their order of arrival: X-Second came before X-First and prints before it, although
// the headers around them come out reversed.
TEST_F(MessageEncodeTest, EveryHeaderInItsPlace) {
  // Received in the reverse of the printing order.
  const std::vector<std::pair<const char*, const char*>> received = {
      {"Content-Length", "0"},
      {"Content-Type", "text/plain"},
      {"X-Second", "2"},
      {"X-First", "1"},
      {"Min-SE", "90"},
      {"Session-Expires", "1800"},
      {"Unsupported", "u"},
      {"Supported", "timer"},
      {"Require", "100rel"},
      {"Proxy-Require", "p"},
      {"In-Reply-To", "x@y"},
      {"Content-Encoding", "gzip"},
      {"Allow", "INVITE"},
      {"Accept-Language", "en"},
      {"Accept-Encoding", "gzip"},
      {"Allow-Events", "presence"},
      {"Accept", "application/sdp"},
      {"WWW-Authenticate", "Digest realm=\"r\""},
      {"Proxy-Authorization", "Digest username=\"u\""},
      {"Proxy-Authenticate", "Digest realm=\"r\""},
      {"Authorization", "Digest username=\"u\""},
      {"Authentication-Info", "qop=auth"},
      {"Timestamp", "1"},
      {"Min-Expires", "60"},
      {"Max-Forwards", "70"},
      {"Expires", "3600"},
      {"Replaces", "c@h;to-tag=1;from-tag=2"},
      {"Reply-To", "<sip:r@h>"},
      {"Warning", "399 h \"w\""},
      {"User-Agent", "ua"},
      {"Subject", "s"},
      {"Server", "srv"},
      {"Retry-After", "5"},
      {"Privacy", "id"},
      {"Priority", "urgent"},
      {"Organization", "org"},
      {"Subscription-State", "active"},
      {"SIP-If-Match", "e0"},
      {"SIP-ETag", "e1"},
      {"Event", "presence"},
      {"MIME-Version", "1.0"},
      {"Error-Info", "<sip:e@h>"},
      {"Date", "Sat, 13 Nov 2010 23:29:00 GMT"},
      {"Content-Language", "en"},
      {"Content-Disposition", "session"},
      {"Call-Info", "<http://h/p.png>"},
      {"Alert-Info", "<http://h/r.wav>"},
      {"Record-Route", "<sip:rr@h;lr>"},
      {"Route", "<sip:r@h;lr>"},
      {"Contact", "<sip:c@h>"},
      {"Call-ID", "c1"},
      {"CSeq", "1 INVITE"},
      {"Refer-To", "<sip:t@h>"},
      {"To", "<sip:b@h>"},
      {"From", "<sip:a@h>;tag=1"},
      {"Via", "SIP/2.0/UDP h;branch=z9hG4bK1"},
  };
  SIPMessage m;
  m.SetRequestLine(RequestLine("INVITE", SIPURI("sip:b@h")));
  for (const auto& [name, value] : received) m.AddHeaderByName(name, value);
  // These three go in through their own calls. AddHeaderByName would file Path and
  // P-Asserted-Identity as extension headers, which print near the end.
  m.AddPath(Path(PString("<sip:path@h;lr>")));
  m.AppendPAssertedIdentity(PAssertedIdentity(PString("<sip:pai@h>")));
  m.AppendPPreferredIdentity(PPreferredIdentity(PString("<sip:ppi@h>")));

  const std::vector<std::string> expected = {
      "Via", "From", "To", "Refer-To", "CSeq", "Call-ID", "Contact", "Route", "Record-Route", "Path",
      "P-Asserted-Identity", "P-Preferred-Identity", "Alert-Info", "Call-Info", "Content-Disposition",
      "Content-Language", "Date", "Error-Info", "MIME-Version", "Event", "SIP-ETag", "SIP-If-Match",
      "Subscription-State", "Organization", "Priority", "Privacy", "Retry-After", "Server", "Subject", "User-Agent",
      "Warning", "Reply-To", "Replaces", "Expires", "Max-Forwards", "Min-Expires", "Timestamp",
      "Authentication-Info", "Authorization", "Proxy-Authenticate", "Proxy-Authorization", "WWW-Authenticate",
      "Accept", "Allow-Events", "Accept-Encoding", "Accept-Language", "Allow", "Content-Encoding", "In-Reply-To",
      "Proxy-Require", "Require", "Supported", "Unsupported", "Session-Expires", "Min-SE", "X-Second", "X-First",
      "Content-Type", "Content-Length"};
  const std::string text = Text(m.AsString());
  EXPECT_EQ(HeaderNames(text), expected) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

// A list line without a non-empty entry must vanish from the print, name included: an empty
// Supported or a Record-Route holding just a comma prints nothing, and the empty Allow does not
// disturb the INVITE line after it.
TEST_F(MessageEncodeTest, EmptyListsPrintNothing) {
  SIPMessage m;
  m.SetRequestLine(RequestLine("OPTIONS", SIPURI("sip:b@h")));
  m.AddHeaderByName("Supported", "");
  m.AddHeaderByName("Route", "");
  m.AddHeaderByName("Record-Route", ",");
  EXPECT_FALSE(m.AddAcceptEntry("application/sdp", 0));
  m.RemovePAssertedIdentityList();
  m.SetCallId("c1");
  m.AppendAllow(Allow());
  m.AppendAllow(Allow(PString("INVITE")));
  EXPECT_EQ(m.GetSupportedLineCount(), 1);
  EXPECT_EQ(Text(m.AsString()),
            "OPTIONS sip:b@h SIP/2.0\r\n"
            "Call-ID: c1\r\n"
            "Allow: INVITE\r\n"
            "\r\n");
}

// Route entries are split when the header is added, so one received line prints as two. Contact
// keeps its lines as they came, which is why the second one still holds two entries. No start line
// was set, hence the empty first line.
TEST_F(MessageEncodeTest, TwoRouteLinesPrintOnTwoLines) {
  SIPMessage m;
  m.AddHeaderByName("Route", "<sip:p1.example.com;lr>, <sip:p2.example.com;lr>");
  m.AddHeaderByName("Contact", "<sip:a@h>");
  m.AddHeaderByName("Contact", "<sip:b@h>, <sip:c@h>");
  EXPECT_EQ(Text(m.AsString()),
            "\r\n"
            "Contact: <sip:a@h>\r\n"
            "Contact: <sip:b@h>, <sip:c@h>\r\n"
            "Route: <sip:p1.example.com;lr>\r\n"
            "Route: <sip:p2.example.com;lr>\r\n"
            "\r\n");
}

// The body setters also maintain the headers around the body: Content-Length follows the new
// length, and a cleared body takes Content-Type with it but leaves a Content-Length of 0.
TEST_F(MessageEncodeTest, BodySetters) {
  std::string sdp =
      "v=0\r\no=alice 2890844526 2890844526 IN IP4 10.0.0.7\r\ns=-\r\nc=IN IP4 10.0.0.7\r\nt=0 0\r\n"
      "m=audio 49170 RTP/AVP 0\r\n";
  // The text is 108 bytes, so 12 letters are added to reach 120. It then no longer ends in a line
  // end, and one added by the encoder would show in the comparison.
  sdp.resize(120, 'a');
  ASSERT_EQ(sdp.size(), 120u);

  SIPMessage m;
  m.SetSDP(sdp);
  EXPECT_EQ(Text(m.GetContentType()), "application/sdp");
  std::string text = Text(m.AsString());
  EXPECT_NE(text.find("Content-Length: 120\r\n\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(text), sdp);  // no line end added

  m.SetBody("");
  EXPECT_FALSE(m.HasBody());
  EXPECT_FALSE(m.HasContentType());
  EXPECT_EQ(Text(m.AsString()), "\r\nContent-Length: 0\r\n\r\n");

  const char binary[] = {'x', '\0', 'y', '\r', '\n'};
  m.SetContentType("application/octet-stream");
  // The length is passed because the data holds a zero byte; reading it as a C string would stop
  // after x.
  m.SetBodyData(binary, 5);
  text = Text(m.AsString());
  EXPECT_NE(text.find("Content-Length: 5\r\n\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(text), std::string(binary, 5));
  EXPECT_TRUE(m.HasContentType());

  // A body x is set first so that a length of zero or below has something to clear; -4 is treated
  // like 0.
  for (int length : {0, -4}) {
    SIPMessage n;
    n.SetContentType("text/plain");
    n.SetBody("x");
    n.SetBodyData(binary, length);
    EXPECT_FALSE(n.HasBody());
    EXPECT_FALSE(n.HasContentType());
    EXPECT_EQ(Text(n.AsString()), "\r\nContent-Length: 0\r\n\r\n");
  }
  SIPMessage n;
  n.SetBodyData(nullptr, 5);
  EXPECT_FALSE(n.HasBody());

  // A received Content-Length stays as received until a body setter runs.
  n.AddHeaderByName("l", "99");
  EXPECT_EQ(Text(n.AsString()), "\r\nContent-Length: 99\r\n\r\n");
  n.SetBody(PString("abc"));
  EXPECT_EQ(Text(n.AsString()), "\r\nContent-Length: 3\r\n\r\nabc");
}

TEST_F(MessageEncodeTest, PrintsIntoAnyStream) {
  SIPMessage m;
  m.SetStatusLine(StatusLine(200));
  m.SetCallId("c1");
  m.SetBody("done");
  std::ostringstream out;
  out << m;
  EXPECT_EQ(out.str(), Text(m.AsString()));
  EXPECT_EQ(out.str(), "SIP/2.0 200 OK\r\nCall-ID: c1\r\nContent-Length: 4\r\n\r\ndone");
}

// The message prints each header through AppendLineTo; every family must
// append there the very text its own PrintOn writes.
TEST_F(MessageEncodeTest, EachHeaderAppendsWhatItPrints) {
  std::vector<std::unique_ptr<SIPHeader>> headers;
  headers.push_back(std::make_unique<SIPHeader>("Subject", "Re: lunch"));
  headers.push_back(std::make_unique<From>(SIPURI("sip:alice@a.example.com"), "\"Alice, A.\"", "f1"));
  headers.push_back(std::make_unique<Via>(PString("SIP/2.0/tcp 10.0.0.7:5080;branch=z9hG4bKs1;rport")));
  headers.push_back(std::make_unique<Contact>(PString("\"B\" <sip:b@h>;expires=60, <sip:c@h>")));
  headers.push_back(std::make_unique<Route>(PString("<sip:edge.example.com;lr>, <sip:core.example.com>")));
  headers.push_back(std::make_unique<Authorization>(
      PString("Digest username=\"a\", realm=\"r\", nonce=\"n\", uri=\"sip:h\", response=\"0123\"")));
  headers.push_back(std::make_unique<CSeq>("SUBSCRIBE", 7));
  headers.push_back(std::make_unique<Expires>(600));
  headers.push_back(std::make_unique<SIP_Event>(PString("dialog;id=1")));
  headers.push_back(std::make_unique<Replaces>(PString("c1;to-tag=a;from-tag=b")));
  headers.push_back(std::make_unique<ContactURI>(SIPURI("sip:d@h"), PString("D")));
  for (const auto& header : headers) {
    std::ostringstream printed;
    header->PrintOn(printed);
    // Without this, a header that printed nothing both ways would pass the comparison.
    EXPECT_FALSE(printed.str().empty()) << header->GetClass();
    // The text already there must survive: AppendLineTo adds behind it and does not start over.
    std::string appended = "before\r\n";
    header->AppendLineTo(appended);
    EXPECT_EQ(appended, "before\r\n" + printed.str()) << header->GetClass();
  }
}

// Printing keeps scratch texts and streams between calls: a message changed
// after a print, and a copy of it, each print what they hold now.
TEST_F(MessageEncodeTest, PrintsWhatIsThereNowAfterEarlierPrints) {
  const std::string received =
      "OPTIONS sip:b@h SIP/2.0\r\n"
      "Via: SIP/2.0/udp 10.0.0.1:5060;branch=z9hG4bK1;rport\r\n"
      "Allow: INVITE, ACK\r\n"
      "Supported: timer\r\n"
      "Call-ID: c1\r\n"
      "\r\n";
  sip_packet_t packet(true);
  ASSERT_TRUE(packet.parse_datagram_copy(received.data(), static_cast<int>(received.size())));
  SIPMessage m(packet);
  const std::string first = Text(m.AsString());
  // The first print already differs from the received text: udp comes out in capitals and the
  // rport without a value is left out.
  EXPECT_EQ(first,
            "OPTIONS sip:b@h SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
            "Call-ID: c1\r\n"
            "Allow: INVITE, ACK\r\n"
            "Supported: timer\r\n"
            "\r\n");

  // Taken after the first print, so the copy may carry kept text along; the changes to m below
  // must not reach it.
  SIPMessage copy(m);
  ASSERT_TRUE(m.AddAllowEntry("BYE", 0));
  // This changes the line through the pointer the message handed out, without a setter of the
  // message running, so the next print cannot rely on setters to learn that its kept text is out
  // of date.
  m.GetSupportedLine(0)->SetEntry(0, "");
  Via via = *m.GetViaAt(0);
  via.SetPort(5080);
  via.SetTransport("tcp");
  ASSERT_TRUE(m.SetVia(0, via));
  EXPECT_EQ(Text(m.AsString()),
            "OPTIONS sip:b@h SIP/2.0\r\n"
            "Via: SIP/2.0/TCP 10.0.0.1:5080;branch=z9hG4bK1\r\n"
            "Call-ID: c1\r\n"
            "Allow: INVITE, ACK, BYE\r\n"
            "\r\n")
      << "a line left with one empty entry prints nothing";
  EXPECT_EQ(Text(copy.AsString()), first) << "the copy keeps what it was copied from";

  // The line was silent but not removed, so filling its entry again makes it print.
  m.GetSupportedLine(0)->SetEntry(0, "100rel");
  EXPECT_NE(Text(m.AsString()).find("Supported: 100rel\r\n"), std::string::npos);
}

// What the encoder writes, the parser reads back to the same values.
TEST_F(MessageEncodeTest, PrintParsesBack) {
  SIPMessage m;
  m.SetRequestLine(RequestLine("SUBSCRIBE", SIPURI("sip:bob@biloxi.example.com")));
  m.PrependVia(Via(PString("SIP/2.0/TCP 10.0.0.7:5080;branch=z9hG4bKs1;rport")));
  m.SetFrom(From(SIPURI("sip:alice@atlanta.example.com"), "\"Alice, A.\"", "f1"));
  m.SetTo(To(SIPURI("sip:bob@biloxi.example.com")));
  m.SetCallId("s1@10.0.0.7");
  m.SetCSeq(CSeq("SUBSCRIBE", 7));
  m.SetEvent(SIP_Event(PString("dialog")));
  m.SetExpires(Expires(600));
  m.AppendContact(ContactURI(SIPURI("sip:alice@10.0.0.7:5080;transport=tcp"), "Alice"));
  m.AddRoute(Route(PString("<sip:edge.example.com;lr>")), TRUE);
  m.AddExtensionHeader("X-Tenant", "7");
  m.SetContentType("application/xml");
  m.SetBody("<x/>");

  const std::string text = Text(m.AsString());
  sip_packet_t packet(true);
  ASSERT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
  SIPMessage back(packet);
  // Equal text shows that no line was lost or moved. The getters after it check that the values
  // landed in their own fields, which text kept word for word would not show.
  EXPECT_EQ(Text(back.AsString()), text);
  EXPECT_EQ(Text(back.GetFromTag()), "f1");
  EXPECT_EQ(back.GetCSeqNumber(), 7u);
  EXPECT_EQ(Text(back.GetBody()), "<x/>");
  EXPECT_EQ(Text(back.GetContactURI().GetHost()), "10.0.0.7");
  EXPECT_EQ(Text(back.GetTopRouteURI().GetHost()), "edge.example.com");
}

}  // namespace
