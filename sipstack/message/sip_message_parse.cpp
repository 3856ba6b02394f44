// Building a message from a received packet: the start line, every header
// line filed into its slot, list or the extension headers, the body and the
// addresses. Nothing is refused here; IsValid judges the result.
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "sip_header_names.h"
#include "sip_message.h"
#include "sip_text.h"

struct SIPMessageParser {
  enum Kind : uint8_t {
    PlainReceivedName,  // plain header under the name as received
    PlainFixedName,     // plain header under the table's name
    NameAddr,
    Integer,
    Credentials,
    CommaList,
    CSeqHeader,
    ReplacesHeader,
    EventHeader,
    RouteHeader,
    RecordRouteHeader,
    ViaHeader,
    Extension,
  };

  struct Entry {
    std::string_view key;  // upper case
    Kind kind;
    int slot;
    const char* name;  // the name given to headers built under a fixed name
  };

  // Sorted by key for the binary search.
  static constexpr std::array<Entry, 56> kTable = {{
      {"ACCEPT", CommaList, SIPMessage::AcceptSlot, "Accept"},
      {"ACCEPT-ENCODING", CommaList, SIPMessage::AcceptEncodingSlot, "Accept-Encoding"},
      {"ACCEPT-LANGUAGE", CommaList, SIPMessage::AcceptLanguageSlot, "Accept-Language"},
      {"ALERT-INFO", PlainReceivedName, SIPMessage::AlertInfoSlot, nullptr},
      {"ALLOW", CommaList, SIPMessage::AllowSlot, "Allow"},
      {"ALLOW-EVENTS", CommaList, SIPMessage::AllowEventsSlot, "Allow-Events"},
      {"AUTHENTICATION-INFO", Credentials, SIPMessage::AuthenticationInfoSlot, nullptr},
      {"AUTHORIZATION", Credentials, SIPMessage::AuthorizationSlot, nullptr},
      {"CALL-ID", PlainReceivedName, SIPMessage::CallIdSlot, nullptr},
      {"CALL-INFO", PlainReceivedName, SIPMessage::CallInfoSlot, nullptr},
      {"CONTACT", CommaList, SIPMessage::ContactSlot, "Contact"},
      {"CONTENT-DISPOSITION", PlainReceivedName, SIPMessage::ContentDispositionSlot, nullptr},
      {"CONTENT-ENCODING", CommaList, SIPMessage::ContentEncodingSlot, "Content-Encoding"},
      {"CONTENT-LANGUAGE", PlainReceivedName, SIPMessage::ContentLanguageSlot, nullptr},
      {"CONTENT-LENGTH", PlainReceivedName, SIPMessage::ContentLengthSlot, nullptr},
      {"CONTENT-TYPE", PlainReceivedName, SIPMessage::ContentTypeSlot, nullptr},
      {"CSEQ", CSeqHeader, 0, nullptr},
      {"DATE", PlainReceivedName, SIPMessage::DateSlot, nullptr},
      {"ERROR-INFO", PlainReceivedName, SIPMessage::ErrorInfoSlot, nullptr},
      {"EVENT", EventHeader, 0, nullptr},
      {"EXPIRES", Integer, SIPMessage::ExpiresSlot, nullptr},
      {"FROM", NameAddr, SIPMessage::FromSlot, nullptr},
      {"IN-REPLY-TO", CommaList, SIPMessage::InReplyToSlot, "In-Reply-To"},
      {"MAX-FORWARDS", Integer, SIPMessage::MaxForwardsSlot, nullptr},
      {"MIME-VERSION", PlainReceivedName, SIPMessage::MIMEVersionSlot, nullptr},
      {"MIN-EXPIRES", Integer, SIPMessage::MinExpiresSlot, nullptr},
      {"MIN-SE", Integer, SIPMessage::MinSESlot, nullptr},
      {"ORGANIZATION", PlainReceivedName, SIPMessage::OrganizationSlot, nullptr},
      {"PRIORITY", PlainReceivedName, SIPMessage::PrioritySlot, nullptr},
      {"PRIVACY", PlainReceivedName, SIPMessage::PrivacySlot, nullptr},
      {"PROXY-AUTHENTICATE", Credentials, SIPMessage::ProxyAuthenticateSlot, nullptr},
      {"PROXY-AUTHORIZATION", Credentials, SIPMessage::ProxyAuthorizationSlot, nullptr},
      {"PROXY-REQUIRE", CommaList, SIPMessage::ProxyRequireSlot, "Proxy-Require"},
      {"QUORVA-GUID", Extension, 0, nullptr},
      {"RECORD-ROUTE", RecordRouteHeader, SIPMessage::RecordRouteSlot, "Record-Route"},
      {"REFER-TO", NameAddr, SIPMessage::ReferToSlot, nullptr},
      {"REPLACES", ReplacesHeader, 0, nullptr},
      {"REPLY-TO", NameAddr, SIPMessage::ReplyToSlot, nullptr},
      {"REQUIRE", CommaList, SIPMessage::RequireSlot, "Require"},
      {"RETRY-AFTER", PlainReceivedName, SIPMessage::RetryAfterSlot, nullptr},
      {"ROUTE", RouteHeader, SIPMessage::RouteSlot, "Route"},
      {"SERVER", PlainReceivedName, SIPMessage::ServerSlot, nullptr},
      {"SESS-GUID", Extension, 0, nullptr},
      {"SESSION-EXPIRES", Integer, SIPMessage::SessionExpiresSlot, nullptr},
      {"SIP-ETAG", PlainReceivedName, SIPMessage::SIPETagSlot, nullptr},
      {"SIP-IF-MATCH", PlainReceivedName, SIPMessage::SIPIfMatchSlot, nullptr},
      {"SUBJECT", PlainReceivedName, SIPMessage::SubjectSlot, nullptr},
      {"SUBSCRIPTION-STATE", PlainReceivedName, SIPMessage::SubscriptionStateSlot, nullptr},
      {"SUPPORTED", CommaList, SIPMessage::SupportedSlot, "Supported"},
      {"TIMESTAMP", Integer, SIPMessage::TimestampSlot, nullptr},
      {"TO", NameAddr, SIPMessage::ToSlot, nullptr},
      {"UNSUPPORTED", CommaList, SIPMessage::UnsupportedSlot, "Unsupported"},
      {"USER-AGENT", PlainFixedName, SIPMessage::UserAgentSlot, "User-Agent"},
      {"VIA", ViaHeader, 0, "Via"},
      {"WARNING", PlainFixedName, SIPMessage::WarningSlot, "Warning"},
      {"WWW-AUTHENTICATE", Credentials, SIPMessage::WWWAuthenticateSlot, nullptr},
  }};

