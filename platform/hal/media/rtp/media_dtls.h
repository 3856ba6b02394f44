// DTLS-SRTP keying (RFC 5764) and the ICE-lite agent (RFC 8445 2.5) of an
// RTP stream. Both run on the stream's own packets: the receive loop hands
// them DTLS and STUN datagrams, and what they send goes out through the
// stream's sockets (media_transport_link_t). Nothing here blocks: OpenSSL
// works on memory, its flights are sent again on the platform timer.
//
// DTLS: one self-signed ECDSA P-256 certificate per process; this side's
// fingerprint is its sha-256. The peer's certificate must match the
// fingerprint of its description before the SRTP keys exported from the
// handshake reach the stream; until then a stream that uses DTLS takes and
// sends no media. Keys and secrets are wiped after use and never logged.
//
// ICE-lite: binding requests whose USERNAME starts with our ufrag and whose
// MESSAGE-INTEGRITY holds under our ice-pwd are answered (XOR-MAPPED-ADDRESS,
// MESSAGE-INTEGRITY, FINGERPRINT) and their source counts as checked; the
// stream drops media from any other source while ICE is in use. Consent
// checks (RFC 7675) are such requests too. Passwords are never logged.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hal_timer.h"

class log_utf8_t;
struct rtp_crypto_param_t;
struct x509_st;

// What the DTLS context and the ICE agent need of their stream. Called with
// no lock of theirs held.
class media_transport_link_t {
 public:
  virtual ~media_transport_link_t() = default;
  // One datagram from the RTP port (socket_index 0) or the RTCP port (1).
  virtual void link_send(int socket_index, const uint8_t* data, size_t length, in_addr address, uint16_t port) = 0;
  // Where the active DTLS side sends its first flight; false while unknown.
  virtual bool link_destination(in_addr* address, uint16_t* port) = 0;
  // The SRTP keys of a handshake whose peer matched its fingerprint: the
  // peer's for what comes in, ours for what goes out.
  virtual void link_dtls_keys(const rtp_crypto_param_t& remote, const rtp_crypto_param_t& local) = 0;
  // A check with USE-CANDIDATE passed from this address: media goes there.
  virtual void link_ice_nominated(in_addr address, uint16_t port) = 0;
};

class media_dtls_t : private timer_event_handler_t {
 public:
  enum state_t { STATE_IDLE, STATE_HANDSHAKE, STATE_CONNECTED, STATE_FAILED };

  media_dtls_t();
  ~media_dtls_t() override;
  media_dtls_t(const media_dtls_t&) = delete;
  media_dtls_t& operator=(const media_dtls_t&) = delete;

  // The stream it serves; set once, before any packet.
  void attach(media_transport_link_t* link, log_utf8_t* log);

  static constexpr size_t max_fingerprint = 64;

  // Makes this side's certificate and its fingerprint with the hash named
  // ("sha-256"). False while no DTLS is available.
  bool prepare_fingerprint(const char* algorithm);
  const uint8_t* get_fingerprint() const { return fingerprint_; }
  size_t get_fingerprint_length() const { return fingerprintLength_; }
  const char* get_fingerprint_algorithm() const { return algorithm_.c_str(); }
  // This side's role (dtls_connection_role_t) from the peer's: an active
  // or actpass peer makes us passive, anything else active.
  int get_dtls_connection_role() const;

  // The peer's fingerprint makes DTLS mandatory for the stream. A different
  // fingerprint than the one a running association checked starts a new one.
  void set_remote_fingerprint(const char* algorithm, const uint8_t* bytes, size_t length, int role);
  int get_remote_role() const;

  // Starts the handshake when this side is active and everything it needs
  // is known (both fingerprints, where to send); otherwise nothing.
  void start();

  void packet_received(const uint8_t* data, size_t length, in_addr source, uint16_t port);
  uint64_t packets_received() const { return packets_.load(std::memory_order_relaxed); }

  // True once the peer's fingerprint is known: the stream then takes and
  // sends only SRTP made from this handshake's keys.
  bool is_required() const { return required_.load(std::memory_order_acquire); }
  state_t get_state() const;
  bool is_connected() const { return get_state() == STATE_CONNECTED; }
  // Handshakes that failed or whose peer certificate did not match.
  uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }
  // Datagrams sent again after a time-out.
  uint64_t retransmissions() const { return retransmissions_.load(std::memory_order_relaxed); }

  // Forgets the remote fingerprint, this side's certificate and the
  // association.
  void reset();

 private:
  struct session_t;
  struct output_t;

  void timer_elapsed_event(hal::timer_t* timer, int id) override;
  // Under mutex_ from here to flush.
  int role_locked() const;
  bool make_session_locked(bool active, in_addr peer, uint16_t port);
  // Runs the association on; collects what to send, the keys once the peer
  // matched, and what the retransmission timer is to do.
  void drive_locked(output_t* out);
  void finish_locked(output_t* out);
  void fail_locked(output_t* out, const char16_t* why);
  bool peer_matches_locked(x509_st* certificate) const;
  bool check_during_handshake(session_t* session, x509_st* certificate);
  // Without the lock: sends, hands the keys over, sets the timer.
  void flush(output_t* out);

  media_transport_link_t* link_ = nullptr;
  log_utf8_t* log_ = nullptr;

  mutable std::mutex mutex_;  // the fingerprints, roles and association; taken alone
  std::unique_ptr<session_t> session_;
  state_t state_ = STATE_IDLE;
  std::atomic<bool> required_{false};
  std::atomic<uint64_t> failures_{0}, retransmissions_{0};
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
  static constexpr size_t max_checked = 8;  // source addresses kept as checked

  // The stream it serves; set once, before any packet.
  void attach(media_transport_link_t* link, log_utf8_t* log);

  // Credentials past max_credential are cut.
  void set_credentials(const char* local_ufrag, const char* remote_ufrag, const char* local_password,
                       const char* remote_password);
  std::string get_local_ufrag() const;
  std::string get_local_password() const;
  std::string get_remote_ufrag() const;

  // A STUN datagram that came in on the RTP port (socket_index 0) or the
  // RTCP port (1); the answer leaves by the same port.
  void packet_received(const uint8_t* data, size_t length, in_addr source, uint16_t port, int socket_index = 0);
  uint64_t packets_received() const { return packets_.load(std::memory_order_relaxed); }
  uint64_t checks_answered() const { return answered_.load(std::memory_order_relaxed); }
  // Requests answered with an error or dropped (malformed, bad FINGERPRINT).
  uint64_t checks_refused() const { return refused_.load(std::memory_order_relaxed); }

  // ICE is in use once this side has its ufrag and password.
  bool in_use() const { return inUse_.load(std::memory_order_acquire); }
  // Whether a check from this address and port passed.
  bool is_checked(in_addr address, uint16_t port) const;
  // The address of the last check with USE-CANDIDATE; false while none.
  bool get_nominated(in_addr* address, uint16_t* port) const;

  void reset();

 private:
  struct endpoint_t {
    uint32_t address = 0;  // network order
    uint16_t port = 0;
  };

  media_transport_link_t* link_ = nullptr;
  log_utf8_t* log_ = nullptr;

  mutable std::mutex mutex_;  // the credentials and checked addresses; taken alone
  std::string localUfrag_, remoteUfrag_, localPassword_, remotePassword_;
  std::vector<endpoint_t> checked_;  // oldest first
  bool nominated_ = false;
  endpoint_t nominatedEndpoint_;
  std::atomic<bool> inUse_{false};
  std::atomic<uint64_t> packets_{0}, answered_{0}, refused_{0};
};
