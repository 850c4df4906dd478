// The protocol-version handshake from either end: the first input byte
// chooses the server's part (odd) or the client's; the rest is what the far
// side sends.
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_basis.h"
#include "fuzz/fuzz_entry.h"
#include "io/handshake.h"
#include "io/io.h"
#include "util/run_state.h"

namespace {

void take_side(const uint8_t*& bytes, size_t& size) {
  if (size == 0)
    return;
  dovex::run.am_server = bytes[0] & 1;
  ++bytes;
  --size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovex;
  fuzz::run_input(data, size, take_side, [](int fd) {
    unique_fd out = fuzz::discard_descriptor();
    if (run.am_server) {
      setup_protocol(out.get(), fd);
    } else {
      setup_protocol_offer(out.get());
      setup_protocol_answer(fd);
    }
    io_flush();
  });
  return 0;
}
