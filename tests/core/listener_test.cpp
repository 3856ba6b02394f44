/*
 * Drives the UDP and TCP listeners mostly by hand: a peer sends, the test pumps the listener, and
 * the handler's arrivals and the listener's transport table are then checked. Time comes from a
 * test clock that moves only when a test advances it, so idle limits can be checked to the
 * millisecond. Transports are shared between the table and the references handed out, and the
 * global object count shows when the last one is gone. The later tests cover the limits of the TCP
 * side: which connections it may open itself, and how accepting behaves with no descriptors or no
 * client.
 */
#include "sip_listener.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "transport_fixture.h"

namespace {

using namespace transport_test;

class ListenerTest : public transport_fixture_t {
 protected:
  void SetUp() override {
    // The test clock is switched on before the base fixture is set up and off after it is torn
    // down, so the listener never sees a mix of test time and real time.
    hal::test_clock::enable();
    transport_fixture_t::SetUp();
    listener = make_udp_listener();
  }
  void TearDown() override {
    transport_fixture_t::TearDown();
    hal::test_clock::disable();
  }

  // Sends one datagram from the peer and lets the listener read it.
  void deliver(peer_t& from, const std::string& data) {
    ASSERT_EQ(from.send_to(data, listener->get_port()), static_cast<int>(data.size()));
    ASSERT_TRUE(pump(listener));
    // Runs the work that was queued while reading, so a test can check the handler right after
    // this call without waiting.
    g_async_caller.drain();
  }

  sip_transport_udp_listener_t* listener = nullptr;
};

TEST_F(ListenerTest, CreateBindsTheSocketAndReportsTheAddress) {
  EXPECT_TRUE(listener->socket.is_valid());
  EXPECT_TRUE(same_address(listener->get_address(), loopback()));
  EXPECT_NE(listener->get_port(), 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(listener->get_name()).rfind("UDP-L(", 0), 0u);
  EXPECT_EQ(listener->get_kind(), sip_transport_listener_t::kind_udp);
  EXPECT_TRUE(listener->listen());

  // A second listener cannot take the same port.
  bool created = true;
  // A failed bind is reported through the flag; the listener object is still returned, but without
  // a valid socket.
  auto* second = make_listener<sip_transport_udp_listener_t>(listener->get_port(), &created);
  EXPECT_FALSE(created);
  EXPECT_FALSE(second->socket.is_valid());
}

TEST_F(ListenerTest, KeysOrderByAddressPortAndType) {
  in_addr a = net_parse("10.0.0.1");
  in_addr b = net_parse("10.0.0.2");
  // The key packs three values into 64 bits: the address as stored in s_addr on top, the port in
  // bits 16 to 31 and the type in the low 16. Port 5060 adds 5060 * 65536 = 331612160. Entries
  // that differ in any one part are therefore separate transports.
  const uint64_t key = sip_transport_listener_t::make_key(a, 5060, SIP_TRANSPORT_WS);
  EXPECT_EQ(key >> 32, a.s_addr);
  EXPECT_EQ((key >> 16) & 0xffff, 5060u);
  EXPECT_EQ(key & 0xffff, static_cast<uint64_t>(SIP_TRANSPORT_WS));
  EXPECT_NE(sip_transport_listener_t::make_key(a, 5060, SIP_TRANSPORT_UDP),
            sip_transport_listener_t::make_key(b, 5060, SIP_TRANSPORT_UDP));
}

// The admission rules of a datagram, one row per kind of datagram.
TEST_F(ListenerTest, DatagramAdmission) {
  struct row_t {
    const char* what;
    std::string data;
    int transports;  // in the table afterwards
    size_t arrivals;
  };
  // The rows sit on both sides of the size check: 4 bytes or fewer leave no trace, while 5 bytes
  // get a transport even though the text is then refused. A table entry therefore does not mean
  // that a valid message came.
  const row_t rows[] = {
      {"3 bytes are dropped", "abc", 0, 0},
      {"a CRLFCRLF keep-alive is not answered", "\r\n\r\n", 0, 0},
      {"5 bytes reach a transport and are refused as not SIP", "hello", 1, 0},
      {"a request arrives", request_text("admission-1"), 1, 1},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    peer_t peer(NET_SOCKET_UDP);
    deliver(peer, row.data);
    EXPECT_EQ(listener->transport_count(), row.transports);
    EXPECT_EQ(handler.arrival_count(), row.arrivals);
    // A fresh listener and an emptied handler for each row keep the counts from adding up.
    listener->detach();
    listener = make_udp_listener();
    handler.arrivals.clear();
    EXPECT_TRUE(peer.receive(50).empty()) << "nothing is ever answered";
  }
}

TEST_F(ListenerTest, ArrivalCarriesBothEndpoints) {
  peer_t peer(NET_SOCKET_UDP);
  deliver(peer, request_text("endpoints-1"));
  ASSERT_EQ(handler.arrivals.size(), 1u);
  const arrival_t& arrival = handler.arrivals[0];
  EXPECT_EQ(arrival.call_id, "endpoints-1");
  EXPECT_TRUE(same_address(arrival.remote_address, loopback()));
  // The peer's port is picked by the system, so it is compared with the peer's own record and not
  // with a constant.
  EXPECT_EQ(arrival.remote_port, peer.port);
  EXPECT_TRUE(same_address(arrival.local_address, loopback()));
  EXPECT_EQ(arrival.local_port, listener->get_port());
  EXPECT_EQ(arrival.type, SIP_TRANSPORT_UDP);
}

// The source port is part of the key: two datagrams from one port share a transport, and another
// port on the same address gets its own. The object count of 2 also shows that no extra transport
// was made and left outside the table.
TEST_F(ListenerTest, OneTransportPerSourcePort) {
  peer_t first(NET_SOCKET_UDP);
  peer_t second(NET_SOCKET_UDP);
  deliver(first, request_text("ports-1"));
  deliver(first, request_text("ports-2"));
  EXPECT_EQ(listener->transport_count(), 1);
  deliver(second, request_text("ports-3"));
  EXPECT_EQ(listener->transport_count(), 2);
  EXPECT_EQ(handler.arrival_count(), 3u);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), 2);
}

