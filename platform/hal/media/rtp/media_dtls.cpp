/*
 * Runs the DTLS-SRTP handshake and the answering side of ICE for a media transport. start() or an
 * incoming ClientHello makes a session, and incoming datagrams and timer expiries then drive
 * OpenSSL under mutex_. What that produces (datagrams, SRTP keys, a timer change) is gathered in
 * an output_t and carried out by flush() once the lock is released. Keys are handed over only
 * after the peer's certificate has matched the described fingerprint, which may arrive after the
 * handshake. The ICE agent answers binding requests, remembers the addresses that passed and tells
 * the link when the nomination changes.
 */
#include "media_dtls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "hal_digest.h"
#include "hal_log.h"
#include "media_stream_rtp.h"
#include "sdp_attributes.h"
#include "srtp_session.h"
#include "stun_message.h"

namespace {

const char16_t* const TAG = u"rtp";

constexpr long LINK_MTU = 1200;          // what a datagram of ours may take, IP and UDP included
constexpr long MTU_OVERHEAD = 28;        // IPv4 and UDP headers
constexpr size_t MAX_PENDING = 64;       // datagrams one OpenSSL call may leave to send
constexpr unsigned MAX_RETRANSMIT_US = 60u * 1000000u;
constexpr size_t SRTP_KEY = 16, SRTP_SALT = 14;
const char EXPORTER_LABEL[] = "EXTRACTOR-dtls_srtp";  // RFC 5764 4.2

// The digest an a=fingerprint names (RFC 8122), or null.
const EVP_MD* digest_named(const std::string& name) {
  // Lower-cased by hand for ASCII only, so the locale plays no part. An unknown name gives null,
  // which certificate_digest turns into a failure and peer_matches_locked into a mismatch.
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "sha-1") return EVP_sha1();
  if (lower == "sha-224") return EVP_sha224();
  if (lower == "sha-256") return EVP_sha256();
  if (lower == "sha-384") return EVP_sha384();
  if (lower == "sha-512") return EVP_sha512();
  return nullptr;
}

bool certificate_digest(X509* certificate, const EVP_MD* md, uint8_t* out, size_t* length) {
  unsigned int size = 0;
  if (!certificate || !md || X509_digest(certificate, md, out, &size) != 1) return false;
  *length = size;
  return true;
}

// The write side of an association: every write OpenSSL makes is one
// datagram, kept until the caller sends it outside the lock.
struct write_sink_t {
  std::vector<std::vector<uint8_t>>* datagrams = nullptr;
};

// datagrams is null except while drive_locked or the timer callback lends its output_t, so a write
// at another time is dropped. The full length is reported even for a dropped datagram: OpenSSL
// then goes on, and its retransmission makes up for the loss.
int sink_write(BIO* bio, const char* data, int length) {
  auto* sink = static_cast<write_sink_t*>(BIO_get_data(bio));
  if (length <= 0) return 0;
  if (sink && sink->datagrams && sink->datagrams->size() < MAX_PENDING)
    sink->datagrams->emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
  return length;  // a datagram that cannot be kept is lost, as on the wire
}

long sink_ctrl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      // 1200 - 28 leaves 1172 bytes for the UDP payload, the size OpenSSL splits its handshake
      // flights to.
      return LINK_MTU - MTU_OVERHEAD;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return MTU_OVERHEAD;
    default:
      return 0;
  }
}

int sink_create(BIO* bio) {
  // A BIO that is not marked as initialised refuses writes.
  BIO_set_init(bio, 1);
  return 1;
}

int sink_destroy(BIO* bio) {
  // The sink belongs to the session, so the BIO only forgets the pointer and frees nothing.
  BIO_set_data(bio, nullptr);
  return 1;
}

// The process's DTLS identity: key, self-signed certificate, its sha-256
// and the context every association is made from. Made once, kept for the
// life of the process.
struct identity_t {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  SSL_CTX* context = nullptr;
  BIO_METHOD* sink = nullptr;
  uint8_t sha256[EVP_MAX_MD_SIZE] = {};
  size_t sha256_length = 0;
  bool ready = false;
};

