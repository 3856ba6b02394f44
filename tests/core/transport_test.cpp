/*
 * Tests single transports below the manager: their names and reference counts, what a send puts on
 * the wire, when they count as idle, and how they fail without a socket. UDP transports come from
 * the fixture's listener and send to a real loopback peer, while stream transports are built by
 * hand and never get a connection. Time comes from the test clock, so idle periods pass by
 * advancing it and not by waiting.
 */
#include "sip_transport.h"

#include <gtest/gtest.h>

#include <string>

#include "transport_fixture.h"

namespace {

using namespace transport_test;

class TransportTest : public transport_fixture_t {
 protected:
  // The test clock is switched on before the base fixture is built and switched off after it is
  // torn down, so the fixture's objects live wholly under the one clock.
  void SetUp() override {
    hal::test_clock::enable();
    transport_fixture_t::SetUp();
    listener = make_udp_listener();
  }
  void TearDown() override {
    transport_fixture_t::TearDown();
    hal::test_clock::disable();
  }

  sip_transport_udp_listener_t* listener = nullptr;
};

TEST_F(TransportTest, ObjectsAreNamedFromOneCounterAndCountReferences) {
  auto* first = new sip_transport_udp_t(manager.get(), listener, &listener->socket);
  auto* second = new sip_transport_tcp_t(manager.get(), listener, SIP_TRANSPORT_TCP);
  // Wrapping the new object leaves its count at 1, so the holder is its sole owner and resetting
  // it destroys the transport.
  sip_ref_t<sip_transport_t> hold_first(first);
  sip_ref_t<sip_transport_t> hold_second(second);
  unsigned a = 0, b = 0;
  ASSERT_EQ(std::sscanf(first->get_name(), "UDP(%u)", &a), 1) << first->get_name();
  ASSERT_EQ(std::sscanf(second->get_name(), "TCP(%u)", &b), 1) << second->get_name();
  // The number is shared by all kinds of transport: if the UDP one is UDP(7), the TCP one made
  // next is TCP(8).
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), 2);

  // Each transport holds its listener.
  EXPECT_EQ(listener->get_reference_count(), 3);
  EXPECT_EQ(first->get_reference_count(), 1);
  {
    sip_ref_t<sip_transport_t> copy = hold_first;
    EXPECT_EQ(first->get_reference_count(), 2);
  }
  EXPECT_EQ(first->get_reference_count(), 1);
  hold_first.reset();
  hold_second.reset();
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), 0);
  // Back from 3 to 1: each destroyed transport gave up its reference, and the one that was there
  // before them remains.
  EXPECT_EQ(listener->get_reference_count(), 1);
}

// The prefix alone has 18 characters, so the cut at 15 also drops the counter. Names with such
// long prefixes no longer tell objects apart.
TEST_F(TransportTest, NamesAreCutTo15Characters) {
  sip_transport_object_t object("A-VERY-LONG-PREFIX");
  EXPECT_EQ(std::strlen(object.get_name()), 15u);
  EXPECT_EQ(std::string(object.get_name()), "A-VERY-LONG-PRE");
}

TEST_F(TransportTest, UdpSendWritesOneDatagramAndReportsIt) {
  peer_t peer(NET_SOCKET_UDP);
  sip_ref_t<sip_transport_t> transport = listener->get_or_create_transport(loopback(), peer.port, SIP_TRANSPORT_UDP);
  ASSERT_TRUE(transport);
  EXPECT_TRUE(same_address(transport->local_address, loopback()));
  EXPECT_EQ(transport->local_port, listener->get_port());

  const std::string text = request_text("udp-send-1");
  std::unique_ptr<SIPMessage> message = message_from(text);
  const int sent = transport->send(*message);
  EXPECT_GT(sent, 0);
  const std::string received = peer.receive();
  // The result of send is the number of bytes written, and the peer gets them all in a single
  // datagram.
  EXPECT_EQ(static_cast<int>(received.size()), sent);
  EXPECT_NE(received.find("Call-ID: udp-send-1"), std::string::npos) << received;
  EXPECT_EQ(handler.sent, 1);
}

