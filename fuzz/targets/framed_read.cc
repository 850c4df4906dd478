// The connection's framed (multiplexed) input: data frames and message
// frames as the stream layer demultiplexes them, read through items of
// every width until the input ends.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_entry.h"
#include "io/io.h"
#include "profile.h"
#include "util/run_state.h"

namespace {

void current_peer(const uint8_t*&, size_t&) {
  dovex::run.remote_version = dovex::profile.protocol_version;
}

// Reads items of varying widths until the stream layer ends the process at
// the end of the input (or refuses a frame).
[[noreturn]] void read_everything(int fd) {
  char buf[5000];
  for (size_t round = 0;; ++round) {
    switch (round % 4) {
      case 0: static_cast<void>(dovex::read_int(fd)); break;
      case 1: static_cast<void>(dovex::read_byte(fd)); break;
      case 2: dovex::read_buf(fd, buf, sizeof buf); break;
      default: static_cast<void>(dovex::read_longint(fd)); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dovex::fuzz::run_input(data, size, current_peer, [](int fd) {
    dovex::io_start_multiplex_in(fd);
    read_everything(fd);
  });
  return 0;
}
