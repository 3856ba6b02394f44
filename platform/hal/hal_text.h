// Texts and GUIDs of the platform.
//
// Wide text is UTF-16 in char16_t; 8-bit text is UTF-8. Conversions never
// fail: an invalid UTF-8 byte sequence or a lone surrogate becomes U+FFFD.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "hal_types.h"

// Copies. Both allocate through RC_Malloc with RC_ALLOC_ARRAY_STORAGE (the
// kind the module frees its text lists with) and return null for a null
// text. Free with hal_free_text or RC_Free(p, RC_FREE_ARRAY_STORAGE).
char* hal_strdup(const char* text);
char16_t* hal_wcsdup(const char16_t* text);
void hal_free_text(void* text);

// Byte-wise comparison with the sign of strcmp. A null text equals only
// another null text and sorts before every text, the empty one included.
int hal_strcmp(const char* a, const char* b);
int hal_wcscmp(const char16_t* a, const char16_t* b);
size_t hal_wcslen(const char16_t* text);

// Code pages of the conversions. The 8-bit text of this platform is UTF-8
// whichever is named.
enum hal_code_page_t : int {
  HAL_CP_ACP = 0,
  HAL_CP_UTF8 = 1,
};

// UTF-16 to UTF-8 into dst, which holds size bytes with its terminating zero.
// length is the number of source units, or -1 for a zero-terminated source.
// The output stops before a character that would not fit (never half a
// sequence) and is always terminated when size > 0. Returns the bytes written
// without the zero; with a null dst (or size <= 0) returns the bytes the
// whole text needs. A null source gives the empty text.
int hal_wcstombcs(char* dst, int size, const char16_t* src, int length = -1, int code_page = HAL_CP_UTF8);

// UTF-8 to UTF-16 into dst, which holds size units with its terminating zero;
// otherwise as hal_wcstombcs (a surrogate pair is never split).
int hal_mbcstowcs(char16_t* dst, int size, const char* src, int length = -1, int code_page = HAL_CP_UTF8);

std::string hal_utf16_to_utf8(std::u16string_view text);
std::u16string hal_utf8_to_utf16(std::string_view text);

// Wide printf with the host's meanings, used by the logs:
//   %s  wide text (char16_t*)       %S  8-bit UTF-8 text (char*)
//   %c  wide character              %C  8-bit character
//   %hs %hc 8-bit, %ls %ws %lc %wc wide, whatever the letter's case
//   %d %i %u %x %X %o  32-bit (int / unsigned); h, hh, l (long), ll,
//       I64 (64-bit), I32, I and z (pointer width), j, t as in C
//   %p  the low 32 bits of the pointer as 8 upper-case hexadecimal digits
//   %e %f %g %a (double, L for long double), %% a percent sign
// Flags "-+ #0", widths and precisions (also "*") as in C; widths and
// precisions count UTF-16 units, except that a precision on 8-bit text limits
// the bytes read. A null text prints "(null)". %n writes nothing. An unknown
// conversion is copied as it stands and takes no argument.
std::u16string hal_format(const char16_t* format, ...);
std::u16string hal_vformat(const char16_t* format, va_list args);
void hal_vformat_append(std::u16string& out, const char16_t* format, va_list args);

// GUID text: 36 lower-case characters without braces,
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (Data1, Data2, Data3 as numbers, then
// the eight bytes of Data4 in order). The buffer forms need size >= 37 and
// return false, writing nothing, otherwise.
bool hal_guid_to_string(const GUID& guid, char16_t* out, size_t size);
bool hal_guid_to_string(const GUID& guid, char* out, size_t size);
std::u16string hal_guid_to_string(const GUID& guid);
std::string hal_guid_to_utf8(const GUID& guid);

// Parses the 36-character form, or the same between "{" and "}", in either
// case. False, with *guid untouched, on any other text (null included).
bool hal_string_to_guid(const char16_t* text, GUID* guid);
bool hal_string_to_guid(const char* text, GUID* guid);
