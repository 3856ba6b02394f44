// A user agent for tests over the running stack: it answers every request but
// ACK with 200 and counts what it answered and the receive errors reported.
#pragma once

#include <atomic>
#include <cstdint>

#include "sip_stack_event.h"
#include "sip_user_agent.h"

class answering_agent_t : public SIPUserAgent {
 public:
  void ProcessEvent(sip_stack_event_t* event) override {
    if (event->get_kind() == SIP_STACK_EVENT_RX_ERROR) refused_.fetch_add(1);
    auto* message_event = dynamic_cast<sip_event_message_t*>(event);
    if (message_event == nullptr) return;
    const SIPMessage& request = message_event->get_message();
    if (!request.IsRequest() || request.IsMethod("ACK")) return;
    SIPMessage response;
    TransactionId id;
    if (request.CreateResponse(response, 200)) SendMessage(response, id);
    answered_.fetch_add(1);
  }
  std::atomic<int64_t> answered_{0};
  std::atomic<int64_t> refused_{0};
};
