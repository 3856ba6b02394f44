// The gate: construction, addresses, the accounts' work and the searches.
#include "gates/sip_gate.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "config/sip_config_text.h"
#include "hal_exception.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_timer.h"
#include "hal_trace.h"

namespace {

// Keeps the addresses of a gate (proxy, aliases, local interface) and the accounts that work on
// it. Address texts are split and looked up when they are set. Names are looked up again later:
// check_state() notices that the period has passed, post_host_check() hands the job to
// g_async_caller, and async_handle_call() runs check_host_addresses(), which stores the results.
// The account methods and the address refresh take lock_, while the lookups of the refresh run
// without it. An address of 0 stands for unresolved or not set throughout. Accounts belong to the
// gate and are deleted with it.
constexpr const char16_t* TAG = u"gate";

// Gates set up in code log nowhere.
log_utf8_t& silent_log() {
  // One log shared by all such gates. It is created on first use and lives until the program ends,
  // so a gate can keep a plain pointer to it.
  static log_utf8_t log;
  return log;
}

std::string machine_host_name() {
  char name[256] = {};
  // The last byte of the zeroed buffer is kept out of the call, so the name is terminated even if
  // it fills the rest. On failure the result is empty.
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  std::string text = name;
  if (text.size() > sip_gate_t::TEXT_LIMIT) text.resize(sip_gate_t::TEXT_LIMIT);
  return text;
}

bool is_dotted(const std::string& host) { return net_parse(host.c_str()).s_addr != INADDR_NONE; }

}  // namespace

// The host gives its local gate this identifier too.
const GUID DEFAULT_GATE_GUID = {0x5d2b7c10, 0x4e3a, 0x4f21, {0x9b, 0x6c, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x01}};

const char* get_point_type_name(int32_t type) {
  switch (type) {
    case DIRECT_POINT: return "DIRECT_POINT";
    case INNER_POINT: return "INNER_POINT";
    case OUTER_POINT: return "OUTER_POINT";
    case PUBLIC_POINT: return "PUBLIC_POINT";
    default: return "POINT_UNKNOWN";
  }
}

const char* get_callerid_source_name(int32_t source) {
  switch (source) {
    case 0: return "FROM_URI";
    case 1: return "DISPLAY_NAME";
    case 2: return "CONTACT";
    case 3: return "FULL_MESSAGE";
    default: return "UNKNOWN_CALLERID_SOURCE";
  }
}

// Reads a text such as "486 Busy Here" into code 486 and reason "Busy Here". A null or empty text,
// or a code outside 400 to 699, leaves the default code and an empty reason: "200 OK" is therefore
// not taken over.
void parse_sip_answer(sip_answer_t& answer, const char16_t* text, uint16_t default_code) {
  answer.reason.clear();
  answer.code = default_code;
  if (text == nullptr || *text == 0) return;
  int32_t code = 0;
  const char16_t* p = text;
  // The bound of 1000 ends the loop after the fourth significant digit, so a long number cannot
  // overflow: "48600" stops at 4860 and fails the range test.
  for (; *p >= u'0' && *p <= u'9' && code < 1000; ++p) code = code * 10 + (*p - u'0');
  if (code < 400 || code > 699) return;
  answer.code = static_cast<uint16_t>(code);
  // The reason is whatever follows the first space. With a bare "486" there is none, and the
  // reason stays empty.
  const char16_t* space = text;
  while (*space != 0 && *space != u' ') ++space;
  if (*space == u' ') {
    std::string reason = hal_utf16_to_utf8(space + 1);
    // A reason goes into a status line: no line breaks, bounded.
    for (char& c : reason)
      if (c == '\r' || c == '\n') c = ' ';
    if (reason.size() > sip_gate_t::TEXT_LIMIT) reason.resize(sip_gate_t::TEXT_LIMIT);
    answer.reason = reason;
  }
}

sip_gate_t::sip_gate_t(sip_server_t* server, const GUID& guid, log_utf8_t* log)
    : log_(log != nullptr ? log : &silent_log()), server_(server), guid_(guid) {
  init_defaults();
}

