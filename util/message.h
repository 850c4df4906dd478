// Messages: every human-readable line goes through rprintf().
//
// Where a message ends up depends on the role (io/log.cc): a client's
// terminal, a frame to the client, the error pipe of a server's receiver, or
// a daemon's log.  Declared here because every layer reports through it.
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

// Reports an error message and ends the process with `code`.
[[noreturn]] void fatal(int code, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Delivers `len` bytes of `buf` as one message of `kind`.
void rwrite(log_kind kind, const char* buf, size_t len);

// Flushes the terminal stream a client or plain server uses for `kind`.
void rflush(log_kind kind);

}  // namespace dovex
