/*
 * Converts SDP attribute values between text and structures: SDES crypto lines, DTLS setup roles
 * and fingerprints, ICE candidates and credentials, and SSRC attributes. The parsers cut the
 * caller's text into views, build their result in locals and store it only once everything has
 * been accepted, so a refused line leaves the object as it was. The formatters check the fields
 * again before writing, since these can also be set by hand, and append to the string they are
 * given. Names and numbers are matched through small tables indexed by the enum values, so tables
 * and enums must change together.
 */
#include "sdp_attributes.h"

#include <cstdio>
#include <cstring>

#include "hal_digest.h"
#include "hal_keyed_hash.h"
#include "hal_net.h"
#include "sdp_text.h"

using sdp_text::equal_nocase;
using sdp_text::next_field;
using sdp_text::append_uint;
using sdp_text::parse_number;

namespace {

struct suite_entry_t {
  const char* name;
  size_t key_length;  // master key + master salt
};

// Indexed by suite number, so the order is part of the contract. The lengths are key plus salt: 16
// + 14 = 30 for AES-128 in counter mode, 32 + 14 = 46 for AES-256, and 16 + 12 = 28 for AES-128
// GCM, whose salt is shorter.
const suite_entry_t k_suites[] = {
    {"unknown", 0},
    {"AES_CM_128_HMAC_SHA1_80", 30},
    {"AES_CM_128_HMAC_SHA1_32", 30},
    {"F8_128_HMAC_SHA1_80", 30},
    {"AES_192_CM_HMAC_SHA1_80", 38},
    {"AES_192_CM_HMAC_SHA1_32", 38},
    {"AES_256_CM_HMAC_SHA1_80", 46},
    {"AES_256_CM_HMAC_SHA1_32", 46},
    {"AEAD_AES_128_GCM", 28},
    {"AEAD_AES_256_GCM", 44},
};
constexpr int k_suite_count = static_cast<int>(sizeof k_suites / sizeof k_suites[0]);

bool is_ice_char(char c) { return sdp_text::is_alnum(c) || c == '+' || c == '/'; }

// The size limits are inclusive. Used for foundations, user fragments and passwords, which share
// one alphabet.
bool is_ice_chars(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!is_ice_char(c)) return false;
  return true;
}

// Accepts both cases; -1 for anything that is no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hash names are stored in lower case by both set_hash and parse, so that "SHA-256" and "sha-256"
// end up equal.
std::string lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = sdp_text::lower(c);
  return out;
}

// A candidate's connection address: dotted IPv4, IPv6 text or a host name.
bool is_candidate_address(std::string_view s) {
  if (s.empty() || s.size() > sdp_ice_candidate_t::max_address) return false;
  // A colon anywhere marks the text as IPv6. This checks the characters only and does not look the
  // name up.
  bool ipv6 = s.find(':') != std::string_view::npos;
  for (char c : s) {
    if (sdp_text::is_alnum(c) || c == '.' || c == '-') continue;
    if (ipv6 && c == ':') continue;
    return false;
  }
  return true;
}

// Indexed by candidate type, starting at ICE_CANDIDATE_HOST.
const char* const k_candidate_types[] = {"host", "srflx", "prflx", "relay"};
// Entry 0 stands for SDP_SSRC_OTHER, whose name is kept in the attribute itself; the lookups start
// after it and so never compare with the null.
const char* const k_ssrc_kinds[] = {nullptr, "cname", "label", "msid", "mslabel"};
const char* const k_setup_roles[] = {"", "active", "actpass", "passive", "holdconn"};

}  // namespace

// ---- SDES ---------------------------------------------------------------

bool sdp_crypto_parameter_t::add_key(const uint8_t* key, size_t length, uint64_t lifetime, uint32_t mki,
                                     uint32_t mki_length) {
  // Refused input leaves the key list unchanged. A lifetime of 0 and an mki_length of 0 mean that
  // the field is absent, which is how format reads them.
  if (keys.size() >= max_keys || !key || length == 0 || length > sdp_crypto_key_t::max_key) return false;
  sdp_crypto_key_t k;
  std::memcpy(k.key, key, length);
  k.length = length;
  k.lifetime = lifetime;
  k.mki = mki;
  k.mki_length = mki_length;
  keys.push_back(k);
  return true;
}

