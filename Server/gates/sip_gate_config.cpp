// The gate's "gate" element of the configuration document: the full read,
// the gate-set read, the stream operations and the write.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "config/sip_config_text.h"
#include "config_group.h"
#include "gates/sip_gate.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "hal_xml.h"

namespace {

// Turns the gate's element of the configuration document into gate state and back, and carries out
// the add, delete and update requests for single accounts. A full read runs in three steps:
// ip_config_prepare_read marks the accounts and empties the lists, ip_config_read fills them
// again, and the apply in sip_gate_properties.cpp then drops accounts that did not come back and
// publishes the rest. The gate-set read takes the same path for properties and aliases only and
// leaves the accounts alone. Stream requests skip the separate apply: each one changes the account
// list, publishes the result and writes the changed groups to the reply at once. set_property is
// shared by both reads and by the host's property changes.
constexpr const char16_t* TAG = u"gate";

// "regtype" numbers beyond the four point types.
constexpr int32_t REGTYPE_DYNAMIC = 4;
constexpr int32_t REGTYPE_EXCHANGE = 5;

// Port 0 stands for any port and is left out, so a host "pbx.local" is written as "pbx.local" with
// port 0 and as "pbx.local:5070" with port 5070, the host[:port] form the address setters take.
std::string host_port_text(const sip_host_address_t& address) {
  if (address.port == 0) return address.host;
  return address.host + ":" + std::to_string(address.port);
}

}  // namespace

// ------------------------------------------------------------ the full read

void sip_gate_t::ip_config_prepare_read() {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : prepare reading ...", get_log_name()));
  critical_guard_t hold(lock_, "sip_gate_t::ip_config_prepare_read");
  read_complete_ = 0;
  // Accounts are only prepared here, not deleted. One whose "stream" element comes back is read
  // again in place, and ip_config_apply_read deletes those for which is_read() is still false.
  for (sip_account_t* account : accounts_) account->ip_config_prepare_read();
  free_aliases();
  // ip_config_create_account appends to this list, so a leftover from an earlier read would mix
  // the old account order into the new one.
  stream_order_.clear();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : read prepared", get_log_name()));
}

void sip_gate_t::ip_config_read(xml_reader_t& reader) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : reading ...", get_log_name()));
  critical_guard_t hold(lock_, "sip_gate_t::ip_config_read");
  // The service found this gate by the same "guid": the identity stays.
  if (!reader.is_empty_element()) {
    // An empty element has no end tag to stop at, so the loop runs only for a non-empty one;
    // otherwise it would read on into the elements that follow the gate. Elements with other names
    // are passed over.
    while (reader.read()) {
      if (reader.is_end_element("gate")) break;
      if (reader.is_start_element("property")) {
        // The result is not needed here: a change that matters for registration also sets
        // reregister_needed_, which the apply looks at later. Missing attributes may arrive as
        // null and are treated as empty text.
        set_property(reader.get_attribute("key"), reader.get_attribute("value"));
      } else if (reader.is_start_element("stream")) {
        ip_config_create_account(reader);
      } else if (reader.is_start_element("aliases")) {
        ip_config_read_aliases(reader);
      }
    }
  }
  read_complete_ = 1;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : read", get_log_name()));
}

// Runs under the lock taken by ip_config_read. Either re-reads the account that already has this
// GUID or creates one that the gate owns from then on.
void sip_gate_t::ip_config_create_account(xml_reader_t& reader) {
  GUID guid{};
  const char* text = reader.get_attribute_utf8("guid");
  if (text == nullptr || *text == '\0' || !hal_string_to_guid(text, &guid)) {
    // An account without an identity of its own would merge with others.
    log_->log_warning(TAG, u"%s : ip-config : stream skipped : bad stream guid {%S}", get_log_name(),
                      text != nullptr ? text : "");
    // The rejected element is read through to its end tag, so that nothing inside it is taken for
    // an element of the gate by the calling loop.
    if (!reader.is_empty_element())
      while (reader.read() && !reader.is_end_element("stream")) {
      }
    return;
  }
  // The place in the document is noted for known and new accounts alike, because accounts_ itself
  // still has the old order. ip_config_apply_read sorts by this list afterwards.
  stream_order_.push_back(guid);
  // A known account keeps its object across a re-read, so pointers to it stay valid and only its
  // settings are read anew.
  if (sip_account_t* existing = get_account(guid, nullptr)) {
    existing->ip_config_read(reader);
    return;
  }
  auto* account = new sip_account_t(this, guid, log_);
  accounts_.push_back(account);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : ip-config : create account %p", get_log_name(), static_cast<void*>(account)));
  account->start(false);
  // Uses type_ as it is at this moment, so the "regtype" property has to come before the streams
  // in the document. ip_config_write keeps that order.
  account->set_can_reinvite(type_ != OUTER_POINT);
  account->ip_config_read(reader);
}

