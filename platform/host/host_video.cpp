#include "host_video.h"

#include <cstdio>
#include <memory>

#include "comm_base_trunk.h"
#include "sdp_media_description.h"

bool host_start_bridged_video(comm_base_trunk_t* a, comm_base_trunk_t* b) {
  if (a == nullptr || b == nullptr || a == b) return false;
  // Copies: each phone's offer may change with its next re-INVITE.
  const std::unique_ptr<sdp_media_description_t> offer_a = a->get_video_offer();
  const std::unique_ptr<sdp_media_description_t> offer_b = b->get_video_offer();
  bool started = false;
  if (offer_a != nullptr || offer_b != nullptr) {
    // A called phone answered our audio-only offer: what it can show is
    // learnt from its answer to the re-INVITE, which offers the other
    // phone's format (or its own when the other offered none).
    const sdp_media_description_t* for_a = offer_b != nullptr ? offer_b.get() : offer_a.get();
    const sdp_media_description_t* for_b = offer_a != nullptr ? offer_a.get() : offer_b.get();
    const bool to_a = a->start_video_session(b, for_a);
    const bool to_b = b->start_video_session(a, for_b);
    started = to_a && to_b;
  }
  std::printf("bridged-video trunk=%u peer=%u video=%s\n", static_cast<unsigned>(a->get_trunk_id()),
              static_cast<unsigned>(b->get_trunk_id()),
              offer_a == nullptr && offer_b == nullptr ? "none" : started ? "starting" : "refused");
  std::fflush(stdout);
  return started;
}
