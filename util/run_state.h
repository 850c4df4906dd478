// Role and run state of this process: who we are in the transfer and what has
// happened so far.  Set by the roles code and the protocol handshake, read
// everywhere.  After fork() each process has its own copy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace dovex {

// Byte and file counters behind the end-of-run statistics.
struct transfer_stats {
  int64_t total_size = 0;              // sizes of the files in the list
  int64_t total_transferred_size = 0;  // sizes of the files actually moved
  int64_t total_written = 0;           // bytes written to the peer
  int64_t total_read = 0;              // bytes read from the peer
  int64_t literal_data = 0;            // file data sent literally
  int64_t matched_data = 0;            // file data taken from the basis
  int32_t flist_size = 0;              // bytes of the file list on the wire
  int32_t num_files = 0;               // entries in the file list
  int32_t num_transferred_files = 0;   // files actually sent or received
};

// What the daemon module being served asks of the layers below the daemon,
// which cannot read its configuration: the daemon fills it in before the
// server role starts.  Outside a module these defaults apply.
struct module_settings {
  bool read_only = false;      // a receiving server refuses to start
  bool ignore_errors = false;  // file errors neither travel nor stop the
                               // deletion pass
  std::string dont_compress = "*.gz *.tgz *.zip *.z *.rpm *.deb";
                               // files sent without compression with -z
};

struct run_state {
  bool am_server = false;     // started by a peer (--server) or local child
  bool am_sender = false;     // this process reads local files and sends them
  bool am_daemon = false;     // the network daemon or one of its children
  bool local_server = false;  // client of a local transfer (child is server)
  bool list_only = false;     // client only lists the remote files
  bool am_root = false;       // real user id is 0
  bool read_only = false;     // changing wrappers refuse with EROFS
  bool sanitize_paths = false;  // confine received names to the module
  bool dest_missing = false;  // dry run into a directory not yet created:
                              // every entry counts as new
  int remote_version = 0;     // peer's protocol version, 0 until known
  int module_id = -1;         // daemon module being served, -1 outside one
  int io_error = 0;           // a file error was noted: exit 0 becomes 11
  mode_t orig_umask = 022;    // umask at start; the process runs with 0
  time_t starttime = 0;       // start of the run, for the transfer rate
  int32_t checksum_seed = 0;  // per-connection seed of the strong checksums
  transfer_stats stats;
  module_settings module;     // the daemon module's settings (module_id)
};

extern run_state run;

}  // namespace dovex
