// WebSocket connections on loopback, served by real reader threads: a raw
// client upgrades an accepted TCP connection and speaks frames.
#include "sip_websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "answering_agent.h"
#include "hal_timer.h"
#include "sip_reader.h"
#include "sip_stack.h"
#include "sip_stack_event.h"
#include "sip_transaction_id.h"
#include "sip_user_agent.h"
#include "transport_fixture.h"

namespace {

using namespace transport_test;

const char kReject[] =
    "HTTP/1.1 400 Bad Request\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: sip\r\n\r\n";
const char kAccept[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: sip\r\n\r\n";

std::string upgrade_request(const std::string& extra = "", const std::string& protocol = "sip",
                            const std::string& version = "13", const std::string& start_line = "GET / HTTP/1.1",
                            const std::string& connection = "Upgrade") {
  return start_line + "\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: " + connection +
         "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " + protocol +
         "\r\nSec-WebSocket-Version: " + version + "\r\n" + extra + "\r\n";
}

struct client_frame_t {
  int opcode = SIP_WS_TEXT;
  std::string payload;
  bool fin = true;
  bool masked = true;
  uint8_t rsv = 0;
  // Written in place of the real length when set (the payload is not sent).
  bool fake_length = false;
  uint64_t length = 0;
};

// A client frame as a browser writes it: masked, with the shortest length form.
std::string encode(const client_frame_t& frame) {
  const uint64_t length = frame.fake_length ? frame.length : frame.payload.size();
  std::string out;
  out += static_cast<char>((frame.fin ? 0x80 : 0) | (frame.rsv << 4) | frame.opcode);
  const char mask_bit = frame.masked ? static_cast<char>(0x80) : 0;
  if (length < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (length < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(length >> (8 * i));
  }
  const uint8_t key[4] = {0x12, 0x9a, 0x5c, 0xe3};
  if (frame.masked) out.append(reinterpret_cast<const char*>(key), 4);
  if (frame.fake_length) return out;
  for (size_t i = 0; i < frame.payload.size(); ++i)
    out += frame.masked ? static_cast<char>(frame.payload[i] ^ key[i % 4]) : frame.payload[i];
  return out;
}

struct server_frame_t {
  uint8_t byte0 = 0;
  uint8_t byte1 = 0;
  std::string payload;
};

// Exactly count bytes, or fewer when the connection ends or time runs out.
std::string read_exact(peer_t& peer, size_t count, int timeout_ms = 3000) {
  std::string all;
  while (all.size() < count) {
    array_t<net_socket_t*> sockets;
    sockets.append(&peer.socket);
    if (net_socket_t::select(sockets, timeout_ms) < 1) break;
    std::vector<char> buffer(count - all.size());
    const int got = peer.socket.recv(buffer.data(), static_cast<int>(buffer.size()));
    if (got <= 0) break;
    all.append(buffer.data(), static_cast<size_t>(got));
  }
  return all;
}

// Takes every whole frame off the front of the bytes received so far.
void take_frames(std::string& received, std::vector<server_frame_t>& frames) {
  for (;;) {
    if (received.size() < 2) return;
    const auto byte1 = static_cast<uint8_t>(received[1]);
    size_t header = 2;
    uint64_t length = byte1 & 0x7f;
    if (length >= 126) {
      header += length == 126 ? 2 : 8;
      if (received.size() < header) return;
      length = 0;
      for (size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<uint8_t>(received[i]);
    }
    if (received.size() < header + length) return;
    frames.push_back({static_cast<uint8_t>(received[0]), byte1, received.substr(header, static_cast<size_t>(length))});
    received.erase(0, header + static_cast<size_t>(length));
  }
}

// Numbered pings, so that the pongs show their order.
std::string ping_payload(int n) {
  char number[16];
  std::snprintf(number, sizeof(number), "%08d", n);
  return std::string(number) + std::string(92, '.');
}

class WebSocketConcurrencyTest : public transport_fixture_t {
 protected:
  void SetUp() override {
    transport_fixture_t::SetUp();
    listener = make_tcp_listener();
    ASSERT_TRUE(manager->add_to_reader(listener));
  }

  std::unique_ptr<peer_t> connect_peer() {
    auto peer = std::make_unique<peer_t>(NET_SOCKET_TCP);
    EXPECT_TRUE(peer->connect(listener->get_port()));
    return peer;
  }

  // A connected client past the handshake.
  std::unique_ptr<peer_t> websocket_peer() {
    auto peer = connect_peer();
    EXPECT_GT(peer->send(upgrade_request()), 0);
    EXPECT_EQ(read_exact(*peer, sizeof(kAccept) - 1), kAccept);
    return peer;
  }

  sip_ref_t<sip_transport_t> ws_transport(const peer_t& peer) {
    return listener->find_transport(loopback(), peer.port, SIP_TRANSPORT_WS);
  }

  // One frame from the server.
  static bool read_frame(peer_t& peer, server_frame_t& frame) {
    const std::string head = read_exact(peer, 2);
    if (head.size() != 2) return false;
    frame.byte0 = static_cast<uint8_t>(head[0]);
    frame.byte1 = static_cast<uint8_t>(head[1]);
    uint64_t length = frame.byte1 & 0x7f;
    if (length >= 126) {
      const std::string extended = read_exact(peer, length == 126 ? 2 : 8);
      length = 0;
      for (char c : extended) length = (length << 8) | static_cast<uint8_t>(c);
    }
    frame.payload = read_exact(peer, static_cast<size_t>(length));
    return frame.payload.size() == length;
  }

  // The peer sees the connection end and the manager reports it.
  void expect_closed(peer_t& peer) {
    EXPECT_EQ(peer.receive_all(), "") << "nothing more, then the close";
    ASSERT_TRUE(handler.wait_until([&] { return handler.closed.size() == 1; }));
    {
      std::lock_guard<std::mutex> guard(handler.mutex);
      EXPECT_EQ(handler.closed[0].type, SIP_TRANSPORT_WS);
    }
    EXPECT_TRUE(eventually([&] { return listener->transport_count() == 0; }));
  }

  // A client that has stopped reading: small buffers at both ends, and
  // numbered pings until the server holds pongs the socket would not take.
  std::unique_ptr<peer_t> stalled_peer(sip_ref_t<sip_transport_t>& transport, int& pings) {
    auto peer = std::make_unique<peer_t>(NET_SOCKET_TCP);
    EXPECT_TRUE(peer->socket.set_receive_buffer_size(4096));
    EXPECT_TRUE(peer->connect(listener->get_port()));
    EXPECT_GT(peer->send(upgrade_request()), 0);
    EXPECT_EQ(read_exact(*peer, sizeof(kAccept) - 1), kAccept);
    transport = ws_transport(*peer);
    if (!transport) return peer;
    auto* stream = static_cast<sip_transport_tcp_t*>(transport.get());
    EXPECT_TRUE(stream->socket.set_send_buffer_size(4096));
    while (pings < 20000) {
      std::string batch;
      for (int i = 0; i < 16; ++i) batch += encode({SIP_WS_PING, ping_payload(pings++)});
      if (peer->send(batch) <= 0) break;
      if (eventually([&] { return stream->send_queued() > 0; }, 20)) break;
    }
    EXPECT_GT(stream->send_queued(), 0) << pings << " pings";
    return peer;
  }

  sip_transport_tcp_listener_t* listener = nullptr;
};

TEST_F(WebSocketConcurrencyTest, RefusedUpgradesGetThe400TextAndClose) {
  const std::string refused[] = {
      upgrade_request("", "xmpp, mqtt"),
      upgrade_request("", "sip", "8"),
      upgrade_request("", "sip", "13", "POST / HTTP/1.1"),
      // Not a handshake before: it went up as a SIP request.
      upgrade_request("", "sip", "13", "GET / HTTP/1.0"),
      upgrade_request("", "sip", "13", "GET / HTTP/1.1", "Upgraded"),
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Protocol: sip\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(220, 'k') +
          "\r\nSec-WebSocket-Protocol: sip\r\nSec-WebSocket-Version: 13\r\n\r\n",
  };
  size_t closed = 0;
  for (const std::string& request : refused) {
    auto peer = connect_peer();
    ASSERT_GT(peer->send(request), 0);
    EXPECT_EQ(peer->receive_all(), kReject) << request;
    ++closed;
    ASSERT_TRUE(handler.wait_until([&] { return handler.closed.size() == closed; }));
    std::lock_guard<std::mutex> guard(handler.mutex);
    EXPECT_EQ(handler.closed.back().type, SIP_TRANSPORT_TCP);
  }
  EXPECT_EQ(handler.arrival_count(), 0u);
  EXPECT_TRUE(eventually([&] { return listener->transport_count() == 0; }));
}

// Browsers offer permessage-deflate; the answer never takes it up.
TEST_F(WebSocketConcurrencyTest, AcceptIgnoresOfferedExtensions) {
  auto peer = connect_peer();
  ASSERT_GT(peer->send(upgrade_request("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n")), 0);
  EXPECT_EQ(read_exact(*peer, sizeof(kAccept) - 1), kAccept);
  EXPECT_TRUE(ws_transport(*peer));
  EXPECT_FALSE(listener->find_transport(loopback(), peer->port, SIP_TRANSPORT_TCP));
}

// What browsers and proxies send besides the plain form.
TEST_F(WebSocketConcurrencyTest, AcceptedUpgradeForms) {
  const std::string accepted[] = {
      upgrade_request("", "foo, sip"),
      upgrade_request("", "sip, xmpp"),
      upgrade_request("", "sip", "13", "GET / HTTP/1.1", "upgrade"),
      upgrade_request("", "sip", "13", "GET / HTTP/1.1", "keep-alive, Upgrade"),
  };
  std::vector<std::unique_ptr<peer_t>> peers;
  for (const std::string& request : accepted) {
    peers.push_back(connect_peer());
    ASSERT_GT(peers.back()->send(request), 0);
    EXPECT_EQ(read_exact(*peers.back(), sizeof(kAccept) - 1), kAccept) << request;
    EXPECT_TRUE(ws_transport(*peers.back())) << request;
  }
  EXPECT_EQ(handler.closed_count(), 0u);
}

TEST_F(WebSocketConcurrencyTest, MaskedFrameBecomesOnePacketOfTypeWs) {
  auto peer = websocket_peer();
  // A short request and one whose frame needs the 16-bit length.
  const std::string small = request_text("ws-small");
  const std::string large = request_text("ws-large", "", std::string(1000, 'b'));
  ASSERT_GT(peer->send(encode({SIP_WS_TEXT, small})), 0);
  ASSERT_GT(peer->send(encode({SIP_WS_BINARY, large})), 0);
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 2; }));
  EXPECT_EQ(handler.arrivals[0].call_id, "ws-small");
  EXPECT_EQ(handler.arrivals[0].type, SIP_TRANSPORT_WS);
  EXPECT_EQ(handler.arrivals[0].remote_port, peer->port);
  EXPECT_EQ(handler.arrivals[1].call_id, "ws-large");
  EXPECT_EQ(handler.arrivals[1].body, std::string(1000, 'b'));
  EXPECT_EQ(handler.closed_count(), 0u);
}

TEST_F(WebSocketConcurrencyTest, FragmentedMessageIsRaisedWithItsLastFrame) {
  auto peer = websocket_peer();
  const std::string text = request_text("ws-fragments", "", "body");
  const size_t third = text.size() / 3;
  // A ping after the first two fragments shows they have been read.
  ASSERT_GT(peer->send(encode({SIP_WS_TEXT, text.substr(0, third), false}) +
                       encode({SIP_WS_CONTINUATION, text.substr(third, third), false}) +
                       encode({SIP_WS_PING, "p"})),
            0);
  server_frame_t pong;
  ASSERT_TRUE(read_frame(*peer, pong));
  EXPECT_EQ(pong.byte0, 0x8a);
  EXPECT_EQ(handler.arrival_count(), 0u);
  ASSERT_GT(peer->send(encode({SIP_WS_CONTINUATION, text.substr(2 * third)})), 0);
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 1; }));
  EXPECT_EQ(handler.arrivals[0].call_id, "ws-fragments");
  EXPECT_EQ(handler.arrivals[0].body, "body");
}

