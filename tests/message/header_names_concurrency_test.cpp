#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sip_header.h"
#include "sip_header_names.h"

namespace {

// Headers are parsed on the deferred-call thread and on workers; the first
// lookups may come from several of them at once, while the registry is
// still being filled.
TEST(HeaderNamesConcurrencyTest, FirstLookupsFromManyThreads) {
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < 500; ++i) {
        if (!IsKnownHeaderName("Call-ID") || !IsKnownHeaderName("MIN-SE") || IsKnownHeaderName("Path"))
          wrong.fetch_add(1);
        if (SIPHeader("Subject", "Subject: Re: lunch").GetValue() != "Re: lunch") wrong.fetch_add(1);
        if (MimeHeader(PString("v:SIP/2.0/UDP h")).GetName() != "Via") wrong.fetch_add(1);
      }
    });
  }
  go.store(true, std::memory_order_release);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
