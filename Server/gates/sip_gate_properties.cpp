// The gate's properties in the host's tree: the two applies that publish
// them, and the changes the host reports back.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "config/sip_config_text.h"
#include "config_group.h"
#include "gates/sip_gate.h"
#include "hal_exception.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "host_profile.h"
#include "service/sip_server.h"

namespace {

// Publishes the gate's settings as properties in the host's tree and takes changed values back
// from it. Both applies go through publish_properties under the gate's lock; the full one then
// also deletes, orders and applies the accounts, while the gate-set one leaves them as they are.
// Which properties appear depends on the point type and the flags, and the keys published here are
// the ones hw_config_property_changed2 compares against, so the two must change together. After an
// apply, outer gates start their registrations again if a read has set reregister_needed_. A
// change reported by the host is stored first and then passed on to the accounts.
constexpr const char16_t* TAG = u"gate";
constexpr size_t TITLE_SIZE = 256;
constexpr size_t ITEM_SIZE = 64;

// The buffer starts out zeroed and the result is built up to the first zero, so the unused rest
// does not become part of the text.
std::u16string local_text(const char16_t* key, const char16_t* default_text, size_t size) {
  std::vector<char16_t> buffer(size, 0);
  HAL_GetLocalString(key, buffer.data(), size, default_text);
  return buffer.data();
}

std::u16string title(const char16_t* key, const char16_t* default_text) {
  return local_text(key, default_text, TITLE_SIZE);
}

using items_t = std::vector<std::u16string>;

// The position in the list is the value of the enumeration, so entries must not be reordered. With
// the keep-alive list, for example, value 2 selects the third text.
items_t items(std::initializer_list<std::pair<const char16_t*, const char16_t*>> list) {
  items_t out;
  for (const auto& [key, text] : list) out.push_back(local_text(key, text, ITEM_SIZE));
  return out;
}

// Gives the "<code>[ <reason>]" form that parse_sip_answer reads: code 486 with reason "Busy Here"
// becomes "486 Busy Here", and without a reason just "486".
std::u16string answer_text(const sip_answer_t& answer) {
  if (answer.reason.empty()) return hal_format(u"%u", static_cast<unsigned>(answer.code));
  return hal_format(u"%u %S", static_cast<unsigned>(answer.code), answer.reason.c_str());
}

// Publishes one property, or with update only sets the value of one that
// is there already.
class publisher_t {
 public:
  publisher_t(config_group_t& group, const std::u16string& prefix, bool update)
      : group_(group), prefix_(prefix), update_(update) {}

  // With the gate's group name as prefix this gives "sip/g:<guid>/p:expire"; with the empty prefix
  // of the keep-alive child group it gives "/p:keep-alive-type".
  std::u16string name(const char16_t* key) const { return prefix_ + u"/p:" + key; }

  config_parameter_t* text8(const char16_t* key, const std::u16string& title_text, const std::string& value) {
    if (config_parameter_t* found = existing(key)) {
      found->set_string(value.c_str());
      return found;
    }
    return group_.set_property(name(key).c_str(), title_text.c_str(), value.c_str(), nullptr);
  }
  config_parameter_t* text16(const char16_t* key, const std::u16string& title_text, const std::u16string& value,
                             const char16_t* default_value) {
    if (config_parameter_t* found = existing(key)) {
      found->set_string(value.c_str());
      return found;
    }
    return group_.set_property(name(key).c_str(), title_text.c_str(), value.c_str(), default_value);
  }
  config_parameter_t* integer(const char16_t* key, const std::u16string& title_text, int32_t value, int32_t def,
                              int32_t min, int32_t max) {
    if (config_parameter_t* found = existing(key)) {
      found->set_int(value);
      return found;
    }
    return group_.set_property(name(key).c_str(), title_text.c_str(), value, min, max, def);
  }
  config_parameter_t* enumeration(const char16_t* key, const std::u16string& title_text, const items_t& list,
                                  int32_t value, int32_t def) {
    if (config_parameter_t* found = existing(key)) {
      found->set_int(value);
      return found;
    }
    return group_.set_property(name(key).c_str(), title_text.c_str(), value, list, def);
  }

