// The per-file lines of a transfer: the plain name at -v and the
// formatted transfer log (--log-format on a client, a module's log format
// in a daemon).
#pragma once

#include <string>
#include <string_view>

#include "util/message.h"

namespace dovex {

struct file_entry;

// The plain per-file line at -v: `name` and a newline.
void log_transfer(const file_entry* file, const char* name);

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
