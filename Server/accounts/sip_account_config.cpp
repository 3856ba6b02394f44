// The account's "stream" element of the configuration document and the
// setters it shares with the properties.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "accounts/sip_account.h"
#include "config/sip_config_text.h"
#include "config_group.h"
#include "gates/sip_gate.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "hal_xml.h"
#include "host_codecs.h"
#include "service/sip_server.h"
#include "sip_registrar.h"

namespace {

constexpr const char16_t* TAG = u"stream";
constexpr size_t INFO_LIMIT = 4096;

// A value that begins with these four characters is a host placeholder.
constexpr char16_t PLACEHOLDER[] = {0x0062, 0x00B5, 0x045C, 0x0009, 0};

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

bool same(const char* a, const std::string& b) { return std::strcmp(text_or_empty(a), b.c_str()) == 0; }

std::string device_text(in_addr address, uint16_t port) {
  std::string text = net_t::address_string(address);
  if (port != 0) text += ":" + std::to_string(port);
  return text;
}

}  // namespace

void sip_account_t::ip_config_prepare_read() {
  read_ = 0;
  changed_ = 0;
}

void sip_account_t::ip_config_read(xml_reader_t& reader) {
  critical_guard_t hold(lock_, "sip_account_t::ip_config_read");
  if (!reader.is_empty_element()) {
    while (reader.read()) {
      if (reader.is_end_element("stream")) break;
      if (reader.is_start_element("property")) {
        set_property(reader.get_attribute("key"), reader.get_attribute("value"));
      } else if (reader.is_start_element("numbers")) {
        ip_config_read_numbers(reader);
      } else if (reader.is_start_element("codecs")) {
        ip_config_read_codecs(reader);
      }
    }
  }
  read_ = 1;
}

void sip_account_t::ip_config_read_numbers(xml_reader_t& reader) {
  profile_.clear_numbers();
  if (reader.is_empty_element()) return;
  while (reader.read()) {
    if (reader.is_end_element("numbers")) return;
    if (!reader.is_start_element("number")) continue;
    std::string number;
    if (!config_text_utf8(reader.get_attribute("text"), TEXT_LIMIT, number)) {
      log_->log_warning(TAG, u"%s : number over %d bytes skipped", name_.c_str(), static_cast<int>(TEXT_LIMIT));
      continue;
    }
    if (!number.empty()) profile_.add_number(number.c_str());
  }
}

void sip_account_t::ip_config_read_codecs(xml_reader_t& reader) {
  codecs_.clear();
  payload_set_.remove_all();
  if (reader.is_empty_element()) return;
  while (reader.read()) {
    if (reader.is_end_element("codecs")) break;
    if (!reader.is_start_element("codec")) continue;
    const char16_t* id = reader.get_attribute("id");
    const char16_t* q = reader.get_attribute("q");
    if (id == nullptr || q == nullptr) continue;
    codecs_.push_back({config_number(id), config_number(q)});
  }
  std::stable_sort(codecs_.begin(), codecs_.end(),
                   [](const sip_codec_record_t& a, const sip_codec_record_t& b) { return a.q < b.q; });
  // A codec the host does not know, or the media layer has no format for,
  // adds nothing.
  for (const sip_codec_record_t& codec : codecs_) {
    const HALC_CODEC_INFO* info = HALC_GetCodecInfo(codec.id);
    const int index = info != nullptr ? payload_set_t::s_std_audio_set.find(info->name) : -1;
    payload_set_.add_format(payload_set_t::s_std_audio_set[index]);
  }
}

payload_set_t sip_account_t::get_payload_set() {
  critical_guard_t hold(lock_, "sip_account_t::get_payload_set");
  payload_set_t copy;
  copy.assign(payload_set_);
  return copy;
}

