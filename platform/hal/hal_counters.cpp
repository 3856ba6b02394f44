/*
 * Gives each thread a shard number at its first call, wrapping after 64.
 */
#include "hal_counters.h"

namespace {
std::atomic<unsigned> g_next_shard{0};
}

unsigned hal_counter_shard() {
  thread_local const unsigned shard =
      g_next_shard.fetch_add(1, std::memory_order_relaxed) % sharded_counters_t<1>::shard_count;
  return shard;
}
