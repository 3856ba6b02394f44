// The gate's answer to the service's routing: which of its accounts an
// incoming request is for, by the rule of its point type.
//
// Everything read from the request is compared as text or parsed as a
// dotted address; no name a peer sent is looked up.
#include <arpa/inet.h>

#include <string>
#include <string_view>
#include <vector>

#include "gates/sip_gate.h"
#include "hal_net.h"
#include "hal_trace.h"
#include "service/sip_server.h"
#include "sip_contact.h"
#include "sip_message.h"
#include "sip_text.h"
#include "sip_uri.h"

namespace {

constexpr const char16_t* TAG = u"gate";

// The user of the first URI of each Contact line, in line order (an empty
// text for a line without one).
std::vector<std::string> contact_users(const SIPMessage& request) {
  std::vector<std::string> users;
  const PINDEX lines = request.GetContactLineCount();
  users.reserve(static_cast<size_t>(lines));
  for (PINDEX i = 0; i < lines; ++i) {
    Contact line;
    ContactURI uri;
    if (request.GetContactLine(line, i) && line.GetURI(uri, 0)) users.push_back(uri.GetURI().GetUser().str());
    else users.emplace_back();
  }
  return users;
}

// Whether the account is named by one of the users. The contacts are asked
// once per account: the address they must show is the same for every line.
bool named_by(sip_account_t& account, const std::vector<std::string>& users) {
  for (const std::string& user : users)
    if (account.match_user(user)) return true;
  return false;
}

// A dotted IPv4 address of the whole text, or none.
in_addr dotted_address(const std::string& text) {
  // c_str() ends at the first NUL, so without this test a valid address followed by a NUL and more
  // text would pass as that address. INADDR_NONE is the answer for "no address", and callers must
  // test for it.
  if (text.find('\0') != std::string::npos) return in_addr{INADDR_NONE};
  return net_parse(text.c_str());
}

}  // namespace

// An exchange gate answers null before the lock is taken. For the others lock_ is held over the
// whole search, and the find_* methods below walk accounts_ relying on it. The local flag is
// tested before type_, so a local gate never reaches the switch.
sip_account_t* sip_gate_t::find_account(const SIPMessage& request) {
  if (exchange_) return nullptr;
  critical_guard_t hold(lock_, "sip_gate_t::find_account");
  if (local_gate_) return find_local_account(request);
  switch (type_) {
    case DIRECT_POINT: return find_direct_account(request);
    case INNER_POINT: return find_inner_account(request);
    case OUTER_POINT: return find_outer_account(request);
    case PUBLIC_POINT: return find_public_account(request);
  }
  // Reached when type_ holds none of the four listed values; the request then has no account.
  return nullptr;
}

// Only the sender's address and port decide; no user or host in the request is read. The first
// account in the list answers, and an empty list gives null.
sip_account_t* sip_gate_t::find_direct_account(const SIPMessage& request) {
  if (!is_gate_address(request.GetRemoteAddress(), request.GetRemotePort())) return nullptr;
  return accounts_.empty() ? nullptr : accounts_.front();
}

