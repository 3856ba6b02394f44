/*
 * Checks headers whose value is a list of tokens split at ";", here Replaces and Event. Reading
 * finds a token by name without regard to case or blanks around it, while the stored text stays as
 * it was received. Setters replace tokens that are already there and do not add missing ones; the
 * early-only flag is the exception, since switching it on appends it to a value that is not empty.
 * The tests therefore compare the complete value after each change, not just the getter that
 * belongs to it.
 */
#include "sip_token_header.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "live_counters.h"
#include "sip_header.h"

namespace {

using TokenHeaderTest = LiveCountersTest;

TEST_F(TokenHeaderTest, DefaultHoldsTokensTheSettersFill) {
  // The default value already carries a Call-ID and both tags with the text "unset", which gives
  // the setters below something to replace.
  Replaces replaces;
  EXPECT_EQ(replaces.AsString(), "Replaces: unset;to-tag=unset;from-tag=unset");
  EXPECT_EQ(replaces.GetCallId(), "unset");
  EXPECT_EQ(replaces.GetToTag(), "unset");
  EXPECT_EQ(replaces.GetFromTag(), "unset");
  EXPECT_FALSE(replaces.IsEarlyOnly());

  // What the dialog layer does to describe one of its dialogs.
  replaces.SetCallId("a84b4c76e66710@pc33.atlanta.example.com");
  replaces.SetToTag("9fxced76sl");
  replaces.SetFromTag("314159");
  EXPECT_EQ(replaces.GetValue(), "a84b4c76e66710@pc33.atlanta.example.com;to-tag=9fxced76sl;from-tag=314159");
  replaces.SetEarlyOnly(true);
  EXPECT_EQ(replaces.AsString(),
            "Replaces: a84b4c76e66710@pc33.atlanta.example.com;to-tag=9fxced76sl;from-tag=314159;early-only");
}

TEST_F(TokenHeaderTest, ReadsAndWritesTokens) {
  // The one change made to a row's header before its getters are read; kNone checks reading alone.
  enum op_t { kNone, kSetToTag, kSetCallId, kEarlyOn, kEarlyOff };
  const struct {
    int line;
    const char* value;
    op_t op;
    const char* arg;
    const char* result;  // value after the operation
    const char* call_id;
    const char* to_tag;
    const char* from_tag;
    bool early_only;
  } rows[] = {
      {__LINE__, "abc;from-tag=f1", kSetToTag, "t1", "abc;from-tag=f1", "abc", "", "f1", false},
      {__LINE__, "abc;TO-TAG=x", kSetToTag, "t1", "abc;TO-TAG=t1", "abc", "t1", "", false},
      {__LINE__, "abc", kSetToTag, "t1", "abc", "abc", "", "", false},
      {__LINE__, "abc;to-tag = t1 ;from-tag=f1", kNone, "", "abc;to-tag = t1 ;from-tag=f1", "abc", "t1", "f1", false},
      {__LINE__, "abc;to-tag=t1;to-tag=t2", kNone, "", "abc;to-tag=t1;to-tag=t2", "abc", "t1", "", false},
      // Quotes do not protect a ";" in these headers.
      {__LINE__, "abc;to-tag=\"a;b\"", kNone, "", "abc;to-tag=\"a;b\"", "abc", "\"a", "", false},
      {__LINE__, "", kSetCallId, "abc", "", "", "", "", false},
      {__LINE__, ";to-tag=t1", kSetCallId, "abc", "abc;to-tag=t1", "abc", "t1", "", false},
      {__LINE__, "abc;to-tag=t1;from-tag=f1;early-only", kNone, "", "abc;to-tag=t1;from-tag=f1;early-only", "abc",
       "t1", "f1", true},
      {__LINE__, "abc;Early-Only", kNone, "", "abc;Early-Only", "abc", "", "", true},
      {__LINE__, "abc;to-tag=t1; early-only ", kNone, "", "abc;to-tag=t1; early-only ", "abc", "t1", "", true},
      // The letters in a Call-ID or a tag are not the flag.
      {__LINE__, "early-only-7734@host;to-tag=t1;from-tag=f1", kNone, "", "early-only-7734@host;to-tag=t1;from-tag=f1",
       "early-only-7734@host", "t1", "f1", false},
      {__LINE__, "abc;to-tag=early-only;from-tag=f1", kNone, "", "abc;to-tag=early-only;from-tag=f1", "abc",
       "early-only", "f1", false},
      {__LINE__, "abc;to-tag=t1", kEarlyOn, "", "abc;to-tag=t1;early-only", "abc", "t1", "", true},
      {__LINE__, "abc;to-tag=t1;early-only", kEarlyOn, "", "abc;to-tag=t1;early-only", "abc", "t1", "", true},
      {__LINE__, "abc;early-only;to-tag=t1;early-only", kEarlyOff, "", "abc;to-tag=t1", "abc", "t1", "", false},
      {__LINE__, "abc;to-tag=t1", kEarlyOff, "", "abc;to-tag=t1", "abc", "t1", "", false},
      {__LINE__, "", kEarlyOn, "", "", "", "", "", false},
  };
  // A missing tag is not added: "abc" stays "abc" after SetToTag. Of two to-tags the first one
  // counts. An empty value stays empty under SetCallId and under the flag, while ";to-tag=t1" has
  // an empty first token that SetCallId can fill.
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": " << row.value);
    Replaces replaces{PString(row.value)};
    switch (row.op) {
      case kNone: break;
      case kSetToTag: replaces.SetToTag(row.arg); break;
      case kSetCallId: replaces.SetCallId(row.arg); break;
      case kEarlyOn: replaces.SetEarlyOnly(true); break;
      // Switching the flag off removes each early-only token, wherever it stands; switching it on
      // twice leaves one.
      case kEarlyOff: replaces.SetEarlyOnly(false); break;
    }
    EXPECT_EQ(replaces.GetValue().str(), row.result);
    EXPECT_EQ(replaces.GetCallId().str(), row.call_id);
    EXPECT_EQ(replaces.GetToTag().str(), row.to_tag);
    EXPECT_EQ(replaces.GetFromTag().str(), row.from_tag);
    EXPECT_EQ(replaces.IsEarlyOnly(), row.early_only);
  }
}

