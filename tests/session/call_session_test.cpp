// Call sessions over the running stack on loopback: the incoming call from
// INVITE to ACK, the 200 OK repeats under the test clock and their give-up,
// CANCEL before and after the 200, the offer in the 200 and the answer in
// the ACK, the manager's orphans, the leg's hold on its session, and a leg
// let go under a callback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "core/core_log_capture.h"
#include "hal_trace.h"

namespace {

using namespace call_test;

// Every bool the null leg is asked is false; a re-INVITE is taken.
TEST(NullLeg, AnswersFalseAndTakesReinvites) {
  sip_null_trunk_t& null_leg = sip_null_trunk_t::instance();
  EXPECT_EQ(&null_leg, &sip_null_trunk_t::instance());
  sip_profile_t profile;
  CallSession session(nullptr, profile, "null-leg");
  EXPECT_FALSE(session.HasLeg());
  EXPECT_EQ(session.PinLeg().get(), &null_leg);
  SIPMessage message;
  EXPECT_FALSE(null_leg.call_session__apply_sdp_offer(session, message));
  EXPECT_FALSE(null_leg.call_session__prepare_sdp_answer(session, message));
  EXPECT_FALSE(null_leg.call_session__prepare_sdp_offer(session, message));
  EXPECT_FALSE(null_leg.call_session__apply_sdp_answer(session, message));
  EXPECT_FALSE(null_leg.call_session__apply_sdp_reoffer(session, message));
  EXPECT_FALSE(null_leg.call_session__prepare_sdp_reanswer(session, message));
  EXPECT_FALSE(null_leg.call_session__prepare_sdp_reoffer(session, message, true));
  EXPECT_FALSE(null_leg.call_session__apply_sdp_reanswer(session, message));
  EXPECT_FALSE(null_leg.call_session__recv_refer(session, message));
  EXPECT_FALSE(null_leg.call_session__recv_options(session, message, message));
  EXPECT_EQ(null_leg.call_session__recv_reinvite(session, message), reinvite_response_ok_e);

  const struct {
    int value;
    std::u16string name;
  } names[] = {{0, u"reinvite_response_wait_e"},
               {1, u"reinvite_response_ok_e"},
               {2, u"reinvite_response_not_accepted_e"},
               {3, u"reinvite_response_error_e"},
               {4, u"reinvite_response_error_e"},
               {1000, u"reinvite_response_error_e"}};
  for (const auto& row : names) EXPECT_EQ(std::u16string(reinvite_response_name(row.value)), row.name) << row.value;
  session.Destroy(false);
}

class CallSessionTest : public CallTest {};

TEST_F(CallSessionTest, RingingThenAnswerWithSdpAndAck) {
  const std::string rr = "Record-Route: <sip:10.1.1.1;lr>, <sip:10.2.2.2;lr>\r\n";
  const std::string ok = Connect("call-ok", true, rr);
  ASSERT_NE(ok, "") << "no 200";
  CallSession* session = Session("call-ok");
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(WaitState(session, CallSession::Connected));
  const size_t first = ok.find("<sip:10.1.1.1;lr>");
  const size_t second = ok.find("<sip:10.2.2.2;lr>");
  EXPECT_NE(first, std::string::npos) << ok;
  EXPECT_NE(second, std::string::npos) << ok;
  EXPECT_LT(first, second) << "the Record-Route echoed in its order";
  EXPECT_NE(ok.find("Contact: <sip:ok@127.0.0.1:" + std::to_string(port_) + ";transport=UDP>"), std::string::npos)
      << ok;
  EXPECT_NE(ok.find("m=audio 40002"), std::string::npos) << "the leg's answer in the 200";
  ASSERT_TRUE(leg_.WaitFor("call_established SIP/2.0 200"));

  EXPECT_EQ(manager_->GetRetransmitThread().get_record_count(), 1);
  Send(Ack("call-ok", ToTag(ok)));
  ASSERT_TRUE(leg_.WaitFor("recv_ack"));
  EXPECT_TRUE(RepeatsStop());
  EXPECT_EQ(leg_.Count("call_established"), 1u);
  EXPECT_EQ(leg_.Count("disconnected"), 0u);
  EXPECT_EQ(leg_.Calls().front(), "apply_sdp_offer");
  session->Destroy(false);
}

TEST_F(CallSessionTest, OneToTagFromRingingOn) {
  Send(Invite("call-tag", true));
  ASSERT_TRUE(leg_.WaitFor("apply_sdp_offer"));
  CallSession* session = Session("call-tag");
  ASSERT_NE(session, nullptr);
  EXPECT_NE(Expect("SIP/2.0 100"), "") << "the admission's 100 Trying over UDP";
  session->AnswerCall(CallSession::AnswerCallDeferred);
  session->AnswerCall(CallSession::AnswerCallNow);
  const std::string ringing = Expect("SIP/2.0 180");
  const std::string ok = Expect("SIP/2.0 200");
  ASSERT_NE(ringing, "");
  ASSERT_NE(ok, "");
  EXPECT_FALSE(ToTag(ringing).empty());
  EXPECT_EQ(ToTag(ringing), ToTag(ok));
  EXPECT_TRUE(leg_.WaitFor("ringing_sent"));
  session->Destroy(false);
}

// The offer goes in our 200, the answer comes in the ACK.
TEST_F(CallSessionTest, InviteWithoutSdpEstablishesWithTheAck) {
  const std::string ok = Connect("call-late", false);
  ASSERT_NE(ok, "");
  EXPECT_NE(ok.find("m=audio 40002"), std::string::npos) << "our offer in the 200";
  EXPECT_EQ(leg_.Count("prepare_sdp_offer"), 1u);
  EXPECT_EQ(leg_.Count("call_established"), 0u) << "not before the answer";
  Send(Ack("call-late", ToTag(ok), true));
  ASSERT_TRUE(leg_.WaitFor("recv_ack"));
  EXPECT_EQ(leg_.Count("apply_sdp_answer"), 1u);
  EXPECT_EQ(leg_.First("call_established"), "call_established ACK sip:ok@127.0.0.1:" + std::to_string(port_) +
                                                " SIP/2.0");
  // A repeated ACK with SDP answers nothing more.
  Send(Ack("call-late", ToTag(ok), true));
  ASSERT_TRUE(Expect("never", 300).empty());
  EXPECT_EQ(leg_.Count("apply_sdp_answer"), 1u);
  EXPECT_EQ(leg_.Count("call_established"), 1u);
  Session("call-late")->Destroy(false);
}

// An ACK with SDP to a 200 that carried our answer (the INVITE had the offer)
// is no answer to apply.
TEST_F(CallSessionTest, SdpInTheAckOfAnAnswerIsNotApplied) {
  const std::string ok = Connect("call-early", true);
  ASSERT_NE(ok, "");
  ASSERT_TRUE(leg_.WaitFor("call_established"));
  Send(Ack("call-early", ToTag(ok), true));
  ASSERT_TRUE(leg_.WaitFor("recv_ack"));
  EXPECT_EQ(leg_.Count("apply_sdp_answer"), 0u);
  EXPECT_EQ(leg_.Count("apply_sdp_reanswer"), 0u);
  EXPECT_EQ(leg_.Count("call_established"), 1u);
  Session("call-early")->Destroy(false);
}

TEST_F(CallSessionTest, RefusedAnswerInTheAckEndsTheCallWithBye) {
  leg_.take_answer = false;
  const std::string ok = Connect("call-refuse", false);
  ASSERT_NE(ok, "");
  CallSession* session = Session("call-refuse");
  Send(Ack("call-refuse", ToTag(ok), true));
  const std::string bye = Expect("BYE ");
  ASSERT_NE(bye, "") << "the call is ended, not left half made";
  EXPECT_NE(bye.find("Call-ID: call-refuse"), std::string::npos) << bye;
  EXPECT_EQ(ToTag(bye), "phone-tag");
  ASSERT_TRUE(leg_.WaitFor("disconnected ACK "));
  EXPECT_EQ(leg_.Count("call_established"), 0u);
  EXPECT_EQ(session->GetState(), CallSession::Disconnected);
  EXPECT_EQ(leg_.last_event_when_told.load(), CallSession::NICT_ByeSent);
  session->Destroy(false);
}

// Under the test clock, one pass every 50 ms: the ticks (from the first
// send) at which the 200 goes again, and the give-up.
class RetransmitScheduleTest : public CallSessionTest {
 protected:
  struct schedule_t {
    std::vector<uint32_t> repeats;
    uint32_t gave_up = 0;
  };
  schedule_t Run(uint32_t until_ms, const std::string& ack_call_id = "", uint32_t ack_at = 0,
                 const std::string& to_tag = "") {
    schedule_t seen;
    // The schedule counts from the record's start, made with the 200.
    EXPECT_EQ(manager_->GetRetransmitThread().get_record_count(), 1);
    const uint32_t flags = hal_get_trace_flags();
    hal_set_trace_flags(flags | HAL_TRACE_GENERAL);
    const size_t repeats_before = log_.count("RETRANSMIT(") - log_.count("time expired");
    const size_t expired_before = log_.count("time expired for session");
    size_t repeats = repeats_before;
    for (uint32_t t = 50; t <= until_ms; t += 50) {
      hal::test_clock::advance(50);
      if (!ack_call_id.empty() && t == ack_at) {
        Send(Ack(ack_call_id, to_tag));
        EXPECT_TRUE(leg_.WaitFor("recv_ack"));
        EXPECT_TRUE(RepeatsStop());
      }
      manager_->GetRetransmitThread().handle_retransmission();
      const size_t now = log_.count("RETRANSMIT(") - log_.count("time expired");
      if (now > repeats) seen.repeats.push_back(t);
      repeats = now;
      if (seen.gave_up == 0 && log_.count("time expired for session") > expired_before) seen.gave_up = t;
    }
    hal_set_trace_flags(flags);
    return seen;
  }
  core_log_capture_t log_;
};

TEST_F(RetransmitScheduleTest, SixRepeatsThenByeWhenTheLegWaitsForTheAck) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "wait-ack" : "no wait-ack");
    manager_->wait_for_ack = wait;
    const std::string call_id = wait ? "noack-wait" : "noack-go";
    const std::string ok = Connect(call_id, true);
    ASSERT_NE(ok, "");
    const schedule_t seen = Run(17000);
    EXPECT_EQ(seen.repeats, (std::vector<uint32_t>{500, 1500, 3500, 7500, 11500, 15500}));
    EXPECT_EQ(seen.gave_up, 16000u);
    int repeats_on_wire = 0;
    while (!Expect("SIP/2.0 200", 300).empty()) ++repeats_on_wire;
    CallSession* session = Session(call_id);
    ASSERT_NE(session, nullptr);
    if (wait) {
      EXPECT_EQ(repeats_on_wire, 6);
      EXPECT_EQ(leg_.Count("disconnected SIP/2.0 408 Request Timeout\r\n"), 1u) << "a bare 408";
      EXPECT_EQ(session->GetState(), CallSession::Disconnected);
      EXPECT_EQ(session->end_code.load(), 408);
    } else {
      EXPECT_EQ(repeats_on_wire, 6);
      EXPECT_EQ(leg_.Count("disconnected"), 0u);
      EXPECT_EQ(session->GetState(), CallSession::Connected);
    }
    EXPECT_EQ(manager_->GetRetransmitThread().get_record_count(), 0);
    session->Destroy(false);
    leg_.LetGo();
    leg_.Forget();
  }
}

