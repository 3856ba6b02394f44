/*
 * Tests the header classes from single values up to whole received messages. SIPHeader and
 * MimeHeader hold a name and a value but treat a name inside the text differently, and MimeParam
 * and StringParam take values apart and print them again. MimeHeaderList reads header lines from a
 * stream and looks them up by name. The last tests put these together: headers read from a corpus
 * file are looked up and their values handed to the parameter parser. The corpus test is skipped
 * when its file cannot be opened.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "live_counters.h"
#include "sip_header.h"

namespace {

// ------------------------------------------------------------------ SIPHeader

TEST(SIPHeaderTest, NameAndTextKeepValuesThatHoldColons) {
  // The text loses its front part only when that names the same header, in full or compact form
  // and in any case. So "Subject" with "To: Bob" keeps all of it, while "Call-ID" with "I: abc"
  // keeps just "abc".
  struct Case {
    const char* name;
    const char* text;
    const char* value;
  } cases[] = {
      // A value given on its own stays whole, colons and all.
      {"Subject", "Re: lunch", "Re: lunch"},
      {"From", "\"Sales: EU\" <sip:a@b>", "\"Sales: EU\" <sip:a@b>"},
      {"WWW-Authenticate", "Digest realm=\"A: B\", nonce=\"1\"", "Digest realm=\"A: B\", nonce=\"1\""},
      {"To", "sip:bob@example.com", "sip:bob@example.com"},
      {"Contact", "*", "*"},
      {"Date", "Sat, 13 Nov 2010 23:29:00 GMT", "Sat, 13 Nov 2010 23:29:00 GMT"},
      {"Call-ID", "abc", "abc"},
      // Another header's name in front is part of the value.
      {"Subject", "Event: party", "Event: party"},
      {"Subject", "To: Bob", "To: Bob"},
      // The header's own name in front is dropped, in any form.
      {"Subject", "Subject: Re: lunch", "Re: lunch"},
      {"From", "From: \"Sales: EU\" <sip:a@b>", "\"Sales: EU\" <sip:a@b>"},
      {"Contact", "Contact: *", "*"},
      {"Max-Forwards", "Max-Forwards:70", "70"},
      {"Max-Forwards", "MAX-FORWARDS: 70", "70"},
      {"Call-ID", "i:abc", "abc"},
      {"Call-ID", "I: abc", "abc"},
      {"From", "f: <sip:a@b>", "<sip:a@b>"},
      {"Content-Length", "Content-Length   : 150", "150"},
      {"Subject", "Subject:  two", " two"},
      {"X-Foo", "X-Foo: bar", "bar"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SIPHeader header(c.name, c.text);
    EXPECT_EQ(header.GetName(), c.name) << c.text;
    EXPECT_EQ(header.GetValue(), c.value) << c.name << " / " << c.text;
  }
}

// Without a name of its own the header drops any known name in front, full or compact. "X-Foo" is
// not a known name, so that text stays whole, and the dropped name is not taken over.
TEST(SIPHeaderTest, NamelessHeaderDropsAnyKnownName) {
  EXPECT_EQ(SIPHeader("", "Subject: Re: lunch").GetValue(), "Re: lunch");
  EXPECT_EQ(SIPHeader("", "v: SIP/2.0/UDP h").GetValue(), "SIP/2.0/UDP h");
  EXPECT_EQ(SIPHeader("", "sip:alice@example.com").GetValue(), "sip:alice@example.com");
  EXPECT_EQ(SIPHeader("", "X-Foo: bar").GetValue(), "X-Foo: bar");
  EXPECT_TRUE(SIPHeader("", "Subject: x").GetName().IsEmpty());
}

TEST(SIPHeaderTest, PrintsNameAndValue) {
  EXPECT_EQ(SIPHeader("Call-ID", "abc@h").AsString(), "Call-ID: abc@h");
  // Without a name no separator is printed either, unlike MimeHeader.
  EXPECT_EQ(SIPHeader("", "just a value").AsString(), "just a value");
  // An empty value still leaves the colon and the blank.
  EXPECT_EQ(SIPHeader("Subject", "").AsString(), "Subject: ");
  EXPECT_EQ(SIPHeader("Call-ID", "abc@h").AsStringCopy(), "Call-ID: abc@h");
  std::ostringstream strm;
  strm << SIPHeader("Subject", "Re: lunch");
  EXPECT_EQ(strm.str(), "Subject: Re: lunch");
}

TEST(SIPHeaderTest, AssignmentFromText) {
  // Assigning text replaces the value and keeps the name. "Re: dinner" looks like a header line,
  // but "Re" is not this header's name, so it remains in the value.
  SIPHeader subject("Subject", "first");
  subject = PString("Subject: Re: lunch");
  EXPECT_EQ(subject.GetName(), "Subject");
  EXPECT_EQ(subject.GetValue(), "Re: lunch");
  subject = PString("Re: dinner");
  EXPECT_EQ(subject.GetName(), "Subject");
  EXPECT_EQ(subject.GetValue(), "Re: dinner");

  // A header without a name takes a known name it is given.
  SIPHeader nameless;
  // Assignment differs from the constructor here: the name is taken over, and in its full form.
  nameless = PString("i: abc@h");
  EXPECT_EQ(nameless.GetName(), "Call-ID");
  EXPECT_EQ(nameless.GetValue(), "abc@h");

  // Assigning its own value back leaves it as it was.
  subject = subject.GetStoredValue();
  EXPECT_EQ(subject.GetValue(), "Re: dinner");
}

TEST(SIPHeaderTest, CopiesAndMimeHeaders) {
  SIPHeader original("Subject", "Re: lunch");
  SIPHeader copy(original);
  EXPECT_EQ(copy.GetName(), "Subject");
  EXPECT_EQ(copy.GetValue(), "Re: lunch");

  // MimeHeader has already expanded "s" to "Subject" and split the line, so "Re: lunch" must not
  // be split a second time.
  SIPHeader fromLine(MimeHeader("s: Re: lunch"));
  EXPECT_EQ(fromLine.GetName(), "Subject");
  EXPECT_EQ(fromLine.GetValue(), "Re: lunch");

  SIPHeader assigned;
  assigned = MimeHeader("Call-ID", "x@y");
  EXPECT_EQ(assigned.AsString(), "Call-ID: x@y");
  assigned = original;
  EXPECT_EQ(assigned.AsString(), "Subject: Re: lunch");
}

// A family header keeps its parts and prints them into the value on read.
class CountingHeader : public SIPHeader {
  // Supplies the class name and its parent, which GetClass and IsDescendant report.
  PCLASSINFO(CountingHeader, SIPHeader);

 public:
  CountingHeader() : SIPHeader("X-Count", "") {}
  // Called when the value is read. Each call stores the new count as the value, so the text itself
  // shows how often the value was rebuilt.
  void PrepareBody() const override { SetValue(PString(++rebuilds_)); }
  // Mutable because PrepareBody is const yet has to count.
  mutable int rebuilds_ = 0;
};

TEST(SIPHeaderTest, ValueIsRebuiltOnReadButNotOnPrint) {
  CountingHeader header;
  // GetStoredValue and AsString use the value as it stands, so the count is still 0 after both.
  EXPECT_EQ(header.GetStoredValue(), "");
  EXPECT_EQ(header.AsString(), "X-Count: ");
  EXPECT_EQ(header.rebuilds_, 0);
  // GetValue runs the rebuild once. The result is stored, which is why the stored value and the
  // printed line show 1 afterwards without another rebuild.
  EXPECT_EQ(header.GetValue(), "1");
  EXPECT_EQ(header.GetStoredValue(), "1");
  EXPECT_EQ(header.AsString(), "X-Count: 1");

  // The clone is a plain header carrying the value as read.
  std::unique_ptr<PObject> clone(header.Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_STREQ(clone->GetClass(), "SIPHeader");
  auto* plain = dynamic_cast<SIPHeader*>(clone.get());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->GetName(), "X-Count");
  // Cloning caused the second rebuild. Reading the clone causes none, because it is a plain
  // SIPHeader without the counting override.
  EXPECT_EQ(plain->GetValue(), "2");
  EXPECT_EQ(header.rebuilds_, 2);
}

TEST(SIPHeaderTest, ClassInformation) {
  CountingHeader header;
  EXPECT_STREQ(header.GetClass(), "CountingHeader");
  // The index climbs the class chain: 0 is the class itself, 1 its parent, 2 the parent of that.
  EXPECT_STREQ(header.GetClass(1), "SIPHeader");
  EXPECT_STREQ(header.GetClass(2), "PObject");
  EXPECT_TRUE(header.IsDescendant("SIPHeader"));
  // The two header classes are not related in this direction, although one can be built from the
  // other.
  EXPECT_FALSE(SIPHeader().IsDescendant("MimeHeader"));
  EXPECT_STREQ(MimeParam().GetClass(), "MimeParam");
  EXPECT_STREQ(StringParam().GetClass(), "StringParam");
  EXPECT_STREQ(MimeHeaderList().GetClass(), "MimeHeaderList");
}

// ----------------------------------------------------------------- MimeHeader

TEST(MimeHeaderTest, LinesAreSplitAndCompactNamesExpanded) {
  // Unlike SIPHeader, this class takes its name from the line and expands a compact one. Only one
  // blank after the colon is dropped, so "Max-Forwards:  70" keeps a blank before the 70, and a
  // letter without a full form, such as "d", stays.
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  } cases[] = {
      {"f: <sip:a@b>;tag=1", "From", "<sip:a@b>;tag=1"},
      {"F: <sip:a@b>;tag=1", "From", "<sip:a@b>;tag=1"},
      {"v:SIP/2.0/UDP h", "Via", "SIP/2.0/UDP h"},
      {"X-Foo: bar", "X-Foo", "bar"},
      {"Subject: Re: lunch", "Subject", "Re: lunch"},
      {"sip:alice@example.com", "", "sip:alice@example.com"},
      {"Max-Forwards:  70", "Max-Forwards", " 70"},
      {"d: x", "d", "x"},
  };
  for (const Case& c : cases) {
    MimeHeader header{PString(c.line)};
    EXPECT_EQ(header.GetName(), c.name) << c.line;
    EXPECT_EQ(header.GetValue(), c.value) << c.line;
  }
}

TEST(MimeHeaderTest, ConstructorsAndAssignmentsExpandTheName) {
  EXPECT_EQ(MimeHeader("i", "abc").GetName(), "Call-ID");
  // With name and value given apart nothing is split, so the blanks around the value are kept.
  EXPECT_EQ(MimeHeader("T", " x ").GetValue(), " x ");

  MimeHeader header;
  // A name set later is expanded as well, so lookups by full name work however the header was
  // filled.
  header.SetName("m");
  EXPECT_EQ(header.GetName(), "Contact");

  MimeHeader line("l: 0");
  MimeHeader assigned;
  assigned = line;
  EXPECT_EQ(assigned.GetName(), "Content-Length");
  EXPECT_EQ(assigned.GetValue(), "0");

  // A line without a colon replaces only the value.
  assigned = PString("12");
  EXPECT_EQ(assigned.GetName(), "Content-Length");
  // The value alone changed, from "0" to "12".
  EXPECT_EQ(assigned.GetValue(), "12");

  std::unique_ptr<PObject> clone(line.Clone());
  auto* copy = dynamic_cast<MimeHeader*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->AsString(), "Content-Length: 0");
}

TEST(MimeHeaderTest, PrintsTheSeparatorEvenWithoutName) {
  // Splitting ": value" again gives an empty name and "value", so the printed form can be read
  // back.
  EXPECT_EQ(MimeHeader("", "value").AsString(), ": value");
  std::ostringstream strm;
  strm << MimeHeader("Via", "SIP/2.0/UDP h");
  EXPECT_EQ(strm.str(), "Via: SIP/2.0/UDP h");
}

// ------------------------------------------------------------------ MimeParam

TEST(MimeParamTest, ParseTable) {
  // The first "=" divides name and value; later ones belong to the value, so "x=a=b=c" gives "x"
  // and "a=b=c". Text without "=" is stored as the value with an empty name, and its outer blanks
  // are kept. Line breaks are removed in both cases.
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  } cases[] = {
      {"tag=1918181833n", "tag", "1918181833n"},
      {"  tag    = 1918181833n ", "tag", "1918181833n"},
      {"lr", "", "lr"},
      {" lr ", "", " lr "},
      {"", "", ""},
      {"maddr=", "maddr", ""},
      {"=value", "", "value"},
      {"=", "", ""},
      {"a==b", "a", "=b"},
      {"nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093==\"", "nonce", "\"dcd98b7102dd2f0e8b11d0f600bfb0c093==\""},
      // The value after the first "=" is kept as written inside.
      {"realm=\"a = b\"", "realm", "\"a = b\""},
      {"x=a=b=c", "x", "a=b=c"},
      // Line folds go, and so do the blanks around the "=".
      {"\r\n  newparam =\r\n      newvalue ", "newparam", "newvalue"},
      {"branch=\r\n z9hG4bK30239", "branch", "z9hG4bK30239"},
      {"a\r\nb", "", "ab"},
      {"q = 0.33", "q", "0.33"},
  };
  for (const Case& c : cases) {
    MimeParam param{PString(c.text)};
    EXPECT_EQ(param.GetName(), c.name) << c.text;
    EXPECT_EQ(param.GetValue(), c.value) << c.text;
    // Parsing removes folds without recording them, so both flags are 0 even for the folded rows.
    EXPECT_EQ(param.GetFoldBefore(), 0u);
    EXPECT_EQ(param.GetFoldAfter(), 0u);
  }
}

TEST(MimeParamTest, ParseResetsAllFields) {
  MimeParam param("old", "value");
  // The flags are set first, so that the zeros below prove a reset and not just the initial state.
  param.SetFoldBefore(1);
  param.SetFoldAfter(1);
  param.Parse("bare");
  EXPECT_EQ(param.GetName(), "");
  EXPECT_EQ(param.GetValue(), "bare");
  EXPECT_EQ(param.GetFoldBefore(), 0u);
  EXPECT_EQ(param.GetFoldAfter(), 0u);

  // Parsing its own value reads the text before overwriting it.
  param.SetValue("x=y");
  // The argument refers to the parameter's own value. Clearing the fields before reading it would
  // leave nothing to parse.
  param.Parse(param.GetValue());
  EXPECT_EQ(param.GetName(), "x");
  EXPECT_EQ(param.GetValue(), "y");
}

TEST(MimeParamTest, Printing) {
  EXPECT_EQ(MimeParam("branch", "z9hG4bK1").AsString(), "branch=z9hG4bK1");
  // With an empty value the "=" is left out, so flag parameters print as a bare word.
  EXPECT_EQ(MimeParam("lr", "").AsString(), "lr");
  EXPECT_EQ(MimeParam("", "v").AsString(), "=v");
  MimeParam folded("tag", "1");
  folded.SetFoldBefore(1);
  // Any value other than 0 prints one fold. 0x100 would turn into 0 if the flag were narrowed to a
  // byte on its way through a setter or a copy.
  folded.SetFoldAfter(0x100);
  EXPECT_EQ(folded.AsString(), "\r\n\ttag=1\r\n\t");

  MimeParam copy(folded);
  EXPECT_EQ(copy.AsString(), "\r\n\ttag=1\r\n\t");
  MimeParam assigned;
  assigned = folded;
  EXPECT_EQ(assigned.GetFoldAfter(), 0x100u);
  std::unique_ptr<PObject> clone(folded.Clone());
  // The cast to a reference throws if the clone has another class, so no null check is needed.
  EXPECT_EQ(dynamic_cast<MimeParam&>(*clone).AsString(), "\r\n\ttag=1\r\n\t");
}

class ParseListTest : public LiveCountersTest {
 protected:
  // name=value pairs joined by "|".
  static std::string Joined(const PArray<MimeParam>& params) {
    // Gives one string for the whole list, such as "tag=1|y=2", so a row checks count, order,
    // names and values together.
    std::string out;
    for (PINDEX i = 0; i < params.GetSize(); ++i) {
      if (i > 0) out += "|";
      out += params[i].GetName().str() + "=" + params[i].GetValue().str();
    }
    return out;
  }
};

TEST_F(ParseListTest, SemicolonTable) {
  // A piece without "=" is left out, as are empty pieces. Separators inside quotes or angle
  // brackets do not count. An opening quote or bracket without its partner swallows the rest of
  // the text, and that piece is dropped: "a=1;b=\"open;c=3" yields only a=1.
  struct Case {
    const char* value;
    const char* params;
  } cases[] = {
      {"branch=z9hG4bK1;rport;received=192.0.2.1", "branch=z9hG4bK1|received=192.0.2.1"},
      {"tag=1;x=\"a;b\";y=2", "tag=1|x=\"a;b\"|y=2"},
      {"a=1;b=\"open;c=3", "a=1"},
      {"a=1;b=<sip:x;c=3", "a=1"},
      {"\"never closed;a=1", ""},
      {";a=1;;b=2;", "a=1|b=2"},
      {";;;", ""},
      {"", ""},
      {"lr;transport=udp", "transport=udp"},
      {"x=<sip:h;lr>;y=2", "x=<sip:h;lr>|y=2"},
      {"SIP/2.0/UDP 192.0.2.2;branch=390skdjuw", "branch=390skdjuw"},
      {" tag = 98asjd8 ", "tag=98asjd8"},
      // The headline's name-value pairs are separate parameters only at ";".
      {"a=1,b=2", "a=1,b=2"},
  };
  for (const Case& c : cases) {
    PArray<MimeParam> params;
    // Passing a MimeHeader hands over name and value separately, so no header name is looked for
    // in the value.
    MimeParam::ParseList(MimeHeader("Via", c.value), params, ';');
    EXPECT_EQ(Joined(params), c.params) << c.value;
  }
}

TEST_F(ParseListTest, CommaSeparatedCredentials) {
  PArray<MimeParam> params;
  // The scheme word is not split off: it stays in front of the first name as "Digest username".
  // The comma and the ": " inside the quoted realm divide nothing.
  MimeParam::ParseList(PString("Digest username=\"bob\", realm=\"A: B, C\", nonce=\"n==\", qop=auth"), params, ',');
  EXPECT_EQ(Joined(params), "Digest username=\"bob\"|realm=\"A: B, C\"|nonce=\"n==\"|qop=auth");

  // A text holding a header line loses only the header's name.
  MimeParam::ParseList(PString("WWW-Authenticate: realm=\"A: B\", opaque=\"x\""), params, ',');
  EXPECT_EQ(Joined(params), "realm=\"A: B\"|opaque=\"x\"");

  // A bare list whose first value holds ": " stays whole.
  MimeParam::ParseList("realm=\"A: B\", stale=FALSE", params, ',');
  EXPECT_EQ(Joined(params), "realm=\"A: B\"|stale=FALSE");
}

TEST_F(ParseListTest, ListIsEmptiedFirst) {
  PArray<MimeParam> params;
  // An old entry is present before the call; the list must hold only what the new value gives.
  params.Append(new MimeParam("old", "1"));
  MimeParam::ParseList(MimeHeader("Via", "new=2"), params, ';');
  EXPECT_EQ(Joined(params), "new=2");
  MimeParam::ParseList(MimeHeader("Via", "nothing"), params, ';');
  // A value without any parameter still empties the list, so callers do not see results of an
  // earlier parse.
  EXPECT_EQ(params.GetSize(), 0);
}

TEST_F(ParseListTest, LongPiecesAreCutBeforeParsing) {
  // With "a=" in front the piece is 3000 characters long. It is cut to 2047, and without the two
  // characters of "a=" the value has 2045. The cut applies to the piece, not to the list, so b=2
  // is still found.
  std::string longValue(2998, 'x');
  PArray<MimeParam> params;
  MimeParam::ParseListValue("a=" + longValue + ";b=2", params, ';');
  ASSERT_EQ(params.GetSize(), 2);
  EXPECT_EQ(params[0].GetName(), "a");
  EXPECT_EQ(params[0].GetValue().GetLength(), 2045);
  EXPECT_EQ(params[1].GetName(), "b");

  // The "=" of a piece beyond the cut does not count.
  MimeParam::ParseListValue(std::string(2047, 'y') + "=1", params, ';');
  EXPECT_EQ(params.GetSize(), 0);
  // One character fewer puts the "=" at index 2046, the last place kept. The name is complete, but
  // the value behind it is gone.
  MimeParam::ParseListValue(std::string(2046, 'y') + "=1", params, ';');
  ASSERT_EQ(params.GetSize(), 1);
  EXPECT_EQ(params[0].GetValue(), "");
}

TEST_F(ParseListTest, DictionaryKeepsTheLaterValue) {
  PDictionary<PCaselessString, MimeParam> params;
  // Keys ignore case, so REFRESHER replaces the value of refresher and two entries remain. The
  // word without "=" makes no entry.
  MimeParam::ParseDictionary(MimeHeader("Session-Expires", "refresher=uac;x=1;REFRESHER=uas;bare"), params, ';');
  ASSERT_EQ(params.GetSize(), 2);
  ASSERT_NE(params.GetAt(PCaselessString("Refresher")), nullptr);
  EXPECT_EQ(params.GetAt(PCaselessString("refresher"))->GetValue(), "uas");
  EXPECT_EQ(params.GetAt(PCaselessString("X"))->GetValue(), "1");

  // The header name in front is dropped, and the dictionary is emptied first: with the two old
  // entries left in, the size would be 4.
  MimeParam::ParseDictionary(PString("Min-SE: a=1;b=\"x: y\""), params, ';');
  ASSERT_EQ(params.GetSize(), 2);
  EXPECT_EQ(params.GetAt(PCaselessString("b"))->GetValue(), "\"x: y\"");
}

// ---------------------------------------------------------------- StringParam

TEST(StringParamTest, FoldFlagsAndTrimming) {
  // Only the pair of carriage return and line feed at an end counts as a fold. A single one of
  // them is trimmed like a blank and sets no flag. Printing writes each flagged fold as a line
  // break and a tab, whatever blanks stood there before.
  struct Case {
    const char* text;
    const char* stored;
    uint32_t before;
    uint32_t after;
    const char* printed;
  } cases[] = {
      {"\r\n  token  \r\n", "token", 1, 1, "\r\n\ttoken\r\n\t"},
      {"  INVITE ", "INVITE", 0, 0, "INVITE"},
      {"\r\nACK", "ACK", 1, 0, "\r\n\tACK"},
      {"BYE\r\n", "BYE", 0, 1, "BYE\r\n\t"},
      {"\n BYE \r", "BYE", 0, 0, "BYE"},
      {"   ", "", 0, 0, ""},
      {"", "", 0, 0, ""},
  };
  for (const Case& c : cases) {
    StringParam param(c.text);
    EXPECT_EQ(param.GetText(), c.stored) << c.text;
    EXPECT_EQ(param.GetFoldBefore(), c.before) << c.text;
    EXPECT_EQ(param.GetFoldAfter(), c.after) << c.text;
    EXPECT_EQ(param.AsString(), c.printed) << c.text;
    // The copy prints the same, so the fold flags are copied along with the text.
    StringParam copy(param);
    EXPECT_EQ(copy.AsString(), c.printed);
  }
  StringParam empty;
  EXPECT_EQ(empty.AsString(), "");
  EXPECT_EQ(empty.GetFoldBefore(), 0u);
}

// ------------------------------------------------------------- MimeHeaderList

TEST(MimeHeaderListTest, ReadsFoldedLinesUpToTheEmptyLine) {
  std::istringstream strm(
      "Via: SIP/2.0/UDP h1\r\n"
      "v: SIP/2.0/UDP h2\r\n"
      "Max-Forwards: 70\r\n"
      "Subject: first line\r\n"
      " second line\r\n"
      "\r\n"
      "body: not a header\r\n");
  MimeHeaderList list(strm);
  // Four headers: the folded line belongs to the Subject above it, and reading stops at the empty
  // line before the body.
  ASSERT_EQ(list.GetSize(), 4);
  EXPECT_EQ(list.GetString("via"), "SIP/2.0/UDP h1");
  // The third argument counts headers of the same name from 0, and the second is returned when
  // there is no such header. "v:" was expanded while reading, so it is the second Via.
  EXPECT_EQ(list.GetString("VIA", "none", 1), "SIP/2.0/UDP h2");
  EXPECT_EQ(list.GetString("Via", "none", 2), "none");
  EXPECT_EQ(list.GetInteger("max-forwards"), 70);
  // The default is returned because the header is absent.
  EXPECT_EQ(list.GetInteger("Expires", -1), -1);
  // Unfolding removes the line break and keeps the blank that began the next line.
  EXPECT_EQ(list.GetString("Subject"), "first line second line");
  EXPECT_EQ(list.GetHeader("body"), nullptr);
  // The indexes run from 0 to 3, so 4 is just past the end and gives null.
  EXPECT_EQ(list.GetHeaderAt(4), nullptr);

  PStringStream printed;
  // Printing writes the full names, a line break after each header and no empty line at the end.
  printed << list;
  EXPECT_EQ(printed,
            "Via: SIP/2.0/UDP h1\r\nVia: SIP/2.0/UDP h2\r\nMax-Forwards: 70\r\n"
            "Subject: first line second line\r\n");

  // Reading again starts from an empty list.
  std::istringstream again("Call-ID: x\n");
  // A bare line feed is accepted as a line end, and the end of the stream closes the list just as
  // an empty line does.
  list.ReadFrom(again);
  EXPECT_EQ(list.GetSize(), 1);
}

TEST(MimeHeaderListTest, AddingAndSharing) {
  MimeHeaderList list;
  // An empty line adds nothing, so the list does not gain a header without name and value.
  list.AddHeader(PString(""));
  EXPECT_EQ(list.GetSize(), 0);
  list.AddHeader(PString("i: abc"));
  list.AddHeader(MimeHeader("l", "0"));
  // The copy refers to the same entries: the To header added to the first list afterwards also
  // shows up here as the third.
  MimeHeaderList shared(list);
  list.AddHeader(PString("To: <sip:b@h>"));
  EXPECT_EQ(shared.GetSize(), 3);
  EXPECT_EQ(shared.GetString("Call-ID"), "abc");
  EXPECT_EQ(shared.GetString("content-length"), "0");
}

// ---------------------------------------------------------- received messages

// Reads the header part of one of the RFC 4475 messages.
bool ReadCorpusHeaders(const char* file, MimeHeaderList& list, std::string& startLine) {
  // Binary mode keeps the line ends as they are in the file.
  std::ifstream in(std::string(SHARED_CORPUS_DIR) + "/rfc4475/" + file, std::ios::binary);
  if (!in) return false;
  // The start line has to be taken off first, since ReadFrom would otherwise treat it as a header.
  std::getline(in, startLine);
  list.ReadFrom(in);
  return true;
}

TEST(ReceivedHeadersTest, TortuousInviteKeepsItsHeaders) {
  MimeHeaderList list;
  std::string startLine;
  if (!ReadCorpusHeaders("wsinv.dat", list, startLine)) GTEST_SKIP() << "RFC 4475 corpus not found";

  EXPECT_EQ(list.GetString("Call-ID"), "wsinv.ndaksdj@192.0.2.1");
  // "m:" and "v:" are compact forms; "m:" has no blank after its colon.
  const MimeHeader* contact = list.GetHeader("Contact");
  ASSERT_NE(contact, nullptr);
  EXPECT_EQ(contact->GetName(), "Contact");
  // The first 22 characters reach up to the "<" and show that the escaped quotes inside the quoted
  // string are left as received.
  EXPECT_EQ(contact->GetValue().Left(22), "\"Quoted string \\\"\\\"\" <");
  // "Via  :" keeps its blanks in the name; the compact "v:" is the one Via.
  const MimeHeader* via = list.GetHeader("Via");
  ASSERT_NE(via, nullptr);
  // One blank after the colon is dropped and a further one stays, which is why the value still
  // begins with a blank.
  EXPECT_EQ(via->GetValue().Left(10), " SIP  / 2.");
  EXPECT_EQ(list.GetString("NewFangledHeader"), "  newfangled value continued newfangled value");

  // Extension header values made only of separators give no parameters.
  const MimeHeader* unusual = list.GetHeader("UnknownHeaderWithUnusualValue");
  ASSERT_NE(unusual, nullptr);
  PArray<MimeParam> params;
  MimeParam::ParseList(*unusual, params, ';');
  EXPECT_EQ(params.GetSize(), 0);

  // The From line folds its parameters onto later lines; unfolded, the tag
  // survives as a parameter.
  PString from = list.GetString("from   ");
  PINDEX semi = from.Find(';');
  // Without a semicolon there would be no position to cut at, so the test ends here instead of
  // passing a bad index to Mid.
  ASSERT_NE(semi, P_MAX_INDEX);
  // The text starts with the semicolon itself. The empty piece before it is skipped, so the tag is
  // the first and only parameter.
  MimeParam::ParseListValue(from.Mid(semi).str(), params, ';');
  ASSERT_EQ(params.GetSize(), 1);
  EXPECT_EQ(params[0].GetName(), "tag");
  EXPECT_EQ(params[0].GetValue(), "98asjd8");
}

TEST(ReceivedHeadersTest, HeadersAsPhonesSendThem) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"From", "\"Sales: EU\" <sip:2001@pbx.example.com>;tag=as6d7f8e"},
      {"Subject", "Re: Re: quarterly numbers"},
      {"Proxy-Authenticate",
       "Digest realm=\"Example: Voice\", nonce=\"5d1bb0e1:0c6ac4f3ab\", algorithm=MD5, qop=\"auth\""},
      {"Contact", "*"},
      {"Contact", "<sip:2001@192.0.2.10:5060;transport=udp>;expires=3600"},
      {"Date", "Sat, 13 Nov 2010 23:29:00 GMT"},
      {"Call-Info", "<http://www.example.com/alice/photo.jpg>;purpose=icon"},
  };
  // Both ways of building the header must give the same value. The realm "Example: Voice" and the
  // colon in the nonce show that only the header's own name is taken off.
  for (const Case& c : cases) {
    // Value given alone, and as the whole received line.
    EXPECT_EQ(SIPHeader(c.name, c.value).GetValue(), c.value) << c.value;
    EXPECT_EQ(SIPHeader(c.name, PString(c.name) + ": " + c.value).GetValue(), c.value) << c.value;
  }

  PArray<MimeParam> params;
  // Uses the third row of the table, so its position matters. Mid(7) skips "Digest " with its
  // blank, which makes realm the first name and leaves four parameters.
  MimeParam::ParseList(PString(cases[2].value).Mid(7), params, ',');
  ASSERT_EQ(params.GetSize(), 4);
  EXPECT_EQ(params[0].GetValue(), "\"Example: Voice\"");
  EXPECT_EQ(params[1].GetValue(), "\"5d1bb0e1:0c6ac4f3ab\"");
}

}  // namespace
