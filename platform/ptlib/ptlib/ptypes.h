// Basic types of the portable tools layer.
#pragma once

#include <cstdint>

// Index into strings and containers: signed 32-bit, with the largest value
// standing for "not found" and for "to the end".
using PINDEX = int32_t;
inline constexpr PINDEX P_MAX_INDEX = 0x7fffffff;

using PInt64 = int64_t;
using PUInt64 = uint64_t;
using PBoolean = bool;

// The 32-bit flag type of the stack's own signatures (SetParameter(name,
// value, BOOL overwrite) and the like). The layer's own predicates return
// bool, which converts to and from it.
typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
