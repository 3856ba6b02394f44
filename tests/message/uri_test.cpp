/*
 * Checks how SIPURI cuts a text into scheme, user, password, host, port, parameters and headers,
 * and how it joins them again. A text goes in by constructor or assignment, the getters show the
 * pieces, and AsString is compared with the expected spelling, so parser and printer are held to
 * the same rules. Two merge rules recur: a repeated parameter takes the place of the earlier one,
 * while a header in an assigned text is appended even when its name is already there. The tests
 * build their own objects, but the list of known schemes is shared, and AddScheme extends it.
 */
#include "sip_uri.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "live_counters.h"
#include "sip_header.h"
#include "sip_via.h"

namespace {

using UriTest = LiveCountersTest;

// Gives gtest a std::string, which it compares by content with a literal and prints readably when
// a check fails.
std::string Str(const PString& text) { return text.str(); }

// One input text with the pieces expected from it. An empty string means the piece is absent, and
// port is text because SIPURI hands it out as text. The printed field often differs from the
// input, since AsString adds a missing scheme and leaves out what the parser dropped.
struct uri_row_t {
  int line;
  const char* text;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  const char* port;
  const char* printed;
};

// Texts as phones, proxies and the RFC 4475 messages write them.
TEST_F(UriTest, ParsesSchemeUserHostAndPortByTheHeuristics) {
  // For a word that is not a known scheme, what follows the colon decides: digits are a port, so
  // "x:123" is host x and port 123, while letters turn the word into a scheme. In "sip:a:b:c:d@h"
  // the first two pieces become user and password and the rest is lost, hence "sip:a:b@h". A text
  // that starts with "@" ends up with an empty scheme, not with "sip", and so prints as
  // ":biloxi.com".
  const uri_row_t rows[] = {
      {__LINE__, "sip:alice:secret@atlanta.com:5060", "sip", "alice", "secret", "atlanta.com", "5060",
       "sip:alice:secret@atlanta.com:5060"},
      {__LINE__, "sips:bob@biloxi.example.com", "sips", "bob", "", "biloxi.example.com", "", "sips:bob@biloxi.example.com"},
      // A bare host, an address with a port, a scheme with an address.
      {__LINE__, "biloxi.com", "sip", "", "", "biloxi.com", "", "sip:biloxi.com"},
      {__LINE__, "192.168.0.10:5060", "sip", "", "", "192.168.0.10", "5060", "sip:192.168.0.10:5060"},
      {__LINE__, "sip:192.168.0.10", "sip", "", "", "192.168.0.10", "", "sip:192.168.0.10"},
      {__LINE__, "sip:proxy.example.com:5070", "sip", "", "", "proxy.example.com", "5070", "sip:proxy.example.com:5070"},
      {__LINE__, "  sip:trimmed.example.com  ", "sip", "", "", "trimmed.example.com", "", "sip:trimmed.example.com"},
      // tel URIs keep the number as host.
      {__LINE__, "tel:+15551234567", "tel", "", "", "+15551234567", "", "tel:+15551234567"},
      // The scheme list is searched as one text: "ll" occurs inside "callto", "x" nowhere.
      {__LINE__, "ll:123", "ll", "", "", "123", "", "ll:123"},
      {__LINE__, "Sip:123", "Sip", "", "", "123", "", "Sip:123"},
      {__LINE__, "x:123", "sip", "", "", "x", "123", "sip:x:123"},
      // A host word followed by letters is a scheme and a host.
      {__LINE__, "nobodyKnowsThisScheme:totallyopaquecontent", "nobodyKnowsThisScheme", "", "",
       "totallyopaquecontent", "", "nobodyKnowsThisScheme:totallyopaquecontent"},
      {__LINE__, "soap.beep://192.0.2.103:3002", "soap.beep", "", "", "//192.0.2.103", "3002",
       "soap.beep://192.0.2.103:3002"},
      // User forms.
      {__LINE__, "bob@biloxi.com", "sip", "bob", "", "biloxi.com", "", "sip:bob@biloxi.com"},
      {__LINE__, "@biloxi.com", "", "", "", "biloxi.com", "", ":biloxi.com"},
      {__LINE__, "sip://bob@biloxi.com", "sip", "bob", "", "biloxi.com", "", "sip:bob@biloxi.com"},
      {__LINE__, "sip:a:b:c:d@h", "sip", "a", "b", "h", "", "sip:a:b@h"},
      // Only the last "@" ends the user part, with or without parameters.
      {__LINE__, "sip:a@b@c;x=1", "sip", "a@b", "", "c", "", "sip:a@b@c;x=1"},
      // Escapes in the user part stay as written; the user keeps its own parameters.
      {__LINE__, "sip:sips%3Auser%40example.com@example.net", "sip", "sips%3Auser%40example.com", "", "example.net", "",
       "sip:sips%3Auser%40example.com@example.net"},
      {__LINE__, "sip:user;par=u%40example.net@example.com", "sip", "user;par=u%40example.net", "", "example.com", "",
       "sip:user;par=u%40example.net@example.com"},
      // A bracketed IPv6 host is not split.
      {__LINE__, "sip:bob@[2001:db8::1]:5060", "sip", "bob", "", "[2001:db8::1]:5060", "", "sip:bob@[2001:db8::1]:5060"},
      {__LINE__, "sip:bob@host:", "sip", "bob", "", "host", "", "sip:bob@host"},
  };
  for (const auto& row : rows) {
    // The table shares one set of checks, so the trace is what tells which row failed. The stored
    // line number points at the row itself, not at the loop.
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": " << row.text);
    SIPURI uri{PString(row.text)};
    EXPECT_EQ(Str(uri.GetScheme()), row.scheme);
    EXPECT_EQ(Str(uri.GetUser()), row.user);
    EXPECT_EQ(Str(uri.GetPassword()), row.password);
    EXPECT_EQ(Str(uri.GetHost()), row.host);
    EXPECT_EQ(Str(uri.GetPort()), row.port);
    EXPECT_EQ(Str(uri.AsString()), row.printed);
  }
}

