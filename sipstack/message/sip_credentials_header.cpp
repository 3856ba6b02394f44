#include "sip_credentials_header.h"

#include <string>
#include <utility>

namespace {

// Cuts a name at blanks (tabs do not count), dropping empty pieces. True
// only when exactly two pieces result: a scheme and a parameter name.
bool SplitSchemeWord(std::string_view name, std::string_view& scheme, std::string_view& word) {
  std::string_view pieces[2];
  int count = 0;
  size_t pos = 0;
  while (pos < name.size()) {
    if (name[pos] == ' ') {
      ++pos;
      continue;
    }
    size_t end = name.find(' ', pos);
    if (end == std::string_view::npos) end = name.size();
    if (count == 2) return false;
    pieces[count++] = name.substr(pos, end - pos);
    pos = end;
  }
  if (count != 2) return false;
  scheme = pieces[0];
  word = pieces[1];
  return true;
}

// The same text MimeParam::PrintOn writes.
void AppendParam(std::string& out, const MimeParam& param) {
  if (param.GetFoldBefore() != 0) out += "\r\n\t";
  out += param.GetName().str();
  if (!param.GetValue().IsEmpty()) {
    out += '=';
    out += param.GetValue().str();
  }
  if (param.GetFoldAfter() != 0) out += "\r\n\t";
}

}  // namespace

void SIPHeaderD::AppendPiece(std::string_view piece) {
  if (piece.size() > MimeParam::MaxPieceLength) piece = piece.substr(0, MimeParam::MaxPieceLength);
  if (piece.find('=') == std::string_view::npos) return;
  auto* param = new MimeParam;
  param->ParseView(piece);
  parameters_.Append(param);
}

SIPHeaderD::SIPHeaderD(const PString& name) : SIPHeader(name, PString()) {}

SIPHeaderD::SIPHeaderD(const PString& name, const PString& text) : SIPHeader(name, PString()) {
  Parse(SIPHeader::StripHeaderName(text.str(), name.str()));
}

SIPHeaderD::SIPHeaderD(const PString& name, const MimeHeader& header) : SIPHeader(name, PString()) {
  Parse(header.GetValue().str());
}

SIPHeaderD::SIPHeaderD(const PString& name, const SIPHeaderD& other) : SIPHeader(name, PString()) {
  *this = other;
}

SIPHeaderD::SIPHeaderD(const SIPHeaderD& other)
    : SIPHeader(other), parameters_(other.parameters_), scheme_(other.scheme_) {}

SIPHeaderD::~SIPHeaderD() = default;

SIPHeaderD& SIPHeaderD::operator=(const SIPHeaderD& other) {
  if (this == &other) return *this;
  SIPHeader::operator=(other);
  scheme_ = other.scheme_;
  parameters_ = other.parameters_;
  return *this;
}

void SIPHeaderD::Parse(std::string_view value) {
  scheme_.MakeEmpty();
  parameters_.RemoveAll();
  // Cut as MimeParam::ParseList cuts, except that a backslash inside quotes
  // escapes the next byte: a username or realm may hold \" and a comma.
  size_t start = 0;
  while (start < value.size()) {
    size_t end = MimeParam::FindSeparator(value, start, ',', true);
    if (end == std::string_view::npos) break;
    if (end > start) AppendPiece(value.substr(start, end - start));
    start = end + 1;
  }
  if (MimeParam* first = parameters_.GetAt(0)) {
    std::string_view scheme, word;
    if (SplitSchemeWord(first->GetName().str(), scheme, word)) {
      scheme_ = PString(scheme);
      first->SetName(PString(word));
    }
  }
  PrepareBody();
}

void SIPHeaderD::AddParameter(const PString& name, const PString& value) {
  parameters_.Append(new MimeParam(name, value));
  PrepareBody();
}

BOOL SIPHeaderD::GetParameter(const PString& name, PString& value, int32_t n) const {
  if (n < 0) return FALSE;
  for (PINDEX i = 0; i < parameters_.GetSize(); ++i) {
    const MimeParam* param = parameters_.GetAt(i);
    if (param == nullptr || !(param->GetName() *= name)) continue;
    if (n-- == 0) {
      value = param->GetValue();
      return TRUE;
    }
  }
  return FALSE;
}

std::string SIPHeaderD::BuildBody() const {
  std::string body;
  if (!scheme_.IsEmpty()) {
    body += scheme_.str();
    body += ' ';
  }
  bool first = true;
  for (PINDEX i = 0; i < parameters_.GetSize(); ++i) {
    const MimeParam* param = parameters_.GetAt(i);
    if (param == nullptr) continue;
    if (!first) body += ", ";
    first = false;
    AppendParam(body, *param);
  }
  return body;
}

void SIPHeaderD::PrintOn(std::ostream& strm) const {
  strm << GetName() << ": " << BuildBody();
}

void SIPHeaderD::AppendLineTo(std::string& out) const {
  out.append(GetName().str()).append(": ").append(BuildBody());
}

PObject* SIPHeaderD::Clone() const {
  auto* copy = new SIPHeaderD(GetName());
  copy->SetValue(GetStoredValue());
  copy->scheme_ = scheme_;
  for (PINDEX i = 0; i < parameters_.GetSize(); ++i) {
    const MimeParam* param = parameters_.GetAt(i);
    if (param != nullptr) copy->parameters_.Append(new MimeParam(*param));
  }
  return copy;
}

void SIPHeaderD::PrepareBody() const { SetValue(PString(BuildBody())); }

AuthenticationInfo::~AuthenticationInfo() = default;
Authorization::~Authorization() = default;
ProxyAuthenticate::~ProxyAuthenticate() = default;
ProxyAuthorization::~ProxyAuthorization() = default;
WWWAuthenticate::~WWWAuthenticate() = default;
