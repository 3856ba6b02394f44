// The RFC 4475 torture messages, read from the shared corpus: each frames as
// a datagram and builds a message without harm; every message the RFC calls
// valid or well formed prints back to text that parses to the same values,
// and carries the key fields the RFC describes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "live_counters.h"
#include "sip_message.h"

namespace {

namespace fs = std::filesystem;

using Rfc4475Test = LiveCountersTest;

// Turns a PString into a std::string so that gtest compares contents with literals and prints both
// sides readably when a check fails.
std::string Text(const PString& text) { return text.str(); }

// SHARED_CORPUS_DIR is a macro set outside this code. The test checks that the directory exists
// before it opens anything below it.
const fs::path kCorpus = fs::path(SHARED_CORPUS_DIR) / "rfc4475";

// A file that cannot be opened gives an empty string rather than an error; the caller's check for
// empty bytes turns that into a failure.
std::string ReadFile(const fs::path& path) {
  // Binary mode keeps CR LF pairs and odd bytes exactly as stored. A text mode that translates
  // line ends would change the message under test.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Valid and WellFormed rows must both survive printing and parsing again. Valid rows that carry
// key fields must also pass IsValid(FALSE). Invalid rows need only print to text that frames
// again.
enum Verdict { Valid, WellFormed, Invalid };

// An aggregate filled by position, so a new field in the middle shifts the values of the rows
// below. A row of three values such as {"quotbal.dat", Invalid, true} takes the defaults for the
// rest, and the null method then skips the key-field checks.
struct corpus_row_t {
  const char* file;
  Verdict verdict;
  bool frames;  // taken as a datagram
  // Key fields of the messages that frame; nullptr and -1 are not checked.
  const char* method = nullptr;  // request method, or the status code as text
  // A row that gives a method must give this too, and also cseq_method and top_via_host: those
  // three are compared without a null test, and comparing a std::string with a null pointer is
  // undefined.
  const char* call_id = nullptr;
  // Wider than the 32-bit number it is compared with, so -1 can mean "not checked" without taking
  // a value a CSeq could have.
  int64_t cseq = -1;
  const char* cseq_method = nullptr;
  // At least 1 in a row that gives a method, because the check of the top Via follows the pointer
  // for index 0 right after the counts have matched.
  int vias = -1;
  const char* top_via_host = nullptr;
  const char* from_tag = nullptr;
  const char* to_tag = nullptr;
  int contact_lines = -1;
  int body_length = -1;  // 0: no body
  // Runs last, after the counts have been checked, so it may index Vias up to the row's count. It
  // must return void, since the ASSERT macros inside leave it with a plain return.
  std::function<void(const SIPMessage&)> more = nullptr;
};

// Lets one column serve both kinds of message: a request gives its method, such as "INVITE", and a
// response its code as text, such as "200".
std::string Method(const SIPMessage& m) {
  return m.IsRequest() ? Text(m.GetMethod()) : std::to_string(m.GetStatusCode());
}

std::string Printed(const PObject& object) {
  PStringStream out;
  object.PrintOn(out);
  return Text(out);
}

// The values that must survive printing and parsing again.
std::vector<std::string> KeyValues(const SIPMessage& m) {
  // The values carry no labels and are compared position by position, so both messages must be
  // walked in the same order.
  std::vector<std::string> values = {Text(m.GetStartLineText()), Text(m.GetCallId())};
  CSeq cseq;
  // A header that is absent adds nothing. If printing loses one, the second list comes out shorter
  // and the comparison fails; insuf.dat, which has no To, gives a short list both times and
  // passes.
  if (m.GetCSeq(cseq)) values.push_back(Text(cseq.GetValue()));
  for (PINDEX i = 0; i < m.GetViaCount(); ++i) values.push_back(Printed(*m.GetViaAt(i)));
  From from;
  if (m.GetFrom(from)) values.push_back(Printed(from));
  To to;
  if (m.GetTo(to)) values.push_back(Printed(to));
  for (PINDEX i = 0; i < m.GetContactLineCount(); ++i) values.push_back(Printed(*m.GetContactLinePtr(i)));
  // Taken with str(), which carries the whole body including NUL bytes; the mpart01.dat row relies
  // on the same thing.
  values.push_back(m.GetBody().str());
  return values;
}

// One row for each corpus file, valid or not. The test checks the rows against the directory, so a
// file added to the corpus needs a row here and new totals in the test.
std::vector<corpus_row_t> Rows() {
  return {
      {"wsinv.dat", Valid, true, "INVITE", "wsinv.ndaksdj@192.0.2.1", 9, "INVITE", 3, "192.0.2.2", "98asjd8",
       "1918181833n", 1, 150,
       [](const SIPMessage& m) {
         MaxForwards hops;
         ASSERT_TRUE(m.GetMaxForwards(hops));
         EXPECT_EQ(hops.GetNumber(), 68);
         // This branch lacks the z9hG4bK prefix that RFC 3261 branches start with, and is still
         // returned unchanged. The third Via below has the prefix.
         EXPECT_EQ(Text(m.GetViaAt(0)->GetBranch()), "390skdjuw");
         EXPECT_EQ(Text(m.GetViaAt(1)->GetHost()), "spindle.example.com");
         EXPECT_EQ(Text(m.GetViaAt(1)->GetTransport()), "TCP");
         EXPECT_EQ(Text(m.GetViaAt(2)->GetBranch()), "z9hG4bK30239");
         EXPECT_EQ(m.GetRouteCount(), 1);
         EXPECT_TRUE(m.GetRouteURI(0, 0).IsLooseRoute());
         EXPECT_TRUE(m.HasSubject());
         EXPECT_TRUE(m.HasSDP());
         SIPHeader h;
         ASSERT_TRUE(m.FindExtensionHeader("newfangledheader", h));
         // A folded value is not joined into one line: the line break and the blank that starts
         // the continuation stay in the text.
         EXPECT_EQ(Text(h.GetValue()), "newfangled value\r\n continued newfangled value");
         ASSERT_TRUE(m.FindExtensionHeader("UnknownHeaderWithUnusualValue", h));
         EXPECT_EQ(Text(h.GetValue()), ";;,,;;,;");
         ContactURI contact;
         Contact line;
         ASSERT_TRUE(m.GetContactLine(line, 0));
         // Reading a contact takes two steps, first the line by its index in the message and then
         // the URI by its index in that line. Each ASSERT keeps a later step from working on an
         // object that was not filled.
         ASSERT_TRUE(line.GetURI(contact, 0));
         EXPECT_EQ(Text(contact.GetURI().GetUser()), "jdrosen");
         EXPECT_EQ(Text(m.GetFromURI().GetHost()), "example.com");
       }},
      // Its To display name holds a NUL byte (a quoted-pair); header values
      // are NUL-ended texts in the packet, so the datagram is refused whole
      // rather than read with a cut To.
      {"intmeth.dat", Valid, false, "!interesting-Method0123456789_*+`.%indeed'~",
       "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{", 139122385, "!INTERESTING-METHOD0123456789_*+`.%INDEED'~", 1,
       "host1.example.com", "_token~1'+`*%!-.", "", 0, 0,
       [](const SIPMessage& m) {
         EXPECT_FALSE(m.IsMethod("INVITE"));
         SIPHeader h;
         ASSERT_TRUE(m.FindExtensionHeader("extensionHeader-!.%*+_`'~", h));
         EXPECT_EQ(Text(h.GetValue()), "\xef\xbb\xbf\xe5\xa4\xa7\xe5\x81\x9c\xe9\x9b\xbb");
         MaxForwards hops;
         ASSERT_TRUE(m.GetMaxForwards(hops));
         EXPECT_EQ(hops.GetNumber(), 255);
       }},
      {"esc01.dat", Valid, true, "INVITE", "esc01.239409asdfakjkn23onasd0-3234", 234234, "INVITE", 1,
       "host5.example.net", "938", "", 1, 150,
       [](const SIPMessage& m) {
         SIPURI uri;
         ASSERT_TRUE(m.GetRequestURI(uri));
         EXPECT_EQ(Text(uri.GetHost()), "example.net");
         EXPECT_EQ(Text(m.GetContentType()), "application/sdp");
       }},
      {"escnull.dat", Valid, true, "REGISTER", "escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd", 14398234, "REGISTER", 1,
       "host5.example.com", "839923423", "", 2, 0, nullptr},
      {"esc02.dat", Valid, true, "RE%47IST%45R", "esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf", 29344, "RE%47IST%45R",
       1, "host.example.com", "f232jadfj23", "", 2, 0,
       [](const SIPMessage& m) {
         // %47 and %45 are escapes for G and E, so a parser that decoded method names would see
         // REGISTER here. The method must stay the literal text.
         EXPECT_FALSE(m.IsRegister());
         // The "%fz" in this branch is no hexadecimal escape, and must come back untouched rather
         // than be decoded or cut.
         EXPECT_EQ(Text(m.GetViaAt(0)->GetBranch()), "z9hG4bK209%fzsnel234");
         SIPHeader h;
         // Decoded, the name would read Contact. It has to be filed as an extension header under
         // its literal name.
         ASSERT_TRUE(m.FindExtensionHeader("C%6Fntact", h));
       }},
      {"lwsdisp.dat", Valid, true, "OPTIONS", "lwsdisp.1234abcd@funky.example.com", 60, "OPTIONS", 1,
       "funky.example.com", "323", "", 0, 0,
       [](const SIPMessage& m) { EXPECT_EQ(Text(m.GetFromURI().GetUser()), "caller"); }},
      {"longreq.dat", Valid, true, "INVITE",
       "longreq.onereallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreallyreally"
       "reallyreallyreallyreallylongcallid",
       3882340, "INVITE", 34, "sip33.example.com", nullptr, "", 1, 150,
       [](const SIPMessage& m) {
         // The tag is checked by its length alone, which is why the row gives nullptr for the From
         // tag.
         EXPECT_EQ(m.GetFromTag().GetLength(), 155);
         // Index 33 is the last of the 34 Vias, so the order is checked at both ends: the row
         // itself names the host of the first.
         EXPECT_EQ(Text(m.GetViaAt(33)->GetHost()), "host.example.com");
         EXPECT_EQ(Text(m.GetToURI().GetPort()), "6000");
       }},
      // The octets after the first message are not part of it.
      {"dblreq.dat", Valid, true, "REGISTER", "dblreq.0ha0isndaksdj99sdfafnl3lk233412", 8, "REGISTER", 1,
       "192.0.2.125", "43251j3j324", "", 1, 0, nullptr},
      {"semiuri.dat", Valid, true, "OPTIONS", "semiuri.0ha0isndaksdj", 8, "OPTIONS", 1, "192.0.2.1", "33242", "", 0, 0,
       [](const SIPMessage& m) {
         SIPURI uri;
         ASSERT_TRUE(m.GetRequestURI(uri));
         EXPECT_EQ(Text(uri.GetHost()), "example.com");
         ASSERT_EQ(m.GetAcceptLineCount(), 1);
         // Lines and entries are counted apart: the one Accept line holds six entries.
         EXPECT_EQ(m.GetAcceptLine(0)->GetEntryCount(), 6);
       }},
      {"transports.dat", Valid, true, "OPTIONS", "transports.kijh4akdnaqjkwendsasfdj", 60, "OPTIONS", 5,
       "t1.example.com", "323", "", 0, 0,
       [](const SIPMessage& m) {
         // In the order of the five Via lines. A transport that is not known, here "UNKNOWN", is
         // kept as text instead of being dropped or replaced.
         const char* const transports[] = {"UDP", "SCTP", "TLS", "UNKNOWN", "TCP"};
         for (int i = 0; i < 5; ++i) EXPECT_EQ(Text(m.GetViaAt(i)->GetTransport()), transports[i]);
       }},
      {"mpart01.dat", Valid, true, "MESSAGE", "3d9485ad0c49859b@Zmx1ZmZ5LW1hYy0xNi5sb2NhbA..", 1, "MESSAGE", 1,
       "127.0.0.1", "2fb0dcc9", "", 1, 553,
       [](const SIPMessage& m) {
         EXPECT_EQ(m.GetViaAt(0)->GetPort(), 5070);
         EXPECT_TRUE(m.HasSDP());  // multipart/mixed may carry one
         EXPECT_EQ(m.GetRouteCount(), 1);
         // The length argument makes this a string of one NUL. Built from "\0" alone it would be
         // empty, and find would report a match at position 0 in whatever body was read.
         EXPECT_NE(m.GetBody().str().find(std::string("\0", 1)), std::string::npos);
       }},
      {"unreason.dat", Valid, true, "200", "unreason.1234ksdfak3j2erwedfsASdf", 35, "INVITE", 1, "192.0.2.198",
       "11141343", "2229", 1, 154,
       [](const SIPMessage& m) {
         StatusLine status;
         ASSERT_TRUE(m.GetStatusLine(status));
         // Only the first 13 characters are compared, exactly the length of the expected text, so
         // the rest of the phrase is left open.
         EXPECT_EQ(Text(status.GetReason()).substr(0, 13), "= 2**3 * 5**2");
       }},
      {"noreason.dat", Valid, true, "100", "noreason.asndj203insdf99223ndf", 35, "INVITE", 1, "192.0.2.105",
       "39ansfi3", "902jndnke3", 1, 0,
       [](const SIPMessage& m) {
         StatusLine status;
         ASSERT_TRUE(m.GetStatusLine(status));
         // An empty reason phrase is no failure: the status line is still read and the reason is
         // an empty text.
         EXPECT_EQ(Text(status.GetReason()), "");
       }},

      {"badinv01.dat", Invalid, true},
      {"clerr.dat", Invalid, false},
      {"ncl.dat", Invalid, false},
      {"scalar02.dat", Invalid, true, "REGISTER", "scalar02.23o0pd9vanlq3wnrlnewofjas9ui32", -1, "REGISTER", 1,
       "host129.example.com", "239232jh3", "", 1, 0,
       [](const SIPMessage& m) {
         MaxForwards hops;
         ASSERT_TRUE(m.GetMaxForwards(hops));
         // 300 lies above the 255 that RFC 3261 allows for Max-Forwards. It is read as it stands,
         // neither clamped nor refused by the getter.
         EXPECT_EQ(hops.GetNumber(), 300);
         Expires expires;
         ASSERT_TRUE(m.GetExpires(expires));
         // The largest value of a signed 32-bit integer. The getter still reports success with it.
         EXPECT_EQ(expires.GetNumber(), 2147483647);
       }},
      {"scalarlg.dat", Invalid, true, "503", "scalarlg.noase0of0234hn2qofoaf0232aewf2394r", -1, "OPTIONS", 1,
       "host129.example.com", "2easdjfejw", "", 0, 0, nullptr},
      {"quotbal.dat", Invalid, true},
      {"ltgtruri.dat", Invalid, true},
      {"lwsruri.dat", Invalid, true},
      {"lwsstart.dat", Invalid, true},
      {"trws.dat", Invalid, true},
      {"escruri.dat", Invalid, true},
      {"baddate.dat", Invalid, true},
      {"regbadct.dat", Invalid, true},
      {"badaspec.dat", Invalid, true},
      // Its last header line has no empty line after it.
      {"baddn.dat", Invalid, false},
      {"badvers.dat", Invalid, true},
      {"mismatch01.dat", Invalid, true, "OPTIONS", "mismatch01.dj0234sxdfl3", 8, "INVITE", 1, "host.example.com",
       "34525", "", 0, 0, nullptr},
      {"mismatch02.dat", Invalid, true},
      {"bigcode.dat", Invalid, true},

      {"badbranch.dat", WellFormed, true, "OPTIONS", "badbranch.sadonfo23i420jv0as0derf3j3n", 8, "OPTIONS", 1,
       "192.0.2.1", "33242", "", 0, 0,
       [](const SIPMessage& m) { EXPECT_EQ(Text(m.GetViaAt(0)->GetBranch()), "z9hG4bK"); }},
      {"insuf.dat", WellFormed, true, "INVITE", "", 193942, "INVITE", 1, "192.0.2.95", "", "", 0, 152,
       [](const SIPMessage& m) {
         // Here IsValid and CheckReceived part ways. The message fails the full check, yet
         // kRefused does not list it, so CheckReceived must call it well formed and it must
         // survive the round trip.
         EXPECT_FALSE(m.IsValid(TRUE));
         EXPECT_FALSE(m.HasTo());
       }},
      {"unkscm.dat", WellFormed, true, "OPTIONS", "unkscm.nasdfasser0q239nwsdfasdkl34", 3923423, "OPTIONS", 1,
       "host9.example.com", "384", "", 0, 0, nullptr},
      {"novelsc.dat", WellFormed, true, "OPTIONS", "novelsc.asdfasser0q239nwsdfasdkl34", 3923423, "OPTIONS", 1,
       "host9.example.com", "384", "", 0, 0, nullptr},
      {"unksm2.dat", WellFormed, true, "REGISTER", "unksm2.daksdj@hyphenated-host.example.com", 234902, "REGISTER", 1,
       "192.0.2.21", "3234233", "", 1, 0, nullptr},
      {"bext01.dat", WellFormed, true, "OPTIONS", "bext01.0ha0isndaksdj", 8, "OPTIONS", 1,
       "fold-and-staple.example.com", "242etr", "", 0, 0,
       [](const SIPMessage& m) {
         PString entry;
         EXPECT_EQ(Text(m.GetRequireEntry(entry, 0, 1)), "nothingSupportsThisEither");
         EXPECT_EQ(Text(m.GetProxyRequireEntry(entry, 0, 0)), "noProxiesSupportThis");
       }},
      {"invut.dat", WellFormed, true, "INVITE", "invut.0ha0isndaksdjadsfij34n23d", 235448, "INVITE", 1,
       "somehost.example.com", "8392034", "", 1, 40,
       [](const SIPMessage& m) {
         EXPECT_EQ(Text(m.GetContentType()), "application/unknownformat");
         // The body of 40 bytes is there, but its type is not one that can hold SDP.
         EXPECT_FALSE(m.HasSDP());
       }},
      {"regaut01.dat", WellFormed, true, "REGISTER", "regaut01.0ha0isndaksdj", 9338, "REGISTER", 1, "192.0.2.253",
       "87321hj23128", "", 0, 0,
       [](const SIPMessage& m) {
         Authorization auth;
         ASSERT_TRUE(m.GetAuthorization(auth));
         EXPECT_EQ(Text(auth.GetScheme()), "NoOneKnowsThisScheme");
         PString value;
         // The parameters can be read although the scheme is unknown, and the value comes back as
         // the bare word.
         EXPECT_TRUE(auth.GetParameter("opaque-data", value));
         EXPECT_EQ(Text(value), "here");
       }},
      // Single headers given twice: the later one is kept, and the request is
      // refused as malformed (below).
      {"multi01.dat", WellFormed, true, "INVITE", "multi01.98asdh@192.0.2.2", 59, "INVITE", 1, "192.0.2.25",
       "2923420123", "", 2, 154,
       [](const SIPMessage& m) {
         EXPECT_EQ(Text(m.GetToURI().GetUser()), "other");
         MaxForwards hops;
         ASSERT_TRUE(m.GetMaxForwards(hops));
         EXPECT_EQ(hops.GetNumber(), 5);
       }},
      // Of two Content-Length headers the later one is taken; refused as
      // malformed (below).
      {"mcl01.dat", WellFormed, true, "OPTIONS", "mcl01.fhn2323orihawfdoa3o4r52o3irsdf", 15932, "OPTIONS", 1,
       "host5.example.net", "3923942", "", 0, 5,
       [](const SIPMessage& m) { EXPECT_EQ(Text(m.GetBody()), "There"); }},
      {"bcast.dat", WellFormed, true, "200", "bcast.0384840201234ksdfak3j2erwedfsASdf", 35, "INVITE", 2,
       "192.0.2.198", "11141343", "2229", 1, 154,
       [](const SIPMessage& m) { EXPECT_EQ(Text(m.GetViaAt(1)->GetHost()), "255.255.255.255"); }},
      {"zeromf.dat", WellFormed, true, "OPTIONS", "zeromf.jfasdlfnm2o2l43r5u0asdfas", 39234321, "OPTIONS", 1,
       "host1.example.com", "3ghsd41", "", 0, 0,
       [](const SIPMessage& m) {
         MaxForwards hops;
         ASSERT_TRUE(m.GetMaxForwards(hops));
         // Zero is a value of its own: the getter returns true, so a caller can tell it from a
         // message without the header, as in inv2543.dat.
         EXPECT_EQ(hops.GetNumber(), 0);
       }},
      {"cparam01.dat", WellFormed, true, "REGISTER", "cparam01.70710@saturn.example.com", 2, "REGISTER", 1,
       "saturn.example.com", "DkfVgjkrtMwaerKKpe", "", 1, 0,
       [](const SIPMessage& m) {
         EXPECT_EQ(Text(m.GetContactURI().GetUser()), "+19725552222");
         EXPECT_EQ(Text(m.GetContactURI().GetHost()), "gw1.example.net");
       }},
      {"cparam02.dat", WellFormed, true, "REGISTER", "cparam02.70710@saturn.example.com", 3, "REGISTER", 1,
       "saturn.example.com", "838293", "", 1, 0,
       [](const SIPMessage& m) {
         EXPECT_EQ(Text(m.GetContactURI().GetUser()), "+19725552222");
         EXPECT_EQ(Text(m.GetContactURI().GetHost()), "gw1.example.net");
       }},
      {"regescrt.dat", WellFormed, true, "REGISTER", "regescrt.k345asrl3fdbv@192.0.2.1", 14398234, "REGISTER", 1,
       "host5.example.com", "8", "", 1, 0,
       [](const SIPMessage& m) {
         PString route;
         EXPECT_TRUE(m.GetContactURI().GetHeader("Route", route));
         // Angle brackets cannot stand unescaped in a URI, so the header value has to come back
         // decoded.
         EXPECT_EQ(Text(route), "<sip:sip.example.com>");
       }},
      {"sdp01.dat", WellFormed, true, "INVITE", "sdp01.ndaksdj9342dasdd", 8, "INVITE", 1, "192.0.2.15", "234", "", 1,
       150,
       [](const SIPMessage& m) {
         EXPECT_TRUE(m.HasSDP());
         PString entry;
         EXPECT_EQ(Text(m.GetAcceptEntry(entry, 0, 0)), "text/nobodyKnowsThis");
       }},
      // No Content-Length: the rest of the datagram is the body.
      {"inv2543.dat", WellFormed, true, "INVITE", "inv2543.1717@ift.client.example.com", 56, "INVITE", 1,
       "iftgw.example.com", "", "", 0, 105,
       [](const SIPMessage& m) {
         // Neither this missing header nor the empty From tag in the row keeps an older style of
         // request from being well formed.
         EXPECT_FALSE(m.HasMaxForwards());
         EXPECT_EQ(m.GetRecordRouteLineCount(), 1);
         EXPECT_EQ(Text(m.GetToURI().GetParameter("user")), "phone");
       }},
  };
}

// The messages two readers could take differently, refused before the
// stack sees them: a request answered with the status, a response dropped
// (status 0). Every other message that frames is well formed here.
struct refusal_t {
  // The first problem expected from CheckReceived, which the test also hands to
  // CreateMalformedResponse.
  SIPMessage::Malformation why;
  unsigned short status;
};
// Keyed by corpus file name. A framed file that is not listed must give WellFormed, so a new
// reason for refusal needs an entry here. scalarlg.dat is a 503 response, hence its status 0,
// while scalar02.dat has the same fault in a request and is answered with 400.
const std::map<std::string, refusal_t> kRefused = {
    {"mcl01.dat", {SIPMessage::RepeatedHeader, 400}},      {"multi01.dat", {SIPMessage::RepeatedHeader, 400}},
    {"badvers.dat", {SIPMessage::UnsupportedVersion, 505}}, {"scalar02.dat", {SIPMessage::BadCSeqNumber, 400}},
    {"scalarlg.dat", {SIPMessage::BadCSeqNumber, 0}},       {"mismatch01.dat", {SIPMessage::CSeqMethodMismatch, 400}},
    {"mismatch02.dat", {SIPMessage::CSeqMethodMismatch, 400}},
};

// Takes each row through the same steps: frame, build, print, check for refusal, print and parse
// twice more, then compare the key fields. A failed ASSERT in this body ends the whole test, not
// just the row.
TEST_F(Rfc4475Test, EveryTortureMessage) {
  // A checkout without the corpus skips the test instead of failing it.
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "no shared corpus at " << kCorpus;

  const std::vector<corpus_row_t> rows = Rows();
  std::set<std::string> listed;
  for (const corpus_row_t& row : rows) listed.insert(row.file);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kCorpus))
    if (entry.path().extension() == ".dat") {
      ++files;
      EXPECT_TRUE(listed.count(entry.path().filename().string())) << entry.path() << " has no row";
    }
  // With 49 distinct files, each of them listed, and 49 rows, there can be neither a doubled row
  // nor a row for a file that is gone.
  EXPECT_EQ(files, 49u);
  EXPECT_EQ(rows.size(), 49u);

