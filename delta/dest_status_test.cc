// Statuses noted while the list arrives stand in for the generator's own
// look-ups only while they are what a look-up would give: resolved beneath
// the destination, in the same directory, with nothing changed since.
#include "delta/dest_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filelist/flist.h"
#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"
#include "util/beneath.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace dovex {
namespace {

class DestStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    scratch_.emplace("dest-status");
    ASSERT_TRUE(scratch_->entered());
    top_ = scratch_->path();
    // dst/ is the destination: a file, a directory with a file, a link
    // out of it; outside/ lies beside it.
    ASSERT_EQ(mkdir("dst", 0755), 0);
    ASSERT_EQ(mkdir("dst/sub", 0700), 0);
    ASSERT_EQ(mkdir("outside", 0755), 0);
    write("dst/file", "12345");
    write("dst/sub/inner", "x");
    write("outside/secret", "secret");
    ASSERT_EQ(symlink("../outside", "dst/out"), 0);
  }

  void TearDown() override {
    reset_process_state();
    scratch_.reset();
  }

  static void write(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text, strlen(text)),
              static_cast<ssize_t>(strlen(text)));
    close(fd);
  }

  // An entry of list_ named DIR/BASE (no directory when `dir` is null).
  file_entry* entry(const char* dir, const char* base) {
    file_entry* f = list_.new_entry();
    if (dir)
      f->dirname = list_.store(dir, strlen(dir));
    f->basename = list_.store(base, strlen(base));
    return f;
  }

  // Notes `files` as the receiving side does while the list arrives, in
  // `dir`, on `threads` helpers, then makes `root` the destination root as
  // do_recv does.
  void note_all(const char* dir, const std::vector<file_entry*>& files,
                const char* root = "dst", int threads = 0) {
    dest_status_begin(dir, threads);
    for (file_entry* f : files)
      dest_status_note(f);
    dest_status_end();
    EXPECT_EQ(beneath_root(), -1);  // nothing resolves beneath it after
    int fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    beneath_set_root(fd);
    dest_status_confirm(fd);
  }

  std::string top_;
  std::optional<scratch_dir> scratch_;
  file_list list_;
};

// Each noted status is what lstat gives for the name beneath the
// destination; a name that leads out of it gives an error, never the
// status of what lies outside.
TEST_F(DestStatusTest, NotedStatusIsTheLookUpBeneathTheRoot) {
  file_entry* file = entry(nullptr, "file");
  file_entry* sub = entry(nullptr, "sub");
  file_entry* inner = entry("sub", "inner");
  file_entry* missing = entry("sub", "missing");
  file_entry* out = entry(nullptr, "out");
  file_entry* secret = entry("out", "secret");
  note_all("dst", {file, sub, inner, missing, out, secret});

  const struct {
    const char* path;  // relative to the test directory
    file_entry* f;
  } present[] = {{"dst/file", file},
                 {"dst/sub", sub},
                 {"dst/sub/inner", inner},
                 {"dst/out", out}};
  for (const auto& c : present) {
    SCOPED_TRACE(c.path);
    struct stat want, got;
    ASSERT_EQ(lstat(c.path, &want), 0);
    int result = 99;
    ASSERT_TRUE(dest_status_take(c.f, &got, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got.st_mode, want.st_mode);
    EXPECT_EQ(got.st_size, want.st_size);
    EXPECT_EQ(got.st_mtime, want.st_mtime);
    EXPECT_EQ(got.st_uid, want.st_uid);
    EXPECT_EQ(got.st_gid, want.st_gid);
    EXPECT_EQ(got.st_dev, want.st_dev);
    EXPECT_EQ(got.st_ino, want.st_ino);
  }

  struct stat st;
  int result = 0;
  ASSERT_TRUE(dest_status_take(missing, &st, &result));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(dest_status_take(secret, &st, &result));
  EXPECT_EQ(result, -1);
  EXPECT_NE(errno, ENOENT);  // refused, not merely absent
}

// Helper threads note what a look-up on the receiving thread gives, for
// every name of a list many batches long, in directories, missing, or
// leading out of the destination.
TEST_F(DestStatusTest, HelperThreadsNoteWhatALookUpGives) {
  enum class found { yes, missing, refused };
  struct expectation {
    file_entry* f;
    std::string path;  // relative to the test directory
    found how;
  };
  std::vector<expectation> want;
  ASSERT_EQ(mkdir("dst/many", 0755), 0);
  want.push_back({entry(nullptr, "many"), "dst/many", found::yes});
  for (int d = 0; d < 6; ++d) {
    const std::string dir = "many/d" + std::to_string(d);
    ASSERT_EQ(mkdir(("dst/" + dir).c_str(), 0700 | (d << 3)), 0);
    want.push_back({entry("many", dir.c_str() + 5), "dst/" + dir, found::yes});
    for (int i = 0; i < 200; ++i) {
      const std::string base = "f" + std::to_string(i);
      const std::string path = "dst/" + dir + "/" + base;
      if (i % 50 != 7)
        write(path.c_str(), std::string(static_cast<size_t>(i), 'x').c_str());
      want.push_back({entry(dir.c_str(), base.c_str()), path,
                      i % 50 == 7 ? found::missing : found::yes});
    }
    want.push_back({entry("out", "secret"), "outside/secret", found::refused});
  }
  std::vector<file_entry*> files;
  for (const expectation& e : want)
    files.push_back(e.f);

  for (int threads : {0, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " helper threads");
    note_all("dst", files, "dst", threads);
    for (const expectation& e : want) {
      SCOPED_TRACE(e.path);
      struct stat got;
      int result = 99;
      ASSERT_TRUE(dest_status_take(e.f, &got, &result));
      if (e.how != found::yes) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno == ENOENT, e.how == found::missing);
        continue;
      }
      struct stat st;
      ASSERT_EQ(lstat(e.path.c_str(), &st), 0);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(got.st_mode, st.st_mode);
      EXPECT_EQ(got.st_size, st.st_size);
      EXPECT_EQ(got.st_mtime, st.st_mtime);
    }
    beneath_set_root(-1);
    dest_status_free();
  }
}

