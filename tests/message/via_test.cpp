/*
 * Checks how Via reads a header value or a whole header line, how its setters change it, and how
 * it is printed again. Most tests go through FromValue, which wraps the value in a named
 * MimeHeader, then read the fields and compare the parameter list in its stored order. A text that
 * does not have the expected protocol form leaves the object in its default state: UDP, no host,
 * port 0 and no parameters. The last test runs the same code over Via lines cut out of RFC 4475
 * message files, and is skipped when those files are absent.
 */
#include "sip_via.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "live_counters.h"
#include "sip_header.h"
#include "sip_uri.h"

namespace {

using ViaTest = LiveCountersTest;

// Goes through PrintOn, so the text is the one the object writes to a stream by itself.
std::string Printed(const PObject& obj) {
  std::ostringstream out;
  obj.PrintOn(out);
  return out.str();
}

// Joins the parameters with ";" in the order they are held. A comparison with this text therefore
// checks position, spelling of names and count at once, for example "BRANCH=old;rport=5080;x=1".
std::string ParamsText(const SIPHeaderB& header) {
  std::string out;
  const PArray<MimeParam>& params = header.GetParameters();
  for (PINDEX i = 0; i < params.GetSize(); ++i) {
    if (i > 0) out += ';';
    out += Printed(params[i]);
  }
  return out;
}

// Expects a dotted IPv4 literal, as the result of inet_pton is not looked at. The address is in
// network byte order, so its s_addr can be compared directly with what GetReceived returns.
in_addr Address(const char* dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address;
}

// A Via as the message parser builds it: from the received value.
Via FromValue(const std::string& value) { return Via(MimeHeader("Via", PString(value))); }

// One received value and the state expected after parsing. The port is a number here, with 0 for
// none, and params has the form that ParamsText produces.
struct ViaCase {
  const char* what;
  std::string value;
  std::string transport;
  std::string host;
  uint16_t port;
  std::string params;
  std::string printed_value;  // "" when the Via stays as constructed
};

TEST_F(ViaTest, ParsesViaValues) {
  // Ports are cut to 16 bits: 70000 - 65536 = 4464. A bare ";rport" is dropped while ";rport="
  // stays, the same "=" rule as for URI parameters. The protocol must have three pieces between
  // slashes and white space after it, yet an empty piece is accepted, as in "SIP//UDP h". The last
  // six rows break this form, and their host and parameters are then not taken over either.
  const std::vector<ViaCase> cases = {
      {"RFC 3261 example", "SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds", "UDP", "pc33.atlanta.com", 0,
       "branch=z9hG4bK776asdhds", "SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds"},
      {"host and port", "SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74b43", "TCP",
       "client.atlanta.example.com", 5060, "branch=z9hG4bK74b43",
       "SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74b43"},
      {"lower-case transport is held as written, printed upper", "SIP/2.0/udp 10.0.0.5:5062;branch=z9hG4bKabc",
       "udp", "10.0.0.5", 5062, "branch=z9hG4bKabc", "SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bKabc"},
      {"phone asking for rport: the bare rport is dropped",
       "SIP/2.0/UDP 192.168.1.20:5060;rport;branch=z9hG4bK-524287-1---8f1c2a7e0d3b", "UDP", "192.168.1.20", 5060,
       "branch=z9hG4bK-524287-1---8f1c2a7e0d3b", "SIP/2.0/UDP 192.168.1.20:5060;branch=z9hG4bK-524287-1---8f1c2a7e0d3b"},
      {"rport with = and no value stays", "SIP/2.0/UDP 192.168.1.20:5060;branch=z9hG4bK1;rport=", "UDP",
       "192.168.1.20", 5060, "branch=z9hG4bK1;rport", "SIP/2.0/UDP 192.168.1.20:5060;branch=z9hG4bK1;rport"},
      {"stamped by a proxy", "SIP/2.0/UDP 10.0.0.7:5080;branch=z9hG4bK9a;received=203.0.113.9;rport=61234", "UDP",
       "10.0.0.7", 5080, "branch=z9hG4bK9a;received=203.0.113.9;rport=61234",
       "SIP/2.0/UDP 10.0.0.7:5080;branch=z9hG4bK9a;received=203.0.113.9;rport=61234"},
      {"browser over WebSocket", "SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bKasudf;rport", "WSS",
       "df7jal23ls0d.invalid", 0, "branch=z9hG4bKasudf", "SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bKasudf"},
      {"port above 16 bits is cut", "SIP/2.0/UDP h:70000;branch=1", "UDP", "h", 4464, "branch=1",
       "SIP/2.0/UDP h:4464;branch=1"},
      {"port that is no number", "SIP/2.0/UDP h:abc;branch=1", "UDP", "h", 0, "branch=1", "SIP/2.0/UDP h;branch=1"},
      {"bracketed IPv6 is cut at its first colon", "SIP/2.0/UDP [2001:db8::1]:5060;branch=1", "UDP", "[2001", 0,
       "branch=1", "SIP/2.0/UDP [2001;branch=1"},
      {"quoted value keeps its ;", "SIP/2.0/TLS h;x=\"a;b\";branch=z9", "TLS", "h", 0, "x=\"a;b\";branch=z9",
       "SIP/2.0/TLS h;x=\"a;b\";branch=z9"},
      {"multicast parameters", "SIP/2.0/UDP h;maddr=224.2.0.1;ttl=16;branch=z9hG4bKm", "UDP", "h", 0,
       "maddr=224.2.0.1;ttl=16;branch=z9hG4bKm", "SIP/2.0/UDP h;maddr=224.2.0.1;ttl=16;branch=z9hG4bKm"},
      {"empty protocol pieces are accepted", "SIP//UDP h", "UDP", "h", 0, "", "SIP/2.0/UDP h"},
      {"no sent-by", "SIP/2.0/TCP ", "TCP", "", 0, "", "SIP/2.0/TCP "},
      {"tab after the protocol", "SIP/2.0/UDP\th.example.com;branch=z9hG4bKt", "UDP", "h.example.com", 0,
       "branch=z9hG4bKt", "SIP/2.0/UDP h.example.com;branch=z9hG4bKt"},
      {"white space around the slashes", "SIP / 2.0 / TCP spindle.example.com ;\r\n  branch  =   z9hG4bK9ikj8", "TCP",
       "spindle.example.com", 0, "branch=z9hG4bK9ikj8", "SIP/2.0/TCP spindle.example.com;branch=z9hG4bK9ikj8"},
      {"folded protocol", "SIP  /   2.0\r\n /UDP\r\n    192.0.2.2;branch=390skdjuw", "UDP", "192.0.2.2", 0,
       "branch=390skdjuw", "SIP/2.0/UDP 192.0.2.2;branch=390skdjuw"},
      {"no blank", "SIP/2.0/UDP", "UDP", "", 0, "", ""},
      {"no blank before the host", "SIP/2.0/UDPhost;branch=z9", "UDP", "", 0, "", ""},
      {"two protocol pieces", "SIP/2.0 host;branch=z9", "UDP", "", 0, "", ""},
      {"four protocol pieces", "SIP/2.0/UDP/X host;branch=z9", "UDP", "", 0, "", ""},
      {"empty value", "", "UDP", "", 0, "", ""},
      {"a host alone", "pc33.atlanta.com;branch=z9", "UDP", "", 0, "", ""},
  };
  for (const ViaCase& c : cases) {
    SCOPED_TRACE(c.what);
    Via via = FromValue(c.value);
    EXPECT_EQ(via.GetTransport().str(), c.transport);
    EXPECT_EQ(via.GetHost().str(), c.host);
    EXPECT_EQ(via.GetPort(), c.port);
    EXPECT_EQ(ParamsText(via), c.params);
    // A Via that stayed as constructed still prints its protocol with a blank and no host after
    // it. The "no sent-by" row ends in the same blank but was parsed, so it shows TCP.
    const std::string value = c.printed_value.empty() ? "SIP/2.0/UDP " : c.printed_value;
    EXPECT_EQ(via.GetValue().str(), value);
    EXPECT_EQ(via.AsString().str(), "Via: " + value);
    EXPECT_EQ(via.GetName(), "Via");
  }
}

TEST_F(ViaTest, RportAndReceivedRead) {
  // The name is found in either case. An empty value, a dropped bare rport and a value that does
  // not start with a digit all read as 0, so 0 cannot tell a missing rport from an unusable one.
  EXPECT_EQ(FromValue("SIP/2.0/UDP h;rport=5070").GetRPort(), 5070);
  EXPECT_EQ(FromValue("SIP/2.0/UDP h;RPORT=5070").GetRPort(), 5070);
  EXPECT_EQ(FromValue("SIP/2.0/UDP h;rport=").GetRPort(), 0);
  EXPECT_EQ(FromValue("SIP/2.0/UDP h;rport").GetRPort(), 0);
  EXPECT_EQ(FromValue("SIP/2.0/UDP h;rport=x1").GetRPort(), 0);
  // Cut to 16 bits like the port of the sent-by: 70000 - 65536 = 4464.
  EXPECT_EQ(FromValue("SIP/2.0/UDP h;rport=70000").GetRPort(), 4464);

  // The received parameter comes first. If it is missing or empty, the sent-by host is used,
  // provided it is an address literal. A host name gives INADDR_NONE, so callers have to be ready
  // for that value.
  EXPECT_EQ(FromValue("SIP/2.0/UDP h;received=10.1.2.3").GetReceived().s_addr, Address("10.1.2.3").s_addr);
  EXPECT_EQ(FromValue("SIP/2.0/UDP 192.0.2.4:5060").GetReceived().s_addr, Address("192.0.2.4").s_addr)
      << "no received: the sent-by host";
  EXPECT_EQ(FromValue("SIP/2.0/UDP 192.0.2.4;received=").GetReceived().s_addr, Address("192.0.2.4").s_addr);
  EXPECT_EQ(FromValue("SIP/2.0/UDP pc33.atlanta.com").GetReceived().s_addr, INADDR_NONE)
      << "a host name is not resolved";
}

TEST_F(ViaTest, SettersStampAndReplaceInPlace) {
  // The "rport=" with its equals sign is needed: the parser keeps it, so there is an entry between
  // BRANCH and x for SetRPort to fill.
  Via via = FromValue("SIP/2.0/UDP 10.0.0.1:5060;BRANCH=old;rport=;x=1");

  // SetRPort fills the existing entry where it stands. There is no received yet, so SetReceived
  // adds one at the end.
  via.SetRPort(5080);
  via.SetReceived(Address("10.0.0.7"));
  EXPECT_EQ(ParamsText(via), "BRANCH=old;rport=5080;x=1;received=10.0.0.7");
  // A second call must replace the address. If it added another entry, the comparison after
  // SetBranch would show received twice.
  via.SetReceived(Address("10.0.0.8"));
  EXPECT_EQ(via.GetReceived().s_addr, Address("10.0.0.8").s_addr);

  // The blanks around the branch are trimmed before it is stored.
  via.SetBranch("  z9hG4bKnew ");
  EXPECT_EQ(ParamsText(via), "branch=z9hG4bKnew;rport=5080;x=1;received=10.0.0.8")
      << "another case of branch takes the name and the value in its place";
  EXPECT_EQ(via.GetBranch(), "z9hG4bKnew");

  // An empty or blank argument asks for a generated branch: the 7 characters "z9hG4bK", with which
  // RFC 3261 marks a branch, and 26 more, 33 in total.
  for (const char* empty : {"", "   "}) {
    via.SetBranch(empty);
    EXPECT_EQ(via.GetBranch().Left(7), "z9hG4bK");
    EXPECT_EQ(via.GetBranch().GetLength(), 33);
  }
  PString first = via.GetBranch();
  via.SetBranch("");
  EXPECT_NE(via.GetBranch(), first) << "every new branch differs";

  // The text is split at the colon and both halves are trimmed.
  via.SetSentBy(" gw.example.com : 5070 ");
  EXPECT_EQ(via.GetHost(), "gw.example.com");
  EXPECT_EQ(via.GetPort(), 5070);
  via.SetSentBy("other.example.com");
  EXPECT_EQ(via.GetHost(), "other.example.com");
  EXPECT_EQ(via.GetPort(), 5070) << "without a port the port stays";
  // Port 0 takes the port out of the printed value, where ":5070" would otherwise still follow the
  // host.
  via.SetPort(0);
  // The setter trims but keeps the lower case; the capitals appear only in the printed value.
  via.SetTransport(" tcp ");
  EXPECT_EQ(via.GetTransport(), "tcp");
  // The branch was generated and cannot be predicted, so the comparison stops inside its name: 12
  // characters for "SIP/2.0/TCP ", 17 for the host and 6 for ";branc" make 35.
  EXPECT_EQ(via.GetValue().Left(35), "SIP/2.0/TCP other.example.com;branc");
}

TEST_F(ViaTest, AsUriCarriesHostPortAndParameters) {
  // The transport is not carried into the URI. Branch=dup loses against the earlier branch, the
  // reverse of SIPURI's own parser, where the later of two equal names wins.
  Via via = FromValue("SIP/2.0/UDP 192.0.2.1:5062;branch=z9hG4bK1;received=198.51.100.2;Branch=dup");
  SIPURI uri = via.AsURI();
  EXPECT_EQ(uri.GetScheme(), "sip");
  EXPECT_EQ(uri.GetHost(), "192.0.2.1");
  EXPECT_EQ(uri.GetPort(), "5062");
  EXPECT_EQ(uri.AsString(), "sip:192.0.2.1:5062;branch=z9hG4bK1;received=198.51.100.2")
      << "a repeated name does not overwrite";

  // Port 0 must be left out, not written as ":0".
  EXPECT_EQ(FromValue("SIP/2.0/UDP h.example.com").AsURI().AsString(), "sip:h.example.com");
}

TEST_F(ViaTest, ConstructorsCopiesAndClones) {
  // A whole header line: the name is taken off first, then the value is parsed.
  Via line{PString("Via: SIP/2.0/TCP h.example.com:5061;branch=z9hG4bKline")};
  EXPECT_EQ(line.GetTransport(), "TCP");
  EXPECT_EQ(line.GetPort(), 5061);
  EXPECT_EQ(line.GetBranch(), "z9hG4bKline");

  // The same constructor role with a value that has no header name in front.
  Via bare("SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKbare");
  EXPECT_EQ(bare.GetHost(), "10.0.0.1");
  EXPECT_EQ(bare.GetPort(), 5060);

  // Builds from parts: the second argument is split into host and port, the first is stored
  // untrimmed, unlike in SetTransport. This is why the printed value has a blank before TLS and
  // two after it.
  Via built(PString(" tls "), PString("10.0.0.2:5061"), line.GetParameters());
  EXPECT_EQ(built.GetTransport(), " tls ") << "the transport as given";
  EXPECT_EQ(built.GetValue(), "SIP/2.0/ TLS  10.0.0.2:5061;branch=z9hG4bKline");
  built.SetBranch("z9hG4bKother");
  EXPECT_EQ(line.GetBranch(), "z9hG4bKline") << "the parameters were copied";

  // The copy needs its own parameter list, otherwise the rport added to it would appear in line as
  // well.
  Via copy(line);
  copy.SetRPort(1);
  EXPECT_EQ(ParamsText(line), "branch=z9hG4bKline");
  EXPECT_EQ(copy.AsString(), "Via: SIP/2.0/TCP h.example.com:5061;branch=z9hG4bKline;rport=1");

  Via assigned;
  assigned = bare;
  EXPECT_EQ(assigned.AsString(), bare.AsString());
  // GetParameters gives access to the held list, so this empties assigned itself. The branch of
  // bare must survive it.
  assigned.GetParameters().RemoveAll();
  EXPECT_EQ(bare.GetBranch(), "z9hG4bKbare");
  const Via& self = assigned;
  // Self-assignment must not clear the fields before they are read.
  assigned = self;
  EXPECT_EQ(assigned.GetHost(), "10.0.0.1");

  // Assigning a text parses it like the constructor does, so transport and host are replaced.
  assigned = PString("SIP/2.0/WS ws.example.com;branch=z9hG4bKws");
  EXPECT_EQ(assigned.GetTransport(), "WS");
  EXPECT_EQ(assigned.GetHost(), "ws.example.com");

  // The caller owns the clone, and the unique_ptr deletes it through the base class.
  std::unique_ptr<PObject> clone(line.Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_STREQ(clone->GetClass(), "Via");
  EXPECT_STREQ(clone->GetClass(1), "SIPHeaderB");
  EXPECT_STREQ(clone->GetClass(2), "SIPHeader");
  EXPECT_STREQ(clone->GetClass(3), "PObject");
  // The cast throws if the clone is not really a Via, so a clone sliced to a base class cannot
  // pass.
  auto& cloned = dynamic_cast<Via&>(*clone);
  cloned.SetBranch("z9hG4bKclone");
  EXPECT_EQ(line.GetBranch(), "z9hG4bKline");
  EXPECT_EQ(cloned.GetHost(), "h.example.com");

  Via fresh;
  EXPECT_EQ(fresh.GetTransport(), "UDP");
  EXPECT_TRUE(fresh.GetHost().IsEmpty());
  EXPECT_EQ(fresh.GetPort(), 0);
  EXPECT_EQ(fresh.GetParameters().GetSize(), 0);
}

// The Via lines of an RFC 4475 message: each value cut at "," (as the
// message parser does) and trimmed, continuation lines kept.
std::vector<std::string> CorpusVias(const std::string& path) {
  // Binary mode keeps the CR LF pairs as they are in the file, since the search below depends on
  // them.
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto trim = [](std::string s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    // A string of nothing but white space has no first character to cut at and becomes empty.
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
  };
  std::vector<std::string> out;
  // The first CR LF ends the start line, which is thus passed over. From here on pos is the line
  // break in front of the next header.
  size_t pos = text.find("\r\n");
  while (pos != std::string::npos) {
    size_t start = pos + 2;
    // An empty line ends the headers, so text in the body that looks like a Via is not picked up.
    if (text.compare(start, 2, "\r\n") == 0) break;
    size_t end = text.find("\r\n", start);
    // A line break followed by a blank or a tab continues the header, so the end moves on to the
    // next break. The folding stays in the value, because Via has to cope with it.
    while (end != std::string::npos && end + 2 < text.size() && (text[end + 2] == ' ' || text[end + 2] == '\t'))
      end = text.find("\r\n", end + 2);
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    // Has to be set before the continue statements below, or a line that is not a Via would be
    // read again without end.
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(line.substr(0, colon));
    // std::tolower needs a value in the range of unsigned char; a plain char may be negative for
    // bytes above 127.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name != "via" && name != "v") continue;
    std::string value = trim(line.substr(colon + 1));
    size_t piece = 0;
    // "a, b" gives "a" and "b". A value without a comma gives one piece, also when it is empty.
    // The cut takes no account of quotes.
    for (;;) {
      size_t comma = value.find(',', piece);
      out.push_back(trim(value.substr(piece, comma == std::string::npos ? std::string::npos : comma - piece)));
      if (comma == std::string::npos) break;
      piece = comma + 1;
    }
  }
  return out;
}

// Writes the text count times in a row; a count of 0 gives an empty string.
std::string Repeat(const char* text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// One Via of a message file with its expected fields. The index starts at 0 and counts the pieces
// after the cut at commas, not the header lines.
struct CorpusVia {
  const char* file;
  size_t index;
  std::string transport;
  std::string host;
  uint16_t port;
  std::string branch;
};

TEST_F(ViaTest, Rfc4475Vias) {
  const std::string dir = std::string(SHARED_CORPUS_DIR) + "/rfc4475/";
  // The README serves as the sign that the corpus is there. GTEST_SKIP leaves the test at once, so
  // a missing corpus shows as skipped and not as failed.
  if (!std::ifstream(dir + "README.md")) GTEST_SKIP() << "no RFC 4475 corpus at " << dir;

  // The branch is taken as written, even without the z9hG4bK start or with odd characters in it,
  // and is empty when the Via has none. The long one is 8 + 49 * 4 + 11 = 215 characters and
  // checks that nothing cuts it short.
  const std::vector<CorpusVia> cases = {
      {"transports.dat", 0, "UDP", "t1.example.com", 0, "z9hG4bKkdjuw"},
      {"transports.dat", 1, "SCTP", "t2.example.com", 0, "z9hG4bKklasjdhf"},
      {"transports.dat", 2, "TLS", "t3.example.com", 0, "z9hG4bK2980unddj"},
      {"transports.dat", 3, "UNKNOWN", "t4.example.com", 0, "z9hG4bKasd0f3en"},
      {"transports.dat", 4, "TCP", "t5.example.com", 0, "z9hG4bK0a9idfnee"},
      {"wsinv.dat", 0, "UDP", "192.0.2.2", 0, "390skdjuw"},
      {"wsinv.dat", 1, "TCP", "spindle.example.com", 0, "z9hG4bK9ikj8"},
      {"wsinv.dat", 2, "UDP", "192.168.255.111", 0, "z9hG4bK30239"},
      {"baddn.dat", 0, "UDP", "c.example.com", 5060, "z9hG4bKkdjuw"},
      {"badvers.dat", 0, "UDP", "c.example.com", 0, "z9hG4bKkdjuw"},
      {"esc02.dat", 0, "TCP", "host.example.com", 0, "z9hG4bK209%fzsnel234"},
      {"intmeth.dat", 0, "TCP", "host1.example.com", 0, "z9hG4bK-.!%66*_+`'~"},
      {"badinv01.dat", 0, "UDP", "192.0.2.15", 0, ""},
      {"badbranch.dat", 0, "UDP", "192.0.2.1", 0, "z9hG4bK"},
      {"bcast.dat", 1, "UDP", "255.255.255.255", 0, "z9hG4bK1saber23"},
      {"inv2543.dat", 0, "UDP", "iftgw.example.com", 0, ""},
      {"longreq.dat", 33, "TCP", "host.example.com", 0, "verylong" + Repeat("long", 49) + "branchvalue"},
  };
  for (const CorpusVia& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " #" + std::to_string(c.index));
    std::vector<std::string> vias = CorpusVias(dir + c.file);
    // Must stop the test, because the next line indexes the vector.
    ASSERT_LT(c.index, vias.size());
    Via via = FromValue(vias[c.index]);
    EXPECT_EQ(via.GetTransport().str(), c.transport);
    EXPECT_EQ(via.GetHost().str(), c.host);
    EXPECT_EQ(via.GetPort(), c.port);
    EXPECT_EQ(via.GetBranch().str(), c.branch);
    // What goes on the wire reads back the same.
    Via again{PString(via.AsString())};
    EXPECT_EQ(again.AsString(), via.AsString());
  }

  // All 34 Vias of the long request, in every spelling of the name.
  std::vector<std::string> longreq = CorpusVias(dir + "longreq.dat");
  // An exact count is asserted first, since the checks below use the indexes 0 to 33.
  ASSERT_EQ(longreq.size(), 34u);
  // The hosts count down: index 0 holds sip33 and index 32 holds sip1. The last Via, index 33, has
  // a different host and is checked in the table above.
  for (size_t i = 0; i < 33; ++i)
    EXPECT_EQ(FromValue(longreq[i]).GetHost().str(), "sip" + std::to_string(33 - i) + ".example.com");
  // The host of this Via is a name, which is not resolved, so the address can come only from its
  // received parameter.
  EXPECT_EQ(FromValue(longreq[33]).GetReceived().s_addr, Address("192.0.2.5").s_addr);

  EXPECT_EQ(FromValue(CorpusVias(dir + "bcast.dat")[1]).GetReceived().s_addr, INADDR_NONE);
}

}  // namespace