bool make_identity(identity_t* id) {
  id->key = EVP_EC_gen("P-256");
  id->certificate = X509_new();
  if (!id->key || !id->certificate) return false;
  uint64_t serial = 0;
  if (!crypto_get_random(&serial, sizeof serial)) return false;
  // The field counts from zero: 2 means an X.509 v3 certificate.
  X509_set_version(id->certificate, 2);
  // The shift clears the top bit, so the serial stays below 2^63 and is encoded in at most eight
  // bytes as a positive number.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(id->certificate), serial >> 1);
  // Valid from a day ago, so that a peer whose clock runs behind ours does not see a certificate
  // from the future.
  X509_gmtime_adj(X509_getm_notBefore(id->certificate), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(id->certificate), 365L * 24 * 3600);
  X509_set_pubkey(id->certificate, id->key);
  X509_NAME* name = X509_get_subject_name(id->certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rtp-media"), -1, -1, 0);
  // Issuer and subject are the same name because the certificate is signed with its own key. It
  // has to be complete before X509_sign, and the digest is taken after signing, since it covers
  // the signature too.
  X509_set_issuer_name(id->certificate, name);
  if (!X509_sign(id->certificate, id->key, EVP_sha256())) return false;
  if (!certificate_digest(id->certificate, EVP_sha256(), id->sha256, &id->sha256_length)) return false;

  id->context = SSL_CTX_new(DTLS_method());
  if (!id->context) return false;
  SSL_CTX_set_min_proto_version(id->context, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(id->context, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(id->context, id->certificate) != 1 || SSL_CTX_use_PrivateKey(id->context, id->key) != 1)
    return false;
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(id->context, "SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32") != 0) return false;
  SSL_CTX_set_read_ahead(id->context, 1);
  // Without tickets and a session cache nothing is resumed, so each association makes a full
  // handshake in which the peer shows its certificate. The MTU query is off because
  // make_session_locked sets the link MTU itself.
  SSL_CTX_set_options(id->context, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(id->context, SSL_SESS_CACHE_OFF);

  id->sink = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtp-dtls");
  if (!id->sink) return false;
  BIO_meth_set_write(id->sink, sink_write);
  BIO_meth_set_ctrl(id->sink, sink_ctrl);
  BIO_meth_set_create(id->sink, sink_create);
  BIO_meth_set_destroy(id->sink, sink_destroy);
  return true;
}

const identity_t& identity() {
  // The static initialiser runs once even when several threads come first together. A failed
  // attempt is kept as well, with ready false, and is not repeated; prepare_fingerprint and
  // make_session_locked check that flag.
  static identity_t* id = [] {
    auto* made = new identity_t;
    made->ready = make_identity(made);
    return made;
  }();
  return *id;
}

// OpenSSL asks for the next wait in microseconds, with 0 for the first one. A setting of 20 ms is
// raised to 50 ms, and the waits then go 50, 100, 200 ms and so on. From 30 s upwards the answer
// is 60 s, tested before doubling so that the product cannot overflow.
unsigned int next_retransmit(SSL*, unsigned int previous_us) {
  if (previous_us == 0) {
    uint32_t ms = media_stream_rtp_t::get_settings().dtls_retransmit_ms;
    return static_cast<unsigned>(std::max<uint32_t>(ms, 50)) * 1000u;
  }
  return previous_us >= MAX_RETRANSMIT_US / 2 ? MAX_RETRANSMIT_US : previous_us * 2;
}

// A DTLS record carrying a ClientHello: content type 22, handshake type 1.
bool is_client_hello(const uint8_t* data, size_t length) {
  // A DTLS record header takes 13 bytes, so the handshake type is byte 13 and the length must be
  // at least 14 for it to be read.
  return length > 13 && data[0] == 22 && data[13] == 1;
}

}  // namespace

// One DTLS association. OpenSSL and the output BIO hold plain pointers to this object, so it must
// stay at one address; session_ owns it on the heap and moving the unique_ptr does not move the
// object. checked and checkedAlgorithm are filled once the keys are out.
struct media_dtls_t::session_t {
  media_dtls_t* owner = nullptr;
  SSL* ssl = nullptr;
  BIO* input = nullptr;  // owned by ssl
  write_sink_t sink;
  bool active = false;
  in_addr peer{};
  uint16_t peerPort = 0;
  bool handshakeDone = false;
  bool keysGiven = false;
  bool mismatch = false;  // the peer's certificate did not match during the handshake
  // The fingerprint the association was checked against.
  std::string checkedAlgorithm;
  uint8_t checked[max_fingerprint] = {};
  size_t checkedLength = 0;

  ~session_t() {
    // This frees both BIOs too, since SSL_set_bio handed them over.
    if (ssl) SSL_free(ssl);
  }

  static int verify(int, X509_STORE_CTX* store) {
    // Certificates above the peer's own are not looked at.
    if (X509_STORE_CTX_get_error_depth(store) > 0) return 1;
    // The callback gets no user pointer, so the way back to the session leads through the SSL
    // stored with the verification and its app data. Without a session the certificate is refused.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* session = ssl ? static_cast<session_t*>(SSL_get_app_data(ssl)) : nullptr;
    if (!session) return 0;
    return session->owner->check_during_handshake(session, X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
  }
};

// Work collected under mutex_ for flush() to do without it. It lives on the caller's stack, and
// its destructor wipes the SRTP keys on every way out, also when there was no link to give them
// to.
struct media_dtls_t::output_t {
  enum timer_action_t { TIMER_KEEP, TIMER_ARM, TIMER_STOP };
  std::vector<std::vector<uint8_t>> datagrams;
  in_addr to{};
  uint16_t port = 0;
  bool keys = false;
  rtp_crypto_param_t remote, local;
  timer_action_t timer = TIMER_KEEP;
  uint32_t timer_ms = 0;
  ~output_t() {
    remote.wipe();
    local.wipe();
  }
};

media_dtls_t::media_dtls_t() = default;

media_dtls_t::~media_dtls_t() {
  // Before the members go: a running callback finishes first.
  hal::timer_t::stop_all_timers(this);
}

void media_dtls_t::attach(media_transport_link_t* link, log_utf8_t* log) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_ = link;
  log_ = log;
}

// Only sha-256 is offered, in any letter case. On failure fingerprintLength_ stays 0, and that
// alone keeps start() and packet_received() from making a session.
bool media_dtls_t::prepare_fingerprint(const char* algorithm) {
  const identity_t& id = identity();
  std::lock_guard<std::mutex> lock(mutex_);
  algorithm_ = algorithm ? std::string(algorithm).substr(0, sdp_fingerprint_t::max_algorithm) : "";
  fingerprintLength_ = 0;
  std::string lower = algorithm_;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (!id.ready || lower != "sha-256" || id.sha256_length > max_fingerprint) return false;
  memcpy(fingerprint_, id.sha256, id.sha256_length);
  fingerprintLength_ = id.sha256_length;
  return true;
}

int media_dtls_t::get_dtls_connection_role() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return role_locked();
}

