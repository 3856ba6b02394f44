/*
 * Reads one media section of a session description into fields and writes those fields back as SDP
 * lines. Reading runs in a fixed order: decode_media_line takes the m= value and creates the
 * scratch reader_, decode_attribute is then called for each a= line, and decode_finish fills in
 * formats that got no rtpmap and drops reader_. Setters serve a section built locally, and encode
 * turns either kind into text. The protocol decides where formats live: an RTP section uses
 * formats_, others use tokens_. Connection and direction fall back to the owning session when the
 * section has none of its own.
 */
#include "sdp_media_description.h"

#include <cstdio>
#include <cstring>

#include "hal_net.h"
#include "sdp_session.h"
#include "sdp_text.h"

using sdp_text::next_field;
using sdp_text::append_uint;
using sdp_text::parse_number;

namespace {

// Indexed directly by direction value, so the order must follow the SDP_DIRECTION_ constants from
// SDP_DIRECTION_INACTIVE to SDP_DIRECTION_SENDRECV.
const char* const k_direction_names[] = {"inactive", "recvonly", "sendonly", "sendrecv"};
// Indexed by media type from SDP_MEDIA_AUDIO to SDP_MEDIA_IMAGE; a new entry needs the loop bound
// in sdp_get_media_type and the range test in the constructor moved with it.
const char* const k_media_names[] = {"audio", "video", "image"};

// Accepts token characters plus '/', so "UDP/TLS/RTP/SAVPF" passes while a space, which would
// split the m= line into an extra field, does not.
bool is_protocol(std::string_view s) {
  if (s.empty() || s.size() > sdp_media_description_t::max_protocol) return false;
  for (char c : s)
    if (!sdp_text::is_token_char(c) && c != '/') return false;
  return true;
}

// The encoding name of an rtpmap: token characters but '/'.
bool is_encoding_name(std::string_view s) {
  // A '/' has to be refused here because the rtpmap reader splits name, rate and channels on it.
  return !s.empty() && s.size() <= payload_format_t::max_name && sdp_text::is_token(s);
}

}  // namespace

// The -1 result is how decode_attribute learns that a name is some other attribute, so it must
// stay outside the range of direction values.
int sdp_direction_from_attribute(std::string_view name) {
  for (int d = SDP_DIRECTION_INACTIVE; d <= SDP_DIRECTION_SENDRECV; ++d)
    if (name == k_direction_names[d]) return d;
  return -1;
}

const char* sdp_get_direction_name(int direction) {
  if (direction < SDP_DIRECTION_INACTIVE || direction > SDP_DIRECTION_SENDRECV) return "none";
  return k_direction_names[direction];
}

// The match is exact and case-sensitive; other names are still usable, as SDP_MEDIA_OTHER.
int sdp_get_media_type(std::string_view media_name) {
  for (int type = SDP_MEDIA_AUDIO; type <= SDP_MEDIA_IMAGE; ++type)
    if (media_name == k_media_names[type]) return type;
  return SDP_MEDIA_OTHER;
}


// An explicit name wins over the one implied by type and is cut to max_media_name. It is not
// checked for token characters here; encode does that.
sdp_media_description_t::sdp_media_description_t(sdp_session_t* session, int type, const char* media_name)
    : session_(session), type_(type) {
  if (media_name && *media_name)
    media_name_.assign(std::string_view(media_name).substr(0, max_media_name));
  else if (type >= SDP_MEDIA_AUDIO && type <= SDP_MEDIA_IMAGE)
    media_name_ = k_media_names[type];
  // This protocol holds no "RTP/", so an image section starts out with its formats in tokens_.
  if (type_ == SDP_MEDIA_IMAGE) protocol_ = "udptl";
}

// A refused protocol leaves the previous one in place.
bool sdp_media_description_t::set_protocol(std::string_view protocol) {
  if (!is_protocol(protocol)) return false;
  protocol_.assign(protocol);
  return true;
}

// Searches anywhere in the text, so both "RTP/SAVP" and "UDP/TLS/RTP/SAVPF" count as RTP and
// "udptl" does not. Changing the protocol after formats were added switches which list encode
// writes.
bool sdp_media_description_t::is_rtp() const { return protocol_.find("RTP/") != std::string::npos; }

