#include "sip_start_line.h"

#include <string>
#include <string_view>

#include "sip_text.h"

namespace {

constexpr const char* kSipVersion = "SIP/2.0";

}  // namespace

// ---------------------------------------------------------------------------
// RequestLine

RequestLine::RequestLine() : version_(kSipVersion) {}

RequestLine::RequestLine(const RequestLine& other)
    : PObject(other), method_(other.method_), uri_(other.uri_), version_(other.version_) {}

RequestLine::RequestLine(const PString& method, const SIPURI& uri, const PString& version)
    : method_(method), uri_(uri), version_(version) {}

RequestLine::RequestLine(const PString& text) : version_(kSipVersion) { Parse(text); }

RequestLine::~RequestLine() = default;

RequestLine& RequestLine::operator=(const RequestLine& other) {
  if (this != &other) {
    method_ = other.method_;
    uri_ = other.uri_;
    version_ = other.version_;
  }
  return *this;
}

void RequestLine::Parse(const PString& text) {
  std::string_view line(text.str());
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return;
  method_ = PString(line.substr(0, first));
  uri_ = SIPURI(PString(line.substr(first + 1, second - first - 1)));
  version_ = PString(line.substr(second + 1));
}

namespace {

void AppendRequestLine(std::string& out, const PString& method, const SIPURI& uri, const PString& version) {
  out += method.str();
  out += ' ';
  uri.AppendTo(out);
  out += ' ';
  out += version.str();
}

}  // namespace

PString RequestLine::AsString() const {
  std::string out;
  AppendRequestLine(out, method_, uri_, version_);
  return PString(std::move(out));
}

void RequestLine::PrintOn(std::ostream& strm) const {
  // One line text per thread keeps its capacity between messages.
  thread_local std::string line;
  line.clear();
  AppendTo(line);
  strm.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void RequestLine::AppendTo(std::string& out) const { AppendRequestLine(out, method_, uri_, version_); }

PObject* RequestLine::Clone() const { return new RequestLine(*this); }

// ---------------------------------------------------------------------------
// StatusLine

StatusLine::StatusLine() : code_(0) {}

StatusLine::StatusLine(const StatusLine& other)
    : PObject(other), version_(other.version_), code_(other.code_), reason_(other.reason_) {}

StatusLine::StatusLine(uint16_t code) : code_(0) { SetCode(code); }

StatusLine::StatusLine(uint16_t code, const PString& reason, const PString& version)
    : version_(version), code_(code), reason_(reason) {}

StatusLine::StatusLine(const PString& text) : code_(0) { Parse(text); }

StatusLine::~StatusLine() = default;

StatusLine& StatusLine::operator=(const StatusLine& other) {
  if (this != &other) {
    version_ = other.version_;
    code_ = other.code_;
    reason_ = other.reason_;
  }
  return *this;
}

void StatusLine::SetCode(uint16_t code) {
  version_ = kSipVersion;
  code_ = code;
  reason_ = GetReasonPhrase(code);
}

void StatusLine::Parse(const PString& text) {
  std::string_view line(text.str());
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return;
  version_ = PString(line.substr(0, first));
  // Read as a 32-bit peer reads it (clamped at the 32-bit range), kept in
  // 16 bits.
  code_ = static_cast<uint16_t>(text.Mid(static_cast<PINDEX>(first) + 1).AsUnsigned());
  size_t second = line.find(' ', first + 1);
  if (second != std::string_view::npos)
    reason_ = PString(line.substr(second + 1));
  else
    reason_ = GetReasonPhrase(code_);
}

PString StatusLine::AsString() const {
  std::string out;
  out.reserve(static_cast<size_t>(version_.GetLength() + reason_.GetLength() + 8));
  out += version_.str();
  out += ' ';
  out += std::to_string(code_);
  out += ' ';
  out += reason_.str();
  return PString(std::move(out));
}

void StatusLine::PrintOn(std::ostream& strm) const { strm << AsString(); }

PObject* StatusLine::Clone() const { return new StatusLine(*this); }

// ---------------------------------------------------------------------------
// StartLine

StartLine::StartLine() : kind_(NoLine) {}

StartLine::StartLine(const StartLine& other) : PObject(other), kind_(NoLine) { *this = other; }

StartLine::StartLine(const PString& text) : kind_(NoLine) { Parse(text); }

StartLine::StartLine(const RequestLine& line) : kind_(NoLine) { SetRequestLine(line); }

StartLine::StartLine(const StatusLine& line) : kind_(NoLine) { SetStatusLine(line); }

StartLine::StartLine(const sip_packet_t& packet) : kind_(NoLine) { AssignFromPacket(packet); }

StartLine::~StartLine() = default;

StartLine& StartLine::operator=(const StartLine& other) {
  if (this == &other) return *this;
  Clear();
  kind_ = other.kind_;
  if (other.request_) request_ = std::make_unique<RequestLine>(*other.request_);
  if (other.status_) status_ = std::make_unique<StatusLine>(*other.status_);
  return *this;
}

void StartLine::SetRequestLine(const RequestLine& line) {
  // The line may belong to this start line.
  auto copy = std::make_unique<RequestLine>(line);
  Clear();
  request_ = std::move(copy);
  kind_ = RequestLineKind;
}

void StartLine::SetStatusLine(const StatusLine& line) {
  auto copy = std::make_unique<StatusLine>(line);
  Clear();
  status_ = std::move(copy);
  kind_ = StatusLineKind;
}

void StartLine::Clear() {
  request_.reset();
  status_.reset();
  kind_ = NoLine;
}

void StartLine::Parse(const PString& text) {
  Clear();
  PString first = text.Left(text.Find(' ')).Trim();
  if (first *= kSipVersion) {
    status_ = std::make_unique<StatusLine>(text);
    kind_ = StatusLineKind;
  } else {
    request_ = std::make_unique<RequestLine>(text);
    kind_ = RequestLineKind;
  }
}

void StartLine::AssignFromPacket(const sip_packet_t& packet) {
  Clear();
  if (packet.request) {
    // The URI is read where it stays: as SIPURI(text) reads it, from empty
    // texts, without a copy of the parsed URI.
    request_ = std::make_unique<RequestLine>();
    request_->SetMethod(PString(packet.get_method()));
    request_->SetVersion(PString(packet.get_version()));
    SIPURI& uri = request_->GetURI();
    uri.SetScheme(PString());
    const char* text = packet.get_request_uri();
    if (text != nullptr) uri.ParseText(text);
    kind_ = RequestLineKind;
  } else {
    auto code = static_cast<uint16_t>(PString(packet.get_status_code()).AsInteger());
    status_ = std::make_unique<StatusLine>(code, PString(packet.get_reason_phrase()), PString(packet.get_version()));
    kind_ = StatusLineKind;
  }
}

PString StartLine::AsString() const {
  if (request_) return request_->AsString();
  if (status_) return status_->AsString();
  return PString();
}

void StartLine::PrintOn(std::ostream& strm) const {
  if (request_)
    request_->PrintOn(strm);
  else if (status_)
    status_->PrintOn(strm);
}

void StartLine::AppendTo(std::string& out) const {
  if (request_)
    request_->AppendTo(out);
  else if (status_)
    out.append(status_->AsString().str());
}

PObject* StartLine::Clone() const { return new StartLine(*this); }