  // The name against an upper-case key, letters compared in upper case.
  static int Compare(std::string_view name, std::string_view key) {
    const size_t n = std::min(name.size(), key.size());
    for (size_t i = 0; i < n; ++i) {
      const auto a = static_cast<unsigned char>(ToUpperAscii(name[i]));
      const auto b = static_cast<unsigned char>(key[i]);
      if (a != b) return a < b ? -1 : 1;
    }
    return name.size() == key.size() ? 0 : (name.size() < key.size() ? -1 : 1);
  }

  // The table is sorted, so the keys of one first letter stand together:
  // a name is compared only with those, and only where the length agrees.
  struct Range {
    uint8_t begin;
    uint8_t end;
  };
  static constexpr std::array<Range, 26> MakeLetterRanges() {
    std::array<Range, 26> ranges{};
    for (size_t i = 0; i < kTable.size(); ++i) {
      Range& range = ranges[static_cast<size_t>(kTable[i].key[0] - 'A')];
      if (range.begin == range.end) range.begin = static_cast<uint8_t>(i);
      range.end = static_cast<uint8_t>(i + 1);
    }
    return ranges;
  }
  static const std::array<Range, 26> kLetterRanges;

  static const Entry* Find(std::string_view name) {
    if (name.empty()) return nullptr;
    const char first = ToUpperAscii(name[0]);
    if (first < 'A' || first > 'Z') return nullptr;
    const Range range = kLetterRanges[static_cast<size_t>(first - 'A')];
    for (size_t i = range.begin; i < range.end; ++i)
      if (kTable[i].key.size() == name.size() && Compare(name, kTable[i].key) == 0) return &kTable[i];
    return nullptr;
  }

  // As the slot's class reads a text: its own header name stripped, then
  // parsed in place.
  static SIPHeaderB* NewNameAddr(int slot, std::string_view value) {
    SIPHeaderB* header = NewEmptyNameAddr(slot);
    header->Parse(SIPHeader::StripHeaderName(value, header->GetName().str()));
    return header;
  }

  static SIPHeaderB* NewEmptyNameAddr(int slot) {
    switch (slot) {
      case SIPMessage::FromSlot:
        return new From;
      case SIPMessage::ToSlot:
        return new To;
      case SIPMessage::ReplyToSlot:
        return new ReplyTo;
      default:
        return new ReferTo;
    }
  }

