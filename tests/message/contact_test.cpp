/*
 * Checks how Contact lines are built, read, edited, copied and printed. The cases go both ways:
 * AddURI turns a ContactURI into entry text, and GetURI parses an entry back, so several tests
 * compare a contact with what comes back after a full trip. The entries and the stored value text
 * are checked separately, because some calls change one without the other. Later tests run the
 * same calls on the identity headers, on lines typical of phones, and on the RFC 4475 messages,
 * which are skipped when the corpus is absent.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corpus_header_lines.h"
#include "live_counters.h"
#include "sip_comma_list_header.h"
#include "sip_contact.h"
#include "sip_header.h"
#include "sip_name_addr_header.h"
#include "sip_uri.h"

namespace {

// Fixture for the tests below; it builds on LiveCountersTest and pins the one global setting that
// affects how a URI is printed.
class ContactTest : public LiveCountersTest {
 protected:
  void SetUp() override {
    LiveCountersTest::SetUp();
    // The flag is static, so a value set elsewhere in the same process would carry over. With it
    // on, expectations of bare URIs, such as those after SetURI, could no longer hold.
    SIPHeaderB::SetForceBracketsForURI(FALSE);
  }
};

using Items = std::vector<std::string>;

// Copies the entries out as plain strings, so a whole header can be compared at once and a
// mismatch prints readable text.
Items Entries(const SIPHeaderC& header) {
  Items out;
  for (PINDEX i = 0; i < header.GetEntryCount(); ++i) out.push_back(header.GetEntry(i).str());
  return out;
}

// Joins the header parameters with ";" and puts none in front, so two parameters read
// "reg-id=1;x=2" and no parameters give an empty string. URI parameters are not part of this list.
std::string Params(const SIPHeaderB& header) {
  std::string out;
  const PArray<MimeParam>& params = header.GetParameters();
  for (PINDEX i = 0; i < params.GetSize(); ++i) out += (i > 0 ? ";" : "") + params[i].AsString().str();
  return out;
}

// Hands over name and value separately through MimeHeader. The PString constructor instead gets
// one text and has to find out whether a header name stands in front.
Contact Received(const std::string& value) { return Contact(MimeHeader("Contact", PString(value))); }

// Each case is added to a fresh Contact to check its entry alone, and to a common one to check
// that the entries still separate once joined.
TEST_F(ContactTest, AddURIStoresOneSafeEntryPerContact) {
  struct Case {
    const char* what;
    const char* uri;
    std::string display;
    const char* params;  // "name=value" or empty
    std::string entry;
  };
  // The line break case, traced: in Bob"CRLF X-Evil: 1 the quote becomes \" and CR and LF are
  // dropped, which leaves "Bob\"X-Evil: 1" as one quoted name. A name that already has its quotes
  // gets no second pair.
  const std::vector<Case> cases = {
      {"URI alone: brackets, no leading blank", "sip:alice@192.0.2.4:5060", "", "", "<sip:alice@192.0.2.4:5060>"},
      {"display name quoted", "sip:alice@pc33.atlanta.com", "Alice", "", "\"Alice\" <sip:alice@pc33.atlanta.com>"},
      {"quoted display name kept", "sip:alice@pc33.atlanta.com", "\"Alice\"", "",
       "\"Alice\" <sip:alice@pc33.atlanta.com>"},
      {"display name with a comma", "sip:jsmith@10.1.2.3", "Smith, John", "", "\"Smith, John\" <sip:jsmith@10.1.2.3>"},
      {"parameters behind the brackets", "sip:1001@192.168.1.20:5062;transport=tcp", "", "expires=3600",
       "<sip:1001@192.168.1.20:5062;transport=tcp>;expires=3600"},
      {"quote and line break cannot end the header", "sip:bob@h", "Bob\"\r\nX-Evil: 1", "",
       "\"Bob\\\"X-Evil: 1\" <sip:bob@h>"},
      {"backslash escaped", "sip:bob@h", "C:\\Users", "", "\"C:\\\\Users\" <sip:bob@h>"},
  };
  Contact all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContactURI uri{SIPURI(c.uri), PString(c.display)};
    std::string params(c.params);
    // Splits at the first "=", so "expires=3600" gives the name expires and the value 3600. A
    // case's text must therefore hold a "=".
    if (!params.empty()) uri.SetParameter(params.substr(0, params.find('=')), params.substr(params.find('=') + 1));
    Contact one;
    EXPECT_TRUE(one.AddURI(uri));
    EXPECT_EQ(Entries(one), Items{c.entry});
    // AddURI also brings the stored value up to date, which AddEntry does not do (see the copy
    // test).
    EXPECT_EQ(one.GetStoredValue().str(), c.entry);
    all.AddURI(uri);
  }

  // The value is the entries joined, and reads back to the same contacts.
  std::string joined;
  for (const std::string& entry : Entries(all)) joined += (joined.empty() ? "" : ", ") + entry;
  EXPECT_EQ(all.GetStoredValue().str(), joined);
  EXPECT_EQ(all.AsString().str(), "Contact: " + joined);
  EXPECT_EQ(all.AsString().str().find_first_of("\r\n"), std::string::npos);
  Contact again = Received(joined);
  // The comma inside "Smith, John" must not split its entry, or the joined text would read back
  // with one contact too many. It is an ASSERT because the loop below uses the same index on both
  // headers.
  ASSERT_EQ(again.GetEntryCount(), all.GetEntryCount());
  for (PINDEX i = 0; i < all.GetEntryCount(); ++i) {
    ContactURI a, b;
    ASSERT_TRUE(all.GetURI(a, i));
    ASSERT_TRUE(again.GetURI(b, i));
    // Compares the printed forms, which cover display name, URI and parameters in one step.
    EXPECT_EQ(b.AsString(), a.AsString());
  }

  // A list of contacts is added in order, behind what is there.
  PArray<ContactURI> list;
  list.Append(new ContactURI(SIPURI("sip:a@h"), PString()));
  list.Append(new ContactURI(SIPURI("sip:b@h"), PString("B")));
  Contact fromList(list);
  EXPECT_EQ(Entries(fromList), (Items{"<sip:a@h>", "\"B\" <sip:b@h>"}));
  // Adding the same list again appends it again: 2 entries plus 2 give 4, as equal contacts are
  // not merged.
  fromList.AddURIList(list);
  EXPECT_EQ(fromList.GetEntryCount(), 4);
  EXPECT_EQ(fromList.GetStoredValue(), "<sip:a@h>, \"B\" <sip:b@h>, <sip:a@h>, \"B\" <sip:b@h>");
}

// Covers ContactURI by itself, without a Contact around it: its printed form, its class chain and
// the independence of a clone.
TEST_F(ContactTest, ContactURIPrintsWithoutNameAndAlwaysBracketed) {
  ContactURI bare{PString("sip:alice@192.0.2.4")};
  EXPECT_EQ(bare.GetName(), "");
  // Without a display name the blank before the bracket stays. The entry that AddURI makes from
  // such a contact has no such blank.
  EXPECT_EQ(bare.AsString(), " <sip:alice@192.0.2.4>");

  ContactURI named{PString("\"Alice\" <sip:alice@192.0.2.4>;expires=60")};
  EXPECT_EQ(named.AsString(), "\"Alice\" <sip:alice@192.0.2.4>;expires=60");
  std::unique_ptr<PObject> clone(named.Clone());
  EXPECT_STREQ(clone->GetClass(), "ContactURI");
  EXPECT_STREQ(clone->GetClass(1), "SIPHeaderB");
  EXPECT_STREQ(clone->GetClass(2), "SIPHeader");
  EXPECT_EQ(static_cast<ContactURI*>(clone.get())->AsString(), named.AsString());
  // Changes the original after cloning: the clone must still say expires=60, which shows that the
  // parameter list was copied and not shared.
  named.SetParameter("expires", "0");
  EXPECT_EQ(static_cast<ContactURI*>(clone.get())->AsString(), "\"Alice\" <sip:alice@192.0.2.4>;expires=60");
}

TEST_F(ContactTest, GetURIReadsEntriesAndRefusesMissingOnes) {
  // Splits into three entries: the comma within the quotes does not count, the two adjacent commas
  // enclose an empty entry 1, and "*" is entry 2.
  Contact contact = Received("\"Smith, John\" <sip:jsmith@10.1.2.3:5060>;expires=60,,*");
  ASSERT_EQ(contact.GetEntryCount(), 3);

  ContactURI uri;
  ASSERT_TRUE(contact.GetURI(uri, 0));
  EXPECT_EQ(uri.GetDisplayName(), "\"Smith, John\"");
  EXPECT_EQ(uri.GetURI().AsString(), "sip:jsmith@10.1.2.3:5060");
  PString expires;
  EXPECT_TRUE(uri.GetParameter("expires", expires));
  EXPECT_EQ(expires, "60");

  // An empty entry, or one past the end, leaves the reference as it was.
  for (PINDEX i : {PINDEX(1), PINDEX(3), PINDEX(-1)}) {
    // Entry 0 was read into uri above, so the user jsmith must still be there after each refused
    // call.
    SCOPED_TRACE(i);
    EXPECT_FALSE(contact.GetURI(uri, i));
    EXPECT_EQ(uri.GetURI().GetUser(), "jsmith");
  }

  // The wildcard has no scheme, yet it reads as a URI with scheme sip and host "*", which prints
  // as "sip:*".
  ASSERT_TRUE(contact.GetURI(uri, 2));
  EXPECT_EQ(uri.GetURI().GetScheme(), "sip");
  EXPECT_EQ(uri.GetURI().GetHost(), "*");

  // The text constructor removes the header name in front, so the entry is the star alone.
  Contact star(PString("Contact: *"));
  EXPECT_EQ(Entries(star), Items{"*"});
  EXPECT_EQ(star.AsString(), "Contact: *");

  // A display name holding ": " is no header name.
  Contact sales(PString("\"Sales: EU\" <sip:sales@h>"));
  EXPECT_EQ(Entries(sales), Items{"\"Sales: EU\" <sip:sales@h>"});
}

// SetURI replaces a whole entry with the URI text. The display name and the header parameters of
// the old entry and of the ContactURI passed in are both lost, here "Bob" and expires=3600, while
// the neighbouring entry stays untouched.
TEST_F(ContactTest, SetURIKeepsTheURIAlone) {
  Contact contact = Received("\"Bob\" <sip:bob@192.0.2.7:5060>;expires=60, <sip:bob@198.51.100.2>");
  ContactURI nat{SIPURI("sip:bob@203.0.113.9:61000"), PString("Bob")};
  nat.SetParameter("expires", "3600");
  EXPECT_TRUE(contact.SetURI(nat, 0));
  EXPECT_EQ(Entries(contact), (Items{"sip:bob@203.0.113.9:61000", "<sip:bob@198.51.100.2>"}));

  // URI parameters stay the URI's: such a URI goes between brackets.
  ContactURI tcp{SIPURI("sip:bob@203.0.113.9:61000;transport=tcp"), PString()};
  EXPECT_TRUE(contact.SetURI(tcp, 1));
  // Without the brackets, ";transport=tcp" would read as a parameter of the contact instead of the
  // URI. The checks below confirm where it lands: the URI has it and the header parameter list is
  // empty.
  EXPECT_EQ(contact.GetEntry(1), "<sip:bob@203.0.113.9:61000;transport=tcp>");
  ContactURI back;
  ASSERT_TRUE(contact.GetURI(back, 1));
  EXPECT_EQ(back.GetURI().GetParameter("transport"), "tcp");
  EXPECT_EQ(back.GetParameters().GetSize(), 0);

  // Index 2 is one past the last of two entries. SetURI refuses it and does not append.
  EXPECT_FALSE(contact.SetURI(tcp, 2));
  EXPECT_EQ(contact.GetEntryCount(), 2);
}

TEST_F(ContactTest, ContactCopiesAreDeepLineAssignmentShares) {
  Contact source = Received("<sip:a@h>");

  Contact copy(source);
  copy.AddEntry("<sip:b@h>");
  EXPECT_EQ(source.GetEntryCount(), 1);
  // AddEntry adds to the entries but leaves the stored value text as it was, so the new entry does
  // not show here.
  EXPECT_EQ(copy.GetStoredValue(), "<sip:a@h>");

  Contact assigned = Received("<sip:x@h>");
  // Contact to Contact assignment is deep, unlike the assignment from a list element at the end of
  // this test.
  assigned = source;
  assigned.AddEntry("<sip:c@h>");
  EXPECT_EQ(source.GetEntryCount(), 1);

  std::unique_ptr<PObject> clone(source.Clone());
  EXPECT_STREQ(clone->GetClass(), "Contact");
  static_cast<Contact*>(clone.get())->AddEntry("<sip:d@h>");
  EXPECT_EQ(source.GetEntryCount(), 1);

  // How a message hands out its line: the Contact sees and changes the
  // message's entries.
  SIPHeaderCList lines;
  // The list shares entries with source instead of copying them, which is why the change made
  // through handedOut also shows in source below.
  lines.AddHeader(source);
  Contact handedOut;
  // The right-hand side is the list's element and not a Contact, so this picks the sharing
  // assignment. If it copied, edits to a handed-out line would never reach the message.
  handedOut = *lines[0];
  handedOut.SetURI(ContactURI(SIPURI("sip:a@203.0.113.9"), PString()), 0);
  EXPECT_EQ(lines.GetEntry(0, 0), "sip:a@203.0.113.9");
  EXPECT_EQ(source.GetEntry(0), "sip:a@203.0.113.9");
}

// Runs every constructor form of both identity classes through a Contact pointer. The header name
// must survive although the clone's class is plain Contact.
TEST_F(ContactTest, IdentityHeadersKeepTheirNames) {
  PArray<ContactURI> list;
  list.Append(new ContactURI(SIPURI("sip:+15551234567@pbx.example.com"), PString("Alice")));
  const std::string pai = "P-Asserted-Identity";
  const std::string ppi = "P-Preferred-Identity";
  std::vector<std::pair<std::string, std::unique_ptr<Contact>>> made;
  made.emplace_back(pai, std::make_unique<PAssertedIdentity>());
  made.emplace_back(pai, std::make_unique<PAssertedIdentity>(list));
  // The name is given in lower case but must come out in its usual spelling.
  made.emplace_back(pai, std::make_unique<PAssertedIdentity>(MimeHeader("p-asserted-identity", "<sip:a@h>")));
  made.emplace_back(pai, std::make_unique<PAssertedIdentity>(PString("P-Asserted-Identity: <tel:+15551234567>")));
  made.emplace_back(pai, std::make_unique<PAssertedIdentity>(PStringArray{"<sip:a@h>"}));
  made.emplace_back(ppi, std::make_unique<PPreferredIdentity>());
  made.emplace_back(ppi, std::make_unique<PPreferredIdentity>(list));
  made.emplace_back(ppi, std::make_unique<PPreferredIdentity>(MimeHeader("P-Preferred-Identity", "<sip:a@h>")));
  made.emplace_back(ppi, std::make_unique<PPreferredIdentity>(PString("P-Preferred-Identity: <sip:a@h>")));
  made.emplace_back(ppi, std::make_unique<PPreferredIdentity>(PStringArray{"<sip:a@h>"}));
  for (const auto& [name, header] : made) {
    SCOPED_TRACE(header->AsString().str());
    EXPECT_EQ(header->GetName().str(), name);
    std::unique_ptr<PObject> clone(header->Clone());
    EXPECT_STREQ(clone->GetClass(), "Contact");
    EXPECT_EQ(static_cast<Contact*>(clone.get())->GetName().str(), name);
    EXPECT_EQ(static_cast<Contact*>(clone.get())->GetValue(), header->GetValue());
  }
  // The indexes follow the order of the emplace_back calls above: 3 is the one built from text, 1
  // the one built from the list.
  EXPECT_EQ(made[3].second->GetEntry(0), "<tel:+15551234567>");
  EXPECT_EQ(made[1].second->GetEntry(0), "\"Alice\" <sip:+15551234567@pbx.example.com>");

  PAssertedIdentity identity(list);
  PAssertedIdentity copy(identity);
  EXPECT_EQ(copy.GetName(), pai);
  EXPECT_STREQ(copy.GetClass(), "PAssertedIdentity");
  EXPECT_STREQ(copy.GetClass(1), "Contact");
  EXPECT_STREQ(copy.GetClass(2), "SIPHeaderC");
  EXPECT_TRUE(copy.IsDescendant("SIPHeader"));
  EXPECT_FALSE(copy.IsDescendant("SIPHeaderB"));
  // A plain Contact copy of it is a Contact line.
  Contact plain(identity);
  // Copy construction into Contact sets the name anew, whereas Clone above keeps the identity
  // name. Code that needs the name kept has to clone.
  EXPECT_EQ(plain.GetName(), "Contact");
}

// Contact lines as phones and clients send them in REGISTER requests.
TEST_F(ContactTest, RegisterContactsFromRealClients) {
  // The uri, display and params fields describe entry 0 alone; further entries are checked just by
  // their number.
  struct Case {
    const char* what;
    std::string value;
    int entries;
    std::string uri;      // of entry 0
    std::string display;  // of entry 0
    std::string params;   // of entry 0
  };
  const std::vector<Case> cases = {
      {"desk phone with instance id",
       "\"1001\" "
       "<sip:1001@192.168.1.20:5062>;reg-id=1;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-001565a1b2c3>\"",
       1, "sip:1001@192.168.1.20:5062", "\"1001\"",
       "reg-id=1;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-001565a1b2c3>\""},
      {"soft client with a quoted list parameter",
       "<sip:alice@192.168.0.12:40426;transport=udp>;expires=3600;+org.linphone.specs=\"conference/1.0,ephemeral,"
       "groupchat/1.1,lime\"",
       1, "sip:alice@192.168.0.12:40426;transport=udp", "",
       "expires=3600;+org.linphone.specs=\"conference/1.0,ephemeral,groupchat/1.1,lime\""},
      {"display name with a comma and a methods list",
       "\"Smith, John\" <sip:jsmith@10.1.2.3:5060>;methods=\"INVITE, MESSAGE, INFO, OPTIONS, BYE, CANCEL, NOTIFY, "
       "ACK, REFER\"",
       1, "sip:jsmith@10.1.2.3:5060", "\"Smith, John\"",
       "methods=\"INVITE, MESSAGE, INFO, OPTIONS, BYE, CANCEL, NOTIFY, ACK, REFER\""},
      {"two bindings in one line", "<sip:alice@192.0.2.4>;expires=0, <sip:alice@198.51.100.7:5070>;q=0.7;expires=3600",
       2, "sip:alice@192.0.2.4", "", "expires=0"},
      {"remove all bindings", "*", 1, "sip:*", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Contact contact = Received(c.value);
    ASSERT_EQ(contact.GetEntryCount(), c.entries);
    ContactURI uri;
    ASSERT_TRUE(contact.GetURI(uri, 0));
    EXPECT_EQ(uri.GetURI().AsString().str(), c.uri);
    EXPECT_EQ(uri.GetDisplayName().str(), c.display);
    EXPECT_EQ(Params(uri), c.params);
    // Reading an entry must not rewrite the line: the value is still the received text, with its
    // own spacing and parameter order.
    EXPECT_EQ(contact.GetValue().str(), c.value);
  }
}

// Every contact of the RFC 4475 messages survives GetURI, AddURI and a
// second GetURI unchanged.
TEST_F(ContactTest, Rfc4475ContactsRoundTrip) {
  if (!corpus::Present()) GTEST_SKIP() << "no RFC 4475 corpus at " << corpus::Dir();
  int seen = 0;
  for (const corpus::HeaderLine& line : corpus::LinesNamed("Contact")) {
    SCOPED_TRACE(line.file + ": " + line.value);
    Contact received = Received(line.value);
    Contact rebuilt;
    for (PINDEX i = 0; i < received.GetEntryCount(); ++i) {
      ContactURI uri;
      // Entries that GetURI refuses, such as empty ones, are left out of the rebuilt header and of
      // the count.
      if (!received.GetURI(uri, i)) continue;
      ++seen;
      rebuilt.AddURI(uri);
      ContactURI again;
      // AddURI appends, so the contact just added is the last entry, whatever was skipped before
      // it.
      ASSERT_TRUE(rebuilt.GetURI(again, rebuilt.GetEntryCount() - 1));
      EXPECT_EQ(again.GetURI().AsString(), uri.GetURI().AsString());
      EXPECT_EQ(Params(again), Params(uri));
    }
    // Corpus values keep the line breaks of folded lines, so this shows that none of them reach
    // the rebuilt line.
    EXPECT_EQ(rebuilt.AsString().str().find_first_of("\r\n"), std::string::npos);
  }
  // Guards against a pass without content: if the files yielded few or no contacts, the loop above
  // would have nothing to fail on.
  EXPECT_GT(seen, 30);

  for (const corpus::HeaderLine& line : corpus::HeaderLines("wsinv.dat")) {
    if (line.name != "Contact") continue;
    ContactURI uri;
    ASSERT_TRUE(Received(line.value).GetURI(uri, 0));
    // The display name keeps its outer quotes and the backslashes of its escapes; GetDisplayName
    // does not unescape.
    EXPECT_EQ(uri.GetDisplayName(), "\"Quoted string \\\"\\\"\"");
    EXPECT_EQ(Params(uri), "newparam=newvalue;q=0.33");
  }
}

}  // namespace
