#include "sdp_session.h"

#include <cstdio>
#include <cstring>

#include "hal_log.h"
#include "hal_net.h"
#include "sdp_text.h"

using sdp_text::next_field;
using sdp_text::append_uint;
using sdp_text::parse_number;

namespace {

bool is_host_name(std::string_view s) {
  if (s.empty() || s.size() > sdp_session_t::max_address) return false;
  bool letter = false;
  for (char c : s) {
    if (sdp_text::is_alpha(c)) letter = true;
    else if (!sdp_text::is_digit(c) && c != '.' && c != '-') return false;
  }
  // Digits and dots only is a (bad) address, not a name.
  return letter;
}

}  // namespace

sdp_session_t::sdp_session_t(log_utf8_t* log) : log_(log) {}

sdp_session_t::~sdp_session_t() = default;

void sdp_session_t::cleanup() {
  has_origin_ = false;
  origin_user_.clear();
  origin_id_ = 0;
  origin_version_ = 0;
  origin_address_.clear();
  session_name_.clear();
  has_connection_ = false;
  connection_ = in_addr{};
  connection_text_.clear();
  direction_ = SDP_DIRECTION_NONE;
  fingerprint_.clear();
  setup_role_ = DTLS_ROLE_NONE;
  ice_ufrag_.clear();
  ice_pwd_.clear();
  ice_lite_ = false;
  groups_.clear();
  hold_ = false;
  media_.clear();
}

bool sdp_session_t::is_connection_text(std::string_view text) {
  in_addr ignored;
  return sdp_text::parse_ipv4(text, &ignored) || is_host_name(text);
}

bool sdp_session_t::set_origin(const char* user, uint64_t id, uint64_t version, const char* address) {
  std::string_view u = user ? user : "";
  std::string_view a = address ? address : "";
  if (u.empty() || u.size() > max_origin_user || !sdp_text::is_visible(u) || !is_connection_text(a)) return false;
  has_origin_ = true;
  origin_user_.assign(u);
  origin_id_ = id;
  origin_version_ = version;
  origin_address_.assign(a);
  return true;
}

void sdp_session_t::set_connection(in_addr address) {
  has_connection_ = true;
  connection_ = address;
  connection_text_ = net_t::address_string(address);
}

sdp_media_description_t* sdp_session_t::get_media_description(int type) const {
  for (const auto& m : media_)
    if (m->get_type() == type) return m.get();
  return nullptr;
}

sdp_media_description_t* sdp_session_t::get_media_at(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= media_.size()) return nullptr;
  return media_[static_cast<size_t>(index)].get();
}

sdp_media_description_t* sdp_session_t::add_media_description(std::unique_ptr<sdp_media_description_t> media) {
  if (!media || media_.size() >= limits_.max_media) return nullptr;
  media->session_ = this;
  media_.push_back(std::move(media));
  return media_.back().get();
}

bool sdp_session_t::remove_media_description(int type) {
  for (auto it = media_.begin(); it != media_.end(); ++it) {
    if ((*it)->get_type() == type) {
      media_.erase(it);
      return true;
    }
  }
  return false;
}

std::unique_ptr<sdp_media_description_t> sdp_session_t::release_media_at(int index) {
  if (index < 0 || index >= get_media_count()) return nullptr;
  std::unique_ptr<sdp_media_description_t> media = std::move(media_[static_cast<size_t>(index)]);
  media_.erase(media_.begin() + index);
  return media;
}

bool sdp_session_t::set_ice_ufrag(std::string_view ufrag) {
  if (!ufrag.empty() && !sdp_is_ice_ufrag(ufrag)) return false;
  ice_ufrag_.assign(ufrag);
  return true;
}

bool sdp_session_t::set_ice_pwd(std::string_view pwd) {
  if (!pwd.empty() && !sdp_is_ice_pwd(pwd)) return false;
  ice_pwd_.assign(pwd);
  return true;
}

bool sdp_session_t::add_group(std::string_view group) {
  if (groups_.size() >= max_groups || group.empty() || group.size() > max_group || !sdp_text::is_line_safe(group) ||
      sdp_text::trim(group) != group)
    return false;
  groups_.emplace_back(group);
  return true;
}

// ---- reader ---------------------------------------------------------------

bool sdp_session_t::fail(const char* reason) {
  error_ = reason;
  return false;
}

bool sdp_session_t::decode(std::string_view text) {
  cleanup();
  error_ = "";
  error_line_ = 0;
  if (decode_lines(text)) return true;
  cleanup();
  if (log_)
    log_->log_warning_limited(u"sdp", u"decode refused at line %u : %S", static_cast<unsigned>(error_line_), error_);
  return false;
}

