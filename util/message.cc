#include "util/message.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/exit.h"
#include "util/limits.h"
#include "util/run_state.h"

namespace dovex {
namespace {

// Before the routing is installed: errors on standard error, the rest on
// standard output, daemon log lines nowhere.
void write_to_stdio(log_kind kind, const char* buf, size_t len) {
  if (kind == KIND_LOG)
    return;
  FILE* stream = kind == KIND_ERROR ? stderr : stdout;
  fwrite(buf, 1, len, stream);
  fflush(stream);
}

message_sink sink = write_to_stdio;

}  // namespace

void set_message_sink(message_sink new_sink) {
  sink = new_sink ? new_sink : write_to_stdio;
}

void rwrite(log_kind kind, const char* buf, size_t len) {
  if (len > 0)
    sink(kind, buf, len);
}

void vrprintf(log_kind kind, const char* fmt, va_list ap) {
  char buf[max_message + 1];
  va_list again;
  va_copy(again, ap);
  int len = vsnprintf(buf, sizeof buf, fmt, ap);
  if (len < 0) {
    va_end(again);
    exit_cleanup(EXIT_MESSAGE_IO);
  }
  size_t n = static_cast<size_t>(len);
  if (n > max_message) {
    // Too long for one message: cut it to fit, keeping its final newline,
    // rather than abort a transfer over a long path name.
    std::string full(n + 1, '\0');
    vsnprintf(full.data(), full.size(), fmt, again);
    bool newline = full[n - 1] == '\n';
    n = max_message;
    if (newline)
      buf[n - 1] = '\n';
  }
  va_end(again);
  rwrite(kind, buf, n);
}

void rprintf(log_kind kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vrprintf(kind, fmt, ap);
  va_end(ap);
}

void report_io_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vrprintf(KIND_ERROR, fmt, ap);
  va_end(ap);
  run.io_error = 1;
}

void fatal(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vrprintf(KIND_ERROR, fmt, ap);
  va_end(ap);
  exit_cleanup(code);
}

}  // namespace dovex
