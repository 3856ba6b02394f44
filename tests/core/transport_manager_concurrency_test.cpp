/*
 * Runs a real transport manager over loopback sockets and checks its bindings, readers, transports
 * and deferred calls, including while it is stopped or destroyed. Time for the upkeep timer comes
 * from a test clock, so a test advances it and then drains the deferred-call queue before it looks
 * at the result. Reports reach a recording handler on the deferred-call thread, and tests read
 * them under its mutex or through an atomic counter. Socket and reader threads still run in real
 * time, so effects that depend on them are polled. Live object counts and a trial bind of the port
 * show whether anything was left behind.
 */
#include "sip_transport_manager.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hal_async.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "sip_binding.h"
#include "sip_listener.h"
#include "sip_message.h"
#include "sip_reader.h"
#include "sip_transport.h"
#include "loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// inet_addr gives network byte order, ready for in_addr. Text it cannot parse becomes INADDR_NONE
// without any error, so pass literal dotted addresses.
in_addr address_of(const char* text) {
  in_addr a;
  a.s_addr = inet_addr(text);
  return a;
}

// Zero is INADDR_ANY, which open_binding takes as a binding on all interfaces.
in_addr any_address() {
  in_addr a;
  a.s_addr = 0;
  return a;
}

// Measures real time, so it works while the test clock stands still. The predicate may do work of
// its own, such as draining the queue, and is run again on each round.
template <typename Predicate>
bool eventually(Predicate predicate, int timeout_ms = 5000) {
  auto start = Clock::now();
  // The condition is tested before the time, so one that is already true needs no sleep and one
  // that turns true during the last sleep still counts.
  while (!predicate()) {
    if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() > timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// True when address:port can be bound for UDP now, i.e. no listener holds it.
bool udp_port_free(const char* address, uint16_t port) {
  // Both steps must succeed: a failed open gives false just as a taken port does.
  net_socket_t probe;
  return probe.open(NET_SOCKET_UDP) && probe.bind(address_of(address), port);
}

// Keeps what the manager reports for the test thread to read later. It filters nothing, so
// whatever the manager takes in shows up as an arrival.
class recording_handler_t : public sip_transport_manager_event_handler_t {
 public:
  struct closed_t {
    sip_transport_type_t type;
    in_addr local;
    unsigned short local_port;
    in_addr remote;
    unsigned short remote_port;
  };

  void sip_transport_man_packet_arrival(sip_transport_manager_t*, SIPMessage* message) override {
    {
      // The start line is copied into a string of our own because the message is deleted below.
      std::scoped_lock lock(mutex);
      start_lines.emplace_back(static_cast<const char*>(message->GetStartLineText()));
    }
    // Counted after the line is stored: a test that sees arrivals reach 1 can then read
    // start_lines[0].
    arrivals.fetch_add(1);
    // The handler owns the message it is given. Without this delete each arrival would leak one.
    delete message;
  }
  // Send reports are dropped; the tests judge a send by its return value and by what the peer
  // receives.
  void sip_transport_man_packet_sent(sip_transport_manager_t*, const SIPMessage*) override {}
  void sip_transport_man_send_error(sip_transport_manager_t*, const SIPMessage*, int) override {}
  void sip_transport_man_connection_closed(sip_transport_manager_t*, sip_transport_type_t type, in_addr local,
                                           unsigned short local_port, in_addr remote,
                                           unsigned short remote_port) override {
    std::scoped_lock lock(mutex);
    closed.push_back({type, local, local_port, remote, remote_port});
  }
  bool sip_transport_man_accept_message(sip_transport_manager_t*, in_addr, unsigned short, SIPMessage*) override {
    return true;
  }
  bool sip_transport_man_is_address_banned(sip_transport_manager_t*, in_addr) override { return false; }
  bool sip_transport_man_is_user_agent_banned(sip_transport_manager_t*, const char*) override { return false; }

  std::atomic<int> arrivals{0};
  // Guards start_lines and closed, which the deferred-call thread writes. Don't hold it while
  // draining that thread, since the handler needs it to finish.
  std::mutex mutex;
  std::vector<std::string> start_lines;
  std::vector<closed_t> closed;
};

// Holds the deferred-call thread until released, so that posts queue up.
class blocker_t : public async_call_target_t {
 public:
  // Withdraws a call still queued for this object, so that the queue keeps no pointer to it.
  ~blocker_t() override { g_async_caller.cancel(this); }
  // Returns only when the deferred-call thread is inside the handler, so everything posted
  // afterwards stays queued behind it. Good for one use: a second get_future() on the same promise
  // throws.
  void block() {
    g_async_caller.call(this, 0);
    entered_.get_future().wait();
  }
  void release() { release_.set_value(); }
  // Signals first and then waits, on the deferred-call thread. release() must come before the next
  // drain(), which needs this thread to move on.
  void async_handle_call(uint16_t, uintptr_t, void*) override {
    entered_.set_value();
    release_.get_future().wait();
  }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
};

// A reader object that only sits in a reader.
class idle_object_t : public sip_transport_object_t {
 public:
  // Port 0 lets the system pick a free port, so dozens of these can exist side by side. Nothing is
  // sent to them, so they just take up places in a reader.
  idle_object_t() : sip_transport_object_t("IDLE") {
    EXPECT_TRUE(socket.open(NET_SOCKET_UDP));
    EXPECT_TRUE(socket.bind(address_of("127.0.0.1"), 0));
    socket.owner = this;
  }
};

// Gives each test an unstarted manager; the test calls start() itself, after SetUp has enabled the
// test clock and, where needed, after it has set the interface table.
class TransportManagerConcurrencyTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal::test_clock::enable();
  }
  void TearDown() override {
    // The manager goes first, while handler and test clock still exist. The drain then lets calls
    // already under way finish before the base class looks at the live counters.
    manager.reset();
    g_async_caller.drain();
    net_t::clear_interface_table_for_test();
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }

  // Replaces the whole table, so an address left out counts as a vanished interface. An open
  // binding follows the change at the next tick.
  void set_interfaces(std::initializer_list<const char*> addresses) {
    std::vector<in_addr> table;
    for (const char* text : addresses) table.push_back(address_of(text));
    net_t::set_interface_table_for_test(table.data(), static_cast<int32_t>(table.size()));
  }

  // One upkeep tick, run to its end on the deferred-call thread.
  void tick(uint32_t ms = sip_transport_manager_t::UPKEEP_PERIOD_MS) {
    // A failed ASSERT here leaves only tick(), not the calling test. The drain has to follow the
    // advance, because the timer's work is done on the deferred-call thread.
    ASSERT_TRUE(hal::test_clock::advance(ms));
    g_async_caller.drain();
  }

  recording_handler_t handler;
  std::unique_ptr<sip_transport_manager_t> manager = std::make_unique<sip_transport_manager_t>();
};

