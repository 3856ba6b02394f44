#include "sip_name_addr_header.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "live_counters.h"
#include "sip_header.h"
#include "sip_uri.h"

namespace {

// The process-wide bracket switch is put back to its start value around
// every test, so no test sees another's setting.
class NameAddrHeaderTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    SIPHeaderB::SetForceBracketsForURI(FALSE);
  }
  void TearDown() override {
    SIPHeaderB::SetForceBracketsForURI(FALSE);
    LiveCountersTest::TearDown();
  }
};

std::string Printed(const PObject& obj) {
  std::ostringstream out;
  obj.PrintOn(out);
  return out.str();
}

// The header parameters as they print, joined by ";".
std::string ParamsText(const SIPHeaderB& header) {
  std::string out;
  const PArray<MimeParam>& params = header.GetParameters();
  for (PINDEX i = 0; i < params.GetSize(); ++i) {
    if (i > 0) out += ';';
    out += Printed(params[i]);
  }
  return out;
}

// A header as the message parser builds it: from the received value text.
SIPHeaderB FromValue(const std::string& value) { return SIPHeaderB("From", MimeHeader("From", PString(value))); }

struct ParseCase {
  const char* what;
  std::string value;
  std::string display;
  std::string uri;
  std::string params;
  int brackets;
  std::string line;       // the header line as PrintOn writes it
  std::string value_text; // what GetValue rebuilds
};

