// Public channels: the listener started as a public gate starts it, clients
// of the host's framing connecting, handing over their information,
// sending "message" and "stream" requests to a bound trunk, and the tick
// that removes the records of channels that went. Malformed frames and the
// bounds each close the offending channel only.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>

#include "channel_fixture.h"
#include "hal_text.h"

namespace {

std::string length_prefix(uint32_t length) {
  const uint32_t wire = htonl(length);
  return std::string(reinterpret_cast<const char*>(&wire), sizeof(wire));
}

std::string framed(const std::string& payload) {
  return length_prefix(static_cast<uint32_t>(payload.size())) + payload;
}

TEST(PublicChannelFraming, RoundTripAndRefusals) {
  pc_frame_t request;
  request.kind = pc_frame_t::REQUEST;
  request.name = "stream";
  request.number = 7;
  request.flags = 1;
  request.text = "video";
  request.data = std::string("\0\x01\x02", 3);
  const std::string bytes = pc_encode_frame(request);
  pc_frame_t back;
  ASSERT_TRUE(pc_parse_payload(bytes.data() + 4, bytes.size() - 4, &back));
  EXPECT_EQ(back.kind, pc_frame_t::REQUEST);
  EXPECT_EQ(back.name, "stream");
  EXPECT_EQ(back.number, 7u);
  EXPECT_EQ(back.flags, 1u);
  EXPECT_EQ(back.text, "video");
  EXPECT_EQ(back.data, request.data);

  const struct {
    const char* payload;
    bool ok;
  } rows[] = {
      {"CONNECT\n\n<info/>", true},
      {"REQUEST message\nText-Length: 0\n\nhello", true},
      {"RESPONSE message\nResult: 1\n\n", true},
      {"REQUEST message\n\n", true},
      {"HELLO\n\n", false},
      {"CONNECT\n", false},                                   // no end of fields
      {"REQUEST \n\n", false},                                // no name
      {"REQUEST a b\n\n", false},                             // a blank in the name
      {"REQUEST abcdefghijabcdefghijabcdefghijabcdefghijabcdefgh\n\n", false},  // 48 characters
      {"REQUEST m\nNumber: 1\nNumber: 2\n\n", false},         // a field twice
      {"REQUEST m\nNumber: 4294967296\n\n", false},           // past 32 bits
      {"REQUEST m\nNumber: -1\n\n", false},
      {"REQUEST m\nColour: red\n\n", false},
      {"REQUEST m\nNumber:1\n\n", false},
      {"REQUEST m\nText-Length: 9\n\nshort", false},          // text past the body
      {"REQUEST m\nResult: 1\n\n", false},                    // a response's field
      {"RESPONSE m\nChannel: not-a-guid\n\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    pc_frame_t frame;
    EXPECT_EQ(pc_parse_payload(row.payload, std::strlen(row.payload), &frame), row.ok);
  }
  // A NUL inside the information text.
  const std::string with_nul("CONNECT\n\na\0b", 12);
  pc_frame_t frame;
  EXPECT_FALSE(pc_parse_payload(with_nul.data(), with_nul.size(), &frame));
}

// The road a public caller takes: connect, information, a message to its
// call's trunk; killing the client removes its record at the next tick.
TEST_F(ChannelTest, ConnectMessageAndTheTick) {
  sip_server_t& server = Listening();
  public_channel_client_t client;
  const GUID guid = Open(client, "<caller name=\"\xD0\x98\"/>");
  EXPECT_NE(guid, GUID{});
  EXPECT_EQ(state_of(guid), pc_record_t::STATE_CONNECTED);

  std::optional<std::u16string> info = server.pc_get_info_xml(guid);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, u"<caller name=\"\u0418\"/>");
  EXPECT_EQ(state_of(guid), pc_record_t::STATE_TAKEN);
  // One call only.
  EXPECT_FALSE(server.pc_get_info_xml(guid).has_value());

  trunk_double_t trunk;
  server.pc_set_comm_channel(guid, &trunk);
  EXPECT_EQ(trunk.obj_count(), 2);

  const struct {
    const char* name;
    const char* data;
    bool result;
  } rows[] = {
      {"message", "hello", true},
      {"MESSAGE", "other case", true},
      {"message", "", false},  // no data: nothing raised
      {"notice", "x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool result = !row.result;
    ASSERT_TRUE(client.request(row.name, 0, 0, "", row.data, &result));
    EXPECT_EQ(result, row.result);
  }
  const auto events = trunk.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, sip_public_channels_t::EVENT_MESSAGE);
  EXPECT_EQ(events[0].second, u"hello");
  EXPECT_EQ(events[1].second, u"other case");

  client.close();
  ASSERT_TRUE(disconnected(guid));
  // The copy handed out outlives the record.
  EXPECT_EQ(server.get_public_channels().get_record_count(), 1);
  server.async_call_check_times();
  EXPECT_EQ(server.get_public_channels().get_record_count(), 0);
  EXPECT_EQ(*info, u"<caller name=\"\u0418\"/>");
  // The record's reference on the trunk went with it.
  EXPECT_EQ(trunk.obj_count(), 1);
}

TEST_F(ChannelTest, StreamGoesToTheBoundTrunk) {
  sip_server_t& server = Listening();
  public_channel_client_t client;
  const GUID guid = Open(client);
  bool result = true;
  // Before a call binds the channel.
  ASSERT_TRUE(client.request("stream", 3, 1, "video", "abc", &result));
  EXPECT_FALSE(result);

  trunk_double_t trunk;
  server.pc_set_comm_channel(guid, &trunk);
  ASSERT_TRUE(client.request("Stream", 3, 0x10, "video", std::string("\0\xFF", 2), &result));
  EXPECT_TRUE(result);
  trunk.set_answer(false);
  ASSERT_TRUE(client.request("stream", 4, 0, "", "", &result));
  EXPECT_FALSE(result);

  const auto received = trunk.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].text, "video");
  EXPECT_EQ(received[0].number, 3u);
  EXPECT_TRUE(received[0].flag);
  EXPECT_EQ(received[0].data, std::string("\0\xFF", 2));
  EXPECT_EQ(received[1].number, 4u);
  EXPECT_FALSE(received[1].flag);
  EXPECT_EQ(received[1].data, "");

  // Rebinding lets the first trunk go; a stop lets the second go.
  trunk_double_t second;
  server.pc_set_comm_channel(guid, &second);
  EXPECT_EQ(trunk.obj_count(), 1);
  EXPECT_EQ(second.obj_count(), 2);
  server.pc_stop_listener();
  EXPECT_EQ(second.obj_count(), 1);
  EXPECT_EQ(server.get_public_channels().get_record_count(), 0);
  EXPECT_TRUE(client.wait_closed());
}