// A valid INVITE with a large SDP (video, ICE candidates) is far above the
// old 2048-byte limit; RFC 3261 allows datagrams up to 65535 bytes.
TEST_F(ListenerTest, LargeDatagramsArrive) {
  // Each candidate line is 57 bytes, so the larger body ends between 60000 and 60056 bytes. That
  // leaves room for the SIP headers below 65507, the most a UDP datagram can carry over IPv4.
  for (size_t body_size : {size_t{6000}, size_t{60000}}) {
    SCOPED_TRACE(body_size);
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    while (sdp.size() < body_size) sdp += "a=candidate:1 1 UDP 2130706431 127.0.0.1 40000 typ host\r\n";
    peer_t peer(NET_SOCKET_UDP);
    // A datagram has to fit the sender's socket buffer as a whole, and a default buffer may be too
    // small for 60000 bytes.
    ASSERT_TRUE(peer.socket.set_send_buffer_size(256 * 1024));
    deliver(peer, request_text("large-" + std::to_string(body_size), "", sdp, "INVITE"));
    ASSERT_EQ(handler.arrival_count(), 1u);
    // Comparing the whole body also catches a datagram that was cut short but still parsed.
    EXPECT_EQ(handler.arrivals[0].body, sdp);
    handler.arrivals.clear();
  }
}

