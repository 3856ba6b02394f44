/*
 * Authenticates the REGISTER requests of one user and keeps that user's sessions and nonces. Under
 * lock_, process_register runs the digest steps, then the CSeq test, then check_expires for
 * queries and un-registrations, and at last updates, replaces or creates a session, found by
 * Call-ID or by source. A session that ends after being reported leaves through finish_session,
 * which stores, removes and reports in that order. Nonces can be recomputed from a secret, so the
 * lists hold just the nonce offered per Call-ID and the ones already used. The private helpers
 * expect lock_ to be held by their caller.
 */
#include "sip_registrar_account.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <strings.h>

#include "hal_digest.h"
#include "hal_net.h"
#include "hal_text.h"
#include "hal_timer.h"
#include "hal_trace.h"
#include "hal_xml.h"
#include "sip_contact.h"
#include "sip_message.h"
#include "sip_registrar.h"
#include "sip_stack.h"
#include "sip_uri.h"
#include "stack_logs.h"

// Meant for secrets: the differences are gathered over the whole length, so the running time does
// not tell where the first wrong character stands. Only a different length ends early. b must not
// be null.
bool sip_registrar_equal_texts(const std::string& a, const char* b) {
  if (strlen(b) != a.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A port text as a number; -1 when absent, -2 when not a port.
long port_number(const PString& text) {
  if (text.IsEmpty()) return -1;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // The value is tested before it is multiplied, so it stays at or below 65535 * 10 + 9 and
    // cannot overflow however long the text is. "65536" leaves the loop and is turned into -2 by
    // the last line.
    if (*p < '0' || *p > '9' || value > 65535) return -2;
    value = value * 10 + (*p - '0');
  }
  return value <= 65535 ? value : -2;
}

}  // namespace

sip_registrar_nonce_t::sip_registrar_nonce_t() {
  if (!crypto_get_random(secret_, sizeof(secret_))) {
    // Without a random source the nonces would be guessable: refuse to run.
    std::abort();
  }
}

sip_registrar_nonce_t::sip_registrar_nonce_t(const void* secret, size_t length) {
  // A longer secret is cut to the size of the field; a shorter one fills only its front.
  memcpy(secret_, secret, length < sizeof(secret_) ? length : sizeof(secret_));
}

// The nonce is 8 hexadecimal digits of the issue second followed by 24 digits from the first 12
// bytes of an HMAC, 32 characters in all. The time stands in clear so that check can read it and
// compute the rest again; the HMAC ties it to one Call-ID and one user, so a nonce given to one
// phone does not pass for another.
std::string sip_registrar_nonce_t::make_for(uint32_t issued, const char* call_id, const char* user) const {
  char time_hex[9];
  // The shifts put the highest byte first on every host, which is the order in which check reads
  // the digits back: second 16 gives "00000010".
  const uint8_t time_bytes[4] = {static_cast<uint8_t>(issued >> 24), static_cast<uint8_t>(issued >> 16),
                                 static_cast<uint8_t>(issued >> 8), static_cast<uint8_t>(issued)};
  hal_bytes_to_hex(time_bytes, sizeof(time_bytes), time_hex);

  // The parts are separated by a byte that cannot stand in any of them, so
  // that no two (Call-ID, user) pairs hash the same text.
  std::string text(time_hex, 8);
  text += '\n';
  text += call_id != nullptr ? call_id : "";
  text += '\n';
  text += user != nullptr ? user : "";
  uint8_t digest[sha1_context_t::digest_size];
  hal_hmac_sha1(secret_, sizeof(secret_), text.data(), text.size(), digest);

  char hash_hex[2 * 12 + 1];
  hal_bytes_to_hex(digest, 12, hash_hex);
  return std::string(time_hex, 8) + std::string(hash_hex, 24);
}

std::string sip_registrar_nonce_t::make(int64_t now, const char* call_id, const char* user) const {
  return make_for(static_cast<uint32_t>(now), call_id, user);
}

sip_registrar_nonce_t::check_t sip_registrar_nonce_t::check(const char* nonce, int64_t now, const char* call_id,
                                                            const char* user, int64_t lifetime) const {
  // The length test also makes sure that the loop below reads its eight digits inside the text.
  if (nonce == nullptr || strlen(nonce) != SIP_REGISTRAR_NONCE_LENGTH) return check_t::invalid;
  uint32_t issued = 0;
  for (size_t i = 0; i < 8; ++i) {
    const int value = hex_value(nonce[i]);
    if (value < 0) return check_t::invalid;
    issued = (issued << 4) | static_cast<uint32_t>(value);
  }
  // The time just parsed means nothing until this comparison holds, because anyone can write eight
  // digits. hex_value takes both letter cases but the comparison is exact, so a nonce whose
  // letters changed case is invalid.
  if (!sip_registrar_equal_texts(make_for(issued, call_id, user), nonce)) return check_t::invalid;
  // The age by unsigned difference of the low 32 bits, so the wrap of the
  // issue time in 2106 does not matter.
  const uint32_t age = static_cast<uint32_t>(now) - issued;
  // Issued at 0xFFFFFFF0 and checked at 0x00000010, the age is 0x20, 32 seconds. A nonce issued 5
  // seconds ahead of now, as after the clock was set back, gives 0xFFFFFFFB, falls in the upper
  // half and is stale, not fresh.
  return (age < 0x80000000u && static_cast<int64_t>(age) < lifetime) ? check_t::fresh : check_t::stale;
}

bool sip_registrar_digest_uri_matches(const SIPURI& request_uri, const char* digest_uri) {
  if (digest_uri == nullptr || digest_uri[0] == '\0') return false;
  const SIPURI uri(digest_uri);
  const long port = port_number(uri.GetPort());
  // Ports are compared as written: two absent ports match as -1 and -1, but "sip:host" does not
  // match "sip:host:5060", since no default is filled in. The -2 test keeps two malformed ports
  // from matching each other.
  return !uri.GetScheme().IsEmpty() && strcasecmp(uri.GetScheme(), request_uri.GetScheme()) == 0 &&
         uri.GetUser() == request_uri.GetUser() && strcasecmp(uri.GetHost(), request_uri.GetHost()) == 0 &&
         port != -2 && port == port_number(request_uri.GetPort());
}

// ------------------------------------------------------------ the account

