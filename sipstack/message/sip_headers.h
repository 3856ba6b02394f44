// The header class catalogue: one class for every header the message model
// handles as more than text, and the holders of the lines of list headers.
//
// Each concrete class fixes its header name and hands its constructors to
// its family base, which does all parsing and printing. None has a Clone of
// its own: the clone of an Allow is a SIPHeaderC named "Allow", of a Route
// a SIPHeaderF, of an Expires a SIPHeaderE, of a From a SIPHeaderB. A
// message keeps each header in a slot of its family's type, and hands it
// back out through the concrete class's assignment from the family type.
//
// Where the families define their own concrete classes, they live with
// the family and are included here:
//   name-addr     From, To, ReplyTo, ReferTo           sip_name_addr_header.h
//   credentials   Authorization, ProxyAuthorization,
//                 WWWAuthenticate, ProxyAuthenticate,
//                 AuthenticationInfo                    sip_credentials_header.h
//   integer       Expires, MaxForwards, MinExpires,
//                 MinSE, SessionExpires, TimeStamp      sip_integer_header.h
//   own classes   CSeq sip_cseq.h, Via sip_via.h, ContactURI, Contact,
//                 PAssertedIdentity, PPreferredIdentity sip_contact.h
//   text          Replaces, SIP_Event                   sip_token_header.h
// This file defines the comma-list and route-set classes and the list
// holders.
#pragma once

#include "ptlib.h"
#include "sip_contact.h"
#include "sip_cseq.h"
#include "sip_header.h"
#include "sip_name_addr_header.h"
#include "sip_comma_list_header.h"
#include "sip_credentials_header.h"
#include "sip_integer_header.h"
#include "sip_route_set_header.h"
#include "sip_token_header.h"
#include "sip_via.h"

// Comma-list headers. A header built from another comma-list header takes
// that header's name with its entries (shared, as SIPHeaderC shares them);
// one built from a received line takes the class's name.
#define SIP_COMMA_LIST_HEADER(cls, headerName)                                    \
  class cls : public SIPHeaderC {                                                 \
    PCLASSINFO(cls, SIPHeaderC);                                                  \
                                                                                  \
   public:                                                                        \
    explicit cls(const SIPHeaderC& other) : SIPHeaderC(headerName, other) {}      \
    explicit cls(const MimeHeader& header) : SIPHeaderC(headerName, header) {}    \
    explicit cls(const PString& text) : SIPHeaderC(headerName, text) {}           \
    explicit cls(const char* text) : SIPHeaderC(headerName, PString(text)) {}     \
    explicit cls(const PStringArray& items) : SIPHeaderC(headerName, items) {}    \
    cls() : SIPHeaderC(headerName) {}                                             \
    cls(const cls& other) : SIPHeaderC(other) {}                                  \
    ~cls() override;                                                              \
    cls& operator=(const cls& other) {                                            \
      SIPHeaderC::operator=(other);                                               \
      return *this;                                                               \
    }                                                                             \
    cls& operator=(const SIPHeaderC& other) {                                     \
      SIPHeaderC::operator=(other);                                               \
      return *this;                                                               \
    }                                                                             \
    using SIPHeaderC::operator=;                                                  \
  }

SIP_COMMA_LIST_HEADER(Accept, "Accept");
SIP_COMMA_LIST_HEADER(AcceptEncoding, "Accept-Encoding");
SIP_COMMA_LIST_HEADER(AcceptLanguage, "Accept-Language");
SIP_COMMA_LIST_HEADER(Allow, "Allow");
SIP_COMMA_LIST_HEADER(AllowEvents, "Allow-Events");
SIP_COMMA_LIST_HEADER(ContentEncoding, "Content-Encoding");
SIP_COMMA_LIST_HEADER(InReplyTo, "In-Reply-To");
SIP_COMMA_LIST_HEADER(ProxyRequire, "Proxy-Require");
SIP_COMMA_LIST_HEADER(Require, "Require");
SIP_COMMA_LIST_HEADER(Supported, "Supported");
SIP_COMMA_LIST_HEADER(Unsupported, "Unsupported");

#undef SIP_COMMA_LIST_HEADER

