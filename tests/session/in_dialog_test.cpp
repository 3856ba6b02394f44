// Requests inside an established call over the running stack on loopback:
// the phone's requests and what the session answers and tells its leg,
// the phone's re-INVITEs and their answers, ours (re-INVITE, hold, DTMF),
// the one-re-INVITE-at-a-time rule both ways, and BYE while ours waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "core/core_log_capture.h"
#include "hal_trace.h"

namespace {

using namespace call_test;

class InDialogTest : public CallTest {
 protected:
  // A call from the phone, answered with 200 and acknowledged.
  CallSession* Established(const std::string& call_id) {
    call_id_ = call_id;
    const std::string ok = Connect(call_id, true);
    EXPECT_NE(ok, "") << "no 200";
    if (ok.empty()) return nullptr;
    tag_ = ToTag(ok);
    Send(Ack(call_id, tag_));
    EXPECT_TRUE(leg_.WaitFor("recv_ack"));
    EXPECT_TRUE(RepeatsStop());
    CallSession* session = Session(call_id);
    EXPECT_NE(session, nullptr);
    leg_.Forget();
    return session;
  }
  // A request of the phone in the dialog, with its own branch.
  std::string InDialog(const std::string& method, uint32_t cseq, const std::string& type = "",
                       const std::string& body = "", const std::string& extra = "") const {
    return method + " sip:ok@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP " + Via() + ";branch=z9hG4bK-" + method + "-" + std::to_string(cseq) + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:phone@127.0.0.1>;tag=phone-tag\r\n"
           "To: <sip:ok@127.0.0.1>;tag=" + tag_ + "\r\n"
           "Call-ID: " + call_id_ + "\r\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
           "Contact: <sip:phone@" + Via() + ">\r\n" + extra +
           (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string Reinvite(uint32_t cseq, bool with_sdp) const {
    return InDialog("INVITE", cseq, with_sdp ? "application/sdp" : "", with_sdp ? OFFER : "");
  }
  // The phone's answer to a request of ours: its Via, From, To (with the
  // phone's tag), Call-ID and CSeq, a Contact, and SDP when asked.
  std::string Reply(const std::string& request, int code, bool with_sdp = false) const {
    std::string vias;
    for (size_t at = request.find("\r\nVia: "); at != std::string::npos; at = request.find("\r\nVia: ", at + 2))
      vias += request.substr(at + 2, request.find("\r\n", at + 2) - at - 2) + "\r\n";
    std::string to = Header(request, "To");
    if (to.find("tag=") == std::string::npos) to += ";tag=phone-tag";
    const std::string body = with_sdp ? OFFER : "";
    return "SIP/2.0 " + std::to_string(code) + " Answer\r\n" + vias + "From: " + Header(request, "From") +
           "\r\nTo: " + to + "\r\nCall-ID: " + Header(request, "Call-ID") + "\r\nCSeq: " +
           Header(request, "CSeq") + "\r\nContact: <sip:phone@" + Via() + ">\r\n" +
           (with_sdp ? "Content-Type: application/sdp\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The next response to the request with this CSeq; "" when none came.
  std::string AnswerTo(const std::string& cseq, int timeout_ms = 2000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      const std::string got = Expect("SIP/2.0 ", static_cast<int>(left.count()));
      if (got.empty()) return {};
      if (got.rfind("SIP/2.0 100", 0) == 0) continue;
      if (Header(got, "CSeq") == cseq) return got;
    }
  }
  // A call of ours to the phone, answered 200 with SDP and acknowledged.
  CallSession* Placed(const std::string& call_id) {
    call_id_ = call_id;
    sip_profile_t profile;
    profile.address = loopback().s_addr;
    profile.port = phone_->port;
    profile.local_address = loopback().s_addr;
    profile.local_port = port_;
    sip_profile_t::set_string(profile.request_user, "phone");
    sip_profile_t::set_string(profile.request_host, "127.0.0.1");
    sip_profile_t::set_string(profile.user_name, "alice");
    sip_profile_t::set_string(profile.password, "secret");
    auto* session = dynamic_cast<CallSession*>(manager_->CreateClientSession(profile, call_id.c_str()));
    if (session == nullptr) return nullptr;
    leg_.Bind(session);
    if (!session->make_call(&leg_)) return nullptr;
    const std::string invite = Expect("INVITE ");
    EXPECT_NE(invite, "");
    Send(Reply(invite, 200, true));
    EXPECT_NE(Expect("ACK "), "");
    EXPECT_TRUE(WaitState(session, CallSession::Connected));
    leg_.Forget();
    return session;
  }
  static std::string Status(const std::string& response) { return response.substr(8, 3); }
  static std::string Body(const std::string& message) {
    const size_t at = message.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : message.substr(at + 4);
  }

  std::string call_id_;
  std::string tag_;
};

// Each request of the phone: the answer, and what the leg hears of it.
TEST_F(InDialogTest, RequestTable) {
  // The stack lets a REGISTER through only for the domain and users it
  // serves.
  agent_->GetStack().add_filter_domain("127.0.0.1");
  agent_->GetStack().add_filter_user("ok");
  CallSession* session = Established("table");
  ASSERT_NE(session, nullptr);
  const struct {
    const char* method;
    const char* type;
    const char* body;
    const char* extra;
    bool accept_refer;
    const char* status;  // "" for no answer at all
    const char* leg;     // the leg's call, "" for none
    const char* in_answer;
  } rows[] = {
      {"INFO", "application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", "", false, "200", "recv_dtmf 5 160", ""},
      {"INFO", "Application/DTMF-Relay", "signal = #\r\nduration= 250\r\n", "", false, "200", "recv_dtmf # 250", ""},
      {"INFO", "application/dtmf-relay", "Duration=100\r\n", "", false, "200", "recv_dtmf  100", ""},
      {"INFO", "application/dtmf", "7", "", false, "200", "recv_dtmf 7 160", ""},
      {"INFO", "application/quorva-base64", "PGRhdGEvPg==", "", false, "200", "recv_data PGRhdGEvPg==", ""},
      {"INFO", "text/plain", "hello", "", false, "200", "", ""},
      {"MESSAGE", "text/plain", "hello", "", false, "200", "recv_message", ""},
      {"REFER", "", "", "Refer-To: <sip:other@127.0.0.1>\r\n", true, "202", "recv_refer", ""},
      {"REFER", "", "", "Refer-To: <sip:other@127.0.0.1>\r\n", false, "406", "recv_refer", ""},
      {"OPTIONS", "", "", "Accept: text/plain\r\nAccept: APPLICATION/SDP\r\n", false, "200", "recv_options",
       "Allow: INVITE, BYE, ACK, REFER, MESSAGE, INFO, SUBSCRIBE, NOTIFY, OPTIONS"},
      {"OPTIONS", "", "", "Accept: text/plain\r\n", false, "200", "", "Allow: INVITE, BYE"},
      {"OPTIONS", "", "", "", false, "200", "recv_options", "m=audio 40002"},
      {"UPDATE", "", "", "", false, "200", "", ""},
      {"SUBSCRIBE", "", "", "Event: dialog\r\n", false, "200", "", ""},
      {"REGISTER", "", "", "", false, "405", "", "Allow: INVITE, BYE, ACK, REFER, MESSAGE, INFO, SUBSCRIBE"},
      {"PUBLISH", "", "", "Event: presence\r\n", false, "405", "", "Allow: INVITE"},
      {"FROBNICATE", "", "", "", false, "501", "", ""},
      {"NOTIFY", "", "", "Event: dialog\r\n", false, "", "", ""},
  };
  uint32_t cseq = 2;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.type + " " + row.extra);
    leg_.accept_refer = row.accept_refer;
    leg_.Forget();
    Send(InDialog(row.method, cseq, row.type, row.body, row.extra));
    const std::string answer = AnswerTo(std::to_string(cseq) + " " + row.method, *row.status != '\0' ? 2000 : 400);
    if (*row.status == '\0') {
      EXPECT_EQ(answer, "") << "the session answers no " << row.method;
    } else {
      ASSERT_NE(answer, "") << "no answer";
      EXPECT_EQ(Status(answer), row.status) << answer;
      EXPECT_NE(answer.find(row.in_answer), std::string::npos) << answer;
      if (std::string(row.method) == "OPTIONS" && *row.leg == '\0') {
        EXPECT_EQ(Body(answer), "") << answer;
      }
    }
    if (*row.leg != '\0') {
      EXPECT_TRUE(leg_.WaitFor(row.leg));
      EXPECT_EQ(leg_.First(row.leg), row.leg);
    } else {
      EXPECT_EQ(leg_.Calls(), std::vector<std::string>{});
    }
    ++cseq;
  }
  EXPECT_EQ(session->GetState(), CallSession::Connected);
  EXPECT_EQ(leg_.Count("disconnected"), 0u);
  session->Destroy(false);
}

TEST_F(InDialogTest, ByeFromThePhoneAndFromUs) {
  CallSession* session = Established("bye-in");
  ASSERT_NE(session, nullptr);
  Send(InDialog("BYE", 2));
  EXPECT_EQ(Status(AnswerTo("2 BYE")), "200");
  ASSERT_TRUE(leg_.WaitFor("disconnected BYE "));
  EXPECT_EQ(session->GetState(), CallSession::Disconnected);
  EXPECT_EQ(leg_.last_event_when_told.load(), CallSession::NIST_RecvBye);
  core_log_capture_t log;
  EXPECT_FALSE(session->SendBye()) << "nothing to end twice";
  EXPECT_EQ(log.count("Send BYE failed : state >= State.Disconnected. state=Disconnected Aborting..."), 1u);
  session->Destroy(false);
  leg_.LetGo();

  session = Established("bye-out");
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->SendBye());
  const std::string bye = Expect("BYE ");
  ASSERT_NE(bye, "");
  EXPECT_EQ(ToTag(bye), "phone-tag");
  EXPECT_NE(Header(bye, "From").find("tag=" + tag_), std::string::npos) << bye;
  EXPECT_EQ(session->GetState(), CallSession::Disconnected);
  Send(Reply(bye, 200));
  // After our BYE the leg hears nothing more.
  for (int i = 0; i < 1000 && session->HasLeg(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(session->HasLeg());
  EXPECT_EQ(leg_.Count("disconnected"), 0u);
  session->Destroy(false);
}

// The phone's re-INVITE with SDP, by the leg's answer: the response, and
// the next re-INVITE is taken (the mark was cleared).
TEST_F(InDialogTest, PhoneReinviteAnswers) {
  CallSession* session = Established("reinvite");
  ASSERT_NE(session, nullptr);
  const struct {
    reinvite_response_t answer;
    bool apply_reoffer;
    const char* status;
    std::vector<std::string> leg;
  } rows[] = {
      {reinvite_response_ok_e, true, "200", {"recv_reinvite", "apply_sdp_reoffer", "prepare_sdp_reanswer"}},
      {reinvite_response_ok_e, false, "488", {"recv_reinvite", "apply_sdp_reoffer"}},
      {reinvite_response_not_accepted_e, true, "488", {"recv_reinvite"}},
      {reinvite_response_error_e, true, "500", {"recv_reinvite"}},
  };
  uint32_t cseq = 2;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.answer) + " " + row.status);
    leg_.reinvite_answer = row.answer;
    leg_.apply_reoffer = row.apply_reoffer;
    leg_.Forget();
    Send(Reinvite(cseq, true));
    const std::string answer = AnswerTo(std::to_string(cseq) + " INVITE");
    ASSERT_NE(answer, "");
    EXPECT_EQ(Status(answer), row.status) << answer;
    if (std::string(row.status) == "200") {
      EXPECT_NE(Body(answer).find("m=audio 40002"), std::string::npos) << "the leg's re-answer";
      EXPECT_EQ(ToTag(answer), tag_);
      Send(Request("ACK", call_id_, tag_, cseq, "z9hG4bK-reack-" + std::to_string(cseq)));
      EXPECT_TRUE(leg_.WaitFor("recv_ack"));
      EXPECT_TRUE(RepeatsStop());
    }
    std::vector<std::string> calls = leg_.Calls();
    calls.erase(std::remove(calls.begin(), calls.end(), std::string("recv_ack")), calls.end());
    EXPECT_EQ(calls, row.leg);
    ++cseq;
  }
  EXPECT_EQ(session->GetState(), CallSession::Connected);
  EXPECT_EQ(leg_.Count("disconnected"), 0u);
  session->Destroy(false);
}

