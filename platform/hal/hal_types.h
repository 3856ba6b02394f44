// Small value types shared by the platform interface.
#pragma once

#include <cstdint>
#include <cstring>

// A 128-bit identifier laid out as the host lays it out: one 32-bit word,
// two 16-bit words and eight bytes. The words are kept in the machine's
// byte order; the text form prints them as numbers (see hal_guid_to_string).
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is a 16-byte record");

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// Fills *guid with a new random identifier (RFC 4122 version 4). False, and
// *guid untouched, when no random bytes could be had.
bool hal_guid_create(GUID* guid);
