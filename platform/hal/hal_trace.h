// The process-wide trace word.
//
// The host hands the module one 32-bit word at initialisation and again when
// tracing changes; each bit switches a family of log lines on. A line may need
// several bits (transport warnings need 0x800 and 0x8), so the test is "all
// bits of the mask are set".
#pragma once

#include <atomic>
#include <cstdint>

enum hal_trace_bit_t : uint32_t {
  HAL_TRACE_GENERAL = 0x1,
  HAL_TRACE_EVENT = 0x2,
  HAL_TRACE_TRANSPORT = 0x8,
  HAL_TRACE_PACKETS = 0x20,          // the packet log
  HAL_TRACE_SIP_TIMERS = 0x40,
  HAL_TRACE_ARRIVAL = 0x80,          // the stack's arrival line, session layer lines
  HAL_TRACE_TRANSACTIONS = 0x100,    // user agent and transactions
  HAL_TRACE_WARNINGS = 0x800,        // with another bit: that family's warnings
  HAL_TRACE_WEBSOCKET = 0x2000,
  HAL_TRACE_NAT = 0x20000,           // NAT and interface checks
  HAL_TRACE_REFUSED = 0x10000000,    // with 0x20: refused packets in the packet log
};

namespace hal_detail {
extern std::atomic<uint32_t> g_trace_flags;
}

void hal_set_trace_flags(uint32_t flags);

inline uint32_t hal_get_trace_flags() { return hal_detail::g_trace_flags.load(std::memory_order_relaxed); }

// True when every bit of mask is set in the trace word (a zero mask is
// always true).
inline bool hal_trace(uint32_t mask) { return (hal_get_trace_flags() & mask) == mask; }

// Evaluates the log call, arguments included, only when the bits are set:
//   HAL_LOG_IF(HAL_TRACE_TRANSPORT, log.log(u"net-tcp", u"listener %S : ...", name));
#define HAL_LOG_IF(mask, call) \
  do {                         \
    if (hal_trace(mask)) {     \
      call;                    \
    }                          \
  } while (0)
