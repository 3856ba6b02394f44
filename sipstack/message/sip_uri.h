// SIPURI: a SIP, SIPS or tel URI (or any other scheme) split into scheme,
// user, password, host, port, URI parameters and URI headers.
//
// A plain value without locks. Copies are deep: parameters and headers are
// re-created one by one, so a copy may go to another thread.
#pragma once

#include <string>

#include <netinet/in.h>

#include <cstdint>
#include <string_view>

#include "ptlib.h"
#include "sip_header.h"

class SIPURI : public PObject {
  PCLASSINFO(SIPURI, PObject);

 public:
  // Scheme "sip", everything else empty.
  SIPURI();
  SIPURI(const SIPURI& other);
  // The five texts start empty (no default scheme), then Parse.
  SIPURI(const MimeHeader& header);
  // The five texts start empty; a non-empty text is parsed, a leading
  // known header name taken off first (MimeHeader::FromText), so "sip:a@b"
  // and a URI whose parameters hold ": " stay whole.
  SIPURI(const PString& text);
  SIPURI(const char* text);
  // Scheme "sip", the dotted address as host, the port in decimal ("5060"
  // for port 0).
  SIPURI(const in_addr& address, uint16_t port);
  ~SIPURI() override;

  // Texts copied; parameters re-created in order, a name (ignoring case)
  // at most once; headers copied one by one.
  SIPURI& operator=(const SIPURI& other);
  // Parses into this object without clearing it: texts replaced, parameters
  // merged, headers appended. An empty text changes nothing.
  SIPURI& operator=(const PString& text);
  SIPURI& operator=(const char* text);

  // Reads the URI out of a header line: the text between "<" and ">", the
  // whole value of a nameless line, or a named line's value up to its ";".
  void Parse(const MimeHeader& header);
  // Parse of a nameless line holding value, without making the line.
  void ParseValue(std::string_view value);
  // A text as the constructor from a text reads it (a leading header name
  // taken off as MimeHeader::FromText takes it), without copying it.
  void ParseText(std::string_view text);

  // The URI text: scheme ":" [user [":" password] "@"] host [":" port]
  // [";" params] ["?" headers joined by "&", escaped]. Empty when user
  // and host are both empty.
  PString AsString(BOOL withParams = TRUE, BOOL withUser = TRUE, BOOL withPort = TRUE) const;
  // The same text appended to out, for printers that build a line at once.
  void AppendTo(std::string& out, BOOL withParams = TRUE, BOOL withUser = TRUE, BOOL withPort = TRUE) const;
  void PrintOn(std::ostream& strm) const override;
  // The same URI without parameters and headers.
  SIPURI GetBareURI() const;

  // Users and hosts equal (user case-sensitive, host ignoring case); the
  // other parts are not compared.
  BOOL operator==(const SIPURI& other) const;
  BOOL operator!=(const SIPURI& other) const { return !(*this == other); }

  const PString& GetScheme() const { return scheme_; }
  void SetScheme(const PString& scheme) { scheme_ = scheme; }
  const PString& GetUser() const { return user_; }
  void SetUser(const PString& user) { user_ = user; }
  const PString& GetPassword() const { return password_; }
  void SetPassword(const PString& password) { password_ = password; }
  const PString& GetHost() const { return host_; }
  void SetHost(const PString& host) { host_ = host; }
  // The port as written, empty when absent; callers convert it (base 10).
  const PString& GetPort() const { return port_; }
  void SetPort(const PString& port) { port_ = port; }
  void SetPort(uint16_t port) { port_ = PString(static_cast<unsigned>(port)); }

  // URI parameters; names compared ignoring case.
  const PArray<MimeParam>& GetParameters() const { return parameters_; }
  PINDEX FindParameter(const PString& name) const;
  // Empty when absent.
  PString GetParameter(const PString& name) const;
  // FALSE and value unchanged when absent.
  BOOL GetParameter(const PString& name, PString& value) const;
  // Present and overwrite: name and value replaced in place. Present and
  // not overwrite: nothing. Absent: appended.
  void SetParameter(const PString& name, const PString& value, BOOL overwrite = TRUE);
  void AddParameter(const PString& name, const PString& value) { SetParameter(name, value, TRUE); }

  // URI headers (after "?"), held unescaped; names compared ignoring case
  // and may repeat.
  const PArray<MimeParam>& GetHeaders() const { return headers_; }
  PINDEX GetHeaderCount() const { return headers_.GetSize(); }
  PINDEX FindHeader(const PString& name) const;
  // FALSE and value unchanged when absent.
  BOOL GetHeader(const PString& name, PString& value) const;
  // Null outside the array.
  const MimeParam* GetHeaderAt(PINDEX index) const { return headers_.GetAt(index); }
  // Present and overwrite: the value replaced (the name keeps its case).
  // Present and not overwrite: nothing. Absent: appended.
  void SetHeader(const PString& name, const PString& value, BOOL overwrite = TRUE);
  // Replaces the value of a present header; nothing when absent.
  void ReplaceHeader(const PString& name, const PString& value);

  // MD5 HA1 of user ":" host ":" password, 32 hexadecimal digits.
  PString GetHA1() const;

  // Adds a scheme to the known-scheme list that the parser consults for
  // texts of the form word ":" digits. Not synchronised: call it before
  // any parsing starts.
  static void AddScheme(const PString& name);

 private:
  void CopyParametersFrom(const PArray<MimeParam>& source);
  void CopyHeadersFrom(const PArray<MimeParam>& source);
  void ParseUri(std::string_view uri);
  void ParseParameters(std::string_view text);
  void ParseHeaders(std::string_view text);

  PString scheme_;
  PString user_;
  PString password_;
  PString host_;
  PString port_;
  PArray<MimeParam> parameters_;
  PArray<MimeParam> headers_;
};
