// String formatting and small text helpers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>

namespace dovex {

// Formats into `buf` of `size` bytes.  Returns the length, or -1 when the
// text did not fit; `buf` is always terminated.
[[nodiscard]] int vslprintf(char* buf, size_t size, const char* fmt,
                            va_list args)
    __attribute__((format(printf, 3, 0)));
int slprintf(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Formats the whole text, however long; empty when formatting fails.
[[nodiscard]] std::string vstrprintf(const char* fmt, va_list args)
    __attribute__((format(printf, 1, 0)));

// Changes upper-case ASCII letters of `s` to lower case in place.
void strlower(char* s);

// Byte-wise comparison as unsigned characters: negative, 0 or positive.
int u_strcmp(const char* a, const char* b);

// "%Y/%m/%d %T" of `t` in local time, in a static buffer overwritten by
// every call.
const char* timestring(time_t t);

// Decimal reading as atoi does it (leading blanks, a sign, trailing text
// ignored, no digits gives 0), but a value outside int saturates instead of
// wrapping, so a huge number cannot slip past the range checks as a small
// one.
int parse_decimal(const char* text);

}  // namespace dovex
