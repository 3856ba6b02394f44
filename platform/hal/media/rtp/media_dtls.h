// DTLS-SRTP keying and the ICE-lite agent of an RTP stream. Declared here
// so that the call code can use them; the handshake and the connectivity
// checks are not run yet: the receive loop hands DTLS and STUN packets to
// packet_received, which counts them and drops them.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class media_dtls_t {
 public:
  static constexpr size_t max_fingerprint = 64;

  // Makes this side's certificate and its fingerprint with the hash named
  // ("sha-256"). False while no DTLS is available.
  bool prepare_fingerprint(const char* algorithm);
  const uint8_t* get_fingerprint() const { return fingerprint_; }
  size_t get_fingerprint_length() const { return fingerprintLength_; }
  const char* get_fingerprint_algorithm() const { return algorithm_.c_str(); }
  // This side's role (dtls_connection_role_t) from the peer's: an active
  // peer makes us passive, anything else active.
  int get_dtls_connection_role() const;

  void set_remote_fingerprint(const char* algorithm, const uint8_t* bytes, size_t length, int role);
  int get_remote_role() const;

  void packet_received(const uint8_t* data, size_t length, in_addr source, uint16_t port);
  uint64_t packets_received() const { return packets_.load(std::memory_order_relaxed); }

  // Forgets the remote fingerprint and this side's certificate.
  void reset();

 private:
  mutable std::mutex mutex_;  // the fingerprints and roles; taken alone
  std::string algorithm_;
  uint8_t fingerprint_[max_fingerprint] = {};
  size_t fingerprintLength_ = 0;
  std::string remoteAlgorithm_;
  uint8_t remoteFingerprint_[max_fingerprint] = {};
  size_t remoteLength_ = 0;
  int remoteRole_ = 0;
  std::atomic<uint64_t> packets_{0};
};

class media_ice_agent_t {
 public:
  static constexpr size_t max_credential = 256;

  // Credentials past max_credential are cut.
  void set_credentials(const char* local_ufrag, const char* remote_ufrag, const char* local_password,
                       const char* remote_password);
  std::string get_local_ufrag() const;
  std::string get_local_password() const;
  std::string get_remote_ufrag() const;

  void packet_received(const uint8_t* data, size_t length, in_addr source, uint16_t port);
  uint64_t packets_received() const { return packets_.load(std::memory_order_relaxed); }

  void reset();

 private:
  mutable std::mutex mutex_;  // the credentials; taken alone
  std::string localUfrag_, remoteUfrag_, localPassword_, remotePassword_;
  std::atomic<uint64_t> packets_{0};
};
