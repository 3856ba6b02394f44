// The invite client transaction's ACK of a final response, the CANCEL of
// an INVITE and its state names; the machine itself runs in ict_concurrency_test.cpp.
#include "sip_ict.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "live_counters.h"
#include "sip_message.h"

namespace {

using InviteClientAckTest = LiveCountersTest;

// Gives the message a remote address, port and TLS transport that its text does not supply, so the
// ACK test can tell that they are carried over. The parse is checked with EXPECT because ASSERT
// cannot be used in a function that returns a value.
SIPMessage Parse(const std::string& text) {
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
  SIPMessage message(packet);
  in_addr address{};
  inet_pton(AF_INET, "198.51.100.9", &address);
  message.SetRemoteAddress(address, 5061, SIP_TRANSPORT_TLS);
  return message;
}

// Holds both what an ACK must drop (credentials, challenge, authentication info, body and its
// type) and what it must keep (two Route entries, Subject). Max-Forwards is 69 so that a copied
// value can be told from a fresh 70. Content-Length must match the body: 5 bytes for the first
// line and 6 for the second make 11.
const char* const kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TLS pc33.atlanta.example.com;branch=z9hG4bKnashds8\r\n"
    "Max-Forwards: 69\r\n"
    "Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@pc33.atlanta.example.com>\r\n"
    "Authorization: Digest username=\"alice\", realm=\"atlanta.example.com\", nonce=\"84a4cc6f\", "
    "uri=\"sip:bob@biloxi.example.com\", response=\"7587245234b3434cc3412213e5f113a5\"\r\n"
    "WWW-Authenticate: Digest realm=\"atlanta.example.com\", nonce=\"84a4cc6f\"\r\n"
    "Authentication-Info: nextnonce=\"47364c23432d2e131a5fb210812c\"\r\n"
    "Subject: lunch\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 11\r\n"
    "\r\n"
    "v=0\r\no=- \r\n";

// Differs from the INVITE where the source of a value matters: its Via has received= and its To
// has a tag, so the ACK shows which of the two messages each part was taken from.
const char* const kBusy =
    "SIP/2.0 486 Busy Here\r\n"
    "Via: SIP/2.0/TLS pc33.atlanta.example.com;branch=z9hG4bKnashds8;received=198.51.100.9\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The CANCEL's contents are checked through the manager; here an INVITE
// that lacks a part it must copy gives no CANCEL and the line naming it.
TEST_F(InviteClientAckTest, CancelOfAnInviteWithoutAPartItCopies) {
  const struct {
    const char* header;
    const char16_t* line;
  } cases[] = {
      {"From:", u"Cancel ICT : Request has no From header!"},
      {"To:", u"Cancel ICT : Request has no To header!"},
      {"Via:", u"Cancel ICT : Request has no Via header!"},
      {"CSeq:", u"Cancel ICT : Request has no CSeq header!"},
      {"Call-ID:", u"Cancel ICT : Request has no CallId header!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string text = kInvite;
    // The leading line break ties the match to the start of a header line, so the same letters
    // inside a value are not found.
    const size_t at = text.find(std::string("\r\n") + c.header);
    ASSERT_NE(at, std::string::npos);
    // Removes the break before the header and the header itself, but leaves the break after it.
    // The search starts at + 2 to step over the first break; from at it would find that same break
    // and erase nothing.
    text.erase(at, text.find("\r\n", at + 2) - at);
    sip_packet_t packet(true);
    // The packet must still parse without the header, so that the refusal comes from CreateCancel
    // and not from the parser.
    ASSERT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
    SIPMessage cancel;
    // The temporary message is gone after this statement while the returned text is still read
    // below, so that text must not live inside the message.
    const char16_t* missing = InviteClientTransaction::CreateCancel(SIPMessage(packet), false, cancel);
    ASSERT_NE(missing, nullptr);
    // Wrapped in a string to compare the characters; two bare char16_t pointers would be compared
    // by address.
    EXPECT_EQ(std::u16string(missing), c.line);
  }
  // The counterpart of the table: the complete INVITE gives a null result and a filled-in CANCEL,
  // so the failures above come from the missing header alone.
  SIPMessage cancel;
  EXPECT_EQ(InviteClientTransaction::CreateCancel(Parse(kInvite), true, cancel), nullptr);
  EXPECT_TRUE(cancel.IsMethod("CANCEL"));
}

TEST_F(InviteClientAckTest, AckOfFinalResponse) {
  const SIPMessage invite = Parse(kInvite);
  const SIPMessage busy = Parse(kBusy);
  const SIPMessage ack = InviteClientTransaction::CreateAck(invite, busy);

  RequestLine line;
  ASSERT_TRUE(ack.GetRequestLine(line));
  EXPECT_EQ(line.GetMethod().str(), "ACK");
  EXPECT_EQ(line.GetURI().AsString().str(), "sip:bob@biloxi.example.com");

  // The INVITE's Via (not the response's, which has received=) and Route.
  ASSERT_EQ(ack.GetViaCount(), 1);
  Via via;
  ASSERT_TRUE(ack.GetVia(0, via));
  EXPECT_EQ(via.GetBranch().str(), "z9hG4bKnashds8");
  EXPECT_EQ(ack.GetViaAt(0)->AsString().str(), invite.GetViaAt(0)->AsString().str());
  EXPECT_EQ(ack.GetRouteCount(), invite.GetRouteCount());
  EXPECT_EQ(ack.GetTopRouteURI().GetHost().str(), "p1.example.com");

  // Only the 486 has a To tag, so this value cannot have come from the INVITE.
  EXPECT_EQ(ack.GetToTag().str(), "a6c85cf");
  EXPECT_EQ(ack.GetFromTag().str(), "1928301774");
  EXPECT_EQ(ack.GetCallId().str(), "a84b4c76e66710@pc33.atlanta.example.com");
  CSeq cseq;
  ASSERT_TRUE(ack.GetCSeq(cseq));
  // The number stays that of the INVITE while the method changes to ACK.
  EXPECT_EQ(cseq.GetNumber(), 314159u);
  EXPECT_EQ(cseq.GetMethod().str(), "ACK");

  MaxForwards maxForwards;
  ASSERT_TRUE(ack.GetMaxForwards(maxForwards));
  // A fresh 70, not the INVITE's 69 nor one less than it.
  EXPECT_EQ(maxForwards.GetNumber(), 70);

  EXPECT_FALSE(ack.HasAuthorization());
  EXPECT_FALSE(ack.HasWWWAuthenticate());
  EXPECT_FALSE(ack.HasAuthenticationInfo());
  EXPECT_FALSE(ack.HasBody());
  EXPECT_FALSE(ack.HasContentType());
  SIPHeader length;
  ASSERT_TRUE(ack.GetContentLength(length));
  // The header stays but is rewritten: the INVITE's 11 would announce a body that the ACK does not
  // have.
  EXPECT_EQ(length.GetValue().str(), "0");

  // Other headers, the addresses and the transport stay the INVITE's.
  SIPHeader subject;
  EXPECT_TRUE(ack.GetSubject(subject));
  EXPECT_EQ(ack.GetTransportType(), SIP_TRANSPORT_TLS);
  EXPECT_EQ(ack.GetRemotePort(), 5061);
  EXPECT_TRUE(ack.IsValid(FALSE));

  // The INVITE itself is untouched: it is repeated as it was.
  EXPECT_TRUE(invite.HasAuthorization());
  EXPECT_EQ(invite.GetBody().str(), "v=0\r\no=- \r\n");
}

// Ties each number to its name, so renumbering the states shows up here. 6 and -1 lie just outside
// the range on either side and must give the fallback name.
TEST_F(InviteClientAckTest, StateNames) {
  const struct {
    int32_t state;
    const char* name;
  } rows[] = {{0, "Idle"},      {1, "Calling"},    {2, "Proceeding"}, {3, "Completed"},
              {4, "Connected"}, {5, "Terminated"}, {6, "Unknown"},    {-1, "Unknown"}};
  for (const auto& row : rows) EXPECT_STREQ(InviteClientTransaction::GetStateName(row.state), row.name);
}

}  // namespace
