// One SIP identity of a gate, the host's "stream".
//
// The account reads and writes its "stream" element of the configuration
// document (sip_account_config.cpp), publishes its settings as properties
// of its group "sip/g:<gate>/s:<guid>" and takes their changes
// (sip_account_properties.cpp). An account of an inner gate, or a phone of
// the local gate that registers, is an account of the built-in registrar
// while it is started; the registrar's events come back through the
// registrar handler.
//
// Lock "endpoint" guards the configuration, the profile and the registration
// state; it nests inside the gate's "sip-gate". The gate owns its accounts.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arraytemplate"
#include "critical_watch.h"
#include "hal_async.h"
#include "hal_keyed_hash.h"
#include "hal_log.h"
#include "hal_result.h"
#include "hal_types.h"
#include "payload_format.h"
#include "sip_profile.h"
#include "sip_register_session.h"
#include "sip_registrar_interfaces.h"
#include "sip_subscribe_session.h"

struct HAL_SIPEVENTS_INFO;
struct sip_nat_info_t;
class CallSession;
class SIPMessage;
class call_session_event_handler_t;
class config_group_t;
class config_parameter_t;
class config_writer_t;
class sip_gate_t;
class sip_trunk_t;
class xml_reader_t;
class xml_writer_t;

const char* get_dtmf_type_name(int32_t type);

struct sip_codec_record_t {
  int32_t id = 0;
  int32_t q = 0;
};

