// The keying and connectivity attributes of a media description: SDES crypto
// (RFC 4568), the DTLS fingerprint and setup role (RFC 8122, RFC 5763), ICE
// candidates (RFC 8839) and source attributes (RFC 5576).
//
// Each record reads the value of its a= line (the text after "name:") with
// parse, which checks every field and its bound and leaves the record
// unchanged when it fails, and writes that value back with format, which
// fails rather than writes a field that would not read back.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- SDES ---------------------------------------------------------------

enum sdp_crypto_suite_t : int {
  SDP_CRYPTO_SUITE_UNKNOWN = 0,
  AES_CM_128_HMAC_SHA1_80 = 1,
  AES_CM_128_HMAC_SHA1_32 = 2,
  F8_128_HMAC_SHA1_80 = 3,
  AES_192_CM_HMAC_SHA1_80 = 4,
  AES_192_CM_HMAC_SHA1_32 = 5,
  AES_256_CM_HMAC_SHA1_80 = 6,
  AES_256_CM_HMAC_SHA1_32 = 7,
  AEAD_AES_128_GCM = 8,
  AEAD_AES_256_GCM = 9,
};

// One key parameter: "inline:" key and salt in Base64, an optional lifetime
// (a number or "2^n") and an optional MKI "value:length". lifetime 0 and
// mki_length 0 mean not given.
struct sdp_crypto_key_t {
  static constexpr size_t max_key = 64;
  uint8_t key[max_key] = {};
  size_t length = 0;
  uint64_t lifetime = 0;
  uint32_t mki = 0;
  uint32_t mki_length = 0;
};

class sdp_crypto_parameter_t {
 public:
  static constexpr size_t max_keys = 4;
  static constexpr size_t max_suite_name = 64;
  static constexpr size_t max_session_parameters = 256;
  static constexpr uint32_t max_tag = 999999999;  // RFC 4568: 1*9DIGIT

  uint32_t tag = 0;
  int suite = SDP_CRYPTO_SUITE_UNKNOWN;
  std::string suite_name;  // as received, for a suite this side does not know
  std::vector<sdp_crypto_key_t> keys;
  // Session parameters this side reads; any others are kept as text.
  uint8_t unencrypted_srtp = 0;
  uint8_t unencrypted_srtcp = 0;
  uint8_t unauthenticated_srtp = 0;
  std::string session_parameters;

  // False when the key list is full or the key does not fit.
  bool add_key(const uint8_t* key, size_t length, uint64_t lifetime, uint32_t mki, uint32_t mki_length);
  const sdp_crypto_key_t* first_key() const { return keys.empty() ? nullptr : &keys.front(); }

  // "tag suite key-params [session-params]". A known suite's keys must have
  // that suite's key and salt length.
  bool parse(std::string_view value);
  bool format(std::string& out) const;

  // The suite's name ("AES_CM_128_HMAC_SHA1_80"), or "unknown".
  static const char* get_crypto_suite_name(int suite);
  // SDP_CRYPTO_SUITE_UNKNOWN for a name this side does not know.
  static int get_crypto_suite(std::string_view name);
  // Master key and salt bytes of a suite; 0 for an unknown one.
  static size_t get_crypto_key_length(int suite);
};

// ---- DTLS ---------------------------------------------------------------

enum dtls_connection_role_t : int {
  DTLS_ROLE_NONE = 0,  // no a=setup
  DTLS_ROLE_ACTIVE = 1,
  DTLS_ROLE_ACTPASS = 2,
  DTLS_ROLE_PASSIVE = 3,
  DTLS_ROLE_HOLDCONN = 4,
};

const char* sdp_get_setup_role_name(int role);
// DTLS_ROLE_NONE for any other text.
int sdp_get_setup_role(std::string_view name);

// "hash-func fingerprint": the hash name (lower case) and the bytes of the
// colon-separated upper-case hexadecimal pairs.
class sdp_fingerprint_t {
 public:
  static constexpr size_t max_algorithm = 16;
  static constexpr size_t max_bytes = 64;  // sha-512

