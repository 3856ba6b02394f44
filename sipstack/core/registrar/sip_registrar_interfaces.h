// What the built-in registrar hands out and the two callbacks through which
// it reaches the service: the record store with the NAT address test, and
// the per-account registration events.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "sip_packet.h"

class sip_registrar_account_t;
class sip_registrar_session_t;

// Why a registration ended.
enum sip_registrar_unregister_reason_t : int {
  SIP_REGISTRAR_UNREGISTER_REQUEST = 0,
  SIP_REGISTRAR_UNREGISTER_REPLACED = 1,
  SIP_REGISTRAR_UNREGISTER_DISABLED = 2,
  SIP_REGISTRAR_UNREGISTER_RESET = 3,
  SIP_REGISTRAR_UNREGISTER_FAILED = 4,
  SIP_REGISTRAR_UNREGISTER_EXPIRES = 5,
};

// "unregister_request" ... "unregister_expires"; "unregister_unknown" for
// any other number.
inline const char* sip_registrar_unregister_reason_name(int reason) {
  static const char* const names[] = {"unregister_request", "unregister_replaced", "unregister_disabled",
                                      "unregister_reset",   "unregister_failed",   "unregister_expires"};
  return (reason >= 0 && reason <= SIP_REGISTRAR_UNREGISTER_EXPIRES) ? names[reason] : "unregister_unknown";
}

// A registered contact as the registrar hands it out; the service keeps
// these in an array_t.
struct sip_registrar_contact_info_t {
  int32_t transport_type;  // sip_transport_type_t
  in_addr address;
  uint16_t port;
  uint32_t expires;        // seconds
  uint8_t over_nat;        // 1 when the registration came through a public NAT address
};

// Given by the service when it starts the registrar.
class sip_registrar_serializer_t {
 public:
  virtual ~sip_registrar_serializer_t() = default;
  // One XML record (UTF-16) for the host to store; the result is not used.
  virtual void save_record(const char16_t* record) = 0;
  // Whether host names one of the service's public (NAT) names or addresses
  // for that interface.
  virtual bool is_public_address(const char* host, in_addr interface_address) = 0;
};

// Given per account. Called with the account's lock held: copy what is
// needed (the contact text lives only during the call) and never call back
// into the registrar.
class sip_registrar_event_handler_t {
 public:
  virtual ~sip_registrar_event_handler_t() = default;
  // A registration was created, refreshed or read back.
  virtual void sip_registrar_account_registered(const sip_registrar_account_t& account,
                                                const sip_registrar_session_t& session, const char16_t* contact,
                                                int session_count) = 0;
  // A registration ended; reason is a sip_registrar_unregister_reason_t.
  virtual void sip_registrar_account_unregistered(const sip_registrar_account_t& account, const char16_t* contact,
                                                  int session_count, int reason) = 0;
};