namespace {

constexpr const char16_t* kTag = u"reg-acc";
// Longest Call-ID taken from a stored record (bytes).
constexpr size_t kMaxRecordCallId = 259;

// Lets texts that may be null go into traces, std::string and hal_strdup.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// A parameter value without its double quotes.
std::string unquoted(const PString& value) {
  std::string text;
  // Drops quotes wherever they stand, not just an outer pair.
  for (const char* p = value; *p != '\0'; ++p)
    if (*p != '"') text.push_back(*p);
  return text;
}

// Looks at the digits without building the value, so a number too long for an integer still counts
// as positive. " 0005" and "12x" are positive; "0", "-5" and an empty text are not.
bool positive_number(const PString& text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool digit = false;
  bool positive = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    digit = true;
    if (*p != '0') positive = true;
  }
  return digit && positive;
}

// A nonce count: exactly 8 hexadecimal digits, not all zero.
bool nonce_count(const std::string& text, uint32_t& value) {
  // "00000001" gives 1, while "1" and "00000000" are refused. Zero must not get through, because
  // nc 0 stands for an answer without qop and use_nonce relies on that.
  value = 0;
  if (text.size() != 8) return false;
  for (char c : text) {
    const int digit = hex_value(c);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return value != 0;
}

std::string bounded(const char* text, size_t limit) {
  std::string copy(text_or_empty(text));
  if (copy.size() > limit) {
    // The cut must not split a UTF-8 character, so it moves back while the first byte left out is
    // a continuation byte. With limit 3 and the bytes 61 62 C3 A9 63, byte 3 is A9, the cut moves
    // to 2 and "ab" remains. Reading at the limit is valid because the text is longer than that.
    size_t length = limit;
    while (length > 0 && (static_cast<unsigned char>(copy[length]) & 0xC0) == 0x80) --length;
    copy.resize(length);
  }
  return copy;
}

// Holds the contact text of one moment in its own buffer. Callers make it while the session still
// has its contacts and pass it to the event later, when the session may already be deleted.
struct contact_text_t {
  char16_t text[SIP_REGISTRAR_MAX_CONTACT_TEXT + 1];
  explicit contact_text_t(const sip_registrar_session_t& session) { session.contacts_text(text, sizeof(text) / sizeof(text[0])); }
};

}  // namespace

sip_registrar_account_t::sip_registrar_account_t(sip_registrar_t* registrar, sip_registrar_event_handler_t* handler)
    : registrar_(registrar), handler_(handler) {}

sip_registrar_account_t::~sip_registrar_account_t() {
  // Reached from release when the last reference goes. Sessions are deleted without events or end
  // records. The nonce lists hold plain structs whose texts the account owns, so these are freed
  // one by one before set_size drops the entries.
  critical_guard_t guard(lock_, "sip_registrar_account_t::~sip_registrar_account_t");
  hal_free_text(user_);
  hal_free_text(authentication_name_);
  hal_free_text(password_);
  hal_free_text(domain_);
  user_ = authentication_name_ = password_ = domain_ = nullptr;
  for (int32_t i = 0; i < sessions_.count; ++i) delete sessions_.data[i];
  sessions_.set_size(0);
  for (int32_t i = 0; i < nonce_records_.count; ++i) {
    hal_free_text(nonce_records_.data[i].call_id);
    hal_free_text(nonce_records_.data[i].nonce);
  }
  nonce_records_.set_size(0);
  for (int32_t i = 0; i < nonce_uses_.count; ++i) hal_free_text(nonce_uses_.data[i].nonce);
  nonce_uses_.set_size(0);
}

// Relaxed order is enough, because a caller adds a reference under the registrar lock while the
// table still holds its own, so the count cannot reach zero meanwhile.
void sip_registrar_account_t::add_ref() { references_.fetch_add(1, std::memory_order_relaxed); }

void sip_registrar_account_t::release() {
  // The order makes the thread that deletes see what the other holders wrote before they released.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

const char* sip_registrar_account_t::get_user() const { return text_or_empty(user_); }
const char* sip_registrar_account_t::get_domain() const { return text_or_empty(domain_); }
const char* sip_registrar_account_t::get_session_user() const { return text_or_empty(user_); }

int sip_registrar_account_t::get_session_count() const {
  critical_guard_t guard(lock_, "sip_registrar_account_t::get_session_count");
  return sessions_.count;
}

int sip_registrar_account_t::get_nonce_record_count() const {
  critical_guard_t guard(lock_, "sip_registrar_account_t::get_nonce_record_count");
  return nonce_records_.count;
}

int sip_registrar_account_t::get_nonce_use_count() const {
  critical_guard_t guard(lock_, "sip_registrar_account_t::get_nonce_use_count");
  return nonce_uses_.count;
}

bool sip_registrar_account_t::is_enabled() const {
  critical_guard_t guard(lock_, "sip_registrar_account_t::is_enabled");
  return enabled_;
}

void sip_registrar_account_t::detach() {
  // Taking the lock waits for a request or sweep in progress. As events are raised under this lock
  // after a test of handler_, none follows once detach returns. The cleared flag turns away a
  // request still waiting for the lock.
  critical_guard_t guard(lock_, "sip_registrar_account_t::detach");
  handler_ = nullptr;
  enabled_ = false;
}

void sip_registrar_account_t::setup(const char* user, const char* authentication_name, const char* password,
                                    const char* domain) {
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"new : setup user '%S' domain '%S' auth '%S' and password '%S'",
                       text_or_empty(user), domain != nullptr && domain[0] != '\0' ? domain : "(localhost)",
                       text_or_empty(authentication_name),
                       password != nullptr && password[0] != '\0' ? "***" : "(null)");
  critical_guard_t guard(lock_, "sip_registrar_account_t::setup");
  // Compared before the old texts are freed below. A change of the domain alone does not count, so
  // sessions survive it.
  const bool changed = hal_strcmp(user, user_) != 0 || hal_strcmp(password, password_) != 0 ||
                       hal_strcmp(authentication_name, authentication_name_) != 0;
  // The user text stays put when it is the same: the registrar reads it
  // under its own lock only.
  if (hal_strcmp(user, user_) != 0) {
    hal_free_text(user_);
    user_ = user != nullptr ? hal_strdup(user) : nullptr;
  }
  hal_free_text(authentication_name_);
  hal_free_text(password_);
  hal_free_text(domain_);
  authentication_name_ = authentication_name != nullptr ? hal_strdup(authentication_name) : nullptr;
  password_ = password != nullptr ? hal_strdup(password) : nullptr;
  domain_ = domain != nullptr ? hal_strdup(domain) : nullptr;
  if (changed) {
    // Runs when the new texts are in place. Each turn takes the last session, stores its end,
    // removes it and raises the event, so the count falls and the loop ends. The phones have to
    // register again with the new credentials.
    while (sessions_.count > 0) end_session(sessions_.count - 1, SIP_REGISTRAR_UNREGISTER_RESET,
                                            u"%S: remove old session '%S' ?");
    sessions_.set_size(0);
  }
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S: setup done", get_user());
}

