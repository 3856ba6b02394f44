// The invite client transaction through the stage, under the test clock:
// every send with its time, every time-out handed up, every state change.
#include <map>
#include <string>
#include <vector>

#include "state_machine_fixture.h"

namespace machine_test {
namespace {

using InviteClientTest = MachineTest;

struct Arrival {
  uint32_t at;    // ms
  uint16_t code;  // a response from the network; the same code is the same response again
};

struct Row {
  int line;
  int32_t transport;
  std::vector<Arrival> arrivals;
  uint32_t until;
  std::vector<std::string> expected;
};

const std::vector<Row> kRows = {
    // No answer: the INVITE at 0, 0.5, 1.5, 3.5 and 7.5 s, TIMER_B at 10 s.
    {__LINE__, SIP_TRANSPORT_UDP, {}, 20000,
     {"0 send UDP INVITE", "0 state Idle -> Calling", "500 send UDP INVITE", "1500 send UDP INVITE",
      "3500 send UDP INVITE", "7500 send UDP INVITE", "10000 timer TIMER_B", "10000 state Calling -> Terminated",
      "10000 final"}},
    {__LINE__, SIP_TRANSPORT_TCP, {}, 20000,
     {"0 send TCP INVITE", "0 state Idle -> Calling", "10000 timer TIMER_B", "10000 state Calling -> Terminated",
      "10000 final"}},
    // 180, 200, then the 200 again: handed up each time and never
    // acknowledged by the transaction (its user acknowledges every 2xx);
    // Connected lasts 32 s from the first.
    {__LINE__, SIP_TRANSPORT_UDP, {{200, 180}, {1000, 200}, {1500, 200}, {3000, 200}}, 40000,
     {"0 send UDP INVITE", "0 state Idle -> Calling", "200 up 180", "200 state Calling -> Proceeding", "1000 up 200",
      "1000 state Proceeding -> Connected", "1500 up 200", "3000 up 200",
      "33000 state Connected -> Terminated", "33000 final"}},
    {__LINE__, SIP_TRANSPORT_TCP, {{200, 180}, {1000, 200}, {1500, 200}, {3000, 200}}, 40000,
     {"0 send TCP INVITE", "0 state Idle -> Calling", "200 up 180", "200 state Calling -> Proceeding", "1000 up 200",
      "1000 state Proceeding -> Connected", "1500 up 200", "3000 up 200",
      "33000 state Connected -> Terminated", "33000 final"}},
    // A 200 straight from Calling.
    {__LINE__, SIP_TRANSPORT_UDP, {{600, 200}}, 40000,
     {"0 send UDP INVITE", "0 state Idle -> Calling", "500 send UDP INVITE", "600 up 200",
      "600 state Calling -> Connected", "32600 state Connected -> Terminated", "32600 final"}},
    // 486: handed up once and acknowledged; each repeat within 32 s is
    // acknowledged again, not handed up; afterwards it matches nothing.
    {__LINE__, SIP_TRANSPORT_UDP, {{1000, 486}, {2000, 486}, {20000, 486}, {34000, 486}}, 40000,
     {"0 send UDP INVITE", "0 state Idle -> Calling", "500 send UDP INVITE", "1000 up 486", "1000 send UDP ACK",
      "1000 state Calling -> Completed", "2000 send UDP ACK", "20000 send UDP ACK",
      "33000 state Completed -> Terminated", "33000 final", "34000 unknown 486"}},
    {__LINE__, SIP_TRANSPORT_TCP, {{1000, 486}, {2000, 486}}, 40000,
     {"0 send TCP INVITE", "0 state Idle -> Calling", "1000 up 486", "1000 send TCP ACK",
      "1000 state Calling -> Terminated", "1000 final", "2000 unknown 486"}},
    // A 603 after a 183, from Proceeding.
    {__LINE__, SIP_TRANSPORT_UDP, {{100, 183}, {5000, 603}}, 40000,
     {"0 send UDP INVITE", "0 state Idle -> Calling", "100 up 183", "100 state Calling -> Proceeding", "5000 up 603",
      "5000 send UDP ACK", "5000 state Proceeding -> Completed", "37000 state Completed -> Terminated",
      "37000 final"}},
};

TEST_F(InviteClientTest, ScheduleTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Restart();
    const SIPMessage invite = Request("INVITE", row.transport);
    std::map<uint16_t, SIPMessage> responses;
    EXPECT_EQ(Feed(invite, 0), 1);
    for (const Arrival& arrival : row.arrivals) {
      RunUntil(arrival.at);
      auto it = responses.find(arrival.code);
      if (it == responses.end()) it = responses.emplace(arrival.code, Response(invite, arrival.code)).first;
      Feed(it->second, 1);
    }
    RunUntil(row.until);
    EXPECT_EQ(Lines(), row.expected);
    EXPECT_EQ(manager_->GetTransactionCount(), 0);
  }
}

// A code out of range stops the repeats and the time-out; only the life span
// of 300 s then ends the transaction, with a "timer" event.
TEST_F(InviteClientTest, OutOfRangeCodeWaitsForLifeSpan) {
  for (uint16_t code : {99, 700}) {
    SCOPED_TRACE("code " + std::to_string(code));
    Restart();
    const SIPMessage invite = Request("INVITE", SIP_TRANSPORT_UDP);
    Feed(invite, 0);
    RunUntil(200);
    EXPECT_EQ(Feed(Response(invite, code), 1), 1);
    RunUntil(299900);
    EXPECT_EQ(manager_->GetTransactionCount(), 1);
    RunUntil(301000);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"0 send UDP INVITE", "0 state Idle -> Calling",
                                                 "300000 timer LIFE_SPAN", "300000 state Calling -> Terminated",
                                                 "300000 final"}));
  }
}

