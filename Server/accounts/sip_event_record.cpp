/*
 * Carries SIP messages into the fixed-size record the host reads and writes, and the host's
 * answers back out. sip_event_record_t owns a zeroed record and, if asked, a body buffer;
 * hal_sipevents_from_message fills it from a request or response, and hal_sipevents_to_response
 * and hal_sipevents_to_notify turn it into headers. Headers missing from the message leave their
 * fields alone, so the record must be zeroed before it is filled. Text is cut to its field and
 * stripped of control bytes on the way in, and stripped again on the way out because the host may
 * have changed it.
 */
#include "accounts/sip_event_record.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "hal_memory.h"
#include "hal_text.h"
#include "sip_integer_header.h"
#include "sip_message.h"
#include "sip_start_line.h"
#include "sip_text.h"
#include "sip_token_header.h"

namespace {

// A joined entry is read into this many units first.
constexpr int ENTRY_UNITS = 128;
// One unit of each field is kept for the terminating zero.
constexpr size_t FIELD_CHARS = HAL_SIPEVENTS_TEXT - 1;
// A subscriber's interval is never described beyond the one the session
// grants.
constexpr int32_t EXPIRES_MAX = 86400;

// Control bytes become blanks: a value may go back out in a header or a log.
std::string clean(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Without the unsigned cast, a UTF-8 byte such as 0xC3 could be negative where char is signed,
    // pass the "< 0x20" test and be blanked. Bytes from 0x80 up must survive.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return out;
}

// UTF-8 into at most units - 1 characters (a surrogate pair never split).
std::u16string wide_of(std::string_view text, int units) {
  const std::string cleaned = clean(text);
  std::u16string out(static_cast<size_t>(units), u'\0');
  const int written = hal_mbcstowcs(out.data(), units, cleaned.data(), static_cast<int>(cleaned.size()));
  // A failed conversion (negative) becomes an empty string instead of a huge size.
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return out;
}

void put(char16_t (&field)[HAL_SIPEVENTS_TEXT], std::u16string text) {
  if (text.size() > FIELD_CHARS) {
    size_t cut = FIELD_CHARS;
    // Never half a surrogate pair at the cut.
    if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
    text.resize(cut);
  }
  // The whole field is zeroed, not just terminated, so nothing of a longer earlier value is left
  // behind the new one.
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy(text.begin(), text.end(), field);
}

void put(char16_t (&field)[HAL_SIPEVENTS_TEXT], const PString& text) {
  put(field, wide_of(text.str(), static_cast<int>(HAL_SIPEVENTS_TEXT)));
}

// The lines of a list header joined by ", "; the field's end cuts the rest.
template <typename line_of_t>
void put_joined(char16_t (&field)[HAL_SIPEVENTS_TEXT], PINDEX lines, line_of_t line_of) {
  std::u16string joined;
  for (PINDEX i = 0; i < lines && joined.size() < FIELD_CHARS; ++i) {
    const SIPHeaderC* line = line_of(i);
    // Skipped before the separator is added: the lines "a", null, "b" give "a, b". An entry brings
    // in at most 127 units, and reading stops once the field would be full.
    if (line == nullptr) continue;
    if (!joined.empty()) joined += u", ";
    joined += wide_of(line->GetValue().str(), ENTRY_UNITS);
  }
  put(field, std::move(joined));
}

bool has_text(const char16_t (&field)[HAL_SIPEVENTS_TEXT]) { return field[0] != 0; }

PString message_text(const char16_t (&field)[HAL_SIPEVENTS_TEXT]) { return PString(hal_sipevents_text(field)); }

}  // namespace

std::string hal_sipevents_text(const char16_t (&field)[HAL_SIPEVENTS_TEXT], size_t max_bytes) {
  size_t length = 0;
  while (length < HAL_SIPEVENTS_TEXT && field[length] != 0) ++length;
  std::string out(max_bytes + 1, '\0');
  const int written = hal_wcstombcs(out.data(), static_cast<int>(out.size()), field, static_cast<int>(length));
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return clean(out);
}

