// Result codes of the host's service calls, as the host numbers them.
#pragma once

#include <cstdint>

using HAL_RESULT = uint32_t;

inline constexpr HAL_RESULT HAL_OK = 0;
inline constexpr HAL_RESULT HAL_ERR_NOT_INITIALIZED = 257;
inline constexpr HAL_RESULT HAL_ERR_MISSING_ARGUMENT = 258;
inline constexpr HAL_RESULT HAL_ERR_UNKNOWN_SERVICE = 261;
inline constexpr HAL_RESULT HAL_ERR_NO_STREAM = 262;
inline constexpr HAL_RESULT HAL_ERR_SERVICE_NOT_INITIALIZED = 264;
inline constexpr HAL_RESULT HAL_ERR_NOT_PROVIDED = 269;
inline constexpr HAL_RESULT HAL_ERR_CALL_NOT_PLACED = 270;
inline constexpr HAL_RESULT HAL_ERR_BUSY = 271;
inline constexpr HAL_RESULT HAL_ERR_INVALID_STATE = 272;
inline constexpr HAL_RESULT HAL_ERR_INIT_FAILED = 273;
inline constexpr HAL_RESULT HAL_ERR_CALL_EXCEPTION = 274;

// The interface version a plug-in reports to HAL_Initialize.
inline constexpr uint32_t HAL_INTERFACE_VERSION = 0x20010;
