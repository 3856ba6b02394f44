// The SDP text of a received body: direct, multipart with its part headers,
// quoted boundaries and bodies that end early.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sip_message.h"
#include "trunks/sip_sdp_body.h"

namespace {

// Runs a table of content types and bodies through sip_sdp_body_text, then reads bodies out of a
// SIPMessage with get_sdp_body, and last times the search over thousands of parts. multipart()
// builds most of the multipart bodies around the payload kSdp. Results are compared as whole
// strings, so one byte too many at either end of the found text fails a case.
const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

// An empty expected text means that no SDP is found; name is printed when a row fails.
struct body_case_t {
  const char* name;
  std::string content_type;
  std::string body;
  std::string expected;
};

// Puts a delimiter line before each part and a CRLF after it: boundary "abc" with the one part "x"
// gives "--abc\r\nx\r\n--abc--\r\n". With closed false the last line is left out. kSdp already
// ends in CRLF, so a part made from it ends in two, and rows built here expect kSdp + "\r\n".
std::string multipart(const std::string& boundary, const std::vector<std::string>& parts, bool closed = true) {
  std::string out;
  for (const std::string& part : parts) out += "--" + boundary + "\r\n" + part + "\r\n";
  if (closed) out += "--" + boundary + "--\r\n";
  return out;
}

TEST(SdpBody, Table) {
  const std::string sdp_part = "Content-Type: application/sdp\r\n\r\n" + kSdp;
  const std::string text_part = "Content-Type: text/plain\r\n\r\nhello\r\n";
  // The found text reaches up to the next delimiter or the end of the body, with the line end
  // before the delimiter kept. Rows that write their body by hand, with kSdp directly before
  // "--abc--" or at the very end, therefore expect kSdp alone. The 71-byte boundary is the first
  // length past the limit of 70, and its body is otherwise well formed, so only the length can
  // make it fail.
  const std::vector<body_case_t> cases = {
      {"direct", "application/sdp", kSdp, kSdp},
      {"direct any case", "Application/SDP", kSdp, kSdp},
      {"direct with charset", "application/sdp;charset=UTF-8", kSdp, kSdp},
      {"direct with blanks", " application/sdp ; charset=UTF-8", kSdp, kSdp},
      {"other type", "text/plain", kSdp, ""},
      {"type that only begins like sdp", "application/sdpx", kSdp, ""},
      {"empty body", "application/sdp", "", ""},
      {"multipart, sdp first", "multipart/mixed;boundary=abc", multipart("abc", {sdp_part, text_part}),
       kSdp + "\r\n"},
      {"multipart, sdp second", "multipart/mixed; boundary=abc", multipart("abc", {text_part, sdp_part}),
       kSdp + "\r\n"},
      {"two part headers", "multipart/mixed;boundary=abc",
       multipart("abc", {"Content-Type: application/sdp\r\nContent-Length: 10\r\n\r\n" + kSdp}), kSdp + "\r\n"},
      {"three part headers", "multipart/mixed;boundary=abc",
       multipart("abc", {"Content-Type: application/sdp\r\nContent-Disposition: session\r\nContent-ID: <a@b>\r\n\r\n" +
                         kSdp}),
       kSdp + "\r\n"},
      {"content type not the first header", "multipart/mixed;boundary=abc",
       multipart("abc", {"Content-Disposition: session\r\ncontent-type:application/sdp;charset=utf-8\r\n\r\n" + kSdp}),
       kSdp + "\r\n"},
      {"quoted boundary", "multipart/mixed;boundary=\"unique-boundary-1\"",
       multipart("unique-boundary-1", {text_part, sdp_part}), kSdp + "\r\n"},
      {"boundary after another parameter", "multipart/mixed;foo=bar;Boundary=xyz",
       multipart("xyz", {sdp_part}), kSdp + "\r\n"},
      {"preamble before the first delimiter", "multipart/mixed;boundary=abc",
       "This is a preamble.\r\n" + multipart("abc", {sdp_part}), kSdp + "\r\n"},
      {"last part without closing delimiter", "multipart/mixed;boundary=abc",
       multipart("abc", {text_part, sdp_part}, false), kSdp + "\r\n"},
      {"last part runs to the end", "multipart/mixed;boundary=abc", "--abc\r\n" + sdp_part, kSdp},
      {"two delimiters with nothing between", "multipart/mixed;boundary=abc", "--abc--abc\r\n" + sdp_part, ""},
      {"no sdp part", "multipart/mixed;boundary=abc", multipart("abc", {text_part}), ""},
      {"sdp part without empty line", "multipart/mixed;boundary=abc", "--abc\r\nContent-Type: application/sdp\r\n",
       ""},
      {"part header without colon", "multipart/mixed;boundary=abc",
       multipart("abc", {"Content-Type application/sdp\r\n\r\n" + kSdp}), ""},
      {"bare LF part headers", "multipart/mixed;boundary=abc",
       "--abc\nContent-Type: application/sdp\n\n" + kSdp + "--abc--\n", kSdp},
      {"body shorter than its delimiter", "multipart/mixed;boundary=abcdefgh", "--ab", ""},
      {"body without the delimiter", "multipart/mixed;boundary=abc", "Content-Type: application/sdp\r\n\r\n" + kSdp,
       ""},
      {"no boundary", "multipart/mixed", multipart("abc", {sdp_part}), ""},
      {"empty boundary", "multipart/mixed;boundary=\"\"", multipart("abc", {sdp_part}), ""},
      {"boundary longer than 70", "multipart/mixed;boundary=" + std::string(71, 'b'),
       multipart(std::string(71, 'b'), {sdp_part}), ""},
      {"other multipart", "multipart/alternative;boundary=abc", multipart("abc", {sdp_part}), ""},
  };
  for (const body_case_t& c : cases) {
    // The result is copied into a string for the comparison. EXPECT lets the remaining rows run
    // after a failure.
    EXPECT_EQ(std::string(sip_sdp_body_text(c.content_type, c.body)), c.expected) << c.name;
  }
}

TEST(SdpBody, FromMessage) {
  // Starts filled, so a call that finds nothing but hands back the old content fails the first
  // check.
  std::string out = "left over";
  SIPMessage message;
  EXPECT_EQ(get_sdp_body(out, message), "");  // no body, no Content-Type

  message.SetBody(PString(kSdp));
  EXPECT_EQ(get_sdp_body(out, message), "");  // a body without Content-Type

  // The body stays as set above; only the type is new, which shows that the type decides whether
  // the body is read.
  message.SetContentType("application/sdp; charset=UTF-8");
  EXPECT_EQ(get_sdp_body(out, message), kSdp);

  // Type and body are both replaced before the next read, since the quoted boundary b1 fits only
  // the new body.
  message.SetContentType("multipart/mixed;boundary=\"b1\"");
  message.SetBody(PString(multipart("b1", {"Content-Type: application/sdp\r\nContent-ID: <x@y>\r\n\r\n" + kSdp})));
  EXPECT_EQ(get_sdp_body(out, message), kSdp + "\r\n");
}

// A peer picks the count of parts: the cost per byte must not grow with it.
TEST(SdpBody, CostGrowsLinearlyWithParts) {
  // Each size doubles the one before, so the last holds eight times the parts of the first.
  const std::vector<int> sizes = {1000, 2000, 4000, 8000};
  std::vector<double> per_part;
  for (int count : sizes) {
    std::string body;
    // The text parts all stand before the SDP part, so the search has to pass every one of them.
    for (int i = 0; i < count; ++i) body += "--abc\r\nContent-Type: text/plain\r\nX: y\r\n\r\nhello\r\n";
    // No closing delimiter follows, so the SDP runs to the end of the body and equals kSdp without
    // an extra CRLF.
    body += "--abc\r\nContent-Type: application/sdp\r\n\r\n" + kSdp;
    double best = 1e9;
    // The fastest of five runs counts, as other load on the machine can only make a run slower.
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      const std::string_view found = sip_sdp_body_text("multipart/mixed;boundary=abc", body);
      // The clock is read before the result is copied and compared, which keeps that work out of
      // the measured time.
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      ASSERT_EQ(std::string(found), kSdp);
      best = std::min(best, ns / count);
    }
    std::printf("parts %d: %.1f ns per part\n", count, best);
    per_part.push_back(best);
  }
  // Linear cost keeps the time per part about level, a ratio near 1. Quadratic cost would raise it
  // with the count, 8000 / 1000 = 8 times. The bound of 4 lies between the two and leaves room for
  // noise.
  EXPECT_LT(per_part.back(), 4 * per_part.front());
}

}  // namespace
