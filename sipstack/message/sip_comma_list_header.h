// Comma-list headers: one header line whose value is a list of entries
// (Allow, Supported, Require, Contact, the route headers, ...), and the
// list of all lines of one such header in a message.
//
// Sharing: the copy constructor, the constructor from another SIPHeaderC
// and operator= share the entry list of their source, so an entry added,
// replaced or taken out through either header shows in both. Clone and
// every copy of a SIPHeaderCList are deep. RemoveAll ends the sharing for
// the header it is called on.
//
// A line built from a received value without folds keeps the text its
// entries print and makes the entry objects only when an entry operation,
// a share or a change first needs them, by cutting that text; until then
// value text and print come from it.
//
// Each header has its own re-entrant "sip-hdr-c" lock, taken by the entry
// operations. Headers that share a list do not share a lock, so a shared
// list is worked on by one thread at a time (or under an outer lock, such
// as a route list's "sip-hdr-f", which is always taken first). Sharing or
// copying another line's entries takes that line's lock inside this one's
// for as long as its entries are made or its kept text read.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "critical_watch.h"
#include "ptlib.h"
#include "sip_header.h"

// Cuts a comma-list value into its items: at every comma outside double
// quotes (a backslash inside quotes escapes the next byte) and "<" ">", so
// "\"Smith, John\" <sip:j@h>" and "<sip:a,b@h>" stay whole. Every such
// comma counts: ",," leaves an empty item between, a leading or trailing
// comma an empty first or last item. An empty value gives no item. A quote
// or bracket left open runs to the end of the value, which is then the
// last item. Items are views into value, not trimmed.
template <class Take>
void ForEachCommaItem(std::string_view value, Take&& take) {
  if (value.empty()) return;
  const bool plain = MimeParam::IsPlainList(value);
  size_t start = 0;
  for (;;) {
    size_t end = plain ? MimeParam::FindPlainSeparator(value, start, ',') : MimeParam::FindSeparator(value, start, ',', true);
    if (end == std::string_view::npos) end = value.size();
    take(value.substr(start, end - start));
    if (end >= value.size()) return;
    start = end + 1;
  }
}

// The same items in a vector, for the message parser's Via, Route and
// Record-Route values.
std::vector<std::string_view> SplitCommaList(std::string_view value);

class SIPHeaderC : public SIPHeader {
  PCLASSINFO(SIPHeaderC, SIPHeader);

 public:
  // No entries, empty value text.
  explicit SIPHeaderC(const PString& name);
  // A whole header line or a bare value. A leading header name is dropped
  // only when it names this header, so a display name holding ": " stays.
  SIPHeaderC(const PString& name, const PString& text);
  SIPHeaderC(const PString& name, const char* text) : SIPHeaderC(name, PString(text)) {}
  // A received line: its value cut into entries, then the value rebuilt.
  SIPHeaderC(const PString& name, const MimeHeader& header);
  // One entry per element, empty ones too.
  SIPHeaderC(const PString& name, const PStringArray& items);
  // Takes over the other's name and value text and shares its entries.
  SIPHeaderC(const PString& name, const SIPHeaderC& other);
  SIPHeaderC(const SIPHeaderC& other);
  ~SIPHeaderC() override;

  // Shares the other's entries; copies its name and value text.
  SIPHeaderC& operator=(const SIPHeaderC& other);
  // Appends the items of the line's value behind the present entries, then
  // rebuilds the value text. The name stays.
  SIPHeaderC& operator=(const MimeHeader& header);

  // The entry operations leave the value text stale until it is next read
  // through GetValue; PrintOn shows the entries at once.
  void AddEntry(const PString& text);
  void PrependEntry(const PString& text);
  // The trimmed text of entry i; empty when there is no entry i.
  PString GetEntry(PINDEX i) const;
  // Entry i takes the text (trimmed, fold flags from the text). FALSE and
  // nothing changed when there is no entry i.
  BOOL SetEntry(PINDEX i, const PString& text);
  // Removes entry i and returns it; an empty entry and nothing removed
  // when there is no entry i.
  StringParam RemoveEntry(PINDEX i);
  // Remove the first or last entry and return its trimmed text as a new
  // entry; an empty entry when there is none.
  StringParam PopTopEntry();
  StringParam PopLastEntry();
  // This header gets a new empty list; headers sharing the old one keep it.
  void RemoveAll();

