// Helpers of the RTP stream tests: a plain UDP socket that plays the remote
// phone, a stream that records what it is given, a DTMF recorder, and the
// sine and frequency tools the audio checks use.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/loopback.h"
#include "hal_timer.h"
#include "live_counters.h"
#include "media_codec.h"
#include "media_stream.h"
#include "media_stream_rtp.h"
#include "rtp_packet.h"

namespace media_test {

inline const payload_format_t& pcmu() {
  static const payload_format_t format("PCMU", 0, 8000);
  return format;
}
inline const payload_format_t& pcma() {
  static const payload_format_t format("PCMA", 8, 8000);
  return format;
}

// Waits on the real clock for what the receive threads do (bounded).
inline bool wait_until(const std::function<bool()>& done, int ms = 1000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct packet_t {
  std::vector<uint8_t> bytes;
  rtp_header_t header;
  uint16_t source_port = 0;
  const uint8_t* payload() const { return bytes.data() + header.payload_offset; }
};

// The far end: a UDP socket on loopback that sends and reads raw packets.
class raw_peer_t {
 public:
  raw_peer_t() {
    socket_.open(NET_SOCKET_UDP);
    socket_.bind(loopback(), 0);
    socket_.get_local_address(nullptr, &port_);
  }
  uint16_t port() const { return port_; }

  void send(const std::vector<uint8_t>& bytes, uint16_t port) {
    socket_.send_to(bytes.data(), static_cast<int>(bytes.size()), loopback(), port);
  }
  // An RTP packet of payload type pt with payload bytes.
  static std::vector<uint8_t> rtp(int pt, uint16_t seq, uint32_t ts, uint32_t ssrc, const std::vector<uint8_t>& payload,
                                  bool marker = false) {
    std::vector<uint8_t> out(RTP_HEADER_SIZE + payload.size());
    rtp_write_header(out.data(), marker, pt, seq, ts, ssrc);
    if (!payload.empty()) memcpy(out.data() + RTP_HEADER_SIZE, payload.data(), payload.size());
    return out;
  }
  // The next packet within ms, or false.
  bool receive(packet_t* packet, int ms = 500) {
    pollfd fd{socket_.get_handle(), POLLIN, 0};
    if (poll(&fd, 1, ms) <= 0) return false;
    uint8_t buffer[2048];
    in_addr source{};
    int length = socket_.recv_from(buffer, sizeof buffer, &source, &packet->source_port);
    if (length < 0) return false;
    packet->bytes.assign(buffer, buffer + length);
    packet->header = rtp_header_t();
    rtp_parse(packet->bytes.data(), packet->bytes.size(), &packet->header);
    return true;
  }
  // Every packet that arrives until ms pass without one.
  std::vector<packet_t> drain(int ms = 100) {
    std::vector<packet_t> out;
    packet_t packet;
    while (receive(&packet, ms)) out.push_back(packet);
    return out;
  }

 private:
  net_socket_t socket_;
  uint16_t port_ = 0;
};

// Records the frames its source hands it, as linear PCM where it can.
class capture_stream_t : public media_stream_t {
 public:
  explicit capture_stream_t(log_utf8_t& log) : media_stream_t(log) {}
  ~capture_stream_t() override { close(); }
  void deliver(const media_frame_t& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    codecs_.push_back(frame.codec);
    int16_t pcm[2048];
    int n = media_decode_pcm(frame, pcm, 2048);
    if (n > 0) pcm_.insert(pcm_.end(), pcm, pcm + n);
  }
  size_t frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<int16_t> pcm() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pcm_;
  }
  std::vector<media_codec_t> codecs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codecs_;
  }

 private:
  std::mutex mutex_;
  size_t frames_ = 0;
  std::vector<int16_t> pcm_;
  std::vector<media_codec_t> codecs_;
};

class dtmf_recorder_t : public dtmf_event_handler_t {
 public:
  void dtmf_event_detected(media_stream_t*, char digit, uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    digits_ += digit;
  }
  std::string digits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return digits_;
  }

 private:
  std::mutex mutex_;
  std::string digits_;
};

class control_recorder_t : public media_stream_control_handler_t {
 public:
  void media_stream_ctrl_signal(media_stream_t*, int kind, uint32_t value, const char*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    signals_.push_back({kind, value});
  }
  void media_stream_ctrl_stopped(media_stream_t*) override { ++stopped_; }
  void media_stream_ctrl_error(media_stream_t*, int, const char*) override {}
  std::vector<std::pair<int, uint32_t>> signals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signals_;
  }
  int stopped() const { return stopped_.load(); }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, uint32_t>> signals_;
  std::atomic<int> stopped_{0};
};

inline std::vector<int16_t> sine(double frequency, size_t samples, size_t offset = 0, double amplitude = 8000) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i)
    out[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * frequency * double(i + offset) / 8000.0));
  return out;
}

inline std::vector<uint8_t> encode(media_codec_t codec, const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> out(pcm.size());
  media_encode_g711(codec, pcm.data(), pcm.size(), out.data());
  return out;
}

inline double goertzel(const std::vector<int16_t>& pcm, double frequency) {
  double coefficient = 2 * std::cos(2 * M_PI * frequency / 8000.0), s1 = 0, s2 = 0;
  for (int16_t x : pcm) {
    double s = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The strongest frequency of pcm between 100 and 3900 Hz, in 25 Hz steps.
inline double dominant_frequency(const std::vector<int16_t>& pcm) {
  double best = 0, best_power = -1;
  for (double f = 100; f < 3900; f += 25) {
    double power = goertzel(pcm, f);
    if (power > best_power) {
      best_power = power;
      best = f;
    }
  }
  return best;
}

// Test clock on, media clock driven by advance().
class media_clock_test_t : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    hal::test_clock::enable();
  }
  void TearDown() override {
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }
  static void steps(int count) {
    for (int i = 0; i < count; ++i) hal::test_clock::advance(media_clock_t::TICK_MS);
  }
  log_utf8_t log_;
};

}  // namespace media_test
