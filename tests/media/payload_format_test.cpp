// Payload formats and sets: which formats two lists share, and how a media
// description numbers the formats it is given.
#include "payload_format.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sdp_media_description.h"
#include "sdp_test_support.h"

namespace {

using sdp_test::formats_text;

// "pt:name/rate[/channels][params]" separated by spaces; "pt:" alone is a
// static type without rtpmap.
payload_set_t set_of(const std::string& text) {
  // Each item is taken apart from its end: first the bracketed params, which may themselves hold a
  // colon or slash, then number, name, rate and channels. An empty text gives an empty set, and a
  // number that is not one makes std::stoi or std::stoul throw.
  payload_set_t set;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    std::string params;
    size_t bracket = item.find('[');
    if (bracket != std::string::npos) {
      // The 2 drops both brackets, so the closing one must end the item: "18:[annexb=no]" has 14
      // characters with the bracket at 3, and 14 - 3 - 2 = 9 leaves "annexb=no".
      params = item.substr(bracket + 1, item.size() - bracket - 2);
      item = item.substr(0, bracket);
    }
    size_t colon = item.find(':');
    int pt = std::stoi(item.substr(0, colon));
    std::string rest = item.substr(colon + 1);
    if (rest.empty()) {
      // A null name and a rate of 0 stand for the missing rtpmap; the params are kept, as an fmtp
      // can come without one.
      set.add_format(payload_format_t(nullptr, pt, 0, 0, params.c_str()));
      continue;
    }
    size_t slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    std::string numbers = rest.substr(slash + 1);
    size_t second = numbers.find('/');
    uint32_t rate = static_cast<uint32_t>(std::stoul(numbers.substr(0, second)));
    // Channels that are not written become 0 and not 1, so the table can set the two spellings
    // against each other.
    uint32_t channels = second == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(numbers.substr(second + 1)));
    set.add_format(payload_format_t(name.c_str(), pt, rate, channels, params.c_str()));
  }
  return set;
}

// Results are compared as text, so order, numbers, spelling and params all count. In the second
// row the peer's 97 and 0-15 win over the local 101 and 0-16: differing params do not prevent a
// match and are not merged.
TEST(PayloadSet, IntersectionTable) {
  struct {
    const char* peer;   // a: the offer's (or answer's) formats
    const char* local;  // b: this side's
    const char* expected;
  } rows[] = {
      // The peer's order and the peer's payload types.
      {"0:PCMU/8000 8:PCMA/8000", "8:PCMA/8000 0:PCMU/8000", "0:PCMU/8000 8:PCMA/8000"},
      {"97:telephone-event/8000[0-15]", "101:telephone-event/8000[0-16]", "97:telephone-event/8000[0-15]"},
      {"96:opus/48000/2 0:PCMU/8000", "0:PCMU/8000 96:speex/16000", "0:PCMU/8000"},
      // Names without case, clock rates exactly, one channel written or not.
      {"0:pcmu/8000", "0:PCMU/8000", "0:pcmu/8000"},
      {"9:G722/16000", "9:G722/8000", ""},
      {"110:telephone-event/48000 101:telephone-event/8000", "101:telephone-event/8000", "101:telephone-event/8000"},
      {"96:opus/48000/2", "111:opus/48000/1", ""},
      {"96:opus/48000/2", "111:OPUS/48000/2", "96:opus/48000/2"},
      {"0:PCMU/8000/1", "0:PCMU/8000", "0:PCMU/8000/1"},
      // Static types without rtpmap match by number and take this side's name.
      {"18:[annexb=no] 0:", "0:PCMU/8000 18:G729/8000", "18:G729/8000[annexb=no] 0:PCMU/8000"},
      {"0:", "8:PCMA/8000", ""},
      {"96:", "96:opus/48000/2", ""},  // a dynamic type means nothing without rtpmap
      {"8:", "8:", "8:/0"},
      // A name under a static number is that name.
      {"8:PCMU/8000", "0:PCMU/8000", "8:PCMU/8000"},
      // Each local format is taken once.
      {"0:PCMU/8000 100:PCMU/8000", "0:PCMU/8000", "0:PCMU/8000"},
      {"", "0:PCMU/8000", ""},
      {"0:PCMU/8000", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.peer) + " x " + row.local);
    payload_set_t out = set_of("3:GSM/8000");  // replaced, not appended to
    int count = payload_set_t::intersect(set_of(row.peer), set_of(row.local), out);
    EXPECT_EQ(formats_text(out), row.expected);
    // The returned count must agree with the set even when nothing matched and the old content was
    // dropped.
    EXPECT_EQ(count, out.count());
  }
}

// The output may be the same object as either input, so the result must not be written over a list
// that is still being read.
TEST(PayloadSet, IntersectionIntoEitherOperand) {
  payload_set_t a = set_of("0:PCMU/8000 8:PCMA/8000 101:telephone-event/8000");
  payload_set_t b = set_of("8:PCMA/8000 101:telephone-event/8000");
  EXPECT_EQ(payload_set_t::intersect(a, b, a), 2);
  EXPECT_EQ(formats_text(a), "8:PCMA/8000 101:telephone-event/8000");
  payload_set_t c = set_of("9:G722/8000 8:PCMA/8000");
  // Here the second operand is overwritten. G722 has no partner in it, so one format remains.
  EXPECT_EQ(payload_set_t::intersect(c, b, b), 1);
  EXPECT_EQ(formats_text(b), "8:PCMA/8000");
}

