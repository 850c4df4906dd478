// Lower-case hexadecimal of bytes, for comparing digests in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dovex {

// The `n` bytes at `p` (a whole strong checksum by default).
inline std::string hex(const uint8_t* p, size_t n = 16) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace dovex