void sip_registrar_account_t::set_enabled(bool enable) {
  critical_guard_t guard(lock_, "sip_registrar_account_t::set_enabled");
  enabled_ = enable;
  // Enabling brings nothing back: sessions ended by an earlier disable return when the phones
  // register again.
  if (enable) return;
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : disabling account...", get_user());
  while (sessions_.count > 0)
    end_session(sessions_.count - 1, SIP_REGISTRAR_UNREGISTER_DISABLED, u"%S : remove disabled session '%S'");
}

// ------------------------------------------------------------ REGISTER

bool sip_registrar_account_t::process_register(const SIPMessage& request) {
  // An early exit that saves the serializer call for a disabled account. The lock is given up
  // again on return, so the answer can be outdated and the flag is tested once more under the lock
  // below.
  if (!is_enabled()) return false;
  const PString call_id = request.GetCallId();
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : incoming REGISTER request call-id: %S", get_user(),
                       static_cast<const char*>(call_id));
  SIPURI request_uri;
  request.GetRequestURI(request_uri);
  // Asked before the account lock: the serializer is the service's.
  const bool over_nat = registrar_->is_public_address(request_uri.GetHost(), request.GetLocalAddress());

  critical_guard_t guard(lock_, "sip_registrar_account_t::process_register");
  // Removed or disabled while this request waited for the lock.
  if (!enabled_) return false;

  const digest_t digest = check_digest(request);
  // Three outcomes: authorised goes on; answered means a 401 has been sent and gives true;
  // unanswered gives false, which makes the registrar send 400.
  if (digest != digest_t::authorised) return digest == digest_t::answered;

  // Sessions are looked up after the digest check, so a request without valid credentials cannot
  // touch them. With the session at CSeq 7, a request with 6 is dropped and one with 7 or 8 goes
  // on.
  sip_registrar_session_t* session = find_session_by_call_id(call_id);
  // An old, reordered REGISTER changes nothing and gets no answer.
  if (session != nullptr && request.HasCSeq() && request.GetCSeqNumber() < session->get_cseq()) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : old CSeq %u below %u on '%S' ignored", get_user(),
                         static_cast<unsigned>(request.GetCSeqNumber()), static_cast<unsigned>(session->get_cseq()),
                         static_cast<const char*>(call_id));
    return true;
  }

  // Must come before the choice of session: an un-registration under an unknown Call-ID would
  // otherwise go on to register_new_session.
  if (check_expires(request)) return true;

  // The Call-ID decides first, the source second. A phone that restarted sends a new Call-ID from
  // the same address and port; its old session is then replaced, so the phone is not listed twice.
  if (session != nullptr) return update_session(session, request, over_nat);
  if (sip_registrar_session_t* old_session =
          find_session_by_source(request.GetRemoteAddress(), request.GetRemotePort()))
    return replace_session(old_session, request, over_nat);
  return register_new_session(request, over_nat);
}

// What the Authorization of a REGISTER answers, unquoted.
struct sip_registrar_account_t::digest_answer_t {
  std::string username;
  std::string realm;
  std::string uri;
  std::string nonce;
  std::string response;
  // With qop the answer names its nonce count and client nonce.
  bool with_qop = false;
  std::string nc_text;
  std::string cnonce;
  // The number is for ordering in use_nonce; the hash needs nc_text as sent. It stays 0 without
  // qop.
  uint32_t nc = 0;
};

sip_registrar_account_t::digest_t sip_registrar_account_t::check_digest(const SIPMessage& request) {
  if (!request.HasAuthorization()) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag,
                         u"%S : request has no authorization header -> send 401 unathorized", get_user());
    return challenge(request, false);
  }
  // Taken first: the record is made here when the Call-ID has none.
  const std::string record_nonce = text_or_empty(nonce_record(request.GetCallId()).nonce);

  digest_answer_t answer;
  // An empty optional means the step passed; a value ends the check with that verdict. The order
  // decides what counts as a guess: the nonce is judged before name, realm and response, so an
  // answer to an invalid nonce is challenged again without being counted toward a lockout.
  if (const std::optional<digest_t> verdict = read_credentials(request, answer)) return *verdict;
  bool stale = false;
  if (const std::optional<digest_t> verdict = check_nonce(request, answer, record_nonce, stale)) return *verdict;
  if (const std::optional<digest_t> verdict = check_user_name(request, answer)) return *verdict;
  if (const std::optional<digest_t> verdict = check_realm(request, answer)) return *verdict;
  if (const std::optional<digest_t> verdict = check_digest_uri(request, answer)) return *verdict;
  // stale is not acted on before this point. A wrong password on an old nonce is thus refused and
  // counted like any other, and stale=TRUE goes out only to a phone that proved it knows the
  // password.
  if (!response_matches(answer)) return refuse_mismatch(request, answer);
  return take_nonce(request, answer, stale);
}

sip_registrar_account_t::digest_t sip_registrar_account_t::challenge(const SIPMessage& request, bool stale) {
  send_challenge(request, stale);
  return digest_t::answered;
}

void sip_registrar_account_t::count_failure(const SIPMessage& request) {
  // Counts against the source address and the user alike. The registrar takes its guard lock
  // inside the account lock here, which the lock order allows.
  registrar_->note_failed_answer(request.GetRemoteAddress(), get_user());
}

