// The account: construction, start and stop, the profile refresh and the
// built-in registrar's side of an account that phones register to.
#include "accounts/sip_account.h"

#include <arpa/inet.h>

#include <cstring>

#include "gates/sip_gate.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "service/sip_server.h"
#include "sip_registrar.h"
#include "sip_registrar_session.h"

namespace {

constexpr const char16_t* TAG = u"stream";

log_utf8_t& silent_log() {
  static log_utf8_t log;
  return log;
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

const char* get_dtmf_type_name(int32_t type) {
  switch (type) {
    case 0: return "RFC-2833";
    case 1: return "INFO";
    case 2: return "INBAND";
    default: return "Unknown DTMF Type";
  }
}

sip_account_t::sip_account_t(sip_gate_t* gate, const GUID& guid, log_utf8_t* log)
    : guid_(guid), gate_(gate), log_(log != nullptr ? log : &silent_log()) {
  if (gate_ == nullptr) return;
  const int32_t expire = gate_->get_expire();
  profile_.expires = expire >= 1 ? static_cast<uint32_t>(expire) : 3600;
  if (!gate_->is_local_gate()) profile_.local_address = gate_->get_local_interface().s_addr;
  if (sip_server_t* server = gate_->get_server()) profile_.local_port = server->get_sip_port();
}

sip_account_t::sip_account_t(const GUID& guid, const char16_t* name)
    : guid_(guid), log_(&silent_log()), name_(name != nullptr ? name : u"") {}

sip_account_t::~sip_account_t() {
  g_async_caller.cancel(this);
  detach_sessions();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : destructor : trunk-count:%d...", name_.c_str(),
                                          static_cast<int>(trunk_count_)));
  if (is_registrar_account()) leave_registrar(profile_.user_name);
  // Leaving the registrar may have posted its last events.
  g_async_caller.cancel(this);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : destructor : done", name_.c_str()));
}

int32_t sip_account_t::get_point_type() const {
  if (gate_ == nullptr) return DIRECT_POINT;
  return gate_->is_local_gate() ? own_point_type_ : gate_->get_point_type();
}

bool sip_account_t::is_registrar_account() const {
  if (gate_ == nullptr) return false;
  return gate_->get_point_type() == INNER_POINT || (gate_->is_local_gate() && own_point_type_ == INNER_POINT);
}

std::u16string sip_account_t::get_group_name() const {
  const std::u16string gate = gate_ != nullptr ? gate_->get_group_name() : std::u16string(u"sip/g:");
  return gate + u"/s:" + hal_guid_to_string(guid_);
}

sip_profile_t sip_account_t::get_profile() {
  critical_guard_t hold(lock_, "sip_account_t::get_profile");
  return profile_;
}

// ------------------------------------------------------------ the registrar

void sip_account_t::enter_registrar() {
  sip_server_t* server = gate_ != nullptr ? gate_->get_server() : nullptr;
  if (server == nullptr || profile_.user_name == nullptr || profile_.user_name[0] == '\0') return;
  server->add_filter_user(profile_.user_name);
  server->add_filter_user(profile_.get_auth_name());
  server->GetRegistrar().update_account(this, profile_.user_name, profile_.get_auth_name(),
                                        text_or_empty(profile_.password), nullptr);
  if (enabled_ == 0) server->GetRegistrar().disable_account(profile_.user_name, nullptr);
}

void sip_account_t::leave_registrar(const char* user) {
  sip_server_t* server = gate_ != nullptr ? gate_->get_server() : nullptr;
  if (server == nullptr) return;
  server->GetRegistrar().remove_account(text_or_empty(user), nullptr);
}

void sip_account_t::sip_registrar_account_registered(const sip_registrar_account_t&,
                                                     const sip_registrar_session_t& session, const char16_t* contact,
                                                     int session_count) {
  // Under the registrar's lock: nothing here may take "endpoint"; the
  // event is copied and handled later.
  registrar_event_t event;
  event.registered = true;
  event.contact = contact != nullptr ? contact : u"";
  event.sessions = session_count;
  event.transport = static_cast<uint32_t>(session.get_transport_type());
  event.remote = session.get_remote_address();
  event.remote_port = session.get_remote_port();
  event.local = session.get_interface_address();
  event.local_port = session.get_interface_port();
  event.over_nat = session.is_over_nat();
  array_t<sip_registrar_contact_info_t> contacts;
  if (session.get_contacts(contacts) > 0) {
    event.has_contact = true;
    event.contact_address = contacts[0].address;
    event.contact_port = contacts[0].port;
  }
  queue_registrar_event(std::move(event));
}

void sip_account_t::sip_registrar_account_unregistered(const sip_registrar_account_t&, const char16_t* contact,
                                                       int session_count, int reason) {
  registrar_event_t event;
  event.contact = contact != nullptr ? contact : u"";
  event.sessions = session_count;
  event.reason = reason;
  queue_registrar_event(std::move(event));
}

// ------------------------------------------------------------ work

