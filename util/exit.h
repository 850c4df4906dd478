// Exit codes and the one way every process ends.
//
// Code that decides to end the process reports why (rprintf) and then calls
// exit_cleanup(code).  _exit_cleanup runs the exit hooks the higher layers
// registered, in the fixed order of exit_stage, and ends in _exit(), so a
// forked child never runs destructors or replays stdio buffers of its
// parent.
//
// Registration, once per process before the work starts (a forked child
// inherits its parent's hooks):
//   set_exit_hook(exit_stage::flush_output, flush_at_exit);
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

// The work of the exit path, in the order it runs.  Each stage has at most
// one hook; a stage without one is skipped.
enum class exit_stage {
  digest_threads,  // threads digesting files ahead stop (the pool of
                   // checksum/digest_pool.h, while one exists)
  received_file,   // the file being received: kept with --partial, else
                   // removed (the receiver registers it)
  flush_output,    // what the peer must still see (registered at start-up)
  stop_children,   // a failing process takes its children down
  pid_file,        // the listening daemon removes its pid file
  record_exit,     // the daemon's log line of the ending
  count,
};

// `code` is the final exit code; `file` and `line` name the caller of
// exit_cleanup.
using exit_hook = void (*)(int code, const char* file, int line);

// Installs `hook` for `stage`, replacing an earlier one; nullptr removes it.
void set_exit_hook(exit_stage stage, exit_hook hook);

// Never returns.  Exit code 0 becomes 11 when a file error was noted
// (run.io_error).  A hook that ends the process itself (or calls
// exit_cleanup again) makes the process end at once with the code.
[[noreturn]] void _exit_cleanup(int code, const char* file, int line);

// Ends the process for a feature this build does not have yet: an error
// message naming it, then exit 4.  Never a silent success.
[[noreturn]] void not_built(const char* feature);

// Removes every hook and forgets that the exit path ran (tests, and fuzz
// targets whose last hook unwinds back to the input loop).
void exit_reset_for_tests();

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