void sip_gate_t::ip_config_read_aliases(xml_reader_t& reader) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : read aliases ...", get_log_name()));
  // The element replaces the whole alias list and does not add to it. If it occurs twice in one
  // gate, the later one wins.
  free_aliases();
  if (reader.is_empty_element()) {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : aliases read %d items", get_log_name(), 0));
    return;
  }
  while (reader.read()) {
    if (reader.is_end_element("aliases")) {
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : aliases read %d items", get_log_name(),
                                              static_cast<int>(aliases_.size())));
      return;
    }
    if (!reader.is_start_element("alias")) continue;
    const char* address = reader.get_attribute_utf8("address");
    const std::string text = address != nullptr ? address : "";
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               log_->log(TAG, u"%s : ip-config : read alias '%S'", get_log_name(), text.c_str()));
    if (!text.empty()) add_alias(text.c_str());
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : aliases read", get_log_name()));
}

// Returns true only for changes that call for a new registration; hw_config_property_changed2 acts
// on that result. Unknown keys are ignored and give false, so a document with additional
// properties can still be read.
bool sip_gate_t::set_property(const char16_t* key_text, const char16_t* value) {
  const std::u16string key = key_text != nullptr ? key_text : u"";
  if (value == nullptr) value = u"";
  if (key == u"name") {
    std::u16string name = value;
    // An overlong name is cut to 127 UTF-16 units, whereas an overlong domain or proxy is refused
    // and the old value stays: a shortened name is still usable as a label, a shortened address
    // would name another host.
    if (name.size() > TEXT_LIMIT) name.resize(TEXT_LIMIT);
    name_ = name;
    return false;
  }
  if (key == u"regtype") {
    const int32_t number = config_number(value);
    sip_point_type_t type = static_cast<sip_point_type_t>(number);
    bool dynamic = false;
    bool exchange = false;
    // Numbers 4 and 5 are a point type plus a flag: 4 becomes OUTER_POINT with dynamic_, 5 becomes
    // DIRECT_POINT with exchange_. A plain 2 is OUTER_POINT with both flags off.
    if (number == REGTYPE_DYNAMIC) {
      type = OUTER_POINT;
      dynamic = true;
    } else if (number == REGTYPE_EXCHANGE) {
      type = DIRECT_POINT;
      exchange = true;
    }
    // The flags are stored before the type is compared, because they can change while the type
    // does not. Going from 2 to 4 keeps OUTER_POINT and returns false, yet dynamic_ has to become
    // true.
    dynamic_ = dynamic;
    exchange_ = exchange;
    if (type == type_) return false;
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : property 'reg type' changed to %S", get_log_name(),
                                            get_point_type_name(type)));
    // Has to be stored before set_expire runs below, since the rule applied there depends on the
    // new type.
    type_ = type;
    const int32_t expire = expire_;
    expire_ = -1;  // the outer rule may change the value: apply it again
    set_expire(expire);
    reregister_needed_ = 1;
    return true;
  }
  if (key == u"address") {
    std::string domain;
    if (!config_text_utf8(value, TEXT_LIMIT, domain)) {
      log_->log_warning(TAG, u"%s : property 'sip domain' value is over %d bytes: not changed", get_log_name(),
                        static_cast<int>(TEXT_LIMIT));
      return false;
    }
    // Host names do not depend on letter case, so "PBX.local" after "pbx.local" is no change: the
    // old spelling stays and no registration is started.
    if (strcasecmp(domain.c_str(), domain_.c_str()) == 0) return false;
    domain_ = domain;
    HAL_LOG_IF(HAL_TRACE_GENERAL,
               log_->log(TAG, u"%s : property 'sip domain' changed to %S", get_log_name(), domain_.c_str()));
    reregister_needed_ = 1;
    return true;
  }
  if (key == u"sipproxyaddress") {
    std::string text;
    if (!config_text_utf8(value, TEXT_LIMIT, text)) {
      log_->log_warning(TAG, u"%s : property 'sip proxy' value is over %d bytes: not changed", get_log_name(),
                        static_cast<int>(TEXT_LIMIT));
      return false;
    }
    // set_proxy_address stores the value itself and tells whether it differs, so the log lines
    // below already read the new host, port and address from proxy_.
    if (!set_proxy_address(text.c_str())) return false;
    const std::string resolved = net_t::address_string(proxy_.address);
    if (proxy_.port != 0) {
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : property 'sip proxy' changed to %S:%u ip:%S", get_log_name(),
                                              proxy_.host.c_str(), static_cast<unsigned>(proxy_.port),
                                              resolved.c_str()));
    } else {
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : property 'sip proxy' changed to %S ip:%S", get_log_name(),
                                              proxy_.host.c_str(), resolved.c_str()));
    }
    reregister_needed_ = 1;
    return true;
  }
  if (key == u"freegate") {
    const bool on = config_number(value) != 0;
    if (on != free_gate_) {
      free_gate_ = on;
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : property 'free gate' changed to %S", get_log_name(),
                                              on ? "true" : "false"));
    }
    return false;
  }
  if (key == u"expire") {
    set_expire(config_number(value));
    // Set whether or not the number differs, while the result stays false. The flag takes effect
    // through reregister_outer_accounts at the end of an apply, and only for an outer gate.
    reregister_needed_ = 1;
    return false;
  }
  return false;
}

