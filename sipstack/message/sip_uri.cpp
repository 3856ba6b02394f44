#include "sip_uri.h"

#include <strings.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hal_digest.h"
#include "hal_keyed_hash.h"
#include "hal_net.h"
#include "sip_text.h"

namespace {

using std::string_view;
constexpr size_t npos = string_view::npos;

// The schemes whose "scheme:digits" form is not read as "host:port". One
// text, searched as a whole (a name inside a longer one counts).
PString& KnownSchemes() {
  static PString g_uri_schemes("callto enum file ftp http https ip mailto nfs pop3 sip sips smtp tcp tel tls udp ");
  return g_uri_schemes;
}

void Assign(PString& target, string_view text) { target.str().assign(text.data(), text.size()); }

// The piece of text before the first separator and the rest after it.
string_view NextPiece(string_view& rest, char separator, bool& more) {
  size_t cut = rest.find(separator);
  string_view piece = rest.substr(0, cut);
  more = cut != npos;
  rest = more ? rest.substr(cut + 1) : string_view();
  return piece;
}

bool IsKnownScheme(string_view candidate) {
  candidate = TrimSpace(candidate);
  if (candidate.empty()) return false;
  std::string lower(candidate);
  for (char& c : lower) c = ToLowerAscii(c);
  return KnownSchemes().str().find(lower) != std::string::npos;
}

bool HasLetter(string_view text) {
  // ContainsNoLetter is the one rule for what counts as a letter.
  return !ContainsNoLetter(PString(text));
}

PString Unescape(string_view text) {
  PString result(text);
  if (text.find('%') == npos) return result;
  return URLUnescape(result);
}

PINDEX FindByName(const PArray<MimeParam>& params, const PString& name) {
  const PINDEX count = params.GetSize();
  for (PINDEX i = 0; i < count; ++i) {
    const MimeParam* param = params.GetAt(i);
    if (param != nullptr && strcasecmp(param->GetName(), name) == 0) return i;
  }
  return P_MAX_INDEX;
}

// A name as strcasecmp sees it: up to its first NUL.
string_view NameKey(const PString& name) { return string_view(name.str().c_str()); }

struct CaselessEqual {
  bool operator()(string_view a, string_view b) const { return EqualsNoCase(a, b); }
};

// Finds parameters by name (ignoring case) in a list that grows at its end:
// a scan while the list is short, a keyed-hash index once it is long, so a
// URI carrying thousands of parameters is read in linear time. Keys view
// the names held by the list.
class ParameterFinder {
 public:
  explicit ParameterFinder(const PArray<MimeParam>& params) : params_(params) {}

  PINDEX Find(const PString& name) {
    if (!indexed_) {
      if (params_.GetSize() < kIndexFrom) return FindByName(params_, name);
      indexed_ = true;
      for (PINDEX i = 0; i < params_.GetSize(); ++i) Added(i);
    }
    const auto found = index_.find(NameKey(name));
    return found == index_.end() ? P_MAX_INDEX : found->second;
  }

  // The parameter at i was appended, or renamed to a spelling equal to its
  // old one ignoring case.
  void Added(PINDEX i) {
    if (!indexed_) return;
    const MimeParam* param = params_.GetAt(i);
    if (param == nullptr) return;
    index_.erase(NameKey(param->GetName()));
    index_.emplace(NameKey(param->GetName()), i);
  }

 private:
  static constexpr PINDEX kIndexFrom = 16;
  const PArray<MimeParam>& params_;
  bool indexed_ = false;
  std::unordered_map<string_view, PINDEX, hal_keyed_text_hash_nocase_t, CaselessEqual> index_;
};

}  // namespace

SIPURI::SIPURI() : scheme_("sip") {}

SIPURI::SIPURI(const SIPURI& other)
    : PObject(other),
      scheme_(other.scheme_),
      user_(other.user_),
      password_(other.password_),
      host_(other.host_),
      port_(other.port_) {
  CopyParametersFrom(other.parameters_);
  CopyHeadersFrom(other.headers_);
}

SIPURI::SIPURI(const MimeHeader& header) { Parse(header); }

SIPURI::SIPURI(const PString& text) { ParseText(text.str()); }

SIPURI::SIPURI(const char* text) : SIPURI(PString(text)) {}

SIPURI::SIPURI(const in_addr& address, uint16_t port)
    : scheme_("sip"), host_(net_t::address_string(address)), port_(static_cast<unsigned>(port ? port : 5060)) {}

SIPURI::~SIPURI() = default;

SIPURI& SIPURI::operator=(const SIPURI& other) {
  if (this == &other) return *this;
  scheme_ = other.scheme_;
  user_ = other.user_;
  password_ = other.password_;
  host_ = other.host_;
  port_ = other.port_;
  CopyParametersFrom(other.parameters_);
  CopyHeadersFrom(other.headers_);
  return *this;
}

SIPURI& SIPURI::operator=(const PString& text) {
  ParseText(text.str());
  return *this;
}

SIPURI& SIPURI::operator=(const char* text) { return *this = PString(text); }

