#include "util/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace dovex {
namespace {

TEST(ProgressPercentTest, Edges) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t ofs;
    int64_t size;
    int percent;
  } cases[] = {
      {0, 0, 100},  // an empty file is complete
      {5, 0, 100},
      {0, 10, 0},
      {5, 10, 50},
      {999, 1000, 99},  // truncated, not rounded
      {10, 10, 100},
      {11, 10, 100},  // past the end is capped
      {max, 10, 100},
      {-1, 10, 0},
      {3'000'000'000, 6'000'000'000, 50},  // beyond 2^31
      {(int64_t{1} << 40) - 1, int64_t{1} << 40, 99},
      {max / 2, max, 49},  // ofs * 100 does not fit in 64 bits
      {max - 1, max, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ofs) + " of " + std::to_string(c.size));
    EXPECT_EQ(progress_percent(c.ofs, c.size), c.percent);
  }
}

}  // namespace
}  // namespace dovex