// ------------------------------------------------------------ gate-set

void sip_gate_t::ip_config_set_prepare_read() {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : prepare reading 'set' ...", get_log_name()));
  critical_guard_t hold(lock_, "sip_gate_t::ip_config_set_prepare_read");
  // Emptied here because a document without an "aliases" element means a gate without aliases;
  // ip_config_read_aliases would never be called to clear them. Accounts, stream_order_ and
  // read_complete_ are left untouched.
  free_aliases();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : read prepared", get_log_name()));
}

void sip_gate_t::ip_config_set_read(xml_reader_t& reader) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : read 'set' ...", get_log_name()));
  critical_guard_t hold(lock_, "sip_gate_t::ip_config_set_read");
  if (!reader.is_empty_element()) {
    while (reader.read()) {
      if (reader.is_end_element("gate")) break;
      if (reader.is_start_element("property")) {
        set_property(reader.get_attribute("key"), reader.get_attribute("value"));
      } else if (reader.is_start_element("aliases")) {
        ip_config_read_aliases(reader);
      }
    }
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : read", get_log_name()));
}

// ------------------------------------------------------------ stream operations

namespace {

// The "guid" of a "stream" element; false (with the row's warning) when it
// is missing or no GUID.
bool stream_guid(xml_reader_t& reader, log_utf8_t& log, const char16_t* gate, const char16_t* what, GUID& guid) {
  const char* text = reader.get_attribute_utf8("guid");
  if (text == nullptr || *text == '\0') {
    log.log_warning(TAG, u"%s : ip-config : stream %s : 'guid' attribute not found or empty", gate, what);
    return false;
  }
  if (!hal_string_to_guid(text, &guid)) {
    log.log_warning(TAG, u"%s : ip-config : stream %s : bad stream guid {%S}", gate, what, text);
    return false;
  }
  return true;
}

// Leaves the reader on the end tag of the element, so the loop of the caller goes on with the next
// sibling. An empty element has no end tag and needs no step.
void skip_element(xml_reader_t& reader, const char* name) {
  if (reader.is_empty_element()) return;
  while (reader.read() && !reader.is_end_element(name)) {
  }
}

}  // namespace

