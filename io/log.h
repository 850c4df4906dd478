// Message routing (see util/message.h for rprintf) and the daemon's log.
//
//   install_message_routing();   at start-up: rprintf then follows the role
#pragma once

#include <string>

#include "util/message.h"

namespace dovex {

// Makes rprintf() deliver where this process's role says: quiet drops
// information, log-kind lines exist only in a daemon, a server sends to
// its client (through the error pipe from a receiver child, else framed),
// a daemon writes its log, everybody else a terminal stream.
void install_message_routing();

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

// Reports a message whose arguments include text from the peer (names from
// its file list): escaped as rwrite_from_peer does, then cut like any other
// message to max_message characters, keeping a final newline.  The escapes
// count toward the limit and are never split.
void report_peer_text(log_kind kind, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Where a daemon logs: a file (when non-empty) or the system log facility.
void log_configure(std::string log_file, int facility);

// Records the end of a process in a daemon's log: the byte totals for code
// 0 (from report), "transfer interrupted ..." with the place of the exit for
// any other code.  Outside a daemon the line goes nowhere.
void log_exit(int code, const char* file, int line);

// Closes the daemon's log file and forgets where to log and the error pipe,
// so that the next log_open() opens afresh (tests only).
void log_reset_for_tests();

}  // namespace dovex
