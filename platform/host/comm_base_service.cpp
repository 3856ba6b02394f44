/*
 * Supplies the behaviour a service has until a derived class overrides it: stream operations
 * answer that there is no stream, and configuration events are ignored. What it does itself is
 * keep the list of published trunks, guarded by the service lock, and post deferred calls that
 * each carry a reference until the handler gives it back.
 */
#include "comm_base_service.h"

comm_base_service_t::comm_base_service_t(int hardware)
    : config_(std::make_shared<config_group_t>(u"service", u"")), hardware_(hardware != 0 ? 1 : 0) {}

comm_base_service_t::~comm_base_service_t() {
  // A derived service cancels first; this only catches what the base posted.
  g_async_caller.cancel(this);
}

void comm_base_service_t::set_name(const char16_t* name) { name_ = name != nullptr ? name : u""; }

void comm_base_service_t::set_protocol(const char16_t* protocol) {
  protocol_ = protocol != nullptr ? protocol : u"";
}

// The reference is taken before posting because the handler may run, and release it, before call
// returns. When posting fails no handler will run, so it is given back here.
bool comm_base_service_t::async_call(uint16_t code, uintptr_t param, void* data) {
  if (!obj_addref()) return false;
  if (g_async_caller.call(this, code, param, data)) return true;
  obj_release();
  return false;
}

// The pointer reaches into name_, so it holds only until the next set_name.
const char16_t* comm_base_service_t::async_get_name() { return name_.c_str(); }

// A derived handler that passes a code on to here must not release the reference itself as well.
void comm_base_service_t::async_handle_call(uint16_t, uintptr_t, void*) { obj_release(); }

HAL_RESULT comm_base_service_t::destroy_service() {
  critical_guard_t hold(lock_, "comm_base_service_t::destroy_service");
  // A trunk that withdraws after this finds no entry in remove_trunk, which then does nothing.
  trunks_.set_size(0);
  return HAL_OK;
}

const char16_t* comm_base_service_t::get_service_title(char16_t* buffer, size_t size) {
  // Goes through the virtual get_service_name, so overriding the name changes the title too.
  return get_service_name(buffer, size);
}

const char16_t* comm_base_service_t::get_service_name(char16_t* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return buffer;
  // Leaves room for the terminator: with size 8, a name of 10 characters is cut to 7 and the zero
  // goes to buffer[7].
  const size_t length = name_.size() < size - 1 ? name_.size() : size - 1;
  name_.copy(buffer, length);
  buffer[length] = 0;
  return buffer;
}

void comm_base_service_t::hw_config_property_changed_event(config_parameter_t*) {}

bool comm_base_service_t::stream_is_valid(const GUID&) { return false; }
bool comm_base_service_t::reregister_stream(const GUID&) { return false; }
bool comm_base_service_t::dynamic_stream_is_valid(const GUID&) { return false; }

HAL_RESULT comm_base_service_t::dynamic_stream_register(const GUID&, const char16_t*, const char16_t*, bool) {
  return HAL_ERR_NO_STREAM;
}

HAL_RESULT comm_base_service_t::dynamic_stream_unregister(const GUID&) { return HAL_ERR_NO_STREAM; }
uintptr_t comm_base_service_t::stream_add_trunk(const GUID&) { return 0; }
HAL_RESULT comm_base_service_t::stream_subscribe(const GUID&, HAL_SIPEVENTS_INFO*) { return HAL_ERR_NO_STREAM; }
HAL_RESULT comm_base_service_t::stream_send_notify(const GUID&, HAL_SIPEVENTS_INFO*) { return HAL_ERR_NO_STREAM; }
HAL_RESULT comm_base_service_t::stream_unsubscribe(const GUID&, const char16_t*) { return HAL_ERR_NO_STREAM; }
HAL_RESULT comm_base_service_t::stream_get_remote_address(const GUID&, uint32_t*) { return HAL_ERR_NO_STREAM; }
void comm_base_service_t::set_banned(const char16_t*, bool) {}

void comm_base_service_t::add_trunk(comm_base_trunk_t* trunk) {
  if (trunk == nullptr) return;
  critical_guard_t hold(lock_, "comm_base_service_t::add_trunk");
  // A trunk is listed once however often it is added, so a single remove_trunk withdraws it.
  for (int32_t i = 0; i < trunks_.count; ++i)
    if (trunks_.data[i] == trunk) return;
  trunks_.append(trunk);
}

void comm_base_service_t::remove_trunk(comm_base_trunk_t* trunk) {
  critical_guard_t hold(lock_, "comm_base_service_t::remove_trunk");
  for (int32_t i = 0; i < trunks_.count; ++i) {
    if (trunks_.data[i] == trunk) {
      trunks_.remove(i);
      return;
    }
  }
}

int32_t comm_base_service_t::get_trunk_count() {
  critical_guard_t hold(lock_, "comm_base_service_t::get_trunk_count");
  return trunks_.count;
}
