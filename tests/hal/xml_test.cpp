/*
 * Checks the XML writer and the XML reader, first apart and then against each other. The writer
 * builds UTF-16 text from nested node() and end() calls, and its output is compared with exact
 * strings. The reader moves on one node per read(), and its queries describe the current node. A
 * false read() means either the end of the document or an error, so the tests ask has_error() to
 * tell them apart. Round trips feed the writer's text to the reader, and the remaining tests give
 * it refused or malformed documents, after which it must stay stopped.
 */
#include "hal_xml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hal_memory.h"
#include "live_counters.h"

namespace {

using XmlTest = LiveCountersTest;

std::u16string text_of(const xml_writer_t& w) { return w.get_utf16le_text(); }

// Building a string from a null pointer is undefined, so a missing attribute becomes a visible
// text that fails the comparison instead.
std::u16string or_null(const char16_t* s) { return s ? s : u"(null)"; }

// A well-formed document n elements deep.
std::string nested(int n) {
  // For n = 2 this gives <d><d></d></d>.
  std::string s;
  for (int i = 0; i < n; ++i) s += "<d>";
  for (int i = 0; i < n; ++i) s += "</d>";
  return s;
}

// Reads until read() gives false; the number of nodes read.
int drain(xml_reader_t& r) {
  // The bound ends the loop if a reader never stops; the callers then see 1000 and fail instead of
  // hanging.
  int nodes = 0;
  while (r.read() && nodes < 1000) ++nodes;
  return nodes;
}

// ---- writer -----------------------------------------------------------------

TEST_F(XmlTest, WriterTextForm) {
  xml_writer_t w;
  w.node("reg");
  w.node(u"sess");
  // Attributes must come right after node(), while the start tag is still open. Content, a child
  // or end() closes it.
  EXPECT_TRUE(w.attr("cid", "abc@host"));
  EXPECT_TRUE(w.attr(u"acc", u"100"));
  w.node("cont");
  EXPECT_TRUE(w.attr("addr", "10.0.0.7:5062"));
  w.end();
  w.node("t");
  EXPECT_TRUE(w.text("x"));
  w.end();
  w.node("e");
  EXPECT_TRUE(w.text(""));  // no content: still an empty element
  w.end();
  // The cont, t and e elements are closed again, which leaves reg and sess open for end_all().
  EXPECT_EQ(w.depth(), 2);
  w.end_all();
  EXPECT_EQ(w.depth(), 0);
  EXPECT_EQ(text_of(w),
            u"<reg><sess cid=\"abc@host\" acc=\"100\"><cont addr=\"10.0.0.7:5062\"/><t>x</t><e/></sess></reg>");
  // The length counts UTF-16 units, not bytes.
  EXPECT_EQ(w.get_length(), text_of(w).size());
}

TEST_F(XmlTest, WriterEscapesEveryText) {
  // The two forms differ only for tab and newline. A parser turns these into blanks inside an
  // attribute, so they are written there as character references. A carriage return needs one in
  // both places, because parsers normalise line ends. Malformed UTF-8 gives one U+FFFD per byte
  // that cannot belong to a sequence, but a valid start cut short gives a single one: C0 AF
  // becomes two, E2 82 one.
  struct {
    const char* input;
    std::u16string in_attribute;
    std::u16string in_text;
  } rows[] = {
      {"a&b", u"a&amp;b", u"a&amp;b"},
      {"<x>", u"&lt;x&gt;", u"&lt;x&gt;"},
      {"\"'", u"&quot;&apos;", u"&quot;&apos;"},
      {"]]>", u"]]&gt;", u"]]&gt;"},
      {"&amp;", u"&amp;amp;", u"&amp;amp;"},
      {"\t\n\r", u"&#9;&#10;&#13;", u"\t\n&#13;"},
      {"\x01\x1f\x7f", u"\uFFFD\uFFFD\x7f", u"\uFFFD\uFFFD\x7f"},
      {"\xC3\xA9", u"\u00E9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600", u"\U0001F600"},
      {"\xEF\xBF\xBE", u"\uFFFD", u"\uFFFD"},                           // U+FFFE is no XML character
      {"\xff", u"\uFFFD", u"\uFFFD"},                                   // no lead byte
      {"\xC0\xAF", u"\uFFFD\uFFFD", u"\uFFFD\uFFFD"},                   // overlong
      {"\xE2\x82", u"\uFFFD", u"\uFFFD"},                               // truncated
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD"},   // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& row : rows) {
    xml_writer_t w;
    w.node("e");
    w.attr("a", row.input);
    w.text(row.input);
    w.end();
    EXPECT_EQ(text_of(w), u"<e a=\"" + row.in_attribute + u"\">" + row.in_text + u"</e>") << row.input;
  }

  xml_writer_t w;
  w.node("e");
  // Surrogates count only as a high unit directly followed by a low one. The x separates the first
  // two, so both are replaced, while the real pair passes unchanged.
  w.attr("a", u"\xD800x\xDC00\U0001F600");  // lone high, lone low, a valid pair
  w.end();
  EXPECT_EQ(text_of(w), u"<e a=\"\uFFFDx\uFFFD\U0001F600\"/>");
}

TEST_F(XmlTest, WriterMakesNamesValid) {
  // A character that may not stand at its place becomes an underscore, so the digit in 1x is
  // replaced only because it comes first. An empty or null name becomes a single underscore. The
  // colon is replaced too, which keeps namespace prefixes out of the output.
  struct {
    const char* name;
    std::u16string written;
  } rows[] = {
      {"a b", u"a_b"}, {"1x", u"_x"}, {"", u"_"}, {nullptr, u"_"}, {"a:b", u"a_b"},
      {"x-1.y_z", u"x-1.y_z"}, {"<evil>", u"_evil_"}, {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
  };
  for (const auto& row : rows) {
    xml_writer_t w;
    w.node(row.name);
    w.attr(row.name, "v");
    w.end();
    // Streaming a null char pointer is undefined, hence the substitute for the null row.
    EXPECT_EQ(text_of(w), u"<" + row.written + u" " + row.written + u"=\"v\"/>") << (row.name ? row.name : "(null)");
  }
}

TEST_F(XmlTest, WriterRefusesWhatWouldBreakTheDocument) {
  xml_writer_t w;
  EXPECT_FALSE(w.attr("a", "1"));  // no element open
  EXPECT_FALSE(w.text("loose"));   // no text outside the root
  w.end();                         // nothing to close
  EXPECT_EQ(text_of(w), u"");

  w.node("r");
  EXPECT_TRUE(w.attr("a", "1"));
  EXPECT_FALSE(w.attr("a", "2"));
  // Narrow and wide names are compared as the same name, so the duplicate is found whichever
  // overload wrote the first.
  EXPECT_FALSE(w.attr(u"a", u"3"));
  // Opening a child closes the start tag of r for good. After c has ended, r is current again and
  // takes text but no more attributes.
  w.node("c");
  w.end();
  EXPECT_FALSE(w.attr("late", "1"));  // the start tag of r is closed
  EXPECT_TRUE(w.text("t"));
  EXPECT_FALSE(w.attr("later", "1"));
  w.end();
  // The call before already closed r, so this one finds nothing open and must leave the text
  // alone.
  w.end();
  EXPECT_EQ(text_of(w), u"<r a=\"1\"><c/>t</r>");

  // Drops the text and the open state, so the writer can start a new root.
  w.reset();
  EXPECT_EQ(text_of(w), u"");
  w.node("again");
  EXPECT_TRUE(w.attr("a", "1"));  // a fresh element may reuse any name
  w.end();
  EXPECT_EQ(text_of(w), u"<again a=\"1\"/>");
}

TEST_F(XmlTest, OpenElementNamesAreBlocksOfThePlatformAllocator) {
  // The baseline. The writer holds one block per open element name, so the count above it equals
  // the nesting depth.
  int64_t texts = RC_GetAllocationCount(RC_ALLOC_OBJECT_ARRAY);
  {
    xml_writer_t w;
    w.node("a");
    w.node("b");
    EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_OBJECT_ARRAY), texts + 2);
    w.end();
    EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_OBJECT_ARRAY), texts + 1);
    w.node("c");
    // Two names are open here, a and c; the reset must return both blocks, not just the innermost.
    w.reset();
    EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_OBJECT_ARRAY), texts);
    w.node("d");
    w.node("e");
  }
  // Destroyed with two elements open: the fixture sees every block returned.
  EXPECT_EQ(RC_GetAllocationCount(RC_ALLOC_OBJECT_ARRAY), texts);
}

