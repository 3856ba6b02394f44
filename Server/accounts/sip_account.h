// One SIP identity of a gate, the host's "stream". Only what the service's
// routing and per-stream operations reach is here; the account's own work
// (registration, subscriptions, its trunks) overrides these operations.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "hal_result.h"
#include "hal_types.h"

struct HAL_SIPEVENTS_INFO;
class CallSession;
class IRegisterSessionEvents;
class ISubscribeSessionEvents;
class SIPMessage;
class call_session_event_handler_t;

class sip_account_t {
 public:
  sip_account_t(const GUID& guid, const char16_t* name) : guid_(guid), name_(name != nullptr ? name : u"") {}
  virtual ~sip_account_t() = default;
  sip_account_t(const sip_account_t&) = delete;
  sip_account_t& operator=(const sip_account_t&) = delete;

  const GUID& get_guid() const { return guid_; }
  const char16_t* get_name() const { return name_.c_str(); }

  virtual void reregister() {}
  // The new trunk as a handle, 0 when none was made.
  virtual uintptr_t add_dynamic_trunk() { return 0; }
  virtual HAL_RESULT subscribe(HAL_SIPEVENTS_INFO*) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT send_notify(HAL_SIPEVENTS_INFO*) { return HAL_ERR_NOT_PROVIDED; }
  virtual HAL_RESULT unsubscribe(const char16_t*) { return HAL_ERR_NOT_PROVIDED; }
  // Network order.
  virtual in_addr get_remote_address() const { return in_addr{}; }
  virtual HAL_RESULT dynamic_register(const char16_t*, const char16_t*, bool) { return HAL_OK; }
  virtual HAL_RESULT dynamic_unregister() { return HAL_OK; }
  // The call leg that takes an incoming call; null refuses it.
  virtual call_session_event_handler_t* process_incoming_connection(SIPMessage&, CallSession&) { return nullptr; }
  // The account's side of its register and subscribe sessions; null when it
  // has none.
  virtual IRegisterSessionEvents* get_register_events() { return nullptr; }
  virtual ISubscribeSessionEvents* get_subscribe_events() { return nullptr; }

 private:
  const GUID guid_;
  const std::u16string name_;
};