// Numbers outside the table give the name of entry 0, never null.
const char* sdp_crypto_parameter_t::get_crypto_suite_name(int suite) {
  if (suite <= 0 || suite >= k_suite_count) return k_suites[0].name;
  return k_suites[suite].name;
}

int sdp_crypto_parameter_t::get_crypto_suite(std::string_view name) {
  for (int i = 1; i < k_suite_count; ++i)
    if (name == k_suites[i].name) return i;
  return SDP_CRYPTO_SUITE_UNKNOWN;
}

// 0 for an unknown suite, which parse takes as "no length to compare with".
size_t sdp_crypto_parameter_t::get_crypto_key_length(int suite) {
  if (suite <= 0 || suite >= k_suite_count) return 0;
  return k_suites[suite].key_length;
}

namespace {

// "inline:" key||salt ["|" lifetime] ["|" mki ":" length]
bool parse_key_param(std::string_view text, size_t expected_length, sdp_crypto_key_t* key) {
  constexpr std::string_view prefix = "inline:";
  if (text.size() <= prefix.size() || !equal_nocase(text.substr(0, prefix.size()), prefix)) return false;
  text.remove_prefix(prefix.size());
  std::string_view rest;
  std::string_view b64 = sdp_text::split(text, '|', &rest);
  // A view shorter than the whole text means that a separator was found, which also tells "key|"
  // from "key".
  bool more = b64.size() < text.size();
  sdp_crypto_key_t k;
  int n = Base64Decode(b64.data(), b64.size(), k.key, sizeof k.key);
  if (n <= 0) return false;
  k.length = static_cast<size_t>(n);
  // The key must have exactly the suite's length; expected_length 0, for an unknown suite, accepts
  // what was decoded.
  if (expected_length && k.length != expected_length) return false;
  // Up to two fields follow; the one with a colon is the MKI.
  for (int field = 0; more && field < 2; ++field) {
    std::string_view next;
    std::string_view part = sdp_text::split(rest, '|', &next);
    more = part.size() < rest.size();
    rest = next;
    std::string_view mki_length;
    std::string_view mki = sdp_text::split(part, ':', &mki_length);
    // The same size comparison shows whether the field has a colon: "1:4" is MKI 1 sent in 4
    // bytes, "2^31" has none and is a lifetime.
    if (mki.size() < part.size()) {
      if (k.mki_length) return false;
      if (!parse_number<uint32_t>(mki, UINT32_MAX, &k.mki, 10) ||
          !parse_number<uint32_t>(mki_length, 128, &k.mki_length, 3) || k.mki_length == 0)
        return false;
    } else {
      // A lifetime may appear once and only ahead of the MKI.
      if (k.lifetime || k.mki_length) return false;
      if (part.size() > 2 && part[0] == '2' && part[1] == '^') {
        uint32_t exponent = 0;
        if (!parse_number<uint32_t>(part.substr(2), 63, &exponent, 2) || exponent == 0) return false;
        // "2^31" becomes 2147483648. The exponent is limited to 63 because a shift by 64 would be
        // undefined.
        k.lifetime = uint64_t{1} << exponent;
      } else if (!parse_number<uint64_t>(part, UINT64_MAX, &k.lifetime) || k.lifetime == 0) {
        return false;
      }
    }
  }
  // A third field after the key is an error, not ignored.
  if (more) return false;
  *key = k;
  return true;
}

}  // namespace

