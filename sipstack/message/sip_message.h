// SIPMessage: one SIP request or response held as typed objects: the start
// line, one slot per known single header, one list per known list header,
// the Via list, the extension headers, the body, and the addresses and
// transport of the packet it came in or goes out on.
//
// Messages are values without a lock, used by one thread at a time. Copies
// (constructor, assignment, Clone) are deep: every header object is cloned,
// so a copy handed to another thread shares nothing with its source. Moves
// hand the objects over without copying them.
//
// Reading through a missing header, list, line or index never fails: the
// result is FALSE, a null line or an empty or default value.
//
// The parser lives in sip_message_parse.cpp, the encoder and body setters in
// sip_message_encode.cpp, responses and message checks in
// sip_message_response.cpp.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <ostream>

#include "arraytemplate"
#include "ptlib.h"
#include "sip_headers.h"
#include "sip_packet.h"
#include "sip_start_line.h"
#include "sip_uri.h"

class SIPMessage : public PObject {
  PCLASSINFO(SIPMessage, PObject);

 public:
  // Request methods, numbered to index the method-name table.
  enum Methods : int32_t {
    Method_ACK = 0,
    Method_BYE,
    Method_CANCEL,
    Method_INFO,
    Method_INVITE,
    Method_MESSAGE,
    Method_NOTIFY,
    Method_OPTIONS,
    Method_PRACK,
    Method_PUBLISH,
    Method_REFER,
    Method_REGISTER,
    Method_SUBSCRIBE,
    Method_UPDATE,
    NumMethods
  };

  // The status code of a response; any 16-bit code is a valid value.
  enum StatusCodes : uint16_t {
    IllegalStatusCode = 0,
    Code100_Trying = 100,
    Code180_Ringing = 180,
    Code181_CallIsBeingForwarded = 181,
    Code182_Queued = 182,
    Code183_SessionProgress = 183,
    Code200_OK = 200,
    Code202_Accepted = 202,
    Code300_MultipleChoices = 300,
    Code301_MovedPermanently = 301,
    Code302_MovedTemporarily = 302,
    Code305_UseProxy = 305,
    Code380_AlternativeService = 380,
    Code400_BadRequest = 400,
    Code401_Unauthorized = 401,
    Code402_PaymentRequired = 402,
    Code403_Forbidden = 403,
    Code404_NotFound = 404,
    Code405_MethodNotAllowed = 405,
    Code406_NotAcceptable = 406,
    Code407_ProxyAuthenticationRequired = 407,
    Code408_RequestTimeout = 408,
    Code410_Gone = 410,
    Code412_ConditionalRequestFailed = 412,
    Code413_RequestEntityTooLarge = 413,
    Code414_RequestURITooLong = 414,
    Code415_UnsupportedMediaType = 415,
    Code416_UnsupportedURIScheme = 416,
    Code420_BadExtension = 420,
    Code421_ExtensionRequired = 421,
    Code422_SessionIntervalTooSmall = 422,
    Code423_IntervalTooBrief = 423,
    Code480_TemporarilyUnavailable = 480,
    Code481_TransactionDoesNotExist = 481,
    Code482_LoopDetected = 482,
    Code483_TooManyHops = 483,
    Code484_AddressIncomplete = 484,
    Code485_Ambiguous = 485,
    Code486_BusyHere = 486,
    Code487_RequestTerminated = 487,
    Code488_NotAcceptableHere = 488,
    Code489_BadEvent = 489,
    Code491_RequestPending = 491,
    Code493_Undecipherable = 493,
    Code500_ServerInternalError = 500,
    Code501_NotImplemented = 501,
    Code502_BadGateway = 502,
    Code503_ServiceUnavailable = 503,
    Code504_ServerTimeout = 504,
    Code505_VersionNotSupported = 505,
    Code513_MessageTooLarge = 513,
    Code600_BusyEverywhere = 600,
    Code603_Decline = 603,
    Code604_DoesNotExistAnywhere = 604,
    Code606_NotAcceptable = 606,
  };

  // ---------------------------------------------------------------- life

  SIPMessage();
  SIPMessage(const SIPMessage& other);
  SIPMessage(SIPMessage&& other) noexcept;
  explicit SIPMessage(const sip_packet_t& packet);
  ~SIPMessage() override;

  // Deep copy; assigning a message to itself changes nothing.
  SIPMessage& operator=(const SIPMessage& other);
  SIPMessage& operator=(SIPMessage&& other) noexcept;
  // Clear, then AssignFromPacket.
  SIPMessage& operator=(const sip_packet_t& packet);

  PObject* Clone() const override;

  // Releases every object the message owns and returns it to the state of
  // the default constructor.
  void Clear();
  // Every field empty; releases only the start line and the extension
  // headers (Clear releases the rest first).
  void InitFields();
  void ClearExtensionHeaders();
  // Deep copy into a fresh or cleared message.
  void CopyTo(SIPMessage& target) const;

  // ----------------------------------------------- addresses and manager

  // Addresses in network order, ports in host order. A remote address of 0
  // or 255.255.255.255 means not known.
  void SetLocalAddress(in_addr address, uint16_t port);
  void SetRemoteAddress(in_addr address, uint16_t port, int32_t transportType);
  in_addr GetLocalAddress() const { return localAddress_; }
  uint16_t GetLocalPort() const { return localPort_; }
  in_addr GetRemoteAddress() const { return remoteAddress_; }
  uint16_t GetRemotePort() const { return remotePort_; }
  // sip_transport_type_t: 0 UDP, 1 TCP, 2 TLS, 3 WS, 4 WSS.
  int32_t GetTransportType() const { return transportType_; }
  void SetTransportType(int32_t transportType) { transportType_ = transportType; }

  // An empty name keeps the earlier one.
  void SetManagerName(const PString& name);
  PString GetManagerName() const { return managerName_; }

  // ---------------------------------------------------------- start line