TEST_F(TransportManagerConcurrencyTest, InterfaceCheckFollowsAnAddedAndAVanishedInterfaceInOneTick) {
  set_interfaces({"127.0.0.1", "127.0.0.2"});
  manager->start(&handler);
  const uint16_t port = free_port();
  ASSERT_TRUE(manager->open_binding(SIP_TRANSPORT_UDP, any_address(), port));
  // A binding on all interfaces is found through any concrete address it covers.
  sip_transport_binding_t* binding = manager->find_binding(address_of("127.0.0.1"), port, SIP_TRANSPORT_UDP);
  ASSERT_NE(binding, nullptr);
  EXPECT_TRUE(binding->is_all_interfaces());
  EXPECT_EQ(binding->get_listener_count(), 2);
  // Each interface has a socket of its own on the same port number, so .2 is held separately from
  // .1.
  EXPECT_FALSE(udp_port_free("127.0.0.2", port));

  // .2 vanishes and .3 appears in the same check.
  set_interfaces({"127.0.0.3", "127.0.0.1"});
  tick();
  // Still two, as one left and one came, so the count alone would not show the change; the lookups
  // by address do. .1 has also moved from first to second place in the table and must still be
  // found.
  EXPECT_EQ(binding->get_listener_count(), 2);
  EXPECT_NE(binding->find_listener(address_of("127.0.0.1")), nullptr);
  EXPECT_NE(binding->find_listener(address_of("127.0.0.3")), nullptr);
  EXPECT_EQ(binding->find_listener(address_of("127.0.0.2")), nullptr);
  // The vanished interface's listener was destroyed on the deferred-call
  // thread and its socket closed (the system lets the port go once the
  // reader's current wait is over); the new one is bound.
  EXPECT_TRUE(eventually([&] { return udp_port_free("127.0.0.2", port); }));
  EXPECT_FALSE(udp_port_free("127.0.0.3", port));

  // Two that appear together both get a listener.
  set_interfaces({"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
  tick();
  // .1 and .3 stay, .4 and .5 are added: four.
  EXPECT_EQ(binding->get_listener_count(), 4);
  EXPECT_FALSE(udp_port_free("127.0.0.5", port));
}

TEST_F(TransportManagerConcurrencyTest, BindingToOneAddressIgnoresTheInterfaceTable) {
  set_interfaces({"127.0.0.1", "127.0.0.2"});
  manager->start(&handler);
  const uint16_t port = free_port();
  ASSERT_TRUE(manager->open_binding(SIP_TRANSPORT_UDP, address_of("127.0.0.1"), port));
  sip_transport_binding_t* binding = manager->find_binding(address_of("127.0.0.1"), port, SIP_TRANSPORT_UDP);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->get_listener_count(), 1);
  // The table now lacks the very address the binding uses, yet its listener must stay.
  set_interfaces({"127.0.0.2"});
  tick();
  EXPECT_EQ(binding->get_listener_count(), 1);
  EXPECT_FALSE(udp_port_free("127.0.0.1", port));
  // No binding covers another address for this port.
  EXPECT_EQ(manager->find_binding(address_of("127.0.0.2"), port, SIP_TRANSPORT_UDP), nullptr);
}

TEST_F(TransportManagerConcurrencyTest, SixtyFifthObjectGoesToASecondReaderWhichIsReapedWhenEmpty) {
  manager->start(&handler);
  // These references keep the objects alive after a reader has let go of them, so their fields can
  // still be checked.
  std::vector<sip_ref_t<idle_object_t>> objects;
  for (int i = 0; i < 65; ++i) {
    objects.emplace_back(new idle_object_t);
    ASSERT_TRUE(manager->add_to_reader(objects.back().get())) << i;
  }
  ASSERT_EQ(manager->get_reader_count(), 2);
  sip_transport_reader_t* first = manager->get_reader(0);
  sip_transport_reader_t* second = manager->get_reader(1);
  // A reader takes 64 objects, so 65 are split into 64 and 1.
  EXPECT_EQ(first->get_count(), 64);
  EXPECT_EQ(second->get_count(), 1);
  EXPECT_EQ(objects.back()->reader.load(), second);

  // Emptied: reaped by the next upkeep, not before.
  second->remove(objects.back().get());
  // The clock has stood still since start(), so the two ticks add up to exactly one period: the
  // empty reader is still there one millisecond before its end and gone at it.
  tick(sip_transport_manager_t::UPKEEP_PERIOD_MS - 1);
  EXPECT_EQ(manager->get_reader_count(), 2);
  tick(1);
  ASSERT_EQ(manager->get_reader_count(), 1);
  EXPECT_EQ(manager->get_reader(0), first);

  // Room again in the first reader: a new object goes there.
  first->remove(objects.front().get());
  sip_ref_t<idle_object_t> another(new idle_object_t);
  ASSERT_TRUE(manager->add_to_reader(another.get()));
  EXPECT_EQ(another->reader.load(), first);
  EXPECT_EQ(manager->get_reader_count(), 1);
}

TEST_F(TransportManagerConcurrencyTest, StopEndsEveryReaderAndLetsGoOfItsObjects) {
  manager->start(&handler);
  sip_ref_t<idle_object_t> object(new idle_object_t);
  ASSERT_TRUE(manager->add_to_reader(object.get()));
  // Ours and the reader's; a pass of the reader holds one more while it waits.
  EXPECT_GE(object->get_reference_count(), 2);
  EXPECT_LE(object->get_reference_count(), 3);
  // stop() runs on a thread of its own so that the wait for it can have a limit. The future from
  // std::async also waits in its destructor, so the call never outlives this test's manager.
  auto stopped = std::async(std::launch::async, [&] { manager->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(manager->get_reader_count(), 0);
  EXPECT_EQ(object->reader.load(), nullptr);
  // The reader's references are gone and ours is the last. This is polled, while the reader count
  // and the object's reader pointer must be right as soon as stop() returns.
  EXPECT_TRUE(eventually([&] { return object->get_reference_count() == 1; }));
}

TEST_F(TransportManagerConcurrencyTest, ClosedConnectionRecordReachesTheHandlerWithItsValues) {
  manager->start(&handler);
  // The two addresses and the two ports all differ, so a mix-up of the local and remote ends would
  // show.
  manager->report_connection_closed(nullptr, SIP_TRANSPORT_TCP, address_of("127.0.0.1"), 5060,
                                    address_of("127.0.0.9"), 40000);
  // The record is delivered by a deferred call; without the drain the handler might not have it
  // yet.
  g_async_caller.drain();
  std::scoped_lock lock(handler.mutex);
  ASSERT_EQ(handler.closed.size(), 1u);
  const auto& closed = handler.closed[0];
  EXPECT_EQ(closed.type, SIP_TRANSPORT_TCP);
  EXPECT_EQ(closed.local.s_addr, address_of("127.0.0.1").s_addr);
  EXPECT_EQ(closed.local_port, 5060);
  EXPECT_EQ(closed.remote.s_addr, address_of("127.0.0.9").s_addr);
  EXPECT_EQ(closed.remote_port, 40000);
}

TEST_F(TransportManagerConcurrencyTest, PacketsAndNoticesQueuedAtDestructionAreFreedAndNeverRun) {
  manager->start(&handler);
  const int64_t packets_before = RC_GetObjectCount(RC_OBJ_PACKET);
  blocker_t blocker;
  // With the thread held, the three packets and the notice below cannot run before the manager is
  // destroyed.
  blocker.block();
  for (int i = 0; i < 3; ++i) manager->raise_packet(nullptr, new sip_packet_t(false));
  manager->report_connection_closed(nullptr, SIP_TRANSPORT_TCP, address_of("127.0.0.1"), 5060,
                                    address_of("127.0.0.9"), 40000);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_PACKET), packets_before + 3);
  // Three packets and one notice make four. The queue is global, so the check is for at least that
  // many.
  EXPECT_GE(g_async_caller.queued(), 4u);

  // The deferred-call thread is still held here, so the destructor must withdraw the queued calls
  // and free their packets without waiting for that thread.
  manager.reset();
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_PACKET), packets_before);
  // Letting the thread run and draining it gives any call left behind its chance to reach the
  // handler, which is what makes the zero counts below mean something.
  blocker.release();
  g_async_caller.drain();
  EXPECT_EQ(handler.arrivals.load(), 0);
  std::scoped_lock lock(handler.mutex);
  EXPECT_TRUE(handler.closed.empty());
}

