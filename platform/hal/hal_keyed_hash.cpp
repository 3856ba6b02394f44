/*
 * Computes SipHash-2-4 over byte strings, either under a key the caller passes or under one key
 * held for the whole process. The public functions share one template, whose Fold flag lower-cases
 * ASCII bytes on the way in, so the exact and the caseless hash cannot drift apart. The input is
 * absorbed as little-endian 8-byte words, then a last word that carries the tail and the length.
 */
#include "hal_keyed_hash.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace {

// When OpenSSL cannot deliver, the key comes from std::random_device, so a key is still drawn.
hal_hash_key_t draw_key() {
  hal_hash_key_t key{};
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) == 1) {
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
  } else {
    std::random_device device;
    key.k0 = (uint64_t{device()} << 32) ^ device();
    key.k1 = (uint64_t{device()} << 32) ^ device();
  }
  return key;
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_round_state_t {
  uint64_t v0, v1, v2, v3;

  explicit sip_round_state_t(const hal_hash_key_t& key)
      : v0(key.k0 ^ 0x736f6d6570736575ull),
        v1(key.k1 ^ 0x646f72616e646f6dull),
        v2(key.k0 ^ 0x6c7967656e657261ull),
        v3(key.k1 ^ 0x7465646279746573ull) {}

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

inline unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

template <bool Fold>
uint64_t siphash(const hal_hash_key_t& key, const void* data, size_t length) {
  const auto* in = static_cast<const unsigned char*>(data);
  sip_round_state_t s(key);
  // Rounds down to a multiple of 8: a length of 13 gives one whole word and leaves 5 tail bytes.
  size_t whole = length & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int b = 0; b < 8; ++b) {
      unsigned char c = in[i + b];
      if constexpr (Fold) c = fold(c);
      m |= uint64_t{c} << (8 * b);
    }
    s.absorb(m);
  }
  // The tail has at most 7 bytes, so the top byte is free for the length; it keeps "a" and "a"
  // followed by a zero byte apart.
  uint64_t last = uint64_t{length & 0xff} << 56;
  for (size_t b = 0; b < (length & 7); ++b) {
    unsigned char c = in[whole + b];
    if constexpr (Fold) c = fold(c);
    last |= uint64_t{c} << (8 * b);
  }
  s.absorb(last);
  return s.finish();
}

}  // namespace

const hal_hash_key_t& hal_hash_key() {
  // Drawn once, even when threads race here. The key must stay fixed, since hashes already stored
  // in tables depend on it.
  static const hal_hash_key_t key = draw_key();
  return key;
}

uint64_t hal_siphash24(const hal_hash_key_t& key, const void* data, size_t length) {
  return siphash<false>(key, data, length);
}

uint64_t hal_keyed_hash(const void* data, size_t length) { return siphash<false>(hal_hash_key(), data, length); }

uint64_t hal_keyed_hash_nocase(const void* data, size_t length) {
  return siphash<true>(hal_hash_key(), data, length);
}
