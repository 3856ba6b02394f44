/*
 * Pins SIPMessage as a container: who owns what when messages are copied, moved and destroyed, how
 * each kind of header is read and changed, and what comes back when nothing is there. Tests start
 * from kInvite through Parsed or fill an empty message with setters. Comparing AsString before and
 * after is the usual proof that a message did not change, and two bare line ends are the text of
 * an empty one. The difference to watch is between getters that hand out a line sharing its
 * entries with the message and calls that make a deep copy; several tests change one side just to
 * see whether the other follows.
 */
#include "sip_message.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hal_memory.h"
#include "live_counters.h"

namespace {

using MessageTest = LiveCountersTest;

// Text that inet_pton cannot read is not reported, so callers pass only valid dotted quads.
in_addr Address(const char* dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address;
}

// Lets gtest compare and print a PString by its characters.
std::string Text(const PString& text) { return text.str(); }

// The packet ends with this function, so the message handed back must be readable without it. The
// text is printed on failure because the caller's name alone would not show which input was
// refused.
SIPMessage Parsed(const std::string& text) {
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size()))) << text;
  return SIPMessage(packet);
}

// An INVITE as a phone behind a proxy sends it: two Vias, two Route lines,
// two Contact lines, credentials, an extension header and a body.
const char* const kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp1, SIP/2.0/UDP 10.0.0.7:5080;branch=z9hG4bKa1\r\n"
    "Max-Forwards: 69\r\n"
    "Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>\r\n"
    "Route: <sip:p3.example.com;lr>\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "To: <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@10.0.0.7:5080>;expires=60\r\n"
    "Contact: <sip:alice@192.0.2.4>\r\n"
    "Allow: INVITE, ACK, BYE\r\n"
    "Supported: timer, 100rel\r\n"
    "Proxy-Authorization: Digest username=\"alice\", realm=\"atlanta.example.com\", nonce=\"abc\"\r\n"
    "X-Custom: one\r\n"
    "x-custom: two\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "v=0\n";

TEST_F(MessageTest, CountsEveryMessageAlive) {
  // The counter covers the whole process, so the test compares against its value at the start and
  // not against zero.
  const int64_t before = RC_GetObjectCount(RC_OBJ_MESSAGE);
  {
    SIPMessage a;
    EXPECT_EQ(RC_GetObjectCount(RC_OBJ_MESSAGE), before + 1);
    SIPMessage b(a);
    // A moved-from message is still an object: b goes on counting until the end of the block,
    // although c has its contents.
    SIPMessage c(std::move(b));
    // Clone returns a new object that the caller owns. It is deleted here through a PObject
    // pointer, which the count after the block also covers.
    std::unique_ptr<PObject> d(a.Clone());
    sip_packet_t packet(true);
    const std::string text = kInvite;
    ASSERT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
    SIPMessage e(packet);
    // The five are a, b, c, d and e; the packet that e was built from does not count as a message.
    EXPECT_EQ(RC_GetObjectCount(RC_OBJ_MESSAGE), before + 5);
    // Asked through the base pointer, so the answer shows that Clone made a full SIPMessage and
    // not just a PObject.
    EXPECT_STREQ(d->GetClass(), "SIPMessage");
    EXPECT_TRUE(d->IsDescendant("PObject"));
  }
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_MESSAGE), before);
}

TEST_F(MessageTest, DefaultMessageIsEmpty) {
  SIPMessage m;
  EXPECT_EQ(m.GetStartLineRef().GetKind(), StartLine::NoLine);
  EXPECT_EQ(m.GetViaCount(), 0);
  EXPECT_FALSE(m.HasCallId());
  EXPECT_FALSE(m.HasBody());
  EXPECT_EQ(m.GetExtensionHeaderCount(), 0);
  EXPECT_EQ(m.GetRemoteAddress().s_addr, 0u);
  EXPECT_EQ(m.GetTransportType(), SIP_TRANSPORT_UDP);
  // With nothing set, printing still yields two line ends, and no header is made up, not even
  // Content-Length.
  EXPECT_EQ(Text(m.AsString()), "\r\n\r\n");
}

