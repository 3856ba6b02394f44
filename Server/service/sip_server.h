// sip_server_t: the service object the host loads. It is the host's service
// (comm_base_service_t), the stack's user agent (every stack event arrives in
// ProcessEvent) and the owner of the session managers, the gates, the NAT
// bindings and the local domains.
//
// Lifecycle: constructed (no socket) -> initialize_service (transports bound,
// requests still dropped) -> start_service (requests accepted, 1 s tick,
// registrar) -> stop_service (start_service may follow) -> destroy_service
// (managers stopped, user agent terminated) -> delete.
//
// Locks: the service lock (the host base's "comm-service") guards the gates,
// the purgatory and the local domains; "nat-bind-lock" the NAT bindings. The
// service lock comes first when both are held. Neither is held while an
// event goes to a session manager or the registrar. "pc-server" (the public
// channels, channels/) is taken last.
//
// The three session managers are made by a sip_session_managers_t, the one
// place that decides which manager serves calls, registrations and
// subscriptions. A slot left empty drops its events.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "arraytemplate"
#include "channels/sip_public_channels.h"
#include "comm_base_service.h"
#include "config/sip_nat_info.h"
#include "critical_watch.h"
#include "hal_timer.h"
#include "sip_registrar_interfaces.h"
#include "sip_session_manager.h"
#include "sip_user_agent.h"

class sip_account_t;
class sip_gate_t;
class sip_server_t;
class SIPMessage;

class sip_session_managers_t {
 public:
  virtual ~sip_session_managers_t() = default;
  virtual SIPSessionManager* create_register_manager(sip_server_t& server);
  virtual SIPSessionManager* create_call_manager(sip_server_t& server);
  virtual SIPSessionManager* create_subscribe_manager(sip_server_t& server);
};