TEST_F(WebSocketConcurrencyTest, PingAndMessageInOneWrite) {
  auto peer = websocket_peer();
  ASSERT_GT(peer->send(encode({SIP_WS_PING, "\x01\x02\x03\x04"}) + encode({SIP_WS_TEXT, request_text("after-ping")})), 0);
  server_frame_t pong;
  ASSERT_TRUE(read_frame(*peer, pong));
  EXPECT_EQ(pong.byte0, 0x8a) << "FIN and pong";
  EXPECT_EQ(pong.byte1, 4) << "unmasked, 4 bytes";
  EXPECT_EQ(pong.payload, "\x01\x02\x03\x04");
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 1; }));
  EXPECT_EQ(handler.arrivals[0].call_id, "after-ping");
}

TEST_F(WebSocketConcurrencyTest, CrLfKeepAliveMessagesAreIgnored) {
  auto peer = websocket_peer();
  ASSERT_GT(peer->send(encode({SIP_WS_TEXT, "\r\n\r\n"}) + encode({SIP_WS_TEXT, "\r\n"}) +
                       encode({SIP_WS_TEXT, request_text("after-keep-alive")})),
            0);
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 1; }));
  EXPECT_EQ(handler.arrivals[0].call_id, "after-keep-alive");
  EXPECT_EQ(handler.closed_count(), 0u);
}

