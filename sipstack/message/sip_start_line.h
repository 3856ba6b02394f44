// The first line of a SIP message: RequestLine (method, Request-URI,
// version), StatusLine (version, code, reason phrase) and StartLine, which
// owns at most one of the two. Plain values without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ptlib.h"
#include "sip_packet.h"
#include "sip_uri.h"

class RequestLine : public PObject {
  PCLASSINFO(RequestLine, PObject);

 public:
  // Empty method, default URI, version "SIP/2.0".
  RequestLine();
  RequestLine(const RequestLine& other);
  RequestLine(const PString& method, const SIPURI& uri, const PString& version = "SIP/2.0");
  explicit RequestLine(const PString& text);
  ~RequestLine() override;

  RequestLine& operator=(const RequestLine& other);

  // Exactly three blank-separated words: method, Request-URI, version. Any
  // other text (a doubled blank included) leaves the line as it was.
  void Parse(const PString& text);

  const PString& GetMethod() const { return method_; }
  void SetMethod(const PString& method) { method_ = method; }
  const SIPURI& GetURI() const { return uri_; }
  SIPURI& GetURI() { return uri_; }
  void SetURI(const SIPURI& uri) { uri_ = uri; }
  const PString& GetVersion() const { return version_; }
  void SetVersion(const PString& version) { version_ = version; }

  // method SP Request-URI SP version.
  void PrintOn(std::ostream& strm) const override;
  // The same text appended to out.
  void AppendTo(std::string& out) const;
  PObject* Clone() const override;
  PString AsString() const;
  operator PString() const { return AsString(); }

 private:
  PString method_;
  SIPURI uri_;
  PString version_;
};

class StatusLine : public PObject {
  PCLASSINFO(StatusLine, PObject);

 public:
  // Version and reason empty, code 0.
  StatusLine();
  StatusLine(const StatusLine& other);
  // "SIP/2.0", the code and its standard reason phrase.
  explicit StatusLine(uint16_t code);
  // Taken unchanged.
  StatusLine(uint16_t code, const PString& reason, const PString& version = "SIP/2.0");
  explicit StatusLine(const PString& text);
  ~StatusLine() override;

  StatusLine& operator=(const StatusLine& other);

  // Version "SIP/2.0", the code, and the standard reason phrase of the code.
  void SetCode(uint16_t code);
  // version SP code [SP reason]; without a reason the standard phrase of
  // the code. A text without a blank leaves the line as it was.
  void Parse(const PString& text);

  uint16_t GetStatusCode() const { return code_; }
  const PString& GetReason() const { return reason_; }
  void SetReason(const PString& reason) { reason_ = reason; }
  const PString& GetVersion() const { return version_; }
  void SetVersion(const PString& version) { version_ = version; }

  // version SP code SP reason (the last blank also when the reason is empty).
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override;
  PString AsString() const;
  operator PString() const { return AsString(); }

 private:
  PString version_;
  uint16_t code_;
  PString reason_;
};

class StartLine : public PObject {
  PCLASSINFO(StartLine, PObject);

 public:
  enum Kind : int32_t { NoLine = -1, StatusLineKind = 0, RequestLineKind = 1 };

  StartLine();
  StartLine(const StartLine& other);
  explicit StartLine(const PString& text);
  explicit StartLine(const RequestLine& line);
  explicit StartLine(const StatusLine& line);
  explicit StartLine(const sip_packet_t& packet);
  ~StartLine() override;

  // Holds a copy of each line the other holds.
  StartLine& operator=(const StartLine& other);

  void SetRequestLine(const RequestLine& line);
  void SetStatusLine(const StatusLine& line);
  // No line, kind NoLine.
  void Clear();

  // A first word of "SIP/2.0" (any case) makes a status line, anything else
  // a request line.
  void Parse(const PString& text);
  // From the packet's request flag and start-line tokens; the reason phrase
  // is taken as received.
  void AssignFromPacket(const sip_packet_t& packet);

  Kind GetKind() const { return kind_; }
  // Null when the start line holds no line of that kind.
  RequestLine* GetRequestLine() const { return request_.get(); }
  StatusLine* GetStatusLine() const { return status_.get(); }

  // The line held, or nothing.
  void PrintOn(std::ostream& strm) const override;
  // The same text appended to out.
  void AppendTo(std::string& out) const;
  PObject* Clone() const override;
  PString AsString() const;
  operator PString() const { return AsString(); }

 private:
  std::unique_ptr<RequestLine> request_;
  std::unique_ptr<StatusLine> status_;
  Kind kind_;
};
