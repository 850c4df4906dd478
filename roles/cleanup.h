// The exit path's registrations and the end-of-run statistics.
#pragma once

#include <sys/types.h>

#include <string>

namespace dovex {

// Registers the process that owns the daemon's pid file (0 clears).
void cleanup_set_pid(pid_t pid);
// Name of the daemon's pid file, removed at exit by its owner.
void cleanup_set_pid_file(std::string path);

// Handler of SIGINT, SIGHUP, SIGTERM and SIGPIPE.
void sig_int(int sig);
// Installs the handlers of the entry point.
void install_signal_handlers();

// Statistics at the end of a transfer; `f` is the connection, or -1 for a
// client sender.
void report(int f);

}  // namespace dovex
