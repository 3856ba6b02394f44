// The session manager: dispatch of stack events, orphans, session events,
// timers across the tick wrap, the purgatory's two steps, stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hal_async.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "core/loopback.h"
#include "session_fixture.h"
#include "sip_user_agent.h"
#include "core/core_log_capture.h"
#include "core/transport_fixture.h"
#include "hal_trace.h"

namespace {

using namespace session_test;

// Runs the manager without a user agent, so messages go in through Dispatch and time moves only
// when a test moves it.
class SessionManagerTest : public LiveCountersTest {
 protected:
  // The clock starts 4096 ticks before the 32-bit counter wraps, so a period of 5 seconds or more
  // ends on the far side of zero.
  void SetUp() override { hal::test_clock::enable(0xFFFFF000u); }
  void TearDown() override {
    // The manager goes first, while the test clock and the deferred-call thread still serve it.
    // Draining then finishes calls already queued, and only after that does the base class compare
    // the live counts.
    manager_.reset();
    g_async_caller.drain();
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }
  void Dispatch(const SIPMessage& message) {
    // The event is a local, so it is valid only until DispatchStackEvent returns.
    sip_event_message_t event(message, TransactionId(message));
    manager_->DispatchStackEvent(&event);
  }
  // Advances the test clock a second at a time and lets the manager's
  // deferred check run after each.
  void AdvanceSeconds(int seconds) {
    // One large jump would give the deferred check a single chance to run. Draining after each
    // second makes sure the check for that second is over before the clock moves again.
    for (int i = 0; i < seconds; ++i) {
      hal::test_clock::advance(1000);
      g_async_caller.drain();
    }
  }
  std::unique_ptr<test_manager_t> manager_ = std::make_unique<test_manager_t>();
};

// Covers four messages that match no session and one whose session has ended. Only an INVITE may
// open a session here; the ACK, the OPTIONS and the 180 response are recorded as orphans.
TEST_F(SessionManagerTest, MessagesWithoutASessionAreCreatedOrOrphaned) {
  Dispatch(Parse(Invite("new-1")));
  SIPSession* session = manager_->FindByCallId("NEW-1");  // keys compare without case
  ASSERT_NE(session, nullptr);
  // The cast holds because test_manager_t makes nothing but counted_session_t. The count of 1
  // shows that the INVITE that created the session was also delivered to it.
  EXPECT_EQ(static_cast<counted_session_t*>(session)->received.load(), 1);
  EXPECT_EQ(manager_->FindByRef(session->GetId()), session);

  std::string ack = Invite("none-2");
  // "INVITE" is the first six characters, so this changes the start line only. The next line then
  // changes the CSeq method, since a request must name the same method in both places.
  ack.replace(0, 6, "ACK");
  ack.replace(ack.find("1 INVITE"), 8, "1 ACK");
  Dispatch(Parse(ack));
  std::string options = Invite("none-3");
  options.replace(0, 6, "OPTIONS");
  options.replace(options.find("1 INVITE"), 8, "1 OPTIONS");
  Dispatch(Parse(options));
  SIPMessage response;
  Parse(Invite("none-4")).CreateResponse(response, 180);
  Dispatch(response);
  // A session that has ended answers no more.
  session->Destroy(false);
  // This message is an INVITE with the Call-ID of the ended session. It therefore opens a new
  // session and does not become a fourth orphan.
  SIPMessage bye = Parse(Invite("new-1"));
  Dispatch(bye);

  const auto orphans = manager_->Orphans();
  // Orphans are recorded in the order they were dispatched, so the indexes below follow the order
  // above.
  ASSERT_EQ(orphans.size(), 3u);
  EXPECT_EQ(orphans[0].rfind("ACK ", 0), 0u) << orphans[0];
  EXPECT_EQ(orphans[1].rfind("OPTIONS ", 0), 0u) << orphans[1];
  EXPECT_EQ(orphans[2].rfind("SIP/2.0 180", 0), 0u) << orphans[2];
  EXPECT_NE(orphans[2].find("-> 404"), std::string::npos);
  EXPECT_EQ(manager_->GetSessionCount(), 1) << "the new INVITE of an ended Call-ID made a fresh session";
}

TEST_F(SessionManagerTest, SessionEventForADestroyedSessionIsAnOrphan) {
  SIPSession* session = manager_->CreateClientSession(sip_profile_t(), "event-1");
  ASSERT_NE(session, nullptr);
  // Copied because the text belongs to the session, while the events below are made after its end.
  const std::string id = session->GetId();
  session->Destroy(false);
  // Taken from the queue after the session ended.
  manager_->ProcessQueueEvent(nullptr, new SIPSessionEvent(id.c_str(), 7, Parse(Invite("event-1"))));
  // Queued for a session no longer alive: freed at once.
  session->EnqueueEvent(new SIPSessionEvent(id.c_str(), 8, Parse(Invite("event-1"))));
  const auto orphans = manager_->Orphans();
  // Two events were handed over but one orphan is expected: the event processed from the queue is
  // reported with its message, and the one refused by EnqueueEvent is dropped without a report.
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_NE(orphans[0].find("INVITE sip:bob@10.0.0.1 SIP/2.0 -> 404"), std::string::npos) << orphans[0];
}

TEST_F(SessionManagerTest, TimersFireOnceDueAcrossTheTickWrap) {
  SIPSession* a = manager_->CreateClientSession(sip_profile_t(), "timer-a");
  SIPSession* b = manager_->CreateClientSession(sip_profile_t(), "timer-b");
  const uint32_t start = hal::timer_t::get_ticks();
  manager_->StartSessionTimer(a, SIPSession::TIMER_AUTO_DESTRUCT, 3000, true);
  manager_->StartSessionTimer(a, SIPSession::TIMER_AUTO_DESTRUCT, 30000, true);  // restarted, not added
  manager_->StartSessionTimer(a, SIPSession::TIMER_KEEP_ALIVE, 1000, false);
  manager_->StartSessionTimer(a, SIPSession::TIMER_EXPIRES, 5000, false);
  manager_->StartSessionTimer(b, SIPSession::TIMER_EXPIRES, 5000, false);
  // Five starts leave four timers, because a timer is identified by its session and id together:
  // three for a and one for b.
  EXPECT_EQ(manager_->GetTimerCount(), 4);
  // An id of -1 stops all timers of the session.
  manager_->StopSessionTimer(a, -1);
  EXPECT_EQ(manager_->GetTimerCount(), 1) << "all of a's, none of b's";

  // The single 30 s timer is due strictly after start + period: the check at
  // exactly that tick leaves it, the next one fires it and drops it.
  manager_->StartSessionTimer(a, SIPSession::TIMER_AUTO_DESTRUCT, 30000, true);
  // The sum wraps: 0xFFFFF000 + 30000 is 25904, which is smaller than start. A plain comparison of
  // ticks would misjudge it, so dueness has to come from the unsigned difference.
  manager_->CheckSessionTimers(start + 30000);
  EXPECT_TRUE(a->IsAlive());
  manager_->CheckSessionTimers(start + 30001);
  EXPECT_FALSE(a->IsAlive()) << "auto-destruct fired past the wrap";
  // The timer left is the 5 s one of b. It was overdue in both checks but was started with false
  // as its last argument, so firing does not remove it.
  EXPECT_EQ(manager_->GetTimerCount(), 1);
  manager_->StopSessionTimer(b, -1);

  // Through the platform timer and the deferred-call thread, from
  // 0xFFFFF000 over the wrap.
  b->StartAutoDestructTimer(30);
  // The clock has not moved so far, as the checks above were given their ticks. After 30 steps
  // exactly 30000 ms have passed, which is not yet past the period; the 31st step is.
  AdvanceSeconds(30);
  EXPECT_TRUE(b->IsAlive());
  AdvanceSeconds(1);
  EXPECT_FALSE(b->IsAlive());
}

TEST_F(SessionManagerTest, TimersStayFoundAfterOthersAreStopped) {
  SIPSession* a = manager_->CreateClientSession(sip_profile_t(), "moved-a");
  SIPSession* b = manager_->CreateClientSession(sip_profile_t(), "moved-b");
  SIPSession* c = manager_->CreateClientSession(sip_profile_t(), "moved-c");
  const uint32_t start = hal::timer_t::get_ticks();
  manager_->StartSessionTimer(a, SIPSession::TIMER_AUTO_DESTRUCT, 1000, true);
  manager_->StartSessionTimer(b, SIPSession::TIMER_AUTO_DESTRUCT, 2000, true);
  manager_->StartSessionTimer(b, SIPSession::TIMER_EXPIRES, 60000, false);
  manager_->StartSessionTimer(c, SIPSession::TIMER_AUTO_DESTRUCT, 3000, true);
  // Each stop frees a place that another timer takes; the ones that moved
  // must still be found by their session and id.
  manager_->StopSessionTimer(a, SIPSession::TIMER_AUTO_DESTRUCT);
  manager_->StopSessionTimer(b, SIPSession::TIMER_EXPIRES);
  manager_->StopSessionTimer(a, SIPSession::TIMER_EXPIRES);  // none: no change
  // Shortens the period of c from 3000 to 1500. The clock stands still in this test, so the timer
  // becomes due at start + 1501.
  manager_->UpdateSessionTimer(c, SIPSession::TIMER_AUTO_DESTRUCT, 1500, true);
  manager_->UpdateSessionTimer(a, SIPSession::TIMER_AUTO_DESTRUCT, 500, true);  // stopped: not restarted
  // What remains is the auto-destruct timer of b at 2000 and that of c at 1500.
  EXPECT_EQ(manager_->GetTimerCount(), 2);

  // At this tick the stopped 1000 ms timer of a would be due, and so would the 500 ms update if it
  // had started a timer again.
  manager_->CheckSessionTimers(start + 1001);
  EXPECT_TRUE(a->IsAlive() && b->IsAlive() && c->IsAlive());
  manager_->CheckSessionTimers(start + 1501);
  EXPECT_TRUE(b->IsAlive());
  EXPECT_FALSE(c->IsAlive()) << "the timer that moved fired at its new period";
  manager_->CheckSessionTimers(start + 2001);
  EXPECT_FALSE(b->IsAlive());
  EXPECT_TRUE(a->IsAlive());
  EXPECT_EQ(manager_->GetTimerCount(), 0);
}

// Starting, restarting and stopping a session's timers costs the same with
// 8,000 sessions holding timers as with 1,000.
TEST_F(SessionManagerTest, TimerCostDoesNotGrowWithTheSessionCount) {
  const int sizes[] = {1000, 2000, 4000, 8000};
  double per_item[4] = {};
  for (int s = 0; s < 4; ++s) {
    std::vector<SIPSession*> sessions;
    // The Call-ID holds both the size index and the session index, because the same manager serves
    // all four sizes and no Call-ID may repeat.
    for (int i = 0; i < sizes[s]; ++i)
      sessions.push_back(manager_->CreateClientSession(sip_profile_t(), ("growth-" + std::to_string(s) + "-" +
                                                                         std::to_string(i)).c_str()));
    double best = 1e9;
    // The best of three rounds is kept, so that a pause of the machine in one round does not count
    // as cost.
    for (int round = 0; round < 3; ++round) {
      const auto begin = std::chrono::steady_clock::now();
      // Each step is a loop of its own so that all sessions hold their timers at once. With 8,000
      // sessions, 16,000 timers exist when the updates and stops begin.
      for (SIPSession* session : sessions) {
        manager_->StartSessionTimer(session, SIPSession::TIMER_KEEP_ALIVE, 10000, false);
        manager_->StartSessionTimer(session, SIPSession::TIMER_EXPIRES, 20000, false);
      }
      for (SIPSession* session : sessions) {
        manager_->UpdateSessionTimer(session, SIPSession::TIMER_EXPIRES, 30000, false);
        manager_->StopSessionTimer(session, SIPSession::TIMER_KEEP_ALIVE);
      }
      for (SIPSession* session : sessions) manager_->StopSessionTimer(session, -1);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      best = std::min(best, seconds / sizes[s]);
    }
    EXPECT_EQ(manager_->GetTimerCount(), 0);
    per_item[s] = best;
    std::printf("%d sessions: %.3f us per session\n", sizes[s], best * 1e6);
    // Ending the sessions and emptying the purgatory lets the next size start without the sessions
    // of this one.
    for (SIPSession* session : sessions) session->Destroy(false);
    manager_->CleanupPurgatory();
  }
  // If each operation searched all timers, eight times the sessions would cost about eight times
  // as much per session. The limit of four lies between that and a constant cost, with room for
  // cache effects and noise.
  EXPECT_LT(per_item[3], 4 * per_item[0]);
}

TEST_F(SessionManagerTest, PurgatoryMarksReadyAfterThirtySecondsAndDeletesThirtyLater) {
  // Sessions of earlier tests have already raised the static counter, so only the difference
  // counts.
  const int deleted_before = counted_session_t::deleted.load();
  SIPSession* session = manager_->CreateClientSession(sip_profile_t(), "purge-1");
  auto* counted = static_cast<counted_session_t*>(session);
  const uint32_t t = hal::timer_t::get_ticks();
  session->Destroy(false);
  ASSERT_EQ(manager_->GetPurgatoryCount(), 1);

  // The limit is strict here too: at exactly 30000 ms the session is not marked yet.
  manager_->CheckPurgatory(t + 30000);
  EXPECT_EQ(session->ready_to_destroy, 0);
  manager_->CheckPurgatory(t + 30001);
  EXPECT_EQ(session->ready_to_destroy, 1);
  // The second wait starts at the tick of the marking. From t + 30001 to t + 60001 is exactly
  // 30000 ms, so the session survives until the next tick.
  manager_->CheckPurgatory(t + 60001);
  EXPECT_EQ(manager_->GetPurgatoryCount(), 1);
  // Has to be read before the next check, which deletes the session. After that only the static
  // counter may be used.
  EXPECT_EQ(counted->destroy_runs.load(), 1);
  manager_->CheckPurgatory(t + 60002);
  EXPECT_EQ(manager_->GetPurgatoryCount(), 0);
  EXPECT_EQ(counted_session_t::deleted.load(), deleted_before + 1);
}

TEST_F(SessionManagerTest, StopRefusesWorkAndFreesWhatIsLeft) {
  SIPSession* session = manager_->CreateClientSession(sip_profile_t(), "stop-1");
  ASSERT_NE(session, nullptr);
  manager_->Stop();
  // A stopped manager finds no session, even though this one is still in its list.
  EXPECT_EQ(manager_->FindByCallId("stop-1"), nullptr);
  EXPECT_EQ(manager_->CreateClientSession(sip_profile_t(), "stop-2"), nullptr);
  EXPECT_FALSE(session->IsAlive());
  EXPECT_EQ(manager_->GetSessionCount(), 1) << "stays listed until the manager goes";
  // Both calls hand over an event made with new. After the stop they must still free it, one when
  // queuing is refused and the other when processing.
  session->EnqueueEvent(new SIPSessionEvent(session->GetId(), 1, SIPMessage()));
  manager_->ProcessQueueEvent(nullptr, new SIPSessionEvent(session->GetId(), 1, SIPMessage()));
  // The fixture checks that no event, message or session is left alive.
}

// Over the running stack on loopback: what the base manager answers, and
// where a strict next hop takes an in-dialog request.
// Hands every stack event to one manager, as the service will.
class routing_agent_t : public SIPUserAgent {
 public:
  void ProcessEvent(sip_stack_event_t* event) override {
    // The count goes up before the manager is read, and Detach does the reverse: it clears the
    // pointer and then reads the count. So a dispatch either sees null or is seen by Detach and
    // waited for.
    in_flight.fetch_add(1);
    if (test_manager_t* m = manager.load()) m->DispatchStackEvent(event);
    in_flight.fetch_sub(1);
  }
  // Stops the routing and waits for a dispatch under way.
  void Detach() {
    // Once this returns, no dispatch uses the manager any more and it may be destroyed.
    manager = nullptr;
    while (in_flight.load() != 0) std::this_thread::yield();
  }
  std::atomic<test_manager_t*> manager{nullptr};
  std::atomic<int> in_flight{0};
};

class SessionManagerWireTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_NE(port_, 0);
    agent_ = std::make_unique<SIPUserAgent>();
    agent_->GetStack().set_accepting(true);
    ASSERT_TRUE(agent_->Start(2, loopback(), port_, false));
    manager_ = std::make_unique<test_manager_t>(agent_.get());
  }
  void TearDown() override {
    // The manager holds a pointer to the agent, so it has to go before the agent is terminated and
    // deleted.
    manager_.reset();
    agent_->Terminate();
    agent_.reset();
    g_async_caller.drain();
    LiveCountersTest::TearDown();
  }
  std::unique_ptr<SIPUserAgent> agent_;
  std::unique_ptr<test_manager_t> manager_;
  uint16_t port_ = 0;
};

