// A session description (RFC 8866): origin, connection, session-level
// attributes and the media descriptions in their m-line order.
//
// decode reads a peer's text; everything it keeps is checked and bounded
// (README.md in this folder lists what is read, what is refused and the
// bounds). A failed decode leaves the session empty and says why in
// get_decode_error (a fixed text, never peer data). encode writes CRLF
// lines and fails rather than cuts the text short.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdp_attributes.h"
#include "sdp_media_description.h"

class log_utf8_t;

// Bounds of one decode.
struct sdp_limits_t {
  size_t max_text = 65536;  // bytes
  size_t max_lines = 4096;
  size_t max_line = 2048;   // bytes of one line without its line end
  size_t max_media = 16;    // m-lines
};

class sdp_session_t {
 public:
  static constexpr size_t max_origin_user = 64;
  static constexpr size_t max_address = 255;  // a host name in o= or c=
  static constexpr size_t max_session_name = 128;
  static constexpr size_t max_groups = 4;
  static constexpr size_t max_group = 256;

  // Refusals are written to log (when there is one) at most once a second.
  explicit sdp_session_t(log_utf8_t* log = nullptr);
  ~sdp_session_t();
  sdp_session_t(const sdp_session_t&) = delete;
  sdp_session_t& operator=(const sdp_session_t&) = delete;

  void set_limits(const sdp_limits_t& limits) { limits_ = limits; }
  const sdp_limits_t& get_limits() const { return limits_; }

  bool decode(std::string_view text);
  bool decode(const char* text) { return decode(text ? std::string_view(text) : std::string_view()); }
  const char* get_decode_error() const { return error_; }
  size_t get_decode_error_line() const { return error_line_; }

  // Writes the text and a NUL into buffer; the text length, or -1 (buffer
  // holding the empty text when size > 0) when it does not fit or the
  // session cannot be written (no origin, a media line without any c=).
  int encode(char* buffer, size_t size) const;
  bool encode(std::string& out) const;

  // Empties the session: no origin, no connection, no media, no attributes.
  void cleanup();

  bool set_origin(const char* user, uint64_t id, uint64_t version, const char* address);
  bool has_origin() const { return has_origin_; }
  const std::string& get_origin_user() const { return origin_user_; }
  uint64_t get_origin_id() const { return origin_id_; }
  uint64_t get_origin_version() const { return origin_version_; }
  const std::string& get_origin_address() const { return origin_address_; }

  const std::string& get_session_name() const { return session_name_; }

  // Session-level c=. A host name is kept as text and counts as 0.0.0.0.
  void set_connection(in_addr address);
  bool has_connection() const { return has_connection_; }
  in_addr get_connection() const { return connection_; }
  const std::string& get_connection_text() const { return connection_text_; }

  // The first description of a type (SDP_MEDIA_AUDIO, ...) or null.
  sdp_media_description_t* get_media_description(int type) const;
  int get_media_count() const { return static_cast<int>(media_.size()); }
  sdp_media_description_t* get_media_at(int index) const;
  // Takes the description (it now belongs to this session) and returns it;
  // null, the description freed, when the session has max_media already.
  sdp_media_description_t* add_media_description(std::unique_ptr<sdp_media_description_t> media);
  // Removes and frees the first description of a type; false when none.
  bool remove_media_description(int type);
  // Takes the description at index out of the session (null outside), so
  // that it can be added again in another place.
  std::unique_ptr<sdp_media_description_t> release_media_at(int index);

  // Session-level direction (SDP_DIRECTION_NONE when not given).
  int get_direction() const { return direction_; }
  void set_direction(int direction) { direction_ = direction; }

  const sdp_fingerprint_t& get_fingerprint() const { return fingerprint_; }
  sdp_fingerprint_t& fingerprint() { return fingerprint_; }
  int get_setup_role() const { return setup_role_; }
  void set_setup_role(int role) { setup_role_ = role; }
  const std::string& get_ice_ufrag() const { return ice_ufrag_; }
  const std::string& get_ice_pwd() const { return ice_pwd_; }
  bool set_ice_ufrag(std::string_view ufrag);
  bool set_ice_pwd(std::string_view pwd);
  bool is_ice_lite() const { return ice_lite_; }
  void set_ice_lite(bool on) { ice_lite_ = on; }

  // a=group lines as received ("BUNDLE 0 1").
  const std::vector<std::string>& get_groups() const { return groups_; }
  bool add_group(std::string_view group);

  // The call's hold mark; the text does not carry it.
  bool is_hold() const { return hold_; }
  void set_hold(bool hold) { hold_ = hold; }

  // An address of o= or c=: dotted IPv4 or a host name.
  static bool is_connection_text(std::string_view text);

 private:
  bool decode_lines(std::string_view text);
  bool decode_connection(std::string_view value, in_addr* address, std::string* text);
  bool decode_origin(std::string_view value);
  bool decode_attribute(std::string_view name, std::string_view value);
  bool fail(const char* reason);

  log_utf8_t* log_;
  sdp_limits_t limits_;
  const char* error_ = "";
  size_t error_line_ = 0;

  bool has_origin_ = false;
  std::string origin_user_;
  uint64_t origin_id_ = 0;
  uint64_t origin_version_ = 0;
  std::string origin_address_;
  std::string session_name_;
  bool has_connection_ = false;
  in_addr connection_{};
  std::string connection_text_;
  int direction_ = SDP_DIRECTION_NONE;
  sdp_fingerprint_t fingerprint_;
  int setup_role_ = DTLS_ROLE_NONE;
  std::string ice_ufrag_;
  std::string ice_pwd_;
  bool ice_lite_ = false;
  std::vector<std::string> groups_;
  bool hold_ = false;
  std::vector<std::unique_ptr<sdp_media_description_t>> media_;
};
