/*
 * Resolves codec ids by searching a constant table, so a returned record stays valid for the whole
 * run.
 */
#include "host_codecs.h"

namespace {

constexpr HALC_CODEC_INFO CODECS[] = {
    {0, "PCMU", 0, 8000},
    {8, "PCMA", 8, 8000},
    {101, "telephone-event", 101, 8000},
};

}  // namespace

const HALC_CODEC_INFO* HALC_GetCodecInfo(int32_t id) {
  for (const HALC_CODEC_INFO& codec : CODECS)
    if (codec.id == id) return &codec;
  return nullptr;
}
