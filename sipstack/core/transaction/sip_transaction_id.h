// TransactionId: the key that matches a SIP message to its transaction.
//
// Six texts and one flag. A branch carrying the RFC 3261 magic cookie
// identifies the transaction with the Call-ID and the CSeq method; any other
// branch adds the From tag and the CSeq number, as older peers need. The
// text form joins the fields with "|":
//   [kind "|"] Call-ID "|" branch "|" method ["|" From tag "|" CSeq number]
// Ids are compared through their text forms only. A plain value without a
// lock: every thread works on its own copy. One is made for every message,
// so building one costs a few short string copies and nothing more.
#pragma once

#include <cstdint>
#include <ostream>

#include "ptlib.h"

class SIPMessage;

class TransactionId {
 public:
  // The RFC 3261 magic cookie; matched case-sensitively, anywhere in the
  // branch.
  static constexpr const char* MAGIC_COOKIE = "z9hG4bK";

  // Six empty texts, flag 0.
  TransactionId() = default;
  // The empty id, then FromString.
  explicit TransactionId(const PString& text);
  explicit TransactionId(const char* text);
  // The empty id, then FromMessage.
  explicit TransactionId(const SIPMessage& message);

  TransactionId(const TransactionId&) = default;
  TransactionId(TransactionId&&) noexcept = default;
  TransactionId& operator=(const TransactionId&) = default;
  TransactionId& operator=(TransactionId&&) noexcept = default;

  // Call-ID, top Via branch, CSeq method; From tag and CSeq number only while
  // the flag is 0. A cookie in the branch sets the flag; the kind is left
  // alone.
  void FromMessage(const SIPMessage& message);
  // Reads 3 (Call-ID, branch, method), 4 (kind first), 5 (plus From tag and
  // CSeq number) or 6 fields; any other count assigns nothing. Fields not
  // read keep their values. The flag is cleared unless the branch as it
  // then stands holds the cookie; it is never set here.
  void FromString(const PString& text);

  // The text form (see the head of this file); never empty.
  void PrintOn(std::ostream& strm) const;
  PString AsString() const;

  const PString& GetCallId() const { return callId_; }
  const PString& GetBranch() const { return branch_; }
  const PString& GetMethod() const { return method_; }
  // "ICT", "IST", "NICT", "NIST", or empty in the id a message gives of
  // itself.
  const PString& GetKind() const { return kind_; }
  const PString& GetFromTag() const { return fromTag_; }
  const PString& GetCSeqNumber() const { return cseqNumber_; }
  // 1 when the branch (taken from a message) holds the cookie.
  int32_t GetRFC3261() const { return rfc3261_; }
  bool IsRFC3261() const { return rfc3261_ != 0; }

  void SetKind(const PString& kind) { kind_ = kind; }
  void SetMethod(const PString& method) { method_ = method; }

  // Six empty texts.
  bool IsEmpty() const;

 private:
  PString callId_;
  PString branch_;
  PString method_;
  PString kind_;
  PString fromTag_;
  PString cseqNumber_;
  int32_t rfc3261_ = 0;
};

inline std::ostream& operator<<(std::ostream& strm, const TransactionId& id) {
  id.PrintOn(strm);
  return strm;
}