TEST_F(RetransmitScheduleTest, ByeAfterTheGiveUpReachesThePhone) {
  const std::string ok = Connect("noack-bye", true);
  ASSERT_NE(ok, "");
  Run(16000);
  std::string bye;
  for (int i = 0; i < 10 && bye.empty(); ++i) {
    std::string got = phone_->receive(500);
    if (got.rfind("BYE ", 0) == 0) bye = got;
  }
  ASSERT_NE(bye, "");
  EXPECT_NE(bye.find("Call-ID: noack-bye"), std::string::npos);
  Session("noack-bye")->Destroy(false);
}

// The ACK before any repeat, on the first or on a late one: no more
// repeats, no give-up.
TEST_F(RetransmitScheduleTest, AckStopsTheRepeats) {
  const struct {
    const char* call_id;
    uint32_t ack_at;
    std::vector<uint32_t> repeats;
  } rows[] = {{"ack-first", 250, {}}, {"ack-on-first-repeat", 600, {500}}, {"ack-late", 8000, {500, 1500, 3500, 7500}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call_id);
    const std::string ok = Connect(row.call_id, true);
    ASSERT_NE(ok, "");
    const schedule_t seen = Run(17000, row.call_id, row.ack_at, ToTag(ok));
    EXPECT_EQ(seen.repeats, row.repeats);
    EXPECT_EQ(seen.gave_up, 0u);
    EXPECT_EQ(manager_->GetRetransmitThread().get_record_count(), 0);
    EXPECT_EQ(leg_.Count("disconnected"), 0u);
    Session(row.call_id)->Destroy(false);
    leg_.LetGo();
    leg_.Forget();
  }
}

