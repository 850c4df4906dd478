// Message routing (see util/message.h for rprintf) and the daemon's log.
#pragma once

#include "util/message.h"

namespace dovex {

// Makes the error pipe's write end this process's message channel (a
// server's receiver child).
void set_error_fd(int fd);
// Opens the daemon's log file or the system log, once per process.
void log_open();
// Writes one line to the daemon's log destination.
void logit(int priority, const char* msg);

// Prints text received from the peer, with control characters other than
// tab and a final newline shown as \#ooo.
void rwrite_from_peer(log_kind kind, const char* buf, size_t len);

}  // namespace dovex

#include <string>

namespace dovex {

// Where a daemon logs: a file (when non-empty) or the system log facility.
void log_configure(std::string log_file, int facility);

// Records the end of a process in a daemon's log: the byte totals for code
// 0 (from report), "transfer interrupted ..." with the place of the exit for
// any other code.  Outside a daemon the line goes nowhere.
void log_exit(int code, const char* file, int line);

}  // namespace dovex

namespace dovex {

struct file_entry;

// The plain per-file line at -v: `name` and a newline.
void log_transfer(const file_entry* file, const char* name);

}  // namespace dovex

#include <string_view>

namespace dovex {

struct transfer_stats;

// The per-file transfer log.  A format is text with %-escapes:
//   %o "send" or "recv"       %f the file's name     %l its length
//   %b bytes of this file in this process's direction, %c in the other
//   %p process id             %t local date and time
//   %h %a %u client host, address and authenticated user: only in a
//            daemon, elsewhere left as written
//   %m %P    module name and path: empty outside a daemon
// Any other character after a '%' (a second '%' too) leaves that '%' as it
// is and the scan goes on with the character after it.  A format is used up
// to max_message characters; an expanded line longer than a message is cut
// so that it still ends in its newline.
//
// `snapshot` is the copy of run.stats taken when this file's transfer
// started; %b and %c are the growth since then.  `basedir` is the sending
// side's base directory of `file`, empty when there is none.

// The expanded line for `file`, without the newline.
std::string log_expand(const char* format, const char* op,
                       const file_entry* file, const transfer_stats* snapshot,
                       std::string_view basedir = {});
// Expands `format` and emits the line and a newline as a message of `kind`.
// A receiving process got the name from its peer: the line then has its
// control characters escaped.
void log_formatted(log_kind kind, const char* format, const char* op,
                   const file_entry* file, const transfer_stats* snapshot,
                   std::string_view basedir = {});
// The line for a file just sent or received: in the daemon's log when the
// module logs transfers, else on a client given --log-format; otherwise
// nothing.  Not called in a dry run.
void log_send(const file_entry* file, const transfer_stats* snapshot,
              std::string_view basedir = {});
void log_recv(const file_entry* file, const transfer_stats* snapshot);

// Set by a daemon connection once it knows its client and module: the
// values of %h %a %u %m %P (`user` is empty in a module without
// authentication).
void log_set_peer(std::string host, std::string addr, std::string user,
                  std::string module, std::string path);
// The module's transfer logging: when `on`, log_send and log_recv write
// `format` to the daemon's log.
void log_set_transfer_logging(bool on, std::string format);

}  // namespace dovex
