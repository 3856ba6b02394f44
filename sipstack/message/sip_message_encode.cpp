// The message as SIP text: one pass over the slots in a fixed order that
// does not depend on the order of setting or arrival; and the body setters,
// which keep Content-Length (and Content-Type for an empty body) in step.
#include <string>
#include <string_view>

#include "sip_message.h"
#include "sip_text.h"

namespace {

bool HasPrintableText(std::string_view text) {
  for (char c : text)
    if (!IsSpace(c)) return true;
  return false;
}

void EndLine(std::string& out) { out.append("\r\n"); }

template <class Header>
void AppendSingle(std::string& out, const std::unique_ptr<Header>& header) {
  if (header == nullptr) return;
  header->AppendLineTo(out);
  EndLine(out);
}

// A list without printable text is left out whole (an empty list appends
// nothing, so its size is not asked, which would take a route list's lock).
template <class List>
void AppendList(std::string& out, const std::unique_ptr<List>& list) {
  if (list == nullptr) return;
  const size_t begin = out.size();
  list->AppendTo(out);
  if (!HasPrintableText(std::string_view(out).substr(begin))) {
    out.resize(begin);
    return;
  }
  EndLine(out);
}

}  // namespace

void SIPMessage::PrintOn(std::ostream& strm) const {
  std::string text;
  AppendTo(text);
  strm.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void SIPMessage::AppendTo(std::string& out) const {
  startLine_.AppendTo(out);
  EndLine(out);

  if (via_ != nullptr)
    for (PINDEX i = 0; i < via_->GetSize(); ++i)
      if (const Via* via = via_->GetAt(i)) {
        via->AppendLineTo(out);
        EndLine(out);
      }

  AppendSingle(out, nameAddr_[FromSlot]);
  AppendSingle(out, nameAddr_[ToSlot]);
  AppendSingle(out, nameAddr_[ReferToSlot]);
  AppendSingle(out, cseq_);
  AppendSingle(out, plain_[CallIdSlot]);

  AppendList(out, lists_[ContactSlot]);

  AppendList(out, routeSets_[RouteSlot]);
  AppendList(out, routeSets_[RecordRouteSlot]);
  AppendList(out, routeSets_[PathSlot]);
  AppendList(out, lists_[PAssertedIdentitySlot]);
  AppendList(out, lists_[PPreferredIdentitySlot]);

  AppendSingle(out, plain_[AlertInfoSlot]);
  AppendSingle(out, plain_[CallInfoSlot]);
  AppendSingle(out, plain_[ContentDispositionSlot]);
  AppendSingle(out, plain_[ContentLanguageSlot]);
  AppendSingle(out, plain_[DateSlot]);
  AppendSingle(out, plain_[ErrorInfoSlot]);
  AppendSingle(out, plain_[MIMEVersionSlot]);
  AppendSingle(out, event_);
  AppendSingle(out, plain_[SIPETagSlot]);
  AppendSingle(out, plain_[SIPIfMatchSlot]);
  AppendSingle(out, plain_[SubscriptionStateSlot]);
  AppendSingle(out, plain_[OrganizationSlot]);
  AppendSingle(out, plain_[PrioritySlot]);
  AppendSingle(out, plain_[PrivacySlot]);
  AppendSingle(out, plain_[RetryAfterSlot]);
  AppendSingle(out, plain_[ServerSlot]);
  AppendSingle(out, plain_[SubjectSlot]);
  AppendSingle(out, plain_[UserAgentSlot]);
  AppendSingle(out, plain_[WarningSlot]);
  AppendSingle(out, nameAddr_[ReplyToSlot]);
  AppendSingle(out, replaces_);
  AppendSingle(out, integer_[ExpiresSlot]);
  AppendSingle(out, integer_[MaxForwardsSlot]);
  AppendSingle(out, integer_[MinExpiresSlot]);
  AppendSingle(out, integer_[TimestampSlot]);
  AppendSingle(out, credentials_[AuthenticationInfoSlot]);
  AppendSingle(out, credentials_[AuthorizationSlot]);
  AppendSingle(out, credentials_[ProxyAuthenticateSlot]);
  AppendSingle(out, credentials_[ProxyAuthorizationSlot]);
  AppendSingle(out, credentials_[WWWAuthenticateSlot]);

  AppendList(out, lists_[AcceptSlot]);
  AppendList(out, lists_[AllowEventsSlot]);
  AppendList(out, lists_[AcceptEncodingSlot]);
  AppendList(out, lists_[AcceptLanguageSlot]);
  AppendList(out, lists_[AllowSlot]);
  AppendList(out, lists_[ContentEncodingSlot]);
  AppendList(out, lists_[InReplyToSlot]);
  AppendList(out, lists_[ProxyRequireSlot]);
  AppendList(out, lists_[RequireSlot]);
  AppendList(out, lists_[SupportedSlot]);
  AppendList(out, lists_[UnsupportedSlot]);

  AppendSingle(out, integer_[SessionExpiresSlot]);
  AppendSingle(out, integer_[MinSESlot]);

  for (int32_t i = 0; i < extensions_.count; ++i) {
    extensions_.data[i]->SIPHeader::AppendLineTo(out);
    EndLine(out);
  }

  AppendSingle(out, plain_[ContentTypeSlot]);
  AppendSingle(out, plain_[ContentLengthSlot]);

  EndLine(out);

  if (body_ != nullptr) out.append(body_->str());
}

PString SIPMessage::AsString() const {
  // Most messages fit; one growth at most for the rest.
  std::string text;
  text.reserve(1024 + (body_ != nullptr ? static_cast<size_t>(body_->GetLength()) : 0));
  AppendTo(text);
  return PString(std::move(text));
}

void SIPMessage::SetBody(const PString& text) { SetBody(PString(text)); }

void SIPMessage::SetBody(PString&& text) {
  body_.reset();
  if (text.IsEmpty()) {
    SetContentLength(0);
    plain_[ContentTypeSlot].reset();
    return;
  }
  SetContentLength(text.GetLength());
  body_ = std::make_unique<PString>(std::move(text));
}

void SIPMessage::SetBodyData(const char* data, int length) {
  if (data == nullptr || length < 1) {
    SetBody(PString());
    return;
  }
  SetBody(PString(data, length));
}

void SIPMessage::SetSDP(const PString& text) {
  SetContentType("application/sdp");
  SetBody(text);
}
