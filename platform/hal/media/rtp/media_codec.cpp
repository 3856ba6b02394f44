/*
 * Maps a payload format to a codec number and converts audio between G.711 or linear frames and
 * 16-bit PCM. The conversions keep no state and write into the caller's buffer, so a G.711 frame
 * changes its law by a decode followed by an encode.
 */
#include "media_codec.h"

#include <spandsp.h>

#include <cstring>
#include <strings.h>

#include "payload_format.h"

media_codec_t media_codec_of(const payload_format_t& format) {
  const char* name = format.name().c_str();
  // A format without a name is looked up by its payload type in the static table; the codec is
  // then read from that entry's name.
  if (format.name().empty()) {
    const payload_format_t* known = payload_format_t::static_format(format.payload_type());
    if (!known) return MEDIA_CODEC_OTHER;
    name = known->name().c_str();
  }
  if (strcasecmp(name, "PCMU") == 0) return MEDIA_CODEC_PCMU;
  if (strcasecmp(name, "PCMA") == 0) return MEDIA_CODEC_PCMA;
  if (strcasecmp(name, "telephone-event") == 0) return MEDIA_CODEC_TELEPHONE_EVENT;
  if (strcasecmp(name, "L16") == 0) return MEDIA_CODEC_LINEAR;
  if (strcasecmp(name, "H263") == 0) return MEDIA_CODEC_H263;
  if (strcasecmp(name, "H264") == 0) return MEDIA_CODEC_H264;
  if (strcasecmp(name, "VP8") == 0) return MEDIA_CODEC_VP8;
  return MEDIA_CODEC_OTHER;
}

bool media_codec_is_g711(media_codec_t codec) { return codec == MEDIA_CODEC_PCMU || codec == MEDIA_CODEC_PCMA; }

bool media_codec_is_video(media_codec_t codec) {
  return codec == MEDIA_CODEC_H263 || codec == MEDIA_CODEC_H264 || codec == MEDIA_CODEC_VP8;
}

int media_decode_pcm(const media_frame_t& frame, int16_t* out, size_t max) {
  switch (frame.codec) {
    case MEDIA_CODEC_PCMU: {
      size_t n = frame.length < max ? frame.length : max;
      for (size_t i = 0; i < n; ++i) out[i] = ulaw_to_linear(frame.data[i]);
      return static_cast<int>(n);
    }
    case MEDIA_CODEC_PCMA: {
      size_t n = frame.length < max ? frame.length : max;
      for (size_t i = 0; i < n; ++i) out[i] = alaw_to_linear(frame.data[i]);
      return static_cast<int>(n);
    }
    case MEDIA_CODEC_LINEAR: {
      // length counts bytes, so 320 bytes give 160 samples; an odd last byte falls away in the
      // division.
      size_t n = frame.length / sizeof(int16_t);
      if (n > max) n = max;
      memcpy(out, frame.data, n * sizeof(int16_t));
      return static_cast<int>(n);
    }
    default:
      return -1;
  }
}

size_t media_encode_g711(media_codec_t codec, const int16_t* pcm, size_t samples, uint8_t* out) {
  // out must hold one byte per sample, as no capacity is passed. A codec other than PCMU is
  // written as A-law, so it has to be checked beforehand.
  if (codec == MEDIA_CODEC_PCMU) {
    for (size_t i = 0; i < samples; ++i) out[i] = linear_to_ulaw(pcm[i]);
  } else {
    for (size_t i = 0; i < samples; ++i) out[i] = linear_to_alaw(pcm[i]);
  }
  return samples;
}