TEST_F(TransportManagerConcurrencyTest, NothingIsPostedOnceStopped) {
  manager->start(&handler);
  manager->stop();
  const int64_t packets_before = RC_GetObjectCount(RC_OBJ_PACKET);
  // raise_packet takes over the packet even when it cannot post it: the count is back at its old
  // value, so the packet was freed.
  manager->raise_packet(nullptr, new sip_packet_t(false));
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_PACKET), packets_before);
  EXPECT_EQ(g_async_caller.queued(), 0u);
  // The upkeep timer is disarmed.
  tick();
  EXPECT_EQ(g_async_caller.queued(), 0u);
}

// Used for datagrams and over TCP. The zero Content-Length and the blank line mark where the
// message ends in a stream.
const char* const OPTIONS_REQUEST =
    "OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1\r\n"
    "From: <sip:a@127.0.0.1>;tag=1\r\n"
    "To: <sip:probe@127.0.0.1>\r\n"
    "Call-ID: c1@127.0.0.1\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Repeats the branch, Call-ID and CSeq of the request and adds a To tag, as an answer does.
const char* const OK_RESPONSE =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1\r\n"
    "From: <sip:a@127.0.0.1>;tag=1\r\n"
    "To: <sip:probe@127.0.0.1>;tag=2\r\n"
    "Call-ID: c1@127.0.0.1\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