TEST_F(WebSocketConcurrencyTest, CloseIsEchoedWithItsReason) {
  auto peer = websocket_peer();
  const std::string payload = std::string("\x03\xe8", 2) + "going away";
  ASSERT_GT(peer->send(encode({SIP_WS_CLOSE, payload})), 0);
  server_frame_t echo;
  ASSERT_TRUE(read_frame(*peer, echo));
  EXPECT_EQ(echo.byte0, 0x88);
  EXPECT_EQ(echo.byte1, payload.size());
  EXPECT_EQ(echo.payload, payload) << "status 1000 and the reason";
  expect_closed(*peer);
}

TEST_F(WebSocketConcurrencyTest, BadFramesCloseTheConnection) {
  const std::string request = request_text("never");
  client_frame_t unmasked{SIP_WS_TEXT, request};
  unmasked.masked = false;
  // An empty unmasked frame has no key: read as masked it would wait for, or
  // take, four bytes of the next frame.
  client_frame_t unmasked_empty{SIP_WS_PONG, ""};
  unmasked_empty.masked = false;
  client_frame_t rsv1{SIP_WS_TEXT, request};
  rsv1.rsv = 4;
  client_frame_t wrapping{SIP_WS_TEXT, ""};
  wrapping.fake_length = true;
  wrapping.length = 0xfffffff8u;
  client_frame_t huge{SIP_WS_TEXT, ""};
  huge.fake_length = true;
  huge.length = 0x100000000ull;
  client_frame_t too_big{SIP_WS_TEXT, ""};
  too_big.fake_length = true;
  too_big.length = 65536 - 8 + 1;
  struct case_t {
    const char* what;
    std::string bytes;
  };
  const case_t cases[] = {
      {"unmasked with data", encode(unmasked)},
      {"unmasked and empty", encode(unmasked_empty)},
      {"RSV1", encode(rsv1)},
      {"opcode 3", encode({3, request})},
      {"opcode 11", encode({11, request})},
      {"length that wraps 32 bits", encode(wrapping) + std::string(64, 'x')},
      {"length above 4 gigabytes", encode(huge)},
      {"frame larger than the buffer", encode(too_big)},
      {"message larger than the buffer",
       encode({SIP_WS_TEXT, std::string(40000, 'a'), false}) + encode({SIP_WS_CONTINUATION, std::string(40000, 'a')})},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = websocket_peer();
    ASSERT_GT(peer->send(c.bytes), 0);
    expect_closed(*peer);
    std::lock_guard<std::mutex> guard(handler.mutex);
    handler.closed.clear();
  }
  EXPECT_EQ(handler.arrival_count(), 0u);
}