// Reads tag, suite and key list, then optional session parameters, separated as next_field does
// it.
bool sdp_crypto_parameter_t::parse(std::string_view value) {
  std::string_view rest = value;
  std::string_view tag_text = next_field(&rest);
  std::string_view suite_text = next_field(&rest);
  std::string_view keys_text = next_field(&rest);
  sdp_crypto_parameter_t p;
  if (!parse_number<uint32_t>(tag_text, max_tag, &p.tag, 9)) return false;
  if (!sdp_text::is_token(suite_text) || suite_text.size() > max_suite_name) return false;
  p.suite = get_crypto_suite(suite_text);
  // The name of an unknown suite is kept so that format can write the line back unchanged in that
  // part.
  if (p.suite == SDP_CRYPTO_SUITE_UNKNOWN) p.suite_name.assign(suite_text);
  if (keys_text.empty()) return false;
  size_t expected = get_crypto_key_length(p.suite);
  while (!keys_text.empty()) {
    std::string_view next;
    std::string_view one = sdp_text::split(keys_text, ';', &next);
    bool more = one.size() < keys_text.size();
    sdp_crypto_key_t key;
    if (p.keys.size() >= max_keys || !parse_key_param(one, expected, &key)) return false;
    p.keys.push_back(key);
    keys_text = next;
    // A separator with nothing behind it, as in "inline:...;", is refused.
    if (more && keys_text.empty()) return false;
  }
  for (std::string_view param = next_field(&rest); !param.empty(); param = next_field(&rest)) {
    if (param == "UNENCRYPTED_SRTP") {
      p.unencrypted_srtp = 1;
    } else if (param == "UNENCRYPTED_SRTCP") {
      p.unencrypted_srtcp = 1;
    } else if (param == "UNAUTHENTICATED_SRTP") {
      p.unauthenticated_srtp = 1;
    } else {
      // Parameters not known here are kept, joined by single spaces, for format to repeat. The
      // size is worked out with the separator before anything is appended, so the limit holds for
      // the joined text.
      if (!sdp_text::is_visible(param)) return false;
      size_t size = p.session_parameters.size() + (p.session_parameters.empty() ? 0 : 1) + param.size();
      if (size > max_session_parameters) return false;
      if (!p.session_parameters.empty()) p.session_parameters += ' ';
      p.session_parameters.append(param);
    }
  }
  *this = std::move(p);
  return true;
}

// Writes what parse reads. Key lengths are checked inside the loop, after text has been appended,
// so on false the caller must discard what was added to out.
bool sdp_crypto_parameter_t::format(std::string& out) const {
  const char* name = suite == SDP_CRYPTO_SUITE_UNKNOWN ? suite_name.c_str() : get_crypto_suite_name(suite);
  if (suite < 0 || suite >= k_suite_count || !sdp_text::is_token(name) || keys.empty() || tag > max_tag ||
      keys.size() > max_keys)
    return false;
  if (!session_parameters.empty() && !sdp_text::is_line_safe(session_parameters)) return false;
  append_uint(out, tag);
  out += ' ';
  out += name;
  out += ' ';
  for (size_t i = 0; i < keys.size(); ++i) {
    const sdp_crypto_key_t& k = keys[i];
    if (k.length == 0 || k.length > sdp_crypto_key_t::max_key) return false;
    if (i) out += ';';
    out += "inline:";
    out += Base64Encode(k.key, k.length);
    if (k.lifetime) {
      out += '|';
      // Written as a plain number: a lifetime parsed from "2^20" goes out as 1048576, which parse
      // reads as the same value.
      append_uint(out, k.lifetime);
    }
    if (k.mki_length) {
      if (k.mki_length > 128) return false;
      out += '|';
      append_uint(out, k.mki);
      out += ':';
      append_uint(out, k.mki_length);
    }
  }
  if (unencrypted_srtp) out += " UNENCRYPTED_SRTP";
  if (unencrypted_srtcp) out += " UNENCRYPTED_SRTCP";
  if (unauthenticated_srtp) out += " UNAUTHENTICATED_SRTP";
  if (!session_parameters.empty()) {
    out += ' ';
    out += session_parameters;
  }
  return true;
}

// ---- DTLS ---------------------------------------------------------------

const char* sdp_get_setup_role_name(int role) {
  // Roles outside the range, DTLS_ROLE_NONE among them, give an empty string.
  if (role < DTLS_ROLE_ACTIVE || role > DTLS_ROLE_HOLDCONN) return k_setup_roles[0];
  return k_setup_roles[role];
}

// Compares without regard to case. An unknown or empty name gives DTLS_ROLE_NONE.
int sdp_get_setup_role(std::string_view name) {
  for (int role = DTLS_ROLE_ACTIVE; role <= DTLS_ROLE_HOLDCONN; ++role)
    if (equal_nocase(name, k_setup_roles[role])) return role;
  return DTLS_ROLE_NONE;
}

