// Message routing.  The order of the checks decides where a message goes:
// quiet drops information, log-kind lines exist only in a daemon, a server
// sends to its client (through the error pipe from a receiver child, else
// framed), a daemon writes its log, everybody else writes to a terminal
// stream.
#include "io/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "io/io.h"
#include "profile.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/path.h"
#include "util/run_state.h"
#include "util/strings.h"

namespace dovex {
namespace {

int log_error_fd = -1;
int log_file_fd = -1;
bool log_opened = false;
bool in_daemon_log = false;  // recursion guard while writing the log
std::string log_file_name;
int log_facility = LOG_DAEMON;

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Copies `text`, writing control characters as \#ooo.  Tab stays, and so
// does a final newline when `keep_final_newline`.  The copy ends before a
// character or escape that would make it longer than `limit`.
std::string escape_controls(const char* buf, size_t len,
                            bool keep_final_newline,
                            size_t limit = std::string::npos) {
  std::string out;
  out.reserve(std::min(len, limit));
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(buf[i]);
    bool final_newline = keep_final_newline && c == '\n' && i + 1 == len;
    char esc[8];
    size_t n = 1;
    if (!is_control(c) || c == '\t' || final_newline) {
      esc[0] = static_cast<char>(c);
    } else {
      n = static_cast<size_t>(snprintf(esc, sizeof esc, "\\#%03o", c));
    }
    if (n > limit - out.size())
      break;
    out.append(esc, n);
  }
  return out;
}

bool needs_escape(const char* buf, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(buf[i]);
    if (is_control(c) && c != '\t' && !(c == '\n' && i + 1 == len)) {
      return true;
    }
  }
  return false;
}

// Writes all of a message to a terminal stream; false when it cannot.
bool write_stream(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN) {
      usleep(1000);
      continue;
    }
    if (n <= 0)
      return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void write_to_daemon_log(log_kind kind, const char* buf, size_t len) {
  if (in_daemon_log)
    return;
  in_daemon_log = true;
  log_open();
  std::string msg(buf, len);
  logit(kind == KIND_ERROR ? LOG_WARNING : LOG_INFO, msg.c_str());
  in_daemon_log = false;
}

// Line layout characters our own messages use; every other control
// character (an escape sequence in a received name, say) is shown escaped.
bool is_terminal_control(unsigned char c) {
  return is_control(c) && c != '\t' && c != '\n' && c != '\r';
}

void write_to_terminal(log_kind kind, const char* buf, size_t len) {
  int fd =
      (kind == KIND_ERROR || run.am_server) ? STDERR_FILENO : STDOUT_FILENO;
  std::string safe;
  for (size_t i = 0; i < len; ++i) {
    if (is_terminal_control(static_cast<unsigned char>(buf[i]))) {
      safe.reserve(len + 8);
      for (size_t j = 0; j < len; ++j) {
        auto c = static_cast<unsigned char>(buf[j]);
        if (is_terminal_control(c)) {
          char esc[8];
          snprintf(esc, sizeof esc, "\\#%03o", c);
          safe += esc;
        } else {
          safe.push_back(static_cast<char>(c));
        }
      }
      buf = safe.data();
      len = safe.size();
      break;
    }
  }
  if (!write_stream(fd, buf, len))
    exit_cleanup(EXIT_MESSAGE_IO);
}

// The message sink of every role (installed by install_message_routing).
void route_message(log_kind kind, const char* buf, size_t len) {
  if (opt.quiet && kind == KIND_INFO)
    return;
  if (kind == KIND_LOG) {
    if (run.am_daemon)
      write_to_daemon_log(kind, buf, len);
    return;
  }
  if constexpr (profile.earlier_release) {
    if (run.am_daemon) {
      if (!io_multiplex_write(kind, buf, len)) {
        write_to_daemon_log(kind, buf, len);
      }
      return;
    }
    write_to_terminal(kind, buf, len);
    return;
  }
  if (run.am_server) {
    if (io_error_write(log_error_fd, kind, buf, len))
      return;
    if (io_multiplex_write(kind, buf, len))
      return;
  }
  if (run.am_daemon) {
    write_to_daemon_log(kind, buf, len);
    return;
  }
  write_to_terminal(kind, buf, len);
}

}  // namespace

void install_message_routing() {
  set_message_sink(route_message);
}

void set_error_fd(int fd) {
  log_error_fd = fd;
}

void log_configure(std::string log_file, int facility) {
  log_file_name = std::move(log_file);
  log_facility = facility;
}

void log_open() {
  if (log_opened)
    return;
  log_opened = true;
  // Convert a time once so that the time zone is loaded before a chroot.
  (void)timestring(time(nullptr));
  if (!log_file_name.empty()) {
    mode_t old = umask(run.orig_umask | 022);
    log_file_fd = open(log_file_name.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    umask(old);
    if (log_file_fd >= 0)
      return;
  } else {
    openlog("dovexd", LOG_PID | LOG_NDELAY, log_facility);
  }
}

void logit(int priority, const char* msg) {
  size_t len = strlen(msg);
  // A log line is always exactly one line: a name with a newline in it must
  // not forge further lines.
  std::string text = escape_controls(msg, len, true);
  if (text.empty() || text.back() != '\n')
    text.push_back('\n');
  if (log_file_fd >= 0) {
    std::string line = std::string(timestring(time(nullptr))) + " [" +
                       std::to_string(getpid()) + "] " + text;
    (void)write_stream(log_file_fd, line.data(), line.size());
  } else {
    syslog(priority, "%s", text.c_str());
  }
}

void rwrite_from_peer(log_kind kind, const char* buf, size_t len) {
  if (!needs_escape(buf, len)) {
    rwrite(kind, buf, len);
    return;
  }
  std::string text = escape_controls(buf, len, true);
  rwrite(kind, text.data(), text.size());
}

void report_peer_text(log_kind kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  // The cut of vrprintf, measured after the escaping: a server sends the
  // message to its client in one message frame, which the client refuses
  // beyond max_message.  An escape is never split.
  bool newline = !text.empty() && text.back() == '\n';
  size_t body = text.size() - (newline ? 1 : 0);
  std::string shown = escape_controls(text.data(), body, false,
                                      max_message - (newline ? 1 : 0));
  if (newline)
    shown.push_back('\n');
  rwrite(kind, shown.data(), shown.size());
}

void log_exit(int code, const char* file, int line) {
  if (code == 0) {
    const transfer_stats& s = run.stats;
    rprintf(KIND_LOG, "wrote %.0f bytes  read %.0f bytes  total size %.0f\n",
            static_cast<double>(s.total_written),
            static_cast<double>(s.total_read),
            static_cast<double>(s.total_size));
  } else {
    rprintf(KIND_LOG, "transfer interrupted (code %d) at %s(%d)\n", code, file,
            line);
  }
}

void log_reset_for_tests() {
  if (log_file_fd >= 0)
    close(log_file_fd);
  log_file_fd = -1;
  log_opened = false;
  in_daemon_log = false;
  log_file_name.clear();
  log_facility = LOG_DAEMON;
  log_error_fd = -1;
}

}  // namespace dovex
