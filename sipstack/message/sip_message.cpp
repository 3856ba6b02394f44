#include "sip_message.h"

#include <strings.h>

#include <utility>

#include "hal_memory.h"

namespace {

const char* const kMethodNames[SIPMessage::NumMethods] = {
    "ACK", "BYE", "CANCEL", "INFO", "INVITE", "MESSAGE", "NOTIFY", "OPTIONS", "PRACK", "PUBLISH", "REFER",
    "REGISTER", "SUBSCRIBE", "UPDATE"};

template <class T>
std::unique_ptr<T> CloneAs(const T& object) {
  return std::unique_ptr<T>(static_cast<T*>(object.Clone()));
}

template <class T>
void CloneSlot(const std::unique_ptr<T>& from, std::unique_ptr<T>& to) {
  if (from != nullptr) to = CloneAs(*from);
}

// A plain header holding the name and value exactly as given: no header
// name is stripped from the value, which stays what the peer or caller
// sent. It adds nothing to SIPHeader, whose class it reports.
class PlainValueHeader final : public SIPHeader {
 public:
  PlainValueHeader(const PString& name, PString&& value) {
    SetName(name);
    SetValue(std::move(value));
  }
};

}  // namespace

std::unique_ptr<SIPHeader> SIPMessage::MakePlainHeader(const char* name, const char* value) {
  return std::make_unique<PlainValueHeader>(PString(name), PString(value));
}

std::unique_ptr<SIPHeader> SIPMessage::MakePlainHeader(const PString& name, const PString& value) {
  return std::make_unique<PlainValueHeader>(name, PString(value));
}

// ------------------------------------------------------------------ life

SIPMessage::SIPMessage() { RC_IncrementObject(RC_OBJ_MESSAGE); }

SIPMessage::SIPMessage(const SIPMessage& other) : PObject(other) {
  RC_IncrementObject(RC_OBJ_MESSAGE);
  other.CopyTo(*this);
}

SIPMessage::SIPMessage(SIPMessage&& other) noexcept : PObject(other) {
  RC_IncrementObject(RC_OBJ_MESSAGE);
  TakeFields(other);
}

SIPMessage::SIPMessage(const sip_packet_t& packet) {
  RC_IncrementObject(RC_OBJ_MESSAGE);
  AssignFromPacket(packet);
}

SIPMessage::~SIPMessage() {
  Clear();
  RC_DecrementObject(RC_OBJ_MESSAGE);
}

SIPMessage& SIPMessage::operator=(const SIPMessage& other) {
  if (this != &other) {
    Clear();
    other.CopyTo(*this);
  }
  return *this;
}

SIPMessage& SIPMessage::operator=(SIPMessage&& other) noexcept {
  if (this != &other) {
    Clear();
    TakeFields(other);
  }
  return *this;
}

SIPMessage& SIPMessage::operator=(const sip_packet_t& packet) {
  Clear();
  AssignFromPacket(packet);
  return *this;
}

PObject* SIPMessage::Clone() const { return new SIPMessage(*this); }

void SIPMessage::Clear() {
  body_.reset();
  for (auto& slot : plain_) slot.reset();
  for (auto& slot : nameAddr_) slot.reset();
  for (auto& slot : integer_) slot.reset();
  for (auto& slot : credentials_) slot.reset();
  for (auto& slot : lists_) slot.reset();
  for (auto& slot : routeSets_) slot.reset();
  via_.reset();
  cseq_.reset();
  replaces_.reset();
  event_.reset();
  InitFields();
}

void SIPMessage::InitFields() {
  localAddress_ = {};
  localPort_ = 0;
  remoteAddress_ = {};
  remotePort_ = 0;
  transportType_ = SIP_TRANSPORT_UDP;
  managerName_.MakeEmpty();
  startLine_.Clear();
  ClearExtensionHeaders();
}

