/*
 * Checks the keyed hash against fixed results for one given key, then checks the process-wide key
 * and the hashes built on it by comparing texts with each other, because those values depend on a
 * key the test does not choose.
 */
#include "hal_keyed_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Key 00..0f and messages 00..(n-1), from the SipHash paper's test vectors.
TEST(KeyedHash, MatchesPublishedVectors) {
  const hal_hash_key_t key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  unsigned char message[16];
  for (int i = 0; i < 16; ++i) message[i] = static_cast<unsigned char>(i);
  struct row_t {
    size_t length;
    uint64_t expected;
  };
  // Lengths 0, 1 and 7 leave only part of an 8-byte word, 8 fills exactly one, and 15 is one full
  // word plus the longest tail, 7 bytes.
  const row_t rows[] = {
      {0, 0x726fdb47dd0e0e31ull},
      {1, 0x74f839c593dc67fdull},
      {7, 0xab0200f58b01d137ull},
      {8, 0x93f5f5799a932462ull},
      {15, 0xa129ca6149be45e5ull},
  };
  for (const row_t& row : rows) EXPECT_EQ(hal_siphash24(key, message, row.length), row.expected) << row.length;
}

TEST(KeyedHash, ProcessKeyIsDrawnAndFoldingIgnoresCase) {
  const hal_hash_key_t& key = hal_hash_key();
  EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
  const std::string a = "z9hG4bK-Branch.ABC", b = "Z9HG4BK-branch.abc";
  EXPECT_EQ(hal_keyed_hash_nocase(a.data(), a.size()), hal_keyed_hash_nocase(b.data(), b.size()));
  EXPECT_NE(hal_keyed_hash(a.data(), a.size()), hal_keyed_hash(b.data(), b.size()));
  EXPECT_EQ(hal_keyed_hash(a.data(), a.size()), hal_keyed_text_hash_t{}(a));
}

}  // namespace
