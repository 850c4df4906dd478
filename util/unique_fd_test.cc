#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dovex {
namespace {

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

int open_null() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Each descriptor is closed once, by its last owner: a moved-from owner, a
// released one or a reset one closing again would hit whatever took the
// freed number next (the lowest free number is always the one reused).
TEST(UniqueFdTest, ClosesOnceByItsLastOwner) {
  const int raw = open_null();
  ASSERT_GE(raw, 0);
  {
    unique_fd a(raw);
    unique_fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    {
      unique_fd c;
      c = std::move(b);
      EXPECT_EQ(c.get(), raw);
      EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
    // The number comes back for the next open; a and b must leave it alone.
    ASSERT_EQ(open_null(), raw);
  }
  EXPECT_TRUE(is_open(raw));
  close(raw);
}

TEST(UniqueFdTest, MoveAssignmentClosesWhatItHeld) {
  const int kept = open_null();
  const int replaced = open_null();
  ASSERT_GE(kept, 0);
  ASSERT_GE(replaced, 0);
  {
    unique_fd target(replaced);
    unique_fd source(kept);
    target = std::move(source);
    EXPECT_FALSE(is_open(replaced));
    EXPECT_TRUE(is_open(kept));
    auto& self = target;
    target = std::move(self);
    EXPECT_TRUE(is_open(kept));
  }
  EXPECT_FALSE(is_open(kept));
}

TEST(UniqueFdTest, ReleaseHandsTheDescriptorOver) {
  const int raw = open_null();
  ASSERT_GE(raw, 0);
  int taken;
  {
    unique_fd fd(raw);
    taken = fd.release();
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.release(), -1);
  }
  EXPECT_EQ(taken, raw);
  EXPECT_TRUE(is_open(raw));
  close(raw);
}

TEST(UniqueFdTest, ResetClosesTheOldOneOnly) {
  const int first = open_null();
  const int second = open_null();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  unique_fd fd(first);
  fd.reset(first);  // the same number: nothing to close
  EXPECT_TRUE(is_open(first));
  fd.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  EXPECT_EQ(fd.get(), second);
  fd.reset();
  EXPECT_FALSE(is_open(second));
  EXPECT_FALSE(fd);
}

// A caller reports errno of the step that failed after its owner let go;
// a failing close (here of a number already closed) must not replace it.
TEST(UniqueFdTest, ImplicitClosesKeepErrno) {
  int stale = open_null();
  ASSERT_GE(stale, 0);
  close(stale);
  {
    unique_fd fd(stale);
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);

  unique_fd fd(stale);
  errno = EROFS;
  fd.reset();
  EXPECT_EQ(errno, EROFS);
}

TEST(UniqueFdTest, CloseReportsItsResult) {
  unique_fd fd(open_null());
  const int raw = fd.get();
  ASSERT_GE(raw, 0);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(is_open(raw));
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.close(), 0);  // nothing held

  unique_fd stale(raw);  // closed already
  errno = 0;
  EXPECT_EQ(stale.close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale);
}

}  // namespace
}  // namespace dovex