TEST_F(NameAddrHeaderTest, ParsesNameAddrValues) {
  const std::vector<ParseCase> cases = {
      {"quoted display name, brackets, tag", "\"Alice\" <sip:alice@atlanta.com>;tag=12", "\"Alice\"",
       "sip:alice@atlanta.com", "tag=12", 1, "From: \"Alice\" <sip:alice@atlanta.com>;tag=12",
       "\"Alice\" <sip:alice@atlanta.com>;tag=12"},
      {"token display name is held unquoted, printed quoted", "Alice <sip:alice@atlanta.com>;tag=12", "Alice",
       "sip:alice@atlanta.com", "tag=12", 1, "From: \"Alice\" <sip:alice@atlanta.com>;tag=12",
       "\"Alice\" <sip:alice@atlanta.com>;tag=12"},
      {"brackets alone: the line keeps them, the value does not", "<sip:alice@atlanta.com>", "",
       "sip:alice@atlanta.com", "", 1, "From: <sip:alice@atlanta.com>", "sip:alice@atlanta.com"},
      {"bare URI: the tag belongs to the URI", "sip:alice@atlanta.com;tag=77", "", "sip:alice@atlanta.com;tag=77",
       "", 0, "From: sip:alice@atlanta.com;tag=77", "sip:alice@atlanta.com;tag=77"},
      {"no closing bracket: the URI is the rest", "<sip:alice@atlanta.com;transport=tcp", "",
       "sip:alice@atlanta.com;transport=tcp", "", 1, "From: <sip:alice@atlanta.com;transport=tcp>",
       "sip:alice@atlanta.com;transport=tcp"},
      {"a parameter without = is dropped", "<sip:proxy.example.com>;lr;x=1", "", "sip:proxy.example.com", "x=1", 1,
       "From: <sip:proxy.example.com>;x=1", "sip:proxy.example.com;x=1"},
      {"two parameters of one name are both kept", "\"Bob\" <sip:bob@h>;tag=1;TAG=2", "\"Bob\"", "sip:bob@h",
       "tag=1;TAG=2", 1, "From: \"Bob\" <sip:bob@h>;tag=1;TAG=2", "\"Bob\" <sip:bob@h>;tag=1;TAG=2"},
      {"a quoted parameter value keeps its ;", "<sip:a@h>;tag=\"x;y\"", "", "sip:a@h", "tag=\"x;y\"", 1,
       "From: <sip:a@h>;tag=\"x;y\"", "sip:a@h;tag=\"x;y\""},
      {"no blank before <", "caller<sip:caller@example.com>;tag=323", "caller", "sip:caller@example.com", "tag=323",
       1, "From: \"caller\" <sip:caller@example.com>;tag=323", "\"caller\" <sip:caller@example.com>;tag=323"},
      {"blanks inside the brackets", "\"Watson, Thomas\" < sip:t.watson@example.org >", "\"Watson, Thomas\"",
       "sip:t.watson@example.org", "", 1, "From: \"Watson, Thomas\" <sip:t.watson@example.org>",
       "\"Watson, Thomas\" <sip:t.watson@example.org>"},
      {"a < inside a quoted display name does not start the URI", "\"a<b\" <sip:x@h>;tag=5", "\"a<b\"", "sip:x@h",
       "tag=5", 1, "From: \"a<b\" <sip:x@h>;tag=5", "\"a<b\" <sip:x@h>;tag=5"},
      {"a > inside a quoted display name does not end the URI", "\"a>b\" <sip:x@h>;tag=9", "\"a>b\"", "sip:x@h",
       "tag=9", 1, "From: \"a>b\" <sip:x@h>;tag=9", "\"a>b\" <sip:x@h>;tag=9"},
      {"an unclosed quote: cut at the first <", "\"Mr. J. User <sip:j.user@example.com>", "\"Mr. J. User",
       "sip:j.user@example.com", "", 1, "From: \"\\\"Mr. J. User\" <sip:j.user@example.com>",
       "\"\\\"Mr. J. User\" <sip:j.user@example.com>"},
      {"phone with user=phone and a long tag",
       "\"1001\" <sip:1001@192.168.1.20;user=phone>;tag=1c1254736891",
       "\"1001\"", "sip:1001@192.168.1.20;user=phone", "tag=1c1254736891", 1,
       "From: \"1001\" <sip:1001@192.168.1.20;user=phone>;tag=1c1254736891",
       "\"1001\" <sip:1001@192.168.1.20;user=phone>;tag=1c1254736891"},
      {"folded parameters", "\"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\r\n  ;\r\n  tag = 98asjd8",
       "\"J Rosenberg \\\\\\\"\"", "sip:jdrosen@example.com", "tag=98asjd8", 1,
       "From: \"J Rosenberg \\\\\\\"\" <sip:jdrosen@example.com>;tag=98asjd8",
       "\"J Rosenberg \\\\\\\"\" <sip:jdrosen@example.com>;tag=98asjd8"},
      {"empty value: the default URI and nothing else", "", "", "", "", 0, "From: ", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    SIPHeaderB header = FromValue(c.value);
    EXPECT_EQ(header.GetDisplayName().str(), c.display);
    EXPECT_EQ(header.GetURI().AsString().str(), c.uri);
    EXPECT_EQ(ParamsText(header), c.params);
    EXPECT_EQ(header.GetBrackets(), c.brackets);
    EXPECT_EQ(header.AsString().str(), c.line);
    EXPECT_EQ(header.GetValue().str(), c.value_text);
  }
}

struct BracketCase {
  const char* what;
  std::string display;
  std::string tag;
  int brackets;
  bool force;
  std::string line;
  std::string value_text;
};

TEST_F(NameAddrHeaderTest, BracketsOnTheLineFollowDisplayNameParametersFlagAndSwitch) {
  const std::vector<BracketCase> cases = {
      {"bare", "", "", 0, false, "To: sip:bob@biloxi.com", "sip:bob@biloxi.com"},
      {"bare, forced", "", "", 0, true, "To: <sip:bob@biloxi.com>", "sip:bob@biloxi.com"},
      {"with a parameter", "", "77", 0, false, "To: <sip:bob@biloxi.com>;tag=77", "sip:bob@biloxi.com;tag=77"},
      {"with the bracket flag", "", "", 1, false, "To: <sip:bob@biloxi.com>", "sip:bob@biloxi.com"},
      {"with a display name", "Bob", "", 0, false, "To: \"Bob\" <sip:bob@biloxi.com>",
       "\"Bob\" <sip:bob@biloxi.com>"},
      {"display name and tag, forced", "\"Bob\"", "a6c85cf", 0, true, "To: \"Bob\" <sip:bob@biloxi.com>;tag=a6c85cf",
       "\"Bob\" <sip:bob@biloxi.com>;tag=a6c85cf"},
  };
  for (const BracketCase& c : cases) {
    SCOPED_TRACE(c.what);
    SIPHeaderB::SetForceBracketsForURI(c.force ? TRUE : FALSE);
    To to(SIPURI("sip:bob@biloxi.com"), PString(c.display), PString(c.tag));
    to.SetBrackets(c.brackets);
    EXPECT_EQ(to.AsString().str(), c.line);
    EXPECT_EQ(to.GetValue().str(), c.value_text);
  }
}

struct DisplayCase {
  const char* what;
  std::string held;
  std::string printed;
};

// Display names come from the host's configuration and from peers: whatever
// they hold, the printed header is one well-formed line.
TEST_F(NameAddrHeaderTest, DisplayNamesPrintAsOneWellFormedQuotedString) {
  const std::vector<DisplayCase> cases = {
      {"token", "Bob", "\"Bob\""},
      {"already quoted", "\"Bob Smith\"", "\"Bob Smith\""},
      {"quoted with quoted-pairs", "\"J Rosenberg \\\\\\\"\"", "\"J Rosenberg \\\\\\\"\""},
      {"empty quoted string", "\"\"", "\"\""},
      {"UTF-8", "J\xC3\xBCrgen M\xC3\xBCller", "\"J\xC3\xBCrgen M\xC3\xBCller\""},
      {"inner quotes", "Say \"hi\"", "\"Say \\\"hi\\\"\""},
      {"backslash", "back\\slash", "\"back\\\\slash\""},
      {"unclosed quote", "\"Bob", "\"\\\"Bob\""},
      {"lone quote", "\"", "\"\\\"\""},
      {"closing quote escaped", "\"Bob\\\"", "\"\\\"Bob\\\\\\\"\""},
      {"text after the closing quote", "\"Bob\" <sip:evil@h>", "\"\\\"Bob\\\" <sip:evil@h>\""},
      {"CR LF injecting a header", "Bob\r\nVia: SIP/2.0/UDP evil", "\"BobVia: SIP/2.0/UDP evil\""},
      {"CR LF inside a quoted string", "\"Bob\r\n Smith\"", "\"Bob Smith\""},
      {"quote and CR LF", "Bob\"\r\nX-Evil: 1", "\"Bob\\\"X-Evil: 1\""},
      {"bare CR and LF", "a\rb\nc", "\"abc\""},
      {"control byte", std::string("a\x01" "b"), std::string("\"a\\\x01" "b\"")},
  };
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE(c.what);
    From from(SIPURI("sip:alice@atlanta.com"), PString(c.held), PString("1"));
    const std::string line = from.AsString().str();
    EXPECT_EQ(line, "From: " + c.printed + " <sip:alice@atlanta.com>;tag=1");
    EXPECT_EQ(from.GetValue().str(), c.printed + " <sip:alice@atlanta.com>;tag=1");
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);

    // Read back, the line has the same URI and parameters: nothing in the
    // name escaped into the rest of the header.
    From again{PString(line)};
    EXPECT_EQ(again.GetURI().AsString().str(), "sip:alice@atlanta.com");
    EXPECT_EQ(ParamsText(again), "tag=1");
    EXPECT_EQ(again.AsString().str(), line);
  }
}

