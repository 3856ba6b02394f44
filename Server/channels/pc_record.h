// One public channel as the service keeps it: a plain record, held by value
// in the channel list and guarded by "pc-server".
#pragma once

#include <cstdint>

class comm_base_trunk_t;
class public_channel_t;

struct pc_record_t {
  enum state_t : uint32_t {
    STATE_ACCEPTED = 0,
    STATE_CONNECTED = 1,  // information received
    STATE_TAKEN = 2,      // information taken by a call
    STATE_DISCONNECTED = 3,
  };

  public_channel_t* channel;  // owned; destroyed outside the lock
  comm_base_trunk_t* trunk;   // referenced while bound; null until then
  uint32_t state;
  char16_t* information;  // owned (hal_wcsdup); null until connected with a text
};
