// Events a service raises towards the host.
//
// Each event becomes one line of text, "<event> <field>=<value> ...", and
// goes to the sink the host installed (nothing happens without one). Values
// are bounded and control characters print as blanks, so nothing a peer
// sent can make a second line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "hal_result.h"
#include "hal_types.h"

class comm_base_trunk_t;
struct HAL_SIPEVENTS_INFO;

// A record for the host's store, from source ("registrar" for the built-in
// registrar's records). The data is handed whole to the record handler as
// well as summarised in the line.
HAL_RESULT HAL_RaiseSystemEvent(const char16_t* source, const char16_t* data);
// A request the stack refused (reason: the stack's refusal number).
HAL_RESULT HAL_RaiseTransportError(const char* address, uint16_t port, const char* to_user,
                                   const char* request_host, int32_t reason);

// A stream (an account) is ready for calls: its trunks, the registered
// contact (null for none) and the registrations behind it.
HAL_RESULT HAL_RaiseStreamDetect2(const GUID& stream, comm_base_trunk_t* const* trunks, int32_t trunk_count,
                                  const char16_t* contact, int32_t registrations);
// A stream is lost, with the SIP status and reason that ended it.
HAL_RESULT HAL_RaiseStreamLost2(const GUID& stream, int32_t code, const char16_t* reason, const char16_t* contact,
                                int32_t registrations);
// Subscription traffic of a stream (kind 0 a SUBSCRIBE, 3 the response to
// a NOTIFY): non-zero when the host accepts. The host's subscription
// handler may fill in the answer in the record; without one the host
// refuses.
int32_t HAL_RaiseStreamSubscribe(const GUID& stream, int32_t kind, HAL_SIPEVENTS_INFO* record);
// A call offered on a stream: non-zero when the host takes it. The host may
// set *trunk to the handle of the trunk that must take it (0: the service
// chooses). Without a handler the host takes no call.
int32_t HAL_RaiseStreamIncomingCall(const GUID& stream, const char16_t* caller, const char16_t* callee,
                                    const char16_t* contact, uintptr_t* trunk);

// The longest value a line carries; longer ones are cut.
inline constexpr size_t HOST_EVENT_VALUE_MAX = 256;

using host_event_sink_t = std::function<void(const std::string& line)>;
// The host's handler of system-event data, called before the line goes out.
using host_record_handler_t = std::function<HAL_RESULT(const std::u16string& source, const std::u16string& data)>;

// The host's handler of subscription records, called before the line goes
// out; its result is the event's.
using host_subscribe_handler_t = std::function<int32_t(const GUID& stream, int32_t kind, HAL_SIPEVENTS_INFO& record)>;

// The host's rule for offered calls.
using host_incoming_call_handler_t = std::function<int32_t(const GUID& stream, const std::u16string& caller,
                                                           const std::u16string& callee,
                                                           const std::u16string& contact, uintptr_t* trunk)>;

// The host's watcher of detected streams with their trunks, called on the
// raising thread before the line goes out; it must not block there.
using host_stream_handler_t =
    std::function<void(const GUID& stream, comm_base_trunk_t* const* trunks, int32_t trunk_count)>;

void host_set_event_sink(host_event_sink_t sink);
void host_set_stream_handler(host_stream_handler_t handler);
void host_set_subscribe_handler(host_subscribe_handler_t handler);
void host_set_incoming_call_handler(host_incoming_call_handler_t handler);
void host_set_record_handler(host_record_handler_t handler);

// The host's watcher of trunk events, called on the thread that raises
// each one, after its line went out; it must not block there.
class comm_base_trunk_t;
using host_trunk_event_handler_t =
    std::function<void(comm_base_trunk_t* trunk, uint32_t event, const std::u16string& text)>;
void host_set_trunk_event_handler(host_trunk_event_handler_t handler);
void host_trunk_event(comm_base_trunk_t* trunk, uint32_t event, const char16_t* text);

// Hands one finished line to the sink.
void host_emit_event_line(const std::string& line);

// A value as it goes into an event line.
std::string host_event_value(const std::string& text);
