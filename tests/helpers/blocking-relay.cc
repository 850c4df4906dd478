// blocking-relay COMMAND [ARG]...: runs COMMAND with its standard input and
// output on pipes and relays between them and its own standard input and
// output, one direction at a time, with blocking writes.
//
// A remote shell that works like this couples the two directions: while
// it waits to hand bytes to the far side it forwards nothing from it.  A
// sender stuck writing to it must therefore read its own input meanwhile,
// or both stop for ever.  Exits with COMMAND's exit status.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "util/syscall.h"

namespace {

// Writes all of buf, blocking; false when the reader is gone.
bool write_all(int fd, const char* buf, ssize_t len) {
  return dovex::full_write(fd, buf, static_cast<size_t>(len)) == len;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: blocking-relay COMMAND [ARG]...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // a reader gone is a failed write
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) {
    perror("pipe");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
      close(fd);
    execvp(argv[1], argv + 1);
    perror(argv[1]);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  int child_in = to_child[1];
  const int child_out = from_child[0];
  bool client_open = true;
  static char buf[65536];
  for (;;) {
    pollfd fds[2] = {{child_out, POLLIN, 0},
                     {client_open ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (fds[0].revents) {
      ssize_t n = read(child_out, buf, sizeof buf);
      if (n <= 0 || !write_all(STDOUT_FILENO, buf, n))
        break;
    }
    if (fds[1].revents) {
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0 || !write_all(child_in, buf, n)) {
        client_open = false;
        close(child_in);
      }
    }
  }
  close(child_out);
  if (client_open)
    close(child_in);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
