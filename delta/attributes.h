// Attributes of received entries: the time, owner, group and permissions
// the file list records, applied as far as the options ask and the process
// may.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace dovex {

struct file_entry;

// Gives `name` the time, owner, group and permissions the entry records.
// `st` is its current status or null.  True when something changed; a
// failure is reported (io_error set) and yields false.  `report` asks for
// the -vv line.
bool set_perms(const char* name, file_entry* file, const struct stat* st,
               bool report);
// True when this process belongs to group `gid`.
bool is_in_group(gid_t gid);

}  // namespace dovex