// A copy must share nothing: every change made through the copy, including
// through the parts that share within one message (credential parameters,
// comma-list entries handed out), leaves the source as it was, and the copy
// outlives its source.
TEST_F(MessageTest, DeepCopySharesNothing) {
  // Held by pointer so that the source can be destroyed in the middle of the test while the copy
  // lives on.
  auto source = std::make_unique<SIPMessage>(Parsed(kInvite));
  source->SetRemoteAddress(Address("10.0.0.7"), 5080, SIP_TRANSPORT_TCP);
  source->SetManagerName("calls");
  const std::string before = Text(source->AsString());

  SIPMessage copy(*source);
  EXPECT_EQ(Text(copy.AsString()), before);
  EXPECT_EQ(copy.GetRemotePort(), 5080);
  EXPECT_EQ(copy.GetTransportType(), SIP_TRANSPORT_TCP);
  EXPECT_EQ(Text(copy.GetManagerName()), "calls");

  // Each change below goes through a different kind of storage: comma lists, credentials, routes,
  // Vias, the To header, extension headers and the body. Any one of them still shared would show
  // up in the source's text.
  copy.AddContactEntry("<sip:third@h>", 0);
  copy.AddAllowEntry("CANCEL", 0);
  copy.GetSupportedLine(0)->AddEntry("path");
  ProxyAuthorization credentials;
  ASSERT_TRUE(copy.GetProxyAuthorization(credentials));
  // The parameter is added to the object handed out, not to the message, and reaches the copy
  // because both share the parameter list. The value brings its own quotes.
  credentials.AddParameter("opaque", "\"x\"");
  Contact line;
  ASSERT_TRUE(copy.GetContactLine(line, 1));
  line.AddEntry("<sip:fourth@h>");
  copy.PopTopRoute();
  copy.GetRoute(0).AddEntry("<sip:p9.example.com;lr>");
  Via top;
  ASSERT_TRUE(copy.GetVia(0, top));
  top.SetBranch("z9hG4bKchanged");
  copy.SetVia(0, top);
  copy.SetTopViaParameter("received", "192.0.2.9");
  copy.SetToTag("8321234356");
  SIPHeader extension("X-Custom", "changed");
  copy.SetExtensionHeader(extension, 0);
  copy.SetBody("v=1\n");

  // One comparison of the whole text covers every change made above.
  EXPECT_EQ(Text(source->AsString()), before);

  const std::string changed = Text(copy.AsString());
  // The copy's text was taken while the source still existed; printing it again afterwards shows
  // that no part of the copy lived in the source.
  source.reset();
  EXPECT_EQ(Text(copy.AsString()), changed);
  // These two edits were made only through objects handed out. Without proof that they reached the
  // copy, the unchanged source would say nothing about sharing.
  EXPECT_NE(changed.find("<sip:fourth@h>"), std::string::npos);
  EXPECT_NE(changed.find("opaque=\"x\""), std::string::npos);
}

// A received message and its copies are carved from arena blocks: what a
// caller keeps of them (a line sharing its entries, a header taken over)
// stays readable after the messages are gone, on another thread too, and
// the blocks go back with the last of it (the fixture checks).
TEST_F(MessageTest, PiecesKeptOutliveTheMessagesTheyCameFrom) {
  auto received = std::make_unique<SIPMessage>(Parsed(kInvite));
  auto copy = std::make_unique<SIPMessage>(*received);
  // Copying the line gives a second header object on the same entries, so allow keeps them in use
  // after the message has gone.
  SIPHeaderC allow(*received->GetAllowLine(0));
  Contact contact;
  ASSERT_TRUE(copy->GetContactLine(contact, 0));
  // Takes over the contents of the copy, so the message destroyed through copy.reset below is an
  // emptied one, while contact still shares an entry list with moved.
  SIPMessage moved(std::move(*copy));
  received.reset();
  copy.reset();
  EXPECT_EQ(allow.GetEntryCount(), 3);
  // The Allow line reads INVITE, ACK, BYE, so index 2 is the last of its three entries.
  EXPECT_EQ(Text(allow.GetEntry(2)), "BYE");
  // Capturing by reference is sound only because join comes before contact and moved go out of
  // scope.
  std::thread other([&contact, &moved] {
    EXPECT_EQ(Text(contact.GetEntry(0)), "<sip:alice@10.0.0.7:5080>;expires=60");
    EXPECT_EQ(Text(moved.GetCallId()), "a84b4c76e66710@pc33.atlanta.example.com");
    // Takes over the message and destroys it at the end of the lambda, so its storage is released
    // on a thread other than the one that created it.
    SIPMessage gone(std::move(moved));
  });
  other.join();
  // All messages that held this line are gone or emptied by now; contact alone keeps the entry
  // readable.
  EXPECT_EQ(Text(contact.GetEntry(0)), "<sip:alice@10.0.0.7:5080>;expires=60");
}

TEST_F(MessageTest, AssignmentCopiesAndSelfAssignmentKeeps) {
  SIPMessage m = Parsed(kInvite);
  const std::string before = Text(m.AsString());
  SIPMessage& alias = m;
  // Source and target are one object here, so an assignment that cleared its target before copying
  // would lose everything.
  m = alias;
  EXPECT_EQ(Text(m.AsString()), before);

  SIPMessage other;
  // Gives the target content that the source lacks or has differently, to show that assignment
  // replaces and does not merge: X-Old must be gone and only the two custom headers remain.
  other.SetBody("old body");
  other.AddExtensionHeader("X-Old", "1");
  other = m;
  EXPECT_EQ(Text(other.AsString()), before);
  ASSERT_EQ(other.GetExtensionHeaderCount(), 2);
  SIPHeader h;
  ASSERT_TRUE(other.GetExtensionHeader(h, 1));
  // Header names that differ only in case are kept as separate entries, in the order received and
  // with their own spelling.
  EXPECT_EQ(Text(h.GetName()), "x-custom");
  EXPECT_EQ(Text(h.GetValue()), "two");
}

