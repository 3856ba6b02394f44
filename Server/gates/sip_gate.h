// One SIP network context of the service: a domain with its proxy and
// aliases, of one point type, owning its accounts in configuration order.
//
// The gate reads and writes its "gate" element of the configuration
// document (sip_gate_config.cpp), publishes its settings as properties of
// its group "sip/g:<guid>" and takes their changes (sip_gate_properties.cpp),
// starts, stops and ticks its accounts, and answers the service's searches.
// A gate with its own request routing overrides the searches.
//
// Lock "sip-gate" guards the accounts, the aliases, the addresses and the
// flags; account locks ("endpoint") nest inside it. The service owns its
// gates and deletes them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "accounts/sip_account.h"
#include "critical_watch.h"
#include "hal_async.h"
#include "hal_log.h"
#include "hal_types.h"

class SIPMessage;
class config_group_t;
class config_parameter_t;
class config_writer_t;
class sip_server_t;
class xml_reader_t;
class xml_writer_t;

enum sip_point_type_t : int32_t {
  DIRECT_POINT = 0,
  INNER_POINT = 1,
  OUTER_POINT = 2,
  PUBLIC_POINT = 3,
};

const char* get_point_type_name(int32_t type);
const char* get_callerid_source_name(int32_t source);

// The GUID the host also gives its local gate, for the platform's own phones.
extern const GUID DEFAULT_GATE_GUID;

// A proxy or an alias of a gate: host text, IPv4 address (network order) and
// port (0: any port).
struct sip_host_address_t {
  std::string host;
  in_addr address{};
  uint16_t port = 0;
};

// One of the gate's four answers to a call it cannot take.
struct sip_answer_t {
  uint16_t code = 0;
  std::string reason;  // empty: none
};

// Reads "<code>[ <reason>]": a code outside 400..699 or an empty text gives
// the default code and no reason.
void parse_sip_answer(sip_answer_t& answer, const char16_t* text, uint16_t default_code);

class sip_gate_t : public async_call_target_t {
 public:
  enum flag_t : uint32_t {
    FREE_GATE = 0x1,
    LOCAL_GATE = 0x2,
    DYNAMIC_POINT = 0x4,
    EXCHANGE_POINT = 0x8,
  };

  // Texts are held to this many bytes (names to this many characters).
  static constexpr size_t TEXT_LIMIT = 127;
  static constexpr uint32_t HOST_CHECK_PERIOD_MS = 180000;
  static constexpr int32_t LOCAL_GATE_EXPIRE = 120;
  static constexpr int32_t OUTER_DEFAULT_EXPIRE = 3600;
  static constexpr int32_t OUTER_MIN_EXPIRE = 60;
  static constexpr int32_t KEEP_ALIVE_MIN = 10;
  static constexpr int32_t KEEP_ALIVE_MAX = 60;
  static constexpr uint16_t DISABLED_ANSWER = 503;
  static constexpr uint16_t DECLINED_ANSWER = 486;
  static constexpr uint16_t ERROR_ANSWER = 500;
  static constexpr uint16_t DISCONNECT_ANSWER = 480;

  // A gate of the service's configuration.
  sip_gate_t(sip_server_t* server, const GUID& guid, log_utf8_t* log);
  // A gate set up in code (no service behind it).
  sip_gate_t(const GUID& guid, const char16_t* name, sip_point_type_t type, uint32_t flags);
  // Frees its accounts.
  virtual ~sip_gate_t();
  sip_gate_t(const sip_gate_t&) = delete;
  sip_gate_t& operator=(const sip_gate_t&) = delete;

  // ---- deferred calls: any code re-resolves the proxy and alias names
  const char16_t* async_get_name() override { return name_.c_str(); }
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override;

