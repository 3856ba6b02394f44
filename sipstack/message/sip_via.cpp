#include "sip_via.h"

#include <charconv>
#include <string>
#include <string_view>

#include "hal_net.h"
#include "sip_text.h"

namespace {

// Leading decimal digits as the 32-bit reading gives them, cut to 16 bits:
// "70000" is 4464, a text without digits 0.
uint16_t PortNumber(const PString& text) { return static_cast<uint16_t>(text.AsUnsigned(10)); }

}  // namespace

Via::Via() : SIPHeaderB("Via"), transport_("UDP") {}

Via::Via(const Via& other) : Via() { *this = other; }

Via::Via(const MimeHeader& header) : Via() { Parse(header); }

Via::Via(const PString& text) : Via() { Parse(MimeHeader::FromText(text, "Via")); }

Via::Via(const char* text) : Via(PString(text)) {}

Via::Via(const PString& transport, const PString& sentBy, const PArray<MimeParam>& params) : Via() {
  SetSentBy(sentBy);
  transport_ = transport;
  PArray<MimeParam>& own = GetParameters();
  for (PINDEX i = 0; i < params.GetSize(); ++i) {
    const MimeParam* param = params.GetAt(i);
    if (param != nullptr) own.Append(new MimeParam(*param));
  }
}

Via::~Via() = default;

Via& Via::operator=(const Via& other) {
  if (this == &other) return *this;
  transport_ = other.transport_;
  host_ = other.host_;
  port_ = other.port_;
  PArray<MimeParam>& own = GetParameters();
  own.RemoveAll();
  const PArray<MimeParam>& theirs = other.GetParameters();
  for (PINDEX i = 0; i < theirs.GetSize(); ++i) {
    const MimeParam* param = theirs.GetAt(i);
    if (param != nullptr) own.Append(new MimeParam(*param));
  }
  return *this;
}

Via& Via::operator=(const PString& text) {
  Parse(MimeHeader::FromText(text, "Via"));
  return *this;
}

// The protocol is three "/"-separated pieces; white space may stand around
// each "/" (RFC 3261 SLASH) and separates the protocol from the sent-by.
void Via::Parse(const MimeHeader& header) { ParseValue(header.GetValue().str()); }

void Via::ParseValue(std::string_view text) {
  size_t pos = SkipLws(text, 0);
  std::string_view pieces[3];
  int count = 0;
  for (;;) {
    size_t start = pos;
    while (pos < text.size() && text[pos] != '/' && !IsLwsChar(text[pos])) ++pos;
    if (count < 3) pieces[count] = text.substr(start, pos - start);
    ++count;
    size_t next = SkipLws(text, pos);
    if (next < text.size() && text[next] == '/') {
      pos = SkipLws(text, next + 1);
      continue;
    }
    break;
  }
  if (count != 3 || pos >= text.size()) return;

  std::string_view rest = text.substr(pos);
  std::string_view sentBy = rest.substr(0, rest.find(';'));
  transport_ = PString(pieces[2]);
  SetSentByText(sentBy);
  // The first piece (protocol and sent-by) has no "=" and is dropped, as
  // are bare parameters such as "rport".
  PArray<MimeParam>& params = GetParameters();
  MimeParam::ParseListValue(text, params, ';');
  params.MakeUnique();
}

PString Via::GetBranch() const {
  PString branch;
  GetParameter("branch", branch);
  return branch;
}

uint16_t Via::GetRPort() const {
  PString rport;
  if (!GetParameter("rport", rport)) return 0;
  return PortNumber(rport);
}

in_addr Via::GetReceived() const {
  PString received;
  GetParameter("received", received);
  return net_parse(received.IsEmpty() ? host_ : received);
}

SIPURI Via::AsURI() const {
  SIPURI uri;
  uri.SetHost(host_);
  if (port_ != 0) uri.SetPort(port_);
  const PArray<MimeParam>& params = GetParameters();
  for (PINDEX i = 0; i < params.GetSize(); ++i) {
    const MimeParam* param = params.GetAt(i);
    if (param != nullptr) uri.SetParameter(param->GetName(), param->GetValue(), FALSE);
  }
  return uri;
}

void Via::SetTransport(const PString& transport) { transport_ = transport.Trim(); }

void Via::SetSentBy(const PString& sentBy) { SetSentByText(sentBy.str()); }

void Via::SetSentByText(std::string_view sentBy) {
  const size_t colon = sentBy.find(':');
  if (colon == std::string_view::npos) {
    host_ = PString(TrimSpace(sentBy));
    return;
  }
  host_ = PString(TrimSpace(sentBy.substr(0, colon)));
  port_ = PortNumber(PString(TrimSpace(sentBy.substr(colon + 1))));
}

void Via::SetBranch(const PString& branch) {
  PString value = branch.Trim();
  if (value.IsEmpty()) value = GenerateBranch(this);
  SetParameter("branch", value, TRUE);
}

void Via::SetRPort(uint16_t port) { SetParameter("rport", PString(static_cast<unsigned>(port)), TRUE); }

void Via::SetReceived(in_addr address) { SetParameter("received", PString(net_t::address_string(address)), TRUE); }

void Via::AppendBody(std::string& out) const {
  out.append("SIP/2.0/");
  for (char c : transport_.str()) out.push_back(ToUpperAscii(c));
  out.push_back(' ');
  out += host_.str();
  if (port_ != 0) {
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof(digits), static_cast<unsigned>(port_)).ptr;
    out.push_back(':');
    out.append(digits, end);
  }
  AppendParametersTo(out);
}

void Via::PrintOn(std::ostream& strm) const {
  // Built in one text per thread and written at once; building calls out
  // to nothing that prints.
  thread_local std::string line;
  line.clear();
  Via::AppendLineTo(line);
  strm.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void Via::AppendLineTo(std::string& out) const {
  out.append("Via: ");
  AppendBody(out);
}

PObject* Via::Clone() const { return new Via(*this); }

void Via::PrepareBody() const {
  std::string body;
  AppendBody(body);
  SetValue(PString(std::move(body)));
}