  BOOL GetStartLine(StartLine& out) const;
  const StartLine& GetStartLineRef() const { return startLine_; }
  void SetStartLine(const StartLine& line);
  void SetRequestLine(const RequestLine& line);
  void SetStatusLine(const StatusLine& line);
  // For log lines: the start line without line end.
  PString GetStartLineText() const;
  // TRUE when the start line is a request line.
  BOOL IsRequest() const { return startLine_.GetRequestLine() != nullptr; }
  // FALSE (out unchanged) for a status line or no start line.
  BOOL GetRequestLine(RequestLine& out) const;
  BOOL GetRequestURI(SIPURI& out) const;
  BOOL SetRequestURI(const SIPURI& uri);
  // FALSE (out unchanged) unless the start line is a status line.
  BOOL GetStatusLine(StatusLine& out) const;
  // 0 for a request or no start line.
  StatusCodes GetStatusCode() const;
  // The request method as received or set; empty for a response.
  PString GetMethod() const;

  // "ACK" ... "UPDATE"; the empty text outside the table.
  static PString GetMethodName(Methods method);
  // A request whose method equals name ignoring case.
  BOOL IsMethod(const char* name) const;
  BOOL IsInvite() const { return IsMethod("INVITE"); }
  BOOL IsRegister() const { return IsMethod("REGISTER"); }
  BOOL IsSubscribe() const { return IsMethod("SUBSCRIBE"); }
  BOOL IsPublish() const { return IsMethod("PUBLISH"); }
  // Some entry of some Allow line names the method (ignoring case).
  BOOL IsAllowed(Methods method) const;

  // ------------------------------------------------------ single headers
  //
  // Get copies the header into out with the class's assignment and is FALSE
  // when it is absent; Set stores a copy (the clone of the argument); Remove
  // destroys it. The credential headers handed out share their parameter
  // list with the message's header, as every credential copy does.

  BOOL GetAlertInfo(SIPHeader& out) const { return GetPlain(AlertInfoSlot, out); }
  void SetAlertInfo(const SIPHeader& header) { SetPlain(AlertInfoSlot, header); }

  BOOL GetAuthenticationInfo(AuthenticationInfo& out) const { return GetCredentials(AuthenticationInfoSlot, out); }
  BOOL HasAuthenticationInfo() const { return credentials_[AuthenticationInfoSlot] != nullptr; }
  void SetAuthenticationInfo(const SIPHeaderD& header) { SetCredentials(AuthenticationInfoSlot, header); }
  void RemoveAuthenticationInfo() { credentials_[AuthenticationInfoSlot].reset(); }

  BOOL GetAuthorization(Authorization& out) const { return GetCredentials(AuthorizationSlot, out); }
  BOOL HasAuthorization() const { return credentials_[AuthorizationSlot] != nullptr; }
  void SetAuthorization(const SIPHeaderD& header) { SetCredentials(AuthorizationSlot, header); }
  void RemoveAuthorization() { credentials_[AuthorizationSlot].reset(); }

  BOOL GetCSeq(CSeq& out) const;
  BOOL HasCSeq() const { return cseq_ != nullptr; }
  void SetCSeq(const CSeq& cseq);
  // Upper case; empty without CSeq.
  PString GetCSeqMethod() const;
  // 0 without CSeq.
  uint32_t GetCSeqNumber() const;
  // CSeq number plus one (a new "0 Unknown"-based CSeq when absent); the new
  // number.
  uint32_t IncrementCSeq();

  BOOL GetCallIdHeader(SIPHeader& out) const { return GetPlain(CallIdSlot, out); }
  BOOL HasCallId() const { return plain_[CallIdSlot] != nullptr; }
  void SetCallId(const SIPHeader& header) { SetPlain(CallIdSlot, header); }
  // A new "Call-ID" header with that value.
  void SetCallId(const PString& callId);
  void SetCallId(const char* callId) { SetCallId(PString(callId)); }
  // The value; empty when absent.
  PString GetCallId() const { return GetPlainValue(CallIdSlot); }

  BOOL GetCallInfo(SIPHeader& out) const { return GetPlain(CallInfoSlot, out); }
  BOOL HasCallInfo() const { return plain_[CallInfoSlot] != nullptr; }
  void SetCallInfo(const SIPHeader& header) { SetPlain(CallInfoSlot, header); }

  BOOL GetContentDisposition(SIPHeader& out) const { return GetPlain(ContentDispositionSlot, out); }
  BOOL HasContentDisposition() const { return plain_[ContentDispositionSlot] != nullptr; }
  void SetContentDisposition(const SIPHeader& header) { SetPlain(ContentDispositionSlot, header); }

  BOOL GetContentLanguage(SIPHeader& out) const { return GetPlain(ContentLanguageSlot, out); }
  BOOL HasContentLanguage() const { return plain_[ContentLanguageSlot] != nullptr; }
  void SetContentLanguage(const SIPHeader& header) { SetPlain(ContentLanguageSlot, header); }

  BOOL GetContentLength(SIPHeader& out) const { return GetPlain(ContentLengthSlot, out); }
  BOOL HasContentLength() const { return plain_[ContentLengthSlot] != nullptr; }
  void SetContentLengthHeader(const SIPHeader& header) { SetPlain(ContentLengthSlot, header); }
  // A new "Content-Length" header with the decimal text of n.
  void SetContentLength(int n);

  BOOL GetContentTypeHeader(SIPHeader& out) const { return GetPlain(ContentTypeSlot, out); }
  BOOL HasContentType() const { return plain_[ContentTypeSlot] != nullptr; }
  void SetContentTypeHeader(const SIPHeader& header) { SetPlain(ContentTypeSlot, header); }
  PString GetContentType() const { return GetPlainValue(ContentTypeSlot); }
  void SetContentType(const PString& type) { SetPlainText(ContentTypeSlot, "Content-Type", type); }

  BOOL GetDate(SIPHeader& out) const { return GetPlain(DateSlot, out); }
  BOOL HasDate() const { return plain_[DateSlot] != nullptr; }
  void SetDate(const SIPHeader& header) { SetPlain(DateSlot, header); }

  BOOL GetErrorInfo(SIPHeader& out) const { return GetPlain(ErrorInfoSlot, out); }
  BOOL HasErrorInfo() const { return plain_[ErrorInfoSlot] != nullptr; }
  void SetErrorInfo(const SIPHeader& header) { SetPlain(ErrorInfoSlot, header); }

  BOOL GetEvent(SIP_Event& out) const;
  BOOL HasEvent() const { return event_ != nullptr; }
  void SetEvent(const SIP_Event& event);

