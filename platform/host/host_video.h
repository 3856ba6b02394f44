// Video of a call the host bridges between two trunks. A call starts with
// audio alone; once the host has bound the two trunks, it asks each of them
// to add video by a re-INVITE to its own phone, so that the two video
// streams relay to each other.
#pragma once

class comm_base_trunk_t;

enum class host_video_start_t {
  none,      // neither phone offered video: nothing asked
  starting,  // both trunks asked
  refused,   // a trunk did not take the request
};

// Called after a and b are bound to each other. When either phone offered
// video (a called phone answered an offer without it, so only a calling
// phone's offer is known), both trunks are asked to start it, each with the
// other phone's offer or, without one, the only one known; a phone that
// takes no video answers its line at port 0 and keeps the call on audio.
host_video_start_t host_start_bridged_video(comm_base_trunk_t* a, comm_base_trunk_t* b);
// "none", "starting", "refused".
const char* host_video_start_name(host_video_start_t result);
