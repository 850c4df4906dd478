// The one exit path, the signal handlers and the statistics report.
#include "roles/cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "delta/fileio.h"
#include "delta/receiver.h"
#include "io/io.h"
#include "io/log.h"
#include "profile.h"
#include "roles/process.h"
#include "util/exit.h"
#include "util/message.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace dovex {
namespace {

// The file being received, registered by the receiver.
struct cleanup_registration {
  std::string fname;      // temporary file, empty when none
  std::string new_fname;  // its final name
  file_entry* file = nullptr;
  file_map* buf = nullptr;
  // -1 in either descriptor means there is nothing to close on exit.
  int fd1 = -1;
  int fd2 = -1;
  // Until this is set, an interrupted file is deleted on exit even when partial files are to be
  // kept.
  bool got_literal = false;
  pid_t pid = 0;  // owner of the daemon's pid file
  std::string pid_file;
};

cleanup_registration reg;

// The terminating signal that arrived, 0 when none.  Handlers only record
// it; check_signals() ends the process from ordinary code.
volatile sig_atomic_t pending_signal = 0;

// A second signal may overwrite the first before it is noticed, which changes nothing, since
// check_signals() tests only for nonzero.
void record_signal(int sig) {
  pending_signal = sig;
}

// The generator ends a finished receiver with SIGUSR2: exit at once, with
// no cleanup, but still say whether a file error was noted.
void sigusr2_handler(int) {
  // _exit may be called from a signal handler, while exit() may not: it would run atexit handlers
  // and flush stdio in the middle of other work.
  _exit(run.io_error ? EXIT_FILE_IO : EXIT_OK);
}

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
  sigaction(sig, &sa, nullptr);
}

void ignore_signal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigaction(sig, &sa, nullptr);
}

double as_double(int64_t v) {
  return static_cast<double>(v);
}

}  // namespace

void cleanup_set(const char* tmp_name, const char* final_name, file_entry* file,
                 file_map* map, int fd1, int fd2) {
  // A null name becomes an empty string, as building a std::string from null is undefined.
  reg.fname = tmp_name ? tmp_name : "";
  reg.new_fname = final_name ? final_name : "";
  // Only the pointers are kept, so entry and map must stay valid until cleanup_disable() or the
  // next registration.
  reg.file = file;
  reg.buf = map;
  reg.fd1 = fd1;
  reg.fd2 = fd2;
}

// The old descriptors and pointers stay behind, but the exit path uses them only while fname is
// non-empty.
void cleanup_disable() {
  reg.fname.clear();
  reg.got_literal = false;
}

void cleanup_set_got_literal() {
  reg.got_literal = true;
}

void cleanup_set_pid(pid_t pid) {
  reg.pid = pid;
}

void cleanup_set_pid_file(std::string path) {
  reg.pid_file = std::move(path);
}

void sig_int(int sig) {
  record_signal(sig);
}

void install_signal_handlers() {
  set_handler(SIGUSR1, record_signal);
  if constexpr (!profile.earlier_release)
    set_handler(SIGUSR2, sigusr2_handler);
  // SIGCHLD keeps its default: an ignored SIGCHLD would discard the exit
  // statuses the client combines into its own.
  set_handler(SIGINT, sig_int);
  // With a handler in place, writing to a closed connection fails with EPIPE instead of killing
  // the process before its cleanup.
  set_handler(SIGPIPE, sig_int);
  set_handler(SIGHUP, sig_int);
  set_handler(SIGTERM, sig_int);
}

void check_signals() {
  if (pending_signal)
    exit_cleanup(EXIT_SIGNAL);
}