TEST_F(NameAddrHeaderTest, SetParameterOverwritesInPlaceOrAppends) {
  SIPHeaderB header = FromValue("<sip:a@h>;TAG=old;x=1;tag=second");
  header.SetParameter("tag", "new", FALSE);
  EXPECT_EQ(ParamsText(header), "TAG=old;x=1;tag=second") << "no overwrite: nothing changes";

  header.SetParameter("Tag", "new", TRUE);
  EXPECT_EQ(ParamsText(header), "Tag=new;x=1;tag=second") << "the first of that name, in its place";

  header.SetParameter("tag", "newer");
  EXPECT_EQ(ParamsText(header), "tag=newer;x=1;tag=second") << "two-argument form overwrites";

  header.SetParameter("expires", "3600", FALSE);
  EXPECT_EQ(ParamsText(header), "tag=newer;x=1;tag=second;expires=3600") << "a new name is appended";

  PString value = "stale";
  EXPECT_TRUE(header.GetParameter("TAG", value));
  EXPECT_EQ(value, "newer");
  EXPECT_TRUE(header.GetParameter("X", value));
  EXPECT_EQ(value, "1");
  EXPECT_FALSE(header.GetParameter("branch", value));
  EXPECT_EQ(value, "") << "an absent parameter answers an empty value";
}

