// Video between bound RTP streams: frames pass with their payload, marker and
// spacing as the source sent them, under the relaying stream's SSRC. Sequence
// numbers and timestamps are the source's moved by a fixed offset (set again
// when the source's SSRC changes), so a loss at the source stays a gap the
// receiver can ask for, and its NACK maps back onto the source's numbers.
// RTCP feedback a receiver sends about such a stream (NACK, PLI, FIR) goes to
// the stream that relays to it, which sends it to its own far end about the
// SSRC that far end sends with.
#pragma once

#include <cstdint>

struct video_relay_t {
  // The step a new source starts at past the last timestamp sent: one frame
  // at 30 per second on the 90 kHz video clock.
  static constexpr uint32_t SOURCE_CHANGE_STEP = 3000;

  // A frame to relay from ssrc: the offsets follow a new source, which
  // starts at next_sequence and past last_timestamp.
  void follow(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, uint16_t next_sequence,
              uint32_t last_timestamp) {
    if (relaying && ssrc == source_ssrc) return;
    sequence_offset = static_cast<uint16_t>(next_sequence - sequence);
    timestamp_offset = (relaying ? last_timestamp + SOURCE_CHANGE_STEP : last_timestamp) - timestamp;
    source_ssrc = ssrc;
    relaying = true;
  }
  uint16_t our_sequence(uint16_t sequence) const { return static_cast<uint16_t>(sequence + sequence_offset); }
  uint32_t our_timestamp(uint32_t timestamp) const { return timestamp + timestamp_offset; }
  uint16_t source_sequence(uint16_t ours) const { return static_cast<uint16_t>(ours - sequence_offset); }

  // The sequence number of a FIR sent on for a requested one: a repeated
  // request keeps its number, a new one takes the next (RFC 5104 4.3.1.1).
  uint8_t fir_sequence(uint8_t requested) {
    if (!fir_seen || requested != fir_requested) {
      fir_seen = true;
      fir_requested = requested;
      ++fir_sent;
    }
    return fir_sent;
  }

  bool relaying = false;  // a source is followed
  uint32_t source_ssrc = 0;
  uint16_t sequence_offset = 0;
  uint32_t timestamp_offset = 0;
  bool fir_seen = false;
  uint8_t fir_requested = 0;
  uint8_t fir_sent = 0;
};
