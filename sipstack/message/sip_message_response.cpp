// Responses built from a request, and the small checks the upper layers ask
// of a message.
#include <strings.h>

#include <cstdint>
#include <string_view>

#include "sip_header_names.h"
#include "sip_message.h"
#include "sip_text.h"

BOOL SIPMessage::CreateResponse(SIPMessage& response, unsigned short code, const PString& reason) const {
  if (reason.IsEmpty())
    response.startLine_.SetStatusLine(StatusLine(code));
  else
    response.startLine_.SetStatusLine(StatusLine(code, reason));

  const SIPHeaderB* to = nameAddr_[ToSlot].get();
  if (to == nullptr) return FALSE;
  auto responseTo = std::make_unique<SIPHeaderB>(*to);
  if (code != Code100_Trying && (IsMethod("INVITE") || IsMethod("REGISTER") || IsMethod("SUBSCRIBE")) &&
      GetToTag().IsEmpty())
    // Overwriting only ever replaces an empty "tag=", which no dialog can use.
    responseTo->SetParameter("tag", GenerateTag(this), TRUE);
  response.nameAddr_[ToSlot] = std::move(responseTo);

  const SIPHeaderB* from = nameAddr_[FromSlot].get();
  if (from == nullptr) return FALSE;
  response.nameAddr_[FromSlot] = std::make_unique<SIPHeaderB>(*from);

  if (cseq_ == nullptr) return FALSE;
  response.cseq_ = std::make_unique<CSeq>(*cseq_);

  if (plain_[CallIdSlot] == nullptr) return FALSE;
  response.plain_[CallIdSlot].reset(static_cast<SIPHeader*>(plain_[CallIdSlot]->Clone()));

  response.localAddress_ = localAddress_;
  response.localPort_ = localPort_;
  response.remoteAddress_ = remoteAddress_;
  response.remotePort_ = remotePort_;
  response.transportType_ = transportType_;

  if (GetViaCount() == 0) return FALSE;
  response.via_.reset(static_cast<PArray<Via>*>(via_->Clone()));

  if (GetRecordRouteLineCount() > 0)
    response.routeSets_[RecordRouteSlot] = std::make_unique<RecordRouteList>(routeSets_[RecordRouteSlot]->GetLines());

  response.SetContentLength(0);
  return TRUE;
}

BOOL SIPMessage::StampTopVia() {
  Via* top = const_cast<Via*>(GetViaAt(0));
  if (top == nullptr) return FALSE;
  if (remoteAddress_.s_addr == 0 || remoteAddress_.s_addr == INADDR_NONE) return TRUE;
  top->SetReceived(remoteAddress_);
  top->SetRPort(remotePort_);
  return TRUE;
}

BOOL SIPMessage::IsUnregister() const {
  if (!(GetCSeqMethod().Trim() == "REGISTER")) return FALSE;
  // Only the first contact of the first line counts.
  if (const SIPHeaderC* line = GetLine(ContactSlot, 0)) {
    if (line->GetValue() == "*") return TRUE;
    const PString entry = line->GetEntry(0);
    if (!entry.IsEmpty()) {
      PString expires;
      if (ContactURI(entry).GetParameter("expires", expires) && expires == "0") return TRUE;
    }
  }
  const SIPHeaderE* expires = integer_[ExpiresSlot].get();
  return expires != nullptr && expires->GetNumber() == 0;
}

BOOL SIPMessage::IsUnsubscribe() const {
  if (!(GetCSeqMethod().Trim() == "SUBSCRIBE")) return FALSE;
  const SIPHeaderE* expires = integer_[ExpiresSlot].get();
  return expires != nullptr && expires->GetNumber() == 0;
}

BOOL SIPMessage::IsUnpublish() const {
  if (!IsMethod("PUBLISH")) return FALSE;
  // A PUBLISH without Expires counts as one with 0.
  const SIPHeaderE* expires = integer_[ExpiresSlot].get();
  return expires == nullptr || expires->GetNumber() == 0;
}

BOOL SIPMessage::IsStatusClass(int base) const {
  const StatusLine* status = startLine_.GetStatusLine();
  if (status == nullptr) return FALSE;
  const int code = status->GetStatusCode();
  return code >= base && code < base + 100;
}

BOOL SIPMessage::HasSDP() const {
  if (body_ == nullptr || plain_[ContentTypeSlot] == nullptr) return FALSE;
  const PString& type = plain_[ContentTypeSlot]->GetValue();
  // The media type is compared without its parameters ("; charset=...").
  std::string_view media(type.str());
  media = media.substr(0, media.find(';'));
  while (!media.empty() && IsWsp(media.back())) media.remove_suffix(1);
  while (!media.empty() && IsWsp(media.front())) media.remove_prefix(1);
  static constexpr std::string_view kSdp = "application/sdp";
  if (EqualsNoCase(media, kSdp)) return TRUE;
  return type.str().find("multipart/mixed") != std::string::npos;
}

