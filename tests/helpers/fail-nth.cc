// fail-nth.so: a preloaded library that disturbs the n-th call of read or
// write in a process, for tests of how a transfer copes with a failing disk
// or a process killed at a chosen point.  Set by the environment:
//
//   FAIL_CALL    "read" (read and pread) or "write"; nothing happens unset
//   FAIL_NTH     which matching call is disturbed (1 is the first)
//   FAIL_PATH    only calls on descriptors whose path starts with this are
//                counted (so the connection is not hit unless asked)
//   FAIL_ERRNO   "EIO" or "ENOSPC": that call fails with this error, and so
//                does every later matching one
//   FAIL_STOP    a file name: instead of failing, the process writes its id
//                to this file and stops itself (SIGSTOP) before the call;
//                once continued the call goes ahead.  This happens once.
//
// The count is per process; a forked child starts from its parent's.
#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long matching_calls;
bool stopped_once;

using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using pread_fn = ssize_t (*)(int, void*, size_t, off_t);

bool path_matches(int fd) {
  const char* prefix = getenv("FAIL_PATH");
  if (prefix == nullptr || *prefix == '\0')
    return true;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0)
    return false;
  target[n] = '\0';
  return strncmp(target, prefix, strlen(prefix)) == 0;
}

int errno_named(const char* name) {
  if (name != nullptr && strcmp(name, "ENOSPC") == 0)
    return ENOSPC;
  return EIO;
}

void stop_here(const char* pid_file) {
  stopped_once = true;
  FILE* f = fopen(pid_file, "w");
  if (f != nullptr) {
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    fclose(f);
  }
  raise(SIGSTOP);
}

// 0 when the call goes ahead, else the errno it must fail with.
int disturbance(const char* call, int fd) {
  const char* wanted = getenv("FAIL_CALL");
  if (wanted == nullptr || strcmp(wanted, call) != 0 || !path_matches(fd))
    return 0;
  const long nth = atol(getenv("FAIL_NTH") ? getenv("FAIL_NTH") : "1");
  if (++matching_calls < nth)
    return 0;
  const char* pid_file = getenv("FAIL_STOP");
  if (pid_file != nullptr && *pid_file != '\0') {
    if (!stopped_once)
      stop_here(pid_file);
    return 0;
  }
  return errno_named(getenv("FAIL_ERRNO"));
}

ssize_t pread_via(const char* name, int fd, void* buf, size_t len,
                  off_t offset) {
  const int err = disturbance("read", fd);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, name))(fd, buf, len,
                                                            offset);
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t len) {
  const int err = disturbance("read", fd);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"))(fd, buf, len);
}

ssize_t pread(int fd, void* buf, size_t len, off_t offset) {
  return pread_via("pread", fd, buf, len, offset);
}

ssize_t pread64(int fd, void* buf, size_t len, off_t offset) {
  return pread_via("pread64", fd, buf, len, offset);
}

ssize_t write(int fd, const void* buf, size_t len) {
  const int err = disturbance("write", fd);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"))(fd, buf, len);
}

}  // extern "C"