  BOOL GetExpires(Expires& out) const { return GetInteger(ExpiresSlot, out); }
  BOOL HasExpires() const { return integer_[ExpiresSlot] != nullptr; }
  void SetExpires(const SIPHeaderE& header) { SetInteger(ExpiresSlot, header); }

  BOOL GetFrom(From& out) const { return GetNameAddr(FromSlot, out); }
  BOOL HasFrom() const { return nameAddr_[FromSlot] != nullptr; }
  void SetFrom(const SIPHeaderB& header) { SetNameAddr(FromSlot, header); }
  PString GetFromTag() const { return GetTag(FromSlot); }
  void SetFromTag(const PString& tag) { SetTag(FromSlot, tag); }
  // A default URI without From.
  SIPURI GetFromURI() const { return GetNameAddrURI(FromSlot); }

  BOOL GetMIMEVersion(SIPHeader& out) const { return GetPlain(MIMEVersionSlot, out); }
  BOOL HasMIMEVersion() const { return plain_[MIMEVersionSlot] != nullptr; }
  void SetMIMEVersion(const SIPHeader& header) { SetPlain(MIMEVersionSlot, header); }

  BOOL GetMaxForwards(MaxForwards& out) const { return GetInteger(MaxForwardsSlot, out); }
  BOOL HasMaxForwards() const { return integer_[MaxForwardsSlot] != nullptr; }
  void SetMaxForwardsHeader(const SIPHeaderE& header) { SetInteger(MaxForwardsSlot, header); }
  // A new Max-Forwards with the decimal text of n.
  void SetMaxForwards(uint16_t n);

  BOOL GetMinExpires(MinExpires& out) const { return GetInteger(MinExpiresSlot, out); }
  BOOL HasMinExpires() const { return integer_[MinExpiresSlot] != nullptr; }
  void SetMinExpires(const SIPHeaderE& header) { SetInteger(MinExpiresSlot, header); }

  BOOL GetMinSE(MinSE& out) const { return GetInteger(MinSESlot, out); }
  BOOL HasMinSE() const { return integer_[MinSESlot] != nullptr; }
  void SetMinSE(const SIPHeaderE& header) { SetInteger(MinSESlot, header); }

  BOOL GetOrganization(SIPHeader& out) const { return GetPlain(OrganizationSlot, out); }
  BOOL HasOrganization() const { return plain_[OrganizationSlot] != nullptr; }
  void SetOrganization(const SIPHeader& header) { SetPlain(OrganizationSlot, header); }

  BOOL GetPriority(SIPHeader& out) const { return GetPlain(PrioritySlot, out); }
  BOOL HasPriority() const { return plain_[PrioritySlot] != nullptr; }
  void SetPriority(const SIPHeader& header) { SetPlain(PrioritySlot, header); }

  BOOL GetPrivacy(SIPHeader& out) const { return GetPlain(PrivacySlot, out); }
  BOOL HasPrivacy() const { return plain_[PrivacySlot] != nullptr; }
  void SetPrivacy(const SIPHeader& header) { SetPlain(PrivacySlot, header); }

  BOOL GetProxyAuthenticate(ProxyAuthenticate& out) const { return GetCredentials(ProxyAuthenticateSlot, out); }
  BOOL HasProxyAuthenticate() const { return credentials_[ProxyAuthenticateSlot] != nullptr; }
  void SetProxyAuthenticate(const SIPHeaderD& header) { SetCredentials(ProxyAuthenticateSlot, header); }

  BOOL GetProxyAuthorization(ProxyAuthorization& out) const {
    return GetCredentials(ProxyAuthorizationSlot, out);
  }
  BOOL HasProxyAuthorization() const { return credentials_[ProxyAuthorizationSlot] != nullptr; }
  void SetProxyAuthorization(const SIPHeaderD& header) { SetCredentials(ProxyAuthorizationSlot, header); }

  BOOL GetReferTo(ReferTo& out) const { return GetNameAddr(ReferToSlot, out); }
  BOOL HasReferTo() const { return nameAddr_[ReferToSlot] != nullptr; }
  void SetReferTo(const SIPHeaderB& header) { SetNameAddr(ReferToSlot, header); }

  BOOL GetReplaces(Replaces& out) const;
  BOOL HasReplaces() const { return replaces_ != nullptr; }
  void SetReplaces(const Replaces& replaces);

  BOOL GetReplyTo(ReplyTo& out) const { return GetNameAddr(ReplyToSlot, out); }
  BOOL HasReplyTo() const { return nameAddr_[ReplyToSlot] != nullptr; }
  void SetReplyTo(const SIPHeaderB& header) { SetNameAddr(ReplyToSlot, header); }

  BOOL GetRetryAfter(SIPHeader& out) const { return GetPlain(RetryAfterSlot, out); }
  BOOL HasRetryAfter() const { return plain_[RetryAfterSlot] != nullptr; }
  void SetRetryAfter(const SIPHeader& header) { SetPlain(RetryAfterSlot, header); }

  BOOL GetSIPETagHeader(SIPHeader& out) const { return GetPlain(SIPETagSlot, out); }
  BOOL HasSIPETag() const { return plain_[SIPETagSlot] != nullptr; }
  void SetSIPETagHeader(const SIPHeader& header) { SetPlain(SIPETagSlot, header); }
  PString GetSIPETag() const { return GetPlainValue(SIPETagSlot); }
  void SetSIPETag(const PString& tag) { SetPlainText(SIPETagSlot, "SIP-ETag", tag); }

  BOOL GetSIPIfMatchHeader(SIPHeader& out) const { return GetPlain(SIPIfMatchSlot, out); }
  BOOL HasSIPIfMatch() const { return plain_[SIPIfMatchSlot] != nullptr; }
  void SetSIPIfMatchHeader(const SIPHeader& header) { SetPlain(SIPIfMatchSlot, header); }
  PString GetSIPIfMatch() const { return GetPlainValue(SIPIfMatchSlot); }
  void SetSIPIfMatch(const PString& tag) { SetPlainText(SIPIfMatchSlot, "SIP-If-Match", tag); }

