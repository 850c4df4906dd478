// Attributes of received entries and deletion of extraneous files.
#pragma once

namespace dovex {

struct file_list;

// Deletes the destination entries that the list does not name.
void delete_files(file_list* flist);

}  // namespace dovex
