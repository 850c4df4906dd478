// Attributes of received entries, removing what is in the way, and the
// deletion pass.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace dovex {

struct file_entry;
struct file_list;

// Gives `name` the time, owner, group and permissions the entry records,
// as far as the options ask and the process may.  `st` is its current
// status or null.  True when something changed; a failure is reported
// (io_error set) and yields false.  `report` asks for the -vv line.
bool set_perms(const char* name, file_entry* file, const struct stat* st,
               bool report);
// True when this process belongs to group `gid`.
bool is_in_group(gid_t gid);
// Removes whatever is at `name` (a directory recursively with --force).
// 0 when the name is gone, -1 after a reported failure.
int delete_file(const char* name);
// Deletes the destination entries below the sender's top directories that
// the list does not name.
void delete_files(file_list* flist);

}  // namespace dovex
