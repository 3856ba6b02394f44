// Services made in a test: a fresh log folder named to the host, an empty
// profile, and a check that everything a service allocated is freed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "hal_async.h"
#include "hal_text.h"
#include "hal_trace.h"
#include "host_events.h"
#include "host_profile.h"
#include "live_counters.h"
#include "core/loopback.h"
#include "service/sip_server.h"
#include "stack_logs.h"

class ServerTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sip-server-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    host_clear_profile();
    // The service's ordinary lines, which some tests read back.
    saved_trace_ = hal_get_trace_flags();
    hal_set_trace_flags(HAL_TRACE_GENERAL);
    host_set_log_path(hal_utf8_to_utf16(folder_).c_str());
    host_set_event_sink([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(events_lock_);
      events_.push_back(line);
    });
  }

  void TearDown() override {
    server_.reset();
    g_async_caller.drain();
    host_set_event_sink(nullptr);
    host_clear_profile();
    sip_core_log().close();
    sip_packet_log().close();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
    hal_set_trace_flags(saved_trace_);
    LiveCountersTest::TearDown();
  }

  static std::u16string interface_of(const char* address, uint16_t port) {
    return hal_utf8_to_utf16(std::string("sip:") + address + ":" + std::to_string(port));
  }

  // A service initialised on loopback at a free port.
  sip_server_t& Initialised() {
    server_ = std::make_unique<sip_server_t>();
    port_ = free_port();
    EXPECT_EQ(server_->initialize_service(u"sip", interface_of("127.0.0.1", port_).c_str()), HAL_OK);
    return *server_;
  }

  // Lines of the service log that hold the text.
  std::vector<std::string> service_log_lines(const std::string& text) const {
    std::ifstream in(folder_ + "/sip/sip.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> guard(events_lock_);
    return events_;
  }

  std::string folder_;
  std::unique_ptr<sip_server_t> server_;
  uint16_t port_ = 0;
  uint32_t saved_trace_ = 0;
  std::mutex events_lock_;
  std::vector<std::string> events_;
};