void SIPMessage::ClearExtensionHeaders() {
  for (int32_t i = 0; i < extensions_.count; ++i) delete extensions_.data[i];
  extensions_.set_size(0);
}

void SIPMessage::CopyTo(SIPMessage& target) const {
  // A copy is made at once and mostly freed at once, as a received message.
  PObjectArena::Scope arena;
  target.localAddress_ = localAddress_;
  target.localPort_ = localPort_;
  target.remoteAddress_ = remoteAddress_;
  target.remotePort_ = remotePort_;
  target.transportType_ = transportType_;
  target.managerName_ = managerName_;
  if (body_ != nullptr) target.body_ = std::make_unique<PString>(*body_);
  target.startLine_ = startLine_;
  for (int i = 0; i < PlainSlotCount; ++i) CloneSlot(plain_[i], target.plain_[i]);
  // Name-addr, integer, CSeq, Replaces and Event copies are deep already;
  // only the credential and list families share on copy and need Clone.
  for (int i = 0; i < NameAddrSlotCount; ++i)
    if (nameAddr_[i] != nullptr) target.nameAddr_[i] = std::make_unique<SIPHeaderB>(*nameAddr_[i]);
  for (int i = 0; i < IntegerSlotCount; ++i)
    if (integer_[i] != nullptr) target.integer_[i] = std::make_unique<SIPHeaderE>(*integer_[i]);
  for (int i = 0; i < CredentialsSlotCount; ++i) CloneSlot(credentials_[i], target.credentials_[i]);
  for (int i = 0; i < ListSlotCount; ++i)
    if (lists_[i] != nullptr) target.lists_[i] = std::make_unique<SIPHeaderCList>(*lists_[i]);
  for (int i = 0; i < RouteSetSlotCount; ++i)
    if (routeSets_[i] != nullptr) target.routeSets_[i] = std::make_unique<SIPHeaderFList>(*routeSets_[i]);
  if (via_ != nullptr) target.via_ = CloneAs(*via_);
  if (cseq_ != nullptr) target.cseq_ = std::make_unique<CSeq>(*cseq_);
  target.ClearExtensionHeaders();
  if (extensions_.count > 0) target.extensions_.set_size(extensions_.count);
  for (int32_t i = 0; i < extensions_.count; ++i) target.AppendExtensionHeader(*extensions_.data[i]);
  if (replaces_ != nullptr) target.replaces_ = std::make_unique<Replaces>(*replaces_);
  if (event_ != nullptr) target.event_ = std::make_unique<SIP_Event>(*event_);
}

void SIPMessage::TakeFields(SIPMessage& other) noexcept {
  localAddress_ = other.localAddress_;
  localPort_ = other.localPort_;
  remoteAddress_ = other.remoteAddress_;
  remotePort_ = other.remotePort_;
  transportType_ = other.transportType_;
  managerName_ = std::move(other.managerName_);
  body_ = std::move(other.body_);
  startLine_ = other.startLine_;
  for (int i = 0; i < PlainSlotCount; ++i) plain_[i] = std::move(other.plain_[i]);
  for (int i = 0; i < NameAddrSlotCount; ++i) nameAddr_[i] = std::move(other.nameAddr_[i]);
  for (int i = 0; i < IntegerSlotCount; ++i) integer_[i] = std::move(other.integer_[i]);
  for (int i = 0; i < CredentialsSlotCount; ++i) credentials_[i] = std::move(other.credentials_[i]);
  for (int i = 0; i < ListSlotCount; ++i) lists_[i] = std::move(other.lists_[i]);
  for (int i = 0; i < RouteSetSlotCount; ++i) routeSets_[i] = std::move(other.routeSets_[i]);
  via_ = std::move(other.via_);
  cseq_ = std::move(other.cseq_);
  replaces_ = std::move(other.replaces_);
  event_ = std::move(other.event_);
  std::swap(extensions_.data, other.extensions_.data);
  std::swap(extensions_.capacity, other.extensions_.capacity);
  std::swap(extensions_.count, other.extensions_.count);
  other.Clear();
}

