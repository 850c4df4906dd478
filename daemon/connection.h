// Connection slots of a daemon module ("max connections"), kept as record
// locks on its lock file: slot i is the byte range 4i..4i+3, in use while
// some process holds an exclusive lock on it.  Modules naming the same file
// share its slots.
#pragma once

namespace dovex {

// Takes the first free slot below `max_connections`; true when one was
// taken, or at once when the limit is 0 or less (no file is touched then).
// The lock file stays open and the slot locked until the process ends,
// however it ends.  On false, errno tells the two failures apart: set when
// the lock file could not be opened (or created, mode 0600), 0 when every
// slot is in use.
bool claim_connection(const char* lock_file, int max_connections);

}  // namespace dovex
