// The destination's status of each name, looked up while the file list
// arrives.  The receiving side would otherwise wait for the whole list and
// then look every name up in a row; read as the entries come in, the
// look-ups overlap the sender's walk.
//
// The look-ups run on helper threads where the machine has cores to spare
// (dest_status_threads), so that the names are looked up about as fast as
// the list arrives; they touch no process-wide state but the destination
// root, which stays as it is until dest_status_end has waited for them.
//
// Calling sequence on the receiving side:
//   dest_status_begin(dir, dest_status_threads())
//                                 the directory the names will resolve in
//   recv_file_list(f, dest_status_note)
//   dest_status_end()
//   ... get_local_name, confine_to_destination:
//   dest_status_confirm(root)     keeps them only for that very directory
//   dest_status_take(file, &st)   in the generator's first pass
//   dest_status_free()
// The statuses are dropped as soon as this process changes anything
// through the do_ wrappers (a deletion, a new directory): what they say
// may then be out of date, and every name is looked up afresh.
#pragma once

#include <sys/stat.h>

namespace dovex {

struct file_entry;

// Helper threads that pay for the look-ups on this machine: 0 when it has
// no cores to spare.
[[nodiscard]] int dest_status_threads();

// Starts noting statuses beneath `dir` (relative to the working directory,
// or "."), when it is a directory and nothing rules it out.  Each name is
// resolved beneath it exactly as the generator resolves it later, on
// `threads` helper threads (0: on the calling thread).
void dest_status_begin(const char* dir, int threads);

// Notes the entry just received for a look-up, when noting.
void dest_status_note(file_entry* file);

// Stops noting once every name noted is looked up; nothing is resolved
// beneath `dir` any more.
void dest_status_end();

// Keeps the statuses when `root_fd` (the destination root) is the
// directory they were noted in; drops them otherwise.
void dest_status_confirm(int root_fd);

// True when a noted status stands in for link_stat() of the entry's name:
// `*result` is then what link_stat returned, 0 with `st` filled (its type,
// permissions, owner, group, size, modification time, the device it stands
// for, and its own device and inode; the other fields are 0) or -1 with
// errno set.  False when the name must be looked
// up: none was noted, or they were dropped.
bool dest_status_take(const file_entry* file, struct stat* st, int* result);

// Forgets all statuses.
void dest_status_free();

}  // namespace dovex