TEST_F(MessageTest, MovesHandTheObjectsOver) {
  SIPMessage m = Parsed(kInvite);
  const std::string before = Text(m.AsString());
  SIPMessage moved(std::move(m));
  EXPECT_EQ(Text(moved.AsString()), before);
  EXPECT_EQ(Text(m.AsString()), "\r\n\r\n");  // NOLINT(bugprone-use-after-move): left empty and usable
  // A moved-from message can be filled again like a new one; it is not merely fit to be destroyed.
  m.SetCallId("again");
  EXPECT_EQ(Text(m.GetCallId()), "again");

  SIPMessage target;
  target.SetBody("x");
  // The target already has a body, which must be released and replaced by the one moved in.
  target = std::move(moved);
  EXPECT_EQ(Text(target.AsString()), before);
}

TEST_F(MessageTest, ManagerNameIgnoresEmptyText) {
  SIPMessage m;
  m.SetManagerName("registrar");
  // Empty text is ignored, so a name once set cannot be cleared this way.
  m.SetManagerName("");
  EXPECT_EQ(Text(m.GetManagerName()), "registrar");
}

TEST_F(MessageTest, StartLineReaders) {
  SIPMessage request = Parsed(kInvite);
  SIPMessage response;
  response.SetStatusLine(StatusLine(180));
  SIPMessage empty;

  EXPECT_EQ(Text(request.GetMethod()), "INVITE");
  // Method names are matched without regard to case, while GetMethod returns them as they came.
  EXPECT_TRUE(request.IsMethod("invite"));
  EXPECT_TRUE(request.IsInvite());
  EXPECT_FALSE(request.IsRegister());
  EXPECT_TRUE(request.IsRequest());
  // 0 stands for "no status line", for a request as for an empty message, so it cannot be taken
  // for a real code.
  EXPECT_EQ(request.GetStatusCode(), 0);
  StatusLine status;
  EXPECT_FALSE(request.GetStatusLine(status));
  SIPURI uri;
  ASSERT_TRUE(request.GetRequestURI(uri));
  EXPECT_EQ(Text(uri.GetHost()), "biloxi.example.com");
  EXPECT_EQ(Text(request.GetStartLineText()), "INVITE sip:bob@biloxi.example.com SIP/2.0");

  // A response and an empty message must give the same answers to every question about requests:
  // empty text, or FALSE with nothing handed out.
  for (const SIPMessage* m : {&response, &empty}) {
    EXPECT_EQ(Text(m->GetMethod()), "");
    EXPECT_FALSE(m->IsMethod("INVITE"));
    EXPECT_FALSE(m->IsInvite());
    EXPECT_FALSE(m->IsRequest());
    RequestLine line;
    EXPECT_FALSE(m->GetRequestLine(line));
    SIPURI none;
    EXPECT_FALSE(m->GetRequestURI(none));
  }
  // A URI can only be set where there is a request line. The refusal must leave the status line
  // whole, which the next checks confirm.
  EXPECT_FALSE(response.SetRequestURI(SIPURI("sip:x@y")));
  EXPECT_EQ(response.GetStatusCode(), SIPMessage::Code180_Ringing);
  EXPECT_TRUE(response.GetStatusLine(status));
  // StatusLine was built from the code alone and supplied the standard phrase itself.
  EXPECT_EQ(Text(status.GetReason()), "Ringing");
  EXPECT_EQ(empty.GetStatusCode(), 0);

  ASSERT_TRUE(request.SetRequestURI(SIPURI("sip:carol@chicago.example.com")));
  // Only the URI is exchanged; the method and the version around it stay.
  EXPECT_EQ(Text(request.GetStartLineText()), "INVITE sip:carol@chicago.example.com SIP/2.0");
}

