// Outgoing calls over the running stack on loopback, the test's socket as
// the callee: the INVITE built from the profile and the leg, the answers to
// it, the ACK of a 2xx and of its repeat, digest answers, CANCEL, and the
// answers to a re-INVITE of ours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_fixture.h"

namespace {

using namespace call_test;

class OutgoingCallTest : public CallTest {
 protected:
  sip_profile_t Profile() const {
    sip_profile_t profile;
    profile.address = loopback().s_addr;
    profile.port = phone_->port;
    profile.transport = 0;
    profile.local_address = loopback().s_addr;
    profile.local_port = port_;
    sip_profile_t::set_string(profile.domain, "example.org");
    sip_profile_t::set_string(profile.request_user, "bob");
    sip_profile_t::set_string(profile.request_host, "127.0.0.1");
    sip_profile_t::set_string(profile.user_name, "alice");
    sip_profile_t::set_string(profile.display_name, "Alice");
    sip_profile_t::set_string(profile.password, "secret");
    return profile;
  }

  // A client session for the profile, bound to the leg double; the INVITE as
  // the callee saw it, "" when none came.
  std::string Place(const std::string& call_id, const sip_profile_t& profile) {
    session_ = dynamic_cast<CallSession*>(manager_->CreateClientSession(profile, call_id.c_str()));
    if (session_ == nullptr) return {};
    leg_.Bind(session_);
    SIPHeader custom("X-Custom", "kept");
    array_t<SIPHeader*> headers;
    headers.append(&custom);
    session_->set_custom_headers(headers);
    if (!session_->make_call(&leg_)) return {};
    return Expect("INVITE ");
  }
  std::string Place(const std::string& call_id) { return Place(call_id, Profile()); }