  for (const corpus_row_t& row : rows) {
    // Adds the file name to failures from this iteration, including those raised inside the row's
    // own lambda.
    SCOPED_TRACE(row.file);
    const std::string bytes = ReadFile(kCorpus / row.file);
    ASSERT_FALSE(bytes.empty());

    sip_packet_t packet(true);
    const bool framed = packet.parse_datagram_copy(bytes.data(), static_cast<int>(bytes.size()));
    // Done before the framing result is acted on, so building and printing must also get through
    // on a packet that was refused.
    SIPMessage m(packet);
    const std::string printed = Text(m.AsString());
    EXPECT_EQ(framed, row.frames);
    if (!framed) continue;

    const auto refused = kRefused.find(row.file);
    const SIPMessage::Malformation why = m.CheckReceived(packet);
    SIPMessage answer;
    // Also called when nothing is wrong, but the result is looked at only for the listed files.
    // Comparing with FALSE turns the library's BOOL into a bool.
    const bool answered = m.CreateMalformedResponse(answer, why) != FALSE;
    if (refused == kRefused.end()) {
      EXPECT_EQ(why, SIPMessage::WellFormed) << SIPMessage::GetMalformationText(why);
    } else {
      EXPECT_EQ(why, refused->second.why) << SIPMessage::GetMalformationText(why);
      // Status 0 in the table means that no answer may be made, so a refused response has to
      // return FALSE here.
      EXPECT_EQ(answered, refused->second.status != 0);
      if (answered) {
        EXPECT_EQ(answer.GetStatusCode(), refused->second.status);
        // The answer must carry the Call-ID of the request, or the sender could not match it to
        // what it sent.
        EXPECT_EQ(Text(answer.GetCallId()), Text(m.GetCallId()));
      }
    }

    // Printing and parsing again keeps the values; from then on the print
    // stays the same.
    sip_packet_t again(true);
    // This applies to Invalid rows as well: whatever was framed must print as text that frames
    // again.
    ASSERT_TRUE(again.parse_datagram_copy(printed.data(), static_cast<int>(printed.size()))) << printed;
    SIPMessage reparsed(again);
    const std::string reprinted = Text(reparsed.AsString());
    sip_packet_t third(true);
    ASSERT_TRUE(third.parse_datagram_copy(reprinted.data(), static_cast<int>(reprinted.size()))) << reprinted;
    if (row.verdict != Invalid) {
      // Parsed values are compared, not printed text with the file, because a first print may
      // spell the same message differently from the corpus.
      EXPECT_EQ(KeyValues(reparsed), KeyValues(m));
      // Compares the second print with the third. The first print is left out, since it comes from
      // the message as received.
      EXPECT_EQ(Text(SIPMessage(third).AsString()), reprinted);
    }

    // Rows of three values end here, after framing, refusal and round trip.
    if (row.method == nullptr) continue;
    EXPECT_EQ(Method(m), row.method);
    EXPECT_EQ(Text(m.GetCallId()), row.call_id);
    if (row.cseq >= 0) {
      EXPECT_EQ(m.GetCSeqNumber(), static_cast<uint32_t>(row.cseq));
    }
    // Checked even when the number is not: scalar02.dat gives -1 for the number but still expects
    // REGISTER. In mismatch01.dat it differs from the request method on purpose, INVITE against
    // OPTIONS.
    EXPECT_EQ(Text(m.GetCSeqMethod()), row.cseq_method);
    // An ASSERT, because the next line follows the pointer to the first Via.
    ASSERT_EQ(m.GetViaCount(), row.vias);
    EXPECT_EQ(Text(m.GetViaAt(0)->GetHost()), row.top_via_host);
    if (row.from_tag != nullptr) {
      EXPECT_EQ(Text(m.GetFromTag()), row.from_tag);
    }
    // An empty text is a real expectation, unlike nullptr: insuf.dat has no To header and must
    // still give an empty tag.
    if (row.to_tag != nullptr) {
      EXPECT_EQ(Text(m.GetToTag()), row.to_tag);
    }
    EXPECT_EQ(m.GetContactLineCount(), row.contact_lines);
    EXPECT_EQ(m.GetBody().GetLength(), row.body_length);
    EXPECT_EQ(m.HasBody() != FALSE, row.body_length > 0);
    if (row.verdict == Valid) {
      EXPECT_TRUE(m.IsValid(FALSE));
    }
    // An ASSERT that fails inside the lambda leaves only the lambda, so the loop goes on with the
    // next row.
    if (row.more) row.more(m);
  }
}

}  // namespace