// The leg answers later; meanwhile a further re-INVITE gets 491 and our own
// re-INVITE is not sent.
TEST_F(InDialogTest, LateAnswerToThePhonesReinvite) {
  CallSession* session = Established("reinvite-late");
  ASSERT_NE(session, nullptr);
  leg_.reinvite_answer = reinvite_response_wait_e;
  Send(Reinvite(2, true));
  ASSERT_TRUE(leg_.WaitFor("apply_sdp_reoffer"));
  EXPECT_EQ(AnswerTo("2 INVITE", 300), "") << "not answered before the leg does";
  Send(Reinvite(3, true));
  EXPECT_EQ(Status(AnswerTo("3 INVITE")), "491");
  EXPECT_EQ(session->SendReinvite(), 0);
  EXPECT_FALSE(session->SendHold(true));
  EXPECT_EQ(Expect("INVITE ", 300), "");

  EXPECT_EQ(session->AnswerReinvite(true), 1);
  const std::string ok = AnswerTo("2 INVITE");
  EXPECT_EQ(Status(ok), "200") << ok;
  Send(Request("ACK", call_id_, tag_, 2, "z9hG4bK-reack-2"));
  ASSERT_TRUE(leg_.WaitFor("recv_ack"));
  EXPECT_TRUE(RepeatsStop());

  // The next one the leg refuses late.
  Send(Reinvite(4, true));
  for (int i = 0; i < 1000 && leg_.Count("apply_sdp_reoffer") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(session->AnswerReinvite(false), 1);
  EXPECT_EQ(Status(AnswerTo("4 INVITE")), "488");
  EXPECT_EQ(session->GetState(), CallSession::Connected);
  session->Destroy(false);
}

// Without SDP our 200 carries a new offer and the ACK its answer.
TEST_F(InDialogTest, PhoneReinviteWithoutSdp) {
  CallSession* session = Established("reinvite-nosdp");
  ASSERT_NE(session, nullptr);
  Send(Reinvite(2, false));
  const std::string ok = AnswerTo("2 INVITE");
  ASSERT_EQ(Status(ok), "200") << ok;
  EXPECT_NE(Body(ok).find("m=audio 40002"), std::string::npos) << "our offer";
  EXPECT_EQ(leg_.First("prepare_sdp_reoffer"), "prepare_sdp_reoffer") << "no hold in it";
  Send(Request("ACK", call_id_, tag_, 2, "z9hG4bK-reack-2", true));
  ASSERT_TRUE(leg_.WaitFor("recv_ack"));
  EXPECT_EQ(leg_.Calls(), (std::vector<std::string>{"prepare_sdp_reoffer", "reestablished", "apply_sdp_reanswer",
                                                    "recv_ack"}));
  EXPECT_TRUE(RepeatsStop());
  session->Destroy(false);
}

// With no leg, or after the call ended, a re-INVITE gets 481, and so does
// the next one (no 491 from a mark left behind).
TEST_F(InDialogTest, ReinviteWithoutALegOrAfterTheEnd) {
  CallSession* session = Established("reinvite-gone");
  ASSERT_NE(session, nullptr);
  session->DetachTrunk();
  for (uint32_t cseq : {2u, 3u}) {
    Send(Reinvite(cseq, true));
    EXPECT_EQ(Status(AnswerTo(std::to_string(cseq) + " INVITE")), "481") << cseq;
  }
  session->Destroy(false);
  leg_.LetGo();

  session = Established("reinvite-ended");
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->SendBye());
  ASSERT_NE(Expect("BYE "), "");
  for (uint32_t cseq : {2u, 3u}) {
    Send(Reinvite(cseq, true));
    EXPECT_EQ(Status(AnswerTo(std::to_string(cseq) + " INVITE")), "481") << cseq;
  }
  EXPECT_EQ(leg_.Count("recv_reinvite"), 0u);
  session->Destroy(false);
}

