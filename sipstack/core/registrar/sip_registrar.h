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
// done. Only adding and updating accounts hold both locks. The guard lock
// (the failed-answer counters) is taken last and alone: nothing is called
// under it.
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
#include "hal_keyed_hash.h"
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

// Password guessing: once max_failures wrong digest answers came from one
// source address, or for one user, within failure_window seconds, every
// REGISTER from that address or for that user is answered 403 without a
// digest check for lockout seconds. The counters are kept for at most
// max_tracked addresses and as many users; beyond that new ones go
// uncounted until the sweep drops counters whose window has passed.
struct sip_registrar_settings_t {
  uint32_t max_failures = 10;
  uint32_t failure_window = 60;  // seconds
  uint32_t lockout = 60;         // seconds
  uint32_t max_tracked = 4096;
};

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

  // Zero counts and windows are taken as 1.
  void set_settings(const sip_registrar_settings_t& settings);
  sip_registrar_settings_t get_settings() const;
  // The source addresses refused for failed answers right now, for the
  // host to put on the stack's ban list if it wants; returns the count.
  int get_locked_out_addresses(array_t<in_addr>& out);

  // Used by the accounts; the response is handed on, not copied.
  void send_response(SIPMessage& response);
  void send_error_response(const SIPMessage& request, int code);
  void save_record(const char16_t* record);
  bool is_public_address(const char* host, in_addr interface_address);
  // A wrong digest answer from address for user; may start a lockout.
  void note_failed_answer(in_addr address, const char* user);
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
  // set; it takes the response. Tests override it to capture what is sent.
  virtual void deliver_response(SIPMessage& response);

 private:
  // The account with this user, null when none; under the lock.
  sip_registrar_account_t* find_account(const char* user) const;
  // The account with a reference taken, or null.
  sip_registrar_account_t* acquire_account(const char* user);
  // Every account in table order, each with a reference taken.
  void acquire_all(array_t<sip_registrar_account_t*>& out);

  // Failed answers within the window, and the end of a lockout (seconds
  // since 1970; 0 when none).
  struct failures_t {
    uint32_t count = 0;
    int64_t window_start = 0;
    int64_t locked_until = 0;
  };
  struct address_hash_t {
    size_t operator()(uint32_t address) const {
      return static_cast<size_t>(hal_keyed_hash(&address, sizeof(address)));
    }
  };
  bool is_locked_out(in_addr address, const char* user, int64_t now);
  // Counts one failure; true when it starts a lockout. Under the guard lock.
  bool count_failure(failures_t& entry, int64_t now) const;
  void sweep_failures(int64_t now);

  mutable critical_watch_t lock_{"sip-registrar"};
  array_t<sip_registrar_account_t*> accounts_;  // table order, kept for the sweep and the closes
  // The same accounts by user name (compared exactly).
  std::unordered_map<std::string, sip_registrar_account_t*, hal_keyed_text_hash_t, std::equal_to<>> byUser_;
  SIPUserAgent* const owner_;
  // Read by the accounts under their own locks, so atomic.
  std::atomic<sip_registrar_serializer_t*> serializer_{nullptr};
  std::atomic<bool> started_{false};
  std::atomic<bool> records_enabled_{true};
  sip_registrar_nonce_t nonces_;

  mutable critical_watch_t guard_lock_{"sip-registrar-guard"};
  sip_registrar_settings_t settings_;
  std::unordered_map<uint32_t, failures_t, address_hash_t> failed_addresses_;
  std::unordered_map<std::string, failures_t, hal_keyed_text_hash_t, std::equal_to<>> failed_users_;
};