TEST_F(UriTest, ParametersAreMergedByNameIgnoringCase) {
  // "Transport=TCP" meets the earlier "transport=udp", so two parameters remain out of three. The
  // later spelling and value win but keep index 0, ahead of maddr.
  SIPURI uri("sip:alice:secret@atlanta.com:5060;transport=udp;maddr=10.0.0.1;Transport=TCP");
  ASSERT_EQ(uri.GetParameters().GetSize(), 2);
  EXPECT_EQ(uri.FindParameter("TRANSPORT"), 0);
  EXPECT_EQ(Str(uri.GetParameters()[0].GetName()), "Transport");
  EXPECT_EQ(Str(uri.GetParameter("transport")), "TCP");
  EXPECT_EQ(Str(uri.AsString()), "sip:alice:secret@atlanta.com:5060;Transport=TCP;maddr=10.0.0.1");
  // The first flag governs the parameters. With the other two cleared, the user, the password and
  // the port are left out and scheme, host and parameters remain.
  EXPECT_EQ(Str(uri.AsString(FALSE, TRUE, TRUE)), "sip:alice:secret@atlanta.com:5060");
  EXPECT_EQ(Str(uri.AsString(TRUE, FALSE, FALSE)), "sip:atlanta.com;Transport=TCP;maddr=10.0.0.1");

  // A long list (read through an index) keeps the same rule: a repeated
  // name takes the later spelling and value in the first place, also when
  // the repeat comes in a later assignment that merges.
  std::string text = "sip:h";
  std::string expected = "sip:h";
  // The numbers 3, 13, 23 and 33 are the ones repeated further down, so the expected text already
  // holds them as "P3=x" and so on in their first position. The other entries keep "p" and their
  // own number.
  for (int i = 0; i < 40; ++i) {
    text += ";p" + std::to_string(i) + "=" + std::to_string(i);
    expected += ";" + std::string(i % 10 == 3 ? "P" : "p") + std::to_string(i) + "=" +
                (i % 10 == 3 ? "x" : std::to_string(i));
  }
  // Adds four repeats at the end, which makes 44 parameters in the text and 40 in the parsed list.
  // If a repeat were appended rather than merged, both the order and the count would differ from
  // the expected text.
  for (int i = 3; i < 40; i += 10) text += ";P" + std::to_string(i) + "=x";
  // The braces matter here: with round brackets this line would declare a function that takes a
  // PString named text.
  SIPURI long_list{PString(text)};
  EXPECT_EQ(Str(long_list.AsString()), expected);
  SIPURI copied(long_list);
  EXPECT_EQ(Str(copied.AsString()), expected);
  // Merges into the 40 parameters already held: P0 replaces p0 at index 0 and "new" is added at
  // index 40, which gives 41. The index must therefore still be right after a copy and after a
  // replaced name.
  copied = PString("sip:h;P0=y;new=1");
  EXPECT_EQ(copied.GetParameters().GetSize(), 41);
  EXPECT_EQ(Str(copied.GetParameters()[0].GetName()), "P0");
  EXPECT_EQ(Str(copied.GetParameter("p0")), "y");
  EXPECT_EQ(copied.FindParameter("NEW"), 40);
}

