// Responses built from a request, and the small checks the upper layers ask
// of a message.
#include <strings.h>

#include <string_view>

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
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  static constexpr std::string_view kSdp = "application/sdp";
  if (media.size() == kSdp.size() && strncasecmp(media.data(), kSdp.data(), kSdp.size()) == 0) return TRUE;
  return type.str().find("multipart/mixed") != std::string::npos;
}
