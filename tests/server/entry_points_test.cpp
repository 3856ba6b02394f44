// The plug-in's entry points, through dlopen of the built library as the
// host program loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "comm_base_service.h"
#include "hal_async.h"
#include "hal_result.h"
#include "hal_trace.h"
#include "host_profile.h"
#include "live_counters.h"

namespace {

using initialize_fn = HAL_RESULT (*)(uint32_t*);
using load_server_fn = HAL_RESULT (*)(const char16_t*, void**);
using trace_fn = uint32_t (*)();
using free_fn = HAL_RESULT (*)(uint32_t);
using free_all_fn = HAL_RESULT (*)();

void* const UNTOUCHED = reinterpret_cast<void*>(0x5a5a5a5a);

class EntryPointsTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    saved_trace_ = hal_get_trace_flags();
    // Kept mapped after dlclose, so that what the module's statics still
    // point to stays reachable for the leak check at exit.
    library_ = ::dlopen(SIP_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    initialize_ = reinterpret_cast<initialize_fn>(::dlsym(library_, "HAL_Initialize"));
    load_ = reinterpret_cast<load_server_fn>(::dlsym(library_, "HAL_LoadServer"));
    trace_ = reinterpret_cast<trace_fn>(::dlsym(library_, "HAL_Trace"));
    free_ = reinterpret_cast<free_fn>(::dlsym(library_, "HAL_Free"));
    free_all_ = reinterpret_cast<free_all_fn>(::dlsym(library_, "HAL_FreeAll"));
    ASSERT_TRUE(initialize_ && load_ && trace_ && free_ && free_all_);
  }
  void TearDown() override {
    g_async_caller.drain();
    if (library_ != nullptr) ::dlclose(library_);
    hal_set_trace_flags(saved_trace_);
    host_set_trace_flags(0);
    LiveCountersTest::TearDown();
  }

  void* library_ = nullptr;
  initialize_fn initialize_ = nullptr;
  load_server_fn load_ = nullptr;
  trace_fn trace_ = nullptr;
  free_fn free_ = nullptr;
  free_all_fn free_all_ = nullptr;
  uint32_t saved_trace_ = 0;
};

// The library keeps its initialised flag for as long as it is loaded, so
// the steps run in this order in one process.
TEST_F(EntryPointsTest, CallsInOrderFromLoad) {
  enum call_t { LOAD, INITIALIZE, INITIALIZE_NULL, TRACE };
  struct step_t {
    const char* what;
    call_t call;
    const char16_t* name;   // LOAD: the service name (null: none)
    bool null_out;          // LOAD: no place for the service
    uint32_t host_trace;    // the host's trace word before the call
    HAL_RESULT result;      // INITIALIZE, LOAD; TRACE: the word returned
    bool service_made;      // LOAD: a service came back
    void* out_after;        // LOAD without a service: what the word holds after
    uint32_t module_trace;  // the module's trace word after the call
  };
  const step_t steps[] = {
      {"load before initialise", LOAD, u"SIP Server", false, 0x11, HAL_ERR_NOT_INITIALIZED, false, UNTOUCHED, 0},
      {"initialise without a word", INITIALIZE_NULL, nullptr, false, 0x11, HAL_ERR_MISSING_ARGUMENT, false, nullptr,
       0},
      {"load still refused", LOAD, u"SIP Server", false, 0x11, HAL_ERR_NOT_INITIALIZED, false, UNTOUCHED, 0},
      {"first initialise reads the trace word", INITIALIZE, nullptr, false, 0x11, HAL_OK, false, nullptr, 0x11},
      {"second initialise does not", INITIALIZE, nullptr, false, 0x22, HAL_OK, false, nullptr, 0x11},
      {"trace reads it again", TRACE, nullptr, false, 0x22, 0x22, false, nullptr, 0x22},
      {"empty name", LOAD, u"", false, 0x22, HAL_ERR_MISSING_ARGUMENT, false, UNTOUCHED, 0x22},
      {"no name", LOAD, nullptr, false, 0x22, HAL_ERR_MISSING_ARGUMENT, false, UNTOUCHED, 0x22},
      {"no place for the service", LOAD, u"SIP Server", true, 0x22, HAL_ERR_MISSING_ARGUMENT, false, nullptr, 0x22},
      {"other name", LOAD, u"H323 Server", false, 0x22, HAL_ERR_UNKNOWN_SERVICE, false, nullptr, 0x22},
      {"name that begins with the service's", LOAD, u"SIP Server 2", false, 0x22, HAL_ERR_UNKNOWN_SERVICE, false,
       nullptr, 0x22},
      {"name cut short", LOAD, u"SIP", false, 0x22, HAL_ERR_UNKNOWN_SERVICE, false, nullptr, 0x22},
      {"the service", LOAD, u"SIP Server", false, 0x22, HAL_OK, true, nullptr, 0x22},
      {"the service in other letter case", LOAD, u"sip sERVER", false, 0x22, HAL_OK, true, nullptr, 0x22},
  };
  for (const step_t& step : steps) {
    SCOPED_TRACE(step.what);
    host_set_trace_flags(step.host_trace);
    switch (step.call) {
      case INITIALIZE_NULL:
        EXPECT_EQ(initialize_(nullptr), step.result);
        break;
      case INITIALIZE: {
        uint32_t version = 0;
        EXPECT_EQ(initialize_(&version), step.result);
        EXPECT_EQ(version, HAL_INTERFACE_VERSION);
        break;
      }
      case TRACE:
        EXPECT_EQ(trace_(), step.result);
        break;
      case LOAD: {
        void* out = UNTOUCHED;
        EXPECT_EQ(load_(step.name, step.null_out ? nullptr : &out), step.result);
        if (step.service_made) {
          ASSERT_NE(out, nullptr);
          ASSERT_NE(out, UNTOUCHED);
          auto* service = static_cast<comm_base_service_t*>(out);
          char16_t name[64] = {};
          EXPECT_EQ(std::u16string(service->get_service_name(name, 64)), u"SIP Server");
          EXPECT_EQ(std::u16string(service->get_protocol()), u"sip");
          // Neither frees anything, the service least of all.
          EXPECT_EQ(free_(0), HAL_OK);
          EXPECT_EQ(free_(1), HAL_OK);
          EXPECT_EQ(free_all_(), HAL_OK);
          EXPECT_EQ(std::u16string(service->get_service_name(name, 64)), u"SIP Server");
          delete service;
        } else if (!step.null_out) {
          EXPECT_EQ(out, step.out_after);
        }
        break;
      }
    }
    EXPECT_EQ(hal_get_trace_flags(), step.module_trace);
  }
}

// Exactly the five entry points leave the library.
TEST_F(EntryPointsTest, ExportsOnlyTheEntryPoints) {
  const std::string command = std::string("nm -D --defined-only ") + SIP_PLUGIN_PATH;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (std::fgets(line, sizeof(line), pipe.get()) != nullptr) {
    char address[64], type[8], name[900];
    if (std::sscanf(line, "%63s %7s %899s", address, type, name) != 3) continue;
    // Text and data symbols; the loader's own markers are weak or absolute.
    if (std::string("TDBRG").find(type[0]) == std::string::npos) continue;
    exported.insert(name);
  }
  const std::set<std::string> expected = {"HAL_Free", "HAL_FreeAll", "HAL_Initialize", "HAL_LoadServer",
                                          "HAL_Trace"};
  EXPECT_EQ(exported, expected);
}

}  // namespace
