// The calls a call leg makes on its audio stream, in its order: open, tone
// generator on, set-up with filters and keys, a re-INVITE's second set-up,
// tone generator off, clean-up and close; afterwards nothing is left alive.
#include <gtest/gtest.h>

#include "dtmf_filters.h"
#include "media_terminator.h"
#include "media_test_support.h"
#include "sdp_attributes.h"

using namespace media_test;

namespace {

// Takes one call's audio from opening to close against a second stream that plays the phone. The
// set-up runs twice on the same stream, as a re-INVITE makes it do, after which a ring-back tone
// and a digit must still reach the phone over SRTP. The tear-down then goes in order: stop,
// unbind, remove and delete the filters, close. key_of builds repeatable keys from a seed, so both
// ends can hold the same pair, and object counts at the end show whether a filter was left.
rtp_crypto_param_t key_of(uint8_t seed) {
  rtp_crypto_param_t key;
  key.suite = AES_CM_128_HMAC_SHA1_80;
  for (size_t i = 0; i < key.key_length; ++i) key.key[i] = uint8_t(seed + 3 * i);
  return key;
}

class MediaCallSequenceTest : public media_clock_test_t {};

TEST_F(MediaCallSequenceTest, SetUpAndTearDownOfACallsAudio) {
  dtmf_recorder_t leg_digits, phone_digits;
  control_recorder_t leg;
  // The phone: a stream of our own with the other half of the keys.
  media_stream_rtp_t phone(log_);
  auto* phone_rx = new rfc2833_rx_filter_t(&phone_digits, log_, 101);
  capture_stream_t phone_ear(log_);
  ASSERT_TRUE(phone.setup_stream(loopback()));
  phone.set_tx_format(pcmu(), 20);
  ASSERT_TRUE(phone.start_rtp_receiver());
  // With true the stream takes the filter over, and it is gone once the phone closes. The leg's
  // filters are added with false and stay the test's to delete.
  phone.rx_filter_add(phone_rx, true);
  ASSERT_TRUE(phone.bind_peer(&phone_ear));
  phone.start_stream();
  {
    media_stream_rtp_t rtp_stream(log_);
    media_terminator_t terminator(log_);
    rtp_stream.set_control_handler(&leg, "rtp-audio-stream");
    terminator.set_control_handler(&leg, "term-stream");
    auto* rfc2833_rx = new rfc2833_rx_filter_t(&leg_digits, log_, 101);
    auto* rfc2833_tx = new rfc2833_tx_filter_t(log_, 101);
    auto* inband_rx = new dtmf_rx_filter_t(&leg_digits, log_);
    auto* inband_tx = new dtmf_tx_filter_t(log_);

    // open_audio_stream, twice: set up once.
    ASSERT_TRUE(rtp_stream.setup_stream(loopback()));
    uint16_t port = rtp_stream.get_local_port();
    // A repeated set-up succeeds without changing the port, so an address already given to the
    // other side stays valid.
    ASSERT_TRUE(rtp_stream.setup_stream(loopback()));
    EXPECT_EQ(rtp_stream.get_local_port(), port);
    phone.update_remote_address(loopback(), port, false);
    // The phone holds keys 1 and 2 and the leg holds 2 and 1: what one end sends with, the other
    // receives with.
    phone.setup_srtp_policy(key_of(1), key_of(2));

    // terminator_connect: only while the stream has no peer.
    ASSERT_EQ(rtp_stream.get_peer(), &media_stream_t::Null);
    ASSERT_TRUE(rtp_stream.bind_peer(&terminator));
    ASSERT_TRUE(terminator.bind_peer(&rtp_stream));
    for (int setup = 0; setup < 2; ++setup) {
      SCOPED_TRACE(setup ? "re-INVITE" : "first set-up");
      // setup_rtp_audio_stream
      bool was_started = rtp_stream.is_started();
      // Only the second pass finds the stream running; it is stopped while address, filters and
      // keys are set, and started again below.
      if (was_started) rtp_stream.stop_stream();
      if (rtp_stream.get_tx_format().payload_type() != pcmu().payload_type()) rtp_stream.set_tx_format(pcmu(), 20);
      rtp_stream.update_remote_address(loopback(), phone.get_local_port(), false);
      rtp_stream.set_use_receive_address(true);
      ASSERT_TRUE(rtp_stream.start_rtp_receiver());
      // The second pass adds the same four filters again. Each is removed only once before it is
      // deleted, so a repeated add must not enter it twice.
      rtp_stream.rx_filter_add(rfc2833_rx, false);
      rtp_stream.tx_filter_add(rfc2833_tx, false);
      rtp_stream.rx_filter_add(inband_rx, false);
      rtp_stream.tx_filter_add(inband_tx, false);
      ASSERT_TRUE(rtp_stream.setup_srtp_policy(key_of(2), key_of(1)));
      if (was_started || setup == 0) rtp_stream.start_stream();
      // The terminator follows the stream's format, so its frames are already in the format the
      // stream sends.
      terminator.set_tx_format(rtp_stream.get_tx_format(), 20);
      terminator.start_stream();
    }
    terminator.generate_signal(MEDIA_SIGNAL_RINGBACK);
    steps(10);
    // Ten steps of 20 ms give ten frames. They cross the network, so their arrival has to be
    // waited for.
    ASSERT_TRUE(wait_until([&] { return phone_ear.frames() == 10; }));
    std::vector<int16_t> heard = phone_ear.pcm();
    EXPECT_GT(goertzel(heard, 440), 50 * goertzel(heard, 1000)) << "the ring-back's 440 Hz";
    EXPECT_GT(goertzel(heard, 480), 50 * goertzel(heard, 1000)) << "the ring-back's 480 Hz";
    EXPECT_EQ(phone.get_counters().refused, 0u) << "SRTP both ways";

    ASSERT_TRUE(rfc2833_tx->send_tone('7', 60));
    steps(6);
    ASSERT_TRUE(wait_until([&] { return phone_digits.digits() == "7"; }));

    // terminator_disconnect, then the clean-up: filters off and deleted.
    ASSERT_EQ(rtp_stream.get_peer(), &terminator);
    // Both ends are stopped before they are unbound, and each is unbound itself because each bind
    // covered one direction.
    terminator.stop_stream();
    rtp_stream.stop_stream();
    rtp_stream.unbind_peer();
    terminator.unbind_peer();
    // The first set-up adds no stop, because the stream was not yet running then.
    EXPECT_EQ(leg.stopped(), 3) << "the re-INVITE's set-up, the terminator, the stream";
    rtp_stream.set_direction(3);
    for (media_filter_t* f : {static_cast<media_filter_t*>(rfc2833_rx), static_cast<media_filter_t*>(inband_rx)})
      rtp_stream.rx_filter_remove(f);
    for (media_filter_t* f : {static_cast<media_filter_t*>(rfc2833_tx), static_cast<media_filter_t*>(inband_tx)})
      rtp_stream.tx_filter_remove(f);
    // Deleted only after the removals above, since until then the stream still holds pointers to
    // them.
    delete rfc2833_rx;
    delete rfc2833_tx;
    delete inband_rx;
    delete inband_tx;
    // close_audio_stream
    rtp_stream.stop_rtp_receiver();
    rtp_stream.close();
    EXPECT_FALSE(rtp_stream.is_setup());
    EXPECT_FALSE(rtp_stream.is_srtp_active());
    EXPECT_EQ(RC_GetObjectCount(RC_OBJ_MEDIA_FILTER), 1) << "only the phone's filter is left";
  }
  // Closed by hand because the count below is taken before the phone's destructor runs.
  phone.close();
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_MEDIA_FILTER), 0);
}

}  // namespace
