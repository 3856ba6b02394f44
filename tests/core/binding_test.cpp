#include "sip_binding.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "live_counters.h"
#include "sip_transport_manager.h"

namespace {

in_addr address_of(const char* text) {
  in_addr a;
  a.s_addr = inet_addr(text);
  return a;
}

using BindingTest = LiveCountersTest;

TEST_F(BindingTest, PortZeroAndTheBroadcastAddressAreRefusedAtOnce) {
  sip_transport_manager_t manager;
  struct {
    const char* address;
    unsigned short port;
  } const cases[] = {
      {"127.0.0.1", 0},
      {"0.0.0.0", 0},
      {"255.255.255.255", 5060},
  };
  for (const auto& c : cases) {
    for (sip_transport_type_t kind : {SIP_TRANSPORT_UDP, SIP_TRANSPORT_TCP}) {
      sip_transport_binding_t binding(&manager, kind);
      EXPECT_FALSE(binding.bind(address_of(c.address), c.port)) << c.address << ":" << c.port;
      EXPECT_EQ(binding.get_listener_count(), 0);
    }
  }
  EXPECT_EQ(manager.get_reader_count(), 0);
}

TEST_F(BindingTest, MatchesByKindClassPortAndAddress) {
  sip_transport_manager_t manager;
  struct {
    sip_transport_type_t kind;
    sip_transport_type_t asked;
    bool same_class;
  } const cases[] = {
      {SIP_TRANSPORT_UDP, SIP_TRANSPORT_UDP, true}, {SIP_TRANSPORT_UDP, SIP_TRANSPORT_TCP, false},
      {SIP_TRANSPORT_TCP, SIP_TRANSPORT_TCP, true}, {SIP_TRANSPORT_TCP, SIP_TRANSPORT_WS, true},
      {SIP_TRANSPORT_TCP, SIP_TRANSPORT_TLS, true}, {SIP_TRANSPORT_WS, SIP_TRANSPORT_WSS, true},
      {SIP_TRANSPORT_TCP, SIP_TRANSPORT_UDP, false},
  };
  for (const auto& c : cases) {
    sip_transport_binding_t binding(&manager, c.kind);
    // An unbound binding has port 0 and address 0 (all interfaces).
    EXPECT_EQ(binding.matches(c.asked, address_of("10.0.0.1"), 0), c.same_class) << c.kind << " " << c.asked;
    EXPECT_FALSE(binding.matches(c.asked, address_of("10.0.0.1"), 5060));
  }
}

}  // namespace