class sip_server_t : public comm_base_service_t,
                     public SIPUserAgent,
                     public timer_event_handler_t,
                     private sip_registrar_serializer_t {
 public:
  enum state_t : uint32_t { STATE_NEVER_STARTED = 0, STATE_STARTED = 1, STATE_STOPPED = 2 };

  static constexpr uint16_t DEFAULT_SIP_PORT = 5060;
  // The probe moves on from a taken port only below this one.
  static constexpr uint16_t PORT_PROBE_LIMIT = 10000;
  static constexpr uint16_t DEFAULT_LISTENER_PORT = 5170;
  static constexpr int WORKER_COUNT = 8;
  static constexpr uint32_t TICK_MS = 1000;
  // Purged gates go once this many seconds have passed (strictly).
  static constexpr int64_t PURGATORY_SECONDS = 120;
  // Deferred-call codes.
  static constexpr uint16_t ASYNC_CHECK_TIMES = 15;
  static constexpr uint16_t ASYNC_PUBLIC_CHANNEL_DISCONNECTED = 16;

  sip_server_t();
  explicit sip_server_t(sip_session_managers_t& managers);
  ~sip_server_t() override;

  // From the platform allocator; null when it has no room, so that the
  // entry point can report that without a throw.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* ptr);

  // ---- host table
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;
  HAL_RESULT initialize_service(const char16_t* name, const char16_t* interface_text) override;
  HAL_RESULT destroy_service() override;
  HAL_RESULT start_service() override;
  HAL_RESULT stop_service() override;
  void reserved_operation4(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  const char16_t* get_service_title(char16_t* buffer, size_t size) override;
  void reserved_operation2(uint32_t, uint32_t) override {}
  void hw_config_property_changed_event(config_parameter_t* parameter) override;
  bool stream_is_valid(const GUID& guid) override;
  bool reregister_stream(const GUID& guid) override;
  bool dynamic_stream_is_valid(const GUID& guid) override;
  HAL_RESULT dynamic_stream_register(const GUID& guid, const char16_t* user, const char16_t* password,
                                     bool flag) override;
  HAL_RESULT dynamic_stream_unregister(const GUID& guid) override;
  uintptr_t stream_add_trunk(const GUID& guid) override;
  HAL_RESULT stream_subscribe(const GUID& guid, HAL_SIPEVENTS_INFO* info) override;
  HAL_RESULT stream_send_notify(const GUID& guid, HAL_SIPEVENTS_INFO* info) override;
  HAL_RESULT stream_unsubscribe(const GUID& guid, const char16_t* name) override;
  HAL_RESULT stream_get_remote_address(const GUID& guid, uint32_t* address) override;
  void set_banned(const char16_t* text, bool ban) override;
  void ip_config_prepare_read() override;
  void ip_config_read(xml_reader_t& reader) override;
  void ip_config_async_apply_read() override;
  void ip_config_write(xml_writer_t& writer) override;
  void ip_config_update(xml_reader_t& reader, config_writer_t& writer) override;
  void read_registrar_database(xml_reader_t& reader) override;

  // ---- the user agent
  void ProcessEvent(sip_stack_event_t* event) override;

  // ---- the one-second tick
  void timer_elapsed_event(hal::timer_t* timer, int id) override;
  void async_call_check_times();

  // ---- public channels
  // A public gate calls this whenever it applies its configuration.
  void pc_start();
  bool pc_start_listener(in_addr address, uint16_t port) { return channels_.start_listener(address, port); }
  void pc_stop_listener() { channels_.stop_listener(); }
  std::optional<std::u16string> pc_get_info_xml(const GUID& guid) { return channels_.get_info_xml(guid); }
  void pc_set_comm_channel(const GUID& guid, comm_base_trunk_t* trunk) { channels_.set_comm_channel(guid, trunk); }
  void pc_check_channels() { channels_.check_channels(); }
  sip_public_channels_t& get_public_channels() { return channels_; }

  // ---- routing
  sip_account_t* find_account(const SIPMessage& request);
  sip_account_t* find_reg_account(const SIPMessage& request);
  // Takes the gate over, at the end of the gate list.
  void adopt_gate(sip_gate_t* gate);
  // Moves the gate from the list to the purgatory, stopped; the purge time
  // becomes now.
  bool purge_gate(const GUID& guid);
  sip_gate_t* find_gate(const GUID& guid);

  // ---- properties, local domains, NAT bindings
  void write_config_properties();
  void set_nat_bindings();
  void apply_server_property(const char16_t* key_rest, config_parameter_t* parameter);
  bool check_domain(const char* domain);
  void add_host_domain(const char* domain);
  void add_domain(const char16_t* text, int length);
  void set_domain_list(const char16_t* text);
  void add_filter_user(const char* user);
  bool get_nat_binding(in_addr interface_address, sip_nat_info_t* out);
  // Under "nat-bind-lock" only: the shared record.
  sip_nat_info_t* find_nat_binding(in_addr interface_address);
  void update_nat_binding(in_addr interface_address, const char16_t* value);
  void delete_nat_binding(in_addr interface_address);
  bool is_public_address(const char* host, in_addr interface_address) override;

  // The bind address and port an interface text names: "sip:<host>[:<port>]"
  // (letter case of the scheme aside), where a host beginning with '*' is any
  // address; any other text is any address on 5060.
  static void parse_interface(const char16_t* interface_text, in_addr* address, uint16_t* port);

  // ---- read-outs
  bool is_initialised() const { return initialised_.load(std::memory_order_acquire); }
  uint32_t get_state() const { return state_.load(std::memory_order_acquire); }
  uint16_t get_sip_port() const { return sip_port_; }
  in_addr get_bind_address() const { return bind_address_; }
  bool is_tcp_enabled() const { return tcp_enabled_ != 0; }
  in_addr get_listener_address() const { return listener_address_; }
  uint16_t get_listener_port() const { return listener_port_; }
  int32_t get_gate_count();
  int32_t get_purged_gate_count();
  // Configured domains (blank-marked), in order, without their marker.
  int32_t get_local_domains(array_t<const char*>& out);
  int32_t get_nat_binding_count();
  SIPSessionManager* get_call_manager() const { return call_manager_; }
  SIPSessionManager* get_register_manager() const { return register_manager_; }
  SIPSessionManager* get_subscribe_manager() const { return subscribe_manager_; }
  // The service log (the host base's), for the managers that log into it.
  log_utf8_t& get_service_log() { return log_; }
  // How long a host thread placing a call waits for the name in its target.
  static constexpr uint32_t DEFAULT_LOOKUP_WAIT_MS = 3000;
  uint32_t get_lookup_wait_ms() const { return lookup_wait_ms_.load(std::memory_order_relaxed); }
  void set_lookup_wait_ms(uint32_t ms) { lookup_wait_ms_.store(ms, std::memory_order_relaxed); }

 private:
  void save_record(const char16_t* record) override;
  // The first free UDP port from the configured one, below the probe limit.
  void probe_port();
  // Under the service lock.
  void destroy_purged_gates();
  // Under the service lock: appends marker + text unless check_domain has it.
  bool append_domain(char marker, const char* text);
  sip_account_t* find_exchange_account(const SIPMessage& request, bool& decided);
  void stop_managers();
  void delete_managers();

  std::atomic<bool> initialised_{false};
  std::atomic<uint32_t> lookup_wait_ms_{DEFAULT_LOOKUP_WAIT_MS};
  std::atomic<uint32_t> state_{STATE_NEVER_STARTED};
  SIPSessionManager* call_manager_ = nullptr;
  SIPSessionManager* register_manager_ = nullptr;
  SIPSessionManager* subscribe_manager_ = nullptr;
  array_t<sip_gate_t*> gates_;
  array_t<sip_gate_t*> purged_gates_;
  int64_t purge_time_ = 0;
  array_t<GUID> gate_order_;
  critical_watch_t nat_lock_{"nat-bind-lock"};
  array_t<sip_nat_info_t*> nat_bindings_;
  uint8_t tcp_enabled_ = 0;
  uint16_t sip_port_ = DEFAULT_SIP_PORT;
  in_addr bind_address_{};
  array_t<char*> local_domains_;
  in_addr listener_address_{};
  uint16_t listener_port_ = DEFAULT_LISTENER_PORT;
  sip_public_channels_t channels_{*this, ASYNC_PUBLIC_CHANNEL_DISCONNECTED};
};
