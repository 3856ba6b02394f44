// What the host tells its services about itself: profile values, localized
// texts, the log folder, the trace word and the texts of its numbers.
//
// The host program fills these from its settings file before it loads a
// plug-in; tests set them directly. All of them may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal_result.h"

// Profile values by key. An unset key reads as the caller's default.
int32_t HAL_ReadProfileInt(const char16_t* key, int32_t default_value);
// Copies the value into buffer (size in characters, terminator included,
// cut to fit); nonzero when the key is set.
int HAL_ReadProfileString(const char16_t* key, char16_t* buffer, size_t size);
// The localized text of key, or default_text, into buffer; returns buffer.
const char16_t* HAL_GetLocalString(const char16_t* key, char16_t* buffer, size_t size,
                                   const char16_t* default_text);
// The folder the services write their logs under.
const char16_t* HAL_GetLogHwPath();
// The host's trace word.
uint32_t HAL_GetTraceFlags();
const char16_t* HAL_GetResultName(HAL_RESULT result);
const char16_t* HAL_GetSignalName(int32_t signal);
const char16_t* HAL_GetTrunkStateText(int32_t state);

// The host's side. A null value unsets the key.
void host_set_profile_value(const char16_t* key, const char16_t* value);
void host_clear_profile();
void host_set_local_string(const char16_t* key, const char16_t* text);
void host_set_log_path(const char16_t* path);
void host_set_trace_flags(uint32_t flags);
