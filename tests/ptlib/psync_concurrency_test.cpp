#include "ptlib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "live_counters.h"

namespace {

class Counted : public PObject {
  PCLASSINFO_WITH_CLONE(Counted, PObject);

 public:
  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }
};

using SharingTest = LiveCountersTest;

TEST(CriticalSectionThreads, ExcludesOtherThreadsAndLetsTheOwnerReenter) {
  PCriticalSection section;
  int64_t counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      PWaitAndSignal outer(section);
      PWaitAndSignal inner(section);
      ++counter;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);

  section.Wait();
  bool other_got_it = true;
  std::thread([&] { other_got_it = section.Try(); }).join();
  section.Signal();
  EXPECT_FALSE(other_got_it);
}

TEST(SyncPointThreads, SignalWakesAWaiter) {
  PSyncPoint ready;
  PSyncPoint done;
  std::atomic<int> stage{0};
  std::thread waiter([&] {
    ready.Wait();
    stage = 1;
    done.Signal();
  });
  ready.Signal();
  // A generous bound that is only reached when the wake-up is lost.
  EXPECT_TRUE(done.Wait(PTimeInterval(30000)));
  EXPECT_EQ(stage.load(), 1);
  waiter.join();
}

TEST_F(SharingTest, CopiesOnManyThreadsKeepTheShareCountRight) {
  PArray<Counted> array;
  for (int i = 0; i < 8; ++i) array.Append(new Counted);
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&array, &seen] {
      for (int i = 0; i < 5000; ++i) {
        PArray<Counted> copy(array);
        PArray<Counted> another;
        another = copy;
        if (another.GetSize() == 8) seen.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen.load(), 20000);
  EXPECT_TRUE(array.IsUnique());
}

TEST_F(SharingTest, TheLastOwnerOnAnotherThreadDeletesTheElements) {
  int64_t live = RC_GetAllocationCount(RC_ALLOC_OBJECT);
  {
    PArray<Counted> array;
    array.Append(new Counted);
    array.Append(new Counted);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back([copy = array] { EXPECT_EQ(copy.GetSize(), 2); });
    array = PArray<Counted>();
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_OBJECT), live);
}

}  // namespace
