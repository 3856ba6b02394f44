// RTP streams over loopback: ports, pacing, direction, the remote address
// and latching.
#include <gtest/gtest.h>

#include <set>

#include "media_terminator.h"
#include "media_test_support.h"

using namespace media_test;

namespace {

// Runs RTP streams against each other or against plain UDP peers on loopback. A terminator feeds a
// stream, steps moves the test clock, and the outcome is judged by the stream counters and by what
// the peers drained. The usual order is open, remote address, feed, steps: a stream without a
// known remote sends nothing, so a late address loses packets. Sent counts can be read right after
// steps, but counts of incoming packets need a wait first, because reception runs apart from the
// clock. Port settings are static, so a test that changes them has to restore them.
class RtpStreamTest : public media_clock_test_t {
 protected:
  // A stream on loopback sending PCMU, its receiver running.
  void open(media_stream_rtp_t& stream) {
    // The fatal assertions of gtest need a void function, which is why both helpers return
    // nothing. A failure here ends the helper, not the test that called it.
    ASSERT_TRUE(stream.setup_stream(loopback()));
    stream.set_tx_format(pcmu(), 20);
    ASSERT_TRUE(stream.start_rtp_receiver());
  }
  // terminator -> stream: the stream sends 20 ms of silence per step.
  void feed(media_terminator_t& terminator, media_stream_rtp_t& stream) {
    // This is the same 20 ms PCMU format that open gives the stream, so one clock step yields one
    // packet.
    terminator.set_tx_format(pcmu(), 20);
    ASSERT_TRUE(terminator.bind_peer(&stream));
    terminator.start_stream();
    stream.start_stream();
  }
};

TEST_F(RtpStreamTest, PortPairsAreEvenOnTheInterfaceAndComeFromTheRange) {
  // The settings belong to the class and not to one stream, so the old range is kept here and put
  // back at the end for the tests that follow.
  media_rtp_settings_t saved = media_stream_rtp_t::get_settings();
  media_rtp_settings_t narrow = saved;
  // The usable pairs are 31002/31003, 31004/31005, 31006/31007 and 31008/31009. The upper bound
  // 31009 still serves as the RTCP half of the last pair.
  narrow.port_min = 31001;  // odd bounds are rounded inwards: 31002..31008
  narrow.port_max = 31009;
  ASSERT_TRUE(media_stream_rtp_t::set_settings(narrow));
  {
    // The inner scope closes these streams before the old settings are restored.
    std::vector<std::unique_ptr<media_stream_rtp_t>> streams;
    std::set<uint16_t> ports;
    for (int i = 0; i < 4; ++i) {
      streams.push_back(std::make_unique<media_stream_rtp_t>(log_));
      ASSERT_TRUE(streams.back()->setup_stream(loopback()));
      uint16_t port = streams.back()->get_local_port();
      EXPECT_EQ(port % 2, 0);
      EXPECT_GE(port, 31002);
      EXPECT_LE(port, 31008);
      EXPECT_EQ(streams.back()->get_interface_address().s_addr, loopback().s_addr);
      ports.insert(port);
      // The probe is a separate socket, so its failing bind shows that the stream holds port + 1
      // itself and has not merely reserved the number.
      net_socket_t probe;  // the RTCP port above it is taken too
      ASSERT_TRUE(probe.open(NET_SOCKET_UDP));
      EXPECT_FALSE(probe.bind(loopback(), static_cast<uint16_t>(port + 1)));
    }
    // A set drops duplicates, so four entries mean that no two streams were given the same port.
    EXPECT_EQ(ports.size(), 4u);
    media_stream_rtp_t extra(log_);
    EXPECT_FALSE(extra.setup_stream(loopback())) << "the range holds four pairs";
    // Destroying the last stream frees one pair. The same extra object then succeeds, so a failed
    // setup_stream can be tried again on the same stream.
    streams.pop_back();  // a closed stream gives its pair back
    EXPECT_TRUE(extra.setup_stream(loopback()));
  }
  // A minimum above the maximum is refused as a whole; both numbers would be valid ports by
  // themselves.
  media_rtp_settings_t bad = saved;
  bad.port_min = 40000;
  bad.port_max = 30000;
  EXPECT_FALSE(media_stream_rtp_t::set_settings(bad));
  ASSERT_TRUE(media_stream_rtp_t::set_settings(saved));
}

TEST_F(RtpStreamTest, ClockStepsPacePacketsWithOneSsrcAndRunningSequenceAndTimestamp) {
  raw_peer_t far;
  media_stream_rtp_t a(log_);
  media_terminator_t terminator(log_);
  open(a);
  // The address must be known before the first step, or fewer than ten packets would arrive.
  a.update_remote_address(loopback(), far.port(), false);
  feed(terminator, a);

  steps(10);
  std::vector<packet_t> packets = far.drain();
  // This has to be fatal, since the code below indexes packets directly.
  ASSERT_EQ(packets.size(), 10u);
  for (size_t i = 0; i < packets.size(); ++i) {
    const rtp_header_t& h = packets[i].header;
    EXPECT_EQ(h.payload_type, 0);
    EXPECT_EQ(h.ssrc, a.get_ssrc());
    // 20 ms at 8000 samples per second is 160 samples, and mu-law takes one byte for each.
    EXPECT_EQ(h.payload_length, 160u);
    // The marker bit flags the start of a talk spurt, so it is set on the first packet and clear
    // on the other nine.
    EXPECT_EQ(h.marker, i == 0);
    EXPECT_EQ(packets[i].source_port, a.get_local_port()) << "sent from the RTP port (symmetric RTP)";
    if (i) {
      // The subtraction is done in int, so the cast brings back 16-bit wraparound: going from
      // 65535 to 0 gives -65535, which becomes 1. A random starting sequence may wrap within these
      // ten packets.
      EXPECT_EQ(uint16_t(h.sequence - packets[i - 1].header.sequence), 1);
      // The timestamp counts samples, not packets or milliseconds, hence 160 for each 20 ms.
      EXPECT_EQ(h.timestamp - packets[i - 1].header.timestamp, 160u);
    }
  }
  EXPECT_EQ(a.get_counters().sent, 10u);
  // Idle: silence, which is 0xFF in mu-law.
  for (size_t i = 0; i < 160; ++i) EXPECT_EQ(packets[3].payload()[i], 0xFF);

  // Two streams: random SSRCs and starting points differ.
  media_stream_rtp_t b(log_);
  EXPECT_NE(a.get_ssrc(), b.get_ssrc());
  EXPECT_NE(a.get_cname(), b.get_cname());
}

TEST_F(RtpStreamTest, TwoStreamsTalkAndCountWhatTheyTakeIn) {
  media_stream_rtp_t a(log_), b(log_);
  media_terminator_t terminator(log_);
  capture_stream_t heard(log_);
  open(a);
  open(b);
  // Each side needs the other's port: a to know where to send, b because without latching it
  // refuses packets from other sources.
  a.update_remote_address(loopback(), b.get_local_port(), false);
  b.update_remote_address(loopback(), a.get_local_port(), false);
  ASSERT_TRUE(b.bind_peer(&heard));
  b.start_stream();
  feed(terminator, a);

  steps(25);
  // The packets cross a real socket, so b's count can lag behind the clock steps.
  ASSERT_TRUE(wait_until([&] { return b.get_counters().received == 25; }));
  EXPECT_EQ(a.get_counters().sent, 25u);
  EXPECT_EQ(b.get_counters().refused, 0u);
  EXPECT_EQ(b.get_counters().sent, 0u) << "nothing feeds b";
  // Reception and delivery to the bound peer are counted separately, so the frames get a wait of
  // their own.
  ASSERT_TRUE(wait_until([&] { return heard.frames() == 25; }));
  for (media_codec_t codec : heard.codecs()) EXPECT_EQ(codec, MEDIA_CODEC_PCMU);

  // Stopped: b still takes packets in but hands nothing on.
  b.stop_stream();
  // The received count goes from 25 to 30 while the frame count stays at 25, so stopping cuts the
  // delivery and not the socket.
  steps(5);
  ASSERT_TRUE(wait_until([&] { return b.get_counters().received == 30; }));
  EXPECT_EQ(heard.frames(), 25u);
}

TEST_F(RtpStreamTest, DirectionDecidesWhatIsSentAndWhatIsTaken) {
  struct row_t {
    // Directions are bit masks: 2 allows sending and 1 allows receiving. In the row {2, 1} a may
    // send and b may receive, so packets flow; in {3, 2} a sends but b lacks bit 1, so b ignores
    // them.
    uint32_t a, b;
    bool sent, taken;
  } rows[] = {
      {3, 3, true, true},  {2, 1, true, true},   {1, 3, false, false}, {0, 3, false, false},
      {3, 2, true, false}, {3, 0, true, false},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(testing::Message() << "a " << row.a << " b " << row.b);
    // Fresh streams for each row start the counters at zero, so the expected 5 needs no base
    // value.
    media_stream_rtp_t a(log_), b(log_);
    media_terminator_t terminator(log_);
    open(a);
    open(b);
    a.update_remote_address(loopback(), b.get_local_port(), false);
    b.update_remote_address(loopback(), a.get_local_port(), false);
    b.start_stream();
    a.set_direction(row.a);
    b.set_direction(row.b);
    feed(terminator, a);
    steps(5);
    EXPECT_EQ(a.get_counters().sent, row.sent ? 5u : 0u);
    if (row.sent) {
      // Waiting for the sum ends as soon as all five packets are handled either way. A packet
      // counted on the wrong side then fails a comparison below instead of running into the
      // timeout.
      ASSERT_TRUE(wait_until([&] { return b.get_counters().received + b.get_counters().ignored == 5; }));
      EXPECT_EQ(b.get_counters().received, row.taken ? 5u : 0u);
      // A packet that the direction rules out counts as ignored, which is kept apart from refused.
      EXPECT_EQ(b.get_counters().ignored, row.taken ? 0u : 5u);
    }
  }
}

// A remote c=0.0.0.0, a missing one and a port 0 all mean "not known":
// nothing is sent, least of all to the stream itself.
TEST_F(RtpStreamTest, NothingIsSentWhileTheRemoteAddressIsUnknown) {
  in_addr any{};
  in_addr none{};
  none.s_addr = htonl(INADDR_NONE);
  struct row_t {
    const char* what;
    // False leaves update_remote_address uncalled, which tests the state of a new stream.
    bool set;
    in_addr address;
    uint16_t port;
  } rows[] = {
      {"never given", false, any, 0},
      {"c=0.0.0.0", true, any, 40000},
      {"not an address", true, none, 40000},
      {"port 0", true, loopback(), 0},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    media_stream_rtp_t a(log_);
    media_terminator_t terminator(log_);
    open(a);
    if (row.set) a.update_remote_address(row.address, row.port, false);
    feed(terminator, a);
    steps(5);
    // Both out pointers may be null when the caller just wants to know whether an address is set.
    EXPECT_FALSE(a.get_remote_address(nullptr, nullptr));
    EXPECT_EQ(a.get_counters().sent, 0u);
    // There is no count to wait for when nothing should arrive, so a short pause gives a stray
    // packet time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    media_stream_counters_t counters = a.get_counters();
    EXPECT_EQ(counters.received + counters.refused + counters.ignored, 0u) << "the stream sent to itself";
  }

  // Put on hold with c=0.0.0.0 after a known address: sending stops.
  raw_peer_t far;
  media_stream_rtp_t a(log_);
  media_terminator_t terminator(log_);
  open(a);
  a.update_remote_address(loopback(), far.port(), false);
  feed(terminator, a);
  steps(2);
  // The port stays valid here, so the zero address alone has to stop the sending. Of the five
  // steps, the first two produce packets and the last three do not.
  a.update_remote_address(any, far.port(), false);
  steps(3);
  EXPECT_EQ(far.drain(50).size(), 2u);
}

TEST_F(RtpStreamTest, LatchesOnlyOnAPacketOfANegotiatedPayloadType) {
  // Three peers share the loopback address and differ by port: one that must never be latched, the
  // real phone, and the address that signalling named.
  raw_peer_t stranger, phone, sdp_address;
  media_stream_rtp_t a(log_);
  media_terminator_t terminator(log_);
  control_recorder_t control;
  a.set_control_handler(&control, "rtp-audio-stream");
  open(a);
  a.update_remote_address(loopback(), sdp_address.port(), false);
  // This turns latching on. The stream may then replace the signalled address with the source of a
  // suitable packet.
  a.set_use_receive_address(true);
  feed(terminator, a);

  std::vector<uint8_t> payload(160, 0xFF);
  // The arguments of rtp are payload type, sequence, timestamp, SSRC and payload.
  stranger.send(raw_peer_t::rtp(96, 1, 0, 0x1111, payload), a.get_local_port());  // not negotiated
  // Payload type 0 is negotiated, so this packet is turned away because of the port it arrives on.
  stranger.send(raw_peer_t::rtp(0, 2, 0, 0x1111, {}), a.get_local_port() + 1);    // RTP on the RTCP port
  // The first byte sorts packets: STUN starts with 0 to 3, DTLS with 20 to 63, RTP and RTCP with
  // 128 to 191. 0x10 is 16 and falls between them.
  stranger.send({0x10, 0x20, 0x30}, a.get_local_port());                         // none of the four kinds
  // All three packets must have been handled before the latch is checked, or the check could pass
  // too early.
  ASSERT_TRUE(wait_until([&] { return a.get_counters().refused == 3; }));
  EXPECT_FALSE(a.is_latched());
  steps(1);
  EXPECT_EQ(sdp_address.drain(50).size(), 1u) << "before latching the SDP address gets the media";
  EXPECT_EQ(stranger.drain(0).size(), 0u);

  phone.send(raw_peer_t::rtp(0, 7, 160, 0x2222, payload), a.get_local_port());
  ASSERT_TRUE(wait_until([&] { return a.get_counters().received == 1; }));
  EXPECT_TRUE(a.is_latched());
  in_addr remote{};
  uint16_t remote_port = 0;
  a.get_remote_address(&remote, &remote_port);
  // The port now belongs to the phone and no longer to sdp_address, so latching replaced the
  // remote address.
  EXPECT_EQ(remote_port, phone.port());
  // Latching raises exactly one signal. The assertion is fatal because the next line indexes the
  // list.
  ASSERT_EQ(control.signals().size(), 1u);
  EXPECT_EQ(control.signals()[0].first, MEDIA_SIGNAL_REMOTE_LATCHED);

  // Latched: the stranger's packets of the right type are refused too.
  stranger.send(raw_peer_t::rtp(0, 3, 320, 0x1111, payload), a.get_local_port());
  // Three refusals came before the latch and this makes the fourth. The first suitable source wins
  // and a later one cannot take the stream over.
  ASSERT_TRUE(wait_until([&] { return a.get_counters().refused == 4; }));
  EXPECT_EQ(a.get_counters().received, 1u);
  steps(2);
  EXPECT_EQ(phone.drain(50).size(), 2u);
  EXPECT_EQ(sdp_address.drain(0).size(), 0u);
  EXPECT_EQ(stranger.drain(0).size(), 0u);
}

TEST_F(RtpStreamTest, WithoutLatchingOnlyTheRemoteAddressIsHeard) {
  raw_peer_t phone;
  media_stream_rtp_t a(log_);
  open(a);
  std::vector<uint8_t> payload(160, 0xFF);
  phone.send(raw_peer_t::rtp(0, 1, 0, 0x2222, payload), a.get_local_port());
  ASSERT_TRUE(wait_until([&] { return a.get_counters().refused == 1; })) << "no remote address yet";
  in_addr other{};
  // The port matches and the address does not, so this shows that the source address is compared
  // as well as the port.
  other.s_addr = htonl(0x7F000002);  // 127.0.0.2
  a.update_remote_address(other, phone.port(), false);
  phone.send(raw_peer_t::rtp(0, 2, 160, 0x2222, payload), a.get_local_port());
  ASSERT_TRUE(wait_until([&] { return a.get_counters().refused == 2; }));
  a.update_remote_address(loopback(), phone.port(), false);
  phone.send(raw_peer_t::rtp(0, 3, 320, 0x2222, payload), a.get_local_port());
  ASSERT_TRUE(wait_until([&] { return a.get_counters().received == 1; }));
  // set_use_receive_address was not called, so an accepted packet does not latch the stream.
  EXPECT_FALSE(a.is_latched());
}

TEST_F(RtpStreamTest, MalformedPacketsAreRefused) {
  raw_peer_t phone;
  media_stream_rtp_t a(log_);
  open(a);
  a.update_remote_address(loopback(), phone.port(), false);
  // A 12-byte header and 20 payload bytes make 32 bytes. Fifteen CSRCs would need 12 + 60 = 72
  // bytes, a padding count of 200 exceeds the 20 payload bytes, and an extension length of 0xFFFF
  // words asks for 262140 bytes.
  std::vector<uint8_t> good = raw_peer_t::rtp(0, 1, 0, 1, std::vector<uint8_t>(20, 0xFF));
  std::vector<std::vector<uint8_t>> bad = {
      {0x80, 0x00, 0x00},                                               // shorter than a header
      [&] { auto p = good; p[0] = 0x8F; return p; }(),                  // 15 CSRCs do not fit
      [&] { auto p = good; p[0] |= 0x20; p.back() = 200; return p; }(), // padding past the payload
      [&] { auto p = good; p[0] |= 0x10; p[14] = 0xFF; p[15] = 0xFF; return p; }(),  // extension too long
  };
  // The packets come from the known remote address, so the source cannot be the reason for
  // refusing them.
  for (const auto& packet : bad) phone.send(packet, a.get_local_port());
  ASSERT_TRUE(wait_until([&] { return a.get_counters().refused == bad.size(); }));
  // The unchanged packet is accepted, which ties the four refusals to the altered bytes.
  phone.send(good, a.get_local_port());
  ASSERT_TRUE(wait_until([&] { return a.get_counters().received == 1; }));
}

TEST_F(RtpStreamTest, SenderReportsGoToTheRtcpPortAndAreCounted) {
  media_stream_rtp_t a(log_), b(log_);
  media_terminator_t terminator(log_);
  open(a);
  open(b);
  a.update_remote_address(loopback(), b.get_local_port(), false);
  b.update_remote_address(loopback(), a.get_local_port(), false);
  feed(terminator, a);
  // One full interval of clock ticks makes exactly one report due.
  steps(media_stream_rtp_t::RTCP_INTERVAL_TICKS);
  EXPECT_EQ(a.get_counters().rtcp_sent, 1u);
  ASSERT_TRUE(wait_until([&] { return b.get_counters().rtcp_received == 1; }));
  // The media packets and the report all pass, although b was opened but not started.
  EXPECT_EQ(b.get_counters().refused, 0u);
}

TEST_F(RtpStreamTest, StunAndDtlsPacketsGoToTheirPlaces) {
  raw_peer_t phone;
  media_stream_rtp_t a(log_);
  open(a);
  a.update_remote_address(loopback(), phone.port(), true);
  // After the type and a zero length comes the STUN magic cookie 0x2112A442. These eight bytes are
  // less than a full 20-byte STUN header, yet they are counted by the ICE agent.
  phone.send({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, a.get_local_port());  // binding request
  phone.send({22, 0xFE, 0xFD, 0, 0}, a.get_local_port());                          // DTLS handshake
  ASSERT_TRUE(wait_until([&] { return a.get_ice_agent().packets_received() == 1 && a.dtls.packets_received() == 1; }));
  // Both packets were handed on, so they count neither as refused nor as received media.
  EXPECT_EQ(a.get_counters().refused, 0u);
  EXPECT_EQ(a.get_counters().received, 0u);
}

}  // namespace