void sip_account_t::set_property(const char16_t* key_text, const char16_t* value) {
  const std::u16string key = key_text != nullptr ? key_text : u"";
  if (value == nullptr) value = u"";
  // The password is never shown in clear.
  const bool secret = key == u"password";
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : set property %s value %s", name_.c_str(), key.c_str(),
                                          secret && *value != 0 ? u"***" : value));
  if (std::char_traits<char16_t>::compare(value, PLACEHOLDER, 4) == 0 &&
      std::char_traits<char16_t>::length(value) >= 4)
    return;
  if (key == u"name") {
    std::u16string name = value;
    if (name.size() > TEXT_LIMIT) name.resize(TEXT_LIMIT);
    name_ = name;
    return;
  }
  if (key == u"id") return;
  if (key == u"regtype") {
    if (gate_ == nullptr || !gate_->is_local_gate()) return;
    const int32_t type = config_number(value);
    if (type != own_point_type_) {
      // A phone that stops registering leaves the registrar first.
      if (own_point_type_ == INNER_POINT) leave_registrar(profile_.user_name);
      own_point_type_ = type;
      changed_ = 1;
    }
    return;
  }
  if (key == u"enabled") {
    if (set_enabled(config_number(value) != 0)) changed_ = 1;
    return;
  }
  if (key == u"trunkcount") {
    const int32_t count = config_number(value);
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : set property : set trunk count old:%d : new:%d trunks",
                                            name_.c_str(), static_cast<int>(trunk_count_), static_cast<int>(count)));
    set_trunk_count(count);
    return;
  }
  if (key == u"dtmftype") {
    dtmf_type_ = config_number(value);
    return;
  }
  // The rest are texts held to TEXT_LIMIT bytes: a longer one is refused
  // and the old value stays (an emptied password would let anyone in).
  std::string text;
  if (!config_text_utf8(value, TEXT_LIMIT, text)) {
    log_->log_warning(TAG, u"%s : property %s value over %d bytes refused: the old value stays", name_.c_str(),
                      key.c_str(), static_cast<int>(TEXT_LIMIT));
    return;
  }
  if (key == u"address") {
    if (gate_ == nullptr || !gate_->is_local_gate() || own_point_type_ == INNER_POINT) return;
    if (set_device_address(text.c_str())) changed_ = 1;
  } else if (key == u"displayname") {
    sip_profile_t::set_string(profile_.display_name, text.c_str());
  } else if (key == u"username") {
    if (!same(profile_.user_name, text)) {
      if (is_registrar_account() && started_) leave_registrar(profile_.user_name);
      sip_profile_t::set_string(profile_.user_name, text.c_str());
      changed_ = 1;
    }
  } else if (key == u"login") {
    if (!same(profile_.get_auth_name(), text)) {
      sip_profile_t::set_string(profile_.login, text.c_str());
      changed_ = 1;
    }
  } else if (key == u"password") {
    if (!same(profile_.password, text)) {
      sip_profile_t::set_string(profile_.password, text.c_str());
      changed_ = 1;
    }
  } else if (key == u"defaultcallerid") {
    set_default_caller_id(text.c_str());
  }
}

bool sip_account_t::set_enabled(bool on) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : %S stream : state : %S", name_.c_str(),
                                          on ? "enable" : "disable", enabled_ != 0 ? "enabled" : "disabled"));
  if ((enabled_ != 0) == on) return false;
  enabled_ = on ? 1 : 0;
  if (!on) unregister();
  sip_server_t* server = gate_ != nullptr ? gate_->get_server() : nullptr;
  if (server != nullptr && is_registrar_account() && profile_.user_name != nullptr) {
    if (on) server->GetRegistrar().enable_account(profile_.user_name, nullptr);
    else server->GetRegistrar().disable_account(profile_.user_name, nullptr);
  }
  return true;
}

void sip_account_t::set_default_caller_id(const char* text) {
  std::string value = text_or_empty(text);
  if (value.size() > TEXT_LIMIT) value.resize(TEXT_LIMIT);
  if (value == default_caller_id_) return;
  default_caller_id_ = value;
  if (gate_ == nullptr) return;
  if ((!gate_->is_local_gate() && gate_->get_point_type() == DIRECT_POINT) ||
      (gate_->is_local_gate() && own_point_type_ == DIRECT_POINT))
    sip_profile_t::set_string(profile_.user_name, value.c_str());
}

bool sip_account_t::set_device_address(const char* text) {
  std::string host;
  uint16_t port = 0;
  if (!config_host_port(text_or_empty(text), host, port)) {
    log_->log_warning(TAG, u"%s : device address '%S' has a bad port: not changed", name_.c_str(), text_or_empty(text));
    return false;
  }
  if (strcasecmp(host.c_str(), text_or_empty(profile_.host)) != 0) {
    sip_profile_t::set_string(profile_.host, host.c_str());
    device_port_ = port;
    profile_.port = port;
    in_addr address{};
    in_addr local{};
    if (!host.empty() && net_t::get_host_by_name(host.c_str(), &address, &local)) {
      device_address_ = address;
    } else {
      device_address_ = in_addr{};
      local = in_addr{};
    }
    remote_address_ = device_address_;
    profile_.address = device_address_.s_addr;
    profile_.local_address = local.s_addr == INADDR_NONE ? 0 : local.s_addr;
    return true;
  }
  if (port == device_port_) return false;
  device_port_ = port;
  profile_.port = port;
  return true;
}