bool sdp_fingerprint_t::set_hash(const char* algorithm_name, const uint8_t* hash, size_t hash_length) {
  // All checks come before the first assignment, so a refused hash leaves the previous fingerprint
  // in place.
  if (!algorithm_name || !hash || hash_length == 0 || hash_length > max_bytes) return false;
  std::string_view name(algorithm_name);
  if (!sdp_text::is_token(name) || name.size() > max_algorithm) return false;
  algorithm = lower_text(name);
  std::memcpy(bytes, hash, hash_length);
  length = hash_length;
  return true;
}

bool sdp_fingerprint_t::parse(std::string_view value) {
  std::string_view rest = value;
  std::string_view name = next_field(&rest);
  std::string_view hex = next_field(&rest);
  // Exactly two fields are allowed; a third makes the value invalid.
  if (!sdp_text::is_token(name) || name.size() > max_algorithm || hex.empty() || !next_field(&rest).empty())
    return false;
  // "XX" then ":XX" for each further byte.
  if ((hex.size() + 1) % 3 != 0 || (hex.size() + 1) / 3 > max_bytes) return false;
  // Collected apart from the member, so that a bad digit late in the text does not leave a mixture
  // of old and new bytes.
  uint8_t parsed[max_bytes];
  size_t n = 0;
  for (size_t i = 0; i < hex.size(); i += 3) {
    int hi = hex_value(hex[i]);
    int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < hex.size() && hex[i + 2] != ':')) return false;
    parsed[n++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  algorithm = lower_text(name);
  std::memcpy(bytes, parsed, n);
  length = n;
  return true;
}

// Upper-case digits with colons between the bytes: 0x0A, 0xFF is written "0A:FF". Everything is
// checked first, so out is untouched on false.
bool sdp_fingerprint_t::format(std::string& out) const {
  if (length == 0 || length > max_bytes || !sdp_text::is_token(algorithm) || algorithm.size() > max_algorithm)
    return false;
  static const char digits[] = "0123456789ABCDEF";
  out += algorithm;
  out += ' ';
  for (size_t i = 0; i < length; ++i) {
    if (i) out += ':';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return true;
}

// ---- ICE ----------------------------------------------------------------

void sdp_ice_candidate_t::set_address(in_addr address_value) {
  // Sets both forms together: format and generate_foundation use the text, not the binary address.
  ipv4 = address_value;
  address = net_t::address_string(address_value);
}

void sdp_ice_candidate_t::generate_foundation() {
  // Candidates with the same type, transport and address get the same foundation, so these fields
  // must be set before the call. The port and component are left out, which lets the RTP and RTCP
  // candidates of one address share it.
  std::string basis = std::to_string(type) + '/' + std::to_string(transport) + '/' + address;
  uint64_t h = hal_keyed_hash(basis.data(), basis.size());
  // Eight hex digits and the terminator; the low 32 bits of the hash are used. Hex digits are
  // within the alphabet that format demands.
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(h & 0xffffffffu));
  foundation = text;
}

// The ICE priority formula: type in the top byte, local preference in the middle 16 bits, 256
// minus the component at the bottom. A host candidate with preference 65535 for RTP gets 126 *
// 2^24 + 65535 * 256 + 255 = 2130706431, and its RTCP partner one less.
uint32_t sdp_ice_candidate_t::generate_priority(int candidate_type, uint32_t local_preference, bool rtp) {
  uint32_t type_preference = 0;
  switch (candidate_type) {
    case ICE_CANDIDATE_HOST: type_preference = 126; break;
    case ICE_CANDIDATE_PRFLX: type_preference = 110; break;
    case ICE_CANDIDATE_SRFLX: type_preference = 100; break;
    // Relay candidates, and types not known here, rank last.
    default: type_preference = 0; break;
  }
  uint32_t component = rtp ? 1 : 2;
  // The mask keeps a larger preference from spilling into the type's bits.
  return (type_preference << 24) | ((local_preference & 0xffff) << 8) | (256 - component);
}

