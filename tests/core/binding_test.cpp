#include "sip_binding.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "hal_timer.h"
#include "live_counters.h"
#include "loopback.h"
#include "sip_listener.h"
#include "sip_transport_manager.h"

namespace {

in_addr address_of(const char* text) {
  in_addr a;
  a.s_addr = inet_addr(text);
  return a;
}

using BindingTest = LiveCountersTest;

TEST_F(BindingTest, PortZeroAndTheBroadcastAddressAreRefusedAtOnce) {
  sip_transport_manager_t manager;
  struct {
    const char* address;
    unsigned short port;
  } const cases[] = {
      {"127.0.0.1", 0},
      {"0.0.0.0", 0},
      {"255.255.255.255", 5060},
  };
  for (const auto& c : cases) {
    for (sip_transport_type_t kind : {SIP_TRANSPORT_UDP, SIP_TRANSPORT_TCP}) {
      sip_transport_binding_t binding(&manager, kind);
      EXPECT_FALSE(binding.bind(address_of(c.address), c.port)) << c.address << ":" << c.port;
      EXPECT_EQ(binding.get_listener_count(), 0);
    }
  }
  EXPECT_EQ(manager.get_reader_count(), 0);
}

TEST_F(BindingTest, MatchesByKindClassPortAndAddress) {
  sip_transport_manager_t manager;
  struct {
    sip_transport_type_t kind;
    sip_transport_type_t asked;
    bool same_class;
  } const cases[] = {
      {SIP_TRANSPORT_UDP, SIP_TRANSPORT_UDP, true}, {SIP_TRANSPORT_UDP, SIP_TRANSPORT_TCP, false},
      {SIP_TRANSPORT_TCP, SIP_TRANSPORT_TCP, true}, {SIP_TRANSPORT_TCP, SIP_TRANSPORT_WS, true},
      {SIP_TRANSPORT_TCP, SIP_TRANSPORT_TLS, true}, {SIP_TRANSPORT_WS, SIP_TRANSPORT_WSS, true},
      {SIP_TRANSPORT_TCP, SIP_TRANSPORT_UDP, false},
  };
  for (const auto& c : cases) {
    sip_transport_binding_t binding(&manager, c.kind);
    // An unbound binding has port 0 and address 0 (all interfaces).
    EXPECT_EQ(binding.matches(c.asked, address_of("10.0.0.1"), 0), c.same_class) << c.kind << " " << c.asked;
    EXPECT_FALSE(binding.matches(c.asked, address_of("10.0.0.1"), 5060));
  }
}

// The UDP transports of many (forged) sources: made through the binding as
// the receive path makes them, expired with the test clock.
class BindingTableTest : public LiveCountersTest {
 protected:
  using clock = std::chrono::steady_clock;

  void SetUp() override {
    LiveCountersTest::SetUp();
    hal::test_clock::enable();
    ASSERT_TRUE(binding.bind(loopback(), free_port()));
    listener = binding.find_listener(loopback());
    ASSERT_NE(listener, nullptr);
  }
  void TearDown() override {
    binding.destroy_listeners();
    manager.stop();
    hal::test_clock::disable();
    LiveCountersTest::TearDown();
  }

  // Source number i: 10.0.0.0 onwards, one port each.
  static in_addr source(uint32_t i) {
    in_addr a;
    a.s_addr = htonl(0x0a000000u + i);
    return a;
  }
  // Makes count transports, sources first, first + step, ... (dropping
  // each reference at once, as a datagram does); the seconds it took.
  double make_sources(uint32_t first, uint32_t count, uint32_t step = 1) {
    const auto start = clock::now();
    for (uint32_t n = 0; n < count; ++n)
      EXPECT_TRUE(binding.get_or_create_transport(loopback(), source(first + n * step), 5060, SIP_TRANSPORT_UDP));
    return std::chrono::duration<double>(clock::now() - start).count();
  }
  // Moves the clock on by ms and reaps; the seconds the reap took.
  double reap_after(uint32_t ms) {
    EXPECT_TRUE(hal::test_clock::advance(ms));
    const auto start = clock::now();
    binding.upkeep();
    return std::chrono::duration<double>(clock::now() - start).count();
  }
  // Sources interleaved by key, half of them half an idle time older, so
  // that the first reap takes every other entry of the table and the next
  // one the rest.
  double make_two_ages(uint32_t first, uint32_t count) {
    double seconds = make_sources(first, count / 2, 2);
    EXPECT_TRUE(hal::test_clock::advance(half_idle));
    seconds += make_sources(first + 1, count - count / 2, 2);
    return seconds;
  }
  static constexpr uint32_t half_idle = sip_transport_t::idle_timeout_ms / 2;

