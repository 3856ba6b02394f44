#include "sip_header_names.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "sip_text.h"

namespace {


// Case-insensitive three-way comparison of two ASCII names.
int CompareCaseless(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(ToLowerAscii(a[i]));
    unsigned char cb = static_cast<unsigned char>(ToLowerAscii(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualCaseless(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareCaseless(a, b) == 0;
}

constexpr std::array<std::string_view, 52> kKnownNames = {
    "accept",           "accept-encoding",    "accept-language",     "alert-info",
    "allow",            "authentication-info", "authorization",      "call-id",
    "call-info",        "contact",            "content-disposition", "content-encoding",
    "content-language", "content-length",     "content-type",        "cseq",
    "date",             "error-info",         "expires",             "from",
    "in-reply-to",      "max-forwards",       "min-expires",         "mime-version",
    "organization",     "priority",           "proxy-authenticate",  "proxy-authorization",
    "proxy-require",    "record-route",       "reply-to",            "require",
    "retry-after",      "route",              "server",              "subject",
    "supported",        "timestamp",          "to",                  "unsupported",
    "user-agent",       "via",                "warning",             "www-authenticate",
    "allow-events",     "event",              "refer-to",            "subscription-state",
    "sip-etag",         "sip-if-match",       "session-expires",     "min-se",
};

// The registry: the names above in sorted order, filled once on first use.
// Lookups after that read constant data and take no lock.
std::array<std::string_view, kKnownNames.size()> g_registry;
std::once_flag g_registryFilled;

const std::array<std::string_view, kKnownNames.size()>& Registry() {
  std::call_once(g_registryFilled, [] {
    g_registry = kKnownNames;
    std::sort(g_registry.begin(), g_registry.end());
  });
  return g_registry;
}

struct CompactForm {
  char letter;
  const char* name;
};

// Indexed by letter - 'a'; null where the letter is no compact form.
constexpr std::array<const char*, 26> kCompactByLetter = [] {
  std::array<const char*, 26> table{};
  constexpr CompactForm forms[] = {
      {'a', "Accept-Contact"}, {'b', "Referred-By"}, {'c', "Content-Type"}, {'e', "Content-Encoding"},
      {'f', "From"},           {'i', "Call-ID"},     {'k', "Supported"},    {'l', "Content-Length"},
      {'m', "Contact"},        {'o', "Event"},       {'r', "Refer-To"},     {'s', "Subject"},
      {'t', "To"},             {'u', "Allow-Events"}, {'v', "Via"},
  };
  for (const CompactForm& form : forms) table[static_cast<size_t>(form.letter - 'a')] = form.name;
  return table;
}();

// The full name of a compact letter of either case, or null.
const char* CompactFullName(char c) {
  char lower = ToLowerAscii(c);
  if (lower < 'a' || lower > 'z') return nullptr;
  return kCompactByLetter[static_cast<size_t>(lower - 'a')];
}

}  // namespace

bool IsKnownHeaderName(std::string_view name) {
  if (name.empty()) return false;
  const auto& registry = Registry();
  auto it = std::lower_bound(registry.begin(), registry.end(), name,
                             [](std::string_view entry, std::string_view key) { return CompareCaseless(entry, key) < 0; });
  return it != registry.end() && EqualCaseless(*it, name);
}

bool IsKnownHeaderName(const PString& name) { return IsKnownHeaderName(std::string_view(name.str())); }

bool IsKnownHeaderName(const char* name) { return name != nullptr && IsKnownHeaderName(std::string_view(name)); }

bool IsCompactHeaderName(std::string_view name) { return name.size() == 1 && CompactFullName(name[0]) != nullptr; }

std::string_view ExpandCompactHeaderNameView(std::string_view name) {
  if (name.size() != 1) return name;
  const char* full = CompactFullName(name[0]);
  return full != nullptr ? std::string_view(full) : name;
}

PString ExpandCompactHeaderName(const PString& name) {
  if (name.GetLength() != 1) return name;
  const char* full = CompactFullName(name[0]);
  return full != nullptr ? PString(full) : name;
}

const char* ExpandCompactHeaderNameRaw(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[1] != '\0') return name;
  const char* full = CompactFullName(name[0]);
  return full != nullptr ? full : name;
}

PString GetCompactHeaderName(const PString& name) {
  for (size_t i = 0; i < kCompactByLetter.size(); ++i) {
    const char* full = kCompactByLetter[i];
    if (full != nullptr && EqualCaseless(full, name.str())) return PString(static_cast<char>('a' + i));
  }
  return name;
}

bool IsSameHeaderName(std::string_view a, std::string_view b) {
  return EqualCaseless(ExpandCompactHeaderNameView(a), ExpandCompactHeaderNameView(b));
}

void SplitHeaderLine(const PString& line, PString& name, PString& value) {
  if (&line == &name || &line == &value) {
    PString copy(line);
    SplitHeaderLine(copy, name, value);
    return;
  }
  const std::string& text = line.str();
  if (text.empty()) return;

  size_t colonBlank = text.find(": ");
  if (colonBlank != std::string::npos) {
    name.str().assign(text, 0, colonBlank);
    value.str().assign(text, colonBlank + 2, std::string::npos);
    return;
  }

  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    value = line;
    return;
  }
  // Compact letters count as known too, or "i:abc" would lose its Call-ID.
  std::string_view before(text.data(), colon);
  if (IsKnownHeaderName(before) || IsCompactHeaderName(before)) {
    name.str().assign(before);
    value.str().assign(text, colon + 1, std::string::npos);
  } else {
    name.MakeEmpty();
    value = line;
  }
}
