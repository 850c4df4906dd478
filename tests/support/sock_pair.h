// A connected local stream socket pair for tests of the stream layer.  `a`
// is the end the stream layer uses and is non-blocking, as the program's
// descriptors are; `b` plays the peer with plain blocking calls.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "io/wire.h"

namespace dovex {

struct sock_pair {
  int a = -1;
  int b = -1;
  // With `both_nonblocking`, `b` is non-blocking too: for a test in which
  // the stream layer reads at `b` what it wrote at `a`.
  explicit sock_pair(bool both_nonblocking = false) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
      fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
      if (both_nonblocking)
        fcntl(b, F_SETFL, fcntl(b, F_GETFL) | O_NONBLOCK);
    }
  }
  ~sock_pair() {
    close_a();
    close_b();
  }
  sock_pair(const sock_pair&) = delete;
  sock_pair& operator=(const sock_pair&) = delete;
  void close_a() {
    if (a >= 0) close(a);
    a = -1;
  }
  void close_b() {
    if (b >= 0) close(b);
    b = -1;
  }
};

// Writes all of `v` to the blocking end `fd` (stops quietly if the other
// end is gone: the test's own checks then fail).
inline void put_bytes(int fd, const std::vector<uint8_t>& v) {
  size_t at = 0;
  while (at < v.size()) {
    ssize_t n = write(fd, v.data() + at, v.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Reads 4-byte integers from the blocking end `fd` until the other end is
// closed: what the stream layer wrote there with write_int.
inline std::vector<int32_t> get_ints(int fd) {
  std::vector<int32_t> ints;
  uint8_t buf[4];
  while (read(fd, buf, sizeof buf) == sizeof buf)
    ints.push_back(get_int32(buf));
  return ints;
}

}  // namespace dovex