// ------------------------------------------------ addresses and manager

void SIPMessage::SetLocalAddress(in_addr address, uint16_t port) {
  localAddress_ = address;
  localPort_ = port;
}

void SIPMessage::SetRemoteAddress(in_addr address, uint16_t port, int32_t transportType) {
  remoteAddress_ = address;
  remotePort_ = port;
  transportType_ = transportType;
}

void SIPMessage::SetManagerName(const PString& name) {
  if (!name.IsEmpty()) managerName_ = name;
}

// ----------------------------------------------------------- start line

BOOL SIPMessage::GetStartLine(StartLine& out) const {
  out = startLine_;
  return TRUE;
}

void SIPMessage::SetStartLine(const StartLine& line) { startLine_ = line; }

void SIPMessage::SetRequestLine(const RequestLine& line) { startLine_.SetRequestLine(line); }

void SIPMessage::SetStatusLine(const StatusLine& line) { startLine_.SetStatusLine(line); }

PString SIPMessage::GetStartLineText() const { return startLine_.AsString(); }

BOOL SIPMessage::GetRequestLine(RequestLine& out) const {
  const RequestLine* line = startLine_.GetRequestLine();
  if (line == nullptr) return FALSE;
  out = *line;
  return TRUE;
}

BOOL SIPMessage::GetRequestURI(SIPURI& out) const {
  const RequestLine* line = startLine_.GetRequestLine();
  if (line == nullptr) return FALSE;
  out = line->GetURI();
  return TRUE;
}

BOOL SIPMessage::SetRequestURI(const SIPURI& uri) {
  RequestLine* line = startLine_.GetRequestLine();
  if (line == nullptr) return FALSE;
  line->SetURI(uri);
  return TRUE;
}

BOOL SIPMessage::GetStatusLine(StatusLine& out) const {
  const StatusLine* line = startLine_.GetStatusLine();
  if (line == nullptr) return FALSE;
  out = *line;
  return TRUE;
}

SIPMessage::StatusCodes SIPMessage::GetStatusCode() const {
  const StatusLine* line = startLine_.GetStatusLine();
  return line != nullptr ? static_cast<StatusCodes>(line->GetStatusCode()) : IllegalStatusCode;
}

PString SIPMessage::GetMethod() const {
  const RequestLine* line = startLine_.GetRequestLine();
  return line != nullptr ? line->GetMethod() : PString();
}

PString SIPMessage::GetMethodName(Methods method) {
  return method >= 0 && method < NumMethods ? PString(kMethodNames[method]) : PString();
}

BOOL SIPMessage::IsMethod(const char* name) const {
  const RequestLine* line = startLine_.GetRequestLine();
  return line != nullptr && name != nullptr && strcasecmp(line->GetMethod(), name) == 0;
}

BOOL SIPMessage::IsAllowed(Methods method) const {
  if (method < 0 || method >= NumMethods) return FALSE;
  const SIPHeaderCList* list = lists_[AllowSlot].get();
  if (list == nullptr) return FALSE;
  const char* name = kMethodNames[method];
  for (PINDEX i = 0; i < list->GetSize(); ++i) {
    const SIPHeaderC* line = (*list)[i];
    if (line == nullptr) continue;
    for (PINDEX j = 0; j < line->GetEntryCount(); ++j)
      if (line->GetEntry(j) *= name) return TRUE;
  }
  return FALSE;
}

// -------------------------------------------------------- single headers

BOOL SIPMessage::GetPlain(PlainSlot slot, SIPHeader& out) const {
  if (plain_[slot] == nullptr) return FALSE;
  out = *plain_[slot];
  return TRUE;
}

void SIPMessage::SetPlain(PlainSlot slot, const SIPHeader& header) { plain_[slot] = CloneAs(header); }

