#include "media_dtls.h"

#include <openssl/crypto.h>

#include <cstring>

#include "sdp_attributes.h"

bool media_dtls_t::prepare_fingerprint(const char* algorithm) {
  std::lock_guard<std::mutex> lock(mutex_);
  algorithm_ = algorithm ? algorithm : "";
  fingerprintLength_ = 0;
  return false;
}

int media_dtls_t::get_dtls_connection_role() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remoteRole_ == DTLS_ROLE_ACTIVE ? DTLS_ROLE_PASSIVE : DTLS_ROLE_ACTIVE;
}

void media_dtls_t::set_remote_fingerprint(const char* algorithm, const uint8_t* bytes, size_t length, int role) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!bytes || length > max_fingerprint) length = 0;
  remoteAlgorithm_ = algorithm ? std::string(algorithm).substr(0, sdp_fingerprint_t::max_algorithm) : "";
  if (length) memcpy(remoteFingerprint_, bytes, length);
  remoteLength_ = length;
  remoteRole_ = role;
}

int media_dtls_t::get_remote_role() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remoteRole_;
}

void media_dtls_t::packet_received(const uint8_t*, size_t, in_addr, uint16_t) {
  packets_.fetch_add(1, std::memory_order_relaxed);
}

void media_dtls_t::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  algorithm_.clear();
  fingerprintLength_ = 0;
  remoteAlgorithm_.clear();
  remoteLength_ = 0;
  remoteRole_ = 0;
}

static std::string bounded(const char* text) {
  if (!text) return std::string();
  return std::string(text, strnlen(text, media_ice_agent_t::max_credential));
}

void media_ice_agent_t::set_credentials(const char* local_ufrag, const char* remote_ufrag,
                                        const char* local_password, const char* remote_password) {
  std::lock_guard<std::mutex> lock(mutex_);
  localUfrag_ = bounded(local_ufrag);
  remoteUfrag_ = bounded(remote_ufrag);
  localPassword_ = bounded(local_password);
  OPENSSL_cleanse(remotePassword_.data(), remotePassword_.size());
  remotePassword_ = bounded(remote_password);
}

std::string media_ice_agent_t::get_local_ufrag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return localUfrag_;
}

std::string media_ice_agent_t::get_local_password() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return localPassword_;
}

std::string media_ice_agent_t::get_remote_ufrag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remoteUfrag_;
}

void media_ice_agent_t::packet_received(const uint8_t*, size_t, in_addr, uint16_t) {
  packets_.fetch_add(1, std::memory_order_relaxed);
}

void media_ice_agent_t::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  localUfrag_.clear();
  remoteUfrag_.clear();
  OPENSSL_cleanse(localPassword_.data(), localPassword_.size());
  OPENSSL_cleanse(remotePassword_.data(), remotePassword_.size());
  localPassword_.clear();
  remotePassword_.clear();
}
