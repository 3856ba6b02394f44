#include <arraytemplate>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "live_counters.h"

namespace {

using ArrayTest = LiveCountersTest;

std::vector<int> contents(const array_t<int>& a) { return std::vector<int>(a.data, a.data + a.count); }

TEST_F(ArrayTest, ConstructionReservesWholeMultiplesOf32) {
  struct { int32_t n, capacity; } rows[] = {{0, 0}, {-4, 0}, {1, 32}, {32, 32}, {33, 64}, {64, 64}, {65, 96}};
  for (auto row : rows) {
    array_t<int> a(row.n);
    EXPECT_EQ(a.capacity, row.capacity) << "n=" << row.n;
    EXPECT_EQ(a.count, 0) << "n=" << row.n;
    EXPECT_EQ(a.data == nullptr, row.capacity == 0) << "n=" << row.n;
  }
}

TEST_F(ArrayTest, IndexOutsideTheElementsYieldsZeroedDefault) {
  array_t<int*> empty;
  EXPECT_EQ(empty[0], nullptr);
  EXPECT_EQ(empty[-1], nullptr);

  array_t<int> a;
  a.append(7);
  a.append(8);
  EXPECT_EQ(a[0], 7);
  EXPECT_EQ(a[1], 8);
  for (int32_t index : {-1, 2, 100}) EXPECT_EQ(a[index], 0) << index;
}

TEST_F(ArrayTest, The33rdAppendMovesIntoA64SlotBlock) {
  array_t<int> a;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(a.append(i), i);
  EXPECT_EQ(a.capacity, 32);
  int* first_block = a.data;
  EXPECT_EQ(a.append(32), 32);
  EXPECT_EQ(a.capacity, 64);
  EXPECT_NE(a.data, first_block);
  for (int i = 0; i <= 32; ++i) EXPECT_EQ(a[i], i);
  EXPECT_EQ(a.data[40], 0) << "slots past count are zeroed";
}

TEST_F(ArrayTest, InsertAndRemove) {
  struct Row {
    const char* what;
    std::vector<int> start;
    enum { INSERT, REMOVE } op;
    int32_t index;
    int32_t result;  // insert only
    std::vector<int> after;
  } rows[] = {
      {"insert past the end appends", {1, 2, 3}, Row::INSERT, 3 + 5, 3, {1, 2, 3, 99}},
      {"insert at count appends", {1, 2}, Row::INSERT, 2, 2, {1, 2, 99}},
      {"negative index goes first", {1, 2, 3}, Row::INSERT, -3, 0, {99, 1, 2, 3}},
      {"insert in the middle", {1, 2, 3}, Row::INSERT, 1, 1, {1, 99, 2, 3}},
      {"insert into empty", {}, Row::INSERT, -1, 0, {99}},
      {"remove at count changes nothing", {1, 2}, Row::REMOVE, 2, 0, {1, 2}},
      {"remove at -1 changes nothing", {1, 2}, Row::REMOVE, -1, 0, {1, 2}},
      {"remove the first", {1, 2, 3}, Row::REMOVE, 0, 0, {2, 3}},
      {"remove the last", {1, 2, 3}, Row::REMOVE, 2, 0, {1, 2}},
      {"remove the only element", {5}, Row::REMOVE, 0, 0, {}},
  };
  for (const auto& row : rows) {
    array_t<int> a;
    for (int v : row.start) a.append(v);
    if (row.op == Row::INSERT)
      EXPECT_EQ(a.insert(row.index, 99), row.result) << row.what;
    else
      a.remove(row.index);
    EXPECT_EQ(contents(a), row.after) << row.what;
    if (a.capacity > a.count) {
      EXPECT_EQ(a.data[a.count], 0) << row.what << ": slot at count is zeroed";
    }
  }
}
// Appends move the block a number of times that grows with the log of the
// count, not the count: a message with 100,000 header lines costs each line
// a bounded number of copies.
TEST_F(ArrayTest, AppendsMoveTheBlockLogarithmicallyOften) {
  array_t<int> a;
  int moves = 0;
  const int* block = a.data;
  for (int i = 0; i < 100000; ++i) {
    a.append(i);
    if (a.data != block) ++moves;
    block = a.data;
  }
  EXPECT_LE(moves, 40);
  EXPECT_EQ(a.capacity % 32, 0) << "storage stays in whole multiples of 32 slots";
  EXPECT_EQ(a[99999], 99999);
}

TEST_F(ArrayTest, InsertIntoAFullArrayGrows) {
  array_t<int> a;
  for (int i = 0; i < 32; ++i) a.append(i);
  EXPECT_EQ(a.insert(0, -1), 0);
  EXPECT_EQ(a.capacity, 64);
  EXPECT_EQ(a.count, 33);
  EXPECT_EQ(a[0], -1);
  EXPECT_EQ(a[32], 31);
}

// An element of the array handed back to it while it is full: the value
// must be read before the block moves (ASan reports the read otherwise).
TEST_F(ArrayTest, OwnElementAddedToAFullArrayKeepsItsValue) {
  struct big_t {
    int64_t words[5];
  };
  array_t<big_t> a;
  for (int i = 0; i < 32; ++i) a.append(big_t{{i, i + 1, i + 2, i + 3, i + 4}});
  ASSERT_EQ(a.count, a.capacity);
  EXPECT_EQ(a.append(a[7]), 32);
  EXPECT_EQ(a.capacity, 64);
  EXPECT_EQ(a[32].words[0], 7);
  EXPECT_EQ(a[32].words[4], 11);

  for (int i = 33; i < 64; ++i) a.append(a[0]);
  ASSERT_EQ(a.count, a.capacity);
  EXPECT_EQ(a.insert(1, a[63]), 1);
  EXPECT_EQ(a[1].words[0], 0);
  EXPECT_EQ(a[2].words[0], 1);

  hal::stack_t<int> s;
  for (int i = 0; i < 32; ++i) s.append(i * 10);
  s.append(s[31]);
  EXPECT_EQ(s[32], 310);

  ring_array_t<int> r;
  for (int i = 0; i < 32; ++i) r.push(i);
  r.push(r.data[5]);
  for (int i = 0; i < 32; ++i) r.pop();
  EXPECT_EQ(r.pop(), 5);
}

TEST_F(ArrayTest, SetSizeBelowOneFreesAndStackDiffers) {
  array_t<int> a(10);
  a.append(1);
  a.set_size(0);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.capacity, 0);
  EXPECT_EQ(a.count, 0);
  a.set_size(-1);  // without a block nothing changes
  EXPECT_EQ(a.capacity, 0);

