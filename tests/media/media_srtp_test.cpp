// SDES-SRTP over libsrtp2: a round trip, a tampered, a replayed and a plain
// packet refused, and a re-INVITE that repeats the peer's key.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "media_terminator.h"
#include "media_test_support.h"
#include "sdp_attributes.h"

using namespace media_test;

namespace {

// Runs SRTP-protected streams over loopback sockets and reads their received and refused counters
// to see which packets get through. Keys come from a suite and a seed, so two ends can build the
// same key independently. In the round trip and the re-INVITE test a terminator feeds stream a,
// its packets land on a plain socket, and the test forwards, alters or repeats them towards stream
// b. A policy is given as remote key, then local key, so the two ends name the same pair in
// opposite order. Sending moves only when steps() advances the test clock, while receiving runs on
// real threads, hence the bounded waits around the counters.
rtp_crypto_param_t key_of(int suite, uint8_t seed) {
  rtp_crypto_param_t key;
  key.suite = suite;
  // Seed 1 gives 1, 8, 15 and so on, seed 2 gives 2, 9, 16, so keys of different seeds differ in
  // every byte; the cast wraps at 256.
  for (size_t i = 0; i < key.key_length; ++i) key.key[i] = uint8_t(seed + 7 * i);
  return key;
}

class MediaSrtpTest : public media_clock_test_t {};

TEST_F(MediaSrtpTest, RoundTripAndRefusals) {
  struct row_t {
    int suite;
    // Bytes of authentication tag added behind the payload: 80 bits make 10, 32 bits make 4.
    size_t tag;
  } rows[] = {{AES_CM_128_HMAC_SHA1_80, 10}, {AES_CM_128_HMAC_SHA1_32, 4}};
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.suite);
    // a -> tap -> b: the tap is where the network could change packets.
    raw_peer_t tap;
    // Fresh streams for each suite start the counters and the replay window anew, so the exact
    // counts below hold in both rounds. The terminator is declared last and so is destroyed before
    // the stream it is bound to.
    media_stream_rtp_t a(log_), b(log_);
    media_terminator_t terminator(log_);
    ASSERT_TRUE(a.setup_stream(loopback()));
    ASSERT_TRUE(b.setup_stream(loopback()));
    for (media_stream_rtp_t* s : {&a, &b}) {
      s->set_tx_format(pcmu(), 20);
      ASSERT_TRUE(s->start_rtp_receiver());
      s->start_stream();
    }
    // Both streams send to the tap, so b sees only what the test passes on by hand.
    a.update_remote_address(loopback(), tap.port(), false);
    b.update_remote_address(loopback(), tap.port(), false);
    rtp_crypto_param_t ka = key_of(row.suite, 1), kb = key_of(row.suite, 2);
    ASSERT_TRUE(a.setup_srtp_policy(kb, ka));
    ASSERT_TRUE(b.setup_srtp_policy(ka, kb));
    terminator.set_tx_format(pcmu(), 20);
    ASSERT_TRUE(terminator.bind_peer(&a));
    terminator.start_stream();

    steps(3);
    std::vector<packet_t> packets = tap.drain(50);
    ASSERT_EQ(packets.size(), 3u);
    for (const packet_t& p : packets) {
      // 20 ms at 8000 Hz is 160 one-byte samples, so the 80-bit suite leaves 170 bytes behind the
      // header and the 32-bit one 164.
      ASSERT_EQ(p.bytes.size(), RTP_HEADER_SIZE + 160 + row.tag);
      // Counts over the payload alone, without header and tag. Encrypted bytes would hit 0xFF
      // about once in 256, less than one in 160 on average, so 20 leaves a wide margin.
      size_t silent = std::count(p.bytes.begin() + RTP_HEADER_SIZE, p.bytes.begin() + RTP_HEADER_SIZE + 160, 0xFF);
      EXPECT_LT(silent, 20u) << "the silence (0xFF in mu-law) is encrypted";
      EXPECT_EQ(p.header.ssrc, a.get_ssrc()) << "the header stays clear";
    }
    // The third packet is held back: b must not have seen its sequence number before the tampered
    // copy arrives.
    tap.send(packets[0].bytes, b.get_local_port());
    tap.send(packets[1].bytes, b.get_local_port());
    ASSERT_TRUE(wait_until([&] { return b.get_counters().received == 2; }));