// Returns false when the Call-ID, To or From is missing, the Call-ID is too long, or a request has
// no Event. The record may be partly filled by then, so callers must not pass it on.
bool hal_sipevents_from_message(HAL_SIPEVENTS_INFO& record, const SIPMessage& message) {
  const PString call_id = message.GetCallId();
  // An overlong Call-ID is refused rather than cut, since the host names the session by it later
  // and a shortened one would match nothing. Counting bytes is enough: UTF-8 text never needs more
  // UTF-16 units than it has bytes.
  if (call_id.IsEmpty() || static_cast<size_t>(call_id.GetLength()) > FIELD_CHARS) return false;
  put(record.call_id, call_id);

  To to;
  if (!message.GetTo(to)) return false;
  put(record.to, to.GetValue());
  From from;
  if (!message.GetFrom(from)) return false;
  put(record.from, from.GetValue());

  put_joined(record.accept, message.GetAcceptLineCount(), [&](PINDEX i) { return message.GetAcceptLine(i); });
  put_joined(record.accept_encoding, message.GetAcceptEncodingLineCount(),
             [&](PINDEX i) { return message.GetAcceptEncodingLine(i); });
  put_joined(record.accept_language, message.GetAcceptLanguageLineCount(),
             [&](PINDEX i) { return message.GetAcceptLanguageLine(i); });

  SIPHeader header;
  if (message.GetAlertInfo(header)) put(record.alert_info, header.GetValue());
  if (message.GetRetryAfter(header)) put(record.retry_after, header.GetValue());

  // A response need not name its package; a request without one cannot be
  // described.
  SIP_Event event;
  if (message.GetEvent(event))
    put(record.event, event.GetValue());
  else if (message.IsRequest())
    return false;
  put_joined(record.allow_events, message.GetAllowEventsLineCount(),
             [&](PINDEX i) { return message.GetAllowEventsLine(i); });

  if (message.GetSubscriptionState(header)) put(record.subscription_state, header.GetValue());
  if (message.GetContentDisposition(header)) put(record.content_disposition, header.GetValue());
  put_joined(record.content_encoding, message.GetContentEncodingLineCount(),
             [&](PINDEX i) { return message.GetContentEncodingLine(i); });
  if (message.GetContentLanguage(header)) put(record.content_language, header.GetValue());
  if (message.GetContentTypeHeader(header)) put(record.content_type, header.GetValue());

  // The length stays 0 when there is no body, no buffer for it, or the body is larger than the
  // buffer. A body that doesn't fit is left out whole, as half a document would be useless to the
  // host.
  record.body_length = 0;
  PString body;
  if (message.GetBodyIfPresent(body) && record.body != nullptr) {
    const auto length = static_cast<size_t>(body.GetLength());
    if (length <= std::min<uint32_t>(record.body_size, HAL_SIPEVENTS_BODY_SIZE)) {
      std::memcpy(record.body, body.str().data(), length);
      record.body_length = static_cast<uint32_t>(length);
    }
  }

  Expires expires;
  // A negative number becomes 0 and 100000 becomes 86400. Without the header the field keeps its
  // earlier value, 0 in a fresh record.
  if (message.GetExpires(expires)) record.expires = std::clamp(expires.GetNumber(), 0, EXPIRES_MAX);
  MinExpires minimum;
  if (message.GetMinExpires(minimum)) record.min_expires = std::clamp(minimum.GetNumber(), 0, EXPIRES_MAX);

  StatusLine status;
  // For a request the status the record was created with stays, and that preset is what the host
  // sees and may change.
  if (!message.IsRequest() && message.GetStatusLine(status)) {
    record.status_code = status.GetStatusCode();
    put(record.reason, status.GetReason());
  }
  return true;
}

