/*
 * Turns a SIP message into the key text its transaction is stored under, and reads such a text
 * back into fields. FromMessage fills the fields from headers, FromString from a text, and
 * AsString joins them again in the order FromString expects. All three lean on the cookie flag,
 * which decides whether the From tag and the CSeq number take part, so a change of field order or
 * flag handling has to be made in all of them.
 */
#include "sip_transaction_id.h"

#include <string>
#include <string_view>

#include "sip_message.h"

namespace {

bool has_cookie(const PString& branch) { return branch.str().find(TransactionId::MAGIC_COOKIE) != std::string::npos; }

}  // namespace

TransactionId::TransactionId(const PString& text) { FromString(text); }

TransactionId::TransactionId(const char* text) { FromString(PString(text)); }

TransactionId::TransactionId(const SIPMessage& message) { FromMessage(message); }

void TransactionId::FromMessage(const SIPMessage& message) {
  if (message.HasCallId()) callId_ = message.GetCallId();
  if (const Via* via = message.GetViaAt(0)) branch_ = via->GetBranch();
  if (has_cookie(branch_)) rfc3261_ = 1;
  if (message.HasCSeq()) method_ = message.GetCSeqMethod();
  if (rfc3261_ == 0) {
    cseqNumber_ = PString(message.GetCSeqNumber());
    fromTag_ = message.GetFromTag();
  }
}

void TransactionId::FromString(const PString& text) {
  constexpr size_t MAX_FIELDS = 6;
  std::string_view rest(text.str());
  std::string_view fields[MAX_FIELDS];
  size_t count = 0;
  // Counting goes on past six while storing stops there, so a text of seven fields ends in the
  // default case and is not read as six. Empty fields count too: "a1||INVITE" gives three, the
  // middle one empty.
  for (;;) {
    size_t bar = rest.find('|');
    if (count < MAX_FIELDS) fields[count] = rest.substr(0, bar);
    ++count;
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }

  switch (count) {
    case 3:
      callId_ = fields[0];
      branch_ = fields[1];
      method_ = fields[2];
      break;
    case 4:
      kind_ = fields[0];
      callId_ = fields[1];
      branch_ = fields[2];
      method_ = fields[3];
      break;
    case 5:
      callId_ = fields[0];
      branch_ = fields[1];
      method_ = fields[2];
      fromTag_ = fields[3];
      cseqNumber_ = fields[4];
      break;
    case 6:
      kind_ = fields[0];
      callId_ = fields[1];
      branch_ = fields[2];
      method_ = fields[3];
      fromTag_ = fields[4];
      cseqNumber_ = fields[5];
      break;
    default:
      break;
  }
  if (!has_cookie(branch_)) rfc3261_ = 0;
}

PString TransactionId::AsString() const {
  // The flag alone is not enough: an id read from "NICT|a1|z9hG4bKx|CANCEL" has flag 0 but no tag
  // and no number. Testing those too makes it print the same four fields again.
  const bool legacy = rfc3261_ == 0 && !fromTag_.IsEmpty() && !cseqNumber_.IsEmpty();
  std::string text;
  // The 5 is the most bars six fields can need.
  text.reserve(static_cast<size_t>(kind_.GetLength() + callId_.GetLength() + branch_.GetLength() +
                                   method_.GetLength() + fromTag_.GetLength() + cseqNumber_.GetLength()) +
               5);
  if (!kind_.IsEmpty()) {
    text += kind_.str();
    text += '|';
  }
  text += callId_.str();
  text += '|';
  text += branch_.str();
  text += '|';
  text += method_.str();
  if (legacy) {
    text += '|';
    text += fromTag_.str();
    text += '|';
    text += cseqNumber_.str();
  }
  return PString(std::move(text));
}

void TransactionId::PrintOn(std::ostream& strm) const { strm << AsString().str(); }

bool TransactionId::IsEmpty() const {
  return callId_.IsEmpty() && branch_.IsEmpty() && method_.IsEmpty() && kind_.IsEmpty() && fromTag_.IsEmpty() &&
         cseqNumber_.IsEmpty();
}