// Control frames: whole and at most 125 bytes, or the peer gets a close with
// 1002 and the connection ends.
TEST_F(WebSocketConcurrencyTest, ControlFrameVerdicts) {
  const std::string close_1002 = std::string("\x88\x02\x03\xea", 4);
  const std::string reason = std::string("\x03\xe8", 2);
  auto unfinished = [](int opcode, const std::string& payload) { return client_frame_t{opcode, payload, false}; };
  client_frame_t long_form_ping{SIP_WS_PING, ""};
  long_form_ping.fake_length = true;
  long_form_ping.length = 70000;
  client_frame_t huge_pong{SIP_WS_PONG, ""};
  huge_pong.fake_length = true;
  huge_pong.length = 0x100000000ull;
  struct case_t {
    const char* what;
    std::string bytes;
    // The frame the server answers with; for a close 1002 the connection ends.
    std::string answer;
  };
  const case_t cases[] = {
      {"ping of 125 bytes", encode({SIP_WS_PING, std::string(125, 'p')}),
       std::string("\x8a\x7d", 2) + std::string(125, 'p')},
      {"empty ping", encode({SIP_WS_PING, ""}), std::string("\x8a\x00", 2)},
      {"ping of 126 bytes", encode({SIP_WS_PING, std::string(126, 'p')}), close_1002},
      {"pong of 200 bytes", encode({SIP_WS_PONG, std::string(200, 'p')}), close_1002},
      {"close of 126 bytes", encode({SIP_WS_CLOSE, reason + std::string(124, 'r')}), close_1002},
      {"ping in the 64-bit length form", encode(long_form_ping), close_1002},
      {"pong above 4 gigabytes", encode(huge_pong), close_1002},
      {"ping without FIN", encode(unfinished(SIP_WS_PING, "p")), close_1002},
      {"empty pong without FIN", encode(unfinished(SIP_WS_PONG, "")), close_1002},
      {"close without FIN", encode(unfinished(SIP_WS_CLOSE, reason)), close_1002},
      {"ping without FIN inside a message",
       encode(unfinished(SIP_WS_TEXT, "OPTIONS")) + encode(unfinished(SIP_WS_PING, "p")), close_1002},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = websocket_peer();
    ASSERT_GT(peer->send(c.bytes), 0);
    EXPECT_EQ(read_exact(*peer, c.answer.size()), c.answer);
    if (c.answer == close_1002) {
      expect_closed(*peer);
    } else {
      EXPECT_TRUE(ws_transport(*peer)) << "still open";
      peer.reset();
      ASSERT_TRUE(handler.wait_until([&] { return handler.closed.size() == 1; }));
    }
    std::lock_guard<std::mutex> guard(handler.mutex);
    handler.closed.clear();
  }
  EXPECT_EQ(handler.arrival_count(), 0u);
}