void SIPURI::CopyParametersFrom(const PArray<MimeParam>& source) {
  // A fresh list: emptying the old one would also empty any array that
  // shares it.
  // Every way into a URI's list keeps a name at most once, so the copy takes
  // each parameter without looking for it among those before.
  parameters_ = PArray<MimeParam>();
  const PINDEX count = source.GetSize();
  for (PINDEX i = 0; i < count; ++i) {
    const MimeParam* param = source.GetAt(i);
    if (param != nullptr) parameters_.Append(new MimeParam(param->GetName(), param->GetValue()));
  }
}

void SIPURI::CopyHeadersFrom(const PArray<MimeParam>& source) {
  // Deep: messages and their URIs are copied across threads.
  headers_ = PArray<MimeParam>();
  const PINDEX count = source.GetSize();
  for (PINDEX i = 0; i < count; ++i) {
    const MimeParam* header = source.GetAt(i);
    if (header != nullptr) headers_.Append(new MimeParam(header->GetName(), header->GetValue()));
  }
}

namespace {

// The URI text of a line's value: inside "<" ">", else the value trimmed
// (a nameless line) or up to the first ";".
string_view UriTextOf(string_view value, bool named) {
  const size_t lt = value.find('<');
  const size_t gt = value.find('>');
  if (lt != npos && gt != npos) return gt > lt ? TrimSpace(value.substr(lt + 1, gt - lt - 1)) : string_view();
  if (!named) return TrimSpace(value);
  return value.substr(0, value.find(';'));
}

}  // namespace

void SIPURI::Parse(const MimeHeader& header) {
  const string_view value(header.GetValue().str());
  if (value.empty()) return;
  ParseUri(UriTextOf(value, !header.GetName().IsEmpty()));
}

void SIPURI::ParseText(std::string_view text) {
  // MimeHeader::FromText's cut, read in place.
  if (text.empty()) return;
  std::string_view name;
  const string_view value = SIPHeader::StripHeaderName(text, {}, &name);
  if (value.empty()) return;
  ParseUri(UriTextOf(value, !name.empty()));
}

void SIPURI::ParseValue(std::string_view value) {
  if (value.empty()) return;
  ParseUri(UriTextOf(value, false));
}

