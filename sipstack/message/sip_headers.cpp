#include "sip_headers.h"

// Out of line, so each class's virtual table has one home.

Accept::~Accept() = default;
AcceptEncoding::~AcceptEncoding() = default;
AcceptLanguage::~AcceptLanguage() = default;
Allow::~Allow() = default;
AllowEvents::~AllowEvents() = default;
ContentEncoding::~ContentEncoding() = default;
InReplyTo::~InReplyTo() = default;
ProxyRequire::~ProxyRequire() = default;
Require::~Require() = default;
Supported::~Supported() = default;
Unsupported::~Unsupported() = default;

Path::~Path() = default;
RecordRoute::~RecordRoute() = default;
Route::~Route() = default;

AcceptList::~AcceptList() = default;
AcceptEncodingList::~AcceptEncodingList() = default;
AcceptLanguageList::~AcceptLanguageList() = default;
AllowList::~AllowList() = default;
AllowEventsList::~AllowEventsList() = default;
ContentEncodingList::~ContentEncodingList() = default;
InReplyToList::~InReplyToList() = default;
ProxyRequireList::~ProxyRequireList() = default;
RequireList::~RequireList() = default;
SupportedList::~SupportedList() = default;
UnsupportedList::~UnsupportedList() = default;
ContactList::~ContactList() = default;
PathList::~PathList() = default;
RecordRouteList::~RecordRouteList() = default;
RouteList::~RouteList() = default;