void hal_sipevents_to_response(const HAL_SIPEVENTS_INFO& record, SIPMessage& response) {
  // A code the host made up that no status line can carry answers as a
  // server error rather than as a malformed line.
  const uint16_t code = record.status_code >= 200 && record.status_code <= 699
                            ? static_cast<uint16_t>(record.status_code)
                            : static_cast<uint16_t>(500);
  // The host's reason belongs to the host's code. When 999 is replaced by 500, the reason is
  // dropped too and the standard phrase for 500 is used, as it is when the host gave none.
  PString reason = code == record.status_code ? message_text(record.reason) : PString();
  if (reason.IsEmpty()) reason = GetReasonPhrase(code);
  response.SetStatusLine(StatusLine(code, reason, "SIP/2.0"));
  // The record still holds the interval the peer asked for unless the host changed it, so an
  // untouched value is echoed. Zero or less leaves the response's own header as it is.
  if (record.expires > 0) response.SetExpires(Expires(std::min(record.expires, EXPIRES_MAX)));
  if (record.min_expires > 0) response.SetMinExpires(MinExpires(std::min(record.min_expires, EXPIRES_MAX)));
  if (has_text(record.retry_after)) response.SetRetryAfter(SIPHeader("Retry-After", message_text(record.retry_after)));
  if (has_text(record.allow_events)) {
    const PString events = message_text(record.allow_events);
    // Merged into the Allow-Events line the response already has; a new line is appended only when
    // there is none.
    if (response.GetAllowEventsLineCount() > 0)
      response.AddAllowEventsEntry(events, 0);
    else
      response.AppendAllowEvents(SIPHeaderC("Allow-Events", events));
  }
}

// Only fields with text are written, so an empty one keeps whatever the session put into the
// NOTIFY when creating it.
void hal_sipevents_to_notify(SIPMessage& notify, const HAL_SIPEVENTS_INFO& record) {
  if (has_text(record.content_disposition))
    notify.SetContentDisposition(SIPHeader("Content-Disposition", message_text(record.content_disposition)));
  if (has_text(record.content_encoding))
    notify.AppendContentEncoding(SIPHeaderC("Content-Encoding", message_text(record.content_encoding)));
  if (has_text(record.content_language))
    notify.SetContentLanguage(SIPHeader("Content-Language", message_text(record.content_language)));
  // The body first: setting one never drops a Content-Type set after it.
  if (record.body != nullptr && record.body_length > 0) {
    // The length is the host's to set, so it is held to the buffer's size: a length of 5000 with a
    // size of 4096 sends 4096 bytes.
    const uint32_t length = std::min(record.body_length, record.body_size);
    notify.SetBodyData(reinterpret_cast<const char*>(record.body), static_cast<int>(length));
  }
  if (has_text(record.content_type)) notify.SetContentType(message_text(record.content_type));
  if (has_text(record.event)) notify.SetEvent(SIP_Event(message_text(record.event)));
  if (has_text(record.subscription_state))
    notify.SetSubscriptionState(SIPHeader("Subscription-State", message_text(record.subscription_state)));
}

// Either allocation can fail without an exception: get() then gives null, or a record whose body
// is null and body_size 0. Callers that need the body have to test both.
sip_event_record_t::sip_event_record_t(bool with_body, uint32_t status_code) {
  record_ = static_cast<HAL_SIPEVENTS_INFO*>(
      RC_Malloc(sizeof(HAL_SIPEVENTS_INFO), "sip_event_record_t", __LINE__, RC_ALLOC_OBJECT));
  if (record_ == nullptr) return;
  // RC_Malloc's memory is cleared here because an empty field is recognised by its first unit
  // being zero.
  std::memset(static_cast<void*>(record_), 0, sizeof(HAL_SIPEVENTS_INFO));
  RC_IncrementObject(RC_OBJ_HOST_RECORD);
  record_->status_code = status_code;
  if (!with_body) return;
  body_ = static_cast<uint8_t*>(RC_Malloc(HAL_SIPEVENTS_BODY_SIZE, "sip_event_record_t", __LINE__, RC_ALLOC_OBJECT));
  if (body_ == nullptr) return;
  std::memset(body_, 0, HAL_SIPEVENTS_BODY_SIZE);
  RC_IncrementObject(RC_OBJ_HOST_RECORD);
  record_->body = body_;
  record_->body_size = HAL_SIPEVENTS_BODY_SIZE;
}

sip_event_record_t::~sip_event_record_t() {
  // Freed through body_ rather than record_->body, so a host that changed the pointer in the
  // record doesn't affect what is freed. Each block is counted separately, matching the
  // constructor's two increments.
  if (body_ != nullptr) {
    RC_Free(body_, RC_FREE_OBJECT);
    RC_DecrementObject(RC_OBJ_HOST_RECORD);
  }
  if (record_ != nullptr) {
    RC_Free(record_, RC_FREE_OBJECT);
    RC_DecrementObject(RC_OBJ_HOST_RECORD);
  }
}
