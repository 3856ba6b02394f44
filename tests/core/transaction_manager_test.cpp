// The manager's pools: SIPTransactionList keys, searched without regard to
// ASCII letter case. The list never touches its transactions, so stand-in
// addresses do here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "hal_memory.h"
#include "live_counters.h"
#include "sip_transaction.h"
#include "sip_transaction_manager.h"
#include "transaction_doubles.h"

namespace {

using TransactionListTest = LiveCountersTest;

SIPTransaction* fake(int n) {
  static char slots[8];
  return reinterpret_cast<SIPTransaction*>(&slots[n]);
}

TEST_F(TransactionListTest, FindsKeysInAnyLetterCase) {
  SIPTransactionList list;
  ASSERT_TRUE(list.Add(fake(1), "IST|a84b4c76e66710|z9hG4bK776asdhds|INVITE"));
  ASSERT_TRUE(list.Add(fake(2), "NICT|a84b4c76e66710|z9hG4bK776asdhds|CANCEL"));
  ASSERT_TRUE(list.Add(fake(3), "ICT|x|y|INVITE"));
  EXPECT_EQ(list.GetSize(), 3);
  EXPECT_EQ(list.Find("ist|A84B4C76E66710|Z9HG4BK776ASDHDS|invite"), fake(1));
  EXPECT_EQ(list.Find("NICT|a84b4c76e66710|z9hG4bK776asdhds|cancel"), fake(2));
  EXPECT_EQ(list.Find("Ict|X|Y|Invite"), fake(3));
  EXPECT_EQ(list.Find("ICT|x|y|INVITEx"), nullptr);
  EXPECT_EQ(list.Find("ICT|x|y|INVIT"), nullptr);
  EXPECT_EQ(list.Find(nullptr), nullptr);
  // Kept sorted: entries in ascending case-folded order.
  for (int32_t i = 1; i < list.GetSize(); ++i)
    EXPECT_LT(SIPTransactionList::CompareKeys(list.GetKeyAt(i - 1), list.GetKeyAt(i)), 0);
}

TEST_F(TransactionListTest, RefusesDuplicatesAndNulls) {
  SIPTransactionList list;
  const int64_t blocks = RC_GetAllocationCount(RC_ALLOC_OBJECT_ARRAY);
  ASSERT_TRUE(list.Add(fake(1), "ICT|a|b|INVITE"));
  EXPECT_FALSE(list.Add(fake(2), "ict|A|B|invite")) << "the same key in other letters";
  EXPECT_FALSE(list.Add(nullptr, "ICT|c|d|INVITE"));
  EXPECT_FALSE(list.Add(fake(3), nullptr));
  EXPECT_EQ(list.GetSize(), 1);
  EXPECT_EQ(list.Find("ICT|a|b|INVITE"), fake(1));
  EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_OBJECT_ARRAY), blocks + 1) << "a refused key's copy is freed";
}

TEST_F(TransactionListTest, RemovesOnlyWhatItIsAskedTo) {
  SIPTransactionList list;
  ASSERT_TRUE(list.Add(fake(1), "ICT|a|b|INVITE"));
  ASSERT_TRUE(list.Add(fake(2), "NICT|a|b|CANCEL"));
  ASSERT_TRUE(list.Add(fake(3), "NIST|a|b|BYE"));

  // By key and transaction: nothing when another transaction holds the key.
  EXPECT_FALSE(list.Remove("ICT|a|b|INVITE", fake(2)));
  EXPECT_EQ(list.Find("ICT|a|b|INVITE"), fake(1));
  EXPECT_TRUE(list.Remove("ict|a|b|invite", fake(1)));
  EXPECT_EQ(list.Find("ICT|a|b|INVITE"), nullptr);

  // By key alone: whoever holds it.
  EXPECT_EQ(list.Remove("NICT|A|B|CANCEL"), fake(2));
  EXPECT_EQ(list.Remove("NICT|A|B|CANCEL"), nullptr);

  EXPECT_FALSE(list.RemoveByTransaction(fake(1)));
  EXPECT_TRUE(list.RemoveByTransaction(fake(3)));
  EXPECT_EQ(list.GetSize(), 0);
  EXPECT_EQ(list.Remove(nullptr), nullptr);
}