// The reply is one "group" node for the gate, with the groups of the added accounts nested in it.
// The result is true even when single streams are refused; those show up only as warnings in the
// log.
bool sip_gate_t::ip_config_add_streams(xml_reader_t& reader, config_writer_t& writer) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : add streams...", get_log_name()));
  writer.node("group");
  writer.attr("name", get_group_name().c_str());
  writer.attr("title", config_group_ ? config_group_->get_title() : name_.c_str());
  {
    critical_guard_t hold(lock_, "sip_gate_t::ip_config_add_streams");
    if (!reader.is_empty_element()) {
      while (reader.read()) {
        if (reader.is_end_element("gate")) break;
        if (reader.is_start_element("stream")) ip_config_add_stream(reader, writer);
      }
    }
  }
  writer.end();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : streams added", get_log_name()));
  return true;
}

void sip_gate_t::ip_config_add_stream(xml_reader_t& reader, config_writer_t& writer) {
  GUID guid{};
  if (!stream_guid(reader, *log_, get_log_name(), u"add", guid)) return skip_element(reader, "stream");
  // Unlike the full read, an add never changes an account that exists: the same GUID is refused,
  // and ip_config_update_stream is the way to change it.
  if (get_account(guid, nullptr) != nullptr) {
    log_->log_warning(TAG, u"%s : ip-config : stream add : already exist", get_log_name());
    return skip_element(reader, "stream");
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : stream add : {%s}...", get_log_name(),
                                          hal_guid_to_string(guid).c_str()));
  auto* account = new sip_account_t(this, guid, log_);
  // The gate owns the account from here on. It goes to the end of the list and is not entered in
  // stream_order_, which belongs to the full read.
  accounts_.push_back(account);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : ip-config : create account %p", get_log_name(), static_cast<void*>(account)));
  account->set_can_reinvite(type_ != OUTER_POINT);
  account->ip_config_prepare_read();
  account->ip_config_read(reader);
  account->start(false);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : stream add : apply read", get_log_name()));
  // Applying comes before writing, so that the account's properties are published under the gate's
  // group when its groups are written to the reply.
  account->ip_config_apply_read(config_group_.get());
  account->write_config_groups(writer, false);
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : ip-config : stream add : %s success", get_log_name(), account->get_name()));
}

bool sip_gate_t::ip_config_delete_streams(xml_reader_t& reader, config_writer_t& writer) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : delete streams...", get_log_name()));
  writer.node("group");
  writer.attr("name", get_group_name().c_str());
  writer.attr("title", name_.c_str());
  {
    critical_guard_t hold(lock_, "sip_gate_t::ip_config_delete_streams");
    if (!reader.is_empty_element()) {
      while (reader.read()) {
        if (reader.is_end_element("gate")) break;
        if (reader.is_start_element("stream")) ip_config_delete_stream(reader, writer);
      }
    }
  }
  writer.end();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : streams deleted", get_log_name()));
  return true;
}

void sip_gate_t::ip_config_delete_stream(xml_reader_t& reader, config_writer_t& writer) {
  GUID guid{};
  if (!stream_guid(reader, *log_, get_log_name(), u"delete", guid)) return skip_element(reader, "stream");
  // Filled in by get_account and used for the erase below. It stays right because the lock is held
  // and accounts_ is not changed in between.
  int32_t index = -1;
  sip_account_t* account = get_account(guid, &index);
  // Skipped before the null check, so the reader stands behind the element whether or not the
  // account was found. Only the "guid" attribute matters for a delete.
  skip_element(reader, "stream");
  if (account == nullptr) {
    log_->log_warning(TAG, u"%s : ip-config : stream delete : not found", get_log_name());
    return;
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : stream delete : {%s}...", get_log_name(),
                                          hal_guid_to_string(guid).c_str()));
  // The account is stopped first and leaves the list next, so searches no longer meet it. Writing
  // the removal, removing the group and logging still need its names, which is why the delete
  // comes last.
  account->stop();
  accounts_.erase(accounts_.begin() + index);
  account->write_config_groups(writer, true);
  if (config_group_) config_group_->remove(account->get_group_name().c_str());
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : account delete : %s(%p) success", get_log_name(),
                                          account->get_name(), static_cast<void*>(account)));
  delete account;
}

