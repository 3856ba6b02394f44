#include "sip_headers.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "live_counters.h"

namespace {

using HeadersCatalogueTest = LiveCountersTest;

template <class T>
std::function<std::unique_ptr<PObject>()> Make() {
  return [] { return std::unique_ptr<PObject>(new T); };
}

// The GetClass chain from ancestor 0 up to and including "PObject".
std::string Ancestry(const PObject& obj) {
  std::string chain = obj.GetClass(0);
  for (unsigned i = 1; i < 10 && chain.size() < 200; ++i) {
    chain += ' ';
    chain += obj.GetClass(i);
    if (std::string(obj.GetClass(i)) == "PObject") break;
  }
  return chain;
}

std::string NameOf(const PObject& obj) {
  auto* header = dynamic_cast<const SIPHeader*>(&obj);
  return header != nullptr ? header->GetName().str() : "(list)";
}

struct catalogue_row_t {
  const char* cls;
  std::function<std::unique_ptr<PObject>()> make;  // default-constructed
  const char* name;                                // its header name
  const char* ancestry;                            // GetClass(0), GetClass(1), ... "PObject"
  const char* clone_class;
  const char* not_descendant;                      // a family it is not of
};

// Every class of the catalogue: the header name its default constructor
// gives, its class information and what its clone is.
TEST_F(HeadersCatalogueTest, NamesClassInformationAndClones) {
  const catalogue_row_t rows[] = {
      {"Accept", Make<Accept>(), "Accept", "Accept SIPHeaderC SIPHeader PObject", "SIPHeaderC", "SIPHeaderB"},
      {"AcceptEncoding", Make<AcceptEncoding>(), "Accept-Encoding", "AcceptEncoding SIPHeaderC SIPHeader PObject",
       "SIPHeaderC", "SIPHeaderF"},
      {"AcceptLanguage", Make<AcceptLanguage>(), "Accept-Language", "AcceptLanguage SIPHeaderC SIPHeader PObject",
       "SIPHeaderC", "SIPHeaderB"},
      {"Allow", Make<Allow>(), "Allow", "Allow SIPHeaderC SIPHeader PObject", "SIPHeaderC", "SIPHeaderB"},
      {"AllowEvents", Make<AllowEvents>(), "Allow-Events", "AllowEvents SIPHeaderC SIPHeader PObject", "SIPHeaderC",
       "SIPHeaderB"},
      {"AuthenticationInfo", Make<AuthenticationInfo>(), "Authentication-Info",
       "AuthenticationInfo SIPHeaderD SIPHeader PObject", "SIPHeaderD", "SIPHeaderC"},
      {"Authorization", Make<Authorization>(), "Authorization", "Authorization SIPHeaderD SIPHeader PObject",
       "SIPHeaderD", "SIPHeaderC"},
      {"ContentEncoding", Make<ContentEncoding>(), "Content-Encoding",
       "ContentEncoding SIPHeaderC SIPHeader PObject", "SIPHeaderC", "SIPHeaderB"},
      {"Expires", Make<Expires>(), "Expires", "Expires SIPHeaderE SIPHeader PObject", "SIPHeaderE", "SIPHeaderC"},
      {"From", Make<From>(), "From", "From SIPHeaderB SIPHeader PObject", "SIPHeaderB", "SIPHeaderC"},
      {"InReplyTo", Make<InReplyTo>(), "In-Reply-To", "InReplyTo SIPHeaderC SIPHeader PObject", "SIPHeaderC",
       "SIPHeaderB"},
      {"MaxForwards", Make<MaxForwards>(), "Max-Forwards", "MaxForwards SIPHeaderE SIPHeader PObject",
       "SIPHeaderE", "SIPHeaderC"},
      {"MinExpires", Make<MinExpires>(), "Min-Expires", "MinExpires SIPHeaderE SIPHeader PObject", "SIPHeaderE",
       "SIPHeaderC"},
      {"MinSE", Make<MinSE>(), "Min-SE", "MinSE SIPHeaderE SIPHeader PObject", "SIPHeaderE", "SIPHeaderC"},
      {"Path", Make<Path>(), "Path", "Path SIPHeaderF SIPHeaderC SIPHeader PObject", "SIPHeaderF", "SIPHeaderB"},
      {"ProxyAuthenticate", Make<ProxyAuthenticate>(), "Proxy-Authenticate",
       "ProxyAuthenticate SIPHeaderD SIPHeader PObject", "SIPHeaderD", "SIPHeaderC"},
      {"ProxyAuthorization", Make<ProxyAuthorization>(), "Proxy-Authorization",
       "ProxyAuthorization SIPHeaderD SIPHeader PObject", "SIPHeaderD", "SIPHeaderC"},
      {"ProxyRequire", Make<ProxyRequire>(), "Proxy-Require", "ProxyRequire SIPHeaderC SIPHeader PObject",
       "SIPHeaderC", "SIPHeaderB"},
      {"RecordRoute", Make<RecordRoute>(), "Record-Route", "RecordRoute SIPHeaderF SIPHeaderC SIPHeader PObject",
       "SIPHeaderF", "SIPHeaderB"},
      {"ReferTo", Make<ReferTo>(), "Refer-To", "ReferTo SIPHeaderB SIPHeader PObject", "SIPHeaderB", "SIPHeaderC"},
      {"Replaces", Make<Replaces>(), "Replaces", "Replaces SIPHeader PObject", "SIPHeader", "SIPHeaderB"},
      {"ReplyTo", Make<ReplyTo>(), "Reply-To", "ReplyTo SIPHeaderB SIPHeader PObject", "SIPHeaderB", "SIPHeaderC"},
      {"Require", Make<Require>(), "Require", "Require SIPHeaderC SIPHeader PObject", "SIPHeaderC", "SIPHeaderB"},
      {"Route", Make<Route>(), "Route", "Route SIPHeaderF SIPHeaderC SIPHeader PObject", "SIPHeaderF", "SIPHeaderB"},
      {"SIP_Event", Make<SIP_Event>(), "Event", "SIP_Event SIPHeader PObject", "SIPHeader", "SIPHeaderB"},
      {"SessionExpires", Make<SessionExpires>(), "Session-Expires", "SessionExpires SIPHeaderE SIPHeader PObject",
       "SIPHeaderE", "SIPHeaderC"},
      {"Supported", Make<Supported>(), "Supported", "Supported SIPHeaderC SIPHeader PObject", "SIPHeaderC",
       "SIPHeaderB"},
      {"TimeStamp", Make<TimeStamp>(), "TimeStamp", "TimeStamp SIPHeaderE SIPHeader PObject", "SIPHeaderE",
       "SIPHeaderC"},
      {"To", Make<To>(), "To", "To SIPHeaderB SIPHeader PObject", "SIPHeaderB", "SIPHeaderC"},
      {"Unsupported", Make<Unsupported>(), "Unsupported", "Unsupported SIPHeaderC SIPHeader PObject", "SIPHeaderC",
       "SIPHeaderB"},
      {"WWWAuthenticate", Make<WWWAuthenticate>(), "WWW-Authenticate",
       "WWWAuthenticate SIPHeaderD SIPHeader PObject", "SIPHeaderD", "SIPHeaderC"},
      // Classes with behaviour of their own.
      {"CSeq", Make<CSeq>(), "CSeq", "CSeq SIPHeader PObject", "SIPHeader", "SIPHeaderB"},
      {"Via", Make<Via>(), "Via", "Via SIPHeaderB SIPHeader PObject", "Via", "SIPHeaderC"},
      {"ContactURI", Make<ContactURI>(), "", "ContactURI SIPHeaderB SIPHeader PObject", "ContactURI", "SIPHeaderC"},
      {"Contact", Make<Contact>(), "Contact", "Contact SIPHeaderC SIPHeader PObject", "Contact", "SIPHeaderB"},
      {"PAssertedIdentity", Make<PAssertedIdentity>(), "P-Asserted-Identity",
       "PAssertedIdentity Contact SIPHeaderC SIPHeader PObject", "Contact", "SIPHeaderB"},
      {"PPreferredIdentity", Make<PPreferredIdentity>(), "P-Preferred-Identity",
       "PPreferredIdentity Contact SIPHeaderC SIPHeader PObject", "Contact", "SIPHeaderB"},
      // List holders: ten of them report the base's class information.
      {"AcceptList", Make<AcceptList>(), "(list)", "SIPHeaderCList PObject", "SIPHeaderCList", "AcceptList"},
      {"AcceptEncodingList", Make<AcceptEncodingList>(), "(list)", "SIPHeaderCList PObject", "SIPHeaderCList",
       "AcceptEncodingList"},
      {"AcceptLanguageList", Make<AcceptLanguageList>(), "(list)", "SIPHeaderCList PObject", "SIPHeaderCList",
       "AcceptLanguageList"},
      {"AllowList", Make<AllowList>(), "(list)", "SIPHeaderCList PObject", "SIPHeaderCList", "AllowList"},
      {"AllowEventsList", Make<AllowEventsList>(), "(list)", "AllowEventsList SIPHeaderCList PObject",
       "SIPHeaderCList", "SIPHeaderFList"},
      {"ContentEncodingList", Make<ContentEncodingList>(), "(list)", "SIPHeaderCList PObject", "SIPHeaderCList",
       "ContentEncodingList"},
      {"InReplyToList", Make<InReplyToList>(), "(list)", "SIPHeaderCList PObject", "SIPHeaderCList", "InReplyToList"},
      {"ProxyRequireList", Make<ProxyRequireList>(), "(list)", "SIPHeaderCList PObject", "SIPHeaderCList",
       "ProxyRequireList"},
      {"RequireList", Make<RequireList>(), "(list)", "SIPHeaderCList PObject", "SIPHeaderCList", "RequireList"},
      {"SupportedList", Make<SupportedList>(), "(list)", "SIPHeaderCList PObject", "SIPHeaderCList", "SupportedList"},
      {"UnsupportedList", Make<UnsupportedList>(), "(list)", "SIPHeaderCList PObject", "SIPHeaderCList",
       "UnsupportedList"},
      {"ContactList", Make<ContactList>(), "(list)", "ContactList SIPHeaderCList PObject", "SIPHeaderCList",
       "SIPHeader"},
      {"PathList", Make<PathList>(), "(list)", "PathList SIPHeaderFList PObject", "SIPHeaderFList", "SIPHeaderCList"},
      {"RecordRouteList", Make<RecordRouteList>(), "(list)", "RecordRouteList SIPHeaderFList PObject",
       "SIPHeaderFList", "SIPHeaderCList"},
      {"RouteList", Make<RouteList>(), "(list)", "RouteList SIPHeaderFList PObject", "SIPHeaderFList",
       "SIPHeaderCList"},
  };
  EXPECT_EQ(std::size(rows), 52u);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.cls);
    std::unique_ptr<PObject> obj = row.make();
    EXPECT_EQ(NameOf(*obj), row.name);
    const std::string ancestry = Ancestry(*obj);
    EXPECT_EQ(ancestry, row.ancestry);
    std::istringstream names(ancestry);
    for (std::string name; names >> name;) {
      if (name == "PObject") continue;
      EXPECT_TRUE(obj->IsDescendant(name.c_str())) << name;
    }
    EXPECT_FALSE(obj->IsDescendant(row.not_descendant));
    EXPECT_EQ(obj->CompareObjectMemoryDirect(*obj), PObject::EqualTo);

