// Header names: the registry of known names, the one-letter compact forms
// (RFC 3261 section 7.3.3 and its extensions) and the header-line splitter.
//
// All of it works on constant data and may be called from any thread.
#pragma once

#include <string_view>

#include "ptlib.h"

// True when the name, compared without regard to case, is one of the known
// header names (the full names only; compact letters are not in the
// registry). Never allocates.
bool IsKnownHeaderName(const PString& name);
bool IsKnownHeaderName(std::string_view name);
bool IsKnownHeaderName(const char* name);

// True when the name is one character that is a compact form (either case).
bool IsCompactHeaderName(std::string_view name);

// The full name of a one-letter compact form, in either case ("v" and "V"
// give "Via"); every other name comes back unchanged.
PString ExpandCompactHeaderName(const PString& name);
// The same on a NUL-terminated string: the table's constant full name for
// a compact letter, otherwise the pointer given (null included).
const char* ExpandCompactHeaderNameRaw(const char* name);
// The same on a view; the result views constant data or the input.
std::string_view ExpandCompactHeaderNameView(std::string_view name);

// The compact letter of a full name (compared without regard to case);
// any other name comes back unchanged.
PString GetCompactHeaderName(const PString& name);

// True when both names stand for the same header: equal without regard to
// case once compact forms are expanded ("f", "FROM" and "From" agree).
bool IsSameHeaderName(std::string_view a, std::string_view b);

// Cuts a header line into name and value:
// - an empty line changes neither;
// - a line holding ": " is cut at its first occurrence (the blank dropped);
// - else a line holding ":" whose text before it is a known header name or
//   a compact letter is cut at that ":"; one whose text before it is
//   neither gives an empty name and the whole line as value (so a SIP URI
//   stays whole);
// - a line without ":" is the value, and the name is left as it was.
// Neither part is trimmed.
void SplitHeaderLine(const PString& line, PString& name, PString& value);