TEST_F(ListenerTest, SendLoopIsDropped) {
  const std::string text = request_text("loop-1");
  // Sent from the listener's own socket to its own port, so the source address and port are the
  // listener's own. Such a datagram must be dropped before a transport is made for it.
  ASSERT_GT(listener->socket.send_to(text.data(), static_cast<int>(text.size()), loopback(), listener->get_port()), 0);
  ASSERT_TRUE(pump(listener));
  g_async_caller.drain();
  EXPECT_EQ(listener->transport_count(), 0);
  EXPECT_EQ(handler.arrival_count(), 0u);
}

TEST_F(ListenerTest, BannedAddressMakesNoTransport) {
  // The address ban applies before the table is touched, so a banned sender does not even cost an
  // entry.
  handler.banned_addresses.insert(loopback().s_addr);
  peer_t peer(NET_SOCKET_UDP);
  deliver(peer, request_text("banned-1"));
  EXPECT_EQ(listener->transport_count(), 0);
  EXPECT_EQ(handler.arrival_count(), 0u);
}

TEST_F(ListenerTest, BannedUserAgentDropsOnlyThatPacket) {
  // Both datagrams come from the same port and share a transport. The first is dropped for its
  // user agent, and the second must still arrive, so the ban is not remembered for the transport.
  handler.banned_user_agent = "scanner 1.0";
  peer_t peer(NET_SOCKET_UDP);
  deliver(peer, request_text("ua-1", "scanner 1.0"));
  deliver(peer, request_text("ua-2", "phone 2.0"));
  ASSERT_EQ(handler.arrival_count(), 1u);
  EXPECT_EQ(handler.arrivals[0].call_id, "ua-2");
}

// Transports nobody holds age out exactly after the idle time, counted from
// their creation and from every read since.
TEST_F(ListenerTest, UpkeepReapsUnheldTransportsAtTheIdleTime) {
  peer_t peer(NET_SOCKET_UDP);
  deliver(peer, request_text("idle-1"));
  ASSERT_EQ(listener->transport_count(), 1);

  hal::test_clock::advance(30000);
  deliver(peer, request_text("idle-2"));  // a read restarts the clock
  // The last read was at 30000, so the age is now exactly the idle time and the entry stays; only
  // an older one is reaped. Counted from creation the age would be 30000 ms more, and the upkeep
  // would already have removed it.
  hal::test_clock::advance(sip_transport_t::idle_timeout_ms);
  listener->upkeep();
  EXPECT_EQ(listener->transport_count(), 1) << "not older than the idle time yet";

  hal::test_clock::advance(1);
  listener->upkeep();
  EXPECT_EQ(listener->transport_count(), 0);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), 0);
}

TEST_F(ListenerTest, CapturedTransportsStayUntilTheLastHolderLetsGo) {
  const in_addr peer = net_parse("127.0.0.2");
  // The first capture creates the entry and the second adds a hold to it. Holds are counted, so
  // each capture needs its own release.
  ASSERT_TRUE(listener->capture_transport(peer, 5080, SIP_TRANSPORT_UDP));
  ASSERT_TRUE(listener->capture_transport(peer, 5080, SIP_TRANSPORT_UDP));
  ASSERT_EQ(listener->transport_count(), 1);

  hal::test_clock::advance(10 * sip_transport_t::idle_timeout_ms);
  listener->upkeep();
  ASSERT_TRUE(listener->release_transport(peer, 5080, SIP_TRANSPORT_UDP));
  hal::test_clock::advance(10 * sip_transport_t::idle_timeout_ms);
  listener->upkeep();
  EXPECT_EQ(listener->transport_count(), 1) << "captured twice, released once";

  ASSERT_TRUE(listener->release_transport(peer, 5080, SIP_TRANSPORT_UDP));
  // The transport has been idle for 20 times the limit by now, yet it survives this upkeep as
  // well: the idle time starts again at the last release, and one more millisecond is needed.
  hal::test_clock::advance(sip_transport_t::idle_timeout_ms);
  listener->upkeep();
  EXPECT_EQ(listener->transport_count(), 1);
  hal::test_clock::advance(1);
  listener->upkeep();
  EXPECT_EQ(listener->transport_count(), 0);
  EXPECT_FALSE(listener->release_transport(peer, 5080, SIP_TRANSPORT_UDP)) << "nothing left to release";
}

