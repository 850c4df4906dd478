// The generator: decides per entry what the receiving side needs and
// requests it from the sender with the block signature of the basis.
#pragma once

namespace dovex {

struct file_list;

// `f_recv` is the redo pipe from the receiver.
void generate_files(int f_out, file_list* flist, const char* local_name,
                    int f_recv);

}  // namespace dovex
