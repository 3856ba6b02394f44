/*
 * Reads and edits header values made of tokens joined by ";", kept as one plain string with no
 * parsed form beside it. A getter cuts the stored value afresh on each call; a setter cuts it,
 * rebuilds the whole text with one token changed and hands that to SetValue. Both classes share
 * the helpers in the unnamed namespace, which treat token 0 as the Call-ID or package and search
 * for parameters from token 1 on.
 */
#include "sip_token_header.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sip_text.h"

namespace {

constexpr const char* kReplacesName = "Replaces";
constexpr const char* kEventName = "Event";
constexpr const char* kUnsetReplaces = "unset;to-tag=unset;from-tag=unset";
constexpr std::string_view kEarlyOnly = "early-only";

bool IsEarlyOnlyToken(std::string_view token) { return EqualsNoCase(TrimSpace(token), kEarlyOnly); }

// Tokens joined by ";", with token `replaced` (when in range) taken from
// `replacement`.
PString Join(const std::vector<std::string_view>& tokens, size_t replaced = SIZE_MAX,
             std::string_view replacement = {}) {
  // Empty tokens keep their separators, so "a;;b" is joined back as "a;;b". The result is a
  // separate string, which matters because the tokens are only views of the text being replaced.
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) text += ';';
    text += i == replaced ? replacement : tokens[i];
  }
  return PString(std::move(text));
}

// Without a ";" find returns npos and substr then takes the whole text. Spaces around the token
// are kept.
PString FirstToken(const PString& value) {
  std::string_view text = value.str();
  return PString(text.substr(0, text.find(';')));
}

PString TokenParameter(const PString& value, const PString& name) {
  const std::vector<std::string_view> tokens = SplitAtEvery(value.str(), ';');
  MimeParam param;
  // Starting at 1 keeps a Call-ID that looks like "to-tag=x" from being taken for the parameter.
  for (size_t i = 1; i < tokens.size(); ++i) {
    param.ParseView(tokens[i]);
    if (param.GetName() *= name) return param.GetValue();
  }
  // An absent parameter and one with an empty value look the same to the caller.
  return PString();
}

// The new value with the first parameter token of that name changed; the
// value unchanged when there is none.
PString WithTokenParameter(const PString& value, const PString& name, const PString& newValue) {
  const std::vector<std::string_view> tokens = SplitAtEvery(value.str(), ';');
  MimeParam param;
  for (size_t i = 1; i < tokens.size(); ++i) {
    param.ParseView(tokens[i]);
    if (!(param.GetName() *= name)) continue;
    param.SetValue(newValue);
    // Only the matched token is printed anew from its parsed form; the others are copied as they
    // stood, spacing included.
    return Join(tokens, i, param.AsString().str());
  }
  return value;
}

PString WithFirstToken(const PString& value, const PString& first) {
  const std::vector<std::string_view> tokens = SplitAtEvery(value.str(), ';');
  if (tokens.empty()) return value;
  return Join(tokens, 0, first.str());
}

}  // namespace

// ------------------------------------------------------------------ Replaces

Replaces::Replaces() : SIPHeader(kReplacesName, PString(kUnsetReplaces)) {}

Replaces::Replaces(const MimeHeader& header) : SIPHeader(header) {}

Replaces::Replaces(const PString& text) : SIPHeader(kReplacesName, text) {}

Replaces::Replaces(const char* text) : SIPHeader(kReplacesName, PString(text)) {}

Replaces::Replaces(const Replaces& other) : SIPHeader(other) {}

Replaces::~Replaces() = default;

Replaces& Replaces::operator=(const Replaces& other) {
  SIPHeader::operator=(other);
  return *this;
}

PString Replaces::GetCallId() const { return FirstToken(GetStoredValue()); }

bool Replaces::IsEarlyOnly() const {
  // Only a parameter token counts: a Call-ID or a tag that merely holds the
  // letters must not turn a replacement into an early-only one.
  const std::vector<std::string_view> tokens = SplitAtEvery(GetStoredValue().str(), ';');
  for (size_t i = 1; i < tokens.size(); ++i)
    if (IsEarlyOnlyToken(tokens[i])) return true;
  return false;
}

void Replaces::SetCallId(const PString& callId) { SetValue(WithFirstToken(GetStoredValue(), callId)); }

void Replaces::SetEarlyOnly(bool on) {
  // These are views, not copies, so the new text must be complete before SetValue replaces the
  // stored one.
  std::vector<std::string_view> tokens = SplitAtEvery(GetStoredValue().str(), ';');
  if (tokens.empty()) return;
  bool found = false;
  std::vector<std::string_view> kept;
  kept.reserve(tokens.size() + 1);
  // The first token is kept untested, so a Call-ID that itself reads "early-only" survives
  // switching the flag off.
  kept.push_back(tokens[0]);
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (IsEarlyOnlyToken(tokens[i])) {
      found = true;
      // Switching off drops every match: "a;early-only;to-tag=1;Early-Only" becomes "a;to-tag=1".
      // Switching on leaves existing matches where they are, duplicates included.
      if (!on) continue;
    }
    kept.push_back(tokens[i]);
  }
  if (on && !found) kept.push_back(kEarlyOnly);
  SetValue(Join(kept));
}

PString Replaces::GetParameter(const PString& name) const { return TokenParameter(GetStoredValue(), name); }

// With no parameter of that name, SetValue still runs, with the same text.
void Replaces::SetParameter(const PString& name, const PString& value) {
  SetValue(WithTokenParameter(GetStoredValue(), name, value));
}

PString Replaces::EscapedValue() const { return URLEscape(GetStoredValue()); }

// ----------------------------------------------------------------- SIP_Event

SIP_Event::SIP_Event() : SIPHeader(kEventName, PString()) {}

SIP_Event::SIP_Event(const MimeHeader& header) : SIPHeader(header) {}

SIP_Event::SIP_Event(const PString& text) : SIPHeader(kEventName, text) {}

SIP_Event::SIP_Event(const char* text) : SIPHeader(kEventName, PString(text)) {}

SIP_Event::SIP_Event(const SIP_Event& other) : SIPHeader(other) {}

SIP_Event::~SIP_Event() = default;

SIP_Event& SIP_Event::operator=(const SIP_Event& other) {
  SIPHeader::operator=(other);
  return *this;
}

PString SIP_Event::GetPackage() const { return FirstToken(GetStoredValue()); }

// Parameters survive the change: "presence;id=7" set to "dialog" becomes "dialog;id=7". A
// default-constructed object has an empty value and stays empty, so the package must come from a
// constructor there.
void SIP_Event::SetPackage(const PString& package) { SetValue(WithFirstToken(GetStoredValue(), package)); }

PString SIP_Event::GetParameter(const PString& name) const { return TokenParameter(GetStoredValue(), name); }

void SIP_Event::SetParameter(const PString& name, const PString& value) {
  SetValue(WithTokenParameter(GetStoredValue(), name, value));
}