    std::vector<uint8_t> tampered = packets[2].bytes;
    // One flipped payload bit breaks the tag but leaves the header, so the packet still claims the
    // third sequence number.
    tampered[RTP_HEADER_SIZE + 5] ^= 0x01;
    tap.send(tampered, b.get_local_port());
    // Waiting after each send ties every step of the counter to one packet.
    ASSERT_TRUE(wait_until([&] { return b.get_counters().refused == 1; }));
    tap.send(packets[1].bytes, b.get_local_port());  // replayed
    ASSERT_TRUE(wait_until([&] { return b.get_counters().refused == 2; }));
    tap.send(raw_peer_t::rtp(0, 9, 0, 1, std::vector<uint8_t>(160, 0xFF)), b.get_local_port());  // plain
    ASSERT_TRUE(wait_until([&] { return b.get_counters().refused == 3; }));
    // This holds only if the tampered copy did not mark its sequence number as seen; otherwise the
    // real packet would count as a replay.
    tap.send(packets[2].bytes, b.get_local_port());  // the genuine one still passes
    ASSERT_TRUE(wait_until([&] { return b.get_counters().received == 3; }));
    EXPECT_EQ(b.get_counters().refused, 3u);
  }
}

// With SRTP on, the address to send to may be learned only from a packet that authenticates. A
// stranger writes first and must change nothing, then the phone writes and is latched.
TEST_F(MediaSrtpTest, UnauthenticatedPacketsNeverLatch) {
  raw_peer_t stranger, phone;
  media_stream_rtp_t a(log_);
  ASSERT_TRUE(a.setup_stream(loopback()));
  a.set_tx_format(pcmu(), 20);
  ASSERT_TRUE(a.start_rtp_receiver());
  a.set_use_receive_address(true);
  rtp_crypto_param_t remote = key_of(AES_CM_128_HMAC_SHA1_80, 3), local = key_of(AES_CM_128_HMAC_SHA1_80, 4);
  ASSERT_TRUE(a.setup_srtp_policy(remote, local));
  // 170 payload bytes are as long as 160 of audio with a 10-byte tag, so the length does not give
  // the packet away.
  stranger.send(raw_peer_t::rtp(0, 1, 0, 5, std::vector<uint8_t>(170, 0x11)), a.get_local_port());
  ASSERT_TRUE(wait_until([&] { return a.get_counters().refused == 1; }));
  EXPECT_FALSE(a.is_latched());

  // The phone protects with the key it gave us.
  srtp_session_t phone_side;
  ASSERT_TRUE(phone_side.set_outbound(remote));
  std::vector<uint8_t> packet = raw_peer_t::rtp(0, 1, 0, 6, std::vector<uint8_t>(160, 0xFF));
  // Protection works in place and lengthens the packet, so the buffer needs spare room first. The
  // length goes in as the plain size, comes back as the protected one, and the rest is cut off
  // before sending.
  packet.resize(packet.size() + srtp_session_t::MAX_TRAILER);
  size_t length = RTP_HEADER_SIZE + 160;
  ASSERT_TRUE(phone_side.protect_rtp(packet.data(), &length));
  packet.resize(length);
  phone.send(packet, a.get_local_port());
  ASSERT_TRUE(wait_until([&] { return a.get_counters().received == 1; }));
  EXPECT_TRUE(a.is_latched());
  // No remote address was ever set on this stream, so the phone's port can only come from the
  // packet just accepted.
  uint16_t port = 0;
  a.get_remote_address(nullptr, &port);
  EXPECT_EQ(port, phone.port());
}

