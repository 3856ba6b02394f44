#include "sip_contact.h"

namespace {

const char kContact[] = "Contact";

// RFC 3261 section 20: a URI holding a comma, semicolon or question mark
// must be written between angle brackets, or its parameters are read as the
// contact's and a comma cuts the list.
bool NeedsBrackets(const PString& uri) { return uri.FindOneOf(",;?") != P_MAX_INDEX; }

}  // namespace

// ---------------------------------------------------------------- ContactURI

ContactURI::ContactURI() : SIPHeaderB(PString()) {}

ContactURI::ContactURI(const ContactURI& other) : SIPHeaderB(other) {}

ContactURI::ContactURI(const MimeHeader& header) : SIPHeaderB(PString(), header) {}

ContactURI::ContactURI(const PString& text) : SIPHeaderB(PString(), text) {}

ContactURI::ContactURI(const SIPURI& uri, const PString& displayName)
    : SIPHeaderB(PString(), uri, displayName, PString()) {}

ContactURI::~ContactURI() = default;

ContactURI& ContactURI::operator=(const ContactURI& other) {
  SIPHeaderB::operator=(other);
  return *this;
}

void ContactURI::PrintOn(std::ostream& strm) const {
  if (!GetName().IsEmpty()) strm << GetName() << ": ";
  if (!GetDisplayName().IsEmpty()) WriteDisplayName(strm, GetDisplayName());
  strm << " <" << GetURI().AsString(TRUE, TRUE, TRUE) << '>';
  WriteParameters(strm);
}

void ContactURI::AppendLineTo(std::string& out) const {
  PStringStream strm;
  PrintOn(strm);
  out.append(strm.str());
}

PObject* ContactURI::Clone() const { return new ContactURI(*this); }

// ------------------------------------------------------------------- Contact

Contact::Contact() : SIPHeaderC(kContact) {}

Contact::Contact(const Contact& other) : SIPHeaderC(kContact) {
  critical_watch_t::scoped hold(Lock(), "Contact::Contact");
  CopyEntriesFrom(other);
  SetValue(other.GetStoredValue());
}

Contact::Contact(const PArray<ContactURI>& uris) : SIPHeaderC(kContact) { AddURIList(uris); }

Contact::Contact(const MimeHeader& header) : SIPHeaderC(kContact, header) {}

Contact::Contact(const PString& text) : SIPHeaderC(kContact, text) {}

Contact::Contact(const PStringArray& items) : SIPHeaderC(kContact, items) {}

Contact::Contact(Named, const PString& name) : SIPHeaderC(name) {}

Contact::Contact(const PString& name, const PString& text) : SIPHeaderC(name, text) {}

Contact::Contact(const PString& name, const MimeHeader& header) : SIPHeaderC(name, header) {}

Contact::Contact(const PString& name, const PStringArray& items) : SIPHeaderC(name, items) {}

Contact::~Contact() = default;

Contact& Contact::operator=(const Contact& other) {
  if (this == &other) return *this;
  critical_watch_t::scoped hold(Lock(), "Contact::operator =");
  // A list of our own first, so a list shared with other is not emptied.
  RemoveAll();
  CopyEntriesFrom(other);
  SetValue(other.GetStoredValue());
  return *this;
}

BOOL Contact::AddURI(const ContactURI& uri) {
  AddEntry(uri.AsString());
  PrepareBody();
  return TRUE;
}

BOOL Contact::AddURIList(const PArray<ContactURI>& uris) {
  critical_watch_t::scoped hold(Lock(), "Contact::AddURIList");
  for (PINDEX i = 0; i < uris.GetSize(); ++i) {
    const ContactURI* uri = uris.GetAt(i);
    if (uri != nullptr) AddEntry(uri->AsString());
  }
  PrepareBody();
  return TRUE;
}

BOOL Contact::GetURI(ContactURI& uri, PINDEX i) const {
  PString entry = GetEntry(i);
  if (entry.IsEmpty()) return FALSE;
  uri = ContactURI(entry);
  return TRUE;
}

BOOL Contact::SetURI(const ContactURI& uri, PINDEX i) {
  PString text = uri.GetURI().AsString(TRUE, TRUE, TRUE);
  if (NeedsBrackets(text)) text = '<' + text + '>';
  return SetEntry(i, text);
}

PObject* Contact::Clone() const {
  critical_watch_t::scoped hold(Lock(), "Contact::Clone");
  auto* copy = new Contact(Named(), GetName());
  copy->CopyEntriesFrom(*this);
  copy->SetValue(GetStoredValue());
  return copy;
}

ContactList::~ContactList() = default;
