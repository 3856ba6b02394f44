// The invite server transaction through the stage, under the test clock:
// every send with its time, every time-out handed up, every state change,
// and the top-Via check on the INVITE.
#include <map>
#include <string>
#include <vector>

#include "state_machine_fixture.h"

namespace machine_test {
namespace {

using InviteServerTest = MachineTest;

enum Kind { INVITE_AGAIN, ACK, RESPONSE };

struct Step {
  uint32_t at;  // ms
  Kind kind;
  // RESPONSE: the user's response of that code (the same code is the same
  // response again); ACK: the peer's ACK of the response of that code.
  uint16_t code;
};

struct Row {
  int line;
  int32_t transport;
  std::vector<Step> steps;
  uint32_t until;
  std::vector<std::string> expected;
};

const std::vector<Row> kRows = {
    // A 486 never acknowledged: out at 0, 0.5, 1.5, 3.5, 7.5 s and every 4 s
    // after, until TIMER_H at 32 s.
    {__LINE__, SIP_TRANSPORT_UDP, {{0, RESPONSE, 486}}, 40000,
     {"0 up INVITE", "0 state Idle -> Proceeding", "0 send UDP 486", "0 state Proceeding -> Completed",
      "500 send UDP 486", "1500 send UDP 486", "3500 send UDP 486", "7500 send UDP 486", "11500 send UDP 486",
      "15500 send UDP 486", "19500 send UDP 486", "23500 send UDP 486", "27500 send UDP 486", "31500 send UDP 486",
      "32000 timer TIMER_H", "32000 state Completed -> Terminated", "32000 final"}},
    {__LINE__, SIP_TRANSPORT_TCP, {{0, RESPONSE, 486}}, 40000,
     {"0 up INVITE", "0 state Idle -> Proceeding", "0 send TCP 486", "0 state Proceeding -> Completed",
      "32000 timer TIMER_H", "32000 state Completed -> Terminated", "32000 final"}},
    // The INVITE again gets the 486 again; its ACK stops the repeats and is
    // not handed up; Confirmed lasts 5 s; a second ACK matches nothing, and
    // an INVITE in Confirmed is absorbed.
    {__LINE__,
     SIP_TRANSPORT_UDP,
     {{1000, RESPONSE, 486}, {1200, INVITE_AGAIN, 0}, {2000, ACK, 486}, {3000, ACK, 486}, {4000, INVITE_AGAIN, 0}},
     40000,
     {"0 up INVITE", "0 state Idle -> Proceeding", "1000 send UDP 486", "1000 state Proceeding -> Completed",
      "1200 send UDP 486", "1500 send UDP 486", "2000 state Completed -> Confirmed", "3000 unknown ACK",
      "7000 state Confirmed -> Terminated", "7000 final"}},
    {__LINE__, SIP_TRANSPORT_TCP, {{1000, RESPONSE, 486}, {2000, ACK, 486}}, 40000,
     {"0 up INVITE", "0 state Idle -> Proceeding", "1000 send TCP 486", "1000 state Proceeding -> Completed",
      "2000 state Completed -> Terminated", "2000 final"}},
    // The INVITE again before the user answers gets the prepared 100, after
    // a 180 the 180. A 200 leads to Confirmed for 5 s, where INVITEs are
    // absorbed; its ACK never reaches the transaction.
    {__LINE__,
     SIP_TRANSPORT_UDP,
     {{300, INVITE_AGAIN, 0},
      {500, RESPONSE, 180},
      {800, INVITE_AGAIN, 0},
      {1000, RESPONSE, 200},
      {1200, ACK, 200},
      {2000, INVITE_AGAIN, 0}},
     10000,
     {"0 up INVITE", "0 state Idle -> Proceeding", "300 send UDP 100", "500 send UDP 180", "800 send UDP 180",
      "1000 send UDP 200", "1000 state Proceeding -> Confirmed", "1200 unknown ACK",
      "6000 state Confirmed -> Terminated", "6000 final"}},
    // A 200 over TCP ends the transaction at once.
    {__LINE__, SIP_TRANSPORT_TCP, {{300, INVITE_AGAIN, 0}, {500, RESPONSE, 200}}, 10000,
     {"0 up INVITE", "0 state Idle -> Proceeding", "300 send TCP 100", "500 send TCP 200",
      "500 state Proceeding -> Terminated", "500 final"}},
    // A user that never answers: the life span ends it after 300 s.
    {__LINE__, SIP_TRANSPORT_UDP, {}, 301000,
     {"0 up INVITE", "0 state Idle -> Proceeding", "300000 timer LIFE_SPAN", "300000 state Proceeding -> Terminated",
      "300000 final"}},
};

TEST_F(InviteServerTest, ScheduleTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Restart();
    const SIPMessage invite = Request("INVITE", row.transport);
    std::map<uint16_t, SIPMessage> responses;
    auto response = [&](uint16_t code) -> const SIPMessage& {
      auto it = responses.find(code);
      if (it == responses.end()) it = responses.emplace(code, Response(invite, code)).first;
      return it->second;
    };
    EXPECT_EQ(Feed(invite, 1), 1);
    for (const Step& step : row.steps) {
      RunUntil(step.at);
      switch (step.kind) {
        case INVITE_AGAIN:
          Feed(invite, 1);
          break;
        case ACK:
          Feed(InviteClientTransaction::CreateAck(invite, response(step.code)), 1);
          break;
        case RESPONSE:
          Feed(response(step.code), 0);
          break;
      }
    }
    RunUntil(row.until);
    EXPECT_EQ(Lines(), row.expected);
    EXPECT_EQ(manager_->GetTransactionCount(), 0);
    EXPECT_EQ(manager_->GetAckTransactionCount(), 0);
  }
}

// The prepared 100 carries the INVITE's Via, From, To and Call-ID; the 486
// waits in the ACK pool until its ACK comes.
TEST_F(InviteServerTest, PreparedTryingAndAckPool) {
  SIPMessage invite = Request("INVITE", SIP_TRANSPORT_UDP);
  Feed(invite, 1);
  Feed(invite, 1);
  std::vector<SIPMessage> sent = recorder_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  const SIPMessage& trying = sent[0];
  EXPECT_EQ(trying.GetStatusCode(), 100);
  EXPECT_EQ(trying.GetViaAt(0)->AsString().str(), invite.GetViaAt(0)->AsString().str());
  EXPECT_EQ(trying.GetFromTag().str(), invite.GetFromTag().str());
  EXPECT_TRUE(trying.GetToTag().IsEmpty());
  EXPECT_EQ(trying.GetToURI().AsString().str(), invite.GetToURI().AsString().str());
  EXPECT_EQ(trying.GetCallId().str(), invite.GetCallId().str());

  SIPMessage busy = Response(invite, 486);
  busy.SetManagerName("gate-3");
  Feed(busy, 0);
  EXPECT_EQ(recorder_->ManagerName(), "gate-3");
  EXPECT_TRUE(manager_->HasAckTransaction(SIPTransactionManager::MakeAckKey(busy)));
  Feed(InviteClientTransaction::CreateAck(invite, busy), 1);
  EXPECT_EQ(manager_->GetAckTransactionCount(), 0);
  RunUntil(6000);
  EXPECT_EQ(manager_->GetTransactionCount(), 0);
}

// A 486 without Via is neither sent nor waited for; TIMER_H reports it.
TEST_F(InviteServerTest, FinalFailureWithoutVia) {
  const SIPMessage invite = Request("INVITE", SIP_TRANSPORT_UDP);
  Feed(invite, 1);
  const SIPMessage busy = Response(invite, 486);
  RunUntil(100);
  // Without Via it has no key of its own: it goes to the transaction under
  // the key of the 486 it was made from.
  SIPMessage stripped(busy);
  stripped.RemoveViaList();
  const TransactionId key(PString("IST|") + TransactionId(busy).AsString());
  EXPECT_EQ(manager_->FindTransactionAndAddEvent(
                key, SIP_EVENT{SIP_EVENT_MESSAGE, reinterpret_cast<uintptr_t>(new SIPMessage(stripped)), 0}),
            1);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  RunUntil(40000);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0 up INVITE", "0 state Idle -> Proceeding",
                                               "100 state Proceeding -> Completed", "32100 timer TIMER_H",
                                               "32100 state Completed -> Terminated", "32100 final"}));
  EXPECT_EQ(manager_->GetAckTransactionCount(), 0);
}

