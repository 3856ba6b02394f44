// The host's service and trunk bases: deferred calls and events.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm_base_service.h"
#include "comm_base_trunk.h"
#include "hal_async.h"
#include "hal_text.h"
#include "host_events.h"

namespace {

// Exercises deferred calls, the service's list of trunks, the lines an event sink receives and the
// host's answer to an offered call. Work posted with async_call or raise_event_async is held until
// a test drains g_async_caller, so the drain comes before the checks. The probe service keeps what
// its handler was given and then hands the call on to the base. The sink and the incoming-call
// handler are set host-wide and the sinks capture test locals, so the tests set them back to
// nullptr at their end.
class probe_service_t : public comm_base_service_t {
 public:
  probe_service_t() : comm_base_service_t(1) {}
  // Cancelling here, in the derived destructor, comes before the members and the base are torn
  // down.
  ~probe_service_t() override { g_async_caller.cancel(this); }
  HAL_RESULT initialize_service(const char16_t*, const char16_t*) override { return HAL_OK; }
  HAL_RESULT start_service() override { return HAL_OK; }
  HAL_RESULT stop_service() override { return HAL_OK; }
  void async_handle_call(uint16_t code, uintptr_t param, void* data) override {
    if (code == 7) {
      received_param = param;
      received_data = data;
    }
    // Code 7 is recorded but not consumed: it goes on to the base handler like the other codes.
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
  // The parameter is a bare address and owns nothing, so object has to outlive the drain below.
  const auto param = reinterpret_cast<uintptr_t>(object.get());
  ASSERT_TRUE(service.async_call(7, param, &service));
  g_async_caller.drain();
  EXPECT_EQ(service.received_param, param);
  EXPECT_EQ(*reinterpret_cast<int*>(service.received_param), 42);
  EXPECT_EQ(service.received_data, &service);
  // The count is back at the one reference the service was built with; 2 would mean the posting
  // still held it.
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
    // The drain stays inside the trunk's scope because the posted event refers to the trunk.
    g_async_caller.drain();
    EXPECT_EQ(trunk.obj_count(), 1);
    trunk.destroy_trunk();
    EXPECT_EQ(service.get_trunk_count(), 0);
    // Only the address is kept, and it is never followed: check_reference is asked about it once
    // the trunk has ended.
    gone = &trunk;
  }
  EXPECT_FALSE(comm_base_trunk_t::check_reference(gone));
  host_set_event_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // CR and LF each become one space, which is why two spaces stand before "Injected".
  EXPECT_EQ(lines[0], "trunk-event trunk=12 name=line 12 event=103 text=from 101  Injected: x");
}

// The host's answer to an offered call: refused without a rule; with one,
// its result and the trunk it names come back, and one line tells of it.
TEST(HostService, AnOfferedCallIsRefusedUntilTheHostHasARule) {
  std::vector<std::string> lines;
  host_set_event_sink([&](const std::string& line) { lines.push_back(line); });
  const GUID stream{0x1234, 0x5678, 0x9abc, {1, 2, 3, 4, 5, 6, 7, 8}};
  // 99 is a marker that shows the refusal really writes 0 to the out parameter.
  uintptr_t trunk = 99;
  EXPECT_EQ(HAL_RaiseStreamIncomingCall(stream, u"102@lab", u"101@lab", u"", &trunk), 0);
  EXPECT_EQ(trunk, 0u);
  host_set_incoming_call_handler([](const GUID&, const std::u16string& caller, const std::u16string&,
                                    const std::u16string&, uintptr_t* out) -> int32_t {
    *out = 0x1000;
    return caller == u"102@lab" ? 1 : 0;
  });
  EXPECT_EQ(HAL_RaiseStreamIncomingCall(stream, u"102@lab", u"101@lab", u"sip:102@10.0.0.1:5060", &trunk), 1);
  EXPECT_EQ(trunk, 0x1000u);
  host_set_incoming_call_handler(nullptr);
  host_set_event_sink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "incoming-call stream=" + hal_guid_to_utf8(stream) +
                          " caller=102@lab callee=101@lab contact=- result=refused trunk=0");
  // The line says only that a trunk was named, not its value 0x1000; an empty contact, as in the
  // first line, is shown as "-".
  EXPECT_EQ(lines[1], "incoming-call stream=" + hal_guid_to_utf8(stream) +
                          " caller=102@lab callee=101@lab contact=sip:102@10.0.0.1:5060 result=taken trunk=set");
}

// The last reference deletes a trunk, also when a deferred call holds it
// after its owner let go.
TEST(HostService, TheLastReferenceDeletesATrunk) {
  auto* trunk = new comm_base_trunk_t(nullptr, 5, 1, u"line 5");
  // Taken as a number while the trunk lives, so the last check needs no pointer to a deleted
  // object.
  const uintptr_t handle = reinterpret_cast<uintptr_t>(trunk);
  ASSERT_TRUE(trunk->raise_event_async(103, nullptr));
  // The trunk starts with one reference and the posting adds a second, so this release returns 1
  // and the drain gives up the last.
  EXPECT_EQ(trunk->release_reference(), 1) << "the deferred call still holds it";
  g_async_caller.drain();
  EXPECT_EQ(comm_base_trunk_t::check_reference(handle), nullptr);
}

TEST(HostService, EventValuesAreOneLineAndBounded) {
  EXPECT_EQ(host_event_value(""), "-");
  // Control characters are replaced one for one, not dropped: six characters go in and six come
  // out.
  EXPECT_EQ(host_event_value("a\rb\nc\x7f"), "a b c ");
  const std::string value = host_event_value(std::string(1000, 'x'));
  // The dots come on top of the bound, so a cut value is HOST_EVENT_VALUE_MAX + 3 characters long.
  EXPECT_EQ(value, std::string(HOST_EVENT_VALUE_MAX, 'x') + "...");
}

}  // namespace
