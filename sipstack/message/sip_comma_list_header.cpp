#include "sip_comma_list_header.h"

#include <utility>

#include "sip_text.h"

namespace {

void AppendEntry(std::string& out, const StringParam& entry) {
  if (entry.GetFoldBefore() != 0) out += "\r\n\t";
  out += entry.GetTextRef().str();
  if (entry.GetFoldAfter() != 0) out += "\r\n\t";
}

// Whether a value without folds is already what its entries print: a
// first item without blanks around it, each later one a single blank and
// then no blank around it; and not empty. Most values a peer sends are, and
// are then kept as they are.
bool PrintsAsEntries(std::string_view value) {
  if (value.empty()) return false;
  bool first = true;
  bool kept = true;
  ForEachCommaItem(value, [&](std::string_view item) {
    if (!kept) return;
    if (!first) {
      if (item.empty() || item[0] != ' ') {
        kept = false;
        return;
      }
      item.remove_prefix(1);
    }
    first = false;
    if (!item.empty() && (IsSpace(item.front()) || IsSpace(item.back()))) kept = false;
  });
  return kept;
}

// A received value without folds as its entries print: the items
// trimmed, joined by ", ".
void AppendValueAsEntries(std::string& out, std::string_view value) {
  bool first = true;
  ForEachCommaItem(value, [&](std::string_view item) {
    if (!first) out += ", ";
    first = false;
    out += TrimSpace(item);
  });
}

StringParam* NewEntry(std::string_view text) {
  auto* entry = new StringParam;
  entry->ParseView(text);
  return entry;
}

// A fresh entry made from the trimmed text of entry, as the pops return it.
StringParam TrimmedCopy(const StringParam* entry) {
  StringParam out;
  if (entry != nullptr) out.ParseView(TrimSpace(entry->GetTextRef().str()));
  return out;
}

}  // namespace

std::vector<std::string_view> SplitCommaList(std::string_view value) {
  std::vector<std::string_view> items;
  ForEachCommaItem(value, [&](std::string_view item) { items.push_back(item); });
  return items;
}

// ---------------------------------------------------------------- SIPHeaderC

SIPHeaderC::SIPHeaderC(const PString& name) : SIPHeader(name, PString()) {}

SIPHeaderC::SIPHeaderC(const PString& name, const PString& text) : SIPHeader(name, PString()) {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::operator =");
  AppendItems(SIPHeader::StripHeaderName(text.str(), name.str()));
  PrepareBody();
}

SIPHeaderC::SIPHeaderC(const PString& name, const MimeHeader& header) : SIPHeader(name, PString()) {
  TakeReceivedValue(header.GetValue().str());
}

void SIPHeaderC::TakeReceivedValue(std::string_view value) {
  // The line is new and no other thread can reach it yet: no lock.
  // Most received lines are only printed or copied: their entries wait, as
  // the text they print. Without a fold, cutting that text again gives the
  // same entries, unless it is empty (one blank entry).
  if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
    if (PrintsAsEntries(value)) {
      pending_ = PString(value);
      RebuildValue();
      return;
    }
    std::string printed;
    printed.reserve(value.size() + 16);
    AppendValueAsEntries(printed, value);
    if (!printed.empty()) {
      pending_ = PString(std::move(printed));
      RebuildValue();
      return;
    }
  }
  AppendItems(value);
  RebuildValue();
}

SIPHeaderC::SIPHeaderC(const PString& name, const PStringArray& items) : SIPHeader(name, PString()) {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::operator =");
  for (PINDEX i = 0; i < items.GetSize(); ++i) {
    const PString* item = items.GetAt(i);
    entries_.Append(NewEntry(item != nullptr ? std::string_view(item->str()) : std::string_view()));
  }
  PrepareBody();
}

SIPHeaderC::SIPHeaderC(const PString& name, const SIPHeaderC& other) : SIPHeader(name, PString()) { operator=(other); }

SIPHeaderC::SIPHeaderC(const SIPHeaderC& other) : SIPHeader() { operator=(other); }

SIPHeaderC::~SIPHeaderC() = default;

SIPHeaderC& SIPHeaderC::operator=(const SIPHeaderC& other) {
  if (this == &other) return *this;
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::operator =");
  {
    // Sharing needs the other's list to exist.
    critical_watch_t::scoped theirs(other.lock_, "SIPHeaderC::operator =");
    other.MakeEntries();
  }
  pending_.MakeEmpty();
  entries_ = other.entries_;
  SetValue(other.GetStoredValue());
  SetName(other.GetName());
  return *this;
}

SIPHeaderC& SIPHeaderC::operator=(const MimeHeader& header) {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::operator =");
  AppendItems(header.GetValue().str());
  PrepareBody();
  return *this;
}

