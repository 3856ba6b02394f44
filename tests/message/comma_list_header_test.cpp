/*
 * Checks a SIP header whose value is a comma list, from the bare splitter up to lists of such
 * headers. A received value is cut at commas outside quotes and angle brackets, its items are
 * trimmed into entries, and the entries are joined again with ", " when the line is printed. Since
 * entries are made on first use and the value text is rebuilt when read, many checks depend on
 * which call comes first. Other tests pin down when two headers share one set of entries and when
 * they part. The fixture compares the number of registered locks before and after each test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corpus_header_lines.h"
#include "critical_watch.h"
#include "live_counters.h"
#include "sip_comma_list_header.h"
#include "sip_header.h"

namespace {

class CommaListHeaderTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    // A baseline and not zero is compared against, because locks registered outside the test may
    // exist already.
    locks_at_start_ = Watch_GetRegisteredCount();
  }
  void TearDown() override {
    // The test body's locals are destroyed by now, so a higher count means that a header or list
    // didn't release its lock.
    EXPECT_EQ(Watch_GetRegisteredCount(), locks_at_start_) << "sip-hdr-c locks left behind";
    LiveCountersTest::TearDown();
  }

 private:
  int64_t locks_at_start_ = 0;
};

// Goes through PrintOn of the base class, so headers, lists and clones are printed by the same
// route.
std::string Printed(const PObject& obj) {
  std::ostringstream out;
  obj.PrintOn(out);
  return out.str();
}

// Compares texts only. A line break remembered in front of an entry doesn't show here, but it does
// in the printed line.
std::vector<std::string> Entries(const SIPHeaderC& header) {
  std::vector<std::string> out;
  for (PINDEX i = 0; i < header.GetEntryCount(); ++i) out.push_back(header.GetEntry(i).str());
  return out;
}

// A line as the message parser builds it: from the received value.
SIPHeaderC Received(const char* name, const std::string& value) {
  // Passing a MimeHeader keeps name and value apart. The constructor that takes a plain string
  // looks for a leading header name in the text instead.
  return SIPHeaderC(name, MimeHeader(name, PString(value)));
}

using Items = std::vector<std::string>;

// Tests the splitter alone, before any trimming: the pieces must come back byte for byte, blanks
// included.
TEST_F(CommaListHeaderTest, SplitsOnlyAtCommasOutsideQuotesAndBrackets) {
  struct Case {
    const char* what;
    std::string value;
    Items items;
  };
  // N separating commas give N + 1 items, so ",," gives three empty ones; the empty value is the
  // exception and gives none. A backslash inside quotes takes the next character with it: in \\\"
  // the first pair is a backslash, the second a quote that doesn't close the string. An unclosed
  // quote or bracket hides the commas after it up to the end.
  const std::vector<Case> cases = {
      {"plain items", "INVITE,ACK,BYE", {"INVITE", "ACK", "BYE"}},
      {"items are not trimmed", " timer , 100rel ", {" timer ", " 100rel "}},
      {"empty value", "", {}},
      {"blank value is one blank item", " ", {" "}},
      {"doubled comma", "INVITE,ACK,,BYE", {"INVITE", "ACK", "", "BYE"}},
      {"two commas alone", ",,", {"", "", ""}},
      {"trailing comma", "application/sdp,", {"application/sdp", ""}},
      {"leading comma", ",BYE", {"", "BYE"}},
      {"quoted comma", "\"Smith, John\" <sip:j@h>", {"\"Smith, John\" <sip:j@h>"}},
      {"quoted comma, two contacts",
       "\"Smith, John\" <sip:j@h>;q=1, <sip:k@h>",
       {"\"Smith, John\" <sip:j@h>;q=1", " <sip:k@h>"}},
      {"comma inside brackets", "<sip:a,b@h>, <sip:c@h>", {"<sip:a,b@h>", " <sip:c@h>"}},
      {"comma in a quoted parameter",
       "<sip:a@h>;+sip.instance=\"<urn:uuid:1,2>\", <sip:b@h>",
       {"<sip:a@h>;+sip.instance=\"<urn:uuid:1,2>\"", " <sip:b@h>"}},
      {"escaped quote inside quotes", "\"a\\\", b\" <sip:x@h>, <sip:y@h>", {"\"a\\\", b\" <sip:x@h>", " <sip:y@h>"}},
      {"escaped backslash then quote",
       "\"J Rosenberg \\\\\\\"\" <sip:j@h>, <sip:y@h>",
       {"\"J Rosenberg \\\\\\\"\" <sip:j@h>", " <sip:y@h>"}},
      {"quote inside brackets", "<sip:a@h;x=\">, <sip:b@h>", {"<sip:a@h;x=\">", " <sip:b@h>"}},
      {"unclosed quote keeps the rest whole",
       "<sip:a@h>, \"Bob <sip:b@h>, <sip:c@h>",
       {"<sip:a@h>", " \"Bob <sip:b@h>, <sip:c@h>"}},
      {"unclosed bracket keeps the rest whole", "INVITE, <sip:a@h, BYE", {"INVITE", " <sip:a@h, BYE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Items got;
    // The splitter yields views, which are copied into strings here to be compared with the
    // expected items.
    for (std::string_view item : SplitCommaList(c.value)) got.emplace_back(item);
    EXPECT_EQ(got, c.items);
  }
}

TEST_F(CommaListHeaderTest, ReceivedValueBecomesTrimmedEntries) {
  struct Case {
    const char* what;
    std::string value;
    Items entries;
    std::string valueText;
  };
  // valueText is what the entries print as: joined with ", ", whatever blanks were received. A
  // fold is kept but written as CR LF and a tab, after the comma and blank: "a,\r\n b" becomes "a,
  // \r\n\tb".
  const std::vector<Case> cases = {
      {"empty item kept", "INVITE,ACK,,BYE", {"INVITE", "ACK", "", "BYE"}, "INVITE, ACK, , BYE"},
      {"blanks trimmed", "  INVITE ,\tACK  ", {"INVITE", "ACK"}, "INVITE, ACK"},
      {"trailing comma", "timer,", {"timer", ""}, "timer, "},
      {"two commas", ",,", {"", "", ""}, ", , "},
      {"empty value", "", {}, ""},
      {"quoted comma stays in its entry",
       "\"Smith, John\" <sip:j@h>, <sip:k@h>",
       {"\"Smith, John\" <sip:j@h>", "<sip:k@h>"},
       "\"Smith, John\" <sip:j@h>, <sip:k@h>"},
      // A continuation line after a comma keeps its fold.
      {"folded item",
       "application/sdp, application/pkcs7-mime,\r\n multipart/mixed",
       {"application/sdp", "application/pkcs7-mime", "multipart/mixed"},
       "application/sdp, application/pkcs7-mime, \r\n\tmultipart/mixed"},
      {"blank value is one empty entry", "  ", {""}, ""},
      {"a fold alone", "\r\n ", {""}, "\r\n\t"},
      {"fold before the first item", "\r\n INVITE,BYE", {"INVITE", "BYE"}, "\r\n\tINVITE, BYE"},
      {"unclosed quote runs to the end", "a, \"b, c", {"a", "\"b, c"}, "a, \"b, c"},
      {"escaped quote", "\"a\\\", b\" <sip:x@h>,<sip:y@h>", {"\"a\\\", b\" <sip:x@h>", "<sip:y@h>"},
       "\"a\\\", b\" <sip:x@h>, <sip:y@h>"},
      // A value already as its entries print is kept; one blank too many
      // or too few anywhere is not.
      {"as printed", "INVITE, ACK, , BYE", {"INVITE", "ACK", "", "BYE"}, "INVITE, ACK, , BYE"},
      {"as printed, leading comma", ", BYE", {"", "BYE"}, ", BYE"},
      {"as printed, trailing comma", "timer, ", {"timer", ""}, "timer, "},
      {"two blanks after a comma", "INVITE,  ACK", {"INVITE", "ACK"}, "INVITE, ACK"},
      {"blank before a comma", "INVITE , ACK", {"INVITE", "ACK"}, "INVITE, ACK"},
      {"tab after a comma", "INVITE,\tACK", {"INVITE", "ACK"}, "INVITE, ACK"},
      {"trailing blank", "INVITE, ACK ", {"INVITE", "ACK"}, "INVITE, ACK"},
      {"leading blank", " INVITE, ACK", {"INVITE", "ACK"}, "INVITE, ACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A received line makes its entries when they are first asked for:
    // value, print, emptiness and a clone agree before and after.
    SIPHeaderC header = Received("Accept", c.value);
    // No entries and one blank entry both count as empty. A fold alone does not: it also gives one
    // empty entry, but its text is "\r\n\t".
    const bool empty = c.entries.empty() || (c.entries.size() == 1 && c.valueText.empty());
    EXPECT_EQ(header.GetStoredValue().str(), c.valueText);
    EXPECT_EQ(header.GetValue().str(), c.valueText);
    EXPECT_EQ(Printed(header), "Accept: " + c.valueText);
    EXPECT_EQ(header.HasEmptyValue(), empty);
    // Cloned before the entries are first asked for, so the clone has to carry the received value
    // along and make its own entries from it.
    std::unique_ptr<PObject> clone(header.Clone());
    // The first request for entries on this header. The checks after it repeat those above, since
    // making the entries must not change what the header shows.
    EXPECT_EQ(Entries(header), c.entries);
    EXPECT_EQ(header.GetStoredValue().str(), c.valueText);
    EXPECT_EQ(Printed(header), "Accept: " + c.valueText);
    EXPECT_EQ(header.HasEmptyValue(), empty);
    const auto* cloned = dynamic_cast<const SIPHeaderC*>(clone.get());
    ASSERT_NE(cloned, nullptr);
    // Printed before its entries are read, to put the clone through the same order as the
    // original.
    EXPECT_EQ(Printed(*cloned), "Accept: " + c.valueText);
    EXPECT_EQ(Entries(*cloned), c.entries);
  }
}

// Entry operations on a line whose entries are not made yet work on the
// received entries.
TEST_F(CommaListHeaderTest, ReceivedEntriesAreMadeForTheFirstEntryOperation) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*change)(SIPHeaderC&);
    Items entries;
  } cases[] = {
      {"add", [](SIPHeaderC& h) { h.AddEntry("BYE"); }, {"INVITE", "ACK", "BYE"}},
      {"prepend", [](SIPHeaderC& h) { h.PrependEntry("BYE"); }, {"BYE", "INVITE", "ACK"}},
      {"set", [](SIPHeaderC& h) { h.SetEntry(1, "BYE"); }, {"INVITE", "BYE"}},
      {"remove", [](SIPHeaderC& h) { h.RemoveEntry(0); }, {"ACK"}},
      {"pop top", [](SIPHeaderC& h) { h.PopTopEntry(); }, {"ACK"}},
      {"pop last", [](SIPHeaderC& h) { h.PopLastEntry(); }, {"INVITE"}},
      {"remove all", [](SIPHeaderC& h) { h.RemoveAll(); }, {}},
      {"a second line appended", [](SIPHeaderC& h) { h = MimeHeader("Allow", "BYE"); }, {"INVITE", "ACK", "BYE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The blank before the comma means the value isn't already in printed form, so an operation
    // that worked on the raw text would show in the result.
    SIPHeaderC header = Received("Allow", "INVITE ,ACK");
    // Nothing reads the entries before this call; an Entries() check placed above it would defeat
    // the test.
    c.change(header);
    EXPECT_EQ(Entries(header), c.entries);
    EXPECT_EQ(header.GetEntries().GetSize(), static_cast<PINDEX>(c.entries.size()));
    std::string joined;
    // The separator depends on joined being non-empty, so an expected list must not begin with an
    // empty entry: {"", "BYE"} would give "BYE" and not ", BYE".
    for (const std::string& entry : c.entries) joined += (joined.empty() ? "" : ", ") + entry;
    EXPECT_EQ(Printed(header), "Allow: " + joined);
    EXPECT_EQ(header.GetValue().str(), joined);
  }
}

TEST_F(CommaListHeaderTest, ConstructorsTakeLinesTextsAndArrays) {
  // The text holds a whole line, and the header's own name and colon are taken off before the
  // value is split.
  SIPHeaderC line("Supported", PString("Supported: timer, 100rel"));
  EXPECT_EQ(Entries(line), (Items{"timer", "100rel"}));
  EXPECT_EQ(line.GetName(), "Supported");

  // k is the compact form of Supported in SIP, so it's taken off as the header's own name too.
  SIPHeaderC compact("Supported", PString("k: replaces"));
  EXPECT_EQ(Entries(compact), (Items{"replaces"}));

  // Another header's name is no prefix of this one's value.
  SIPHeaderC foreign("In-Reply-To", PString("Subject: 70710@saturn.bell-tel.com"));
  EXPECT_EQ(Entries(foreign), (Items{"Subject: 70710@saturn.bell-tel.com"}));

  // Each array element becomes one entry and is trimmed like a received item. The empty one stays
  // and prints as the gap in "INVITE, , BYE".
  SIPHeaderC fromArray("Allow", PStringArray{"INVITE", "", " BYE "});
  EXPECT_EQ(Entries(fromArray), (Items{"INVITE", "", "BYE"}));
  EXPECT_EQ(fromArray.GetStoredValue(), "INVITE, , BYE");

  // Assigning a line appends behind what is there.
  SIPHeaderC allow("Allow", PString("INVITE, ACK"));
  allow = MimeHeader("Allow", "BYE, CANCEL");
  EXPECT_EQ(Entries(allow), (Items{"INVITE", "ACK", "BYE", "CANCEL"}));
  EXPECT_EQ(allow.GetStoredValue(), "INVITE, ACK, BYE, CANCEL");
  EXPECT_EQ(allow.GetName(), "Allow");
}

TEST_F(CommaListHeaderTest, ValueTextIsRebuiltOnRead) {
  SIPHeaderC allow = Received("Allow", "INVITE, ACK");
  allow.AddEntry(" BYE ");
  // AddEntry changes the entries and leaves the stored text behind. Code that needs the current
  // value has to call GetValue or print the header, and not read the stored one.
  EXPECT_EQ(allow.GetStoredValue(), "INVITE, ACK");
  EXPECT_EQ(Printed(allow), "Allow: INVITE, ACK, BYE");
  EXPECT_EQ(allow.GetValue(), "INVITE, ACK, BYE");

  SIPHeaderC nameless("");
  nameless.AddEntry("x");
  // An empty name still prints its colon and blank.
  EXPECT_EQ(Printed(nameless), ": x");
}

TEST_F(CommaListHeaderTest, EntryOperationsKeepOrderAndFlags) {
  SIPHeaderC h = Received("Require", "b, c");
  h.PrependEntry("a");
  h.AddEntry("d");
  EXPECT_EQ(Entries(h), (Items{"a", "b", "c", "d"}));

  // The text is trimmed to "B", but the line break in front of it is remembered as the entry's
  // fold.
  EXPECT_TRUE(h.SetEntry(1, "\r\nB "));
  EXPECT_EQ(h.GetEntry(1), "B");
  // The removed entry is returned with its flags and not as bare text, so a caller can put it back
  // elsewhere with its fold.
  StringParam removed = h.RemoveEntry(1);
  EXPECT_EQ(removed.GetText(), "B");
  EXPECT_NE(removed.GetFoldBefore(), 0u);

  EXPECT_EQ(h.PopTopEntry().GetText(), "a");
  EXPECT_EQ(h.PopLastEntry().GetText(), "d");
  // By now a, B and d have been taken out, which leaves c, one of the two received entries.
  EXPECT_EQ(Entries(h), (Items{"c"}));
}

// Indexes outside the list change nothing and answer empty or FALSE.
TEST_F(CommaListHeaderTest, IndexesOutsideTheListDoNothing) {
  SIPHeaderC h = Received("Supported", "timer, 100rel");
  // The valid indexes are 0 and 1. Index 2 is included because setting one past the end must not
  // append.
  for (PINDEX bad : {PINDEX(-1), PINDEX(2), PINDEX(3), P_MAX_INDEX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(h.GetEntry(bad), "");
    EXPECT_FALSE(h.SetEntry(bad, "path"));
    EXPECT_EQ(h.RemoveEntry(bad).GetText(), "");
    // Checked in each round, so the trace names the index that did the damage.
    EXPECT_EQ(Entries(h), (Items{"timer", "100rel"}));
  }

  SIPHeaderC empty("Supported");
  // Popping from a list without entries answers with an empty entry, so a caller can't tell it
  // from a blank one without asking the count first.
  EXPECT_EQ(empty.PopTopEntry().GetText(), "");
  EXPECT_EQ(empty.PopLastEntry().GetText(), "");
  EXPECT_EQ(empty.GetEntryCount(), 0);

  SIPHeaderCList list;
  // The second argument is the line's index. Adding an entry doesn't create a missing line.
  EXPECT_FALSE(list.AddEntry("timer", 0));
  EXPECT_EQ(list.GetSize(), 0);
  list.AddHeader(h);
  EXPECT_FALSE(list.AddEntry("path", 1));
  EXPECT_FALSE(list.AddEntry("path", -1));
  EXPECT_EQ(list.GetEntry(1, 0), "");
  EXPECT_EQ(list.GetEntry(0, 2), "");
  // Indexing gives a pointer, null when there is no such line, so callers have to test it before
  // use.
  EXPECT_EQ(list[1], nullptr);
  EXPECT_EQ(list[-1], nullptr);
  // The one valid line takes the entry at its end, after timer and 100rel, hence index 2.
  EXPECT_TRUE(list.AddEntry("path", 0));
  EXPECT_EQ(list.GetEntry(0, 2), "path");
}

TEST_F(CommaListHeaderTest, CopiesShareEntriesClonesDoNot) {
  SIPHeaderC source = Received("Allow", "INVITE, ACK");

  // The copy refers to the same entries, so a change through either header shows in the other. The
  // two checks try one direction each.
  SIPHeaderC copy(source);
  copy.AddEntry("BYE");
  EXPECT_EQ(Entries(source), (Items{"INVITE", "ACK", "BYE"}));
  source.SetEntry(0, "OPTIONS");
  EXPECT_EQ(copy.GetEntry(0), "OPTIONS");

  SIPHeaderC assigned("Supported");
  // Assigning a header of the same class replaces the name and joins the shared entries. Assigning
  // a MimeHeader appends instead.
  assigned = source;
  EXPECT_EQ(assigned.GetName(), "Allow");
  assigned.PopLastEntry();
  // The entries were OPTIONS, ACK and BYE; the pop through assigned took BYE from the source as
  // well.
  EXPECT_EQ(source.GetEntryCount(), 2);

  SIPHeaderC renamed("Other", source);
  // The source's name wins over the one passed in.
  EXPECT_EQ(renamed.GetName(), "Allow");
  renamed.AddEntry("CANCEL");
  EXPECT_EQ(source.GetEntryCount(), 3);

  // RemoveAll ends the sharing for the header it is called on only.
  copy.RemoveAll();
  // The copy gets an empty list of its own. Clearing the shared one instead would have emptied
  // source, assigned and renamed too.
  EXPECT_EQ(copy.GetEntryCount(), 0);
  EXPECT_EQ(Entries(source), (Items{"OPTIONS", "ACK", "CANCEL"}));

  std::unique_ptr<PObject> clone(source.Clone());
  auto* cloned = dynamic_cast<SIPHeaderC*>(clone.get());
  ASSERT_NE(cloned, nullptr);
  EXPECT_STREQ(clone->GetClass(), "SIPHeaderC");
  EXPECT_EQ(cloned->GetName(), "Allow");
  // One change on each side after cloning: PRACK must stay out of the source, and the clone must
  // keep the OPTIONS that the source loses.
  cloned->AddEntry("PRACK");
  source.RemoveEntry(0);
  EXPECT_EQ(Entries(*cloned), (Items{"OPTIONS", "ACK", "CANCEL", "PRACK"}));
  EXPECT_EQ(Entries(source), (Items{"ACK", "CANCEL"}));
}

TEST_F(CommaListHeaderTest, ListsAreDeepAndTheirLinesShareWithTheGivenHeader) {
  SIPHeaderC first = Received("Allow", "INVITE, ACK");
  SIPHeaderCList list;
  EXPECT_TRUE(list.AddHeader(first));
  list.AddHeader(Received("Allow", "BYE"));
  // Added after AddHeader and still seen through the list, because the stored line shares entries
  // with the header it was given.
  first.AddEntry("CANCEL");
  EXPECT_EQ(list.GetEntry(0, 2), "CANCEL");

  // Copying a list goes deeper than copying a header: copy, assignment and clone each get lines
  // with entries of their own.
  SIPHeaderCList copy(list);
  SIPHeaderCList assigned;
  assigned = list;
  std::unique_ptr<PObject> clone(list.Clone());
  // The two changes catch different faults. An entry added through copy would show in list if
  // entries were shared; RemoveAll through assigned would show only if both lists held the same
  // header object.
  copy.AddEntry("OPTIONS", 1);
  assigned[0]->RemoveAll();
  EXPECT_EQ(list[1]->GetEntryCount(), 1);
  EXPECT_EQ(list[0]->GetEntryCount(), 3);
  EXPECT_STREQ(clone->GetClass(), "SIPHeaderCList");
  // The clone was taken before the changes and after CANCEL was added, so it prints three entries
  // and one.
  EXPECT_EQ(Printed(*clone), "Allow: INVITE, ACK, CANCEL\r\nAllow: BYE");
}

TEST_F(CommaListHeaderTest, ListPrintsNonEmptyLinesApart) {
  SIPHeaderCList list;
  list.AddHeader(Received("Allow", "INVITE,ACK"));
  list.AddHeader(Received("Allow", "BYE"));
  EXPECT_EQ(Printed(list), "Allow: INVITE, ACK\r\nAllow: BYE");

  // A line without entries adds neither its name nor a line break, so the output stays as it was.
  list.AddHeader(SIPHeaderC("Allow"));
  EXPECT_EQ(Printed(list), "Allow: INVITE, ACK\r\nAllow: BYE");

  SIPHeaderCList empties;
  // Empty in both ways: a header built without a value and one received with an empty value.
  empties.AddHeader(SIPHeaderC("Allow"));
  empties.AddHeader(Received("Allow", ""));
  EXPECT_EQ(Printed(empties), "");
}

// Every comma-list line of the RFC 4475 messages prints as a line that
// reads back to the same entries.
TEST_F(CommaListHeaderTest, Rfc4475ListLinesReadBackToThemselves) {
  // The corpus is read from disk, so a machine without it skips the test and doesn't fail it.
  if (!corpus::Present()) GTEST_SKIP() << "no RFC 4475 corpus at " << corpus::Dir();
  int seen = 0;
  for (const char* name : {"Accept", "Accept-Encoding", "Accept-Language", "Allow", "Supported", "Require",
                           "Proxy-Require", "Unsupported", "Contact"}) {
    for (const corpus::HeaderLine& line : corpus::LinesNamed(name)) {
      SCOPED_TRACE(line.file + " " + line.name + ": " + line.value);
      ++seen;
      // Built with the name from the loop, so the printed line starts with the name that the
      // constructor below is told to take off.
      SIPHeaderC header = Received(name, line.value);
      const std::string printed = header.AsString().str();
      // A line break is only ever a fold: CR LF and a blank or tab.
      for (size_t at = printed.find('\n'); at != std::string::npos; at = printed.find('\n', at + 1))
        EXPECT_TRUE(at > 0 && printed[at - 1] == '\r' && at + 1 < printed.size() &&
                    (printed[at + 1] == '\t' || printed[at + 1] == ' '));
      SIPHeaderC again(name, PString(printed));
      // Compared with the first header's entries and not with the raw line, whose blanks and folds
      // may be written differently.
      EXPECT_EQ(Entries(again), Entries(header));
    }
  }
  // Without this floor the loop would pass even if the corpus yielded no lines at all.
  EXPECT_GT(seen, 40);

  // Finds the first line of that name in one message. A missing line is recorded as a failure and
  // an empty header returned, because gtest's ASSERT macros can't be used in a function that
  // returns a value.
  auto first = [](const char* file, const char* name) {
    for (const corpus::HeaderLine& line : corpus::HeaderLines(file))
      if (IsSameHeaderName(line.name, name)) return Received(name, line.value);
    ADD_FAILURE() << "no " << name << " in " << file;
    return SIPHeaderC(name);
  };
  EXPECT_EQ(Entries(first("bext01.dat", "Require")), (Items{"nothingSupportsThis", "nothingSupportsThisEither"}));
  EXPECT_EQ(Entries(first("bext01.dat", "Proxy-Require")),
            (Items{"noProxiesSupportThis", "norDoAnyProxiesSupportThis"}));
  // semiuri's Accept list runs over two continuation lines after commas.
  SIPHeaderC accept = first("semiuri.dat", "Accept");
  EXPECT_EQ(Entries(accept), (Items{"application/sdp", "application/pkcs7-mime", "multipart/mixed", "multipart/signed",
                                    "message/sip", "message/sipfrag"}));
  // Both continuation lines survive as folds: each is written after the comma and blank, with a
  // tab in place of whatever indented it.
  EXPECT_EQ(accept.GetValue(),
            "application/sdp, application/pkcs7-mime, \r\n\tmultipart/mixed, multipart/signed, "
            "\r\n\tmessage/sip, message/sipfrag");
  // wsinv's contact has a quoted display name with escaped quotes.
  EXPECT_EQ(first("wsinv.dat", "Contact").GetEntryCount(), 1);
}

}  // namespace