[[noreturn]] void _exit_cleanup(int code, const char* file, int line) {
  static bool in_cleanup = false;
  // A cleanup step that itself ends in this function comes back here; leaving at once prevents
  // endless recursion.
  if (in_cleanup)
    _exit(code);
  in_cleanup = true;

  // A noted file error replaces only a successful code; a more specific failure is kept.
  if (code == EXIT_OK && run.io_error)
    code = EXIT_FILE_IO;
  // SIGUSR2 has to be ignored as well, because its handler would leave partway through and skip
  // the remaining steps.
  ignore_signal(SIGUSR1);
  if constexpr (!profile.earlier_release)
    ignore_signal(SIGUSR2);

  if (reg.got_literal && !reg.fname.empty() && opt.keep_partial) {
    std::string tmp = std::move(reg.fname);
    // A moved-from string has no guaranteed value; it must be empty here so that the unlink below
    // does not act on the kept file.
    reg.fname.clear();
    if (reg.fd1 != -1)
      close(reg.fd1);
    if (reg.fd2 != -1) {
      keep_written_output(reg.fd2);
      close(reg.fd2);
    }
    finish_transfer(reg.new_fname.c_str(), tmp.c_str(), reg.file, reg.buf);
  }

  io_set_exiting();
  io_flush();

  if (!reg.fname.empty())
    (void)do_unlink(reg.fname.c_str());
  if (code != EXIT_OK)
    kill_all(SIGUSR1);
  // A forked child inherits this registration, so the pid comparison stops it from removing its
  // parent's pid file.
  if (reg.pid != 0 && reg.pid == getpid() && !reg.pid_file.empty()) {
    unlink(reg.pid_file.c_str());
  }
  if (code != EXIT_OK)
    log_exit(code, file, line);
  // _exit does not flush stdio, so buffered messages would be lost without these calls.
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

void report(int f) {
  time_t now = time(nullptr);
  transfer_stats& s = run.stats;
  if (run.am_daemon) {
    log_exit(0, __FILE__, __LINE__);
    if (f == -1 || !run.am_sender)
      return;
  }
  // Both ends work this out for themselves and must agree, or one would wait for numbers the other
  // never sends. At version 19 without verbose, nothing is exchanged.
  bool send_stats = opt.verbose || run.remote_version >= 20;
  if (run.am_server) {
    if (run.am_sender && send_stats) {
      int64_t r = s.total_read, w = s.total_written, t = s.total_size;
      // The order read, written, size is part of the protocol; the client below reads the values
      // in the same order.
      write_longint(f, r);
      write_longint(f, w);
      write_longint(f, t);
    }
    return;
  }
  if (!run.am_sender && send_stats) {
    // The sender's view: what the server read, this client wrote.
    s.total_written = read_longint(f);
    s.total_read = read_longint(f);
    s.total_size = read_longint(f);
  }
  if (opt.do_stats) {
    if (!run.am_sender && !send_stats) {
      rprintf(KIND_INFO,
              "\nCannot show stats as receiver because remote protocol "
              "version is less than 20\n");
      rprintf(KIND_INFO, "Use --stats -v to show stats\n");
      return;
    }
    rprintf(KIND_INFO, "\nNumber of files: %d\n", s.num_files);
    rprintf(KIND_INFO, "Number of files transferred: %d\n",
            s.num_transferred_files);
    rprintf(KIND_INFO, "Total file size: %.0f bytes\n",
            as_double(s.total_size));
    rprintf(KIND_INFO, "Total transferred file size: %.0f bytes\n",
            as_double(s.total_transferred_size));
    rprintf(KIND_INFO, "Literal data: %.0f bytes\n", as_double(s.literal_data));
    rprintf(KIND_INFO, "Matched data: %.0f bytes\n", as_double(s.matched_data));
    rprintf(KIND_INFO, "File list size: %d\n", s.flist_size);
    rprintf(KIND_INFO, "Total bytes written: %.0f\n",
            as_double(s.total_written));
    rprintf(KIND_INFO, "Total bytes read: %.0f\n\n", as_double(s.total_read));
  }
  if (opt.verbose || opt.do_stats) {
    // The added 0.5 keeps the rate's divisor above zero when a run ends within its starting
    // second: 3000 bytes in 1 second show as 3000 / 1.5 = 2000.00. Speedup is file size over bytes
    // moved, so 10000 against 2500 gives 4.00.
    double moved = as_double(s.total_written + s.total_read);
    rprintf(KIND_INFO, "wrote %.0f bytes  read %.0f bytes  %.2f bytes/sec\n",
            as_double(s.total_written), as_double(s.total_read),
            moved / (0.5 + static_cast<double>(now - run.starttime)));
    rprintf(KIND_INFO, "total size is %.0f  speedup is %.2f\n",
            as_double(s.total_size), as_double(s.total_size) / moved);
  }
  fflush(stdout);
  fflush(stderr);
}

void not_built(const char* feature) {
  rprintf(KIND_ERROR, "%s: not available in this build yet\n", feature);
  exit_cleanup(EXIT_UNSUPPORTED);
}

}  // namespace dovex
