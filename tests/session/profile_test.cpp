/*
 * Checks how a SIP profile stores its strings, falls back between them and copies itself. Text
 * goes in through static setters that take the field itself, and comes out either from the raw
 * pointer, null when absent, or through getters that give "" instead. The cases move from single
 * fields to lists and then to whole-profile copies, where the buffers of source and copy must be
 * distinct.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "live_counters.h"
#include "sip_profile.h"

namespace {

class ProfileTest : public LiveCountersTest {};

// Building a std::string from a null pointer is undefined, so an absent field becomes a marker
// that fails the comparison readably.
std::string text(const char* p) { return p == nullptr ? "<absent>" : p; }

TEST_F(ProfileTest, DefaultsAndFallbacks) {
  sip_profile_t p;
  EXPECT_EQ(p.expires, 3600u);
  EXPECT_EQ(p.keep_alive_type, 1u);
  EXPECT_EQ(p.keep_alive_interval, 10u);
  for (const char* got : {p.get_auth_name(), p.get_caller_id(), p.get_request_user(), p.get_to_user(),
                          p.get_request_host(), p.get_from_host()}) {
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "");
  }

  // With just these two set, the four user getters fall back to user_name and the two host getters
  // to domain.
  sip_profile_t::set_string(p.user_name, "alice");
  sip_profile_t::set_string(p.domain, "example.org");
  EXPECT_STREQ(p.get_auth_name(), "alice");
  EXPECT_STREQ(p.get_caller_id(), "alice");
  EXPECT_STREQ(p.get_request_user(), "alice");
  EXPECT_STREQ(p.get_to_user(), "alice");
  EXPECT_STREQ(p.get_request_host(), "example.org");
  EXPECT_STREQ(p.get_from_host(), "example.org");

  // Each value is different, so a getter that reads the wrong field shows up.
  sip_profile_t::set_string(p.login, "auth");
  sip_profile_t::set_string(p.caller_id, "caller");
  sip_profile_t::set_string(p.request_user, "ruser");
  sip_profile_t::set_string(p.to_user, "tuser");
  sip_profile_t::set_string(p.request_host, "rhost");
  sip_profile_t::set_string(p.from_host, "fhost");
  EXPECT_STREQ(p.get_auth_name(), "auth");
  EXPECT_STREQ(p.get_caller_id(), "caller");
  EXPECT_STREQ(p.get_request_user(), "ruser");
  EXPECT_STREQ(p.get_to_user(), "tuser");
  EXPECT_STREQ(p.get_request_host(), "rhost");
  EXPECT_STREQ(p.get_from_host(), "fhost");
}

TEST_F(ProfileTest, SetStringEmptySameAndSelfCopy) {
  sip_profile_t p;
  char* first = sip_profile_t::set_string(p.host, "peer.example");
  EXPECT_EQ(first, p.host);
  EXPECT_EQ(sip_profile_t::set_string(p.host, p.host), first) << "same pointer changes nothing";
  EXPECT_EQ(p.host, first);

  // Re-set from a text inside the field's own buffer: copied before freed.
  sip_profile_t::set_string(p.host, p.host + 5);
  // Skipping five characters of "peer.example" drops "peer." and leaves "example".
  EXPECT_STREQ(p.host, "example");

  // Empty text is stored as a null pointer, not as an empty buffer.
  sip_profile_t::set_string(p.host, "");
  EXPECT_EQ(p.host, nullptr);
  // The single UTF-16 unit U+00FC becomes the two UTF-8 bytes C3 BC.
  sip_profile_t::set_string_w(p.display_name, u"J\u00fcrgen");
  EXPECT_STREQ(p.display_name, "J\xc3\xbcrgen");
  sip_profile_t::set_string_w(p.display_name, u"");
  EXPECT_EQ(p.display_name, nullptr);
}

TEST_F(ProfileTest, ListsKeepAbsentEntriesAndCopyInOrder) {
  sip_profile_t p;
  EXPECT_EQ(p.add_contact("sip:a@h"), 0);
  // An empty contact still takes index 1, as a null entry, so the next one lands at 2.
  EXPECT_EQ(p.add_contact(""), 1);
  EXPECT_EQ(p.add_contact_w(u"sip:c@h"), 2);
  EXPECT_EQ(p.contacts[1], nullptr);
  EXPECT_STREQ(p.contacts[2], "sip:c@h");
  p.clear_contacts();
  EXPECT_EQ(p.contacts.count, 0);

  sip_profile_t five;
  for (const char* n : {"1", "2", "3", "4", "5"}) five.add_number(n);
  sip_profile_t three;
  // The iterator range widens exactly one char, which suits these one-letter names; the temporary
  // string lives until the call returns.
  for (const char* n : {"a", "b", "c"}) three.add_number_w(std::u16string(n, n + 1).c_str());
  // Assigning a shorter list over a longer one must leave three entries, with none of the old five
  // behind.
  five = three;
  ASSERT_EQ(five.numbers.count, 3);
  EXPECT_STREQ(five.numbers[0], "a");
  EXPECT_STREQ(five.numbers[2], "c");
  EXPECT_NE(five.numbers[0], three.numbers[0]) << "entries are copies";
}

TEST_F(ProfileTest, DeepCopyAndPublicAddress) {
  sip_profile_t p;
  sip_profile_t::set_string(p.password, "secret");
  p.port = 5070;
  p.set_public_address(0x01020304, 0, "nat.example");
  sip_profile_t q(p);
  EXPECT_NE(q.password, p.password);
  EXPECT_STREQ(q.password, "secret");
  EXPECT_EQ(q.port, 5070);
  EXPECT_EQ(q.has_public_address, 1);
  EXPECT_EQ(q.public_port, 0) << "public port has no default";
  EXPECT_EQ(text(q.public_host), "nat.example");
  // Clearing the copy must not touch the source, whose host is checked last.
  q.clear_public_address();
  EXPECT_EQ(q.has_public_address, 0);
  EXPECT_EQ(q.public_address, 0u);
  EXPECT_EQ(q.public_port, 0);
  EXPECT_EQ(q.public_host, nullptr);
  EXPECT_STREQ(p.public_host, "nat.example");
}

}  // namespace