void SIPMessage::SetPlainText(PlainSlot slot, const char* name, const PString& value) {
  plain_[slot] = MakePlainHeader(PString(name), value);
}

PString SIPMessage::GetPlainValue(PlainSlot slot) const {
  return plain_[slot] != nullptr ? plain_[slot]->GetValue() : PString();
}

void SIPMessage::SetCallId(const PString& callId) { SetPlainText(CallIdSlot, "Call-ID", callId); }

void SIPMessage::SetContentLength(int n) { SetPlainText(ContentLengthSlot, "Content-Length", PString(n)); }

void SIPMessage::SetMaxForwards(uint16_t n) { integer_[MaxForwardsSlot] = std::make_unique<MaxForwards>(n); }

BOOL SIPMessage::GetNameAddr(NameAddrSlot slot, SIPHeaderB& out) const {
  if (nameAddr_[slot] == nullptr) return FALSE;
  out = *nameAddr_[slot];
  return TRUE;
}

void SIPMessage::SetNameAddr(NameAddrSlot slot, const SIPHeaderB& header) {
  nameAddr_[slot] = std::make_unique<SIPHeaderB>(header);
}

PString SIPMessage::GetTag(NameAddrSlot slot) const {
  const SIPHeaderB* header = nameAddr_[slot].get();
  if (header == nullptr) return PString();
  PString tag;
  header->GetParameter("tag", tag);
  if (tag.IsEmpty()) tag = header->GetURI().GetParameter("tag");
  return tag;
}

void SIPMessage::SetTag(NameAddrSlot slot, const PString& tag) {
  if (nameAddr_[slot] == nullptr) {
    nameAddr_[slot] = slot == FromSlot ? std::unique_ptr<SIPHeaderB>(std::make_unique<From>())
                                       : std::unique_ptr<SIPHeaderB>(std::make_unique<To>());
  }
  nameAddr_[slot]->SetParameter("tag", tag);
}

SIPURI SIPMessage::GetNameAddrURI(NameAddrSlot slot) const {
  return nameAddr_[slot] != nullptr ? nameAddr_[slot]->GetURI() : SIPURI();
}

BOOL SIPMessage::GetInteger(IntegerSlot slot, SIPHeaderE& out) const {
  if (integer_[slot] == nullptr) return FALSE;
  out = *integer_[slot];
  return TRUE;
}

void SIPMessage::SetInteger(IntegerSlot slot, const SIPHeaderE& header) {
  integer_[slot] = std::make_unique<SIPHeaderE>(header);
}

BOOL SIPMessage::GetCredentials(CredentialsSlot slot, SIPHeaderD& out) const {
  if (credentials_[slot] == nullptr) return FALSE;
  out = *credentials_[slot];
  return TRUE;
}

void SIPMessage::SetCredentials(CredentialsSlot slot, const SIPHeaderD& header) {
  credentials_[slot] = CloneAs(header);
}

BOOL SIPMessage::GetCSeq(CSeq& out) const {
  if (cseq_ == nullptr) return FALSE;
  out = *cseq_;
  return TRUE;
}

void SIPMessage::SetCSeq(const CSeq& cseq) { cseq_ = std::make_unique<CSeq>(cseq); }

PString SIPMessage::GetCSeqMethod() const { return cseq_ != nullptr ? cseq_->GetMethod() : PString(); }

uint32_t SIPMessage::GetCSeqNumber() const { return cseq_ != nullptr ? cseq_->GetNumber() : 0; }

uint32_t SIPMessage::IncrementCSeq() {
  if (cseq_ == nullptr) cseq_ = std::make_unique<CSeq>();
  ++*cseq_;
  return cseq_->GetNumber();
}

BOOL SIPMessage::GetEvent(SIP_Event& out) const {
  if (event_ == nullptr) return FALSE;
  out = *event_;
  return TRUE;
}

