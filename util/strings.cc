#include "util/strings.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dovex {

namespace {

// Room for a time stamp, terminator included.
constexpr size_t timestring_size = 200;

}  // namespace

int vslprintf(char* buf, size_t size, const char* fmt, va_list args) {
  int n = vsnprintf(buf, size, fmt, args);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    // vsnprintf has already cut and terminated the text when size > 0; make
    // the termination explicit so that a formatting error leaves no stale
    // bytes after the text either.
    if (size > 0)
      buf[size - 1] = '\0';
    return -1;
  }
  return n;
}

int slprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vslprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

std::string vstrprintf(const char* fmt, va_list args) {
  // One pass measures, the second formats into a string of that size.
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, fmt, args);
  if (n < 0) {
    va_end(again);
    return std::string();
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(text.data(), text.size(), fmt, again);
  va_end(again);
  text.pop_back();
  return text;
}

void strlower(char* s) {
  // ASCII only: names and keywords are compared byte-wise, so a locale must
  // not change what a byte means.
  for (; *s; ++s) {
    if (*s >= 'A' && *s <= 'Z')
      *s = static_cast<char>(*s - 'A' + 'a');
  }
}

int u_strcmp(const char* a, const char* b) {
  const auto* ua = reinterpret_cast<const unsigned char*>(a);
  const auto* ub = reinterpret_cast<const unsigned char*>(b);
  while (*ua && *ua == *ub) {
    ++ua;
    ++ub;
  }
  return static_cast<int>(*ua) - static_cast<int>(*ub);
}

const char* timestring(time_t t) {
  static char buf[timestring_size];
  struct tm tm;
  buf[0] = '\0';
  if (localtime_r(&t, &tm) == nullptr)
    return buf;
  size_t len = strftime(buf, sizeof buf, "%Y/%m/%d %T", &tm);
  buf[len] = '\0';
  if (len > 0 && buf[len - 1] == '\n')
    buf[len - 1] = '\0';
  return buf;
}

int parse_decimal(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

}  // namespace dovex