  array_t<int> b(40);
  b.set_size(10);  // never shrinks
  EXPECT_EQ(b.capacity, 64);

  hal::stack_t<int> s(5);
  s.append(3);
  s.set_size(-1);
  EXPECT_EQ(s.capacity, 32);
  EXPECT_EQ(s.count, 1);
  s.set_size(0);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.capacity, 0);
  EXPECT_EQ(s.count, 0);
}

TEST_F(ArrayTest, StorageIsArrayKindAndFreedOnDestruction) {
  int64_t blocks = RC_GetAllocationCount(RC_ALLOC_ARRAY_STORAGE);
  {
    auto* a = new array_t<int>(1);
    EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_ARRAY_STORAGE), blocks + 1);
    delete a;
  }
  {
    array_t<int>* base = new hal::stack_t<int>(3);
    delete base;  // through the virtual destructor
  }
  EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_ARRAY_STORAGE), blocks);
}

TEST_F(ArrayTest, LayoutMatchesThePlatformInterface) {
  // vtable, default element, data, capacity, count; the ring has no vtable
  array_t<void*> a;
  ring_array_t<void*> r;
  auto at = [](const void* base, const void* field) {
    return static_cast<const char*>(field) - static_cast<const char*>(base);
  };
  EXPECT_EQ(at(&a, &a.default_element), 8);
  EXPECT_EQ(at(&a, &a.data), 16);
  EXPECT_EQ(at(&a, &a.capacity), 24);
  EXPECT_EQ(at(&a, &a.count), 28);
  EXPECT_EQ(at(&r, &r.data), 8);
  EXPECT_EQ(at(&r, &r.tail), 28);
}

using RingTest = LiveCountersTest;

