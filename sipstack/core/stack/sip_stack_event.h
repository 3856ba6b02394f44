// Stack events: the units of work the stack hands upward.
//
// The stack's transaction overrides and transport handlers make one event
// for each thing the transaction user must learn and push it into the
// stack's ring; a user-agent worker takes it out, hands it to the user
// agent's ProcessEvent and deletes it. Each event counts itself in the live
// objects of kind RC_OBJ_STACK_EVENT while it exists.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "hal_memory.h"
#include "ptlib.h"
#include "sip_message.h"
#include "sip_timer.h"
#include "sip_transaction_id.h"

// The kind numbers are fixed: they appear in trace lines and the service
// routes by them.
enum sip_stack_event_type_t : int32_t {
  SIP_STACK_EVENT_MESSAGE = 0,
  SIP_STACK_EVENT_TIMER = 1,
  SIP_STACK_EVENT_TX = 2,
  SIP_STACK_EVENT_RX = 3,  // never made
  SIP_STACK_EVENT_UNKNOWN_TRANSACTION = 4,
  SIP_STACK_EVENT_TX_ERROR = 5,
  SIP_STACK_EVENT_RX_ERROR = 6,
  SIP_STACK_EVENT_TRANSPORT_FAULT = 7,  // never made
  SIP_STACK_EVENT_DNS_FAILOVER = 8,
  SIP_STACK_EVENT_FINAL = 9,
};

// "message" ... "final" for 0..9, "unknown" for any other number.
const char* sip_stack_event_kind_name(int32_t kind);

class sip_stack_event_t {
 public:
  sip_stack_event_t(sip_stack_event_type_t kind, const TransactionId& id);
  virtual ~sip_stack_event_t();
  sip_stack_event_t(const sip_stack_event_t&) = delete;
  sip_stack_event_t& operator=(const sip_stack_event_t&) = delete;

  // From the platform allocator; noexcept, so a failed allocation gives a
  // null event instead of a throw (the ring then carries the null).
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* ptr);

  // One line for the logs.
  virtual PString describe() const = 0;

  sip_stack_event_type_t get_kind() const { return kind_; }
  const TransactionId& get_transaction_id() const { return id_; }

 private:
  const sip_stack_event_type_t kind_;
  TransactionId id_;
};

// Kind 0: a message a transaction handed up.
class sip_event_message_t : public sip_stack_event_t {
 public:
  sip_event_message_t(const SIPMessage& message, const TransactionId& id);
  // Takes the message over without a copy.
  sip_event_message_t(SIPMessage&& message, const TransactionId& id);
  PString describe() const override;
  const SIPMessage& get_message() const { return message_; }

 private:
  SIPMessage message_;
};

// Kind 1: a transaction ended by time-out.
class sip_event_timer_expires_t : public sip_stack_event_t {
 public:
  sip_event_timer_expires_t(SIP_TIMER_TYPE type, const TransactionId& id);
  PString describe() const override;
  SIP_TIMER_TYPE get_timer_type() const { return type_; }

 private:
  SIP_TIMER_TYPE type_;
};

// Kind 2: a message left through a transport.
class sip_event_tx_t : public sip_stack_event_t {
 public:
  sip_event_tx_t(const SIPMessage& message, const TransactionId& id);
  // Takes the message over without a copy.
  sip_event_tx_t(SIPMessage&& message, const TransactionId& id);
  PString describe() const override;
  const SIPMessage& get_message() const { return message_; }

 private:
  SIPMessage message_;
};

// Kind 4: a message from the network that matched no transaction.
class sip_event_unknown_transaction_t : public sip_stack_event_t {
 public:
  sip_event_unknown_transaction_t(const SIPMessage& message, const TransactionId& id, bool from_network);
  PString describe() const override;
  const SIPMessage& get_message() const { return message_; }
  bool is_from_network() const { return fromNetwork_ != 0; }

 private:
  SIPMessage message_;
  uint8_t fromNetwork_;
};

// Kind 5: a send failed; the error as the transport reported it.
class sip_event_tx_error_t : public sip_stack_event_t {
 public:
  sip_event_tx_error_t(const SIPMessage& message, const TransactionId& id, int error);
  PString describe() const override;
  const SIPMessage& get_message() const { return message_; }
  int get_error() const { return error_; }

 private:
  SIPMessage message_;
  int32_t error_;
};

// Kind 6: a request the accept filter refused. The id is the message's own.
class sip_event_rx_error_t : public sip_stack_event_t {
 public:
  // The numbers go to the host unchanged.
  enum rx_error_t : int32_t {
    RX_ERROR_NONE = 0,
    RX_ERROR_ADDRESS = 1,
    RX_ERROR_USER = 2,
    RX_ERROR_DOMAIN = 3,
    RX_ERROR_PASSWORD = 4,
  };

  // remote_address in network order, remote_port in host order.
  sip_event_rx_error_t(const SIPMessage& message, in_addr remote_address, unsigned short remote_port,
                       rx_error_t reason);
  PString describe() const override;
  const SIPMessage& get_message() const { return message_; }
  in_addr get_remote_address() const { return remoteAddress_; }
  unsigned short get_remote_port() const { return remotePort_; }
  rx_error_t get_reason() const { return reason_; }

  // "address", "user", "domain", "password"; "unknown" otherwise.
  static const char* reason_name(int32_t reason);

 private:
  SIPMessage message_;
  in_addr remoteAddress_;
  unsigned short remotePort_;
  rx_error_t reason_;
};

// Kind 8.
class sip_event_dns_failover_t : public sip_stack_event_t {
 public:
  sip_event_dns_failover_t(const SIPMessage& message, const TransactionId& id);
  PString describe() const override;
  const SIPMessage& get_message() const { return message_; }

 private:
  SIPMessage message_;
};

// Kind 9: tells one user-agent worker to end; carries the empty id.
class sip_event_final_t : public sip_stack_event_t {
 public:
  sip_event_final_t();
  PString describe() const override;
};