  // The callee's answer to request; to_tag goes on the To unless it has one.
  std::string Reply(const std::string& request, int code, const std::string& reason, const std::string& extra = "",
                    bool sdp = false, const std::string& to_tag = "callee-tag") const {
    std::string to = Header(request, "To");
    if (to.find("tag=") == std::string::npos && code > 100) to += ";tag=" + to_tag;
    const std::string body = sdp ? OFFER : "";
    return "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n" +
           "Via: " + Header(request, "Via") + "\r\n" +
           "From: " + Header(request, "From") + "\r\n" +
           "To: " + to + "\r\n" +
           "Call-ID: " + Header(request, "Call-ID") + "\r\n" +
           "CSeq: " + Header(request, "CSeq") + "\r\n" +
           (code >= 200 && code < 300 ? "Contact: <sip:callee@" + Via() + ">\r\n" : "") + extra +
           (sdp ? "Content-Type: application/sdp\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static std::string Branch(const std::string& request) {
    const std::string via = Header(request, "Via");
    const size_t at = via.find("branch=");
    return at == std::string::npos ? std::string() : via.substr(at + 7, via.find(';', at + 7) - at - 7);
  }
  // The call answered 200 with SDP; the callee's view of the ACK.
  std::string Connect(const std::string& invite) {
    Send(Reply(invite, 200, "OK", "", true));
    return Expect("ACK ");
  }

  CallSession* session_ = nullptr;
};

TEST_F(OutgoingCallTest, InviteFromTheProfile) {
  struct row_t {
    const char* name;
    bool tel;
    const char* contact;  // the profile's first contact, or none
    std::string request_line, to, contact_line;  // request line and To up to any host
  };
  const std::string via_host = "127.0.0.1:" + std::to_string(port_);
  const row_t rows[] = {
      {"sip, own contact", false, nullptr, "INVITE sip:bob@127.0.0.1 SIP/2.0", "sip:alice@example.org",
       "\"Alice\" <sip:alice@" + via_host + ";transport=UDP>"},
      // The message model prints a URI without host with the user's "@".
      {"tel, listed contact", true, "sip:desk@10.9.9.9:5080", "INVITE sip:bob@ SIP/2.0", "tel:alice@",
       "\"Alice\" <sip:desk@10.9.9.9:5080>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sip_profile_t profile = Profile();
    profile.tel_uri = row.tel ? 1 : 0;
    if (row.contact != nullptr) profile.add_contact(row.contact);
    const std::string call_id = std::string("out-profile-") + (row.tel ? "tel" : "sip");
    const std::string invite = Place(call_id, profile);
    ASSERT_NE(invite, "");
    EXPECT_EQ(invite.substr(0, invite.find("\r\n")), row.request_line);
    EXPECT_EQ(Header(invite, "To"), row.to);
    EXPECT_EQ(Header(invite, "Contact"), row.contact_line);
    EXPECT_EQ(Header(invite, "CSeq"), "1 INVITE");
    EXPECT_EQ(Header(invite, "Call-ID"), call_id);
    EXPECT_EQ(Header(invite, "Allow"), "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, INFO");
    EXPECT_EQ(Header(invite, "From").rfind("\"Alice\" <sip:alice@example.org>;tag=", 0), 0u) << invite;
    EXPECT_EQ(Header(invite, "Via").rfind("SIP/2.0/UDP " + via_host + ";branch=z9hG4bK", 0), 0u) << invite;
    EXPECT_EQ(Header(invite, "X-Custom"), "kept");
    EXPECT_NE(invite.find("m=audio 40002"), std::string::npos) << "the leg's offer";
    session_->Destroy(false);
    leg_.LetGo();
  }
  EXPECT_EQ(leg_.Count("set_call_session"), 2u);
}

TEST_F(OutgoingCallTest, NoLegOrNoOfferSendsNothing) {
  session_ = dynamic_cast<CallSession*>(manager_->CreateClientSession(Profile(), "out-nothing"));
  ASSERT_NE(session_, nullptr);
  EXPECT_FALSE(session_->make_call(nullptr));
  leg_.give_offer = false;
  EXPECT_FALSE(session_->make_call(&leg_));
  EXPECT_EQ(Expect("INVITE ", 300), "");
  session_->Destroy(false);
}

TEST_F(OutgoingCallTest, RingingAnswerAckAndTheRepeatedAnswer) {
  const std::string invite = Place("out-ok");
  ASSERT_NE(invite, "");
  Send(Reply(invite, 100, "Trying"));
  Send(Reply(invite, 180, "Ringing"));
  ASSERT_TRUE(leg_.WaitFor("recv_ringing"));
  ASSERT_TRUE(leg_.WaitFor("recv_trying"));
  EXPECT_EQ(session_->GetState(), CallSession::Idle);

  const std::string ack = Connect(invite);
  ASSERT_NE(ack, "");
  EXPECT_EQ(Header(ack, "CSeq"), "1 ACK");
  EXPECT_NE(Header(ack, "To").find("tag=callee-tag"), std::string::npos);
  EXPECT_EQ(ack.substr(0, ack.find("\r\n")), "ACK sip:callee@" + Via() + " SIP/2.0");
  EXPECT_NE(Branch(ack), Branch(invite)) << "the ACK of a 2xx is a transaction of its own";
  EXPECT_TRUE(WaitState(session_, CallSession::Connected));
  ASSERT_TRUE(leg_.WaitFor("ack_sent"));

  // The 200 again, after the ACK: acknowledged again, once, by the session
  // in the dialog; established once.
  Send(Reply(invite, 200, "OK", "", true));
  const std::string again = Expect("ACK ");
  ASSERT_NE(again, "");
  EXPECT_EQ(again.substr(0, again.find("\r\n")), "ACK sip:callee@" + Via() + " SIP/2.0");
  EXPECT_NE(Branch(again), Branch(invite));
  EXPECT_EQ(Expect("ACK ", 300), "") << "one ACK for the repeated 200";
  EXPECT_EQ(leg_.Count("call_established"), 1u);
  EXPECT_EQ(leg_.Count("apply_sdp_answer"), 1u);
  EXPECT_TRUE(session_->SendBye());
  EXPECT_NE(Expect("BYE "), "");
  session_->Destroy(false);
}

// The challenge is answered with the INVITE as it was sent: the leg's and
// the custom headers, a new branch, the next CSeq, the same From tag.
TEST_F(OutgoingCallTest, ChallengeAnsweredWithTheInviteAsSent) {
  struct row_t {
    int code;
    const char* answered;  // the header that must carry credentials
    const char* absent;
  };
  const std::string both =
      "WWW-Authenticate: Digest realm=\"www\", nonce=\"n-www\", qop=\"auth\"\r\n"
      "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"n-proxy\", qop=\"auth\"\r\n";
  const row_t rows[] = {{407, "Proxy-Authorization", "Authorization"}, {401, "Authorization", "Proxy-Authorization"}};
  leg_.invite_header = "from-leg";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    const std::string call_id = "out-auth-" + std::to_string(row.code);
    const std::string invite = Place(call_id);
    ASSERT_NE(invite, "");
    Send(Reply(invite, row.code, "Challenge", both));
    const std::string retry = Expect("INVITE ");
    ASSERT_NE(retry, "");
    EXPECT_EQ(Header(retry, "CSeq"), "2 INVITE");
    EXPECT_NE(Branch(retry), Branch(invite));
    EXPECT_EQ(Header(retry, "From"), Header(invite, "From"));
    EXPECT_EQ(Header(retry, "X-Custom"), "kept");
    EXPECT_EQ(Header(retry, "X-Leg"), "from-leg");
    EXPECT_NE(retry.find("m=audio 40002"), std::string::npos);
    const std::string credentials = Header(retry, row.answered);
    EXPECT_EQ(credentials.rfind("Digest username=\"alice\", realm=\"" +
                                    std::string(row.code == 407 ? "proxy" : "www") + "\"", 0), 0u) << retry;
    EXPECT_NE(credentials.find("nc=00000001"), std::string::npos) << credentials;
    EXPECT_EQ(Header(retry, row.absent), "") << "only the challenge of the response's code is answered";

    const std::string ack = Connect(retry);
    ASSERT_NE(ack, "");
    EXPECT_EQ(Header(ack, "CSeq"), "2 ACK");
    EXPECT_TRUE(WaitState(session_, CallSession::Connected));
    EXPECT_EQ(leg_.Count("disconnected"), 0u);
    session_->Destroy(false);
    leg_.LetGo();
    leg_.Forget();
  }
}

// One answer per INVITE: a second challenge ends the call; so does one that
// cannot be answered.
TEST_F(OutgoingCallTest, ChallengesThatEndTheCall) {
  const std::string challenge = "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"n1\"\r\n";
  {
    const std::string invite = Place("out-twice");
    ASSERT_NE(invite, "");
    Send(Reply(invite, 407, "Proxy Authentication Required", challenge));
    const std::string retry = Expect("INVITE ");
    ASSERT_NE(retry, "");
    Send(Reply(retry, 407, "Proxy Authentication Required", challenge));
    ASSERT_TRUE(leg_.WaitFor("disconnected"));
    EXPECT_NE(leg_.First("disconnected").find("SIP/2.0 407"), std::string::npos);
    EXPECT_TRUE(WaitState(session_, CallSession::Disconnected));
    EXPECT_EQ(Expect("INVITE ", 300), "") << "no third INVITE";
    session_->Destroy(false);
    leg_.LetGo();
    leg_.Forget();
  }
  {
    sip_profile_t profile = Profile();
    sip_profile_t::set_string(profile.user_name, nullptr);
    const std::string invite = Place("out-no-user", profile);
    ASSERT_NE(invite, "");
    Send(Reply(invite, 407, "Proxy Authentication Required", challenge));
    ASSERT_TRUE(leg_.WaitFor("disconnected"));
    EXPECT_TRUE(WaitState(session_, CallSession::Disconnected));
    EXPECT_EQ(Expect("INVITE ", 300), "");
    session_->Destroy(false);
  }
}

TEST_F(OutgoingCallTest, BusyEndsTheCall) {
  const std::string invite = Place("out-busy");
  ASSERT_NE(invite, "");
  Send(Reply(invite, 486, "Busy Here"));
  ASSERT_TRUE(leg_.WaitFor("disconnected"));
  EXPECT_NE(leg_.First("disconnected").find("SIP/2.0 486"), std::string::npos);
  EXPECT_TRUE(WaitState(session_, CallSession::Disconnected));
  EXPECT_EQ(session_->end_code.load(), 486);
  EXPECT_NE(Expect("ACK "), "") << "the transaction acknowledges the 486";
  session_->Destroy(false);
}

// Asked before any provisional answer, the CANCEL waits for the first one,
// which the leg does not hear of; the elsewhere flag gives the Reason.
TEST_F(OutgoingCallTest, CancelWaitsForTheFirstProvisionalAnswer) {
  const std::string invite = Place("out-cancel");
  ASSERT_NE(invite, "");
  session_->DisconnectCall(1, 0, nullptr);
  EXPECT_EQ(Expect("CANCEL ", 300), "");
  Send(Reply(invite, 180, "Ringing"));
  const std::string cancel = Expect("CANCEL ");
  ASSERT_NE(cancel, "");
  EXPECT_EQ(Branch(cancel), Branch(invite));
  EXPECT_EQ(Header(cancel, "CSeq"), "1 CANCEL");
  EXPECT_NE(cancel.find("\r\nreason: SIP ;cause=200"), std::string::npos) << cancel;
  EXPECT_EQ(Header(cancel, "X-Custom"), "kept") << "once, from the INVITE as sent";
  EXPECT_EQ(cancel.find("X-Custom", cancel.find("X-Custom") + 1), std::string::npos) << cancel;
  EXPECT_EQ(leg_.Count("recv_ringing"), 0u);
  EXPECT_EQ(session_->GetState(), CallSession::Cancelling);
  session_->Destroy(false);
}

// The callee answered while our CANCEL was on its way: ACK, then BYE; the
// leg hears nothing more.
TEST_F(OutgoingCallTest, AnswerAfterCancelGetsAckAndBye) {
  const std::string invite = Place("out-late");
  ASSERT_NE(invite, "");
  Send(Reply(invite, 180, "Ringing"));
  ASSERT_TRUE(leg_.WaitFor("recv_ringing"));
  leg_.Forget();
  session_->DisconnectCall(0, 0, nullptr);
  const std::string cancel = Expect("CANCEL ");
  ASSERT_NE(cancel, "");
  EXPECT_EQ(cancel.find("\r\nreason: "), std::string::npos);
  Send(Reply(invite, 200, "OK", "", true));
  const std::string ack = Expect("ACK ");
  ASSERT_NE(ack, "");
  const std::string bye = Expect("BYE ");
  ASSERT_NE(bye, "");
  EXPECT_EQ(Header(bye, "CSeq"), "2 BYE");
  EXPECT_TRUE(WaitState(session_, CallSession::Disconnected));
  EXPECT_EQ(leg_.Calls(), std::vector<std::string>{});
  session_->Destroy(false);
}

// The leg let go of the call before any answer (a forking leg that lost):
// the callee's 2xx is acknowledged and the dialog it made ended with BYE,
// the CANCEL still waiting for a provisional answer dropped.
TEST_F(OutgoingCallTest, AnswerAfterTheLegLetGoGetsAckAndBye) {
  const std::string invite = Place("out-let-go");
  ASSERT_NE(invite, "");
  leg_.Forget();
  session_->DetachTrunk();
  session_->DisconnectCall(1, 0, nullptr);
  EXPECT_EQ(Expect("CANCEL ", 300), "") << "no provisional answer yet";
  Send(Reply(invite, 200, "OK", "", true));
  ASSERT_NE(Expect("ACK "), "");
  const std::string bye = Expect("BYE ");
  ASSERT_NE(bye, "") << "the call must not stay up at the callee";
  EXPECT_EQ(Header(bye, "CSeq"), "2 BYE");
  EXPECT_EQ(Expect("CANCEL ", 300), "");
  EXPECT_EQ(leg_.Calls(), std::vector<std::string>{});
  session_->Destroy(false);
}

// The leg refuses the callee's SDP: the dialog exists at the callee, so the
// ACK goes out, then a BYE, and the leg hears the call ended.
TEST_F(OutgoingCallTest, RefusedAnswerGetsAckThenBye) {
  leg_.take_answer = false;
  const std::string invite = Place("out-refused");
  ASSERT_NE(invite, "");
  Send(Reply(invite, 200, "OK", "", true));
  const std::string ack = Expect("ACK ");
  ASSERT_NE(ack, "");
  const std::string bye = Expect("BYE ");
  ASSERT_NE(bye, "") << "the call must not stay up at the callee";
  ASSERT_TRUE(leg_.WaitFor("disconnected"));
  EXPECT_NE(leg_.First("disconnected").find("SIP/2.0 488"), std::string::npos);
  EXPECT_EQ(leg_.Count("call_established"), 0u);
  EXPECT_TRUE(WaitState(session_, CallSession::Disconnected));
  session_->Destroy(false);
}

// A failed re-INVITE of ours leaves the call as it was; 481 and 408 say the
// dialog is gone: BYE, and the leg hears the call ended. The answer is
// crafted on the established call (the re-INVITE itself is the in-dialog
// requests' work).
TEST_F(OutgoingCallTest, FailedReinviteKeepsTheCallUnlessTheDialogIsGone) {
  struct row_t {
    int code;
    int event;
    bool ends;
  };
  const row_t rows[] = {{302, CallSession::ICT_Recv3xx, false}, {488, CallSession::ICT_Recv4xx, false},
                        {491, CallSession::ICT_Recv4xx, false}, {500, CallSession::ICT_Recv5xx, false},
                        {603, CallSession::ICT_Recv6xx, false}, {481, CallSession::ICT_Recv4xx, true},
                        {408, CallSession::ICT_Recv4xx, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    const std::string call_id = "out-reinvite-" + std::to_string(row.code);
    const std::string invite = Place(call_id);
    ASSERT_NE(invite, "");
    ASSERT_NE(Connect(invite), "");
    ASSERT_TRUE(WaitState(session_, CallSession::Connected));
    leg_.Forget();

    std::string reinvite = invite;
    reinvite.replace(reinvite.find("CSeq: 1 INVITE"), 14, "CSeq: 2 INVITE");
    SIPMessage answer = session_test::Parse(Reply(reinvite, row.code, "Failed"));
    session_->PostSessionEvent(row.event, answer);
    if (row.ends) {
      ASSERT_TRUE(leg_.WaitFor("disconnected"));
      EXPECT_NE(Expect("BYE "), "");
      EXPECT_TRUE(WaitState(session_, CallSession::Disconnected));
    } else {
      ASSERT_TRUE(leg_.WaitFor("reestablished"));
      EXPECT_EQ(session_->GetState(), CallSession::Connected);
      EXPECT_EQ(leg_.Count("disconnected"), 0u);
      EXPECT_TRUE(session_->SendBye()) << "the call is still up";
      EXPECT_NE(Expect("BYE "), "");
    }
    session_->Destroy(false);
    leg_.LetGo();
  }
}

// A first Record-Route without "lr": the ACK goes to that hop with it as its
// Request-URI and the callee's Contact as its last Route.
TEST_F(OutgoingCallTest, AckThroughAStrictRouter) {
  const std::string invite = Place("out-strict");
  ASSERT_NE(invite, "");
  const std::string hop = "sip:127.0.0.1:" + std::to_string(phone_->port);
  Send(Reply(invite, 200, "OK", "Record-Route: <" + hop + ">\r\n", true));
  const std::string ack = Expect("ACK ");
  ASSERT_NE(ack, "");
  EXPECT_EQ(ack.substr(0, ack.find("\r\n")), "ACK " + hop + " SIP/2.0");
  EXPECT_EQ(Header(ack, "Route"), "<sip:callee@" + Via() + ">") << ack;
  EXPECT_EQ(Header(ack, "Max-Forwards"), "70");
  session_->Destroy(false);
}

// A re-INVITE of ours that times out counts as its 408: BYE, call ended.
TEST_F(OutgoingCallTest, UnansweredReinviteEndsTheDialog) {
  const std::string invite = Place("out-reinvite-timeout");
  ASSERT_NE(invite, "");
  ASSERT_NE(Connect(invite), "");
  ASSERT_TRUE(WaitState(session_, CallSession::Connected));
  SIPMessage reinvite = session_test::Parse(invite);
  reinvite.SetCSeq(CSeq("INVITE", 2));
  session_->OnTransactionTimeout(sip_event_timer_expires_t(TIMER_B, TransactionId(reinvite)));
  EXPECT_NE(Expect("BYE "), "");
  ASSERT_TRUE(leg_.WaitFor("disconnected"));
  EXPECT_NE(leg_.First("disconnected").find("SIP/2.0 408"), std::string::npos);
  EXPECT_EQ(session_->GetState(), CallSession::Disconnected);
  session_->Destroy(false);
}

}  // namespace
