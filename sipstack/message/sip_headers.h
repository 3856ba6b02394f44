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
// Each family's file holds its base and its concrete classes:
//   name-addr     SIPHeaderB: From, To, ReplyTo, ReferTo
//                                             sip_name_addr_header.h
//   comma-list    SIPHeaderC: Accept, AcceptEncoding, AcceptLanguage,
//                 Allow, AllowEvents, ContentEncoding, InReplyTo,
//                 ProxyRequire, Require, Supported, Unsupported; the
//                 holders SIPHeaderCList, AcceptList ... UnsupportedList
//                                             sip_comma_list_header.h
//   credentials   SIPHeaderD: Authorization, ProxyAuthorization,
//                 WWWAuthenticate, ProxyAuthenticate, AuthenticationInfo
//                                             sip_credentials_header.h
//   integer       SIPHeaderE: Expires, MaxForwards, MinExpires, MinSE,
//                 SessionExpires, TimeStamp   sip_integer_header.h
//   route-set     RouteURI, SIPHeaderF: Path, RecordRoute, Route; the
//                 holders SIPHeaderFList, PathList, RecordRouteList,
//                 RouteList                   sip_route_set_header.h
//   contact       ContactURI, Contact, PAssertedIdentity,
//                 PPreferredIdentity, ContactList
//                                             sip_contact.h
//   token         Replaces, SIP_Event         sip_token_header.h
//   own classes   CSeq sip_cseq.h, Via sip_via.h
#pragma once

#include "sip_comma_list_header.h"
#include "sip_contact.h"
#include "sip_credentials_header.h"
#include "sip_cseq.h"
#include "sip_header.h"
#include "sip_integer_header.h"
#include "sip_name_addr_header.h"
#include "sip_route_set_header.h"
#include "sip_token_header.h"
#include "sip_via.h"