void SIPHeaderC::MakeEntries() const {
  if (pending_.IsEmpty()) return;
  const PString value(std::move(pending_));
  pending_.MakeEmpty();
  ForEachCommaItem(value.str(), [&](std::string_view item) { entries_.Append(NewEntry(item)); });
}

const PArray<StringParam>& SIPHeaderC::GetEntries() const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::GetEntries");
  MakeEntries();
  return entries_;
}

void SIPHeaderC::AppendItems(std::string_view value) {
  MakeEntries();
  ForEachCommaItem(value, [&](std::string_view item) { entries_.Append(NewEntry(item)); });
}

void SIPHeaderC::AddEntry(const PString& text) {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::AddEntry");
  MakeEntries();
  entries_.Append(NewEntry(text.str()));
}

void SIPHeaderC::PrependEntry(const PString& text) {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::PrependEntry");
  MakeEntries();
  entries_.InsertAt(0, NewEntry(text.str()));
}

PString SIPHeaderC::GetEntry(PINDEX i) const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::GetEntry");
  MakeEntries();
  const StringParam* entry = entries_.GetAt(i);
  return entry != nullptr ? PString(TrimSpace(entry->GetTextRef().str())) : PString();
}

BOOL SIPHeaderC::SetEntry(PINDEX i, const PString& text) {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::SetEntry");
  MakeEntries();
  StringParam* entry = entries_.GetAt(i);
  if (entry == nullptr) return FALSE;
  entry->Parse(text);
  return TRUE;
}

StringParam SIPHeaderC::RemoveEntry(PINDEX i) {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::RemoveEntry");
  MakeEntries();
  const StringParam* entry = entries_.GetAt(i);
  if (entry == nullptr) return StringParam();
  StringParam removed(*entry);
  entries_.RemoveAt(i);
  return removed;
}

StringParam SIPHeaderC::PopTopEntry() {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::PopTopEntry");
  MakeEntries();
  if (entries_.GetSize() == 0) return StringParam();
  StringParam top = TrimmedCopy(entries_.GetAt(0));
  entries_.RemoveAt(0);
  return top;
}

StringParam SIPHeaderC::PopLastEntry() {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::PopLastEntry");
  MakeEntries();
  const PINDEX size = entries_.GetSize();
  if (size == 0) return StringParam();
  StringParam last = TrimmedCopy(entries_.GetAt(size - 1));
  entries_.RemoveAt(size - 1);
  return last;
}

void SIPHeaderC::RemoveAll() {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::RemoveAll");
  pending_.MakeEmpty();
  entries_ = PArray<StringParam>();
}

PINDEX SIPHeaderC::GetEntryCount() const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::GetEntryCount");
  MakeEntries();
  return entries_.GetSize();
}

bool SIPHeaderC::HasEmptyValue() const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::HasEmptyValue");
  return EmptyValueHeld();
}

bool SIPHeaderC::EmptyValueHeld() const {
  if (!pending_.IsEmpty()) return false;
  const PINDEX size = entries_.GetSize();
  if (size == 0) return true;
  if (size > 1) return false;
  const StringParam* entry = entries_.GetAt(0);
  return entry == nullptr ||
         (entry->GetTextRef().IsEmpty() && entry->GetFoldBefore() == 0 && entry->GetFoldAfter() == 0);
}

void SIPHeaderC::AppendEntriesTo(std::string& out) const {
  if (!pending_.IsEmpty()) {
    out += pending_.str();
    return;
  }
  const PINDEX size = entries_.GetSize();
  for (PINDEX i = 0; i < size; ++i) {
    if (i > 0) out += ", ";
    if (const StringParam* entry = entries_.GetAt(i)) AppendEntry(out, *entry);
  }
}

void SIPHeaderC::CopyEntriesFrom(const SIPHeaderC& other) {
  {
    critical_watch_t::scoped theirs(other.lock_, "SIPHeaderC::CopyEntriesFrom");
    if (!other.pending_.IsEmpty()) {
      // Entries still to be made copy as the value they come from.
      if (entries_.GetSize() == 0 && pending_.IsEmpty()) {
        pending_ = other.pending_;
        return;
      }
      other.MakeEntries();
    }
  }
  MakeEntries();
  const PINDEX size = other.entries_.GetSize();
  for (PINDEX i = 0; i < size; ++i) {
    const StringParam* entry = other.entries_.GetAt(i);
    entries_.Append(entry != nullptr ? new StringParam(*entry) : new StringParam);
  }
}

void SIPHeaderC::PrintOn(std::ostream& strm) const {
  // One line text per thread keeps its capacity; building it calls out to
  // nothing that prints, so it is never in use twice.
  thread_local std::string line;
  line.clear();
  SIPHeaderC::AppendLineTo(line);
  strm.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void SIPHeaderC::AppendLineTo(std::string& out) const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::PrintOn");
  AppendLineHeld(out);
}

