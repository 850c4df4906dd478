// Child processes and the channels between them.
//
// Every child is created through do_fork(), which records it so that a
// failing process can take its children down (kill_all).  Channels are
// local stream socket pairs with both ends non-blocking in the current
// release; the earlier release uses blocking pipes and never makes a
// descriptor non-blocking.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace dovex {

// Fills fds with a connected non-blocking local socket pair; 0 or -1.
[[nodiscard]] int fd_pair(int fds[2]);
// The same pair, each end in an owner.
[[nodiscard]] int fd_pair(unique_fd ends[2]);
void set_nonblocking(int fd);
void set_blocking(int fd);
// A channel between two of our processes, [0] the end that reads and [1]
// the end that writes, both close-on-exec: a socket pair from fd_pair() in
// the current release, a blocking pipe in the earlier release.  0 or -1.
[[nodiscard]] int channel_pair(unique_fd ends[2]);
// Puts a connection descriptor in the mode this build's stream layer waits
// on: non-blocking in the current release; the earlier release leaves it
// blocking, as it came.
void set_connection_mode(int fd);
// fork() that records the child; flushes stdio first.  More children than
// the table holds is a fatal error (exit 14).
[[nodiscard]] pid_t do_fork();
// Sends `sig` to every recorded child except this process.
void kill_all(int sig);
// Waits for `pid` and returns its exit code; a child ended by a signal, or a
// failed wait, counts as EXIT_SIGNAL.  `*status` (when given) gets the wait
// status, or -1 when the wait failed.  A child reaped here is forgotten:
// kill_all() never signals a process that got its number later.
[[nodiscard]] int wait_process(pid_t pid, int* status = nullptr);
// How a child ended, from the status wait_process() gave: "exited with
// status N", "was killed by signal N (NAME)", or that it is not known.
std::string describe_ending(int status);
// Starts `command` (searched on PATH) with its standard input and output
// connected to f_out and f_in.  Fatal (exit 14) on failure.
pid_t piped_child(const std::vector<std::string>& command, int* f_in,
                  int* f_out);
// Forks a child that runs the server side of a local transfer on the
// channels; `args` are its arguments ("." and the destination).
pid_t local_child(const std::vector<std::string>& args, int* f_in, int* f_out);

// Forgets the recorded children, so that kill_all() reaches none of them and
// do_fork() has the whole table again (tests only).
void process_reset_for_tests();

}  // namespace dovex