  std::string algorithm;
  uint8_t bytes[max_bytes] = {};
  size_t length = 0;

  bool set_hash(const char* algorithm_name, const uint8_t* hash, size_t hash_length);
  bool is_set() const { return length > 0; }
  void clear() { *this = sdp_fingerprint_t(); }

  bool parse(std::string_view value);
  bool format(std::string& out) const;
};

// ---- ICE ----------------------------------------------------------------

enum sdp_ice_candidate_type_t : int {
  ICE_CANDIDATE_HOST = 0,
  ICE_CANDIDATE_SRFLX = 1,
  ICE_CANDIDATE_PRFLX = 2,
  ICE_CANDIDATE_RELAY = 3,
};

enum sdp_ice_transport_t : int {
  ICE_TRANSPORT_UDP = 0,
  ICE_TRANSPORT_TCP = 1,
};

// "foundation component transport priority address port typ type
// [raddr address] [rport port] *(name value)". The address is kept as text:
// a dotted IPv4 address (also in ipv4), an IPv6 address or a host name such
// as a browser's "<uuid>.local" (ipv4 is then 0; nothing is looked up here).
class sdp_ice_candidate_t {
 public:
  static constexpr size_t max_foundation = 32;
  static constexpr size_t max_address = 255;
  static constexpr size_t max_params = 8;
  static constexpr size_t max_param_text = 64;

  std::string foundation;
  uint32_t component = 1;
  int transport = ICE_TRANSPORT_UDP;
  uint32_t priority = 0;
  std::string address;
  in_addr ipv4{};
  uint16_t port = 0;
  int type = ICE_CANDIDATE_HOST;
  std::string related_address;  // empty when not given
  uint16_t related_port = 0;
  std::vector<std::pair<std::string, std::string>> params;

  // Sets the address from an IPv4 value (text and ipv4).
  void set_address(in_addr address_value);
  // The same foundation for the same type, transport and address within a
  // process: eight hexadecimal digits of a keyed hash.
  void generate_foundation();
  // RFC 8445 5.1.2.1: type preference (host 126, peer reflexive 110, server
  // reflexive 100, relayed 0) << 24 | local_preference << 8 | 256 - component,
  // component 1 for RTP and 2 for RTCP.
  static uint32_t generate_priority(int candidate_type, uint32_t local_preference, bool rtp);
  // An extension pair ("generation", "0"); false when full or not tokens.
  bool add_ice_param(std::string_view name, std::string_view value);

  bool parse(std::string_view value);
  bool format(std::string& out) const;

  static const char* get_type_name(int candidate_type);
};

// ICE user fragment and password (RFC 8839: 4 to 256 and 22 to 256 ice-chars).
bool sdp_is_ice_ufrag(std::string_view text);
bool sdp_is_ice_pwd(std::string_view text);
// Random credentials of 8 and 24 ice-chars; false when no random bytes.
bool sdp_generate_ice_ufrag(std::string& out);
bool sdp_generate_ice_pwd(std::string& out);

// ---- Sources ------------------------------------------------------------

enum sdp_ssrc_kind_t : int {
  SDP_SSRC_OTHER = 0,  // name kept in the record
  SDP_SSRC_CNAME = 1,
  SDP_SSRC_LABEL = 2,
  SDP_SSRC_MSID = 3,
  SDP_SSRC_MSLABEL = 4,
};

// "ssrc attribute[:value]".
class sdp_ssrc_attribute_t {
 public:
  static constexpr size_t max_name = 32;
  static constexpr size_t max_value = 256;

  uint32_t ssrc = 0;
  int kind = SDP_SSRC_OTHER;
  std::string name;  // the attribute's name when kind is SDP_SSRC_OTHER
  std::string value;

  bool parse(std::string_view text);
  bool format(std::string& out) const;

  // "cname", "label", "msid", "mslabel"; null for SDP_SSRC_OTHER.
  static const char* get_kind_name(int kind);
};
