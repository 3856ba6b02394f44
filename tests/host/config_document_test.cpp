// The host program's configuration document: the check before the service
// sees it, the update document made from an edit, the built-in default.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "host_config_document.h"

namespace {

// Checks what the host program does with its XML configuration before and after an edit, on
// documents glued together from two small string builders. The tests share no state, so each can
// run alone and in any sequence. A text first has to pass the document check; an edited text is
// then compared with its base to give an update document and a count of operations. Further tests
// hold the built-in default and the repository's sample to that same check, and read the phone
// numbers out of a document.
const std::string GATE_A = "11111111-2222-4333-8444-555555555555";
const std::string GATE_B = "22222222-3333-4444-8555-666666666666";

// Both arguments go into the markup unescaped, so a caller must pass text that is legal inside an
// attribute value.
std::string stream(const std::string& guid, const std::string& user) {
  return "<stream type=\"sip\" guid=\"" + guid + "\"><property key=\"username\" value=\"" + user + "\"/></stream>";
}

// The streams argument is finished markup, none or several stream() results in a row, and is
// placed after the name property.
std::string gate(const std::string& guid, const std::string& name, const std::string& streams) {
  return "<gate type=\"sip\" guid=\"" + guid + "\"><property key=\"name\" value=\"" + name + "\"/>" + streams +
         "</gate>";
}

TEST(ConfigDocumentTest, MalformedDocumentsAreRefused) {
  const std::string good = "<ipconfig>" + gate(GATE_A, "a", stream(GATE_B, "101")) + "</ipconfig>";
  std::string why;
  EXPECT_TRUE(host_check_config_document(good, why)) << why;
  // A comment ahead of the root, white space between elements and a guid that is no GUID must all
  // pass the check.
  EXPECT_TRUE(host_check_config_document("<!-- notes --><ipconfig>\n  <gate guid=\"x\"/>\n</ipconfig>\n", why)) << why;
  struct row_t {
    const char* what;
    std::string text;
    // A part of the expected reason, looked up with find. An empty string is found in any text, so
    // such a row asks for a refusal with some reason, whatever its wording.
    const char* because;
  };
  // The two root rows differ on purpose: <config> is a name the check does not know, while <gate>
  // is known but may not be the root. The deep row nests nine known elements, so depth is the
  // cause of its refusal and not a name.
  const row_t rows[] = {
      {"unclosed", "<ipconfig><gate guid=\"" + GATE_A + "\"><property key=\"name\" value=\"a\"/>", ""},
      {"doctype", "<!DOCTYPE ipconfig [<!ENTITY x \"y\">]><ipconfig/>", ""},
      {"10 MB attribute", "<ipconfig><gate guid=\"" + std::string(10 * 1024 * 1024, 'a') + "\"/></ipconfig>",
       "over"},
      {"long value", "<ipconfig><gate guid=\"" + std::string(2000, 'a') + "\"/></ipconfig>", "over 1024 bytes"},
      {"unknown element", "<ipconfig><gate guid=\"" + GATE_A + "\"><script/></gate></ipconfig>", "unknown element <script>"},
      {"other root", "<config/>", "unknown element <config>"},
      {"wrong root", "<gate guid=\"x\"/>", "not <ipconfig>"},
      {"empty", "", ""},
      {"deep", "<ipconfig><gate><stream><codecs><codec><codec><codec><codec><codec/></codec></codec></codec></codec>"
               "</codecs></stream></gate></ipconfig>", "too deep"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    // Without this, a refusal that gives no reason would pass on the text left by the row before.
    why.clear();
    EXPECT_FALSE(host_check_config_document(row.text, why));
    EXPECT_FALSE(why.empty());
    EXPECT_NE(why.find(row.because), std::string::npos) << why;
  }
}

TEST(ConfigDocumentTest, UpdateDocumentHoldsOnlyTheChanges) {
  const std::string s1 = "a0000000-0000-4000-8000-000000000001";
  const std::string s2 = "a0000000-0000-4000-8000-000000000002";
  const std::string s3 = "a0000000-0000-4000-8000-000000000003";
  // The edits below are told apart by guid: user 101 turned into 111 under the same s1 is one
  // stream-set, not a delete and an add.
  const std::string base = "<ipconfig>" + gate(GATE_A, "a", stream(s1, "101") + stream(s2, "102")) + "</ipconfig>";
  struct row_t {
    const char* what;
    std::string edited;
    // A gate replaced by one with another guid counts as two, a gate-del and a gate-add; the new
    // gate's stream adds nothing to the count.
    int operations;
    std::vector<std::string> holds;
  };
  const row_t rows[] = {
      {"nothing", base, 0, {}},
      {"white space only", "<ipconfig>\n  " + gate(GATE_A, "a", stream(s1, "101") + "\n" + stream(s2, "102")) +
                               "\n</ipconfig>", 0, {}},
      {"stream added", "<ipconfig>" + gate(GATE_A, "a", stream(s1, "101") + stream(s2, "102") + stream(s3, "103")) +
                           "</ipconfig>",
       1, {"<gate op=\"stream-add\" guid=\"" + GATE_A + "\"><stream type=\"sip\" guid=\"" + s3}},
      {"stream deleted", "<ipconfig>" + gate(GATE_A, "a", stream(s1, "101")) + "</ipconfig>", 1,
       {"op=\"stream-del\"", s2}},
      {"stream changed", "<ipconfig>" + gate(GATE_A, "a", stream(s1, "111") + stream(s2, "102")) + "</ipconfig>", 1,
       {"op=\"stream-set\"", "value=\"111\""}},
      {"gate renamed", "<ipconfig>" + gate(GATE_A, "b", stream(s1, "101") + stream(s2, "102")) + "</ipconfig>", 1,
       {"<gate op=\"gate-set\" type=\"sip\" guid=\"" + GATE_A + "\"><property key=\"name\" value=\"b\"/></gate>"}},
      {"gate added and deleted", "<ipconfig>" + gate(GATE_B, "b", stream(s3, "103")) + "</ipconfig>", 2,
       {"op=\"gate-del\" type=\"sip\" guid=\"" + GATE_A, "op=\"gate-add\" type=\"sip\" guid=\"" + GATE_B, s3}},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    // Starts at a value no row expects, so a call that leaves it unset cannot pass for the rows
    // with 0 operations.
    int operations = -1;
    const std::string update = host_config_update_document(base, row.edited, operations);
    EXPECT_EQ(operations, row.operations) << update;
    for (const std::string& part : row.holds) EXPECT_NE(update.find(part), std::string::npos) << update;
  }
}

TEST(ConfigDocumentTest, DefaultHasTwoPhones) {
  // The second password holds an ampersand, which would make the XML malformed if written raw; it
  // has to come out as &amp;.
  const std::string text = host_default_config_document("pw1", "pw&2");
  std::string why;
  EXPECT_TRUE(host_check_config_document(text, why)) << why;
  EXPECT_NE(text.find("key=\"username\" value=\"101\""), std::string::npos);
  EXPECT_NE(text.find("key=\"username\" value=\"102\""), std::string::npos);
  EXPECT_NE(text.find("value=\"pw&amp;2\""), std::string::npos);
  const std::string a = host_new_password();
  const std::string b = host_new_password();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

// The numbers the program routes: the user names of the streams of gates
// whose phones register here, nothing of other gates or of a bad document.
TEST(ConfigDocumentTest, LocalAccountsAreTheRegisteringGatesStreams) {
  // The last stream has no username property, so it must give no entry, not one with an empty
  // number.
  const std::string inner = "<gate type=\"sip\" guid=\"" + GATE_A +
                            "\"><property key=\"regtype\" value=\"1\"/>" + stream("a0000000-0000-4000-8000-000000000101", "101") +
                            stream("a0000000-0000-4000-8000-000000000102", "102") +
                            "<stream type=\"sip\" guid=\"a0000000-0000-4000-8000-000000000199\"/></gate>";
  const std::string outer = "<gate type=\"sip\" guid=\"" + GATE_B + "\"><property key=\"regtype\" value=\"2\"/>" +
                            stream("a0000000-0000-4000-8000-000000000201", "alice") + "</gate>";
  const auto accounts = host_config_local_accounts("<ipconfig>" + inner + outer + "</ipconfig>");
  // Compares the whole map, user name to stream guid, so alice from the regtype 2 gate would fail
  // it as surely as a missing 102.
  EXPECT_EQ(accounts, (std::map<std::string, std::string>{{"101", "a0000000-0000-4000-8000-000000000101"},
                                                          {"102", "a0000000-0000-4000-8000-000000000102"}}));
  EXPECT_EQ(host_config_local_accounts(host_default_config_document("p", "q")).size(), 2u);
  // The root is left unclosed here: the result is empty even though both accounts stand complete
  // before the break.
  EXPECT_TRUE(host_config_local_accounts("<ipconfig>" + inner).empty());
}

TEST(ConfigDocumentTest, SampleInTheRepositoryPasses) {
  const std::string here = __FILE__;
  // Cuts the path of this source at its last "/tests/": /src/tests/host/x.cpp leads to
  // /src/platform/host/sample-config.xml. The compiler must be given a path that holds "/tests/"
  // with its leading slash, or the open fails at the assert below.
  std::ifstream in(here.substr(0, here.rfind("/tests/")) + "/platform/host/sample-config.xml");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  std::string why;
  EXPECT_TRUE(host_check_config_document(text.str(), why)) << why;
}

}  // namespace
