// Payload formats and payload sets: what an m-line offers and what this side
// can use.
//
// A payload format is an RTP payload type with its codec name, clock rate,
// channel count (0 when not given) and format parameters (the a=fmtp text).
// The empty format has payload type -1. Two formats name the same codec when
// their names match without case, their clock rates are equal and their
// channel counts are equal (0 and 1 both mean one channel); a format without
// a name and with a static payload type (RFC 3551) stands for that static
// codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class payload_format_t {
 public:
  static constexpr size_t max_name = 32;         // rtpmap encoding name
  static constexpr size_t max_parameters = 512;  // fmtp text
  static constexpr int max_payload_type = 127;
  static constexpr int first_dynamic_type = 96;

  payload_format_t() = default;
  // Local formats: texts past their bound are cut (peers' formats are checked
  // by the SDP reader before they get here).
  payload_format_t(const char* name, int payload_type, uint32_t rate, uint32_t channels = 0,
                   const char* parameters = nullptr);

  void assign(const payload_format_t& other) { *this = other; }
  // Same codec (name, rate, channels), whatever the payload types.
  bool is_equal(const payload_format_t& other) const;
  static const payload_format_t& empty();
  bool is_empty() const { return payload_type_ < 0; }

  const std::string& name() const { return name_; }
  int payload_type() const { return payload_type_; }
  uint32_t rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  const std::string& parameters() const { return parameters_; }

  void set_payload_type(int payload_type) { payload_type_ = payload_type; }
  bool set_parameters(std::string_view parameters);

  // The RFC 3551 format of a static payload type (0..95), or null when the
  // type has no static assignment.
  static const payload_format_t* static_format(int payload_type);

 private:
  std::string name_;
  int payload_type_ = -1;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  std::string parameters_;
};

class payload_set_t {
 public:
  static constexpr size_t max_formats = 64;

  void assign(const payload_set_t& other) { formats_ = other.formats_; }
  void remove_all() { formats_.clear(); }
  // Appends a copy; the index, or -1 for the empty format or a full set.
  int add_format(const payload_format_t& format);
  // Index of the first format with that name (without case) or that payload
  // type; -1 when there is none.
  int find(std::string_view name) const;
  int find(int payload_type) const;
  // The format at index; the empty format outside the set.
  const payload_format_t& operator[](int index) const;
  const payload_format_t& at(int index) const { return (*this)[index]; }
  payload_format_t* get(int index);
  int count() const { return static_cast<int>(formats_.size()); }
  bool is_empty() const { return formats_.empty(); }

  // The formats of a that name a codec of b, in a's order and with a's
  // payload types and parameters (a is the peer's list: it says what it
  // receives under which number); a nameless static type of a takes b's
  // name. Each format of b is matched once. out may be a or b. Returns the
  // count.
  static int intersect(const payload_set_t& a, const payload_set_t& b, payload_set_t& out);

  // The formats the platform's media library knows.
  static const payload_set_t s_std_audio_set;
  static const payload_set_t s_std_video_set;

 private:
  std::vector<payload_format_t> formats_;
};