// Route-set headers. A line built from a list of routes holds them in
// reverse order (SIPHeaderF); one built from another route line shares its
// entries and takes its name.
#define SIP_ROUTE_SET_HEADER(cls, headerName)                                     \
  class cls : public SIPHeaderF {                                                 \
    PCLASSINFO(cls, SIPHeaderF);                                                  \
                                                                                  \
   public:                                                                        \
    explicit cls(const PArray<RouteURI>& routes) : SIPHeaderF(headerName, routes) {} \
    explicit cls(const MimeHeader& header) : SIPHeaderF(headerName, header) {}    \
    explicit cls(const PString& text) : SIPHeaderF(headerName, text) {}           \
    explicit cls(const char* text) : SIPHeaderF(headerName, PString(text)) {}     \
    explicit cls(const PStringArray& items) : SIPHeaderF(headerName, items) {}    \
    explicit cls(const SIPHeaderF& other) : SIPHeaderF(headerName, other) {}      \
    cls() : SIPHeaderF(headerName) {}                                             \
    cls(const cls& other) : SIPHeaderF(other) {}                                  \
    ~cls() override;                                                              \
    cls& operator=(const cls& other) {                                            \
      SIPHeaderF::operator=(other);                                               \
      return *this;                                                               \
    }                                                                             \
    cls& operator=(const SIPHeaderF& other) {                                     \
      SIPHeaderF::operator=(other);                                               \
      return *this;                                                               \
    }                                                                             \
    using SIPHeaderF::operator=;                                                  \
  }

SIP_ROUTE_SET_HEADER(Path, "Path");
SIP_ROUTE_SET_HEADER(RecordRoute, "Record-Route");
SIP_ROUTE_SET_HEADER(Route, "Route");

#undef SIP_ROUTE_SET_HEADER

// List holders: all the lines of one list header of a message. Copies are
// deep (each line cloned). Most comma-list holders report themselves as
// SIPHeaderCList; AllowEventsList and ContactList and the route-set
// holders carry class information of their own.
#define SIP_LIST_HOLDER_BODY(cls, base, lineClass)                                \
 public:                                                                          \
  explicit cls(const PArray<lineClass>& lines) : base(lines) {}                   \
  cls(const cls& other) : base(other) {}                                          \
  cls() = default;                                                                \
  ~cls() override;                                                                \
  cls& operator=(const cls& other) {                                              \
    base::operator=(other);                                                       \
    return *this;                                                                 \
  }                                                                               \
  cls& operator=(const base& other) {                                             \
    base::operator=(other);                                                       \
    return *this;                                                                 \
  }                                                                               \
  static_assert(true, "")

#define SIP_COMMA_LIST_HOLDER(cls)                                                \
  class cls : public SIPHeaderCList {                                             \
    SIP_LIST_HOLDER_BODY(cls, SIPHeaderCList, SIPHeaderC);                        \
  }

#define SIP_NAMED_LIST_HOLDER(cls, base, lineClass)                               \
  class cls : public base {                                                       \
    PCLASSINFO(cls, base);                                                        \
    SIP_LIST_HOLDER_BODY(cls, base, lineClass);                                   \
  }

SIP_COMMA_LIST_HOLDER(AcceptList);
SIP_COMMA_LIST_HOLDER(AcceptEncodingList);
SIP_COMMA_LIST_HOLDER(AcceptLanguageList);
SIP_COMMA_LIST_HOLDER(AllowList);
SIP_NAMED_LIST_HOLDER(AllowEventsList, SIPHeaderCList, SIPHeaderC);
SIP_COMMA_LIST_HOLDER(ContentEncodingList);
SIP_COMMA_LIST_HOLDER(InReplyToList);
SIP_COMMA_LIST_HOLDER(ProxyRequireList);
SIP_COMMA_LIST_HOLDER(RequireList);
SIP_COMMA_LIST_HOLDER(SupportedList);
SIP_COMMA_LIST_HOLDER(UnsupportedList);
SIP_NAMED_LIST_HOLDER(ContactList, SIPHeaderCList, SIPHeaderC);
SIP_NAMED_LIST_HOLDER(PathList, SIPHeaderFList, SIPHeaderF);
SIP_NAMED_LIST_HOLDER(RecordRouteList, SIPHeaderFList, SIPHeaderF);
SIP_NAMED_LIST_HOLDER(RouteList, SIPHeaderFList, SIPHeaderF);

#undef SIP_NAMED_LIST_HOLDER
#undef SIP_COMMA_LIST_HOLDER
#undef SIP_LIST_HOLDER_BODY