 private:
  // Null without update, which sends the callers on to set_property. With update, a property that
  // is not there yet is also published in full, as with "expire" when a direct gate, which has
  // none, becomes an outer one.
  config_parameter_t* existing(const char16_t* key) { return update_ ? group_.get(name(key).c_str()) : nullptr; }

  config_group_t& group_;
  const std::u16string prefix_;
  const bool update_;
};

}  // namespace

void sip_gate_t::publish_properties(config_group_t* parent, bool update) {
  if (parent == nullptr) return;
  const std::u16string group_name = get_group_name();
  if (!config_group_ || !update) {
    // A group the host kept for this GUID is taken over.
    if (std::shared_ptr<config_group_t> found = parent->find_group(group_name.c_str())) {
      if (!config_group_) config_group_ = found;
    } else {
      config_group_ = parent->set_group(group_name.c_str(), name_.c_str());
    }
  }
  // A group that is no longer attached to the tree would take the properties without showing them
  // under the parent, so a new one is set up in its place.
  if (!config_group_->is_attached()) config_group_ = parent->set_group(group_name.c_str(), name_.c_str());
  config_group_t& group = *config_group_;
  publisher_t out(group, group_name, update);

  std::u16string info;
  // The flags are tested before the types, because a dynamic gate also has type OUTER_POINT and an
  // exchange gate DIRECT_POINT; the other way round they would be described as plain ones.
  if (local_gate_) info = title(u"SIP.Gate.Local", u"Локальный шлюз для внутренних IP-телефонов");
  else if (dynamic_) info = title(u"SIP.Gate.Dynamic", u"Шлюз с регистрацией во время звонка");
  else if (exchange_) info = title(u"SIP.Gate.Exchange", u"Шлюз в сети Quorva");
  else if (type_ == DIRECT_POINT) info = title(u"SIP.Gate.Direct", u"Шлюз без регистрации");
  else if (type_ == INNER_POINT) info = title(u"SIP.Gate.Inner", u"Регистрация на стороне сервера");
  else if (type_ == OUTER_POINT) info = title(u"SIP.Gate.Outer", u"Регистрация на стороне шлюза");
  else if (type_ == PUBLIC_POINT) info = title(u"SIP.Gate.Public", u"Публичный шлюз");
  if (config_parameter_t* line = out.text16(u"gate-info", info, info, nullptr))
    line->set_word(config_parameter_t::WORD_INFO);

  out.text8(u"interface-address",
            title(u"SIP.Gate.Interface", u"Сетевой интерфейс сервера (default - автоопределение)"),
            interface_.s_addr != 0 ? net_t::address_string(interface_) : std::string("default"));

  const bool outer = type_ == OUTER_POINT;
  // A local gate is kept out of the direct rules even if its type is DIRECT_POINT, and falls
  // through to the branches it shares with inner gates.
  const bool direct = type_ == DIRECT_POINT && !local_gate_;
  if (outer || direct) {
    // Domain and proxy stand in for each other when one is missing: with proxy host "pbx.local"
    // and no domain, the domain becomes "pbx.local". The filled-in value is stored in the gate and
    // so also reaches the document on the next write. The domain of an exchange gate is its
    // identifier, not a host, and never becomes the proxy.
    if (domain_.empty()) domain_ = proxy_.host.substr(0, TEXT_LIMIT);
    else if (proxy_.host.empty() && !exchange_) set_proxy_address(domain_.c_str());
  } else if (type_ == INNER_POINT || local_gate_) {
    char host[256] = {};
    // Inner and local gates answer under the name of this machine, which replaces the domain read
    // from the document. If the name cannot be obtained, the earlier domain stays. The buffer is
    // zeroed and one byte longer than the length passed, so the text is always terminated.
    if (::gethostname(host, sizeof(host) - 1) == 0) domain_ = std::string(host).substr(0, TEXT_LIMIT);
    set_proxy_address(nullptr);
  }
  // Built only now, because the step above may just have derived the proxy from the domain. Port 0
  // is left out of the text.
  const std::string proxy_text =
      proxy_.port != 0 ? proxy_.host + ":" + std::to_string(proxy_.port) : proxy_.host;
  const items_t yes_no_nat = items({{u"SIP.Gate.UseNAT.No", u"Нет"}, {u"SIP.Gate.UseNAT.Yes", u"Да"}});
  if (outer) {
    out.text8(u"address", title(u"SIP.Gate.DomainAddress", u"SIP-domain шлюза"), domain_);
    out.text8(u"sipproxyaddress", title(u"SIP.Gate.Proxy", u"SIP-proxy шлюза"), proxy_text);
    out.enumeration(u"use-nat", title(u"SIP.Gate.UseNAT", u"Включить поддержку NAT"), yes_no_nat, use_nat_, 0);
    out.integer(u"expire", title(u"SIP.Gate.DefaultExpire", u"Период перерегистрации, сек"), expire_, 3600, 0, 0);
    config_parameter_t* keep_alive = nullptr;
    if (update) keep_alive = group.get(out.name(u"keep-alive").c_str());
    // The keep-alive settings sit in a group of their own below this property. It is created on a
    // full apply, and on an update only if it is not there yet.
    if (keep_alive == nullptr)
      keep_alive = group.set_group_property(out.name(u"keep-alive").c_str(),
                                            title(u"SIP.Gate.NAT.KeepAlive", u"Keep-Alive").c_str());
    if (keep_alive != nullptr && keep_alive->get_group()) {
      config_group_t& child = *keep_alive->get_group();
      // The child group gets an empty prefix, so its keys are "/p:keep-alive-type" and
      // "/p:keep-alive-value". hw_config_property_changed2 looks them up by exactly these names.
      publisher_t inner(child, std::u16string(), update);
      inner.enumeration(u"keep-alive-type", title(u"SIP.Gate.NAT.keep_alive_e", u"Сообщения Keep-Alive"),
                        items({{u"SIP.Gate.NAT.keep_alive_e.0", u"Не отправлять"},
                               {u"SIP.Gate.NAT.keep_alive_e.1", u"Отправлять"},
                               {u"SIP.Gate.NAT.keep_alive_e.2", u"Отправлять как REGISTER"}}),
                        keep_alive_type_, 1);
      inner.integer(u"keep-alive-value",
                    title(u"SIP.Gate.NAT.KeepAliveValue", u"Интервал отправки сообщений Keep-Alive, сек"),
                    keep_alive_period_, 10, KEEP_ALIVE_MIN, KEEP_ALIVE_MAX);
    }
    out.enumeration(u"search-in-to",
                    title(u"SIP.Gate.SearchInTo", u"Приоритет поиска соответствие между аккаунтом и входящим "
                                                  u"INVITE в поле 'To' и 'Request URI'"),
                    items({{u"SIP.Gate.SearchInTo.To", u"To: URI"},
                           {u"SIP.Gate.SearchInTo.Request", u"INVITE RequestURI"}}),
                    to_first_ ? 0 : 1, 0);
  } else if (direct) {
    // The same "address" key carries the exchange identifier or the SIP domain, as both are held
    // in domain_; only the title differs. An exchange gate gets no proxy property.
    if (exchange_) out.text8(u"address", title(u"SIP.Gate.ExchangeId", u"Кодовая строка"), domain_);
    else out.text8(u"address", title(u"SIP.Gate.DirectAddress", u"SIP-домен шлюза"), domain_);
    if (!exchange_) out.text8(u"sipproxyaddress", title(u"SIP.Gate.Proxy", u"SIP-proxy шлюза"), proxy_text);
    out.enumeration(u"use-nat", title(u"SIP.Gate.UseNAT", u"Включить поддержку NAT"), yes_no_nat, use_nat_, 0);
    out.enumeration(u"from-domain", title(u"SIP.Gate.FromDomen", u"Подставлять в URI поля From"),
                    items({{u"SIP.Gate.FromDomen.remote", u"адрес шлюза"},
                           {u"SIP.Gate.FromDomen.local", u"локальный адрес"}}),
                    from_domain_, 1);
  } else if (type_ == INNER_POINT || local_gate_) {
    out.enumeration(u"search-in-from",
                    title(u"SIP.Gate.SearchInFrom", u"Поиск соответствие между аккаунтом и входящим INVITE"),
                    items({{u"SIP.Gate.SearchInFrom.C", u"Contact"}, {u"SIP.Gate.SearchInFrom.CF", u"Contact, From"}}),
                    search_in_from_, 1);
    if (type_ == INNER_POINT && !local_gate_)
      out.integer(u"expire",
                  title(u"SIP.Gate.DefaultExpire",
                        u"Принудительное выставление периода перерегистрации, 0 - отключение ограничения, сек"),
                  expire_, 120, 0, 0);
  }
  if (!local_gate_)
    out.enumeration(u"def-caller-id", title(u"SIP.Gate.CIDSource.UseAsCID", u"Источник определения CallerId"),
                    items({{u"SIP.Gate.CIDSource.FromUri", u"From: URI"},
                           {u"SIP.Gate.CIDSource.DisplayName", u"From: DisplayName"},
                           {u"SIP.Gate.CIDSource.Contact", u"Contact: URI"},
                           {u"SIP.Gate.CIDSource.FullMessage", u"Сообщение полностью"}}),
                    callerid_source_, 0);
  // The four answers are published for every kind of gate. The default texts have to match
  // DISABLED_ANSWER, DECLINED_ANSWER, ERROR_ANSWER and DISCONNECT_ANSWER, which parse_sip_answer
  // falls back to.
  out.text16(u"disabled-answer", title(u"SIP.Gate.DisabledAnswer", u"SIP-ответ при вызове на отключенный поток"),
             answer_text(disabled_answer_), u"503");
  out.text16(u"declined-answer", title(u"SIP.Gate.DeclinedAnswer", u"SIP-ответ при отсутствии свободных транков"),
             answer_text(declined_answer_), u"486");
  out.text16(u"error-answer", title(u"SIP.Gate.ErrorAnswer", u"SIP-ответ при ошибке резервирования транка"),
             answer_text(error_answer_), u"500");
  out.text16(u"disconnect-answer", title(u"SIP.Gate.DisconnectAnswer", u"SIP-oтвет при отказе сценария IVR"),
             answer_text(disconnect_answer_), u"480");
}