  BOOL GetServer(SIPHeader& out) const { return GetPlain(ServerSlot, out); }
  void SetServer(const SIPHeader& header) { SetPlain(ServerSlot, header); }

  BOOL GetSessionExpires(SessionExpires& out) const { return GetInteger(SessionExpiresSlot, out); }
  BOOL HasSessionExpires() const { return integer_[SessionExpiresSlot] != nullptr; }
  void SetSessionExpires(const SIPHeaderE& header) { SetInteger(SessionExpiresSlot, header); }

  BOOL GetSubject(SIPHeader& out) const { return GetPlain(SubjectSlot, out); }
  BOOL HasSubject() const { return plain_[SubjectSlot] != nullptr; }
  void SetSubject(const SIPHeader& header) { SetPlain(SubjectSlot, header); }

  BOOL GetSubscriptionState(SIPHeader& out) const { return GetPlain(SubscriptionStateSlot, out); }
  BOOL HasSubscriptionState() const { return plain_[SubscriptionStateSlot] != nullptr; }
  void SetSubscriptionState(const SIPHeader& header) { SetPlain(SubscriptionStateSlot, header); }

  BOOL GetTimestamp(TimeStamp& out) const { return GetInteger(TimestampSlot, out); }
  BOOL HasTimestamp() const { return integer_[TimestampSlot] != nullptr; }
  void SetTimestamp(const SIPHeaderE& header) { SetInteger(TimestampSlot, header); }

  BOOL GetTo(To& out) const { return GetNameAddr(ToSlot, out); }
  BOOL HasTo() const { return nameAddr_[ToSlot] != nullptr; }
  void SetTo(const SIPHeaderB& header) { SetNameAddr(ToSlot, header); }
  PString GetToTag() const { return GetTag(ToSlot); }
  void SetToTag(const PString& tag) { SetTag(ToSlot, tag); }
  SIPURI GetToURI() const { return GetNameAddrURI(ToSlot); }

  BOOL GetUserAgent(SIPHeader& out) const { return GetPlain(UserAgentSlot, out); }
  BOOL HasUserAgent() const { return plain_[UserAgentSlot] != nullptr; }
  void SetUserAgent(const SIPHeader& header) { SetPlain(UserAgentSlot, header); }

  BOOL GetWWWAuthenticate(WWWAuthenticate& out) const { return GetCredentials(WWWAuthenticateSlot, out); }
  BOOL HasWWWAuthenticate() const { return credentials_[WWWAuthenticateSlot] != nullptr; }
  void SetWWWAuthenticate(const SIPHeaderD& header) { SetCredentials(WWWAuthenticateSlot, header); }
  void RemoveWWWAuthenticate() { credentials_[WWWAuthenticateSlot].reset(); }

  BOOL GetWarning(SIPHeader& out) const { return GetPlain(WarningSlot, out); }
  BOOL HasWarning() const { return plain_[WarningSlot] != nullptr; }
  void SetWarning(const SIPHeader& header) { SetPlain(WarningSlot, header); }

  // ---------------------------------------------------- comma-list headers
  //
  // Append stores a line sharing its entries with the argument (TRUE).
  // AddEntry appends an entry to an existing line (the list is created on
  // first use); FALSE without that line. Line is the line itself, null
  // without it. Entry fills out (empty when missing) and returns it. Remove
  // destroys the list (TRUE).

  BOOL AppendAccept(const SIPHeaderC& line) { return AppendLine(AcceptSlot, line); }
  BOOL AddAcceptEntry(const PString& entry, PINDEX line) { return AddLineEntry(AcceptSlot, entry, line); }
  SIPHeaderC* GetAcceptLine(PINDEX line) const { return GetLine(AcceptSlot, line); }
  PINDEX GetAcceptLineCount() const { return GetLineCount(AcceptSlot); }
  PString& GetAcceptEntry(PString& out, PINDEX line, PINDEX entry) const {
    return GetLineEntry(AcceptSlot, out, line, entry);
  }
  BOOL RemoveAcceptList() { return RemoveList(AcceptSlot); }

  BOOL AppendAcceptEncoding(const SIPHeaderC& line) { return AppendLine(AcceptEncodingSlot, line); }
  BOOL AddAcceptEncodingEntry(const PString& entry, PINDEX line) {
    return AddLineEntry(AcceptEncodingSlot, entry, line);
  }
  SIPHeaderC* GetAcceptEncodingLine(PINDEX line) const { return GetLine(AcceptEncodingSlot, line); }
  PINDEX GetAcceptEncodingLineCount() const { return GetLineCount(AcceptEncodingSlot); }
  PString& GetAcceptEncodingEntry(PString& out, PINDEX line, PINDEX entry) const {
    return GetLineEntry(AcceptEncodingSlot, out, line, entry);
  }
  BOOL RemoveAcceptEncodingList() { return RemoveList(AcceptEncodingSlot); }

  BOOL AppendAcceptLanguage(const SIPHeaderC& line) { return AppendLine(AcceptLanguageSlot, line); }
  // Adds nothing, creates no list and is FALSE: its callers rely on that.
  BOOL AddAcceptLanguageEntry(const PString& entry, PINDEX line);
  SIPHeaderC* GetAcceptLanguageLine(PINDEX line) const { return GetLine(AcceptLanguageSlot, line); }
  PINDEX GetAcceptLanguageLineCount() const { return GetLineCount(AcceptLanguageSlot); }
  PString& GetAcceptLanguageEntry(PString& out, PINDEX line, PINDEX entry) const {
    return GetLineEntry(AcceptLanguageSlot, out, line, entry);
  }
  BOOL RemoveAcceptLanguageList() { return RemoveList(AcceptLanguageSlot); }

  BOOL AppendAllow(const SIPHeaderC& line) { return AppendLine(AllowSlot, line); }
  BOOL AddAllowEntry(const PString& entry, PINDEX line) { return AddLineEntry(AllowSlot, entry, line); }
  SIPHeaderC* GetAllowLine(PINDEX line) const { return GetLine(AllowSlot, line); }
  PINDEX GetAllowLineCount() const { return GetLineCount(AllowSlot); }
  PString& GetAllowEntry(PString& out, PINDEX line, PINDEX entry) const {
    return GetLineEntry(AllowSlot, out, line, entry);
  }
  BOOL RemoveAllowList() { return RemoveList(AllowSlot); }

