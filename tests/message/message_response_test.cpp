/*
 * Exercises the way a SIPMessage request is answered, how its top Via is stamped, and the yes/no
 * questions asked of a message: does it end a registration, carry SDP, support a tag. Most tests
 * get their input from Request, which writes a request as text, sends it through the packet parser
 * and sets both transport addresses; the result is then read back through getters or AsString.
 * Tables hold one case per row, and a failure names its row by source line, by codes or by a
 * label. The last test works from broken datagrams instead and compares both the reported
 * malformation and the answer built from it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "live_counters.h"
#include "sip_message.h"

namespace {

using MessageResponseTest = LiveCountersTest;

// Gives gtest a std::string to compare and print by content, and the tests find and substr to work
// with.
std::string Text(const PString& text) { return text.str(); }

// The result of inet_pton is dropped, so dotted has to be a valid dotted quad. The address is held
// in network byte order, which is why tests compare s_addr with another Address call and not with
// a number.
in_addr Address(const char* dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address;
}

// contact "" leaves the Contact header out.
SIPMessage Request(const std::string& method, const std::string& to, const std::string& extra = "",
                   const std::string& contact = "<sip:alice@pc33.atlanta.example.com>") {
  std::string text = method + " sip:bob@biloxi.example.com SIP/2.0\r\n" +
                     "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKnashds8\r\n"
                     "Via: SIP/2.0/UDP 10.0.0.7:5080;branch=z9hG4bK776asdhds\r\n"
                     "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
                     "To: " + to + "\r\n"
                     "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
                     "CSeq: 314159 " + method + "\r\n";
  if (!contact.empty()) text += "Contact: " + contact + "\r\n";
  // The line end added here is the blank line that closes the headers, so extra must bring its
  // own: "Expires: 0\r\n" gives "Expires: 0\r\n\r\n". Without it the last header would not be
  // closed by a blank line.
  text += extra + "\r\n";
  sip_packet_t packet(true);
  // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and does not
  // compile in a function that returns a message.
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
  SIPMessage m(packet);
  // TCP differs both from the UDP written in the Vias and from the default of a new message, so a
  // response that reports TCP can only have taken it from the request's transport data.
  m.SetRemoteAddress(Address("10.0.0.7"), 5080, SIP_TRANSPORT_TCP);
  m.SetLocalAddress(Address("192.0.2.1"), 5060);
  return m;
}

// Pins when CreateResponse adds a To tag. INVITE, REGISTER and SUBSCRIBE rows get a new one if the
// request has none, except with code 100; BYE and OPTIONS rows stay without. A tag already in the
// request is kept, whether it is a header parameter or part of a bare URI.
TEST_F(MessageResponseTest, ToTagTable) {
  struct row_t {
    // Source line of the row itself, since __LINE__ is expanded where the row is written; a
    // failure inside the loop would otherwise point at the same line for each case.
    int line;
    const char* method;
    const char* to;
    unsigned short code;
    const char* tag;    // nullptr: a new one
    int headerParams;   // parameters of the response's To
  } rows[] = {
      {__LINE__, "INVITE", "<sip:bob@biloxi.example.com>", 180, nullptr, 1},
      {__LINE__, "INVITE", "<sip:bob@biloxi.example.com>", 100, "", 0},
      {__LINE__, "INVITE", "<sip:bob@biloxi.example.com>", 486, nullptr, 1},
      {__LINE__, "invite", "<sip:bob@biloxi.example.com>", 200, nullptr, 1},
      {__LINE__, "REGISTER", "<sip:bob@biloxi.example.com>", 200, nullptr, 1},
      {__LINE__, "SUBSCRIBE", "<sip:bob@biloxi.example.com>", 202, nullptr, 1},
      {__LINE__, "BYE", "<sip:bob@biloxi.example.com>", 200, "", 0},
      {__LINE__, "OPTIONS", "<sip:bob@biloxi.example.com>", 200, "", 0},
      {__LINE__, "INVITE", "<sip:bob@biloxi.example.com>;tag=a6c85cf", 200, "a6c85cf", 1},
      // An empty tag is no tag: the response gets one in its place.
      {__LINE__, "INVITE", "<sip:bob@biloxi.example.com>;tag=", 180, nullptr, 1},
      // Without angle brackets the tag is a URI parameter: no second tag.
      {__LINE__, "INVITE", "sip:bob@biloxi.example.com;tag=u1", 180, "u1", 0},
  };
  for (const row_t& row : rows) {
    SIPMessage request = Request(row.method, row.to);
    // Taken before any response is built, so the end of the loop can tell whether building one
    // changed the request.
    const std::string requestTag = Text(request.GetToTag());
    SIPMessage response;
    ASSERT_TRUE(request.CreateResponse(response, row.code, "")) << "row at line " << row.line;
    To to;
    ASSERT_TRUE(response.GetTo(to));
    EXPECT_EQ(to.GetParameters().GetSize(), row.headerParams) << "row at line " << row.line;
    if (row.tag == nullptr) {
      // A new tag differs from call to call, so only its length of 26 characters can be pinned,
      // along with the difference checked below.
      EXPECT_EQ(response.GetToTag().GetLength(), 26) << "row at line " << row.line;
      SIPMessage second;
      // Two responses built from one request get different new tags. A caller that needs the same
      // tag in a provisional and a final response has to carry it over itself, for example with
      // SetToTag.
      ASSERT_TRUE(request.CreateResponse(second, row.code, ""));
      EXPECT_NE(Text(second.GetToTag()), Text(response.GetToTag())) << "row at line " << row.line;
    } else {
      EXPECT_EQ(Text(response.GetToTag()), row.tag) << "row at line " << row.line;
    }
    // The new tag belongs to the response's To alone; the request must still read as it did before
    // both calls.
    EXPECT_EQ(Text(request.GetToTag()), requestTag) << "row at line " << row.line;
  }
}

TEST_F(MessageResponseTest, CopiesWhatTheResponseEchoes) {
  SIPMessage request =
      Request("INVITE", "<sip:bob@biloxi.example.com>", "Record-Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>\r\n");
  // The request is given a body, and has the default Contact too, so that their absence from the
  // response below shows they are not copied rather than that they were missing from the start.
  request.SetBody("v=0\r\n");
  SIPMessage response;
  ASSERT_TRUE(request.CreateResponse(response, 200, "Welcome"));
  StatusLine status;
  ASSERT_TRUE(response.GetStatusLine(status));
  EXPECT_EQ(status.GetStatusCode(), 200);
  EXPECT_EQ(Text(status.GetReason()), "Welcome");
  EXPECT_EQ(Text(status.GetVersion()), "SIP/2.0");
  EXPECT_EQ(Text(response.GetFromTag()), "1928301774");
  EXPECT_EQ(Text(response.GetCallId()), "a84b4c76e66710@pc33.atlanta.example.com");
  EXPECT_EQ(response.GetCSeqNumber(), 314159u);
  // Fatal on purpose: the next lines dereference GetViaAt(0) and GetViaAt(1), which need both
  // entries to be there.
  ASSERT_EQ(response.GetViaCount(), 2);
  EXPECT_EQ(Text(response.GetViaAt(0)->GetHost()), "pc33.atlanta.example.com");
  EXPECT_EQ(Text(response.GetViaAt(1)->GetHost()), "10.0.0.7");
  // The request wrote both proxies on one comma-separated line, yet they count as two here, so
  // this number follows the URIs and not the header lines of the request text.
  EXPECT_EQ(response.GetRecordRouteLineCount(), 2);
  // The response takes over the request's remote and local address, port and transport, so it is
  // ready to go back where the request came from.
  EXPECT_EQ(response.GetRemotePort(), 5080);
  EXPECT_EQ(response.GetRemoteAddress().s_addr, Address("10.0.0.7").s_addr);
  EXPECT_EQ(response.GetLocalPort(), 5060);
  EXPECT_EQ(response.GetTransportType(), SIP_TRANSPORT_TCP);
  EXPECT_EQ(response.GetContactLineCount(), 0);
  EXPECT_FALSE(response.HasBody());

  const std::string text = Text(response.AsString());
  // The 20 characters are 8 for "SIP/2.0 ", 4 for "200 ", 7 for "Welcome" and the carriage return,
  // which proves that nothing follows the reason phrase.
  EXPECT_EQ(text.substr(0, 20), "SIP/2.0 200 Welcome\r");
  // The 23 characters are 2 for the line end before the header, 17 for "Content-Length: 0" and 4
  // for the closing line end and blank line. Content-Length is thus the last header and no body
  // follows.
  EXPECT_EQ(text.substr(text.size() - 23), "\r\nContent-Length: 0\r\n\r\n");

  // The response's Vias are its own.
  response.SetTopViaParameter("received", "192.0.2.99");
  // The parameter was set on the response only. Finding it here would mean both messages point at
  // the same Via objects.
  EXPECT_EQ(Text(request.GetViaAt(0)->AsString()).find("received"), std::string::npos);

  SIPMessage plain;
  // The request is a temporary that is destroyed at the end of this statement, so the checks after
  // it read a response that has outlived its source.
  ASSERT_TRUE(Request("INVITE", "<sip:bob@biloxi.example.com>").CreateResponse(plain, 180, ""));
  EXPECT_EQ(plain.GetRecordRouteLineCount(), 0);
  ASSERT_TRUE(plain.GetStatusLine(status));
  // An empty reason argument selects the standard phrase for the code, here "Ringing" for 180.
  EXPECT_EQ(Text(status.GetReason()), "Ringing");
}

// Shows how far CreateResponse gets before a missing header stops it. It returns FALSE but does
// not roll back, so the response keeps what was already filled in; a caller must look at the
// result before using it.
TEST_F(MessageResponseTest, MissingHeadersStopEarly) {
  SIPMessage request = Request("INVITE", "<sip:bob@biloxi.example.com>");
  request.RemoveViaList();
  SIPMessage response;
  EXPECT_FALSE(request.CreateResponse(response, 180, ""));
  // The status line, To, From, CSeq, Call-ID and the addresses are in place although there was no
  // Via to copy.
  EXPECT_EQ(response.GetStatusCode(), 180);
  EXPECT_TRUE(response.HasTo());
  EXPECT_TRUE(response.HasFrom());
  EXPECT_TRUE(response.HasCSeq());
  EXPECT_TRUE(response.HasCallId());
  EXPECT_EQ(response.GetRemotePort(), 5080);
  EXPECT_EQ(response.GetViaCount(), 0);
  // Content-Length is not reached when the Vias are missing, which also marks a response that was
  // left half built.
  EXPECT_FALSE(response.HasContentLength());

  SIPMessage bare;
  // Only a start line: the copying stops at To, so the status code is the one thing checked as
  // present.
  bare.SetRequestLine(RequestLine("INVITE", SIPURI("sip:b@h")));
  SIPMessage partial;
  EXPECT_FALSE(bare.CreateResponse(partial, 200, ""));
  EXPECT_EQ(partial.GetStatusCode(), 200);
  EXPECT_FALSE(partial.HasTo());

  bare.SetTo(To(PString("<sip:b@h>")));
  // With To in place the same call gets one step further and stops at From. The same partial
  // message is used again, so its To comes from this second call.
  EXPECT_FALSE(bare.CreateResponse(partial, 200, ""));
  EXPECT_TRUE(partial.HasTo());
  EXPECT_FALSE(partial.HasFrom());
}

TEST_F(MessageResponseTest, StampTopVia) {
  SIPMessage request = Request("INVITE", "<sip:bob@biloxi.example.com>");
  // Overrides the TCP that Request has set, so that stamping is tested on a UDP request.
  request.SetRemoteAddress(Address("10.0.0.7"), 5080, SIP_TRANSPORT_UDP);
  ASSERT_TRUE(request.StampTopVia());
  const Via* top = request.GetViaAt(0);
  PString received, rport;
  ASSERT_TRUE(top->GetParameter("received", received));
  // The top Via was sent without an rport parameter, so this shows that stamping adds one and does
  // not merely fill in an empty one.
  ASSERT_TRUE(top->GetParameter("rport", rport));
  EXPECT_EQ(Text(received), "10.0.0.7");
  EXPECT_EQ(Text(rport), "5080");
  // Only the top Via is stamped; the one below it was written by an earlier hop and must stay as
  // received.
  EXPECT_FALSE(request.GetViaAt(1)->GetParameter("received", received));

  // These two addresses count as no known source. StampTopVia still reports success but must leave
  // the message alone, which comparing the whole text checks for every header at once.
  for (const char* unknown : {"0.0.0.0", "255.255.255.255"}) {
    SIPMessage other = Request("INVITE", "<sip:bob@biloxi.example.com>");
    other.SetRemoteAddress(Address(unknown), 5080, SIP_TRANSPORT_UDP);
    const std::string before = Text(other.AsString());
    EXPECT_TRUE(other.StampTopVia());
    EXPECT_EQ(Text(other.AsString()), before);
  }
  // Without a Via there is nothing to stamp, and that is reported as a failure, unlike the unknown
  // address above.
  SIPMessage none;
  none.SetRemoteAddress(Address("10.0.0.7"), 5080, SIP_TRANSPORT_UDP);
  EXPECT_FALSE(none.StampTopVia());
}

// In the REGISTER rows a contact's own expires or the Expires header can end the binding, but one
// contact that stays makes the answer no: "<sip:a@h>, <sip:b@h>;expires=0" is false. The value 00
// does not count as 0. A missing Expires ends a publication but not a subscription, and each
// question is true only for its own method.
TEST_F(MessageResponseTest, EndingRegistrationsSubscriptionsPublications) {
  struct row_t {
    int line;
    const char* method;
    const char* contact;  // "" none
    const char* extra;
    bool unregister;
    bool unsubscribe;
    bool unpublish;
  } rows[] = {
      {__LINE__, "REGISTER", "*", "Expires: 0\r\n", true, false, false},
      {__LINE__, "REGISTER", "<sip:a@h>;expires=0", "", true, false, false},
      {__LINE__, "REGISTER", "<sip:a@h>", "Expires: 0\r\n", true, false, false},
      {__LINE__, "REGISTER", "<sip:a@h>, <sip:b@h>;expires=0", "", false, false, false},
      {__LINE__, "REGISTER", "<sip:a@h>;expires=00", "", false, false, false},
      {__LINE__, "REGISTER", "<sip:a@h>;expires=3600", "", false, false, false},
      {__LINE__, "REGISTER", "", "Expires: 0\r\n", true, false, false},
      {__LINE__, "REGISTER", "", "", false, false, false},
      {__LINE__, "REGISTER", "<sip:a@h>", "Expires: 3600\r\n", false, false, false},
      {__LINE__, "SUBSCRIBE", "", "Expires: 0\r\n", false, true, false},
      {__LINE__, "SUBSCRIBE", "", "Expires: 600\r\n", false, false, false},
      {__LINE__, "SUBSCRIBE", "", "", false, false, false},
      {__LINE__, "PUBLISH", "", "", false, false, true},
      {__LINE__, "PUBLISH", "", "Expires: 0\r\n", false, false, true},
      {__LINE__, "PUBLISH", "", "Expires: 3600\r\n", false, false, false},
      {__LINE__, "OPTIONS", "", "Expires: 0\r\n", false, false, false},
  };
  for (const row_t& row : rows) {
    SIPMessage m = Request(row.method, "<sip:bob@biloxi.example.com>", row.extra, row.contact);
    // The methods return a BOOL, so comparing with FALSE first turns any non-zero result into true
    // before it meets the bool in the row.
    EXPECT_EQ(m.IsUnregister() != FALSE, row.unregister) << "row at line " << row.line;
    EXPECT_EQ(m.IsUnsubscribe() != FALSE, row.unsubscribe) << "row at line " << row.line;
    EXPECT_EQ(m.IsUnpublish() != FALSE, row.unpublish) << "row at line " << row.line;
  }
  // A message without a start line has no method, so none of the three can be true.
  EXPECT_FALSE(SIPMessage().IsUnregister());
  EXPECT_FALSE(SIPMessage().IsUnsubscribe());
  EXPECT_FALSE(SIPMessage().IsUnpublish());
}

// A class reaches from its base to base + 99: 299 is in 200, while 199 and 300 lie just outside.
TEST_F(MessageResponseTest, StatusClass) {
  struct row_t {
    unsigned short code;
    int base;
    bool in;
  } rows[] = {{200, 200, true}, {299, 200, true}, {300, 200, false}, {199, 200, false},
              {100, 100, true}, {180, 100, true}, {486, 400, true},  {603, 600, true}};
  for (const row_t& row : rows) {
    SIPMessage m;
    m.SetStatusLine(StatusLine(row.code));
    EXPECT_EQ(m.IsStatusClass(row.base) != FALSE, row.in) << row.code << " in " << row.base;
  }
  // A request and an empty message both report status code 0, which a bare range check would place
  // in class 0. They have no status line and so belong to no class.
  EXPECT_FALSE(Request("INVITE", "<sip:b@h>").IsStatusClass(0));
  EXPECT_FALSE(SIPMessage().IsStatusClass(0));
}

// HasSDP needs both a body and a fitting Content-Type. application/sdp matches in any case of the
// table and with parameters after it, but not as the start of a longer word such as
// application/sdpx. A multipart body is accepted by its type alone: "--x" holds no SDP and still
// gives true.
TEST_F(MessageResponseTest, SdpTest) {
  struct row_t {
    int line;
    const char* type;  // nullptr: no Content-Type
    const char* body;  // nullptr: no body
    bool sdp;
  } rows[] = {
      {__LINE__, "application/sdp", "v=0\r\n", true},
      {__LINE__, "Application/SDP", "v=0\r\n", true},
      {__LINE__, "application/sdp; charset=UTF-8", "v=0\r\n", true},
      {__LINE__, "multipart/mixed;boundary=x", "--x\r\n", true},
      {__LINE__, "MULTIPART/MIXED", "--x\r\n", false},
      {__LINE__, "application/sdp", nullptr, false},
      {__LINE__, nullptr, "v=0\r\n", false},
      {__LINE__, "application/sdpx", "v=0\r\n", false},
      {__LINE__, "text/plain", "hello", false},
  };
  for (const row_t& row : rows) {
    SIPMessage m;
    // A nullptr skips the setter altogether, so the header or body is really missing and not just
    // empty.
    if (row.body != nullptr) m.SetBody(row.body);
    if (row.type != nullptr) m.SetContentType(row.type);
    EXPECT_EQ(m.HasSDP() != FALSE, row.sdp) << "row at line " << row.line;
  }
}

TEST_F(MessageResponseTest, SupportedTags) {
  SIPMessage m;
  EXPECT_EQ(m.GetSupportedTags().GetSize(), 0);
  EXPECT_FALSE(m.IsSupported("timer"));
  m.AddHeaderByName("Supported", "100rel, Timer");
  // "k" is the short form of Supported in SIP, so this line must add to the same list as the one
  // above.
  m.AddHeaderByName("k", "path");
  PStringArray tags = m.GetSupportedTags();
  // Both lines are joined in order and split at commas, with the space before Timer removed.
  // Spelling is kept in the list, while IsSupported ignores case.
  ASSERT_EQ(tags.GetSize(), 3);
  EXPECT_EQ(Text(tags[0]), "100rel");
  EXPECT_EQ(Text(tags[1]), "Timer");
  EXPECT_EQ(Text(tags[2]), "path");
  EXPECT_TRUE(m.IsSupported("timer"));
  EXPECT_TRUE(m.IsSupported("PATH"));
  EXPECT_FALSE(m.IsSupported("gruu"));
}

}  // namespace

namespace {

// What a received message is refused for, and the answer a request gets:
// 0 when none can be built safely (or for a response).
TEST_F(MessageResponseTest, MalformedMessagesAndTheirAnswers) {
  const std::string via = "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKnashds8\r\n";
  const std::string from = "From: <sip:alice@atlanta.example.com>;tag=1928301774\r\n";
  const std::string to = "To: <sip:bob@biloxi.example.com>\r\n";
  const std::string call_id = "Call-ID: a84b4c76e66710\r\n";
  // The method must equal the one in the request line, or rows meant to be well formed would be
  // refused for a CSeq mismatch.
  const std::string cseq = "CSeq: 314159 OPTIONS\r\n";
  const std::string request = "OPTIONS sip:bob@biloxi.example.com SIP/2.0\r\n";
  const std::string response = "SIP/2.0 200 OK\r\n";
  // CSeq is left out so that rows can supply a faulty one of their own without ending up with two.
  const std::string rest = via + from + to + call_id;
  // The rows mark the edges of each check. A fold is no bare line break, and 4294967295 is the
  // largest CSeq number accepted, with 4294967296 refused. A stray break in Subject is answered
  // with 400, but one in Via, From or Call-ID gets no answer, because the response would have to
  // copy that header and the break with it.
  struct row_t {
    const char* what;
    std::string text;
    SIPMessage::Malformation why;
    // The full header name even if the message used the short one, so "i" is reported as Call-ID.
    // It is empty where no single header is named.
    const char* header;
    unsigned short status;
  } rows[] = {
      {"well formed", request + rest + cseq, SIPMessage::WellFormed, "", 0},
      {"well formed with folds and a big number", request + rest + "CSeq: 4294967295\r\n OPTIONS\r\nSubject: a\r\n b\r\n",
       SIPMessage::WellFormed, "", 0},
      {"missing Call-ID is for IsValid", request + via + from + to + cseq, SIPMessage::WellFormed, "", 0},
      {"bare LF in Subject", request + rest + cseq + "Subject: a\nX-Evil: 1\r\n", SIPMessage::BareLineBreak, "",
       400},
      {"bare CR in an extension", request + rest + cseq + "X-Mine: a\rX-Evil: 1\r\n", SIPMessage::BareLineBreak, "", 400},
      {"bare LF in Call-ID is not echoed", request + via + from + to + "i: abc\nX-Evil: 1\r\n" + cseq,
       SIPMessage::BareLineBreak, "Call-ID", 0},
      {"bare LF in Via is not echoed", request + "Via: SIP/2.0/UDP h;branch=z9hG4bK1\nX-Evil: 1\r\n" + from + to + call_id + cseq,
       SIPMessage::BareLineBreak, "Via", 0},
      {"bare CR in From is not echoed", request + via + "From: <sip:a@h>;tag=1\rX-Evil: 1\r\n" + to + call_id + cseq,
       SIPMessage::BareLineBreak, "From", 0},
      {"version 3.0", "OPTIONS sip:bob@biloxi.example.com SIP/3.0\r\n" + rest + cseq, SIPMessage::UnsupportedVersion, "",
       505},
      {"version in lower case", "OPTIONS sip:bob@biloxi.example.com sip/2.0\r\n" + rest + cseq, SIPMessage::WellFormed, "",
       0},
      {"two To", request + rest + cseq + "To: <sip:eve@example.com>\r\n", SIPMessage::RepeatedHeader, "To", 400},
      {"From and f", request + rest + cseq + "f: <sip:eve@example.com>;tag=2\r\n", SIPMessage::RepeatedHeader, "From", 400},
      {"Call-ID and i", request + rest + cseq + "i: other\r\n", SIPMessage::RepeatedHeader, "Call-ID", 400},
      {"two CSeq", request + rest + cseq + "CSeq: 2 OPTIONS\r\n", SIPMessage::RepeatedHeader, "CSeq", 400},
      {"two equal Content-Length", request + rest + cseq + "Content-Length: 0\r\nl: 0\r\n", SIPMessage::RepeatedHeader,
       "Content-Length", 400},
      {"two Max-Forwards", request + rest + cseq + "Max-Forwards: 70\r\nmax-forwards: 69\r\n", SIPMessage::RepeatedHeader,
       "Max-Forwards", 400},
      {"two Contact lines are fine", request + rest + cseq + "Contact: <sip:a@h>\r\nm: <sip:b@h>\r\n",
       SIPMessage::WellFormed, "", 0},
      {"CSeq number past 32 bits", request + rest + "CSeq: 4294967296 OPTIONS\r\n", SIPMessage::BadCSeqNumber, "CSeq", 400},
      {"CSeq without a number", request + rest + "CSeq: OPTIONS\r\n", SIPMessage::BadCSeqNumber, "CSeq", 400},
      {"CSeq number with a sign", request + rest + "CSeq: -1 OPTIONS\r\n", SIPMessage::BadCSeqNumber, "CSeq", 400},
      {"CSeq of another method", request + rest + "CSeq: 1 INVITE\r\n", SIPMessage::CSeqMethodMismatch, "CSeq", 400},
      {"CSeq method in another case", request + rest + "CSeq: 1 options\r\n", SIPMessage::CSeqMethodMismatch, "CSeq",
       400},
      {"response with two Call-ID", response + rest + cseq + "i: other\r\n", SIPMessage::RepeatedHeader, "Call-ID", 0},
      {"response with a bare LF", response + rest + cseq + "Server: a\nX-Evil: 1\r\n", SIPMessage::BareLineBreak, "", 0},
      {"response of another method is fine", response + rest + "CSeq: 1 INVITE\r\n", SIPMessage::WellFormed, "", 0},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string text = row.text + "\r\n";
    sip_packet_t packet(true);
    ASSERT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
    SIPMessage m(packet);
    m.SetRemoteAddress(Address("10.0.0.7"), 5080, SIP_TRANSPORT_UDP);
    // Starts as null so that the comparison with "" proves CheckReceived sets it for well-formed
    // messages too; EXPECT_STREQ does not take null for an empty string.
    const char* header = nullptr;
    // The second call runs only when the comparison fails, to print the reason found, and leaves
    // out the optional header argument.
    EXPECT_EQ(m.CheckReceived(packet, &header), row.why) << SIPMessage::GetMalformationText(m.CheckReceived(packet));
    EXPECT_STREQ(header, row.header);
    SIPMessage answer;
    // The malformation comes from the row, not from the check above, so a wrong finding there does
    // not change what is tested here. Well-formed messages and responses must give FALSE.
    EXPECT_EQ(m.CreateMalformedResponse(answer, row.why) != FALSE, row.status != 0);
    if (row.status == 0) continue;
    EXPECT_EQ(answer.GetStatusCode(), row.status);
    const std::string printed = Text(answer.AsString());
    // Text after the stray line break must not turn up in the answer, neither as a header nor
    // within one.
    EXPECT_EQ(printed.find("X-Evil"), std::string::npos) << printed;
    EXPECT_EQ(Text(answer.GetCallId()), Text(m.GetCallId()));
  }
}

}  // namespace