// Returns the payload type the format ended up with, which may differ from the one passed in, or
// -1 when it is empty or cannot be added. Callers that refer to the format by number must use the
// result.
int sdp_media_description_t::add_media_format(const payload_format_t& format) {
  if (format.is_empty()) return -1;
  int pt = format.payload_type();
  // A number already in use, or above the limit, is replaced by the lowest free one from
  // first_dynamic_type upward. If two formats both ask for 100, the first keeps it and the second
  // is moved.
  if (pt > payload_format_t::max_payload_type || formats_.find(pt) >= 0) {
    pt = -1;
    for (int candidate = payload_format_t::first_dynamic_type; candidate <= payload_format_t::max_payload_type;
         ++candidate) {
      if (formats_.find(candidate) < 0) {
        pt = candidate;
        break;
      }
    }
    if (pt < 0) return -1;
  }
  payload_format_t copy = format;
  copy.set_payload_type(pt);
  return formats_.add_format(copy) < 0 ? -1 : pt;
}

// Earlier formats have first claim on their numbers, so the order of the set matters. One that
// add_media_format refuses is left out. The argument must not be this section's own set, which is
// emptied before the copy.
void sdp_media_description_t::set_media_formats(const payload_set_t& formats) {
  formats_.remove_all();
  for (int i = 0; i < formats.count(); ++i) add_media_format(formats[i]);
}

bool sdp_media_description_t::add_format_token(std::string_view token) {
  if (tokens_.size() >= max_format_tokens || token.size() > max_format_token || !sdp_text::is_token(token))
    return false;
  tokens_.emplace_back(token);
  return true;
}

// The section's own connection wins, then the session's, then the caller's default.
in_addr sdp_media_description_t::get_address(in_addr default_address) const {
  if (has_connection_) return connection_;
  if (session_ && session_->has_connection()) return session_->get_connection();
  return default_address;
}

// The binary address and its text must change together: get_address returns the first and encode
// writes the second.
void sdp_media_description_t::set_connection(in_addr address) {
  has_connection_ = true;
  connection_ = address;
  connection_text_ = net_t::address_string(address);
}

// SDP_DIRECTION_NONE means the section states no direction, which is what lets the session's value
// show through.
int sdp_media_description_t::get_direction() const {
  if (direction_ != SDP_DIRECTION_NONE) return direction_;
  if (session_) return session_->get_direction();
  return SDP_DIRECTION_NONE;
}

// The pointer refers into the vector, so adding another crypto attribute may invalidate it.
const sdp_crypto_parameter_t* sdp_media_description_t::get_crypto_at(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= crypto_.size()) return nullptr;
  return &crypto_[static_cast<size_t>(index)];
}

// Finds the attribute with this tag or creates a blank one, which the caller must fill with a
// suite and keys. Returns null when a new entry would exceed max_crypto or the tag is over
// 999999999. The pointer holds until crypto_ next grows.
sdp_crypto_parameter_t* sdp_media_description_t::get_crypto(uint32_t tag) {
  for (sdp_crypto_parameter_t& c : crypto_)
    if (c.tag == tag) return &c;
  if (crypto_.size() >= max_crypto || tag > sdp_crypto_parameter_t::max_tag) return nullptr;
  crypto_.emplace_back();
  crypto_.back().tag = tag;
  return &crypto_.back();
}

// A port of 0 makes encode omit the a=rtcp line, address included.
void sdp_media_description_t::set_rtcp(uint16_t port, in_addr address) {
  rtcp_port_ = port;
  rtcp_address_ = address;
  has_rtcp_address_ = true;
}

// An empty mid is accepted and clears the attribute.
bool sdp_media_description_t::set_mid_attribute(std::string_view mid) {
  if (mid.size() > max_mid || (!mid.empty() && !sdp_text::is_token(mid))) return false;
  mid_.assign(mid);
  return true;
}

const sdp_ssrc_attribute_t* sdp_media_description_t::get_ssrc_at(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= ssrc_.size()) return nullptr;
  return &ssrc_[static_cast<size_t>(index)];
}

// Takes the named kinds, 1 to 4. SDP_SSRC_OTHER is refused because this overload has no way to
// receive the attribute's name.
bool sdp_media_description_t::add_ssrc_attribute(uint32_t ssrc, int kind, std::string_view text) {
  if (ssrc_.size() >= max_ssrc || kind <= SDP_SSRC_OTHER || kind > SDP_SSRC_MSLABEL ||
      text.size() > sdp_ssrc_attribute_t::max_value || !sdp_text::is_line_safe(text))
    return false;
  sdp_ssrc_attribute_t a;
  a.ssrc = ssrc;
  a.kind = kind;
  a.value.assign(text);
  ssrc_.push_back(std::move(a));
  return true;
}

