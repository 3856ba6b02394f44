// Public channels under several threads: clients that keep sending while the
// listener restarts and the service goes, and a stop that meets the accept
// thread and a channel thread both waiting for "pc-server".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "channel_fixture.h"

namespace {

// A stop that hung would hang the whole program: end it with a failure.
void expect_done(std::future<void>& done, const char* what) {
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not return";
  std::_Exit(1);
}

TEST_F(ChannelTest, StopWithChannelsOpen) {
  sip_server_t& server = Listening();
  trunk_double_t trunk;
  constexpr int CLIENTS = 6;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  // Clients call into the service only while it lives.
  std::mutex alive_lock;
  bool alive = true;
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      while (!done.load()) {
        public_channel_client_t client;
        bool result = false;
        GUID guid{};
        if (!client.connect(loopback(), pc_port_, 1000) || !client.open_channel("<c/>", &result, &guid, 1000))
          continue;
        if (c % 2 == 0) {
          std::lock_guard<std::mutex> guard(alive_lock);
          if (alive) server.pc_set_comm_channel(guid, &trunk);
        }
        for (int i = 0; i < 50 && !done.load(); ++i) {
          if (!client.request(c % 3 == 0 ? "stream" : "message", i, 0, "t", "data", &result, 1000)) break;
          ++answered;
        }
      }
    });
  }
  std::atomic<bool> ticking{true};
  std::thread ticks([&] {
    while (ticking.load()) {
      g_async_caller.drain();
      server.async_call_check_times();
      hal_sleep(1);
    }
  });
  for (int round = 0; round < 5; ++round) {
    const int before = answered.load();
    ASSERT_TRUE(eventually([&] { return answered.load() > before + 20; }));
    EXPECT_TRUE(server.pc_start_listener(loopback(), pc_port_));
  }
  ticking = false;
  ticks.join();
  {
    std::lock_guard<std::mutex> guard(alive_lock);
    alive = false;
  }
  // The delete stops the listener with channels open and clients sending.
  std::future<void> deleted = std::async(std::launch::async, [&] { server_.reset(); });
  expect_done(deleted, "the delete");
  done = true;
  for (std::thread& client : clients) client.join();
  std::printf("requests answered: %d\n", answered.load());
  EXPECT_EQ(trunk.obj_count(), 1);
}

// A channel thread holds "pc-server" inside the trunk while the accept
// thread has a new connection and waits for the lock; a stop asked for then
// must not hold the lock while it waits for either of them.
TEST_F(ChannelTest, StopWhileChannelAndAcceptThreadsWait) {
  sip_server_t& server = Listening();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    trunk_double_t trunk;
    public_channel_client_t holder;
    const GUID guid = Open(holder);
    server.pc_set_comm_channel(guid, &trunk);
    trunk.hold(true);
    pc_frame_t frame;
    frame.kind = pc_frame_t::REQUEST;
    frame.name = "stream";
    ASSERT_TRUE(holder.send_frame(frame));
    ASSERT_TRUE(trunk.wait_inside());

    // The stop waits for the lock first, then the accept thread with a
    // connection the system took at once.
    std::future<void> stopped = std::async(std::launch::async, [&] { server.pc_stop_listener(); });
    hal_sleep(20);
    public_channel_client_t late;
    ASSERT_TRUE(late.connect(loopback(), pc_port_));
    hal_sleep(20);
    trunk.hold(false);
    expect_done(stopped, "the stop");
    EXPECT_EQ(server.get_public_channels().get_record_count(), 0);
    EXPECT_EQ(trunk.obj_count(), 1);
    EXPECT_TRUE(late.wait_closed());
    ASSERT_TRUE(server.pc_start_listener(loopback(), pc_port_));
  }
}

}  // namespace