class sip_account_t : public sip_registrar_event_handler_t,
                      public async_call_target_t,
                      public IRegisterSessionEvents,
                      public ISubscribeSessionEvents {
 public:
  // Texts are held to this many bytes (names to this many characters).
  static constexpr size_t TEXT_LIMIT = 127;
  static constexpr uint32_t FAX_TIMEOUT_MIN_MS = 10000;
  static constexpr uint32_t FAX_TIMEOUT_MAX_MS = 120000;
  static constexpr int32_t G711_20MS = 160;
  static constexpr int32_t G711_40MS = 320;
  // Trunks one account may ask for.
  static constexpr int32_t TRUNK_COUNT_MAX = 1024;

  // An account of a gate's configuration.
  sip_account_t(sip_gate_t* gate, const GUID& guid, log_utf8_t* log);
  // An account set up in code (no gate behind it).
  sip_account_t(const GUID& guid, const char16_t* name);
  // Leaves the built-in registrar when it was an account there.
  ~sip_account_t() override;
  sip_account_t(const sip_account_t&) = delete;
  sip_account_t& operator=(const sip_account_t&) = delete;

  const GUID& get_guid() const { return guid_; }
  const char16_t* get_name() const { return name_.c_str(); }
  sip_gate_t* get_gate() const { return gate_; }

  // ---- what the routing and the per-stream operations reach
  virtual void reregister();
  // The new trunk as a handle, 0 when none was made.
  virtual uintptr_t add_dynamic_trunk();
  virtual HAL_RESULT subscribe(HAL_SIPEVENTS_INFO* record);
  virtual HAL_RESULT send_notify(HAL_SIPEVENTS_INFO* record);
  virtual HAL_RESULT unsubscribe(const char16_t* call_id);
  // Network order.
  virtual in_addr get_remote_address() const { return remote_address_; }
  virtual HAL_RESULT dynamic_register(const char16_t* user, const char16_t* password, bool unregister_after_call);
  virtual HAL_RESULT dynamic_unregister();
  // The call leg that takes an incoming call; null refuses it with the code
  // left in the session (sip_account_incoming.cpp).
  virtual call_session_event_handler_t* process_incoming_connection(SIPMessage& invite, CallSession& session);
  // The contact text of an inner caller ("sip:user@address:port").
  bool get_incoming_contact(const SIPMessage& invite, char16_t* buffer, size_t size);
  // The SDP of an answer to OPTIONS (session null outside a register
  // session), with the account's audio formats.
  void options_set_sdp_info(RegisterSession* session, const SIPMessage& request, SIPMessage& answer) override;
  // The account's side of its register and subscribe sessions; null when it
  // has none.
  virtual IRegisterSessionEvents* get_register_events() { return this; }
  virtual ISubscribeSessionEvents* get_subscribe_events() { return this; }

  // ---- the trunk pool (lock "db-endpoint", taken after "endpoint")
  // The first free trunk, locked; null when all are busy.
  sip_trunk_t* lock_trunk();
  // That trunk, when it is free.
  bool lock_trunk(sip_trunk_t* trunk);
  void unlock_trunk(sip_trunk_t* trunk);
  void destroy_dynamic_trunk(sip_trunk_t* trunk);
  // After a call of the trunk ended.
  void process_disconnect(sip_trunk_t* trunk);
  int32_t get_pool_size();
  // The trunk at that place with a reference the caller lets go of
  // (release_reference); null past the end.
  sip_trunk_t* hold_trunk_at(int32_t index);

  // ---- point type and lifecycle
  // The gate's point type; on the local gate the account's own.
  int32_t get_point_type() const;
  // Whether the account is one of the built-in registrar's.
  bool is_registrar_account() const;
  void start(bool force);
  void stop();
  void update_profile();
  bool is_started() const { return started_; }
  void set_nat_keep_alive(int32_t type, int32_t period);

  // ---- what the gate's routing asks (a whole text is compared: a name
  // with a NUL inside never passes for its head)
  // Enabled, and the text is the user name, the login or a number.
  bool match_user(std::string_view user);
  // match_user, and a contact at the registrar has the address (any port).
  bool match_contact(std::string_view user, in_addr address, uint16_t port);
  // Enabled, and a contact at the registrar has the address.
  bool has_contact_address(in_addr address);
  // A phone without registration: enabled, from its device address and
  // port (5060 for none; the profile port on a local gate's non-device
  // account).
  bool match_device(in_addr address, uint16_t port);
  // The account's contacts at the built-in registrar; the count.
  int get_contact_list(array_t<sip_registrar_contact_info_t>& out);
  // A phone's call: the registrar's record for the caller's address and
  // port replaces the entry (whether it registered over NAT, above all).
  // Phones of the registrar only; else the entry is left as it is.
  void update_call_contact(sip_registrar_contact_info_t& entry);

  // ---- NAT: whether the account is reached over NAT, and the binding its
  // profile then shows (cleared when over_nat is false).
  void set_nat_binding(bool over_nat, const sip_nat_info_t& binding);
  bool is_over_nat() const { return over_nat_ != 0; }

  // ---- the configuration document
  void ip_config_prepare_read();
  void ip_config_read(xml_reader_t& reader);
  void ip_config_write(xml_writer_t& writer);
  void write_config_groups(config_writer_t& writer, bool removed);
  void set_property(const char16_t* key, const char16_t* value);
  bool set_enabled(bool on);
  void set_default_caller_id(const char* text);
  bool set_device_address(const char* text);
  void set_trunk_count(int32_t count);
  void set_can_reinvite(bool on) { can_reinvite_ = on; }
  void log_account_info();

  // ---- the properties
  void ip_config_apply_read(config_group_t* gate_group);
  void named_property_changed(config_parameter_t* parameter);

  // ---- read-outs
  bool is_enabled() const { return enabled_ != 0; }
  bool is_read() const { return read_ != 0; }
  bool is_changed() const { return changed_ != 0; }
  void set_changed() { changed_ = 1; }
  int32_t get_own_point_type() const { return own_point_type_; }
  int32_t get_dtmf_type() const { return dtmf_type_; }
  bool get_inband_dtmf() const { return inband_dtmf_; }
  bool get_use_remote_address() const { return use_remote_address_; }
  int32_t get_replace_user_name() const { return replace_user_name_; }
  bool get_wait_ack() const { return wait_ack_; }
  bool get_can_reinvite() const { return can_reinvite_; }
  int32_t get_g711_size() const { return g711_size_; }
  bool get_fax_enable() const { return fax_enable_; }
  bool get_fax_ecm() const { return fax_ecm_; }
  uint32_t get_fax_timeout_ms() const { return fax_timeout_ms_; }
  int32_t get_trunk_count() const { return trunk_count_; }
  const std::string& get_default_caller_id() const { return default_caller_id_; }
  in_addr get_device_address() const { return device_address_; }
  uint16_t get_device_port() const { return device_port_; }
  const std::vector<sip_codec_record_t>& get_codecs() const { return codecs_; }
  // The audio formats of the codec records, in their order; a copy.
  payload_set_t get_payload_set();
  // A copy, taken under the lock.
  sip_profile_t get_profile();
  const std::shared_ptr<config_group_t>& get_config_group() const { return config_group_; }
  // The gate's group name, "/s:" and the GUID text.
  std::u16string get_group_name() const;

  // ---- registration and stream state (sip_account_register.cpp)
  // Deferred-call codes.
  static constexpr uint16_t ASYNC_REGISTER = 5;    // param 1: forced
  static constexpr uint16_t ASYNC_UNREGISTER = 6;
  static constexpr uint16_t ASYNC_REGISTRAR_REGISTERED = 4002;
  static constexpr uint16_t ASYNC_REGISTRAR_UNREGISTERED = 4003;
  // Every trunk refreshed once the stream is detected.
  static constexpr uint16_t ASYNC_SYNC_DETECTED = 4001;
  // A lost stream's trunks: calls ended, trunks told and freed; deferred so
  // that no trunk is called under "endpoint", which a trunk's disconnect takes.
  static constexpr uint16_t ASYNC_SYNC_LOST = 4004;
  // dynamic_register on a gate that is not dynamic.
  static constexpr HAL_RESULT NOT_DYNAMIC = 268;
  // The timed check registers again this long (strictly) after an attempt.
  static constexpr int64_t REGISTER_RETRY_SECONDS = 180;
  // A register session the account lets go of ends this much later.
  static constexpr uint32_t FORGOTTEN_SESSION_SECONDS = 10;

  const char16_t* async_get_name() override { return name_.c_str(); }
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;
  void begin_registration(bool force);
  // Outer accounts send the un-REGISTER; every other kind lets go of its
  // session. The host learns the loss at once (not for inner accounts).
  bool unregister();
  bool send_register();
  void check_state();
  void set_expires(int32_t seconds);
  // Under "endpoint" (re-entrant) or without it.
  void synchro_signal_detected(const char16_t* contact, int registrations);
  // Callers hold "endpoint".
  void sync_lost(int code, const char16_t* reason, const char16_t* contact, int registrations, int cause);
  bool is_registered() const { return registered_.load(); }
  int64_t get_last_attempt();
  // The live register session's Call-ID, empty when none is held.
  std::string get_register_call_id();

  bool Register_RequestA1Hash(RegisterSession& session, const SIPURI& address_of_record, const PString& user_name,
                              PString& ha1) override;
  bool Register_CheckRequest(RegisterSession&, const SIPURI&) override { return true; }
  int Register_GetAuthMode(RegisterSession& session, const SIPMessage& request) override;
  void Register_Accepted(RegisterSession& session, const SIPMessage& request) override;
  void Register_Rejected(RegisterSession& session, const SIPMessage& response) override;
  void Register_Timeout(RegisterSession& session) override;
  void Register_Unregistration(RegisterSession& session, const SIPMessage& request) override;
  void Register_Options(RegisterSession&, const SIPMessage&) override {}
  void Register_Destroyed(RegisterSession& session) override;

  // ---- subscriptions (sip_account_subscribe.cpp)
  bool Subscribe_RequestA1Hash(SubscribeSession& session, const SIPURI& address_of_record, PString& ha1) override;
  bool Subscribe_CheckRequest(SubscribeSession&, const SIPURI&) override { return true; }
  int Subscribe_GetAuthMode(SubscribeSession& session, const SIPMessage& request) override;
  bool Subscribe_Accepted(SubscribeSession& session, const SIPMessage& request, SIPMessage& response) override;
  void Subscribe_Rejected(SubscribeSession&, const SIPMessage&) override {}
  void Subscribe_Timeout(SubscribeSession&) override {}
  void Subscribe_Unsubscription(SubscribeSession& session, const SIPMessage& request) override;
  void Subscribe_Notify(SubscribeSession&, const SIPMessage&) override {}
  void Subscribe_NotifyResponse(SubscribeSession& session, const SIPMessage& response) override;
  void Subscribe_Destroying(SubscribeSession& session) override;
  void add_subscribe_session(SubscribeSession* session);
  void delete_subscribe_session(SubscribeSession* session);
  void delete_subscribe_session(const char* call_id);
  SubscribeSession* find_subscribe_session(const char* call_id);
  int32_t get_subscription_count();

  // ---- the registrar's events (under the registrar account's lock)
  void sip_registrar_account_registered(const sip_registrar_account_t& account,
                                        const sip_registrar_session_t& session, const char16_t* contact,
                                        int session_count) override;
  void sip_registrar_account_unregistered(const sip_registrar_account_t& account, const char16_t* contact,
                                          int session_count, int reason) override;

 private:
  // Enters or updates the built-in registrar with the current credentials,
  // and the REGISTER filter with the user and authorization names.
  void enter_registrar();
  void leave_registrar(const char* user);
  void ip_config_read_numbers(xml_reader_t& reader);
  void ip_config_read_codecs(xml_reader_t& reader);
  void publish_properties(config_group_t* group);
  void reregister_after_change();
  void refresh_profile(bool starting);
  // The HAL type the account's trunks carry.
  int32_t trunk_hal_type() const;
  sip_trunk_t* new_trunk(int32_t index);
  void free_trunk(sip_trunk_t* trunk, const char16_t* what);
  sip_trunk_t* find_free_trunk();

  // ---- registration and stream state
  void async_register(bool forced);
  void async_unregister();
  // Under "endpoint": the held session is let go of; it ends in a while.
  void forget_register_session();
  // Lets go of the account's claim on every register and subscribe session
  // (the destructor).
  void detach_sessions();
  // The built-in registrar's events, copied on its thread and handled on the
  // deferred-call thread.
  struct registrar_event_t {
    bool registered = false;
    std::u16string contact;
    int sessions = 0;
    int reason = 0;
    uint32_t transport = 0;
    in_addr remote{};
    uint16_t remote_port = 0;
    in_addr local{};
    uint16_t local_port = 0;
    bool over_nat = false;
    bool has_contact = false;
    in_addr contact_address{};
    uint16_t contact_port = 0;
  };
  void queue_registrar_event(registrar_event_t&& event);
  // The oldest queued event; each carries its own kind.
  void async_registrar_event();
  // The stream's trunks and their calls (deferred codes 4001 and 4004).
  void async_sync_detected();
  void async_sync_lost();
  // Trunk code 4001 with a loss record to each trunk of an inner account.
  void post_lost_contact(const char16_t* contact, bool last);
  // The pool's trunks, each with a reference.
  void hold_trunks(array_t<sip_trunk_t*>& out);
  // A leaf lock: the registrar's thread takes it under the registrar's own.
  critical_watch_t events_lock_{"endpoint-events"};
  std::deque<registrar_event_t> registrar_events_;
  RegisterSession* register_session_ = nullptr;  // the live one, also in register_sessions_
  // Every register session that reports here, each referenced.
  std::vector<RegisterSession*> register_sessions_;
  // Let go of by an un-registration: their un-REGISTER is on its way.
  std::vector<RegisterSession*> unregistering_;
  int64_t last_attempt_ = 0;  // seconds, 0 = none
  // Accepted subscriptions by Call-ID (peers choose them), each referenced.
  std::unordered_map<std::string, SubscribeSession*, hal_keyed_text_hash_t, std::equal_to<>> subscribe_sessions_;

  mutable critical_watch_t lock_{"endpoint"};
  const GUID guid_;
  sip_gate_t* gate_ = nullptr;
  log_utf8_t* log_;
  std::u16string name_;
  uint8_t changed_ = 0;
  uint8_t read_ = 0;
  uint8_t enabled_ = 1;
  int32_t own_point_type_ = 1;
  in_addr remote_address_{};
  bool started_ = false;
  std::atomic<bool> registered_{false};

  int32_t dtmf_type_ = 0;
  bool inband_dtmf_ = false;
  bool use_remote_address_ = true;
  int32_t replace_user_name_ = 0;
  bool wait_ack_ = true;
  std::string default_caller_id_ = "101";
  bool can_reinvite_ = true;
  int32_t g711_size_ = G711_20MS;
  bool fax_enable_ = false;
  bool fax_ecm_ = true;
  uint32_t fax_timeout_ms_ = 60000;
  int32_t trunk_count_ = 0;
  std::vector<sip_codec_record_t> codecs_;
  payload_set_t payload_set_;
  uint8_t over_nat_ = 0;
  // The interface of the binding last handed over.
  in_addr nat_interface_{};
  in_addr device_address_{};
  uint16_t device_port_ = 0;
  std::shared_ptr<config_group_t> config_group_;
  sip_profile_t profile_;
  mutable critical_watch_t pool_lock_{"db-endpoint"};
  array_t<sip_trunk_t*> trunks_;
  uint8_t unregister_after_call_ = 0;
};