// The log names states, events and answer modes in full.
TEST_F(CallSessionTest, LogLinesNameStatesEventsAndModes) {
  core_log_capture_t log;
  const uint32_t flags = hal_get_trace_flags();
  hal_set_trace_flags(flags | HAL_TRACE_ARRIVAL);
  Send(Invite("log-names", true));
  ASSERT_TRUE(leg_.WaitFor("apply_sdp_offer"));
  CallSession* session = Session("log-names");
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(WaitState(session, CallSession::NewCall));
  session->AnswerCall(CallSession::AnswerCallDeferred);
  ASSERT_NE(Expect("SIP/2.0 180"), "");
  ASSERT_TRUE(WaitState(session, CallSession::Alerting));
  // A second INVITE of the call, on a branch of its own, while it rings.
  std::string again = Invite("log-names", true);
  again.replace(again.find("z9hG4bK-inv-"), 12, "z9hG4bK-again-");
  Send(again);
  ASSERT_NE(Expect("SIP/2.0 409"), "");
  session->AnswerCall(CallSession::AnswerCallNow);
  const std::string ok = Expect("SIP/2.0 200");
  ASSERT_NE(ok, "");
  Send(Ack("log-names", ToTag(ok)));
  ASSERT_TRUE(leg_.WaitFor("recv_ack"));
  hal_set_trace_flags(flags);
  EXPECT_EQ(log.count("Incoming INVITE while the call is being answered (Alerting) : 409"), 1u);
  EXPECT_EQ(log.count(" : Answer Call : mode AnswerCallDeferred"), 1u);
  EXPECT_EQ(log.count(" : Answer Call : mode AnswerCallNow"), 1u);
  EXPECT_GE(log.count("internal Answer Call : mode AnswerCallNow"), 1u);
  EXPECT_GE(log.count("session event IST_AnswerNow message INVITE"), 1u);
  session->Destroy(false);
}

