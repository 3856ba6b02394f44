/*
 * Issues MD5 digest challenges and supplies the separate checks for the credentials that answer
 * them. Challenge makes a nonce that CheckNonce later recognizes from the same Call-ID and realm,
 * Read strips a credential of its quotes, UriMatches ties it to the request, and ExpectedResponse
 * gives the text that SameResponse compares. These methods do not call one another, so the caller
 * must run each check itself.
 */
#include "sip_server_digest.h"

#include "hal_digest.h"
#include "hal_timer.h"
#include "sip_text.h"

namespace {

// Points into the PString itself, so the result must not outlive it.
const char* text_of(const PString& text) { return static_cast<const char*>(text); }

}  // namespace

WWWAuthenticate sip_server_digest_t::Challenge(const char* call_id, const PString& realm, bool stale) const {
  WWWAuthenticate challenge;
  challenge.SetScheme("Digest");
  // CheckNonce must get this same Call-ID and unquoted realm, or the nonce is reported as other.
  const std::string nonce = nonces_.make(hal_time_seconds(), call_id, text_of(realm));
  challenge.AddParameter("realm", QuoteString(realm));
  challenge.AddParameter("nonce", QuoteString(PString(nonce.c_str())));
  challenge.AddParameter("opaque", QuoteString(PString(OPAQUE)));
  challenge.AddParameter("algorithm", "MD5");
  if (stale) challenge.AddParameter("stale", "TRUE");
  return challenge;
}

sip_server_digest_t::nonce_t sip_server_digest_t::CheckNonce(const PString& nonce, const char* call_id,
                                                           const PString& realm) const {
  switch (nonces_.check(text_of(nonce), hal_time_seconds(), call_id, text_of(realm), NONCE_LIFETIME)) {
    case sip_registrar_nonce_t::check_t::fresh:
      return nonce_t::fresh;
    case sip_registrar_nonce_t::check_t::stale:
      return nonce_t::stale;
    case sip_registrar_nonce_t::check_t::invalid:
      return nonce_t::other;
  }
  return nonce_t::other;
}

bool sip_server_digest_t::Read(const SIPHeaderD& header, const char* name, PString& value) {
  if (!header.GetParameter(name, value, 0)) return false;
  // Unquoted here, because the hashes and comparisons work on bare values.
  UnquoteString(value);
  return true;
}

bool sip_server_digest_t::UriMatches(const SIPMessage& request, const PString& uri) {
  SIPURI target;
  return request.GetRequestURI(target) && sip_registrar_digest_uri_matches(target, text_of(uri));
}

std::string sip_server_digest_t::ExpectedResponse(const PString& ha1, const PString& nonce, const char* method,
                                                  const PString& uri) {
  HASHHEX ha2 = {};
  HASHHEX response = {};
  DigestCalcHA2(method, text_of(uri), ha2);
  DigestCalcResponse(text_of(ha1), text_of(nonce), ha2, response);
  return std::string(response);
}

bool sip_server_digest_t::SameResponse(const std::string& expected, const PString& received) {
  return sip_registrar_equal_texts(expected, text_of(received));
}
