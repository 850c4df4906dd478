// The receiving side of a connection: where received entries go, and the
// fork into generator and receiver.
//
// Calling sequence (a receiving server, a pulling client):
//   std::unique_ptr<file_list> flist = recv_file_list(f_in, dest_status_note);
//   auto local_name = get_local_name(flist.get(), destination);
//   int code = do_recv(f_in, f_out, flist.get(), local_name ? ... : nullptr);
// The caller keeps the list until the process ends.
#pragma once

#include <optional>
#include <string>

namespace dovex {

struct file_list;

// Where a single received file goes, or nullopt when the destination is a
// directory we have changed into (created first when the list holds more
// than one entry).
std::optional<std::string> get_local_name(file_list* flist, const char* name);

// Runs the deletion pass if asked, then forks: this process becomes the
// generator and its child the receiver.  Returns the receiver's exit code
// in the generator; the receiver never returns.  A channel that cannot be
// made ends the process (exit 10).
int do_recv(int f_in, int f_out, file_list* flist, const char* local_name);

}  // namespace dovex