TEST_F(SessionManagerWireTest, OrphanedRequestsAreAnsweredButNeverAnAck) {
  // A BYE from the network that no session takes is answered 404.
  routing_agent_t routed;
  routed.GetStack().set_accepting(true);
  const uint16_t port = free_port();
  ASSERT_TRUE(routed.Start(2, loopback(), port, false));
  {
    // The inner scope ends the manager's life before routed is terminated. Detach must come before
    // the closing brace, because the stack's threads could otherwise still dispatch into it.
    test_manager_t manager(&routed);
    manager.pass_orphans = true;
    // With no session made for the BYE, it takes the orphan path, and pass_orphans lets the base
    // class answer it.
    manager.refuse_new = true;
    routed.manager = &manager;
    transport_test::peer_t phone(NET_SOCKET_UDP);
    // The Via names the port the phone is bound to, so that the answer comes back to it.
    const std::string via = "127.0.0.1:" + std::to_string(phone.port);
    std::string bye = Invite("orphan-2", "", via);
    bye.replace(0, 6, "BYE");
    bye.replace(bye.find("1 INVITE"), 8, "1 BYE");
    ASSERT_GT(phone.send_to(bye, port), 0);
    const std::string answer = phone.receive();
    EXPECT_EQ(answer.rfind("SIP/2.0 404", 0), 0u) << answer;
    EXPECT_NE(answer.find("orphan-2"), std::string::npos) << answer;

    // An ACK handed to the orphan path is never answered: nothing goes down
    // to the transaction layer for it, while a BYE's answer does.
    core_log_capture_t log;
    const uint32_t flags = hal_get_trace_flags();
    hal_set_trace_flags(flags | HAL_TRACE_TRANSACTIONS);
    std::string ack = Invite("orphan-ack", "", via);
    ack.replace(0, 6, "ACK");
    ack.replace(ack.find("1 INVITE"), 8, "1 ACK");
    // Called directly and not sent over the network, so the log holds what the orphan path itself
    // hands down. The separate Call-IDs keep the two cases apart in the log.
    manager.OnOrphanedMessage(Parse(ack, "127.0.0.1", phone.port, "127.0.0.1", port), 404);
    std::string bye2 = Invite("orphan-bye", "", via);
    bye2.replace(0, 6, "BYE");
    bye2.replace(bye2.find("1 INVITE"), 8, "1 BYE");
    manager.OnOrphanedMessage(Parse(bye2, "127.0.0.1", phone.port, "127.0.0.1", port), 404);
    hal_set_trace_flags(flags);
    EXPECT_EQ(log.count("orphan-ack"), 0u) << "nothing handed down for the ACK";
    EXPECT_GT(log.count("orphan-bye"), 0u) << "the answer handed down";
    routed.Detach();
  }
  routed.Terminate();
}