// ---- round trip -------------------------------------------------------------

TEST_F(XmlTest, HostileTextSurvivesARoundTrip) {
  // Damage happens once, on writing: bytes that are no UTF-8 and control characters come back as
  // U+FFFD, and the rest must return unchanged. The blank rows check that text made only of spaces
  // is neither trimmed nor dropped.
  struct {
    const char* input;
    std::u16string read_back;
  } rows[] = {
      {"quote \" and ' apostrophe", u"quote \" and ' apostrophe"},
      {"<tag> & &amp; ]]> <!DOCTYPE x> &x;", u"<tag> & &amp; ]]> <!DOCTYPE x> &x;"},
      {"tab\tnewline\ncr\r\nend", u"tab\tnewline\ncr\r\nend"},
      {"bad \xff\xfe utf-8 \xC0\xAF!", u"bad \uFFFD\uFFFD utf-8 \uFFFD\uFFFD!"},
      {"ctl \x01\x02\x1b.", u"ctl \uFFFD\uFFFD\uFFFD."},
      {"astral \xF0\x9F\x98\x80 \xE4\xB8\xAD", u"astral \U0001F600 \u4E2D"},
      {"  spaced  ", u"  spaced  "},
      {"   ", u"   "},
  };
  xml_writer_t w;
  w.node("reg");
  for (const auto& row : rows) {
    w.node("item");
    w.attr("v", row.input);
    w.text(row.input);
    w.end();
  }
  w.end();

  xml_reader_t r(w.get_utf16le_text());
  ASSERT_TRUE(r.read());
  EXPECT_TRUE(r.is_start_element("reg"));
  // Three reads per item: the start, where the attribute is available, then the text, then the
  // end. An extra or missing node would shift the following rows and fail them.
  for (const auto& row : rows) {
    ASSERT_TRUE(r.read());
    ASSERT_TRUE(r.is_start_element("item")) << row.input;
    EXPECT_EQ(or_null(r.get_attribute("v")), row.read_back) << row.input;
    ASSERT_TRUE(r.read());
    EXPECT_EQ(r.get_node_type(), xml_node_type_t::text) << row.input;
    EXPECT_EQ(std::u16string(r.get_value()), row.read_back) << row.input;
    ASSERT_TRUE(r.read());
    EXPECT_TRUE(r.is_end_element("item")) << row.input;
  }
  ASSERT_TRUE(r.read());
  EXPECT_TRUE(r.is_end_element("reg"));
  EXPECT_FALSE(r.read());
  // Tells the regular end of the document from a stop on an error, since read() gives false for
  // both.
  EXPECT_FALSE(r.has_error()) << r.get_error();
}