  sip_transport_manager_t manager;
  sip_transport_binding_t binding{&manager, SIP_TRANSPORT_UDP};
  sip_transport_listener_t* listener = nullptr;
};

// 100,000 sources against a cap of 60,000, of two ages: the table keeps the
// cap, each source still gets a transport, and reaping them keeps the
// receive path's lock free: a probe that looks a source up all the while
// never waits long.
TEST_F(BindingTableTest, ManyExpiringSourcesAreCappedAndReapedWithoutStallingReceive) {
  constexpr uint32_t sources = 100000;
  constexpr int32_t cap = 60000;
  manager.set_udp_transport_cap(cap);
  // 50,000 old ones, then 50,000 newer ones of which 10,000 are kept.
  const double made = make_two_ages(0, sources);
  EXPECT_EQ(listener->transport_count(), cap);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), cap) << "a source past the cap keeps nothing";

  std::atomic<bool> reaping{true};
  std::atomic<int64_t> longest_ns{0};
  std::atomic<int64_t> probes{0};
  std::thread probe([&] {
    while (reaping.load()) {
      const auto start = clock::now();
      listener->find_transport(source(sources + 1), 5060, SIP_TRANSPORT_UDP);
      const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start).count();
      if (waited > longest_ns.load()) longest_ns.store(waited);
      probes.fetch_add(1);
    }
  });
  const double old_reaped = reap_after(half_idle + 1000);
  const int32_t left = listener->transport_count();
  const double rest_reaped = reap_after(half_idle + 1000);
  reaping = false;
  probe.join();
  std::printf(
      "%u sources made in %.1f ms (%.0f ns each), %d kept; reaped in %.1f + %.1f ms; %lld probes, longest wait "
      "%.3f ms\n",
      sources, made * 1e3, made * 1e9 / sources, cap, old_reaped * 1e3, rest_reaped * 1e3,
      static_cast<long long>(probes.load()), static_cast<double>(longest_ns.load()) / 1e6);
  EXPECT_EQ(left, cap - static_cast<int32_t>(sources / 2));
  EXPECT_EQ(listener->transport_count(), 0);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_TRANSPORT), 0);
  EXPECT_LT(longest_ns.load(), 100 * 1000 * 1000) << "the receive path waited on the reap";

  // Room again: a new source is kept.
  make_sources(sources + 2, 1);
  EXPECT_EQ(listener->transport_count(), 1);
}

// Making and reaping a peer-chosen number of sources costs the same per
// source at any count.
TEST_F(BindingTableTest, CostPerSourceDoesNotGrowWithTheirNumber) {
  const uint32_t sizes[] = {1000, 2000, 4000, 8000};
  double per_item[4] = {};
  uint32_t first = 0;
  for (int s = 0; s < 4; ++s) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      const double seconds = make_two_ages(first, sizes[s]) + reap_after(half_idle + 1000) + reap_after(half_idle + 1000);
      first += sizes[s];
      EXPECT_EQ(listener->transport_count(), 0);
      best = std::min(best, seconds / sizes[s]);
    }
    per_item[s] = best;
    std::printf("%u sources: %.0f ns per source made and reaped\n", sizes[s], best * 1e9);
  }
  EXPECT_LT(per_item[3], 4 * per_item[0]);
}

}  // namespace
