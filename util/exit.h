// Exit codes and the one way every process ends.
//
// Code that decides to end the process reports why (rprintf) and then calls
// exit_cleanup(code).  _exit_cleanup (roles/cleanup.cc) flushes what the peer
// must still see, removes or keeps the file being received, takes recorded
// children down on failure and ends in _exit(), so a forked child never runs
// destructors or replays stdio buffers of its parent.
#pragma once

namespace dovex {

enum exit_code {
  EXIT_OK = 0,
  EXIT_USAGE = 1,        // command line or daemon configuration
  EXIT_PROTOCOL = 2,     // protocol incompatibility or bad peer data
  EXIT_SELECTION = 3,    // base or destination directory problems
  EXIT_UNSUPPORTED = 4,  // option refused by the peer or daemon
  EXIT_SOCKET_IO = 10,   // socket pairs, connections, listening socket
  EXIT_FILE_IO = 11,     // local file errors
  EXIT_STREAM_IO = 12,   // end of file or error on the connection
  EXIT_MESSAGE_IO = 13,  // messages cannot be written
  EXIT_CHILD = 14,       // the far side's process or channels
  EXIT_SIGNAL = 20,      // signal received, or a related process failed
  EXIT_NO_MEMORY = 22,   // memory exhausted or a buffer would overflow
  EXIT_TIMEOUT = 30,     // no I/O for --timeout seconds
};

// Never returns.  `file` and `line` name the caller; they are recorded only in
// a daemon's log line for a non-zero exit.
[[noreturn]] void _exit_cleanup(int code, const char* file, int line);

struct file_entry;
struct file_map;

// Registers the file being received: at exit it is removed, or with
// --partial kept under its final name once literal data has arrived.
void cleanup_set(const char* tmp_name, const char* final_name,
                 file_entry* file, file_map* map, int fd1, int fd2);
void cleanup_disable();
void cleanup_set_got_literal();

// Ends the process (exit 20) when a terminating signal has arrived.  Signal
// handlers only record the signal; every wait loop calls this.
void check_signals();

// Base name of the current source file, computed at compile time.
consteval const char* source_base_name(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/')
      base = p + 1;
  }
  return base;
}

#define exit_cleanup(code) \
  ::dovex::_exit_cleanup((code), ::dovex::source_base_name(__FILE__), __LINE__)

}  // namespace dovex

namespace dovex {

// Ends the process for a feature this build does not have yet: an error
// message naming it, then exit 4.  Never a silent success.
[[noreturn]] void not_built(const char* feature);

}  // namespace dovex