TEST_F(ChannelTest, ConnectWithoutInformation) {
  sip_server_t& server = Listening();
  public_channel_client_t client;
  ASSERT_TRUE(client.connect(loopback(), pc_port_));
  bool result = true;
  GUID guid{};
  ASSERT_TRUE(client.open_channel("", &result, &guid));
  EXPECT_FALSE(result);
  EXPECT_EQ(state_of(guid), pc_record_t::STATE_CONNECTED);
  EXPECT_FALSE(server.pc_get_info_xml(guid).has_value());
  EXPECT_EQ(state_of(guid), pc_record_t::STATE_TAKEN);

  // A GUID no channel has.
  GUID other{};
  hal_guid_create(&other);
  EXPECT_FALSE(server.pc_get_info_xml(other).has_value());
  trunk_double_t trunk;
  server.pc_set_comm_channel(other, &trunk);
  EXPECT_EQ(trunk.obj_count(), 1);
  EXPECT_FALSE(service_log_lines("public : tcp channel for trunk pc-trunk not found!").empty());
}

// The client goes while its request is still with the trunk: the record is
// marked once the request returns and goes at the tick, and the trunk's
// reference with it.
TEST_F(ChannelTest, DisconnectDuringARequest) {
  sip_server_t& server = Listening();
  public_channel_client_t client;
  const GUID guid = Open(client);
  trunk_double_t trunk;
  server.pc_set_comm_channel(guid, &trunk);
  trunk.hold(true);
  pc_frame_t frame;
  frame.kind = pc_frame_t::REQUEST;
  frame.name = "stream";
  frame.data = "payload";
  ASSERT_TRUE(client.send_frame(frame));
  ASSERT_TRUE(trunk.wait_inside());
  client.close();
  trunk.hold(false);
  ASSERT_TRUE(disconnected(guid));
  server.async_call_check_times();
  EXPECT_EQ(server.get_public_channels().get_record_count(), 0);
  EXPECT_EQ(trunk.obj_count(), 1);
}