  static SIPHeaderE* NewInteger(int slot, const PString& value) {
    switch (slot) {
      case SIPMessage::ExpiresSlot:
        return new Expires(value);
      case SIPMessage::MaxForwardsSlot:
        return new MaxForwards(value);
      case SIPMessage::MinExpiresSlot:
        return new MinExpires(value);
      case SIPMessage::MinSESlot:
        return new MinSE(value);
      case SIPMessage::SessionExpiresSlot:
        return new SessionExpires(value);
      default:
        return new TimeStamp(value);
    }
  }

  static SIPHeaderD* NewCredentials(int slot, const PString& value) {
    switch (slot) {
      case SIPMessage::AuthenticationInfoSlot:
        return new AuthenticationInfo(value);
      case SIPMessage::AuthorizationSlot:
        return new Authorization(value);
      case SIPMessage::ProxyAuthenticateSlot:
        return new ProxyAuthenticate(value);
      case SIPMessage::ProxyAuthorizationSlot:
        return new ProxyAuthorization(value);
      default:
        return new WWWAuthenticate(value);
    }
  }

  // A new line of the slot's class, filled as its constructor from a
  // received line fills it.
  static SIPHeaderC* NewCommaLine(int slot, std::string_view value) {
    SIPHeaderC* line = NewEmptyCommaLine(slot);
    line->TakeReceivedValue(value);
    return line;
  }

  static SIPHeaderC* NewEmptyCommaLine(int slot) {
    switch (slot) {
      case SIPMessage::AcceptSlot:
        return new Accept;
      case SIPMessage::AcceptEncodingSlot:
        return new AcceptEncoding;
      case SIPMessage::AcceptLanguageSlot:
        return new AcceptLanguage;
      case SIPMessage::AllowSlot:
        return new Allow;
      case SIPMessage::AllowEventsSlot:
        return new AllowEvents;
      case SIPMessage::ContactSlot:
        return new Contact;
      case SIPMessage::ContentEncodingSlot:
        return new ContentEncoding;
      case SIPMessage::InReplyToSlot:
        return new InReplyTo;
      case SIPMessage::ProxyRequireSlot:
        return new ProxyRequire;
      case SIPMessage::RequireSlot:
        return new Require;
      case SIPMessage::SupportedSlot:
        return new Supported;
      default:
        return new Unsupported;
    }
  }

  // One route line per comma-separated piece outside quotes and brackets;
  // ",," leaves an empty line between, and an empty value is one empty line.
  static void AddRouteLines(SIPMessage& message, const Entry& entry, std::string_view value) {
    SIPHeaderFList& list = message.RouteSetFor(static_cast<SIPMessage::RouteSetSlot>(entry.slot));
    const PString name(entry.name);
    critical_watch_t::scoped hold(list.lock_, "SIPHeaderFList::AddHeader");
    // The line the list would copy from a Route or Record-Route of the
    // piece, made in place as a received line.
    auto add = [&](std::string_view piece) {
      auto* line = new SIPHeaderF(name);
      static_cast<SIPHeaderC*>(line)->TakeReceivedValue(TrimSpace(piece));
      list.lines_.Append(line);
    };
    if (value.empty())
      add(value);
    else
      ForEachCommaItem(value, add);
  }

  // One Via per comma-separated value, topmost first. A single value is
  // kept as received; pieces of a list are trimmed.
  static void AddVias(SIPMessage& message, std::string_view value) {
    PArray<Via>& list = message.ViaListFor();
    auto add = [&](std::string_view text) {
      auto* via = new Via;
      via->ParseValue(text);
      list.Append(via);
    };
    // One cut of the value: the first piece waits until a second shows
    // that it is a list.
    std::string_view first;
    int count = 0;
    ForEachCommaItem(value, [&](std::string_view piece) {
      if (++count == 1) {
        first = piece;
        return;
      }
      if (count == 2) add(TrimSpace(first));
      add(TrimSpace(piece));
    });
    if (count <= 1) add(value);
  }
};

constexpr std::array<SIPMessageParser::Range, 26> SIPMessageParser::kLetterRanges =
    SIPMessageParser::MakeLetterRanges();

namespace {

constexpr bool TableIsSorted() {
  const auto& table = SIPMessageParser::kTable;
  for (size_t i = 1; i < table.size(); ++i)
    if (!(table[i - 1].key < table[i].key)) return false;
  return true;
}
static_assert(TableIsSorted(), "the known-name table must stay sorted: a letter's keys stand together");

constexpr bool KeysBeginWithLetters() {
  for (const auto& entry : SIPMessageParser::kTable)
    if (entry.key.empty() || entry.key[0] < 'A' || entry.key[0] > 'Z') return false;
  return true;
}
static_assert(KeysBeginWithLetters(), "every key begins with an upper-case letter");

}  // namespace

