// Video of a call the host bridges between two trunks. A call starts with
// audio alone; once the host has bound the two trunks, it asks each of them
// to add video by a re-INVITE to its own phone, offering what the other
// phone offered, so that the two video streams relay to each other.
#pragma once

class comm_base_trunk_t;

// Called after a and b are bound to each other. When either phone offered
// video (a called phone answered an offer without it, so only a calling
// phone's offer is known), both trunks are asked to start it, each with the
// other phone's offer or, without one, the only one known (a "bridged-video
// ... video=starting" line); a phone that takes no video answers its line at
// port 0 and keeps the call on audio. When neither offered video nothing is
// asked ("video=none"). True when both were asked and took the request.
bool host_start_bridged_video(comm_base_trunk_t* a, comm_base_trunk_t* b);