void sip_account_t::refresh_profile(bool starting) {
  if (gate_ == nullptr) return;
  if (sip_server_t* server = gate_->get_server()) profile_.local_port = server->get_sip_port();
  if (!gate_->is_local_gate()) profile_.local_address = gate_->get_local_interface().s_addr;
  sip_profile_t::set_string(profile_.domain, gate_->get_domain().c_str());
  const sip_host_address_t& proxy = gate_->get_proxy();
  const bool takes_proxy = starting ? (!gate_->is_local_gate() || own_point_type_ == INNER_POINT)
                                    : (own_point_type_ != INNER_POINT && !gate_->is_local_gate());
  if (takes_proxy) {
    sip_profile_t::set_string(profile_.host, proxy.host.c_str());
    profile_.port = proxy.port != 0 ? proxy.port : sip_server_t::DEFAULT_SIP_PORT;
  }
  if (starting && get_point_type() == OUTER_POINT) {
    profile_.expires = gate_->get_expire() > 0 ? static_cast<uint32_t>(gate_->get_expire()) : 3600;
  }
  // Only numeric hosts are taken here; names are resolved by the gate's
  // own re-resolution, which keeps the proxy's address.
  if (profile_.host != nullptr && profile_.host[0] != '\0') {
    std::string host = profile_.host;
    host = host.substr(0, host.find(':'));
    in_addr address = net_parse(host.c_str());
    if (address.s_addr == INADDR_NONE && host == proxy.host) address = proxy.address;
    if (address.s_addr != INADDR_NONE && address.s_addr != 0) {
      profile_.address = address.s_addr;
      if (gate_->get_point_type() == DIRECT_POINT && !gate_->is_local_gate()) {
        remote_address_ = address;
        device_address_ = address;
        device_port_ = proxy.port != 0 ? proxy.port : sip_server_t::DEFAULT_SIP_PORT;
      }
    }
  }
  sip_nat_info_t binding{};
  sip_server_t* server = gate_->get_server();
  const bool have_nat = server != nullptr && server->get_nat_binding(in_addr{}, &binding);
  if (gate_->is_nat_gate() && have_nat && (!gate_->is_local_gate() || own_point_type_ == INNER_POINT)) {
    profile_.set_public_address(binding.public_address.s_addr, binding.public_port, binding.domain);
  } else {
    profile_.clear_public_address();
  }
}

void sip_account_t::update_profile() {
  critical_guard_t hold(lock_, "sip_account_t::update_profile");
  refresh_profile(false);
}

void sip_account_t::start(bool force) {
  if (enabled_ == 0) return;
  critical_guard_t hold(lock_, "sip_account_t::start");
  refresh_profile(true);
  started_ = true;
  const int32_t type = get_point_type();
  if (gate_ != nullptr) {
    const char* user = text_or_empty(profile_.user_name);
    if (type == OUTER_POINT && !gate_->is_dynamic()) {
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : type 'OUTER' Starting registering <sip:%S@%S>.",
                                              name_.c_str(), user, gate_->get_domain().c_str()));
    } else if (type == PUBLIC_POINT) {
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : type 'PUBLIC' ready.", name_.c_str()));
    } else if (type == INNER_POINT) {
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : type 'INNER' Waiting registration for <sip:%S@%S>",
                                              name_.c_str(), user, text_or_empty(profile_.domain)));
    } else if (!gate_->is_local_gate()) {
      const sip_host_address_t& proxy = gate_->get_proxy();
      HAL_LOG_IF(HAL_TRACE_GENERAL,
                 log_->log(TAG, u"%s : type 'DIRECT' (gate address <sip:%S:%u>) %S", name_.c_str(),
                           net_t::address_string(proxy.address).c_str(),
                           static_cast<unsigned>(proxy.port != 0 ? proxy.port : sip_server_t::DEFAULT_SIP_PORT),
                           gate_->is_free_gate() ? "Ready to work with unknown invites" : "Ready"));
    } else {
      HAL_LOG_IF(HAL_TRACE_GENERAL,
                 log_->log(TAG, u"%s : type 'DIRECT-LOCAL' (device address <sip:%S:%u>) Ready", name_.c_str(),
                           net_t::address_string(device_address_).c_str(), static_cast<unsigned>(device_port_)));
      remote_address_ = device_address_;
    }
  }
  // A stop took the account out of the registrar: a start puts it back,
  // so that phones are served again after the service restarts.
  if (is_registrar_account()) enter_registrar();
  if (force || type == DIRECT_POINT || type == PUBLIC_POINT) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : start : begin_registration(true)", name_.c_str()));
    begin_registration(true);
  }
}

void sip_account_t::stop() {
  unregister();
  critical_guard_t hold(lock_, "sip_account_t::stop");
  started_ = false;
  if (is_registrar_account()) leave_registrar(profile_.user_name);
}

void sip_account_t::set_nat_keep_alive(int32_t type, int32_t period) {
  critical_guard_t hold(lock_, "sip_account_t::set_nat_keep_alive");
  profile_.keep_alive_type = static_cast<uint32_t>(type < 0 ? 0 : type);
  profile_.keep_alive_interval = static_cast<uint32_t>(period < 0 ? 0 : period);
  if (register_session_ != nullptr) register_session_->SetNatKeepAlive(type, period);
}

bool sip_account_t::match_user(const char* user) {
  if (enabled_ == 0 || user == nullptr) return false;
  critical_guard_t hold(lock_, "sip_account_t::match_user");
  if (profile_.user_name != nullptr && std::strcmp(user, profile_.user_name) == 0) return true;
  const char* auth = profile_.get_auth_name();
  if (auth != nullptr && std::strcmp(user, auth) == 0) return true;
  for (int32_t i = 0; i < profile_.numbers.count; ++i)
    if (profile_.numbers.data[i] != nullptr && std::strcmp(user, profile_.numbers.data[i]) == 0) return true;
  return false;
}
