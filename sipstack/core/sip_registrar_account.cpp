#include "sip_registrar_account.h"

#include <cstdlib>
#include <cstring>

#include <strings.h>

#include "hal_digest.h"
#include "sip_uri.h"

namespace {

constexpr size_t kBlock = 64;  // SHA-1 block size

// Constant time, so that a probe cannot learn the hash digit by digit.
bool equal_texts(const std::string& a, const char* b) {
  if (strlen(b) != a.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A port text as a number; -1 when absent, -2 when not a port.
long port_number(const PString& text) {
  if (text.IsEmpty()) return -1;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || value > 65535) return -2;
    value = value * 10 + (*p - '0');
  }
  return value <= 65535 ? value : -2;
}

}  // namespace

sip_registrar_nonce_t::sip_registrar_nonce_t() {
  if (!crypto_get_random(secret_, sizeof(secret_))) {
    // Without a random source the nonces would be guessable: refuse to run.
    std::abort();
  }
}

sip_registrar_nonce_t::sip_registrar_nonce_t(const void* secret, size_t length) {
  memcpy(secret_, secret, length < sizeof(secret_) ? length : sizeof(secret_));
}

std::string sip_registrar_nonce_t::make_for(uint32_t issued, const char* call_id, const char* user) const {
  uint8_t inner_pad[kBlock];
  uint8_t outer_pad[kBlock];
  memset(inner_pad, 0x36, sizeof(inner_pad));
  memset(outer_pad, 0x5c, sizeof(outer_pad));
  for (size_t i = 0; i < sizeof(secret_); ++i) {
    inner_pad[i] ^= secret_[i];
    outer_pad[i] ^= secret_[i];
  }
  char time_hex[9];
  const uint8_t time_bytes[4] = {static_cast<uint8_t>(issued >> 24), static_cast<uint8_t>(issued >> 16),
                                 static_cast<uint8_t>(issued >> 8), static_cast<uint8_t>(issued)};
  hal_bytes_to_hex(time_bytes, sizeof(time_bytes), time_hex);

  // The parts are separated by a byte that cannot stand in any of them, so
  // that no two (Call-ID, user) pairs hash the same text.
  sha1_context_t inner;
  inner.input(inner_pad, sizeof(inner_pad));
  inner.input(time_hex, 8);
  inner.input("\n", 1);
  inner.input(call_id != nullptr ? call_id : "");
  inner.input("\n", 1);
  inner.input(user != nullptr ? user : "");
  uint8_t inner_digest[sha1_context_t::digest_size];
  inner.result(inner_digest);

  sha1_context_t outer;
  outer.input(outer_pad, sizeof(outer_pad));
  outer.input(inner_digest, sizeof(inner_digest));
  uint8_t digest[sha1_context_t::digest_size];
  outer.result(digest);

  char hash_hex[2 * 12 + 1];
  hal_bytes_to_hex(digest, 12, hash_hex);
  return std::string(time_hex, 8) + std::string(hash_hex, 24);
}

std::string sip_registrar_nonce_t::make(int64_t now, const char* call_id, const char* user) const {
  return make_for(static_cast<uint32_t>(now), call_id, user);
}

sip_registrar_nonce_t::check_t sip_registrar_nonce_t::check(const char* nonce, int64_t now, const char* call_id,
                                                            const char* user, int64_t lifetime) const {
  if (nonce == nullptr || strlen(nonce) != SIP_REGISTRAR_NONCE_LENGTH) return check_t::invalid;
  uint32_t issued = 0;
  for (size_t i = 0; i < 8; ++i) {
    const int value = hex_value(nonce[i]);
    if (value < 0) return check_t::invalid;
    issued = (issued << 4) | static_cast<uint32_t>(value);
  }
  if (!equal_texts(make_for(issued, call_id, user), nonce)) return check_t::invalid;
  // The age by unsigned difference of the low 32 bits, so the wrap of the
  // issue time in 2106 does not matter.
  const uint32_t age = static_cast<uint32_t>(now) - issued;
  return (age < 0x80000000u && static_cast<int64_t>(age) < lifetime) ? check_t::fresh : check_t::stale;
}

bool sip_registrar_digest_uri_matches(const SIPURI& request_uri, const char* digest_uri) {
  if (digest_uri == nullptr || digest_uri[0] == '\0') return false;
  const SIPURI uri(digest_uri);
  const long port = port_number(uri.GetPort());
  return !uri.GetScheme().IsEmpty() && strcasecmp(uri.GetScheme(), request_uri.GetScheme()) == 0 &&
         uri.GetUser() == request_uri.GetUser() && strcasecmp(uri.GetHost(), request_uri.GetHost()) == 0 &&
         port != -2 && port == port_number(request_uri.GetPort());
}
