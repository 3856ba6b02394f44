// Token headers, Replaces (RFC 3891) and Event (RFC 3265): headers whose
// value stays plain text and whose ";"-separated tokens are read and
// changed on demand.
//
// Replaces: Call-ID;to-tag=...;from-tag=...[;early-only]. A default one
// holds "unset;to-tag=unset;from-tag=unset", so the setters have tokens to
// replace. Event: package[;id=...], empty by default.
//
// Tokens are cut at every ";" (quotes do not protect one here); the first
// is the Call-ID or the package, the rest are parameters. A parameter that
// is not present is never added by a setter. Clones are plain SIPHeader
// objects with the same name and value.
//
// Plain values: no locks, one thread at a time.
#pragma once

#include "ptlib.h"
#include "sip_header.h"

class Replaces : public SIPHeader {
  PCLASSINFO(Replaces, SIPHeader);

 public:
  // "Replaces" with "unset;to-tag=unset;from-tag=unset".
  Replaces();
  // The line's name as received and its value.
  explicit Replaces(const MimeHeader& header);
  // A whole "Replaces: ..." line or a bare value.
  explicit Replaces(const PString& text);
  explicit Replaces(const char* text);
  Replaces(const Replaces& other);
  ~Replaces() override;
  Replaces& operator=(const Replaces& other);

  // The first token; empty for an empty value.
  PString GetCallId() const;
  PString GetToTag() const { return GetParameter("to-tag"); }
  PString GetFromTag() const { return GetParameter("from-tag"); }
  // True when a parameter token, trimmed, is "early-only" (any case).
  bool IsEarlyOnly() const;

  // Each changes nothing on an empty value.
  void SetCallId(const PString& callId);
  void SetToTag(const PString& tag) { SetParameter("to-tag", tag); }
  void SetFromTag(const PString& tag) { SetParameter("from-tag", tag); }
  // On: appends "early-only" unless a token already is one. Off: removes
  // every such token.
  void SetEarlyOnly(bool on);

  // The first parameter token of that name (any case); empty when absent.
  PString GetParameter(const PString& name) const;
  // The first parameter token of that name takes the new value (the name
  // as it was written; the name alone for an empty value).
  void SetParameter(const PString& name, const PString& value);

  // The value percent-escaped (URLEscape), so ";" and "=" are escaped: the
  // form a Replaces takes inside a URI header.
  PString EscapedValue() const;
};

class SIP_Event : public SIPHeader {
  PCLASSINFO(SIP_Event, SIPHeader);

 public:
  // "Event" with an empty value.
  SIP_Event();
  explicit SIP_Event(const MimeHeader& header);
  // A whole "Event: ..." line or a bare value.
  explicit SIP_Event(const PString& text);
  explicit SIP_Event(const char* text);
  SIP_Event(const SIP_Event& other);
  ~SIP_Event() override;
  SIP_Event& operator=(const SIP_Event& other);

  // The first token: the whole value when it holds no ";".
  PString GetPackage() const;
  PString GetId() const { return GetParameter("id"); }
  // Each changes nothing on an empty value.
  void SetPackage(const PString& package);
  void SetId(const PString& id) { SetParameter("id", id); }

  PString GetParameter(const PString& name) const;
  void SetParameter(const PString& name, const PString& value);
};
