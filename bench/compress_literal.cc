// The literal data of one delta, for bench/compress_bench.sh: runs the match
// search of NEW against the signature of OLD (default block length, first
// phase checksum length), writes the literal bytes it would send to OUT and
// prints the signature's wire size, so that a general-purpose compressor
// can be run on exactly the data the compressed stream has to carry.
//
// Usage: compress_literal OLD NEW OUT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/signature.h"
#include "io/io.h"
#include "io/wire.h"
#include "profile.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

int open_or_die(const char* path, int flags) {
  int fd = open(path, flags, 0600);
  if (fd < 0) {
    std::perror(path);
    std::exit(1);
  }
  return fd;
}

int64_t size_of(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    std::perror("fstat");
    std::exit(1);
  }
  return st.st_size;
}

// Reads exactly n bytes; false at the end of the file.
bool read_all(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0)
      return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace
}  // namespace dovex

int main(int argc, char** argv) {
  using namespace dovex;
  if (argc != 4) {
    std::fprintf(stderr, "usage: compress_literal OLD NEW OUT\n");
    return 1;
  }
  run.remote_version = profile.protocol_version;
  run.checksum_seed = 12345;
  csum_length = 2;

  int old_fd = open_or_die(argv[1], O_RDONLY);
  int new_fd = open_or_die(argv[2], O_RDONLY);
  int64_t old_len = size_of(old_fd);
  int64_t new_len = size_of(new_fd);
  int32_t n = adapt_block_size(new_len, 700);
  file_map_ptr old_map = map_file(old_fd, old_len);
  sum_set sums = generate_sums(old_map.get(), old_len, n);
  old_map.reset();

  // The plain token stream goes to a temporary file, then its literal
  // records are copied out.
  char templ[] = "/tmp/compress_literal.XXXXXX";
  int tokens = mkstemp(templ);
  if (tokens < 0) {
    std::perror("mkstemp");
    return 1;
  }
  unlink(templ);
  file_map_ptr new_map = map_file(new_fd, new_len);
  match_sums(tokens, &sums, new_map.get(), new_len);
  io_flush();
  new_map.reset();

  int out = open_or_die(argv[3], O_WRONLY | O_CREAT | O_TRUNC);
  lseek(tokens, 0, SEEK_SET);
  std::vector<char> buf;
  int64_t literal = 0;
  uint8_t word[4];
  while (read_all(tokens, word, 4)) {
    int32_t v = get_int32(word);
    if (v == 0)
      break;
    if (v < 0)
      continue;
    buf.resize(static_cast<size_t>(v));
    if (!read_all(tokens, buf.data(), buf.size()) ||
        write(out, buf.data(), buf.size()) != static_cast<ssize_t>(v)) {
      std::fprintf(stderr, "short token stream or write\n");
      return 1;
    }
    literal += v;
  }
  close(out);
  // Header (count, block length, remainder), then per block the weak sum
  // and csum_length strong-sum bytes.
  int64_t signature = 12 + static_cast<int64_t>(sums.count) * (4 + csum_length);
  std::printf(
      "block_length %d blocks %d signature_bytes %lld literal_bytes "
      "%lld\n",
      n, sums.count, static_cast<long long>(signature),
      static_cast<long long>(literal));
  return 0;
}
