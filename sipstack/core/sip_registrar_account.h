// Registrar accounts.
//
// So far: the nonces the account challenges with, and the test that a
// digest answer was made for this request's target.
//
// The nonces: A nonce carries its issue
// time and a keyed hash (HMAC-SHA1 with a secret made at start) of that
// time, the Call-ID and the user, so the registrar recognises a nonce of its
// own after its record has gone and can answer a correct response over an
// expired one with a fresh challenge marked stale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class SIPURI;

// Length of a nonce in hexadecimal digits: 8 for the issue time (seconds
// since 1970, low 32 bits), 24 for the hash.
inline constexpr size_t SIP_REGISTRAR_NONCE_LENGTH = 32;

class sip_registrar_nonce_t {
 public:
  static constexpr size_t secret_size = 32;

  enum class check_t {
    invalid,  // not a nonce of ours for this Call-ID and user
    fresh,    // ours and younger than the lifetime
    stale,    // ours, but older than the lifetime (or from the future)
  };

  // A random secret.
  sip_registrar_nonce_t();
  // A given secret (at most secret_size bytes are used).
  sip_registrar_nonce_t(const void* secret, size_t length);
  sip_registrar_nonce_t(const sip_registrar_nonce_t&) = delete;
  sip_registrar_nonce_t& operator=(const sip_registrar_nonce_t&) = delete;

  // 32 lower-case hexadecimal digits; null texts count as empty.
  std::string make(int64_t now, const char* call_id, const char* user) const;
  // Whether nonce is one that make gave for this Call-ID and user, and
  // whether its age (now minus its issue time) is within lifetime seconds.
  check_t check(const char* nonce, int64_t now, const char* call_id, const char* user, int64_t lifetime) const;

 private:
  std::string make_for(uint32_t issued, const char* call_id, const char* user) const;

  uint8_t secret_[secret_size] = {};
};

// Whether the digest "uri" names the Request-URI, so that a captured answer
// cannot be replayed toward another target: scheme and host ignoring case,
// user exactly, port by number (an absent port equals only an absent one);
// parameters are not compared. False for a null or empty uri.
bool sip_registrar_digest_uri_matches(const SIPURI& request_uri, const char* digest_uri);
