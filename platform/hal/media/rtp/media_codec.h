// What travels between bound streams: one frame of media, and the G.711
// conversions through linear PCM.
//
// A frame is either coded audio as it came off the wire (payload bytes of a
// known codec) or linear PCM (host-order 16-bit samples) that a generator
// made. A stream that sends converts what it is given into its send format;
// frames it cannot convert are not sent.
#pragma once

#include <cstddef>
#include <cstdint>

class payload_format_t;

enum media_codec_t : int {
  MEDIA_CODEC_OTHER = 0,  // passed on only to a stream that sends the same codec
  MEDIA_CODEC_PCMU = 1,
  MEDIA_CODEC_PCMA = 2,
  MEDIA_CODEC_TELEPHONE_EVENT = 3,
  MEDIA_CODEC_LINEAR = 4,  // 16-bit samples in host order
  // Video: relayed as it came, never converted.
  MEDIA_CODEC_H263 = 5,
  MEDIA_CODEC_H264 = 6,
  MEDIA_CODEC_VP8 = 7,
};

// The codec a format names (by its name, or by its static payload type).
media_codec_t media_codec_of(const payload_format_t& format);
bool media_codec_is_g711(media_codec_t codec);
bool media_codec_is_video(media_codec_t codec);

struct media_frame_t {
  media_codec_t codec = MEDIA_CODEC_OTHER;
  int payload_type = -1;   // as received; -1 for generated frames
  uint32_t rate = 8000;
  uint32_t samples = 0;    // duration in samples of rate
  bool received = false;   // taken in from the network: the two below are the sender's
  uint32_t timestamp = 0;  // its RTP timestamp
  uint32_t ssrc = 0;
  uint16_t sequence = 0;   // its RTP sequence number (received frames)
  bool marker = false;
  const uint8_t* data = nullptr;  // payload bytes, or int16_t samples for MEDIA_CODEC_LINEAR
  size_t length = 0;              // bytes

  const int16_t* pcm() const { return reinterpret_cast<const int16_t*>(data); }
};

// Linear PCM of a G.711 or linear frame into out (at most max samples);
// the sample count, or -1 for a frame of another codec.
int media_decode_pcm(const media_frame_t& frame, int16_t* out, size_t max);
// G.711 of linear samples; the bytes written (one per sample).
size_t media_encode_g711(media_codec_t codec, const int16_t* pcm, size_t samples, uint8_t* out);
