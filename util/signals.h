// Signals: the handlers only record what arrived; ordinary code ends the
// process through the exit path when it next looks.
//
//   install_signal_handlers();   once, at program start
//   check_signals();             in every wait loop
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace dovex {

// SIGINT, SIGHUP, SIGTERM, SIGPIPE and SIGUSR1 (sent by a failing parent)
// are recorded for check_signals().  In the current release SIGUSR2, with
// which the generator ends a finished receiver, exits at once with 0, or 11
// when a file error was noted.  SIGCHLD keeps its default.
void install_signal_handlers();

// Ends the process (exit 20) when a terminating signal has arrived.
void check_signals();

// The exit path is running: SIGUSR1 and SIGUSR2 no longer interrupt it.
void ignore_exit_signals();

// Starts a thread running `f` with every signal blocked (a thread inherits
// the blocked set), so that no handler ever runs on it: the handlers and the
// exit path stay with the threads the program started from.
template <typename F>
std::thread start_thread_without_signals(F&& f) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread thread(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

// Forgets a recorded signal (tests only).
void signals_reset_for_tests();

}  // namespace dovex