void sip_gate_t::reregister_outer_accounts() {
  // Only outer gates register themselves with a server. The flag comes from set_property, and the
  // caller must hold the lock, since the account list is walked here.
  if (reregister_needed_ == 0 || type_ != OUTER_POINT) return;
  for (sip_account_t* account : accounts_) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : start reregister accounts", get_log_name()));
    account->set_changed();
    account->start(true);
    account->begin_registration(true);
  }
}

void sip_gate_t::ip_config_apply_read(uint16_t group_id, config_group_t* parent) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : applying ...", get_log_name()));
  log_gate_info();
  try {
    // The guard lives inside the try block, so the lock is already released when the handler below
    // logs and reports the exception.
    critical_guard_t hold(lock_, "sip_gate_t::ip_config_apply_read");
    // Comes first because it makes sure config_group_ exists; the removals and the accounts' own
    // applies below work on that group.
    publish_properties(parent, false);
    // Accounts the read did not see go.
    for (size_t i = accounts_.size(); i-- > 0;) {
      // Walking from the end keeps the remaining indexes right after an erase: if entry 1 of 3
      // goes, entry 0 is still in its place and entry 2 has been handled already.
      sip_account_t* account = accounts_[i];
      if (account->is_read()) continue;
      account->stop();
      accounts_.erase(accounts_.begin() + static_cast<std::ptrdiff_t>(i));
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : account delete : %s(%p) success",
                                              get_log_name(), account->get_name(), static_cast<void*>(account)));
      // The group name comes from the account, so the group is removed before the account is
      // deleted.
      if (config_group_) config_group_->remove(account->get_group_name().c_str());
      delete account;
    }
    std::vector<sip_account_t*> ordered;
    for (const GUID& guid : stream_order_) {
      for (sip_account_t* account : accounts_) {
        // A document may list one GUID twice. Without the search in ordered, the account would
        // then stand in the list twice and be handled twice later on. With accounts A, B, C and
        // the noted order B, A, B, the result is B, A, C.
        if (account->get_guid() == guid &&
            std::find(ordered.begin(), ordered.end(), account) == ordered.end()) {
          ordered.push_back(account);
          break;
        }
      }
    }
    // Accounts added by stream operations since the read keep their place
    // after the ordered ones.
    for (sip_account_t* account : accounts_)
      if (std::find(ordered.begin(), ordered.end(), account) == ordered.end()) ordered.push_back(account);
    accounts_.swap(ordered);
    stream_order_.clear();
    for (size_t i = 0; i < accounts_.size(); ++i) {
      HAL_LOG_IF(HAL_TRACE_GENERAL,
                 log_->log(TAG, u"%s : ip-config : stream apply : apply read : gid:%u id:%u", get_log_name(),
                           static_cast<unsigned>(group_id) << 20, static_cast<unsigned>(i + 1)));
      accounts_[i]->ip_config_apply_read(config_group_.get());
      accounts_[i]->update_profile();
    }
    // A gate set up in code has no service behind it, so server_ may be null here.
    if (type_ == PUBLIC_POINT && server_ != nullptr) server_->pc_start();
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : applyed.", get_log_name()));
    // Only direct and outer gates ask for the deferred check of host names. Inner gates and local
    // ones have just had their proxy set from a null text, and public gates take none from this
    // code.
    if (!local_gate_ && (type_ == DIRECT_POINT || type_ == OUTER_POINT)) post_host_check();
    reregister_outer_accounts();
  } catch (const Exception& e) {
    log_->log_error(TAG, u"ip_config_async_apply_read catches exception %s", e.text());
    Exception::Notify("SIP_Gate",
                      "void __thiscall sip_gate_t::ip_config_apply_read(unsigned short,class config_group_t *)", e);
  }
}