    std::unique_ptr<PObject> clone(obj->Clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_STREQ(clone->GetClass(), row.clone_class);
    EXPECT_EQ(NameOf(*clone), NameOf(*obj));
  }
}

// Where a header's name comes from, constructor by constructor.
TEST_F(HeadersCatalogueTest, NameSources) {
  const struct {
    const char* what;
    std::function<std::unique_ptr<SIPHeader>()> make;
    const char* name;
  } rows[] = {
      // A received line: the class's name, except in the integer family
      // and for Replaces and Event, which keep the line's own.
      {"Accept line", [] { return std::make_unique<Accept>(MimeHeader("accept", "application/sdp")); }, "Accept"},
      {"Authorization line", [] { return std::make_unique<Authorization>(MimeHeader("authorization", "Digest a=1")); },
       "Authorization"},
      {"Route line", [] { return std::make_unique<Route>(MimeHeader("route", "<sip:p.example;lr>")); }, "Route"},
      {"From line", [] { return std::make_unique<From>(MimeHeader("FROM", "<sip:a@b>;tag=1")); }, "From"},
      {"Expires line", [] { return std::make_unique<Expires>(MimeHeader("expires", "60")); }, "expires"},
      {"Replaces line", [] { return std::make_unique<Replaces>(MimeHeader("REPLACES", "a;to-tag=b;from-tag=c")); },
       "REPLACES"},
      {"Event line", [] { return std::make_unique<SIP_Event>(MimeHeader("o", "presence")); }, "Event"},
      // Another header of the family: its name comes along.
      {"Accept from Supported", [] { return std::make_unique<Accept>(Supported("timer")); }, "Supported"},
      {"Path from Route", [] { return std::make_unique<Path>(Route("<sip:p.example;lr>")); }, "Route"},
      {"ProxyAuthorization from Authorization",
       [] { return std::make_unique<ProxyAuthorization>(Authorization("Digest a=1")); }, "Authorization"},
      {"To from From", [] { return std::make_unique<To>(From("<sip:a@b>")); }, "From"},
      // Texts, numbers, entries and URIs: the class's name.
      {"Allow entries", [] { return std::make_unique<Allow>(PStringArray{"INVITE", "ACK"}); }, "Allow"},
      {"Require text", [] { return std::make_unique<Require>("Require: 100rel"); }, "Require"},
      {"RecordRoute routes",
       [] {
         PArray<RouteURI> routes;
         routes.Append(new RouteURI("<sip:p1.example;lr>"));
         return std::make_unique<RecordRoute>(routes);
       },
       "Record-Route"},
      {"TimeStamp number", [] { return std::make_unique<TimeStamp>(54); }, "Timestamp"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.make()->GetName().str(), row.name);
  }

  EXPECT_EQ(Replaces().AsString(), "Replaces: unset;to-tag=unset;from-tag=unset");
  EXPECT_EQ(SIP_Event().AsString(), "Event: ");
  EXPECT_EQ(Allow().AsString(), "Allow: ");
}