TEST_F(TransportManagerConcurrencyTest, SendFromAPortWithoutBindingMakesItAndTheAnswerComesBack) {
  manager->start(&handler);
  net_socket_t peer;
  ASSERT_TRUE(peer.open(NET_SOCKET_UDP));
  ASSERT_TRUE(peer.bind(address_of("127.0.0.1"), 0));
  uint16_t peer_port = 0;
  ASSERT_TRUE(peer.get_local_address(nullptr, &peer_port));
  const uint16_t port = free_port();

  sip_packet_t packet(true);
  ASSERT_TRUE(packet.parse_datagram_copy(OPTIONS_REQUEST, static_cast<int>(std::strlen(OPTIONS_REQUEST))));
  SIPMessage request(packet);
  // No binding exists for this local port; that is what makes send_message open one.
  request.SetLocalAddress(address_of("127.0.0.1"), port);
  request.SetRemoteAddress(address_of("127.0.0.1"), peer_port, SIP_TRANSPORT_UDP);
  ASSERT_EQ(manager->get_binding_count(), 0);
  EXPECT_GT(manager->send_message(request), 0);
  EXPECT_EQ(manager->get_binding_count(), 1);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), 1);

  char buffer[2048];
  in_addr from{};
  uint16_t from_port = 0;
  array_t<net_socket_t*> wait;
  wait.append(&peer);
  ASSERT_EQ(net_socket_t::select(wait, 5000), 1);
  // One byte is kept back for the terminator set below: at most 2047 bytes are read into 2048.
  int length = peer.recv_from(buffer, sizeof buffer - 1, &from, &from_port);
  ASSERT_GT(length, 0);
  buffer[length] = 0;
  // rfind with position 0 matches only at the start, so this is a starts-with test.
  EXPECT_EQ(std::string(buffer).rfind("OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\n", 0), 0u) << buffer;
  // The source port shows that the request left through the socket of the new binding.
  EXPECT_EQ(from_port, port);

  // The new binding's listener reads the answer.
  ASSERT_EQ(peer.send_to(OK_RESPONSE, static_cast<int>(std::strlen(OK_RESPONSE)), address_of("127.0.0.1"), port),
            static_cast<int>(std::strlen(OK_RESPONSE)));
  // The reader thread receives the answer and the deferred-call thread delivers it, so each round
  // drains the queue and then looks again.
  ASSERT_TRUE(eventually([&] {
    g_async_caller.drain();
    return handler.arrivals.load() == 1;
  }));
  std::scoped_lock lock(handler.mutex);
  EXPECT_EQ(handler.start_lines[0], "SIP/2.0 200 OK");
}