std::optional<sip_registrar_account_t::digest_t> sip_registrar_account_t::read_credentials(
    const SIPMessage& request, digest_answer_t& answer) {
  Authorization authorization;
  request.GetAuthorization(authorization);
  // kNames, kMissing and values are parallel and share one index; a further required parameter
  // needs an entry in each of them and a larger loop bound.
  static const char* const kNames[] = {"username", "realm", "uri", "nonce", "response"};
  static const char16_t* const kMissing[] = {
      u"%S : request has no 'username' parameter", u"%S : request has no 'realm' parameter",
      u"%S : request has no 'uri' parameter", u"%S : request has no 'nonce' parameter",
      u"%S : requerst has no 'response' parameter"};
  std::string* const values[] = {&answer.username, &answer.realm, &answer.uri, &answer.nonce, &answer.response};
  for (size_t i = 0; i < 5; ++i) {
    PString value;
    if (!authorization.GetParameter(kNames[i], value)) {
      sip_core_log().log_warning_limited(kTag, kMissing[i], get_user());
      // A missing parameter makes the request malformed, so it ends in the registrar's 400 and not
      // in a new challenge, and it is not counted as a wrong answer.
      return digest_t::unanswered;
    }
    *values[i] = unquoted(value);
  }

  PString qop_value;
  answer.with_qop = authorization.GetParameter("qop", qop_value);
  // Without qop the digest has no counter and no client nonce. nc stays 0, and use_nonce then
  // accepts the nonce for a single request.
  if (!answer.with_qop) return std::nullopt;
  PString value;
  if (!authorization.GetParameter("nc", value)) {
    sip_core_log().log_warning(kTag, u"%S : request has no 'nc' parameter", get_user());
    return digest_t::unanswered;
  }
  answer.nc_text = unquoted(value);
  if (!authorization.GetParameter("cnonce", value)) {
    sip_core_log().log_warning(kTag, u"%S : request has no 'cnonce' parameter", get_user());
    return digest_t::unanswered;
  }
  answer.cnonce = unquoted(value);
  if (!nonce_count(answer.nc_text, answer.nc) || answer.cnonce.empty()) {
    sip_core_log().log_warning(kTag, u"%S : bad 'nc' or 'cnonce' parameter", get_user());
    return digest_t::unanswered;
  }
  // The challenge offers "auth" alone, and response_matches hashes with that word, so another qop
  // could not match. The phone gets a challenge to answer anew, not a 400.
  if (strcasecmp(unquoted(qop_value).c_str(), "auth") != 0) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : qop not offered -> send 401 Unauthorized", get_user());
    return challenge(request, false);
  }
  return std::nullopt;
}

std::optional<sip_registrar_account_t::digest_t> sip_registrar_account_t::check_nonce(
    const SIPMessage& request, const digest_answer_t& answer, const std::string& record_nonce, bool& stale) {
  // The record is the proof for the nonce it holds (restored ones
  // included); any other nonce must be one we made for this Call-ID.
  stale = false;
  // Has to precede the check by secret: the default constructor draws a new random secret, so a
  // nonce restored from a record of an earlier run would fail there. The equality alone lets it
  // through.
  if (answer.nonce == record_nonce) return std::nullopt;
  const sip_registrar_nonce_t::check_t check = registrar_->get_nonces().check(
      answer.nonce.c_str(), hal_time_seconds(), request.GetCallId(), get_user(), SIP_REGISTRAR_NONCE_LIFETIME);
  if (check == sip_registrar_nonce_t::check_t::invalid) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : old authorization response -> send 401 Unauthorized",
                         get_user());
    return challenge(request, false);
  }
  stale = check == sip_registrar_nonce_t::check_t::stale;
  return std::nullopt;
}

std::optional<sip_registrar_account_t::digest_t> sip_registrar_account_t::check_user_name(
    const SIPMessage& request, const digest_answer_t& answer) {
  // The name in the digest is the authentication name, which may differ from the account's user.
  // The comparison is exact, and an account without an authentication name matches nobody.
  if (authentication_name_ != nullptr && answer.username == authentication_name_) return std::nullopt;
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : a1 hash error -> send 401 Unauthorized", get_user());
  count_failure(request);
  return challenge(request, false);
}

std::optional<sip_registrar_account_t::digest_t> sip_registrar_account_t::check_realm(
    const SIPMessage& request, const digest_answer_t& answer) {
  // The realm is the one the challenge gave: the From host.
  From from;
  request.GetFrom(from);
  const PString& our_realm = from.GetURI().GetHost();
  // The From host of this request is compared, not a stored realm, so a phone that changes its
  // From host between the challenge and the answer is refused.
  if (!answer.realm.empty() && answer.realm == our_realm.str()) return std::nullopt;
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : digest realm is not ours -> send 401 Unauthorized",
                       get_user());
  count_failure(request);
  return challenge(request, false);
}

std::optional<sip_registrar_account_t::digest_t> sip_registrar_account_t::check_digest_uri(
    const SIPMessage& request, const digest_answer_t& answer) {
  // An answer made for another target must not be replayed here.
  SIPURI request_uri;
  request.GetRequestURI(request_uri);
  if (sip_registrar_digest_uri_matches(request_uri, answer.uri.c_str())) return std::nullopt;
  // Unlike a wrong name, realm or response, this refusal is not counted toward a lockout.
  sip_core_log().log_warning_limited(kTag, u"%S : digest uri '%S' does not name the request uri -> send 401 Unauthorized",
                             get_user(), answer.uri.c_str());
  return challenge(request, false);
}

bool sip_registrar_account_t::response_matches(const digest_answer_t& answer) const {
  HASHHEX ha1;
  HASHHEX ha2;
  HASHHEX expected;
  // The hash uses the texts as the phone sent them, which the earlier steps have compared with
  // ours; only the password comes from the account. nc goes in as text because the phone hashed
  // those very characters.
  DigestCalcHA1("MD5", answer.username.c_str(), answer.realm.c_str(), text_or_empty(password_), ha1);
  DigestCalcHA2("REGISTER", answer.uri.c_str(), ha2);
  if (answer.with_qop)
    DigestCalcResponse_Qop(ha1, answer.nonce.c_str(), answer.nc_text.c_str(), answer.cnonce.c_str(), "auth", ha2,
                           expected);
  else
    DigestCalcResponse(ha1, answer.nonce.c_str(), ha2, expected);
  return sip_registrar_equal_texts(std::string(expected), answer.response.c_str());
}