void SIPMessage::SetEvent(const SIP_Event& event) { event_ = std::make_unique<SIP_Event>(event); }

BOOL SIPMessage::GetReplaces(Replaces& out) const {
  if (replaces_ == nullptr) return FALSE;
  out = *replaces_;
  return TRUE;
}

void SIPMessage::SetReplaces(const Replaces& replaces) { replaces_ = std::make_unique<Replaces>(replaces); }

// ---------------------------------------------------- comma-list headers

SIPHeaderCList& SIPMessage::ListFor(ListSlot slot) {
  if (lists_[slot] == nullptr) {
    if (slot == ContactSlot || slot == PAssertedIdentitySlot || slot == PPreferredIdentitySlot)
      lists_[slot] = std::make_unique<ContactList>();
    else
      lists_[slot] = std::make_unique<SIPHeaderCList>();
  }
  return *lists_[slot];
}

BOOL SIPMessage::AppendLine(ListSlot slot, const SIPHeaderC& line) { return ListFor(slot).AddHeader(line); }

BOOL SIPMessage::AddLineEntry(ListSlot slot, const PString& entry, PINDEX line) {
  return ListFor(slot).AddEntry(entry, line);
}

BOOL SIPMessage::AddAcceptLanguageEntry(const PString&, PINDEX) { return FALSE; }

SIPHeaderC* SIPMessage::GetLine(ListSlot slot, PINDEX line) const {
  return lists_[slot] != nullptr ? (*lists_[slot])[line] : nullptr;
}

PINDEX SIPMessage::GetLineCount(ListSlot slot) const {
  return lists_[slot] != nullptr ? lists_[slot]->GetSize() : 0;
}

PString& SIPMessage::GetLineEntry(ListSlot slot, PString& out, PINDEX line, PINDEX entry) const {
  const SIPHeaderC* header = GetLine(slot, line);
  out = header != nullptr ? header->GetEntry(entry) : PString();
  return out;
}

ContactList SIPMessage::GetListCopy(ListSlot slot) const {
  return lists_[slot] != nullptr ? ContactList(lists_[slot]->GetLines()) : ContactList();
}

BOOL SIPMessage::SetList(ListSlot slot, const SIPHeaderCList& list) {
  auto copy = std::make_unique<ContactList>();
  *copy = list;
  lists_[slot] = std::move(copy);
  return TRUE;
}

BOOL SIPMessage::RemoveList(ListSlot slot) {
  lists_[slot].reset();
  return TRUE;
}

BOOL SIPMessage::CopyListTo(ListSlot slot, SIPMessage& target) const {
  if (GetLineCount(slot) == 0) return FALSE;
  return target.SetList(slot, *lists_[slot]);
}

PStringArray SIPMessage::GetSupportedTags() const {
  PStringArray tags;
  const SIPHeaderCList* list = lists_[SupportedSlot].get();
  if (list == nullptr) return tags;
  for (PINDEX i = 0; i < list->GetSize(); ++i) {
    const SIPHeaderC* line = (*list)[i];
    if (line == nullptr) continue;
    for (PINDEX j = 0; j < line->GetEntryCount(); ++j) tags.AppendString(line->GetEntry(j));
  }
  return tags;
}

BOOL SIPMessage::IsSupported(const PString& tag) const {
  const SIPHeaderCList* list = lists_[SupportedSlot].get();
  if (list == nullptr) return FALSE;
  for (PINDEX i = 0; i < list->GetSize(); ++i) {
    const SIPHeaderC* line = (*list)[i];
    if (line == nullptr) continue;
    for (PINDEX j = 0; j < line->GetEntryCount(); ++j)
      if (line->GetEntry(j) *= tag) return TRUE;
  }
  return FALSE;
}

// --------------------------------------------------- Contact and identity

BOOL SIPMessage::AppendContact(const ContactURI& contact) {
  Contact line;
  line.AddURI(contact);
  return AppendContactHeader(line);
}

