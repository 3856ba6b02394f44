// The message as SIP text: one pass over the slots in a fixed order that
// does not depend on the order of setting or arrival; and the body setters,
// which keep Content-Length (and Content-Type for an empty body) in step.
#include <streambuf>
#include <string>

#include "sip_message.h"
#include "sip_text.h"

namespace {

// Collects what a list prints, so that a list without printable text can
// be left out whole.
class ScratchBuffer : public std::streambuf {
 public:
  explicit ScratchBuffer(std::string& text) : text_(text) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) text_.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string& text_;
};

bool HasPrintableText(const std::string& text) {
  for (char c : text)
    if (!IsSpace(c)) return true;
  return false;
}

const char kLineEnd[] = "\r\n";

void EndLine(std::ostream& strm) { strm.write(kLineEnd, 2); }

template <class Header>
void PrintSingle(std::ostream& strm, const std::unique_ptr<Header>& header) {
  if (header == nullptr) return;
  header->PrintOn(strm);
  EndLine(strm);
}

template <class List>
void PrintList(std::ostream& strm, const std::unique_ptr<List>& list) {
  if (list == nullptr || list->GetSize() == 0) return;
  // One scratch text and one stream per thread: setting up a stream (its
  // locale facets) costs more than printing most lists. A list printed from
  // inside a list's PrintOn gets a stream of its own.
  thread_local std::string scratch;
  thread_local ScratchBuffer buffer(scratch);
  thread_local std::ostream out(&buffer);
  thread_local bool busy = false;
  if (busy) {
    std::string text;
    ScratchBuffer own(text);
    std::ostream nested(&own);
    list->PrintOn(nested);
    if (!HasPrintableText(text)) return;
    strm.write(text.data(), static_cast<std::streamsize>(text.size()));
    EndLine(strm);
    return;
  }
  busy = true;
  scratch.clear();
  // A PrintOn that left flags, fill or an error state behind must not
  // reach the next list.
  out.clear();
  out.flags(std::ios_base::skipws | std::ios_base::dec);
  out.fill(' ');
  out.width(0);
  out.precision(6);
  try {
    list->PrintOn(out);
  } catch (...) {
    busy = false;
    throw;
  }
  busy = false;
  if (!HasPrintableText(scratch)) return;
  strm.write(scratch.data(), static_cast<std::streamsize>(scratch.size()));
  EndLine(strm);
}

}  // namespace