TEST_F(UriTest, BareParametersAreDroppedAndEmptyValuesKept) {
  // What counts is the "=" sign: "lr" has none and is dropped, "maddr=" has one and is kept with
  // an empty value. The printer writes such a parameter as the bare name.
  SIPURI uri("sip:proxy.example.com;lr;maddr=;ttl=5");
  EXPECT_EQ(uri.FindParameter("lr"), P_MAX_INDEX);
  EXPECT_NE(uri.FindParameter("maddr"), P_MAX_INDEX);
  EXPECT_EQ(Str(uri.AsString()), "sip:proxy.example.com;maddr;ttl=5");

  // The plus sign must come through unchanged in both the number and the parameter value; it is
  // not read as an escaped blank.
  SIPURI tel("tel:+15551234567;phone-context=+1");
  EXPECT_EQ(Str(tel.GetHost()), "+15551234567");
  EXPECT_EQ(Str(tel.GetParameter("phone-context")), "+1");
}

TEST_F(UriTest, UriIsTakenFromBetweenTheBracketsOfAHeaderValue) {
  // The display name before "<" and the tag after ">" belong to the header, so tag must not turn
  // up among the URI's parameters, while transport inside the brackets must.
  SIPURI uri{PString("\"Bob\" <sip:bob@biloxi.com;transport=tcp>;tag=a6c85cf")};
  EXPECT_EQ(Str(uri.GetUser()), "bob");
  EXPECT_EQ(Str(uri.GetHost()), "biloxi.com");
  EXPECT_EQ(uri.FindParameter("tag"), P_MAX_INDEX);
  EXPECT_EQ(Str(uri.GetParameter("transport")), "tcp");

  // A named line without brackets: its ";" parameters belong to the header.
  SIPURI named{MimeHeader("To", "sip:carol@chicago.com;tag=1")};
  // Compare "sip:a@b@c;x=1" in the table above, which keeps its parameter: there the text is a
  // plain URI, here it is the value of a header with a name.
  EXPECT_EQ(Str(named.AsString()), "sip:carol@chicago.com");

  // Real bytes: the compact Contact line of RFC 4475's regescrt message.
  SIPURI contact{MimeHeader(PString("M: <sip:user@example.com?Route=%3Csip:sip.example.com%3E>"))};
  // "M" is the compact name of Contact. The host must stop at "?", although the header value
  // behind it contains a second "sip:" and another host name.
  EXPECT_EQ(Str(contact.GetHost()), "example.com");
  PString route;
  // The header was written as "Route", so the lookup has to ignore case. The value comes back with
  // %3C and %3E turned into angle brackets.
  EXPECT_TRUE(contact.GetHeader("route", route));
  EXPECT_EQ(Str(route), "<sip:sip.example.com>");
}