// The send path's reference keeps the transport usable even when the upkeep
// takes it out of the table meanwhile.
TEST_F(ListenerTest, GetOrCreateHandsOutAReference) {
  peer_t peer(NET_SOCKET_UDP);
  sip_ref_t<sip_transport_t> transport = listener->get_or_create_transport(loopback(), peer.port, SIP_TRANSPORT_UDP);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->get_reference_count(), 2) << "the table's and ours";
  // The reference returned here is a temporary that is dropped at the end of the statement, so the
  // count is back at 2 afterwards.
  EXPECT_EQ(listener->get_or_create_transport(loopback(), peer.port, SIP_TRANSPORT_UDP).get(), transport.get());

  hal::test_clock::advance(sip_transport_t::idle_timeout_ms + 1);
  // A plain reference is not a capture: it keeps the object alive but does not stop the upkeep
  // from taking it out of the table.
  listener->upkeep();
  EXPECT_EQ(listener->transport_count(), 0);
  EXPECT_EQ(transport->get_reference_count(), 1);
  EXPECT_TRUE(transport->is_destroyed());
  const std::string text = "datagram";
  // The transport is marked destroyed but can still send, because a UDP transport uses the
  // listener's socket and has none of its own to lose. 8 is the length of the text.
  EXPECT_EQ(transport->send_data(text.data(), static_cast<int>(text.size()), nullptr), 8) << "the socket is the listener's";
  EXPECT_EQ(peer.receive(), text);

  transport.reset();
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), 0);
}

TEST_F(ListenerTest, FindNeverCreates) {
  EXPECT_FALSE(listener->find_transport(loopback(), 5090, SIP_TRANSPORT_UDP));
  EXPECT_EQ(listener->transport_count(), 0);
}

TEST_F(ListenerTest, ReplaceTransportTypeRekeysTheEntry) {
  sip_ref_t<sip_transport_t> transport = listener->get_or_create_transport(loopback(), 5094, SIP_TRANSPORT_UDP);
  ASSERT_TRUE(transport);
  // The entry moves to the new key and is not copied: it is found under WS, no longer under UDP,
  // and the count stays 1. For a port with no entry the call returns false and adds nothing.
  EXPECT_TRUE(listener->replace_transport_type(loopback(), 5094, SIP_TRANSPORT_UDP, SIP_TRANSPORT_WS));
  EXPECT_TRUE(listener->find_transport(loopback(), 5094, SIP_TRANSPORT_WS));
  EXPECT_FALSE(listener->find_transport(loopback(), 5094, SIP_TRANSPORT_UDP));
  EXPECT_FALSE(listener->replace_transport_type(loopback(), 5095, SIP_TRANSPORT_UDP, SIP_TRANSPORT_WS));
  EXPECT_EQ(listener->transport_count(), 1);
}

TEST_F(ListenerTest, RemoveAndDetachLetGoOfTransports) {
  sip_ref_t<sip_transport_t> first = listener->get_or_create_transport(loopback(), 5096, SIP_TRANSPORT_UDP);
  // The returned reference is dropped at once, so only the table holds this transport, while the
  // first one is also held by the test.
  ASSERT_TRUE(listener->get_or_create_transport(loopback(), 5097, SIP_TRANSPORT_UDP));
  EXPECT_TRUE(listener->remove_transport(first.get()));
  // Removing a transport that is no longer in the table is harmless and reports false.
  EXPECT_FALSE(listener->remove_transport(first.get()));
  EXPECT_TRUE(first->is_destroyed());
  EXPECT_EQ(listener->transport_count(), 1);

  listener->detach();
  EXPECT_EQ(listener->transport_count(), 0);
  EXPECT_FALSE(listener->get_or_create_transport(loopback(), 5098, SIP_TRANSPORT_UDP))
      << "a detached listener makes no more transports";
  // Detaching lets go of the table's references only; the test has to drop its own before the
  // count can reach zero.
  first.reset();
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), 0);
}