TEST_F(XmlTest, RegistrarRecordReadsBackAsTheRegistrarWalksIt) {
  xml_writer_t w;
  w.node("reg");
  w.node("sess");
  w.attr("cid", "a84b4c76e66710@pc33.example.com");
  w.attr("acc", "alice");
  w.attr("recv", "192.0.2.4:5060");
  w.attr("onat", "TRUE");
  w.attr("starttime", "1700000000");
  for (const char* addr : {"10.0.0.7:5062", "10.0.0.8:5060"}) {
    w.node("cont");
    w.attr("addr", addr);
    w.attr("type", "UDP");
    w.attr("expires", "600");
    w.end();
  }
  // Closes sess and reg together; only the cont elements were ended by hand.
  w.end_all();

  xml_reader_t r(w.get_utf16le_text(), w.get_length());
  std::vector<std::u16string> contacts;
  std::u16string account, cid;
  bool reg_closed = false;
  while (r.read()) {
    if (r.is_start_element("sess")) {
      // Copied into strings, because the texts behind the attribute pointers hold only until the
      // next read().
      account = or_null(r.get_attribute("acc"));
      cid = or_null(r.get_attribute(u"cid"));
      EXPECT_STREQ(r.get_attribute_utf8("onat"), "TRUE");
      // A missing attribute is null, not an empty text, so a caller can tell the two apart.
      EXPECT_EQ(r.get_attribute("nonce"), nullptr);
    } else if (r.is_start_element("cont")) {
      contacts.push_back(or_null(r.get_attribute("addr")));
    } else if (r.is_end_element("reg")) {
      reg_closed = true;
      // The walk leaves at the closing tag and never asks for the end of the document, so
      // reg_closed is the proof that the record was complete.
      break;
    }
  }
  EXPECT_TRUE(reg_closed);
  EXPECT_EQ(account, u"alice");
  EXPECT_EQ(cid, u"a84b4c76e66710@pc33.example.com");
  EXPECT_EQ(contacts, (std::vector<std::u16string>{u"10.0.0.7:5062", u"10.0.0.8:5060"}));
}

