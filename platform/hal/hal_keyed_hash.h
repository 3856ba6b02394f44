// One keyed hash for every table whose keys a peer chooses (Call-IDs,
// branches, user names, addresses): SipHash-2-4 under a random key drawn
// once per process, so colliding keys cannot be computed from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The process key, drawn from OpenSSL's generator on first use.
struct hal_hash_key_t {
  uint64_t k0;
  uint64_t k1;
};
const hal_hash_key_t& hal_hash_key();

// SipHash-2-4 of the bytes under a given key (tests check it against the
// published vectors).
uint64_t hal_siphash24(const hal_hash_key_t& key, const void* data, size_t length);

// SipHash-2-4 of the bytes under the process key.
uint64_t hal_keyed_hash(const void* data, size_t length);

// The same over the ASCII-lower-cased bytes, for keys compared without case.
uint64_t hal_keyed_hash_nocase(const void* data, size_t length);

// Hash objects for unordered containers keyed by text (transparent, so a
// std::string_view finds a std::string key).
struct hal_keyed_text_hash_t {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    return static_cast<size_t>(hal_keyed_hash(text.data(), text.size()));
  }
};
struct hal_keyed_text_hash_nocase_t {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    return static_cast<size_t>(hal_keyed_hash_nocase(text.data(), text.size()));
  }
};