void SIPMessage::PrintOn(std::ostream& strm) const {
  startLine_.PrintOn(strm);
  EndLine(strm);

  if (via_ != nullptr)
    for (PINDEX i = 0; i < via_->GetSize(); ++i)
      if (const Via* via = via_->GetAt(i)) {
        via->PrintOn(strm);
        EndLine(strm);
      }

  PrintSingle(strm, nameAddr_[FromSlot]);
  PrintSingle(strm, nameAddr_[ToSlot]);
  PrintSingle(strm, nameAddr_[ReferToSlot]);
  PrintSingle(strm, cseq_);
  PrintSingle(strm, plain_[CallIdSlot]);

  PrintList(strm, lists_[ContactSlot]);

  PrintList(strm, routeSets_[RouteSlot]);
  PrintList(strm, routeSets_[RecordRouteSlot]);
  PrintList(strm, routeSets_[PathSlot]);
  PrintList(strm, lists_[PAssertedIdentitySlot]);
  PrintList(strm, lists_[PPreferredIdentitySlot]);

  PrintSingle(strm, plain_[AlertInfoSlot]);
  PrintSingle(strm, plain_[CallInfoSlot]);
  PrintSingle(strm, plain_[ContentDispositionSlot]);
  PrintSingle(strm, plain_[ContentLanguageSlot]);
  PrintSingle(strm, plain_[DateSlot]);
  PrintSingle(strm, plain_[ErrorInfoSlot]);
  PrintSingle(strm, plain_[MIMEVersionSlot]);
  PrintSingle(strm, event_);
  PrintSingle(strm, plain_[SIPETagSlot]);
  PrintSingle(strm, plain_[SIPIfMatchSlot]);
  PrintSingle(strm, plain_[SubscriptionStateSlot]);
  PrintSingle(strm, plain_[OrganizationSlot]);
  PrintSingle(strm, plain_[PrioritySlot]);
  PrintSingle(strm, plain_[PrivacySlot]);
  PrintSingle(strm, plain_[RetryAfterSlot]);
  PrintSingle(strm, plain_[ServerSlot]);
  PrintSingle(strm, plain_[SubjectSlot]);
  PrintSingle(strm, plain_[UserAgentSlot]);
  PrintSingle(strm, plain_[WarningSlot]);
  PrintSingle(strm, nameAddr_[ReplyToSlot]);
  PrintSingle(strm, replaces_);
  PrintSingle(strm, integer_[ExpiresSlot]);
  PrintSingle(strm, integer_[MaxForwardsSlot]);
  PrintSingle(strm, integer_[MinExpiresSlot]);
  PrintSingle(strm, integer_[TimestampSlot]);
  PrintSingle(strm, credentials_[AuthenticationInfoSlot]);
  PrintSingle(strm, credentials_[AuthorizationSlot]);
  PrintSingle(strm, credentials_[ProxyAuthenticateSlot]);
  PrintSingle(strm, credentials_[ProxyAuthorizationSlot]);
  PrintSingle(strm, credentials_[WWWAuthenticateSlot]);

  PrintList(strm, lists_[AcceptSlot]);
  PrintList(strm, lists_[AllowEventsSlot]);
  PrintList(strm, lists_[AcceptEncodingSlot]);
  PrintList(strm, lists_[AcceptLanguageSlot]);
  PrintList(strm, lists_[AllowSlot]);
  PrintList(strm, lists_[ContentEncodingSlot]);
  PrintList(strm, lists_[InReplyToSlot]);
  PrintList(strm, lists_[ProxyRequireSlot]);
  PrintList(strm, lists_[RequireSlot]);
  PrintList(strm, lists_[SupportedSlot]);
  PrintList(strm, lists_[UnsupportedSlot]);

  PrintSingle(strm, integer_[SessionExpiresSlot]);
  PrintSingle(strm, integer_[MinSESlot]);

  for (int32_t i = 0; i < extensions_.count; ++i) {
    extensions_.data[i]->SIPHeader::PrintOn(strm);
    EndLine(strm);
  }

  PrintSingle(strm, plain_[ContentTypeSlot]);
  PrintSingle(strm, plain_[ContentLengthSlot]);

  EndLine(strm);

  if (body_ != nullptr) strm.write(body_->str().data(), static_cast<std::streamsize>(body_->GetLength()));
}

PString SIPMessage::AsString() const {
  // Most messages fit; one growth at most for the rest.
  const size_t room = 1024 + (body_ != nullptr ? static_cast<size_t>(body_->GetLength()) : 0);
  // One stream per thread: setting one up (its locale) costs more than
  // printing a header. The text it fills is handed out and begun anew. A
  // message printed from inside a print gets a stream of its own.
  thread_local std::string text;
  thread_local ScratchBuffer buffer(text);
  thread_local std::ostream out(&buffer);
  thread_local bool busy = false;
  if (busy) {
    PStringStream strm;
    strm.str().reserve(room);
    PrintOn(strm);
    return std::move(strm.str());
  }
  busy = true;
  text.clear();
  text.reserve(room);
  // What a PrintOn left behind (flags, fill, an error state) must not reach
  // the next message.
  out.clear();
  out.flags(std::ios_base::skipws | std::ios_base::dec);
  out.fill(' ');
  out.width(0);
  out.precision(6);
  try {
    PrintOn(out);
  } catch (...) {
    busy = false;
    throw;
  }
  busy = false;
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
