/*
 * Makes call progress tones with spandsp and feeds them to the stream's bound peer as linear PCM.
 * generate_signal swaps the tone under lock_, and each media_tick under the same lock draws one
 * packet's samples from it, or zeros when there is none. start_stream and stop_stream join and
 * leave the media clock, and close leaves it before freeing the tone.
 */
#include "media_terminator.h"

#include <spandsp.h>

#include <cstring>

namespace {
const char16_t* const TAG = u"term";
constexpr int TONE_LEVEL = -13;  // dBm0 per frequency
constexpr size_t MAX_SAMPLES = 960;  // 20 ms at 48 kHz
}  // namespace

media_terminator_t::media_terminator_t(log_utf8_t& log) : media_stream_t(log) {}

media_terminator_t::~media_terminator_t() { close(); }

// The caller holds lock_. Both pointers are nulled so that a second call frees nothing and a tick
// finds no tone.
void media_terminator_t::drop_tone_locked() {
  if (tone_) tone_gen_free(tone_);
  if (descriptor_) tone_gen_descriptor_free(descriptor_);
  tone_ = nullptr;
  descriptor_ = nullptr;
}

void media_terminator_t::generate_signal(int signal) {
  if (signal < MEDIA_SIGNAL_DIAL || signal > MEDIA_SIGNAL_SILENCE) signal = MEDIA_SIGNAL_SILENCE;
  critical_guard_t guard(lock_, "media_terminator_t::generate_signal");
  // The old tone goes even when the same signal is asked for again, so its cadence starts over.
  drop_tone_locked();
  signal_ = signal;
  switch (signal) {
    case MEDIA_SIGNAL_DIAL:
      // Two frequency and level pairs, then on and off times in ms, then the repeat flag. 1000 on
      // and 0 off, repeated, gives a steady tone.
      descriptor_ = tone_gen_descriptor_init(nullptr, 350, TONE_LEVEL, 440, TONE_LEVEL, 1000, 0, 0, 0, 1);
      break;
    case MEDIA_SIGNAL_RINGBACK:
      descriptor_ = tone_gen_descriptor_init(nullptr, 440, TONE_LEVEL, 480, TONE_LEVEL, 2000, 4000, 0, 0, 1);
      break;
    case MEDIA_SIGNAL_BUSY:
      descriptor_ = tone_gen_descriptor_init(nullptr, 480, TONE_LEVEL, 620, TONE_LEVEL, 500, 500, 0, 0, 1);
      break;
    case MEDIA_SIGNAL_CONGESTION:
      descriptor_ = tone_gen_descriptor_init(nullptr, 480, TONE_LEVEL, 620, TONE_LEVEL, 250, 250, 0, 0, 1);
      break;
    default:
      break;
  }
  if (descriptor_) tone_ = tone_gen_init(nullptr, descriptor_);
  log_.log(TAG, u"terminator %S : signal %d", get_name().c_str(), signal);
}

int media_terminator_t::get_signal() const {
  critical_guard_t guard(lock_, "media_terminator_t::get_signal");
  return signal_;
}

bool media_terminator_t::start_stream() {
  media_stream_t::start_stream();
  bool add;
  {
    critical_guard_t guard(lock_, "media_terminator_t::start_stream");
    // The flag lets a repeated start register with the clock only once.
    add = !clocked_;
    clocked_ = true;
  }
  if (add) media_clock_t::instance().add(this);
  return true;
}

void media_terminator_t::stop_stream() {
  bool remove;
  {
    critical_guard_t guard(lock_, "media_terminator_t::stop_stream");
    remove = clocked_;
    clocked_ = false;
  }
  // Outside the lock: the clock waits for a tick that takes it.
  if (remove) media_clock_t::instance().remove(this);
  media_stream_t::stop_stream();
}

void media_terminator_t::close() {
  stop_stream();
  media_stream_t::close();
  critical_guard_t guard(lock_, "media_terminator_t::close");
  drop_tone_locked();
  signal_ = MEDIA_SIGNAL_SILENCE;
}

void media_terminator_t::media_tick(uint64_t) {
  if (!is_started() || !has_peer()) return;
  int16_t pcm[MAX_SAMPLES];
  media_frame_t frame;
  {
    critical_guard_t guard(lock_, "media_terminator_t::media_tick");
    format_key_t format = get_tx_key();
    uint32_t rate = format.rate ? format.rate : 8000;
    size_t samples = static_cast<size_t>(rate) * get_tx_packet_ms() / 1000;
    // 8000 Hz at 20 ms gives 160 samples and 48000 Hz gives 960; a count of zero or above 960
    // would not fit pcm and becomes 160.
    if (samples == 0 || samples > MAX_SAMPLES) samples = 160;
    int made = tone_ ? tone_gen(tone_, pcm, static_cast<int>(samples)) : 0;
    if (made < 0) made = 0;
    // Between the bursts of a cadence, and when idle: silence.
    if (static_cast<size_t>(made) < samples) memset(pcm + made, 0, (samples - made) * sizeof(int16_t));
    frame.codec = MEDIA_CODEC_LINEAR;
    frame.rate = rate;
    frame.samples = static_cast<uint32_t>(samples);
    frame.data = reinterpret_cast<const uint8_t*>(pcm);
    frame.length = samples * sizeof(int16_t);
  }
  // Handed on after the lock is released. The frame points into pcm on this stack, so its data is
  // valid only during the call.
  take_in(frame);
}