TEST_F(TokenHeaderTest, ConstructionAndEscaping) {
  // The header name is left out, and ";" and "=" are escaped, so the result can stand as a single
  // value inside a URI.
  EXPECT_EQ(Replaces("abc;to-tag=t1").EscapedValue(), "abc%3Bto-tag%3Dt1");
  EXPECT_EQ(Replaces("98732@sip.example.com;from-tag=r33th4x0r;to-tag=ff87ff").EscapedValue(),
            "98732%40sip.example.com%3Bfrom-tag%3Dr33th4x0r%3Bto-tag%3Dff87ff");

  // A Call-ID may hold ":"; only the header's own name is stripped.
  Replaces colon("host:5060-1@pc;to-tag=a;from-tag=b");
  // "host" is not the name of this header, so the text before the colon stays part of the Call-ID.
  EXPECT_EQ(colon.GetCallId(), "host:5060-1@pc");
  Replaces line("Replaces: abc;to-tag=t1;from-tag=f1");
  EXPECT_EQ(line.GetValue(), "abc;to-tag=t1;from-tag=f1");

  Replaces received(MimeHeader("replaces", "abc;to-tag=t1"));
  // A header built from a received one keeps the spelling of its name, and a copy keeps it as
  // well.
  EXPECT_EQ(received.GetName(), "replaces");
  Replaces copy(received);
  EXPECT_EQ(copy.AsString(), "replaces: abc;to-tag=t1");

  std::unique_ptr<PObject> clone(line.Clone());
  // The clone is a plain SIPHeader with the same name and value, not a Replaces, so it can't be
  // cast back to the derived class.
  EXPECT_STREQ(clone->GetClass(), "SIPHeader");
  EXPECT_EQ(dynamic_cast<SIPHeader&>(*clone).AsString(), "Replaces: abc;to-tag=t1;from-tag=f1");
  EXPECT_STREQ(line.GetClass(), "Replaces");
  // The argument counts steps up the class chain: 0 is the class itself, 1 its base.
  EXPECT_STREQ(line.GetClass(1), "SIPHeader");
}

TEST_F(TokenHeaderTest, EventPackageAndId) {
  SIP_Event empty;
  EXPECT_EQ(empty.AsString(), "Event: ");
  // An empty value has no tokens, so neither setter finds anything to replace.
  empty.SetPackage("presence");
  empty.SetId("1");
  EXPECT_EQ(empty.GetValue(), "");

  const struct {
    const char* value;
    const char* package;
    const char* id;
  } rows[] = {
      {"presence;id=7", "presence", "7"}, {"presence", "presence", ""}, {";id=7", "", "7"},
      {"dialog; ID = 3 ;x=1", "dialog", "3"}, {"refer;id=93809824", "refer", "93809824"},
  };
  // The package is the first token even when that is empty, as in ";id=7". Blanks around "ID" and
  // its value are ignored, and later parameters do not disturb the id.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    SIP_Event event(row.value);
    EXPECT_EQ(event.GetPackage().str(), row.package);
    EXPECT_EQ(event.GetId().str(), row.id);
  }

  SIP_Event event("presence;id=7");
  // Here an id token exists and is replaced; the header without one further down stays as it was.
  event.SetId("8");
  EXPECT_EQ(event.GetValue(), "presence;id=8");
  event.SetPackage("dialog");
  EXPECT_EQ(event.AsString(), "Event: dialog;id=8");
  SIP_Event bare("presence");
  bare.SetId("8");
  EXPECT_EQ(bare.GetValue(), "presence");

  SIP_Event received(MimeHeader("o", "presence"));
  // "o" is the compact form of Event. Unlike Replaces above, this class puts its full name in
  // place of the received one.
  EXPECT_EQ(received.GetName(), "Event");

  std::unique_ptr<PObject> clone(event.Clone());
  // As with Replaces, cloning yields the base class, and name and value carry over with the
  // changes made so far.
  EXPECT_STREQ(clone->GetClass(), "SIPHeader");
  EXPECT_EQ(dynamic_cast<SIPHeader&>(*clone).GetName(), "Event");
  EXPECT_EQ(dynamic_cast<SIPHeader&>(*clone).GetValue(), "dialog;id=8");
  EXPECT_STREQ(event.GetClass(), "SIP_Event");
}

}  // namespace
