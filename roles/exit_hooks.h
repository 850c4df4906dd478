// What the exit path does for the roles (util/exit.h runs it).
#pragma once

namespace dovex {

// Installs, once at program start, the exit hooks every process shares:
// the flush of what the peer must still see; on a failing exit, SIGUSR1
// to the recorded children and, in a daemon, the log line of the
// interruption.
void install_exit_hooks();

}  // namespace dovex
