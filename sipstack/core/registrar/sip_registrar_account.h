// Registrar accounts: one SIP user of the built-in registrar, the digest
// credentials its phones must prove, and the registrations they hold. The
// account decides every REGISTER for its user: challenge, digest check,
// un-registration, one session per registering phone, the 200 with the
// registered contacts, the events to the service and the records.
//
// The nonces: A nonce carries its issue
// time and a keyed hash (HMAC-SHA1 with a secret made at start) of that
// time, the Call-ID and the user, so the registrar recognises a nonce of its
// own after its record has gone and can answer a correct response over an
// expired one with a fresh challenge marked stale.
//
// Replays: the challenge offers qop "auth". An answer with qop must carry a
// nonce count above every count seen for its nonce; an answer without qop
// spends its nonce. So a captured Authorization is refused when it comes
// again, and a phone whose nonce is spent is challenged anew (marked stale)
// with one that is not.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "arraytemplate"
#include "critical_watch.h"
#include "hal_memory.h"
#include "sip_packet.h"
#include "sip_registrar_interfaces.h"
#include "sip_registrar_session.h"

class SIPMessage;
class SIPURI;
class sip_registrar_t;
class xml_reader_t;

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

// Texts compared in constant time, so that a probe cannot learn a hash digit
// by digit.
bool sip_registrar_equal_texts(const std::string& a, const char* b);

// Seconds a nonce record lives (the sweep drops it at this age); a nonce of
// ours older than this is answered with a fresh challenge marked stale.
inline constexpr int64_t SIP_REGISTRAR_NONCE_LIFETIME = 31;
// Nonce records an account keeps; the oldest is dropped beyond this.
inline constexpr int32_t SIP_REGISTRAR_MAX_NONCE_RECORDS = 64;

// The nonce handed to one Call-ID.
struct sip_registrar_auth_t {
  char* call_id;    // owned
  char* nonce;      // owned
  int64_t created;  // seconds since 1970
};

// Nonce use records an account keeps; the oldest is dropped beyond this.
// Only correct answers make them, so a peer without the password cannot
// push one out.
inline constexpr int32_t SIP_REGISTRAR_MAX_NONCE_USES = 64;
// The nonce count that marks a nonce spent by an answer without qop.
inline constexpr uint32_t SIP_REGISTRAR_NONCE_SPENT = UINT32_MAX;

// A nonce that authorised a request: the highest nonce count taken for it.
// It lives as long as a nonce record (from its first use), which outlasts
// every way the nonce can still be accepted.
struct sip_registrar_nonce_use_t {
  char* nonce;         // owned
  uint32_t nc;         // SIP_REGISTRAR_NONCE_SPENT once answered without qop
  int64_t first_used;  // seconds since 1970
};

class sip_registrar_account_t : public sip_registrar_session_owner_t {
 public:
  static void* operator new(size_t size) { return RC_Malloc(size, __FILE__, __LINE__, RC_ALLOC_OBJECT); }
  static void operator delete(void* ptr) { RC_Free(ptr, RC_FREE_OBJECT); }

  // Enabled, no texts, no sessions; one reference, the creator's.
  sip_registrar_account_t(sip_registrar_t* registrar, sip_registrar_event_handler_t* handler);
  sip_registrar_account_t(const sip_registrar_account_t&) = delete;
  sip_registrar_account_t& operator=(const sip_registrar_account_t&) = delete;

  // Shared by the registrar's table and the requests in progress; the last
  // release destroys the account.
  void add_ref();
  void release();

  void setup(const char* user, const char* authentication_name, const char* password, const char* domain);
  void set_enabled(bool enable);
  bool is_enabled() const;
  // Out of the registrar's table: disabled, and its handler is never called
  // again (a request still in progress finishes without events).
  void detach();

  // True when the request was answered (200 or 401) or was an old
  // repetition left unanswered; false when nothing was sent.
  bool process_register(const SIPMessage& request);
  void remove_expired(int64_t now);
  void connection_closed(sip_transport_type_t type, in_addr local_address, uint16_t local_port,
                         in_addr remote_address, uint16_t remote_port);
  bool check_contact(sip_registrar_contact_info_t& info);
  int get_contacts(array_t<sip_registrar_contact_info_t>& out);
  // The reader stands on a "sess" element of this account.
  void read_session(xml_reader_t& reader, int64_t now);
  void write_session(sip_registrar_session_t& session, bool removed);

  // The user name, never null; read under the registrar's lock (only
  // setup changes it, and setup runs under that lock too).
  const char* get_user() const;
  const char* get_domain() const;
  int get_session_count() const;
  int get_nonce_record_count() const;
  int get_nonce_use_count() const;

