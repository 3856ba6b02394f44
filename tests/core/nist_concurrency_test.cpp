// The non-invite server transaction through the stage, under the test
// clock: every send with its time, every time-out handed up, every state
// change.
#include <map>
#include <string>
#include <vector>

#include "state_machine_fixture.h"

namespace machine_test {
namespace {

using NoneInviteServerTest = MachineTest;

struct Step {
  uint32_t at;    // ms
  uint16_t code;  // 0: the request again from the network; else the user's response of that code
};

struct Row {
  int line;
  const char* method;
  int32_t transport;
  std::vector<Step> steps;
  uint32_t until;
  std::vector<std::string> expected;
};

const std::vector<Row> kRows = {
    // A BYE answered with 200: a repeated BYE within 32 s gets the 200
    // again and is not handed up; TIMER_J ends it without a stack event.
    {__LINE__, "BYE", SIP_TRANSPORT_UDP, {{0, 200}, {1000, 0}, {20000, 0}}, 40000,
     {"0 up BYE", "0 state Idle -> Trying", "0 send UDP 200", "0 state Trying -> Completed", "1000 send UDP 200",
      "20000 send UDP 200", "32000 state Completed -> Terminated", "32000 final"}},
    {__LINE__, "BYE", SIP_TRANSPORT_TCP, {{0, 200}}, 40000,
     {"0 up BYE", "0 state Idle -> Trying", "0 send TCP 200", "0 state Trying -> Terminated", "0 final"}},
    // Repeated before the user answers: no response, no second stack event.
    {__LINE__, "REGISTER", SIP_TRANSPORT_UDP, {{500, 0}, {1000, 0}, {1500, 401}}, 40000,
     {"0 up REGISTER", "0 state Idle -> Trying", "1500 send UDP 401", "1500 state Trying -> Completed",
      "33500 state Completed -> Terminated", "33500 final"}},
    // A 100 and the request again: the 100 again. A second final response
    // from the user is dropped; the request again gets the first one.
    {__LINE__, "INFO", SIP_TRANSPORT_UDP, {{0, 100}, {500, 0}, {1000, 200}, {1500, 486}, {2000, 0}}, 40000,
     {"0 up INFO", "0 state Idle -> Trying", "0 send UDP 100", "0 state Trying -> Proceeding", "500 send UDP 100",
      "1000 send UDP 200", "1000 state Proceeding -> Completed", "2000 send UDP 200",
      "33000 state Completed -> Terminated", "33000 final"}},
    {__LINE__, "INFO", SIP_TRANSPORT_TCP, {{0, 100}, {500, 0}, {600, 183}, {700, 0}, {1000, 200}}, 40000,
     {"0 up INFO", "0 state Idle -> Trying", "0 send TCP 100", "0 state Trying -> Proceeding", "500 send TCP 100",
      "600 send TCP 183", "700 send TCP 183", "1000 send TCP 200", "1000 state Proceeding -> Terminated",
      "1000 final"}},
    // A user that never answers: the life span ends it after 300 s.
    {__LINE__, "OPTIONS", SIP_TRANSPORT_UDP, {{100000, 0}}, 301000,
     {"0 up OPTIONS", "0 state Idle -> Trying", "300000 timer LIFE_SPAN", "300000 state Trying -> Terminated",
      "300000 final"}},
};

TEST_F(NoneInviteServerTest, ScheduleTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line));
    Restart();
    const SIPMessage request = Request(row.method, row.transport);
    std::map<uint16_t, SIPMessage> responses;
    EXPECT_EQ(Feed(request, 1), 1);
    for (const Step& step : row.steps) {
      RunUntil(step.at);
      if (step.code == 0) {
        Feed(request, 1);
        continue;
      }
      auto it = responses.find(step.code);
      if (it == responses.end()) it = responses.emplace(step.code, Response(request, step.code)).first;
      Feed(it->second, 0);
    }
    RunUntil(row.until);
    EXPECT_EQ(Lines(), row.expected);
    EXPECT_EQ(manager_->GetTransactionCount(), 0);
  }
}

// The response repeated is the user's, as given; the session manager named
// on it stays with the transaction.
TEST_F(NoneInviteServerTest, RepeatIsTheLastResponse) {
  const SIPMessage request = Request("NOTIFY", SIP_TRANSPORT_UDP);
  Feed(request, 1);
  SIPMessage ok = Response(request, 200);
  ok.SetManagerName("gate-1");
  Feed(ok, 0);
  Feed(request, 1);
  const std::vector<SIPMessage> sent = recorder_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].AsString().str(), ok.AsString().str());
  EXPECT_EQ(recorder_->ManagerName(), "gate-1");
}

// The transaction keeps no copy of its request, only the endpoints: the
// transport it held is the one it releases when it ends.
TEST_F(NoneInviteServerTest, ReleasesTheTransportItHeld) {
  for (int32_t transport : {SIP_TRANSPORT_UDP, SIP_TRANSPORT_TCP}) {
    SCOPED_TRACE(TransportName(transport));
    Restart();
    SIPMessage request = Request("REGISTER", transport);
    request.SetRemoteAddress(Address("198.51.100.23"), 40123, transport);
    request.SetLocalAddress(Address("192.0.2.7"), 5062);
    Feed(request, 1);
    Feed(Response(request, 200), 0);
    RunUntil(40000);
    EXPECT_EQ(manager_->GetTransactionCount(), 0);
    // The release comes when the transaction is destroyed.
    manager_.reset();
    g_async_caller.drain();
    const std::string endpoints = std::string(TransportName(transport)) + " 192.0.2.7:5062 198.51.100.23:40123";
    EXPECT_EQ(recorder_->Captured(), std::vector<std::string>{endpoints});
    EXPECT_EQ(recorder_->Released(), std::vector<std::string>{endpoints});
    recorder_.reset();
  }
}

}  // namespace
}  // namespace machine_test
