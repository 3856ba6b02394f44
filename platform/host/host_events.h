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

// A record for the host's store, from source ("registrar" for the built-in
// registrar's records). The data is handed whole to the record handler as
// well as summarised in the line.
HAL_RESULT HAL_RaiseSystemEvent(const char16_t* source, const char16_t* data);
// A request the stack refused (reason: the stack's refusal number).
HAL_RESULT HAL_RaiseTransportError(const char* address, uint16_t port, const char* to_user,
                                   const char* request_host, int32_t reason);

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

// The host's rule for offered calls.
using host_incoming_call_handler_t = std::function<int32_t(const GUID& stream, const std::u16string& caller,
                                                           const std::u16string& callee,
                                                           const std::u16string& contact, uintptr_t* trunk)>;

void host_set_event_sink(host_event_sink_t sink);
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