// Name and value are written as two separate words, so neither may be empty or contain a space;
// otherwise the pairs would shift when read back.
bool sdp_ice_candidate_t::add_ice_param(std::string_view name, std::string_view value) {
  if (params.size() >= max_params || name.size() > max_param_text || value.size() > max_param_text ||
      !sdp_text::is_token(name) || !sdp_text::is_visible(value) || value.empty())
    return false;
  params.emplace_back(std::string(name), std::string(value));
  return true;
}

const char* sdp_ice_candidate_t::get_type_name(int candidate_type) {
  if (candidate_type < ICE_CANDIDATE_HOST || candidate_type > ICE_CANDIDATE_RELAY) return "";
  return k_candidate_types[candidate_type];
}

// The first eight fields have fixed places. A missing one comes back empty and is refused by its
// own check below.
bool sdp_ice_candidate_t::parse(std::string_view value) {
  std::string_view rest = value;
  sdp_ice_candidate_t c;
  std::string_view foundation_text = next_field(&rest);
  std::string_view component_text = next_field(&rest);
  std::string_view transport_text = next_field(&rest);
  std::string_view priority_text = next_field(&rest);
  std::string_view address_text = next_field(&rest);
  std::string_view port_text = next_field(&rest);
  std::string_view typ = next_field(&rest);
  std::string_view type_text = next_field(&rest);
  // The transport is compared without regard to case; "typ" and the type name have to match
  // exactly.
  if (!is_ice_chars(foundation_text, 1, max_foundation)) return false;
  c.foundation.assign(foundation_text);
  if (!parse_number<uint32_t>(component_text, 256, &c.component, 3) || c.component == 0) return false;
  if (equal_nocase(transport_text, "udp"))
    c.transport = ICE_TRANSPORT_UDP;
  else if (equal_nocase(transport_text, "tcp"))
    c.transport = ICE_TRANSPORT_TCP;
  else
    return false;
  if (!parse_number<uint32_t>(priority_text, UINT32_MAX, &c.priority, 10)) return false;
  if (!is_candidate_address(address_text)) return false;
  c.address.assign(address_text);
  // A host name or IPv6 address is valid too; ipv4 is then zero and only the text tells the
  // address.
  if (!sdp_text::parse_ipv4(address_text, &c.ipv4)) c.ipv4 = in_addr{};
  if (!parse_number<uint16_t>(port_text, 65535, &c.port, 5)) return false;
  if (typ != "typ") return false;
  // -1 marks "no match yet", since every type's number is a valid table index.
  c.type = -1;
  for (int t = ICE_CANDIDATE_HOST; t <= ICE_CANDIDATE_RELAY; ++t)
    if (type_text == k_candidate_types[t]) c.type = t;
  if (c.type < 0) return false;
  std::string_view name = next_field(&rest);
  // raddr and rport are optional but come in this order, and each one read moves name on to the
  // next word.
  if (name == "raddr") {
    std::string_view related = next_field(&rest);
    if (!is_candidate_address(related)) return false;
    c.related_address.assign(related);
    name = next_field(&rest);
  }
  if (name == "rport") {
    // A related port without a related address is refused.
    if (c.related_address.empty() || !parse_number<uint16_t>(next_field(&rest), 65535, &c.related_port, 5))
      return false;
    name = next_field(&rest);
  }
  // What remains must be name and value pairs. A name without a value yields an empty value, which
  // add_ice_param refuses, as it does pairs past max_params.
  for (; !name.empty(); name = next_field(&rest))
    if (!c.add_ice_param(name, next_field(&rest))) return false;
  *this = std::move(c);
  return true;
}

