// Contact headers: a comma list of name-addr entries kept as text and
// parsed one entry at a time on demand.
//
// ContactURI is one parsed entry (a SIPHeaderB without a header name);
// Contact is the comma-list line holding the entry texts; the two identity
// headers are Contact lines under their own names.
//
// Unlike the other comma-list headers, Contact's copy constructor and its
// assignment from another Contact are deep. Assigning a SIPHeaderC line to
// a Contact (SIPHeaderC::operator=) shares that line's entries, which is
// how a message hands out a Contact line that changes the message's own.
#pragma once

#include <ostream>

#include "ptlib.h"
#include "sip_comma_list_header.h"
#include "sip_header.h"
#include "sip_name_addr_header.h"
#include "sip_uri.h"

class ContactURI : public SIPHeaderB {
  PCLASSINFO(ContactURI, SIPHeaderB);

 public:
  ContactURI();
  // Everything of the other, its header name included.
  ContactURI(const ContactURI& other);
  // Empty header name, then the name-addr parse of the value.
  explicit ContactURI(const MimeHeader& header);
  explicit ContactURI(const PString& text);
  explicit ContactURI(const char* text) : ContactURI(PString(text)) {}
  // Empty header name, no tag parameter.
  ContactURI(const SIPURI& uri, const PString& displayName);
  ~ContactURI() override;

  ContactURI& operator=(const ContactURI& other);

  // [name ": "] [display name] " <" URI ">" {";" parameter}. The brackets
  // are always written; the display name goes through
  // SIPHeaderB::WriteDisplayName, so no text can break the line.
  void PrintOn(std::ostream& strm) const override;
  // What PrintOn writes (not the name-addr line of SIPHeaderB).
  void AppendLineTo(std::string& out) const override;
  PObject* Clone() const override;
};

class Contact : public SIPHeaderC {
  PCLASSINFO(Contact, SIPHeaderC);

 public:
  Contact();
  // The other's value text and a deep copy of its entries; named "Contact"
  // whatever the other's name.
  Contact(const Contact& other);
  explicit Contact(const PArray<ContactURI>& uris);
  explicit Contact(const MimeHeader& header);
  // A value or a whole line: "Contact: *" gives the one entry "*".
  explicit Contact(const PString& text);
  explicit Contact(const char* text) : Contact(PString(text)) {}
  explicit Contact(const PStringArray& items);
  ~Contact() override;

  // Deep, as the copy constructor; the header keeps its own name.
  Contact& operator=(const Contact& other);
  // Shares the line's entries (SIPHeaderC::operator=).
  using SIPHeaderC::operator=;

  // Appends the contact as it prints (trimmed), then rebuilds the value
  // text. TRUE.
  BOOL AddURI(const ContactURI& uri);
  // AddURI for each element in order.
  BOOL AddURIList(const PArray<ContactURI>& uris);
  // Entry i parsed into uri: TRUE; FALSE and uri unchanged when entry i is
  // empty or missing.
  BOOL GetURI(ContactURI& uri, PINDEX i) const;
  // Entry i becomes the URI of uri alone (no display name, no header
  // parameters). FALSE when there is no entry i.
  BOOL SetURI(const ContactURI& uri, PINDEX i);

  // A Contact with this name, value text and a deep copy of the entries
  // (also for the identity classes).
  PObject* Clone() const override;

 protected:
  // The identity headers' constructors: the same parts under their name.
  struct Named {};
  Contact(Named, const PString& name);
  Contact(const PString& name, const PString& text);
  Contact(const PString& name, const MimeHeader& header);
  Contact(const PString& name, const PStringArray& items);
  void Rename(const PString& name) { SetName(name); }
};

#define SIP_CONTACT_IDENTITY_HEADER(cls, headerName)                                                  \
  class cls : public Contact {                                                                        \
    PCLASSINFO(cls, Contact);                                                                         \
                                                                                                      \
   public:                                                                                            \
    cls(const cls& other) : Contact(other) { Rename(headerName); }                                    \
    explicit cls(const PArray<ContactURI>& uris) : Contact(Named(), headerName) { AddURIList(uris); } \
    explicit cls(const MimeHeader& header) : Contact(headerName, header) {}                           \
    explicit cls(const PString& text) : Contact(headerName, text) {}                                  \
    explicit cls(const char* text) : Contact(headerName, PString(text)) {}                            \
    explicit cls(const PStringArray& items) : Contact(headerName, items) {}                           \
    cls() : Contact(Named(), headerName) {}                                                           \
    ~cls() override = default;                                                                        \
    cls& operator=(const cls& other) {                                                                \
      Contact::operator=(other);                                                                      \
      return *this;                                                                                   \
    }                                                                                                 \
    using Contact::operator=;                                                                         \
  }

SIP_CONTACT_IDENTITY_HEADER(PAssertedIdentity, "P-Asserted-Identity");
SIP_CONTACT_IDENTITY_HEADER(PPreferredIdentity, "P-Preferred-Identity");

#undef SIP_CONTACT_IDENTITY_HEADER

// All the Contact lines of a message; the identity lists use it too.
SIP_NAMED_LIST_HOLDER(ContactList, SIPHeaderCList, SIPHeaderC);