BOOL SIPMessage::GetContactLine(Contact& out, PINDEX line) const {
  const SIPHeaderC* header = GetLine(ContactSlot, line);
  if (header == nullptr) return FALSE;
  out = *header;
  return TRUE;
}

void SIPMessage::SetContactURI(const SIPURI& uri) {
  SIPHeaderC* header = GetLine(ContactSlot, 0);
  if (header == nullptr) return;
  Contact line;
  line = *header;
  line.SetURI(ContactURI(uri, PString()), 0);
}

SIPURI SIPMessage::GetContactURI() const {
  const SIPHeaderC* header = GetLine(ContactSlot, 0);
  if (header == nullptr) return SIPURI();
  const PString entry = header->GetEntry(0);
  if (entry.IsEmpty()) return SIPURI();
  return ContactURI(entry).GetURI();
}

template <class Identity>
Identity SIPMessage::GetIdentityLine(ListSlot slot, PINDEX line) const {
  Identity identity;
  if (const SIPHeaderC* header = GetLine(slot, line))
    for (PINDEX j = 0; j < header->GetEntryCount(); ++j) identity.AddEntry(header->GetEntry(j));
  return identity;
}

PAssertedIdentity SIPMessage::GetPAssertedIdentity(PINDEX line) const {
  return GetIdentityLine<PAssertedIdentity>(PAssertedIdentitySlot, line);
}

PPreferredIdentity SIPMessage::GetPPreferredIdentity(PINDEX line) const {
  return GetIdentityLine<PPreferredIdentity>(PPreferredIdentitySlot, line);
}

void SIPMessage::RemovePAssertedIdentityList() { lists_[PAssertedIdentitySlot] = std::make_unique<ContactList>(); }

void SIPMessage::RemovePPreferredIdentityList() { lists_[PPreferredIdentitySlot] = std::make_unique<ContactList>(); }

// ------------------------------------------------------------ route sets

SIPHeaderFList& SIPMessage::RouteSetFor(RouteSetSlot slot) {
  if (routeSets_[slot] == nullptr) {
    switch (slot) {
      case RouteSlot:
        routeSets_[slot] = std::make_unique<RouteList>();
        break;
      case RecordRouteSlot:
        routeSets_[slot] = std::make_unique<RecordRouteList>();
        break;
      default:
        routeSets_[slot] = std::make_unique<PathList>();
        break;
    }
  }
  return *routeSets_[slot];
}

BOOL SIPMessage::AddRouteLine(RouteSetSlot slot, const SIPHeaderF& line, BOOL append) {
  return RouteSetFor(slot).AddHeader(line, append);
}

BOOL SIPMessage::InsertRouteSetURI(RouteSetSlot slot, const PObject& uri, PINDEX line) {
  SIPHeaderFList& list = RouteSetFor(slot);
  if (list.GetSize() > 0) return list.PrependURI(uri, line);
  static const char* const names[RouteSetSlotCount] = {"Route", "Record-Route", "Path"};
  SIPHeaderF header(names[slot]);
  header.AddURI(uri);
  return list.AddHeader(header, TRUE);
}

const SIPHeaderF* SIPMessage::GetRouteSetLine(RouteSetSlot slot, PINDEX line) const {
  return routeSets_[slot] != nullptr ? routeSets_[slot]->GetAt(line) : nullptr;
}

BOOL SIPMessage::GetRouteLine(RouteSetSlot slot, PINDEX line, SIPHeaderF& out) const {
  const SIPHeaderF* header = GetRouteSetLine(slot, line);
  if (header == nullptr) return FALSE;
  out = *header;
  return TRUE;
}

PINDEX SIPMessage::GetRouteLineCount(RouteSetSlot slot) const {
  return routeSets_[slot] != nullptr ? routeSets_[slot]->GetSize() : 0;
}

