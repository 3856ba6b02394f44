// Stack events: the log line of every kind, the kind names, the ids the
// events carry and the live count of kind 19.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hal_memory.h"
#include "hal_net.h"
#include "live_counters.h"
#include "sip_stack_event.h"
#include "transaction_doubles.h"

namespace {

using trn_test::str;

class StackEventTest : public LiveCountersTest {};

in_addr address_of(const char* dotted) { return net_parse(dotted); }

TEST_F(StackEventTest, EveryKindDescribesItself) {
  const SIPMessage invite = trn_test::request("INVITE", "describe-1", "z9hG4bK-d1");
  const std::string line = str(invite.GetStartLineText());
  ASSERT_EQ(line, "INVITE sip:bob@biloxi.example.com SIP/2.0");
  const TransactionId id(invite);
  using rx = sip_event_rx_error_t;
  const in_addr peer = address_of("10.0.0.5");

  struct row_t {
    std::unique_ptr<sip_stack_event_t> event;
    sip_stack_event_type_t kind;
    std::string text;
  };
  row_t rows[] = {
      {std::make_unique<sip_event_message_t>(invite, id), SIP_STACK_EVENT_MESSAGE, "SIP Message " + line},
      {std::make_unique<sip_event_timer_expires_t>(TIMER_F, id), SIP_STACK_EVENT_TIMER,
       std::string("Timer expired ") + sip_timer_type_name(TIMER_F)},
      {std::make_unique<sip_event_tx_t>(invite, id), SIP_STACK_EVENT_TX, "Transmitter event " + line},
      {std::make_unique<sip_event_unknown_transaction_t>(invite, id, true), SIP_STACK_EVENT_UNKNOWN_TRANSACTION,
       "Unknow transaction " + line},
      {std::make_unique<sip_event_tx_error_t>(invite, id, -104), SIP_STACK_EVENT_TX_ERROR,
       "Transmitter error event (-104) " + line},
      {std::make_unique<rx>(invite, peer, 5060, rx::RX_ERROR_NONE), SIP_STACK_EVENT_RX_ERROR,
       "Receiver error event (unknown) from 10.0.0.5:5060 " + line},
      {std::make_unique<rx>(invite, peer, 5060, rx::RX_ERROR_ADDRESS), SIP_STACK_EVENT_RX_ERROR,
       "Receiver error event (address) from 10.0.0.5:5060 " + line},
      {std::make_unique<rx>(invite, peer, 5060, rx::RX_ERROR_USER), SIP_STACK_EVENT_RX_ERROR,
       "Receiver error event (user) from 10.0.0.5:5060 " + line},
      {std::make_unique<rx>(invite, peer, 65535, rx::RX_ERROR_DOMAIN), SIP_STACK_EVENT_RX_ERROR,
       "Receiver error event (domain) from 10.0.0.5:65535 " + line},
      {std::make_unique<rx>(invite, address_of("192.168.1.20"), 1, rx::RX_ERROR_PASSWORD), SIP_STACK_EVENT_RX_ERROR,
       "Receiver error event (password) from 192.168.1.20:1 " + line},
      {std::make_unique<rx>(invite, peer, 5060, static_cast<rx::rx_error_t>(5)), SIP_STACK_EVENT_RX_ERROR,
       "Receiver error event (unknown) from 10.0.0.5:5060 " + line},
      {std::make_unique<sip_event_dns_failover_t>(invite, id), SIP_STACK_EVENT_DNS_FAILOVER, "DNS failover " + line},
      {std::make_unique<sip_event_final_t>(), SIP_STACK_EVENT_FINAL, "Final event"},
  };
  for (const row_t& row : rows) {
    EXPECT_EQ(str(row.event->describe()), row.text);
    EXPECT_EQ(row.event->get_kind(), row.kind) << row.text;
  }
}

TEST_F(StackEventTest, KindNamesCoverAllTenNumbersAndNothingElse) {
  const char* const names[] = {"message", "timer",  "tx",        "rx",           "unknown_trn",
                               "tx_error", "rx_error", "transport_fault", "dns_failover", "final"};
  for (int32_t kind = 0; kind < 10; ++kind) EXPECT_STREQ(sip_stack_event_kind_name(kind), names[kind]) << kind;
  for (int32_t kind : {-1, 10, 11, 1000}) EXPECT_STREQ(sip_stack_event_kind_name(kind), "unknown") << kind;
  for (int32_t reason : {-1, 0, 5}) EXPECT_STREQ(sip_event_rx_error_t::reason_name(reason), "unknown") << reason;
}

TEST_F(StackEventTest, EventsCarryTheirIdsAndData) {
  const SIPMessage invite = trn_test::request("INVITE", "ids-1", "z9hG4bK-ids");
  TransactionId id(invite);
  id.SetKind(PString("IST"));

  const sip_event_final_t final_event;
  EXPECT_TRUE(final_event.get_transaction_id().IsEmpty());

  const sip_event_timer_expires_t timer(TIMER_F, id);
  EXPECT_EQ(timer.get_timer_type(), TIMER_F);
  EXPECT_EQ(str(timer.get_transaction_id().AsString()), str(id.AsString()));

  const sip_event_tx_error_t tx_error(invite, id, 7);
  EXPECT_EQ(tx_error.get_error(), 7);

  const sip_event_unknown_transaction_t unknown(invite, TransactionId(invite), true);
  EXPECT_TRUE(unknown.is_from_network());
  EXPECT_TRUE(unknown.get_transaction_id().GetKind().IsEmpty());

  // The receiver-error event takes its id from the message itself.
  const sip_event_rx_error_t refused(invite, address_of("10.0.0.5"), 5060, sip_event_rx_error_t::RX_ERROR_USER);
  EXPECT_EQ(str(refused.get_transaction_id().GetCallId()), "ids-1");
  EXPECT_EQ(refused.get_remote_address().s_addr, address_of("10.0.0.5").s_addr);
  EXPECT_EQ(refused.get_remote_port(), 5060);
  EXPECT_EQ(refused.get_reason(), sip_event_rx_error_t::RX_ERROR_USER);
}

TEST_F(StackEventTest, EventsCountThemselvesAndOwnTheirMessageCopy) {
  const int64_t before = RC_GetObjectCount(RC_OBJ_STACK_EVENT);
  auto* source = new SIPMessage(trn_test::request("OPTIONS", "copy-1", "z9hG4bK-copy"));
  sip_stack_event_t* event = new sip_event_message_t(*source, TransactionId(*source));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_STACK_EVENT), before + 1);
  // The source goes first; the event's copy must stand on its own.
  delete source;
  EXPECT_EQ(str(static_cast<sip_event_message_t*>(event)->get_message().GetCallId()), "copy-1");
  EXPECT_EQ(str(event->describe()), "SIP Message OPTIONS sip:bob@biloxi.example.com SIP/2.0");
  delete event;
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_STACK_EVENT), before);
}

}  // namespace
