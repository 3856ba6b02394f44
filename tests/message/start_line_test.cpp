/*
 * Checks how SIP start lines are read, stored and printed, first from plain text and then from
 * packet records whose tokens are already split. A start line holds either a request line or a
 * status line, and the tests move one object between both kinds to show that the old line goes
 * away. The packet tests depend on a helper that owns the text its packet's tokens point into, so
 * that helper must outlive every use of the packet. The last test sends stored messages through
 * the same path: split, assign, print and parse again.
 */
#include "sip_start_line.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "live_counters.h"
#include "sip_packet.h"

namespace {

using StartLineTest = LiveCountersTest;

// Gives gtest a std::string, which it can compare with a literal and print when a check fails.
std::string Str(const PString& text) { return text.str(); }

// A packet whose start line is split the way the framing splits it: at the
// first two blanks, the third token running to the end of the line.
class HandFilledPacket {
 public:
  // The text is copied and closed with a NUL before any pointer into it is taken. A later
  // push_back could move the storage and leave the tokens dangling.
  explicit HandFilledPacket(const std::string& line) : text_(line.begin(), line.end()) {
    text_.push_back('\0');
    char* first = std::strchr(text_.data(), ' ');
    char* second = first ? std::strchr(first + 1, ' ') : nullptr;
    // With fewer than two blanks nothing is split, and the packet stays as its constructor left
    // it.
    if (second == nullptr) return;
    *first = *second = '\0';
    // "SIP/2.0 486 Busy Here" becomes "SIP/2.0", "486" and "Busy Here". For "SIP/2.0 200 " the
    // third token is an empty string, not a null pointer.
    packet_.token1 = text_.data();
    packet_.token2 = first + 1;
    packet_.token3 = second + 1;
    // Four letters compared without case decide the kind, so "sip/2.0" also marks a response,
    // which is request 0.
    packet_.request = strncasecmp(packet_.token1, "SIP/", 4) == 0 ? 0 : 1;
  }
  const sip_packet_t& packet() const { return packet_; }

 private:
  // Storage behind the three tokens of packet_; it is not touched after construction.
  std::vector<char> text_;
  // Built with true, the packet allocates no buffer of its own, since the tokens come from text_.
  sip_packet_t packet_{true};
};

TEST_F(StartLineTest, RequestLineParsesExactlyThreeWords) {
  RequestLine line("INVITE sip:bob@biloxi.com;transport=tcp SIP/2.0");
  EXPECT_EQ(Str(line.GetMethod()), "INVITE");
  EXPECT_EQ(Str(line.GetURI().GetUser()), "bob");
  EXPECT_EQ(Str(line.GetURI().GetParameter("transport")), "tcp");
  EXPECT_EQ(Str(line.GetVersion()), "SIP/2.0");
  EXPECT_EQ(Str(line.AsString()), "INVITE sip:bob@biloxi.com;transport=tcp SIP/2.0");
  EXPECT_EQ(Str(PString(line)), "INVITE sip:bob@biloxi.com;transport=tcp SIP/2.0");

  // Doubled blanks, a fourth word, a trailing blank or too few words change
  // nothing.
  const char* refused[] = {
      "INVITE  sip:user@example.com  SIP/2.0",
      "INVITE sip:user@example.com; lr SIP/2.0",
      "OPTIONS sip:user@example.com SIP/2.0 ",
      "OPTIONS sip:user@example.com",
      "OPTIONS",
      "",
  };
  // One object takes all the refused texts in turn, so a text that was wrongly accepted, even in
  // part, would show in the printed line.
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    line.Parse(text);
    EXPECT_EQ(Str(line.AsString()), "INVITE sip:bob@biloxi.com;transport=tcp SIP/2.0");
  }

  // A default line has an empty method and a URI that prints as nothing, although its scheme reads
  // "sip". The two leading blanks are the separators around those empty words.
  RequestLine empty;
  EXPECT_EQ(Str(empty.GetVersion()), "SIP/2.0");
  EXPECT_EQ(Str(empty.GetURI().GetScheme()), "sip");
  EXPECT_EQ(Str(empty.AsString()), "  SIP/2.0");
}

// One text with the fields it must yield; line is the source line of the row, which the trace
// prints on failure.
struct status_row_t {
  int line;
  const char* text;
  const char* version;
  unsigned code;
  const char* reason;
};

