// Helpers of the SDP tests: fixture files and a one-line account of what a
// decoded session holds, so that tables can compare whole sessions.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hal_net.h"
#include "sdp_session.h"

namespace sdp_test {

// Looks beside this header, through __FILE__, so the source tree must still be where it was at
// compile time. Binary mode keeps CR and LF exactly as stored, which the line end tests depend on.
// A file that can't be opened gives an empty string and no error.
inline std::string fixture(const std::string& name) {
  std::filesystem::path path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Payload type, name and rate are always there, channels and parameters only when set:
// 96:opus/48000/2[stereo=1] against 0:PCMU/8000. Formats are parted by one space.
inline std::string formats_text(const payload_set_t& set) {
  std::string out;
  for (int i = 0; i < set.count(); ++i) {
    const payload_format_t& f = set[i];
    if (!out.empty()) out += ' ';
    out += std::to_string(f.payload_type()) + ':' + f.name() + '/' + std::to_string(f.rate());
    if (f.channels()) out += '/' + std::to_string(f.channels());
    if (!f.parameters().empty()) out += '[' + f.parameters() + ']';
  }
  return out;
}

inline std::string address_text(in_addr a) { return net_t::address_string(a); }

// Every field the reader keeps, in a fixed order.
inline std::string describe(const sdp_session_t& s) {
  std::ostringstream o;
  o << "o=" << s.get_origin_user() << ',' << s.get_origin_id() << ',' << s.get_origin_version() << ','
    << s.get_origin_address() << " c=" << s.get_connection_text() << " dir=" << s.get_direction()
    << " fp=" << s.get_fingerprint().algorithm << '/' << s.get_fingerprint().length
    << " setup=" << s.get_setup_role() << " ice=" << s.get_ice_ufrag() << '/' << s.get_ice_pwd()
    << (s.is_ice_lite() ? " lite" : "");
  for (const std::string& g : s.get_groups()) o << " group=" << g;
  for (int i = 0; i < s.get_media_count(); ++i) {
    const sdp_media_description_t& m = *s.get_media_at(i);
    o << "\n m" << i << ' ' << m.get_type() << ':' << m.get_media_name() << ' ' << m.get_port() << '/'
      << m.get_port_count() << ' ' << m.get_protocol() << " {" << formats_text(m.get_media_formats()) << '}';
    for (const std::string& t : m.get_format_tokens()) o << " tok=" << t;
    // Uses the line's own direction, not the folded one, so a direction that moved between session
    // and media level makes two accounts differ. The "-" keeps a missing RTCP address apart from a
    // given 0.0.0.0.
    o << " c=" << m.get_connection_text() << " dir=" << m.get_own_direction() << " ptime=" << m.get_ptime()
      << " fp=" << m.get_fingerprint().algorithm << '/' << m.get_fingerprint().length
      << " setup=" << m.get_setup_role() << " mux=" << m.get_rtcp_mux() << " rtcp=" << m.get_rtcp_port() << '@'
      << (m.has_rtcp_address() ? address_text(m.get_rtcp_address()) : "-") << " mid=" << m.get_mid()
      << " ice=" << m.get_ice_ufrag() << '/' << m.get_ice_pwd();
    // Keys, candidates and source attributes are rendered by their own format(), so a field it
    // doesn't write can't show up as a difference here.
    for (int k = 0; k < m.get_crypto_count(); ++k) {
      std::string value;
      m.get_crypto_at(k)->format(value);
      o << "\n  crypto " << value;
    }
    for (int k = 0; k < m.get_candidate_count(); ++k) {
      std::string value;
      m.get_candidate_at(k)->format(value);
      o << "\n  candidate " << value;
    }
    for (int k = 0; k < m.get_ssrc_count(); ++k) {
      std::string value;
      m.get_ssrc_at(k)->format(value);
      o << "\n  ssrc " << value;
    }
  }
  return o.str();
}

}  // namespace sdp_test