TEST_F(TransportManagerConcurrencyTest, ClosedTcpPeerYieldsTheRecordAndLeavesNoTransport) {
  manager->start(&handler);
  const uint16_t port = free_port();
  ASSERT_TRUE(manager->open_binding(SIP_TRANSPORT_TCP, address_of("127.0.0.1"), port));
  // Counted after the binding is open, so the rise by one below comes from the accepted connection
  // alone.
  const int64_t transports_before = RC_GetObjectCount(RC_OBJ_TRANSPORT);

  net_socket_t client;
  ASSERT_TRUE(client.open(NET_SOCKET_TCP));
  ASSERT_TRUE(client.connect(address_of("127.0.0.1"), port));
  uint16_t client_port = 0;
  ASSERT_TRUE(client.get_local_address(nullptr, &client_port));
  const int length = static_cast<int>(std::strlen(OPTIONS_REQUEST));
  ASSERT_EQ(client.send_all(OPTIONS_REQUEST, length, 1000), length);
  ASSERT_TRUE(eventually([&] {
    g_async_caller.drain();
    return handler.arrivals.load() == 1;
  }));
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), transports_before + 1);

  client.close();
  ASSERT_TRUE(eventually([&] {
    // Drain before taking the mutex: the handler locks the same mutex on the deferred-call thread,
    // so draining with it held would deadlock.
    g_async_caller.drain();
    std::scoped_lock lock(handler.mutex);
    return handler.closed.size() == 1;
  }));
  {
    std::scoped_lock lock(handler.mutex);
    const auto& closed = handler.closed[0];
    EXPECT_EQ(closed.type, SIP_TRANSPORT_TCP);
    EXPECT_EQ(closed.local.s_addr, address_of("127.0.0.1").s_addr);
    EXPECT_EQ(closed.local_port, port);
    EXPECT_EQ(closed.remote.s_addr, address_of("127.0.0.1").s_addr);
    // The remote end is the client, so its port is the one the system gave the client's socket at
    // connect.
    EXPECT_EQ(closed.remote_port, client_port);
  }
  // The reader's pass lets go of the transport right after its read.
  EXPECT_TRUE(eventually([&] { return RC_GetObjectCount(RC_OBJ_TRANSPORT) == transports_before; }));
  sip_transport_binding_t* binding = manager->find_binding(address_of("127.0.0.1"), port, SIP_TRANSPORT_TCP);
  ASSERT_NE(binding, nullptr);
  // The listener outlives the connection; only its transport is gone.
  EXPECT_EQ(binding->find_listener(address_of("127.0.0.1"))->transport_count(), 0);
}

}  // namespace

