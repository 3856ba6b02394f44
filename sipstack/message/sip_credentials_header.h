// Credential headers (RFC 3261 section 22, digest scheme of RFC 2617): an
// authentication scheme followed by comma-separated name=value parameters,
// as in Authorization, WWW-Authenticate and their proxy forms; an
// Authentication-Info value has parameters only.
//
// SIPHeaderD keeps the scheme and the parameters; the value text is rebuilt
// from them whenever it is read, as the scheme, one blank and the
// parameters joined by ", ".
//
// Sharing: the copy constructor, the constructor from another SIPHeaderD
// and the assignment share the source's parameter list, so a parameter
// appended through one header shows through the other. The message hands
// its credential headers out this way. Clone is deep.
//
// The values carry secrets (a digest response, a nonce): nothing here
// logs them. No locks: one thread at a time.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "ptlib.h"
#include "sip_header.h"

class SIPHeaderD : public SIPHeader {
  PCLASSINFO(SIPHeaderD, SIPHeader);

 public:
  // No parameters, no scheme, empty value.
  explicit SIPHeaderD(const PString& name);
  // A whole header line or a bare value. A leading header name and ":" are
  // dropped only when they name this header, so a quoted parameter value
  // holding ": " (realm="Sales: EU") stays whole.
  SIPHeaderD(const PString& name, const PString& text);
  // A received line: its value is the value text, then parsed.
  SIPHeaderD(const PString& name, const MimeHeader& header);
  // Takes over the other's name, value text and scheme and shares its
  // parameter list; the name given is not used.
  SIPHeaderD(const PString& name, const SIPHeaderD& other);
  SIPHeaderD(const SIPHeaderD& other);
  ~SIPHeaderD() override;

  // Name, value text and scheme copied, parameter list shared.
  SIPHeaderD& operator=(const SIPHeaderD& other);

  // Reads a credentials value: parameters cut at "," outside quotes (with
  // their backslash escapes) and angle brackets, pieces without "="
  // dropped, a quote left open ending the list; then the scheme split off
  // the first parameter's name when that name is exactly two words
  // separated by blanks. Empties the (possibly shared) parameter list first.
  void Parse(std::string_view value);

  // Appends a parameter, also when one of that name exists.
  void AddParameter(const PString& name, const PString& value);
  // TRUE and the value of the n-th parameter (from 0) whose name equals name
  // without regard to case; FALSE and value untouched when there is none.
  BOOL GetParameter(const PString& name, PString& value, int32_t n = 0) const;

  const PString& GetScheme() const { return scheme_; }
  void SetScheme(const PString& scheme) { scheme_ = scheme; }
  const PArray<MimeParam>& GetParameters() const { return parameters_; }
  PArray<MimeParam>& GetParameters() { return parameters_; }

  // name ": " [scheme " "] parameters, also when the name is empty; the
  // value text is neither read nor changed.
  void PrintOn(std::ostream& strm) const override;
  void AppendLineTo(std::string& out) const override;
  // A SIPHeaderD with the same name, value text and scheme and its own
  // copies of the parameters, whatever the subclass.
  PObject* Clone() const override;
  // Value text: [scheme " "] parameter {", " parameter}.
  void PrepareBody() const override;

 private:
  void AppendPiece(std::string_view piece);
  std::string BuildBody() const;

  PArray<MimeParam> parameters_;
  PString scheme_;
};

// The credential headers: each fixes its header name and adds nothing.
// Their clones are SIPHeaderD objects carrying the same name.
#define SIP_CREDENTIALS_HEADER(cls, headerName)                                   \
  class cls : public SIPHeaderD {                                                 \
    PCLASSINFO(cls, SIPHeaderD);                                                  \
                                                                                  \
   public:                                                                        \
    /* Takes the other's name with its content, sharing its parameters. */       \
    explicit cls(const SIPHeaderD& other) : SIPHeaderD(headerName, other) {}      \
    explicit cls(const MimeHeader& header) : SIPHeaderD(headerName, header) {}    \
    explicit cls(const PString& text) : SIPHeaderD(headerName, text) {}           \
    explicit cls(const char* text) : SIPHeaderD(headerName, PString(text)) {}     \
    cls() : SIPHeaderD(headerName) {}                                             \
    cls(const cls& other) : SIPHeaderD(other) {}                                  \
    ~cls() override;                                                              \
    cls& operator=(const cls& other) {                                            \
      SIPHeaderD::operator=(other);                                               \
      return *this;                                                               \
    }                                                                             \
    cls& operator=(const SIPHeaderD& other) {                                     \
      SIPHeaderD::operator=(other);                                               \
      return *this;                                                               \
    }                                                                             \
  }

SIP_CREDENTIALS_HEADER(AuthenticationInfo, "Authentication-Info");
SIP_CREDENTIALS_HEADER(Authorization, "Authorization");
SIP_CREDENTIALS_HEADER(ProxyAuthenticate, "Proxy-Authenticate");
SIP_CREDENTIALS_HEADER(ProxyAuthorization, "Proxy-Authorization");
SIP_CREDENTIALS_HEADER(WWWAuthenticate, "WWW-Authenticate");

#undef SIP_CREDENTIALS_HEADER
