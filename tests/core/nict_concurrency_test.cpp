// The non-invite client transaction through the stage, under the test
// clock: every send with its time, every time-out handed up, every state
// change.
#include <map>
#include <string>
#include <vector>

#include "state_machine_fixture.h"

namespace machine_test {
namespace {

using NoneInviteClientTest = MachineTest;

struct Arrival {
  uint32_t at;    // ms
  uint16_t code;  // a response from the network; the same code is the same response again
};

struct Row {
  int line;
  const char* method;
  int32_t transport;
  std::vector<Arrival> arrivals;
  uint32_t until;
  std::vector<std::string> expected;
};

const std::vector<Row> kRows = {
    // No answer: out at 0, 0.5, 1.5, 3.5 and 7.5 s, TIMER_F at 10 s.
    {__LINE__, "OPTIONS", SIP_TRANSPORT_UDP, {}, 20000,
     {"0 send UDP OPTIONS", "0 state Idle -> Trying", "500 send UDP OPTIONS", "1500 send UDP OPTIONS",
      "3500 send UDP OPTIONS", "7500 send UDP OPTIONS", "10000 timer TIMER_F", "10000 state Trying -> Terminated",
      "10000 final"}},
    {__LINE__, "OPTIONS", SIP_TRANSPORT_TCP, {}, 20000,
     {"0 send TCP OPTIONS", "0 state Idle -> Trying", "10000 timer TIMER_F", "10000 state Trying -> Terminated",
      "10000 final"}},
    // A 100 at 0.7 s: the repeat due at 1.5 s still goes out, then one every
    // 4 s until TIMER_F.
    {__LINE__, "REGISTER", SIP_TRANSPORT_UDP, {{700, 100}}, 20000,
     {"0 send UDP REGISTER", "0 state Idle -> Trying", "500 send UDP REGISTER", "700 up 100",
      "700 state Trying -> Proceeding", "1500 send UDP REGISTER", "5500 send UDP REGISTER", "9500 send UDP REGISTER",
      "10000 timer TIMER_F", "10000 state Proceeding -> Terminated", "10000 final"}},
    // A 200: handed up once; repeats in the next 5 s are absorbed; TIMER_K
    // ends it without a stack event; later the 200 matches nothing.
    {__LINE__, "BYE", SIP_TRANSPORT_UDP, {{1000, 200}, {2000, 200}, {5900, 200}, {7000, 200}}, 20000,
     {"0 send UDP BYE", "0 state Idle -> Trying", "500 send UDP BYE", "1000 up 200", "1000 state Trying -> Completed",
      "6000 state Completed -> Terminated", "6000 final", "7000 unknown 200"}},
    {__LINE__, "BYE", SIP_TRANSPORT_TCP, {{1000, 200}, {2000, 200}}, 20000,
     {"0 send TCP BYE", "0 state Idle -> Trying", "1000 up 200", "1000 state Trying -> Terminated", "1000 final",
      "2000 unknown 200"}},
    // Two provisionals are both handed up; the final one from Proceeding.
    {__LINE__, "INFO", SIP_TRANSPORT_UDP, {{200, 100}, {300, 180}, {400, 481}, {600, 481}}, 20000,
     {"0 send UDP INFO", "0 state Idle -> Trying", "200 up 100", "200 state Trying -> Proceeding", "300 up 180",
      "400 up 481", "400 state Proceeding -> Completed", "5400 state Completed -> Terminated", "5400 final"}},
    {__LINE__, "INFO", SIP_TRANSPORT_TCP, {{200, 100}, {4300, 180}, {4400, 481}}, 20000,
     {"0 send TCP INFO", "0 state Idle -> Trying", "200 up 100", "200 state Trying -> Proceeding", "4300 up 180",
      "4400 up 481", "4400 state Proceeding -> Terminated", "4400 final"}},
    // A 1xx in Proceeding after the 4 s repeats have begun.
    {__LINE__, "SUBSCRIBE", SIP_TRANSPORT_UDP, {{100, 100}, {6000, 202}}, 20000,
     {"0 send UDP SUBSCRIBE", "0 state Idle -> Trying", "100 up 100", "100 state Trying -> Proceeding",
      "500 send UDP SUBSCRIBE", "4500 send UDP SUBSCRIBE", "6000 up 202", "6000 state Proceeding -> Completed",
      "11000 state Completed -> Terminated", "11000 final"}},
};

TEST_F(NoneInviteClientTest, ScheduleTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Restart();
    const SIPMessage request = Request(row.method, row.transport);
    std::map<uint16_t, SIPMessage> responses;
    EXPECT_EQ(Feed(request, 0), 1);
    for (const Arrival& arrival : row.arrivals) {
      RunUntil(arrival.at);
      auto it = responses.find(arrival.code);
      if (it == responses.end()) it = responses.emplace(arrival.code, Response(request, arrival.code)).first;
      Feed(it->second, 1);
    }
    RunUntil(row.until);
    EXPECT_EQ(Lines(), row.expected);
    EXPECT_EQ(manager_->GetTransactionCount(), 0);
  }
}

// Each repeat is the request as first sent; the session manager named on it
// goes with what is handed up.
TEST_F(NoneInviteClientTest, RepeatsAreTheRequest) {
  SIPMessage request = Request("MESSAGE", SIP_TRANSPORT_UDP);
  request.SetManagerName("gate-9");
  Feed(request, 0);
  RunUntil(1600);
  Feed(Response(request, 200), 1);
  const std::vector<SIPMessage> sent = recorder_->Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const SIPMessage& message : sent) EXPECT_EQ(message.AsString().str(), request.AsString().str());
  EXPECT_EQ(recorder_->ManagerName(), "gate-9");
}

// The CANCEL a session builds for a live INVITE runs as a non-invite client
// transaction; stopping it from outside ends it without a stack event.
TEST_F(NoneInviteClientTest, CancelOfAnInvite) {
  const SIPMessage invite = Request("INVITE", SIP_TRANSPORT_UDP);
  Feed(invite, 0);
  Feed(Response(invite, 180), 1);
  RunUntil(1000);
  EXPECT_EQ(manager_->CancelInviteClientTransaction(invite, false), 1);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  RunUntil(1500);
  manager_->StopCancelInviteClientTransaction(invite);
  ASSERT_TRUE(manager_->GetStage()->WaitIdle(GUARD_MS));
  RunUntil(12000);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"0 send UDP INVITE", "0 state Idle -> Calling", "0 up 180",
                                               "0 state Calling -> Proceeding", "1000 send UDP CANCEL",
                                               "1000 state Idle -> Trying", "1500 send UDP CANCEL", "1500 final"}));
}

}  // namespace
}  // namespace machine_test