sip_registrar_account_t::digest_t sip_registrar_account_t::refuse_mismatch(const SIPMessage& request,
                                                                          const digest_answer_t& answer) {
  count_failure(request);
  // Neither response is printed: the expected one is a valid credential.
  sip_core_log().log_warning_limited(
      kTag,
      u"%S : authorization token did not match -> send 401 Unauthorized:\n\t\t\tmd5:       MD5\n\t\t\tuser name: "
      u"%S\n\t\t\trealm:     %S\n\t\t\tpassword:  %S\n\t\t\tnonce:     %S\n\t\t-------------\n\t\t\ta1 hash:   "
      u"%S\n\t\t    uri:       %S\n\t\t-------------\n\t\t   local       %S\n\t\t   remote      %S",
      get_user(), answer.username.c_str(), answer.realm.c_str(),
      password_ != nullptr && password_[0] != '\0' ? "***" : "(empty)", answer.nonce.c_str(), "***",
      answer.uri.c_str(), "***", "***");
  return challenge(request, false);
}

sip_registrar_account_t::digest_t sip_registrar_account_t::take_nonce(const SIPMessage& request,
                                                                     const digest_answer_t& answer, bool stale) {
  if (stale) {
    // RFC 2617 3.2.1: the credentials were right, only the nonce is old.
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : stale nonce -> send 401 Unauthorized stale=TRUE",
                         get_user());
    return challenge(request, true);
  }
  // The nonce is spent only after the response matched. Were it spent earlier, anybody could use
  // up a phone's nonce with a wrong answer.
  if (!use_nonce(answer.nonce.c_str(), answer.nc)) {
    // A repeat of an answer already taken, or a phone that keeps its
    // spent nonce: a new nonce, marked stale so a phone retries at once.
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : nonce already used -> send 401 Unauthorized stale=TRUE",
                         get_user());
    return challenge(request, true);
  }
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : request authorization OK", get_user());
  return digest_t::authorised;
}

void sip_registrar_account_t::send_challenge(const SIPMessage& request, bool stale) {
  SIPMessage response;
  request.CreateResponse(response, 401);
  From from;
  request.GetFrom(from);
  // The reference points into nonce_records_ and holds because nothing below adds or removes a
  // record. A nonce not yet used is offered again, so a phone that repeats its first REGISTER gets
  // the same nonce and may answer either challenge.
  sip_registrar_auth_t& record = nonce_record(request.GetCallId());
  // A used nonce is never offered again: the phone could not answer it.
  if (find_nonce_use(text_or_empty(record.nonce)) >= 0) {
    hal_free_text(record.nonce);
    record.nonce = hal_strdup(make_nonce(record.call_id).c_str());
    record.created = hal_time_seconds();
  }
  const std::string nonce = text_or_empty(record.nonce);
  WWWAuthenticate challenge;
  challenge.SetScheme("Digest");
  challenge.AddParameter("realm", PString("\"" + std::string(static_cast<const char*>(from.GetURI().GetHost())) + "\""));
  challenge.AddParameter("nonce", PString("\"" + nonce + "\""));
  challenge.AddParameter("opaque", "\"opaqueData\"");
  challenge.AddParameter("algorithm", "MD5");
  challenge.AddParameter("qop", "\"auth\"");
  // Tells the phone that its password was right and the nonce alone has to change, so it can retry
  // without asking its user.
  if (stale) challenge.AddParameter("stale", "TRUE");
  response.SetWWWAuthenticate(challenge);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : sending responce 401 Unauthorized", get_user());
  registrar_->send_response(response);
}

bool sip_registrar_account_t::check_expires(const SIPMessage& request) {
  const PString call_id = request.GetCallId();
  if (request.GetContactLineCount() == 0) {
    // A query (RFC 3261 10.2.3): the current bindings, nothing changes.
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : check expires : request has no Contact header", get_user());
    sip_registrar_session_t* session = find_session_by_call_id(call_id);
    // A phone that restarted may ask under a new Call-ID; its address and port still lead to its
    // session. When neither search finds one, the 200 goes out without a Contact.
    if (session == nullptr) session = find_session_by_source(request.GetRemoteAddress(), request.GetRemotePort());
    if (session != nullptr)
      send_ok(*session, request);
    else
      send_ok_without_session(request, false);
    return true;
  }

  bool star = false;
  Contact first;
  if (request.GetContactLine(first, 0) && first.GetEntryCount() > 0) {
    std::string entry = static_cast<const char*>(first.GetEntry(0));
    // Blanks around the entry are ignored, so " * " counts as a star. An entry of blanks alone
    // leaves begin at npos, and the test on the next lines stops before substr runs.
    const size_t begin = entry.find_first_not_of(" \t");
    const size_t end = entry.find_last_not_of(" \t");
    star = begin != std::string::npos && entry.substr(begin, end - begin + 1) == "*";
  }
  // An expiry given anywhere and none of them positive; with none given at
  // all the registration takes the default interval.
  int32_t header_expires = -1;
  sip_registrar_expires_header(request, header_expires);
  // Examples: Expires 0 with a contact of expires=3600 is a registration; Expires 0 alone, or
  // expires=0 on the contacts with no header, is an un-registration; no expiry at all is a
  // registration. A negative header value means the header gave none.
  bool given = header_expires >= 0;
  bool positive = header_expires > 0;
  // One positive value settles the matter, so a positive header skips the search and a positive
  // contact ends it.
  for (PINDEX line_index = 0; !positive && line_index < request.GetContactLineCount(); ++line_index) {
    Contact line;
    if (!request.GetContactLine(line, line_index)) continue;
    for (PINDEX entry_index = 0; entry_index < line.GetEntryCount(); ++entry_index) {
      ContactURI entry;
      PString value;
      if (!line.GetURI(entry, entry_index) || !entry.GetParameter("expires", value)) continue;
      given = true;
      if (positive_number(value)) {
        positive = true;
        break;
      }
    }
  }
  // A star goes to the un-registration even when a positive expiry stands beside it.
  if (!star && (positive || !given)) return false;

  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : check expires : unregister request", get_user());
  sip_registrar_session_t* session = find_session_by_call_id(call_id);
  // The Call-ID and the source must lead to the same session. The right Call-ID from another
  // address or port removes nothing, yet it is answered 200 with Expires 0 like a request whose
  // session is already gone.
  if (session != nullptr &&
      session == find_session_by_source(request.GetRemoteAddress(), request.GetRemotePort())) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : check expires : destroy session %S", get_user(),
                         session->get_call_id());
    // The order is fixed: the text is taken while the session is unchanged, the session is marked
    // before the answer is built from it, and finish_session comes last because it deletes the
    // session.
    const contact_text_t text(*session);
    session->mark_ended();
    send_ok(*session, request);
    finish_session(session, text.text, SIP_REGISTRAR_UNREGISTER_REQUEST);
  } else {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : check expires : request to deleted or bad session '%S'",
                         get_user(), static_cast<const char*>(call_id));
    send_ok_without_session(request, true);
  }
  return true;
}

