// The service's side of the configuration document: the full read that
// creates, keeps, reorders and purges gates, the write, and the update
// operations the host sends for single gates and streams.
#include <cstring>
#include <string>

#include "config_group.h"
#include "gates/sip_gate.h"
#include "hal_exception.h"
#include "hal_text.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "hal_xml.h"
#include "service/sip_server.h"
#include "sip_registrar.h"

namespace {

// Brings the set of gates in line with an XML configuration, in one of two ways. The full read has
// three steps: ip_config_prepare_read() resets the marks, ip_config_read() takes in one gate
// element per call, and ip_config_async_apply_read() purges, reorders, numbers and starts the
// gates. ip_config_update() instead applies operations on single gates and streams as it meets
// them and reports the outcome through the writer. Both ways work on gates_ under lock_. A gate
// that goes is stopped and parked in purged_gates_ with a fresh purge_time_; it is not deleted
// here.
constexpr const char16_t* TAG = u"server";
constexpr size_t SERVICE_TEXT_SIZE = 256;

// Values 0 to 5 index both the names in op_of() and the rows of OP_TEXTS, so the three lists must
// keep one order: "stream-add" is found at index 3, becomes OP_STREAM_ADD and picks the fourth row
// of texts. OP_NONE is -1 and has to be filtered out before OP_TEXTS is indexed.
enum ip_config_op_t : int {
  OP_NONE = -1,
  OP_GATE_ADD = 0,
  OP_GATE_DEL = 1,
  OP_GATE_SET = 2,
  OP_STREAM_ADD = 3,
  OP_STREAM_DEL = 4,
  OP_STREAM_SET = 5,
};

// The comparison is exact and case-sensitive. Null, empty and unknown texts all give OP_NONE,
// which makes the update skip the element. A further operation needs the loop bound raised along
// with the name list.
ip_config_op_t op_of(const char* text) {
  if (text == nullptr) return OP_NONE;
  static const char* const names[] = {"gate-add", "gate-del", "gate-set", "stream-add", "stream-del", "stream-set"};
  for (int i = 0; i < 6; ++i)
    if (std::strcmp(text, names[i]) == 0) return static_cast<ip_config_op_t>(i);
  return OP_NONE;
}

// Messages of one update operation: missing guid, bad guid, start,
// failure, done.
struct op_texts_t {
  const char16_t* missing;
  const char16_t* bad;
  const char16_t* start;
  const char16_t* failure;
  const char16_t* done;
};

// The placeholders must fit the arguments passed in ip_config_update(): bad and start receive the
// guid as narrow text (%S), done receives the gate name (%s). The done texts of stream delete and
// stream setup have no placeholder and are logged without an argument.
const op_texts_t OP_TEXTS[] = {
    {u"ip-config : gate add failed : 'guid' attribute not found or empty", u"ip-config : gate add failed : bad guid {%S}",
     u"ip-config : gate add : {%S}...", u"ip-config : gate add failed : already exist", u"ip-config : gate '%s' added"},
    {u"ip-config : gate delete failed : 'guid' attribute not found or empty",
     u"ip-config : gate delete failed : bad guid {%S}", u"ip-config : gate delete : {%S}...",
     u"ip-config : gate delete failed : not found", u"ip-config : gate '%s' moved to purgatory"},
    {u"ip-config : gate set failed : 'guid' attribute not found or empty", u"ip-config : gate set failed : bad guid {%S}",
     u"ip-config : gate set : {%S}...", u"ip-config : gate set failed : not found", u"ip-config : gate '%s' updated"},
    {u"ip-config : stream add failed : gate 'guid' attribute not found or empty",
     u"ip-config : stream add failed : bad gate guid {%S}", u"ip-config : stream add : {%S}...",
     u"ip-config : stream add failed : gate not found", u"ip-config : stream '%s' added"},
    {u"ip-config : stream delete failed : gate 'guid' attribute not found or empty",
     u"ip-config : stream delete failed : bad gate guid {%S}", u"ip-config : stream delete : {%S}...",
     u"ip-config : stream delete failed : gate not found", u"ip-config : stream deleted"},
    {u"ip-config : stream setup failed : gate 'guid' attribute not found or empty",
     u"ip-config : stream setup failed : bad gate guid {%S}", u"ip-config : stream setup : {%S}...",
     u"ip-config : stream setup failed : gate not found", u"ip-config : stream setup done"},
};

// Moves the reader on to the end tag of the current element, so the caller's next read() starts
// behind it. An empty element has no end tag; without the first test the loop would run on into
// the following elements. The loop also ends when read() returns false.
void skip_element(xml_reader_t& reader, const char* name) {
  if (reader.is_empty_element()) return;
  while (reader.read() && !reader.is_end_element(name)) {
  }
}

}  // namespace

void sip_server_t::ip_config_prepare_read() {
  if (!is_initialised()) return;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"ip-config : prepare reading ..."));
  {
    critical_guard_t hold(lock_, "sip_server_t::ip_config_prepare_read");
    // The order list is filled anew by the ip_config_read() calls that follow. Entries left from a
    // read that was never applied would otherwise decide the new order.
    gate_order_.set_size(0);
    // Each gate has to be prepared before its element is read, because the apply step purges every
    // gate whose is_read_complete() is then false.
    for (int32_t i = 0; i < gates_.count; ++i) gates_.data[i]->ip_config_prepare_read();
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"ip-config : reading prepared"));
}