int media_dtls_t::role_locked() const {
  // An active peer, or one that leaves it to us (actpass), makes us
  // passive: a full ICE agent on the other side starts its handshake once
  // its checks pass (RFC 8842 5.2).
  return remoteRole_ == DTLS_ROLE_ACTIVE || remoteRole_ == DTLS_ROLE_ACTPASS ? DTLS_ROLE_PASSIVE : DTLS_ROLE_ACTIVE;
}

// Missing or oversized bytes count as no fingerprint. A description repeated with the same
// certificate leaves a connected association and its keys alone.
void media_dtls_t::set_remote_fingerprint(const char* algorithm, const uint8_t* bytes, size_t length, int role) {
  output_t out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bytes || length > max_fingerprint) length = 0;
    remoteAlgorithm_ = algorithm ? std::string(algorithm).substr(0, sdp_fingerprint_t::max_algorithm) : "";
    if (length) memcpy(remoteFingerprint_, bytes, length);
    remoteLength_ = length;
    remoteRole_ = role;
    required_.store(length > 0, std::memory_order_release);
    if (session_ && session_->keysGiven &&
        (session_->checkedLength != length || session_->checkedAlgorithm != remoteAlgorithm_ ||
         CRYPTO_memcmp(session_->checked, remoteFingerprint_, length) != 0)) {
      // Another certificate: a new association.
      session_.reset();
      state_ = STATE_IDLE;
      out.timer = output_t::TIMER_STOP;
    } else if (session_ && session_->handshakeDone && !session_->keysGiven && state_ != STATE_FAILED) {
      // The handshake beat the description: its certificate is checked now.
      finish_locked(&out);
    }
  }
  // Flushed before start(): the flush may stop the timer of the dropped association, and in the
  // other order it would stop the one the new handshake has just armed.
  flush(&out);
  start();
}