// Pongs the socket does not take wait in the connection's queue: the reader
// goes on, a frame sent meanwhile follows the queued bytes whole, and what
// is left goes out as the peer reads.
TEST_F(WebSocketConcurrencyTest, QueuedPongsLeaveTheReaderFreeAndTheStreamWhole) {
  sip_ref_t<sip_transport_t> transport;
  int pings = 0;
  auto peer = stalled_peer(transport, pings);
  ASSERT_TRUE(transport);
  auto* stream = static_cast<sip_transport_tcp_t*>(transport.get());
  ASSERT_GT(stream->send_queued(), 0);

  ASSERT_GT(peer->send(encode({SIP_WS_TEXT, request_text("behind-pings")})), 0);
  EXPECT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 1; }, 1000)) << "the reader is not held";

  const std::string text = "after the pongs";
  std::atomic<int> sent{0};
  std::thread sender([&] { sent = stream->ws_send_frame(SIP_WS_TEXT, text.data(), static_cast<int>(text.size())); });

  std::string received;
  std::vector<server_frame_t> frames;
  int next_pong = 0;
  int texts = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((next_pong < pings || texts == 0) && std::chrono::steady_clock::now() < deadline) {
    const std::string got = peer->receive(200);
    if (got.empty()) {
      // Nothing more comes until the reader runs again.
      ASSERT_GT(peer->send(encode({SIP_WS_PING, ping_payload(pings++)})), 0);
      continue;
    }
    received += got;
    take_frames(received, frames);
    for (const server_frame_t& frame : frames) {
      if (frame.byte0 == 0x81) {
        EXPECT_EQ(frame.payload, text);
        ++texts;
        continue;
      }
      ASSERT_EQ(frame.byte0, 0x8a) << "pong " << next_pong;
      ASSERT_EQ(frame.payload, ping_payload(next_pong)) << "in order";
      ++next_pong;
    }
    frames.clear();
  }
  sender.join();
  std::printf("pings %d, every pong and the text frame read whole\n", pings);
  EXPECT_EQ(next_pong, pings);
  EXPECT_EQ(texts, 1);
  EXPECT_EQ(sent.load(), static_cast<int>(2 + text.size()));
  EXPECT_EQ(received, "");
  EXPECT_TRUE(eventually([&] { return stream->send_queued() == 0; }));
  EXPECT_EQ(handler.closed_count(), 0u);
}