// Our hold goes out with the dialog's tags, the next CSeq and the leg's
// hold offer; while it waits neither a second hold nor a re-INVITE is sent,
// and the phone's re-INVITE crossing it gets 491.
TEST_F(InDialogTest, HoldIsOneReinviteAtATime) {
  CallSession* session = Established("hold");
  ASSERT_NE(session, nullptr);
  const uint32_t before = session->GetLocalCSeq();
  ASSERT_TRUE(session->SendHold(true));
  const std::string hold = Expect("INVITE ");
  ASSERT_NE(hold, "");
  EXPECT_EQ(ToTag(hold), "phone-tag");
  EXPECT_EQ(Header(hold, "CSeq"), std::to_string(before + 1) + " INVITE");
  EXPECT_NE(Body(hold).find("m=audio 40002"), std::string::npos);
  EXPECT_EQ(leg_.First("prepare_sdp_reoffer"), "prepare_sdp_reoffer hold");

  EXPECT_FALSE(session->SendHold(false)) << "a hold crossing our pending re-INVITE";
  EXPECT_EQ(session->SendReinvite(), 0);
  EXPECT_EQ(Expect("INVITE ", 300), "") << "nothing more went out";
  EXPECT_EQ(leg_.Count("prepare_sdp_reoffer"), 1u);

  Send(Reinvite(2, true));
  EXPECT_EQ(Status(AnswerTo("2 INVITE")), "491");
  EXPECT_EQ(leg_.Count("recv_reinvite"), 0u);
  EXPECT_EQ(session->GetState(), CallSession::Connected);
  session->Destroy(false);
}

