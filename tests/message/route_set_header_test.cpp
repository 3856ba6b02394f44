/*
 * Tests route entries at three levels: RouteURI is one entry with its loose-route mark, SIPHeaderF
 * one header line of entries, and SIPHeaderFList the lines of a message. Most tests build objects
 * from text, pop or add entries, and compare the printed result. Copies are a main concern,
 * because a copied line shares its entries with the original while a clone or a copied list does
 * not. The last tests join the levels, first into a dialog's route set and then over header values
 * from the RFC 4475 corpus. The fixture compares the number of registered locks before and after
 * each test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corpus_header_lines.h"
#include "critical_watch.h"
#include "live_counters.h"
#include "sip_header.h"
#include "sip_route_set_header.h"
#include "sip_uri.h"

namespace {

// A test's local objects are destroyed before TearDown runs, so the lines and lists it held should
// have given back their locks by then. A difference in the count points to an object that outlived
// the test or a lock that was not removed.
class RouteSetHeaderTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    locks_at_start_ = Watch_GetRegisteredCount();
  }
  void TearDown() override {
    EXPECT_EQ(Watch_GetRegisteredCount(), locks_at_start_) << "locks left behind";
    LiveCountersTest::TearDown();
  }

 private:
  int64_t locks_at_start_ = 0;
};

using Items = std::vector<std::string>;

std::string Printed(const PObject& obj) {
  std::ostringstream out;
  obj.PrintOn(out);
  return out.str();
}

// Reads the stored text, not a RouteURI made from it. A URI added without brackets therefore shows
// up bare here, although the same entry prints with brackets once popped.
Items Entries(const SIPHeaderC& line) {
  Items out;
  for (PINDEX i = 0; i < line.GetEntryCount(); ++i) out.push_back(line.GetEntry(i).str());
  return out;
}

// A list as the message parser files a received header: one line per
// comma-separated piece.
SIPHeaderFList ParsedList(const char* name, const std::string& value) {
  SIPHeaderFList list;
  // Appending keeps the received order. Empty pieces are kept as lines without a value, so
  // "<sip:a;lr>,," gives three lines.
  for (std::string_view piece : SplitCommaList(value)) list.AddHeader(SIPHeaderF(name, PString(piece).Trim()), TRUE);
  return list;
}

TEST_F(RouteSetHeaderTest, RouteEntriesReadTheirLooseRouteMark) {
  struct Case {
    const char* what;
    const char* text;
    bool loose;
    const char* printed;
  };
  // The mark counts only as a parameter of the URI, in either case and with or without a value.
  // Behind the closing bracket it belongs to the header and is dropped: "<sip:p1.example.com>;lr"
  // is strict and prints without it. Without brackets the parameter is read as the URI's own. A
  // leading "Route: " is cut off, but a ": " inside a parameter must not be taken for the end of a
  // header name.
  const std::vector<Case> cases = {
      {"bare lr", "<sip:p1.example.com;lr>", true, "<sip:p1.example.com;lr>"},
      {"lr in capitals", "<sip:p1.example.com;LR>", true, "<sip:p1.example.com;lr>"},
      {"lr with a value is not doubled", "<sip:192.0.2.10;r2=on;lr=on;ftag=a1b2>", true,
       "<sip:192.0.2.10;r2=on;lr=on;ftag=a1b2>"},
      {"lr among other parameters", "<sip:10.0.0.1:5060;transport=tcp;lr>", true,
       "<sip:10.0.0.1:5060;transport=tcp;lr>"},
      {"blanks around lr", "<sip:p1.example.com; lr >", true, "<sip:p1.example.com;lr>"},
      {"strict router", "<sip:p2.example.com>", false, "<sip:p2.example.com>"},
      {"lr in the host name is no mark", "<sip:lr.example.com;transport=lr>", false,
       "<sip:lr.example.com;transport=lr>"},
      {"lr in the user part is no mark", "<sip:lr@example.com>", false, "<sip:lr@example.com>"},
      {"lr behind the bracket is no mark", "<sip:p1.example.com>;lr", false, "<sip:p1.example.com>"},
      {"no brackets", "sip:p1.example.com;lr", true, "<sip:p1.example.com;lr>"},
      {"a header parameter holding \": \"", "<sip:p1.example.com;lr>;info=\"a: b\"", true,
       "<sip:p1.example.com;lr>"},
      {"a URI parameter holding \": \"", "<sip:p1.example.com;x=\"a: b\";lr>", true,
       "<sip:p1.example.com;x=\"a: b\";lr>"},
      {"a whole Route line", "Route: <sip:p3.example.com;lr>", true, "<sip:p3.example.com;lr>"},
      {"empty", "", false, "<>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RouteURI route{PString(c.text)};
    EXPECT_EQ(route.IsLooseRoute() != FALSE, c.loose);
    EXPECT_EQ(route.AsString().str(), c.printed);
    // Cloned through the base class and printed again, so the copy must keep the same URI and
    // mark.
    std::unique_ptr<PObject> clone(route.Clone());
    EXPECT_EQ(Printed(*clone), c.printed);
  }

  RouteURI made(SIPURI("sip:proxy.example.com"), TRUE);
  EXPECT_EQ(made.AsString(), "<sip:proxy.example.com;lr>");
  // The assigned URI has no lr of its own, yet the entry still prints with one.
  made = SIPURI("sip:other.example.com");
  EXPECT_EQ(made.AsString(), "<sip:other.example.com;lr>");
}

// One RouteURI read over a whole route set keeps nothing of the hop before.
TEST_F(RouteSetHeaderTest, ReusedRouteURIStartsAfresh) {
  // The order matters: the first hop has the port, transport and mark, the second has none of
  // them, so anything left over would show in the last comparison.
  SIPHeaderF line("Route", PString("<sips:p1.example.com:5061;transport=tcp;lr>, <sip:p2.example.com>"));
  RouteURI hop;
  ASSERT_TRUE(line.GetURI(hop, 0));
  EXPECT_TRUE(hop.IsLooseRoute());
  ASSERT_TRUE(line.GetURI(hop, 1));
  EXPECT_FALSE(hop.IsLooseRoute());
  EXPECT_EQ(hop.AsString(), "<sip:p2.example.com>");
}

TEST_F(RouteSetHeaderTest, LineReadsAndAddsRouteEntries) {
  SIPHeaderF line("Route", MimeHeader("Route", "<sip:p1.example.com;lr>,<sip:p2.example.com>"));
  RouteURI loose, strict;
  ASSERT_TRUE(line.GetURI(loose, 0));
  ASSERT_TRUE(line.GetURI(strict, 1));
  EXPECT_TRUE(loose.IsLooseRoute());
  EXPECT_FALSE(strict.IsLooseRoute());
  EXPECT_EQ(Printed(line), "Route: <sip:p1.example.com;lr>, <sip:p2.example.com>");

  // Index 2 is one past the last entry. The call fails and must leave the caller's object as it
  // was.
  RouteURI untouched{PString("<sip:keep.example.com;lr>")};
  EXPECT_FALSE(line.GetURI(untouched, 2));
  EXPECT_EQ(untouched.AsString(), "<sip:keep.example.com;lr>");

  // FALSE puts the entry in front, TRUE at the end. The SIPURI added next is stored without
  // brackets or mark.
  EXPECT_TRUE(line.AddURI(RouteURI(SIPURI("sip:p0.example.com"), TRUE), FALSE));
  EXPECT_TRUE(line.AddURI(SIPURI("sip:bob@192.0.2.4"), TRUE));
  EXPECT_EQ(Entries(line),
            (Items{"<sip:p0.example.com;lr>", "<sip:p1.example.com;lr>", "<sip:p2.example.com>", "sip:bob@192.0.2.4"}));

  SIPURI top;
  // Reads the first entry without removing it, as the pop after it returns the same one. The
  // result is a plain URI, so the brackets and the route mark are gone.
  ASSERT_TRUE(line.GetTopURI(top));
  EXPECT_EQ(top.AsString(), "sip:p0.example.com");
  EXPECT_EQ(line.PopTopURI().AsString(), "<sip:p0.example.com;lr>");
  EXPECT_EQ(line.PopLastURI().AsString(), "<sip:bob@192.0.2.4>");

  SIPHeaderF empty("Route");
  // With no entries the read fails and leaves top unchanged, while the pops return a default entry
  // that prints as "<>".
  EXPECT_FALSE(empty.GetTopURI(top));
  EXPECT_EQ(top.AsString(), "sip:p0.example.com");
  EXPECT_FALSE(empty.PopTopURI().IsLooseRoute());
  EXPECT_EQ(empty.PopLastURI().AsString(), "<>");

  std::unique_ptr<PObject> clone(line.Clone());
  EXPECT_STREQ(clone->GetClass(), "SIPHeaderF");
  EXPECT_STREQ(clone->GetClass(1), "SIPHeaderC");
  // The clone has entries of its own. Of the four entries two were popped above, and this pop must
  // leave the line at two.
  static_cast<SIPHeaderF*>(clone.get())->PopTopURI();
  EXPECT_EQ(line.GetEntryCount(), 2);
}

TEST_F(RouteSetHeaderTest, LineBuiltFromAListIsReversed) {
  PArray<RouteURI> routes;
  routes.Append(new RouteURI(PString("<sip:a.example.com;lr>")));
  routes.Append(new RouteURI(PString("<sip:b.example.com>")));
  routes.Append(new RouteURI(PString("<sip:c.example.com;lr>")));
  SIPHeaderF line("Route", routes);
  EXPECT_EQ(Entries(line), (Items{"<sip:c.example.com;lr>", "<sip:b.example.com>", "<sip:a.example.com;lr>"}));
  EXPECT_EQ(line.GetValue(), "<sip:c.example.com;lr>, <sip:b.example.com>, <sip:a.example.com;lr>");
}

// A line copied out of a list shares its entries: a pop through the copy
// is gone from the list's line too. Clones and list copies do not share.
TEST_F(RouteSetHeaderTest, PopsThroughACopiedLineReachTheList) {
  SIPHeaderFList list;
  list += SIPHeaderF("Route", PString("<sip:p1.example.com;lr>, <sip:p2.example.com;lr>"));
  // All three copies are taken before the first pop, so each must still hold both entries at the
  // end.
  SIPHeaderFList deep(list);
  SIPHeaderFList assigned;
  assigned = list;
  std::unique_ptr<PObject> clone(list.Clone());

  SIPHeaderF copy(*list[0]);
  EXPECT_EQ(copy.PopTopURI().AsString(), "<sip:p1.example.com;lr>");
  EXPECT_EQ(Entries(*list[0]), Items{"<sip:p2.example.com;lr>"});

  SIPHeaderF named("Other", *list.GetAt(0));
  // The copied line brings its own name, and the "Other" passed in is not used. The entries are
  // shared here too: p3 added through this copy joins p2 in the list's line, making two.
  EXPECT_EQ(named.GetName(), "Route");
  named.AddURI(RouteURI(SIPURI("sip:p3.example.com"), TRUE));
  EXPECT_EQ(list[0]->GetEntryCount(), 2);

  const std::vector<const SIPHeaderFList*> others = {&deep, &assigned, static_cast<SIPHeaderFList*>(clone.get())};
  for (const SIPHeaderFList* other : others) {
    ASSERT_EQ(other->GetSize(), 1);
    EXPECT_EQ(Entries(*(*other)[0]), (Items{"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>"}));
  }
  EXPECT_STREQ(clone->GetClass(), "SIPHeaderFList");

  // A line given to the list is shared with it as well.
  SIPHeaderF given("Route", PString("<sip:p9.example.com;lr>"));
  list.AddHeader(given, TRUE);
  given.PopTopURI();
  // A pop through a line empties it but leaves it in the list; only the list's own pops take empty
  // lines out.
  EXPECT_EQ(list[1]->GetEntryCount(), 0);
}

TEST_F(RouteSetHeaderTest, ListPopsWalkLinesAndDropEmptyOnes) {
  SIPHeaderFList list;
  list.AddHeader(SIPHeaderF("Route", PString("<sip:a.example.com;lr>")));
  list.AddHeader(SIPHeaderF("Route", PString("<sip:b.example.com;lr>, <sip:c.example.com>")));

  EXPECT_EQ(list.PopTopURI().AsString(), "<sip:a.example.com;lr>");
  // The pop that takes a line's last entry removes the line as well, so the next pop starts at the
  // line after it.
  EXPECT_EQ(list.GetSize(), 1);
  EXPECT_EQ(list.PopTopURI().AsString(), "<sip:b.example.com;lr>");
  ASSERT_EQ(list.GetSize(), 1);
  EXPECT_EQ(Entries(*list[0]), Items{"<sip:c.example.com>"});
  EXPECT_EQ(list.PopLastURI().AsString(), "<sip:c.example.com>");
  EXPECT_EQ(list.GetSize(), 0);

  RouteURI none = list.PopTopURI();
  EXPECT_FALSE(none.IsLooseRoute());
  EXPECT_EQ(none.AsString(), RouteURI().AsString());
  EXPECT_EQ(list.PopLastURI().AsString(), RouteURI().AsString());
  EXPECT_EQ(list.GetSize(), 0);

  // A line without entries gives a default entry and leaves.
  list.AddHeader(SIPHeaderF("Route"));
  EXPECT_EQ(list.PopTopURI().AsString(), "<>");
  EXPECT_EQ(list.GetSize(), 0);
}

TEST_F(RouteSetHeaderTest, ListAddsReadsAndPrintsLines) {
  SIPHeaderFList list;
  list.AddHeader(SIPHeaderF("Record-Route", PString("<sip:l1.example.com;lr>")));
  list.AddHeader(SIPHeaderF("Record-Route", PString("<sip:l2.example.com;lr>")));
  // FALSE puts the line at the head, so the order becomes new, l1, l2. The indexes used below
  // count from there.
  list.AddHeader(SIPHeaderF("Record-Route", PString("<sip:new.example.com;lr>")), FALSE);
  EXPECT_EQ(Printed(list),
            "Record-Route: <sip:new.example.com;lr>\r\nRecord-Route: <sip:l1.example.com;lr>\r\n"
            "Record-Route: <sip:l2.example.com;lr>");

  // The second argument picks the line, and the entry goes in front of that line's entries.
  EXPECT_TRUE(list.PrependURI(RouteURI(SIPURI("sip:front.example.com"), TRUE), 1));
  EXPECT_TRUE(list.PrependURI(SIPURI("sip:bare.example.com"), 2));
  EXPECT_EQ(Entries(*list[1]), (Items{"<sip:front.example.com;lr>", "<sip:l1.example.com;lr>"}));
  EXPECT_EQ(list[2]->GetEntry(0), "sip:bare.example.com");
  EXPECT_TRUE(list.GetAt(1, 0).IsLooseRoute());
  EXPECT_EQ(list.GetAt(2, 1).AsString(), "<sip:l2.example.com;lr>");

  // Indexes outside the list change nothing.
  EXPECT_FALSE(list.PrependURI(SIPURI("sip:x.example.com"), 3));
  EXPECT_FALSE(list.PrependURI(SIPURI("sip:x.example.com"), -1));
  // Out of range, the form with line and entry returns a default entry, while the form with one
  // index returns a null pointer that callers must test.
  EXPECT_EQ(list.GetAt(3, 0).AsString(), "<>");
  EXPECT_EQ(list.GetAt(0, 5).AsString(), "<>");
  EXPECT_EQ(list[3], nullptr);
  EXPECT_EQ(list.GetAt(-1), nullptr);
  EXPECT_EQ(list.GetSize(), 3);

  // A last line without value is left out, with no separator behind.
  list.AddHeader(SIPHeaderF("Record-Route"));
  // 23 is the length of the expected ending, so a trailing line break or an empty header line
  // would shift the text and fail.
  EXPECT_EQ(Printed(list).substr(Printed(list).size() - 23), "<sip:l2.example.com;lr>");

  SIPHeaderFList parsed = ParsedList("Route", "<sip:a;lr>,,");
  // One value and two empty pieces. The print must show just the first, with no separators for the
  // others.
  ASSERT_EQ(parsed.GetSize(), 3);
  EXPECT_EQ(Printed(parsed), "Route: <sip:a;lr>");
}

// A dialog's route set as a UAC builds it from the Record-Route of a 2xx
// (RFC 3261 12.1.2): the entries reversed, the next hop the first of them;
// a strict router becomes the Request-URI and the remote target goes last.
TEST_F(RouteSetHeaderTest, RouteSetFromRecordRouteGivesTheNextHop) {
  SIPHeaderFList recordRoute =
      ParsedList("Record-Route",
                 "<sip:192.0.2.10;transport=tcp;r2=on;lr=on;ftag=a1b2>, <sip:192.0.2.10;r2=on;lr=on;ftag=a1b2>, "
                 "<sip:edge.example.net;lr>");
  ASSERT_EQ(recordRoute.GetSize(), 3);
  PArray<RouteURI> hops;
  // Collected in the order received; the constructor below does the reversing, so turning them
  // round here as well would undo it.
  for (PINDEX i = 0; i < recordRoute.GetSize(); ++i) hops.Append(new RouteURI(recordRoute.GetAt(i, 0)));

  SIPHeaderF route("Route", hops);
  RouteURI next;
  ASSERT_TRUE(route.GetURI(next, 0));
  EXPECT_TRUE(next.IsLooseRoute());
  EXPECT_EQ(next.GetURI().GetHost(), "edge.example.net");
  EXPECT_EQ(Printed(route),
            "Route: <sip:edge.example.net;lr>, <sip:192.0.2.10;r2=on;lr=on;ftag=a1b2>, "
            "<sip:192.0.2.10;transport=tcp;r2=on;lr=on;ftag=a1b2>");

  // An RFC 2543 proxy: the first hop is strict.
  SIPHeaderF strict("Route", PString("<sip:old-proxy.example.com>, <sip:edge.example.net;lr>"));
  SIPURI requestUri;
  // The first entry has to be read before the pop removes it, or the Request-URI would be lost.
  ASSERT_TRUE(strict.GetTopURI(requestUri));
  ASSERT_TRUE(strict.GetURI(next, 0));
  EXPECT_FALSE(next.IsLooseRoute());
  strict.PopTopURI();
  // Without a second argument the entry goes to the end. FALSE leaves out the mark, because the
  // remote target is no loose router.
  strict.AddURI(RouteURI(SIPURI("sip:bob@198.51.100.20:5062"), FALSE));
  EXPECT_EQ(requestUri.AsString(), "sip:old-proxy.example.com");
  EXPECT_EQ(Entries(strict), (Items{"<sip:edge.example.net;lr>", "<sip:bob@198.51.100.20:5062>"}));
}

// The Route and Record-Route values of the RFC 4475 messages, cut as the
// parser cuts them.
TEST_F(RouteSetHeaderTest, Rfc4475RouteValues) {
  if (!corpus::Present()) GTEST_SKIP() << "no RFC 4475 corpus at " << corpus::Dir();
  // Counts the entries looked at, so the test cannot pass merely because the corpus gave no route
  // lines.
  int seen = 0;
  for (const char* name : {"Route", "Record-Route"}) {
    for (const corpus::HeaderLine& line : corpus::LinesNamed(name)) {
      SCOPED_TRACE(line.file + " " + line.name + ": " + line.value);
      SIPHeaderFList list = ParsedList(name, line.value);
      for (PINDEX i = 0; i < list.GetSize(); ++i) {
        ++seen;
        RouteURI hop = list.GetAt(i, 0);
        // Reading back an entry's own print must give the same text and mark, whatever shape the
        // corpus value had.
        EXPECT_EQ(RouteURI(hop.AsString()).AsString(), hop.AsString());
        EXPECT_EQ(RouteURI(hop.AsString()).IsLooseRoute(), hop.IsLooseRoute());
      }
    }
  }
  EXPECT_GT(seen, 2);

  for (const corpus::HeaderLine& line : corpus::HeaderLines("wsinv.dat")) {
    if (line.name != "Route") continue;
    // The list is a temporary that is gone after this statement; the entry is returned by value
    // and can still be used.
    RouteURI hop = ParsedList("Route", line.value).GetAt(0, 0);
    EXPECT_TRUE(hop.IsLooseRoute());
    EXPECT_EQ(hop.GetURI().GetHost(), "services.example.com");
    EXPECT_EQ(hop.GetURI().GetParameter("unknownwith"), "value");
  }
  for (const corpus::HeaderLine& line : corpus::HeaderLines("inv2543.dat")) {
    if (line.name != "Record-Route") continue;
    EXPECT_FALSE(ParsedList("Record-Route", line.value).GetAt(0, 0).IsLooseRoute());
  }
}

}  // namespace