// Reads one gate element, with the reader standing on its start tag. The changes are only
// collected here; numbering, purging and starting wait for ip_config_async_apply_read(). An
// exception is logged and reported, and does not reach the caller.
void sip_server_t::ip_config_read(xml_reader_t& reader) {
  if (!is_initialised()) return;
  try {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"ip-config : begin read ..."));
    const char* text = reader.get_attribute_utf8("guid");
    if (text == nullptr || *text == '\0') {
      log_.log_warning(TAG, u"ip-config : reader failed : guid is empty!");
      skip_element(reader, "gate");
      return;
    }
    GUID guid{};
    // An unreadable identity would become the all-zero one and merge
    // unrelated gates: such a gate is left out.
    if (!hal_string_to_guid(text, &guid)) {
      log_.log_warning(TAG, u"ip-config : reader failed : bad guid {%S}: gate skipped", text);
      skip_element(reader, "gate");
      return;
    }
    {
      critical_guard_t hold(lock_, "sip_server_t::ip_config_read");
      // The position in the document is recorded for known and new gates alike. A guid that occurs
      // twice is entered twice; the apply step sorts that out.
      gate_order_.append(guid);
      sip_gate_t* gate = find_gate(guid);
      if (gate == nullptr) {
        HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"ip-config : adding new gate '%S'", text));
        gate = new sip_gate_t(this, guid, &log_);
        gates_.append(gate);
        // A new gate missed the general prepare step, so it gets its own before it is read. It is
        // already in gates_ by then, so the list still holds it if the read throws.
        gate->ip_config_prepare_read();
      }
      gate->ip_config_read(reader);
    }
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"ip-config : read done"));
  } catch (const Exception& e) {
    log_.log_error(TAG, u"ip-config : reader failed with exception: %s", e.text());
    Exception::Notify("sip_server_config", "void sip_server_t::ip_config_read(xml_reader_t&)", e);
  }
}

void sip_server_t::ip_config_async_apply_read() {
  if (!is_initialised()) return;
  try {
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"ip-config : applying ..."));
    critical_guard_t hold(lock_, "sip_server_t::ip_config_async_apply_read");
    write_config_properties();
    // Runs from the end so that removing entry i does not disturb the indexes still to be visited.
    for (int32_t i = gates_.count - 1; i >= 0; --i) {
      sip_gate_t* gate = gates_.data[i];
      if (gate->is_read_complete()) continue;
      HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"ip-config : remove gate '%s'...", gate->get_name()));
      gates_.remove(i);
      // Stopped before it is parked, so that its accounts no longer work while it waits in
      // purged_gates_.
      gate->stop_work();
      purged_gates_.append(gate);
    }
    purge_time_ = hal_time_seconds();
    array_t<sip_gate_t*> ordered;
    // Sorts the remaining gates by their place in the document. With the order list A, B, A the
    // second A finds its gate already placed and is passed over, giving A, B. A guid without a
    // gate in gates_ matches nothing and adds nothing.
    for (int32_t i = 0; i < gate_order_.count; ++i) {
      for (int32_t j = 0; j < gates_.count; ++j) {
        sip_gate_t* gate = gates_.data[j];
        if (!(gate->get_guid() == gate_order_.data[i])) continue;
        bool placed = false;
        for (int32_t k = 0; k < ordered.count && !placed; ++k) placed = ordered.data[k] == gate;
        if (!placed) ordered.append(gate);
        break;
      }
    }
    gates_.set_size(0);
    for (int32_t i = 0; i < ordered.count; ++i) gates_.append(ordered.data[i]);
    gate_order_.set_size(0);
    for (int32_t i = 0; i < gates_.count; ++i) {
      // Numbers start at 1 and follow the new order, so this must come after the list has been
      // rebuilt.
      gates_.data[i]->ip_config_apply_read(static_cast<uint16_t>(i + 1), config_.get());
      // Gates that were already running are not disturbed: start_work() returns at once when the
      // gate is started. If the service is not started, the gates stay idle.
      if (get_state() == STATE_STARTED) gates_.data[i]->start_work();
    }
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"ip-config : applyed"));
  } catch (const Exception& e) {
    log_.log_error(TAG, u"ip-config : ip_config_async_apply_read() catches exception %s", e.text());
    Exception::Notify("sip_server_config", "void sip_server_t::ip_config_async_apply_read()", e);
  }
}

void sip_server_t::ip_config_write(xml_writer_t& writer) {
  if (!is_initialised()) return;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"ip-config : writing ..."));
  {
    critical_guard_t hold(lock_, "sip_server_t::ip_config_write");
    // The gates are written in list order, which a later full read takes as the order to restore.
    for (int32_t i = 0; i < gates_.count; ++i) gates_.data[i]->ip_config_write(writer);
  }
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"ip-config : written"));
}