TEST_F(CallSessionTest, CancelWhileRingingThenALateAnswer) {
  Send(Invite("cancel-ring", true));
  ASSERT_TRUE(leg_.WaitFor("apply_sdp_offer"));
  CallSession* session = Session("cancel-ring");
  session->AnswerCall(CallSession::AnswerCallDeferred);
  ASSERT_NE(Expect("SIP/2.0 180"), "");
  Send(Cancel("cancel-ring"));
  // The two answers go down separately and may come in either order.
  std::string ok, terminated;
  for (int i = 0; i < 2; ++i) {
    const std::string got = Expect("SIP/2.0 ");
    if (got.rfind("SIP/2.0 200", 0) == 0) ok = got;
    if (got.rfind("SIP/2.0 487", 0) == 0) terminated = got;
  }
  ASSERT_NE(ok, "");
  EXPECT_NE(ok.find("CSeq: 1 CANCEL"), std::string::npos) << ok;
  ASSERT_NE(terminated, "");
  EXPECT_NE(terminated.find("CSeq: 1 INVITE"), std::string::npos);
  ASSERT_TRUE(leg_.WaitFor("disconnected CANCEL "));
  EXPECT_EQ(session->GetState(), CallSession::Cancelling);
  EXPECT_EQ(leg_.last_event_when_told.load(), CallSession::NIST_RecvCancel);
  // The leg answers late: told disconnected again, nothing sent.
  session->AnswerCall(CallSession::AnswerCallNow);
  EXPECT_EQ(leg_.Count("disconnected CANCEL "), 2u);
  EXPECT_EQ(Expect("SIP/2.0 200", 300), "");
  EXPECT_EQ(session->GetState(), CallSession::Cancelling);
  session->Destroy(false);
}

