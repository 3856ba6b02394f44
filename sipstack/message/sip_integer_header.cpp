#include "sip_integer_header.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "sip_text.h"

namespace {

// strtol over base 10, clamped to 32 bits, without signed overflow.
int32_t ReadSigned32(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr uint64_t kBeyond = uint64_t{1} << 31;  // magnitude of INT32_MIN
  uint64_t magnitude = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (magnitude < kBeyond) magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (negative) return magnitude >= kBeyond ? std::numeric_limits<int32_t>::min() : -static_cast<int32_t>(magnitude);
  return magnitude >= kBeyond ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(magnitude);
}

}  // namespace

SIPHeaderE::SIPHeaderE(const MimeHeader& header, int32_t lower, int32_t upper, int32_t defaultValue)
    : SIPHeader(header), upper_(upper), lower_(lower), default_(defaultValue) {}

SIPHeaderE::SIPHeaderE(const PString& name, const PString& text, int32_t lower, int32_t upper,
                       int32_t defaultValue)
    : SIPHeader(name, text), upper_(upper), lower_(lower), default_(defaultValue) {}

SIPHeaderE::SIPHeaderE(const PString& name, int32_t number, int32_t lower, int32_t upper, int32_t defaultValue)
    : SIPHeader(name, PString()), upper_(upper), lower_(lower), default_(defaultValue) {
  SetValue(number);
}

SIPHeaderE::SIPHeaderE(const PString& name) : SIPHeader(name, PString()) {}

SIPHeaderE::SIPHeaderE(const SIPHeaderE& other)
    : SIPHeader(other), upper_(other.upper_), lower_(other.lower_), default_(other.default_) {}

SIPHeaderE::~SIPHeaderE() = default;

SIPHeaderE& SIPHeaderE::operator=(const SIPHeaderE& other) {
  if (this == &other) return *this;
  SIPHeader::operator=(other);
  upper_ = other.upper_;
  lower_ = other.lower_;
  default_ = other.default_;
  return *this;
}

SIPHeaderE& SIPHeaderE::operator=(int32_t number) {
  SetValue(number);
  return *this;
}

int32_t SIPHeaderE::GetNumber() const {
  std::string_view value = GetStoredValue().str();
  return ReadSigned32(value.substr(0, value.find(';')));
}

void SIPHeaderE::SetNumber(int32_t number) {
  const std::string& value = GetStoredValue().str();
  if (value.empty()) return;
  std::string text = std::to_string(number);
  size_t semi = value.find(';');
  if (semi != std::string::npos) text.append(value, semi, std::string::npos);
  SIPHeader::SetValue(PString(std::move(text)));
}

void SIPHeaderE::SetValue(int32_t number) { SIPHeader::SetValue(PString(std::to_string(number))); }

void SIPHeaderE::SetValue(const PString& text) { SIPHeader::SetValue(text); }

SIPHeaderE& SIPHeaderE::operator++() {
  int32_t number = GetNumber();
  SetValue(number == std::numeric_limits<int32_t>::max() ? number : number + 1);
  return *this;
}

SIPHeaderE& SIPHeaderE::operator--() {
  int32_t number = GetNumber();
  SetValue(number == std::numeric_limits<int32_t>::min() ? number : number - 1);
  return *this;
}

PString SIPHeaderE::GetParameter(const PString& name) const {
  std::string_view value = GetStoredValue().str();
  size_t semi = value.find(';');
  if (semi == std::string_view::npos) return PString();
  PArray<MimeParam> params;
  MimeParam::ParseListValue(value.substr(semi + 1), params, ';');
  for (PINDEX i = params.GetSize(); i-- > 0;) {
    const MimeParam* param = params.GetAt(i);
    if (param != nullptr && (param->GetName() *= name)) return param->GetValue();
  }
  return PString();
}

void SIPHeaderE::SetParameter(const PString& name, const PString& value) {
  const std::vector<std::string_view> tokens = SplitAtEvery(GetStoredValue().str(), ';');
  for (size_t i = 1; i < tokens.size(); ++i) {
    MimeParam param;
    param.ParseView(tokens[i]);
    if (!(param.GetName() *= name)) continue;
    param.SetValue(value);
    // Only this token changes; the others are joined back as they were.
    std::string text;
    for (size_t j = 0; j < tokens.size(); ++j) {
      if (j > 0) text += ';';
      if (j == i)
        text += param.AsString().str();
      else
        text += tokens[j];
    }
    SIPHeader::SetValue(PString(std::move(text)));
    return;
  }
}

PObject* SIPHeaderE::Clone() const { return new SIPHeaderE(*this); }

Expires::~Expires() = default;
MaxForwards::~MaxForwards() = default;
MinExpires::~MinExpires() = default;
MinSE::~MinSE() = default;
SessionExpires::~SessionExpires() = default;
TimeStamp::~TimeStamp() = default;