// Handles the gate elements up to the end of "ipconfig" or of the input. The answer is one
// "server" node, opened before the loop and closed after it. Exceptions are caught per element, so
// a failed operation does not keep the following ones from being tried.
void sip_server_t::ip_config_update(xml_reader_t& reader, config_writer_t& writer) {
  if (!is_initialised()) return;
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"ip-config : updating ..."));
  char16_t name[SERVICE_TEXT_SIZE] = {};
  char16_t title[SERVICE_TEXT_SIZE] = {};
  get_service_name(name, SERVICE_TEXT_SIZE);
  get_service_title(title, SERVICE_TEXT_SIZE);
  writer.node("server");
  writer.attr("name", name);
  writer.attr("title", title);
  writer.attr("type", is_hardware() ? "hardware" : "local");
  while (reader.read()) {
    if (reader.is_end_element("ipconfig")) break;
    if (!reader.is_start_element("gate")) continue;
    const ip_config_op_t op = op_of(reader.get_attribute_utf8("op"));
    if (op == OP_NONE) {
      skip_element(reader, "gate");
      continue;
    }
    const op_texts_t& texts = OP_TEXTS[op];
    const char* text = reader.get_attribute_utf8("guid");
    // A missing attribute becomes an empty string, so missing and empty share the branch below.
    const std::string guid_text = text != nullptr ? text : "";
    GUID guid{};
    if (guid_text.empty()) {
      log_.log_warning(TAG, texts.missing);
      skip_element(reader, "gate");
      continue;
    }
    if (!hal_string_to_guid(guid_text.c_str(), &guid)) {
      log_.log_warning(TAG, texts.bad, guid_text.c_str());
      skip_element(reader, "gate");
      continue;
    }
    HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, texts.start, guid_text.c_str()));
    try {
      critical_guard_t hold(lock_, "sip_server_t::ip_config_update");
      sip_gate_t* gate = find_gate(guid);
      // Adding needs the guid to be unused, the other operations need an existing gate. For a
      // delete with an unknown guid, gate is null, false differs from true, and the failure text
      // is logged.
      const bool wants_gate = op != OP_GATE_ADD;
      if ((gate != nullptr) != wants_gate) {
        log_.log_warning(TAG, texts.failure);
        skip_element(reader, "gate");
        continue;
      }
      // The number of the gate, counted from 1, so that a set operation keeps its place. It stays
      // 0 for an add, which does not use it.
      int32_t position = 0;
      for (int32_t i = 0; i < gates_.count; ++i)
        if (gates_.data[i] == gate) position = i + 1;
      switch (op) {
        case OP_GATE_ADD:
          gate = new sip_gate_t(this, guid, &log_);
          gates_.append(gate);
          // The same prepare, read, apply sequence as in the full read. The gate is already
          // appended, so gates_.count is its number: after three existing gates it becomes 4.
          gate->ip_config_prepare_read();
          gate->ip_config_read(reader);
          gate->ip_config_apply_read(static_cast<uint16_t>(gates_.count), config_.get());
          gate->start_work();
          gate->write_config_groups(writer, false);
          HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, texts.done, gate->get_name()));
          break;
        case OP_GATE_DEL:
          skip_element(reader, "gate");
          // The flag is true only for a delete. The groups are written while the gate is still
          // working and listed.
          gate->write_config_groups(writer, true);
          gate->stop_work();
          for (int32_t i = 0; i < gates_.count; ++i) {
            if (gates_.data[i] == gate) {
              gates_.remove(i);
              break;
            }
          }
          purged_gates_.append(gate);
          purge_time_ = hal_time_seconds();
          config_->remove(gate->get_group_name().c_str());
          // The gate can still be asked for its name because it was only moved to purged_gates_,
          // and lock_ is still held.
          HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, texts.done, gate->get_name()));
          break;
        case OP_GATE_SET:
          gate->ip_config_set_prepare_read();
          gate->ip_config_set_read(reader);
          gate->ip_config_set_apply_read(static_cast<uint16_t>(position), config_.get());
          gate->write_config_groups(writer, false);
          HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, texts.done, gate->get_name()));
          break;
        case OP_STREAM_ADD:
          gate->ip_config_add_streams(reader, writer);
          HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, texts.done, gate->get_name()));
          break;
        case OP_STREAM_DEL:
          gate->ip_config_delete_streams(reader, writer);
          HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, texts.done));
          break;
        case OP_STREAM_SET:
          gate->ip_config_update_streams(reader, writer);
          HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, texts.done));
          break;
        case OP_NONE:
          break;
      }
    } catch (const Exception& e) {
      log_.log_error(TAG, u"ip-config : update failed with exception: %s", e.text());
      Exception::Notify("sip_server_config", "void sip_server_t::ip_config_update(xml_reader_t&, config_writer_t&)",
                        e);
    }
  }
  writer.end();
  HAL_LOG_IF(HAL_TRACE_GENERAL, log_.log(TAG, u"ip-config : updated"));
}

void sip_server_t::read_registrar_database(xml_reader_t& reader) { GetRegistrar().load_database(reader); }