// Too late to cancel: the CANCEL is answered and the call goes on.
TEST_F(CallSessionTest, CancelAfterTheAnswerIsAnsweredAndChangesNothing) {
  const std::string ok = Connect("cancel-late", true);
  ASSERT_NE(ok, "");
  CallSession* session = Session("cancel-late");
  Send(Cancel("cancel-late"));
  std::string answer;
  for (int i = 0; i < 10 && answer.empty(); ++i) {
    std::string got = Expect("SIP/2.0 ", 1000);
    if (got.find("CSeq: 1 CANCEL") != std::string::npos) answer = got;
    EXPECT_EQ(got.find("487"), std::string::npos) << got;
  }
  ASSERT_EQ(answer.rfind("SIP/2.0 200", 0), 0u) << answer;
  EXPECT_EQ(session->GetState(), CallSession::Connected);
  EXPECT_EQ(leg_.Count("disconnected"), 0u);
  EXPECT_EQ(manager_->GetRetransmitThread().get_record_count(), 1) << "the 200 is still repeated until its ACK";
  Send(Ack("cancel-late", ToTag(ok)));
  ASSERT_TRUE(leg_.WaitFor("recv_ack"));
  session->Destroy(false);
}

TEST_F(CallSessionTest, RefusalsOfTheIncomingInvite) {
  const struct {
    const char* call_id;
    bool has_leg;
    bool apply_offer;
    int reject_code;
    const char* reject_reason;
    const char* status_line;
  } rows[] = {
      {"refuse-noleg", false, true, 0, "", "SIP/2.0 404 Not Found"},
      {"refuse-account", false, true, 603, "Decline", "SIP/2.0 603 Decline"},
      {"refuse-sdp", true, false, 0, "", "SIP/2.0 415 Unsupported Media Type"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call_id);
    manager_->leg = row.has_leg ? &leg_ : nullptr;
    manager_->reject_code = row.reject_code;
    manager_->reject_reason = row.reject_reason;
    leg_.apply_offer = row.apply_offer;
    Send(Invite(row.call_id, true));
    const std::string got = Expect(row.status_line);
    EXPECT_EQ(got.rfind(row.status_line, 0), 0u) << got;
    leg_.LetGo();
  }
  // Refused calls end themselves 30 s later.
  for (int i = 0; i < 1000 && manager_->GetTimerCount() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(manager_->GetTimerCount(), 3);
  for (int i = 0; i < 31; ++i) {
    hal::test_clock::advance(1000);
    g_async_caller.drain();
  }
  EXPECT_EQ(manager_->GetSessionCount(), 0);
}

// The leg's reference outlives the purgatory; its release deletes.
TEST_F(CallSessionTest, LegHoldsItsSessionPastThePurgatory) {
  const int64_t before = RC_GetObjectCount(RC_OBJ_CALL_SESSION);
  const std::string ok = Connect("held", true);
  ASSERT_NE(ok, "");
  CallSession* session = leg_.Session();
  ASSERT_NE(session, nullptr);
  EXPECT_GE(session->GetRefCount(), 2) << "the manager's and the leg's (a worker may hold one more a moment)";
  session->Destroy(false);
  const uint32_t t = hal::timer_t::get_ticks();
  manager_->CheckPurgatory(t + 30001);
  manager_->CheckPurgatory(t + 60002);
  EXPECT_EQ(manager_->GetPurgatoryCount(), 0);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_CALL_SESSION), before + 1) << "kept for the leg";
  EXPECT_EQ(session->GetId()[0], 'U');
  EXPECT_FALSE(session->HasLeg()) << "an ended session calls no leg";
  leg_.LetGo();
  // Gone with the last reference: the leg's, or a worker's just after.
  for (int i = 0; i < 2000 && RC_GetObjectCount(RC_OBJ_CALL_SESSION) != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_CALL_SESSION), before);
}