// With --relative the list's leading "/" is stripped before the names are
// used, so it is stripped for the look-up too; without it such a name is
// refused later and never looked up.
TEST_F(DestStatusTest, LeadingSlashOnlyWithRelative) {
  for (bool relative : {true, false}) {
    SCOPED_TRACE(relative ? "relative" : "plain");
    opt.relative_paths = relative;
    file_entry* f = entry("/sub", "inner");
    note_all("dst", {f});
    struct stat st;
    int result = -1;
    EXPECT_EQ(dest_status_take(f, &st, &result), relative);
    if (relative) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    beneath_set_root(-1);
    dest_status_free();
  }
}

// Statuses are only kept while a look-up would still give them: any change
// made through the wrappers drops them, and so does a destination root
// that is another directory than the one they were noted in.
TEST_F(DestStatusTest, DroppedWhenTheyMayBeOutOfDate) {
  ASSERT_EQ(mkdir("other", 0755), 0);
  const struct {
    const char* name;
    const char* root;
    bool change;
  } cases[] = {
      {"kept", "dst", false},
      {"a change was made", "dst", true},
      {"another root", "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_entry* f = entry(nullptr, "file");
    note_all("dst", {f}, c.root);
    if (c.change) {
      ASSERT_EQ(do_mkdir("made", 0755), 0);
    }
    struct stat st;
    int result = -1;
    EXPECT_EQ(dest_status_take(f, &st, &result),
              !c.change && strcmp(c.root, "dst") == 0);
    beneath_set_root(-1);
    dest_status_free();
  }
}

// Nothing is noted for a destination that is not an existing directory,
// while listing, or when links are followed.
TEST_F(DestStatusTest, NothingNotedWhereTheRootIsUnsettled) {
  const struct {
    const char* name;
    const char* dir;
    bool list_only;
    bool copy_links;
  } cases[] = {
      {"missing destination", "nowhere", false, false},
      {"a file", "dst/file", false, false},
      {"listing", "dst", true, false},
      {"following links", "dst", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run.list_only = c.list_only;
    opt.copy_links = c.copy_links;
    file_entry* f = entry(nullptr, "file");
    note_all(c.dir, {f});
    struct stat st;
    int result = -1;
    EXPECT_FALSE(dest_status_take(f, &st, &result));
    beneath_set_root(-1);
    dest_status_free();
  }
}

}  // namespace
}  // namespace dovex
