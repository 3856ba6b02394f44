// The host's subscription record (hal_sipevents.h) and the SIP messages it
// describes: a received SUBSCRIBE or NOTIFY response into a record, the
// host's answer into our response, the host's NOTIFY contents into ours.
//
// Every text copied from the network is held to its field (255 characters)
// with control characters as blanks; every text the host wrote goes into a
// message the same way, so no line end travels from either side into a
// header.
#pragma once

#include <cstdint>
#include <string>

#include "hal_sipevents.h"

class SIPMessage;

// Fills a zeroed record whose body buffer, body size and status code the
// caller has set. False without Call-ID, To or From, for a request without
// Event, or with a Call-ID longer than a field holds (such a one could never
// be named back).
bool hal_sipevents_from_message(HAL_SIPEVENTS_INFO& record, const SIPMessage& message);
// The response's status line and headers from the record.
void hal_sipevents_to_response(const HAL_SIPEVENTS_INFO& record, SIPMessage& response);
// The record's content headers, Event, Subscription-State and body into a
// NOTIFY built in the dialog.
void hal_sipevents_to_notify(SIPMessage& notify, const HAL_SIPEVENTS_INFO& record);

// A record text as UTF-8, read up to its zero or its field's end, control
// characters as blanks, at most max_bytes (never half a character).
std::string hal_sipevents_text(const char16_t (&field)[HAL_SIPEVENTS_TEXT], size_t max_bytes = HAL_SIPEVENTS_TEXT - 1);

// One record of the platform allocator, zeroed and counted as a host record,
// with a body buffer of its own when asked; both freed with it.
class sip_event_record_t {
 public:
  explicit sip_event_record_t(bool with_body, uint32_t status_code);
  ~sip_event_record_t();
  sip_event_record_t(const sip_event_record_t&) = delete;
  sip_event_record_t& operator=(const sip_event_record_t&) = delete;

  // Null when the allocator had no room.
  HAL_SIPEVENTS_INFO* get() const { return record_; }

 private:
  HAL_SIPEVENTS_INFO* record_ = nullptr;
  uint8_t* body_ = nullptr;
};