// A CANCEL while the INVITE is unanswered: 487, not repeated, waiting for
// its ACK; once a final response has gone out a CANCEL changes nothing.
TEST_F(InviteServerTest, CancelEvent) {
  const SIPMessage invite = Request("INVITE", SIP_TRANSPORT_UDP);
  const SIPMessage cancel = Request("CANCEL", SIP_TRANSPORT_UDP);
  Feed(invite, 1);
  RunUntil(500);
  EXPECT_EQ(manager_->CancelInviteServerTransaction(cancel), 1);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  const std::vector<SIPMessage> sent = recorder_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  RunUntil(1000);
  Feed(InviteClientTransaction::CreateAck(invite, sent[0]), 1);
  RunUntil(10000);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0 up INVITE", "0 state Idle -> Proceeding", "500 send UDP 487",
                                               "500 state Proceeding -> Completed",
                                               "1000 state Completed -> Confirmed",
                                               "6000 state Confirmed -> Terminated", "6000 final"}));

  Restart();
  Feed(invite, 1);
  Feed(Response(invite, 200), 0);
  RunUntil(500);
  EXPECT_EQ(manager_->CancelInviteServerTransaction(cancel), 1);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0 up INVITE", "0 state Idle -> Proceeding", "0 send UDP 200",
                                               "0 state Proceeding -> Confirmed"}));
}

