// One media description: an m-line with its c= line and attributes.
//
// A description belongs to the session it is added to; its connection
// address and direction fall back to the session level when it has none of
// its own. RTP profiles ("RTP/AVP", "RTP/SAVP", "RTP/SAVPF",
// "UDP/TLS/RTP/SAVPF", ...) list payload types, read with their rtpmap and
// fmtp lines into the payload set (a static type without rtpmap gets its
// RFC 3551 name); any other profile ("udptl" with "t38", a data channel's
// "UDP/DTLS/SCTP") keeps its format tokens as text.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "payload_format.h"
#include "sdp_attributes.h"

class sdp_session_t;

enum sdp_media_type_t : int {
  SDP_MEDIA_AUDIO = 0,
  SDP_MEDIA_VIDEO = 1,
  SDP_MEDIA_IMAGE = 2,
  SDP_MEDIA_OTHER = 3,  // application, text, message: kept so that an answer can refuse them in place
};

enum sdp_direction_type_t : int {
  SDP_DIRECTION_INACTIVE = 0,
  SDP_DIRECTION_RECVONLY = 1,
  SDP_DIRECTION_SENDONLY = 2,
  SDP_DIRECTION_SENDRECV = 3,
  SDP_DIRECTION_NONE = 128,  // no direction attribute at either level
};

// "inactive", "recvonly", "sendonly", "sendrecv", or "none".
const char* sdp_get_direction_name(int direction);
// The direction of an attribute name ("sendonly", ...), -1 for any other.
int sdp_direction_from_attribute(std::string_view name);
// The media type of an m-line's media name ("audio", ...).
int sdp_get_media_type(std::string_view media_name);

class sdp_media_description_t {
 public:
  static constexpr size_t max_media_name = 32;
  static constexpr size_t max_protocol = 32;  // "UDP/TLS/RTP/SAVPF" is 17
  static constexpr size_t max_format_tokens = 16;
  static constexpr size_t max_format_token = 32;
  static constexpr size_t max_crypto = 8;
  static constexpr size_t max_candidates = 32;
  static constexpr size_t max_ssrc = 32;
  static constexpr size_t max_mid = 32;

  // A null media name takes the type's own ("audio", "video", "image").
  sdp_media_description_t(sdp_session_t* session, int type, const char* media_name = nullptr);

  sdp_media_description_t(const sdp_media_description_t&) = delete;
  sdp_media_description_t& operator=(const sdp_media_description_t&) = delete;

  sdp_session_t* get_session() const { return session_; }
  int get_type() const { return type_; }
  const std::string& get_media_name() const { return media_name_; }

  // Port; 0 refuses the stream. The port count of "port/count" (0: none).
  uint16_t get_port() const { return port_; }
  void set_port(uint16_t port) { port_ = port; }
  uint16_t get_port_count() const { return port_count_; }

  const std::string& get_protocol() const { return protocol_; }
  bool set_protocol(std::string_view protocol);
  bool is_rtp() const;

  // Formats of an RTP profile.
  const payload_set_t& get_media_formats() const { return formats_; }
  // Adds a format under its own payload type when that type is free here,
  // else under the first free dynamic type; returns the type, or -1 when the
  // format is empty or no type is left.
  int add_media_format(const payload_format_t& format);
  // Replaces the formats with the set's, each added as add_media_format adds.
  void set_media_formats(const payload_set_t& formats);
  // Format tokens of another profile.
  const std::vector<std::string>& get_format_tokens() const { return tokens_; }
  bool add_format_token(std::string_view token);

  // The connection address: the description's c=, else the session's, else
  // default_address. A c= host name (not looked up) counts as 0.0.0.0.
  in_addr get_address(in_addr default_address) const;
  in_addr get_address() const { return get_address(in_addr{}); }
  bool has_connection() const { return has_connection_; }
  void set_connection(in_addr address);
  const std::string& get_connection_text() const { return connection_text_; }

  // The description's direction, else the session's, else SDP_DIRECTION_NONE.
  int get_direction() const;
  int get_own_direction() const { return direction_; }
  void set_direction(int direction) { direction_ = direction; }

