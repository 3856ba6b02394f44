#include "sip_name_addr_header.h"

#include <sstream>
#include <string>

#include "sip_text.h"

std::atomic<bool> SIPHeaderB::forceBracketsForURI_{false};

namespace {

// The "<" that opens the URI: the first one outside a quoted display name,
// so a quoted "<" or ">" does not cut the name. When a quote is left open
// the first "<" of all is taken, as there is no telling where the name ends.
size_t FindUriOpen(std::string_view text) {
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      return i;
    }
  }
  return quoted ? text.find('<') : std::string_view::npos;
}

// A quoted-string once CR and LF are gone: a leading '"', a closing '"' as
// the last byte, and no unescaped '"' between them.
bool IsQuotedString(std::string_view text) {
  size_t last = text.find_last_not_of("\r\n");
  if (last == std::string_view::npos || last == 0 || text[0] != '"') return false;
  bool escaped = false;
  for (size_t i = 1; i < last; ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (escaped)
      escaped = false;
    else if (c == '\\')
      escaped = true;
    else if (c == '"')
      return false;
  }
  return !escaped && text[last] == '"';
}

}  // namespace

SIPHeaderB::SIPHeaderB(const PString& name) : SIPHeader(name, PString()) {}

SIPHeaderB::SIPHeaderB(const PString& name, const PString& text) : SIPHeader(name, PString()) {
  Parse(SIPHeader::StripHeaderName(text.str(), name.str()));
}

SIPHeaderB::SIPHeaderB(const PString& name, const MimeHeader& header) : SIPHeader(name, PString()) {
  SetValue(header.GetValue());
  Parse(header.GetValue().str());
}

SIPHeaderB::SIPHeaderB(const PString& name, const SIPURI& uri, const PString& displayName, const PString& tag)
    : SIPHeader(name, PString()), uri_(uri), displayName_(displayName) {
  if (!tag.IsEmpty()) SetParameter("tag", tag, TRUE);
}

SIPHeaderB::SIPHeaderB(const PString& name, const SIPHeaderB& other) : SIPHeader(name, PString()) {
  *this = other;
}

SIPHeaderB::SIPHeaderB(const SIPHeaderB& other) : SIPHeaderB(other.GetName()) { *this = other; }

SIPHeaderB::~SIPHeaderB() = default;

SIPHeaderB& SIPHeaderB::operator=(const SIPHeaderB& other) {
  if (this == &other) return *this;
  displayName_ = other.displayName_;
  SetName(other.GetName());
  SetValue(other.GetStoredValue());
  parameters_.RemoveAll();
  for (PINDEX i = 0; i < other.parameters_.GetSize(); ++i) {
    const MimeParam* param = other.parameters_.GetAt(i);
    if (param != nullptr) parameters_.Append(new MimeParam(*param));
  }
  uri_ = other.uri_;
  brackets_ = other.brackets_;
  return *this;
}

void SIPHeaderB::Parse(std::string_view text) {
  std::string_view uriText = text;
  size_t lt = FindUriOpen(text);
  if (lt != std::string_view::npos) {
    brackets_ = 1;
    displayName_ = PString(TrimSpace(text.substr(0, lt)));
    size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) {
      uriText = TrimSpace(text.substr(lt + 1));
    } else {
      uriText = TrimSpace(text.substr(lt + 1, gt - lt - 1));
      size_t semi = text.find(';', gt);
      if (semi != std::string_view::npos) MimeParam::ParseListValue(text.substr(semi + 1), parameters_, ';');
    }
  }
  // Parsed as a nameless line, so nothing in the URI text is taken for a
  // header name.
  uri_.ParseValue(uriText);
}