void SIPMessage::AddHeaderByName(const char* rawName, const char* rawValue) {
  if (rawName == nullptr) return;
  const char* name = rawName[0] != 0 && rawName[1] == 0 ? ExpandCompactHeaderNameRaw(rawName) : rawName;
  const char* value = rawValue != nullptr ? rawValue : "";

  using Parser = SIPMessageParser;
  const Parser::Entry* entry = Parser::Find(name);
  if (entry == nullptr) {
    AddExtensionHeader(name, value);
    return;
  }
  switch (entry->kind) {
    case Parser::PlainReceivedName:
      plain_[entry->slot] = MakePlainHeader(name, value);
      break;
    case Parser::PlainFixedName:
      plain_[entry->slot] = MakePlainHeader(entry->name, value);
      break;
    case Parser::NameAddr:
      nameAddr_[entry->slot].reset(Parser::NewNameAddr(entry->slot, value));
      break;
    case Parser::Integer:
      integer_[entry->slot].reset(Parser::NewInteger(entry->slot, PString(value)));
      break;
    case Parser::Credentials:
      credentials_[entry->slot].reset(Parser::NewCredentials(entry->slot, PString(value)));
      break;
    case Parser::CommaList: {
      const auto slot = static_cast<ListSlot>(entry->slot);
      ListFor(slot).GetLines().Append(Parser::NewCommaLine(slot, value));
      break;
    }
    case Parser::CSeqHeader:
      cseq_ = std::make_unique<CSeq>(PString(value));
      break;
    case Parser::ReplacesHeader:
      replaces_ = std::make_unique<Replaces>(PString(value));
      break;
    case Parser::EventHeader:
      event_ = std::make_unique<SIP_Event>(PString(value));
      break;
    case Parser::RouteHeader:
    case Parser::RecordRouteHeader:
      Parser::AddRouteLines(*this, *entry, value);
      break;
    case Parser::ViaHeader:
      Parser::AddVias(*this, value);
      break;
    case Parser::Extension:
      AddExtensionHeader(name, value);
      break;
  }
}

namespace {

// The body bytes the packet holds: its content length, never more than its
// buffer holds after the body position (a datagram's text, or the body bytes
// a stream packet received).
int32_t BodyLength(const sip_packet_t& packet) {
  if (packet.content_length < 1 || packet.body == nullptr || packet.buffer == nullptr) return 0;
  const int64_t offset = packet.body - packet.buffer;
  if (offset < 0 || offset >= packet.buffer_size) return 0;
  const int64_t held = std::max<int64_t>(packet.fill - offset, packet.body_received);
  const int64_t room = std::min<int64_t>(held, packet.buffer_size - offset);
  return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(packet.content_length, room)));
}

}  // namespace

void SIPMessage::AssignFromPacket(const sip_packet_t& packet) {
  // The headers, their parameters and lists are made together and mostly
  // freed together: carved from a few blocks rather than one by one.
  PObjectArena::Scope arena;
  startLine_.AssignFromPacket(packet);
  for (int32_t i = 0; i < packet.headers.count; ++i) {
    const sip_header_t& header = packet.headers.data[i];
    AddHeaderByName(header.name, header.value);
  }
  body_.reset();
  const int32_t length = BodyLength(packet);
  if (length > 0) body_ = std::make_unique<PString>(packet.body, length);
  remoteAddress_ = packet.remote_address;
  remotePort_ = packet.remote_port;
  localAddress_ = packet.local_address;
  localPort_ = packet.local_port;
  transportType_ = packet.transport_type;
}

BOOL SIPMessage::IsValid(BOOL quick) const {
  if (const StatusLine* status = startLine_.GetStatusLine()) {
    if (status->GetVersion().IsEmpty()) return FALSE;
  } else {
    const RequestLine* request = startLine_.GetRequestLine();
    if (request == nullptr || request->GetMethod().IsEmpty()) return FALSE;
  }
  if (GetCSeqMethod().IsEmpty()) return FALSE;
  if (GetCallId().IsEmpty()) return FALSE;
  if (quick) return TRUE;
  const SIPHeaderB* from = nameAddr_[FromSlot].get();
  const SIPHeaderB* to = nameAddr_[ToSlot].get();
  return from != nullptr && !from->GetURI().GetHost().IsEmpty() && to != nullptr &&
         !to->GetURI().GetHost().IsEmpty() && GetViaCount() > 0;
}
