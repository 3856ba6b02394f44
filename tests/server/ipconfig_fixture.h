// A started or initialised service fed with configuration documents: the
// full read, the write, the update operations, and a phone's REGISTER over
// UDP to see what the built-in registrar makes of it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "config_group.h"
#include "gates/sip_gate.h"
#include "hal_text.h"
#include "hal_timer.h"
#include "hal_xml.h"
#include "server_fixture.h"

// Three gates: the local one with two phones, an outer one with its proxy
// and a stream, a direct one with aliases and a stream.
inline const char* const LOCAL_GUID = "5d2b7c10-4e3a-4f21-9b6c-1a2b3c4d5e01";
// Tests cut the document at these texts and search for them in what the service writes, so letter
// case matters as well as value.
inline const char* const OUTER_GUID = "11111111-2222-4333-8444-555555555555";
inline const char* const DIRECT_GUID = "22222222-3333-4444-8555-666666666666";
inline const char* const PHONE_101 = "a0000000-0000-4000-8000-000000000101";
inline const char* const PHONE_102 = "a0000000-0000-4000-8000-000000000102";
inline const char* const OUTER_STREAM = "b0000000-0000-4000-8000-000000000001";
inline const char* const DIRECT_STREAM = "c0000000-0000-4000-8000-000000000001";

// The arguments go into the XML as they are, so a caller must escape characters such as & and
// quotes itself. The same element serves inside a full document and as the body of a stream
// update.
inline std::string phone(const char* guid, const char* user, const char* password) {
  return std::string("<stream type=\"sip\" guid=\"") + guid + "\" trunks=\"2\">"
         "<property key=\"name\" value=\"phone " + user + "\"/>"
         "<property key=\"regtype\" value=\"1\"/>"
         "<property key=\"enabled\" value=\"1\"/>"
         "<property key=\"username\" value=\"" + user + "\"/>"
         "<property key=\"password\" value=\"" + password + "\"/>"
         "</stream>";
}

// Tests depend on the order of the gates and on the direct one being last. Some values are chosen
// to be changed by the read: expire 30 is below what an outer gate accepts, the codecs are listed
// out of q order (8, 0, 18 with q 3, 1, 2), and the outer password needs XML escapes. One alias
// has a port and the other has none.
inline std::string three_gates() {
  return std::string("<ipconfig>") +
         "<gate type=\"sip\" guid=\"" + LOCAL_GUID + "\">"
         "<property key=\"name\" value=\"local\"/>"
         "<property key=\"regtype\" value=\"1\"/>" +
         phone(PHONE_101, "101", "secret-101") + phone(PHONE_102, "102", "secret-102") +
         "</gate>"
         "<gate type=\"sip\" guid=\"" + OUTER_GUID + "\">"
         "<property key=\"name\" value=\"provider\"/>"
         "<property key=\"regtype\" value=\"4\"/>"
         "<property key=\"address\" value=\"voip.example\"/>"
         "<property key=\"sipproxyaddress\" value=\"192.0.2.10:5070\"/>"
         "<property key=\"expire\" value=\"30\"/>"
         "<stream type=\"sip\" guid=\"" + OUTER_STREAM + "\" trunks=\"1\">"
         "<property key=\"name\" value=\"line\"/>"
         "<property key=\"username\" value=\"4951234\"/>"
         "<property key=\"login\" value=\"auth-4951234\"/>"
         "<property key=\"password\" value=\"p&amp;w&quot;\"/>"
         "<numbers><number text=\"200\"/><number text=\"201\"/></numbers>"
         "<codecs><codec id=\"8\" q=\"3\"/><codec id=\"0\" q=\"1\"/><codec id=\"18\" q=\"2\"/></codecs>"
         "</stream>"
         "</gate>"
         "<gate type=\"sip\" guid=\"" + DIRECT_GUID + "\">"
         "<property key=\"name\" value=\"exchange\"/>"
         "<property key=\"regtype\" value=\"5\"/>"
         "<property key=\"address\" value=\"X1\"/>"
         "<property key=\"sipproxyaddress\" value=\"192.0.2.20\"/>"
         "<property key=\"freegate\" value=\"1\"/>"
         "<aliases><alias address=\"192.0.2.21:5080\"/><alias address=\"192.0.2.22\"/></aliases>"
         "<stream type=\"sip\" guid=\"" + DIRECT_STREAM + "\" trunks=\"4\">"
         "<property key=\"name\" value=\"pbx\"/>"
         "<property key=\"defaultcallerid\" value=\"555\"/>"
         "<property key=\"dtmftype\" value=\"1\"/>"
         "<property key=\"trunkcount\" value=\"4\"/>"
         "</stream>"
         "</gate>"
         "</ipconfig>";
}