// Builds a gate from code instead of from the configuration, without a server. The flags are bits
// and can be combined.
sip_gate_t::sip_gate_t(const GUID& guid, const char16_t* name, sip_point_type_t type, uint32_t flags)
    : log_(&silent_log()), guid_(guid), type_(type), name_(name != nullptr ? name : u"") {
  init_defaults();
  free_gate_ = (flags & FREE_GATE) != 0;
  // Combined with the value from init_defaults(): the default guid makes a gate local even without
  // the flag, so init_defaults() must run first.
  local_gate_ = local_gate_ || (flags & LOCAL_GATE) != 0;
  dynamic_ = (flags & DYNAMIC_POINT) != 0;
  exchange_ = (flags & EXCHANGE_POINT) != 0;
}

// Depends on guid_ alone, which both constructors set before calling it. The local gate answers
// for this machine, so it takes the host name as domain.
void sip_gate_t::init_defaults() {
  local_gate_ = guid_ == DEFAULT_GATE_GUID;
  if (local_gate_) {
    domain_ = machine_host_name();
    expire_ = LOCAL_GATE_EXPIRE;
  }
}

sip_gate_t::~sip_gate_t() {
  // No re-resolution may run on a gate being destroyed.
  g_async_caller.cancel(this);
  critical_guard_t hold(lock_, "sip_gate_t::~sip_gate_t");
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : destructor : begin destroying...", get_log_name()));
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : destructor : delete end points %d...", get_log_name(),
                                          static_cast<int>(accounts_.size())));
  for (sip_account_t* account : accounts_) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : account delete : %s(%p) success", get_log_name(),
                                            account->get_name(), static_cast<void*>(account)));
    // The gate owns its accounts from add_account() on; nobody else may delete them or use them
    // after this.
    delete account;
  }
  accounts_.clear();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : destructor : done", get_log_name()));
}

bool sip_gate_t::has_flag(flag_t flag) const {
  switch (flag) {
    case FREE_GATE: return free_gate_;
    case LOCAL_GATE: return local_gate_;
    case DYNAMIC_POINT: return dynamic_;
    case EXCHANGE_POINT: return exchange_;
  }
  return false;
}

// This key names the gate's group in the configuration store; the server removes the group by it
// when the gate is deleted.
std::u16string sip_gate_t::get_group_name() const { return u"sip/g:" + hal_guid_to_string(guid_); }

std::vector<sip_host_address_t> sip_gate_t::get_aliases() {
  critical_guard_t hold(lock_, "sip_gate_t::get_aliases");
  // A copy, so the caller can go through it after the lock is released while the gate changes its
  // own list.
  return aliases_;
}

// ------------------------------------------------------------ deferred calls

void sip_gate_t::async_handle_call(uint16_t, uintptr_t, void*) { check_host_addresses(); }

void sip_gate_t::post_host_check() {
  // Zero means that a check is pending. check_state() does not post while it is zero, so checks do
  // not pile up when lookups take longer than its calls; check_host_addresses() sets the time
  // again at its end.
  last_host_check_ = 0;
  g_async_caller.call(this, 0);
}

