// Route sets: Route, Record-Route and Path.
//
// RouteURI is one hop, a URI and a loose-route flag, written "<" URI ">" or
// "<" URI ";lr>". SIPHeaderF is one route header line, a comma list whose
// entries are such texts; it shares its entries on copy exactly as
// SIPHeaderC does, so a Route line handed out of a message and popped
// changes the message's line. SIPHeaderFList holds all the lines of one
// route header under its own "sip-hdr-f" lock, taken before any line's
// "sip-hdr-c" lock; its copies are deep.
#pragma once

#include <cstdint>
#include <ostream>

#include "critical_watch.h"
#include "ptlib.h"
#include "sip_comma_list_header.h"
#include "sip_header.h"
#include "sip_uri.h"

class RouteURI : public PObject {
  PCLASSINFO(RouteURI, PObject);

 public:
  // Default URI, strict.
  RouteURI();
  RouteURI(const RouteURI& other);
  // Default URI, strict, then Parse.
  explicit RouteURI(const PString& text);
  explicit RouteURI(const char* text) : RouteURI(PString(text)) {}
  RouteURI(const SIPURI& uri, BOOL looseRoute);
  ~RouteURI() override;

  RouteURI& operator=(const RouteURI& other);
  // A new URI; the flag keeps its value.
  RouteURI& operator=(const SIPURI& uri);

  // URI and flag from a written entry. The flag is set when the URI part
  // (between "<" and ">") carries an lr parameter, in any case, with or
  // without a value; an lr behind the ">" does not count.
  void Parse(const PString& text);

  // "<" URI ">", or "<" URI ";lr>" for a loose router (";lr" is left out
  // when the URI carries an lr parameter of its own).
  void PrintOn(std::ostream& strm) const override;
  PString AsString() const;
  PObject* Clone() const override { return new RouteURI(*this); }

  const SIPURI& GetURI() const { return uri_; }
  SIPURI& GetURI() { return uri_; }
  void SetURI(const SIPURI& uri) { uri_ = uri; }
  BOOL IsLooseRoute() const { return looseRoute_ != 0 ? TRUE : FALSE; }
  void SetLooseRoute(BOOL looseRoute) { looseRoute_ = looseRoute ? 1 : 0; }

 private:
  int32_t looseRoute_ = 0;
  SIPURI uri_;
};

class SIPHeaderF : public SIPHeaderC {
  PCLASSINFO(SIPHeaderF, SIPHeaderC);

 public:
  // As the SIPHeaderC constructors of the same arguments.
  explicit SIPHeaderF(const PString& name);
  SIPHeaderF(const PString& name, const PString& text);
  SIPHeaderF(const PString& name, const char* text) : SIPHeaderF(name, PString(text)) {}
  SIPHeaderF(const PString& name, const MimeHeader& header);
  SIPHeaderF(const PString& name, const PStringArray& items);
  // Takes over the other's name and value text and shares its entries.
  SIPHeaderF(const PString& name, const SIPHeaderF& other);
  SIPHeaderF(const SIPHeaderF& other);
  // Each route put first in turn: the line holds them in reverse order, as
  // a route set built from Record-Route lines needs.
  SIPHeaderF(const PString& name, const PArray<RouteURI>& routes);
  ~SIPHeaderF() override;

  // Shares the other's entries, as SIPHeaderC::operator=.
  SIPHeaderF& operator=(const SIPHeaderF& other);
  using SIPHeaderC::operator=;

  // The object (a RouteURI or a SIPURI) as it prints, added last when
  // append is TRUE, first otherwise. TRUE.
  BOOL AddURI(const PObject& uri, BOOL append = TRUE);
  // Entry i parsed into uri: TRUE; FALSE and uri untouched when entry i is
  // empty or missing.
  BOOL GetURI(RouteURI& uri, PINDEX i) const;
  // The URI of entry 0; FALSE when it is empty or missing.
  BOOL GetTopURI(SIPURI& uri) const;
  // Take the first or last entry out, parsed; a default RouteURI when the
  // line has none.
  RouteURI PopTopURI();
  RouteURI PopLastURI();

  // A SIPHeaderF with this name and value text and its own entries.
  PObject* Clone() const override;
};

class SIPHeaderFList : public PObject {
  PCLASSINFO(SIPHeaderFList, PObject);

