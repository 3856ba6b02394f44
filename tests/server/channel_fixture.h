// A service listening for public channels on loopback, a trunk double that
// records what a bound channel hands it, and waits on the channel threads
// (real sockets: their outcomes arrive on threads of their own).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "comm_base_trunk.h"
#include "public_channel.h"
#include "server_fixture.h"

class trunk_double_t : public comm_base_trunk_t {
 public:
  struct data_t {
    std::string text;
    uint32_t number;
    bool flag;
    std::string data;
  };

  trunk_double_t() : comm_base_trunk_t(nullptr, 7, 0, u"pc-trunk") {}

  void raise_event(HAL_EVENT event, const char16_t* text) override {
    std::lock_guard<std::mutex> guard(lock_);
    events_.emplace_back(event, text != nullptr ? text : u"");
  }

  bool process_data_rx(const char* text, uint32_t number, bool flag, const uint8_t* data, int32_t length) override {
    std::unique_lock<std::mutex> guard(lock_);
    received_.push_back({text != nullptr ? text : "", number, flag,
                         data != nullptr ? std::string(reinterpret_cast<const char*>(data), length) : std::string()});
    ++inside_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return !hold_; });
    --inside_;
    return answer_;
  }

  void set_answer(bool answer) {
    std::lock_guard<std::mutex> guard(lock_);
    answer_ = answer;
  }
  // While held, process_data_rx waits (inside "pc-server").
  void hold(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = on;
    changed_.notify_all();
  }
  bool wait_inside(int timeout_ms = 5000) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return inside_ > 0; });
  }
  std::vector<std::pair<HAL_EVENT, std::u16string>> events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  std::vector<data_t> received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<HAL_EVENT, std::u16string>> events_;
  std::vector<data_t> received_;
  bool answer_ = true;
  bool hold_ = false;
  int inside_ = 0;
};

class ChannelTest : public ServerTest {
 protected:
  // A service initialised and listening for channels on loopback; extra
  // profile values (the channel bounds) are set before it is made.
  sip_server_t& Listening(std::vector<std::pair<std::u16string, std::u16string>> profile = {}) {
    pc_port_ = free_port();
    host_set_profile_value(u"PC_LISTENER_ADDRESS", u"127.0.0.1");
    host_set_profile_value(u"PC_LISTENER_PORT", hal_utf8_to_utf16(std::to_string(pc_port_)).c_str());
    for (const auto& [key, value] : profile) host_set_profile_value(key.c_str(), value.c_str());
    sip_server_t& server = Initialised();
    server.pc_start();
    EXPECT_TRUE(server.get_public_channels().is_listening());
    return server;
  }

  // A client with its channel open; the GUID the service gave it.
  GUID Open(public_channel_client_t& client, const std::string& information = "<info/>") {
    GUID guid{};
    bool result = false;
    EXPECT_TRUE(client.connect(loopback(), pc_port_));
    EXPECT_TRUE(client.open_channel(information, &result, &guid));
    return guid;
  }

  static bool eventually(const std::function<bool()>& condition, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      hal_sleep(2);
    }
    return true;
  }

  uint32_t state_of(const GUID& guid) {
    uint32_t state = 99;
    if (!server_->get_public_channels().get_record_state(guid, &state)) return 99;
    return state;
  }

  // Until the channel's record is marked disconnected (its deferred call run).
  bool disconnected(const GUID& guid) {
    return eventually([&] {
      g_async_caller.drain();
      return state_of(guid) == pc_record_t::STATE_DISCONNECTED;
    });
  }

  uint16_t pc_port_ = 0;
};
