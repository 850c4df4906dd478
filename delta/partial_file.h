// The file being received, as the exit path sees it: an ending process
// removes its temporary file, or with --partial puts what arrived in place
// under the final name, once literal data has arrived.
//
// Calling sequence of the receiver, per file:
//   cleanup_set(tmp, fname, file, map, basis_fd, out_fd);
//   ... cleanup_set_got_literal() as literal data arrives ...
//   cleanup_disable();   once the file is in place or dropped
#pragma once

namespace dovex {

struct file_entry;
struct file_map;

// Registers the file; `fd1` (the basis) and `fd2` (the temporary file) are
// closed by the exit path, -1 when there is none.  The first call installs
// the exit hook.
void cleanup_set(const char* tmp_name, const char* final_name,
                 file_entry* file, file_map* map, int fd1, int fd2);
// Nothing is being received any more.
void cleanup_disable();
// Some of the file's data came as literal data: --partial may keep it.
void cleanup_set_got_literal();

}  // namespace dovex