void sip_registrar_account_t::send_ok_without_session(const SIPMessage& request, bool with_expires_zero) {
  SIPMessage response;
  request.CreateResponse(response, 200);
  if (with_expires_zero) response.SetExpires(Expires(static_cast<int32_t>(0)));
  registrar_->send_response(response);
}

void sip_registrar_account_t::send_ok(sip_registrar_session_t& session, const SIPMessage& request) {
  SIPMessage response;
  request.CreateResponse(response, 200);
  const int32_t expires = session.get_expires();
  // The interval goes out in one of two forms. A session value of 0 or more becomes one Expires
  // header for the whole answer; a negative one means that the contacts have their own, and each
  // entry then carries its expires parameter.
  if (expires >= 0) response.SetExpires(Expires(expires));
  for (int32_t i = 0; i < session.get_contact_count(); ++i) {
    const sip_registrar_contact_t& contact = session.get_contact(i);
    // A contact with interval 0 is no longer registered and must not appear among the current
    // bindings.
    if (contact.expires == 0) continue;
    // The address is put together from the account's user and the stored address and port, as
    // sip:user@address:port, and not copied from the Contact of the request.
    const std::string text = std::string("sip:") + get_user() + "@" + net_t::address_string(contact.address) + ":" +
                             std::to_string(contact.port);
    SIPURI uri{PString(text)};
    uri.SetParameter("transport", sip_transport_type_name(contact.transport_type));
    ContactURI entry(uri, PString());
    if (expires < 0) entry.SetParameter("expires", PString(std::to_string(contact.expires)), TRUE);
    response.AppendContact(entry);
  }
  registrar_->send_response(response);
}

// ------------------------------------------------------------ sessions

sip_registrar_session_t* sip_registrar_account_t::find_session_by_call_id(const char* call_id) const {
  if (call_id == nullptr) return nullptr;
  for (int32_t i = 0; i < sessions_.count; ++i)
    if (hal_strcmp(sessions_.data[i]->get_call_id(), call_id) == 0) return sessions_.data[i];
  return nullptr;
}

// Only address and port are compared, not the transport type; the session that was added first
// wins.
sip_registrar_session_t* sip_registrar_account_t::find_session_by_source(in_addr address, uint16_t port) const {
  for (int32_t i = 0; i < sessions_.count; ++i)
    if (sessions_.data[i]->get_remote_address().s_addr == address.s_addr &&
        sessions_.data[i]->get_remote_port() == port)
      return sessions_.data[i];
  return nullptr;
}

int32_t sip_registrar_account_t::session_index(const sip_registrar_session_t* session) const {
  for (int32_t i = 0; i < sessions_.count; ++i)
    if (sessions_.data[i] == session) return i;
  return -1;
}

// The Call-ID serves the trace alone; the session itself is still blank. It is already in the
// list, so a caller whose update fails has to take it out again with remove_session.
sip_registrar_session_t* sip_registrar_account_t::create_session(const char* call_id) {
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : create session '%S'", get_user(), text_or_empty(call_id));
  auto* session = new sip_registrar_session_t(this);
  sessions_.append(session);
  return session;
}

void sip_registrar_account_t::remove_session(sip_registrar_session_t* session) {
  const int32_t index = session_index(session);
  // The transport is released while the session still exists to name it. Nothing is stored or
  // reported here; finish_session does that for sessions the handler knows of.
  session->release_transport();
  if (index >= 0) sessions_.remove(index);
  delete session;
}

void sip_registrar_account_t::finish_session(sip_registrar_session_t* session, const char16_t* contact, int reason) {
  // The record is written first because it needs the living session. The event comes after the
  // removal, so the count it reports no longer includes this session. contact must be a copy
  // outside the session, which is deleted by then.
  write_session(*session, true);
  remove_session(session);
  raise_unregister(contact, reason);
}

void sip_registrar_account_t::end_session(int32_t index, int reason, const char16_t* log_format) {
  sip_registrar_session_t* session = sessions_.data[index];
  const contact_text_t text(*session);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, log_format, get_user(), text_or_empty(session->get_call_id()));
  finish_session(session, text.text, reason);
}

bool sip_registrar_account_t::register_new_session(const SIPMessage& request, bool over_nat) {
  const PString call_id = request.GetCallId();
  sip_registrar_session_t* session = create_session(call_id);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : create new session : '%S'", get_user(),
                       static_cast<const char*>(call_id));
  if (!session->update(request, over_nat)) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : create new : bad request '%S'", get_user(),
                         static_cast<const char*>(call_id));
    // No record and no event: the handler has not heard of this session, so its end is not
    // reported either. The false result becomes a 400.
    remove_session(session);
    return false;
  }
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : create new session : request processed", get_user());
  const contact_text_t text(*session);
  write_session(*session, false);
  raise_register(*session, text.text);
  return true;
}

bool sip_registrar_account_t::replace_session(sip_registrar_session_t* old_session, const SIPMessage& request,
                                              bool over_nat) {
  const PString call_id = request.GetCallId();
  sip_registrar_session_t* session = create_session(call_id);
  // The new session is complete before the old one is touched, so a bad request leaves the old
  // registration standing. The handler hears of the new one first: with one session before, it
  // sees a count of 2 and then, with the REPLACED reason, a count of 1, and not 0 in between.
  if (!session->update(request, over_nat)) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : replace : bad request '%S'", get_user(),
                         static_cast<const char*>(call_id));
    remove_session(session);
    return false;
  }
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : replace : register new '%S'", get_user(),
                       static_cast<const char*>(call_id));
  const contact_text_t new_text(*session);
  write_session(*session, false);
  raise_register(*session, new_text.text);

  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : replace : remove old session '%S'", get_user(),
                       text_or_empty(old_session->get_call_id()));
  const contact_text_t old_text(*old_session);
  finish_session(old_session, old_text.text, SIP_REGISTRAR_UNREGISTER_REPLACED);
  return true;
}