int media_dtls_t::get_remote_role() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remoteRole_;
}

media_dtls_t::state_t media_dtls_t::get_state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// Does nothing unless both fingerprints are there, we are the active side and no session exists,
// so it may be called repeatedly. The link is asked for its destination without the lock, and the
// conditions are tested again afterwards because another thread may have changed them meanwhile.
void media_dtls_t::start() {
  media_transport_link_t* link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ || !fingerprintLength_ || !remoteLength_ || role_locked() != DTLS_ROLE_ACTIVE) return;
    link = link_;
  }
  in_addr to{};
  uint16_t port = 0;
  if (!link || !link->link_destination(&to, &port)) return;
  output_t out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ || !fingerprintLength_ || !remoteLength_ || role_locked() != DTLS_ROLE_ACTIVE) return;
    if (!make_session_locked(true, to, port)) return;
    drive_locked(&out);
  }
  flush(&out);
}

// Requires mutex_. session_ and state_ are set only at the very end, so a failure leaves no
// half-made association behind.
bool media_dtls_t::make_session_locked(bool active, in_addr peer, uint16_t port) {
  const identity_t& id = identity();
  if (!id.ready) return false;
  auto session = std::make_unique<session_t>();
  session->owner = this;
  session->active = active;
  session->peer = peer;
  session->peerPort = port;
  session->ssl = SSL_new(id.context);
  if (!session->ssl) return false;
  session->input = BIO_new(BIO_s_mem());
  BIO* output = BIO_new(id.sink);
  if (!session->input || !output) {
    // The SSL does not own the BIOs yet, so they are freed here; the SSL itself goes with the
    // session object.
    BIO_free(session->input);
    BIO_free(output);
    return false;
  }
  // An empty input has to read as "try again" and not as end of file; drive_locked takes anything
  // but a wish to read or write as a failed handshake.
  BIO_set_mem_eof_return(session->input, -1);
  BIO_set_data(output, &session->sink);
  SSL_set_bio(session->ssl, session->input, output);
  SSL_set_app_data(session->ssl, session.get());
  // Either side shows a certificate; its fingerprint decides, not a chain.
  SSL_set_verify(session->ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, session_t::verify);
  DTLS_set_timer_cb(session->ssl, next_retransmit);
  DTLS_set_link_mtu(session->ssl, LINK_MTU);
  if (active)
    SSL_set_connect_state(session->ssl);
  else
    SSL_set_accept_state(session->ssl);
  session_ = std::move(session);
  state_ = STATE_HANDSHAKE;
  return true;
}