// Our re-INVITE is refused before anything goes out: outside Connected,
// and when the leg has no offer; neither leaves the mark set.
TEST_F(InDialogTest, ReinviteRefusedBeforeSending) {
  core_log_capture_t log;
  sip_profile_t profile;
  CallSession idle(nullptr, profile, "idle");
  EXPECT_EQ(idle.SendReinvite(), 0);
  EXPECT_FALSE(idle.SendHold(true));
  EXPECT_FALSE(idle.SendDtmf('1', 100));
  EXPECT_EQ(log.count("Send Reinvite failed : state Idle != State.Connected"), 1u);
  EXPECT_EQ(log.count("Send HOLD failed : state Idle != State.Connected"), 1u);
  EXPECT_EQ(log.count("Send DTMF failed : State.Idle != State.Connected"), 1u);
  idle.Destroy(false);

  CallSession* session = Established("no-offer");
  ASSERT_NE(session, nullptr);
  leg_.give_reoffer = false;
  EXPECT_EQ(session->SendReinvite(), 0);
  EXPECT_FALSE(session->SendHold(true));
  EXPECT_EQ(log.count("Send Reinvite failed : require SDP offer failed!"), 1u);
  EXPECT_EQ(log.count("Send HOLD failed : require SDP offer failed!"), 1u);
  EXPECT_EQ(Expect("INVITE ", 300), "");
  leg_.give_reoffer = true;
  EXPECT_EQ(session->SendReinvite(), 1) << "the refusals left no mark";
  EXPECT_NE(Expect("INVITE "), "");
  session->Destroy(false);
}