bool sip_registrar_account_t::update_session(sip_registrar_session_t* session, const SIPMessage& request,
                                             bool over_nat) {
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : update existing session '%S'", get_user(),
                       text_or_empty(session->get_call_id()));
  const contact_text_t text(*session);
  // On failure the session stays in the list: a bad refresh is answered 400 but does not
  // unregister the phone.
  if (!session->update(request, over_nat)) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : update : bad request '%S'", get_user(),
                         text_or_empty(session->get_call_id()));
    return false;
  }
  // check_expired returns true while the session is still alive and false when it has run out;
  // remove_expired reads it the same way. A refresh that leaves it alive is stored and raises the
  // registered event again.
  if (session->check_expired(hal_time_seconds())) {
    write_session(*session, false);
    raise_register(*session, text.text);
    return true;
  }
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : update : remove expired session '%S'", get_user(),
                       text_or_empty(session->get_call_id()));
  finish_session(session, text.text, SIP_REGISTRAR_UNREGISTER_EXPIRES);
  return true;
}

void sip_registrar_account_t::remove_expired(int64_t now) {
  critical_guard_t guard(lock_, "sip_registrar_account_t::remove_expired");
  // Runs from the end, so that removing entry i does not move the entries still to be visited. The
  // nonce loops below do the same.
  for (int32_t i = sessions_.count - 1; i >= 0; --i) {
    sip_registrar_session_t* session = sessions_.data[i];
    // Taken before check_expired, so that the event names the contacts as they stood before the
    // check.
    const contact_text_t text(*session);
    if (session->check_expired(now)) continue;
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : remove expired session '%S'", get_user(),
                         text_or_empty(session->get_call_id()));
    finish_session(session, text.text, SIP_REGISTRAR_UNREGISTER_EXPIRES);
  }
  for (int32_t i = nonce_records_.count - 1; i >= 0; --i)
    if (now - nonce_records_.data[i].created >= SIP_REGISTRAR_NONCE_LIFETIME) remove_nonce_record(i);
  // With a steady clock a nonce is issued no later than it is first used, so by the time a use is
  // dropped here the nonce itself is past its lifetime. check then calls it stale, and a repeated
  // answer is still refused.
  for (int32_t i = nonce_uses_.count - 1; i >= 0; --i)
    if (now - nonce_uses_.data[i].first_used >= SIP_REGISTRAR_NONCE_LIFETIME) remove_nonce_use(i);
}

void sip_registrar_account_t::connection_closed(sip_transport_type_t type, in_addr local_address,
                                                uint16_t local_port, in_addr remote_address, uint16_t remote_port) {
  critical_guard_t guard(lock_, "sip_registrar_account_t::connection_closed");
  for (int32_t i = sessions_.count - 1; i >= 0; --i) {
    // end_session calls out to the handler. Should the list have become shorter by more than one
    // entry meanwhile, indexes beyond its end are skipped.
    if (i >= sessions_.count) continue;
    if (!sessions_.data[i]->matches_connection(type, local_address, local_port, remote_address, remote_port))
      continue;
    end_session(i, SIP_REGISTRAR_UNREGISTER_FAILED, u"%S : remove broken session '%S'");
  }
}

bool sip_registrar_account_t::check_contact(sip_registrar_contact_info_t& info) {
  critical_guard_t guard(lock_, "sip_registrar_account_t::check_contact");
  sip_registrar_session_t* session = find_session_by_source(info.address, info.port);
  return session != nullptr && session->has_contact(info);
}

int sip_registrar_account_t::get_contacts(array_t<sip_registrar_contact_info_t>& out) {
  // Cleared here because the sessions append their contacts, and the result is the count of the
  // whole array.
  out.set_size(0);
  critical_guard_t guard(lock_, "sip_registrar_account_t::get_contacts");
  for (int32_t i = 0; i < sessions_.count; ++i) sessions_.data[i]->get_contacts(out);
  return out.count;
}

// ------------------------------------------------------------ records

void sip_registrar_account_t::read_session(xml_reader_t& reader, int64_t now) {
  const char* cid_attribute = reader.get_attribute_utf8("cid");
  if (cid_attribute == nullptr || cid_attribute[0] == '\0') return;
  // Copied and cut to the limit before the next attribute is read, so the text does not depend on
  // how long the reader keeps it.
  const std::string cid = bounded(cid_attribute, kMaxRecordCallId);
  const char* nonce_attribute = reader.get_attribute_utf8("nonce");
  const std::string nonce = text_or_empty(nonce_attribute);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : read session call-id: %S...", get_user(), cid.c_str());

  critical_guard_t guard(lock_, "sip_registrar_account_t::read_session");
  // A live registration wins over a stored one: its Call-ID is already in use, and the record
  // would overwrite newer data.
  if (find_session_by_call_id(cid.c_str()) != nullptr) {
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : session already registered", get_user());
    return;
  }
  // Restoring the nonce lets a phone that answers with it register again without a new challenge,
  // until the sweep drops the record. It is dated now, so its lifetime starts with the loading.
  if (!nonce.empty()) add_nonce_record(cid.c_str(), nonce.c_str(), hal_time_seconds());
  auto* session = new sip_registrar_session_t(this);
  if (!session->read(reader, now)) {
    delete session;
    sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : session not read", get_user());
    // Undoes the nonce record made above, so that an unreadable session leaves nothing behind.
    const int32_t index = find_nonce_record(cid.c_str());
    if (index >= 0) remove_nonce_record(index);
    return;
  }
  sessions_.append(session);
  sip_core_log().trace(HAL_TRACE_GENERAL, kTag, u"%S : session read and added", get_user());
  // The service learns of a restored registration through the same event as for a new one. Nothing
  // is written, since the data has just come from a record.
  const contact_text_t text(*session);
  raise_register(*session, text.text);
  // The enabled flag is left as the configuration set it.
}

void sip_registrar_account_t::write_session(sip_registrar_session_t& session, bool removed) {
  if (!registrar_->records_enabled()) return;
  if (removed) session.mark_ended();
  // Each change is a complete "reg" element holding one session. The text belongs to the writer,
  // which ends with this method, so a serializer that keeps it beyond the call needs its own copy.
  xml_writer_t writer;
  writer.node("reg");
  session.write(writer);
  writer.end_all();
  registrar_->save_record(writer.get_utf16le_text());
}

// ------------------------------------------------------------ nonces

int32_t sip_registrar_account_t::find_nonce_record(const char* call_id) const {
  for (int32_t i = 0; i < nonce_records_.count; ++i)
    if (hal_strcmp(nonce_records_.data[i].call_id, call_id) == 0) return i;
  return -1;
}

