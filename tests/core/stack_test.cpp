// The stack's kind-name lookup, used by the ring's trace lines; it needs no
// stack, so nothing here starts a thread.
#include <gtest/gtest.h>

#include "sip_stack.h"

namespace {

TEST(StackKindNameTest, TenNamesThenUnknown) {
  const struct {
    int32_t kind;
    const char* name;
  } cases[] = {{0, "message"},      {1, "timer"},     {2, "tx"},       {3, "rx"},
               {4, "unknown_trn"},  {5, "tx_error"},  {6, "rx_error"}, {7, "transport_fault"},
               {8, "dns_failover"}, {9, "final"},     {10, "unknown"}, {255, "unknown"},
               {-1, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(SIPStack::event_kind_name(c.kind), c.name) << c.kind;
}

}  // namespace