// A send toward a TLS or WebSocket peer needs a connection that peer opened.
TEST_F(ListenerTest, StreamListenerMakesOnlyPlainTcpConnections) {
  auto* tcp = make_tcp_listener();
  // A real listening socket, so that a wrongly attempted connection would succeed and show up as
  // readable in the select below, instead of failing unnoticed.
  net_socket_t server;
  ASSERT_TRUE(server.open(NET_SOCKET_TCP));
  ASSERT_TRUE(server.bind(loopback(), 0));
  ASSERT_TRUE(server.listen(8));
  uint16_t server_port = 0;
  ASSERT_TRUE(server.get_local_address(nullptr, &server_port));

  for (sip_transport_type_t type : {SIP_TRANSPORT_TLS, SIP_TRANSPORT_WS, SIP_TRANSPORT_WSS}) {
    SCOPED_TRACE(sip_transport_type_name(type));
    EXPECT_FALSE(tcp->get_or_create_transport(loopback(), server_port, type));
  }
  array_t<net_socket_t*> sockets;
  sockets.append(&server);
  EXPECT_EQ(net_socket_t::select(sockets, 100), 0) << "no connection was attempted";
  EXPECT_EQ(tcp->transport_count(), 0);
}

// At the descriptor limit the pending connection stays queued: the listener
// leaves the reader's passes instead of spinning, until the next upkeep.
TEST_F(ListenerTest, AcceptBacksOffWithoutDescriptors) {
  auto* tcp = make_tcp_listener();
  peer_t client(NET_SOCKET_TCP);
  ASSERT_TRUE(client.connect(tcp->get_port()));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor number. The limit is one above the highest number
  // allowed, so with 9 as the lowest free one and a limit of 9, the numbers 0 to 8 are all in use
  // and accept cannot get another.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Only this call runs under the lowered limit. The old limit is put back before the results are
  // checked, so nothing else fails for lack of descriptors.
  tcp->on_read();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_TRUE(tcp->is_accept_paused());
  EXPECT_FALSE(tcp->is_active());
  EXPECT_EQ(tcp->transport_count(), 0);
  // The upkeep ends the pause, and the listener is active again without being added to a reader a
  // second time.
  tcp->upkeep();
  EXPECT_FALSE(tcp->is_accept_paused());
  EXPECT_TRUE(tcp->is_active());
}

// The reader may call with nothing queued (a connection gone between its
// wait and the accept): the call returns, and the next client is accepted.
TEST_F(ListenerTest, AcceptWithNothingQueuedReturns) {
  auto* tcp = make_tcp_listener();
  std::atomic<bool> returned{false};
  // Runs on a thread of its own, so an accept that blocks makes the test fail instead of hanging
  // it.
  std::thread reader([&] {
    tcp->on_read();
    returned = true;
  });
  const bool in_time = eventually([&] { return returned.load(); }, 2000);
  // A blocked accept takes the next client: give it one to let go.
  peer_t unblock(NET_SOCKET_TCP);
  if (!in_time) unblock.connect(tcp->get_port());
  // The thread must be joined on both paths, because destroying a running std::thread ends the
  // program. The extra client above makes sure that the join returns.
  reader.join();
  EXPECT_TRUE(in_time) << "accept waited for a client";
  // Finding nothing to accept is not a lack of descriptors and must not take the listener out of
  // the reader's passes.
  EXPECT_TRUE(tcp->is_active());

  peer_t client(NET_SOCKET_TCP);
  ASSERT_TRUE(client.connect(tcp->get_port()));
  ASSERT_TRUE(pump(tcp));
  EXPECT_TRUE(eventually([&] { return tcp->transport_count() == 1; }));
}

}  // namespace
