#include "sip_cseq.h"

#include <string>
#include <string_view>

#include "sip_text.h"

namespace {

constexpr const char* kName = "CSeq";

// The value cut into its words; false unless there are exactly two.
bool SplitValue(const PString& value, std::string_view& number, std::string_view& method) {
  // The number and the method may be separated by blanks, tabs or a
  // folded line: the words are cut at LWS.
  const std::string_view text = TrimSpace(value.str());
  std::string_view pieces[2];
  int count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (IsLwsChar(text[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size() && !IsLwsChar(text[end])) ++end;
    if (count == 2) return false;
    pieces[count++] = text.substr(pos, end - pos);
    pos = end;
  }
  if (count != 2) return false;
  number = pieces[0];
  method = pieces[1];
  return true;
}

PString Join(uint32_t number, std::string_view method) {
  std::string text = std::to_string(number);
  text += ' ';
  text += method;
  return PString(std::move(text));
}

}  // namespace

CSeq::CSeq() : SIPHeader(kName, PString()) {}

CSeq::CSeq(const PString& text) : SIPHeader(kName, text) {}

CSeq::CSeq(const PString& method, uint32_t number) : SIPHeader(kName, PString()) {
  SetValue(Join(number, method.str()));
}

CSeq::CSeq(const CSeq& other) : SIPHeader(other) {}

CSeq::CSeq(const SIPHeader& other) : SIPHeader(kName, PString()) { SetValue(other.GetValue()); }

CSeq::~CSeq() = default;

CSeq& CSeq::operator=(const CSeq& other) {
  SIPHeader::operator=(other);
  return *this;
}

CSeq& CSeq::operator=(const SIPHeader& other) {
  if (this != &other) SetValue(other.GetValue());
  return *this;
}

uint32_t CSeq::GetNumber() const {
  std::string_view number, method;
  if (!SplitValue(GetStoredValue(), number, method)) return 0;
  return PString(number).AsUnsigned();
}

PString CSeq::GetMethod() const {
  const std::string_view view = TrimSpace(GetStoredValue().str());
  size_t pos = 0;
  while (pos < view.size() && !IsLwsChar(view[pos])) ++pos;
  pos = SkipLws(view, pos);
  if (pos >= view.size()) return PString();
  return PString(view.substr(pos)).ToUpper().Trim();
}

void CSeq::SetNumber(uint32_t number) {
  if (GetStoredValue().IsEmpty()) SetValue(PString("0 Unknown"));
  std::string_view old_number, method;
  if (SplitValue(GetStoredValue(), old_number, method)) SetValue(Join(number, method));
}

void CSeq::SetMethod(const PString& method) {
  if (GetStoredValue().IsEmpty()) SetValue(PString("0 Unknown"));
  std::string_view number, old_method;
  if (!SplitValue(GetStoredValue(), number, old_method)) return;
  std::string text(number);
  text += ' ';
  text += method.str();
  SetValue(PString(std::move(text)));
}

CSeq& CSeq::operator++() {
  if (GetStoredValue().IsEmpty()) SetValue(PString("0 Unknown"));
  std::string_view number, method;
  if (SplitValue(GetStoredValue(), number, method)) SetValue(Join(PString(number).AsUnsigned() + 1u, method));
  return *this;
}
