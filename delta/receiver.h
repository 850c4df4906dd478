// The receiver: rebuilds files in temporary files and moves them into place.
#pragma once

namespace dovex {

struct file_entry;
struct file_list;
struct file_map;

// `f_gen` is the redo pipe to the generator.
void recv_files(int f_in, file_list* flist, const char* local_name, int f_gen);

// Puts a received (or, at exit with --partial, partly received) file in
// place under its final name with its attributes.
void finish_transfer(const char* fname, const char* fnametmp,
                     file_entry* file, file_map* map);

}  // namespace dovex