TEST_F(MediaSrtpTest, ReinviteWithTheSameRemoteKeyKeepsTheInboundContext) {
  raw_peer_t tap;
  media_stream_rtp_t a(log_), b(log_);
  media_terminator_t terminator(log_);
  ASSERT_TRUE(a.setup_stream(loopback()));
  ASSERT_TRUE(b.setup_stream(loopback()));
  for (media_stream_rtp_t* s : {&a, &b}) {
    s->set_tx_format(pcmu(), 20);
    ASSERT_TRUE(s->start_rtp_receiver());
    s->start_stream();
  }
  a.update_remote_address(loopback(), tap.port(), false);
  b.update_remote_address(loopback(), tap.port(), false);
  rtp_crypto_param_t ka = key_of(AES_CM_128_HMAC_SHA1_80, 1), kb = key_of(AES_CM_128_HMAC_SHA1_80, 2);
  ASSERT_TRUE(a.setup_srtp_policy(kb, ka));
  ASSERT_TRUE(b.setup_srtp_policy(ka, kb));
  terminator.set_tx_format(pcmu(), 20);
  ASSERT_TRUE(terminator.bind_peer(&a));
  terminator.start_stream();
  steps(2);
  std::vector<packet_t> packets = tap.drain(50);
  ASSERT_EQ(packets.size(), 2u);
  tap.send(packets[0].bytes, b.get_local_port());
  ASSERT_TRUE(wait_until([&] { return b.get_counters().received == 1; }));
  // Taken after one packet was accepted, so the context being kept already has an entry in its
  // replay window.
  uint32_t generation = b.get_srtp_inbound_generation();

  // The re-INVITE repeats a's key and brings a fresh one of b's.
  ASSERT_TRUE(b.setup_srtp_policy(ka, key_of(AES_CM_128_HMAC_SHA1_80, 9)));
  EXPECT_EQ(b.get_srtp_inbound_generation(), generation);
  tap.send(packets[0].bytes, b.get_local_port());  // the replay window survived
  ASSERT_TRUE(wait_until([&] { return b.get_counters().refused == 1; }));
  // A packet not seen before still decrypts, so the refusal above came from the replay check and
  // not from a lost key.
  tap.send(packets[1].bytes, b.get_local_port());
  ASSERT_TRUE(wait_until([&] { return b.get_counters().received == 2; }));

  // A new remote key makes a new context.
  ASSERT_TRUE(b.setup_srtp_policy(key_of(AES_CM_128_HMAC_SHA1_80, 5), kb));
  EXPECT_EQ(b.get_srtp_inbound_generation(), generation + 1);
}

TEST_F(MediaSrtpTest, UnsupportedSuitesAreRefusedAndKeysNeverLogged) {
  // The process id keeps test runs that happen at the same time out of each other's folder.
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("media_srtp_test." + std::to_string(getpid()));
  log_utf8_t log(folder.c_str(), "media");
  media_stream_rtp_t a(log);
  ASSERT_TRUE(a.setup_stream(loopback()));
  // Both keys grow from the same seed, so the search of the log covers the refused call as well as
  // the accepted one.
  rtp_crypto_param_t good = key_of(AES_CM_128_HMAC_SHA1_80, 0x41), odd = key_of(AEAD_AES_128_GCM, 0x41);
  EXPECT_FALSE(a.setup_srtp_policy(odd, good));
  EXPECT_TRUE(a.setup_srtp_policy(good, good));
  EXPECT_TRUE(a.is_srtp_active());
  a.close();
  EXPECT_FALSE(a.is_srtp_active());
  log.close();
  std::ifstream in(folder / "media.log");
  std::stringstream text;
  text << in.rdbuf();
  // Finding this message also proves that the log was written and read; on an empty file the key
  // searches below would pass without showing anything.
  EXPECT_NE(text.str().find("not supported"), std::string::npos);
  // The key bytes are 0x41, 0x48, 0x4F, ... : "AHO" as text, "41484F" as hex.
  EXPECT_EQ(text.str().find("AHO"), std::string::npos);
  EXPECT_EQ(text.str().find("41484F"), std::string::npos);
  EXPECT_EQ(text.str().find("41:48:4F"), std::string::npos);
  std::filesystem::remove_all(folder);
}

}  // namespace
