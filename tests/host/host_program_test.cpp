// The host program's settings file and its store of registrar records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "config_group.h"
#include "host_record_store.h"
#include "host_settings.h"

namespace {

// Runs the settings reader and the registrar record store against real files, and the
// configuration group tree in memory. Each test on this fixture gets a new folder of its own,
// removed with all it holds afterwards, so tests can run side by side and reuse file names.
// Settings go from text in a file to a filled struct or to one error line. Records go through a
// store into a file that a second store then opens, which stands for a restart.
class HostFolder : public ::testing::Test {
 protected:
  // mkdtemp writes the folder's real name over the six X, so it needs the string's own writable
  // buffer. An empty TMPDIR counts as unset. If the call fails, folder_ stays empty and the
  // cleanup has nothing to remove.
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sip-host-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  // With an error code passed in, a failed removal is not thrown and does not fail the test.
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  // The unnamed stream closes at the end of its statement, so the text is in the file before the
  // path is returned. An existing file is replaced, which lets the rows below share bad.conf.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string folder_;
};

TEST_F(HostFolder, SettingsFile) {
  // Mixes the forms the reader has to accept: a comment, a blank line, blanks around key and
  // value, a CRLF line end, a hexadecimal number, and a list with a trailing comma.
  const std::string path = Write("good.conf",
                                 "# comment\n"
                                 "\n"
                                 "SIP_ADDRESS = 127.0.0.2\r\n"
                                 "SIP_PORT=5070\n"
                                 "  SIP_ENABLE_TCP = 1\n"
                                 "SIP_UA_NAME = Lab PBX 1.0\n"
                                 "TRACE_FLAGS = 0x3\n"
                                 "LOG_FOLDER = /var/tmp/logs\n"
                                 "PC_MAX_CHANNELS = 64\n"
                                 "INCOMING_CALLS = refuse\n"
                                 "SERVED_CALLS = echo , tone,\n"
                                 "SERVED_CALL_SECONDS = 3\n"
                                 "CALL_ROUTING = off\n"
                                 "OUTER_ROUTE = e0000000-0000-4000-8000-000000000201\n");
  host_settings_t settings;
  std::string error;
  ASSERT_TRUE(host_read_settings(path, settings, error)) << error;
  // This line ended in CRLF, so a carriage return left on the value would show here.
  EXPECT_EQ(settings.sip_address, "127.0.0.2");
  EXPECT_EQ(settings.sip_port, 5070);
  EXPECT_EQ(settings.trace_flags, 3u);
  EXPECT_EQ(settings.log_folder, "/var/tmp/logs");
  EXPECT_EQ(settings.data_folder, "");
  // From "echo , tone," the blanks are trimmed and the empty piece after the last comma gives no
  // entry.
  EXPECT_EQ(settings.served_calls, (std::set<std::string>{"echo", "tone"}));
  EXPECT_EQ(settings.served_call_seconds, 3u);
  EXPECT_EQ(host_settings_t().served_call_seconds, 0u) << "the caller ends a served call unless the file says otherwise";
  // The profile keeps values as text under the key's own name, numbers included, so 64 is compared
  // as "64".
  EXPECT_EQ(settings.profile["SIP_ENABLE_TCP"], "1");
  EXPECT_EQ(settings.profile["SIP_UA_NAME"], "Lab PBX 1.0");
  EXPECT_EQ(settings.profile["PC_MAX_CHANNELS"], "64");
  EXPECT_FALSE(settings.route_calls);
  EXPECT_TRUE(host_settings_t().route_calls) << "local calls are joined unless the file says otherwise";
  EXPECT_EQ(settings.outer_route, "e0000000-0000-4000-8000-000000000201");
  EXPECT_EQ(host_settings_t().outer_route, "") << "no call goes out unless the file names an outer account";
  EXPECT_FALSE(settings.take_calls);
  EXPECT_TRUE(host_settings_t().take_calls) << "calls are taken unless the file says otherwise";
  // Uses count because operator[] would insert the missing key and so change the map it is asking
  // about.
  EXPECT_EQ(settings.profile.count("SIP_ENABLE_REG_DATABASE"), 0u) << "absent keys keep the services' defaults";

  struct row_t {
    const char* text;
    // What follows the file's path in the message. Line numbers start at 1 and blank lines count:
    // two empty lines put SIP_ADDRESS at ":3:".
    const char* error;
  } rows[] = {
      {"SIP_PORT = 5060\nno equals sign\n", ":2: expected \"KEY = value\""},
      {"= 1\n", ":1: a key is missing before '='"},
      {"SIP_PORTS = 5060\n", ":1: unknown key \"SIP_PORTS\""},
      {"SIP_PORT = 0\n", ":1: SIP_PORT needs a port 1-65535, not \"0\""},
      {"SIP_ENABLE_TCP = yes\n", ":1: SIP_ENABLE_TCP needs a number, not \"yes\""},
      {"PC_LISTENER_PORT = 65536\n", ":1: PC_LISTENER_PORT needs a number, not \"65536\""},
      {"\n\nSIP_ADDRESS = localhost\n", ":3: SIP_ADDRESS needs a dotted IPv4 address, not \"localhost\""},
      {"LOG_FOLDER =\n", ":1: LOG_FOLDER needs a folder"},
      {"INCOMING_CALLS = maybe\n", ":1: INCOMING_CALLS needs take or refuse, not \"maybe\""},
      {"SERVED_CALLS = echo,../bin/sh\n", ":1: SERVED_CALLS knows echo and tone, not \"../bin/sh\""},
      {"CALL_ROUTING = on\n", ":1: CALL_ROUTING needs local or off, not \"on\""},
      {"OUTER_ROUTE = kamailio\n", ":1: OUTER_ROUTE needs the stream GUID of an outer account, not \"kamailio\""},
      {"SERVED_CALL_SECONDS = -1\n", ":1: SERVED_CALL_SECONDS needs 0 to 86400 seconds, not \"-1\""},
      {"SERVED_CALL_SECONDS = 86401\n", ":1: SERVED_CALL_SECONDS needs 0 to 86400 seconds, not \"86401\""},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string bad = Write("bad.conf", row.text);
    // A new struct for each row, so nothing read from one bad file carries into the next.
    host_settings_t ignored;
    EXPECT_FALSE(host_read_settings(bad, ignored, error));
    EXPECT_EQ(error, bad + row.error);
  }
  EXPECT_FALSE(host_read_settings(folder_ + "/missing.conf", settings, error));
  EXPECT_EQ(error, folder_ + "/missing.conf: cannot be read");
}

// Account and Call-ID identify the record and expires decides its fate; the other attributes are
// the same in every record.
std::string record(const std::string& account, const std::string& call_id, const std::string& expires) {
  return "<reg><sess cid=\"" + call_id + "\" acc=\"" + account +
         "\" recv=\"127.0.0.1:5062\" onat=\"false\" cseq=\"2\" starttime=\"1700000000\">"
         "<cont addr=\"127.0.0.1:5062\" type=\"UDP\" expires=\"" + expires + "\"/></sess></reg>";
}

// Records merge by account and Call-ID, ended ones go, and what is stored
// is read back by the next run.
TEST_F(HostFolder, RecordStoreMergesAndKeepsAcrossRestarts) {
  const std::string path = folder_ + "/registrar.xml";
  std::string error;
  {
    // The inner block destroys this store before the second one opens the same path, so what that
    // one knows can come from the file alone.
    host_record_store_t store;
    // The file does not exist yet; that has to count as an empty store, not as an error.
    ASSERT_TRUE(store.open(path, error)) << error;
    EXPECT_EQ(store.size(), 0u);
    ASSERT_TRUE(store.save(record("101", "a@x", "3600"), error)) << error;
    ASSERT_TRUE(store.save(record("102", "b@x", "3600"), error));
    ASSERT_TRUE(store.save(record("101", "a@x", "1800"), error));  // a refresh replaces
    ASSERT_TRUE(store.save(record("101", "c@x", "60"), error));    // another phone of 101
    ASSERT_TRUE(store.save(record("102", "b@x", "0"), error));     // ended: dropped
    // Four different saves leave two records: 101 with a@x, now at 1800, and 101 with c@x. The
    // refresh added none, and the expiry of 0 took b@x out.
    EXPECT_EQ(store.size(), 2u);
    EXPECT_FALSE(store.save("<reg></reg>", error));
    EXPECT_EQ(error, "the record holds no session");
    const std::string document = store.document();
    // rfind with position 0 is a test of how the text starts: a@x keeps its first place after the
    // refresh.
    EXPECT_EQ(document.rfind("<reg>\n<sess cid=\"a@x\" acc=\"101\"", 0), 0u) << document;
    EXPECT_NE(document.find("expires=\"1800\""), std::string::npos);
    // Both records saved with 3600 must be gone, one replaced and one ended.
    EXPECT_EQ(document.find("expires=\"3600\""), std::string::npos);
    EXPECT_EQ(document.find("b@x"), std::string::npos);
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << "the temporary is renamed into place";

  host_record_store_t next;
  ASSERT_TRUE(next.open(path, error)) << error;
  EXPECT_EQ(next.size(), 2u);
  std::ifstream file(path);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(next.document(), stored);
  // Ends a record that this store never saved itself, which works only if account and Call-ID were
  // read back from the file.
  ASSERT_TRUE(next.save(record("101", "c@x", "0"), error));
  EXPECT_EQ(next.size(), 1u);
}

// A stale temporary with other bits is written over with mode 0600.
TEST_F(HostFolder, RecordStoreWritesOwnerOnly) {
  const std::string path = folder_ + "/registrar.xml";
  Write("registrar.xml.tmp", "junk");
  // Sets the bits outright, since the umask may have narrowed them when the file was made. The
  // temporary is renamed into place, so bits left on it would end up on the stored file.
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  host_record_store_t store;
  std::string error;
  ASSERT_TRUE(store.open(path, error));
  ASSERT_TRUE(store.save(record("101", "a@x", "60"), error)) << error;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A group taken out of the tree lives on for whoever holds its handle.
TEST(ConfigGroup, RemovedGroupsStayWholeForTheirHolders) {
  config_group_t root(u"service", u"");
  auto child = root.set_group(u"sip/g:1", u"gate");
  auto grandchild = child->set_group(u"sip/g:1/s:2", u"account");
  root.set_property(u"sip/p:interface", u"", u"sip:*:5060", u"sip:*:5060");
  // The second argument differs from the first call's, yet the same group comes back: the name
  // alone decides.
  EXPECT_EQ(root.set_group(u"sip/g:1", u"gate again"), child) << "one group per name";
  root.remove_all();
  EXPECT_EQ(root.property_count(), 0);
  EXPECT_EQ(root.group_count(), 0);
  EXPECT_FALSE(child->is_attached());
  // Attachment concerns the direct parent, so taking the child off the root leaves the
  // grandchild's state as it was.
  EXPECT_TRUE(grandchild->is_attached()) << "still in its own parent";
  EXPECT_NE(child->set_property(u"p:x", u"", u"1", nullptr), nullptr);
  EXPECT_EQ(child->find_group(u"sip/g:1/s:2"), grandchild);
  // The name is free again after remove_all, so this makes a new group and does not bring back the
  // detached one still held in child.
  auto fresh = root.set_group(u"sip/g:1", u"gate");
  EXPECT_NE(fresh, child);
  EXPECT_TRUE(root.remove(u"sip/g:1"));
  EXPECT_FALSE(fresh->is_attached());
  EXPECT_FALSE(root.remove(u"sip/g:1"));
  root.set_property(u"k", u"t", 5, 0, 10, 1);
  ASSERT_NE(root.get(u"k"), nullptr);
  // The number given as 5 reads back as text.
  EXPECT_EQ(std::u16string(root.get(u"k")->get_value()), u"5");
  // The same remove takes a property's name here and took a group's name above.
  EXPECT_TRUE(root.remove(u"k"));
  EXPECT_EQ(root.get(u"k"), nullptr);
}

}  // namespace