TEST(PayloadSet, FindIndexAndBounds) {
  payload_set_t set = set_of("0:PCMU/8000 101:telephone-event/8000 8:PCMA/8000");
  // find returns a position, not a payload type: by name or by number, telephone-event sits at 1
  // although its type is 101.
  EXPECT_EQ(set.find("telephone-event"), 1);
  EXPECT_EQ(set.find("pcma"), 2);
  EXPECT_EQ(set.find("G729"), -1);
  EXPECT_EQ(set.find(101), 1);
  EXPECT_EQ(set.find(0), 0);
  EXPECT_EQ(set.find(18), -1);
  // An index out of range, on either side, gives the shared empty format, so the -1 of a failed
  // find can be used as an index.
  EXPECT_TRUE(set[3].is_empty());
  EXPECT_TRUE(set[-1].is_empty());
  // Compares addresses: it is the one shared object, not an equal copy.
  EXPECT_EQ(&set[7], &payload_format_t::empty());
  EXPECT_EQ(set.add_format(payload_format_t::empty()), -1);
  payload_set_t copy;
  copy.assign(set);
  EXPECT_EQ(formats_text(copy), formats_text(set));
  copy.remove_all();
  EXPECT_TRUE(copy.is_empty());
  // The same format is added over and over, which shows that the set itself does not reject
  // duplicates; only its capacity ends the loop.
  for (size_t i = 0; i < payload_set_t::max_formats; ++i) EXPECT_GE(copy.add_format(payload_format_t("PCMU", 0, 8000)), 0);
  // A full set answers -1 and keeps its count.
  EXPECT_EQ(copy.add_format(payload_format_t("PCMU", 0, 8000)), -1);
  EXPECT_EQ(copy.count(), static_cast<int>(payload_set_t::max_formats));
}

TEST(PayloadSet, EqualityAndStandardSets) {
  // Equality ignores the payload type and the case of the name, and takes unwritten channels as
  // one.
  EXPECT_TRUE(payload_format_t("PCMU", 0, 8000).is_equal(payload_format_t("pcmu", 97, 8000, 1)));
  EXPECT_FALSE(payload_format_t("PCMU", 0, 8000).is_equal(payload_format_t("PCMU", 0, 16000)));
  // An empty format equals nothing, not even itself, so two missing formats can never pass for a
  // match.
  EXPECT_FALSE(payload_format_t::empty().is_equal(payload_format_t::empty()));
  EXPECT_EQ(payload_format_t::static_format(2), nullptr);
  EXPECT_EQ(payload_format_t::static_format(96), nullptr);
  // Types without a static entry give null, so the pointer is asserted before the next lines
  // follow it.
  ASSERT_NE(payload_format_t::static_format(34), nullptr);
  EXPECT_EQ(payload_format_t::static_format(34)->name(), "H263");
  EXPECT_EQ(payload_format_t::static_format(10)->channels(), 2u);
  for (const char* name : {"PCMU", "PCMA", "G722", "G729", "GSM"})
    EXPECT_GE(payload_set_t::s_std_audio_set.find(name), 0) << name;
  int h264 = payload_set_t::s_std_video_set.find("H264");
  ASSERT_GE(h264, 0);
  EXPECT_EQ(payload_set_t::s_std_video_set[h264].rate(), 90000u);
}

// A format keeps the number it asks for while that is free, otherwise it gets the lowest free one
// from 96 up. With 101 taken the answer is 96; with 96 and 101 taken it is 97.
TEST(PayloadSet, MediaDescriptionNumbersItsFormats) {
  struct {
    const char* before;  // formats already there
    const char* added;
    int expected;  // the payload type it gets, -1 refused
  } rows[] = {
      {"", "0:PCMU/8000", 0},
      {"0:PCMU/8000", "101:telephone-event/8000", 101},
      {"0:PCMU/8000 101:opus/48000/2", "101:telephone-event/8000", 96},
      {"96:opus/48000/2 101:telephone-event/48000", "96:H264/90000", 97},
      {"8:PCMA/8000", "8:PCMU/8000", 96},  // a static number taken: a dynamic one
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.before) + " + " + row.added);
    sdp_media_description_t media(nullptr, SDP_MEDIA_AUDIO);
    media.set_media_formats(set_of(row.before));
    // The index refers into a temporary set, which lives until the end of this full expression and
    // so through the call.
    EXPECT_EQ(media.add_media_format(set_of(row.added)[0]), row.expected);
    // Looking up the number just given must lead to the last place: the format was appended, and
    // no earlier one answers to that number.
    EXPECT_EQ(media.get_media_formats().find(row.expected), media.get_media_formats().count() - 1);
  }
  // Every dynamic number taken: refused.
  sdp_media_description_t full(nullptr, SDP_MEDIA_AUDIO);
  // Takes all 32 dynamic numbers, 96 to 127; the repeated name does not matter, since each call
  // asks for a free number.
  for (int pt = 96; pt <= 127; ++pt) EXPECT_EQ(full.add_media_format(payload_format_t("x", pt, 8000)), pt);
  EXPECT_EQ(full.add_media_format(payload_format_t("telephone-event", 101, 8000)), -1);
  EXPECT_EQ(full.add_media_format(payload_format_t::empty()), -1);
  // set_media_formats numbers a set with repeated types apart.
  sdp_media_description_t media(nullptr, SDP_MEDIA_AUDIO);
  media.set_media_formats(set_of("0:PCMU/8000 0:PCMA/8000"));
  // The first holder keeps 0. The second goes to the dynamic range, not to 8, the static number
  // that belongs to PCMA.
  EXPECT_EQ(formats_text(media.get_media_formats()), "0:PCMU/8000 96:PCMA/8000");
}

}  // namespace