// Queued pongs go out as soon as the socket takes them: the peer only reads,
// and no later frame or read on the server's side is needed to push them.
TEST_F(WebSocketConcurrencyTest, QueuedPongsGoOutOnWritabilityAlone) {
  sip_ref_t<sip_transport_t> transport;
  int pings = 0;
  auto peer = stalled_peer(transport, pings);
  ASSERT_TRUE(transport);
  auto* stream = static_cast<sip_transport_tcp_t*>(transport.get());
  ASSERT_GT(stream->send_queued(), 0);

  std::string received;
  std::vector<server_frame_t> frames;
  int next_pong = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (next_pong < pings && std::chrono::steady_clock::now() < deadline) {
    received += peer->receive(200);
    take_frames(received, frames);
    for (const server_frame_t& frame : frames) {
      ASSERT_EQ(frame.byte0, 0x8a) << "pong " << next_pong;
      ASSERT_EQ(frame.payload, ping_payload(next_pong)) << "in order";
      ++next_pong;
    }
    frames.clear();
  }
  std::printf("pings %d, pongs read %d without another frame\n", pings, next_pong);
  EXPECT_EQ(next_pong, pings);
  EXPECT_EQ(received, "");
  EXPECT_TRUE(eventually([&] { return stream->send_queued() == 0; }));
  EXPECT_EQ(handler.closed_count(), 0u);
}

// A frame the socket took only in part: a pong and a text frame queued
// behind it reach the peer after its last byte, each whole.
TEST_F(WebSocketConcurrencyTest, FramesBehindAPartlyWrittenFrameFollowItWhole) {
  auto peer = std::make_unique<peer_t>(NET_SOCKET_TCP);
  ASSERT_TRUE(peer->socket.set_receive_buffer_size(4096));
  ASSERT_TRUE(peer->connect(listener->get_port()));
  ASSERT_GT(peer->send(upgrade_request()), 0);
  ASSERT_EQ(read_exact(*peer, sizeof(kAccept) - 1), kAccept);
  sip_ref_t<sip_transport_t> transport = ws_transport(*peer);
  ASSERT_TRUE(transport);
  auto* stream = static_cast<sip_transport_tcp_t*>(transport.get());
  ASSERT_TRUE(stream->socket.set_send_buffer_size(4096));

  const std::string big(100000, 'b');
  ASSERT_EQ(stream->ws_send_frame(SIP_WS_TEXT, big.data(), static_cast<int>(big.size())),
            static_cast<int>(big.size() + 10));
  const int64_t left = stream->send_queued();
  ASSERT_GT(left, 0) << "the socket took the whole frame: nothing to show";
  ASSERT_LT(left, static_cast<int64_t>(big.size()));
  // The request behind the ping arrives once the pong is queued.
  ASSERT_GT(peer->send(encode({SIP_WS_PING, "mid"}) + encode({SIP_WS_TEXT, request_text("behind-ping")})), 0);
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == 1; }));
  const std::string after = "after";
  ASSERT_EQ(stream->ws_send_frame(SIP_WS_TEXT, after.data(), static_cast<int>(after.size())),
            static_cast<int>(after.size() + 2));

  server_frame_t frame;
  ASSERT_TRUE(read_frame(*peer, frame));
  EXPECT_EQ(frame.byte0, 0x81);
  EXPECT_EQ(frame.payload, big);
  ASSERT_TRUE(read_frame(*peer, frame));
  EXPECT_EQ(frame.byte0, 0x8a);
  EXPECT_EQ(frame.payload, "mid");
  ASSERT_TRUE(read_frame(*peer, frame));
  EXPECT_EQ(frame.byte0, 0x81);
  EXPECT_EQ(frame.payload, after);
  std::printf("%lld of %zu bytes left for the reader to write\n", static_cast<long long>(left), big.size() + 10);
  EXPECT_EQ(peer->receive(100), "");
  EXPECT_EQ(stream->send_queued(), 0);
}