TEST_F(StartLineTest, StatusLineParsesVersionCodeAndReason) {
  const status_row_t rows[] = {
      {__LINE__, "SIP/2.0 200 OK", "SIP/2.0", 200, "OK"},
      {__LINE__, "SIP/2.0 486 Busy Here", "SIP/2.0", 486, "Busy Here"},
      // Without a reason the standard phrase fills in.
      {__LINE__, "SIP/2.0 180", "SIP/2.0", 180, "Ringing"},
      {__LINE__, "SIP/2.0 299", "SIP/2.0", 299, "Reason Unknown"},
      // A blank after the code means an empty reason.
      {__LINE__, "SIP/2.0 100 ", "SIP/2.0", 100, ""},
      // The code is kept in 16 bits.
      {__LINE__, "SIP/2.0 70000 Big", "SIP/2.0", 4464, "Big"},
      {__LINE__, "SIP/2.0 4294967301 better not break the receiver", "SIP/2.0", 65535,
       "better not break the receiver"},
      {__LINE__, "sip/2.0 abc x", "sip/2.0", 0, "x"},
  };
  // 70000 - 65536 gives 4464. 4294967301 is 2^32 + 5, yet 65535 is expected and not 5, so the
  // number stops at the 32-bit maximum before it is cut to 16 bits. Letters read as 0, and the
  // version keeps the case it came in.
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": " << row.text);
    StatusLine line{PString(row.text)};
    EXPECT_EQ(Str(line.GetVersion()), row.version);
    EXPECT_EQ(line.GetStatusCode(), row.code);
    EXPECT_EQ(Str(line.GetReason()), row.reason);
  }

  // A lone version is too short to be a status line, so the earlier code and phrase must stay.
  StatusLine kept(404);
  kept.Parse("SIP/2.0");
  EXPECT_EQ(Str(kept.AsString()), "SIP/2.0 404 Not Found");
}

TEST_F(StartLineTest, StatusLinePrintsVersionCodeAndReason) {
  EXPECT_EQ(Str(StatusLine(404).AsString()), "SIP/2.0 404 Not Found");
  EXPECT_EQ(Str(StatusLine(489).AsString()), "SIP/2.0 489 Bad Request");
  // An empty reason passed by the caller stays empty and leaves the trailing blank; the standard
  // phrase fills in when no reason is passed, as for 404 above.
  EXPECT_EQ(Str(StatusLine(183, "", "SIP/2.0").AsString()), "SIP/2.0 183 ");
  EXPECT_EQ(Str(PString(StatusLine(200, "Fine", "SIP/3.0"))), "SIP/3.0 200 Fine");

  StatusLine line;
  EXPECT_EQ(line.GetStatusCode(), 0);
  // Setting the code also brings in its standard phrase, so the two stay in step.
  line.SetCode(603);
  EXPECT_EQ(Str(line.AsString()), "SIP/2.0 603 Decline");
}

TEST_F(StartLineTest, StartLineParsePicksTheLineByItsFirstWord) {
  StartLine status("sip/2.0 200 OK");
  EXPECT_EQ(status.GetKind(), StartLine::StatusLineKind);
  // ASSERT ends the test here on a null pointer, which the checks below would otherwise
  // dereference.
  ASSERT_NE(status.GetStatusLine(), nullptr);
  // The getter of the kind not held returns null, so a caller can test the pointer instead of the
  // kind.
  EXPECT_EQ(status.GetRequestLine(), nullptr);
  EXPECT_EQ(status.GetStatusLine()->GetStatusCode(), 200);

  StartLine request("REGISTER sip:example.com SIP/2.0");
  EXPECT_EQ(request.GetKind(), StartLine::RequestLineKind);
  ASSERT_NE(request.GetRequestLine(), nullptr);
  EXPECT_EQ(request.GetStatusLine(), nullptr);
  EXPECT_EQ(Str(request.AsString()), "REGISTER sip:example.com SIP/2.0");

  // Parsing again replaces the line of the other kind.
  request.Parse("SIP/2.0 401 Unauthorized");
  EXPECT_EQ(request.GetKind(), StartLine::StatusLineKind);
  EXPECT_EQ(request.GetRequestLine(), nullptr);
  EXPECT_EQ(Str(request.AsString()), "SIP/2.0 401 Unauthorized");
}