// Looks up the proxy and alias names again in three phases: copy the names under the lock, resolve
// them without it, then store the results under the lock. A slow name server thus does not block
// the users of the gate.
void sip_gate_t::check_host_addresses() {
  // Copies of the names to resolve; the lookups run without the lock.
  std::vector<sip_host_address_t> names;
  {
    critical_guard_t hold(lock_, "sip_gate_t::get_aliases_list");
    for (const sip_host_address_t& alias : aliases_)
      if (!alias.host.empty() && !is_dotted(alias.host)) names.push_back(alias);
    // The proxy must go in last, because the store phase looks for it at the back of the list.
    if (!proxy_.host.empty() && !is_dotted(proxy_.host)) names.push_back(proxy_);
  }
  if (!names.empty()) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : check_host_addresses count %d", get_log_name(),
                                            static_cast<int>(names.size())));
    for (sip_host_address_t& entry : names) entry.address = net_t::get_host_by_name(entry.host.c_str());
    critical_guard_t hold(lock_, "sip_gate_t::update_aliases_list");
    // Both values mean that the lookup gave nothing usable. The address known so far is then kept,
    // so a passing name server failure does not lose it.
    auto valid = [](in_addr a) { return a.s_addr != 0 && a.s_addr != INADDR_NONE; };
    // The gate may have changed while the lookups ran, so entries are matched by name and not by
    // index. The proxy entry is taken off the list here, and the rest is compared with the
    // aliases.
    if (!proxy_.host.empty() && proxy_.host == names.back().host) {
      if (valid(names.back().address)) proxy_.address = names.back().address;
      names.pop_back();
    }
    for (const sip_host_address_t& entry : names) {
      if (!valid(entry.address)) continue;
      for (sip_host_address_t& alias : aliases_) {
        if (alias.host == entry.host) {
          alias.address = entry.address;
          break;
        }
      }
    }
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : check_host_addresses done", get_log_name()));
  }
  // Also set when there was nothing to look up; this is what lets check_state() post the next
  // check.
  last_host_check_ = hal::timer_t::get_ticks();
}

// ------------------------------------------------------------ addresses

bool sip_gate_t::is_own_address(in_addr address, uint16_t port) const {
  // An own port of 0 stands for any port: such an entry matches 5060 as well as 5080, while an
  // entry with port 5060 matches only that one. Unresolved entries never match.
  auto matches = [&](const sip_host_address_t& own) {
    // Names are not looked up here: only a numeric address can match.
    return own.address.s_addr != 0 && own.address.s_addr != INADDR_NONE && own.address.s_addr == address.s_addr &&
           (own.port == 0 || own.port == port);
  };
  if (matches(proxy_)) return true;
  for (const sip_host_address_t& alias : aliases_)
    if (matches(alias)) return true;
  return false;
}

// Returns true when the proxy was set or cleared, even if the new value equals the old. It returns
// false for a bad port, which leaves the proxy untouched, and for the present host given again
// when no port was set.
bool sip_gate_t::set_proxy_address(const char* text) {
  const std::string value = text != nullptr ? text : "";
  std::string host;
  uint16_t port = 0;
  if (!config_host_port(value, host, port)) {
    log_->log_warning(TAG, u"%s : proxy address '%S' has a bad port: not changed", get_log_name(), value.c_str());
    return false;
  }
  // The text is compared with the host alone, so this is the case of a value without a port. With
  // "pbx" and port 5060 stored, the text "pbx" only drops the port and spares the lookup;
  // "pbx:5060" takes the full path below.
  if (!proxy_.host.empty() && strcasecmp(value.c_str(), proxy_.host.c_str()) == 0) {
    const bool had_port = proxy_.port != 0;
    proxy_.port = 0;
    return had_port;
  }
  proxy_ = sip_host_address_t{};
  // Both values mean no proxy. Only the first seven characters are compared, so the zero address
  // with a port behind it counts too.
  if (value.empty() || value.compare(0, 7, "0.0.0.0") == 0) return true;
  proxy_.host = host;
  proxy_.port = port;
  proxy_.address = net_parse(host.c_str());
  in_addr local{INADDR_NONE};
  if (proxy_.address.s_addr == INADDR_NONE) {
    // The host is a name. Its address is 0 until a lookup succeeds; the host is kept either way,
    // so check_host_addresses() can try again later.
    proxy_.address.s_addr = 0;
    in_addr resolved{};
    if (net_t::get_host_by_name(host.c_str(), &resolved, &local)) proxy_.address = resolved;
  } else {
    // A dotted proxy is not looked up: the route to it names the interface.
    net_t::get_best_interface(proxy_.address, &local);
  }
  // Only fills a gap: an interface that is already set is not replaced by the one that leads to
  // the proxy.
  if (local.s_addr != INADDR_NONE && local.s_addr != 0 && interface_.s_addr == 0) interface_ = local;
  return true;
}

