#include "sip_header.h"

#include <string>

#include "sip_header_names.h"
#include "sip_text.h"

namespace {

// Walks a parameter list, handing every non-empty piece between separators
// (outside double quotes and angle brackets) to take. A quote or bracket
// that is never closed ends the walk and drops its piece.
template <class Take>
void WalkParameterList(std::string_view value, char separator, Take&& take) {
  const bool plain = MimeParam::IsPlainList(value);
  size_t start = 0;
  while (start < value.size()) {
    size_t end = plain ? MimeParam::FindPlainSeparator(value, start, separator)
                       : MimeParam::FindSeparator(value, start, separator);
    if (end == std::string_view::npos) return;
    if (end > start) take(value.substr(start, end - start));
    start = end + 1;
  }
}

// The parameter a piece makes (cut to its longest length first), or null
// for a piece without "=".
MimeParam* PieceToParam(std::string_view piece) {
  if (piece.size() > MimeParam::MaxPieceLength) piece = piece.substr(0, MimeParam::MaxPieceLength);
  if (piece.find('=') == std::string_view::npos) return nullptr;
  auto* param = new MimeParam;
  param->ParseView(piece);
  return param;
}

std::string_view ParameterListOf(const PString& text) { return SIPHeader::StripHeaderName(text.str(), {}); }

}  // namespace

// ---------------------------------------------------------------- MimeHeader

MimeHeader::MimeHeader() = default;

MimeHeader::MimeHeader(const PString& line) { operator=(line); }

MimeHeader::MimeHeader(const PString& name, const PString& value)
    : name_(ExpandCompactHeaderName(name)), value_(value) {}

MimeHeader::MimeHeader(const MimeHeader& other)
    : PObject(other), name_(ExpandCompactHeaderName(other.name_)), value_(other.value_) {}

MimeHeader::~MimeHeader() = default;

MimeHeader& MimeHeader::operator=(const PString& line) {
  SplitHeaderLine(line, name_, value_);
  if (name_.GetLength() == 1) name_ = ExpandCompactHeaderName(name_);
  return *this;
}

MimeHeader& MimeHeader::operator=(const MimeHeader& other) {
  if (this != &other) {
    name_ = ExpandCompactHeaderName(other.name_);
    value_ = other.value_;
  }
  return *this;
}

void MimeHeader::SetName(const PString& name) { name_ = ExpandCompactHeaderName(name); }

void MimeHeader::PrintOn(std::ostream& strm) const { strm << name_ << ": " << value_; }

PObject* MimeHeader::Clone() const {
  auto* copy = new MimeHeader;
  *copy = *this;
  return copy;
}

MimeHeader MimeHeader::FromText(const PString& text, std::string_view ownName) {
  std::string_view stripped;
  const std::string_view value = SIPHeader::StripHeaderName(text.str(), ownName, &stripped);
  MimeHeader header;
  if (!stripped.empty()) header.name_.str().assign(ExpandCompactHeaderNameView(stripped));
  header.value_.str().assign(value);
  return header;
}

PString MimeHeader::AsString() const {
  PString text;
  text.str().reserve(static_cast<size_t>(name_.GetLength() + value_.GetLength() + 2));
  text.str().append(name_.str()).append(": ").append(value_.str());
  return text;
}

// ----------------------------------------------------------------- SIPHeader

SIPHeader::SIPHeader() = default;

SIPHeader::SIPHeader(const PString& name, const PString& text)
    : name_(name), value_(StripHeaderName(text.str(), name.str())) {}

SIPHeader::SIPHeader(const SIPHeader& other) : PObject(other), name_(other.name_), value_(other.value_) {}

SIPHeader::SIPHeader(const MimeHeader& header) : name_(header.GetName()), value_(header.GetValue()) {}

SIPHeader::~SIPHeader() = default;

SIPHeader& SIPHeader::operator=(const SIPHeader& other) {
  if (this != &other) {
    name_ = other.name_;
    value_ = other.value_;
  }
  return *this;
}

SIPHeader& SIPHeader::operator=(const MimeHeader& header) {
  name_ = header.GetName();
  value_ = header.GetValue();
  return *this;
}

SIPHeader& SIPHeader::operator=(const PString& text) {
  if (&text == &name_ || &text == &value_) return operator=(PString(text));
  std::string_view stripped;
  std::string_view value = StripHeaderName(text.str(), name_.str(), &stripped);
  if (name_.IsEmpty() && !stripped.empty()) name_.str().assign(ExpandCompactHeaderNameView(stripped));
  value_.str().assign(value);
  return *this;
}

