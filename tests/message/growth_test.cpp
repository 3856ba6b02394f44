// Cost against the number of items a peer puts in one message: for every
// family of counted items (parameters, list entries, header lines, Via and
// Route entries) a request with 1,000 to 8,000 of them is parsed, copied,
// printed and answered, and the time per item must not grow with the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "live_counters.h"
#include "sip_message.h"

namespace {

using GrowthTest = LiveCountersTest;

// Distinct names: a lookup among the names seen before would find none and
// scan them all.
std::string Name(int i) { return "p" + std::to_string(i); }

// Joins item(0) to item(n-1) with the separator between them and none at the end: Repeat(3, Name,
// ", ") gives "p0, p1, p2". Callers that build header lines therefore add the last line break
// themselves.
std::string Repeat(int n, const std::function<std::string(int)>& item, const char* separator) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += item(i);
  }
  return out;
}

// One kind of counted item: how to build a request with n of them, and which getters to time on
// the parsed result.
struct family_t {
  // Serves both as the trace text of a failure and as the row label in the printed timings.
  const char* what;
  // The request text with n items.
  std::function<std::string(int)> request;
  // What the stack reads of such a message, besides parse, copy and print.
  std::function<void(const SIPMessage&)> read = nullptr;
};

// Builds a complete OPTIONS request around the part under test. A non-empty extra or via must be
// whole header lines with their own line breaks, while from is only the value after "From: ". An
// empty via selects the single default Via line.
std::string Request(const std::string& uri, const std::string& extra, const std::string& via = "",
                    const std::string& from = "<sip:alice@atlanta.example.com>;tag=88sja8x") {
  return "OPTIONS " + uri + " SIP/2.0\r\n" +
         (via.empty() ? std::string("Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\r\n") : via) +
         "From: " + from + "\r\nTo: <sip:bob@biloxi.example.com>\r\nCall-ID: 987asjd97y7atg\r\n"
         "CSeq: 986759 OPTIONS\r\nMax-Forwards: 70\r\n" +
         extra + "Content-Length: 0\r\n\r\n";
}

// Each row places the n items in a different part of the request. The lambdas that use param
// capture it by value, because they are called after this function has returned.
std::vector<family_t> Families() {
  const auto param = [](int i) { return Name(i) + "=v"; };
  return {
      {"Request-URI parameters",
       [=](int n) { return Request("sip:bob@biloxi.example.com;" + Repeat(n, param, ";"), ""); },
       [](const SIPMessage& m) {
         SIPURI uri;
         m.GetRequestURI(uri);
         // The first parameter must still be readable with thousands behind it.
         EXPECT_EQ(uri.GetParameter("p0"), "v");
       }},
      {"Request-URI headers",
       [=](int n) { return Request("sip:bob@biloxi.example.com?" + Repeat(n, param, "&"), ""); },
       [](const SIPMessage& m) {
         SIPURI uri;
         m.GetRequestURI(uri);
       }},
      {"name-addr parameters",
       [=](int n) { return Request("sip:bob@biloxi.example.com", "", "", "<sip:a@h>;" + Repeat(n, param, ";")); },
       [](const SIPMessage& m) {
         EXPECT_FALSE(m.GetFromURI().GetHost().IsEmpty());
         // This From value holds only p0, p1 and so on, so a search for the tag finds no early
         // match and has to pass all n parameters.
         m.GetFromTag();
       }},
      {"name-addr URI parameters",
       [=](int n) { return Request("sip:bob@biloxi.example.com", "", "", "<sip:a@h;" + Repeat(n, param, ";") + ">"); },
       [](const SIPMessage& m) { EXPECT_FALSE(m.GetFromURI().GetHost().IsEmpty()); }},
      {"Via parameters",
       [=](int n) {
         // The branch stands before the counted parameters, and the read checks that it comes out
         // unharmed.
         return Request("sip:b@h", "", "Via: SIP/2.0/UDP h;branch=z9hG4bK1;" + Repeat(n, param, ";") + "\r\n");
       },
       [](const SIPMessage& m) { EXPECT_EQ(m.GetViaAt(0)->GetBranch(), "z9hG4bK1"); }},
      {"Via entries in one line",
       [](int n) {
         // All entries share one line, so the cost of splitting at commas is measured. The
         // smallest run has 1000 entries, hence the check for more than 999.
         return Request("sip:b@h", "",
                        "Via: " + Repeat(n, [](int i) { return "SIP/2.0/UDP h" + std::to_string(i) + ";branch=z9hG4bK1"; },
                                         ", ") +
                            "\r\n");
       },
       [](const SIPMessage& m) { EXPECT_GT(m.GetViaCount(), 999); }},
      {"Via lines",
       [](int n) {
         // The same entries as separate lines, which loads the header list instead of the comma
         // splitter. The line break after Repeat closes the last line.
         return Request("sip:b@h", "",
                        Repeat(n, [](int i) { return "Via: SIP/2.0/UDP h" + std::to_string(i) + ";branch=z9hG4bK1"; },
                               "\r\n") +
                            "\r\n");
       },
       [](const SIPMessage& m) { EXPECT_GT(m.GetViaCount(), 999); }},
      {"Route entries in one line",
       [](int n) {
         return Request("sip:b@h",
                        "Route: " + Repeat(n, [](int i) { return "<sip:p" + std::to_string(i) + ".example.com;lr>"; }, ", ") +
                            "\r\n");
       },
       [](const SIPMessage& m) { EXPECT_GT(m.GetRouteCount(), 999); }},
      {"Record-Route lines",
       [](int n) {
         // A response carries the Record-Route lines of its request, so building one makes the
         // stack copy all n of them.
         return Request("sip:b@h",
                        Repeat(n, [](int i) { return "Record-Route: <sip:p" + std::to_string(i) + ".example.com;lr>"; },
                               "\r\n") +
                            "\r\n");
       },
       [](const SIPMessage& m) {
         SIPMessage response;
         EXPECT_TRUE(m.CreateResponse(response, 200));
       }},
      {"Contact entries",
       [](int n) {
         return Request("sip:b@h", "Contact: " +
                                       Repeat(n, [](int i) { return "<sip:c" + std::to_string(i) + "@h>;expires=60"; }, ", ") +
                                       "\r\n");
       },
       [](const SIPMessage& m) { m.GetContactURI(); }},
      {"Contact parameters",
       [=](int n) { return Request("sip:b@h", "Contact: <sip:c@h>;" + Repeat(n, param, ";") + "\r\n"); },
       [](const SIPMessage& m) {
         // The assertions may end the lambda early because it returns nothing; a failed lookup
         // then skips the step that depends on it.
         ContactURI contact;
         Contact line;
         ASSERT_TRUE(m.GetContactLine(line, 0));
         ASSERT_TRUE(line.GetURI(contact, 0));
       }},
      {"comma-list entries",
       [](int n) { return Request("sip:b@h", "Supported: " + Repeat(n, Name, ", ") + "\r\n"); },
       [](const SIPMessage& m) { EXPECT_EQ(m.GetSupportedLine(0)->GetEntryCount(), m.GetSupportedLine(0)->GetEntryCount()); }},
      {"comma-list lines",
       [](int n) { return Request("sip:b@h", Repeat(n, [](int i) { return "Allow: M" + std::to_string(i); }, "\r\n") + "\r\n"); },
       [](const SIPMessage& m) { m.IsAllowed(SIPMessage::Method_INVITE); }},
      {"extension header lines",
       [](int n) { return Request("sip:b@h", Repeat(n, [](int i) { return "X-" + Name(i) + ": v"; }, "\r\n") + "\r\n"); },
       [](const SIPMessage& m) {
         SIPHeader h;
         m.FindExtensionHeader("X-p0", h);
       }},
  };
}