TEST_F(MessageTest, MethodTable) {
  // Must follow the order of the Methods enum, because the loop uses the enum value as the index.
  // A method added to the enum needs its name here at the same place, or names[m] reads the wrong
  // entry or runs past the end.
  const char* const names[] = {"ACK",    "BYE",   "CANCEL",  "INFO",     "INVITE",    "MESSAGE", "NOTIFY",
                               "OPTIONS", "PRACK", "PUBLISH", "REFER", "REGISTER", "SUBSCRIBE", "UPDATE"};
  for (int m = 0; m < SIPMessage::NumMethods; ++m)
    EXPECT_EQ(Text(SIPMessage::GetMethodName(static_cast<SIPMessage::Methods>(m))), names[m]);
  EXPECT_EQ(Text(SIPMessage::GetMethodName(static_cast<SIPMessage::Methods>(-1))), "");
  // 14 is the first value past the 14 names, so together with -1 this tests both ends of the
  // table. Values outside give empty text.
  EXPECT_EQ(Text(SIPMessage::GetMethodName(static_cast<SIPMessage::Methods>(14))), "");
  EXPECT_EQ(Text(SIPMessage::GetMethodName(static_cast<SIPMessage::Methods>(1000000))), "");

  SIPMessage m = Parsed(kInvite);
  EXPECT_TRUE(m.IsAllowed(SIPMessage::Method_BYE));
  EXPECT_FALSE(m.IsAllowed(SIPMessage::Method_UPDATE));
  // A value that names no method is not allowed by any list, rather than matching by accident on
  // an empty name.
  EXPECT_FALSE(m.IsAllowed(static_cast<SIPMessage::Methods>(99)));
  // A message without an Allow header allows nothing; the missing header is not read as "no
  // limits".
  EXPECT_FALSE(SIPMessage().IsAllowed(SIPMessage::Method_INVITE));
}

TEST_F(MessageTest, DialogTags) {
  SIPMessage m;
  // Reading a tag or URI from a header that is not there gives empty text, so callers need no
  // HasFrom check first.
  EXPECT_EQ(Text(m.GetFromTag()), "");
  EXPECT_EQ(Text(m.GetFromURI().AsString()), "");

  // Without angle brackets the tag belongs to the URI.
  m.SetFrom(From(PString("sip:alice@atlanta.example.com;tag=abc")));
  EXPECT_EQ(Text(m.GetFromTag()), "abc");

  // The existing parameter is written TAG to show that it is found regardless of case. SetToTag
  // then replaces it in place: two parameters stay, the first now being tag=abc and foo still
  // behind it.
  m.SetTo(To(PString("<sip:bob@biloxi.example.com>;TAG=x;foo=bar")));
  m.SetToTag("abc");
  To to;
  ASSERT_TRUE(m.GetTo(to));
  ASSERT_EQ(to.GetParameters().GetSize(), 2);
  EXPECT_EQ(Text(to.GetParameters()[0].GetName()), "tag");
  EXPECT_EQ(Text(to.GetParameters()[0].GetValue()), "abc");
  EXPECT_EQ(Text(m.GetToTag()), "abc");
  EXPECT_EQ(Text(m.GetToURI().GetHost()), "biloxi.example.com");

  SIPMessage bare;
  // Without a To header the call creates one that holds only the tag, with an empty URI.
  bare.SetToTag("t1");
  ASSERT_TRUE(bare.HasTo());
  EXPECT_EQ(Text(bare.GetToTag()), "t1");
  EXPECT_EQ(Text(bare.GetToURI().GetHost()), "");
}

TEST_F(MessageTest, CSeqOperations) {
  SIPMessage m;
  EXPECT_EQ(Text(m.GetCSeqMethod()), "");
  EXPECT_EQ(m.GetCSeqNumber(), 0u);
  // Without a CSeq the count starts from 0, so the first increment creates the header with number
  // 1.
  EXPECT_EQ(m.IncrementCSeq(), 1u);
  EXPECT_TRUE(m.HasCSeq());

  // The method is given in lower case and read back as INVITE. Incrementing afterwards takes the
  // number from 41 to 42 and leaves the method alone.
  m.SetCSeq(CSeq(PString("41 invite")));
  EXPECT_EQ(Text(m.GetCSeqMethod()), "INVITE");
  EXPECT_EQ(m.IncrementCSeq(), 42u);
  CSeq cseq;
  ASSERT_TRUE(m.GetCSeq(cseq));
  EXPECT_EQ(cseq.GetNumber(), 42u);
  EXPECT_EQ(Text(cseq.GetMethod()), "INVITE");
}