void sip_gate_t::ip_config_set_apply_read(uint16_t, config_group_t* parent) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : applying 'set' ...", get_log_name()));
  log_gate_info();
  try {
    critical_guard_t hold(lock_, "sip_gate_t::ip_config_set_apply_read");
    // Existing properties get their new values in place. No account is deleted, sorted or applied
    // here, since the gate-set read did not look at any.
    publish_properties(parent, true);
    if (type_ == PUBLIC_POINT && server_ != nullptr) server_->pc_start();
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : applyed 'set'", get_log_name()));
    if (!local_gate_ && (type_ == DIRECT_POINT || type_ == OUTER_POINT)) post_host_check();
    reregister_outer_accounts();
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : ip_config_async_apply_read catches exception %s", get_log_name(), e.text());
    Exception::Notify("SIP_Gate",
                      "void __thiscall sip_gate_t::ip_config_set_apply_read(unsigned short,class config_group_t *)",
                      e);
  }
}

void sip_gate_t::apply_nat_binding() {
  const in_addr local = get_local_interface();
  HAL_LOG_IF(HAL_TRACE_NAT, log_->log(TAG, u"%s : updating nat binding iface:%S", get_log_name(),
                                      net_t::address_string(local).c_str()));
  sip_nat_info_t binding{};
  // Works from the current use_nat_ and interface, so callers store the new value before calling.
  // Without NAT, a service or a binding for this interface, the accounts are not touched.
  if (use_nat_ && server_ != nullptr && server_->get_nat_binding(local, &binding)) {
    HAL_LOG_IF(HAL_TRACE_NAT, log_->log(TAG, u"%s : nat binding nat_addr:%S nat_port:%u domain:%S", get_log_name(),
                                        net_t::address_string(binding.public_address).c_str(),
                                        static_cast<unsigned>(binding.public_port), binding.domain));
    for (sip_account_t* account : accounts_) account->set_nat_binding(true, binding);
  }
}

