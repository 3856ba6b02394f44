// The built-in registrar: a table of registrar accounts, one per SIP user
// name the service configures, that serves the REGISTER requests of phones,
// sweeps expired registrations every second, tells the service when a phone
// registers or unregisters and keeps every registration as an XML record.
//
// Lock order: the registrar lock, then an account's lock, never the other
// way round. REGISTER processing, the sweep, connection closes and the
// per-account operations hold the registrar lock only to find the accounts
// and take references on them, so one account's work never blocks requests
// for the others, and an account removed meanwhile lives until the work is
// done. Only adding and updating accounts hold both locks.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "arraytemplate"
#include "critical_watch.h"
#include "hal_async.h"
#include "hal_timer.h"
#include "sip_packet.h"
#include "sip_registrar_account.h"
#include "sip_registrar_interfaces.h"

class SIPMessage;
class SIPStack;
class SIPUserAgent;
class sip_stack_event_t;
class xml_reader_t;

// Period of the expiry sweep (ms).
inline constexpr uint32_t SIP_REGISTRAR_SWEEP_PERIOD_MS = 1000;

class sip_registrar_t : public timer_event_handler_t, public async_call_target_t {
 public:
  explicit sip_registrar_t(SIPUserAgent* owner);
  // Stops, then destroys every account without events or records.
  ~sip_registrar_t() override;
  sip_registrar_t(const sip_registrar_t&) = delete;
  sip_registrar_t& operator=(const sip_registrar_t&) = delete;

  void setup(sip_registrar_serializer_t* serializer);
  void start();
  void stop();
  bool is_started() const;

  // Adds the account for user or updates its credentials (which ends its
  // registrations when they change). Always true.
  bool update_account(sip_registrar_event_handler_t* handler, const char* user, const char* authentication_name,
                      const char* password, const char* domain);
  // Takes the account out of the table; its handler is not called again once
  // this returns, and a request in progress finishes on the detached account.
  void remove_account(const char* user, const char* domain);
  void enable_account(const char* user, const char* domain);
  void disable_account(const char* user, const char* domain);
  bool check_contact(sip_registrar_contact_info_t& info, const char* user, const char* domain);
  int get_contacts(array_t<sip_registrar_contact_info_t>& out, const char* user, const char* domain);

  // A kind-0 event carrying a REGISTER request; on a user-agent worker.
  void process_register(sip_stack_event_t* event);
  // The same for the request itself.
  void process_register(const SIPMessage& request);
  void connection_closed(sip_transport_type_t type, in_addr local_address, unsigned short local_port,
                         in_addr remote_address, unsigned short remote_port);
  // Reads stored "sess" records up to the end of a "reg" element.
  void load_database(xml_reader_t& reader);

  void set_records_enabled(bool enabled);
  bool records_enabled() const;

  // Used by the accounts.
  void send_response(SIPMessage& response);
  void send_error_response(const SIPMessage& request, int code);
  void save_record(const char16_t* record);
  bool is_public_address(const char* host, in_addr interface_address);
  SIPStack* get_stack();
  const sip_registrar_nonce_t& get_nonces() const { return nonces_; }

  // Number of accounts in the table.
  int get_account_count();

  void timer_elapsed_event(hal::timer_t* timer, int id) override;
  const char16_t* async_get_name() override;
  // The sweep (any call number).
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;

 protected:
  // Where every response of the registrar leaves, after its destination is
  // set; tests override it to capture what is sent.
  virtual void deliver_response(SIPMessage& response);

 private:
  // The account with this user, null when none; under the lock.
  sip_registrar_account_t* find_account(const char* user) const;
  // The account with a reference taken, or null.
  sip_registrar_account_t* acquire_account(const char* user);
  // Every account in table order, each with a reference taken.
  void acquire_all(array_t<sip_registrar_account_t*>& out);

  mutable critical_watch_t lock_{"sip-registrar"};
  array_t<sip_registrar_account_t*> accounts_;  // table order, kept for the sweep and the closes
  struct user_hash_t {
    using is_transparent = void;
    size_t operator()(std::string_view user) const { return std::hash<std::string_view>{}(user); }
  };
  // The same accounts by user name (compared exactly).
  std::unordered_map<std::string, sip_registrar_account_t*, user_hash_t, std::equal_to<>> byUser_;
  SIPUserAgent* const owner_;
  // Read by the accounts under their own locks, so atomic.
  std::atomic<sip_registrar_serializer_t*> serializer_{nullptr};
  std::atomic<bool> started_{false};
  std::atomic<bool> records_enabled_{true};
  sip_registrar_nonce_t nonces_;
};
