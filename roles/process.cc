// Child processes and their channels.
#include "roles/process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "profile.h"
#include "roles/roles.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/run_state.h"
#include "util/signals.h"

namespace dovex {
namespace {

// Children recorded by this process (and inherited from its parent).
std::array<pid_t, max_pids> all_pids{};
size_t num_pids = 0;

// The two channels of a child: to-child and from-child pairs.  Both
// processes have all four ends after the fork and close the other's.
struct child_channels {
  unique_fd to[2];    // [0] becomes the child's stdin, [1] the parent's f_out
  unique_fd from[2];  // [0] is the parent's f_in, [1] becomes the child's
                      // stdout
};

child_channels make_channels() {
  child_channels c;
  if (channel_pair(c.to) < 0 || channel_pair(c.from) < 0)
    fatal(EXIT_CHILD, "pipe: %s\n", strerror(errno));
  return c;
}

// In the child: the to-child pair's end becomes stdin, the from-child pair's
// end stdout.
void connect_child_stdio(child_channels& c) {
  if (dup2(c.to[0].get(), STDIN_FILENO) < 0 || c.to[1].close() < 0 ||
      c.from[0].close() < 0 || dup2(c.from[1].get(), STDOUT_FILENO) < 0) {
    fatal(EXIT_CHILD, "Failed to dup/close : %s\n", strerror(errno));
  }
  // An end that already was the standard descriptor stays open as it.
  if (c.to[0].get() == STDIN_FILENO)
    (void)c.to[0].release();
  if (c.from[1].get() == STDOUT_FILENO)
    (void)c.from[1].release();
  c.to[0].reset();
  c.from[1].reset();
}

void keep_parent_ends(child_channels& c, int* f_in, int* f_out) {
  if (c.from[1].close() < 0 || c.to[0].close() < 0) {
    fatal(EXIT_CHILD, "Failed to close : %s\n", strerror(errno));
  }
  // The connection to the child is the caller's for the rest of the run.
  *f_in = c.from[0].release();
  *f_out = c.to[1].release();
}

void forget_child(pid_t pid) {
  auto end = all_pids.begin() + static_cast<std::ptrdiff_t>(num_pids);
  auto it = std::find(all_pids.begin(), end, pid);
  if (it == end)
    return;
  std::copy(it + 1, end, it);
  --num_pids;
  all_pids[num_pids] = 0;
}

}  // namespace

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_NONBLOCK))
    return;
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void set_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || !(flags & O_NONBLOCK))
    return;
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int fd_pair(int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
    return -1;
  set_nonblocking(fds[0]);
  set_nonblocking(fds[1]);
  return 0;
}

int fd_pair(unique_fd ends[2]) {
  int fds[2];
  if (fd_pair(fds) < 0)
    return -1;
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  return 0;
}

int channel_pair(unique_fd ends[2]) {
  if constexpr (!profile.earlier_release)
    return fd_pair(ends);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0)
    return -1;
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  return 0;
}

void set_connection_mode(int fd) {
  if constexpr (!profile.earlier_release)
    set_nonblocking(fd);
  else
    (void)fd;
}

pid_t do_fork() {
  if (num_pids == all_pids.size()) {
    rprintf(KIND_ERROR, "fork: too many child processes\n");
    exit_cleanup(EXIT_CHILD);
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid > 0)
    all_pids[num_pids++] = pid;
  return pid;
}

void kill_all(int sig) {
  pid_t me = getpid();
  for (size_t i = 0; i < num_pids; ++i) {
    if (all_pids[i] != me)
      kill(all_pids[i], sig);
  }
}

int wait_process(pid_t pid, int* status) {
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, 0);
    if (r == pid)
      break;
    if (r < 0 && errno == EINTR) {
      check_signals();
      continue;
    }
    if (status)
      *status = -1;
    return EXIT_SIGNAL;  // the status is lost: not a success
  }
  forget_child(pid);
  if (status)
    *status = st;
  return WIFEXITED(st) ? WEXITSTATUS(st) : EXIT_SIGNAL;
}

std::string describe_ending(int status) {
  char text[128];
  if (status != -1 && WIFEXITED(status)) {
    snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
  } else if (status != -1 && WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = strsignal(sig);
    snprintf(text, sizeof text, "was killed by signal %d (%s)", sig,
             name ? name : "unknown");
  } else {
    snprintf(text, sizeof text, "ended in a way not known");
  }
  return text;
}

pid_t piped_child(const std::vector<std::string>& command, int* f_in,
                  int* f_out) {
  child_channels c = make_channels();
  pid_t pid = do_fork();
  if (pid < 0)
    fatal(EXIT_CHILD, "fork: %s\n", strerror(errno));
  if (pid == 0) {
    connect_child_stdio(c);
    // Remote-shell programs expect ordinary blocking descriptors (the
    // earlier release's pipes are).
    if constexpr (!profile.earlier_release) {
      set_blocking(STDIN_FILENO);
      set_blocking(STDOUT_FILENO);
    }
    umask(run.orig_umask);
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& word : command) {
      argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    rprintf(KIND_ERROR, "Failed to exec %s : %s\n", argv[0], strerror(errno));
    exit_cleanup(EXIT_CHILD);
  }
  keep_parent_ends(c, f_in, f_out);
  return pid;
}

pid_t local_child(const std::vector<std::string>& args, int* f_in, int* f_out) {
  child_channels c = make_channels();
  pid_t pid = do_fork();
  if (pid < 0)
    fatal(EXIT_CHILD, "fork: %s\n", strerror(errno));
  if (pid == 0) {
    run.am_sender = !run.am_sender;
    run.am_server = true;
    connect_child_stdio(c);
    start_server(STDIN_FILENO, STDOUT_FILENO, args);
  }
  keep_parent_ends(c, f_in, f_out);
  return pid;
}

void process_reset_for_tests() {
  all_pids = {};
  num_pids = 0;
}

}  // namespace dovex