// Covers headers that a message holds at most once: each setter fills one slot and the getter
// copies it out, returning FALSE when the slot is empty.
TEST_F(MessageTest, SingleHeaderFamilies) {
  SIPMessage m;
  m.SetExpires(Expires(3600));
  m.SetMaxForwards(70);
  m.SetSessionExpires(SessionExpires(PString("1800;refresher=uac")));
  m.SetMinSE(MinSE(90));
  m.SetAuthorization(Authorization(PString("Digest username=\"a\", response=\"r\"")));
  m.SetEvent(SIP_Event(PString("presence;id=7")));
  m.SetReplaces(Replaces(PString("abc@h;to-tag=1;from-tag=2")));
  m.SetSubscriptionState(SIPHeader("Subscription-State", "active;expires=60"));
  m.SetContentType("application/pidf+xml");
  m.SetSIPETag("e1");
  m.SetSIPIfMatch("e0");

  Expires expires;
  ASSERT_TRUE(m.GetExpires(expires));
  EXPECT_EQ(expires.GetNumber(), 3600);
  MaxForwards hops;
  ASSERT_TRUE(m.GetMaxForwards(hops));
  EXPECT_EQ(hops.GetNumber(), 70);
  SessionExpires session;
  ASSERT_TRUE(m.GetSessionExpires(session));
  EXPECT_EQ(Text(session.GetParameter("refresher")), "uac");
  EXPECT_EQ(session.GetLowerLimit(), 90);
  Authorization auth;
  ASSERT_TRUE(m.GetAuthorization(auth));
  EXPECT_EQ(Text(auth.GetScheme()), "Digest");
  SIP_Event event;
  ASSERT_TRUE(m.GetEvent(event));
  EXPECT_EQ(Text(event.GetId()), "7");
  Replaces replaces;
  ASSERT_TRUE(m.GetReplaces(replaces));
  EXPECT_EQ(Text(replaces.GetToTag()), "1");
  EXPECT_EQ(Text(m.GetContentType()), "application/pidf+xml");
  EXPECT_EQ(Text(m.GetSIPETag()), "e1");
  EXPECT_EQ(Text(m.GetSIPIfMatch()), "e0");

  m.RemoveAuthorization();
  EXPECT_FALSE(m.HasAuthorization());
  // The out argument still holds the credentials read earlier, so a caller that ignores the result
  // would go on using old data.
  EXPECT_FALSE(m.GetAuthorization(auth));
  EXPECT_EQ(Text(auth.GetScheme()), "Digest");  // out untouched

  // Clear releases every slot, Min-SE and Session-Expires included.
  m.Clear();
  EXPECT_FALSE(m.HasMinSE());
  EXPECT_FALSE(m.HasSessionExpires());
  EXPECT_FALSE(m.HasExpires());
  // Covers the slots that are not asked about one by one, such as Event, Replaces and the entity
  // tags: any left over would be printed.
  EXPECT_EQ(Text(m.AsString()), "\r\n\r\n");
}

TEST_F(MessageTest, CommaListsAndIdentities) {
  SIPMessage m;
  // Adding an entry needs an existing line at that index; the call does not create one, as the
  // count of 0 after it shows.
  EXPECT_FALSE(m.AddAcceptEntry("application/sdp", 0));
  EXPECT_EQ(m.GetAcceptLineCount(), 0);
  EXPECT_EQ(m.GetAcceptLine(0), nullptr);
  EXPECT_FALSE(m.AddAcceptLanguageEntry("en", 0));

  m.AppendAllow(Allow(PString("INVITE, ACK")));
  EXPECT_TRUE(m.AddAllowEntry("BYE", 0));
  EXPECT_FALSE(m.AddAllowEntry("BYE", 1));
  PString entry;
  // The entry is both written to the argument and returned. BYE was added third, so it is at index
  // 2; a wrong entry, a wrong line or a missing header each give empty text.
  EXPECT_EQ(Text(m.GetAllowEntry(entry, 0, 2)), "BYE");
  EXPECT_EQ(Text(m.GetAllowEntry(entry, 0, 3)), "");
  EXPECT_EQ(Text(m.GetAllowEntry(entry, 5, 0)), "");
  EXPECT_EQ(Text(m.GetSupportedEntry(entry, 0, 0)), "");
  EXPECT_TRUE(m.RemoveAllowList());
  EXPECT_EQ(m.GetAllowLineCount(), 0);

  m.AppendPAssertedIdentity(PAssertedIdentity(PString("\"Alice\" <sip:alice@a.example.com>")));
  EXPECT_EQ(m.GetPAssertedIdentityLineCount(), 1);
  PAssertedIdentity identity = m.GetPAssertedIdentity(0);
  EXPECT_EQ(Text(identity.GetName()), "P-Asserted-Identity");
  identity.AddEntry("<tel:+15551234>");
  EXPECT_EQ(m.GetPAssertedIdentityList()[0]->GetEntryCount(), 1);  // a deep copy
  // An index past the end yields a header without entries, so the result can be used without a
  // check.
  EXPECT_EQ(m.GetPAssertedIdentity(4).GetEntryCount(), 0);
  m.RemovePAssertedIdentityList();
  EXPECT_EQ(m.GetPAssertedIdentityLineCount(), 0);
  // Looks at the printed text too, so a header that is no longer counted but still written out
  // would be noticed.
  EXPECT_EQ(Text(m.AsString()).find("P-Asserted"), std::string::npos);

  SIPMessage target;
  // With nothing to copy the result is FALSE, which tells the caller that the target got no
  // identity.
  EXPECT_FALSE(m.CopyPAssertedIdentityTo(target));
  m.AppendPPreferredIdentity(PPreferredIdentity(PString("<sip:bob@b.example.com>")));
  EXPECT_TRUE(m.CopyPPreferredIdentityTo(target));
  EXPECT_EQ(target.GetPPreferredIdentityLineCount(), 1);
}

