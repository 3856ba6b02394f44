/*
 * Turns service events into single text lines for the sink and passes some of them to handlers the
 * host installs. The handlers and the sink sit in one shared record under one lock. Each raising
 * function copies what it needs under the lock and calls it after letting go, so a handler may
 * raise events or install handlers itself without a deadlock. Where an event has both a handler
 * and a line, the handler runs first. Without a handler each event has a fixed default result.
 */
#include "host_events.h"

#include <mutex>

#include "hal_sipevents.h"
#include "hal_text.h"

namespace {

// The lock guards the function objects only, not their calls. Events raised on several threads can
// therefore run the same handler at the same time.
struct sinks_t {
  std::mutex lock;
  host_event_sink_t sink;
  host_record_handler_t records;
  host_subscribe_handler_t subscriptions;
  host_incoming_call_handler_t calls;
  host_trunk_event_handler_t trunks;
  host_stream_handler_t streams;
};

sinks_t& sinks() {
  static sinks_t* instance = new sinks_t;  // events may come during static destruction
  return *instance;
}

}  // namespace

// The copy keeps the sink's function object alive through the call even if another thread replaces
// it meanwhile. A replaced sink or handler may thus still be running after its setter returns, so
// whatever it refers to must outlive that call.
void host_emit_event_line(const std::string& line) {
  host_event_sink_t sink;
  {
    std::lock_guard<std::mutex> guard(sinks().lock);
    sink = sinks().sink;
  }
  if (sink) sink(line);
}

namespace {

std::string utf8_of(const char16_t* text) { return text != nullptr ? hal_utf16_to_utf8(text) : std::string(); }

}  // namespace

// The limit counts bytes of the input, before the dots: 300 bytes come out as 256 and "...", 259
// in all. An empty value becomes "-", so that no field is left blank.
std::string host_event_value(const std::string& text) {
  std::string out;
  const size_t length = text.size() < HOST_EVENT_VALUE_MAX ? text.size() : HOST_EVENT_VALUE_MAX;
  out.reserve(length + 3);
  for (size_t i = 0; i < length; ++i) {
    // Compared as unsigned: where char is signed, the bytes of a UTF-8 sequence are negative and
    // would all be blanked as control characters.
    const auto byte = static_cast<unsigned char>(text[i]);
    out += (byte < 0x20 || byte == 0x7f) ? ' ' : text[i];
  }
  if (length < text.size()) out += "...";
  return out.empty() ? "-" : out;
}

// The result is the record handler's, or HAL_OK without one. In the line, bytes is the UTF-8
// length of the whole data, even where the data shown is cut.
HAL_RESULT HAL_RaiseSystemEvent(const char16_t* source, const char16_t* data) {
  host_record_handler_t records;
  {
    std::lock_guard<std::mutex> guard(sinks().lock);
    records = sinks().records;
  }
  HAL_RESULT result = HAL_OK;
  if (records) result = records(source != nullptr ? source : u"", data != nullptr ? data : u"");
  const std::string text = utf8_of(data);
  host_emit_event_line("system-event source=" + host_event_value(utf8_of(source)) + " bytes=" + std::to_string(text.size()) +
       " data=" + host_event_value(text));
  return result;
}

HAL_RESULT HAL_RaiseTransportError(const char* address, uint16_t port, const char* to_user,
                                   const char* request_host, int32_t reason) {
  host_emit_event_line("transport-error address=" + host_event_value(address != nullptr ? address : "") +
       " port=" + std::to_string(port) + " to-user=" + host_event_value(to_user != nullptr ? to_user : "") +
       " host=" + host_event_value(request_host != nullptr ? request_host : "") +
       " reason=" + std::to_string(reason));
  return HAL_OK;
}

namespace {

// A record text, bounded by its field even when the zero is missing.
std::string field_of(const char16_t (&text)[HAL_SIPEVENTS_TEXT]) {
  size_t length = 0;
  while (length < HAL_SIPEVENTS_TEXT && text[length] != 0) ++length;
  return hal_utf16_to_utf8(std::u16string_view(text, length));
}

}  // namespace

HAL_RESULT HAL_RaiseStreamDetect2(const GUID& stream, comm_base_trunk_t* const* trunks, int32_t trunk_count,
                                  const char16_t* contact, int32_t registrations) {
  host_stream_handler_t streams;
  {
    std::lock_guard<std::mutex> guard(sinks().lock);
    streams = sinks().streams;
  }
  // The handler sees only a usable list: a negative count, or a null list with a positive count,
  // skips it. The line goes out either way.
  if (streams && trunk_count >= 0 && (trunks != nullptr || trunk_count == 0)) streams(stream, trunks, trunk_count);
  host_emit_event_line("stream-detected stream=" + hal_guid_to_utf8(stream) + " trunks=" +
                       std::to_string(trunk_count) + " contact=" + host_event_value(utf8_of(contact)) +
                       " registrations=" + std::to_string(registrations));
  return HAL_OK;
}

