/*
 * Feeds hand-built packets to a sip_transport_manager_t and checks what comes out at the handler,
 * in the packet log and in the live object counters. Text becomes a sip_packet_t with fixed
 * endpoints, process_received_packet turns it into a SIPMessage, and the handler records and
 * deletes that message. Sending is tested only where it must fail, so no peer socket is needed.
 * The trace flags, the packet log and the test clock are shared by the whole process, so the
 * fixture sets them up and puts them back around each test.
 */
#include "sip_transport_manager.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hal_timer.h"
#include "hal_trace.h"
#include "live_counters.h"
#include "sip_message.h"
#include "stack_logs.h"

namespace {

in_addr address_of(const char* text) {
  in_addr a;
  a.s_addr = inet_addr(text);
  return a;
}

const char* const OPTIONS_REQUEST =
    "OPTIONS sip:probe@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.9:5070;branch=z9hG4bK-1\r\n"
    "From: <sip:a@127.0.0.9>;tag=1\r\n"
    "To: <sip:probe@127.0.0.1>\r\n"
    "Call-ID: c1@127.0.0.9\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The status line in place of a method makes this a response, which the manager delivers without
// asking the handler first.
const char* const OK_RESPONSE =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-2\r\n"
    "From: <sip:probe@127.0.0.1>;tag=2\r\n"
    "To: <sip:a@127.0.0.9>;tag=3\r\n"
    "Call-ID: c2@127.0.0.1\r\n"
    "CSeq: 7 OPTIONS\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// A received datagram as a transport raises it.
sip_packet_t* received(const char* text, sip_transport_type_t type = SIP_TRANSPORT_UDP) {
  // The packet belongs to whoever receives it. The tests pass it straight to
  // process_received_packet and never delete it; the packet counter returning to its earlier value
  // shows that the manager frees it.
  auto* packet = new sip_packet_t(true);
  EXPECT_TRUE(packet->parse_datagram_copy(text, static_cast<int>(std::strlen(text))));
  // The transport and endpoints are set by hand, apart from the text. A packet can thus be marked
  // TCP while its Via says UDP, which the endpoint test uses to show which of the two counts.
  packet->transport_type = type;
  packet->remote_address = address_of("127.0.0.9");
  packet->remote_port = 5070;
  packet->local_address = address_of("127.0.0.1");
  packet->local_port = 5060;
  return packet;
}

// Records the last message and the last accept question, and answers that question with whatever
// the test put in accept.
class filtering_handler_t : public sip_transport_manager_event_handler_t {
 public:
  void sip_transport_man_packet_arrival(sip_transport_manager_t*, SIPMessage* message) override {
    ++arrivals;
    // Copied into a std::string, because the text must outlive the message deleted below.
    last_start_line = static_cast<const char*>(message->GetStartLineText());
    last_type = message->GetTransportType();
    last_remote = message->GetRemoteAddress();
    last_remote_port = message->GetRemotePort();
    last_local = message->GetLocalAddress();
    last_local_port = message->GetLocalPort();
    // An arriving message belongs to the handler. Without this delete the message counter would
    // stay above its starting value.
    delete message;
  }
  void sip_transport_man_packet_sent(sip_transport_manager_t*, const SIPMessage*) override {}
  void sip_transport_man_send_error(sip_transport_manager_t*, const SIPMessage*, int) override {}
  void sip_transport_man_connection_closed(sip_transport_manager_t*, sip_transport_type_t, in_addr, unsigned short,
                                           in_addr, unsigned short) override {}
  bool sip_transport_man_accept_message(sip_transport_manager_t*, in_addr remote, unsigned short port,
                                        SIPMessage* message) override {
    ++questions;
    asked_remote = remote;
    asked_port = port;
    // A null message is recorded as not being a request instead of being dereferenced. The message
    // is only looked at here, not deleted.
    asked_message_is_request = message != nullptr && message->IsRequest();
    return accept;
  }
  // Neither ban check ever refuses, so in these tests the accept answer alone decides whether a
  // request gets through.
  bool sip_transport_man_is_address_banned(sip_transport_manager_t*, in_addr) override { return false; }
  bool sip_transport_man_is_user_agent_banned(sip_transport_manager_t*, const char*) override { return false; }

  bool accept = true;
  int arrivals = 0;
  int questions = 0;
  std::string last_start_line;
  int32_t last_type = -1;
  in_addr last_remote{}, last_local{}, asked_remote{};
  uint16_t last_remote_port = 0, last_local_port = 0, asked_port = 0;
  bool asked_message_is_request = false;
};

class TransportManagerTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    saved_flags_ = hal_get_trace_flags();
    // The upkeep timer that start() arms never fires under the test clock.
    hal::test_clock::enable();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/manager-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  // The log is closed before its folder is removed, and the base class checks come last, after the
  // log and the clock are put back.
  void TearDown() override {
    sip_packet_log().close();
    hal_set_trace_flags(saved_flags_);
    std::filesystem::remove_all(folder_);
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }

  // A file that does not exist reads as an empty string. Checks that some text is absent therefore
  // need another check that something was logged at all.
  std::string packet_log_text() {
    std::ifstream in(folder_ + "/" + SIP_PACKET_LOG_NAME + ".log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  uint32_t saved_flags_ = 0;
  std::string folder_;
  filtering_handler_t handler;
};

TEST_F(TransportManagerTest, ReceivedPacketsReachTheHandlerAfterTheAcceptQuestion) {
  struct {
    const char* name;
    const char* text;
    bool accept;
    int questions;
    int arrivals;
    bool filtered_line;
  } const cases[] = {
      {"accepted request", OPTIONS_REQUEST, true, 1, 1, false},
      {"refused request", OPTIONS_REQUEST, false, 1, 0, true},
      {"response, never asked", OK_RESPONSE, false, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a new log file; otherwise the FILTERED line of the refused request
    // would still be found in the response case after it.
    sip_packet_log().close();
    std::filesystem::remove(folder_ + "/" + SIP_PACKET_LOG_NAME + ".log");
    ASSERT_TRUE(sip_packet_log().create(folder_.c_str(), SIP_PACKET_LOG_NAME));
    hal_set_trace_flags(HAL_TRACE_PACKETS | HAL_TRACE_REFUSED);
    const int64_t messages_before = RC_GetObjectCount(RC_OBJ_MESSAGE);
    const int64_t packets_before = RC_GetObjectCount(RC_OBJ_PACKET);
    {
      // The inner scope destroys the manager before the counters are compared, so whatever it
      // still held would have been released by then.
      sip_transport_manager_t manager;
      manager.start(&handler);
      // Assignment clears the counts in place, so the pointer given to start() stays valid. It
      // also sets accept back to true, which is why the case's own answer is set after it.
      handler = filtering_handler_t();
      handler.accept = c.accept;
      manager.process_received_packet(received(c.text));
      EXPECT_EQ(handler.questions, c.questions);
      EXPECT_EQ(handler.arrivals, c.arrivals);
      manager.stop();
    }
    EXPECT_EQ(RC_GetObjectCount(RC_OBJ_MESSAGE), messages_before);  // the refused one was deleted
    EXPECT_EQ(RC_GetObjectCount(RC_OBJ_PACKET), packets_before);
    const std::string log = packet_log_text();
    // Checked in both directions: the line must be there for the refused request and must be
    // missing for the two other cases.
    EXPECT_EQ(log.find("---- FILTERED : WRONG USER OR DOMAIN!") != std::string::npos, c.filtered_line) << log;
    if (c.arrivals > 0) {
      EXPECT_NE(log.find("UDP "), std::string::npos) << log;
      EXPECT_NE(log.find(" Bytes FROM 127.0.0.9:5070 IFACE 127.0.0.1:5060"), std::string::npos) << log;
    }
  }
}

// The packet is marked TCP although its Via names UDP, so the expected TCP can only come from the
// packet's own field. The accept question must name the same remote endpoint as the delivered
// message.
TEST_F(TransportManagerTest, MessageCarriesThePacketsEndpointsAndTransport) {
  sip_transport_manager_t manager;
  manager.start(&handler);
  manager.process_received_packet(received(OPTIONS_REQUEST, SIP_TRANSPORT_TCP));
  ASSERT_EQ(handler.arrivals, 1);
  EXPECT_EQ(handler.last_start_line, "OPTIONS sip:probe@127.0.0.1:5060 SIP/2.0");
  EXPECT_EQ(handler.last_type, SIP_TRANSPORT_TCP);
  EXPECT_EQ(handler.last_remote.s_addr, address_of("127.0.0.9").s_addr);
  EXPECT_EQ(handler.last_remote_port, 5070);
  EXPECT_EQ(handler.last_local.s_addr, address_of("127.0.0.1").s_addr);
  EXPECT_EQ(handler.last_local_port, 5060);
  EXPECT_EQ(handler.asked_remote.s_addr, address_of("127.0.0.9").s_addr);
  EXPECT_EQ(handler.asked_port, 5070);
  EXPECT_TRUE(handler.asked_message_is_request);
  manager.stop();
}

// start() is not called, so there is nobody to take ownership of the message and the manager has
// to delete it itself.
TEST_F(TransportManagerTest, WithoutAHandlerTheMessageIsDeleted) {
  sip_transport_manager_t manager;
  const int64_t messages_before = RC_GetObjectCount(RC_OBJ_MESSAGE);
  manager.process_received_packet(received(OPTIONS_REQUEST));
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_MESSAGE), messages_before);
}

// A release must look a binding up without creating one: afterwards the count is still 0 and the
// lookup gives null.
TEST_F(TransportManagerTest, ReleaseOnAnEndpointWithoutBindingMakesNone) {
  sip_transport_manager_t manager;
  manager.release_transport(address_of("127.0.0.1"), 5060, address_of("127.0.0.2"), 5070, SIP_TRANSPORT_UDP);
  EXPECT_EQ(manager.get_binding_count(), 0);
  EXPECT_EQ(manager.find_binding(address_of("127.0.0.1"), 5060, SIP_TRANSPORT_UDP), nullptr);
}

TEST_F(TransportManagerTest, SendToAnUnknownPeerFailsWithoutMakingABinding) {
  sip_transport_manager_t manager;
  sip_packet_t packet(true);
  ASSERT_TRUE(packet.parse_datagram_copy(OPTIONS_REQUEST, static_cast<int>(std::strlen(OPTIONS_REQUEST))));
  SIPMessage message(packet);
  message.SetLocalAddress(address_of("127.0.0.1"), 5060);
  // Both the unspecified and the broadcast address are refused as peers with a result of 0, and
  // the refusal must come before a binding is made for the local endpoint.
  message.SetRemoteAddress(address_of("0.0.0.0"), 5070, SIP_TRANSPORT_UDP);
  EXPECT_EQ(manager.send_message(message), 0);
  message.SetRemoteAddress(address_of("255.255.255.255"), 5070, SIP_TRANSPORT_UDP);
  EXPECT_EQ(manager.send_message(message), 0);
  EXPECT_EQ(manager.get_binding_count(), 0);
}

// The packet log at its fullest trace keeps no SDES key and no ICE
// password of an offer, neither received nor sent.
TEST_F(TransportManagerTest, PacketLogKeepsNoSecretOfTheSdp) {
  const std::string body =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\nm=audio 4000 RTP/SAVP 0\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:cFYBg0CE4psqtorPHplFU/XrzVvd7IE9tUCkx1Pr\r\n"
      "a=ice-ufrag:TYcZ\r\na=ice-pwd:3/JvSUQ0/8bpvmYtHQW+NZb6\r\n";
  const std::string invite =
      "INVITE sip:echo@127.0.0.1:5060 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.9:5070;branch=z9hG4bK-9\r\n"
      "From: <sip:a@127.0.0.9>;tag=9\r\n"
      "To: <sip:echo@127.0.0.1>\r\n"
      "Call-ID: c9@127.0.0.9\r\n"
      "CSeq: 1 INVITE\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_TRUE(sip_packet_log().create(folder_.c_str(), SIP_PACKET_LOG_NAME));
  // With every flag bit set, no trace level is left at which the secrets could still be written.
  hal_set_trace_flags(0xFFFFFFFFu);
  {
    sip_transport_manager_t manager;
    manager.start(&handler);
    manager.process_received_packet(received(invite.c_str()));
    EXPECT_EQ(handler.arrivals, 1);
    sip_packet_t packet(true);
    ASSERT_TRUE(packet.parse_datagram_copy(invite.data(), static_cast<int>(invite.size())));
    SIPMessage message(packet);
    message.SetLocalAddress(address_of("127.0.0.1"), 5060);
    message.SetRemoteAddress(address_of("0.0.0.0"), 5070, SIP_TRANSPORT_UDP);
    manager.send_message(message);  // logged, then refused: no such peer
    manager.stop();
  }
  // Closed before reading, so that everything logged is in the file.
  sip_packet_log().close();
  const std::string log = packet_log_text();
  // Both directions must have been logged; on an empty log the absence checks below would pass
  // without proving anything.
  EXPECT_NE(log.find("[RECV]"), std::string::npos) << log;
  EXPECT_NE(log.find("[SEND]"), std::string::npos) << log;
  // Only the beginning of the key is searched for, so a mask that left the first characters
  // readable would fail as well.
  EXPECT_EQ(log.find("cFYBg0CE4psq"), std::string::npos) << log;
  EXPECT_EQ(log.find("3/JvSUQ0"), std::string::npos) << log;
  // The offer has one inline key and is logged once as received and once as sent, which makes two
  // masked keys. Stepping on by one character finds each occurrence once.
  size_t masked = 0;
  for (size_t at = log.find("inline:***"); at != std::string::npos; at = log.find("inline:***", at + 1)) ++masked;
  EXPECT_EQ(masked, 2u) << log;
  EXPECT_NE(log.find("a=ice-pwd:***"), std::string::npos) << log;
}

}  // namespace