// Frames pipelined while the connection's share of received work is spent
// wait with the peer; once the work is handled every message arrives, once
// and in order.
TEST_F(WebSocketConcurrencyTest, PipelinedFramesAreHeldToTheConnectionsShare) {
  sip_stream_limits_t limits = manager->get_stream_limits();
  limits.connection_queue_bytes = 4096;
  manager->set_stream_limits(limits);
  auto peer = websocket_peer();
  deferred_call_gate_t gate;
  ASSERT_TRUE(gate.held());

  constexpr int kMessages = 200;
  std::string frames;
  for (int i = 0; i < kMessages; ++i) frames += encode({SIP_WS_TEXT, request_text("ws-share-" + std::to_string(i))});
  ASSERT_EQ(peer->send(frames), static_cast<int>(frames.size()));
  ASSERT_TRUE(eventually([&] { return manager->receive_budget().queued() >= limits.connection_queue_bytes; }))
      << "the packets are charged";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int64_t queued = manager->receive_budget().queued();
  const int64_t packets = RC_GetObjectCount(RC_OBJ_PACKET);
  std::printf("%d frames of %zu bytes sent; held: %lld bytes charged, %lld packets\n", kMessages,
              frames.size(), static_cast<long long>(queued), static_cast<long long>(packets));
  EXPECT_LT(queued, limits.connection_queue_bytes + 1024);
  EXPECT_LT(packets, 10) << "the rest stays with the peer";

  gate.open();
  ASSERT_TRUE(handler.wait_until([&] { return handler.arrivals.size() == kMessages; }, 10000))
      << handler.arrivals.size();
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(handler.arrivals[i].call_id, "ws-share-" + std::to_string(i));
  EXPECT_TRUE(eventually([&] { return manager->receive_budget().queued() == 0; }));
}

// A frame, or a message of several, that is not complete within the message
// deadline ends the connection, however steadily its bytes drip in.
TEST_F(WebSocketConcurrencyTest, DrippingFrameIsEndedAtTheMessageDeadline) {
  const uint32_t deadline = manager->get_stream_limits().message_deadline_ms;
  const std::string frame = encode({SIP_WS_TEXT, request_text("ws-drip")});
  // What starts the frame, then what drips in a byte a second.
  struct row_t {
    const char* what;
    std::string start;
    std::string drip;
  } rows[] = {
      {"cut in the header", frame.substr(0, 3), frame.substr(3)},
      {"cut in the payload", frame.substr(0, 40), frame.substr(40)},
      {"between the fragments of a message", encode({SIP_WS_TEXT, "OPTIONS sip:", false}),
       encode({SIP_WS_CONTINUATION, request_text("ws-drip").substr(12)})},
  };
  hal::test_clock::enable();
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    auto peer = websocket_peer();
    sip_ref_t<sip_transport_t> transport = ws_transport(*peer);
    ASSERT_TRUE(transport);
    // The pong shows the reader has the start of the frame: the clock runs.
    ASSERT_GT(peer->send(encode({SIP_WS_PING, "t"}) + row.start), 0);
    server_frame_t pong;
    ASSERT_TRUE(read_frame(*peer, pong));
    const int seconds = static_cast<int>(deadline / 1000);
    for (int second = 0; second <= seconds; ++second) {
      EXPECT_FALSE(transport->is_destroyed()) << second << " s";
      ASSERT_GT(peer->send(row.drip.substr(static_cast<size_t>(second), 1)), 0);
      hal::test_clock::advance(1000);
      listener->upkeep();
    }
    // The reader stamps the frame's start when it reads those bytes, which
    // on a busy machine can be after the pong came back and the clock's first
    // step: one step of slack.
    if (!transport->is_destroyed()) {
      hal::test_clock::advance(1000);
      listener->upkeep();
    }
    EXPECT_TRUE(transport->is_destroyed());
    expect_closed(*peer);
    std::lock_guard<std::mutex> guard(handler.mutex);
    handler.closed.clear();
  }
  hal::test_clock::disable();
  EXPECT_EQ(handler.arrival_count(), 0u);
}

TEST_F(WebSocketConcurrencyTest, MessagesGoOutAsUnmaskedTextFrames) {
  auto peer = websocket_peer();
  sip_ref_t<sip_transport_t> transport = ws_transport(*peer);
  ASSERT_TRUE(transport);
  auto* stream = static_cast<sip_transport_tcp_t*>(transport.get());

  struct form_t {
    size_t length;
    uint8_t byte1;
  };
  const form_t forms[] = {{100, 100}, {200, 126}, {70000, 127}};
  for (const form_t& form : forms) {
    const std::string payload(form.length, 'z');
    EXPECT_EQ(stream->ws_send_frame(SIP_WS_TEXT, payload.data(), static_cast<int>(payload.size())),
              static_cast<int>(form.length + (form.byte1 == 127 ? 10 : form.byte1 == 126 ? 4 : 2)));
    server_frame_t frame;
    ASSERT_TRUE(read_frame(*peer, frame)) << form.length;
    EXPECT_EQ(frame.byte0, 0x81);
    EXPECT_EQ(frame.byte1, form.byte1) << form.length;
    EXPECT_EQ(frame.payload, payload);
  }

  const std::string text = request_text("ws-out");
  auto message = message_from(text);
  const int sent = transport->send(*message);
  server_frame_t frame;
  ASSERT_TRUE(read_frame(*peer, frame));
  EXPECT_EQ(frame.byte0, 0x81);
  EXPECT_EQ(frame.byte1 & 0x80, 0) << "never masked";
  EXPECT_EQ(frame.payload, message->AsString().str());
  EXPECT_EQ(static_cast<size_t>(sent), frame.payload.size() + (frame.payload.size() < 126 ? 2 : 4));
  ASSERT_TRUE(handler.wait_until([&] { return handler.sent == 1; }));
}