HAL_RESULT HAL_RaiseStreamLost2(const GUID& stream, int32_t code, const char16_t* reason, const char16_t* contact,
                                int32_t registrations) {
  host_emit_event_line("stream-lost stream=" + hal_guid_to_utf8(stream) + " code=" + std::to_string(code) +
                       " reason=" + host_event_value(utf8_of(reason)) + " contact=" +
                       host_event_value(utf8_of(contact)) + " registrations=" + std::to_string(registrations));
  return HAL_OK;
}

// A null record is refused with 0 and leaves no line. The line is built after the handler has run,
// so status, reason and body show the answer it filled in.
int32_t HAL_RaiseStreamSubscribe(const GUID& stream, int32_t kind, HAL_SIPEVENTS_INFO* record) {
  if (record == nullptr) return 0;
  host_subscribe_handler_t handler;
  {
    std::lock_guard<std::mutex> guard(sinks().lock);
    handler = sinks().subscriptions;
  }
  const int32_t result = handler ? handler(stream, kind, *record) : 0;
  host_emit_event_line("stream-subscribe stream=" + hal_guid_to_utf8(stream) + " kind=" + std::to_string(kind) +
                       " call-id=" + host_event_value(field_of(record->call_id)) +
                       " event=" + host_event_value(field_of(record->event)) +
                       " from=" + host_event_value(field_of(record->from)) +
                       " to=" + host_event_value(field_of(record->to)) +
                       " expires=" + std::to_string(record->expires) +
                       " status=" + std::to_string(record->status_code) +
                       " reason=" + host_event_value(field_of(record->reason)) +
                       " body=" + std::to_string(record->body_length) + " accepted=" + std::to_string(result));
  return result;
}

// An empty handler uninstalls the current one. The old function object is destroyed with the lock
// held, here as in the other setters, so destroying its captures must not call back into these
// functions.
void host_set_subscribe_handler(host_subscribe_handler_t handler) {
  std::lock_guard<std::mutex> guard(sinks().lock);
  sinks().subscriptions = std::move(handler);
}

void host_set_event_sink(host_event_sink_t sink) {
  std::lock_guard<std::mutex> guard(sinks().lock);
  sinks().sink = std::move(sink);
}

void host_set_stream_handler(host_stream_handler_t handler) {
  std::lock_guard<std::mutex> guard(sinks().lock);
  sinks().streams = std::move(handler);
}

void host_set_record_handler(host_record_handler_t handler) {
  std::lock_guard<std::mutex> guard(sinks().lock);
  sinks().records = std::move(handler);
}

int32_t HAL_RaiseStreamIncomingCall(const GUID& stream, const char16_t* caller, const char16_t* callee,
                                    const char16_t* contact, uintptr_t* trunk) {
  host_incoming_call_handler_t calls;
  {
    std::lock_guard<std::mutex> guard(sinks().lock);
    calls = sinks().calls;
  }
  uintptr_t handle = 0;
  const std::u16string caller_text = caller != nullptr ? caller : u"";
  const std::u16string callee_text = callee != nullptr ? callee : u"";
  const std::u16string contact_text = contact != nullptr ? contact : u"";
  const int32_t result = calls ? calls(stream, caller_text, callee_text, contact_text, &handle) : 0;
  // Written whatever the result is, so the caller's variable becomes 0 when there is no handler or
  // the handler chose no trunk.
  if (trunk != nullptr) *trunk = handle;
  host_emit_event_line("incoming-call stream=" + hal_guid_to_utf8(stream) + " caller=" +
                       host_event_value(hal_utf16_to_utf8(caller_text)) + " callee=" +
                       host_event_value(hal_utf16_to_utf8(callee_text)) + " contact=" +
                       host_event_value(hal_utf16_to_utf8(contact_text)) + " result=" +
                       (result != 0 ? "taken" : "refused") + " trunk=" + (handle != 0 ? "set" : "0"));
  return result;
}

void host_set_incoming_call_handler(host_incoming_call_handler_t handler) {
  std::lock_guard<std::mutex> guard(sinks().lock);
  sinks().calls = std::move(handler);
}

void host_set_trunk_event_handler(host_trunk_event_handler_t handler) {
  std::lock_guard<std::mutex> guard(sinks().lock);
  sinks().trunks = std::move(handler);
}

// Writes no line itself. The text is copied into a string before the call, and a null text arrives
// as an empty one; the trunk is passed on as it came, with no reference taken here.
void host_trunk_event(comm_base_trunk_t* trunk, uint32_t event, const char16_t* text) {
  host_trunk_event_handler_t trunks;
  {
    std::lock_guard<std::mutex> guard(sinks().lock);
    trunks = sinks().trunks;
  }
  if (trunks) trunks(trunk, event, text != nullptr ? std::u16string(text) : std::u16string());
}