std::string_view SIPHeader::StripHeaderName(std::string_view text, std::string_view ownName,
                                            std::string_view* strippedName) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return text;
  std::string_view name = text.substr(0, colon);
  while (!name.empty() && IsWsp(name.back())) name.remove_suffix(1);
  if (name.empty()) return text;

  // A received value such as "Re: lunch" or "\"Sales: EU\" <sip:a@b>" must
  // stay whole, so only a header name counts, and only this header's own
  // when it has one.
  bool strip;
  if (ownName.empty())
    strip = IsKnownHeaderName(name) || IsCompactHeaderName(name);
  else
    strip = IsSameHeaderName(name, ownName);
  if (!strip) return text;

  std::string_view value = text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (strippedName != nullptr) *strippedName = name;
  return value;
}

const PString& SIPHeader::GetValue() const {
  PrepareBody();
  return value_;
}

PString SIPHeader::AsString() const {
  PStringStream strm;
  PrintOn(strm);
  return strm;
}

void SIPHeader::PrintOn(std::ostream& strm) const {
  // Built in one text and written at once: a stream insert per piece costs
  // more than the copy.
  thread_local std::string line;
  line.clear();
  SIPHeader::AppendLineTo(line);
  strm.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void SIPHeader::AppendLineTo(std::string& out) const {
  if (!name_.IsEmpty()) out.append(name_.str()).append(": ");
  out.append(value_.str());
}

PObject* SIPHeader::Clone() const {
  auto* copy = new SIPHeader;
  copy->name_ = name_;
  copy->value_ = GetValue();
  return copy;
}

void SIPHeader::PrepareBody() const {}

// ----------------------------------------------------------------- MimeParam

MimeParam::MimeParam() = default;

MimeParam::MimeParam(const PString& name, const PString& value) : name_(name), value_(value) {}

MimeParam::MimeParam(const PString& text) { ParseView(text.str()); }

MimeParam::MimeParam(const char* text) { ParseView(text != nullptr ? std::string_view(text) : std::string_view()); }

MimeParam::MimeParam(const MimeParam& other)
    : PObject(other),
      name_(other.name_),
      value_(other.value_),
      foldBefore_(other.foldBefore_),
      foldAfter_(other.foldAfter_) {}

MimeParam::~MimeParam() = default;

MimeParam& MimeParam::operator=(const MimeParam& other) {
  if (this != &other) {
    name_ = other.name_;
    value_ = other.value_;
    foldBefore_ = other.foldBefore_;
    foldAfter_ = other.foldAfter_;
  }
  return *this;
}

void MimeParam::Parse(const PString& text) {
  if (&text == &name_ || &text == &value_) {
    PString copy(text);
    ParseView(copy.str());
  } else {
    ParseView(text.str());
  }
}

void MimeParam::ParseView(std::string_view text) {
  // Line folds inside a parameter are dropped; most texts have none, so
  // only those pay for a copy.
  std::string unfolded;
  if (text.find("\r\n") != std::string_view::npos) {
    unfolded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
        continue;
      }
      unfolded.push_back(text[i]);
    }
    text = unfolded;
  }

  foldBefore_ = 0;
  foldAfter_ = 0;
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    name_.MakeEmpty();
    value_.str().assign(text);
    return;
  }
  // Cut at the first "=" only, so a value holding "=" (a Base64 nonce, a
  // quoted "a = b") keeps its text as written.
  name_.str().assign(TrimSpace(text.substr(0, equals)));
  value_.str().assign(TrimSpace(text.substr(equals + 1)));
}

void MimeParam::AppendTo(std::string& out) const {
  if (foldBefore_ != 0) out += "\r\n\t";
  out += name_.str();
  if (!value_.IsEmpty()) {
    out += '=';
    out += value_.str();
  }
  if (foldAfter_ != 0) out += "\r\n\t";
}

void MimeParam::PrintOn(std::ostream& strm) const {
  std::string text;
  AppendTo(text);
  strm.write(text.data(), static_cast<std::streamsize>(text.size()));
}

PString MimeParam::AsString() const {
  PStringStream strm;
  PrintOn(strm);
  return strm;
}

size_t MimeParam::FindSeparator(std::string_view value, size_t from, char separator, bool quotedPairs) {
  const size_t n = value.size();
  for (size_t i = from; i < n; ++i) {
    char c = value[i];
    if (c == separator) return i;
    if (c == '"') {
      size_t j = i + 1;
      while (j < n && value[j] != '"') j += (quotedPairs && value[j] == '\\') ? 2 : 1;
      if (j >= n) return std::string_view::npos;
      i = j;
    } else if (c == '<') {
      size_t close = value.find('>', i + 1);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close;
    }
  }
  return n;
}

void MimeParam::ParseListValue(std::string_view value, PArray<MimeParam>& params, char separator) {
  params.RemoveAll();
  WalkParameterList(value, separator, [&](std::string_view piece) {
    if (MimeParam* param = PieceToParam(piece)) params.Append(param);
  });
}

void MimeParam::ParseList(const MimeHeader& header, PArray<MimeParam>& params, char separator) {
  ParseListValue(header.GetValue().str(), params, separator);
}

