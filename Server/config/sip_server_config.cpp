// The service's configuration properties, its local domains and its NAT
// bindings.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gates/sip_gate.h"
#include "hal_exception.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "host_profile.h"
#include "service/sip_server.h"
#include "sip_text.h"

namespace {

constexpr const char16_t* TAG = u"server";
constexpr const char16_t* SERVER_PREFIX = u"sip/p:";
constexpr size_t TITLE_SIZE = 256;
constexpr size_t VALUE_SIZE = 512;
constexpr char OWN_HOST_MARK = '*';
constexpr char CONFIGURED_MARK = ' ';

std::u16string wide_of(const std::string& text) { return hal_utf8_to_utf16(text); }

// The text after the marker.
const char* domain_of(const char* entry) { return entry + 1; }

bool is_domain_separator(char16_t c) { return c == u' ' || c == u',' || c == u';'; }

}  // namespace

// ------------------------------------------------------------ properties

void sip_server_t::write_config_properties() {
  if (!is_initialised()) return;
  critical_guard_t hold(lock_, "sip_server_t::write_config_properties");
  // The gates keep handles of their own sub-groups, which outlive this and
  // are written back into the tree as the gates apply their configuration.
  config_->remove_all();

  char16_t title[TITLE_SIZE] = {};
  HAL_GetLocalString(u"SIP.Interface", title, TITLE_SIZE, u"Адрес и порт SIP Юзер Агента");
  config_->set_property(u"sip/p:interface", title, u"sip:*:5060", u"sip:*:5060");

  std::u16string domains;
  for (int32_t i = 0; i < local_domains_.count; ++i) {
    const char* entry = local_domains_.data[i];
    if (entry[0] != CONFIGURED_MARK) continue;
    domains += wide_of(entry);
    if (i + 1 < local_domains_.count) domains += u", ";
  }
  HAL_GetLocalString(u"SIP.DomainList", title, TITLE_SIZE, u"Список дополнительных доменов для регистрации");
  config_->set_property(u"sip/p:domain-list", title, domains.c_str(), nullptr);

  set_nat_bindings();
}

void sip_server_t::set_nat_bindings() {
  array_t<in_addr> interfaces;
  net_t::get_interface_table(interfaces);
  for (int32_t i = 0; i < interfaces.count; ++i) {
    const in_addr address = interfaces.data[i];
    if (address.s_addr == htonl(INADDR_LOOPBACK)) continue;
    const std::string dotted = net_t::address_string(address);
    const std::u16string key = u"sip/p:if" + wide_of(dotted);
    char16_t format[TITLE_SIZE] = {};
    HAL_GetLocalString(u"SIP.BindingFormat", format, TITLE_SIZE,
                       u"Привязка NAT адреса и порта к интерфейсу %S : address:nat_addr port:nat_port "
                       u"[domain:nat_dns_name]");
    // The title names the interface in place of its one "%S".
    std::u16string title = format;
    const size_t mark = title.find(u"%S");
    if (mark != std::u16string::npos) title.replace(mark, 2, wide_of(dotted));
    if (title.size() >= TITLE_SIZE) title.resize(TITLE_SIZE - 1);

    critical_guard_t hold(nat_lock_, "sip_server_t::set_nat_bindings");
    std::u16string value;
    if (sip_nat_info_t* binding = find_nat_binding(address)) {
      value = hal_format(u"address:%S port:%u domain:%S", net_t::address_string(binding->public_address).c_str(),
                         static_cast<unsigned>(binding->public_port), binding->domain);
      if (value.size() >= VALUE_SIZE) value.resize(VALUE_SIZE - 1);
    }
    config_->set_property(key.c_str(), title.c_str(), value.c_str(), nullptr);
  }
}

