// Hard links among the received files.
#pragma once

namespace dovex {

struct file_list;

// Groups the entries that share device and inode on the sending side.
void init_hard_links(file_list* flist);

}  // namespace dovex
