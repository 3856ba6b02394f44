// The dialog base: route sets, CSeq, ids and tags, the Via template, the
// response address, the Contact it builds, and its two-step end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal_timer.h"
#include "live_counters.h"
#include "session_fixture.h"

namespace {

using namespace session_test;

// Answers the INVITE of OurInvite with the same Call-ID, branch and From tag, and adds the peer's
// tag. Each element of record_routes becomes one header line, which may itself hold several URIs
// separated by commas. An empty contact leaves the header out.
std::string Ok200(const std::string& call_id, const std::vector<std::string>& record_routes,
                  const std::string& contact = "<sip:bob@10.0.0.7:5070>") {
  std::string text =
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-" + call_id + "\r\n"
      "From: <sip:alice@10.0.0.1>;tag=our-tag\r\n"
      "To: <sip:bob@10.0.0.7>;tag=their-tag\r\n"
      "Call-ID: " + call_id + "\r\n"
      "CSeq: 1 INVITE\r\n";
  for (const auto& rr : record_routes) text += "Record-Route: " + rr + "\r\n";
  if (!contact.empty()) text += "Contact: " + contact + "\r\n";
  return text + "Content-Length: 0\r\n\r\n";
}

// The To header has no tag, because the peer's tag becomes known only with its answer.
std::string OurInvite(const std::string& call_id) {
  return "INVITE sip:bob@10.0.0.7 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-" + call_id + "\r\n"
         "From: <sip:alice@10.0.0.1>;tag=our-tag\r\n"
         "To: <sip:bob@10.0.0.7>\r\n"
         "Call-ID: " + call_id + "\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:alice@10.0.0.1:5060>\r\n"
         "Content-Length: 0\r\n\r\n";
}

// Route URIs of a route list, line by line and entry by entry, as host names.
std::vector<std::string> Hosts(const SIPHeaderFList& routes) {
  std::vector<std::string> out;
  for (PINDEX i = 0; i < routes.GetSize(); ++i) {
    SIPHeaderF* line = routes[i];
    // A list line may hold several URIs, so "A, B" on one line and A and B on two lines give the
    // same result. This lets the tests compare order without regard to how the headers were split.
    for (PINDEX j = 0; line != nullptr && j < line->GetEntryCount(); ++j) {
      RouteURI uri;
      line->GetURI(uri, j);
      // A URI without lr gets the suffix "(strict)", so a lost or added parameter shows up as a
      // different host name.
      out.push_back(Text(uri.GetURI().GetHost()) + (uri.IsLooseRoute() ? "" : "(strict)"));
    }
  }
  return out;
}

// Most tests here make plain sessions as locals that point to manager_. They end with the test
// body, before TearDown resets the manager.
class SessionTest : public LiveCountersTest {
 protected:
  void SetUp() override { hal::test_clock::enable(); }
  void TearDown() override {
    manager_.reset();
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }
  std::unique_ptr<test_manager_t> manager_ = std::make_unique<test_manager_t>();
};

// Each row is run through both roles. The client sees the Record-Route list from the far end and
// has to reverse it; the server is already nearest to the first entry and keeps the order.
TEST_F(SessionTest, RouteSetsReverseUriByUriOnTheClientAndKeepOrderOnTheServer) {
  struct row_t {
    const char* name;
    std::vector<std::string> record_route;
    std::vector<std::string> client;
    std::vector<std::string> server;
  };
  // In the row "A, B then C" the client must get C, B, A. Reversing only the header lines would
  // give C, A, B, which is why the reversal has to go URI by URI.
  const std::vector<row_t> rows = {
      {"no record-route", {}, {}, {}},
      {"lines A then B", {"<sip:a.example;lr>", "<sip:b.example;lr>"}, {"b.example", "a.example"},
       {"a.example", "b.example"}},
      {"one line A, B", {"<sip:a.example;lr>, <sip:b.example;lr>"}, {"b.example", "a.example"},
       {"a.example", "b.example"}},
      {"A, B then C", {"<sip:a.example;lr>, <sip:b.example;lr>", "<sip:c.example;lr>"},
       {"c.example", "b.example", "a.example"}, {"a.example", "b.example", "c.example"}},
      {"strict next hop", {"<sip:a.example;lr>", "<sip:b.example>"}, {"b.example(strict)", "a.example"},
       {"a.example", "b.example(strict)"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string call_id = "route-" + std::to_string(n++);

    sip_profile_t profile;
    SIPSession client(manager_.get(), profile, call_id.c_str());
    ASSERT_TRUE(client.InitializeDialogAsUAC(Parse(OurInvite(call_id)), Parse(Ok200(call_id, row.record_route))));
    EXPECT_EQ(Hosts(client.GetRouteSet()), row.client);
    SIPMessage bye;
    ASSERT_TRUE(client.CreateRequestWithinDialog(SIPMessage::Method_BYE, bye));
    // For the strict row too, the new request still has the full route list and, below, the
    // Contact as its URI. The exchange for a strict next hop is no part of
    // CreateRequestWithinDialog; a sent message shows it.
    EXPECT_EQ(Hosts(bye.GetRouteList()), row.client);
    SIPURI target;
    ASSERT_TRUE(bye.GetRequestURI(target));
    EXPECT_EQ(Text(target.AsString()), "sip:bob@10.0.0.7:5070");
    EXPECT_EQ(Text(bye.GetToTag()), "their-tag");
    EXPECT_EQ(Text(bye.GetFromTag()), "our-tag");

    std::string extra;
    for (const auto& rr : row.record_route) extra += "Record-Route: " + rr + "\r\n";
    const SIPMessage invite = Parse(Invite(call_id, extra));
    SIPSession server(manager_.get(), invite);
    SIPMessage ok;
    ASSERT_TRUE(invite.CreateResponse(ok, 200));
    // A fixed tag makes the From tag of the server's BYE predictable.
    ok.SetToTag("server-tag");
    ASSERT_TRUE(server.InitializeDialogAsUAS(invite, ok));
    EXPECT_EQ(Hosts(server.GetRouteSet()), row.server);
    SIPMessage server_bye;
    ASSERT_TRUE(server.CreateRequestWithinDialog(SIPMessage::Method_BYE, server_bye));
    EXPECT_EQ(Hosts(server_bye.GetRouteList()), row.server);
    ASSERT_TRUE(server_bye.GetRequestURI(target));
    // The target of the server is the Contact of the INVITE, not the Via or the source address.
    EXPECT_EQ(Text(target.AsString()), "sip:alice@10.0.0.9:5099");
    // For the server the tags change sides: the caller's From tag becomes the To tag, and the tag
    // of its own answer becomes the From tag.
    EXPECT_EQ(Text(server_bye.GetToTag()), "alice-tag");
    EXPECT_EQ(Text(server_bye.GetFromTag()), "server-tag");
  }
}

TEST_F(SessionTest, LocalCSeqAcrossMethods) {
  sip_profile_t profile;
  SIPSession client(manager_.get(), profile, "cseq-1");
  SIPMessage out;
  // Without a dialog there is no target and no tag, so the call fails and must leave its output as
  // it was.
  EXPECT_FALSE(client.CreateRequestWithinDialog(SIPMessage::Method_BYE, out)) << "no dialog yet";
  EXPECT_FALSE(out.IsRequest()) << "output untouched";

  ASSERT_TRUE(client.InitializeDialogAsUAC(Parse(OurInvite("cseq-1")), Parse(Ok200("cseq-1", {}))));
  struct step_t {
    SIPMessage::Methods method;
    uint32_t cseq;
  };
  // ACK and CANCEL belong to the request before them and share its number.
  const step_t steps[] = {{SIPMessage::Method_ACK, 1},    {SIPMessage::Method_INVITE, 2},
                          {SIPMessage::Method_CANCEL, 2}, {SIPMessage::Method_ACK, 2},
                          {SIPMessage::Method_BYE, 3},    {SIPMessage::Method_INFO, 4}};
  // The INVITE that set up the dialog had number 1, so the first ACK carries 1. The new INVITE
  // takes 2, CANCEL and ACK repeat 2, then BYE takes 3 and INFO 4.
  for (const auto& step : steps) {
    ASSERT_TRUE(client.CreateRequestWithinDialog(step.method, out));
    EXPECT_EQ(out.GetCSeqNumber(), step.cseq) << Text(out.GetMethod());
    EXPECT_EQ(Text(out.GetCSeqMethod()), Text(SIPMessage::GetMethodName(step.method)));
  }

  const SIPMessage invite = Parse(Invite("cseq-2"));
  SIPSession server(manager_.get(), invite);
  EXPECT_EQ(server.GetLocalCSeq(), 4011u);
  // The remote number is taken from the CSeq of the INVITE as soon as the session is made.
  EXPECT_EQ(server.GetRemoteCSeq(), 1u);
  SIPMessage ok;
  invite.CreateResponse(ok, 200);
  ASSERT_TRUE(server.InitializeDialogAsUAS(invite, ok));
  ASSERT_TRUE(server.CreateRequestWithinDialog(SIPMessage::Method_BYE, out));
  // The request does not continue from the 4011 reported before the dialog was set up.
  EXPECT_EQ(out.GetCSeqNumber(), 1u) << "a server dialog's first request";
}

TEST_F(SessionTest, IdsCountAcrossRolesAndDialogsKeepTheirTags) {
  sip_profile_t profile;
  SIPSession a(manager_.get(), profile, "ids-1");
  SIPSession b(manager_.get(), Parse(Invite("ids-2")));
  unsigned na = 0, nb = 0;
  // The id holds the role as text and a number in brackets; sscanf returns 1 only if the role
  // matches and the number was read.
  ASSERT_EQ(std::sscanf(a.GetId(), "UAC(%u)", &na), 1) << a.GetId();
  ASSERT_EQ(std::sscanf(b.GetId(), "UAS(%u)", &nb), 1) << b.GetId();
  // Client and server sessions draw from one counter, so two sessions made one after the other get
  // neighbouring numbers whatever their roles.
  EXPECT_EQ(nb, na + 1);
  // Only a lower bound is tested, so the result does not depend on how many sessions other tests
  // made before.
  EXPECT_GE(na, 2u);
  EXPECT_STREQ(b.GetCallId(), "ids-2");
  EXPECT_TRUE(b.IsServer());

  ASSERT_TRUE(a.InitializeDialogAsUAC(Parse(OurInvite("ids-1")), Parse(Ok200("ids-1", {}))));
  EXPECT_EQ(Text(a.GetLocalTag()), "our-tag");
  EXPECT_EQ(Text(a.GetRemoteTag()), "their-tag");
  EXPECT_EQ(a.GetDialogType(), SIPSession::DIALOG_CLIENT);
  // Established once: a second answer changes nothing.
  EXPECT_TRUE(a.InitializeDialogAsUAC(Parse(OurInvite("ids-1")),
                                      Parse(Ok200("ids-1", {"<sip:x.example;lr>"}))));
  // The second answer brought a Record-Route, so a repeated setup would leave x.example here. The
  // repeated call still returns true, because the dialog exists.
  EXPECT_TRUE(Hosts(a.GetRouteSet()).empty());

  SIPSession c(manager_.get(), profile, "ids-3");
  EXPECT_FALSE(c.InitializeDialogAsUAC(Parse(OurInvite("ids-3")), Parse(Ok200("ids-3", {}, ""))))
      << "a 2xx without Contact";
  // The role is set even though the setup failed, so the dialog type alone does not show that a
  // dialog is established. The missing target does.
  EXPECT_EQ(c.GetDialogType(), SIPSession::DIALOG_CLIENT);
  EXPECT_TRUE(c.GetRemoteTarget().GetHost().IsEmpty());
}

TEST_F(SessionTest, ContactAndViaShowPublicAddressWithPublicPort) {
  // Defaults: port 0 means 5060 for the local port; the public port shows as set.
  sip_profile_t profile;
  // The local port is left unset, so the 5060 expected further down comes from the default.
  profile.local_address = addr("10.0.0.1").s_addr;
  sip_profile_t::set_string(profile.user_name, "alice");
  SIPSession plain(manager_.get(), profile, "contact-1");
  ASSERT_TRUE(plain.InitializeDialogAsUAC(Parse(OurInvite("contact-1")), Parse(Ok200("contact-1", {}))));
  SIPMessage out;
  ASSERT_TRUE(plain.CreateRequestWithinDialog(SIPMessage::Method_BYE, out));
  // The request's own Contact came from the INVITE; without one a Contact is built.
  EXPECT_EQ(Text(out.GetContactURI().AsString()), "sip:alice@10.0.0.1:5060");

  std::string invite_text = OurInvite("contact-2");
  // Removes the whole line with its CRLF. A line end left behind would form an empty line and cut
  // off the headers after it.
  invite_text.erase(invite_text.find("Contact:"), std::string("Contact: <sip:alice@10.0.0.1:5060>\r\n").size());
  profile.set_public_address(addr("203.0.113.5").s_addr, 0, nullptr);
  SIPSession nat(manager_.get(), profile, "contact-2");
  ASSERT_TRUE(nat.InitializeDialogAsUAC(Parse(invite_text), Parse(Ok200("contact-2", {}))));
  ASSERT_TRUE(nat.CreateRequestWithinDialog(SIPMessage::Method_BYE, out));
  // The public port is shown just as it was set, so 0 appears as ":0" and is not replaced by 5060
  // or by the local port.
  EXPECT_EQ(Text(out.GetContactURI().AsString()), "sip:alice@203.0.113.5:0");
  // The ports the message itself is sent with are separate from the ones it shows: both are 5060,
  // although the Contact says 0 and the peer's Contact names 5070.
  EXPECT_EQ(out.GetRemotePort(), 5060);
  EXPECT_EQ(out.GetLocalPort(), 5060);

  // Server side: the Via template pairs the public address with the public
  // port, never with the port of the receiving interface.
  const SIPMessage invite = Parse(Invite("contact-3"), "10.0.0.9", 5099, "10.0.0.1", 5062);
  SIPSession server(manager_.get(), invite);
  // The public address has to be in the profile before the dialog is set up for the Via template
  // to show it.
  server.GetProfile().set_public_address(addr("203.0.113.5").s_addr, 40000, nullptr);
  SIPMessage ok;
  invite.CreateResponse(ok, 200);
  ASSERT_TRUE(server.InitializeDialogAsUAS(invite, ok));
  EXPECT_EQ(Text(server.GetViaTemplate().GetHost()), "203.0.113.5");
  EXPECT_EQ(server.GetViaTemplate().GetPort(), 40000);

  SIPSession server2(manager_.get(), invite);
  ASSERT_TRUE(server2.InitializeDialogAsUAS(invite, ok));
  EXPECT_EQ(Text(server2.GetViaTemplate().GetHost()), "10.0.0.1");
  EXPECT_EQ(server2.GetViaTemplate().GetPort(), 5062);
  EXPECT_EQ(Text(server2.GetViaTemplate().GetTransport()), "UDP");
}

// Each row gives the Via, the packet's source and the expected answer address; the source port is
// 5099 throughout. A port other than 5099 in the result therefore came from the Via or its
// default.
TEST_F(SessionTest, ResponseAddressTakesTheViaOnlyWhenItIsTheNumericSource) {
  struct row_t {
    const char* via;
    const char* source;
    const char* address;
    uint16_t port;
    // The default lets the UDP rows leave out the transport.
    int32_t transport = SIP_TRANSPORT_UDP;
  };
  // Names are never looked up: "localhost" counts as not resolved, even
  // where a lookup would give the packet's source. Over a connection the
  // answer goes back on it, whatever the Via says.
  const row_t rows[] = {
      {"10.0.0.9", "10.0.0.9", "10.0.0.9", 5060},
      {"10.0.0.9:5080", "10.0.0.9", "10.0.0.9", 5080},
      {"10.0.0.8:5080", "10.0.0.9", "10.0.0.9", 5099},
      {"localhost:5080", "127.0.0.1", "127.0.0.1", 5099},
      {"255.255.255.255", "10.0.0.9", "10.0.0.9", 5099},
      {"10.0.0.9:5080", "10.0.0.9", "10.0.0.9", 5099, SIP_TRANSPORT_TCP},
      {"10.0.0.9", "10.0.0.9", "10.0.0.9", 5099, SIP_TRANSPORT_WS},
      {"10.0.0.9:5061", "10.0.0.9", "10.0.0.9", 5099, SIP_TRANSPORT_TLS},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.via) + " transport " + std::to_string(row.transport));
    SIPMessage invite = Parse(Invite("resp", "", row.via), row.source, 5099);
    // Parse sets transport 0, so the row's transport is put in before the session is made from the
    // message.
    invite.SetRemoteAddress(addr(row.source), 5099, row.transport);
    SIPSession server(manager_.get(), invite);
    char text[INET_ADDRSTRLEN] = {};
    in_addr got = server.GetResponseAddress();
    ::inet_ntop(AF_INET, &got, text, sizeof text);
    EXPECT_STREQ(text, row.address);
    EXPECT_EQ(server.GetResponsePort(), row.port);
  }
}

TEST_F(SessionTest, DestroyTwiceRunsTheEndOnceAndKeepAliveOfAnotherKindStops) {
  // Made through the manager, unlike the local sessions above, because the manager's lists and its
  // purgatory are what is checked at the end.
  SIPSession* session = manager_->CreateClientSession(sip_profile_t(), "destroy-1");
  ASSERT_NE(session, nullptr);
  auto* counted = static_cast<counted_session_t*>(session);
  session->SetKeepAliveTimer(10);
  session->SetExpiresTimer(60, true);
  EXPECT_EQ(manager_->GetTimerCount(), 2);

  session->GetProfile().keep_alive_type = 2;
  // Calls the handler directly, as if the timer had come due, so the clock need not move. Only the
  // 60 s expiry timer is left afterwards.
  session->OnManagerTimer(SIPSession::TIMER_KEEP_ALIVE);
  EXPECT_EQ(manager_->GetTimerCount(), 1) << "keep-alive of type 2 stops its timer";

  session->Destroy(false);
  // The second call must do nothing: a second run would raise destroy_runs to 2 and could enter
  // the session in the purgatory twice.
  session->Destroy(false);
  EXPECT_EQ(counted->destroy_runs.load(), 1);
  EXPECT_FALSE(session->IsAlive());
  // Destroy moves the session from the list to the purgatory and does not delete it, which is why
  // the pointers can still be read here.
  EXPECT_EQ(manager_->GetPurgatoryCount(), 1);
  EXPECT_EQ(manager_->GetSessionCount(), 0);
  // The expiry timer was still running, so ending the session must stop it; otherwise it would
  // fire for a session that is over.
  EXPECT_EQ(manager_->GetTimerCount(), 0);
  EXPECT_EQ(manager_->FindByCallId("destroy-1"), nullptr);
}

}  // namespace