  // ---- read-outs
  const GUID& get_guid() const { return guid_; }
  const char16_t* get_name() const { return name_.c_str(); }
  // The name, or "New" while it is empty.
  const char16_t* get_log_name() const { return name_.empty() ? u"New" : name_.c_str(); }
  sip_point_type_t get_point_type() const { return type_; }
  bool has_flag(flag_t flag) const;
  bool is_local_gate() const { return local_gate_; }
  bool is_dynamic() const { return dynamic_; }
  bool is_exchange() const { return exchange_; }
  bool is_free_gate() const { return free_gate_; }
  bool is_nat_gate() const { return use_nat_ || local_gate_ || type_ == INNER_POINT; }
  bool use_nat() const { return use_nat_; }
  // The exchange identifier of an exchange gate is its domain text.
  const std::string& get_exchange_id() const { return domain_; }
  void set_exchange_id(const std::string& id) { domain_ = id.substr(0, TEXT_LIMIT); }
  const std::string& get_domain() const { return domain_; }
  const sip_host_address_t& get_proxy() const { return proxy_; }
  std::vector<sip_host_address_t> get_aliases();
  in_addr get_interface() const { return interface_; }
  int32_t get_expire() const { return expire_; }
  int32_t get_keep_alive_type() const { return keep_alive_type_; }
  int32_t get_keep_alive_period() const { return keep_alive_period_; }
  bool get_from_domain() const { return from_domain_; }
  bool get_search_in_from() const { return search_in_from_; }
  bool get_to_first() const { return to_first_; }
  int32_t get_callerid_source() const { return callerid_source_; }
  const sip_answer_t& get_disabled_answer() const { return disabled_answer_; }
  const sip_answer_t& get_declined_answer() const { return declined_answer_; }
  const sip_answer_t& get_error_answer() const { return error_answer_; }
  const sip_answer_t& get_disconnect_answer() const { return disconnect_answer_; }
  sip_server_t* get_server() const { return server_; }
  log_utf8_t& get_log() const { return *log_; }
  bool is_read_complete() const { return read_complete_ != 0; }
  bool is_started() const { return started_ != 0; }
  bool needs_reregistration() const { return reregister_needed_ != 0; }
  const std::shared_ptr<config_group_t>& get_config_group() const { return config_group_; }
  // "sip/g:" and the GUID text.
  std::u16string get_group_name() const;
  uint32_t get_last_host_check() const { return last_host_check_; }

  // ---- addresses
  // Proxy text host[:port]; whether the proxy changed.
  bool set_proxy_address(const char* text);
  void set_proxy(const sip_host_address_t& proxy) { proxy_ = proxy; }
  // Alias text host[:port], resolved at once.
  void add_alias(const char* text);
  void add_alias(const sip_host_address_t& alias) { aliases_.push_back(alias); }
  // Whether a request from this address and port comes from the gate's own
  // side: its proxy or one of its aliases (a port of 0 there takes any port).
  bool is_own_address(in_addr address, uint16_t port) const;
  bool is_gate_address(in_addr address, uint16_t port) const { return is_own_address(address, port); }
  in_addr get_local_interface();
  bool set_interface(const char* text);
  bool set_interface_address(const char16_t* text);
  void set_expire(int32_t seconds);
  void check_host_addresses();

  // ---- accounts
  // Takes the account over; accounts keep their order.
  void add_account(sip_account_t* account);
  sip_account_t* get_first_account();
  int32_t get_account_count();
  sip_account_t* get_account_at(int32_t index);
  // The account of that GUID and its place, null when none.
  sip_account_t* get_account(const GUID& guid, int32_t* index);

  // ---- the searches of the service's routing
  virtual sip_account_t* find_account(const SIPMessage& request);
  virtual sip_account_t* find_reg_account(const SIPMessage& request);
  virtual sip_account_t* get_free_account(const SIPMessage& request);
  virtual sip_account_t* get_public_account(const SIPMessage& request);
  virtual bool check_account(const GUID& guid);
  virtual sip_account_t* get_account(const GUID& guid);
  virtual sip_account_t* find_dynamic_account(const GUID& guid);

