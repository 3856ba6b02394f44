// Via: one entry of a message's Via list (RFC 3261 section 20.42): the
// transport of the hop, its sent-by host and port, and the Via parameters
// (branch, received, rport and the rest).
//
// A SIPHeaderB that parses and prints itself; of its base it uses the
// header name, the value text and the parameter list. A plain value: no
// locks, one thread at a time. Copies and clones are deep.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "ptlib.h"
#include <string>
#include <string_view>

#include "sip_header.h"
#include "sip_name_addr_header.h"
#include "sip_uri.h"

class Via : public SIPHeaderB {
  PCLASSINFO(Via, SIPHeaderB);

 public:
  // Transport "UDP", no host, port 0, no parameters.
  Via();
  Via(const Via& other);
  explicit Via(const MimeHeader& header);
  // A whole "Via: ..." line or a bare value.
  explicit Via(const PString& text);
  explicit Via(const char* text);
  // The transport as given, the sent-by read by SetSentBy, a deep copy of
  // the parameters.
  Via(const PString& transport, const PString& sentBy, const PArray<MimeParam>& params);
  ~Via() override;

  // Transport, host, port and a deep copy of the parameters; the header
  // name and the value text stay this object's own.
  Via& operator=(const Via& other);
  Via& operator=(const PString& text);

  // Reads "SIP/2.0/UDP host[:port][;params]". A value that does not begin
  // with a protocol of three "/"-separated pieces followed by white space
  // leaves the object unchanged.
  void Parse(const MimeHeader& header);

  // As received or set, case kept.
  const PString& GetTransport() const { return transport_; }
  const PString& GetHost() const { return host_; }
  // 0 when the sent-by had none.
  uint16_t GetPort() const { return port_; }
  // The "branch" parameter, empty when absent.
  PString GetBranch() const;
  // The "rport" parameter as a number; 0 when absent or without digits.
  uint16_t GetRPort() const;
  // The "received" parameter as an address; without one, the sent-by host
  // (INADDR_NONE for a host name: nothing is resolved).
  in_addr GetReceived() const;
  // sip:host[:port] with every Via parameter as a URI parameter.
  SIPURI AsURI() const;

  // Trimmed.
  void SetTransport(const PString& transport);
  // "host" or "host:port", each part trimmed; without ":" the port stays.
  void SetSentBy(const PString& sentBy);
  void SetPort(uint16_t port) { port_ = port; }
  // The text trimmed; empty or blank makes a new branch.
  void SetBranch(const PString& branch);
  void SetRPort(uint16_t port);
  void SetReceived(in_addr address);

  // "Via: SIP/2.0/" TRANSPORT " " host [":" port] {";" parameter}
  void PrintOn(std::ostream& strm) const override;
  void AppendLineTo(std::string& out) const override;
  PObject* Clone() const override;
  // The value text: the line without "Via: ".
  void PrepareBody() const override;

 private:
  // The message parser reads received values in place.
  friend struct SIPMessageParser;
  void ParseValue(std::string_view text);
  void SetSentByText(std::string_view sentBy);
  void AppendBody(std::string& out) const;

  PString transport_;
  PString host_;
  uint16_t port_ = 0;
};