TEST_F(StartLineTest, CopiesOwnTheirLines) {
  StartLine full(RequestLine("INVITE sip:bob@biloxi.com SIP/2.0"));
  StartLine copy(full);
  // The host is changed through the copy's own line. If both objects shared one line, the original
  // would print atlanta.com too.
  copy.GetRequestLine()->GetURI().SetHost("atlanta.com");
  EXPECT_EQ(Str(full.AsString()), "INVITE sip:bob@biloxi.com SIP/2.0");
  EXPECT_EQ(Str(copy.AsString()), "INVITE sip:bob@atlanta.com SIP/2.0");

  // Clone hands over a new object through its base class, and the unique_ptr deletes it.
  std::unique_ptr<PObject> clone(full.Clone());
  EXPECT_EQ(Str(static_cast<StartLine&>(*clone).AsString()), "INVITE sip:bob@biloxi.com SIP/2.0");

  // Setting a start line from its own line.
  full.SetRequestLine(*full.GetRequestLine());
  // The argument was the very line being replaced, so the setter must not free the old line before
  // it has copied from it.
  EXPECT_EQ(Str(full.AsString()), "INVITE sip:bob@biloxi.com SIP/2.0");
  full.SetStatusLine(StatusLine(100));
  EXPECT_EQ(full.GetRequestLine(), nullptr);
  EXPECT_EQ(Str(full.AsString()), "SIP/2.0 100 Trying");

  // Assigning an empty start line drops the status line, leaves both getters null and makes the
  // object print as nothing.
  full = StartLine();
  EXPECT_EQ(full.GetKind(), StartLine::NoLine);
  EXPECT_EQ(full.GetRequestLine(), nullptr);
  EXPECT_EQ(full.GetStatusLine(), nullptr);
  PStringStream printed;
  printed << full;
  EXPECT_EQ(Str(printed), "");
  EXPECT_EQ(Str(full.GetClass()), "StartLine");
}

TEST_F(StartLineTest, AssignFromPacketReadsTheTokensOfItsKind) {
  HandFilledPacket request("OPTIONS sip:user@example.com;transport=udp SIP/2.0");
  // The accessors of the other kind return null on a request, even though all three tokens are
  // filled.
  EXPECT_EQ(request.packet().get_status_code(), nullptr);
  EXPECT_EQ(request.packet().get_reason_phrase(), nullptr);
  StartLine line(request.packet());
  EXPECT_EQ(line.GetKind(), StartLine::RequestLineKind);
  ASSERT_NE(line.GetRequestLine(), nullptr);
  EXPECT_EQ(Str(line.GetRequestLine()->GetMethod()), "OPTIONS");
  EXPECT_EQ(Str(line.GetRequestLine()->GetURI().GetParameter("transport")), "udp");
  EXPECT_EQ(Str(line.GetRequestLine()->GetVersion()), "SIP/2.0");

  struct row_t {
    const char* line;
    unsigned code;
    const char* reason;
  } rows[] = {
      {"SIP/2.0 180 Ringing", 180, "Ringing"},
      {"SIP/2.0 70000 Far Too Big", 4464, "Far Too Big"},
      {"SIP/2.0 abc Letters", 0, "Letters"},
      {"SIP/2.0 -1 Negative", 65535, "Negative"},
      // No default phrase replaces an empty one.
      {"SIP/2.0 200 ", 200, ""},
  };
  // The same line object, which starts out with the OPTIONS request, takes each response, so the
  // first round also covers a change of kind. "-1" wraps to 65535 in 16 bits.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    HandFilledPacket response(row.line);
    EXPECT_EQ(response.packet().get_method(), nullptr);
    line.AssignFromPacket(response.packet());
    EXPECT_EQ(line.GetKind(), StartLine::StatusLineKind);
    EXPECT_EQ(line.GetRequestLine(), nullptr);
    ASSERT_NE(line.GetStatusLine(), nullptr);
    EXPECT_EQ(line.GetStatusLine()->GetStatusCode(), row.code);
    EXPECT_EQ(Str(line.GetStatusLine()->GetReason()), row.reason);
  }
}