// "IN IP4 address": a dotted address or a host name; no multicast TTL.
bool sdp_session_t::decode_connection(std::string_view value, in_addr* address, std::string* text) {
  std::string_view rest = value;
  std::string_view net = next_field(&rest);
  std::string_view type = next_field(&rest);
  std::string_view host = next_field(&rest);
  if (net != "IN" || !next_field(&rest).empty() || host.empty()) return fail("bad connection line");
  if (type != "IP4") return fail("address type other than IN IP4");
  in_addr a{};
  if (!sdp_text::parse_ipv4(host, &a) && !is_host_name(host)) return fail("bad connection address");
  *address = a;
  text->assign(host);
  return true;
}

// "user id version IN IP4 address"
bool sdp_session_t::decode_origin(std::string_view value) {
  std::string_view rest = value;
  std::string_view user = next_field(&rest);
  std::string_view id = next_field(&rest);
  std::string_view version = next_field(&rest);
  std::string_view net = next_field(&rest);
  std::string_view type = next_field(&rest);
  std::string_view address = next_field(&rest);
  if (user.empty() || user.size() > max_origin_user || !sdp_text::is_visible(user) ||
      !parse_number<uint64_t>(id, UINT64_MAX, &origin_id_) ||
      !parse_number<uint64_t>(version, UINT64_MAX, &origin_version_) || net != "IN" || address.empty() ||
      !next_field(&rest).empty())
    return fail("bad origin line");
  if (type != "IP4") return fail("address type other than IN IP4");
  if (!is_connection_text(address)) return fail("bad origin address");
  origin_user_.assign(user);
  origin_address_.assign(address);
  has_origin_ = true;
  return true;
}

bool sdp_session_t::decode_attribute(std::string_view name, std::string_view value) {
  int direction = sdp_direction_from_attribute(name);
  if (direction >= 0) {
    direction_ = direction;
    return true;
  }
  if (name == "group") {
    if (!add_group(value)) return fail(groups_.size() >= max_groups ? "too many groups" : "bad group");
    return true;
  }
  if (name == "fingerprint") {
    if (fingerprint_.is_set()) return true;
    return fingerprint_.parse(value) || fail("bad fingerprint");
  }
  if (name == "setup") {
    setup_role_ = sdp_get_setup_role(value);
    return setup_role_ != DTLS_ROLE_NONE || fail("bad setup");
  }
  if (name == "ice-ufrag") {
    if (!sdp_is_ice_ufrag(value)) return fail("bad ice-ufrag");
    ice_ufrag_.assign(value);
    return true;
  }
  if (name == "ice-pwd") {
    if (!sdp_is_ice_pwd(value)) return fail("bad ice-pwd");
    ice_pwd_.assign(value);
    return true;
  }
  if (name == "ice-lite") {
    ice_lite_ = true;
    return true;
  }
  return true;
}

bool sdp_session_t::decode_lines(std::string_view text) {
  if (text.size() > limits_.max_text) return fail("text too long");
  size_t pos = 0;
  size_t lines = 0;
  bool seen_version = false, seen_name = false;
  sdp_media_description_t* media = nullptr;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++error_line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (++lines > limits_.max_lines) return fail("too many lines");
    if (line.size() > limits_.max_line) return fail("line too long");
    if (!sdp_text::is_line_safe(line)) return fail("control character in line");
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return fail("malformed line");
    char type = line[0];
    std::string_view value = line.substr(2);
    if (!seen_version) {
      if (type != 'v' || value != "0") return fail("first line is not v=0");
      seen_version = true;
      continue;
    }
    const char* error = "";
    switch (type) {
      case 'v':
        return fail("repeated v= line");
      case 'o':
        if (has_origin_ || media) return fail("misplaced o= line");
        if (!decode_origin(value)) return false;
        break;
      case 's':
        if (seen_name || media) return fail("misplaced s= line");
        if (value.size() > max_session_name) return fail("session name too long");
        seen_name = true;
        session_name_.assign(value);
        break;
      case 'c':
        if (media) {
          if (media->has_connection_) return fail("repeated c= line");
          if (!decode_connection(value, &media->connection_, &media->connection_text_)) return false;
          media->has_connection_ = true;
        } else {
          if (has_connection_) return fail("repeated c= line");
          if (!decode_connection(value, &connection_, &connection_text_)) return false;
          has_connection_ = true;
        }
        break;
      case 'm': {
        if (!has_origin_) return fail("no o= line");
        if (media_.size() >= limits_.max_media) return fail("too many media lines");
        if (media && !media->decode_finish(&error)) return fail(error);
        std::string_view rest = value;
        std::string_view name = next_field(&rest);
        if (!sdp_text::is_token(name) || name.size() > sdp_media_description_t::max_media_name)
          return fail("bad media name");
        std::string media_name(name);
        auto description =
            std::make_unique<sdp_media_description_t>(this, sdp_get_media_type(name), media_name.c_str());
        if (!description->decode_media_line(rest, &error)) return fail(error);
        media_.push_back(std::move(description));
        media = media_.back().get();
        break;
      }
      case 'a': {
        std::string_view attribute_value;
        std::string_view name = sdp_text::split(value, ':', &attribute_value);
        attribute_value = sdp_text::trim(attribute_value);
        if (!sdp_text::is_token(name)) return fail("bad attribute name");
        if (media) {
          if (!media->decode_attribute(name, attribute_value, &error)) return fail(error);
        } else if (!decode_attribute(name, attribute_value)) {
          return false;
        }
        break;
      }
      default:
        // t=, b=, i=, u=, e=, p=, k=, r=, z= and unknown types are not used here.
        break;
    }
  }
  if (!seen_version) return fail("empty text");
  if (!has_origin_) return fail("no o= line");
  error_line_ = 0;
  const char* error = "";
  if (media && !media->decode_finish(&error)) return fail(error);
  for (auto& m : media_)
    if (!m->has_connection_ && !has_connection_) return fail("media line without connection");
  return true;
}

