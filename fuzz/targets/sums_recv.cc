// A signature (header and block sums) as the sending side reads it, then
// matched against a small new file, which walks the search table the sums
// build.
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "delta/match.h"
#include "delta/signature.h"
#include "fuzz/fuzz_basis.h"
#include "fuzz/fuzz_entry.h"
#include "profile.h"
#include "util/run_state.h"

namespace {

void current_peer(const uint8_t*&, size_t&) {
  dovex::run.remote_version = dovex::profile.protocol_version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovex;
  fuzz::run_input(data, size, current_peer, [](int fd) {
    sum_set set = receive_sums(fd);
    fuzz::small_basis file;
    unique_fd out = fuzz::discard_descriptor();
    match_sums(out.get(), &set, file.map.get(), file.size());
    io_flush();
  });
  return 0;
}