void MimeParam::ParseList(const PString& text, PArray<MimeParam>& params, char separator) {
  ParseListValue(ParameterListOf(text), params, separator);
}

void MimeParam::ParseList(const char* text, PArray<MimeParam>& params, char separator) {
  ParseList(PString(text), params, separator);
}

namespace {

void FillDictionary(std::string_view value, PDictionary<PCaselessString, MimeParam>& params, char separator) {
  params.RemoveAll();
  WalkParameterList(value, separator, [&](std::string_view piece) {
    if (MimeParam* param = PieceToParam(piece)) params.SetAt(PCaselessString(param->GetName()), param);
  });
}

}  // namespace

void MimeParam::ParseDictionary(const MimeHeader& header, PDictionary<PCaselessString, MimeParam>& params,
                                char separator) {
  FillDictionary(header.GetValue().str(), params, separator);
}

void MimeParam::ParseDictionary(const PString& text, PDictionary<PCaselessString, MimeParam>& params,
                                char separator) {
  FillDictionary(ParameterListOf(text), params, separator);
}

// --------------------------------------------------------------- StringParam

StringParam::StringParam() = default;

StringParam::StringParam(const PString& text) { ParseView(text.str()); }

StringParam::StringParam(const char* text) {
  ParseView(text != nullptr ? std::string_view(text) : std::string_view());
}

StringParam::StringParam(const StringParam& other)
    : PObject(other), text_(other.text_), foldBefore_(other.foldBefore_), foldAfter_(other.foldAfter_) {}

StringParam::~StringParam() = default;

StringParam& StringParam::operator=(const StringParam& other) {
  if (this != &other) {
    text_ = other.text_;
    foldBefore_ = other.foldBefore_;
    foldAfter_ = other.foldAfter_;
  }
  return *this;
}

void StringParam::Parse(const PString& text) {
  if (&text == &text_) {
    PString copy(text);
    ParseView(copy.str());
  } else {
    ParseView(text.str());
  }
}

void StringParam::ParseView(std::string_view text) {
  foldBefore_ = text.starts_with("\r\n") ? 1 : 0;
  foldAfter_ = text.ends_with("\r\n") ? 1 : 0;
  text_.str().assign(TrimSpace(text));
}

void StringParam::PrintOn(std::ostream& strm) const {
  if (foldBefore_ != 0) strm << "\r\n\t";
  strm << text_;
  if (foldAfter_ != 0) strm << "\r\n\t";
}

PString StringParam::AsString() const {
  PStringStream strm;
  PrintOn(strm);
  return strm;
}

// ------------------------------------------------------------ MimeHeaderList

MimeHeaderList::MimeHeaderList() = default;

MimeHeaderList::MimeHeaderList(const MimeHeaderList& other) : PObject(other), headers_(other.headers_) {}

MimeHeaderList::MimeHeaderList(std::istream& strm) { ReadFrom(strm); }

MimeHeaderList::~MimeHeaderList() = default;

MimeHeaderList& MimeHeaderList::operator=(const MimeHeaderList& other) {
  headers_ = other.headers_;
  return *this;
}

void MimeHeaderList::ReadFrom(std::istream& strm) {
  headers_.RemoveAll();
  std::string pending;
  std::string line;
  while (std::getline(strm, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (IsWsp(line.front()) && !pending.empty()) {
      pending += line;
      continue;
    }
    if (!pending.empty()) AddHeader(PString(std::move(pending)));
    pending = std::move(line);
    line.clear();
  }
  if (!pending.empty()) AddHeader(PString(std::move(pending)));
}

void MimeHeaderList::PrintOn(std::ostream& strm) const {
  for (PINDEX i = 0; i < headers_.GetSize(); ++i) {
    const MimeHeader* header = headers_.GetAt(i);
    if (header != nullptr) strm << *header << "\r\n";
  }
}

void MimeHeaderList::AddHeader(const MimeHeader& header) { headers_.Append(new MimeHeader(header)); }

void MimeHeaderList::AddHeader(const PString& line) {
  if (line.IsEmpty()) return;
  headers_.Append(new MimeHeader(line));
}

MimeHeader* MimeHeaderList::GetHeader(const PString& name, PINDEX n) const {
  for (PINDEX i = 0; i < headers_.GetSize(); ++i) {
    MimeHeader* header = headers_.GetAt(i);
    if (header != nullptr && (header->GetName() *= name) && n-- == 0) return header;
  }
  return nullptr;
}

int32_t MimeHeaderList::GetInteger(const PString& name, int32_t defaultValue, PINDEX n) const {
  const MimeHeader* header = GetHeader(name, n);
  return header != nullptr ? header->GetValue().AsInteger(10) : defaultValue;
}

PString MimeHeaderList::GetString(const PString& name, const PString& defaultValue, PINDEX n) const {
  const MimeHeader* header = GetHeader(name, n);
  return header != nullptr ? header->GetValue() : defaultValue;
}