  // ---- work, as the service starts, stops and ticks
  virtual void start_work();
  virtual void stop_work();
  virtual void check_state();

  // ---- the configuration document
  void ip_config_prepare_read();
  void ip_config_read(xml_reader_t& reader);
  void ip_config_set_prepare_read();
  void ip_config_set_read(xml_reader_t& reader);
  bool ip_config_add_streams(xml_reader_t& reader, config_writer_t& writer);
  bool ip_config_delete_streams(xml_reader_t& reader, config_writer_t& writer);
  bool ip_config_update_streams(xml_reader_t& reader, config_writer_t& writer);
  void ip_config_write(xml_writer_t& writer);
  void write_config_groups(config_writer_t& writer, bool removed);
  // Whether the change matters for registration.
  bool set_property(const char16_t* key, const char16_t* value);

  // ---- the properties
  void ip_config_apply_read(uint16_t group_id, config_group_t* parent);
  void ip_config_set_apply_read(uint16_t group_id, config_group_t* parent);
  // A changed property of the gate's group or below.
  virtual void hw_config_property_changed2(config_parameter_t* parameter);

  void log_gate_info();

 private:
  void init_defaults();
  void ip_config_create_account(xml_reader_t& reader);
  void ip_config_read_aliases(xml_reader_t& reader);
  void ip_config_add_stream(xml_reader_t& reader, config_writer_t& writer);
  void ip_config_delete_stream(xml_reader_t& reader, config_writer_t& writer);
  void ip_config_update_stream(xml_reader_t& reader, config_writer_t& writer);
  void free_aliases();
  // The publishing part shared by both applies; update: set existing
  // properties' values in place.
  void publish_properties(config_group_t* parent, bool update);
  void apply_nat_binding();
  void post_host_check();
  void reregister_outer_accounts();

  // ---- the rules of find_account, under the lock (sip_gate_routing.cpp)
  sip_account_t* find_direct_account(const SIPMessage& request);
  sip_account_t* find_inner_account(const SIPMessage& request);
  sip_account_t* find_local_account(const SIPMessage& request);
  sip_account_t* find_outer_account(const SIPMessage& request);
  sip_account_t* find_public_account(const SIPMessage& request);
  // Whether the Request-URI's host names this server; inner: for the inner
  // rule (else the local one), as the warnings say.
  bool check_request_host(const SIPMessage& request, bool inner);

  critical_watch_t lock_{"sip-gate"};
  log_utf8_t* log_;
  sip_server_t* server_ = nullptr;
  GUID guid_;
  sip_point_type_t type_ = DIRECT_POINT;
  std::u16string name_;
  std::string domain_;
  sip_host_address_t proxy_;
  std::vector<sip_account_t*> accounts_;
  std::shared_ptr<config_group_t> config_group_;
  std::vector<GUID> stream_order_;
  uint8_t read_complete_ = 0;
  uint8_t reregister_needed_ = 0;
  uint8_t started_ = 0;
  sip_answer_t disabled_answer_{DISABLED_ANSWER, {}};
  sip_answer_t declined_answer_{DECLINED_ANSWER, {}};
  sip_answer_t error_answer_{ERROR_ANSWER, {}};
  sip_answer_t disconnect_answer_{DISCONNECT_ANSWER, {}};

  std::vector<sip_host_address_t> aliases_;
  uint32_t last_host_check_ = 0;
  bool use_nat_ = false;
  in_addr interface_{};
  int32_t expire_ = 0;
  int32_t keep_alive_type_ = 1;
  int32_t keep_alive_period_ = 10;
  bool free_gate_ = false;
  bool local_gate_ = false;
  bool dynamic_ = false;
  bool exchange_ = false;
  bool from_domain_ = false;
  bool search_in_from_ = true;
  bool to_first_ = true;
  int32_t callerid_source_ = 0;
};
