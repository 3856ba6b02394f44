// An outer account asked again and again for a new registration by host
// threads while its registrar answers every REGISTER at once and the clock
// ends the sessions it let go of: the live session must survive the older
// ones' ends, and the stop un-registers it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "accounts/sip_account.h"
#include "core/transport_fixture.h"
#include "ipconfig_fixture.h"
#include "sip_packet.h"
#include "trunks/sip_trunk.h"

namespace {

constexpr const char* GATE = "33333333-4444-4555-8666-777777777777";
constexpr const char* STREAM = "d0000000-0000-4000-8000-000000000001";
constexpr int REREGISTERS = 40;

std::string header(const std::string& message, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = message.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

class AccountRegisterConcurrencyTest : public IpConfigTest {};

TEST_F(AccountRegisterConcurrencyTest, LiveSessionSurvivesReregistrationsAndIsUnregisteredAtTheStop) {
  transport_test::peer_t registrar(NET_SOCKET_UDP);
  sip_server_t& server = Initialised();
  ASSERT_EQ(server.start_service(), HAL_OK);
  FullRead(server, std::string("<ipconfig><gate type=\"sip\" guid=\"") + GATE + "\">"
                   "<property key=\"name\" value=\"provider\"/><property key=\"regtype\" value=\"2\"/>"
                   "<property key=\"address\" value=\"voip.example\"/>"
                   "<property key=\"sipproxyaddress\" value=\"127.0.0.1:" + std::to_string(registrar.port) + "\"/>"
                   "<property key=\"expire\" value=\"300\"/>"
                   "<stream type=\"sip\" guid=\"" + STREAM + "\" trunks=\"1\">"
                   "<property key=\"name\" value=\"line\"/><property key=\"username\" value=\"4951234\"/>"
                   "</stream></gate></ipconfig>");
  sip_account_t* account = server.find_gate(guid_of(GATE))->get_account(guid_of(STREAM), nullptr);
  ASSERT_NE(account, nullptr);

  // The registrar answers every REGISTER; it keeps the un-REGISTERs.
  std::atomic<bool> done{false};
  std::mutex lock;
  std::vector<std::string> unregisters;
  std::set<std::string> call_ids;
  std::thread answering([&] {
    while (!done.load()) {
      const std::string got = registrar.receive(20);
      if (got.rfind("REGISTER ", 0) != 0) continue;
      {
        std::lock_guard<std::mutex> hold(lock);
        call_ids.insert(header(got, "Call-ID"));
        if (header(got, "Expires") == "0") unregisters.push_back(header(got, "Call-ID"));
      }
      sip_packet_t packet(true);
      if (!packet.parse_datagram_copy(got.data(), static_cast<int>(got.size()))) continue;
      SIPMessage response;
      if (!SIPMessage(packet).CreateResponse(response, 200)) continue;
      response.SetToTag("registrar-tag");
      response.SetExpires(Expires(300));
      registrar.send_to(static_cast<const char*>(response.AsString()), port_);
    }
  });
  // The first registration, then host threads ask for new ones while the
  // clock runs out the sessions let go of.
  Advance(1000);
  for (int i = 0; i < 300 && !account->is_registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(account->is_registered());
  std::thread host([&] {
    for (int i = 0; i < REREGISTERS; ++i) {
      server.reregister_stream(guid_of(STREAM));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread clock([&] {
    for (int i = 0; i < REREGISTERS; ++i) {
      hal::test_clock::advance(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  host.join();
  clock.join();
  g_async_caller.drain();
  // Quiet: the last answer has come and the sessions let go of have ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 12; ++i) Advance(1000);
  for (int i = 0; i < 300 && !account->is_registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string live = account->get_register_call_id();
  EXPECT_FALSE(live.empty()) << "the live session is held after the older ones ended";

  ASSERT_EQ(server.stop_service(), HAL_OK);
  g_async_caller.drain();
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (!unregisters.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done = true;
  answering.join();
  std::lock_guard<std::mutex> hold(lock);
  std::printf("sessions %zu, un-REGISTERs %zu\n", call_ids.size(), unregisters.size());
  ASSERT_EQ(unregisters.size(), 1u);
  EXPECT_EQ(unregisters[0], live);
}

// A peer's stream lost while another thread holds one of its trunks: the
// loss (raised under "endpoint" by its callers) never waits for the trunk,
// whose own disconnect takes "endpoint"; the trunks are told once it is
// free.
TEST_F(AccountRegisterConcurrencyTest, ALossNeverWaitsForABusyTrunk) {
  sip_server_t& server = Initialised();
  ASSERT_EQ(server.start_service(), HAL_OK);
  FullRead(server, three_gates());
  sip_account_t* pbx = server.find_gate(guid_of(DIRECT_GUID))->get_account(guid_of(DIRECT_STREAM), nullptr);
  ASSERT_NE(pbx, nullptr);
  g_async_caller.drain();
  ASSERT_TRUE(pbx->is_registered());
  sip_trunk_t* trunk = pbx->hold_trunk_at(0);
  ASSERT_NE(trunk, nullptr);
  ASSERT_TRUE(trunk->has_synchro());

  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread busy([&] {
    trunk->get_lock().wait("ALossNeverWaitsForABusyTrunk");
    holding = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    trunk->get_lock().signal();
  });
  while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto lost = std::async(std::launch::async, [&] { pbx->sync_lost(503, u"Service Unavailable", nullptr, 0, 0); });
  const bool returned = lost.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  release = true;
  busy.join();
  lost.wait();
  EXPECT_TRUE(returned) << "the loss waited for the trunk's lock";
  EXPECT_FALSE(pbx->is_registered());
  g_async_caller.drain();
  EXPECT_FALSE(trunk->has_synchro()) << "the trunk was told once free";
  trunk->release_reference();
}

}  // namespace
