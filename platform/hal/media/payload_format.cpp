#include "payload_format.h"

#include "sdp_text.h"

namespace {

std::string bounded(const char* text, size_t max) {
  if (!text) return std::string();
  std::string_view view(text);
  return std::string(view.substr(0, max));
}

struct static_entry_t {
  const char* name;
  uint32_t rate;
  uint32_t channels;
};

// RFC 3551 tables 4 and 5; types without an entry are unassigned.
const static_entry_t* static_entry(int payload_type) {
  static const static_entry_t table[35] = {
      {"PCMU", 8000, 1},   {nullptr, 0, 0},      {nullptr, 0, 0},      {"GSM", 8000, 1},
      {"G723", 8000, 1},   {"DVI4", 8000, 1},    {"DVI4", 16000, 1},   {"LPC", 8000, 1},
      {"PCMA", 8000, 1},   {"G722", 8000, 1},    {"L16", 44100, 2},    {"L16", 44100, 1},
      {"QCELP", 8000, 1},  {"CN", 8000, 1},      {"MPA", 90000, 0},    {"G728", 8000, 1},
      {"DVI4", 11025, 1},  {"DVI4", 22050, 1},   {"G729", 8000, 1},    {nullptr, 0, 0},
      {nullptr, 0, 0},     {nullptr, 0, 0},      {nullptr, 0, 0},      {nullptr, 0, 0},
      {nullptr, 0, 0},     {"CelB", 90000, 0},   {"JPEG", 90000, 0},   {nullptr, 0, 0},
      {"nv", 90000, 0},    {nullptr, 0, 0},      {nullptr, 0, 0},      {"H261", 90000, 0},
      {"MPV", 90000, 0},   {"MP2T", 90000, 0},   {"H263", 90000, 0},
  };
  if (payload_type < 0 || payload_type >= 35 || !table[payload_type].name) return nullptr;
  return &table[payload_type];
}

uint32_t channel_count(uint32_t channels) { return channels == 0 ? 1 : channels; }

bool is_static_type(int payload_type) {
  return payload_type >= 0 && payload_type < payload_format_t::first_dynamic_type;
}

}  // namespace

payload_format_t::payload_format_t(const char* name, int payload_type, uint32_t rate, uint32_t channels,
                                   const char* parameters)
    : name_(bounded(name, max_name)),
      payload_type_(payload_type),
      rate_(rate),
      channels_(channels),
      parameters_(bounded(parameters, max_parameters)) {}

bool payload_format_t::is_equal(const payload_format_t& other) const {
  if (is_empty() || other.is_empty()) return false;
  // A nameless static type is that static codec.
  if (name_.empty() || other.name_.empty()) {
    if (!is_static_type(payload_type_) || !is_static_type(other.payload_type_)) return false;
    if (name_.empty() && other.name_.empty()) return payload_type_ == other.payload_type_;
    const payload_format_t* known = static_format(name_.empty() ? payload_type_ : other.payload_type_);
    const payload_format_t& named = name_.empty() ? other : *this;
    return known && known->is_equal(named);
  }
  return sdp_text::equal_nocase(name_, other.name_) && rate_ == other.rate_ &&
         channel_count(channels_) == channel_count(other.channels_);
}

const payload_format_t& payload_format_t::empty() {
  static const payload_format_t none;
  return none;
}

bool payload_format_t::set_parameters(std::string_view parameters) {
  if (parameters.size() > max_parameters) return false;
  parameters_.assign(parameters);
  return true;
}

const payload_format_t* payload_format_t::static_format(int payload_type) {
  struct table_t {
    payload_format_t formats[35];
    table_t() {
      for (int pt = 0; pt < 35; ++pt)
        if (const static_entry_t* e = static_entry(pt)) formats[pt] = payload_format_t(e->name, pt, e->rate, e->channels);
    }
  };
  static const table_t table;
  if (!static_entry(payload_type)) return nullptr;
  return &table.formats[payload_type];
}

int payload_set_t::add_format(const payload_format_t& format) {
  if (format.is_empty() || formats_.size() >= max_formats) return -1;
  formats_.push_back(format);
  return static_cast<int>(formats_.size()) - 1;
}

int payload_set_t::find(std::string_view name) const {
  for (size_t i = 0; i < formats_.size(); ++i)
    if (sdp_text::equal_nocase(formats_[i].name(), name)) return static_cast<int>(i);
  return -1;
}

int payload_set_t::find(int payload_type) const {
  for (size_t i = 0; i < formats_.size(); ++i)
    if (formats_[i].payload_type() == payload_type) return static_cast<int>(i);
  return -1;
}

const payload_format_t& payload_set_t::operator[](int index) const {
  if (index < 0 || static_cast<size_t>(index) >= formats_.size()) return payload_format_t::empty();
  return formats_[static_cast<size_t>(index)];
}

payload_format_t* payload_set_t::get(int index) {
  if (index < 0 || static_cast<size_t>(index) >= formats_.size()) return nullptr;
  return &formats_[static_cast<size_t>(index)];
}

int payload_set_t::intersect(const payload_set_t& a, const payload_set_t& b, payload_set_t& out) {
  // Both sets hold at most max_formats entries, so the pairwise walk is
  // bounded by a constant.
  bool taken[max_formats] = {};
  std::vector<payload_format_t> result;
  for (const payload_format_t& format : a.formats_) {
    for (size_t j = 0; j < b.formats_.size(); ++j) {
      if (taken[j] || !format.is_equal(b.formats_[j])) continue;
      taken[j] = true;
      if (format.name().empty()) {
        // A static type without rtpmap: name it as this side does.
        payload_format_t named = b.formats_[j];
        named.set_payload_type(format.payload_type());
        named.set_parameters(format.parameters());
        result.push_back(std::move(named));
      } else {
        result.push_back(format);
      }
      break;
    }
  }
  out.formats_ = std::move(result);
  return out.count();
}

namespace {

payload_set_t make_set(std::initializer_list<payload_format_t> formats) {
  payload_set_t set;
  for (const payload_format_t& f : formats) set.add_format(f);
  return set;
}

}  // namespace

const payload_set_t payload_set_t::s_std_audio_set = make_set({
    payload_format_t("PCMU", 0, 8000),
    payload_format_t("GSM", 3, 8000),
    payload_format_t("G723", 4, 8000),
    payload_format_t("PCMA", 8, 8000),
    payload_format_t("G722", 9, 8000),
    payload_format_t("G729", 18, 8000),
});

const payload_set_t payload_set_t::s_std_video_set = make_set({
    payload_format_t("H263", 34, 90000),
    payload_format_t("H264", 96, 90000, 0, "packetization-mode=1"),
    payload_format_t("VP8", 97, 90000),
});