TEST_F(MessageTest, Contacts) {
  SIPMessage m;
  EXPECT_EQ(Text(m.GetContactURI().AsString()), "");
  Contact out;
  EXPECT_FALSE(m.GetContactLine(out, 0));
  // This call only changes an existing contact. With none present it does nothing, so the first
  // Contact has to be appended.
  m.SetContactURI(SIPURI("sip:nobody@h"));
  EXPECT_EQ(m.GetContactLineCount(), 0);

  m.AppendContact(ContactURI(SIPURI("sip:alice@10.0.0.7:5080"), "Alice"));
  // One line with two entries stays one line, hence a count of 2 and not 3 with the contact before
  // it. Readers therefore take a line index and an entry index.
  m.AppendContactHeader(Contact(PString("<sip:a2@h>;expires=0, <sip:a3@h>")));
  EXPECT_EQ(m.GetContactLineCount(), 2);
  EXPECT_EQ(Text(m.GetContactURI().GetHost()), "10.0.0.7");
  EXPECT_EQ(Text(m.GetTopContactURI().GetUser()), "alice");
  EXPECT_FALSE(m.GetContactLine(out, 2));
  EXPECT_FALSE(m.GetContactLine(out, -1));

  // The line handed out shares its entries with the message's line.
  ASSERT_TRUE(m.GetContactLine(out, 1));
  out.AddEntry("<sip:a4@h>");
  PString entry;
  // The line already held a2 and a3 as entries 0 and 1, so the one added through out appears at
  // index 2.
  EXPECT_EQ(Text(m.GetContactEntry(entry, 1, 2)), "<sip:a4@h>");

  m.SetContactURI(SIPURI("sip:alice@203.0.113.5:6000"));
  // The whole first entry is replaced: the display name Alice is gone and the URI stands without
  // angle brackets.
  EXPECT_EQ(Text(m.GetContactEntry(entry, 0, 0)), "sip:alice@203.0.113.5:6000");

  ContactList list = m.GetContactList();
  EXPECT_EQ(list.GetSize(), 2);
  SIPMessage other;
  EXPECT_TRUE(other.SetContactList(list));
  // Changes the list after it was given to other. The count of 1 below shows that SetContactList
  // made its own copies of the lines.
  list[0]->AddEntry("<sip:extra@h>");
  EXPECT_EQ(other.GetContactLinePtr(0)->GetEntryCount(), 1);
  EXPECT_TRUE(other.RemoveContactList());
  EXPECT_EQ(other.GetContactLineCount(), 0);
}

TEST_F(MessageTest, RouteSets) {
  SIPMessage m;
  // Reading and popping on a message without any route gives empty objects, so callers can walk a
  // route set without asking first whether it is there.
  EXPECT_EQ(m.GetRouteCount(), 0);
  EXPECT_EQ(Text(m.GetTopRouteURI().AsString()), "");
  EXPECT_FALSE(m.GetRouteURI(0, 0).IsLooseRoute());
  EXPECT_EQ(Text(m.PopTopRoute().GetURI().GetHost()), "");
  EXPECT_EQ(Text(m.PopLastRoute().GetURI().GetHost()), "");
  EXPECT_EQ(Text(m.PopTopRecordRoute().GetURI().GetHost()), "");
  EXPECT_EQ(Text(m.PopTopPath().GetURI().GetHost()), "");
  EXPECT_EQ(m.GetRoute(3).GetEntryCount(), 0);
  EXPECT_EQ(m.GetRouteList().GetSize(), 0);

  // TRUE adds at the end and FALSE at the front: b, then a before it, then c last, giving a, b, c.
  m.AddRoute(Route(PString("<sip:b.example.com;lr>")), TRUE);
  m.AddRoute(Route(PString("<sip:a.example.com;lr>")), FALSE);
  m.AddRoute(Route(PString("<sip:c.example.com>")), TRUE);
  ASSERT_EQ(m.GetRouteCount(), 3);
  EXPECT_EQ(Text(m.GetTopRouteURI().GetHost()), "a.example.com");
  EXPECT_TRUE(m.GetRouteURI(0, 0).IsLooseRoute());
  // c was written without lr and is a strict router, so the flag must come from the URI itself and
  // not from its place in the set.
  EXPECT_FALSE(m.GetRouteURI(2, 0).IsLooseRoute());
  EXPECT_EQ(Text(m.GetRouteURI(7, 0).GetURI().GetHost()), "");

  EXPECT_TRUE(m.InsertRouteURI(RouteURI(SIPURI("sip:first.example.com"), TRUE), 0));
  // An index beyond the routes present is refused and nothing is added, as the pops below show:
  // first and c come off the ends, and two routes, a and b, are left.
  EXPECT_FALSE(m.InsertRouteURI(RouteURI(SIPURI("sip:nowhere.example.com"), TRUE), 9));
  EXPECT_EQ(Text(m.PopTopRoute().GetURI().GetHost()), "first.example.com");
  EXPECT_EQ(Text(m.PopLastRoute().GetURI().GetHost()), "c.example.com");
  EXPECT_EQ(m.GetRouteCount(), 2);

  // A route line handed out shares its entries: a pop through it shows.
  Route line = m.GetRoute(0);
  line.PopTopURI();
  EXPECT_EQ(m.GetRoute(0).GetEntryCount(), 0);

  SIPMessage empty;
  // Unlike the comma lists above, inserting at index 0 of a message without Record-Route creates
  // the line.
  EXPECT_TRUE(empty.InsertRecordRouteURI(SIPURI("sip:rr.example.com;lr"), 0));
  EXPECT_EQ(empty.GetRecordRouteLineCount(), 1);
  EXPECT_EQ(Text(empty.GetRecordRouteURI(0, 0).GetURI().GetHost()), "rr.example.com");

  empty.AddPath(Path(PString("<sip:p2.example.com;lr>")));
  empty.AddPath(Path(PString("<sip:p1.example.com;lr>")));
  // AddPath puts each new line in front, so p1, added last, is read first.
  EXPECT_EQ(Text(empty.GetPathURI(0, 0).GetURI().GetHost()), "p1.example.com");

  SIPMessage target;
  EXPECT_FALSE(SIPMessage().CopyRecordRouteTo(target));
  EXPECT_TRUE(empty.CopyRecordRouteTo(target));
  EXPECT_TRUE(empty.CopyPathTo(target));
  // Popping from the source after the copy must not reach the target, whose Record-Route count
  // stays 1.
  empty.PopTopRecordRoute();
  EXPECT_EQ(target.GetRecordRouteLineCount(), 1);
  EXPECT_EQ(target.GetPathLineCount(), 2);
  EXPECT_TRUE(target.RemoveRecordRouteList());
  EXPECT_EQ(target.GetRecordRouteLineCount(), 0);
}