// A BYE while our re-INVITE waits for its answer ends the call.
TEST_F(InDialogTest, ByeWhileOurReinviteIsPending) {
  CallSession* session = Established("bye-pending");
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(session->SendReinvite(), 1);
  const std::string reinvite = Expect("INVITE ");
  ASSERT_NE(reinvite, "");
  ASSERT_TRUE(session->SendBye());
  const std::string bye = Expect("BYE ");
  ASSERT_NE(bye, "");
  const uint32_t reinvite_cseq = std::stoul(Header(reinvite, "CSeq"));
  EXPECT_EQ(Header(bye, "CSeq"), std::to_string(reinvite_cseq + 1) + " BYE");
  EXPECT_EQ(session->GetState(), CallSession::Disconnected);
  Send(Reply(bye, 200));
  Send(Reply(reinvite, 487));
  EXPECT_EQ(Expect("BYE ", 300), "");
  EXPECT_EQ(session->GetState(), CallSession::Disconnected);
  session->Destroy(false);
}

TEST_F(InDialogTest, OurDtmf) {
  CallSession* session = Established("dtmf");
  ASSERT_NE(session, nullptr);
  const struct {
    char digit;
    int duration;
    const char* body;
  } rows[] = {{'*', 250, "Signal=10\r\nDuration=250\r\n"},
              {'!', 100, "Signal=16\r\nDuration=100\r\n"},
              {'0', 160, "Signal=0\r\nDuration=160\r\n"},
              {'D', 40, "Signal=15\r\nDuration=40\r\n"},
              {'x', 100, nullptr},
              {'\0', 100, nullptr}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(1, row.digit));
    leg_.Forget();
    EXPECT_EQ(session->SendDtmf(row.digit, row.duration), row.body != nullptr);
    const std::string info = Expect("INFO ", row.body != nullptr ? 2000 : 300);
    if (row.body == nullptr) {
      EXPECT_EQ(info, "");
      continue;
    }
    ASSERT_NE(info, "");
    EXPECT_EQ(Header(info, "Content-Type"), "application/dtmf-relay");
    EXPECT_EQ(Body(info), row.body);
    EXPECT_EQ(ToTag(info), "phone-tag");
    EXPECT_TRUE(leg_.WaitFor("info_sent"));
    Send(Reply(info, 200));
  }
  session->Destroy(false);
}

