// The plug-in's whole outside surface: five exported functions. Everything
// else of the library stays hidden (see Server/CMakeLists.txt).
#include <strings.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "hal_exception.h"
#include "hal_result.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "host_profile.h"
#include "ptlib.h"
#include "service/sip_server.h"

#define SIP_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The module's process object: the portable library wants one per module.
class DummyPProcess : public PProcess {
  PCLASSINFO(DummyPProcess, PProcess);

 public:
  DummyPProcess() : PProcess("ZODEdarov", "ZODEdarov", 2, 16, ReleaseCode, 181) {}
  void Main() override {}
};

DummyPProcess g_process;
std::atomic<bool> g_initialised{false};

bool is_service_name(const char16_t* name) {
  const std::string text = hal_utf16_to_utf8(name);
  return ::strcasecmp(text.c_str(), "SIP Server") == 0;
}

}  // namespace

SIP_PLUGIN_EXPORT HAL_RESULT HAL_Initialize(uint32_t* version) {
  if (version == nullptr) return HAL_ERR_MISSING_ARGUMENT;
  *version = HAL_INTERFACE_VERSION;
  if (!g_initialised.load(std::memory_order_acquire)) {
    PureCallException::StartHandling();
    hal_set_trace_flags(HAL_GetTraceFlags());
    g_initialised.store(true, std::memory_order_release);
  }
  return HAL_OK;
}

SIP_PLUGIN_EXPORT HAL_RESULT HAL_LoadServer(const char16_t* name, void** service) {
  if (!g_initialised.load(std::memory_order_acquire)) return HAL_ERR_NOT_INITIALIZED;
  if (service == nullptr || name == nullptr || *name == 0) return HAL_ERR_MISSING_ARGUMENT;
  *service = nullptr;
  if (!is_service_name(name)) return HAL_ERR_UNKNOWN_SERVICE;
  // A failed allocation leaves the service null with result 0: the host
  // tells it from a service by the pointer.
  sip_server_t* server = new sip_server_t();
  *service = static_cast<comm_base_service_t*>(server);
  return HAL_OK;
}

SIP_PLUGIN_EXPORT uint32_t HAL_Trace() {
  const uint32_t flags = HAL_GetTraceFlags();
  hal_set_trace_flags(flags);
  return flags;
}

SIP_PLUGIN_EXPORT HAL_RESULT HAL_Free(uint32_t) { return HAL_OK; }

SIP_PLUGIN_EXPORT HAL_RESULT HAL_FreeAll() { return HAL_OK; }