SIPMessage InviteWithViaHost(const std::string& host, int32_t transport) {
  SIPMessage invite = Request("INVITE", transport);
  Via via(*invite.GetViaAt(0));
  via.SetSentBy(host);
  EXPECT_EQ(via.GetHost().str(), host);
  invite.SetVia(0, via);
  return invite;
}

// A refused INVITE ends at once: nothing handed up, nothing sent. Names are
// never resolved, and one that starts with a digit is a name.
TEST_F(InviteServerTest, ViaHostTable) {
  const struct {
    int line;
    const char* host;
    int32_t transport;
    bool accepted;
  } rows[] = {
      {__LINE__, "0.0.0.0", SIP_TRANSPORT_UDP, false},
      {__LINE__, "", SIP_TRANSPORT_UDP, false},
      {__LINE__, "255.255.255.255", SIP_TRANSPORT_UDP, false},
      {__LINE__, "192.0.2.300", SIP_TRANSPORT_TCP, false},
      {__LINE__, "10.1", SIP_TRANSPORT_UDP, false},
      {__LINE__, "0.0.0.0", SIP_TRANSPORT_WS, true},
      {__LINE__, "", SIP_TRANSPORT_WSS, true},
      {__LINE__, "255.255.255.255", SIP_TRANSPORT_WS, true},
      {__LINE__, "192.0.2.7", SIP_TRANSPORT_UDP, true},
      {__LINE__, "gw.example.net", SIP_TRANSPORT_UDP, true},
      {__LINE__, "3com-gw.example.net", SIP_TRANSPORT_UDP, true},
      {__LINE__, "3com-gw.example.net", SIP_TRANSPORT_TCP, true},
      {__LINE__, "9x.example", SIP_TRANSPORT_UDP, true},
      {__LINE__, "df7jal23ls0d.invalid", SIP_TRANSPORT_WS, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Restart();
    const SIPMessage invite = InviteWithViaHost(row.host, row.transport);
    EXPECT_EQ(Feed(invite, 1), 1);
    const std::vector<std::string> expected =
        row.accepted ? std::vector<std::string>{"0 up INVITE", "0 state Idle -> Proceeding"}
                     : std::vector<std::string>{"0 state Idle -> Terminated", "0 final"};
    EXPECT_EQ(Lines(), expected);
    EXPECT_EQ(manager_->GetTransactionCount(), row.accepted ? 1 : 0);
    // Nothing answers a refused INVITE repeated, either: it opens a new
    // transaction that is refused the same way.
    if (!row.accepted) {
      Feed(invite, 1);
      EXPECT_TRUE(recorder_->Sent().empty());
    }
  }
}

}  // namespace
}  // namespace machine_test