// A request sent in the dialog with a CSeq above the dialog's (as a digest
// retry is) moves the count on: the next request follows it.
TEST_F(InDialogTest, AHigherCSeqSentMovesTheDialogOn) {
  CallSession* session = Established("cseq");
  ASSERT_NE(session, nullptr);
  SIPMessage info;
  ASSERT_TRUE(session->CreateRequestWithinDialog(SIPMessage::Method_INFO, info));
  const uint32_t retried = info.GetCSeqNumber() + 1;
  info.SetCSeq(CSeq("INFO", retried));
  ASSERT_TRUE(session->SendMessage(info));
  ASSERT_NE(Expect("INFO "), "");
  ASSERT_TRUE(session->SendDtmf('1', 100));
  const std::string next = Expect("INFO ");
  EXPECT_EQ(Header(next, "CSeq"), std::to_string(retried + 1) + " INFO");
  session->Destroy(false);
}

// Glare: our re-INVITE and the phone's cross. The phone's gets 491 from
// us, ours 491 from the phone; the call stays, the mark is cleared and a
// later re-INVITE of ours goes out and is answered.
TEST_F(InDialogTest, GlareBothWays) {
  CallSession* session = Established("glare");
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(session->SendReinvite(), 1);
  const std::string ours = Expect("INVITE ");
  ASSERT_NE(ours, "");
  Send(Reinvite(2, true));
  EXPECT_EQ(Status(AnswerTo("2 INVITE")), "491");
  Send(Reply(ours, 491));
  ASSERT_TRUE(leg_.WaitFor("reestablished"));
  ASSERT_TRUE(leg_.WaitFor("ack_sent")) << "the 491's own ACK, heard before the next round";
  EXPECT_EQ(session->GetState(), CallSession::Connected);
  EXPECT_EQ(leg_.Count("recv_reinvite"), 0u);

  ASSERT_EQ(session->SendReinvite(), 1) << "the 491 cleared the mark";
  const std::string again = Expect("INVITE ");
  ASSERT_NE(again, "");
  const uint32_t cseq = std::stoul(Header(again, "CSeq"));
  EXPECT_GT(cseq, std::stoul(Header(ours, "CSeq")));
  leg_.Forget();
  Send(Reply(again, 200, true));
  const std::string ack = Expect("ACK ");
  ASSERT_NE(ack, "");
  EXPECT_EQ(Header(ack, "CSeq"), std::to_string(cseq) + " ACK");
  EXPECT_EQ(ToTag(ack), "phone-tag");
  ASSERT_TRUE(leg_.WaitFor("ack_sent"));
  // The leg hears of the ACK when it is sent and again with its send report,
  // which may not have come yet.
  std::vector<std::string> calls = leg_.Calls();
  calls.erase(std::remove(calls.begin(), calls.end(), std::string("ack_sent")), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"apply_sdp_reanswer", "reestablished"}));

  // And the phone's next re-INVITE is taken.
  Send(Reinvite(3, true));
  EXPECT_EQ(Status(AnswerTo("3 INVITE")), "200");
  session->Destroy(false);
}

