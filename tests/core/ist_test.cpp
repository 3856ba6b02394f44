// The invite server transaction's check of the top Via host and its state
// names; the machine itself runs in ist_concurrency_test.cpp.
#include "sip_ist.h"

#include <gtest/gtest.h>

#include <string>

#include "live_counters.h"
#include "sip_via.h"

namespace {

using InviteServerViaTest = LiveCountersTest;

TEST_F(InviteServerViaTest, TopViaHostTable) {
  using IST = InviteServerTransaction;
  const struct {
    int line;
    const char* host;
    int32_t transport;
    IST::ViaCheck expected;
  } rows[] = {
      {__LINE__, "", SIP_TRANSPORT_UDP, IST::ViaInvalidHeader},
      {__LINE__, "0.0.0.0", SIP_TRANSPORT_UDP, IST::ViaInvalidHeader},
      {__LINE__, "0.0.0.0", SIP_TRANSPORT_TLS, IST::ViaInvalidHeader},
      // inet_addr's failure value is the broadcast address itself.
      {__LINE__, "255.255.255.255", SIP_TRANSPORT_UDP, IST::ViaInvalidAddress},
      {__LINE__, "256.1.1.1", SIP_TRANSPORT_UDP, IST::ViaInvalidAddress},
      {__LINE__, "1.2.3", SIP_TRANSPORT_TCP, IST::ViaInvalidAddress},
      {__LINE__, "1.2.3.4.5", SIP_TRANSPORT_UDP, IST::ViaInvalidAddress},
      {__LINE__, "010.0.0.1", SIP_TRANSPORT_UDP, IST::ViaInvalidAddress},
      {__LINE__, "1.2.3.4.", SIP_TRANSPORT_UDP, IST::ViaInvalidAddress},
      {__LINE__, "12345", SIP_TRANSPORT_UDP, IST::ViaInvalidAddress},
      {__LINE__, "192.0.2.7", SIP_TRANSPORT_UDP, IST::ViaUsable},
      {__LINE__, "0.0.0.1", SIP_TRANSPORT_UDP, IST::ViaUsable},
      {__LINE__, "pc33.atlanta.example.com", SIP_TRANSPORT_UDP, IST::ViaUsable},
      // Names that start with a digit are names, not broken addresses.
      {__LINE__, "3com-gw.example.net", SIP_TRANSPORT_UDP, IST::ViaUsable},
      {__LINE__, "1.2.3.4.example.net", SIP_TRANSPORT_TCP, IST::ViaUsable},
      {__LINE__, "192.0.2.7a", SIP_TRANSPORT_UDP, IST::ViaUsable},
      // Browsers put made-up hosts in their Via.
      {__LINE__, "", SIP_TRANSPORT_WS, IST::ViaUsable},
      {__LINE__, "0.0.0.0", SIP_TRANSPORT_WSS, IST::ViaUsable},
      {__LINE__, "255.255.255.255", SIP_TRANSPORT_WS, IST::ViaUsable},
      {__LINE__, "df7jal23ls0d.invalid", SIP_TRANSPORT_WSS, IST::ViaUsable},
  };
  for (const auto& row : rows) {
    // The Via text says UDP in every row; the transport under test is the argument of CheckTopVia,
    // not the one in the header.
    Via via("SIP/2.0/UDP placeholder.example;branch=z9hG4bK776asdhds");
    via.SetSentBy(row.host);
    // Makes sure the header kept the host exactly as given. If it trimmed the final dot of
    // 1.2.3.4. the row would test a different host.
    ASSERT_EQ(via.GetHost().str(), row.host) << "row at line " << row.line;
    EXPECT_EQ(IST::CheckTopVia(&via, row.transport), row.expected) << "row at line " << row.line;
  }
  // A missing Via counts as a bad header on UDP, but WebSocket transports accept even that.
  EXPECT_EQ(IST::CheckTopVia(nullptr, SIP_TRANSPORT_UDP), IST::ViaInvalidHeader);
  EXPECT_EQ(IST::CheckTopVia(nullptr, SIP_TRANSPORT_WS), IST::ViaUsable);
}

// States 0 to 5 have names; the rows for 6 and -1 check that a number just outside either end
// gives Unknown.
TEST_F(InviteServerViaTest, StateNames) {
  const struct {
    int32_t state;
    const char* name;
  } rows[] = {{0, "Idle"},      {1, "Trying"},     {2, "Proceeding"}, {3, "Completed"},
              {4, "Confirmed"}, {5, "Terminated"}, {6, "Unknown"},    {-1, "Unknown"}};
  for (const auto& row : rows) EXPECT_STREQ(InviteServerTransaction::GetStateName(row.state), row.name);
}

}  // namespace