// A text is a header line only when it begins with a known header name:
// ": " elsewhere in a value is no cut.
TEST_F(UriTest, OnlyAKnownHeaderNameIsTakenOffAText) {
  // One text with the host and the printed form expected whether it is constructed or assigned.
  struct Case {
    const char* text;
    const char* host;
    const char* printed;
  };
  // In the first three rows ": " sits inside a quoted value or a display name, and a cut there
  // would lose the real host. The last three start with a header name: long, compact, and with no
  // blank after the colon. Once a name has been taken off, an unbracketed ";tag=1" belongs to the
  // header and is dropped, whereas x in the second row stays with the URI.
  const Case cases[] = {
      {"<sip:p1.example.com;lr=on>;info=\"a: b\"", "p1.example.com", "sip:p1.example.com;lr=on"},
      {"sip:a@p2.example.com;x=\"a: b\"", "p2.example.com", "sip:a@p2.example.com;x=\"a: b\""},
      {"\"Sales: EU\" <sip:sales@p3.example.com>", "p3.example.com", "sip:sales@p3.example.com"},
      {"To: <sip:b@p4.example.com>;tag=1", "p4.example.com", "sip:b@p4.example.com"},
      {"t: sip:b@p5.example.com;tag=1", "p5.example.com", "sip:b@p5.example.com"},
      {"Contact:sip:c@p6.example.com", "p6.example.com", "sip:c@p6.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SIPURI uri{PString(c.text)};
    EXPECT_EQ(Str(uri.GetHost()), c.host);
    EXPECT_EQ(Str(uri.AsString()), c.printed);
    // Assignment must follow the same rule as the constructor. A fresh object is used because
    // assignment merges, and leftovers from an earlier row would show up in the printed text.
    SIPURI assigned;
    assigned = PString(c.text);
    EXPECT_EQ(Str(assigned.AsString()), c.printed);
  }

  // A Via value read from text follows the same rule.
  Via via{PString("SIP/2.0/UDP p7.example.com;x=\"a: b\";branch=z9hG4bK1")};
  // A cut at the ": " inside the quotes of x would lose the host, and a cut at a wrong ";" would
  // lose the branch.
  EXPECT_EQ(Str(via.GetHost()), "p7.example.com");
  EXPECT_EQ(Str(via.GetBranch()), "z9hG4bK1");
  // "v" is the compact name of Via, so it is taken off before the protocol is read.
  Via line{PString("v: SIP/2.0/TCP p8.example.com;branch=z9hG4bK2")};
  EXPECT_EQ(Str(line.GetHost()), "p8.example.com");
  EXPECT_EQ(Str(line.GetTransport()), "TCP");
}

TEST_F(UriTest, EmptyTextsLeaveTheUriUnchanged) {
  // Three texts with no URI in them: nothing between the brackets, nothing at all, and brackets in
  // the wrong order. Assigning them must not clear the URI that is already held.
  SIPURI uri("sip:alice@atlanta.com;transport=tcp");
  uri = PString("<>");
  uri = PString("");
  uri = PString("  >x<  ");
  EXPECT_EQ(Str(uri.AsString()), "sip:alice@atlanta.com;transport=tcp");

  // The default scheme "sip" is filled in only when there is something to parse, so an empty text
  // leaves the scheme empty too.
  SIPURI nothing{PString("")};
  EXPECT_EQ(Str(nothing.GetScheme()), "");
  EXPECT_EQ(Str(nothing.AsString()), "");

  // No user and no host print nothing, whatever else is held.
  SIPURI no_host;
  no_host.SetParameter("transport", "udp");
  no_host.SetHeader("Subject", "x");
  EXPECT_EQ(Str(no_host.AsString()), "");
}

TEST_F(UriTest, AssigningTextMergesParametersAndAppendsHeaders) {
  SIPURI uri("sip:alice@atlanta.com;transport=udp;user=phone?Subject=one");
  // Assignment replaces the user and host but not the lists. Transport overwrites transport in
  // place, user=phone survives from the old URI, lr is added at the end, and the second Subject is
  // placed beside the first. Code that reuses an object this way keeps the old parameters and
  // headers.
  uri = PString("sip:bob@biloxi.com;Transport=tcp;lr=on?Subject=two");
  EXPECT_EQ(Str(uri.GetUser()), "bob");
  EXPECT_EQ(Str(uri.AsString()), "sip:bob@biloxi.com;Transport=tcp;user=phone;lr=on?Subject=one&Subject=two");
}

TEST_F(UriTest, HeadersAreSplitAtAmpersandAndUnescaped) {
  // The split at "&" and "=" has to come before the unescaping. In the other order "a%26b%3Dc"
  // would turn into "a&b=c" too early and be cut into two headers.
  SIPURI uri("sips:alice@atlanta.com?subject=project%20x&priority=urgent&body=a%26b%3Dc");
  ASSERT_EQ(uri.GetHeaderCount(), 3);
  EXPECT_EQ(Str(uri.GetHeaderAt(0)->GetValue()), "project x");
  EXPECT_EQ(Str(uri.GetHeaderAt(1)->GetName()), "priority");
  EXPECT_EQ(Str(uri.GetHeaderAt(2)->GetValue()), "a&b=c");
  // An index past the end gives a null pointer, so callers have to stay below GetHeaderCount or
  // check the result.
  EXPECT_EQ(uri.GetHeaderAt(3), nullptr);
  EXPECT_EQ(Str(uri.AsString()), "sips:alice@atlanta.com?subject=project%20x&priority=urgent&body=a%26b%3Dc");

  // The port stays clean of the header part; pieces without a name are dropped.
  SIPURI with_port("sip:alice@atlanta.com:5060?a=1&bare&=x&b=");
  // Of the four pieces, "bare" has no "=" and "=x" has no name, so a and b remain. Unlike an empty
  // parameter, the empty header b is printed with its "=".
  EXPECT_EQ(Str(with_port.GetPort()), "5060");
  ASSERT_EQ(with_port.GetHeaderCount(), 2);
  EXPECT_EQ(Str(with_port.AsString()), "sip:alice@atlanta.com:5060?a=1&b=");

  // A "?" in a header value belongs to the value.
  SIPURI question("sip:alice@atlanta.com?Subject=why?not");
  PString subject;
  EXPECT_TRUE(question.GetHeader("subject", subject));
  EXPECT_EQ(Str(subject), "why?not");
}

TEST_F(UriTest, EscapedHeadersSurviveParsePrintParse) {
  // The values hold escaped separators, percent signs and line breaks. The last one has %0D%0A in
  // it, which must stay escaped when printed, or the rest of the value would become a line of its
  // own.
  const char* texts[] = {
      "sip:bob@biloxi.com?Replaces=abc%40h%3Bto-tag%3D1",
      "sip:bob@biloxi.com;transport=tcp?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2&Require=replaces",
      "sip:user@example.com?Route=%3Csip:example.com%3E",
      "sip:alice@atlanta.com?Subject=100%25%20sure&Priority=urgent",
      "sip:alice@atlanta.com?X=%E2%82%AC%0D%0AInjected:%20yes",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    SIPURI first{PString(text)};
    PString printed = first.AsString();
    SIPURI second{printed};
    // The second print is compared with the first and not with the input, so the printer may
    // choose its own way to escape as long as it then stays stable.
    EXPECT_EQ(Str(second.AsString()), Str(printed));
    // An assertion, because the loop below runs to the count of first, and GetHeaderAt gives null
    // beyond the end of second.
    ASSERT_EQ(second.GetHeaderCount(), first.GetHeaderCount());
    for (PINDEX i = 0; i < first.GetHeaderCount(); ++i) {
      EXPECT_EQ(Str(second.GetHeaderAt(i)->GetName()), Str(first.GetHeaderAt(i)->GetName()));
      EXPECT_EQ(Str(second.GetHeaderAt(i)->GetValue()), Str(first.GetHeaderAt(i)->GetValue()));
    }
    // Printed headers never carry raw separators or line breaks.
    PString query = printed.Mid(printed.Find('?') + 1);
    // The search covers just the part after "?", since "@" and ";" are rightful separators in the
    // part before it.
    EXPECT_EQ(query.FindOneOf("\r\n <>@;"), P_MAX_INDEX) << Str(printed);
  }

  SIPURI replaces("sip:bob@biloxi.com?Replaces=abc%40h%3Bto-tag%3D1");
  PString value;
  ASSERT_TRUE(replaces.GetHeader("Replaces", value));
  EXPECT_EQ(Str(value), "abc@h;to-tag=1");
  EXPECT_EQ(Str(replaces.AsString()), "sip:bob@biloxi.com?Replaces=abc%40h%3Bto-tag%3D1");
}

TEST_F(UriTest, ParameterAndHeaderSetters) {
  SIPURI uri("sip:alice@atlanta.com;Transport=udp?Subject=hi");

  // The third argument says whether an existing entry may be overwritten. With FALSE the held
  // value udp stays; with TRUE the value changes and the name takes the new spelling as well.
  uri.SetParameter("transport", "tcp", FALSE);
  EXPECT_EQ(Str(uri.GetParameter("transport")), "udp");
  uri.SetParameter("transport", "tcp", TRUE);
  EXPECT_EQ(Str(uri.GetParameters()[0].GetName()), "transport");
  uri.AddParameter("lr", "");
  EXPECT_EQ(Str(uri.AsString(TRUE, TRUE, TRUE)), "sip:alice@atlanta.com;transport=tcp;lr?Subject=hi");

  // A failed lookup reports FALSE and leaves the caller's variable alone, so a default may be put
  // there beforehand. The form without an output argument returns an empty string instead.
  PString value = "untouched";
  EXPECT_FALSE(uri.GetParameter("maddr", value));
  EXPECT_EQ(Str(value), "untouched");
  EXPECT_EQ(Str(uri.GetParameter("maddr")), "");

  uri.SetHeader("subject", "bye", FALSE);
  uri.SetHeader("subject", "bye", TRUE);
  // A header keeps its first spelling when its value is overwritten, whereas a parameter takes the
  // new one.
  EXPECT_EQ(Str(uri.GetHeaderAt(0)->GetName()), "Subject");
  EXPECT_EQ(Str(uri.GetHeaderAt(0)->GetValue()), "bye");
  // ReplaceHeader changes a header that exists and never adds one, so Priority is still missing
  // after this call. SetHeader adds it at index 1, and the next replacement finds it there despite
  // the capitals.
  uri.ReplaceHeader("Priority", "urgent");
  EXPECT_EQ(uri.FindHeader("priority"), P_MAX_INDEX);
  uri.SetHeader("Priority", "urgent");
  uri.ReplaceHeader("PRIORITY", "normal");
  EXPECT_EQ(uri.FindHeader("priority"), 1);
  EXPECT_FALSE(uri.GetHeader("Route", value));
  EXPECT_EQ(Str(value), "untouched");
  EXPECT_EQ(Str(uri.AsString()), "sip:alice@atlanta.com;transport=tcp;lr?Subject=bye&Priority=normal");
}

TEST_F(UriTest, CopiesAreDeep) {
  // The lists of parameters and headers must belong to one object each. Changes to the constructed
  // copy and to the assigned one may show up neither in the source nor in each other.
  SIPURI source("sip:alice@atlanta.com;transport=udp?Subject=one");
  SIPURI copy(source);
  SIPURI assigned;
  assigned = source;

  copy.SetHeader("Priority", "urgent");
  copy.SetParameter("transport", "tcp");
  assigned.SetHeader("Subject", "changed");
  EXPECT_EQ(Str(source.AsString()), "sip:alice@atlanta.com;transport=udp?Subject=one");
  EXPECT_EQ(Str(copy.AsString()), "sip:alice@atlanta.com;transport=tcp?Subject=one&Priority=urgent");
  EXPECT_EQ(Str(assigned.AsString()), "sip:alice@atlanta.com;transport=udp?Subject=changed");

  const SIPURI& alias = assigned;
  // Assigning an object to itself must neither empty the lists before reading them nor append the
  // headers a second time.
  assigned = alias;
  EXPECT_EQ(Str(assigned.AsString()), "sip:alice@atlanta.com;transport=udp?Subject=changed");
}

TEST_F(UriTest, AddressConstructorEqualityAndBareUri) {
  in_addr address{};
  ASSERT_EQ(inet_pton(AF_INET, "10.0.0.1", &address), 1);
  // Port 0 stands for the default, so 5060 is written out in full; another port is taken as given.
  EXPECT_EQ(Str(SIPURI(address, 0).AsString()), "sip:10.0.0.1:5060");
  EXPECT_EQ(Str(SIPURI(address, 5080).AsString()), "sip:10.0.0.1:5080");

  SIPURI full("sips:Alice@Atlanta.COM:5061;transport=tls?Subject=x");
  // The bare URI loses its parameters and headers but keeps the scheme, the port and the letter
  // case.
  EXPECT_EQ(Str(full.GetBareURI().AsString()), "sips:Alice@Atlanta.COM:5061");
  // Equality looks at the user with its case and at the host without it. These two are equal
  // although scheme, port, parameters and headers differ; in the next line "alice" against "Alice"
  // is enough to make them unequal.
  EXPECT_TRUE(full == SIPURI("sip:Alice@atlanta.com"));
  EXPECT_FALSE(full == SIPURI("sip:alice@atlanta.com"));
  EXPECT_TRUE(full != SIPURI("sip:Alice@biloxi.com"));

  // Index 0, the default, names the class itself, and 1 names its base.
  EXPECT_EQ(Str(full.GetClass()), "SIPURI");
  EXPECT_EQ(Str(full.GetClass(1)), "PObject");
}

TEST_F(UriTest, HA1IsTheDigestOfUserHostAndPassword) {
  SIPURI uri("sip:alice:secret@atlanta.com");
  // The result is compared as text, so the digest has to be written as 32 lower-case hexadecimal
  // digits.
  EXPECT_EQ(Str(uri.GetHA1()), "4c00389f118405a62dc666c595d7e0d8");
}

TEST_F(UriTest, AddSchemeTeachesTheParserANewScheme) {
  // This check has to run before AddScheme. While the word is unknown, the digits after the colon
  // make it a host with a port, so the scheme falls back to "sip".
  EXPECT_EQ(Str(SIPURI("quorvatest:5551234").GetScheme()), "sip");
  SIPURI::AddScheme("quorvatest");
  // Adding the same scheme again must do no harm to the parsing that follows.
  SIPURI::AddScheme("quorvatest");
  SIPURI uri("quorvatest:5551234");
  EXPECT_EQ(Str(uri.GetScheme()), "quorvatest");
  EXPECT_EQ(Str(uri.GetHost()), "5551234");
}

}  // namespace
