// The host's codec table: what a codec id of the configuration document
// names. The ids are the static RTP payload types of the codecs the media
// layer carries (G.711 mu-law and A-law) and 101 for telephone events.
#pragma once

#include <cstdint>

struct HALC_CODEC_INFO {
  int32_t id;
  const char* name;      // as the platform's payload sets name it
  int32_t payload_type;  // the RTP payload type it is offered with
  uint32_t rate;         // clock rate
};

// The record of a codec id; null for an id the host does not know.
const HALC_CODEC_INFO* HALC_GetCodecInfo(int32_t id);
