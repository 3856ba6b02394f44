// The service's lifecycle: interface texts, the port probe, initialise,
// start, stop, destroy and delete, and the one-second tick.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>

#include "gates/sip_gate.h"
#include "hal_net.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "server_fixture.h"

namespace {

// Checks how the interface text is parsed, then takes the service through initialise, start, stop
// and destroy and reads back its state, its log and the calls its gates receive. Starting and
// stopping need an initialised service and return an error otherwise, while destroying one that
// isn't initialised still returns HAL_OK. The tick tests run on a test clock that they move
// themselves, so they can check the exact millisecond or second at which housekeeping happens.
TEST(ServerInterface, InterfaceTexts) {
  struct row_t {
    const char16_t* text;
    const char* address;
    uint16_t port;
  } rows[] = {
      {u"sip:*:5070", "0.0.0.0", 5070},
      {u"sip:10.0.0.5:5080", "10.0.0.5", 5080},
      {u"SIP:10.0.0.5:5080", "10.0.0.5", 5080},
      {u"sip:10.0.0.5", "10.0.0.5", 5060},
      {u"sip:*", "0.0.0.0", 5060},
      {u"", "0.0.0.0", 5060},
      {nullptr, "0.0.0.0", 5060},
      {u"10.0.0.5:5080", "0.0.0.0", 5060},
      {u"tcp:10.0.0.5:5080", "0.0.0.0", 5060},
      // A host that is no address stays so, and fails to bind later.
      {u"sip:pbx.example:5090", "255.255.255.255", 5090},
  };
  for (const row_t& row : rows) {
    // The null row needs a name of its own, as there is no text to convert.
    SCOPED_TRACE(row.text != nullptr ? hal_utf16_to_utf8(row.text) : "(null)");
    in_addr address{};
    // Starts at 0, so the 5060 expected for rows without a usable port must have been written by
    // the parser.
    uint16_t port = 0;
    sip_server_t::parse_interface(row.text, &address, &port);
    EXPECT_EQ(net_t::address_string(address), row.address);
    EXPECT_EQ(port, row.port);
  }
}

// A text of 260 bytes or more counts as empty.
TEST(ServerInterface, OverlongTextCountsAsEmpty) {
  std::u16string text = u"sip:10.0.0.5:5080";
  text += std::u16string(300, u'x');
  in_addr address{};
  uint16_t port = 0;
  sip_server_t::parse_interface(text.c_str(), &address, &port);
  EXPECT_EQ(address.s_addr, 0u);
  EXPECT_EQ(port, 5060);
}

TEST_F(ServerTest, OperationsBeforeInitialise) {
  server_ = std::make_unique<sip_server_t>();
  EXPECT_EQ(server_->start_service(), HAL_ERR_SERVICE_NOT_INITIALIZED);
  EXPECT_EQ(server_->stop_service(), HAL_ERR_SERVICE_NOT_INITIALIZED);
  // Nothing is there to destroy, which counts as success and leaves the state at
  // STATE_NEVER_STARTED.
  EXPECT_EQ(server_->destroy_service(), HAL_OK);
  EXPECT_EQ(server_->get_state(), sip_server_t::STATE_NEVER_STARTED);
  EXPECT_FALSE(server_->is_initialised());
  char16_t title[256] = {};
  EXPECT_EQ(std::u16string(server_->get_service_title(title, 256)), u"Сервер ip-телефонии по протоколу SIP/2.0");
}

TEST_F(ServerTest, ConstructorReadsTheListenerSettings) {
  // The constructor reads these values, so they have to be in the profile before the service is
  // made. Later changes show only in a new service, which is why the test builds a second one.
  host_set_profile_value(u"PC_LISTENER_ADDRESS", u"127.0.0.2");
  host_set_profile_value(u"PC_LISTENER_PORT", u"6170");
  server_ = std::make_unique<sip_server_t>();
  EXPECT_EQ(net_t::address_string(server_->get_listener_address()), "127.0.0.2");
  EXPECT_EQ(server_->get_listener_port(), 6170);
  server_.reset();
  host_set_profile_value(u"PC_LISTENER_ADDRESS", u"not an address");
  // With null as the value, the constructor falls back to DEFAULT_LISTENER_PORT.
  host_set_profile_value(u"PC_LISTENER_PORT", nullptr);
  server_ = std::make_unique<sip_server_t>();
  EXPECT_EQ(server_->get_listener_address().s_addr, 0u);
  EXPECT_EQ(server_->get_listener_port(), sip_server_t::DEFAULT_LISTENER_PORT);
}

// The whole road, twice round start and stop, with every counter back at
// zero once the service is deleted (the fixture checks).
TEST_F(ServerTest, StartStopStartDestroyDelete) {
  // Set before Initialised(), which constructs and initialises the service in one go.
  host_set_profile_value(u"SIP_ENABLE_TCP", u"1");
  host_set_profile_value(u"SIP_UA_NAME", u"Tester/1.0");
  sip_server_t& server = Initialised();
  EXPECT_TRUE(server.is_initialised());
  EXPECT_TRUE(server.is_tcp_enabled());
  EXPECT_STREQ(server.GetUserAgentName(), "Tester/1.0");
  EXPECT_EQ(server.get_sip_port(), port_);
  // Initialising opens the service but doesn't let the stack accept yet; that comes with the
  // start.
  EXPECT_FALSE(server.GetStack().is_accepting());

  EXPECT_EQ(server.start_service(), HAL_OK);
  EXPECT_EQ(server.get_state(), sip_server_t::STATE_STARTED);
  EXPECT_TRUE(server.GetStack().is_accepting());
  EXPECT_TRUE(server.GetRegistrar().is_started());
  EXPECT_TRUE(server.GetRegistrar().records_enabled());

  EXPECT_EQ(server.stop_service(), HAL_OK);
  EXPECT_EQ(server.get_state(), sip_server_t::STATE_STOPPED);
  EXPECT_FALSE(server.GetStack().is_accepting());
  EXPECT_FALSE(server.GetRegistrar().is_started());

  // Changed between stop and start, with the service still initialised: the second start picks it
  // up, so the setting is read at each start.
  host_set_profile_value(u"SIP_ENABLE_REG_DATABASE", u"0");
  EXPECT_EQ(server.start_service(), HAL_OK);
  EXPECT_EQ(server.get_state(), sip_server_t::STATE_STARTED);
  EXPECT_TRUE(server.GetRegistrar().is_started());
  EXPECT_FALSE(server.GetRegistrar().records_enabled());

  // Destroys a service that is still running, without a stop before it. It ends as stopped and no
  // longer initialised, so the next start is refused.
  EXPECT_EQ(server.destroy_service(), HAL_OK);
  EXPECT_FALSE(server.is_initialised());
  EXPECT_EQ(server.get_state(), sip_server_t::STATE_STOPPED);
  EXPECT_EQ(server.start_service(), HAL_ERR_SERVICE_NOT_INITIALIZED);
  EXPECT_EQ(server.destroy_service(), HAL_OK);
  // One line although the service was started twice: it isn't written for each start.
  EXPECT_EQ(service_log_lines("SIP Server successfully started.").size(), 1u);
}

// With the configured port taken on some address, the probe moves on to
// the next one ("5060 taken gives 5061", at a port no one else uses here).
TEST_F(ServerTest, ProbeMovesPastATakenPort) {
  net_socket_t taken;
  uint16_t port = 0;
  // The process id spreads parallel runs over different ports: id 4321 begins at 6000 + 4321 %
  // 3000 = 7321.
  const uint16_t first = static_cast<uint16_t>(6000 + (::getpid() % 3000));
  // Steps by two because each candidate is tried as a pair, the port to take and the one after it.
  for (uint16_t candidate = first; candidate < first + 900 && port == 0; candidate += 2) {
    net_socket_t next;
    // The port after the candidate must be free, or the probe would have to go further than the
    // one step expected below. It is closed again so that the service can bind it.
    if (!next.open(NET_SOCKET_UDP) || !next.bind(in_addr{}, static_cast<uint16_t>(candidate + 1))) continue;
    next.close();
    // taken stays bound until the test ends, which keeps the port occupied while the service
    // probes.
    if (taken.open(NET_SOCKET_UDP) && taken.bind(in_addr{}, candidate)) port = candidate;
  }
  ASSERT_NE(port, 0);
  server_ = std::make_unique<sip_server_t>();
  EXPECT_EQ(server_->initialize_service(u"sip", interface_of("127.0.0.1", port).c_str()), HAL_OK);
  EXPECT_EQ(server_->get_sip_port(), port + 1);
  EXPECT_EQ(service_log_lines("Try to bind adddress 0.0.0.0:" + std::to_string(port)).size(), 1u);
}

// A transport that cannot open fails the initialisation: on an address that
// is not the machine's, and on a taken port at or above the probe limit,
// where the probe does not move on.
TEST_F(ServerTest, TransportThatCannotOpenFailsInitialisation) {
  struct row_t {
    const char* what;
    bool take_port;
    const char* address;
  } rows[] = {
      {"address not the machine's", false, "10.255.255.1"},
      {"taken port above the limit", true, "127.0.0.1"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    // Lives for one row only, so the port it holds is released before the next row.
    net_socket_t taken;
    const uint16_t port = free_port();
    // The second row relies on this: below the limit the probe would move on to another port and
    // the initialisation would succeed.
    ASSERT_GE(port, sip_server_t::PORT_PROBE_LIMIT);
    if (row.take_port) {
      ASSERT_TRUE(taken.open(NET_SOCKET_UDP) && taken.bind(loopback(), port));
    }
    server_ = std::make_unique<sip_server_t>();
    EXPECT_EQ(server_->initialize_service(u"sip", interface_of(row.address, port).c_str()), HAL_ERR_INIT_FAILED);
    EXPECT_FALSE(server_->is_initialised());
    EXPECT_EQ(server_->start_service(), HAL_ERR_SERVICE_NOT_INITIALIZED);
    EXPECT_EQ(server_->GetWorkerCount(), 0) << "the workers are stopped again";
    EXPECT_EQ(service_log_lines("SIP Server successfully started.").size(), 0u);
    EXPECT_EQ(service_log_lines("cannot open the UDP transport").size(), 1u);
    // The service goes first, then its log file. Both rows count lines in the same file, so a log
    // left over from the first row would make the second find two failure lines instead of one.
    server_.reset();
    std::error_code error;
    std::filesystem::remove(folder_ + "/sip/sip.log", error);
  }
}

// Replaces the gate's periodic check, start and stop with counters, so a test sees exactly which
// calls the service makes and how often.
class counting_gate_t : public sip_gate_t {
 public:
  counting_gate_t(uint32_t id, std::atomic<int>* destroyed)
      : sip_gate_t(GUID{id, 0, 0, {}}, u"counting", INNER_POINT, 0), destroyed_(destroyed) {}
  ~counting_gate_t() override {
    // Counts in a variable outside the gate, because the gate's own counters are gone once it is
    // destroyed. Null means that the test doesn't ask.
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  void check_state() override { ++checks; }
  void start_work() override { ++starts; }
  void stop_work() override { ++stops; }

  std::atomic<int> checks{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  std::atomic<int>* destroyed_;
};

// Runs the service on the test clock, so that seconds and minutes pass without waiting.
class ServerTickTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Switched on before a test makes its service, so the service's timer runs on the test clock
    // from the beginning.
    hal::test_clock::enable();
  }
  void TearDown() override {
    // The service and the work it posted are finished off while the test clock still rules; only
    // then is the clock switched back. The base class resets and drains again, by then with no
    // service left.
    server_.reset();
    g_async_caller.drain();
    hal::test_clock::disable();
    ServerTest::TearDown();
  }
  // Moves the clock and lets the posted housekeeping run.
  static void Advance(uint32_t ms) {
    ASSERT_TRUE(hal::test_clock::advance(ms));
    // Runs the posted work before returning, so a test can read the counters directly after
    // Advance.
    g_async_caller.drain();
  }
};

TEST_F(ServerTickTest, TickChecksGatesOnlyWhileInitialised) {
  server_ = std::make_unique<sip_server_t>();
  auto* gate = new counting_gate_t(1, nullptr);
  server_->adopt_gate(gate);
  // Calls the timer handler by hand, as no timer has been started yet. The drain after it gives
  // any posted check the chance to run before the count is compared with 0.
  server_->timer_elapsed_event(nullptr, 0);
  g_async_caller.drain();
  EXPECT_EQ(gate->checks.load(), 0) << "a service never initialised ignores its timer";

  port_ = free_port();
  ASSERT_EQ(server_->initialize_service(u"sip", interface_of("127.0.0.1", port_).c_str()), HAL_OK);
  ASSERT_EQ(server_->start_service(), HAL_OK);
  EXPECT_EQ(gate->starts.load(), 1);
  // 999 ms and then 1 ms more pin the first tick to exactly 1000 ms after the start.
  Advance(999);
  EXPECT_EQ(gate->checks.load(), 0);
  Advance(1);
  EXPECT_EQ(gate->checks.load(), 1);
  // Three more periods make 1 + 3 = 4 checks: a long step delivers each tick in it, not just one.
  Advance(3000);
  EXPECT_EQ(gate->checks.load(), 4);
  ASSERT_EQ(server_->stop_service(), HAL_OK);
  EXPECT_EQ(gate->stops.load(), 1);
  Advance(5000);
  EXPECT_EQ(gate->checks.load(), 4) << "the tick stops with the service";
  ASSERT_EQ(server_->start_service(), HAL_OK);
  EXPECT_EQ(gate->starts.load(), 2);
  // One full second after the restart gives one check, 4 + 1 = 5; the five seconds spent stopped
  // are not made up for.
  Advance(1000);
  EXPECT_EQ(gate->checks.load(), 5);
}

// Purged gates go together, once more than 120 s have passed since a gate
// last entered the purgatory.
TEST_F(ServerTickTest, PurgatoryEmptiesAfterItsTime) {
  std::atomic<int> destroyed{0};
  sip_server_t& server = Initialised();
  ASSERT_EQ(server.start_service(), HAL_OK);
  server.adopt_gate(new counting_gate_t(1, &destroyed));
  server.adopt_gate(new counting_gate_t(2, &destroyed));
  // Gate 1 enters at 0 s and gate 2 at 60 s, so the two have different ages when the time runs
  // out.
  ASSERT_TRUE(server.purge_gate(GUID{1, 0, 0, {}}));
  Advance(60000);
  ASSERT_TRUE(server.purge_gate(GUID{2, 0, 0, {}}));
  // A purged gate leaves the list of gates at once but isn't deleted yet.
  EXPECT_EQ(server.get_gate_count(), 0);
  EXPECT_EQ(server.get_purged_gate_count(), 2);
  // Now at 180 s: gate 1 has waited 180 s and gate 2 exactly 120 s. Both are still there, since
  // the later entry restarted the wait for the two of them.
  Advance(120000);
  EXPECT_EQ(destroyed.load(), 0) << "at exactly 120 s they remain";
  // The tick at 181 s finds 121 s since the last entry, more than 120, and deletes both gates
  // together.
  Advance(1000);
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(server.get_purged_gate_count(), 0);
}

}  // namespace