// ---- reader -----------------------------------------------------------------

TEST_F(XmlTest, EmptyElementYieldsItsStartAndEnd) {
  struct Node {
    xml_node_type_t type;
    std::string name;
    int depth;
    bool empty;
  };
  // Both <b/> and <c></c> give a start and an end, so a walker needs no special case. Only the
  // start of b carries the empty flag. The comment arrives as other, without a name, at the depth
  // of the children around it.
  const Node expected[] = {
      {xml_node_type_t::start_element, "a", 0, false}, {xml_node_type_t::start_element, "b", 1, true},
      {xml_node_type_t::end_element, "b", 1, false},   {xml_node_type_t::start_element, "c", 1, false},
      {xml_node_type_t::end_element, "c", 1, false},   {xml_node_type_t::other, "", 1, false},
      {xml_node_type_t::end_element, "a", 0, false},
  };
  xml_reader_t r(std::string("<a><b x='1' y=\"&lt;&#x1F600;\"/><c></c><!--note--></a>"));
  EXPECT_EQ(r.get_node_type(), xml_node_type_t::none);
  for (const auto& node : expected) {
    ASSERT_TRUE(r.read()) << node.name << ": " << r.get_error();
    EXPECT_EQ(r.get_node_type(), node.type) << node.name;
    EXPECT_EQ(r.get_name_utf8(), node.name);
    EXPECT_EQ(r.get_depth(), node.depth) << node.name;
    EXPECT_EQ(r.is_empty_element(), node.empty) << node.name;
    if (node.name == "b" && node.type == xml_node_type_t::start_element) {
      EXPECT_EQ(std::u16string(r.get_name()), u"b");
      EXPECT_EQ(or_null(r.get_attribute("x")), u"1");
      EXPECT_EQ(or_null(r.get_attribute(u"y")), u"<\U0001F600");
      EXPECT_EQ(r.get_attribute("z"), nullptr);
      // The cast picks an overload; a bare nullptr would fit the narrow and the wide one alike.
      EXPECT_EQ(r.get_attribute(static_cast<const char*>(nullptr)), nullptr);
    }
    if (node.name == "b" && node.type == xml_node_type_t::end_element) {
      EXPECT_EQ(r.get_attribute("x"), nullptr);  // an end carries no attributes
    }
    if (node.type == xml_node_type_t::other) {
      EXPECT_EQ(std::u16string(r.get_value()), u"note");
    }
  }
  EXPECT_FALSE(r.read());
  EXPECT_FALSE(r.has_error()) << r.get_error();
  // Past the end the reader is back at none, the type it had before the first read.
  EXPECT_EQ(r.get_node_type(), xml_node_type_t::none);
}

