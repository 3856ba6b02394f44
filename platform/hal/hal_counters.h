// Counters that many threads change often and few read: each thread counts
// on its own cache line (one of shard_count, chosen at its first count), and
// a read sums the shards. Exact at all times, as every shard is atomic;
// threads past shard_count share shards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The calling thread's shard, 0..shard_count-1.
unsigned hal_counter_shard();

template <size_t N>
class sharded_counters_t {
 public:
  static constexpr unsigned shard_count = 64;

  void add(size_t index, int64_t delta) {
    shards_[hal_counter_shard()].values[index].fetch_add(delta, std::memory_order_relaxed);
  }
  int64_t total(size_t index) const {
    int64_t sum = 0;
    for (const shard_t& shard : shards_) sum += shard.values[index].load(std::memory_order_relaxed);
    return sum;
  }
  int64_t total() const {
    int64_t sum = 0;
    for (size_t i = 0; i < N; ++i) sum += total(i);
    return sum;
  }

 private:
  struct alignas(64) shard_t {
    std::atomic<int64_t> values[N] = {};
  };
  shard_t shards_[shard_count];
};