TEST_F(StartLineTest, PacketRecordCountsItselfAndOwnsItsBuffer) {
  // Counts are compared with this starting value, because other packets may be alive in the
  // process.
  const int64_t before = RC_GetObjectCount(RC_OBJ_PACKET);
  auto* stream = new sip_packet_t;
  ASSERT_NE(stream->buffer, nullptr);
  EXPECT_EQ(stream->buffer[0], '\0');
  EXPECT_STREQ(stream->user_agent, "");
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_PACKET), before + 1);
  // A packet built with true has no buffer but is counted like any other.
  sip_packet_t datagram(true);
  EXPECT_EQ(datagram.buffer, nullptr);
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_PACKET), before + 2);
  delete stream;
  // The datagram is still in scope, so one packet more than at the start remains.
  EXPECT_EQ(RC_GetObjectCount(RC_OBJ_PACKET), before + 1);

  EXPECT_STREQ(sip_transport_type_name(SIP_TRANSPORT_WSS), "WSS");
  // Numbers outside the known transports give "ERR" instead of reading past the names.
  EXPECT_STREQ(sip_transport_type_name(5), "ERR");
  EXPECT_STREQ(sip_transport_type_name(-1), "ERR");
  EXPECT_EQ(sip_transport_type_from_text("Tls"), SIP_TRANSPORT_TLS);
  EXPECT_EQ(sip_transport_type_from_text(u"wS"), SIP_TRANSPORT_WS);
  // The whole word must match, without regard to case; unknown, empty and null text all fall back
  // to UDP.
  EXPECT_EQ(sip_transport_type_from_text(u"wsss"), SIP_TRANSPORT_UDP);
  EXPECT_EQ(sip_transport_type_from_text(""), SIP_TRANSPORT_UDP);
  EXPECT_EQ(sip_transport_type_from_text(static_cast<const char*>(nullptr)), SIP_TRANSPORT_UDP);
}

// The first line of every RFC 4475 message goes through the packet reader;
// what comes out reads back the same.
TEST_F(StartLineTest, CorpusStartLinesSurvivePrintAndParse) {
  const std::filesystem::path folder = std::filesystem::path(SHARED_CORPUS_DIR) / "rfc4475";
  // A machine without the corpus skips the test instead of failing it.
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no corpus at " << folder;

  struct expected_t {
    const char* file;
    const char* printed;
  } expected[] = {
      {"esc01.dat", "INVITE sip:sips%3Auser%40example.com@example.net SIP/2.0"},
      {"semiuri.dat", "OPTIONS sip:user;par=u%40example.net@example.com SIP/2.0"},
      {"novelsc.dat", "OPTIONS soap.beep://192.0.2.103:3002 SIP/2.0"},
      {"unkscm.dat", "OPTIONS nobodyKnowsThisScheme:totallyopaquecontent SIP/2.0"},
      {"noreason.dat", "SIP/2.0 100 "},
      {"bigcode.dat", "SIP/2.0 65535 better not break the receiver"},
      {"escruri.dat", "INVITE sip:user@example.com?Route=%3Csip%3Aexample.com%3E SIP/2.0"},
  };

  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".dat") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Binary mode keeps CR LF as stored, and the extra parentheses stop the line from being read
    // as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without a CR LF, find returns npos and substr takes the whole text.
    std::string first = text.substr(0, text.find("\r\n"));
    SCOPED_TRACE(entry.path().filename().string() + ": " + first);

    HandFilledPacket packet(first);
    StartLine line(packet.packet());
    PString printed = line.AsString();
    // Malformed request lines keep their extra blanks in the last token, so
    // they print as more than three words, which no request line reads.
    const std::string name = entry.path().filename().string();
    // These three are still read and printed above; just the second parse is left out.
    if (name != "lwsstart.dat" && name != "trws.dat" && name != "lwsruri.dat") {
      StartLine again{printed};
      EXPECT_EQ(Str(again.AsString()), Str(printed));
    }
    for (const auto& row : expected) {
      if (name == row.file) {
        EXPECT_EQ(Str(printed), row.printed);
      }
    }
    ++files;
  }
  // Keeps the test from passing on an empty or partly copied folder.
  EXPECT_GE(files, 49);
}

}  // namespace
