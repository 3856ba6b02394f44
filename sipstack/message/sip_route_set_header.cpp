#include "sip_route_set_header.h"

#include <string_view>

#include "sip_text.h"

namespace {

// Whether the URI part of a written entry carries lr, bare or with a
// value: only the text between the first "<" and the next ">" counts, so an
// lr written as a header parameter of the entry does not.
bool HasLooseRouteMark(std::string_view text) {
  std::string_view uri = text;
  size_t lt = text.find('<');
  if (lt != std::string_view::npos) {
    size_t gt = text.find('>', lt + 1);
    uri = gt == std::string_view::npos ? text.substr(lt + 1) : text.substr(lt + 1, gt - lt - 1);
  }
  size_t semi = uri.find(';');
  while (semi != std::string_view::npos) {
    size_t next = uri.find(';', semi + 1);
    std::string_view piece = uri.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1);
    if (EqualsNoCase(TrimSpace(piece.substr(0, piece.find('='))), "lr")) return true;
    semi = next;
  }
  return false;
}

PString Printed(const PObject& obj) {
  PStringStream text;
  obj.PrintOn(text);
  return text;
}

}  // namespace

// ------------------------------------------------------------------ RouteURI

RouteURI::RouteURI() = default;

RouteURI::RouteURI(const RouteURI& other) : PObject(other), looseRoute_(other.looseRoute_), uri_(other.uri_) {}

RouteURI::RouteURI(const PString& text) { Parse(text); }

RouteURI::RouteURI(const SIPURI& uri, BOOL looseRoute) : looseRoute_(looseRoute ? 1 : 0), uri_(uri) {}

RouteURI::~RouteURI() = default;

RouteURI& RouteURI::operator=(const RouteURI& other) {
  if (this != &other) {
    looseRoute_ = other.looseRoute_;
    uri_ = other.uri_;
  }
  return *this;
}

RouteURI& RouteURI::operator=(const SIPURI& uri) {
  uri_ = uri;
  return *this;
}

void RouteURI::Parse(const PString& text) {
  // The URI assignment from text merges into what is there, so a RouteURI
  // read again (one out value over a whole route set) starts afresh and
  // keeps no parameter of the hop before.
  SIPURI uri;
  uri = text;
  uri_ = uri;
  looseRoute_ = HasLooseRouteMark(text.str()) ? 1 : 0;
}

void RouteURI::PrintOn(std::ostream& strm) const {
  strm << '<' << uri_.AsString(TRUE, TRUE, TRUE);
  // A URI that holds its own lr (lr=on and the like) is not given a second.
  if (looseRoute_ != 0 && uri_.FindParameter("lr") == P_MAX_INDEX) strm << ";lr";
  strm << '>';
}

PString RouteURI::AsString() const { return Printed(*this); }

// ---------------------------------------------------------------- SIPHeaderF

SIPHeaderF::SIPHeaderF(const PString& name) : SIPHeaderC(name) {}

SIPHeaderF::SIPHeaderF(const PString& name, const PString& text) : SIPHeaderC(name, text) {}

SIPHeaderF::SIPHeaderF(const PString& name, const MimeHeader& header) : SIPHeaderC(name, header) {}

SIPHeaderF::SIPHeaderF(const PString& name, const PStringArray& items) : SIPHeaderC(name, items) {}

SIPHeaderF::SIPHeaderF(const PString& name, const SIPHeaderF& other) : SIPHeaderC(name, other) {}

SIPHeaderF::SIPHeaderF(const SIPHeaderF& other) : SIPHeaderC(other) {}

SIPHeaderF::SIPHeaderF(const PString& name, const PArray<RouteURI>& routes) : SIPHeaderC(name) {
  for (PINDEX i = 0; i < routes.GetSize(); ++i) {
    const RouteURI* route = routes.GetAt(i);
    if (route != nullptr) PrependEntry(route->AsString());
  }
}

SIPHeaderF::~SIPHeaderF() = default;

SIPHeaderF& SIPHeaderF::operator=(const SIPHeaderF& other) {
  SIPHeaderC::operator=(other);
  return *this;
}

BOOL SIPHeaderF::AddURI(const PObject& uri, BOOL append) {
  if (append)
    AddEntry(Printed(uri));
  else
    PrependEntry(Printed(uri));
  return TRUE;
}

BOOL SIPHeaderF::GetURI(RouteURI& uri, PINDEX i) const {
  PString entry = GetEntry(i);
  if (entry.IsEmpty()) return FALSE;
  uri.Parse(entry);
  return TRUE;
}

BOOL SIPHeaderF::GetTopURI(SIPURI& uri) const {
  RouteURI top;
  if (!GetURI(top, 0)) return FALSE;
  uri = top.GetURI();
  return TRUE;
}

RouteURI SIPHeaderF::PopTopURI() { return RouteURI(PopTopEntry().GetTextRef()); }

RouteURI SIPHeaderF::PopLastURI() { return RouteURI(PopLastEntry().GetTextRef()); }

PObject* SIPHeaderF::Clone() const {
  critical_watch_t::scoped hold(Lock(), "SIPHeaderF::Clone");
  auto* copy = new SIPHeaderF(GetName());
  copy->CopyEntriesFrom(*this);
  copy->SetValue(GetStoredValue());
  return copy;
}