std::string options_probe(uint16_t to_port, uint16_t from_port, int n) {
  const std::string number = std::to_string(n);
  return "OPTIONS sip:ok@127.0.0.1:" + std::to_string(to_port) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
         std::to_string(from_port) + ";branch=z9hG4bK-probe-" + number +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:probe@127.0.0.1>;tag=p" + number +
         "\r\nTo: <sip:ok@127.0.0.1>\r\nCall-ID: probe-" + number + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

class WebSocketFloodTest : public LiveCountersTest {};

// A client pings without end and never reads: datagrams are still answered at
// once, and the client is dropped once its pongs pass the queue's bound.
TEST_F(WebSocketFloodTest, PingFloodFromAClientThatNeverReadsLeavesUdpAnswered) {
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);
  peer_t probe(NET_SOCKET_UDP);
  {
    answering_agent_t agent;
    agent.GetStack().set_accepting(true);
    ASSERT_TRUE(agent.Start(2, loopback(), port, true));

    // One client after the other, for as long as the probes run.
    std::atomic<bool> flooding{true};
    std::atomic<int> pings{0};
    std::atomic<int> clients{0};
    std::atomic<int> dropped{0};
    std::atomic<int> failed_upgrades{0};
    std::atomic<size_t> pong_bytes{0};
    std::thread flood([&] {
      std::string batch;
      for (int i = 0; i < 16; ++i) batch += encode({SIP_WS_PING, std::string(125, 'f')});
      while (flooding.load()) {
        peer_t client(NET_SOCKET_TCP);
        client.socket.set_receive_buffer_size(4096);
        if (!client.connect(port) || client.send(upgrade_request()) <= 0 ||
            read_exact(client, sizeof(kAccept) - 1) != kAccept) {
          ++failed_upgrades;
          continue;
        }
        ++clients;
        bool sending = true;
        while (flooding.load() && (sending = client.send(batch) > 0)) pings += 16;
        // A send that timed out is a server that stopped reading, not a drop.
        if (!sending && net_t::get_last_error() != ETIMEDOUT) ++dropped;
        // What the server wrote before it let the client go.
        pong_bytes += client.receive_all(200).size();
      }
    });

    const auto start = std::chrono::steady_clock::now();
    int probes = 0;
    int answered = 0;
    int64_t worst_ms = 0;
    for (; std::chrono::steady_clock::now() - start < std::chrono::seconds(2); ++probes) {
      const auto sent_at = std::chrono::steady_clock::now();
      ASSERT_GT(probe.send_to(options_probe(port, probe.port, probes), port), 0);
      const std::string response = probe.receive(3000);
      const int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent_at).count();
      worst_ms = std::max(worst_ms, ms);
      if (response.rfind("SIP/2.0 200", 0) == 0) ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    flooding = false;
    flood.join();
    std::printf("clients %d, dropped %d, pings sent %d, pongs written %zu, probes %d answered %d, slowest answer "
                "%lld ms, failed upgrades %d\n",
                clients.load(), dropped.load(), pings.load(), pong_bytes.load() / 127, probes, answered,
                static_cast<long long>(worst_ms), failed_upgrades.load());
    EXPECT_GE(dropped.load(), 1);
    EXPECT_GE(dropped.load(), clients.load() - 1) << "every client but the last one is dropped";
    EXPECT_LT(pong_bytes.load() / 127, static_cast<size_t>(pings.load())) << "pongs past the bound were never written";
    EXPECT_EQ(answered, probes);
    EXPECT_LT(worst_ms, 1000);
    agent.Terminate();
  }
  g_async_caller.drain();
}

}  // namespace
