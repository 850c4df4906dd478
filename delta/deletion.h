// Removing what is in the way of a received entry, and the deletion pass
// (--delete) over the destination.
#pragma once

namespace dovex {

struct file_list;

// Removes whatever is at `name` (a directory recursively with --force).
// 0 when the name is gone, -1 after a reported failure.
int delete_file(const char* name);
// Deletes the destination entries below the sender's top directories that
// the list does not name.
void delete_files(file_list* flist);
// Puts the count of deletions that --max-delete limits back to 0 (tests
// only).
void deletion_reset_for_tests();

}  // namespace dovex