// ---- writer ---------------------------------------------------------------

bool sdp_session_t::encode(std::string& out) const {
  out.clear();
  if (!has_origin_ || origin_user_.empty() || !sdp_text::is_visible(origin_user_) ||
      origin_user_.size() > max_origin_user || !is_connection_text(origin_address_))
    return false;
  if (!sdp_text::is_line_safe(session_name_) || session_name_.size() > max_session_name) return false;
  out += "v=0\r\no=";
  out += origin_user_;
  out += ' ';
  append_uint(out, origin_id_);
  out += ' ';
  append_uint(out, origin_version_);
  out += " IN IP4 ";
  out += origin_address_;
  out += "\r\ns=";
  out += session_name_.empty() ? std::string("-") : session_name_;
  out += "\r\n";
  if (has_connection_) {
    if (!is_connection_text(connection_text_)) return false;
    out += "c=IN IP4 " + connection_text_ + "\r\n";
  }
  out += "t=0 0\r\n";
  for (const std::string& group : groups_) {
    if (!sdp_text::is_line_safe(group) || group.empty() || group.size() > max_group) return false;
    out += "a=group:" + group + "\r\n";
  }
  if (ice_lite_) out += "a=ice-lite\r\n";
  if (!ice_ufrag_.empty()) {
    if (!sdp_is_ice_ufrag(ice_ufrag_)) return false;
    out += "a=ice-ufrag:" + ice_ufrag_ + "\r\n";
  }
  if (!ice_pwd_.empty()) {
    if (!sdp_is_ice_pwd(ice_pwd_)) return false;
    out += "a=ice-pwd:" + ice_pwd_ + "\r\n";
  }
  if (fingerprint_.is_set()) {
    out += "a=fingerprint:";
    if (!fingerprint_.format(out)) return false;
    out += "\r\n";
  }
  if (setup_role_ != DTLS_ROLE_NONE) {
    if (setup_role_ < DTLS_ROLE_ACTIVE || setup_role_ > DTLS_ROLE_HOLDCONN) return false;
    out += "a=setup:";
    out += sdp_get_setup_role_name(setup_role_);
    out += "\r\n";
  }
  if (direction_ != SDP_DIRECTION_NONE) {
    if (direction_ < SDP_DIRECTION_INACTIVE || direction_ > SDP_DIRECTION_SENDRECV) return false;
    out += "a=";
    out += sdp_get_direction_name(direction_);
    out += "\r\n";
  }
  for (const auto& m : media_) {
    if (!m->has_connection() && !has_connection_) return false;
    if (!m->encode(out)) return false;
  }
  return true;
}

int sdp_session_t::encode(char* buffer, size_t size) const {
  if (buffer && size) buffer[0] = '\0';
  std::string text;
  if (!buffer || !encode(text) || text.size() >= size || text.size() > static_cast<size_t>(INT32_MAX)) return -1;
  std::memcpy(buffer, text.data(), text.size() + 1);
  return static_cast<int>(text.size());
}