void sip_server_t::hw_config_property_changed_event(config_parameter_t* parameter) {
  if (!is_initialised() || parameter == nullptr) return;
  try {
    const std::u16string key = parameter->get_key() != nullptr ? parameter->get_key() : u"";
    critical_guard_t hold(lock_, "sip_server_t::hw_config_property_changed_event");
    const std::u16string prefix = SERVER_PREFIX;
    if (key.compare(0, prefix.size(), prefix) == 0) {
      apply_server_property(key.c_str() + prefix.size(), parameter);
      return;
    }
    const size_t gate_mark = key.find(u"/g:");
    if (gate_mark == std::u16string::npos) return;
    // The GUID text is the 36 characters after the mark.
    const std::u16string guid_text = key.substr(gate_mark + 3, 36);
    GUID guid{};
    if (!hal_string_to_guid(guid_text.c_str(), &guid)) return;
    if (sip_gate_t* gate = find_gate(guid)) gate->hw_config_property_changed2(parameter);
  } catch (const Exception& e) {
    log_.log_error(TAG, u"hw_config_property_changed_event() catches exception: %s", e.text());
    Exception::Notify("sip_server_config", "void sip_server_t::hw_config_property_changed_event(config_parameter_t*)",
                      e);
  }
}

void sip_server_t::apply_server_property(const char16_t* key_rest, config_parameter_t* parameter) {
  const std::u16string key = key_rest != nullptr ? key_rest : u"";
  const char16_t* value = parameter != nullptr && parameter->get_value() != nullptr ? parameter->get_value() : u"";
  if (key == u"interface") return;
  if (key == u"domain-list") {
    set_domain_list(value);
    return;
  }
  if (key.compare(0, 2, u"if") == 0) {
    update_nat_binding(net_parse(hal_utf16_to_utf8(key.substr(2)).c_str()), value);
  }
}

// ------------------------------------------------------------ local domains

bool sip_server_t::check_domain(const char* domain) {
  if (domain == nullptr) return false;
  critical_guard_t hold(lock_, "sip_server_t::check_domain");
  for (int32_t i = 0; i < local_domains_.count; ++i)
    if (EqualsNoCase(domain_of(local_domains_.data[i]), domain)) return true;
  return false;
}

bool sip_server_t::append_domain(char marker, const char* text) {
  if (text == nullptr || *text == '\0' || check_domain(text)) return false;
  const std::string entry = std::string(1, marker) + text;
  local_domains_.append(hal_strdup(entry.c_str()));
  GetStack().add_filter_domain(text);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"adding local domain to list : %S", text));
  return true;
}

void sip_server_t::add_host_domain(const char* domain) {
  critical_guard_t hold(lock_, "sip_server_t::add_host_domain");
  append_domain(OWN_HOST_MARK, domain);
}

void sip_server_t::add_domain(const char16_t* text, int length) {
  if (text == nullptr) return;
  const std::string domain = length < 0 ? hal_utf16_to_utf8(text)
                                        : hal_utf16_to_utf8(std::u16string_view(text, static_cast<size_t>(length)));
  critical_guard_t hold(lock_, "sip_server_t::add_domain");
  append_domain(CONFIGURED_MARK, domain.c_str());
}

void sip_server_t::set_domain_list(const char16_t* text) {
  const char16_t* list = text != nullptr ? text : u"";
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"setting local domain list to : %s", list));
  critical_guard_t hold(lock_, "sip_server_t::set_domain_list");
  for (int32_t i = local_domains_.count - 1; i >= 0; --i) {
    if (local_domains_.data[i][0] != CONFIGURED_MARK) continue;
    hal_free_text(local_domains_.data[i]);
    local_domains_.remove(i);
  }
  const char16_t* p = list;
  while (*p != 0) {
    while (*p != 0 && is_domain_separator(*p)) ++p;
    const char16_t* start = p;
    while (*p != 0 && !is_domain_separator(*p)) ++p;
    if (p > start) add_domain(start, static_cast<int>(p - start));
  }
}

int32_t sip_server_t::get_local_domains(array_t<const char*>& out) {
  critical_guard_t hold(lock_, "sip_server_t::get_local_domains");
  out.set_size(0);
  for (int32_t i = 0; i < local_domains_.count; ++i)
    if (local_domains_.data[i][0] == CONFIGURED_MARK) out.append(domain_of(local_domains_.data[i]));
  return out.count;
}

void sip_server_t::add_filter_user(const char* user) { GetStack().add_filter_user(user); }

// ------------------------------------------------------------ NAT bindings

bool sip_server_t::get_nat_binding(in_addr interface_address, sip_nat_info_t* out) {
  const std::string dotted = net_t::address_string(interface_address);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"get nat binding for %S", dotted.c_str()));
  critical_guard_t hold(nat_lock_, "sip_server_t::get_nat_binding");
  for (int32_t i = 0; i < nat_bindings_.count; ++i) {
    if (nat_bindings_.data[i]->interface_address.s_addr != interface_address.s_addr) continue;
    if (out != nullptr) *out = *nat_bindings_.data[i];
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"nat binding found"));
    return true;
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"nat binding NOT found"));
  return false;
}