// An attribute of another kind carries its own name, so it is validated by formatting it into a
// throwaway string; one that could not be written is never stored.
bool sdp_media_description_t::add_ssrc_attribute(const sdp_ssrc_attribute_t& attribute) {
  if (attribute.kind != SDP_SSRC_OTHER) return add_ssrc_attribute(attribute.ssrc, attribute.kind, attribute.value);
  std::string checked;
  if (ssrc_.size() >= max_ssrc || !attribute.format(checked)) return false;
  ssrc_.push_back(attribute);
  return true;
}

// Empty text clears the fragment; other text must meet the ice-ufrag rule or the old value stays.
bool sdp_media_description_t::set_ice_ufrag(std::string_view ufrag) {
  if (!ufrag.empty() && !sdp_is_ice_ufrag(ufrag)) return false;
  ice_ufrag_.assign(ufrag);
  return true;
}

bool sdp_media_description_t::set_ice_pwd(std::string_view pwd) {
  if (!pwd.empty() && !sdp_is_ice_pwd(pwd)) return false;
  ice_pwd_.assign(pwd);
  return true;
}

// Both values are made before either is stored, so a failure keeps the old pair and a new fragment
// never ends up beside an old password.
bool sdp_media_description_t::generate_ice_credentials() {
  std::string ufrag, pwd;
  if (!sdp_generate_ice_ufrag(ufrag) || !sdp_generate_ice_pwd(pwd)) return false;
  ice_ufrag_ = std::move(ufrag);
  ice_pwd_ = std::move(pwd);
  return true;
}

const sdp_ice_candidate_t* sdp_media_description_t::get_candidate_at(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= candidates_.size()) return nullptr;
  return &candidates_[static_cast<size_t>(index)];
}

// The candidate's fields are not checked here; one that cannot be formatted makes the later encode
// fail.
bool sdp_media_description_t::add_candidate(const sdp_ice_candidate_t& candidate) {
  if (candidates_.size() >= max_candidates) return false;
  candidates_.push_back(candidate);
  return true;
}

// ---- reader ---------------------------------------------------------------

// "media port[/count] proto fmt ..."
bool sdp_media_description_t::decode_media_line(std::string_view value, const char** error) {
  std::string_view rest = value;
  std::string_view port_field = next_field(&rest);
  std::string_view proto = next_field(&rest);
  std::string_view count_text;
  // For "49170/2" this gives port_text "49170" and count_text "2". Without a '/' port_text is as
  // long as port_field, which is how the count check below is skipped.
  std::string_view port_text = sdp_text::split(port_field, '/', &count_text);
  // The comma expression sets the error text and returns false; the same form is used for the
  // other errors in the reader.
  if (!parse_number<uint16_t>(port_text, 65535, &port_, 5)) return *error = "bad media port", false;
  if (port_text.size() < port_field.size() &&
      (!parse_number<uint16_t>(count_text, 65535, &port_count_, 5) || port_count_ == 0))
    return *error = "bad media port count", false;
  if (!set_protocol(proto)) return *error = "bad media protocol", false;
  bool rtp = is_rtp();
  // From here until decode_finish, reader_ maps a payload type to its index in formats_ and
  // records which types have had an rtpmap.
  reader_ = std::make_unique<reader_t>();
  // Filling with -1 sets each byte to 0xff, which reads as -1, "not listed". Entries are stored
  // through int8_t, so an index in formats_ must not exceed 127.
  std::memset(reader_->pt_index, -1, sizeof reader_->pt_index);
  std::memset(reader_->pt_mapped, 0, sizeof reader_->pt_mapped);
  // Counts fields as written, repeats included: "0 0" counts two but adds one format.
  size_t listed = 0;
  for (std::string_view fmt = next_field(&rest); !fmt.empty(); fmt = next_field(&rest)) {
    ++listed;
    if (rtp) {
      int pt = 0;
      if (!parse_number<int>(fmt, payload_format_t::max_payload_type, &pt, 3))
        return *error = "bad payload type", false;
      if (reader_->pt_index[pt] >= 0) continue;  // listed twice
      // A placeholder without name or rate; an rtpmap or decode_finish supplies them later.
      int index = formats_.add_format(payload_format_t(nullptr, pt, 0));
      if (index < 0) return *error = "too many payload types", false;
      reader_->pt_index[pt] = static_cast<int8_t>(index);
    } else if (!add_format_token(fmt)) {
      return *error = "bad media format", false;
    }
  }
  if (listed == 0) return *error = "media line without format", false;
  return true;
}

