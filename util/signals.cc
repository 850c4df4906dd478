#include "util/signals.h"

#include <signal.h>
#include <unistd.h>

#include "profile.h"
#include "util/exit.h"
#include "util/run_state.h"

namespace dovex {
namespace {

// The terminating signal that arrived, 0 when none.
volatile sig_atomic_t pending_signal = 0;

void record_signal(int sig) {
  pending_signal = sig;
}

// The generator ends a finished receiver with SIGUSR2: exit at once, with
// no cleanup, but still say whether a file error was noted.
[[maybe_unused]] void sigusr2_handler(int) {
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

}  // namespace

void install_signal_handlers() {
  set_handler(SIGUSR1, record_signal);
  if constexpr (!profile.earlier_release)
    set_handler(SIGUSR2, sigusr2_handler);
  // SIGCHLD keeps its default: an ignored SIGCHLD would discard the exit
  // statuses the client combines into its own.
  set_handler(SIGINT, record_signal);
  set_handler(SIGPIPE, record_signal);
  set_handler(SIGHUP, record_signal);
  set_handler(SIGTERM, record_signal);
}

void check_signals() {
  if (pending_signal)
    exit_cleanup(EXIT_SIGNAL);
}

void ignore_exit_signals() {
  ignore_signal(SIGUSR1);
  if constexpr (!profile.earlier_release)
    ignore_signal(SIGUSR2);
}

void signals_reset_for_tests() {
  pending_signal = 0;
}

}  // namespace dovex
