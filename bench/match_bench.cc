// Throughput of the match search on a 64 MiB file, next to one pass of our
// MD4 over the same bytes (the cost every byte has at least once: both ends
// digest the whole file).
//
// The signature pass streams the basis's sums to /dev/null as the generator
// does.  Workloads, each searched against the signature of the same basis:
//   edited     the basis with 200 scattered 8-byte edits: nearly every
//              block matches, so the search costs about one weak and one
//              strong checksum per block plus the streaming checksum
//   unrelated  a file sharing nothing with the basis: the window rolls over
//              every byte and everything is literal data
// The token stream goes to /dev/null.  Each figure is the median of 5 runs.
//
// Usage: match_bench [DIR]   (files are made in DIR, default /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "checksum/mdfour.h"
#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/signature.h"
#include "io/io.h"
#include "profile.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

constexpr int64_t file_size = int64_t{64} << 20;
constexpr int edits = 200;
constexpr int edit_length = 8;
constexpr int rounds = 5;

std::string random_bytes(int64_t n, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(static_cast<size_t>(n), '\0');
  for (size_t i = 0; i + 8 <= s.size(); i += 8) {
    uint64_t v = gen();
    for (int b = 0; b < 8; ++b)
      s[i + static_cast<size_t>(b)] = static_cast<char>(v >> (8 * b));
  }
  return s;
}

std::string write_temp(const std::string& dir, const char* name,
                       const std::string& data) {
  std::string path = dir + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, data.data(), data.size()) !=
                    static_cast<ssize_t>(data.size())) {
    std::perror(path.c_str());
    _exit(1);
  }
  close(fd);
  return path;
}

double median_seconds(const std::function<void()>& run_once) {
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    run_once();
    t.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(t.begin(), t.end());
  return t[rounds / 2];
}

int open_or_die(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror(path.c_str());
    _exit(1);
  }
  return fd;
}

// The generator's pass over the basis: every block's sums computed and
// written to `out`.
void stream_sums(const std::string& basis_path, int32_t n, int out) {
  int fd = open_or_die(basis_path);
  file_map_ptr map = map_file(fd, file_size);
  send_sums(map.get(), file_size, n, out);
  io_flush();
  map.reset();
  close(fd);
}

}  // namespace
}  // namespace dovex

int main(int argc, char** argv) {
  using namespace dovex;
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  run.remote_version = profile.protocol_version;
  run.checksum_seed = 12345;
  csum_length = 2;

  const std::string basis = random_bytes(file_size, 1);
  std::string edited = basis;
  std::mt19937 gen(2);
  for (int e = 0; e < edits; ++e) {
    size_t at = gen() % (edited.size() - edit_length);
    for (int b = 0; b < edit_length; ++b)
      edited[at + static_cast<size_t>(b)] ^= 0x5a;
  }
  const std::string unrelated = random_bytes(file_size, 3);
  const std::string basis_path = write_temp(dir, "match_bench.basis", basis);
  const std::string edited_path = write_temp(dir, "match_bench.edited", edited);
  const std::string unrelated_path =
      write_temp(dir, "match_bench.unrelated", unrelated);

  int devnull = open("/dev/null", O_WRONLY);
  int32_t n = adapt_block_size(file_size, 700);

  double md4 = median_seconds([&] {
    uint8_t out[mdfour_digest_length];
    mdfour(out, edited.data(), edited.size());
  });

  double signature =
      median_seconds([&] { stream_sums(basis_path, n, devnull); });
  // The search runs against the signature as the sender holds it: streamed
  // to a file and read back, csum_length strong-sum bytes per block.
  sum_set sums;
  {
    const std::string sums_path = dir + "/match_bench.sums";
    int sums_fd = open(sums_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (sums_fd < 0) {
      std::perror(sums_path.c_str());
      return 1;
    }
    stream_sums(basis_path, n, sums_fd);
    lseek(sums_fd, 0, SEEK_SET);
    sums = receive_sums(sums_fd);
    close(sums_fd);
    unlink(sums_path.c_str());
  }

  auto search = [&](const std::string& path) {
    return median_seconds([&] {
      run.stats = transfer_stats{};
      int fd = open_or_die(path);
      file_map_ptr map = map_file(fd, file_size);
      match_sums(devnull, &sums, map.get(), file_size);
      io_flush();
      map.reset();
      close(fd);
    });
  };
  double edited_time = search(edited_path);
  int64_t edited_literal = run.stats.literal_data;
  double unrelated_time = search(unrelated_path);

  const double mib = static_cast<double>(file_size) / (1 << 20);
  std::printf("file %.0f MiB, block length %d, %d blocks, %d edits\n", mib, n,
              sums.count, edits);
  std::printf("%-28s %8.3f s %8.0f MiB/s\n", "md4 one pass", md4, mib / md4);
  std::printf("%-28s %8.3f s %8.0f MiB/s\n", "signature (send_sums)", signature,
              mib / signature);
  std::printf("%-28s %8.3f s %8.0f MiB/s  %.2f x md4  literal %lld bytes\n",
              "match, scattered edits", edited_time, mib / edited_time,
              edited_time / md4, static_cast<long long>(edited_literal));
  std::printf("%-28s %8.3f s %8.0f MiB/s  %.2f x md4\n", "match, unrelated",
              unrelated_time, mib / unrelated_time, unrelated_time / md4);

  unlink(basis_path.c_str());
  unlink(edited_path.c_str());
  unlink(unrelated_path.c_str());
  return 0;
}
