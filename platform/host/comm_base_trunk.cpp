#include "comm_base_trunk.h"

#include <mutex>
#include <unordered_set>

#include "comm_base_service.h"
#include "hal_text.h"
#include "host_events.h"

namespace {

struct live_trunks_t {
  std::mutex lock;
  std::unordered_set<const comm_base_trunk_t*> trunks;
};

live_trunks_t& live_trunks() {
  static live_trunks_t* instance = new live_trunks_t;
  return *instance;
}

}  // namespace

comm_base_trunk_t::comm_base_trunk_t(comm_base_service_t* service, uint32_t trunk_id, HAL_TYPE type,
                                     const char16_t* name)
    : service_(service), trunk_id_(trunk_id), type_(type), name_(name != nullptr ? name : u"") {
  std::lock_guard<std::mutex> guard(live_trunks().lock);
  live_trunks().trunks.insert(this);
}

comm_base_trunk_t::~comm_base_trunk_t() {
  {
    std::lock_guard<std::mutex> guard(live_trunks().lock);
    live_trunks().trunks.erase(this);
  }
  g_async_caller.cancel(this);
}

void comm_base_trunk_t::raise_event(HAL_EVENT event, const char16_t* text) {
  host_emit_event_line("trunk-event trunk=" + std::to_string(trunk_id_) + " name=" +
                       host_event_value(hal_utf16_to_utf8(name_)) + " event=" + std::to_string(event) +
                       " text=" + host_event_value(text != nullptr ? hal_utf16_to_utf8(text) : std::string()));
}

bool comm_base_trunk_t::raise_event_async(HAL_EVENT event, const char16_t* text) {
  char16_t* copy = hal_wcsdup(text != nullptr ? text : u"");
  if (copy == nullptr) return false;
  if (async_call(ASYNC_RAISE_EVENT, static_cast<uintptr_t>(static_cast<uint32_t>(event)), copy)) return true;
  hal_free_text(copy);
  return false;
}

bool comm_base_trunk_t::async_call(uint16_t code, uintptr_t param, void* data) {
  if (!obj_addref()) return false;
  if (g_async_caller.call(this, code, param, data)) return true;
  obj_release();
  return false;
}

void comm_base_trunk_t::async_handle_call(uint16_t code, uintptr_t param, void* data) {
  if (code == ASYNC_RAISE_EVENT) {
    raise_event(static_cast<HAL_EVENT>(static_cast<uint32_t>(param)), static_cast<const char16_t*>(data));
    hal_free_text(data);
  }
  obj_release();
}

bool comm_base_trunk_t::process_data_rx(const char*, uint32_t, bool, const uint8_t*, int32_t) { return false; }

HAL_RESULT comm_base_trunk_t::start_trunk() { return HAL_OK; }
HAL_RESULT comm_base_trunk_t::stop_trunk() { return HAL_OK; }

HAL_RESULT comm_base_trunk_t::destroy_trunk() {
  if (service_ != nullptr) service_->remove_trunk(this);
  return HAL_OK;
}

bool comm_base_trunk_t::check_reference(const comm_base_trunk_t* trunk) {
  std::lock_guard<std::mutex> guard(live_trunks().lock);
  return live_trunks().trunks.count(trunk) != 0;
}