void SIPHeaderB::SetParameter(const PString& name, const PString& value, BOOL overwrite) {
  for (PINDEX i = 0; i < parameters_.GetSize(); ++i) {
    MimeParam* param = parameters_.GetAt(i);
    if (param != nullptr && (param->GetName() *= name)) {
      if (overwrite) {
        param->SetName(name);
        param->SetValue(value);
      }
      return;
    }
  }
  parameters_.Append(new MimeParam(name, value));
}

BOOL SIPHeaderB::GetParameter(const PString& name, PString& value) const {
  for (PINDEX i = 0; i < parameters_.GetSize(); ++i) {
    const MimeParam* param = parameters_.GetAt(i);
    if (param != nullptr && (param->GetName() *= name)) {
      value = param->GetValue();
      return TRUE;
    }
  }
  value.MakeEmpty();
  return FALSE;
}

// The line is built in one text per thread and written at once: a put or
// an insert per piece sets up a stream sentry each time. The builders call
// out to nothing that prints, so a text is never in use twice.
namespace {

void AppendDisplayName(std::string& out, std::string_view text) {
  if (IsQuotedString(text)) {
    for (char c : text)
      if (c != '\r' && c != '\n') out.push_back(c);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\' || (byte < 0x20 && c != '\t') || byte == 0x7f) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendParameters(std::string& out, const PArray<MimeParam>& parameters) {
  const PINDEX size = parameters.GetSize();
  for (PINDEX i = 0; i < size; ++i) {
    const MimeParam* param = parameters.GetAt(i);
    if (param == nullptr) continue;
    out.push_back(';');
    param->AppendTo(out);
  }
}

}  // namespace

void SIPHeaderB::WriteDisplayName(std::ostream& strm, const PString& displayName) {
  thread_local std::string out;
  out.clear();
  AppendDisplayName(out, displayName.str());
  strm.write(out.data(), static_cast<std::streamsize>(out.size()));
}

void SIPHeaderB::AppendParametersTo(std::string& out) const { AppendParameters(out, parameters_); }

void SIPHeaderB::WriteParameters(std::ostream& strm) const {
  if (parameters_.GetSize() == 0) return;
  thread_local std::string out;
  out.clear();
  AppendParameters(out, parameters_);
  strm.write(out.data(), static_cast<std::streamsize>(out.size()));
}

void SIPHeaderB::PrintOn(std::ostream& strm) const {
  thread_local std::string line;
  line.clear();
  SIPHeaderB::AppendLineTo(line);
  strm.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void SIPHeaderB::AppendLineTo(std::string& line) const {
  if (!GetName().IsEmpty()) line.append(GetName().str()).append(": ");
  if (!displayName_.IsEmpty()) {
    AppendDisplayName(line, displayName_.str());
    line.append(" <");
    uri_.AppendTo(line, TRUE, TRUE, TRUE);
    line.push_back('>');
  } else if (forceBracketsForURI_.load(std::memory_order_relaxed) || parameters_.GetSize() > 0 ||
             brackets_ != 0) {
    line.push_back('<');
    uri_.AppendTo(line, TRUE, TRUE, TRUE);
    line.push_back('>');
  } else {
    uri_.AppendTo(line, TRUE, TRUE, TRUE);
  }
  AppendParameters(line, parameters_);
}

PObject* SIPHeaderB::Clone() const { return new SIPHeaderB(GetName(), *this); }

void SIPHeaderB::PrepareBody() const {
  std::ostringstream body;
  if (!displayName_.IsEmpty()) {
    WriteDisplayName(body, displayName_);
    body << " <";
    uri_.PrintOn(body);
    body.put('>');
  } else {
    uri_.PrintOn(body);
  }
  WriteParameters(body);
  SetValue(PString(std::move(body).str()));
}

void SIPHeaderB::SetForceBracketsForURI(BOOL force) {
  forceBracketsForURI_.store(force != FALSE, std::memory_order_relaxed);
}

BOOL SIPHeaderB::GetForceBracketsForURI() { return forceBracketsForURI_.load(std::memory_order_relaxed) ? TRUE : FALSE; }
