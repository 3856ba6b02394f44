#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sip_text.h"

namespace {

// Tags, branches and Call-IDs are made on the deferred-call thread and on
// every worker at once; none may repeat.
TEST(GeneratorConcurrencyTest, ManyThreadsNeverRepeatAValue) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &made] {
      auto& out = made[static_cast<size_t>(t)];
      out.reserve(3 * kEach);
      // One caller word per thread, as each caller passes its own object;
      // within a thread the word repeats, so the counter must tell the tags
      // apart.
      auto word = static_cast<uint32_t>(t);
      for (int i = 0; i < kEach; ++i) {
        out.push_back(GenerateTag(word).str());
        out.push_back(GenerateBranch(word).str());
        out.push_back(GenerateCallId(&made).str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> tags;
  std::set<std::string> callIds;
  std::set<std::string> callIdCounters;
  for (const auto& out : made) {
    for (size_t i = 0; i < out.size(); i += 3) {
      EXPECT_EQ(out[i].size(), 26u);
      EXPECT_EQ(out[i + 1].size(), 33u);
      ASSERT_EQ(out[i + 2].size(), 54u);
      tags.insert(out[i]);
      tags.insert(out[i + 1].substr(7));
      callIds.insert(out[i + 2]);
      callIdCounters.insert(out[i + 2].substr(37, 8));
    }
  }
  EXPECT_EQ(tags.size(), static_cast<size_t>(2 * kThreads * kEach));
  EXPECT_EQ(callIds.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(callIdCounters.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