sip_nat_info_t* sip_server_t::find_nat_binding(in_addr interface_address) {
  const std::string dotted = net_t::address_string(interface_address);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"search nat binding for %S", dotted.c_str()));
  critical_guard_t hold(nat_lock_, "sip_server_t::find_nat_binding");
  for (int32_t i = 0; i < nat_bindings_.count; ++i) {
    if (nat_bindings_.data[i]->interface_address.s_addr == interface_address.s_addr) {
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"nat binding found"));
      return nat_bindings_.data[i];
    }
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"nat binding NOT found"));
  return nullptr;
}

int32_t sip_server_t::get_nat_binding_count() {
  critical_guard_t hold(nat_lock_, "sip_server_t::get_nat_binding_count");
  return nat_bindings_.count;
}

void sip_server_t::update_nat_binding(in_addr interface_address, const char16_t* value) {
  if (interface_address.s_addr == 0 || interface_address.s_addr == INADDR_NONE) return;
  const std::string dotted = net_t::address_string(interface_address);
  const std::string text = value != nullptr ? hal_utf16_to_utf8(value) : std::string();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"updating NAT bindings for %S params %S", dotted.c_str(),
                                         text.c_str()));
  const size_t address_mark = text.find("address:");
  if (text.empty() || address_mark == std::string::npos) {
    delete_nat_binding(interface_address);
    return;
  }
  const size_t address_start = address_mark + 8;
  const size_t address_end = text.find(' ', address_start);
  const std::string address_text = text.substr(address_start, address_end == std::string::npos
                                                                  ? std::string::npos
                                                                  : address_end - address_start);
  const in_addr public_address = net_parse(address_text.c_str());
  uint16_t public_port = 0;
  const size_t port_mark = text.find("port:");
  if (port_mark != std::string::npos)
    public_port = static_cast<uint16_t>(std::strtoul(text.c_str() + port_mark + 5, nullptr, 10) & 0xFFFF);
  std::string domain;
  const size_t domain_mark = text.find("domain:");
  if (domain_mark != std::string::npos) domain = text.substr(domain_mark + 7);
  // A name too long for the record is dropped rather than cut.
  if (domain.size() > sip_nat_info_t::DOMAIN_MAX) domain.clear();

  bool added = false;
  {
    critical_guard_t hold(nat_lock_, "sip_server_t::update_nat_binding");
    sip_nat_info_t* binding = find_nat_binding(interface_address);
    if (binding == nullptr) {
      binding = new sip_nat_info_t{};
      added = true;
    }
    binding->interface_address = interface_address;
    binding->public_address = public_address;
    binding->public_port = public_port;
    std::memcpy(binding->domain, domain.c_str(), domain.size() + 1);
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               log_.log(TAG, u"preparing NAT binding for iface:%S -> nat_addr:%d.%d.%d.%d port:%u domain:%S",
                        dotted.c_str(), reinterpret_cast<const uint8_t*>(&public_address)[0],
                        reinterpret_cast<const uint8_t*>(&public_address)[1],
                        reinterpret_cast<const uint8_t*>(&public_address)[2],
                        reinterpret_cast<const uint8_t*>(&public_address)[3], static_cast<unsigned>(public_port),
                        domain.c_str()));
    if (added) nat_bindings_.append(binding);
  }
  // The stack's filter is reached outside "nat-bind-lock".
  GetStack().add_filter_domain(net_t::address_string(public_address).c_str());
  if (!domain.empty()) GetStack().add_filter_domain(domain.c_str());
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, added ? u"new bind added" : u"bind updated"));
}

void sip_server_t::delete_nat_binding(in_addr interface_address) {
  const std::string dotted = net_t::address_string(interface_address);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"deleting NAT bindings for %S...", dotted.c_str()));
  critical_guard_t hold(nat_lock_, "sip_server_t::delete_nat_binding");
  for (int32_t i = 0; i < nat_bindings_.count; ++i) {
    if (nat_bindings_.data[i]->interface_address.s_addr != interface_address.s_addr) continue;
    delete nat_bindings_.data[i];
    nat_bindings_.remove(i);
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"nat binding deleted"));
    return;
  }
}
