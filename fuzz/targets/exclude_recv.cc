// The exclude list as the sending side reads it from the peer, and the
// received patterns matched against a few names.
#include <cstddef>
#include <cstdint>

#include "filelist/exclude.h"
#include "fuzz/fuzz_entry.h"

namespace {

void no_options(const uint8_t*&, size_t&) {}

void match_some_names() {
  static const char* const names[] = {"a", "dir/file.c", ".hidden/x/y",
                                      "deep/a/b/c/d/e/f/g/h/i/j", ""};
  for (const char* name : names) {
    static_cast<void>(dovex::check_exclude(name, nullptr, false));
    static_cast<void>(dovex::check_exclude(name, nullptr, true));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dovex::fuzz::run_input(data, size, no_options, [](int fd) {
    dovex::recv_exclude_list(fd);
    match_some_names();
  });
  return 0;
}
