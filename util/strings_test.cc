/*
 * Checks the text helpers on fixed inputs: bounded and unbounded formatting, unsigned comparison,
 * ASCII lowering and local time stamps. The tests share no data, but the time test changes TZ for
 * the whole process and restores it at its end.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <regex>
#include <string>

namespace dovex {
namespace {

TEST(SlprintfTest, CutsAndTerminates) {
  const struct {
    size_t size;
    const char* text;
    int result;
    const char* stored;
  } cases[] = {
      {8, "abc", 3, "abc"},
      {8, "abcdefg", 7, "abcdefg"},
      {8, "abcdefgh", -1, "abcdefg"},
      {1, "a", -1, ""},
      {1, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.size));
    char area[16];
    // With every byte set to 'Z' first, the loop below can tell an untouched byte from a written
    // one; for size 8, bytes 8 to 15 must still hold it.
    memset(area, 'Z', sizeof area);
    EXPECT_EQ(slprintf(area, c.size, "%s", c.text), c.result);
    EXPECT_STREQ(area, c.stored);
    for (size_t i = c.size; i < sizeof area; ++i) {
      ASSERT_EQ(area[i], 'Z') << "written past the buffer at " << i;
    }
  }
  char buf[5];
  // Four characters and the terminator fill the five bytes exactly.
  EXPECT_EQ(slprintf(buf, sizeof buf, "%d-%s", 12, "x"), 4);
  EXPECT_STREQ(buf, "12-x");
  EXPECT_EQ(slprintf(buf, sizeof buf, "%d", 123456), -1);
  EXPECT_STREQ(buf, "1234");
}

std::string strprintf(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));
std::string strprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vstrprintf(fmt, args);
  va_end(args);
  return text;
}

TEST(VstrprintfTest, FormatsTheWholeText) {
  const std::string long_text(5000, 'x');
  EXPECT_EQ(strprintf("[%s] %d%c", long_text.c_str(), -7, '\n'),
            "[" + long_text + "] -7\n");
  EXPECT_EQ(strprintf("%s", ""), "");
  // A wide character the C locale cannot convert fails the formatting.
  EXPECT_EQ(strprintf("a%lcb", static_cast<wint_t>(0x263a)), "");
}

TEST(UStrcmpTest, ComparesBytesUnsigned) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"\xe9", "z", 1},      {"z", "\xe9", -1}, {"abc", "abc", 0},
      {"a", "ab", -1},       {"ab", "a", 1},    {"", "", 0},
      {"a\xff", "a\x01", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int r = u_strcmp(c.a, c.b);
    // Only the sign is promised, so the result is reduced to it: \xe9 against z gives 233 - 122 =
    // 111, which becomes 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

TEST(StrlowerTest, LowersAsciiOnly) {
  // '@' and '[' sit just outside 'A' to 'Z' in ASCII, so a range check that is off by one shows
  // here.
  char s[] = "AbC-Z@[\xc9z";
  strlower(s);
  EXPECT_STREQ(s, "abc-z@[\xc9z");
}

TEST(TimestringTest, FormatsLocalTime) {
  const char* old_tz = getenv("TZ");
  // Copied, because setenv may invalidate the string getenv returned.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  // localtime_r need not look at TZ again by itself.
  tzset();
  const char* first = timestring(954594309);
  EXPECT_STREQ(first, "2000/04/01 13:05:09");
  setenv("TZ", "XXX-2", 1);  // two hours east of UTC
  tzset();
  const char* second = timestring(954594309);
  EXPECT_STREQ(second, "2000/04/01 15:05:09");
  EXPECT_EQ(first, second) << "one static buffer";
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace dovex
