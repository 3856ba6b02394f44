// The RTP video session of a call leg: its state table with the log lines of
// each step, a create that keeps a ready or started session, a bind that
// reports the stream's refusal, and two bound sessions relaying VP8 with the
// formats the leg set after creating them.
#include <gtest/gtest.h>

#include <cstdio>

#include "call_media_fixture.h"
#include "media/media_test_support.h"
#include "trunks/rtp_video_session.h"

using call_media_test::log_file_t;

namespace {

// Drives the session over loopback and judges it by what its calls return, by get_state() and by
// the lines it writes to the log. The state table walks a single session through refused, repeated
// and accepted calls, while the relay test puts real RTP through two sessions that are bound to
// each other. The tests read the log through file_ and look for lines by the session's id, so
// lines of other objects in the same log do not disturb the counts.
class VideoSessionTest : public LiveCountersTest {
 protected:
  // The "id:%08x" the session's lines begin with.
  static std::string id_of(const rtp_video_session_t& session) {
    // "id:" with eight hex digits and the closing zero takes 12 of the 16 bytes. The cast keeps
    // the low 32 bits of the address, so a session at 0x7ffc12345678 gives "id:12345678".
    char text[16];
    snprintf(text, sizeof text, "id:%08x", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&session)));
    return text;
  }
  log_file_t file_;
  // As a fixture member it outlives the sessions, which are locals of the test bodies, so the
  // pointer given to create stays good until they are gone.
  media_test::control_recorder_t handler_;
};

TEST_F(VideoSessionTest, FormatsStartAsTheStandardSetsH264OrEmpty) {
  rtp_video_session_t session(file_.log);
  EXPECT_EQ(session.local_format.name(), "H264");
  EXPECT_EQ(session.remote_format.rate(), 90000u);
  EXPECT_EQ(session.get_state(), rtp_video_state_new_e);

  // With VP8 alone in the set there is no H264 to pick, and both formats stay empty instead of
  // falling back to VP8.
  payload_set_t without;
  without.add_format(payload_format_t("VP8", 97, 90000));
  rtp_video_session_t bare(file_.log, without);
  EXPECT_TRUE(bare.local_format.is_empty());
  EXPECT_TRUE(bare.remote_format.is_empty());

  EXPECT_STREQ(rtp_video_session_t::get_state_name(rtp_video_state_started_e), "rtp_video_state_started_e");
  // A number that is no state still gets a printable name.
  EXPECT_STREQ(rtp_video_session_t::get_state_name(7), "rtp_video_state_unknown_e");
}

