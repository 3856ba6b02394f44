// The account's properties in the host's tree: the apply that publishes
// them and the changes the host reports back.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "accounts/sip_account.h"
#include "config/sip_config_text.h"
#include "config_group.h"
#include "gates/sip_gate.h"
#include "hal_exception.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "host_profile.h"
#include "service/sip_server.h"
#include "sip_registrar.h"

namespace {

// Publishes the account's settings as properties of a group in the host's configuration tree and
// takes changed values back into the same fields. An apply runs ip_config_apply_read, which under
// lock_ has publish_properties write the group and then starts registration or signals the stream.
// A change runs named_property_changed, which cuts the key out of the property's full name, stores
// the value and, for settings that touch registration, calls reregister_after_change. The two
// directions share the key strings and the order of the list items, so a change to one needs the
// same change in the other.
constexpr const char16_t* TAG = u"stream";
constexpr size_t TITLE_SIZE = 256;
constexpr size_t ITEM_SIZE = 64;

// The buffer starts zeroed, so one left untouched reads as empty text. The size counts characters,
// not bytes, and the copy ends at the first zero.
std::u16string local_text(const char16_t* key, const char16_t* default_text, size_t size) {
  std::vector<char16_t> buffer(size, 0);
  HAL_GetLocalString(key, buffer.data(), size, default_text);
  return buffer.data();
}

std::u16string title(const char16_t* key, const char16_t* default_text) {
  return local_text(key, default_text, TITLE_SIZE);
}

// A text's place in the list is its value: the first stands for 0, the second for 1. Moving an
// entry changes what the same number means to named_property_changed.
std::vector<std::u16string> items(std::initializer_list<std::pair<const char16_t*, const char16_t*>> list) {
  std::vector<std::u16string> out;
  for (const auto& [key, text] : list) out.push_back(local_text(key, text, ITEM_SIZE));
  return out;
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// Runs with lock_ held by ip_config_apply_read. Besides writing the tree it changes the account:
// it fills config_group_, lets an inner account enter the registrar and rewrites profile_.host for
// a local phone without registration.
void sip_account_t::publish_properties(config_group_t* gate_group) {
  const std::u16string group_name = get_group_name();
  // A group held since an earlier apply stays in use; the one found is taken just when
  // config_group_ is still empty.
  if (std::shared_ptr<config_group_t> found = gate_group->find_group(group_name.c_str())) {
    // A group the host kept for this GUID is taken over.
    if (!config_group_) config_group_ = found;
  } else {
    config_group_ = gate_group->set_group(group_name.c_str(), name_.c_str());
  }
  config_group_t& group = *config_group_;
  // The full name is the group's name, the mark /p: and the key, so dtmftype in group g becomes
  // g/p:dtmftype. named_property_changed splits on the same mark.
  auto name = [&](const char16_t* key) { return group_name + u"/p:" + key; };
  auto enumeration = [&](const char16_t* key, const std::u16string& title_text,
                         const std::vector<std::u16string>& list, int32_t value, int32_t def) {
    group.set_property(name(key).c_str(), title_text.c_str(), value, list, def);
  };
  auto text8 = [&](const char16_t* key, const std::u16string& title_text, const char* value) {
    return group.set_property(name(key).c_str(), title_text.c_str(), text_or_empty(value), nullptr);
  };

  const bool local = gate_ != nullptr && gate_->is_local_gate();
  const int32_t gate_type = gate_ != nullptr ? gate_->get_point_type() : DIRECT_POINT;
  std::u16string info;
  if (local) {
    info = own_point_type_ == INNER_POINT ? title(u"SIP.EP.LocalPhoneType", u"Телефон с регистрацией на сервере")
                                          : title(u"SIP.EP.DirectPhoneType", u"Телефон без регистрации");
  } else if (gate_type == DIRECT_POINT) {
    info = title(u"SIP.EP.Direct", u"Поток без регистрации");
  } else if (gate_type == INNER_POINT) {
    info = title(u"SIP.EP.Inner", u"Поток с регистрацией на стороне сервера");
  } else if (gate_type == OUTER_POINT) {
    info = title(u"SIP.EP.Outer", u"Поток с регистрацией на стороне шлюза");
  } else if (gate_type == PUBLIC_POINT) {
    info = title(u"SIP.EP.Public", u"Публичный поток");
  }
  if (config_parameter_t* line = group.set_property(name(u"account-info").c_str(), u"-", info.c_str(), nullptr))
    line->set_word(config_parameter_t::WORD_INFO);

  // Phones and streams differ here in wording alone: both use the key enabled, so one branch
  // handles the change.
  if (local)
    enumeration(u"enabled", title(u"SIP.EP.PhoneEnabled", u"Разрешить работу телефона"),
                items({{u"SIP.EP.PhoneEnabled.No", u"Нет"}, {u"SIP.EP.PhoneEnabled.Yes", u"Да"}}), enabled_, 1);
  else
    enumeration(u"enabled", title(u"SIP.EP.StreamEnabled", u"Разрешить работу потока"),
                items({{u"SIP.EP.StreamEnabled.No", u"Нет"}, {u"SIP.EP.StreamEnabled.Yes", u"Да"}}), enabled_, 1);

  const bool outer = gate_type == OUTER_POINT;
  // An account can be neither outer nor inner. It then gets a default caller id or, on a local
  // gate, an address instead of credentials.
  const bool inner = is_registrar_account();
  if (outer) text8(u"displayname", title(u"SIP.EP.Displayname", u"Отображаемое имя (DisplayName)"),
                   profile_.display_name);
  if (outer || inner) {
    text8(u"username", title(u"SIP.EP.Username", u"Имя пользователя (UserName)"), profile_.user_name);
    // This shows the name in use for authorization, not the raw login field. The change handler
    // compares with the same call, so saving the shown text back is no change.
    text8(u"login", title(u"SIP.EP.Login", u"Логин (Authorization Id)"), profile_.get_auth_name());
    if (config_parameter_t* password = text8(u"password", title(u"SIP.EP.Password", u"Пароль"), profile_.password))
      password->set_word(config_parameter_t::WORD_SECRET);
    // The stored period is unsigned while the property is signed, so 4294967295 is shown as
    // 2147483647 instead of turning negative.
    if (!outer) {
      enter_registrar();
      group.set_property(name(u"expires").c_str(),
                         title(u"SIP.EP.expires", u"Ограничение времени жизни регистровой сессии, сек").c_str(),
                         static_cast<int32_t>(profile_.expires > INT32_MAX ? INT32_MAX : profile_.expires), 0, 0, 0);
    }
  } else if (!local) {
    text8(u"defaultcallerid", title(u"SIP.EP.DefaultCallerID", u"CallerId по умолчанию"),
          default_caller_id_.c_str());
  } else {
    // A port of 5062 puts :5062 after the address, while 0 adds nothing. The same text goes into
    // profile_.host, which so follows the device address at each apply.
    std::string address = net_t::address_string(device_address_);
    if (device_port_ != 0) address += ":" + std::to_string(device_port_);
    text8(u"address", title(u"SIP.EP.PhoneAddress", u"Адрес в сети (для телефонов без регистрации)"),
          address.c_str());
    sip_profile_t::set_string(profile_.host, address.c_str());
  }
  enumeration(u"replace-user-name", title(u"SIP.EP.ReplaceUsername", u"Подстановка набранного номера при исходящем вызове"),
              items({{u"SIP.EP.ReplaceUsername.0", u"To, RequestURI"},
                     {u"SIP.EP.ReplaceUsername.1", u"To"},
                     {u"SIP.EP.ReplaceUsername.2", u"RequestURI"}}),
              replace_user_name_, 0);
  enumeration(u"dtmftype", title(u"SIP.EP.DTMF", u"Тип набора DTMF"),
              items({{u"SIP.EP.DTMF.0", u"RFC 2833"}, {u"SIP.EP.DTMF.1", u"SIP INFO"}, {u"SIP.EP.DTMF.2", u"INBAND"}}),
              dtmf_type_, 0);
  enumeration(u"enable-inband-dtmf", title(u"SIP.EP.InBound", u"Детектор DTMF тонов для входящего звука"),
              items({{u"SIP.EP.InBound.Off", u"Выключен"}, {u"SIP.EP.InBound.On", u"Включен"}}), inband_dtmf_, 0);
  enumeration(u"wait-ack", title(u"SIP.EP.WaitAck", u"Ожидать сообщение ACK при входящем звонке"),
              items({{u"SIP.EP.WaitAck.No", u"Нет"}, {u"SIP.EP.WaitAck.Yes", u"Да"}}), wait_ack_, 1);
  enumeration(u"can-reinvite", title(u"SIP.EP.REINVITE", u"Разрешить изменять параметры связи во время коммутации"),
              items({{u"SIP.EP.REINVITE.NO", u"Нет"}, {u"SIP.EP.REINVITE.YES", u"Да"}}), can_reinvite_, 0);
  enumeration(u"fax-enable", title(u"SIP.EP.EnableFax", u"Приём/передача факсов"),
              items({{u"SIP.EP.EnableFax.No", u"Выключено"}, {u"SIP.EP.EnableFax.Yes", u"Включено"}}), fax_enable_, 0);
  // Kept in milliseconds and shown in whole seconds, so 45500 appears as 45.
  group.set_property(name(u"fax-outgoing-timeout").c_str(),
                     title(u"SIP.EP.FaxOutgoingTimeout", u"Время ожидания ответа факса при исходящем сеансе, сек").c_str(),
                     static_cast<int32_t>(fax_timeout_ms_ / 1000), 10, 120, 60);
  enumeration(u"fax-enable-ecm", title(u"SIP.EP.ENABLE_FAX_ECM", u"Error Correction Mode (ECM) для факсов"),
              items({{u"SIP.EP.ENABLE_FAX_ECM.NO", u"Выключено"}, {u"SIP.EP.ENABLE_FAX_ECM.YES", u"Включено"}}),
              fax_ecm_, 1);
  enumeration(u"use-remote-address", title(u"SIP.EP.UseRecvAddr", u"Адрес назначения для RTP трафика"),
              items({{u"SIP.EP.UseRecvAddr.0", u"Адрес/порт из SDP"}, {u"SIP.EP.UseRecvAddr.1", u"Адрес/порт отправителя"}}),
              use_remote_address_, 1);
  // g711_size_ holds a constant, not a list place, so it is mapped by hand: G711_20MS to 1,
  // anything else to 0. The handler does the reverse, and both depend on the order 40, 20 of the
  // items.
  enumeration(u"g711-size", title(u"SIP.EP.G711", u"Размер звукового пакета для кодека G.711"),
              items({{u"SIP.EP.G711.40", u"40 мс"}, {u"SIP.EP.G711.20", u"20 мс"}}), g711_size_ == G711_20MS ? 1 : 0,
              1);
}

void sip_account_t::ip_config_apply_read(config_group_t* gate_group) {
  // An account on a dynamic gate gets its name and password from dynamic_register, so nothing of
  // it is published here.
  if (gate_ == nullptr || gate_->is_dynamic() || gate_group == nullptr) return;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config: applying ...", name_.c_str()));
  try {
    // synchro_signal_detected takes lock_ again further down this path, so the lock has to let one
    // thread enter more than once.
    critical_guard_t hold(lock_, "sip_account_t::ip_config_apply_read");
    log_account_info();
    publish_properties(gate_group);
    if (changed_ != 0) {
      HAL_LOG_IF(HAL_TRACE_GENERAL,
                 log_->log(TAG, u"%s : ip_config_apply_read : begin_registration(false)", name_.c_str()));
      begin_registration(false);
    }
    const int32_t type = get_point_type();
    // These two types have no REGISTER to wait for, so the apply itself announces the stream,
    // whether or not changed_ is set. A disabled account is turned away inside
    // synchro_signal_detected.
    if (type == DIRECT_POINT || type == PUBLIC_POINT) synchro_signal_detected(0, 0);
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : applied", name_.c_str()));
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : ip-config : apply_read() catches exception %s", name_.c_str(), e.text());
    Exception::Notify("sip_account_config", "void sip_account_t::ip_config_apply_read(config_group_t*)", e);
  }
}

// Called with lock_ held, after the new value is stored. begin_registration(false) goes on just
// when changed_ is set, the gate is started and the account is enabled. A started registrar
// account enters the registrar again with its present settings.
void sip_account_t::reregister_after_change() {
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : named_property_changed : begin_registration(false)", name_.c_str()));
  begin_registration(false);
  if (is_registrar_account() && started_) enter_registrar();
}

void sip_account_t::named_property_changed(config_parameter_t* parameter) {
  if (parameter == nullptr || parameter->get_key() == nullptr) return;
  if (parameter->get_word() == config_parameter_t::WORD_GROUP) return;
  const std::u16string full = parameter->get_key();
  const size_t mark = full.find(u"/p:");
  if (mark == std::u16string::npos) return;
  const std::u16string key = full.substr(mark + 3);
  const int32_t number = parameter->get_int();
  try {
    critical_guard_t hold(lock_, "sip_account_t::named_property_changed");
    std::string text;
    // The text is converted up front for numeric properties too, but a refusal is logged by
    // text_value, which just the text branches call. The limit counts UTF-8 bytes, so a Cyrillic
    // letter takes two.
    const bool text_fits = config_text_utf8(parameter->get_value(), TEXT_LIMIT, text);
    auto text_value = [&]() {
      if (!text_fits)
        log_->log_warning(TAG, u"%s : property %s value over %d bytes refused: the old value stays", name_.c_str(),
                          key.c_str(), static_cast<int>(TEXT_LIMIT));
      return text_fits;
    };
    // A key with no branch, such as account-info, changes nothing. Switching the account off does
    // no more here than set_enabled itself.
    if (key == u"enabled") {
      if (set_enabled(number != 0) && enabled_ != 0) reregister_after_change();
    } else if (key == u"address") {
      if (text_value() && set_device_address(text.c_str())) reregister_after_change();
    } else if (key == u"displayname") {
      if (text_value()) sip_profile_t::set_string(profile_.display_name, text.c_str());
    } else if (key == u"username") {
      if (text_value() && text != text_or_empty(profile_.user_name)) {
        // The registrar has to be left under the old name, so this comes before set_string
        // overwrites it.
        if (is_registrar_account()) leave_registrar(profile_.user_name);
        HAL_LOG_IF(HAL_TRACE_GENERAL,
                   log_->log(TAG, u"%s : property 'username' changed value %S", name_.c_str(), text.c_str()));
        sip_profile_t::set_string(profile_.user_name, text.c_str());
        reregister_after_change();
      }
    } else if (key == u"login") {
      if (text_value() && text != text_or_empty(profile_.get_auth_name())) {
        sip_profile_t::set_string(profile_.login, text.c_str());
        reregister_after_change();
      }
    } else if (key == u"password") {
      if (text_value() && text != text_or_empty(profile_.password)) {
        sip_profile_t::set_string(profile_.password, text.c_str());
        reregister_after_change();
      }
    } else if (key == u"expires") {
      // A negative number becomes 0; cast directly, -5 would turn into 4294967291.
      profile_.expires = static_cast<uint32_t>(number < 0 ? 0 : number);
    } else if (key == u"defaultcallerid") {
      if (text_value()) set_default_caller_id(text.c_str());
    } else if (key == u"dtmftype") {
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : DTMF type %d changed to %d", name_.c_str(),
                                              static_cast<int>(dtmf_type_), static_cast<int>(number)));
      dtmf_type_ = number;
    } else if (key == u"use-remote-address") {
      use_remote_address_ = number != 0;
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : useRemoteAddress %S, trunk count %d", name_.c_str(),
                                              use_remote_address_ ? "true" : "false", static_cast<int>(trunk_count_)));
    } else if (key == u"replace-user-name") {
      replace_user_name_ = number;
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : replace-user-name %d", name_.c_str(), static_cast<int>(number)));
    } else if (key == u"enable-inband-dtmf") {
      inband_dtmf_ = number != 0;
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : detect inbound DTMF tones %S, trunk count %d", name_.c_str(),
                                              inband_dtmf_ ? "true" : "false", static_cast<int>(trunk_count_)));
    } else if (key == u"wait-ack") {
      wait_ack_ = number != 0;
    } else if (key == u"fax-enable") {
      fax_enable_ = number != 0;
    } else if (key == u"fax-outgoing-timeout") {
      // Widened to 64 bits before multiplying: 5000000 seconds is 5000000000 ms, which in 32 bits
      // would wrap to 705032704 before the clamp could see it. A negative number becomes a huge
      // unsigned one and ends at the upper limit.
      const uint64_t ms = static_cast<uint64_t>(static_cast<uint32_t>(number)) * 1000;
      fax_timeout_ms_ = static_cast<uint32_t>(std::clamp<uint64_t>(ms, FAX_TIMEOUT_MIN_MS, FAX_TIMEOUT_MAX_MS));
    } else if (key == u"g711-size") {
      g711_size_ = number != 0 ? G711_20MS : G711_40MS;
    } else if (key == u"can-reinvite") {
      can_reinvite_ = number != 0;
    } else if (key == u"fax-enable-ecm") {
      fax_ecm_ = number != 0;
    }
  } catch (const Exception& e) {
    log_->log_error(TAG, u"%s : named_property_changed() catches exception: %s", name_.c_str(), e.text());
    Exception::Notify("sip_account_config", "void sip_account_t::named_property_changed(config_parameter_t*)", e);
  }
}