// A failed re-INVITE of ours leaves the call as it was, unless the answer
// says the dialog is gone (481, 408): then BYE, and the leg is told.
TEST_F(InDialogTest, FailedReinviteOfOurs) {
  const struct {
    int code;
    bool ends;
  } rows[] = {{488, false}, {500, false}, {603, false}, {481, true}, {408, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    CallSession* session = Established("failed-" + std::to_string(row.code));
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->SendHold(true));
    const std::string hold = Expect("INVITE ");
    ASSERT_NE(hold, "");
    Send(Reply(hold, row.code));
    if (row.ends) {
      ASSERT_TRUE(leg_.WaitFor("disconnected"));
      EXPECT_NE(Expect("BYE "), "");
      EXPECT_EQ(session->GetState(), CallSession::Disconnected);
    } else {
      ASSERT_TRUE(leg_.WaitFor("reestablished"));
      EXPECT_EQ(session->GetState(), CallSession::Connected);
      EXPECT_EQ(leg_.Count("disconnected"), 0u);
      EXPECT_TRUE(session->SendHold(false)) << "nothing left pending";
      EXPECT_NE(Expect("INVITE "), "");
    }
    session->Destroy(false);
    leg_.LetGo();
    leg_.Forget();
  }
}

// A challenged re-INVITE is sent again as it went, in either kind of
// dialog: the phone's tag, the next CSeq, the credentials; the ACK and the
// next request follow the retry's CSeq and carry the credentials too.
TEST_F(InDialogTest, ChallengedReinviteIsSentAgainInTheDialog) {
  for (const bool ours : {false, true}) {
    SCOPED_TRACE(ours ? "client dialog" : "server dialog");
    CallSession* session = ours ? Placed("auth-client") : Established("auth-server");
    ASSERT_NE(session, nullptr);
    if (!ours) {
      sip_profile_t::set_string(session->GetProfile().user_name, "alice");
      sip_profile_t::set_string(session->GetProfile().password, "secret");
    }
    ASSERT_EQ(session->SendReinvite(), 1);
    const std::string reinvite = Expect("INVITE ");
    ASSERT_NE(reinvite, "");
    EXPECT_EQ(ToTag(reinvite), "phone-tag");
    const uint32_t cseq = std::stoul(Header(reinvite, "CSeq"));
    std::string challenge = Reply(reinvite, 407);
    challenge.insert(challenge.find("Content-Length"),
                     "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"n-1\", qop=\"auth\"\r\n");
    Send(challenge);
    const std::string retry = Expect("INVITE ");
    ASSERT_NE(retry, "");
    EXPECT_EQ(retry.substr(0, retry.find("\r\n")), reinvite.substr(0, reinvite.find("\r\n")));
    EXPECT_EQ(ToTag(retry), "phone-tag") << "the re-INVITE, not the dialog's first INVITE";
    EXPECT_EQ(Header(retry, "CSeq"), std::to_string(cseq + 1) + " INVITE");
    EXPECT_EQ(Header(retry, "Proxy-Authorization").rfind("Digest username=\"alice\", realm=\"proxy\"", 0), 0u)
        << retry;
    EXPECT_NE(Body(retry).find("m=audio 40002"), std::string::npos);

    Send(Reply(retry, 200, true));
    std::string ack = Expect("ACK ");
    // The transaction's ACK of the 407 may go out after the retry.
    if (Header(ack, "CSeq") == std::to_string(cseq) + " ACK") ack = Expect("ACK ");
    ASSERT_NE(ack, "");
    EXPECT_EQ(Header(ack, "CSeq"), std::to_string(cseq + 1) + " ACK");
    ASSERT_TRUE(leg_.WaitFor("reestablished"));
    ASSERT_TRUE(session->SendDtmf('5', 100));
    const std::string info = Expect("INFO ");
    EXPECT_EQ(Header(info, "CSeq"), std::to_string(cseq + 2) + " INFO");
    EXPECT_NE(Header(info, "Proxy-Authorization"), "") << "the dialog's credentials";
    EXPECT_EQ(leg_.Count("disconnected"), 0u);
    session->Destroy(false);
    leg_.LetGo();
    leg_.Forget();
  }
}