// The ACK of a 486 carries the INVITE's branch and Route, the 486's To tag,
// and no credentials or body; it is what CreateAck builds.
TEST_F(InviteClientTest, AckOfFinalFailure) {
  const SIPMessage invite =
      Request("INVITE", SIP_TRANSPORT_UDP, "z9hG4bK-ack-1", "pc33.atlanta.example.com",
              "Route: <sip:p1.example.com;lr>\r\n"
              "Authorization: Digest username=\"alice\", realm=\"atlanta.example.com\", nonce=\"84a4cc6f\", "
              "uri=\"sip:bob@biloxi.example.com\", response=\"7587245234b3434cc3412213e5f113a5\"\r\n");
  Feed(invite, 0);
  const SIPMessage busy = Response(invite, 486);
  RunUntil(300);
  Feed(busy, 1);
  const std::vector<SIPMessage> sent = recorder_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  const SIPMessage& ack = sent[1];
  EXPECT_EQ(ack.GetMethod().str(), "ACK");
  ASSERT_NE(ack.GetViaAt(0), nullptr);
  EXPECT_EQ(ack.GetViaAt(0)->GetBranch().str(), "z9hG4bK-ack-1");
  EXPECT_FALSE(busy.GetToTag().IsEmpty());
  EXPECT_EQ(ack.GetToTag().str(), busy.GetToTag().str());
  EXPECT_FALSE(ack.HasAuthorization());
  EXPECT_EQ(ack.GetRouteCount(), 1);
  EXPECT_EQ(ack.GetCSeqMethod().str(), "ACK");
  EXPECT_EQ(ack.AsString().str(), InviteClientTransaction::CreateAck(invite, busy).AsString().str());
}

// The session manager named on the INVITE goes with every message handed up.
TEST_F(InviteClientTest, ManagerNameOfTheInvite) {
  SIPMessage invite = Request("INVITE", SIP_TRANSPORT_UDP);
  invite.SetManagerName("gate-7");
  Feed(invite, 0);
  Feed(Response(invite, 180), 1);
  EXPECT_EQ(recorder_->ManagerName(), "gate-7");
}

// A Cancel event ends the transaction at once, without a stack event, and
// nothing is repeated after it.
TEST_F(InviteClientTest, BreakEndsTheTransaction) {
  const SIPMessage invite = Request("INVITE", SIP_TRANSPORT_UDP);
  Feed(invite, 0);
  RunUntil(200);
  EXPECT_EQ(manager_->BreakInviteClientTransaction(invite), 1);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  RunUntil(12000);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0 send UDP INVITE", "0 state Idle -> Calling",
                                               "200 state Calling -> Terminated", "200 final"}));
}

// The same INVITE given again by the local stack reaches the live
// transaction, which ignores it: no second send, no second transaction.
TEST_F(InviteClientTest, RequestAgainIsIgnored) {
  const SIPMessage invite = Request("INVITE", SIP_TRANSPORT_TCP);
  Feed(invite, 0);
  RunUntil(300);
  EXPECT_EQ(Feed(invite, 0), 1);
  EXPECT_EQ(manager_->GetTransactionCount(), 1);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0 send TCP INVITE", "0 state Idle -> Calling"}));
}

}  // namespace
}  // namespace machine_test