  BOOL AppendAllowEvents(const SIPHeaderC& line) { return AppendLine(AllowEventsSlot, line); }
  BOOL AddAllowEventsEntry(const PString& entry, PINDEX line) { return AddLineEntry(AllowEventsSlot, entry, line); }
  SIPHeaderC* GetAllowEventsLine(PINDEX line) const { return GetLine(AllowEventsSlot, line); }
  PINDEX GetAllowEventsLineCount() const { return GetLineCount(AllowEventsSlot); }
  PString& GetAllowEventsEntry(PString& out, PINDEX line, PINDEX entry) const {
    return GetLineEntry(AllowEventsSlot, out, line, entry);
  }
  BOOL RemoveAllowEventsList() { return RemoveList(AllowEventsSlot); }

  BOOL AppendContentEncoding(const SIPHeaderC& line) { return AppendLine(ContentEncodingSlot, line); }
  BOOL AddContentEncodingEntry(const PString& entry, PINDEX line) {
    return AddLineEntry(ContentEncodingSlot, entry, line);
  }
  SIPHeaderC* GetContentEncodingLine(PINDEX line) const { return GetLine(ContentEncodingSlot, line); }
  PINDEX GetContentEncodingLineCount() const { return GetLineCount(ContentEncodingSlot); }
  PString& GetContentEncodingEntry(PString& out, PINDEX line, PINDEX entry) const {
    return GetLineEntry(ContentEncodingSlot, out, line, entry);
  }
  BOOL RemoveContentEncodingList() { return RemoveList(ContentEncodingSlot); }

  BOOL AppendInReplyTo(const SIPHeaderC& line) { return AppendLine(InReplyToSlot, line); }
  BOOL AddInReplyToEntry(const PString& entry, PINDEX line) { return AddLineEntry(InReplyToSlot, entry, line); }
  SIPHeaderC* GetInReplyToLine(PINDEX line) const { return GetLine(InReplyToSlot, line); }
  PINDEX GetInReplyToLineCount() const { return GetLineCount(InReplyToSlot); }
  PString& GetInReplyToEntry(PString& out, PINDEX line, PINDEX entry) const {
    return GetLineEntry(InReplyToSlot, out, line, entry);
  }
  BOOL RemoveInReplyToList() { return RemoveList(InReplyToSlot); }

  BOOL AppendProxyRequire(const SIPHeaderC& line) { return AppendLine(ProxyRequireSlot, line); }
  BOOL AddProxyRequireEntry(const PString& entry, PINDEX line) {
    return AddLineEntry(ProxyRequireSlot, entry, line);
  }
  SIPHeaderC* GetProxyRequireLine(PINDEX line) const { return GetLine(ProxyRequireSlot, line); }
  PINDEX GetProxyRequireLineCount() const { return GetLineCount(ProxyRequireSlot); }
  PString& GetProxyRequireEntry(PString& out, PINDEX line, PINDEX entry) const {
    return GetLineEntry(ProxyRequireSlot, out, line, entry);
  }
  BOOL RemoveProxyRequireList() { return RemoveList(ProxyRequireSlot); }

  BOOL AppendRequire(const SIPHeaderC& line) { return AppendLine(RequireSlot, line); }
  BOOL AddRequireEntry(const PString& entry, PINDEX line) { return AddLineEntry(RequireSlot, entry, line); }
  SIPHeaderC* GetRequireLine(PINDEX line) const { return GetLine(RequireSlot, line); }
  PINDEX GetRequireLineCount() const { return GetLineCount(RequireSlot); }
  PString& GetRequireEntry(PString& out, PINDEX line, PINDEX entry) const {
    return GetLineEntry(RequireSlot, out, line, entry);
  }
  BOOL RemoveRequireList() { return RemoveList(RequireSlot); }

  BOOL AppendSupported(const SIPHeaderC& line) { return AppendLine(SupportedSlot, line); }
  BOOL AddSupportedEntry(const PString& entry, PINDEX line) { return AddLineEntry(SupportedSlot, entry, line); }
  SIPHeaderC* GetSupportedLine(PINDEX line) const { return GetLine(SupportedSlot, line); }
  PINDEX GetSupportedLineCount() const { return GetLineCount(SupportedSlot); }
  PString& GetSupportedEntry(PString& out, PINDEX line, PINDEX entry) const {
    return GetLineEntry(SupportedSlot, out, line, entry);
  }
  BOOL RemoveSupportedList() { return RemoveList(SupportedSlot); }

  BOOL AppendUnsupported(const SIPHeaderC& line) { return AppendLine(UnsupportedSlot, line); }
  BOOL AddUnsupportedEntry(const PString& entry, PINDEX line) { return AddLineEntry(UnsupportedSlot, entry, line); }
  SIPHeaderC* GetUnsupportedLine(PINDEX line) const { return GetLine(UnsupportedSlot, line); }
  PINDEX GetUnsupportedLineCount() const { return GetLineCount(UnsupportedSlot); }
  PString& GetUnsupportedEntry(PString& out, PINDEX line, PINDEX entry) const {
    return GetLineEntry(UnsupportedSlot, out, line, entry);
  }
  BOOL RemoveUnsupportedList() { return RemoveList(UnsupportedSlot); }

  // Every entry of every Supported line, in order.
  PStringArray GetSupportedTags() const;
  // One of those entries equals tag ignoring case.
  BOOL IsSupported(const PString& tag) const;

  // ------------------------------------------------- Contact and identity