// The phone never acknowledges our refusal of its re-INVITE (488, or 491
// when ours crossed it): the refusal's transaction times out and the call
// goes on; the next re-INVITE is taken.
TEST_F(InDialogTest, UnacknowledgedRefusalOfAReinviteKeepsTheCall) {
  const struct {
    int code;
    bool glare;
  } rows[] = {{488, false}, {491, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    core_log_capture_t log;
    CallSession* session = Established("refusal-noack-" + std::to_string(row.code));
    ASSERT_NE(session, nullptr);
    std::string ours;
    if (row.glare) {
      ASSERT_EQ(session->SendReinvite(), 1);
      ours = Expect("INVITE ");
      ASSERT_NE(ours, "");
    }
    leg_.reinvite_answer = reinvite_response_not_accepted_e;
    Send(Reinvite(2, true));
    EXPECT_EQ(Status(AnswerTo("2 INVITE")), std::to_string(row.code));
    if (row.glare) {
      Send(Reply(ours, 200, true));
      ASSERT_NE(Expect("ACK "), "");
      ASSERT_TRUE(leg_.WaitFor("reestablished"));
    }
    const uint32_t flags = hal_get_trace_flags();
    hal_set_trace_flags(flags | HAL_TRACE_TRANSACTIONS);
    for (int i = 0; i < 34; ++i) {
      hal::test_clock::advance(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 1000 && log.count("Timer H : Terminating") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hal_set_trace_flags(flags);
    EXPECT_EQ(log.count("Timer H : Terminating"), 1u);
    EXPECT_FALSE(leg_.WaitFor("disconnected", 300));
    EXPECT_EQ(session->GetState(), CallSession::Connected);
    EXPECT_EQ(Expect("BYE ", 100), "");

    leg_.reinvite_answer = reinvite_response_ok_e;
    Send(Reinvite(3, true));
    EXPECT_EQ(Status(AnswerTo("3 INVITE")), "200");
    Send(Request("ACK", call_id_, tag_, 3, "z9hG4bK-reack-3"));
    ASSERT_TRUE(leg_.WaitFor("recv_ack"));
    EXPECT_TRUE(RepeatsStop());
    session->Destroy(false);
    leg_.LetGo();
    leg_.Forget();
  }
}

// A challenged re-INVITE answered and then refused leaves the next one free
// to answer its own challenge.
TEST_F(InDialogTest, ChallengeAfterARefusedAuthorisedReinvite) {
  CallSession* session = Established("auth-refused");
  ASSERT_NE(session, nullptr);
  sip_profile_t::set_string(session->GetProfile().user_name, "alice");
  sip_profile_t::set_string(session->GetProfile().password, "secret");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    leg_.Forget();
    ASSERT_EQ(session->SendReinvite(), 1);
    const std::string reinvite = Expect("INVITE ");
    ASSERT_NE(reinvite, "");
    std::string challenge = Reply(reinvite, 407);
    challenge.insert(challenge.find("Content-Length"),
                     "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"n-" + std::to_string(round) + "\"\r\n");
    Send(challenge);
    const std::string retry = Expect("INVITE ");
    ASSERT_NE(retry, "") << "the challenge is answered";
    EXPECT_NE(Header(retry, "Proxy-Authorization"), "");
    Send(Reply(retry, 488));
    ASSERT_TRUE(leg_.WaitFor("reestablished"));
  }
  EXPECT_EQ(session->GetState(), CallSession::Connected);
  EXPECT_EQ(leg_.Count("disconnected"), 0u);
  session->Destroy(false);
}

// Our re-INVITE that the phone never answers times out as a 408 would:
// the dialog is taken as gone, BYE, and the leg is told.
TEST_F(InDialogTest, UnansweredReinviteEndsTheCall) {
  CallSession* session = Established("reinvite-timeout");
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(session->SendReinvite(), 1);
  ASSERT_NE(Expect("INVITE "), "");
  for (int i = 0; i < 33 && leg_.Count("disconnected") == 0; ++i) {
    hal::test_clock::advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(leg_.WaitFor("disconnected SIP/2.0 408"));
  EXPECT_NE(Expect("BYE "), "");
  EXPECT_EQ(session->GetState(), CallSession::Disconnected);
  EXPECT_EQ(session->end_code.load(), 408);
  session->Destroy(false);
}

}  // namespace
