// The token stream from the sending end: the input's first byte chooses
// the compression (plain, a level, or the level the "dont compress" list
// gives a name), the rest is the new file.  Its delta against a small basis
// is sent and then received; what the receiver rebuilds must verify.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/receiver.h"
#include "delta/sent_headers.h"
#include "delta/signature.h"
#include "delta/token.h"
#include "fuzz/fuzz_basis.h"
#include "fuzz/fuzz_entry.h"
#include "io/io.h"
#include "profile.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/unique_fd.h"

namespace {

void take_compression(const uint8_t*& bytes, size_t& size) {
  using namespace dovex;
  run.remote_version = profile.protocol_version;
  if (size == 0)
    return;
  const uint8_t choice = bytes[0];
  ++bytes;
  --size;
  opt.do_compression = choice & 1;
  if (choice & 0x80) {
    run.module.dont_compress = "*.gz *.ZIP";
    set_compression((choice & 0x40) ? "dir/x.zip" : "dir/x.txt");
  } else {
    compression_level = (choice >> 1) % 11 - 1;
  }
}

dovex::unique_fd memory_file(const char* name) {
  dovex::unique_fd fd(memfd_create(name, MFD_CLOEXEC));
  if (!fd)
    std::abort();
  return fd;
}

// A second descriptor on the file behind `fd`, with an offset of its own.
dovex::unique_fd reopen(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  dovex::unique_fd again(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!again)
    std::abort();
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovex;
  const uint8_t* file = data;
  size_t file_size = size;
  fuzz::run_input(
      data, size,
      [&](const uint8_t*& bytes, size_t& n) {
        take_compression(bytes, n);
        file = bytes;
        file_size = n;
      },
      [&](int) {
        fuzz::small_basis basis;
        unique_fd new_file = memory_file("fuzz-new-file");
        if (write(new_file.get(), file, file_size) != static_cast<ssize_t>(file_size))
          std::abort();
        const auto len = static_cast<int64_t>(file_size);
        file_map_ptr new_map = map_file(new_file.get(), len);

        sum_set sums = generate_sums(basis.map.get(), basis.size(), 64);
        unique_fd stream = memory_file("fuzz-token-stream");
        write_int(stream.get(), sums.count);
        write_int(stream.get(), sums.block_length);
        write_int(stream.get(), sums.remainder);
        match_sums(stream.get(), &sums, new_map.get(), len);
        io_flush();

        sum_header sent;
        sent.count = sums.count;
        sent.length = sums.block_length;
        sent.remainder = sums.remainder;
        unique_fd in = reopen(stream.get());
        if (!receive_data(in.get(), basis.map.get(), basis.size(), sent, -1,
                          "fuzzed", len)) {
          std::fprintf(stderr, "the rebuilt file does not verify\n");
          std::abort();
        }
      });
  return 0;
}
