// Throughput of our MD4 on 64 KiB buffers, next to the system's OpenSSL MD4
// measured in the same run on the same buffer size.
//
//   md4_bench [seconds]       (default 3 per measurement)
//
// Prints both figures in MB/s (10^6 bytes) and their ratio.  The OpenSSL
// figure comes from `openssl speed -evp md4` with the legacy provider; when
// the command is missing or prints nothing usable, that is said instead.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checksum/mdfour.h"

namespace {

constexpr size_t buffer_bytes = 64 * 1024;

double our_mb_per_s(const std::vector<uint8_t>& buf, double seconds) {
  using clock = std::chrono::steady_clock;
  uint8_t out[16] = {};
  uint64_t rounds = 0;
  uint8_t sink = 0;
  const auto start = clock::now();
  const auto stop = start + std::chrono::duration<double>(seconds);
  auto now = start;
  while (now < stop) {
    for (int i = 0; i < 64; ++i) {
      dovex::mdfour(out, buf.data(), buf.size());
      sink = static_cast<uint8_t>(sink ^ out[0]);
    }
    rounds += 64;
    now = clock::now();
  }
  const double elapsed = std::chrono::duration<double>(now - start).count();
  if (sink == 0x5a)  // keeps the digests from being optimised away
    std::fputs("", stdout);
  return static_cast<double>(rounds * buffer_bytes) / elapsed / 1e6;
}

// Runs openssl speed and returns its 65536-byte figure in MB/s, or a
// negative value when it is not available.
double openssl_mb_per_s(int seconds) {
  const std::string cmd =
      "openssl speed -provider legacy -provider default -evp md4 -bytes " +
      std::to_string(buffer_bytes) + " -seconds " + std::to_string(seconds) +
      " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr)
    return -1;
  char line[512];
  double kb_per_s = -1;
  while (std::fgets(line, sizeof line, p)) {
    // The result line: "md4   123456.78k" (1000-byte kilobytes per second).
    if (std::strncmp(line, "md4", 3) != 0)
      continue;
    const char* k = std::strrchr(line, 'k');
    if (k == nullptr)
      continue;
    const char* q = k;
    while (q > line && q[-1] != ' ' && q[-1] != '\t')
      --q;
    kb_per_s = std::strtod(q, nullptr);
  }
  pclose(p);
  return kb_per_s > 0 ? kb_per_s / 1000 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<uint8_t> buf(buffer_bytes);
  uint32_t x = 1;
  for (auto& b : buf) {
    x = x * 1664525 + 1013904223;
    b = static_cast<uint8_t>(x >> 24);
  }
  // Warm up, then measure ours before and after OpenSSL and take the mean,
  // so that a change of clock speed during the run evens out and shows as a
  // spread.
  our_mb_per_s(buf, 0.5);
  const double ours_before = our_mb_per_s(buf, seconds);
  const double theirs = openssl_mb_per_s(seconds);
  const double ours_after = our_mb_per_s(buf, seconds);
  const double ours = (ours_before + ours_after) / 2;

  std::printf("buffer: %zu bytes, %d s per measurement\n", buffer_bytes,
              seconds);
  std::printf("dovex mdfour:     %8.1f MB/s  (%.1f before, %.1f after)\n", ours,
              ours_before, ours_after);
  if (theirs < 0) {
    std::printf("openssl md4:      not available (openssl speed failed)\n");
    return 0;
  }
  std::printf("openssl md4:      %8.1f MB/s\n", theirs);
  std::printf("ratio (ours/openssl): %.3f  (target >= 0.95)\n", ours / theirs);
  return 0;
}