bool media_dtls_t::peer_matches_locked(X509* certificate) const {
  const EVP_MD* md = digest_named(remoteAlgorithm_);
  uint8_t digest[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (!remoteLength_ || !certificate_digest(certificate, md, digest, &length)) return false;
  // The lengths are compared first, so the byte comparison stays within both digests.
  return length == remoteLength_ && CRYPTO_memcmp(digest, remoteFingerprint_, length) == 0;
}

bool media_dtls_t::check_during_handshake(session_t* session, X509* certificate) {
  // Runs inside an OpenSSL call, so under mutex_. Without the peer's
  // description yet the check waits for it (finish_locked).
  if (!remoteLength_ || peer_matches_locked(certificate)) return true;
  // Remembered because OpenSSL reports only a failed handshake; drive_locked uses it to log the
  // real reason.
  session->mismatch = true;
  return false;
}

// The session is kept in the failed state: packet_received then drops its datagrams and start()
// makes no second one, until reset() clears it.
void media_dtls_t::fail_locked(output_t* out, const char16_t* why) {
  state_ = STATE_FAILED;
  failures_.fetch_add(1, std::memory_order_relaxed);
  out->timer = output_t::TIMER_STOP;
  if (log_) log_->log_warning_limited(TAG, why);
}

// Lets OpenSSL work as far as the input allows, then notes what to send and when to wake up.
// Requires mutex_ and a session. One call may complete the handshake, check the certificate and
// export the keys.
void media_dtls_t::drive_locked(output_t* out) {
  session_t& session = *session_;
  session.sink.datagrams = &out->datagrams;
  if (!session.handshakeDone) {
    int result = SSL_do_handshake(session.ssl);
    if (result == 1) {
      session.handshakeDone = true;
    } else {
      int error = SSL_get_error(session.ssl, result);
      // Wanting to read is the normal result while the peer's next flight is awaited.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        fail_locked(out, session.mismatch ? u"dtls : the peer's certificate does not match its fingerprint"
                                          : u"dtls : handshake failed");
      }
    }
  }
  if (session.handshakeDone && state_ != STATE_FAILED) {
    // Records after the handshake: a repeated flight of the peer (answered
    // by OpenSSL), alerts; application data is not used.
    uint8_t discard[2048];
    while (SSL_read(session.ssl, discard, sizeof discard) > 0) {
    }
    if (!session.keysGiven) finish_locked(out);
  }
  // OpenSSL's error queue belongs to the thread, and SSL_get_error looks at it; an entry left here
  // could make a later call for another session seem to fail.
  ERR_clear_error();
  session.sink.datagrams = nullptr;
  out->to = session.peer;
  out->port = session.peerPort;
  timeval left{};
  if (state_ == STATE_HANDSHAKE && DTLSv1_get_timeout(session.ssl, &left) == 1) {
    out->timer = output_t::TIMER_ARM;
    // Rounded up to whole milliseconds, so 1500 us become 2 ms. Rounded down, the timer could fire
    // before OpenSSL's deadline, with nothing yet to retransmit.
    uint64_t ms = uint64_t(left.tv_sec) * 1000 + (uint64_t(left.tv_usec) + 999) / 1000;
    out->timer_ms = static_cast<uint32_t>(std::max<uint64_t>(ms, 1));
  } else if (out->timer == output_t::TIMER_KEEP && state_ != STATE_HANDSHAKE) {
    out->timer = output_t::TIMER_STOP;
  }
}