// The owner lets go of its leg from another thread while a callback of the
// session is under way: the leg lives until the callback returns, goes then
// on the queue processor, and the session calls it no more.
TEST_F(CallSessionTest, LegLetGoDuringACallbackLivesUntilItReturns) {
  std::atomic<int> gone{0};
  auto* leg = new counted_leg_t(&gone);
  std::promise<void> entered;
  std::promise<void> let_go;
  std::shared_future<void> let_go_done = let_go.get_future().share();
  std::atomic<int> gone_inside{-1};
  leg->in_message = [&] {
    entered.set_value();
    let_go_done.wait();
    gone_inside = gone.load();
  };
  manager_->leg = leg;
  const std::string ok = Connect("let-go", false);
  ASSERT_NE(ok, "");
  manager_->leg = nullptr;
  const std::string tag = ToTag(ok);
  Send(Ack("let-go", tag, true));
  ASSERT_TRUE(leg->WaitFor("recv_ack"));
  CallSession* session = leg->Session();
  ASSERT_NE(session, nullptr);

  Send(Request("MESSAGE", "let-go", tag, 2, "z9hG4bK-msg-let-go-2"));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
  leg->Release();
  let_go.set_value();
  EXPECT_NE(Expect("SIP/2.0 200"), "");
  for (int i = 0; i < 2000 && gone.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(gone.load(), 1);
  EXPECT_EQ(gone_inside.load(), 0) << "the leg went under its own callback";
  EXPECT_FALSE(session->HasLeg());

  // The next request reaches no leg.
  Send(Request("MESSAGE", "let-go", tag, 3, "z9hG4bK-msg-let-go-3"));
  EXPECT_NE(Expect("SIP/2.0 200"), "");
  EXPECT_EQ(gone.load(), 1);
  session->Destroy(false);
}

TEST_F(CallSessionTest, OrphansAreAnsweredButNeverAnAckNorAnInvite) {
  // From the network: a BYE and an OPTIONS that no session takes.
  Send(Request("BYE", "orphan-bye", "x", 2, "z9hG4bK-orphan-bye"));
  const std::string not_found = Expect("SIP/2.0 404");
  EXPECT_NE(not_found.find("Call-ID: orphan-bye"), std::string::npos) << not_found;
  std::string options = Request("OPTIONS", "orphan-options", "", 1, "z9hG4bK-orphan-options");
  options.insert(options.find("Content-Length"), "Accept: text/plain, APPLICATION/SDP\r\n");
  Send(options);
  const std::string answer = Expect("SIP/2.0 200");
  EXPECT_NE(answer.find("Allow: INVITE, ACK, CANCEL, OPTIONS, INFO, MESSAGE, BYE, REFER, NOTIFY"), std::string::npos)
      << answer;

  // Handed to the orphan path: nothing goes down for an ACK or an INVITE,
  // while a BYE's answer does.
  core_log_capture_t log;
  const uint32_t flags = hal_get_trace_flags();
  hal_set_trace_flags(flags | HAL_TRACE_TRANSACTIONS);
  auto parse = [&](const std::string& text) {
    return session_test::Parse(text, "127.0.0.1", phone_->port, "127.0.0.1", port_);
  };
  manager_->OnOrphanedMessage(parse(Ack("orphan-ack", "x")), 404);
  manager_->OnOrphanedMessage(parse(Invite("orphan-invite", false)), 404);
  manager_->OnOrphanedMessage(parse(Request("BYE", "orphan-bye2", "x", 2, "z9hG4bK-orphan-bye2")), 404);
  hal_set_trace_flags(flags);
  EXPECT_EQ(log.count("orphan-ack"), 0u);
  EXPECT_EQ(log.count("orphan-invite"), 0u);
  EXPECT_GT(log.count("orphan-bye2"), 0u);
}

}  // namespace