// The fixed fields are checked before writing, but the extension pairs only as they are reached,
// so out may hold part of a candidate when this returns false.
bool sdp_ice_candidate_t::format(std::string& out) const {
  if (!is_ice_chars(foundation, 1, max_foundation) || component == 0 || component > 256 ||
      !is_candidate_address(address) || type < ICE_CANDIDATE_HOST || type > ICE_CANDIDATE_RELAY ||
      (transport != ICE_TRANSPORT_UDP && transport != ICE_TRANSPORT_TCP) || params.size() > max_params)
    return false;
  if (!related_address.empty() && !is_candidate_address(related_address)) return false;
  out += foundation;
  out += ' ';
  append_uint(out, component);
  out += transport == ICE_TRANSPORT_UDP ? " UDP " : " TCP ";
  append_uint(out, priority);
  out += ' ';
  out += address;
  out += ' ';
  append_uint(out, port);
  out += " typ ";
  out += k_candidate_types[type];
  // The two related fields are written together, so a candidate parsed with raddr alone gains an
  // rport.
  if (!related_address.empty()) {
    out += " raddr ";
    out += related_address;
    out += " rport ";
    append_uint(out, related_port);
  }
  for (const auto& [name, value] : params) {
    if (!sdp_text::is_token(name) || value.empty() || !sdp_text::is_visible(value)) return false;
    out += ' ';
    out += name;
    out += ' ';
    out += value;
  }
  return true;
}

// At 6 bits a character the minimum lengths carry 24 bits for the fragment and 132 for the
// password.
bool sdp_is_ice_ufrag(std::string_view text) { return is_ice_chars(text, 4, 256); }
bool sdp_is_ice_pwd(std::string_view text) { return is_ice_chars(text, 22, 256); }

namespace {

// Fails when the random source does, leaving out as it was, so callers must check the result
// before they use the credentials.
bool random_ice_chars(std::string& out, size_t count) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint8_t random[32];
  if (count > sizeof random || !crypto_get_random(random, count)) return false;
  out.clear();
  // The alphabet has 64 characters, so the low 6 bits of a random byte pick each one with equal
  // chance; another size would need a different reduction.
  for (size_t i = 0; i < count; ++i) out += alphabet[random[i] & 63];
  return true;
}

}  // namespace

// 8 characters hold 48 random bits and the password's 24 hold 144, both above the minimums
// accepted by the checks above.
bool sdp_generate_ice_ufrag(std::string& out) { return random_ice_chars(out, 8); }
bool sdp_generate_ice_pwd(std::string& out) { return random_ice_chars(out, 24); }

// ---- Sources ------------------------------------------------------------

const char* sdp_ssrc_attribute_t::get_kind_name(int kind) {
  // Null for SDP_SSRC_OTHER and for numbers out of range; format treats a null as failure.
  if (kind <= SDP_SSRC_OTHER || kind > SDP_SSRC_MSLABEL) return nullptr;
  return k_ssrc_kinds[kind];
}

// Splits "1234 cname:abc" at the first space and then at the first colon, so the value may itself
// contain spaces and colons. Without a colon the value is empty.
bool sdp_ssrc_attribute_t::parse(std::string_view text) {
  std::string_view rest;
  std::string_view id = sdp_text::split(text, ' ', &rest);
  sdp_ssrc_attribute_t a;
  if (!parse_number<uint32_t>(id, UINT32_MAX, &a.ssrc, 10)) return false;
  std::string_view value;
  std::string_view name = sdp_text::split(rest, ':', &value);
  if (!sdp_text::is_token(name) || name.size() > max_name) return false;
  // The value is free text, so it is checked for characters that would break the line it is later
  // written into.
  if (value.size() > max_value || !sdp_text::is_line_safe(value)) return false;
  for (int kind = SDP_SSRC_CNAME; kind <= SDP_SSRC_MSLABEL; ++kind)
    if (name == k_ssrc_kinds[kind]) a.kind = kind;
  // Only an unrecognised name is stored; for the known kinds the number is enough and format takes
  // the name from the table.
  if (a.kind == SDP_SSRC_OTHER) a.name.assign(name);
  a.value.assign(value);
  *this = std::move(a);
  return true;
}

bool sdp_ssrc_attribute_t::format(std::string& out) const {
  const char* attribute = kind == SDP_SSRC_OTHER ? name.c_str() : get_kind_name(kind);
  if (!attribute || !sdp_text::is_token(attribute) || std::strlen(attribute) > max_name ||
      value.size() > max_value || !sdp_text::is_line_safe(value))
    return false;
  append_uint(out, ssrc);
  out += ' ';
  out += attribute;
  // An empty value is written without the colon, so "label" and "label:" both go out as "label".
  if (!value.empty()) {
    out += ':';
    out += value;
  }
  return true;
}
