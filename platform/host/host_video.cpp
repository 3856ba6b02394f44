#include "host_video.h"

#include <memory>

#include "comm_base_trunk.h"
#include "sdp_media_description.h"

host_video_start_t host_start_bridged_video(comm_base_trunk_t* a, comm_base_trunk_t* b) {
  if (a == nullptr || b == nullptr || a == b) return host_video_start_t::refused;
  // Copies: each phone's offer may change with its next re-INVITE.
  const std::unique_ptr<sdp_media_description_t> offer_a = a->get_video_offer();
  const std::unique_ptr<sdp_media_description_t> offer_b = b->get_video_offer();
  if (offer_a == nullptr && offer_b == nullptr) return host_video_start_t::none;
  // A called phone answered our audio-only offer: what it can show is learnt
  // from its answer to the re-INVITE, which offers the other phone's format
  // (or its own when the other offered none).
  const sdp_media_description_t* for_a = offer_b != nullptr ? offer_b.get() : offer_a.get();
  const sdp_media_description_t* for_b = offer_a != nullptr ? offer_a.get() : offer_b.get();
  const bool to_a = a->start_video_session(b, for_a);
  const bool to_b = b->start_video_session(a, for_b);
  return to_a && to_b ? host_video_start_t::starting : host_video_start_t::refused;
}

const char* host_video_start_name(host_video_start_t result) {
  switch (result) {
    case host_video_start_t::none: return "none";
    case host_video_start_t::starting: return "starting";
    case host_video_start_t::refused: return "refused";
  }
  return "refused";
}
