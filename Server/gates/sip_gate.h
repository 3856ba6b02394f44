// One SIP network context of the service, with its accounts in order.
//
// The service's searches read a gate's point type, its flags, its exchange
// identifier and its own addresses (the proxy and the aliases), and ask it
// for accounts through the virtual operations below; a gate with its own
// request routing overrides them. The service owns its gates.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "accounts/sip_account.h"
#include "hal_types.h"

class SIPMessage;
class config_parameter_t;

enum sip_point_type_t : int32_t {
  DIRECT_POINT = 0,
  INNER_POINT = 1,
  OUTER_POINT = 2,
  PUBLIC_POINT = 3,
};

// A proxy or an alias of a gate: host text, IPv4 address (network order) and
// port (0: any port).
struct sip_host_address_t {
  std::string host;
  in_addr address{};
  uint16_t port = 0;
};

class sip_gate_t {
 public:
  enum flag_t : uint32_t {
    FREE_GATE = 0x1,
    LOCAL_GATE = 0x2,
    DYNAMIC_POINT = 0x4,
    EXCHANGE_POINT = 0x8,
  };

  sip_gate_t(const GUID& guid, const char16_t* name, sip_point_type_t type, uint32_t flags);
  // Frees its accounts.
  virtual ~sip_gate_t();
  sip_gate_t(const sip_gate_t&) = delete;
  sip_gate_t& operator=(const sip_gate_t&) = delete;

  const GUID& get_guid() const { return guid_; }
  const char16_t* get_name() const { return name_.c_str(); }
  sip_point_type_t get_point_type() const { return type_; }
  bool has_flag(flag_t flag) const { return (flags_ & flag) != 0; }
  const std::string& get_exchange_id() const { return exchange_id_; }
  void set_exchange_id(const std::string& id) { exchange_id_ = id; }

  void set_proxy(const sip_host_address_t& proxy) { proxy_ = proxy; has_proxy_ = true; }
  void add_alias(const sip_host_address_t& alias) { aliases_.push_back(alias); }
  // Whether a request from this address and port comes from the gate's own
  // side: its proxy or one of its aliases (a port of 0 there takes any port).
  bool is_own_address(in_addr address, uint16_t port) const;

  // Takes the account over; accounts keep their order.
  void add_account(sip_account_t* account) { accounts_.push_back(account); }
  sip_account_t* get_first_account() const { return accounts_.empty() ? nullptr : accounts_.front(); }
  int32_t get_account_count() const { return static_cast<int32_t>(accounts_.size()); }

  // The searches of the service's routing.
  virtual sip_account_t* find_account(const SIPMessage& request);
  virtual sip_account_t* find_reg_account(const SIPMessage& request);
  virtual sip_account_t* get_free_account(const SIPMessage& request);
  virtual sip_account_t* get_public_account(const SIPMessage& request);
  virtual bool check_account(const GUID& guid);
  virtual sip_account_t* get_account(const GUID& guid);
  virtual sip_account_t* find_dynamic_account(const GUID& guid);

  // A changed property of the gate's configuration group or below.
  virtual void hw_config_property_changed2(config_parameter_t*) {}

  // The gate's work, as the service starts, stops and ticks.
  virtual void start_work() {}
  virtual void stop_work() {}
  virtual void check_state() {}

 private:
  const GUID guid_;
  const std::u16string name_;
  const sip_point_type_t type_;
  const uint32_t flags_;
  std::string exchange_id_;
  sip_host_address_t proxy_;
  bool has_proxy_ = false;
  std::vector<sip_host_address_t> aliases_;
  std::vector<sip_account_t*> accounts_;
};