  BOOL AppendContactHeader(const SIPHeaderC& line) { return AppendLine(ContactSlot, line); }
  // The contact wrapped in a new Contact line of its own.
  BOOL AppendContact(const ContactURI& contact);
  BOOL AddContactEntry(const PString& entry, PINDEX line) { return AddLineEntry(ContactSlot, entry, line); }
  // out shares its entries with the message's line; FALSE without line i.
  BOOL GetContactLine(Contact& out, PINDEX line) const;
  // The line itself; null without it.
  SIPHeaderC* GetContactLinePtr(PINDEX line) const { return GetLine(ContactSlot, line); }
  // A deep copy; an empty list without Contact.
  ContactList GetContactList() const { return GetListCopy(ContactSlot); }
  PINDEX GetContactLineCount() const { return GetLineCount(ContactSlot); }
  PString& GetContactEntry(PString& out, PINDEX line, PINDEX entry) const {
    return GetLineEntry(ContactSlot, out, line, entry);
  }
  BOOL SetContactList(const SIPHeaderCList& list) { return SetList(ContactSlot, list); }
  BOOL RemoveContactList() { return RemoveList(ContactSlot); }
  // The first entry of the first line becomes the bare URI (display name
  // and header parameters dropped); nothing without a Contact line.
  void SetContactURI(const SIPURI& uri);
  // The URI of the first contact; a default URI without one.
  SIPURI GetContactURI() const;
  SIPURI GetTopContactURI() const { return GetContactURI(); }

  BOOL AppendPAssertedIdentity(const SIPHeaderC& line) { return AppendLine(PAssertedIdentitySlot, line); }
  // A deep copy of line i; an empty header without it.
  PAssertedIdentity GetPAssertedIdentity(PINDEX line) const;
  ContactList GetPAssertedIdentityList() const { return GetListCopy(PAssertedIdentitySlot); }
  PINDEX GetPAssertedIdentityLineCount() const { return GetLineCount(PAssertedIdentitySlot); }
  BOOL SetPAssertedIdentityList(const SIPHeaderCList& list) { return SetList(PAssertedIdentitySlot, list); }
  // Leaves an empty list in the slot.
  void RemovePAssertedIdentityList();

  BOOL AppendPPreferredIdentity(const SIPHeaderC& line) { return AppendLine(PPreferredIdentitySlot, line); }
  PPreferredIdentity GetPPreferredIdentity(PINDEX line) const;
  ContactList GetPPreferredIdentityList() const { return GetListCopy(PPreferredIdentitySlot); }
  PINDEX GetPPreferredIdentityLineCount() const { return GetLineCount(PPreferredIdentitySlot); }
  BOOL SetPPreferredIdentityList(const SIPHeaderCList& list) { return SetList(PPreferredIdentitySlot, list); }
  void RemovePPreferredIdentityList();

  // ------------------------------------------------------------ route sets
  //
  // Add puts a line after (append TRUE) or before all lines; the list is
  // created on first use. Insert puts the URI (a RouteURI or SIPURI) first in
  // line i, or adds a line holding it when there is none; FALSE when lines
  // exist but not line i. Get(i) is line i sharing its entries with the
  // message's line (an empty line without it). The URI getters and the pops
  // give a default RouteURI when the list, line or entry is missing.

  BOOL AddRoute(const SIPHeaderF& line, BOOL append = TRUE) { return AddRouteLine(RouteSlot, line, append); }
  BOOL InsertRouteURI(const PObject& uri, PINDEX line) { return InsertRouteSetURI(RouteSlot, uri, line); }
  Route GetRoute(PINDEX line) const;
  BOOL GetRoute(PINDEX line, SIPHeaderF& out) const { return GetRouteLine(RouteSlot, line, out); }
  RouteList GetRouteList() const;
  PINDEX GetRouteCount() const { return GetRouteLineCount(RouteSlot); }
  RouteURI GetRouteURI(PINDEX line, PINDEX entry) const { return GetRouteSetURI(RouteSlot, line, entry); }
  RouteURI PopTopRoute() { return PopRouteSetURI(RouteSlot, true); }
  RouteURI PopLastRoute() { return PopRouteSetURI(RouteSlot, false); }
  BOOL SetRouteList(const SIPHeaderFList& list) { return SetRouteSet(RouteSlot, list); }
  BOOL RemoveRouteList() { return RemoveRouteSet(RouteSlot); }
  // The URI of the first entry of the first Route line; a default URI
  // without one.
  SIPURI GetTopRouteURI() const;

  BOOL AddRecordRoute(const SIPHeaderF& line, BOOL append = TRUE) {
    return AddRouteLine(RecordRouteSlot, line, append);
  }
  BOOL InsertRecordRouteURI(const PObject& uri, PINDEX line) {
    return InsertRouteSetURI(RecordRouteSlot, uri, line);
  }
  RecordRoute GetRecordRoute(PINDEX line) const;
  BOOL GetRecordRoute(PINDEX line, SIPHeaderF& out) const { return GetRouteLine(RecordRouteSlot, line, out); }
  RecordRouteList GetRecordRouteList() const;
  PINDEX GetRecordRouteLineCount() const { return GetRouteLineCount(RecordRouteSlot); }
  RouteURI GetRecordRouteURI(PINDEX line, PINDEX entry) const {
    return GetRouteSetURI(RecordRouteSlot, line, entry);
  }
  RouteURI PopTopRecordRoute() { return PopRouteSetURI(RecordRouteSlot, true); }
  BOOL SetRecordRouteList(const SIPHeaderFList& list) { return SetRouteSet(RecordRouteSlot, list); }
  BOOL RemoveRecordRouteList() { return RemoveRouteSet(RecordRouteSlot); }

  // Always before the existing lines.
  BOOL AddPath(const SIPHeaderF& line) { return AddRouteLine(PathSlot, line, FALSE); }
  BOOL InsertPathURI(const PObject& uri, PINDEX line) { return InsertRouteSetURI(PathSlot, uri, line); }
  Path GetPath(PINDEX line) const;
  PathList GetPathList() const;
  PINDEX GetPathLineCount() const { return GetRouteLineCount(PathSlot); }
  RouteURI GetPathURI(PINDEX line, PINDEX entry) const { return GetRouteSetURI(PathSlot, line, entry); }
  RouteURI PopTopPath() { return PopRouteSetURI(PathSlot, true); }
  BOOL SetPathList(const SIPHeaderFList& list) { return SetRouteSet(PathSlot, list); }

  // ---------------------------------------------------------------- Via