void SIPURI::ParseUri(string_view uri) {
  // URI headers follow the first "?" after the host (the user part may hold
  // a "?" of its own).
  const size_t at = uri.rfind('@');
  const size_t question = uri.find('?', at == npos ? 0 : at + 1);
  string_view headers;
  const bool has_headers = question != npos;
  if (has_headers) {
    headers = uri.substr(question + 1);
    uri = uri.substr(0, question);
  }

  // URI parameters follow the host; the user keeps its own.
  const size_t host_start = at == npos ? 0 : at + 1;
  const size_t semicolon = uri.find(';', host_start);
  if (semicolon != npos) {
    ParseParameters(uri.substr(semicolon + 1));
    uri = uri.substr(0, semicolon);
  }

  if (has_headers) ParseHeaders(headers);

  string_view scheme, user, password, host, port;
  if (at != npos) {
    string_view userinfo = uri.substr(0, at);
    if (!userinfo.empty()) {
      bool more = false;
      string_view first = NextPiece(userinfo, ':', more);
      if (!more) {
        scheme = "sip";
        user = first;
      } else {
        scheme = first;
        user = NextPiece(userinfo, ':', more);
        if (more) password = NextPiece(userinfo, ':', more);
      }
    }
    host = uri.substr(at + 1);
    const size_t colon = host.find(':');
    if (colon != npos && host.find(':', colon + 1) == npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
  } else {
    if (uri.empty()) return;
    string_view rest = uri;
    bool more = false;
    string_view p0 = NextPiece(rest, ':', more);
    if (!more) {
      scheme = "sip";
      host = p0;
    } else {
      string_view p1 = NextPiece(rest, ':', more);
      if (more) {
        scheme = p0;
        host = p1;
        port = NextPiece(rest, ':', more);
      } else if (HasLetter(p1) || IsKnownScheme(p0)) {
        scheme = p0;
        host = p1;
      } else {
        scheme = "sip";
        host = p0;
        port = p1;
      }
    }
  }
  if (user.substr(0, 2) == "//") user.remove_prefix(2);

  Assign(scheme_, scheme);
  Assign(user_, user);
  Assign(password_, password);
  Assign(host_, host);
  Assign(port_, port);
}

void SIPURI::ParseParameters(string_view text) {
  ParameterFinder finder(parameters_);
  string_view rest = text;
  bool more = true;
  while (more) {
    string_view piece = NextPiece(rest, ';', more);
    std::unique_ptr<MimeParam> param(new MimeParam(piece));
    if (param->GetName().IsEmpty()) continue;
    const PINDEX index = finder.Find(param->GetName());
    if (index == P_MAX_INDEX) {
      finder.Added(parameters_.Append(param.release()));
    } else {
      // A repeated name takes the later spelling and value in the first place.
      MimeParam* existing = parameters_.GetAt(index);
      existing->SetName(param->GetName());
      existing->SetValue(param->GetValue());
      finder.Added(index);
    }
  }
}

void SIPURI::ParseHeaders(string_view text) {
  // hname "=" hvalue pairs joined by "&"; both sides are unescaped only
  // after the cut, so an escaped "&" or "=" stays part of its value.
  string_view rest = text;
  bool more = true;
  while (more) {
    string_view piece = NextPiece(rest, '&', more);
    const size_t equals = piece.find('=');
    if (equals == npos) continue;
    string_view name = TrimSpace(piece.substr(0, equals));
    if (name.empty()) continue;
    headers_.Append(new MimeParam(Unescape(name), Unescape(TrimSpace(piece.substr(equals + 1)))));
  }
}

PString SIPURI::AsString(BOOL withParams, BOOL withUser, BOOL withPort) const {
  std::string out;
  AppendTo(out, withParams, withUser, withPort);
  return PString(std::move(out));
}

void SIPURI::AppendTo(std::string& out, BOOL withParams, BOOL withUser, BOOL withPort) const {
  if (user_.IsEmpty() && host_.IsEmpty()) return;

  out.reserve(out.size() + static_cast<size_t>(scheme_.GetLength() + user_.GetLength() + password_.GetLength() +
                                               host_.GetLength() + port_.GetLength() + 8));
  out += scheme_.str();
  out += ':';
  if (withUser && !user_.IsEmpty()) {
    out += user_.str();
    if (!password_.IsEmpty()) {
      out += ':';
      out += password_.str();
    }
    out += '@';
  }
  out += host_.str();
  if (withPort && !port_.IsEmpty()) {
    out += ':';
    out += port_.str();
  }
  if (withParams) {
    const PINDEX params = parameters_.GetSize();
    for (PINDEX i = 0; i < params; ++i) {
      const MimeParam* param = parameters_.GetAt(i);
      if (param == nullptr) continue;
      out += ';';
      out += param->GetName().str();
      if (!param->GetValue().IsEmpty()) {
        out += '=';
        out += param->GetValue().str();
      }
    }
    // Headers are held unescaped; printed escaped, always as name "=" value,
    // so the text reads back as the same headers.
    const PINDEX headers = headers_.GetSize();
    char separator = '?';
    for (PINDEX i = 0; i < headers; ++i) {
      const MimeParam* header = headers_.GetAt(i);
      if (header == nullptr) continue;
      out += separator;
      separator = '&';
      out += URLEscape(header->GetName()).str();
      out += '=';
      out += URLEscape(header->GetValue()).str();
    }
  }
}

void SIPURI::PrintOn(std::ostream& strm) const { strm << AsString(TRUE, TRUE, TRUE); }

SIPURI SIPURI::GetBareURI() const { return SIPURI(AsString(FALSE, TRUE, TRUE)); }

BOOL SIPURI::operator==(const SIPURI& other) const { return user_ == other.user_ && (host_ *= other.host_); }

PINDEX SIPURI::FindParameter(const PString& name) const { return FindByName(parameters_, name); }

PString SIPURI::GetParameter(const PString& name) const {
  const PINDEX index = FindParameter(name);
  return index == P_MAX_INDEX ? PString() : parameters_.GetAt(index)->GetValue();
}

BOOL SIPURI::GetParameter(const PString& name, PString& value) const {
  const PINDEX index = FindParameter(name);
  if (index == P_MAX_INDEX) return FALSE;
  value = parameters_.GetAt(index)->GetValue();
  return TRUE;
}

void SIPURI::SetParameter(const PString& name, const PString& value, BOOL overwrite) {
  const PINDEX index = FindParameter(name);
  if (index == P_MAX_INDEX) {
    parameters_.Append(new MimeParam(name, value));
  } else if (overwrite) {
    MimeParam* param = parameters_.GetAt(index);
    param->SetName(name);
    param->SetValue(value);
  }
}

PINDEX SIPURI::FindHeader(const PString& name) const { return FindByName(headers_, name); }

BOOL SIPURI::GetHeader(const PString& name, PString& value) const {
  const PINDEX index = FindHeader(name);
  if (index == P_MAX_INDEX) return FALSE;
  value = headers_.GetAt(index)->GetValue();
  return TRUE;
}

void SIPURI::SetHeader(const PString& name, const PString& value, BOOL overwrite) {
  const PINDEX index = FindHeader(name);
  if (index == P_MAX_INDEX)
    headers_.Append(new MimeParam(name, value));
  else if (overwrite)
    headers_.GetAt(index)->SetValue(value);
}

void SIPURI::ReplaceHeader(const PString& name, const PString& value) {
  const PINDEX index = FindHeader(name);
  if (index != P_MAX_INDEX) headers_.GetAt(index)->SetValue(value);
}

PString SIPURI::GetHA1() const {
  HASHHEX ha1 = {};
  DigestCalcHA1("MD5", user_, host_, password_, ha1);
  return PString(ha1);
}

void SIPURI::AddScheme(const PString& name) {
  PString& schemes = KnownSchemes();
  if (schemes.Find(name) != P_MAX_INDEX) return;
  schemes += name;
  schemes += ' ';
}
