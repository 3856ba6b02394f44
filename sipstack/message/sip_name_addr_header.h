// Name-addr headers (RFC 3261 section 20.10): an optional display name, a
// URI and header parameters, as in From, To, Reply-To and Refer-To.
//
// SIPHeaderB keeps the parsed parts; the value text is rebuilt from them
// by PrepareBody whenever it is read, and PrintOn writes the wire line. The
// two forms differ only in the brackets around a URI without display name:
// the value never has them, the line has them when the header has
// parameters, was received with them, or the process-wide switch asks for
// them.
//
// Plain values: no locks, one thread at a time. Copies and clones are deep.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "ptlib.h"
#include "sip_header.h"
#include "sip_uri.h"

class SIPHeaderB : public SIPHeader {
  PCLASSINFO(SIPHeaderB, SIPHeader);

 public:
  // Empty value, default URI, no display name, no parameters.
  explicit SIPHeaderB(const PString& name);
  // A whole header line or a bare value. A leading header name is dropped
  // only when it names this header, so a display name holding ": " stays
  // whole. The value text stays empty until it is next rebuilt.
  SIPHeaderB(const PString& name, const PString& text);
  // A received line: the value text is the line's value, then parsed.
  SIPHeaderB(const PString& name, const MimeHeader& header);
  // URI and display name as given; a non-empty tag becomes the "tag"
  // parameter.
  SIPHeaderB(const PString& name, const SIPURI& uri, const PString& displayName, const PString& tag);
  // Everything of the other header, its name included.
  SIPHeaderB(const PString& name, const SIPHeaderB& other);
  SIPHeaderB(const SIPHeaderB& other);
  ~SIPHeaderB() override;

  // Display name, header name, value text, URI, bracket flag and a deep
  // copy of the parameters.
  SIPHeaderB& operator=(const SIPHeaderB& other);

  // Reads a name-addr value into the parts. Run on fresh headers: it sets
  // the display name and bracket flag only when the text has a "<".
  void Parse(std::string_view text);

  // The first parameter of that name (any case) takes name and value when
  // overwrite is set; a name not present is appended.
  void SetParameter(const PString& name, const PString& value, BOOL overwrite);
  void SetParameter(const PString& name, const PString& value) { SetParameter(name, value, TRUE); }
  // TRUE and the value of the first parameter of that name (any case);
  // FALSE and an empty value when there is none.
  BOOL GetParameter(const PString& name, PString& value) const;

  const SIPURI& GetURI() const { return uri_; }
  SIPURI& GetURI() { return uri_; }
  void SetURI(const SIPURI& uri) { uri_ = uri; }
  // As received: trimmed, with the quotes the peer sent.
  const PString& GetDisplayName() const { return displayName_; }
  void SetDisplayName(const PString& displayName) { displayName_ = displayName; }
  const PArray<MimeParam>& GetParameters() const { return parameters_; }
  PArray<MimeParam>& GetParameters() { return parameters_; }
  // 1 when the parsed text had a "<".
  int32_t GetBrackets() const { return brackets_; }
  void SetBrackets(int32_t brackets) { brackets_ = brackets; }

  // The header line without its line end.
  void PrintOn(std::ostream& strm) const override;
  void AppendLineTo(std::string& out) const override;
  // A SIPHeaderB with the same name and content, whatever the subclass.
  PObject* Clone() const override;
  // Value text: [display name " <" URI ">" | URI] {";" parameter}.
  void PrepareBody() const override;

  // Set once from the service's profile before requests are accepted.
  static void SetForceBracketsForURI(BOOL force);
  static BOOL GetForceBracketsForURI();

  // Writes a display name as one quoted-string: a well-formed quoted string
  // as it is, less CR and LF; anything else quoted, with '"', '\' and
  // control bytes escaped and CR and LF dropped. So no display name, from
  // the host or a peer, can end the header or start another.
  static void WriteDisplayName(std::ostream& strm, const PString& displayName);

 protected:
  void WriteParameters(std::ostream& strm) const;
  // The same parameters appended to a line being built.
  void AppendParametersTo(std::string& out) const;

 private:
  PArray<MimeParam> parameters_;
  SIPURI uri_;
  PString displayName_;
  int32_t brackets_ = 0;

  static std::atomic<bool> forceBracketsForURI_;
};

// The plain name-addr headers: each fixes its header name and adds nothing.
// Their clones are SIPHeaderB objects carrying the same name.
#define SIP_NAME_ADDR_HEADER(cls, headerName)                                                    \
  class cls : public SIPHeaderB {                                                                \
    PCLASSINFO(cls, SIPHeaderB);                                                                 \
                                                                                                 \
   public:                                                                                       \
    /* Takes the other's name with its content. */                                              \
    explicit cls(const SIPHeaderB& other) : SIPHeaderB(headerName, other) {}                     \
    explicit cls(const MimeHeader& header) : SIPHeaderB(headerName, header) {}                   \
    explicit cls(const PString& text) : SIPHeaderB(headerName, text) {}                          \
    explicit cls(const char* text) : SIPHeaderB(headerName, PString(text)) {}                    \
    explicit cls(const SIPURI& uri, const PString& displayName = PString(),                      \
                 const PString& tag = PString())                                                 \
        : SIPHeaderB(headerName, uri, displayName, tag) {}                                       \
    cls() : SIPHeaderB(headerName) {}                                                            \
    cls(const cls& other) : SIPHeaderB(other) {}                                                 \
    ~cls() override = default;                                                                   \
    cls& operator=(const cls& other) {                                                           \
      SIPHeaderB::operator=(other);                                                              \
      return *this;                                                                              \
    }                                                                                            \
    cls& operator=(const SIPHeaderB& other) {                                                    \
      SIPHeaderB::operator=(other);                                                              \
      return *this;                                                                              \
    }                                                                                            \
  }

SIP_NAME_ADDR_HEADER(From, "From");
SIP_NAME_ADDR_HEADER(To, "To");
SIP_NAME_ADDR_HEADER(ReplyTo, "Reply-To");
SIP_NAME_ADDR_HEADER(ReferTo, "Refer-To");

#undef SIP_NAME_ADDR_HEADER
