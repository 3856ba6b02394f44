#include "sip_cseq.h"

#include <string>
#include <string_view>

namespace {

constexpr const char* kName = "CSeq";

// Linear white space: the number and the method may be separated by blanks,
// tabs or a folded line.
bool IsLws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsWhite(char c) { return IsLws(c) || c == '\v' || c == '\f'; }

std::string_view TrimView(const PString& value) {
  std::string_view text(value.str());
  while (!text.empty() && IsWhite(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhite(text.back())) text.remove_suffix(1);
  return text;
}

// The value cut into its words; false unless there are exactly two.
bool SplitValue(const PString& value, std::string_view& number, std::string_view& method) {
  const std::string_view text = TrimView(value);
  std::string_view pieces[2];
  int count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (IsLws(text[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size() && !IsLws(text[end])) ++end;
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
  const std::string_view view = TrimView(GetStoredValue());
  size_t pos = 0;
  while (pos < view.size() && !IsLws(view[pos])) ++pos;
  while (pos < view.size() && IsLws(view[pos])) ++pos;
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