RouteURI SIPMessage::GetRouteSetURI(RouteSetSlot slot, PINDEX line, PINDEX entry) const {
  return routeSets_[slot] != nullptr ? routeSets_[slot]->GetAt(line, entry) : RouteURI();
}

RouteURI SIPMessage::PopRouteSetURI(RouteSetSlot slot, bool top) {
  if (routeSets_[slot] == nullptr) return RouteURI();
  return top ? routeSets_[slot]->PopTopURI() : routeSets_[slot]->PopLastURI();
}

BOOL SIPMessage::SetRouteSet(RouteSetSlot slot, const SIPHeaderFList& list) {
  RouteSetFor(slot) = list;
  return TRUE;
}

BOOL SIPMessage::RemoveRouteSet(RouteSetSlot slot) {
  routeSets_[slot].reset();
  return TRUE;
}

BOOL SIPMessage::CopyRouteSetTo(RouteSetSlot slot, SIPMessage& target) const {
  if (GetRouteLineCount(slot) == 0) return FALSE;
  return target.SetRouteSet(slot, *routeSets_[slot]);
}

Route SIPMessage::GetRoute(PINDEX line) const {
  const SIPHeaderF* header = GetRouteSetLine(RouteSlot, line);
  return header != nullptr ? Route(*header) : Route();
}

RecordRoute SIPMessage::GetRecordRoute(PINDEX line) const {
  const SIPHeaderF* header = GetRouteSetLine(RecordRouteSlot, line);
  return header != nullptr ? RecordRoute(*header) : RecordRoute();
}

Path SIPMessage::GetPath(PINDEX line) const {
  const SIPHeaderF* header = GetRouteSetLine(PathSlot, line);
  return header != nullptr ? Path(*header) : Path();
}

RouteList SIPMessage::GetRouteList() const {
  return routeSets_[RouteSlot] != nullptr ? RouteList(routeSets_[RouteSlot]->GetLines()) : RouteList();
}

RecordRouteList SIPMessage::GetRecordRouteList() const {
  return routeSets_[RecordRouteSlot] != nullptr ? RecordRouteList(routeSets_[RecordRouteSlot]->GetLines())
                                                : RecordRouteList();
}

PathList SIPMessage::GetPathList() const {
  return routeSets_[PathSlot] != nullptr ? PathList(routeSets_[PathSlot]->GetLines()) : PathList();
}

SIPURI SIPMessage::GetTopRouteURI() const {
  SIPURI uri;
  const SIPHeaderF* header = GetRouteSetLine(RouteSlot, 0);
  if (header != nullptr) header->GetTopURI(uri);
  return uri;
}

// ------------------------------------------------------------------ Via

PArray<Via>& SIPMessage::ViaListFor() {
  if (via_ == nullptr) via_ = std::make_unique<PArray<Via>>();
  return *via_;
}

BOOL SIPMessage::GetVia(int i, Via& out) const {
  const Via* via = GetViaAt(i);
  if (via == nullptr) return FALSE;
  out = *via;
  return TRUE;
}

const Via* SIPMessage::GetViaAt(int i) const {
  if (via_ == nullptr || i < 0 || i >= via_->GetSize()) return nullptr;
  return via_->GetAt(i);
}

BOOL SIPMessage::SetVia(int i, const Via& via) {
  Via* target = const_cast<Via*>(GetViaAt(i));
  if (target == nullptr) return FALSE;
  *target = via;
  return TRUE;
}

PArray<Via> SIPMessage::GetViaList() const {
  PArray<Via> list;
  if (via_ == nullptr) return list;
  for (PINDEX i = 0; i < via_->GetSize(); ++i)
    if (const Via* via = via_->GetAt(i)) list.Append(static_cast<Via*>(via->Clone()));
  return list;
}