void sip_account_t::ip_config_write(xml_writer_t& writer) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : writing ...", name_.c_str()));
  critical_guard_t hold(lock_, "sip_account_t::ip_config_write");
  const bool device = gate_ != nullptr && gate_->is_local_gate() && own_point_type_ == DIRECT_POINT;
  if (device) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : device ip-address %S.", name_.c_str(),
                                            device_text(device_address_, device_port_).c_str()));
  }
  auto property = [&](const char* key, const std::string& value) {
    writer.node("property");
    writer.attr("key", key);
    writer.attr("value", value.c_str());
    writer.end();
  };
  const std::string guid = hal_utf16_to_utf8(hal_guid_to_string(guid_));
  writer.node("stream");
  writer.attr("type", "sip");
  writer.attr("guid", guid.c_str());
  writer.attr("trunks", std::to_string(trunk_count_).c_str());
  property("id", guid);
  property("name", hal_utf16_to_utf8(name_));
  property("regtype", std::to_string(own_point_type_));
  property("enabled", enabled_ != 0 ? "1" : "0");
  property("address", device_text(device_address_, device_port_));
  property("displayname", text_or_empty(profile_.display_name));
  property("username", text_or_empty(profile_.user_name));
  bool numbers = false;
  for (int32_t i = 0; i < profile_.numbers.count; ++i) {
    const char* number = profile_.numbers.data[i];
    if (number == nullptr || *number == '\0') continue;
    if (!numbers) writer.node("numbers");
    numbers = true;
    writer.node("number");
    writer.attr("text", number);
    writer.end();
  }
  if (numbers) writer.end();
  property("login", text_or_empty(profile_.get_auth_name()));
  property("password", text_or_empty(profile_.password));
  property("defaultcallerid", default_caller_id_);
  property("trunkcount", std::to_string(trunk_count_));
  property("dtmftype", std::to_string(dtmf_type_));
  if (!codecs_.empty()) {
    writer.node("codecs");
    for (const sip_codec_record_t& codec : codecs_) {
      writer.node("codec");
      writer.attr("id", std::to_string(codec.id).c_str());
      writer.attr("q", std::to_string(codec.q).c_str());
      writer.end();
    }
    writer.end();
  }
  writer.end();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : written", name_.c_str()));
}

void sip_account_t::write_config_groups(config_writer_t& writer, bool removed) {
  if (!config_group_) return;
  if (removed) {
    writer.node("group");
    writer.attr("name", config_group_->get_name());
    writer.attr("title", name_.c_str());
    writer.attr("del", "1");
    writer.end();
    return;
  }
  config_group_->write_to(writer);
}

void sip_account_t::log_account_info() {
  if (!hal_trace(HAL_TRACE_GENERAL)) return;
  std::u16string text;
  auto line = [&](const std::u16string& row) { text += u"\t\t" + row + u"\n"; };
  line(u"id              : " + hal_guid_to_string(guid_));
  line(hal_format(u"trunks count    : %d", static_cast<int>(trunk_count_)));
  line(u"name            : " + name_);
  line(hal_format(u"regtype         : %S", get_point_type_name(get_point_type())));
  line(hal_format(u"enabled         : %S", enabled_ != 0 ? "true" : "false"));
  if (gate_ != nullptr && gate_->is_local_gate() && own_point_type_ == DIRECT_POINT) {
    if (device_port_ != 0)
      line(hal_format(u"device address  : %S:%u", net_t::address_string(device_address_).c_str(),
                      static_cast<unsigned>(device_port_)));
    else
      line(hal_format(u"device address  : %S:(send:5060, recv:any)", net_t::address_string(device_address_).c_str()));
  }
  if (profile_.local_address != 0)
    line(hal_format(u"interface       : %S:%u", net_t::address_string(in_addr{profile_.local_address}).c_str(),
                    static_cast<unsigned>(profile_.local_port != 0 ? profile_.local_port : 5060)));
  else
    line(u"interface       : default");
  line(profile_.display_name != nullptr && *profile_.display_name != '\0'
           ? hal_format(u"displayname     : %S", profile_.display_name)
           : std::u16string(u"displayname     : not set"));
  line(profile_.user_name != nullptr && *profile_.user_name != '\0'
           ? hal_format(u"username        : %S", profile_.user_name)
           : std::u16string(u"username        : not set"));
  const int32_t type = get_point_type();
  if (type == INNER_POINT || type == OUTER_POINT) {
    line(hal_format(u"auth id         : %S", text_or_empty(profile_.get_auth_name())));
    line(u"password        : ***");
  }
  line(hal_format(u"defaultcallerid : %S", default_caller_id_.empty() ? "not set" : default_caller_id_.c_str()));
  line(hal_format(u"dtmftype        : %S", get_dtmf_type_name(dtmf_type_)));
  if (!payload_set_.is_empty()) {
    std::u16string codecs = u"codec set       :";
    for (int i = 0; i < payload_set_.count(); ++i) codecs += u" " + hal_utf8_to_utf16(payload_set_[i].name());
    line(codecs);
  }
  if (text.size() > INFO_LIMIT) text.resize(INFO_LIMIT);
  log_->log(TAG, u"%s : account info :\n%s", name_.c_str(), text.c_str());
}