TEST_F(VideoSessionTest, StateTable) {
  rtp_video_session_t session(file_.log);
  media_stream_rtp_t peer(file_.log);
  peer.set_control_handler(nullptr, "trunk-video");
  enum op_t { CREATE, DESTROY, BIND, BIND_NULL, BIND_NULL_STREAM, BIND_SELF, START, STOP };
  // One step of the walk. The rows depend on each other, as each starts in the state the row
  // before it left: BIND is refused while new, taken when ready and refused again once started.
  // Moving or inserting a row changes what the later ones test. The first row also fixes the order
  // of the checks in bind_peer, since a null peer is reported as null even in a state that would
  // refuse the bind anyway.
  struct row_t {
    op_t op;
    bool result;
    uint32_t state;
    const char* line;  // a line this step writes, after the session's id
  } rows[] = {
      {BIND_NULL, false, rtp_video_state_new_e, " : bind peer : failed : peer is null"},
      {BIND, false, rtp_video_state_new_e, " : bind peer : failed : invalid state rtp_video_state_new_e"},
      {START, false, rtp_video_state_new_e, " : start video session : failed : invalid state rtp_video_state_new_e"},
      {STOP, true, rtp_video_state_new_e, " : video session already stopped"},
      {CREATE, true, rtp_video_state_ready_e, " : create video session : done"},
      {CREATE, true, rtp_video_state_ready_e, " : create video session already created!"},
      {BIND_NULL_STREAM, false, rtp_video_state_ready_e, " : bind peer : failed : peer is null"},
      {BIND_SELF, false, rtp_video_state_ready_e, " : bind peer : failed : stream return false"},
      {BIND, true, rtp_video_state_ready_e, " : bind peer : done"},
      {START, true, rtp_video_state_started_e, " : start video session : done"},
      {START, true, rtp_video_state_started_e, " : video session already started!"},
      {CREATE, true, rtp_video_state_started_e, " : create video session already created!"},
      {BIND, false, rtp_video_state_started_e, " : bind peer : failed : invalid state rtp_video_state_started_e"},
      {STOP, true, rtp_video_state_ready_e, " : video session stopped"},
      {STOP, true, rtp_video_state_ready_e, " : video session already stopped"},
      {START, true, rtp_video_state_started_e, " : start video session : done"},
      {DESTROY, true, rtp_video_state_new_e, " : stop rtp listener : done"},
      {DESTROY, true, rtp_video_state_new_e, " : destroy video session : done"},
      {CREATE, true, rtp_video_state_ready_e, " : create video session : done"},
  };
  const std::string id = id_of(session);
  uint16_t port = 0;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row_t& row = rows[i];
    SCOPED_TRACE(std::to_string(i) + row.line);
    // Some lines come up in more than one row ("already stopped" is in rows 3 and 14), so the
    // check is on the growth by one and not on the total.
    size_t before = file_.count(id + row.line);
    uint32_t state_before = session.get_state();
    // Stays true for DESTROY and STOP, from which no result is taken; their rows therefore all
    // carry true.
    bool result = true;
    switch (row.op) {
      case CREATE: result = session.create(loopback(), nullptr, &handler_); break;
      case DESTROY: session.destroy(); break;
      case BIND: result = session.bind_peer(&peer); break;
      case BIND_NULL: result = session.bind_peer(nullptr); break;
      // The Null stream has an address of its own, yet the session must treat it like a null
      // pointer and write the same line.
      case BIND_NULL_STREAM: result = session.bind_peer(&media_stream_t::Null); break;
      // Here the session's own checks pass and the stream is the one that refuses; the session
      // passes the refusal on and stays ready.
      case BIND_SELF: result = session.bind_peer(&session.get_stream()); break;
      case START: result = session.start(); break;
      case STOP: session.stop(); break;
    }
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(session.get_state(), row.state);
    EXPECT_EQ(file_.count(id + row.line), before + 1);
    // The stream runs exactly while the session is started.
    EXPECT_EQ(session.get_stream().is_started(), row.state == rtp_video_state_started_e);
    if (row.state == rtp_video_state_new_e) {
      EXPECT_EQ(session.get_local_port(), 0);
    }
    // Only a create that began in the new state records the port. The last row creates again after
    // a destroy, so it records afresh and is not held to the earlier port.
    if (row.op == CREATE && state_before == rtp_video_state_new_e) port = session.get_local_port();
    if (row.op == CREATE && state_before != rtp_video_state_new_e) {
      // A create on a ready or started session keeps its stream and port.
      EXPECT_EQ(session.get_local_port(), port);
    }
  }
  EXPECT_EQ(session.get_stream().get_control_handler(), &handler_);
  EXPECT_EQ(session.get_stream().get_name(), "rtp-video");
  // Every line of the session carries its id.
  EXPECT_EQ(file_.count("vid-sess"), file_.count(id + " : "));
}

TEST_F(VideoSessionTest, CreateThatCannotBindLeavesTheSessionNew) {
  rtp_video_session_t session(file_.log);
  in_addr foreign{};
  foreign.s_addr = htonl(0xC0000201);  // 192.0.2.1: no interface of ours
  media_rtp_settings_t saved = media_stream_rtp_t::get_settings();
  // The settings are shared by all streams, so they are saved first. The narrower range, port_min
  // to port_min + 8, bounds the ports a failing create can go through.
  media_rtp_settings_t few = saved;
  few.port_max = static_cast<uint16_t>(few.port_min + 8);
  ASSERT_TRUE(media_stream_rtp_t::set_settings(few));
  // EXPECT and not ASSERT: a failure here must not leave the test before the next line has put the
  // shared settings back.
  EXPECT_FALSE(session.create(foreign, nullptr, nullptr));
  ASSERT_TRUE(media_stream_rtp_t::set_settings(saved));
  EXPECT_EQ(session.get_state(), rtp_video_state_new_e);
  EXPECT_EQ(file_.count(id_of(session) + " : create video session : failed : rtp stream return false"), 1u);
  // The failed create has not used the session up: the same object takes a good address
  // afterwards.
  EXPECT_TRUE(session.create(loopback(), nullptr, nullptr));
}