// A request to the given peer over UDP, sent from local:port.
std::unique_ptr<SIPMessage> udp_request(uint16_t local_port, uint16_t peer_port) {
  // EXPECT rather than ASSERT in this function, because a fatal gtest assertion can only be used
  // where the function returns void.
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(OPTIONS_REQUEST, static_cast<int>(std::strlen(OPTIONS_REQUEST))));
  auto request = std::make_unique<SIPMessage>(packet);
  request->SetLocalAddress(address_of("127.0.0.1"), local_port);
  request->SetRemoteAddress(address_of("127.0.0.1"), peer_port, SIP_TRANSPORT_UDP);
  return request;
}

// Sends, captures and releases on a port without a binding race a stop: the
// binding they use is never deleted under them (ASan) and nothing they do
// after the stop leaves a socket, a reader or a transport behind.
TEST_F(TransportManagerConcurrencyTest, SendsAndCapturesRacingStopLeaveNothing) {
  // Gives the sends a real destination; nothing reads from it.
  net_socket_t peer;
  ASSERT_TRUE(peer.open(NET_SOCKET_UDP));
  ASSERT_TRUE(peer.bind(address_of("127.0.0.1"), 0));
  uint16_t peer_port = 0;
  ASSERT_TRUE(peer.get_local_address(nullptr, &peer_port));

  for (int round = 0; round < 10; ++round) {
    // Each round needs a fresh manager, since it ends with a stop. The fixture's own manager is
    // never started here.
    auto racing = std::make_unique<sip_transport_manager_t>();
    racing->start(&handler);
    const uint16_t port = free_port();
    std::unique_ptr<SIPMessage> request = udp_request(port, peer_port);
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives the join.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          // Threads 0 and 2 send the same message over and over, while threads 1 and 3 capture and
          // release a transport to the same peer. Any of them may be the one that has to create
          // the binding.
          if (t % 2 == 0) {
            racing->send_message(*request);
          } else {
            racing->capture_transport(address_of("127.0.0.1"), port, address_of("127.0.0.1"), peer_port,
                                      SIP_TRANSPORT_UDP);
            racing->release_transport(address_of("127.0.0.1"), port, address_of("127.0.0.1"), peer_port,
                                      SIP_TRANSPORT_UDP);
          }
        }
        done.fetch_add(1);
      });
    }
    go = true;
    // Waits 0, 200, 400, 600 or 800 microseconds, each twice in ten rounds, so that the stop falls
    // at different points of the work.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    // Stops while the threads may still be calling. They are joined before the checks and before
    // the manager is destroyed, so calls that come after the stop are covered too.
    racing->stop();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(racing->get_binding_count(), 0) << "round " << round;
    EXPECT_EQ(racing->get_reader_count(), 0) << "round " << round;
    EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), 0) << "round " << round;
    EXPECT_TRUE(udp_port_free("127.0.0.1", port)) << "round " << round;
    racing.reset();
  }
}

// After a stop a capture (like a send) makes no binding, socket or reader.
TEST_F(TransportManagerConcurrencyTest, CaptureAfterStopMakesNothing) {
  manager->start(&handler);
  manager->stop();
  const uint16_t port = free_port();
  // Both types use the same port in turn; the binding count is checked after each, so a failure
  // names the type.
  for (sip_transport_type_t type : {SIP_TRANSPORT_UDP, SIP_TRANSPORT_TCP}) {
    manager->capture_transport(address_of("127.0.0.1"), port, address_of("127.0.0.1"), 5999, type);
    EXPECT_EQ(manager->get_binding_count(), 0) << sip_transport_type_name(type);
  }
  EXPECT_EQ(manager->get_reader_count(), 0);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), 0);
  EXPECT_TRUE(udp_port_free("127.0.0.1", port));
  std::unique_ptr<SIPMessage> request = udp_request(port, 5999);
  // Zero means nothing was sent; a send that works returns a positive number.
  EXPECT_EQ(manager->send_message(*request), 0);
  EXPECT_EQ(manager->get_binding_count(), 0);
}
