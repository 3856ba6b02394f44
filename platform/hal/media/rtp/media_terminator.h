// The tone generator of a call: a stream whose media is made here, 20 ms at
// a time on the media clock, and handed to its bound peer (the call's RTP
// stream) while started. Silence unless a signal is playing. What the peer
// delivers to it is dropped.
#pragma once

#include <cstdint>

#include "media_clock.h"
#include "media_stream.h"

struct tone_gen_state_s;
struct tone_gen_descriptor_s;

// Platform signals of generate_signal.
enum media_signal_t : int {
  MEDIA_SIGNAL_DIAL = 0,        // 350 + 440 Hz, steady
  MEDIA_SIGNAL_RINGBACK = 1,    // 440 + 480 Hz, 2 s on, 4 s off
  MEDIA_SIGNAL_BUSY = 2,        // 480 + 620 Hz, 0.5 s on, 0.5 s off
  MEDIA_SIGNAL_CONGESTION = 3,  // 480 + 620 Hz, 0.25 s on, 0.25 s off
  MEDIA_SIGNAL_SILENCE = 4,     // and every other number
};

class media_terminator_t : public media_stream_t, private media_clock_client_t {
 public:
  explicit media_terminator_t(log_utf8_t& log);
  ~media_terminator_t() override;

  void generate_signal(int signal);
  int get_signal() const;

  bool start_stream() override;
  void stop_stream() override;
  void close() override;
  void deliver(const media_frame_t&) override {}

 private:
  void media_tick(uint64_t ticks) override;
  void drop_tone_locked();

  int signal_ = MEDIA_SIGNAL_SILENCE;  // guarded by lock_
  tone_gen_state_s* tone_ = nullptr;
  tone_gen_descriptor_s* descriptor_ = nullptr;
  bool clocked_ = false;  // guarded by lock_
};
