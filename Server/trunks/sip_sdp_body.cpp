#include "sip_sdp_body.h"

#include "sip_message.h"
#include "sip_text.h"

namespace {

constexpr std::string_view kSdpType = "application/sdp";
constexpr std::string_view kMultipartType = "multipart/mixed";
constexpr size_t kMaxBoundary = 70;  // RFC 2046 section 5.1.1

// A Content-Type value's media type: the text before any parameter.
std::string_view media_type_of(std::string_view value) { return TrimSpace(value.substr(0, value.find(';'))); }

// The boundary parameter of a multipart Content-Type value, unquoted; empty
// when there is none.
std::string_view boundary_of(std::string_view value) {
  size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = value.substr(semi + 1);
    const size_t next = rest.find(';');
    std::string_view parameter = rest.substr(0, next);
    const size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && EqualsNoCase(TrimSpace(parameter.substr(0, equals)), "boundary")) {
      std::string_view boundary = TrimSpace(parameter.substr(equals + 1));
      if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
      return boundary;
    }
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return {};
}

// When part is an application/sdp part, content := what follows the empty
// line that ends its headers.
bool sdp_part_content(std::string_view part, std::string_view* content) {
  // The rest of the delimiter line comes first.
  size_t pos = SkipLws(part, 0);
  bool sdp = false;
  while (pos < part.size()) {
    const size_t lf = part.find('\n', pos);
    if (lf == std::string_view::npos) return false;  // no end of the headers
    std::string_view line = part.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf + 1;
    if (line.empty()) {
      if (!sdp) return false;
      *content = part.substr(pos);
      return true;
    }
    if (IsWsp(line.front())) continue;  // a folded value goes on
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (EqualsNoCase(TrimSpace(line.substr(0, colon)), "content-type") &&
        EqualsNoCase(media_type_of(line.substr(colon + 1)), kSdpType))
      sdp = true;
  }
  return false;
}

}  // namespace

std::string_view sip_sdp_body_text(std::string_view content_type, std::string_view body) {
  if (body.empty()) return {};
  const std::string_view media = media_type_of(content_type);
  if (EqualsNoCase(media, kSdpType)) return body;
  if (!EqualsNoCase(media, kMultipartType)) return {};
  const std::string_view boundary = boundary_of(content_type);
  if (boundary.empty() || boundary.size() > kMaxBoundary) return {};
  std::string delimiter = "--";
  delimiter.append(boundary);
  const size_t n = delimiter.size();

  size_t p = body.find(delimiter);  // a preamble may come first
  if (p == std::string_view::npos) return {};
  p += n;
  for (;;) {
    const size_t q = body.find(delimiter, p);
    const std::string_view part = body.substr(p, q == std::string_view::npos ? q : q - p);
    // Two delimiters with nothing between them end the search.
    if (part.empty()) return {};
    std::string_view content;
    if (sdp_part_content(part, &content)) return content;
    if (q == std::string_view::npos) return {};
    p = q + n;
  }
}

std::string& get_sdp_body(std::string& out, const SIPMessage& message) {
  out.clear();
  if (!message.HasBody()) return out;
  SIPHeader content_type;
  if (!message.GetContentTypeHeader(content_type)) return out;
  const PString body = message.GetBody();
  out.assign(sip_sdp_body_text(content_type.GetValue().str(), body.str()));
  return out;
}
