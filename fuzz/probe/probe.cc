// An entry point for checking the replay driver itself: "refuse" ends
// through the exit path with a code (an orderly outcome), "abort" dies of a
// signal (a fault), anything else returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_entry.h"
#include "util/exit.h"

namespace {

void no_options(const uint8_t*&, size_t&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  dovex::fuzz::run_input(data, size, no_options, [input](int) {
    if (input == "refuse")
      exit_cleanup(dovex::EXIT_PROTOCOL);
    if (input == "abort")
      std::abort();
  });
  return 0;
}