// Turns a completed handshake into SRTP keys, once per association. It is reached from
// drive_locked, or from set_remote_fingerprint when the description comes last.
void media_dtls_t::finish_locked(output_t* out) {
  session_t& session = *session_;
  if (!remoteLength_) return;  // the description's fingerprint decides; it comes later
  X509* certificate = SSL_get0_peer_certificate(session.ssl);
  // Checked here even if verify has already passed it: during the handshake the fingerprint may
  // have been unknown or a different one. The certificate is only borrowed from the SSL and not
  // freed.
  if (!certificate || !peer_matches_locked(certificate)) {
    fail_locked(out, u"dtls : the peer's certificate does not match its fingerprint");
    return;
  }
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(session.ssl);
  // Null when the handshake agreed on no SRTP profile, for example because the peer did not offer
  // the extension.
  int suite = !profile                               ? 0
              : profile->id == SRTP_AES128_CM_SHA1_80 ? AES_CM_128_HMAC_SHA1_80
              : profile->id == SRTP_AES128_CM_SHA1_32 ? AES_CM_128_HMAC_SHA1_32
                                                      : 0;
  if (!suite) {
    fail_locked(out, u"dtls : no SRTP profile agreed");
    return;
  }
  // client key, server key, client salt, server salt (RFC 5764 4.2)
  uint8_t material[2 * (SRTP_KEY + SRTP_SALT)];
  // The label goes in without its terminating null byte, hence the - 1; with it the two sides
  // would derive different keys.
  if (SSL_export_keying_material(session.ssl, material, sizeof material, EXPORTER_LABEL, sizeof EXPORTER_LABEL - 1,
                                 nullptr, 0, 0) != 1) {
    OPENSSL_cleanse(material, sizeof material);
    fail_locked(out, u"dtls : no keying material");
    return;
  }
  rtp_crypto_param_t client, server;
  client.suite = server.suite = suite;
  // Of the 60 bytes, 0-15 are the client key, 16-31 the server key, 32-45 the client salt and
  // 46-59 the server salt. Each key parameter holds its key followed directly by its salt, 30
  // bytes in all.
  memcpy(client.key, material, SRTP_KEY);
  memcpy(server.key, material + SRTP_KEY, SRTP_KEY);
  memcpy(client.key + SRTP_KEY, material + 2 * SRTP_KEY, SRTP_SALT);
  memcpy(server.key + SRTP_KEY, material + 2 * SRTP_KEY + SRTP_SALT, SRTP_SALT);
  OPENSSL_cleanse(material, sizeof material);
  // The active side is the DTLS client, so it sends with the client key and receives with the
  // server key; the passive side has them the other way round.
  out->local = session.active ? client : server;
  out->remote = session.active ? server : client;
  client.wipe();
  server.wipe();
  out->keys = true;
  session.keysGiven = true;
  // A copy of what was checked lets set_remote_fingerprint tell a repeated description from a new
  // certificate.
  session.checkedAlgorithm = remoteAlgorithm_;
  memcpy(session.checked, remoteFingerprint_, remoteLength_);
  session.checkedLength = remoteLength_;
  state_ = STATE_CONNECTED;
  out->timer = output_t::TIMER_STOP;
  if (log_)
    log_->log(TAG, u"dtls : connected as %S, %S", session.active ? "client" : "server",
              suite == AES_CM_128_HMAC_SHA1_80 ? "SRTP_AES128_CM_SHA1_80" : "SRTP_AES128_CM_SHA1_32");
}

// Must be called without mutex_, which it takes itself to read the link. Without a link the keys
// and datagrams are dropped, but the timer is still set or stopped.
void media_dtls_t::flush(output_t* out) {
  media_transport_link_t* link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link = link_;
  }
  // Keys first: the peer may send SRTP as soon as our last flight reaches it.
  if (link && out->keys) link->link_dtls_keys(out->remote, out->local);
  if (link)
    for (const std::vector<uint8_t>& datagram : out->datagrams)
      link->link_send(0, datagram.data(), datagram.size(), out->to, out->port);
  if (out->timer == output_t::TIMER_ARM)
    hal::timer_t::set_timer(this, 0, out->timer_ms, false);
  else if (out->timer == output_t::TIMER_STOP)
    hal::timer_t::stop_timer(this, 0);
}

void media_dtls_t::packet_received(const uint8_t* data, size_t length, in_addr source, uint16_t port) {
  packets_.fetch_add(1, std::memory_order_relaxed);
  output_t out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) {
      // A peer that starts the handshake: we answer when we are passive, or
      // before the peer's description (with its role) has arrived.
      bool passive = !remoteLength_ || role_locked() == DTLS_ROLE_PASSIVE;
      if (!fingerprintLength_ || !passive || !is_client_hello(data, length)) return;
      if (!make_session_locked(false, source, port)) return;
    }
    // The association stays with the address and port it was made for; datagrams from elsewhere
    // are ignored.
    if (state_ == STATE_FAILED || source.s_addr != session_->peer.s_addr || port != session_->peerPort) return;
    if (BIO_write(session_->input, data, static_cast<int>(length)) != static_cast<int>(length)) return;
    drive_locked(&out);
  }
  flush(&out);
}

