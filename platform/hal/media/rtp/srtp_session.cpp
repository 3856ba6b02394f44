/*
 * Encrypts and decrypts RTP and RTCP in place with libsrtp, using a separate context for each
 * direction. set_inbound and set_outbound build a context through make, or keep the present one
 * when suite and key are unchanged. Until a direction has a context, its protect or unprotect
 * calls return false. Keys are wiped from memory when a context is dropped.
 */
#include "srtp_session.h"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#include "sdp_attributes.h"

void rtp_crypto_param_t::wipe() {
  // Unlike a plain memset, this is not optimized away when the memory is not read again.
  OPENSSL_cleanse(key, sizeof key);
  suite = 0;
  unencrypted_srtp = unencrypted_srtcp = unauthenticated_srtp = 0;
}

struct srtp_session_t::context_t {
  srtp_t session = nullptr;
  // Kept so that a later set call can tell whether the key changed.
  rtp_crypto_param_t param;
};

namespace {
bool srtp_library_ready() {
  static std::once_flag once;
  static bool ready = false;
  // Runs once per process. A failed init is remembered too, and every later make then returns
  // null.
  std::call_once(once, [] { ready = srtp_init() == srtp_err_status_ok; });
  return ready;
}

bool same_key(const rtp_crypto_param_t& a, const rtp_crypto_param_t& b) {
  return a.suite == b.suite && CRYPTO_memcmp(a.key, b.key, sizeof a.key) == 0;
}
}  // namespace

bool srtp_session_t::suite_supported(int suite) {
  return suite == AES_CM_128_HMAC_SHA1_80 || suite == AES_CM_128_HMAC_SHA1_32;
}

srtp_session_t::context_t* srtp_session_t::make(const rtp_crypto_param_t& param, bool inbound) {
  if (!suite_supported(param.suite) || !srtp_library_ready()) return nullptr;
  srtp_policy_t policy;
  memset(&policy, 0, sizeof policy);
  if (param.suite == AES_CM_128_HMAC_SHA1_80)
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  else
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
  // SRTCP keeps the 80-bit tag with either suite (RFC 4568 6.2).
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  // A wildcard for the direction, so one context serves whatever SSRCs appear in it.
  policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  uint8_t key[rtp_crypto_param_t::key_length];
  memcpy(key, param.key, sizeof key);
  // The policy points at this local copy, which must last until srtp_create returns and is wiped
  // right after, on success or failure.
  policy.key = key;
  // An RTP packet 128 or more behind the newest of its stream is refused as too old.
  policy.window_size = 128;
  // Protecting the same sequence number a second time fails, which keeps its keystream from being
  // reused.
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;
  auto* context = new context_t;
  srtp_err_status_t status = srtp_create(&context->session, &policy);
  OPENSSL_cleanse(key, sizeof key);
  if (status != srtp_err_status_ok) {
    delete context;
    return nullptr;
  }
  context->param = param;
  return context;
}

// Takes the pointer by reference so that the member itself becomes null and a second drop does
// nothing.
void srtp_session_t::drop(context_t*& context) {
  if (!context) return;
  srtp_dealloc(context->session);
  context->param.wipe();
  delete context;
  context = nullptr;
}

bool srtp_session_t::set_inbound(const rtp_crypto_param_t& remote) {
  // Keeping the context keeps its rollover counter and replay window, which a rebuild with the
  // same key would lose.
  if (inbound_ && same_key(inbound_->param, remote)) return true;
  // The old context goes first, so if make fails the direction has none and unprotecting stops.
  drop(inbound_);
  inbound_ = make(remote, true);
  // Counts new contexts only; setting the same key again leaves it as it was.
  if (inbound_) ++inboundGeneration_;
  return inbound_ != nullptr;
}

bool srtp_session_t::set_outbound(const rtp_crypto_param_t& local) {
  if (outbound_ && same_key(outbound_->param, local)) return true;
  drop(outbound_);
  outbound_ = make(local, false);
  return outbound_ != nullptr;
}

void srtp_session_t::clear() {
  drop(inbound_);
  drop(outbound_);
}

bool srtp_session_t::unprotect_rtp(uint8_t* data, size_t* length) {
  if (!inbound_) return false;
  int len = static_cast<int>(*length);
  // The length shrinks by the tag, 10 bytes with the 80-bit suite: 182 becomes 172. On failure
  // *length keeps its value.
  if (srtp_unprotect(inbound_->session, data, &len) != srtp_err_status_ok) return false;
  *length = static_cast<size_t>(len);
  return true;
}

bool srtp_session_t::unprotect_rtcp(uint8_t* data, size_t* length) {
  if (!inbound_) return false;
  int len = static_cast<int>(*length);
  if (srtp_unprotect_rtcp(inbound_->session, data, &len) != srtp_err_status_ok) return false;
  *length = static_cast<size_t>(len);
  return true;
}

// The buffer needs room past *length for the tag: 10 bytes with the 80-bit suite, 4 with the
// 32-bit one.
bool srtp_session_t::protect_rtp(uint8_t* data, size_t* length) {
  if (!outbound_) return false;
  int len = static_cast<int>(*length);
  if (srtp_protect(outbound_->session, data, &len) != srtp_err_status_ok) return false;
  *length = static_cast<size_t>(len);
  return true;
}

// Needs 14 bytes of room with either suite, a 4-byte index and a 10-byte tag: 28 becomes 42.
bool srtp_session_t::protect_rtcp(uint8_t* data, size_t* length) {
  if (!outbound_) return false;
  int len = static_cast<int>(*length);
  if (srtp_protect_rtcp(outbound_->session, data, &len) != srtp_err_status_ok) return false;
  *length = static_cast<size_t>(len);
  return true;
}