// A clone keeps the content in the family's class, and the concrete class
// takes it back by assignment: the road of every header through a message.
TEST_F(HeadersCatalogueTest, ClonesKeepContentThroughTheFamilySlot) {
  From from(SIPURI("sip:alice@atlanta.example.com"), "\"Alice\"", "1928301774");
  std::unique_ptr<PObject> from_clone(from.Clone());
  auto& from_slot = dynamic_cast<SIPHeaderB&>(*from_clone);
  EXPECT_EQ(from_slot.GetName(), "From");
  EXPECT_EQ(from_slot.GetDisplayName(), "\"Alice\"");
  EXPECT_EQ(from_slot.GetURI().AsString(), from.GetURI().AsString());
  PString tag;
  EXPECT_TRUE(from_slot.GetParameter("tag", tag));
  EXPECT_EQ(tag, "1928301774");
  From from_out;
  from_out = from_slot;
  EXPECT_EQ(from_out.AsString(), from.AsString());

  Allow allow(PStringArray{"INVITE", "ACK", "BYE"});
  std::unique_ptr<PObject> allow_clone(allow.Clone());
  auto& allow_slot = dynamic_cast<SIPHeaderC&>(*allow_clone);
  allow_slot.AddEntry("CANCEL");
  EXPECT_EQ(allow.AsString(), "Allow: INVITE, ACK, BYE");
  Allow allow_out;
  allow_out = allow_slot;
  EXPECT_EQ(allow_out.AsString(), "Allow: INVITE, ACK, BYE, CANCEL");

  // A route line built from a list holds the routes in reverse; its clone
  // is a SIPHeaderF with its own entries.
  PArray<RouteURI> routes;
  routes.Append(new RouteURI("<sip:p1.example.com;lr>"));
  routes.Append(new RouteURI("<sip:p2.example.com;lr>"));
  Route route(routes);
  EXPECT_EQ(route.AsString(), "Route: <sip:p2.example.com;lr>, <sip:p1.example.com;lr>");
  std::unique_ptr<PObject> route_clone(route.Clone());
  auto& route_slot = dynamic_cast<SIPHeaderF&>(*route_clone);
  route_slot.PopTopURI();
  EXPECT_EQ(route.GetEntryCount(), 2);
  Route route_out;
  route_out = route_slot;
  EXPECT_EQ(route_out.AsString(), "Route: <sip:p1.example.com;lr>");

  SessionExpires session{PString("1800;refresher=uac")};
  std::unique_ptr<PObject> session_clone(session.Clone());
  SessionExpires session_out;
  session_out = dynamic_cast<SIPHeaderE&>(*session_clone);
  EXPECT_EQ(session_out.AsString(), "Session-Expires: 1800;refresher=uac");

  // Holders copy deeply, and clone into their base.
  AllowList lines;
  lines.AddHeader(allow);
  AllowList copy(lines);
  copy[0]->AddEntry("OPTIONS");
  EXPECT_EQ(lines[0]->GetEntryCount(), 3);
  std::unique_ptr<PObject> list_clone(copy.Clone());
  EXPECT_STREQ(list_clone->GetClass(), "SIPHeaderCList");
  EXPECT_EQ(dynamic_cast<SIPHeaderCList&>(*list_clone).GetEntry(0, 3), "OPTIONS");

  RouteList route_lines;
  route_lines.AddHeader(route);
  RouteList route_copy(route_lines);
  EXPECT_EQ(route_copy.PopTopURI().AsString(), "<sip:p2.example.com;lr>");
  EXPECT_EQ(route_lines.GetAt(0, 0).AsString(), "<sip:p2.example.com;lr>");
}

}  // namespace