TEST_F(XmlTest, DocumentTypeDeclarationsAreRefused) {
  // The declaration comes first, or after an XML declaration, a byte order mark, a comment and a
  // processing instruction. In the nested case each level holds ten references to the one below,
  // so lol9 would expand to 10^9 copies of lol. The refusal must come before any expansion.
  const char* rows[] = {
      "<!DOCTYPE a><a/>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE a SYSTEM \"http://192.0.2.1/a.dtd\"><a/>",
      "\xEF\xBB\xBF<!-- first --> <?pi x?>\r\n<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      // billion laughs
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">"
      "]><lolz>&lol9;</lolz>",
      // external entity
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
  };
  for (const char* doc : rows) {
    xml_reader_t r(doc, std::strlen(doc));
    EXPECT_FALSE(r.read()) << doc;
    // A repeated read must neither resume behind the declaration nor replace the error text.
    EXPECT_FALSE(r.read()) << doc;
    EXPECT_STREQ(r.get_error(), "document type declarations are refused") << doc;
  }

  // The same refusal for UTF-16 input, which enters through another constructor.
  xml_reader_t wide(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE a><a/>");
  EXPECT_FALSE(wide.read());
  EXPECT_STREQ(wide.get_error(), "document type declarations are refused");
}

TEST_F(XmlTest, EntityReferencesAreNotExpanded) {
  xml_reader_t r("<a>before&x;after</a>");
  std::u16string texts;
  while (r.read())
    if (r.get_node_type() == xml_node_type_t::text) texts += r.get_value();
  // Whether the text before the reference is delivered is left open. What matters is that reading
  // ends at the reference and that the error names the entity.
  EXPECT_EQ(texts.find(u"after"), std::u16string::npos);
  EXPECT_TRUE(r.has_error());
  EXPECT_NE(std::string(r.get_error()).find("'x'"), std::string::npos) << r.get_error();
}

TEST_F(XmlTest, MalformedDocumentsStopReading) {
  // The rows with NUL bytes pass an explicit length of 8, since a string built from the bare
  // literal would end at the first NUL. The last row is well formed, so only a limit on depth can
  // stop it; its 600 start and end nodes stay below the bound in drain().
  struct {
    const char* name;
    std::string doc;
  } rows[] = {
      {"mismatched tags", "<a><b></a>"},
      {"unclosed root", "<a><b/>"},
      {"two roots", "<a/><b/>"},
      {"empty", ""},
      {"only blanks", " \r\n"},
      {"no markup", "hello"},
      {"unquoted attribute", "<a x=1/>"},
      {"duplicate attribute", "<a x='1' x='2'/>"},
      {"lt in attribute", "<a x='<'/>"},
      {"bare ampersand", "<a>&</a>"},
      {"invalid UTF-8", "<a>\xff</a>"},
      {"NUL byte", std::string("<a>\0</a>", 8)},
      {"UTF-16 bytes as 8-bit text", std::string("<\0a\0/\0>\0", 8)},
      {"UTF-16 BOM", "\xff\xfe<a/>"},
      {"control character", "<a>\x01</a>"},
      {"char ref to NUL", "<a>&#0;</a>"},
      {"unterminated comment", "<!-- <a/>"},
      {"too deep", nested(300)},
  };
  testing::internal::CaptureStderr();
  for (const auto& row : rows) {
    xml_reader_t r(row.doc);
    // Some documents may yield nodes before the fault is reached, so only the bound is checked,
    // not an exact number.
    int nodes = drain(r);
    EXPECT_LT(nodes, 1000) << row.name;
    EXPECT_TRUE(r.has_error()) << row.name;
    EXPECT_FALSE(r.read()) << row.name;  // stays stopped
    EXPECT_EQ(r.get_node_type(), xml_node_type_t::none) << row.name;
  }
  // libxml2 reports to the reader, never to the process's stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(XmlTest, DeclaredEncodingsAreIgnored) {
  xml_reader_t wide(std::u16string(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a v=\"\u00E9\U0001F600\"/>"));
  ASSERT_TRUE(wide.read()) << wide.get_error();
  EXPECT_EQ(or_null(wide.get_attribute("v")), u"\u00E9\U0001F600");

  // The bytes C3 A9 are one character in UTF-8. Had the reader followed the declared ISO-8859-1,
  // they would be two characters and come back as C3 83 C2 A9.
  xml_reader_t latin(std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a v=\"\xC3\xA9\"/>"));
  ASSERT_TRUE(latin.read()) << latin.get_error();
  EXPECT_STREQ(latin.get_attribute_utf8("v"), "\xC3\xA9");
}

TEST_F(XmlTest, AttributeTextsStayValidUntilTheNextRead) {
  xml_reader_t r(std::string("<a one='1' two='2'><b/></a>"));
  ASSERT_TRUE(r.read());
  const char16_t* one = r.get_attribute("one");
  const char16_t* two = r.get_attribute("two");
  // Lookups on the same node may make the reader store further values. If that storage grew by
  // moving its texts, the pointers taken above would dangle.
  for (int i = 0; i < 50; ++i) r.get_attribute("two");  // more values must not move the first ones
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(std::u16string(one), u"1");
  EXPECT_EQ(std::u16string(two), u"2");
}

}  // namespace