TEST_F(NameAddrHeaderTest, BareUriTagIsNoHeaderParameter) {
  SIPHeaderB header = FromValue("sip:caller@example.net;tag=134161461246");
  PString tag;
  EXPECT_FALSE(header.GetParameter("tag", tag));
  EXPECT_EQ(header.GetURI().GetParameter("tag"), "134161461246");

  SIPHeaderB::SetForceBracketsForURI(TRUE);
  EXPECT_EQ(header.AsString().str(), "From: <sip:caller@example.net;tag=134161461246>");
}

TEST_F(NameAddrHeaderTest, ConstructorsFillTheParts) {
  SIPHeaderB empty("Reply-To");
  EXPECT_EQ(empty.GetName(), "Reply-To");
  EXPECT_EQ(empty.GetURI().GetScheme(), "sip");
  EXPECT_TRUE(empty.GetDisplayName().IsEmpty());
  EXPECT_EQ(empty.GetParameters().GetSize(), 0);
  EXPECT_EQ(empty.GetBrackets(), 0);

  // A whole line: the leading name goes; a colon inside the display name
  // stays.
  SIPHeaderB line("From", PString("From: \"Sales: EU\" <sip:sales@example.com>;tag=9"));
  EXPECT_EQ(line.GetName(), "From");
  EXPECT_EQ(line.GetDisplayName(), "\"Sales: EU\"");
  EXPECT_EQ(line.GetURI().AsString(), "sip:sales@example.com");
  EXPECT_EQ(ParamsText(line), "tag=9");

  EXPECT_TRUE(line.GetStoredValue().IsEmpty()) << "the value text waits for its rebuild";
  EXPECT_EQ(line.GetValue(), "\"Sales: EU\" <sip:sales@example.com>;tag=9");

  SIPHeaderB bare("From", PString("\"Sales: EU\" <sip:sales@example.com>;tag=9"));
  EXPECT_EQ(bare.GetDisplayName(), "\"Sales: EU\"");
  EXPECT_EQ(bare.GetURI().AsString(), "sip:sales@example.com");

  const PString received = "<sip:bob@biloxi.com>;tag=8321234356";
  SIPHeaderB from_line("To", MimeHeader("To", received));
  EXPECT_EQ(from_line.GetName(), "To");
  EXPECT_EQ(from_line.GetStoredValue(), received);
  EXPECT_EQ(from_line.GetURI().AsString(), "sip:bob@biloxi.com");
  EXPECT_EQ(ParamsText(from_line), "tag=8321234356");

  // The URI constructor takes the display name as given.
  SIPHeaderB made("From", SIPURI("sip:alice@atlanta.com"), "Alice", "1928301774");
  EXPECT_EQ(made.GetDisplayName(), "Alice");
  EXPECT_EQ(ParamsText(made), "tag=1928301774");
  EXPECT_EQ(made.GetBrackets(), 0);
  SIPHeaderB untagged("From", SIPURI("sip:alice@atlanta.com"), "", "");
  EXPECT_EQ(untagged.GetParameters().GetSize(), 0);
  EXPECT_EQ(untagged.AsString(), "From: sip:alice@atlanta.com");

  // From another header: its name comes along.
  SIPHeaderB renamed("From", from_line);
  EXPECT_EQ(renamed.GetName(), "To");
  EXPECT_EQ(renamed.AsString(), from_line.AsString());
}

TEST_F(NameAddrHeaderTest, ConcreteClassesFixTheirNames) {
  EXPECT_EQ(From().GetName(), "From");
  EXPECT_EQ(To().GetName(), "To");
  EXPECT_EQ(ReplyTo().GetName(), "Reply-To");
  EXPECT_EQ(ReferTo().GetName(), "Refer-To");

  EXPECT_EQ(To(MimeHeader("t", "sip:bob@h")).GetName(), "To");
  EXPECT_EQ(From("sip:alice@h;tag=1").GetURI().GetParameter("tag"), "1");
  EXPECT_EQ(ReplyTo(SIPURI("sip:desk@h"), "Desk", "").AsString(), "Reply-To: \"Desk\" <sip:desk@h>");

  // From another name-addr header the name is the other's.
  To to(PString("<sip:bob@h>;tag=2"));
  From odd(to);
  EXPECT_EQ(odd.GetName(), "To");

  From from;
  EXPECT_STREQ(from.GetClass(), "From");
  EXPECT_STREQ(from.GetClass(1), "SIPHeaderB");
  EXPECT_STREQ(from.GetClass(2), "SIPHeader");
  EXPECT_STREQ(from.GetClass(3), "PObject");
  EXPECT_TRUE(from.IsDescendant("SIPHeaderB"));
  EXPECT_FALSE(from.IsDescendant("To"));
}

