// DTMF filters of an audio stream.
//
// rfc2833_rx_filter_t takes the RFC 4733 telephone-event packets of its
// payload type out of what the stream receives and reports each event once
// (an event is known by its RTP timestamp, so its repeated updates and its
// three end packets are one report). dtmf_rx_filter_t listens to the
// received G.711 audio and reports each in-band digit once.
//
// rfc2833_tx_filter_t and dtmf_tx_filter_t send the digits given to
// send_tone, one after the other, on the stream's 20 ms clock steps; while a
// digit is sent the stream's own audio is held back. RFC 4733 events carry
// the marker on their first packet, keep their start timestamp, grow their
// duration by each step and end with three packets carrying the end bit.
//
// Reports go to the dtmf_event_handler_t on a media thread, with no lock of
// the filter or the stream held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "hal_log.h"
#include "media_stream.h"

struct dtmf_rx_state_s;
struct dtmf_tx_state_s;

// Digits waiting in a send filter at most; more are refused.
constexpr size_t DTMF_MAX_QUEUED = 64;

// The receive filters take a log for the callers' sake; they write nothing,
// as their lines would be per packet.
class rfc2833_rx_filter_t : public media_filter_t {
 public:
  rfc2833_rx_filter_t(dtmf_event_handler_t* handler, log_utf8_t& log, int payload_type = 101);

  void set_payload_type(int payload_type) { payloadType_.store(payload_type); }
  int get_payload_type() const { return payloadType_.load(); }

  bool filter_frame(media_stream_t& stream, const media_frame_t& frame) override;
  int taken_payload_type() const override { return get_payload_type(); }

 private:
  dtmf_event_handler_t* const handler_;
  std::atomic<int> payloadType_;
  std::mutex mutex_;  // the last event; taken alone
  bool haveLast_ = false;
  uint32_t lastTimestamp_ = 0;
};

class dtmf_rx_filter_t : public media_filter_t {
 public:
  dtmf_rx_filter_t(dtmf_event_handler_t* handler, log_utf8_t& log);
  ~dtmf_rx_filter_t() override;

  bool filter_frame(media_stream_t& stream, const media_frame_t& frame) override;

 private:
  static void digits_detected(void* user, const char* digits, int length);

  dtmf_event_handler_t* const handler_;
  std::mutex mutex_;  // the detector; taken alone
  dtmf_rx_state_s* detector_ = nullptr;
  char found_[16] = {};
  int foundCount_ = 0;
};

class rfc2833_tx_filter_t : public media_filter_t {
 public:
  static constexpr uint32_t MIN_TONE_MS = 40;
  static constexpr uint32_t MAX_TONE_MS = 5000;
  static constexpr uint8_t VOLUME = 10;  // -10 dBm0
  static constexpr int END_PACKETS = 3;

  explicit rfc2833_tx_filter_t(log_utf8_t& log, int payload_type = 101);

  void set_payload_type(int payload_type) { payloadType_.store(payload_type); }
  int get_payload_type() const { return payloadType_.load(); }

  // False for a character that is no DTMF digit or a full queue.
  bool send_tone(char digit, uint32_t ms);
  bool is_sending();

  bool filter_frame(media_stream_t& stream, const media_frame_t& frame) override;
  void filter_tick(media_stream_t& stream) override;

 private:
  struct tone_t {
    uint8_t event;
    uint32_t ms;
  };
  log_utf8_t& log_;
  std::atomic<int> payloadType_;
  std::mutex mutex_;  // queue and the event under way; taken alone
  std::deque<tone_t> queue_;
  bool active_ = false;
  tone_t current_{};
  uint32_t start_ = 0;     // the event's timestamp
  uint32_t duration_ = 0;  // samples so far
};

class dtmf_tx_filter_t : public media_filter_t {
 public:
  static constexpr uint32_t MIN_TONE_MS = 40;
  static constexpr uint32_t MAX_TONE_MS = 5000;
  static constexpr uint32_t PAUSE_MS = 60;  // silence after each digit

  explicit dtmf_tx_filter_t(log_utf8_t& log);
  ~dtmf_tx_filter_t() override;

  bool send_tone(char digit, uint32_t ms);
  bool is_sending();

  bool filter_frame(media_stream_t& stream, const media_frame_t& frame) override;
  void filter_tick(media_stream_t& stream) override;

 private:
  struct tone_t {
    char digit;
    uint32_t ms;
  };
  log_utf8_t& log_;
  std::mutex mutex_;  // queue and generator; taken alone
  std::deque<tone_t> queue_;
  dtmf_tx_state_s* generator_ = nullptr;
  bool active_ = false;
};