  // sip_registrar_session_owner_t
  const char* get_session_user() const override;
  const char* get_session_nonce(const char* call_id) const override;
  void send_ok(sip_registrar_session_t& session, const SIPMessage& request) override;
  void capture_session_transport(const SIPMessage& request) override;
  void capture_session_transport_by_address(in_addr local_address, uint16_t local_port, in_addr remote_address,
                                            uint16_t remote_port, sip_transport_type_t type) override;
  void release_session_transport_by_address(in_addr local_address, uint16_t local_port, in_addr remote_address,
                                            uint16_t remote_port, sip_transport_type_t type) override;

 private:
  // Only release destroys: it frees the texts, the sessions (no event, no
  // record) and the nonce records.
  ~sip_registrar_account_t() override;

  enum class digest_t { authorised, answered, unanswered };

  struct digest_answer_t;

  // The digest check: read the credentials, then check the nonce, the user
  // name, the realm, the digest uri and the response, then take the nonce.
  // A step that returns a verdict ends the check.
  digest_t check_digest(const SIPMessage& request);
  std::optional<digest_t> read_credentials(const SIPMessage& request, digest_answer_t& answer);
  // stale: ours, but past its lifetime.
  std::optional<digest_t> check_nonce(const SIPMessage& request, const digest_answer_t& answer,
                                      const std::string& record_nonce, bool& stale);
  std::optional<digest_t> check_user_name(const SIPMessage& request, const digest_answer_t& answer);
  std::optional<digest_t> check_realm(const SIPMessage& request, const digest_answer_t& answer);
  std::optional<digest_t> check_digest_uri(const SIPMessage& request, const digest_answer_t& answer);
  // The response the password gives, compared in constant time.
  bool response_matches(const digest_answer_t& answer) const;
  // A wrong response: counted, logged without secrets, challenged.
  digest_t refuse_mismatch(const SIPMessage& request, const digest_answer_t& answer);
  // A stale nonce or a spent one is challenged anew; else the nonce
  // count is taken and the request is authorised.
  digest_t take_nonce(const SIPMessage& request, const digest_answer_t& answer, bool stale);
  // Sends the 401: answered.
  digest_t challenge(const SIPMessage& request, bool stale);
  // One more failed answer toward the registrar's lockout.
  void count_failure(const SIPMessage& request);
  void send_challenge(const SIPMessage& request, bool stale);
  // True when the request was an un-registration, or a query, and has been
  // handled.
  bool check_expires(const SIPMessage& request);
  // The nonce record of the Call-ID, made when missing.
  sip_registrar_auth_t& nonce_record(const char* call_id);
  int32_t find_nonce_record(const char* call_id) const;
  void add_nonce_record(const char* call_id, const char* nonce, int64_t created);
  void remove_nonce_record(int32_t index);
  // A nonce of ours for the Call-ID that no answer has used: issued now,
  // or a second earlier, and so on, when that one is used.
  std::string make_nonce(const char* call_id) const;
  int32_t find_nonce_use(const char* nonce) const;
  // Takes the nonce for this answer: nc 0 is an answer without qop. False
  // when the nonce is spent or nc is not above the highest count seen.
  bool use_nonce(const char* nonce, uint32_t nc);
  void remove_nonce_use(int32_t index);

  sip_registrar_session_t* create_session(const char* call_id);
  bool register_new_session(const SIPMessage& request, bool over_nat);
  bool replace_session(sip_registrar_session_t* old_session, const SIPMessage& request, bool over_nat);
  bool update_session(sip_registrar_session_t* session, const SIPMessage& request, bool over_nat);
  void remove_session(sip_registrar_session_t* session);
  // Writes the ended record, removes the session and raises UNREGISTER
  // with the contact text taken before.
  void finish_session(sip_registrar_session_t* session, const char16_t* contact, int reason);
  // The same for the session at index, taking its contact text and logging
  // its Call-ID with log_format first.
  void end_session(int32_t index, int reason, const char16_t* log_format);
  sip_registrar_session_t* find_session_by_call_id(const char* call_id) const;
  sip_registrar_session_t* find_session_by_source(in_addr address, uint16_t port) const;
  int32_t session_index(const sip_registrar_session_t* session) const;
  void send_ok_without_session(const SIPMessage& request, bool with_expires_zero);

  void raise_register(const sip_registrar_session_t& session, const char16_t* contact);
  void raise_unregister(const char16_t* contact, int reason);

  sip_registrar_t* const registrar_;
  sip_registrar_event_handler_t* handler_;
  bool enabled_ = true;
  char* user_ = nullptr;
  char* authentication_name_ = nullptr;
  char* password_ = nullptr;
  char* domain_ = nullptr;
  mutable critical_watch_t lock_{"sip-registrar-account"};
  array_t<sip_registrar_session_t*> sessions_;
  array_t<sip_registrar_auth_t> nonce_records_;
  array_t<sip_registrar_nonce_use_t> nonce_uses_;
  std::atomic<int32_t> references_{1};
};