// The leg creates both sessions, then sets the formats an answer agreed
// (other payload types than the defaults) and the remote addresses, binds
// each to the other and starts them.
TEST_F(VideoSessionTest, BoundSessionsRelayVp8BothWaysWithTheFormatsSetAfterCreate) {
  media_test::raw_peer_t phone1, phone2;
  rtp_video_session_t one(file_.log), two(file_.log);
  ASSERT_TRUE(one.create(loopback(), nullptr, nullptr));
  ASSERT_TRUE(two.create(loopback(), nullptr, nullptr));
  // The two legs use different payload types, 97 and 120, so a packet relayed without being
  // renumbered would show at the far phone.
  one.remote_format = one.local_format = payload_format_t("VP8", 97, 90000);
  two.remote_format = two.local_format = payload_format_t("VP8", 120, 90000);
  one.update_remote_address(loopback(), phone1.port());
  two.update_remote_address(loopback(), phone2.port());
  EXPECT_EQ(file_.count(id_of(one) + " : update remote address to 127.0.0.1:" + std::to_string(phone1.port())), 1u);
  // Both binds come before either start, because a started session refuses to bind.
  ASSERT_TRUE(one.bind_peer(&two.get_stream()));
  ASSERT_TRUE(two.bind_peer(&one.get_stream()));
  ASSERT_TRUE(one.start());
  ASSERT_TRUE(two.start());

  const int packets = 20;
  for (int i = 0; i < packets; ++i) {
    // Each payload is one byte longer than the last, so its length tells which packet it was and
    // shows that the order was kept.
    std::vector<uint8_t> payload(300 + i, static_cast<uint8_t>(i));
    // Four packets make a frame: they share a timestamp, and the last has the marker. Packet 7 is
    // in frame 1, with timestamp 3000 and the marker set; 3000 ticks at 90000 Hz are a thirtieth
    // of a second.
    phone1.send(media_test::raw_peer_t::rtp(97, uint16_t(i), uint32_t(i / 4) * 3000, 0xA1, payload, i % 4 == 3),
                one.get_local_port());
    phone2.send(media_test::raw_peer_t::rtp(120, uint16_t(i), uint32_t(i / 4) * 3000, 0xB2, payload, i % 4 == 3),
                two.get_local_port());
  }
  // Collects up to 20 RTP packets and drops datagrams of any other class. A receive that gets
  // nothing within a second ends it early, and the size checks below then fail.
  auto take = [](media_test::raw_peer_t& phone) {
    std::vector<media_test::packet_t> out;
    media_test::packet_t packet;
    while (out.size() < packets && phone.receive(&packet, 1000))
      if (rtp_classify(packet.bytes.data(), packet.bytes.size()) == RTP_CLASS_RTP) out.push_back(packet);
    return out;
  };
  std::vector<media_test::packet_t> at2 = take(phone2), at1 = take(phone1);
  ASSERT_EQ(at2.size(), size_t(packets));
  ASSERT_EQ(at1.size(), size_t(packets));
  for (int i = 0; i < packets; ++i) {
    EXPECT_EQ(at2[i].header.payload_type, 120);
    // The relayed packets carry the ssrc of the stream that sends them out, not the one the phone
    // at the other end chose.
    EXPECT_EQ(at2[i].header.ssrc, two.get_stream().get_ssrc());
    EXPECT_EQ(at2[i].header.marker, i % 4 == 3);
    EXPECT_EQ(at1[i].header.payload_type, 97);
    EXPECT_EQ(at1[i].header.ssrc, one.get_stream().get_ssrc());
    EXPECT_EQ(at1[i].header.payload_length, size_t(300 + i));
  }
  media_stream_counters_t c1 = one.get_stream().get_counters(), c2 = two.get_stream().get_counters();
  EXPECT_EQ(c1.received, uint64_t(packets));
  EXPECT_EQ(c1.sent, uint64_t(packets));
  EXPECT_EQ(c2.received, uint64_t(packets));
  EXPECT_EQ(c2.sent, uint64_t(packets));
  EXPECT_EQ(c1.refused + c2.refused, 0u);

  // Destroying one side unbinds the other from it: nothing more goes out.
  one.destroy();
  phone2.send(media_test::raw_peer_t::rtp(120, 99, 99000, 0xB2, {1, 2, 3}, true), two.get_local_port());
  // Waiting until the 21st packet has been counted shows that the second session did take it in;
  // otherwise the silence at the first phone could just mean that it had not been read yet.
  EXPECT_TRUE(media_test::wait_until([&] { return two.get_stream().get_counters().received == uint64_t(packets + 1); }));
  EXPECT_TRUE(phone1.drain(100).empty());
}

}  // namespace