  PINDEX GetViaCount() const { return via_ != nullptr ? via_->GetSize() : 0; }
  // FALSE (out unchanged) without Via i.
  BOOL GetVia(int i, Via& out) const;
  // Via i itself, null without it; for readers that need no copy.
  const Via* GetViaAt(int i) const;
  BOOL SetVia(int i, const Via& via);
  // Deep copy; an empty list without Via.
  PArray<Via> GetViaList() const;
  // The message keeps its own deep copy of the list.
  void SetViaList(const PArray<Via>& list);
  // Takes over a list the caller drops (such as the result of GetViaList).
  void SetViaList(PArray<Via>&& list);
  // A copy of via before the others. TRUE.
  BOOL PrependVia(const Via& via);
  // Removes the first Via and returns it; a default Via without one.
  Via PopTopVia();
  // FALSE without Via.
  BOOL SetTopViaParameter(const PString& name, const PString& value);
  void RemoveViaList() { via_.reset(); }

  // ------------------------------------------------------ extension headers

  // A plain copy (name and value); returns its index.
  PINDEX AppendExtensionHeader(const SIPHeader& header);
  void AddExtensionHeader(const char* name, const char* value);
  PINDEX GetExtensionHeaderCount() const { return extensions_.count; }
  // FALSE outside 0..count-1.
  BOOL GetExtensionHeader(SIPHeader& out, PINDEX i) const;
  // Overwrites name and value of header i; FALSE outside the list.
  BOOL SetExtensionHeader(const SIPHeader& header, PINDEX i);
  // The n-th (from 0) header whose name equals name ignoring case.
  BOOL FindExtensionHeader(const char* name, SIPHeader& out, PINDEX n = 0) const;
  // Overwrites the n-th header of that name; FALSE when there is none.
  BOOL ReplaceExtensionHeader(const char* name, const SIPHeader& header, PINDEX n = 0);
  // Copies, removes and destroys the n-th header of that name.
  BOOL TakeExtensionHeader(const char* name, SIPHeader& out, PINDEX n = 0);

  // ------------------------------------------- copying lists elsewhere
  //
  // FALSE when this message's list is absent or has no line; otherwise the
  // target's list is replaced by a deep copy.

  BOOL CopyPAssertedIdentityTo(SIPMessage& target) const { return CopyListTo(PAssertedIdentitySlot, target); }
  BOOL CopyPPreferredIdentityTo(SIPMessage& target) const { return CopyListTo(PPreferredIdentitySlot, target); }
  BOOL CopyPathTo(SIPMessage& target) const { return CopyRouteSetTo(PathSlot, target); }
  BOOL CopyRecordRouteTo(SIPMessage& target) const { return CopyRouteSetTo(RecordRouteSlot, target); }
  BOOL CopyViaListTo(SIPMessage& target) const;

  // ------------------------------------------------------------------ body

  // A copy of the body; empty without one.
  PString GetBody() const { return body_ != nullptr ? *body_ : PString(); }
  // FALSE (out unchanged) without a body.
  BOOL GetBodyIfPresent(PString& out) const;
  BOOL HasBody() const { return body_ != nullptr; }
  // The body and Content-Length "<length>"; an empty text removes the body
  // and Content-Type and sets Content-Length "0".
  void SetBody(const PString& text);
  void SetBody(PString&& text);
  // The same from a byte range; null or a length below 1 removes the body.
  void SetBodyData(const char* data, int length);
  // Content-Type "application/sdp" and the body.
  void SetSDP(const PString& text);

  // -------------------------------------------------------------- encoding

  // The message as SIP text, headers in one fixed order.
  void PrintOn(std::ostream& strm) const override;
  PString AsString() const;
  // The same text appended to out.
  void AppendTo(std::string& out) const;

  // --------------------------------------------------------------- parsing

  // Fills an empty or cleared message from a received packet.
  void AssignFromPacket(const sip_packet_t& packet);
  // Files one received header line into its slot, list or the extension
  // headers.
  void AddHeaderByName(const char* name, const char* value);
  // quick TRUE: sane start line, a CSeq method and a Call-ID. quick FALSE:
  // also From and To URIs with a host and at least one Via.
  BOOL IsValid(BOOL quick = TRUE) const;

  // ---------------------------------------------- responses and checks

  // Fills response from this request: status line, To (with a new tag where
  // a dialog or registration needs one), From, CSeq, Call-ID, addresses, Via
  // list, Record-Route lines and Content-Length 0. FALSE at the first
  // missing header; what was set before it stays.
  BOOL CreateResponse(SIPMessage& response, unsigned short code, const PString& reason = PString()) const;
  // received and rport on the top Via from the remote address and port;
  // FALSE without Via.
  BOOL StampTopVia();
  BOOL IsUnregister() const;
  BOOL IsUnsubscribe() const;
  BOOL IsUnpublish() const;
  // A response with base <= code < base + 100.
  BOOL IsStatusClass(int base) const;
  BOOL HasSDP() const;

  // ------------------------------------------------- malformed messages
  //
  // A received message that two readers could take differently is refused
  // before the stack sees it: a request is answered (400, or 505 for the
  // version), a response is dropped.

  enum Malformation : int32_t {
    WellFormed = 0,
    BareLineBreak,       // a header line holds a CR or LF that is no line fold
    UnsupportedVersion,  // a SIP version other than 2.0 on the start line
    RepeatedHeader,      // To, From, Call-ID, CSeq, Content-Length or Max-Forwards twice
    BadCSeqNumber,       // a CSeq number that is not a 32-bit unsigned number
    CSeqMethodMismatch,  // a request whose CSeq method is not its own
  };
  // Checks this message against the packet it was read from (its header
  // lines as received). A missing header is no malformation here (IsValid
  // judges that). *header, when given, is set to the full name of the header
  // concerned (a constant text) or to "".
  Malformation CheckReceived(const sip_packet_t& packet, const char** header = nullptr) const;
  // 505 for UnsupportedVersion, 400 for the others.
  static unsigned short GetMalformationStatus(Malformation why);
  // A few words for log lines.
  static const char* GetMalformationText(Malformation why);
  // The answer to a malformed request (CreateResponse with the status
  // above). FALSE for a response, when a header the answer copies is
  // missing, or when the answer would carry a CR or LF that is no line fold.
  BOOL CreateMalformedResponse(SIPMessage& response, Malformation why) const;