TEST_F(RingTest, PopFromEmptyReturnsDefaultAndChangesNothing) {
  ring_array_t<int*> r;
  EXPECT_EQ(r.pop(), nullptr);
  EXPECT_EQ(r.count, 0);
  ring_array_t<int> r2(1);
  EXPECT_EQ(r2.capacity, 32);
  EXPECT_EQ(r2.pop(), 0);
  EXPECT_EQ(r2.head, 0);
  EXPECT_EQ(r2.tail, 0);
}

TEST_F(RingTest, GrowthOfAWrappedFullRingKeepsPushOrder) {
  ring_array_t<int> r;
  int next_in = 0, next_out = 0;
  for (int i = 0; i < 32; ++i) r.push(next_in++);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.pop(), next_out++);
  for (int i = 0; i < 10; ++i) r.push(next_in++);
  ASSERT_EQ(r.capacity, 32);
  ASSERT_EQ(r.head, 10);
  ASSERT_EQ(r.tail, 10);
  ASSERT_EQ(r.count, 32);
  r.push(next_in++);
  EXPECT_EQ(r.capacity, 64);
  EXPECT_EQ(r.count, 33);
  while (r.count > 0) EXPECT_EQ(r.pop(), next_out++);
  EXPECT_EQ(next_out, next_in);
}

TEST_F(RingTest, GrowthOfAnUnwrappedFullRing) {
  ring_array_t<int> r;
  for (int i = 0; i < 33; ++i) r.push(i);
  EXPECT_EQ(r.capacity, 64);
  EXPECT_EQ(r.head, 33);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(r.pop(), i);
}

TEST_F(RingTest, LongRunOfMixedPushAndPopIsFifo) {
  ring_array_t<uint32_t> r;
  uint32_t in = 0, out = 0;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < (round % 7) + 3; ++i) r.push(in++);
    for (int i = 0; i < (round % 5) + 1 && r.count > 0; ++i) EXPECT_EQ(r.pop(), out++);
    ASSERT_LE(r.count, r.capacity);
  }
  while (r.count) EXPECT_EQ(r.pop(), out++);
  EXPECT_EQ(in, out);
}

int32_t compare_ints(const int& a, const int& b) { return a < b ? -1 : a > b ? 1 : 0; }
int32_t compare_key(const void* key, const int& entry) { return compare_ints(*static_cast<const int*>(key), entry); }

using SortedTest = LiveCountersTest;

TEST_F(SortedTest, InsertPlacesAndRefusesEqualEntries) {
  sorted_array_t<int> t(compare_ints, compare_key);
  EXPECT_EQ(t.insert_sorted(50), 0);
  EXPECT_EQ(t.insert_sorted(10), 0);
  EXPECT_EQ(t.insert_sorted(90), 2);
  EXPECT_EQ(t.insert_sorted(50), -1);
  EXPECT_EQ(t.count, 3);
  for (int i = 0; i < 200; ++i) t.insert_sorted((i * 37) % 211);
  int32_t before = t.count;
  EXPECT_EQ(t.insert_sorted(37), -1);
  EXPECT_EQ(t.count, before);
  for (int32_t i = 1; i < t.count; ++i) EXPECT_LT(t[i - 1], t[i]);
}

TEST_F(SortedTest, WithoutComparisonsNothingIsInsertedOrFound) {
  sorted_array_t<int> t;
  EXPECT_EQ(t.insert_sorted(1), -1);
  EXPECT_EQ(t.count, 0);
  int key = 1;
  EXPECT_EQ(t.search(&key), nullptr);
}

TEST_F(SortedTest, SearchOverAThousandEntries) {
  sorted_array_t<int> t(compare_ints, compare_key);
  int key = 5;
  EXPECT_EQ(t.search(&key), nullptr);
  EXPECT_EQ(t.find_index(&key), -1);
  for (int i = 999; i >= 0; --i) ASSERT_GE(t.insert_sorted(i * 2), 0);
  for (int i = 0; i < 1000; ++i) {
    key = i * 2;
    int* found = t.search(&key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(*found, key);
    EXPECT_EQ(t.find_index(&key), i);
    key = i * 2 + 1;
    EXPECT_EQ(t.search(&key), nullptr) << key;
  }
  key = -1;
  EXPECT_EQ(t.search(&key), nullptr);
}

}  // namespace
