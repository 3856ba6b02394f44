// SDES-SRTP of one stream over libsrtp2: an inbound context made from the
// peer's key and an outbound one from ours, each AES_CM_128_HMAC_SHA1_80 or
// _32. A context is kept when it is set up again with the same suite and key
// (a re-INVITE that repeats the key), so its replay window and rollover
// counter survive. Keys are wiped when dropped and never logged.
#pragma once

#include <cstddef>
#include <cstdint>

// SDES key material as negotiated: the suite number of sdp_crypto_suite_t,
// 30 bytes of master key and salt, then the three session flags
// (unencrypted SRTP, unencrypted SRTCP, unauthenticated SRTP).
struct rtp_crypto_param_t {
  static constexpr size_t key_length = 30;
  int suite = 0;
  uint8_t key[key_length] = {};
  uint8_t unencrypted_srtp = 0;
  uint8_t unencrypted_srtcp = 0;
  uint8_t unauthenticated_srtp = 0;

  // Zeroes the key and the suite.
  void wipe();
};

class srtp_session_t {
 public:
  // Room past the packet that protect may use.
  static constexpr size_t MAX_TRAILER = 144 + 4;

  srtp_session_t() = default;
  ~srtp_session_t() { clear(); }
  srtp_session_t(const srtp_session_t&) = delete;
  srtp_session_t& operator=(const srtp_session_t&) = delete;

  static bool suite_supported(int suite);

  // False (and no SRTP in that direction) for a suite libsrtp2 is not asked
  // to do here.
  bool set_inbound(const rtp_crypto_param_t& remote);
  bool set_outbound(const rtp_crypto_param_t& local);
  void clear();
  bool active() const { return inbound_ != nullptr || outbound_ != nullptr; }
  bool has_inbound() const { return inbound_ != nullptr; }
  bool has_outbound() const { return outbound_ != nullptr; }
  // Counts set_inbound calls that made a new context (for tests).
  uint32_t inbound_generation() const { return inboundGeneration_; }

  // In place; length in and out. False: refused (authentication, replay).
  bool unprotect_rtp(uint8_t* data, size_t* length);
  bool unprotect_rtcp(uint8_t* data, size_t* length);
  // data has MAX_TRAILER bytes of room past *length.
  bool protect_rtp(uint8_t* data, size_t* length);
  bool protect_rtcp(uint8_t* data, size_t* length);

 private:
  struct context_t;
  static context_t* make(const rtp_crypto_param_t& param, bool inbound);
  static void drop(context_t*& context);

  context_t* inbound_ = nullptr;
  context_t* outbound_ = nullptr;
  uint32_t inboundGeneration_ = 0;
};
