// Messages: every human-readable line goes through rprintf().
//
// Where a message ends up depends on the role: a client's terminal, a
// frame to the client, the error pipe of a server's receiver, or a
// daemon's log.  That routing lives in the stream layer (io/log.h), which
// installs itself as the message sink at start-up; until then, and in a
// program part that never installs it, errors go to standard error and
// information to standard output.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace dovex {

enum log_kind {
  KIND_ERROR = 1,  // errors and warnings
  KIND_INFO = 2,   // verbose output, statistics, listings, progress
  KIND_LOG = 3,    // daemon log only
};

// Formats at most max_message characters (a longer text is cut, keeping a
// final newline) and hands the text to rwrite().
void rprintf(log_kind kind, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

void vrprintf(log_kind kind, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Reports a file error of the run, which goes on: the message, and
// run.io_error set, so that an exit code 0 becomes 11.
void report_io_error(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));

// Reports an error message and ends the process with `code`.
[[noreturn]] void fatal(int code, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Delivers `len` bytes of `buf` as one message of `kind` through the sink.
void rwrite(log_kind kind, const char* buf, size_t len);

// Where rwrite() delivers; nullptr restores the terminal default.
using message_sink = void (*)(log_kind kind, const char* buf, size_t len);
void set_message_sink(message_sink sink);

}  // namespace dovex