inline GUID guid_of(const char* text) {
  GUID guid{};
  // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
  // value. A bad text therefore fails the test, but the caller still goes on with the GUID it
  // gets.
  EXPECT_TRUE(hal_string_to_guid(text, &guid)) << text;
  return guid;
}

class IpConfigTest : public ServerTest {
 protected:
  // The test clock is on before a test body makes its service, so the long waits of the service
  // can be passed with Advance instead of being slept through.
  void SetUp() override {
    ServerTest::SetUp();
    hal::test_clock::enable();
  }
  void TearDown() override {
    // The service goes first and the queued calls are drained after it, while the test clock is
    // still on. Left in the shared queue, a call could run in the next test.
    server_.reset();
    g_async_caller.drain();
    hal::test_clock::disable();
    ServerTest::TearDown();
  }

  static void Advance(uint32_t ms) {
    // The drain follows the advance so that work queued by a timer is finished before the test
    // looks at the result.
    ASSERT_TRUE(hal::test_clock::advance(ms));
    g_async_caller.drain();
  }

  // The full read of a whole document.
  static void FullRead(sip_server_t& server, const std::string& text) {
    // The three steps belong together: prepare, one read for each gate, then apply. Apply is
    // asynchronous, and the drain makes its outcome visible when this returns. Elements other than
    // "gate", such as the root, are passed over.
    xml_reader_t reader(text);
    server.ip_config_prepare_read();
    while (reader.read())
      if (reader.is_start_element("gate")) server.ip_config_read(reader);
    server.ip_config_async_apply_read();
    g_async_caller.drain();
  }

  static std::string Write(sip_server_t& server) {
    xml_writer_t writer;
    // The service writes its gates inside the node that is open, so the root is opened here and
    // closed after it. The result is a whole document that FullRead accepts.
    writer.node("ipconfig");
    server.ip_config_write(writer);
    writer.end();
    return hal_utf16_to_utf8(writer.get_utf16le_text());
  }

  // One update document; what the service wrote back for the host.
  static std::string Update(sip_server_t& server, const std::string& gates) {
    // The root is added here, so gates may hold several "gate" elements. Unlike in FullRead, the
    // reader is handed over at the start of the document.
    xml_reader_t reader("<ipconfig>" + gates + "</ipconfig>");
    config_writer_t writer;
    server.ip_config_update(reader, writer);
    g_async_caller.drain();
    return hal_utf16_to_utf8(writer.get_utf16le_text());
  }

  // The status code of the answer to a REGISTER for user from a UDP socket
  // of this test; 0 when none came within the wait.
  int Register(const std::string& user, int wait_ms = 2000) {
    // A real socket with a real timeout: the test clock does not shorten this wait. Pass a small
    // wait_ms where no answer is expected.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    // The local port was left at 0 for the system to choose, so it is read back here for the Via
    // and Contact headers.
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string port = std::to_string(ntohs(local.sin_port));
    // A fresh number in the branch, tag and Call-ID makes each call a new registration attempt;
    // otherwise a second one for the same user could be answered as a retransmission of the first.
    const std::string n = std::to_string(++sent_);
    const std::string text = "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK-reg-" + user + "-" +
                             n + "\r\n"
                             "Max-Forwards: 70\r\n"
                             "From: <sip:" + user + "@127.0.0.1>;tag=reg-" + n + "\r\n"
                             "To: <sip:" + user + "@127.0.0.1>\r\n"
                             "Call-ID: reg-" + user + "-" + n + "@test\r\n"
                             "CSeq: 1 REGISTER\r\n"
                             "Contact: <sip:" + user + "@127.0.0.1:" + port + ">\r\n"
                             "Expires: 60\r\n"
                             "Content-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // Split into seconds and microseconds: 2000 ms gives {2, 0} and 300 ms gives {0, 300000}.
    timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer) - 1, 0);
    ::close(fd);
    // recv gives -1 on a timeout, which also lands here. "SIP/2.0 " takes 8 bytes and the code
    // with its space 4 more, hence 12. From "SIP/2.0 401 ..." the copy is "401 ", which ends the
    // number for atoi although the buffer has no terminator.
    if (got < 12) return 0;
    return std::atoi(std::string(buffer + 8, 4).c_str());
  }

  int sent_ = 0;
};
