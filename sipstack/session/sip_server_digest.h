// The digest challenge a subscribe session sends a subscriber (RFC 2617,
// without qop) and the check of the credentials that come back. Nonces are
// the built-in registrar's: an issue time and a keyed hash of it with the
// Call-ID and the realm, so a nonce is good only for the dialog it was given
// to and only for a lifetime; an older one is challenged again with
// stale=TRUE. The digest uri must name the request's target and the realm
// must be the one challenged.
#pragma once

#include <string>

#include "sip_credentials_header.h"
#include "sip_message.h"
#include "sip_registrar_account.h"

class sip_server_digest_t {
 public:
  static constexpr const char* OPAQUE = "qtrjvaMtqs";
  static constexpr int64_t NONCE_LIFETIME = SIP_REGISTRAR_NONCE_LIFETIME;

  enum class nonce_t {
    fresh,  // ours for this dialog and realm, within its lifetime
    stale,  // ours, but past its lifetime
    other,  // not one we gave this dialog
  };

  // The credentials of a request, each the first parameter of its name with
  // every double quote removed; a missing one is reported by name.
  struct credentials_t {
    PString username, realm, uri, nonce, response;
  };

  sip_server_digest_t() = default;
  sip_server_digest_t(const sip_server_digest_t&) = delete;
  sip_server_digest_t& operator=(const sip_server_digest_t&) = delete;

  // WWW-Authenticate: realm, nonce, opaque, algorithm MD5, and stale=TRUE
  // when the answer came with an expired nonce of ours.
  WWWAuthenticate Challenge(const char* call_id, const PString& realm, bool stale) const;
  nonce_t CheckNonce(const PString& nonce, const char* call_id, const PString& realm) const;

  // Reads one credential; false when the request lacks it.
  static bool Read(const SIPHeaderD& header, const char* name, PString& value);
  // Whether uri names the request's target (scheme, user, host and port).
  static bool UriMatches(const SIPMessage& request, const PString& uri);
  // MD5(HA1 ":" nonce ":" MD5(method ":" uri)), 32 lower-case hex digits.
  static std::string ExpectedResponse(const PString& ha1, const PString& nonce, const char* method,
                                      const PString& uri);
  // Exact comparison in constant time.
  static bool SameResponse(const std::string& expected, const PString& received);

 private:
  sip_registrar_nonce_t nonces_;
};