  PINDEX GetEntryCount() const;
  // Whether the value text (the entries joined by ", ") is empty, without
  // rebuilding it: no entry, or one empty entry without folds.
  bool HasEmptyValue() const;
  // The list itself, for the thread that owns the header.
  const PArray<StringParam>& GetEntries() const;

  // name ": " entries joined by ", " (also when the name is empty); no line
  // end. Neither reads nor changes the value text.
  void PrintOn(std::ostream& strm) const override;
  // Final: the list printers below print a line through
  // AppendLineUnlessEmpty, which builds the same text.
  void AppendLineTo(std::string& out) const final;
  // For the list printers: unless the value text is empty (HasEmptyValue),
  // appends before and then the line as AppendLineTo does, under one hold
  // of the lock, and returns true.
  bool AppendLineUnlessEmpty(std::string& out, std::string_view before) const;
  // A SIPHeaderC with this name and value text and its own copy of every
  // entry, whatever the subclass.
  PObject* Clone() const override;
  // Value text := the entries joined by ", ".
  void PrepareBody() const override;

 protected:
  critical_watch_t& Lock() const { return lock_; }
  // Appends the items of a value; the caller holds the lock.
  void AppendItems(std::string_view value);
  // Appends the entries as they print, joined by ", "; the caller holds
  // the lock.
  void AppendEntriesTo(std::string& out) const;
  // Deep copy of the other's entries behind the present ones.
  void CopyEntriesFrom(const SIPHeaderC& other);

 private:
  // The message parser fills a new line from a received value in place.
  friend struct SIPMessageParser;
  void TakeReceivedValue(std::string_view value);
  // Turns a kept received value into entries; the caller holds the lock.
  void MakeEntries() const;
  // PrepareBody, HasEmptyValue and AppendLineTo for a caller that holds the
  // lock (or a line no other thread can reach yet).
  void RebuildValue() const;
  bool EmptyValueHeld() const;
  void AppendLineHeld(std::string& out) const;

  mutable critical_watch_t lock_{"sip-hdr-c"};
  mutable PArray<StringParam> entries_;
  // What the entries not made yet print; empty once they are made.
  mutable PString pending_;
};

// All the lines of one comma-list header of a message, in the order they
// were added. No lock of its own: the owning message is used by one thread
// at a time, and each line has its lock.
class SIPHeaderCList : public PObject {
  PCLASSINFO(SIPHeaderCList, PObject);

 public:
  SIPHeaderCList();
  // Copies are deep: each line is cloned.
  SIPHeaderCList(const SIPHeaderCList& other);
  explicit SIPHeaderCList(const PArray<SIPHeaderC>& lines);
  ~SIPHeaderCList() override;
  SIPHeaderCList& operator=(const SIPHeaderCList& other);

  // Appends a line that shares its entries with header (the SIPHeaderC copy
  // constructor). TRUE.
  BOOL AddHeader(const SIPHeaderC& header);
  // Appends an entry to line i; FALSE when there is no line i.
  BOOL AddEntry(const PString& text, PINDEX i);
  // Line i itself; null when there is no line i.
  SIPHeaderC* operator[](PINDEX i) const { return lines_.GetAt(i); }
  // Entry j of line i; empty when either is missing.
  PString GetEntry(PINDEX i, PINDEX j) const;

  PINDEX GetSize() const { return lines_.GetSize(); }
  const PArray<SIPHeaderC>& GetLines() const { return lines_; }
  PArray<SIPHeaderC>& GetLines() { return lines_; }

  // The lines whose value is not empty, separated by "\r\n"; nothing after
  // the last.
  void PrintOn(std::ostream& strm) const override;
  // The same text appended to out.
  void AppendTo(std::string& out) const;
  PObject* Clone() const override;

 private:
  void CopyLinesFrom(const PArray<SIPHeaderC>& lines);

  PArray<SIPHeaderC> lines_;
};