TEST_F(NameAddrHeaderTest, ReferToWithEscapedReplacesRoundTrips) {
  const std::string value =
      "<sip:bob@biloxi.example.net?Replaces=12345%40192.168.118.3%3Bto-tag%3D12345%3Bfrom-tag%3D5FFE-3994>";
  ReferTo refer{MimeHeader("Refer-To", PString(value))};
  PString replaces;
  ASSERT_TRUE(refer.GetURI().GetHeader("Replaces", replaces));
  EXPECT_EQ(replaces, "12345@192.168.118.3;to-tag=12345;from-tag=5FFE-3994");
  EXPECT_EQ(refer.AsString().str(), "Refer-To: " + value);
}

TEST_F(NameAddrHeaderTest, CopiesAndClonesAreDeep) {
  From original(PString("\"Alice\" <sip:alice@atlanta.com;transport=tcp>;tag=1;x=2"));

  From copy(original);
  copy.SetParameter("tag", "changed");
  copy.GetURI().SetParameter("transport", "udp");
  copy.SetDisplayName("Mallory");
  EXPECT_EQ(ParamsText(original), "tag=1;x=2");
  EXPECT_EQ(original.GetURI().AsString(), "sip:alice@atlanta.com;transport=tcp");
  EXPECT_EQ(original.GetDisplayName(), "\"Alice\"");

  SIPHeaderB assigned("To");
  assigned = original;
  EXPECT_EQ(assigned.GetName(), "From") << "assignment takes the name too";
  EXPECT_EQ(assigned.GetBrackets(), 1);
  assigned.GetParameters().RemoveAll();
  EXPECT_EQ(ParamsText(original), "tag=1;x=2");
  const SIPHeaderB& self = assigned;
  assigned = self;
  EXPECT_EQ(assigned.GetName(), "From");

  std::unique_ptr<PObject> clone(original.Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_STREQ(clone->GetClass(), "SIPHeaderB") << "a From clones to its family base";
  auto& cloned = dynamic_cast<SIPHeaderB&>(*clone);
  EXPECT_EQ(cloned.GetName(), "From");
  EXPECT_EQ(cloned.AsString(), original.AsString());
  EXPECT_EQ(cloned.GetBrackets(), 1);
  cloned.SetParameter("x", "3");
  EXPECT_EQ(ParamsText(original), "tag=1;x=2");

  // A bare-URI header keeps its unbracketed form through a clone.
  From bare(PString("sip:a@h"));
  std::unique_ptr<PObject> bare_clone(bare.Clone());
  EXPECT_EQ(Printed(*bare_clone), "From: sip:a@h");
}

// Header values of the RFC 4475 messages: (name, value) of the From, To and
// single-entry Contact lines, continuation lines kept as the packet keeps
// them, the value trimmed.
std::vector<std::pair<std::string, std::string>> CorpusNameAddrLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  size_t pos = text.find("\r\n");  // skip the start line
  while (pos != std::string::npos) {
    size_t start = pos + 2;
    if (text.compare(start, 2, "\r\n") == 0) break;  // end of the header block
    size_t end = text.find("\r\n", start);
    while (end != std::string::npos && end + 2 < text.size() && (text[end + 2] == ' ' || text[end + 2] == '\t'))
      end = text.find("\r\n", end + 2);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    pos = end;
  }
  auto trim = [](std::string s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(line.substr(0, colon));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = trim(line.substr(colon + 1));
    bool contact = name == "contact" || name == "m";
    if (name == "f") name = "from";
    if (name == "t") name = "to";
    if (contact) {
      if (value.find(',') != std::string::npos || value == "*") continue;
      name = "contact";
    }
    if (name == "from" || name == "to" || name == "contact") out.emplace_back(name, value);
  }
  return out;
}

