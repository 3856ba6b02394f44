// CSeq: the request sequence number and method (RFC 3261 section 20.16).
//
// The header keeps no parsed fields: every operation reads or rewrites the
// value text, so a plain SIPHeader named "CSeq" (what Clone gives) carries
// the same state.
#pragma once

#include <cstdint>

#include "ptlib.h"
#include "sip_header.h"

class CSeq : public SIPHeader {
  PCLASSINFO(CSeq, SIPHeader);

 public:
  // Empty value: no sequence set yet.
  CSeq();
  // A whole header line ("CSeq: 1 INVITE") or a bare value ("1 INVITE").
  explicit CSeq(const PString& text);
  CSeq(const PString& method, uint32_t number);
  CSeq(const CSeq& other);
  // Takes the value of any header (the plain SIPHeader a CSeq clones to);
  // the name stays "CSeq".
  explicit CSeq(const SIPHeader& other);
  ~CSeq() override;

  CSeq& operator=(const CSeq& other);
  CSeq& operator=(const SIPHeader& other);

  // 0 unless the value is exactly a number and a method.
  uint32_t GetNumber() const;
  // The words after the number, upper-cased; empty when there are none.
  PString GetMethod() const;

  // The writers start an empty value as "0 Unknown", leave a value that is
  // not a number and a method unchanged, and rewrite it as number, one
  // blank, method.
  void SetNumber(uint32_t number);
  void SetMethod(const PString& method);
  // The number plus one (4294967295 wraps to 0), the method kept.
  CSeq& operator++();
};
