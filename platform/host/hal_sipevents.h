// The record in which a service and the host exchange subscription traffic:
// a SUBSCRIBE an account received, the response to a NOTIFY it sent, the
// host's answer to a SUBSCRIBE and a NOTIFY the host wants sent.
//
// Fixed-size UTF-16 texts (255 characters and a terminating zero) and 32-bit
// numbers. The body is a pointer, so on this 64-bit platform it takes eight
// bytes at an eight-byte offset and everything after it moves by four; the
// layout below is checked at compile time and is the one both sides build.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t HAL_SIPEVENTS_TEXT = 256;
// The body buffer a service makes for a received message.
inline constexpr uint32_t HAL_SIPEVENTS_BODY_SIZE = 2048;

struct HAL_SIPEVENTS_INFO {
  char16_t call_id[HAL_SIPEVENTS_TEXT];
  int32_t expires;      // 0: none
  int32_t min_expires;  // 0: none
  char16_t to[HAL_SIPEVENTS_TEXT];
  char16_t from[HAL_SIPEVENTS_TEXT];
  char16_t accept[HAL_SIPEVENTS_TEXT];
  char16_t accept_encoding[HAL_SIPEVENTS_TEXT];
  char16_t accept_language[HAL_SIPEVENTS_TEXT];
  char16_t alert_info[HAL_SIPEVENTS_TEXT];
  char16_t retry_after[HAL_SIPEVENTS_TEXT];
  char16_t event[HAL_SIPEVENTS_TEXT];
  char16_t allow_events[HAL_SIPEVENTS_TEXT];
  char16_t subscription_state[HAL_SIPEVENTS_TEXT];
  char16_t content_disposition[HAL_SIPEVENTS_TEXT];
  char16_t content_encoding[HAL_SIPEVENTS_TEXT];
  char16_t content_language[HAL_SIPEVENTS_TEXT];
  char16_t content_type[HAL_SIPEVENTS_TEXT];
  uint8_t* body;         // owned by whoever made the record; may be null
  uint32_t body_size;    // bytes the buffer holds
  uint32_t body_length;  // bytes of body in it
  uint32_t status_code;  // preset by the maker for requests
  char16_t reason[HAL_SIPEVENTS_TEXT];
};

static_assert(sizeof(void*) == 8, "the record's layout is the 64-bit one");
static_assert(offsetof(HAL_SIPEVENTS_INFO, call_id) == 0);
static_assert(offsetof(HAL_SIPEVENTS_INFO, expires) == 512);
static_assert(offsetof(HAL_SIPEVENTS_INFO, min_expires) == 516);
static_assert(offsetof(HAL_SIPEVENTS_INFO, to) == 520);
static_assert(offsetof(HAL_SIPEVENTS_INFO, from) == 1032);
static_assert(offsetof(HAL_SIPEVENTS_INFO, accept) == 1544);
static_assert(offsetof(HAL_SIPEVENTS_INFO, accept_encoding) == 2056);
static_assert(offsetof(HAL_SIPEVENTS_INFO, accept_language) == 2568);
static_assert(offsetof(HAL_SIPEVENTS_INFO, alert_info) == 3080);
static_assert(offsetof(HAL_SIPEVENTS_INFO, retry_after) == 3592);
static_assert(offsetof(HAL_SIPEVENTS_INFO, event) == 4104);
static_assert(offsetof(HAL_SIPEVENTS_INFO, allow_events) == 4616);
static_assert(offsetof(HAL_SIPEVENTS_INFO, subscription_state) == 5128);
static_assert(offsetof(HAL_SIPEVENTS_INFO, content_disposition) == 5640);
static_assert(offsetof(HAL_SIPEVENTS_INFO, content_encoding) == 6152);
static_assert(offsetof(HAL_SIPEVENTS_INFO, content_language) == 6664);
static_assert(offsetof(HAL_SIPEVENTS_INFO, content_type) == 7176);
static_assert(offsetof(HAL_SIPEVENTS_INFO, body) == 7688);
static_assert(offsetof(HAL_SIPEVENTS_INFO, body_size) == 7696);
static_assert(offsetof(HAL_SIPEVENTS_INFO, body_length) == 7700);
static_assert(offsetof(HAL_SIPEVENTS_INFO, status_code) == 7704);
static_assert(offsetof(HAL_SIPEVENTS_INFO, reason) == 7708);
static_assert(sizeof(HAL_SIPEVENTS_INFO) == 8224);
