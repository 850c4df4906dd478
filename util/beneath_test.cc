// Names resolved beneath the destination root never lead outside it.
#include "util/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fresh_state.h"

namespace dovex {
namespace {

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    char tmpl[] = "/tmp/dovex-beneath.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    ASSERT_EQ(mkdir((top_ + "/root").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top_ + "/root/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top_ + "/outside").c_str(), 0755), 0);
    // Links that lead out, and one that stays inside.
    ASSERT_EQ(symlink("../outside", (top_ + "/root/up").c_str()), 0);
    ASSERT_EQ(symlink((top_ + "/outside").c_str(), (top_ + "/root/abs").c_str()),
              0);
    ASSERT_EQ(symlink("sub", (top_ + "/root/inside").c_str()), 0);
    int fd = open((top_ + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    beneath_set_root(fd);
  }
  void TearDown() override {
    reset_process_state();
    std::string cmd = "rm -rf " + top_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  bool exists(const std::string& rel) {
    struct stat st;
    return lstat((top_ + "/" + rel).c_str(), &st) == 0;
  }
  std::string top_;
};

TEST_F(BeneathTest, CreatesInsideTheRoot) {
  int fd = open_beneath("sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(exists("root/sub/new"));
  // A link whose target stays beneath the root may be passed through.
  fd = open_beneath("inside/other", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(exists("root/sub/other"));
}

TEST_F(BeneathTest, RefusesEveryWayOut) {
  for (const char* name : {"up/passwd", "abs/passwd", "../outside/x",
                           "/tmp/x", "sub/../../outside/x"}) {
    SCOPED_TRACE(name);
    errno = 0;
    int fd = open_beneath(name, O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(fd, -1);
    if (fd >= 0) close(fd);
  }
  EXPECT_FALSE(exists("outside/passwd"));
  EXPECT_FALSE(exists("outside/x"));
}

TEST_F(BeneathTest, FinalLinkIsNeverFollowed) {
  EXPECT_EQ(open_beneath("up", O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(BeneathTest, ParentForAtCalls) {
  std::string leaf;
  beneath_dir dir = beneath_parent("sub/made", &leaf);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(leaf, "made");
  EXPECT_EQ(mkdirat(dir.fd(), leaf.c_str(), 0755), 0);
  EXPECT_TRUE(exists("root/sub/made"));
  EXPECT_FALSE(beneath_parent("up/made", &leaf).ok());
  EXPECT_FALSE(beneath_parent("/etc/made", &leaf).ok());
}

// Under a daemon module's rules even a link that stays beneath the root is
// not passed through, also when old links may otherwise be followed.
TEST_F(BeneathTest, RefusedLinksAreNotPassedThroughEvenInside) {
  beneath_follow_old_links(time(nullptr) + 60);
  beneath_refuse_links(true);
  EXPECT_EQ(open_beneath("inside/other", O_WRONLY | O_CREAT | O_EXCL, 0600),
            -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(open_beneath_path("inside"), -1);
  EXPECT_EQ(open_beneath("up/old", O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
  EXPECT_FALSE(exists("root/sub/other"));
  EXPECT_FALSE(exists("outside/old"));
  // Real directories still resolve.
  int fd = open_beneath("sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_F(BeneathTest, OldLinksMayLeadOutsideOnlyWhenAllowed) {
  // Links older than the run (here: all of them) may be followed...
  beneath_follow_old_links(time(nullptr) + 60);
  int fd = open_beneath("up/old", O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_TRUE(exists("outside/old"));
  // ...but never "..", and never links made during the run.
  EXPECT_EQ(open_beneath("sub/../../outside/x", O_WRONLY | O_CREAT, 0600), -1);
  beneath_follow_old_links(time(nullptr) - 60);
  EXPECT_EQ(open_beneath("up/young", O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_FALSE(exists("outside/young"));
}

// The user's own directories for the receiving side: inside the destination
// they stay relative (and so confined); one that leads out with ".." is
// placed against the directory the root stands for.
TEST_F(BeneathTest, UserDirectoriesKeepTheirMeaningBeneathTheRoot) {
  const std::string base = top_ + "/root";
  struct {
    std::optional<std::string> given;
    std::optional<std::string> with_base;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"bak", "bak"},
      {"sub/bak", "sub/bak"},
      {"/abs/bak", "/abs/bak"},
      {"../bak", base + "/../bak"},
      {"sub/../../bak", base + "/sub/../../bak"},
      {"..x/bak", "..x/bak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    // The root of SetUp has no user base: every directory stays as given.
    EXPECT_EQ(user_dir(c.given), c.given);
  }
  int fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  beneath_set_root(fd, base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    EXPECT_EQ(user_dir(c.given), c.with_base);
  }
  beneath_set_root(-1);
  EXPECT_EQ(user_dir(std::string("../bak")), "../bak");
}

}  // namespace
}  // namespace dovex