// Every name-addr value of the corpus prints as one line that reads back
// to itself, and the values the RFC spells out are found.
TEST_F(NameAddrHeaderTest, Rfc4475NameAddrValuesPrintStably) {
  const std::string dir = std::string(SHARED_CORPUS_DIR) + "/rfc4475/";
  if (!std::ifstream(dir + "README.md")) GTEST_SKIP() << "no RFC 4475 corpus at " << dir;

  const char* files[] = {"wsinv.dat",   "intmeth.dat",  "esc01.dat",    "escnull.dat", "esc02.dat",
                         "lwsdisp.dat", "longreq.dat",  "semiuri.dat",  "transports.dat", "unreason.dat",
                         "noreason.dat", "badinv01.dat", "quotbal.dat", "badaspec.dat", "baddn.dat",
                         "badvers.dat", "regbadct.dat", "unksm2.dat",  "inv2543.dat",  "cparam01.dat",
                         "cparam02.dat", "regescrt.dat", "bcast.dat",   "bigcode.dat"};
  int seen = 0;
  for (const char* file : files) {
    for (const auto& [name, value] : CorpusNameAddrLines(dir + file)) {
      SCOPED_TRACE(std::string(file) + " " + name + ": " + value);
      ++seen;
      SIPHeaderB header(name == "from" ? "From" : name == "to" ? "To" : "Contact", MimeHeader(name, PString(value)));
      const std::string line = header.AsString().str();
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
      SIPHeaderB again(header.GetName(), PString(line));
      EXPECT_EQ(again.AsString().str(), line);
      EXPECT_EQ(again.GetURI().AsString(), header.GetURI().AsString());
      EXPECT_EQ(ParamsText(again), ParamsText(header));
    }
  }
  EXPECT_GT(seen, 40);

  auto find = [&](const char* file, const char* name) {
    for (const auto& [n, v] : CorpusNameAddrLines(dir + file))
      if (n == name) return SIPHeaderB("X", MimeHeader(n, PString(v)));
    ADD_FAILURE() << "no " << name << " in " << file;
    return SIPHeaderB("X");
  };

  SIPHeaderB wsinv_from = find("wsinv.dat", "from");
  EXPECT_EQ(wsinv_from.GetDisplayName(), "\"J Rosenberg \\\\\\\"\"");
  PString tag;
  EXPECT_TRUE(wsinv_from.GetParameter("tag", tag));
  EXPECT_EQ(tag, "98asjd8");

  SIPHeaderB wsinv_contact = find("wsinv.dat", "contact");
  EXPECT_EQ(wsinv_contact.GetDisplayName(), "\"Quoted string \\\"\\\"\"");
  EXPECT_EQ(ParamsText(wsinv_contact), "newparam=newvalue;q=0.33");

  // The display name holds escaped BEL, NUL and DEL bytes: a well-formed
  // quoted string, printed as it came.
  SIPHeaderB intmeth_to = find("intmeth.dat", "to");
  static const char kQuoted[] = "\"BEL:\\\x07 NUL:\\\x00 DEL:\\\x7f\"";
  const std::string quoted(kQuoted, sizeof kQuoted - 1);
  EXPECT_EQ(intmeth_to.GetDisplayName().str(), quoted);
  EXPECT_EQ(intmeth_to.GetValue().str().substr(0, quoted.size()), quoted);

  SIPHeaderB intmeth_from = find("intmeth.dat", "from");
  EXPECT_EQ(intmeth_from.GetDisplayName(), "token1~` token2'+_ token3*%!.-");
  EXPECT_TRUE(intmeth_from.GetParameter("tag", tag));
  EXPECT_EQ(tag, "_token~1'+`*%!-.");

  SIPHeaderB quotbal_to = find("quotbal.dat", "to");
  EXPECT_EQ(quotbal_to.GetValue(), "\"\\\"Mr. J. User\" <sip:j.user@example.com>");

  SIPHeaderB badaspec_from = find("badaspec.dat", "from");
  EXPECT_EQ(badaspec_from.GetValue(), "\"Bell, Alexander\" <sip:a.g.bell@example.com>;tag=433423");
}

}  // namespace
