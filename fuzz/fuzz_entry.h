// What every fuzz target shares: a fresh process state for each input, the
// input behind a memory-backed descriptor that the stream layer reads as it
// reads a connection, and an exit path that unwinds back here.
//
// A decoder that refuses its input ends the process through exit_cleanup
// with a code; that is an orderly outcome, not a fault.  The last exit hook
// throws `orderly_exit` so that the fuzzer keeps running after such an
// input; only a sanitizer report, a signal, a hang or runaway memory count.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/support/fresh_state.h"
#include "util/exit.h"

namespace dovex::fuzz {

struct orderly_exit {
  int code;
};

[[noreturn]] inline void unwind_to_input_loop(int code, const char*, int) {
  throw orderly_exit{code};
}

// Writes all `size` bytes to `fd`; the harness cannot go on without them.
inline void write_all(int fd, const uint8_t* bytes, size_t size) {
  size_t at = 0;
  while (at < size) {
    ssize_t n = write(fd, bytes + at, size - at);
    if (n <= 0)
      std::abort();
    at += static_cast<size_t>(n);
  }
}

// A descriptor whose reads return `bytes` and then end of file.
inline int input_descriptor(const uint8_t* bytes, size_t size) {
  int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0)
    std::abort();
  write_all(fd, bytes, size);
  if (lseek(fd, 0, SEEK_SET) != 0)
    std::abort();
  return fd;
}

// Runs `decode(fd)` on a fresh process state with the input behind `fd`;
// `prepare` sets options first (it may consume leading bytes of the input
// by advancing `bytes` and `size`).
template <typename Prepare, typename Decode>
void run_input(const uint8_t* bytes, size_t size, Prepare prepare,
               Decode decode) {
  reset_process_state();
  set_exit_hook(exit_stage::record_exit, unwind_to_input_loop);
  prepare(bytes, size);
  int fd = input_descriptor(bytes, size);
  // With DOVEX_FUZZ_SHOW set, says how the input ended: for checking that
  // a seed gets through the whole decoder.
  const bool show = std::getenv("DOVEX_FUZZ_SHOW") != nullptr;
  try {
    decode(fd);
    if (show)
      std::fprintf(stderr, "input decoded\n");
  } catch (const orderly_exit& e) {
    if (show)
      std::fprintf(stderr, "input refused, exit code %d\n", e.code);
  }
  close(fd);
}

}  // namespace dovex::fuzz
