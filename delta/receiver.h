// The receiver: rebuilds each requested file in a temporary file from the
// basis and the sender's token stream, verifies it against the whole-file
// checksum and only then moves it into place.  A copy that fails
// verification never replaces the destination: in the first phase it is
// discarded and requested again, in the second it is reported.  A copy that
// comes out byte for byte the destination it was rebuilt from is not
// written at all where nobody could tell: the destination stays and gets
// the entry's attributes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "delta/sent_headers.h"

namespace dovex {

struct file_entry;
struct file_list;
struct file_map;

// `f_gen` is the redo pipe to the generator.
void recv_files(int f_in, file_list* flist, const char* local_name, int f_gen);

// Reads one file's header, tokens and checksum; writes the data to `fd`
// unless it is -1 (discard).  The header must be `sent`, the one the
// generator sent for the file (else the process ends, exit 12).  True when
// the data verified.
bool receive_data(int f_in, file_map* map, int64_t basis_size,
                  const sum_header& sent, int fd, const char* fname,
                  int64_t total_size);

// The temporary name for `fname` ("DIR/.NAME.XXXXXX", or in --temp-dir), or
// nullopt (reported) when it would not fit.
std::optional<std::string> get_tmpname(const char* fname);

// Puts a received (or, at exit with --partial, partly received) file in
// place under its final name with its attributes.  `st`, when given, is
// the temporary file's status as it stands: its attributes then need no
// look-up by name once it is renamed.
void finish_transfer(const char* fname, const char* fnametmp,
                     file_entry* file, file_map* map,
                     const struct stat* st = nullptr);

}  // namespace dovex
