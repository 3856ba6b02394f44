// Video of a call the host bridges between two trunks. A call starts with
// audio alone; once the host has bound the two trunks, it asks each of them
// to add video by a re-INVITE to its own phone, offering what the other
// phone offered, so that the two video streams relay to each other.
#pragma once

class comm_base_trunk_t;

// Called after a and b are bound to each other. When both phones offered
// video, both trunks are asked to start it (a "bridged-video ... video=
// starting" line); when either offered none, nothing is asked and that
// phone's video line stays refused ("video=none"). True when both were
// asked and took the request.
bool host_start_bridged_video(comm_base_trunk_t* a, comm_base_trunk_t* b);
