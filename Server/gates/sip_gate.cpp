#include "gates/sip_gate.h"

sip_gate_t::sip_gate_t(const GUID& guid, const char16_t* name, sip_point_type_t type, uint32_t flags)
    : guid_(guid), name_(name != nullptr ? name : u""), type_(type), flags_(flags) {}

sip_gate_t::~sip_gate_t() {
  for (sip_account_t* account : accounts_) delete account;
}

bool sip_gate_t::is_own_address(in_addr address, uint16_t port) const {
  auto matches = [&](const sip_host_address_t& own) {
    // Names are not looked up here: only a numeric address can match.
    return own.address.s_addr != 0 && own.address.s_addr != INADDR_NONE && own.address.s_addr == address.s_addr &&
           (own.port == 0 || own.port == port);
  };
  if (has_proxy_ && matches(proxy_)) return true;
  for (const sip_host_address_t& alias : aliases_)
    if (matches(alias)) return true;
  return false;
}

sip_account_t* sip_gate_t::find_account(const SIPMessage&) { return nullptr; }
sip_account_t* sip_gate_t::find_reg_account(const SIPMessage&) { return nullptr; }
sip_account_t* sip_gate_t::get_free_account(const SIPMessage&) { return nullptr; }
sip_account_t* sip_gate_t::get_public_account(const SIPMessage&) { return nullptr; }

bool sip_gate_t::check_account(const GUID& guid) { return get_account(guid) != nullptr; }

sip_account_t* sip_gate_t::get_account(const GUID& guid) {
  for (sip_account_t* account : accounts_)
    if (account->get_guid() == guid) return account;
  return nullptr;
}

sip_account_t* sip_gate_t::find_dynamic_account(const GUID& guid) {
  return has_flag(DYNAMIC_POINT) ? get_account(guid) : nullptr;
}
