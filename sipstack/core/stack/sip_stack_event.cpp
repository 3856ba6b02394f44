/*
 * Builds the events that carry news from the SIP stack to the user agent's workers and renders
 * each as one line of log text. The base constructor and destructor keep the live-object count,
 * while the class's own new and delete route storage through the platform allocator. The concrete
 * constructors fix the kind and take their own copy of the message, or move it in, so an event
 * stays readable after the transaction or transport that raised it has moved on. Nothing here
 * locks or queues; the stack's ring does that.
 */
#include "sip_stack_event.h"

#include <new>
#include <utility>

#include "hal_net.h"

namespace {

// Indexed directly by kind number, so the order must follow the enum, and kinds that are never
// made still need their slot: without "rx" at 3, kind 4 would read "tx_error".
const char* const KIND_NAMES[] = {"message", "timer",  "tx",        "rx",           "unknown_trn",
                                  "tx_error", "rx_error", "transport_fault", "dns_failover", "final"};

PString joined(const char* head, const SIPMessage& message) {
  PString text(head);
  text += message.GetStartLineText();
  return text;
}

}  // namespace

const char* sip_stack_event_kind_name(int32_t kind) {
  // The upper bound is the last index of the table: 9 gives "final", 10 and -1 give "unknown". A
  // kind added after the final one needs both a name and a new bound here.
  if (kind < 0 || kind > SIP_STACK_EVENT_FINAL) return "unknown";
  return KIND_NAMES[kind];
}

// ------------------------------------------------------------------ base

void* sip_stack_event_t::operator new(size_t size) noexcept {
  // An exception leaving a noexcept function would end the process, so it becomes null; the new
  // expression then skips the constructor and yields a null event.
  try {
    return RC_Malloc(size, "SIPStack", 0, RC_ALLOC_OBJECT);
  } catch (...) {
    return nullptr;
  }
}

void sip_stack_event_t::operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

sip_stack_event_t::sip_stack_event_t(sip_stack_event_type_t kind, const TransactionId& id) : kind_(kind), id_(id) {
  // Counting in the base keeps the balance even if a derived member's copy throws, since the
  // finished base is then destroyed and counts down again.
  RC_IncrementObject(RC_OBJ_STACK_EVENT);
}

sip_stack_event_t::~sip_stack_event_t() { RC_DecrementObject(RC_OBJ_STACK_EVENT); }

// ------------------------------------------------------------- concrete

sip_event_message_t::sip_event_message_t(const SIPMessage& message, const TransactionId& id)
    : sip_stack_event_t(SIP_STACK_EVENT_MESSAGE, id), message_(message) {}

// The base copies id before message_ is moved into, so an id that refers into the message is still
// read intact.
sip_event_message_t::sip_event_message_t(SIPMessage&& message, const TransactionId& id)
    : sip_stack_event_t(SIP_STACK_EVENT_MESSAGE, id), message_(std::move(message)) {}

PString sip_event_message_t::describe() const { return joined("SIP Message ", message_); }

sip_event_timer_expires_t::sip_event_timer_expires_t(SIP_TIMER_TYPE type, const TransactionId& id)
    : sip_stack_event_t(SIP_STACK_EVENT_TIMER, id), type_(type) {}

PString sip_event_timer_expires_t::describe() const {
  PString text("Timer expired ");
  text += sip_timer_type_name(type_);
  return text;
}

sip_event_tx_t::sip_event_tx_t(const SIPMessage& message, const TransactionId& id)
    : sip_stack_event_t(SIP_STACK_EVENT_TX, id), message_(message) {}

sip_event_tx_t::sip_event_tx_t(SIPMessage&& message, const TransactionId& id)
    : sip_stack_event_t(SIP_STACK_EVENT_TX, id), message_(std::move(message)) {}

PString sip_event_tx_t::describe() const { return joined("Transmitter event ", message_); }

sip_event_unknown_transaction_t::sip_event_unknown_transaction_t(const SIPMessage& message, const TransactionId& id,
                                                                 bool from_network)
    : sip_stack_event_t(SIP_STACK_EVENT_UNKNOWN_TRANSACTION, id), message_(message), fromNetwork_(from_network ? 1 : 0) {}

PString sip_event_unknown_transaction_t::describe() const { return joined("Unknow transaction ", message_); }

sip_event_tx_error_t::sip_event_tx_error_t(const SIPMessage& message, const TransactionId& id, int error)
    : sip_stack_event_t(SIP_STACK_EVENT_TX_ERROR, id), message_(message), error_(error) {}

PString sip_event_tx_error_t::describe() const {
  PString text = psprintf("Transmitter error event (%d) ", static_cast<int>(error_));
  text += message_.GetStartLineText();
  return text;
}

sip_event_rx_error_t::sip_event_rx_error_t(const SIPMessage& message, in_addr remote_address,
                                           unsigned short remote_port, rx_error_t reason)
    : sip_stack_event_t(SIP_STACK_EVENT_RX_ERROR, TransactionId(message)),
      message_(message),
      remoteAddress_(remote_address),
      remotePort_(remote_port),
      reason_(reason) {}

// Takes a plain number, so values outside the enum are accepted; RX_ERROR_NONE also falls through
// to "unknown".
const char* sip_event_rx_error_t::reason_name(int32_t reason) {
  switch (reason) {
    case RX_ERROR_ADDRESS:
      return "address";
    case RX_ERROR_USER:
      return "user";
    case RX_ERROR_DOMAIN:
      return "domain";
    case RX_ERROR_PASSWORD:
      return "password";
    default:
      return "unknown";
  }
}

PString sip_event_rx_error_t::describe() const {
  char address[NET_ADDRESS_TEXT_SIZE];
  PString text = psprintf("Receiver error event (%s) from %s:%u ", reason_name(reason_),
                          net_t::address_text(remoteAddress_, address, sizeof(address)),
                          static_cast<unsigned>(remotePort_));
  text += message_.GetStartLineText();
  return text;
}

sip_event_dns_failover_t::sip_event_dns_failover_t(const SIPMessage& message, const TransactionId& id)
    : sip_stack_event_t(SIP_STACK_EVENT_DNS_FAILOVER, id), message_(message) {}

PString sip_event_dns_failover_t::describe() const { return joined("DNS failover ", message_); }

// With an empty id there is no Call-ID to wait on, so ordered reading never holds this event
// behind another.
sip_event_final_t::sip_event_final_t() : sip_stack_event_t(SIP_STACK_EVENT_FINAL, TransactionId()) {}

PString sip_event_final_t::describe() const { return PString("Final event"); }