 public:
  SIPHeaderFList();
  // Copies are deep: each line cloned. The copy constructor (and Clone)
  // hold the source's lock too; operator= holds only the written list's,
  // so two lists assigned to each other on two threads cannot deadlock.
  SIPHeaderFList(const SIPHeaderFList& other);
  explicit SIPHeaderFList(const PArray<SIPHeaderF>& lines);
  ~SIPHeaderFList() override;
  SIPHeaderFList& operator=(const SIPHeaderFList& other);

  // Line i itself; null when there is no line i. Not to be used after the
  // list has changed.
  SIPHeaderF* operator[](PINDEX i) const;
  SIPHeaderF* GetAt(PINDEX i) const;
  // Entry j of line i; a default RouteURI when either is missing or the
  // entry is empty.
  RouteURI GetAt(PINDEX i, PINDEX j) const;

  // Appends a line that shares its entries with header.
  SIPHeaderFList& operator+=(const SIPHeaderF& header);
  // The same line put after all lines (append TRUE) or before them. TRUE.
  BOOL AddHeader(const SIPHeaderF& header, BOOL append = TRUE);
  // The object as it prints, put first in line i. FALSE when there is no
  // line i.
  BOOL PrependURI(const PObject& uri, PINDEX i);
  // The first entry of the first line, or the last of the last, taken out
  // and parsed; a line left without entries leaves the list. A default
  // RouteURI when there is no line.
  RouteURI PopTopURI();
  RouteURI PopLastURI();

  PINDEX GetSize() const;
  // The lines themselves, for the thread that owns the list.
  const PArray<SIPHeaderF>& GetLines() const { return lines_; }

  // The lines whose value is not empty, separated by "\r\n"; nothing after
  // the last.
  void PrintOn(std::ostream& strm) const override;
  // The same text appended to out.
  void AppendTo(std::string& out) const;
  PObject* Clone() const override;

 private:
  // The message parser adds received lines without a copy.
  friend struct SIPMessageParser;
  void CopyLinesFrom(const PArray<SIPHeaderF>& lines);
  RouteURI PopURI(bool top, const char* label);

  mutable critical_watch_t lock_{"sip-hdr-f"};
  PArray<SIPHeaderF> lines_;
};

// Route-set headers. A line built from a list of routes holds them in
// reverse order (SIPHeaderF); one built from another route line shares its
// entries and takes its name.
#define SIP_ROUTE_SET_HEADER(cls, headerName)                                     \
  class cls : public SIPHeaderF {                                                 \
    PCLASSINFO(cls, SIPHeaderF);                                                  \
                                                                                  \
   public:                                                                        \
    explicit cls(const PArray<RouteURI>& routes) : SIPHeaderF(headerName, routes) {} \
    explicit cls(const MimeHeader& header) : SIPHeaderF(headerName, header) {}    \
    explicit cls(const PString& text) : SIPHeaderF(headerName, text) {}           \
    explicit cls(const char* text) : SIPHeaderF(headerName, PString(text)) {}     \
    explicit cls(const PStringArray& items) : SIPHeaderF(headerName, items) {}    \
    explicit cls(const SIPHeaderF& other) : SIPHeaderF(headerName, other) {}      \
    cls() : SIPHeaderF(headerName) {}                                             \
    cls(const cls& other) : SIPHeaderF(other) {}                                  \
    ~cls() override;                                                              \
    cls& operator=(const cls& other) {                                            \
      SIPHeaderF::operator=(other);                                               \
      return *this;                                                               \
    }                                                                             \
    cls& operator=(const SIPHeaderF& other) {                                     \
      SIPHeaderF::operator=(other);                                               \
      return *this;                                                               \
    }                                                                             \
    using SIPHeaderF::operator=;                                                  \
  }

SIP_ROUTE_SET_HEADER(Path, "Path");
SIP_ROUTE_SET_HEADER(RecordRoute, "Record-Route");
SIP_ROUTE_SET_HEADER(Route, "Route");

#undef SIP_ROUTE_SET_HEADER

// The holders of all the lines of one route-set header of a message.
SIP_NAMED_LIST_HOLDER(PathList, SIPHeaderFList, SIPHeaderF);
SIP_NAMED_LIST_HOLDER(RecordRouteList, SIPHeaderFList, SIPHeaderF);
SIP_NAMED_LIST_HOLDER(RouteList, SIPHeaderFList, SIPHeaderF);