// A keep-alive goes out as exactly CR LF CR LF and is not reported as sent.
TEST_F(TransportTest, UdpKeepAliveIsFourBytes) {
  peer_t peer(NET_SOCKET_UDP);
  sip_ref_t<sip_transport_t> transport = listener->get_or_create_transport(loopback(), peer.port, SIP_TRANSPORT_UDP);
  ASSERT_TRUE(transport);
  // Built like any other request; the KEEP-ALIVE method is what makes the transport write four
  // bytes in place of the message.
  std::unique_ptr<SIPMessage> keep_alive = message_from(request_text("ka-1", "", "", "KEEP-ALIVE"));
  EXPECT_EQ(transport->send(*keep_alive), 4);
  EXPECT_EQ(peer.receive(), "\r\n\r\n");
  EXPECT_EQ(handler.sent, 0);
}

TEST_F(TransportTest, UdpSendWithoutSocketSendsNothing) {
  peer_t peer(NET_SOCKET_UDP);
  sip_ref_t<sip_transport_t> transport = listener->get_or_create_transport(loopback(), peer.port, SIP_TRANSPORT_UDP);
  ASSERT_TRUE(transport);
  // The transport stays alive through its reference but sends through the listener's socket, so
  // closing the listener leaves it nothing to send on.
  listener->close();
  std::unique_ptr<SIPMessage> message = message_from(request_text("udp-closed-1"));
  EXPECT_EQ(transport->send(*message), 0);
  EXPECT_TRUE(peer.receive(50).empty());
}

// Every send restarts the idle clock of the transport it goes through.
TEST_F(TransportTest, SendsRestartTheIdleClock) {
  peer_t peer(NET_SOCKET_UDP);
  sip_ref_t<sip_transport_t> transport = listener->get_or_create_transport(loopback(), peer.port, SIP_TRANSPORT_UDP);
  ASSERT_TRUE(transport);
  // Expiry needs more than the time-out: at exactly idle_timeout_ms the transport is still good,
  // and one millisecond later it has expired.
  hal::test_clock::advance(sip_transport_t::idle_timeout_ms);
  EXPECT_EQ(transport->idle_time(), sip_transport_t::idle_timeout_ms);
  EXPECT_FALSE(transport->is_expired());
  EXPECT_EQ(transport->send_data("x", 1, nullptr), 1);
  EXPECT_EQ(transport->idle_time(), 0u);
  hal::test_clock::advance(sip_transport_t::idle_timeout_ms + 1);
  EXPECT_TRUE(transport->is_expired());
  // A capture keeps even a transport past its time-out from expiring. Had the release not
  // restarted the clock, the transport would have expired the moment it was let go.
  transport->capture();
  EXPECT_FALSE(transport->is_expired()) << "held";
  transport->uncapture();
  EXPECT_FALSE(transport->is_expired()) << "the release restarts the clock";
}

TEST_F(TransportTest, StreamTransportWithoutConnectionSendsNothing) {
  sip_ref_t<sip_transport_t> transport(new sip_transport_tcp_t(manager.get(), listener, SIP_TRANSPORT_TCP));
  std::unique_ptr<SIPMessage> message = message_from(request_text("tcp-none-1"));
  EXPECT_EQ(transport->send(*message), 0);
  // An invalid handle is turned down, so the transport stays without a connection.
  EXPECT_FALSE(transport->attach_socket(NET_INVALID_HANDLE, loopback(), 5060));
}

TEST_F(TransportTest, ConnectToAClosedPortFails) {
  // A port nobody listens on: bind one, note it, close it.
  uint16_t port = 0;
  {
    net_socket_t probe;
    ASSERT_TRUE(probe.open(NET_SOCKET_TCP));
    ASSERT_TRUE(probe.bind(loopback(), 0));
    ASSERT_TRUE(probe.get_local_address(nullptr, &port));
  }
  sip_ref_t<sip_transport_t> transport(new sip_transport_tcp_t(manager.get(), listener, SIP_TRANSPORT_TCP));
  // The probe went out of scope above, so nothing listens on the port now. The failed connect must
  // not leave a half-open socket in the transport.
  EXPECT_FALSE(transport->connect(loopback(), port));
  EXPECT_FALSE(transport->socket.is_valid());
}

}  // namespace
