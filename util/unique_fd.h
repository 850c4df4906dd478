// A move-only owner of one file descriptor, for code that opens a
// descriptor and leaves on more than one path (early returns, error
// branches).
//
//   unique_fd fd(do_open(path, O_RDONLY, 0));
//   if (!fd) { report errno; return; }
//   ... fd.get() ...            closed on every return from here
//   hand_over(fd.release());    or ownership passes on
//
// The exit path ends in _exit, so an owner still alive when the process
// ends is never destroyed: a descriptor the exit path must close is
// registered with it as a plain number (delta/partial_file.h) while its
// owner keeps it for the ordinary paths.
//
// The destructor and reset() keep errno as it was, so that a caller can
// still report the step that failed before the descriptor went.  close()
// is for a close whose result counts (delayed write errors show there).
#pragma once

#include <unistd.h>

#include <cerrno>

namespace dovex {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  // The descriptor, or -1; it stays owned.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller (or whoever it
  // hands it to) now closes it.  -1 when none was held.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes what is held, errno untouched, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      const int saved_errno = errno;
      ::close(fd_);
      errno = saved_errno;
    }
    fd_ = fd;
  }

  // Closes what is held now: what close() returns (0 when nothing was
  // held), errno set on failure.  Holds nothing afterwards, either way.
  [[nodiscard]] int close() {
    const int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace dovex
