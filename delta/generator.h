// The generator: walks the received list, makes directories, links and
// devices itself, skips files that are up to date and requests the others
// from the sender with the block signature of the basis (two phases; the
// second redoes files whose rebuilt copy failed verification).
#pragma once

#include <sys/stat.h>

namespace dovex {

struct file_entry;
struct file_list;

// `f_recv` is the redo pipe from the receiver.
void generate_files(int f_out, file_list* flist, const char* local_name,
                    int f_recv);

// Decides and acts for entry `i` at path `fname`.  f_out == -1 only fixes
// directories, silently (the receiver's last pass).  `redo` requests the file
// whatever the quick check says.
void recv_generator(const char* fname, file_list* flist, int i, int f_out,
                    bool redo = false);

// The quick check: true when the file at `fname` with status `st` is up to
// date.
bool skip_file(const char* fname, const file_entry* file,
               const struct stat& st);

}  // namespace dovex