void sip_gate_t::add_alias(const char* text) {
  const std::string value = text != nullptr ? text : "";
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : adding alias %S...", get_log_name(), value.c_str()));
  sip_host_address_t alias;
  // An alias needs a host of 1 to 254 bytes; a refused one leaves the list as it was.
  if (!config_host_port(value, alias.host, alias.port) || alias.host.empty() ||
      alias.host.size() > 254) {
    log_->log_warning(TAG, u"%s : alias '%S' skipped: not a host with a port of 1 to 65535", get_log_name(),
                      value.c_str());
    return;
  }
  alias.address = net_t::get_host_by_name(alias.host.c_str());
  // An alias that cannot be resolved is still added, with address 0. It matches nothing in
  // is_own_address() until a later check finds its address.
  if (alias.address.s_addr == INADDR_NONE) alias.address.s_addr = 0;
  aliases_.push_back(alias);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : alias %S:%u added", get_log_name(), alias.host.c_str(),
                                          static_cast<unsigned>(alias.port)));
}

void sip_gate_t::free_aliases() { aliases_.clear(); }

// Gives the set interface, or else the one a lookup of the proxy reports. That one is not stored
// in interface_, but proxy_.address is renewed on the way. The result is 0 if there is no proxy or
// the lookup fails.
in_addr sip_gate_t::get_local_interface() {
  if (interface_.s_addr != 0) return interface_;
  if (proxy_.host.empty()) return in_addr{};
  in_addr address{};
  in_addr local{};
  if (!net_t::get_host_by_name(proxy_.host.c_str(), &address, &local)) return in_addr{};
  proxy_.address = address;
  return local.s_addr == INADDR_NONE ? in_addr{} : local;
}

bool sip_gate_t::set_interface(const char* text) {
  const std::string value = text != nullptr ? text : "";
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : property 'interface' changing to new %S", get_log_name(), value.c_str()));
  in_addr found{};
  if (value == "default") {
    // The route to a known proxy address is tried first; the proxy name is looked up only when
    // that gives nothing. If neither finds an interface, 0 is stored, and "default" returns true
    // in each case.
    const bool routed = proxy_.address.s_addr != 0 && net_t::get_best_interface(proxy_.address, &found);
    if (!routed && !proxy_.host.empty()) {
      in_addr address{};
      net_t::get_host_by_name(proxy_.host.c_str(), &address, &found);
    }
    if (found.s_addr == INADDR_NONE) found.s_addr = 0;
    interface_ = found;
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : property 'interface' best interface is %S", get_log_name(),
                                            net_t::address_string(found).c_str()));
    return true;
  }
  if (!value.empty()) {
    found = net_t::get_host_by_name(value.c_str());
    if (found.s_addr == INADDR_NONE) found.s_addr = 0;
  }
  const bool changed = found.s_addr != interface_.s_addr;
  // Empty text and a failed lookup both give 0 here. If an interface is set, that counts as a
  // change and the machine's default interface takes its place; if none is set, nothing changes
  // and the result is false.
  if (changed) interface_ = found.s_addr != 0 ? found : net_t::get_default_interface();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : property 'interface' changed to '%S'", get_log_name(),
                                          net_t::address_string(interface_).c_str()));
  return changed;
}

bool sip_gate_t::set_interface_address(const char16_t* text) {
  std::string value;
  if (!config_text_utf8(text, TEXT_LIMIT, value)) {
    log_->log_warning(TAG, u"%s : property 'interface-address' value is over %d bytes: not changed", get_log_name(),
                      static_cast<int>(TEXT_LIMIT));
    return false;
  }
  const bool changed = set_interface(value.c_str());
  if (changed) {
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               log_->log(TAG, u"%s : property 'interface-address' changed to %S", get_log_name(),
                         interface_.s_addr != 0 ? net_t::address_string(interface_).c_str() : "default"));
  }
  return changed;
}