// ------------------------------------------------------- malformed messages

namespace {

// A CR or LF that is not part of a CR LF pair.
bool HasBareLineBreak(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') return true;
      ++i;
    } else if (text[i] == '\n') {
      return true;
    }
  }
  return false;
}

// The headers a message may carry once come first, then the others log
// lines name (a received name is never written out).
constexpr const char* kNamedHeaders[] = {"To",  "From",         "Call-ID", "CSeq",   "Content-Length",
                                         "Max-Forwards", "Via", "Record-Route", "Route", "Contact"};
constexpr int kSingleCount = 6;
constexpr int kCSeqIndex = 3;

// The index into kNamedHeaders, or -1.
int NamedHeaderIndex(const char* name) {
  const char* full = name[0] != 0 && name[1] == 0 ? ExpandCompactHeaderNameRaw(name) : name;
  int i = 0;
  for (const char* named : kNamedHeaders) {
    if (strcasecmp(full, named) == 0) return i;
    ++i;
  }
  return -1;
}

// The CSeq value as received: its number must be 1 to 10 digits up to
// 4294967295; method is what follows the number and its white space, up to
// the next white space.
bool ReadCSeq(std::string_view value, std::string_view& method) {
  size_t i = 0;
  while (i < value.size() && IsLwsChar(value[i])) ++i;
  const size_t digits = i;
  uint64_t number = 0;
  for (; i < value.size() && IsDigit(value[i]); ++i) {
    number = number * 10 + static_cast<uint64_t>(value[i] - '0');
    if (number > UINT32_MAX) return false;
  }
  if (i == digits || (i < value.size() && !IsLwsChar(value[i]))) return false;
  while (i < value.size() && IsLwsChar(value[i])) ++i;
  size_t end = i;
  while (end < value.size() && !IsLwsChar(value[end])) ++end;
  method = value.substr(i, end - i);
  return true;
}

}  // namespace

SIPMessage::Malformation SIPMessage::CheckReceived(const sip_packet_t& packet, const char** header) const {
  const char* unused = nullptr;
  const char*& name = header != nullptr ? *header : unused;
  name = "";
  if (packet.broken_header != nullptr) {
    const int named = NamedHeaderIndex(packet.broken_header);
    if (named >= 0) name = kNamedHeaders[named];
    return BareLineBreak;
  }

  // Only a SIP version counts (an HTTP line on a stream is the transport's
  // business); blanks after it are no other version.
  if (const char* version = packet.get_version()) {
    std::string_view text(version);
    while (!text.empty() && IsWsp(text.back())) text.remove_suffix(1);
    if (EqualsNoCase(text.substr(0, 4), "SIP/") && !EqualsNoCase(text, "SIP/2.0"))
      return UnsupportedVersion;
  }

  int counts[kSingleCount] = {};
  const char* cseq = nullptr;
  for (int32_t i = 0; i < packet.headers.count; ++i) {
    const sip_header_t& line = packet.headers.data[i];
    if (line.name == nullptr) continue;
    const int single = NamedHeaderIndex(line.name);
    if (single < 0 || single >= kSingleCount) continue;
    if (++counts[single] > 1) {
      name = kNamedHeaders[single];
      return RepeatedHeader;
    }
    if (single == kCSeqIndex) cseq = line.value != nullptr ? line.value : "";
  }

  if (cseq == nullptr) return WellFormed;
  std::string_view cseqMethod;
  name = kNamedHeaders[kCSeqIndex];
  if (!ReadCSeq(cseq, cseqMethod)) return BadCSeqNumber;
  const RequestLine* request = startLine_.GetRequestLine();
  if (request != nullptr && cseqMethod != std::string_view(request->GetMethod().str())) return CSeqMethodMismatch;
  name = "";
  return WellFormed;
}

unsigned short SIPMessage::GetMalformationStatus(Malformation why) {
  return why == UnsupportedVersion ? Code505_VersionNotSupported : Code400_BadRequest;
}

const char* SIPMessage::GetMalformationText(Malformation why) {
  switch (why) {
    case WellFormed:
      return "well formed";
    case BareLineBreak:
      return "bare CR or LF in a header line";
    case UnsupportedVersion:
      return "unsupported SIP version";
    case RepeatedHeader:
      return "single header given more than once";
    case BadCSeqNumber:
      return "CSeq number out of range";
    case CSeqMethodMismatch:
      return "CSeq method differs from the request method";
  }
  return "malformed";
}

BOOL SIPMessage::CreateMalformedResponse(SIPMessage& response, Malformation why) const {
  if (!IsRequest() || why == WellFormed) return FALSE;
  if (!CreateResponse(response, GetMalformationStatus(why))) return FALSE;
  // The answer echoes To, From, Call-ID, CSeq, Via and Record-Route: a
  // broken line among them must not be sent back.
  return HasBareLineBreak(response.AsString().str()) ? FALSE : TRUE;
}