bool SIPHeaderC::AppendLineUnlessEmpty(std::string& out, std::string_view before) const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::PrintOn");
  if (EmptyValueHeld()) return false;
  out.append(before);
  AppendLineHeld(out);
  return true;
}

void SIPHeaderC::AppendLineHeld(std::string& out) const {
  out.append(GetName().str()).append(": ");
  AppendEntriesTo(out);
}

PObject* SIPHeaderC::Clone() const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::Clone");
  auto* copy = new SIPHeaderC(GetName());
  copy->CopyEntriesFrom(*this);
  copy->SetValue(GetStoredValue());
  return copy;
}

void SIPHeaderC::PrepareBody() const {
  critical_watch_t::scoped hold(lock_, "SIPHeaderC::PrepareBody");
  RebuildValue();
}

void SIPHeaderC::RebuildValue() const {
  if (!pending_.IsEmpty()) {
    SetValue(pending_);
    return;
  }
  std::string body;
  body.reserve(32 * static_cast<size_t>(entries_.GetSize()));
  AppendEntriesTo(body);
  SetValue(PString(std::move(body)));
}

// ------------------------------------------------------------ SIPHeaderCList

SIPHeaderCList::SIPHeaderCList() = default;

SIPHeaderCList::SIPHeaderCList(const SIPHeaderCList& other) : PObject(other) { CopyLinesFrom(other.lines_); }

SIPHeaderCList::SIPHeaderCList(const PArray<SIPHeaderC>& lines) { CopyLinesFrom(lines); }

SIPHeaderCList::~SIPHeaderCList() = default;

SIPHeaderCList& SIPHeaderCList::operator=(const SIPHeaderCList& other) {
  if (this == &other) return *this;
  lines_ = PArray<SIPHeaderC>();
  CopyLinesFrom(other.lines_);
  return *this;
}

void SIPHeaderCList::CopyLinesFrom(const PArray<SIPHeaderC>& lines) {
  const PINDEX size = lines.GetSize();
  for (PINDEX i = 0; i < size; ++i) {
    const SIPHeaderC* line = lines.GetAt(i);
    if (line != nullptr) lines_.Append(static_cast<SIPHeaderC*>(line->Clone()));
  }
}

BOOL SIPHeaderCList::AddHeader(const SIPHeaderC& header) {
  lines_.Append(new SIPHeaderC(header));
  return TRUE;
}

BOOL SIPHeaderCList::AddEntry(const PString& text, PINDEX i) {
  SIPHeaderC* line = lines_.GetAt(i);
  if (line == nullptr) return FALSE;
  line->AddEntry(text);
  return TRUE;
}

PString SIPHeaderCList::GetEntry(PINDEX i, PINDEX j) const {
  const SIPHeaderC* line = lines_.GetAt(i);
  return line != nullptr ? line->GetEntry(j) : PString();
}

void SIPHeaderCList::PrintOn(std::ostream& strm) const {
  std::string text;
  AppendTo(text);
  strm.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void SIPHeaderCList::AppendTo(std::string& out) const {
  bool first = true;
  const PINDEX size = lines_.GetSize();
  for (PINDEX i = 0; i < size; ++i) {
    const SIPHeaderC* line = lines_.GetAt(i);
    if (line != nullptr && line->AppendLineUnlessEmpty(out, first ? std::string_view() : "\r\n")) first = false;
  }
}

PObject* SIPHeaderCList::Clone() const { return new SIPHeaderCList(*this); }

// ------------------------------------------------- the comma-list headers

// Out of line, so each class's virtual table has one home.
Accept::~Accept() = default;
AcceptEncoding::~AcceptEncoding() = default;
AcceptLanguage::~AcceptLanguage() = default;
Allow::~Allow() = default;
AllowEvents::~AllowEvents() = default;
ContentEncoding::~ContentEncoding() = default;
InReplyTo::~InReplyTo() = default;
ProxyRequire::~ProxyRequire() = default;
Require::~Require() = default;
Supported::~Supported() = default;
Unsupported::~Unsupported() = default;

AcceptList::~AcceptList() = default;
AcceptEncodingList::~AcceptEncodingList() = default;
AcceptLanguageList::~AcceptLanguageList() = default;
AllowList::~AllowList() = default;
AllowEventsList::~AllowEventsList() = default;
ContentEncodingList::~ContentEncodingList() = default;
InReplyToList::~InReplyToList() = default;
ProxyRequireList::~ProxyRequireList() = default;
RequireList::~RequireList() = default;
SupportedList::~SupportedList() = default;
UnsupportedList::~UnsupportedList() = default;