// Accepts the host of the request URI if it is a domain known to the server, an address of one of
// this machine's interfaces, or a match for the NAT binding of the interface the request came in
// on, tried in that order. The inner flag changes only the wording of the warnings.
bool sip_gate_t::check_request_host(const SIPMessage& request, bool inner) {
  SIPURI request_uri;
  if (!request.GetRequestURI(request_uri)) return false;
  const std::string& host = request_uri.GetHost().str();
  if (server_ != nullptr && host.find('\0') == std::string::npos && server_->check_domain(host.c_str()))
    return true;
  const in_addr address = dotted_address(host);
  // A host name does not parse as an address and skips the interface table; the zero address is
  // left out as well, since it names no single interface.
  if (address.s_addr != 0 && address.s_addr != INADDR_NONE) {
    array_t<in_addr> table;
    net_t::get_interface_table(table);
    for (int32_t i = 0; i < table.count; ++i)
      if (table.data[i].s_addr == address.s_addr) return true;
  }
  // The binding is looked up by the local address the request arrived on, not by the host it
  // names. Without a server or a binding the request is refused.
  const in_addr local = request.GetLocalAddress();
  sip_nat_info_t binding{};
  if (server_ == nullptr || !server_->get_nat_binding(local, &binding)) {
    const std::string iface = net_t::address_string(local);
    if (inner) log_->log_warning(TAG, u"%s : find inner account : server has no binding for iface %S", get_log_name(), iface.c_str());
    else log_->log_warning(TAG, u"%s : find local account : server has no binding for iface %S", get_log_name(), iface.c_str());
    return false;
  }
  // A binding with no domain takes whatever host the request names. Otherwise the host must equal
  // the domain or the dotted public address, ignoring case.
  if (binding.domain[0] == '\0' || EqualsNoCase(binding.domain, host) ||
      EqualsNoCase(net_t::address_string(binding.public_address), host))
    return true;
  if (inner) log_->log_warning(TAG, u"%s : find inner account : server has no binding for address %S", get_log_name(), host.c_str());
  else log_->log_warning(TAG, u"%s : find local account : server has no binding for address %S", get_log_name(), host.c_str());
  return false;
}

// An account must pass two tests: its user appears in a Contact line, or in From when
// search_in_from_ is set, and the sender's address is one of its contact addresses. Of two
// accounts with user 100, the one whose address does not fit is passed over and the search goes
// on.
sip_account_t* sip_gate_t::find_inner_account(const SIPMessage& request) {
  if (!check_request_host(request, true)) return nullptr;
  const std::vector<std::string> users = contact_users(request);
  const std::string from_user = search_in_from_ ? request.GetFromURI().GetUser().str() : std::string();
  const in_addr source = request.GetRemoteAddress();
  for (sip_account_t* account : accounts_) {
    const bool named = named_by(*account, users) || (search_in_from_ && account->match_user(from_user));
    if (named && account->has_contact_address(source)) return account;
  }
  return nullptr;
}

// A local gate can hold accounts of different point types, so the test is chosen per account:
// inner ones by Contact user and source address, the rest by source address and port. The first
// match in list order wins.
sip_account_t* sip_gate_t::find_local_account(const SIPMessage& request) {
  if (!check_request_host(request, false)) return nullptr;
  const std::vector<std::string> users = contact_users(request);
  const in_addr source = request.GetRemoteAddress();
  const uint16_t port = request.GetRemotePort();
  for (sip_account_t* account : accounts_) {
    if (account->get_own_point_type() == INNER_POINT) {
      if (named_by(*account, users) && account->has_contact_address(source)) return account;
    } else if (account->match_device(source, port)) {
      return account;
    }
  }
  return nullptr;
}

sip_account_t* sip_gate_t::find_outer_account(const SIPMessage& request) {
  if (!is_gate_address(request.GetRemoteAddress(), request.GetRemotePort())) return nullptr;
  SIPURI request_uri;
  request.GetRequestURI(request_uri);
  const std::string to_user = request.GetToURI().GetUser().str();
  const std::string request_user = request_uri.GetUser().str();
  // Both names are references to the strings above, so choosing the order copies nothing.
  const std::string& first = to_first_ ? to_user : request_user;
  const std::string& second = to_first_ ? request_user : to_user;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : search outer account : priority:%s first-uri:%S last-uri:%S",
                                          get_log_name(), to_first_ ? u"ToURI" : u"RequestURI", first.c_str(),
                                          second.c_str()));
  // The preferred user is tried on all accounts before the other one is tried at all. With first
  // "200" and second "100", an account matching "200" at the end of the list beats one matching
  // "100" at its start.
  for (const std::string* user : {&first, &second})
    for (sip_account_t* account : accounts_)
      if (account->match_user(*user)) return account;
  return nullptr;
}

// A request without a To header is compared with an empty host. When the To host equals domain_,
// ignoring case, the first account answers for the whole gate.
sip_account_t* sip_gate_t::find_public_account(const SIPMessage& request) {
  const std::string host = request.HasTo() ? request.GetToURI().GetHost().str() : std::string();
  if (!EqualsNoCase(host, domain_)) return nullptr;
  return accounts_.empty() ? nullptr : accounts_.front();
}
