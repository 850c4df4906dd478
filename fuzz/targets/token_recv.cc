// One file's data as the receiver reads it: the signature header echoed,
// the plain or compressed token stream, and the whole-file checksum,
// against a small basis.  The first input byte chooses compression.  The
// header the generator "sent" is taken from the stream, so that the decoder
// gets past the echo check and into the tokens, but only when it is one the
// generator could have sent for this basis (its geometry in some block
// length, or the empty signature): any other is no input of the receiver.
#include <cstddef>
#include <cstdint>

#include "delta/receiver.h"
#include "delta/sent_headers.h"
#include "delta/signature.h"
#include "fuzz/fuzz_basis.h"
#include "fuzz/fuzz_entry.h"
#include "io/wire.h"
#include "profile.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/run_state.h"

namespace {

void take_compression(const uint8_t*& bytes, size_t& size) {
  dovex::run.remote_version = dovex::profile.protocol_version;
  if (size == 0)
    return;
  dovex::opt.do_compression = bytes[0] & 1;
  ++bytes;
  --size;
}

dovex::sum_header echoed_header(const uint8_t* bytes, size_t size) {
  dovex::sum_header h;
  if (size >= 12) {
    h.count = dovex::get_int32(bytes);
    h.length = dovex::get_int32(bytes + 4);
    h.remainder = dovex::get_int32(bytes + 8);
  }
  return h;
}

// What the generator sends for `basis_size` bytes in blocks of the
// echoed length, or for no basis.
bool generator_could_send(const dovex::sum_header& h, int64_t basis_size) {
  if (h.length <= 0 || h.length > dovex::max_block_size)
    return false;
  if (h.count == 0 && h.remainder == 0)
    return true;
  dovex::sum_set g = dovex::sum_geometry(basis_size, h.length);
  return h.count == g.count && h.remainder == g.remainder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovex;
  const uint8_t* stream = data;
  size_t stream_size = size;
  fuzz::run_input(
      data, size,
      [&](const uint8_t*& bytes, size_t& n) {
        take_compression(bytes, n);
        stream = bytes;
        stream_size = n;
      },
      [&](int fd) {
        fuzz::small_basis basis;
        sum_header sent = echoed_header(stream, stream_size);
        if (!generator_could_send(sent, basis.size()))
          return;
        static_cast<void>(receive_data(fd, basis.map.get(), basis.size(), sent,
                                       -1, "fuzzed", basis.size()));
      });
  return 0;
}
