/*
 * Defines the shared trace word; setting it replaces every bit.
 */
#include "hal_trace.h"

namespace hal_detail {
std::atomic<uint32_t> g_trace_flags{0};
}

void hal_set_trace_flags(uint32_t flags) { hal_detail::g_trace_flags.store(flags, std::memory_order_relaxed); }