// The timer is armed for a single shot; drive_locked asks for the next one with OpenSSL's new
// deadline. An expiry that comes after the handshake has ended finds another state and returns.
void media_dtls_t::timer_elapsed_event(hal::timer_t*, int) {
  output_t out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_ || state_ != STATE_HANDSHAKE) return;
    // The retransmitted flight is written inside this call, so the sink has to be connected before
    // it.
    session_->sink.datagrams = &out.datagrams;
    int result = DTLSv1_handle_timeout(session_->ssl);
    session_->sink.datagrams = nullptr;
    if (result > 0) retransmissions_.fetch_add(out.datagrams.size(), std::memory_order_relaxed);
    // A negative result means that OpenSSL has given up; 0 means that its deadline has not been
    // reached, and the timer is just armed again.
    if (result < 0) {
      ERR_clear_error();
      fail_locked(&out, u"dtls : handshake timed out");
      out.to = session_->peer;
      out.port = session_->peerPort;
    } else {
      drive_locked(&out);
    }
  }
  flush(&out);
}

// Back to the state before any description, with link and log kept. The local fingerprint goes as
// well, so prepare_fingerprint has to run again before a new association can start.
void media_dtls_t::reset() {
  // Outside the lock: stopping waits for a running callback, which takes it.
  hal::timer_t::stop_timer(this, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  session_.reset();
  state_ = STATE_IDLE;
  required_.store(false, std::memory_order_release);
  algorithm_.clear();
  fingerprintLength_ = 0;
  remoteAlgorithm_.clear();
  remoteLength_ = 0;
  remoteRole_ = 0;
}

// ---- ICE-lite -------------------------------------------------------------

static std::string bounded(const char* text) {
  if (!text) return std::string();
  // strnlen stops at the limit, so a longer text is cut and is not read beyond it.
  return std::string(text, strnlen(text, media_ice_agent_t::max_credential));
}

static void wipe_text(std::string& text) {
  // Overwritten before clear(), which would only set the length to zero and leave the password in
  // memory.
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void media_ice_agent_t::attach(media_transport_link_t* link, log_utf8_t* log) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_ = link;
  log_ = log;
}

void media_ice_agent_t::set_credentials(const char* local_ufrag, const char* remote_ufrag,
                                        const char* local_password, const char* remote_password) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string ufrag = bounded(local_ufrag);
  // Repeating the same ufrag keeps the checked addresses and the nomination, so a renewed
  // description does not interrupt running media.
  if (ufrag != localUfrag_) {
    // New credentials (an ICE restart): earlier checks do not count.
    checked_.clear();
    nominated_ = false;
  }
  localUfrag_ = ufrag;
  remoteUfrag_ = bounded(remote_ufrag);
  wipe_text(localPassword_);
  localPassword_ = bounded(local_password);
  wipe_text(remotePassword_);
  remotePassword_ = bounded(remote_password);
  // Both the local ufrag and password are needed, as requests are verified and answered with them.
  inUse_.store(!localUfrag_.empty() && !localPassword_.empty(), std::memory_order_release);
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

bool media_ice_agent_t::is_checked(in_addr address, uint16_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const endpoint_t& endpoint : checked_)
    if (endpoint.address == address.s_addr && endpoint.port == port) return true;
  return false;
}

bool media_ice_agent_t::get_nominated(in_addr* address, uint16_t* port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // When nothing is nominated the caller's variables are left untouched.
  if (!nominated_) return false;
  address->s_addr = nominatedEndpoint_.address;
  *port = nominatedEndpoint_.port;
  return true;
}

