// A small file behind a file_map for the targets that need one: blocks
// that repeat and blocks that do not, so that matching finds both.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "delta/fileio.h"
#include "util/unique_fd.h"

namespace dovex::fuzz {

inline std::string basis_text() {
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += (i % 3 == 0) ? std::string(50, 'x') : "line " + std::to_string(i) + " of the basis\n";
  return text;
}

// Holds the descriptor under the map; both go together.
struct small_basis {
  std::string text = basis_text();
  int fd = -1;
  file_map_ptr map;
  small_basis() {
    fd = memfd_create("fuzz-basis", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) !=
                      static_cast<ssize_t>(text.size()))
      std::abort();
    map = map_file(fd, static_cast<int64_t>(text.size()));
  }
  ~small_basis() {
    map.reset();
    close(fd);
  }
  small_basis(const small_basis&) = delete;
  small_basis& operator=(const small_basis&) = delete;
  int64_t size() const { return static_cast<int64_t>(text.size()); }
};

// Where a target sends what its decoder writes back.  Owned, so that an
// input refused half-way does not leave it open.
inline unique_fd discard_descriptor() {
  unique_fd fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!fd)
    std::abort();
  return fd;
}

}  // namespace dovex::fuzz