// Many keys added and removed out of order, as a pool sees them under load:
// the rest stay findable, the walk gives key order, and every key copy goes.
TEST_F(TransactionListTest, KeepsItsEntriesThroughManyAddsAndRemoves) {
  static char slots[300];
  const int64_t blocks = RC_GetAllocationCount(RC_ALLOC_OBJECT_ARRAY);
  {
    SIPTransactionList list;
    auto key = [](int n) { return "NIST|call-" + std::to_string((n * 7919) % 300) + "|z9hG4bK|REGISTER"; };
    for (int n = 0; n < 300; ++n) ASSERT_TRUE(list.Add(reinterpret_cast<SIPTransaction*>(&slots[n]), key(n).c_str()));
    // Every third entry goes, one by key, one by key and holder, one by holder.
    for (int n = 0; n < 300; n += 3) {
      switch (n % 9) {
        case 0: EXPECT_EQ(list.Remove(key(n).c_str()), reinterpret_cast<SIPTransaction*>(&slots[n])); break;
        case 3: EXPECT_TRUE(list.Remove(key(n).c_str(), reinterpret_cast<SIPTransaction*>(&slots[n]))); break;
        default: EXPECT_TRUE(list.RemoveByTransaction(reinterpret_cast<SIPTransaction*>(&slots[n]))); break;
      }
    }
    EXPECT_EQ(list.GetSize(), 200);
    for (int n = 0; n < 300; ++n)
      EXPECT_EQ(list.Find(key(n).c_str()), n % 3 == 0 ? nullptr : reinterpret_cast<SIPTransaction*>(&slots[n])) << n;
    EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_OBJECT_ARRAY), blocks + 200);

    array_t<SIPTransaction*> all;
    list.GetTransactions(all);
    ASSERT_EQ(all.count, 200);
    for (int32_t i = 0; i < all.count; ++i) EXPECT_EQ(all.data[i], list.GetTransactionAt(i));
    for (int32_t i = 1; i < list.GetSize(); ++i)
      EXPECT_LT(SIPTransactionList::CompareKeys(list.GetKeyAt(i - 1), list.GetKeyAt(i)), 0);
    EXPECT_EQ(list.GetTransactionAt(200), nullptr);
    EXPECT_EQ(list.GetKeyAt(-1), nullptr);
  }
  EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_OBJECT_ARRAY), blocks) << "the list frees the key copies it still holds";
}

TEST_F(TransactionListTest, ComparesAsciiLettersOnlyWithoutCase) {
  struct {
    const char* a;
    const char* b;
    int sign;
  } rows[] = {
      {"abc", "ABC", 0},  {"abc", "abd", -1},    {"ab", "abc", -1}, {"", "", 0},
      {"Z", "a", 1},      {"[", "a", -1},        // '[' sorts below 'a', though above 'Z'
      {"\xC3\xA9", "\xC3\x89", 1},               // bytes above 127 are not folded
      {"\x80", "a", 1},                          // and compare unsigned
  };
  for (const auto& row : rows) {
    int c = SIPTransactionList::CompareKeys(row.a, row.b);
    EXPECT_EQ((c > 0) - (c < 0), row.sign) << row.a << " vs " << row.b;
  }
}

TEST_F(TransactionListTest, AckKeyJoinsCallIdAndFromTag) {
  SIPMessage ack = trn_test::request("ACK", "a84b4c76e66710", "z9hG4bK776asdhds", "1928301774", 314159);
  EXPECT_EQ(trn_test::str(SIPTransactionManager::MakeAckKey(ack)), "a84b4c76e667101928301774|z9hG4bK776asdhds|ACK");
  // The final response it answers gives the same key.
  SIPMessage final = trn_test::response(487, "INVITE", "a84b4c76e66710", "z9hG4bK776asdhds");
  EXPECT_EQ(SIPTransactionManager::MakeAckKey(final), SIPTransactionManager::MakeAckKey(ack));
}

// Keys a peer can compute against an unkeyed FNV-1a: every one lands in the
// same bucket of the table size the list has once it holds them all.
std::vector<std::string> fnv_colliding_keys(size_t count) {
  std::unordered_map<int, int> probe;
  for (size_t i = 0; i < count; ++i) probe.emplace(static_cast<int>(i), 0);
  const uint64_t buckets = probe.bucket_count();
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string prefix = "NIST|flood-";
  uint64_t base = 14695981039346656037ull;
  for (unsigned char c : prefix) base = (base ^ c) * 1099511628211ull;
  std::vector<std::string> keys;
  std::string key = prefix + "aaaaaa";
  for (uint32_t outer = 0; keys.size() < count; ++outer) {
    uint64_t h = base;
    uint32_t rest = outer;
    for (size_t d = 0; d < 5; ++d, rest /= 36) {
      key[prefix.size() + d] = digits[rest % 36];
      h = (h ^ static_cast<unsigned char>(key[prefix.size() + d])) * 1099511628211ull;
    }
    for (unsigned char last : std::string(digits, 36)) {
      if (((h ^ last) * 1099511628211ull) % buckets != 0) continue;
      key[prefix.size() + 5] = static_cast<char>(last);
      keys.push_back(key);
      if (keys.size() == count) break;
    }
  }
  return keys;
}

// Finds among keys chosen to collide under an unkeyed hash cost the same per
// key at 1,000 entries as at 8,000: the pool lock is never held for a scan.
TEST_F(TransactionListTest, FindTimePerKeyStaysFlatWithKeysChosenToCollide) {
  static char slot;
  SIPTransaction* const holder = reinterpret_cast<SIPTransaction*>(&slot);
  std::vector<double> per_find;
  for (size_t count : {1000u, 2000u, 4000u, 8000u}) {
    std::vector<std::string> keys = fnv_colliding_keys(count);
    SIPTransactionList list;
    for (const std::string& key : keys) ASSERT_TRUE(list.Add(holder, key.c_str()));
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
      auto start = std::chrono::steady_clock::now();
      size_t found = 0;
      for (const std::string& key : keys) found += list.Find(key.c_str()) == holder;
      std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
      ASSERT_EQ(found, count);
      best = std::min(best, spent.count() / static_cast<double>(count));
    }
    std::printf("%zu chosen keys: %.1f ns per find\n", count, best);
    per_find.push_back(best);
  }
  EXPECT_LT(per_find.back(), 4 * per_find.front()) << "finds slow down as chosen keys pile into one bucket";
}

}  // namespace