// Each malformed frame closes its own channel; a neighbour stays served.
TEST_F(ChannelTest, MalformedFramesCloseThatChannelOnly) {
  sip_server_t& server = Listening({{u"PC_MAX_REQUEST_SIZE", u"1024"}});
  EXPECT_EQ(server.get_public_channels().get_max_request_bytes(), 1024u);
  public_channel_client_t neighbour;
  const GUID neighbour_guid = Open(neighbour);
  trunk_double_t trunk;
  server.pc_set_comm_channel(neighbour_guid, &trunk);

  const std::string connect = framed("CONNECT\n\n<i/>");
  const struct {
    const char* what;
    std::string bytes;
    bool half_close;  // the client ends its sending side after the bytes
  } rows[] = {
      {"length 2^31", length_prefix(0x80000000u), false},
      {"length past the maximum", length_prefix(1025) + std::string(1025, 'a'), false},
      {"length 0", length_prefix(0), false},
      {"length beyond what arrives", length_prefix(100) + "CONNECT\n\n", true},
      {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"garbage payload", framed("\x01\x02\x03 garbage"), false},
      {"request before connect", framed("REQUEST message\n\nhi"), false},
      {"second connect", connect + connect, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    public_channel_client_t client;
    ASSERT_TRUE(client.connect(loopback(), pc_port_));
    ASSERT_TRUE(client.send_raw(row.bytes));
    if (row.half_close) client.shutdown_send();
    EXPECT_TRUE(client.wait_closed());
    // The record goes at the next tick; the neighbour's stays.
    ASSERT_TRUE(eventually([&] {
      g_async_caller.drain();
      server.async_call_check_times();
      return server.get_public_channels().get_record_count() == 1;
    }));
    bool result = false;
    ASSERT_TRUE(neighbour.request("message", 0, 0, "", "still here", &result));
    EXPECT_TRUE(result);
  }
  EXPECT_EQ(trunk.events().size(), std::size(rows));

  // A frame as large as the maximum is taken.
  public_channel_client_t large;
  ASSERT_TRUE(large.connect(loopback(), pc_port_));
  const std::string head = "CONNECT\n\n";
  bool result = false;
  GUID guid{};
  ASSERT_TRUE(large.open_channel(std::string(1024 - head.size(), 'x'), &result, &guid));
  EXPECT_TRUE(result);
  // The bound record lets its trunk go before the trunk does.
  server.pc_stop_listener();
  EXPECT_EQ(trunk.obj_count(), 1);
}

TEST_F(ChannelTest, RecordsAreBounded) {
  sip_server_t& server = Listening({{u"PC_MAX_CHANNELS", u"2"}});
  public_channel_client_t first;
  public_channel_client_t second;
  Open(first);
  Open(second);
  public_channel_client_t third;
  ASSERT_TRUE(third.connect(loopback(), pc_port_));
  EXPECT_TRUE(third.wait_closed());
  EXPECT_EQ(server.get_public_channels().get_record_count(), 2);

  // Room again once a record has gone.
  first.close();
  ASSERT_TRUE(eventually([&] {
    g_async_caller.drain();
    server.async_call_check_times();
    return server.get_public_channels().get_record_count() == 1;
  }));
  public_channel_client_t fourth;
  EXPECT_NE(Open(fourth), GUID{});
}

TEST_F(ChannelTest, StartTwiceWarnsAndRestartDropsChannels) {
  sip_server_t& server = Listening();
  public_channel_client_t client;
  Open(client);
  server.pc_start();
  EXPECT_EQ(service_log_lines("public : tcp listener already started").size(), 1u);
  EXPECT_EQ(server.get_public_channels().get_record_count(), 1);

  // A restart on the same address drops every channel.
  EXPECT_TRUE(server.pc_start_listener(loopback(), pc_port_));
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(server.get_public_channels().get_record_count(), 0);
  public_channel_client_t again;
  EXPECT_NE(Open(again), GUID{});

  // A port another socket holds leaves no listener.
  net_socket_t holder;
  const uint16_t taken = free_port();
  ASSERT_TRUE(holder.open(NET_SOCKET_TCP));
  ASSERT_TRUE(holder.bind(loopback(), taken));
  ASSERT_TRUE(holder.listen(1));
  EXPECT_FALSE(server.pc_start_listener(loopback(), taken));
  EXPECT_FALSE(server.get_public_channels().is_listening());
  EXPECT_FALSE(service_log_lines("public : tcp listener not binded").empty());
}

// The listener outlives a stop of the service; only the delete ends it.
TEST_F(ChannelTest, StopServiceLeavesTheListener) {
  sip_server_t& server = Listening();
  ASSERT_EQ(server.start_service(), HAL_OK);
  ASSERT_EQ(server.stop_service(), HAL_OK);
  public_channel_client_t client;
  EXPECT_NE(Open(client), GUID{});
  server_.reset();
  EXPECT_TRUE(client.wait_closed());
  EXPECT_FALSE(service_log_lines("Destructor : Public channels listener stopped").empty());
}

}  // namespace