TEST_F(MessageTest, ViaList) {
  SIPMessage m;
  Via out;
  // Without a Via each of these reports failure or hands back an empty object; none of them
  // creates an entry.
  EXPECT_FALSE(m.GetVia(0, out));
  EXPECT_FALSE(m.SetVia(0, out));
  EXPECT_FALSE(m.SetTopViaParameter("rport", "1"));
  EXPECT_EQ(Text(m.PopTopVia().GetHost()), "");
  EXPECT_EQ(m.GetViaAt(0), nullptr);

  // Each Via goes on top of the earlier ones, so the list ends as new, a, b: the reverse of the
  // order in which they were added.
  m.PrependVia(Via(PString("SIP/2.0/UDP b.example.com;branch=z9hG4bKb")));
  m.PrependVia(Via(PString("SIP/2.0/UDP a.example.com;branch=z9hG4bKa")));
  m.PrependVia(Via(PString("SIP/2.0/TCP new.example.com;branch=z9hG4bKn")));
  ASSERT_EQ(m.GetViaCount(), 3);
  const char* const hosts[] = {"new.example.com", "a.example.com", "b.example.com"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m.GetVia(i, out));
    EXPECT_EQ(Text(out.GetHost()), hosts[i]);
  }
  EXPECT_FALSE(m.GetVia(3, out));
  EXPECT_FALSE(m.GetVia(-1, out));
  // Setting outside the list is refused at both ends. Index 3, just past the last entry, does not
  // append.
  EXPECT_FALSE(m.SetVia(-1, out));
  EXPECT_FALSE(m.SetVia(3, out));
  EXPECT_EQ(m.GetViaAt(-1), nullptr);
  // The bottom Via is the one that was added first, in a real request the one of its originator.
  ASSERT_TRUE(m.GetVia(m.GetViaCount() - 1, out));
  EXPECT_EQ(Text(out.GetHost()), "b.example.com");

  EXPECT_TRUE(m.SetTopViaParameter("received", "192.0.2.1"));
  // Adding a parameter to the top Via must leave its branch as it was, since responses are matched
  // by it.
  EXPECT_EQ(Text(m.GetViaAt(0)->GetBranch()), "z9hG4bKn");

  // The message keeps its own copy of a list given to it.
  PArray<Via> list = m.GetViaList();
  SIPMessage other;
  other.SetViaList(list);
  list[0].SetSentBy("changed.example.com");
  EXPECT_EQ(Text(other.GetViaAt(0)->GetHost()), "new.example.com");
  // Replaces the list that other already has: the count is 3 and not 6.
  other.SetViaList(m.GetViaList());
  EXPECT_EQ(other.GetViaCount(), 3);

  EXPECT_EQ(Text(m.PopTopVia().GetHost()), "new.example.com");
  EXPECT_EQ(m.GetViaCount(), 2);
  // The three Vias in the target are replaced by the two left in the source after the pop; nothing
  // is merged.
  EXPECT_TRUE(m.CopyViaListTo(other));
  EXPECT_EQ(other.GetViaCount(), 2);
  m.RemoveViaList();
  // With no Via to copy, the target keeps its own list instead of being emptied.
  EXPECT_FALSE(m.CopyViaListTo(other));
  EXPECT_EQ(other.GetViaCount(), 2);
}

