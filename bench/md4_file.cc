// One pass of our MD4 over a file, as a reference time for the transfer
// benchmarks: every byte of a transferred file is digested once on each
// side, so this is what each end spends at least.
//
//   md4_file FILE...
//
// Reads each file with read() in 256 KiB pieces (the page cache decides how
// fast that is, as it does for the transfer) and prints the digest and the
// name, one line per file.  Whole 64-byte blocks go to mdfour_update as
// they come; only the final piece can finalise the digest, as the rule of
// checksum/mdfour.h requires.  Exit code 1 when a file cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "checksum/mdfour.h"

namespace {

constexpr size_t piece = 256 * 1024;  // a multiple of 64
constexpr size_t md4_block = 64;

bool digest_file(const char* name, uint8_t* out) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  std::vector<uint8_t> buf(piece);
  size_t held = 0;  // bytes at the front of buf not yet digested
  dovex::mdfour_ctx md;
  dovex::mdfour_begin(&md);
  for (;;) {
    const ssize_t r = read(fd, buf.data() + held, buf.size() - held);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      close(fd);
      return false;
    }
    held += static_cast<size_t>(r);
    if (r == 0 || held == buf.size()) {
      // Whole blocks now; a short tail only at the end of the file.
      const size_t whole = r == 0 ? held : held - held % md4_block;
      dovex::mdfour_update(&md, buf.data(), whole);
      std::memmove(buf.data(), buf.data() + whole, held - whole);
      held -= whole;
    }
    if (r == 0)
      break;
  }
  close(fd);
  dovex::mdfour_result(&md, out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: md4_file FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    uint8_t sum[dovex::mdfour_digest_length];
    if (!digest_file(argv[i], sum)) {
      std::fprintf(stderr, "md4_file: %s: %s\n", argv[i], std::strerror(errno));
      status = 1;
      continue;
    }
    for (uint8_t b : sum)
      std::printf("%02x", b);
    std::printf("  %s\n", argv[i]);
  }
  return status;
}
