// Small helpers the session files share: profile addresses are IPv4 words in
// network order, and a port of 0 means 5060.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "ptlib.h"

namespace sip_session_text {

constexpr uint16_t DEFAULT_PORT = 5060;

inline uint16_t or_default(uint16_t port) { return port != 0 ? port : DEFAULT_PORT; }

inline in_addr to_addr(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  return a;
}

inline PString dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  const in_addr a = to_addr(address);
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return PString(text);
}

// The leading decimal number of a parameter value after blanks, saturated
// to 32 bits; 0 without digits.
inline int32_t leading_number(const PString& value) {
  const char* p = static_cast<const char*>(value);
  while (*p == ' ' || *p == '\t') ++p;
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(n);
}

}  // namespace sip_session_text