TEST_F(MessageTest, ExtensionHeaders) {
  SIPMessage m;
  // The return value is the index at which the header was stored, 0 for the first one.
  EXPECT_EQ(m.AppendExtensionHeader(SIPHeader("X-A", "1")), 0);
  m.AddExtensionHeader("x-a", "2");
  m.AddExtensionHeader("X-B", "3");
  EXPECT_EQ(m.GetExtensionHeaderCount(), 3);

  SIPHeader h;
  // The last argument picks among headers of the same name, counted from 0 and ignoring case: 1
  // skips X-A and finds x-a with value 2, and 2 finds nothing.
  ASSERT_TRUE(m.FindExtensionHeader("x-a", h, 1));
  EXPECT_EQ(Text(h.GetName()), "x-a");
  EXPECT_EQ(Text(h.GetValue()), "2");
  EXPECT_FALSE(m.FindExtensionHeader("x-a", h, 2));
  EXPECT_FALSE(m.FindExtensionHeader(nullptr, h, 0));
  EXPECT_FALSE(m.GetExtensionHeader(h, 3));
  EXPECT_FALSE(m.GetExtensionHeader(h, -1));
  // Index 3 equals the count. Setting replaces only what is there and does not append.
  EXPECT_FALSE(m.SetExtensionHeader(SIPHeader("X-C", "9"), 3));

  EXPECT_TRUE(m.ReplaceExtensionHeader("X-B", SIPHeader("X-B", "33")));
  // Replacing a name that is not present fails and adds nothing, so the count stays as it was.
  EXPECT_FALSE(m.ReplaceExtensionHeader("X-Z", SIPHeader("X-Z", "0")));

  // Removes the header and hands it over. Those behind it move up, so x-a is now at index 0 and
  // X-B at 1, and indexes kept from before are no longer valid.
  ASSERT_TRUE(m.TakeExtensionHeader("X-A", h, 0));
  EXPECT_EQ(Text(h.GetValue()), "1");
  ASSERT_EQ(m.GetExtensionHeaderCount(), 2);
  ASSERT_TRUE(m.GetExtensionHeader(h, 0));
  EXPECT_EQ(Text(h.GetValue()), "2");
  ASSERT_TRUE(m.GetExtensionHeader(h, 1));
  EXPECT_EQ(Text(h.AsString()), "X-B: 33");

  // A typed header is stored as a plain copy of its current name and value,
  // not as its class with a value text that lags its parts.
  To to(PString("<sip:bob@example.com>"));
  // The tag is added after the header was built from text, so only its current value includes it;
  // the text it was built from does not.
  to.SetParameter("tag", "t1", TRUE);
  const PINDEX typed = m.AppendExtensionHeader(to);
  ASSERT_TRUE(m.GetExtensionHeader(h, typed));
  EXPECT_EQ(Text(h.GetName()), "To");
  EXPECT_EQ(Text(h.GetValue()), Text(to.GetValue()));
  EXPECT_NE(Text(h.GetValue()).find("tag=t1"), std::string::npos);
  // Cloning must carry the stored value with the tag over as well, not rebuild it from older text.
  std::unique_ptr<SIPMessage> copy(static_cast<SIPMessage*>(m.Clone()));
  ASSERT_TRUE(copy->GetExtensionHeader(h, typed));
  EXPECT_NE(Text(h.GetValue()).find("tag=t1"), std::string::npos);
  // Removes the typed header again, which leaves x-a and X-B for the count below: 2 + 40 = 42.
  ASSERT_TRUE(m.TakeExtensionHeader("To", h, 0));

  // Blocks of 32: the array grows past its first block.
  for (int i = 0; i < 40; ++i) m.AddExtensionHeader("X-Many", "v");
  EXPECT_EQ(m.GetExtensionHeaderCount(), 42);
  m.ClearExtensionHeaders();
  EXPECT_EQ(m.GetExtensionHeaderCount(), 0);
}

TEST_F(MessageTest, BodyReaders) {
  SIPMessage m;
  PString body("unchanged");
  // Without a body the argument is left as it was, so only the result tells whether it was filled.
  // GetBody gives empty text in that case.
  EXPECT_FALSE(m.GetBodyIfPresent(body));
  EXPECT_EQ(Text(body), "unchanged");
  EXPECT_EQ(Text(m.GetBody()), "");
  m.SetBody("hello");
  EXPECT_TRUE(m.GetBodyIfPresent(body));
  EXPECT_EQ(Text(body), "hello");
}

}  // namespace
