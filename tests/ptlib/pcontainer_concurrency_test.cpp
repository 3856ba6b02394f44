#include "ptlib.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "live_counters.h"

namespace {

using ContainerThreadsTest = LiveCountersTest;

class Item : public PObject {
  PCLASSINFO_WITH_CLONE(Item, PObject);

 public:
  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }
};

// An empty array gets its element list on first need; threads copying the
// same never-used array at once must all end up sharing one list.
TEST_F(ContainerThreadsTest, CopiesOfAnEmptyArrayOnManyThreadsShareOneList) {
  for (int round = 0; round < 50; ++round) {
    const PArray<Item> source;
    std::vector<PArray<Item>> copies(8);
    std::vector<std::thread> threads;
    for (auto& copy : copies) threads.emplace_back([&source, &copy] { copy = source; });
    for (auto& thread : threads) thread.join();
    copies[3].Append(new Item);
    for (const auto& copy : copies) ASSERT_EQ(copy.GetSize(), 1);
    ASSERT_EQ(source.GetSize(), 1);
  }
}

// Pieces of one arena block freed on many threads at once: the block goes
// back once, after the last of them.
TEST_F(ContainerThreadsTest, PiecesOfOneBlockFreedOnManyThreads) {
  for (int round = 0; round < 50; ++round) {
    std::vector<PArray<PString>> lists(8);
    {
      PObjectArena::Scope scope;
      for (auto& list : lists)
        for (int i = 0; i < 4; ++i) list.Append(new PString("entry"));
    }
    std::vector<std::thread> threads;
    for (const auto& list : lists)
      threads.emplace_back([taken = list]() mutable {
        EXPECT_EQ(taken.GetSize(), 4);
        taken = PArray<PString>();
      });
    lists.clear();
    for (auto& thread : threads) thread.join();
  }
}

}  // namespace