// Comma-list headers. A header built from another comma-list header takes
// that header's name with its entries (shared, as SIPHeaderC shares them);
// one built from a received line takes the class's name.
#define SIP_COMMA_LIST_HEADER(cls, headerName)                                    \
  class cls : public SIPHeaderC {                                                 \
    PCLASSINFO(cls, SIPHeaderC);                                                  \
                                                                                  \
   public:                                                                        \
    explicit cls(const SIPHeaderC& other) : SIPHeaderC(headerName, other) {}      \
    explicit cls(const MimeHeader& header) : SIPHeaderC(headerName, header) {}    \
    explicit cls(const PString& text) : SIPHeaderC(headerName, text) {}           \
    explicit cls(const char* text) : SIPHeaderC(headerName, PString(text)) {}     \
    explicit cls(const PStringArray& items) : SIPHeaderC(headerName, items) {}    \
    cls() : SIPHeaderC(headerName) {}                                             \
    cls(const cls& other) : SIPHeaderC(other) {}                                  \
    ~cls() override;                                                              \
    cls& operator=(const cls& other) {                                            \
      SIPHeaderC::operator=(other);                                               \
      return *this;                                                               \
    }                                                                             \
    cls& operator=(const SIPHeaderC& other) {                                     \
      SIPHeaderC::operator=(other);                                               \
      return *this;                                                               \
    }                                                                             \
    using SIPHeaderC::operator=;                                                  \
  }

SIP_COMMA_LIST_HEADER(Accept, "Accept");
SIP_COMMA_LIST_HEADER(AcceptEncoding, "Accept-Encoding");
SIP_COMMA_LIST_HEADER(AcceptLanguage, "Accept-Language");
SIP_COMMA_LIST_HEADER(Allow, "Allow");
SIP_COMMA_LIST_HEADER(AllowEvents, "Allow-Events");
SIP_COMMA_LIST_HEADER(ContentEncoding, "Content-Encoding");
SIP_COMMA_LIST_HEADER(InReplyTo, "In-Reply-To");
SIP_COMMA_LIST_HEADER(ProxyRequire, "Proxy-Require");
SIP_COMMA_LIST_HEADER(Require, "Require");
SIP_COMMA_LIST_HEADER(Supported, "Supported");
SIP_COMMA_LIST_HEADER(Unsupported, "Unsupported");

#undef SIP_COMMA_LIST_HEADER

// List holders: all the lines of one comma-list header of a message.
// Copies are deep (each line cloned). Most report themselves as
// SIPHeaderCList; AllowEventsList carries class information of its own, as
// do ContactList (sip_contact.h) and the route-set holders
// (sip_route_set_header.h), which build on the two macros below.
#define SIP_LIST_HOLDER_BODY(cls, base, lineClass)                                \
 public:                                                                          \
  explicit cls(const PArray<lineClass>& lines) : base(lines) {}                   \
  cls(const cls& other) : base(other) {}                                          \
  cls() = default;                                                                \
  ~cls() override;                                                                \
  cls& operator=(const cls& other) {                                              \
    base::operator=(other);                                                       \
    return *this;                                                                 \
  }                                                                               \
  cls& operator=(const base& other) {                                             \
    base::operator=(other);                                                       \
    return *this;                                                                 \
  }                                                                               \
  static_assert(true, "")

#define SIP_COMMA_LIST_HOLDER(cls)                                                \
  class cls : public SIPHeaderCList {                                             \
    SIP_LIST_HOLDER_BODY(cls, SIPHeaderCList, SIPHeaderC);                        \
  }

#define SIP_NAMED_LIST_HOLDER(cls, base, lineClass)                               \
  class cls : public base {                                                       \
    PCLASSINFO(cls, base);                                                        \
    SIP_LIST_HOLDER_BODY(cls, base, lineClass);                                   \
  }

SIP_COMMA_LIST_HOLDER(AcceptList);
SIP_COMMA_LIST_HOLDER(AcceptEncodingList);
SIP_COMMA_LIST_HOLDER(AcceptLanguageList);
SIP_COMMA_LIST_HOLDER(AllowList);
SIP_NAMED_LIST_HOLDER(AllowEventsList, SIPHeaderCList, SIPHeaderC);
SIP_COMMA_LIST_HOLDER(ContentEncodingList);
SIP_COMMA_LIST_HOLDER(InReplyToList);
SIP_COMMA_LIST_HOLDER(ProxyRequireList);
SIP_COMMA_LIST_HOLDER(RequireList);
SIP_COMMA_LIST_HOLDER(SupportedList);
SIP_COMMA_LIST_HOLDER(UnsupportedList);

#undef SIP_COMMA_LIST_HOLDER