void SIPMessage::SetViaList(const PArray<Via>& list) {
  auto copy = std::make_unique<PArray<Via>>();
  for (PINDEX i = 0; i < list.GetSize(); ++i)
    if (const Via* via = list.GetAt(i)) copy->Append(static_cast<Via*>(via->Clone()));
  via_ = std::move(copy);
}

void SIPMessage::SetViaList(PArray<Via>&& list) {
  // The caller drops its reference: sharing the element list is taking it.
  via_ = std::make_unique<PArray<Via>>(list);
}

BOOL SIPMessage::PrependVia(const Via& via) {
  ViaListFor().InsertAt(0, static_cast<Via*>(via.Clone()));
  return TRUE;
}

Via SIPMessage::PopTopVia() {
  const Via* top = GetViaAt(0);
  if (top == nullptr) return Via();
  Via popped(*top);
  via_->RemoveAt(0);
  return popped;
}

BOOL SIPMessage::SetTopViaParameter(const PString& name, const PString& value) {
  Via* top = const_cast<Via*>(GetViaAt(0));
  if (top == nullptr) return FALSE;
  top->SetParameter(name, value);
  return TRUE;
}

BOOL SIPMessage::CopyViaListTo(SIPMessage& target) const {
  if (GetViaCount() == 0) return FALSE;
  target.via_ = CloneAs(*via_);
  return TRUE;
}

// ----------------------------------------------------- extension headers

PINDEX SIPMessage::AppendExtensionHeader(const SIPHeader& header) {
  // A typed header's Clone keeps its class and its stored value, which may
  // lag its parts: store the current name and value as a plain header.
  return extensions_.append(MakePlainHeader(header.GetName(), header.GetValue()).release());
}

void SIPMessage::AddExtensionHeader(const char* name, const char* value) {
  extensions_.append(MakePlainHeader(name, value).release());
}

BOOL SIPMessage::GetExtensionHeader(SIPHeader& out, PINDEX i) const {
  if (i < 0 || i >= extensions_.count) return FALSE;
  out = *extensions_.data[i];
  return TRUE;
}

BOOL SIPMessage::SetExtensionHeader(const SIPHeader& header, PINDEX i) {
  if (i < 0 || i >= extensions_.count) return FALSE;
  std::unique_ptr<SIPHeader> replacement = MakePlainHeader(header.GetName(), header.GetValue());
  delete extensions_.data[i];
  extensions_.data[i] = replacement.release();
  return TRUE;
}

namespace {

// Index of the n-th header named name (any case), or -1.
int32_t FindNamed(const array_t<SIPHeader*>& headers, const char* name, PINDEX n) {
  if (name == nullptr || n < 0) return -1;
  for (int32_t i = 0; i < headers.count; ++i)
    if (strcasecmp(headers.data[i]->GetName(), name) == 0 && n-- == 0) return i;
  return -1;
}

}  // namespace

BOOL SIPMessage::FindExtensionHeader(const char* name, SIPHeader& out, PINDEX n) const {
  const int32_t i = FindNamed(extensions_, name, n);
  if (i < 0) return FALSE;
  out = *extensions_.data[i];
  return TRUE;
}

BOOL SIPMessage::ReplaceExtensionHeader(const char* name, const SIPHeader& header, PINDEX n) {
  const int32_t i = FindNamed(extensions_, name, n);
  return i >= 0 && SetExtensionHeader(header, i);
}

BOOL SIPMessage::TakeExtensionHeader(const char* name, SIPHeader& out, PINDEX n) {
  const int32_t i = FindNamed(extensions_, name, n);
  if (i < 0) return FALSE;
  std::unique_ptr<SIPHeader> taken(extensions_.data[i]);
  extensions_.remove(i);
  out = *taken;
  return TRUE;
}

// ------------------------------------------------------------------ body

BOOL SIPMessage::GetBodyIfPresent(PString& out) const {
  if (body_ == nullptr) return FALSE;
  out = *body_;
  return TRUE;
}