bool sdp_media_description_t::decode_attribute(std::string_view name, std::string_view value,
                                               const char** error) {
  // Directions are tested first, and a later direction line replaces an earlier one.
  int direction = sdp_direction_from_attribute(name);
  if (direction >= 0) {
    direction_ = direction;
    return true;
  }
  if (name == "rtpmap" || name == "fmtp") {
    std::string_view rest;
    std::string_view pt_text = sdp_text::split(value, ' ', &rest);
    rest = sdp_text::trim(rest);
    int pt = 0;
    // This test comes before the number is parsed, so that a non-RTP section whose fmtp does not
    // start with a payload type is not rejected.
    if (!is_rtp() || !reader_) return true;  // fmtp of a t38 line and the like
    if (!parse_number<int>(pt_text, payload_format_t::max_payload_type, &pt, 3))
      return *error = "bad rtpmap or fmtp payload type", false;
    if (reader_->pt_index[pt] < 0) return true;  // a type the m-line does not list
    payload_format_t* format = formats_.get(reader_->pt_index[pt]);
    if (name == "fmtp") {
      // The first fmtp with parameters counts; later ones for the same type are ignored.
      if (!format->parameters().empty()) return true;
      if (rest.empty() || !sdp_text::is_line_safe(rest) || !format->set_parameters(rest))
        return *error = "bad fmtp", false;
      return true;
    }
    if (reader_->pt_mapped[pt]) return true;
    std::string_view after_name;
    std::string_view encoding = sdp_text::split(rest, '/', &after_name);
    std::string_view channels_text;
    std::string_view rate_text = sdp_text::split(after_name, '/', &channels_text);
    uint32_t rate = 0, channels = 0;
    // Tells "48000" from "48000/". For "opus/48000/2", after_name is "48000/2" and rate_text
    // "48000", so 5 < 7 and channels is read as 2. Without the second '/', channels stays 0,
    // meaning not given.
    bool has_channels = rate_text.size() < after_name.size();
    if (!is_encoding_name(encoding) || !parse_number<uint32_t>(rate_text, UINT32_MAX, &rate, 10) || rate == 0 ||
        (has_channels && (!parse_number<uint32_t>(channels_text, 255, &channels, 3) || channels == 0)))
      return *error = "bad rtpmap", false;
    // An fmtp may come before its rtpmap. The assignment below replaces the whole record, so the
    // parameters are copied out first and put back after it.
    std::string parameters = format->parameters();
    std::string encoding_name(encoding);
    *format = payload_format_t(encoding_name.c_str(), pt, rate, channels);
    format->set_parameters(parameters);
    reader_->pt_mapped[pt] = true;
    return true;
  }
  // An unreadable value, or one above 10000, ends as 0, which encode treats as no ptime.
  if (name == "ptime") {
    // A packet time is a hint: one this side cannot read is passed over.
    if (!parse_number<uint32_t>(value, 10000, &ptime_, 5)) ptime_ = 0;
    return true;
  }
  if (name == "crypto") {
    // An attribute this side cannot read is passed over (RFC 4568 6.1).
    sdp_crypto_parameter_t crypto;
    if (!crypto.parse(value)) return true;
    // Tags must be unique because get_crypto looks attributes up by tag and stops at the first
    // match. Attributes that failed to parse take no part in this check or in the limit.
    for (const sdp_crypto_parameter_t& c : crypto_)
      if (c.tag == crypto.tag) return *error = "repeated crypto tag", false;
    if (crypto_.size() >= max_crypto) return *error = "too many crypto attributes", false;
    crypto_.push_back(std::move(crypto));
    return true;
  }
  if (name == "fingerprint") {
    if (fingerprint_.is_set()) return true;  // the first one counts
    if (!fingerprint_.parse(value)) return *error = "bad fingerprint", false;
    return true;
  }
  if (name == "setup") {
    // The role for unknown text is also the "no a=setup" value, so it has to be turned into an
    // error here.
    setup_role_ = sdp_get_setup_role(value);
    if (setup_role_ == DTLS_ROLE_NONE) return *error = "bad setup", false;
    return true;
  }
  if (name == "rtcp-mux") {
    rtcp_mux_ = true;
    return true;
  }
  if (name == "rtcp") {
    std::string_view rest;
    std::string_view port_text = sdp_text::split(value, ' ', &rest);
    if (!parse_number<uint16_t>(port_text, 65535, &rtcp_port_, 5)) return *error = "bad rtcp", false;
    if (!rest.empty()) {
      std::string_view net = next_field(&rest);
      std::string_view type = next_field(&rest);
      std::string_view address = next_field(&rest);
      if (net != "IN" || type != "IP4" || !next_field(&rest).empty()) return *error = "bad rtcp address", false;
      if (!sdp_text::parse_ipv4(address, &rtcp_address_)) return *error = "bad rtcp address", false;
      has_rtcp_address_ = true;
    }
    return true;
  }
  if (name == "mid") {
    if (!mid_.empty()) return true;
    // The empty test is needed because set_mid_attribute would take an empty value as a request to
    // clear.
    if (value.empty() || !set_mid_attribute(value)) return *error = "bad mid", false;
    return true;
  }
  if (name == "ssrc") {
    sdp_ssrc_attribute_t ssrc;
    if (!ssrc.parse(value)) return true;
    if (ssrc_.size() >= max_ssrc) return *error = "too many ssrc attributes", false;
    ssrc_.push_back(std::move(ssrc));
    return true;
  }
  if (name == "ice-ufrag") {
    // Checked directly rather than through set_ice_ufrag, which would accept an empty value.
    if (!sdp_is_ice_ufrag(value)) return *error = "bad ice-ufrag", false;
    ice_ufrag_.assign(value);
    return true;
  }
  if (name == "ice-pwd") {
    if (!sdp_is_ice_pwd(value)) return *error = "bad ice-pwd", false;
    ice_pwd_.assign(value);
    return true;
  }
  if (name == "candidate") {
    // A candidate of a transport or type this side does not know is passed over.
    sdp_ice_candidate_t candidate;
    if (!candidate.parse(value)) return true;
    if (candidates_.size() >= max_candidates) return *error = "too many candidates", false;
    candidates_.push_back(std::move(candidate));
    return true;
  }
  // Unknown attributes are ignored, so a false result always comes with an error text.
  return true;
}