// ------------------------------------------------------------ SIPHeaderFList

SIPHeaderFList::SIPHeaderFList() = default;

SIPHeaderFList::SIPHeaderFList(const SIPHeaderFList& other) : PObject(other) {
  critical_watch_t::scoped hold(lock_, "SIPHeaderFList::operator =");
  // The new list is not reachable yet, so holding the source as well cannot
  // deadlock, and a copy (Clone too) never reads lines another thread is
  // popping.
  critical_watch_t::scoped source(other.lock_, "SIPHeaderFList::operator =");
  CopyLinesFrom(other.lines_);
}

SIPHeaderFList::SIPHeaderFList(const PArray<SIPHeaderF>& lines) {
  critical_watch_t::scoped hold(lock_, "SIPHeaderFList::operator =");
  CopyLinesFrom(lines);
}

SIPHeaderFList::~SIPHeaderFList() = default;

SIPHeaderFList& SIPHeaderFList::operator=(const SIPHeaderFList& other) {
  if (this == &other) return *this;
  critical_watch_t::scoped hold(lock_, "SIPHeaderFList::operator =");
  lines_ = PArray<SIPHeaderF>();
  CopyLinesFrom(other.lines_);
  return *this;
}

void SIPHeaderFList::CopyLinesFrom(const PArray<SIPHeaderF>& lines) {
  const PINDEX size = lines.GetSize();
  for (PINDEX i = 0; i < size; ++i) {
    const SIPHeaderF* line = lines.GetAt(i);
    if (line != nullptr) lines_.Append(static_cast<SIPHeaderF*>(line->Clone()));
  }
}

SIPHeaderF* SIPHeaderFList::operator[](PINDEX i) const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderFList::operator []");
  return lines_.GetAt(i);
}

SIPHeaderF* SIPHeaderFList::GetAt(PINDEX i) const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderFList::GetAt");
  return lines_.GetAt(i);
}

RouteURI SIPHeaderFList::GetAt(PINDEX i, PINDEX j) const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderFList::GetAt");
  RouteURI route;
  if (const SIPHeaderF* line = lines_.GetAt(i)) line->GetURI(route, j);
  return route;
}

SIPHeaderFList& SIPHeaderFList::operator+=(const SIPHeaderF& header) {
  critical_watch_t::scoped hold(lock_, "SIPHeaderFList::operator +=");
  lines_.Append(new SIPHeaderF(header));
  return *this;
}

BOOL SIPHeaderFList::AddHeader(const SIPHeaderF& header, BOOL append) {
  critical_watch_t::scoped hold(lock_, "SIPHeaderFList::AddHeader");
  if (append)
    lines_.Append(new SIPHeaderF(header));
  else
    lines_.InsertAt(0, new SIPHeaderF(header));
  return TRUE;
}

BOOL SIPHeaderFList::PrependURI(const PObject& uri, PINDEX i) {
  critical_watch_t::scoped hold(lock_, "SIPHeaderFList::PrependURI");
  SIPHeaderF* line = lines_.GetAt(i);
  if (line == nullptr) return FALSE;
  line->PrependEntry(Printed(uri));
  return TRUE;
}

RouteURI SIPHeaderFList::PopURI(bool top, const char* label) {
  critical_watch_t::scoped hold(lock_, label);
  const PINDEX size = lines_.GetSize();
  if (size == 0) return RouteURI();
  const PINDEX index = top ? 0 : size - 1;
  SIPHeaderF* line = lines_.GetAt(index);
  if (line == nullptr) return RouteURI();
  RouteURI route(top ? line->PopTopEntry().GetTextRef() : line->PopLastEntry().GetTextRef());
  if (line->GetEntryCount() == 0) lines_.RemoveAt(index);
  return route;
}

RouteURI SIPHeaderFList::PopTopURI() { return PopURI(true, "SIPHeaderFList::PopTopURI"); }

RouteURI SIPHeaderFList::PopLastURI() { return PopURI(false, "SIPHeaderFList::PopLastURI"); }

PINDEX SIPHeaderFList::GetSize() const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderFList::GetSize");
  return lines_.GetSize();
}

void SIPHeaderFList::PrintOn(std::ostream& strm) const {
  std::string text;
  AppendTo(text);
  strm.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void SIPHeaderFList::AppendTo(std::string& out) const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderFList::PrintOn");
  bool first = true;
  const PINDEX size = lines_.GetSize();
  for (PINDEX i = 0; i < size; ++i) {
    const SIPHeaderF* line = lines_.GetAt(i);
    if (line != nullptr && line->AppendLineUnlessEmpty(out, first ? std::string_view() : "\r\n")) first = false;
  }
}

PObject* SIPHeaderFList::Clone() const { return new SIPHeaderFList(*this); }

// -------------------------------------------------- the route-set headers

Path::~Path() = default;
RecordRoute::~RecordRoute() = default;
Route::~Route() = default;

PathList::~PathList() = default;
RecordRouteList::~RecordRouteList() = default;
RouteList::~RouteList() = default;
