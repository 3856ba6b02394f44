// Digest answers to a registrar's or proxy's challenge (401 or 407): the
// credentials built from the challenge and the session's profile, and the
// re-sent request that carries them. The register and subscribe sessions
// build their retries here; the hashes are the platform's digest functions.
#pragma once

#include <cstdint>

#include "sip_credentials_header.h"
#include "sip_message.h"
#include "sip_profile.h"

// What a challenge offers, each value the first parameter of its name.
struct sip_digest_challenge_t {
  PString realm;      // quotes removed
  PString nonce;      // quotes removed
  PString qop;        // quotes removed
  PString opaque;     // quotes removed
  PString algorithm;  // as received
};

// The digest state a session keeps between answers.
struct sip_digest_state_t {
  uint32_t nonce_count = 0;  // answers sent with a qop
  PString last_nonce;        // used only when the count restarts per nonce
};

class sip_digest_answer_t {
 public:
  // The WWW-Authenticate header with its first CR LF and every TAB taken out
  // and parsed again, so a value folded over lines reads whole.
  static WWWAuthenticate CleanUp(const WWWAuthenticate& header);

  static sip_digest_challenge_t ReadChallenge(const SIPHeaderD& challenge);

  // The Request-URI with user and port, without URI parameters or headers.
  static PString DigestUri(const SIPMessage& request);

  // The credentials for request. With a qop the nonce count goes up by one
  // and is sent; without one it is left alone.
  static void BuildCredentials(const sip_profile_t& profile, const SIPMessage& request,
                               const sip_digest_challenge_t& challenge, uint32_t& nonce_count, SIPHeaderD& out);

  // The credentials for request from a parsed challenge, set in place of
  // any earlier ones: Proxy-Authorization when proxy, else Authorization.
  static void SetCredentials(const sip_profile_t& profile, SIPMessage& request, const SIPHeaderD& challenge,
                             bool proxy, uint32_t& nonce_count);
  static void SetCredentials(const sip_profile_t& profile, SIPMessage& request,
                             const sip_digest_challenge_t& challenge, bool proxy, uint32_t& nonce_count);

  // The retry of request after a challenge: a new From tag, the next CSeq,
  // the credentials (Authorization for a 401, Proxy-Authorization for a 407)
  // and a new top Via branch. restart_per_nonce: a nonce other than the last
  // one answered starts the count again. False, retry untouched, when the
  // response has no challenge of the kind answered.
  static bool MakeRetry(uint32_t owner_word, const sip_profile_t& profile, const SIPMessage& request,
                        const SIPMessage& response, bool proxy, bool restart_per_nonce, sip_digest_state_t& state,
                        SIPMessage& retry);
};
