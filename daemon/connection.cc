#include "daemon/connection.h"

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

#include "util/syscall.h"
#include "util/unique_fd.h"

namespace dovex {

namespace {

// Bytes of one slot in the lock file.
constexpr off_t slot_size = 4;

}  // namespace

bool claim_connection(const char* lock_file, int max_connections) {
  if (max_connections <= 0)
    return true;
  // A plain open, not do_open: the lock file is the daemon's bookkeeping,
  // which neither a dry run nor a read-only module may refuse.
  unique_fd fd(open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd)
    return false;
  for (int i = 0; i < max_connections; ++i) {
    if (lock_range(fd.get(), slot_size * i, slot_size)) {
      // Held on purpose until the process ends: closing any descriptor of
      // the file would give the slot up.
      static_cast<void>(fd.release());
      return true;
    }
  }
  fd.reset();
  errno = 0;
  return false;
}

}  // namespace dovex
