#include "dtmf_filters.h"

#include <spandsp.h>

#include <cstring>

#include "media_stream_rtp.h"
#include "rtp_packet.h"

namespace {
const char16_t* const TAG = u"dtmf";
constexpr uint32_t STEP_SAMPLES = 160;  // 20 ms at 8 kHz
constexpr size_t MAX_PCM = RTP_MAX_PACKET;

uint32_t clamp_ms(uint32_t ms, uint32_t low, uint32_t high) { return ms < low ? low : ms > high ? high : ms; }
}  // namespace

// ---- RFC 4733 receive ----------------------------------------------------

rfc2833_rx_filter_t::rfc2833_rx_filter_t(dtmf_event_handler_t* handler, log_utf8_t&, int payload_type)
    : handler_(handler), payloadType_(payload_type) {}

bool rfc2833_rx_filter_t::filter_frame(media_stream_t& stream, const media_frame_t& frame) {
  if (frame.payload_type != get_payload_type()) return true;
  rtp_event_t event;
  if (!rtp_event_parse(frame.data, frame.length, &event)) return false;
  char digit = rtp_event_digit(event.event);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (haveLast_ && frame.timestamp == lastTimestamp_) return false;  // the same event again
    haveLast_ = true;
    lastTimestamp_ = frame.timestamp;
  }
  if (digit && handler_) handler_->dtmf_event_detected(&stream, digit, event.duration / 8);
  return false;
}

// ---- in-band receive -----------------------------------------------------

dtmf_rx_filter_t::dtmf_rx_filter_t(dtmf_event_handler_t* handler, log_utf8_t&) : handler_(handler) {
  detector_ = dtmf_rx_init(nullptr, &dtmf_rx_filter_t::digits_detected, this);
}

dtmf_rx_filter_t::~dtmf_rx_filter_t() {
  if (detector_) dtmf_rx_free(detector_);
}

void dtmf_rx_filter_t::digits_detected(void* user, const char* digits, int length) {
  auto* self = static_cast<dtmf_rx_filter_t*>(user);
  for (int i = 0; i < length && self->foundCount_ < static_cast<int>(sizeof self->found_); ++i)
    self->found_[self->foundCount_++] = digits[i];
}

bool dtmf_rx_filter_t::filter_frame(media_stream_t& stream, const media_frame_t& frame) {
  if (!media_codec_is_g711(frame.codec) && frame.codec != MEDIA_CODEC_LINEAR) return true;
  int16_t pcm[MAX_PCM];
  int samples = media_decode_pcm(frame, pcm, MAX_PCM);
  if (samples <= 0 || !detector_) return true;
  char found[sizeof found_];
  int count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    foundCount_ = 0;
    dtmf_rx(detector_, pcm, samples);
    count = foundCount_;
    memcpy(found, found_, static_cast<size_t>(count));
  }
  for (int i = 0; i < count; ++i)
    if (handler_) handler_->dtmf_event_detected(&stream, found[i], 0);
  return true;
}

// ---- RFC 4733 send -------------------------------------------------------

rfc2833_tx_filter_t::rfc2833_tx_filter_t(log_utf8_t& log, int payload_type) : log_(log), payloadType_(payload_type) {}

bool rfc2833_tx_filter_t::send_tone(char digit, uint32_t ms) {
  int code = rtp_event_code(digit);
  if (code < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.size() >= DTMF_MAX_QUEUED) {
    log_.log_warning_limited(TAG, u"rfc2833 : queue full, digit dropped");
    return false;
  }
  queue_.push_back({static_cast<uint8_t>(code), clamp_ms(ms, MIN_TONE_MS, MAX_TONE_MS)});
  return true;
}

bool rfc2833_tx_filter_t::is_sending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_ || !queue_.empty();
}

bool rfc2833_tx_filter_t::filter_frame(media_stream_t&, const media_frame_t&) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !active_;
}

void rfc2833_tx_filter_t::filter_tick(media_stream_t& stream) {
  auto* rtp = dynamic_cast<media_stream_rtp_t*>(&stream);
  if (!rtp) return;
  rtp_event_t event;
  uint32_t start;
  int packets = 1;
  bool marker = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) {
      if (queue_.empty()) return;
      current_ = queue_.front();
      queue_.pop_front();
      active_ = true;
      start_ = rtp->current_timestamp();
      duration_ = 0;
      marker = true;
    }
    duration_ += STEP_SAMPLES;
    uint32_t target = current_.ms * 8;
    event.event = current_.event;
    event.volume = VOLUME;
    event.end = duration_ >= target;
    if (event.end) {
      duration_ = target;
      packets = END_PACKETS;
      active_ = false;
    }
    event.duration = static_cast<uint16_t>(duration_);
    start = start_;
  }
  uint8_t payload[RTP_EVENT_SIZE];
  rtp_event_write(payload, event);
  int type = get_payload_type();
  for (int i = 0; i < packets; ++i) rtp->send_generated(type, payload, sizeof payload, marker && i == 0, start);
  // The next packet's timestamp comes after the event, so that a digit sent
  // right after it is a new event for the receiver.
  if (event.end) rtp->advance_timestamp_to(start + event.duration + STEP_SAMPLES);
}

// ---- in-band send --------------------------------------------------------

dtmf_tx_filter_t::dtmf_tx_filter_t(log_utf8_t& log) : log_(log) { generator_ = dtmf_tx_init(nullptr); }

dtmf_tx_filter_t::~dtmf_tx_filter_t() {
  if (generator_) dtmf_tx_free(generator_);
}

bool dtmf_tx_filter_t::send_tone(char digit, uint32_t ms) {
  int code = rtp_event_code(digit);
  if (code < 0 || code > 15) return false;  // a flash has no tone
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.size() >= DTMF_MAX_QUEUED) {
    log_.log_warning_limited(TAG, u"inband : queue full, digit dropped");
    return false;
  }
  queue_.push_back({rtp_event_digit(static_cast<uint8_t>(code)), clamp_ms(ms, MIN_TONE_MS, MAX_TONE_MS)});
  return true;
}

bool dtmf_tx_filter_t::is_sending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_ || !queue_.empty();
}

bool dtmf_tx_filter_t::filter_frame(media_stream_t&, const media_frame_t&) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !active_;
}

void dtmf_tx_filter_t::filter_tick(media_stream_t& stream) {
  auto* rtp = dynamic_cast<media_stream_rtp_t*>(&stream);
  if (!rtp || !generator_) return;
  int16_t pcm[STEP_SAMPLES];
  int made;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) {
      if (queue_.empty()) return;
      tone_t tone = queue_.front();
      queue_.pop_front();
      dtmf_tx_set_timing(generator_, static_cast<int>(tone.ms), static_cast<int>(PAUSE_MS));
      char digit[2] = {tone.digit, 0};
      dtmf_tx_put(generator_, digit, 1);
      active_ = true;
    }
    made = dtmf_tx(generator_, pcm, STEP_SAMPLES);
    if (made < static_cast<int>(STEP_SAMPLES)) active_ = false;  // tone and its pause are over
    if (made < 0) made = 0;
    memset(pcm + made, 0, (STEP_SAMPLES - made) * sizeof(int16_t));
  }
  media_frame_t frame;
  frame.codec = MEDIA_CODEC_LINEAR;
  frame.samples = STEP_SAMPLES;
  frame.data = reinterpret_cast<const uint8_t*>(pcm);
  frame.length = sizeof pcm;
  rtp->send_generated_audio(frame);
}