void media_ice_agent_t::packet_received(const uint8_t* data, size_t length, in_addr source, uint16_t port,
                                        int socket_index) {
  packets_.fetch_add(1, std::memory_order_relaxed);
  stun_message_t request;
  // Only requests are answered; indications (keep-alives) and responses are
  // dropped, as is anything that fails its FINGERPRINT (RFC 8445 7.3).
  if (!stun_decode(data, length, &request) || request.type != STUN_BINDING_REQUEST) {
    if (request.type != STUN_BINDING_INDICATION) refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!stun_check_fingerprint(request)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint8_t answer[512];
  size_t answer_length = 0;
  bool passed = false, nominated_now = false;
  media_transport_link_t* link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link = link_;
    if (!inUse_.load(std::memory_order_relaxed)) return;
    std::string username;
    int error = 0;
    // A request without USERNAME or MESSAGE-INTEGRITY is malformed (400); one whose values do not
    // fit ours is unauthenticated (401).
    if (!request.get_text(STUN_ATTR_USERNAME, &username) || !request.integrity_offset) {
      error = 400;
    } else {
      // USERNAME is "our-ufrag:their-ufrag" (RFC 8445 7.2.2).
      size_t colon = username.find(':');
      // The part before the colon must equal our ufrag in full: with "abcd", the name "abcd:wxyz"
      // passes and "abc:wxyz" does not.
      if (colon == std::string::npos || username.compare(0, colon, localUfrag_) != 0 ||
          !stun_check_integrity(request, localPassword_.data(), localPassword_.size()))
        error = 401;
    }
    if (error) {
      // This answer carries no integrity, since the request did not prove that both sides share
      // the password.
      stun_writer_t writer(answer, sizeof answer, STUN_BINDING_ERROR, request.transaction);
      writer.add_error_code(error, error == 400 ? "Bad Request" : "Unauthenticated");
      writer.add_fingerprint();
      answer_length = writer.length();
    } else {
      // The order matters: the integrity covers the attributes before it, and FINGERPRINT has to
      // come last. The address tells the peer how its request arrived here.
      stun_writer_t writer(answer, sizeof answer, STUN_BINDING_SUCCESS, request.transaction);
      writer.add_xor_address(source, port);
      writer.add_integrity(localPassword_.data(), localPassword_.size());
      writer.add_fingerprint();
      answer_length = writer.length();
      passed = true;
      bool known = false;
      for (const endpoint_t& endpoint : checked_)
        known = known || (endpoint.address == source.s_addr && endpoint.port == port);
      if (!known) {
        // At the limit the address that was added first makes room; a repeated check does not move
        // its entry back.
        if (checked_.size() == max_checked) checked_.erase(checked_.begin());
        checked_.push_back({source.s_addr, port});
      }
      // Peers may repeat USE-CANDIDATE in later checks, so only a changed address or port counts
      // as a new nomination. The latest one wins.
      if (request.find(STUN_ATTR_USE_CANDIDATE) &&
          (!nominated_ || nominatedEndpoint_.address != source.s_addr || nominatedEndpoint_.port != port)) {
        nominated_ = true;
        nominatedEndpoint_ = {source.s_addr, port};
        nominated_now = true;
      }
    }
  }
  (passed ? answered_ : refused_).fetch_add(1, std::memory_order_relaxed);
  if (!link) return;
  // Both link calls are made without mutex_. The nomination comes first, so the link knows the
  // address before the peer can react to the success answer, which leaves by the socket index
  // given with the request.
  if (nominated_now) link->link_ice_nominated(source, port);
  if (answer_length) link->link_send(socket_index, answer, answer_length, source, port);
}

// Forgets credentials, checked addresses and nomination but keeps link and log; until
// set_credentials is called again, requests go unanswered.
void media_ice_agent_t::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  localUfrag_.clear();
  remoteUfrag_.clear();
  wipe_text(localPassword_);
  wipe_text(remotePassword_);
  checked_.clear();
  nominated_ = false;
  inUse_.store(false, std::memory_order_release);
}
