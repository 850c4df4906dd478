// Expected wire bytes for tests, written out field by field:
//   wire().byte(FL_TOP).int32(5).text("hello").b
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovex {

struct wire {
  std::vector<uint8_t> b;
  wire& byte(int v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  wire& int32(int64_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
      b.push_back(static_cast<uint8_t>(u >> (8 * i)));
    return *this;
  }
  wire& text(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

}  // namespace dovex