bool sip_gate_t::ip_config_update_streams(xml_reader_t& reader, config_writer_t& writer) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : update streams...", get_log_name()));
  writer.node("group");
  writer.attr("name", get_group_name().c_str());
  writer.attr("title", name_.c_str());
  {
    critical_guard_t hold(lock_, "sip_gate_t::ip_config_update_streams");
    if (!reader.is_empty_element()) {
      while (reader.read()) {
        if (reader.is_end_element("gate")) break;
        if (reader.is_start_element("stream")) ip_config_update_stream(reader, writer);
      }
    }
  }
  writer.end();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : streams updated", get_log_name()));
  return true;
}

void sip_gate_t::ip_config_update_stream(xml_reader_t& reader, config_writer_t& writer) {
  GUID guid{};
  if (!stream_guid(reader, *log_, get_log_name(), u"update", guid)) return skip_element(reader, "stream");
  sip_account_t* account = get_account(guid, nullptr);
  if (account == nullptr) {
    log_->log_warning(TAG, u"%s : ip-config : stream update : not found", get_log_name());
    return skip_element(reader, "stream");
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : stream update : {%s}...", get_log_name(),
                                          hal_guid_to_string(guid).c_str()));
  // The account stays the same object at the same place in accounts_. An update for an unknown
  // GUID creates nothing.
  account->ip_config_prepare_read();
  account->ip_config_read(reader);
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : stream update : apply read", get_log_name()));
  account->ip_config_apply_read(config_group_.get());
  account->write_config_groups(writer, false);
  account->update_profile();
  HAL_LOG_IF(HAL_TRACE_GENERAL,
             log_->log(TAG, u"%s : ip-config : stream update : %s success", get_log_name(), account->get_name()));
}

// ------------------------------------------------------------ writing

void sip_gate_t::write_config_groups(config_writer_t& writer, bool removed) {
  // There is no group until the first apply has run, and then nothing is written.
  if (!config_group_) return;
  if (removed) {
    // A removal names only the gate's own group and marks it with "del"; its properties and
    // accounts are not listed. Otherwise the group writes itself out in full.
    writer.node("group");
    writer.attr("name", config_group_->get_name());
    writer.attr("title", name_.c_str());
    writer.attr("del", "1");
    writer.end();
    return;
  }
  config_group_->write_to(writer);
}

void sip_gate_t::ip_config_write(xml_writer_t& writer) {
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : writing domain:%S proxy:%S:%u ...", get_log_name(),
                                          domain_.c_str(), proxy_.host.c_str(), static_cast<unsigned>(proxy_.port)));
  critical_guard_t hold(lock_, "sip_gate_t::ip_config_write");
  auto property = [&](const char* key, const std::string& value) {
    writer.node("property");
    writer.attr("key", key);
    writer.attr("value", value.c_str());
    writer.end();
  };
  writer.node("gate");
  writer.attr("type", "sip");
  writer.attr("guid", hal_guid_to_string(guid_).c_str());
  property("name", hal_utf16_to_utf8(name_));
  // The reverse of the split in set_property: OUTER_POINT with dynamic_ is written as 4,
  // DIRECT_POINT with exchange_ as 5. A flag beside any other type is not written, as no number
  // exists for the pair.
  int32_t regtype = type_;
  if (type_ == OUTER_POINT && dynamic_) regtype = REGTYPE_DYNAMIC;
  else if (type_ == DIRECT_POINT && exchange_) regtype = REGTYPE_EXCHANGE;
  property("regtype", std::to_string(regtype));
  property("address", domain_);
  property("sipproxyaddress", proxy_.host.empty() ? std::string("0.0.0.0") : host_port_text(proxy_));
  property("freegate", free_gate_ ? "1" : "0");
  // The NAT, interface, keep-alive and answer settings are not part of this element. They live in
  // the property tree, through publish_properties and hw_config_property_changed2.
  property("expire", std::to_string(expire_));
  // Leaving the element out for an empty list reads back correctly, since both prepare steps clear
  // the aliases first.
  if (!aliases_.empty()) {
    writer.node("aliases");
    for (const sip_host_address_t& alias : aliases_) {
      writer.node("alias");
      writer.attr("address", host_port_text(alias).c_str());
      writer.end();
    }
    writer.end();
  }
  // Written in list order, which the next full read takes over through stream_order_, so the order
  // of the accounts survives a round trip.
  for (sip_account_t* account : accounts_) account->ip_config_write(writer);
  writer.end();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_->log(TAG, u"%s : ip-config : written", get_log_name()));
}
