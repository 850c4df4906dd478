// A module's host rules: the input is the allow list, a newline, the deny
// list, a newline and the client's address text; the rules are matched for
// that address under a few host names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/access.h"
#include "fuzz/fuzz_entry.h"

namespace {

void no_options(const uint8_t*&, size_t&) {}

// The next newline-ended piece of `rest`, taken off it.
std::string take_line(std::string& rest) {
  size_t end = rest.find('\n');
  std::string line = rest.substr(0, end);
  rest.erase(0, end == std::string::npos ? rest.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovex;
  std::string rest(reinterpret_cast<const char*>(data), size);
  const std::string allow = take_line(rest);
  const std::string deny = take_line(rest);
  const std::string addr = take_line(rest);
  fuzz::run_input(data, size, no_options, [&](int) {
    for (const char* name : {"UNKNOWN", "Host.Example.COM", "a", ""}) {
      std::string host = name;
      static_cast<void>(allow_access(addr, host, allow.c_str(), deny.c_str()));
    }
  });
  return 0;
}