bool sdp_media_description_t::decode_finish(const char** error) {
  (void)error;
  // Without a decoded media line there is nothing to complete; this also makes a second call
  // harmless.
  if (!reader_) return true;
  for (int i = 0; i < formats_.count(); ++i) {
    payload_format_t* format = formats_.get(i);
    int pt = format->payload_type();
    // An rtpmap from the peer takes precedence over the static table, even for a statically
    // assigned number.
    if (reader_->pt_mapped[pt]) continue;
    if (const payload_format_t* known = payload_format_t::static_format(pt)) {
      // As with rtpmap, the fmtp parameters must survive the replacement of the record. A type
      // with neither an rtpmap nor a static entry stays nameless.
      std::string parameters = format->parameters();
      *format = *known;
      format->set_parameters(parameters);
    }
  }
  // After this, decode_attribute ignores rtpmap and fmtp lines.
  reader_.reset();
  return true;
}

// ---- writer ---------------------------------------------------------------

bool sdp_media_description_t::encode(std::string& out) const {
  // Text is appended to out as the checks proceed, so after a false result out may end in a
  // partial section and the caller must discard it.
  if (!sdp_text::is_token(media_name_) || media_name_.size() > max_media_name || !is_protocol(protocol_))
    return false;
  bool rtp = is_rtp();
  out += "m=";
  out += media_name_;
  out += ' ';
  append_uint(out, port_);
  if (port_count_) {
    out += '/';
    append_uint(out, port_count_);
  }
  out += ' ';
  out += protocol_;
  size_t listed = 0;
  if (rtp) {
    for (int i = 0; i < formats_.count(); ++i) {
      int pt = formats_[i].payload_type();
      if (pt < 0 || pt > payload_format_t::max_payload_type) return false;
      out += ' ';
      append_uint(out, static_cast<uint64_t>(pt));
      ++listed;
    }
  } else {
    for (const std::string& token : tokens_) {
      if (!sdp_text::is_token(token)) return false;
      out += ' ';
      out += token;
      ++listed;
    }
  }
  if (listed == 0) {
    // A refused line still needs a format to be well formed.
    if (port_ != 0) return false;
    // With port 0, protocol "RTP/SAVPF" and no formats, an audio section gives "m=audio 0
    // RTP/SAVPF 0".
    out += " 0";
  }
  out += "\r\n";
  if (has_connection_) {
    if (!sdp_session_t::is_connection_text(connection_text_)) return false;
    out += "c=IN IP4 ";
    out += connection_text_;
    out += "\r\n";
  }
  if (rtcp_port_) {
    out += "a=rtcp:";
    append_uint(out, rtcp_port_);
    if (has_rtcp_address_) {
      out += " IN IP4 ";
      out += net_t::address_string(rtcp_address_);
    }
    out += "\r\n";
  }
  if (!ice_ufrag_.empty()) {
    if (!sdp_is_ice_ufrag(ice_ufrag_)) return false;
    out += "a=ice-ufrag:" + ice_ufrag_ + "\r\n";
  }
  if (!ice_pwd_.empty()) {
    if (!sdp_is_ice_pwd(ice_pwd_)) return false;
    out += "a=ice-pwd:" + ice_pwd_ + "\r\n";
  }
  for (const sdp_ice_candidate_t& candidate : candidates_) {
    out += "a=candidate:";
    if (!candidate.format(out)) return false;
    out += "\r\n";
  }
  if (fingerprint_.is_set()) {
    out += "a=fingerprint:";
    if (!fingerprint_.format(out)) return false;
    out += "\r\n";
  }
  if (setup_role_ != DTLS_ROLE_NONE) {
    // The range is checked before the name is looked up, so no placeholder name can reach the
    // line.
    if (setup_role_ < DTLS_ROLE_ACTIVE || setup_role_ > DTLS_ROLE_HOLDCONN) return false;
    out += "a=setup:";
    out += sdp_get_setup_role_name(setup_role_);
    out += "\r\n";
  }
  if (!mid_.empty()) {
    if (!sdp_text::is_token(mid_) || mid_.size() > max_mid) return false;
    out += "a=mid:" + mid_ + "\r\n";
  }
  if (rtcp_mux_) out += "a=rtcp-mux\r\n";
  if (rtp) {
    for (int i = 0; i < formats_.count(); ++i) {
      const payload_format_t& f = formats_[i];
      // A nameless format is listed on the m= line but gets no rtpmap. The limits on rate and
      // channels match those the reader enforces.
      if (!f.name().empty()) {
        if (!is_encoding_name(f.name()) || f.rate() == 0 || f.channels() > 255) return false;
        out += "a=rtpmap:";
        append_uint(out, static_cast<uint64_t>(f.payload_type()));
        out += ' ';
        out += f.name();
        out += '/';
        append_uint(out, f.rate());
        if (f.channels()) {
          out += '/';
          append_uint(out, f.channels());
        }
        out += "\r\n";
      }
      if (!f.parameters().empty()) {
        std::string_view p = f.parameters();
        // The reader trims fmtp text, so parameters with outer spaces would not read back the same
        // and are refused.
        if (!sdp_text::is_line_safe(p) || sdp_text::trim(p) != p || p.size() > payload_format_t::max_parameters)
          return false;
        out += "a=fmtp:";
        append_uint(out, static_cast<uint64_t>(f.payload_type()));
        out += ' ';
        out += p;
        out += "\r\n";
      }
    }
  }
  if (ptime_) {
    if (ptime_ > 10000) return false;
    out += "a=ptime:";
    append_uint(out, ptime_);
    out += "\r\n";
  }
  for (const sdp_crypto_parameter_t& crypto : crypto_) {
    out += "a=crypto:";
    if (!crypto.format(out)) return false;
    out += "\r\n";
  }
  if (direction_ != SDP_DIRECTION_NONE) {
    // Guards the table index below. The section's own direction is written here, not one inherited
    // from the session.
    if (direction_ < SDP_DIRECTION_INACTIVE || direction_ > SDP_DIRECTION_SENDRECV) return false;
    out += "a=";
    out += k_direction_names[direction_];
    out += "\r\n";
  }
  for (const sdp_ssrc_attribute_t& ssrc : ssrc_) {
    out += "a=ssrc:";
    if (!ssrc.format(out)) return false;
    out += "\r\n";
  }
  return true;
}