// Depends on type_, so the type must be set before this is called. On an outer gate 0 becomes
// OUTER_DEFAULT_EXPIRE and smaller values are raised to OUTER_MIN_EXPIRE; other types may keep 0.
void sip_gate_t::set_expire(int32_t seconds) {
  if (seconds < 0) seconds = 0;
  if (type_ == OUTER_POINT) {
    if (seconds == 0) seconds = OUTER_DEFAULT_EXPIRE;
    else if (seconds < OUTER_MIN_EXPIRE) seconds = OUTER_MIN_EXPIRE;
  }
  // Compared after the limits were applied: an outer gate at its minimum that is given 1 ends up
  // at the minimum again, and the accounts are not bothered.
  if (seconds == expire_) return;
  expire_ = seconds;
  for (sip_account_t* account : accounts_) account->set_expires(seconds);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : property 'expires' changed to %d sec", get_log_name(), static_cast<int>(seconds)));
}

// ------------------------------------------------------------ accounts

void sip_gate_t::add_account(sip_account_t* account) {
  critical_guard_t hold(lock_, "sip_gate_t::add_account");
  // Ownership passes to the gate. The pointer must not be null, since the loops over accounts_ use
  // it unchecked, and must not be added twice, since the destructor deletes each entry.
  accounts_.push_back(account);
}

sip_account_t* sip_gate_t::get_first_account() {
  critical_guard_t hold(lock_, "sip_gate_t::get_first_account");
  return accounts_.empty() ? nullptr : accounts_.front();
}

int32_t sip_gate_t::get_account_count() {
  critical_guard_t hold(lock_, "sip_gate_t::get_account_count");
  return static_cast<int32_t>(accounts_.size());
}

sip_account_t* sip_gate_t::get_account_at(int32_t index) {
  critical_guard_t hold(lock_, "sip_gate_t::get_account_at");
  return index >= 0 && static_cast<size_t>(index) < accounts_.size() ? accounts_[index] : nullptr;
}

// The index is written only on a hit; on a miss the caller's variable keeps its old value.
sip_account_t* sip_gate_t::get_account(const GUID& guid, int32_t* index) {
  critical_guard_t hold(lock_, "sip_gate_t::get_account");
  for (size_t i = 0; i < accounts_.size(); ++i) {
    if (accounts_[i]->get_guid() == guid) {
      if (index != nullptr) *index = static_cast<int32_t>(i);
      return accounts_[i];
    }
  }
  return nullptr;
}

sip_account_t* sip_gate_t::get_account(const GUID& guid) { return get_account(guid, nullptr); }

bool sip_gate_t::check_account(const GUID& guid) { return get_account(guid, nullptr) != nullptr; }

sip_account_t* sip_gate_t::find_dynamic_account(const GUID& guid) {
  return dynamic_ ? get_account(guid, nullptr) : nullptr;
}

sip_account_t* sip_gate_t::find_reg_account(const SIPMessage&) { return nullptr; }

// Only the first account is considered: the gate must be free and of type DIRECT_POINT, and that
// account enabled. get_public_account() does the same for PUBLIC_POINT, so a gate can answer at
// most one of the two searches.
sip_account_t* sip_gate_t::get_free_account(const SIPMessage&) {
  critical_guard_t hold(lock_, "sip_gate_t::get_free_account");
  if (!free_gate_ || type_ != DIRECT_POINT || accounts_.empty() || !accounts_.front()->is_enabled()) return nullptr;
  return accounts_.front();
}

sip_account_t* sip_gate_t::get_public_account(const SIPMessage&) {
  critical_guard_t hold(lock_, "sip_gate_t::get_public_account");
  if (!free_gate_ || type_ != PUBLIC_POINT || accounts_.empty() || !accounts_.front()->is_enabled()) return nullptr;
  return accounts_.front();
}

// ------------------------------------------------------------ work

void sip_gate_t::start_work() {
  // Makes repeated calls harmless, which the server relies on when it calls this for all gates
  // after a full read.
  if (started_ != 0) return;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : starting streams...", get_log_name()));
  critical_guard_t hold(lock_, "sip_gate_t::start_work");
  started_ = 1;
  for (sip_account_t* account : accounts_)
    if (account->is_enabled()) account->start(false);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : all streams started.", get_log_name()));
}

