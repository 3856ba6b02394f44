// The host's service and trunk bases: deferred calls and events.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm_base_service.h"
#include "comm_base_trunk.h"
#include "hal_async.h"
#include "host_events.h"

namespace {

class probe_service_t : public comm_base_service_t {
 public:
  probe_service_t() : comm_base_service_t(1) {}
  ~probe_service_t() override { g_async_caller.cancel(this); }
  HAL_RESULT initialize_service(const char16_t*, const char16_t*) override { return HAL_OK; }
  HAL_RESULT start_service() override { return HAL_OK; }
  HAL_RESULT stop_service() override { return HAL_OK; }
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override {
    if (code == 7) {
      received_param = param;
      received_data = data;
    }
    comm_base_service_t::async_handle_call(code, param, data);
  }
  uintptr_t received_param = 0;
  void* received_data = nullptr;
};

// A pointer travels whole in the parameter, and the posting's reference is
// given back once the call is handled.
TEST(HostService, DeferredCallCarriesAPointerAndItsReference) {
  probe_service_t service;
  auto object = std::make_unique<int>(42);
  const auto param = reinterpret_cast<uintptr_t>(object.get());
  ASSERT_TRUE(service.async_call(7, param, &service));
  g_async_caller.drain();
  EXPECT_EQ(service.received_param, param);
  EXPECT_EQ(*reinterpret_cast<int*>(service.received_param), 42);
  EXPECT_EQ(service.received_data, &service);
  EXPECT_EQ(service.obj_count(), 1);
  EXPECT_TRUE(service.is_hardware());
}

TEST(HostService, TrunkEventsBecomeLinesAndTrunksAreKnownWhileTheyLive) {
  std::mutex lock;
  std::vector<std::string> lines;
  host_set_event_sink([&](const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(line);
  });
  probe_service_t service;
  const comm_base_trunk_t* gone = nullptr;
  {
    comm_base_trunk_t trunk(&service, 12, 1, u"line 12");
    service.add_trunk(&trunk);
    EXPECT_EQ(service.get_trunk_count(), 1);
    EXPECT_TRUE(comm_base_trunk_t::check_reference(&trunk));
    ASSERT_TRUE(trunk.raise_event_async(103, u"from 101\r\nInjected: x"));
    g_async_caller.drain();
    EXPECT_EQ(trunk.obj_count(), 1);
    trunk.destroy_trunk();
    EXPECT_EQ(service.get_trunk_count(), 0);
    gone = &trunk;
  }
  EXPECT_FALSE(comm_base_trunk_t::check_reference(gone));
  host_set_event_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "trunk-event trunk=12 name=line 12 event=103 text=from 101  Injected: x");
}

TEST(HostService, EventValuesAreOneLineAndBounded) {
  EXPECT_EQ(host_event_value(""), "-");
  EXPECT_EQ(host_event_value("a\rb\nc\x7f"), "a b c ");
  const std::string value = host_event_value(std::string(1000, 'x'));
  EXPECT_EQ(value, std::string(HOST_EVENT_VALUE_MAX, 'x') + "...");
}

}  // namespace