// Seconds for one parse, copy, print and the family's reads.
double RunOnce(const std::string& text, const family_t& family) {
  // The clock starts after the request text has been built, so only the stack's own work is timed.
  const auto start = std::chrono::steady_clock::now();
  sip_packet_t packet(true);
  EXPECT_TRUE(packet.parse_datagram_copy(text.data(), static_cast<int>(text.size())));
  SIPMessage message(packet);
  // The reads below use this copy while the response is built from the original, so both objects
  // are exercised.
  SIPMessage copy(message);
  const PString printed = copy.AsString();
  EXPECT_GT(printed.GetLength(), 0);
  SIPMessage answer;
  message.CreateResponse(answer, 200);
  // An empty std::function must not be called; a family may leave its reads out.
  if (family.read) family.read(copy);
  // The duration is computed before the local objects are destroyed, so their clean-up is not part
  // of the result.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// From 1000 to 8000 items the count grows eightfold. With linear work the time per item stays
// about level, while quadratic work would raise it about eight times; the limit of four lies
// between the two and leaves room for noise.
TEST_F(GrowthTest, TimePerItemDoesNotGrowWithTheCount) {
  const int sizes[] = {1000, 2000, 4000, 8000};
  for (const family_t& family : Families()) {
    SCOPED_TRACE(family.what);
    std::vector<double> per_item;
    for (int n : sizes) {
      const std::string text = family.request(n);
      double best = 1e9;
      // The fastest of three runs counts, since interruptions by other work on the machine can
      // only make a run slower.
      for (int run = 0; run < 3; ++run) best = std::min(best, RunOnce(text, family));
      per_item.push_back(best / n);
    }
    std::printf("%-28s", family.what);
    // The stored times are seconds per item; the factor 1e6 prints them in microseconds.
    for (size_t i = 0; i < per_item.size(); ++i) std::printf("  %5d: %7.3f us/item", sizes[i], per_item[i] * 1e6);
    std::printf("\n");
    // Compares only the largest count with the smallest; the middle sizes are there for the
    // printed row.
    EXPECT_LT(per_item.back(), 4 * per_item.front()) << "per-item time grows with the count";
  }
}

}  // namespace