void sip_gate_t::hw_config_property_changed2(config_parameter_t* parameter) {
  if (parameter == nullptr || parameter->get_key() == nullptr) return;
  const std::u16string name = parameter->get_key();
  critical_guard_t hold(lock_, "sip_gate_t::hw_config_property_changed2");
  // Looked for before "/p:", because the key of an account's property lies below the gate's and
  // can hold both marks. Such a change goes to the account alone and ends here, without touching
  // the gate's settings.
  const size_t stream_mark = name.find(u"/s:");
  if (stream_mark != std::u16string::npos) {
    GUID guid{};
    // Skips the three characters of the mark and takes the 36 characters of a GUID text without
    // braces. A text that is no GUID or names no account of this gate is ignored.
    const std::u16string text = name.substr(stream_mark + 3, 36);
    if (hal_string_to_guid(text.c_str(), &guid))
      if (sip_account_t* account = get_account(guid, nullptr)) account->named_property_changed(parameter);
    return;
  }
  const size_t mark = name.find(u"/p:");
  if (mark == std::u16string::npos) return;
  const std::u16string key = name.substr(mark + 3);
  const bool is_group = parameter->get_word() == config_parameter_t::WORD_GROUP;
  // A group property has no single value worth showing; the keep-alive branch logs its two values
  // itself.
  if (!is_group) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : property '%s' changed with NEW value %s ", get_log_name(),
                                            key.c_str(), parameter->shown_value().c_str()));
  }
  const int32_t number = parameter->get_int();
  bool reregister = false;
  if (key == u"use-nat") {
    if ((number != 0) != use_nat_) {
      use_nat_ = number != 0;
      apply_nat_binding();
      reregister = true;
    }
  } else if (key == u"interface-address") {
    // The interface is stored before the binding is fetched, because apply_nat_binding asks for
    // the binding of the current interface.
    reregister = set_interface_address(parameter->get_value());
    apply_nat_binding();
  } else if (key == u"address" || key == u"sipproxyaddress") {
    // Takes the same path as reading the document, so an unchanged or overlong text is sorted out
    // there, gives false and leaves the registrations alone.
    reregister = set_property(key.c_str(), parameter->get_value());
  } else if (key == u"expire") {
    set_expire(number);
  } else if (key == u"def-caller-id") {
    callerid_source_ = number;
  } else if (key == u"search-in-from") {
    search_in_from_ = number != 0;
  } else if (key == u"search-in-to") {
    // Inverted on purpose of the list order: entry 0 is "To: URI" and entry 1 the Request-URI,
    // matching the value published for this key.
    to_first_ = number == 0;
  } else if (key == u"from-domain") {
    from_domain_ = number != 0;
  } else if (key == u"keep-alive" && is_group && parameter->get_group()) {
    config_group_t& child = *parameter->get_group();
    config_parameter_t* type = child.get(u"/p:keep-alive-type");
    config_parameter_t* value = child.get(u"/p:keep-alive-value");
    if (type != nullptr && value != nullptr) {
      keep_alive_type_ = type->get_int();
      // The period is a property with a range: hold it there.
      keep_alive_period_ = std::clamp(value->get_int(), KEEP_ALIVE_MIN, KEEP_ALIVE_MAX);
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : Changing KEEP-ALIVE parameters type %d, value %d",
                                              get_log_name(), static_cast<int>(keep_alive_type_),
                                              static_cast<int>(keep_alive_period_)));
      for (size_t i = 0; i < accounts_.size(); ++i) {
        // With type 1 the first account alone sends for the whole gate: three accounts and a
        // period of 25 give (1, 25), (0, 0) and (0, 0). With any other type each account gets the
        // type and the period.
        if (keep_alive_type_ == 1) accounts_[i]->set_nat_keep_alive(i == 0 ? 1 : 0, i == 0 ? keep_alive_period_ : 0);
        else accounts_[i]->set_nat_keep_alive(keep_alive_type_, keep_alive_period_);
      }
    }
  } else if (key == u"disabled-answer") {
    // Each answer falls back to its own default: "603 Decline" is stored as code 603 with that
    // reason, while "200 OK" lies outside 400..699 and gives 503 without a reason.
    parse_sip_answer(disabled_answer_, parameter->get_value(), DISABLED_ANSWER);
  } else if (key == u"declined-answer") {
    parse_sip_answer(declined_answer_, parameter->get_value(), DECLINED_ANSWER);
  } else if (key == u"error-answer") {
    parse_sip_answer(error_answer_, parameter->get_value(), ERROR_ANSWER);
  } else if (key == u"disconnect-answer") {
    parse_sip_answer(disconnect_answer_, parameter->get_value(), DISCONNECT_ANSWER);
  }
  // Reached for every key of the gate itself, so each account refreshes its profile after any such
  // change. Only changes to the address, proxy, interface or NAT use also mark the accounts as
  // changed and start them again.
  for (sip_account_t* account : accounts_) {
    if (reregister) {
      account->set_changed();
      account->start(true);
    }
    account->update_profile();
  }
}