void sip_registrar_account_t::remove_nonce_record(int32_t index) {
  hal_free_text(nonce_records_.data[index].call_id);
  hal_free_text(nonce_records_.data[index].nonce);
  nonce_records_.remove(index);
}

void sip_registrar_account_t::add_nonce_record(const char* call_id, const char* nonce, int64_t created) {
  // One record per Call-ID: an older one goes out first, because find_nonce_record returns the
  // first match and would go on finding it. The new record owns duplicates of both texts, which
  // remove_nonce_record frees.
  const int32_t existing = find_nonce_record(call_id);
  if (existing >= 0) remove_nonce_record(existing);
  // Records are appended in creation order: the oldest is first.
  while (nonce_records_.count >= SIP_REGISTRAR_MAX_NONCE_RECORDS) remove_nonce_record(0);
  sip_registrar_auth_t record{};
  record.call_id = hal_strdup(text_or_empty(call_id));
  record.nonce = hal_strdup(text_or_empty(nonce));
  record.created = created;
  nonce_records_.append(record);
}

std::string sip_registrar_account_t::make_nonce(const char* call_id) const {
  // The nonce of a second is the same for a Call-ID: when that one has been
  // used (a record made again within the second it was spent), an earlier
  // second gives another that is still young.
  const int64_t now = hal_time_seconds();
  std::string nonce = registrar_->get_nonces().make(now, call_id, get_user());
  // If the nonce of second 1000 has been used, 999 is tried, then 998 and so on. The search stops
  // short of the lifetime, so the nonce found is still fresh, though it has less time left than
  // one dated now.
  for (int64_t back = 1; back < SIP_REGISTRAR_NONCE_LIFETIME && find_nonce_use(nonce.c_str()) >= 0; ++back)
    nonce = registrar_->get_nonces().make(now - back, call_id, get_user());
  return nonce;
}

int32_t sip_registrar_account_t::find_nonce_use(const char* nonce) const {
  for (int32_t i = 0; i < nonce_uses_.count; ++i)
    if (hal_strcmp(nonce_uses_.data[i].nonce, nonce) == 0) return i;
  return -1;
}

void sip_registrar_account_t::remove_nonce_use(int32_t index) {
  hal_free_text(nonce_uses_.data[index].nonce);
  nonce_uses_.remove(index);
}

bool sip_registrar_account_t::use_nonce(const char* nonce, uint32_t nc) {
  const int32_t index = find_nonce_use(nonce);
  if (index >= 0) {
    sip_registrar_nonce_use_t& use = nonce_uses_.data[index];
    // Counts must rise but may leave gaps: after 1, both 2 and 5 are taken; after 5, a repeated 5
    // or a late 3 is refused. An nc of 0 on a known nonce is a second answer without qop and is
    // refused too.
    if (nc == 0 || nc <= use.nc) return false;
    use.nc = nc;
    return true;
  }
  // Uses are appended in time order: the oldest is first.
  while (nonce_uses_.count >= SIP_REGISTRAR_MAX_NONCE_USES) remove_nonce_use(0);
  sip_registrar_nonce_use_t use{};
  use.nonce = hal_strdup(text_or_empty(nonce));
  // An answer without qop has no count to compare, so the nonce is marked spent at its first use.
  use.nc = nc == 0 ? SIP_REGISTRAR_NONCE_SPENT : nc;
  use.first_used = hal_time_seconds();
  nonce_uses_.append(use);
  return true;
}

sip_registrar_auth_t& sip_registrar_account_t::nonce_record(const char* call_id) {
  int32_t index = find_nonce_record(text_or_empty(call_id));
  // The reference returned points into the array and is good until a record is added or removed. A
  // record made here is the last entry, because add_nonce_record appends.
  if (index < 0) {
    add_nonce_record(text_or_empty(call_id), make_nonce(call_id).c_str(), hal_time_seconds());
    index = nonce_records_.count - 1;
  }
  return nonce_records_.data[index];
}

const char* sip_registrar_account_t::get_session_nonce(const char* call_id) const {
  // The text stays owned by the record, so the pointer must not be kept beyond a change of that
  // record. Null when the Call-ID has none.
  const int32_t index = find_nonce_record(text_or_empty(call_id));
  return index >= 0 ? nonce_records_.data[index].nonce : nullptr;
}

// ------------------------------------------------------------ transports and events

void sip_registrar_account_t::capture_session_transport(const SIPMessage& request) {
  // Without an owner there is no stack; capture and release then both do nothing, which keeps them
  // paired.
  if (SIPStack* stack = registrar_->get_stack()) stack->capture_transport(request);
}

void sip_registrar_account_t::capture_session_transport_by_address(in_addr local_address, uint16_t local_port,
                                                                   in_addr remote_address, uint16_t remote_port,
                                                                   sip_transport_type_t type) {
  if (SIPStack* stack = registrar_->get_stack())
    stack->capture_transport_by_address(local_address, local_port, remote_address, remote_port, type);
}

void sip_registrar_account_t::release_session_transport_by_address(in_addr local_address, uint16_t local_port,
                                                                   in_addr remote_address, uint16_t remote_port,
                                                                   sip_transport_type_t type) {
  if (SIPStack* stack = registrar_->get_stack())
    stack->release_transport_by_address(local_address, local_port, remote_address, remote_port, type);
}

void sip_registrar_account_t::raise_register(const sip_registrar_session_t& session, const char16_t* contact) {
  // Null after detach, when no event may go out. The handler runs under the account lock, so it
  // should return soon and must not wait for a thread that needs this account.
  if (handler_ == nullptr) return;
  sip_core_log().trace(HAL_TRACE_EVENT, kTag, u"%S : raise REGISTER event for contact %s session count:%d",
                       get_user(), contact, static_cast<int>(sessions_.count));
  handler_->sip_registrar_account_registered(*this, session, contact, sessions_.count);
}

void sip_registrar_account_t::raise_unregister(const char16_t* contact, int reason) {
  if (handler_ == nullptr) return;
  sip_core_log().trace(HAL_TRACE_EVENT, kTag, u"%S : raise UNREGISTER event for contact %s session count:%d reason:%S",
                       get_user(), contact, static_cast<int>(sessions_.count),
                       sip_registrar_unregister_reason_name(reason));
  // The session has already left the list: the last phone to go is reported with a count of 0. The
  // session is deleted by now, so the handler gets just its contact text and the reason.
  handler_->sip_registrar_account_unregistered(*this, contact, sessions_.count, reason);
}