 private:
  enum PlainSlot : int {
    AlertInfoSlot,
    CallIdSlot,
    CallInfoSlot,
    ContentDispositionSlot,
    ContentLanguageSlot,
    ContentLengthSlot,
    ContentTypeSlot,
    DateSlot,
    ErrorInfoSlot,
    MIMEVersionSlot,
    OrganizationSlot,
    PrioritySlot,
    PrivacySlot,
    RetryAfterSlot,
    ServerSlot,
    SubjectSlot,
    UserAgentSlot,
    WarningSlot,
    SIPETagSlot,
    SIPIfMatchSlot,
    SubscriptionStateSlot,
    PlainSlotCount
  };
  enum NameAddrSlot : int { FromSlot, ToSlot, ReplyToSlot, ReferToSlot, NameAddrSlotCount };
  enum IntegerSlot : int {
    ExpiresSlot,
    MaxForwardsSlot,
    MinExpiresSlot,
    TimestampSlot,
    MinSESlot,
    SessionExpiresSlot,
    IntegerSlotCount
  };
  enum CredentialsSlot : int {
    AuthenticationInfoSlot,
    AuthorizationSlot,
    ProxyAuthenticateSlot,
    ProxyAuthorizationSlot,
    WWWAuthenticateSlot,
    CredentialsSlotCount
  };
  enum ListSlot : int {
    AcceptSlot,
    AcceptEncodingSlot,
    AcceptLanguageSlot,
    AllowSlot,
    ContentEncodingSlot,
    ContactSlot,
    InReplyToSlot,
    ProxyRequireSlot,
    RequireSlot,
    SupportedSlot,
    UnsupportedSlot,
    PAssertedIdentitySlot,
    PPreferredIdentitySlot,
    AllowEventsSlot,
    ListSlotCount
  };
  enum RouteSetSlot : int { RouteSlot, RecordRouteSlot, PathSlot, RouteSetSlotCount };

  friend struct SIPMessageParser;
  friend struct SIPMessageEncoder;

  BOOL GetPlain(PlainSlot slot, SIPHeader& out) const;
  void SetPlain(PlainSlot slot, const SIPHeader& header);
  void SetPlainText(PlainSlot slot, const char* name, const PString& value);
  PString GetPlainValue(PlainSlot slot) const;

  BOOL GetNameAddr(NameAddrSlot slot, SIPHeaderB& out) const;
  void SetNameAddr(NameAddrSlot slot, const SIPHeaderB& header);
  PString GetTag(NameAddrSlot slot) const;
  void SetTag(NameAddrSlot slot, const PString& tag);
  SIPURI GetNameAddrURI(NameAddrSlot slot) const;

  BOOL GetInteger(IntegerSlot slot, SIPHeaderE& out) const;
  void SetInteger(IntegerSlot slot, const SIPHeaderE& header);

  BOOL GetCredentials(CredentialsSlot slot, SIPHeaderD& out) const;
  void SetCredentials(CredentialsSlot slot, const SIPHeaderD& header);

  SIPHeaderCList& ListFor(ListSlot slot);
  BOOL AppendLine(ListSlot slot, const SIPHeaderC& line);
  BOOL AddLineEntry(ListSlot slot, const PString& entry, PINDEX line);
  SIPHeaderC* GetLine(ListSlot slot, PINDEX line) const;
  PINDEX GetLineCount(ListSlot slot) const;
  PString& GetLineEntry(ListSlot slot, PString& out, PINDEX line, PINDEX entry) const;
  ContactList GetListCopy(ListSlot slot) const;
  BOOL SetList(ListSlot slot, const SIPHeaderCList& list);
  BOOL RemoveList(ListSlot slot);
  BOOL CopyListTo(ListSlot slot, SIPMessage& target) const;
  // A deep copy of line i under the identity header's own name.
  template <class Identity>
  Identity GetIdentityLine(ListSlot slot, PINDEX line) const;

  SIPHeaderFList& RouteSetFor(RouteSetSlot slot);
  BOOL AddRouteLine(RouteSetSlot slot, const SIPHeaderF& line, BOOL append);
  BOOL InsertRouteSetURI(RouteSetSlot slot, const PObject& uri, PINDEX line);
  const SIPHeaderF* GetRouteSetLine(RouteSetSlot slot, PINDEX line) const;
  BOOL GetRouteLine(RouteSetSlot slot, PINDEX line, SIPHeaderF& out) const;
  PINDEX GetRouteLineCount(RouteSetSlot slot) const;
  RouteURI GetRouteSetURI(RouteSetSlot slot, PINDEX line, PINDEX entry) const;
  RouteURI PopRouteSetURI(RouteSetSlot slot, bool top);
  BOOL SetRouteSet(RouteSetSlot slot, const SIPHeaderFList& list);
  BOOL RemoveRouteSet(RouteSetSlot slot);
  BOOL CopyRouteSetTo(RouteSetSlot slot, SIPMessage& target) const;

  PArray<Via>& ViaListFor();
  void TakeFields(SIPMessage& other) noexcept;

  // A plain header holding name and value exactly as given.
  static std::unique_ptr<SIPHeader> MakePlainHeader(const char* name, const char* value);
  static std::unique_ptr<SIPHeader> MakePlainHeader(const PString& name, const PString& value);

  in_addr localAddress_{};
  uint16_t localPort_ = 0;
  in_addr remoteAddress_{};
  uint16_t remotePort_ = 0;
  int32_t transportType_ = SIP_TRANSPORT_UDP;
  PString managerName_;
  std::unique_ptr<PString> body_;
  StartLine startLine_;
  std::unique_ptr<SIPHeader> plain_[PlainSlotCount];
  std::unique_ptr<SIPHeaderB> nameAddr_[NameAddrSlotCount];
  std::unique_ptr<SIPHeaderE> integer_[IntegerSlotCount];
  std::unique_ptr<SIPHeaderD> credentials_[CredentialsSlotCount];
  std::unique_ptr<SIPHeaderCList> lists_[ListSlotCount];
  std::unique_ptr<SIPHeaderFList> routeSets_[RouteSetSlotCount];
  std::unique_ptr<PArray<Via>> via_;
  std::unique_ptr<CSeq> cseq_;
  array_t<SIPHeader*> extensions_;
  std::unique_ptr<Replaces> replaces_;
  std::unique_ptr<SIP_Event> event_;
};