  // SDES: get_crypto finds the attribute with that tag or adds one (null when
  // the list is full).
  int get_crypto_count() const { return static_cast<int>(crypto_.size()); }
  const sdp_crypto_parameter_t* get_crypto_at(int index) const;
  sdp_crypto_parameter_t* get_crypto(uint32_t tag);

  // DTLS.
  const sdp_fingerprint_t& get_fingerprint() const { return fingerprint_; }
  sdp_fingerprint_t& fingerprint() { return fingerprint_; }
  bool set_fingerprint(const char* algorithm, const uint8_t* hash, size_t length) {
    return fingerprint_.set_hash(algorithm, hash, length);
  }
  int get_setup_role() const { return setup_role_; }
  void set_setup_role(int role) { setup_role_ = role; }

  // RTCP: a=rtcp-mux and a=rtcp (port 0: none given).
  bool get_rtcp_mux() const { return rtcp_mux_; }
  void set_rtcp_mux(bool on) { rtcp_mux_ = on; }
  uint16_t get_rtcp_port() const { return rtcp_port_; }
  in_addr get_rtcp_address() const { return rtcp_address_; }
  bool has_rtcp_address() const { return has_rtcp_address_; }
  void set_rtcp(uint16_t port, in_addr address);

  const std::string& get_mid() const { return mid_; }
  bool set_mid_attribute(std::string_view mid);

  int get_ssrc_count() const { return static_cast<int>(ssrc_.size()); }
  const sdp_ssrc_attribute_t* get_ssrc_at(int index) const;
  bool add_ssrc_attribute(uint32_t ssrc, int kind, std::string_view text);
  // A copy of a record (an attribute of another kind keeps its name).
  bool add_ssrc_attribute(const sdp_ssrc_attribute_t& attribute);

  // ICE at media level.
  const std::string& get_ice_ufrag() const { return ice_ufrag_; }
  const std::string& get_ice_pwd() const { return ice_pwd_; }
  bool set_ice_ufrag(std::string_view ufrag);
  bool set_ice_pwd(std::string_view pwd);
  // New random user fragment and password.
  bool generate_ice_credentials();
  int get_candidate_count() const { return static_cast<int>(candidates_.size()); }
  const sdp_ice_candidate_t* get_candidate_at(int index) const;
  bool add_candidate(const sdp_ice_candidate_t& candidate);

  // a=ptime in milliseconds, 0 when not given.
  uint32_t get_ptime() const { return ptime_; }
  void set_ptime(uint32_t ms) { ptime_ = ms; }

 private:
  friend class sdp_session_t;

  // Reader and writer, driven by the session (see sdp_session.cpp).
  bool decode_media_line(std::string_view value, const char** error);
  bool decode_attribute(std::string_view name, std::string_view value, const char** error);
  bool decode_finish(const char** error);
  bool encode(std::string& out) const;

  sdp_session_t* session_;
  int type_;
  std::string media_name_;
  uint16_t port_ = 0;
  uint16_t port_count_ = 0;
  std::string protocol_ = "RTP/AVP";
  payload_set_t formats_;
  std::vector<std::string> tokens_;
  bool has_connection_ = false;
  in_addr connection_{};
  std::string connection_text_;
  int direction_ = SDP_DIRECTION_NONE;
  std::vector<sdp_crypto_parameter_t> crypto_;
  sdp_fingerprint_t fingerprint_;
  int setup_role_ = DTLS_ROLE_NONE;
  bool rtcp_mux_ = false;
  uint16_t rtcp_port_ = 0;
  bool has_rtcp_address_ = false;
  in_addr rtcp_address_{};
  std::string mid_;
  std::vector<sdp_ssrc_attribute_t> ssrc_;
  std::string ice_ufrag_;
  std::string ice_pwd_;
  std::vector<sdp_ice_candidate_t> candidates_;
  uint32_t ptime_ = 0;
  // Reader state while this is the line being read: payload type -> index
  // in formats_ (-1 none), and which types got an rtpmap.
  struct reader_t {
    int8_t pt_index[payload_format_t::max_payload_type + 1];
    bool pt_mapped[payload_format_t::max_payload_type + 1];
  };
  std::unique_ptr<reader_t> reader_;
};