TEST_F(SessionManagerWireTest, StrictNextHopBecomesTheRequestUri) {
  // The proxy stands for the Record-Route entry and the target for the Contact of the answer. With
  // a socket for each, the test sees which of them the BYE really reaches.
  transport_test::peer_t proxy(NET_SOCKET_UDP);
  transport_test::peer_t target(NET_SOCKET_UDP);
  sip_profile_t profile;
  profile.address = loopback().s_addr;
  profile.port = target.port;
  profile.local_address = loopback().s_addr;
  profile.local_port = port_;
  SIPSession* session = manager_->CreateClientSession(profile, "strict-1");
  ASSERT_NE(session, nullptr);
  const std::string invite =
      "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) +
      ";branch=z9hG4bK-strict\r\nFrom: <sip:alice@127.0.0.1>;tag=our-tag\r\nTo: <sip:bob@127.0.0.1>\r\n"
      "Call-ID: strict-1\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@127.0.0.1>\r\nContent-Length: 0\r\n\r\n";
  // The Record-Route URI has no lr parameter, which makes this hop a strict router.
  const std::string ok =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-strict\r\n"
      "From: <sip:alice@127.0.0.1>;tag=our-tag\r\nTo: <sip:bob@127.0.0.1>;tag=their-tag\r\n"
      "Call-ID: strict-1\r\nCSeq: 1 INVITE\r\n"
      "Record-Route: <sip:127.0.0.1:" + std::to_string(proxy.port) + ">\r\n"
      "Contact: <sip:bob@127.0.0.1:" + std::to_string(target.port) + ">\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(session->InitializeDialogAsUAC(Parse(invite), Parse(ok)));
  SIPMessage bye;
  ASSERT_TRUE(session->CreateRequestWithinDialog(SIPMessage::Method_BYE, bye));
  ASSERT_TRUE(session->SendMessage(bye));

  const std::string sent = proxy.receive();
  ASSERT_EQ(sent.rfind("BYE sip:127.0.0.1:" + std::to_string(proxy.port) + " SIP/2.0", 0), 0u) << sent;
  // The request URI now names the proxy, so the real target has to travel in the Route header or
  // it would be lost.
  EXPECT_NE(sent.find("Route: <sip:bob@127.0.0.1:" + std::to_string(target.port) + ">"), std::string::npos)
      << sent;
  EXPECT_NE(sent.find("User-Agent: "), std::string::npos) << sent;
  EXPECT_NE(sent.find("Max-Forwards: 70"), std::string::npos) << sent;
  // Waits briefly to show that no copy went straight to the Contact address.
  EXPECT_EQ(target.receive(200), "");
  session->Destroy(false);
}

}  // namespace