void sip_gate_t::stop_work() {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : stopping streams...", get_log_name()));
  critical_guard_t hold(lock_, "sip_gate_t::stop_work");
  // Every account is stopped, not just the enabled ones, since one may have been disabled after it
  // was started.
  for (sip_account_t* account : accounts_) account->stop();
  // A stopped gate starts again with the service.
  started_ = 0;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : all streams stopped.", get_log_name()));
}

void sip_gate_t::check_state() {
  try {
    critical_guard_t hold(lock_, "sip_gate_t::check_state");
    for (sip_account_t* account : accounts_)
      if (account->is_enabled()) account->check_state();
    if ((type_ == DIRECT_POINT || type_ == OUTER_POINT) && !local_gate_) {
      const uint32_t now = hal::timer_t::get_ticks();
      // The unsigned difference stays right when the tick counter wraps: with last 4294967246 and
      // now 50 it gives 100. A last check of 0 means one is pending or none has been made.
      if (last_host_check_ != 0 && now - last_host_check_ > HOST_CHECK_PERIOD_MS) post_host_check();
    }
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s check_state() catches exception: %s", get_log_name(), e.text());
    Exception::Notify("SIP_Gate", "void __thiscall sip_gate_t::check_state(void)", e);
  }
}

// ------------------------------------------------------------ information

void sip_gate_t::log_gate_info() {
  // Checked first so that the text is not put together when nothing would be logged.
  if (!hal_trace(HAL_TRACE_GENERAL)) return;
  std::u16string text;
  auto line = [&](const std::u16string& row) { text += u"\t\t" + row + u"\n"; };
  line(u"id              : " + hal_guid_to_string(guid_));
  line(u"name            : " + name_);
  // The special kinds are tested before the plain type, so a dynamic outer gate shows as
  // DYNAMIC_POINT and not as OUTER_POINT.
  if (type_ == OUTER_POINT && dynamic_) line(u"regtype         : DYNAMIC_POINT");
  else if (type_ == DIRECT_POINT && exchange_) line(u"regtype         : EXCHANGE_POINT");
  else if (local_gate_) line(u"regtype         : LOCAL_GATE");
  else line(u"regtype         : " + hal_utf8_to_utf16(get_point_type_name(type_)));
  if (type_ != INNER_POINT && !local_gate_) line(u"domain          : " + hal_utf8_to_utf16(domain_));
  if (proxy_.host.empty()) line(u"proxy           : from registration");
  else if (proxy_.port != 0) line(hal_format(u"proxy           : %S:%u", proxy_.host.c_str(), static_cast<unsigned>(proxy_.port)));
  else line(hal_format(u"proxy           : %S:any", proxy_.host.c_str()));
  if (type_ == DIRECT_POINT || type_ == OUTER_POINT) line(hal_format(u"use NAT address : %S", use_nat_ ? "true" : "false"));
  line(interface_.s_addr != 0 ? hal_format(u"interface       : %S", net_t::address_string(interface_).c_str())
                              : std::u16string(u"interface       : default"));
  line(hal_format(u"free gate       : %S", free_gate_ ? "true" : "false"));
  line(hal_format(u"expires         : %d", static_cast<int>(expire_)));
  for (size_t i = 0; i < aliases_.size(); ++i) {
    const sip_host_address_t& alias = aliases_[i];
    // Keeps the colons in one column: "alias[0]" has 8 characters plus 8 spaces, "alias[10]" has 9
    // plus 7, both 16 like the labels above.
    const char* pad = i < 10 ? "        " : "       ";
    if (alias.port != 0)
      line(hal_format(u"alias[%d]%S: %S -> %S:%u", static_cast<int>(i), pad, alias.host.c_str(),
                      net_t::address_string(alias.address).c_str(), static_cast<unsigned>(alias.port)));
    else
      line(hal_format(u"alias[%d]%S: %S -> %S:any", static_cast<int>(i), pad, alias.host.c_str(),
                      net_t::address_string(alias.address).c_str()));
  }
  // Bounds the log entry for gates with many aliases; the aliases at the end are cut off.
  if (text.size() > 4096) text.resize(4096);
  log_->log(TAG, u"%s : gate info:\n%s", get_log_name(), text.c_str());
}
