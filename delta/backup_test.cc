/*
 * Exercises both backup forms against real files in a scratch directory that is the working
 * directory, so relative names act as destination names. Each test sets the shared option and run
 * records, calls a backup function, then checks three things together: the result, run.io_error,
 * and what is on disk. Table-driven tests reuse one scratch directory, so every row must clear the
 * leftovers of the row before it. Cases that need root or a mount are skipped or narrowed when the
 * process lacks the privilege.
 */
#include "delta/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <optional>
#include <string>

#include "filelist/exclude.h"
#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of its statement, so the content is on disk before the
// chmod. The chmod also sets the mode of a file that already existed, which opening it would leave
// alone. A failed ASSERT returns from this helper only, not from the test.
void write_file(const std::string& name, const std::string& content,
                mode_t mode = 0644) {
  std::ofstream(name, std::ios::binary) << content;
  ASSERT_EQ(chmod(name.c_str(), mode), 0) << name;
}

// A missing file reads as an empty string, so tests compare against non-empty content to prove
// that the file is there.
std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat so that a link counts as an entry even when its target does not exist, as with the
// links to "t" below.
bool exists(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

// Describes a link itself, not its target. On failure the test is marked failed but goes on with a
// zeroed record.
struct stat status(const std::string& name) {
  struct stat st {};
  EXPECT_EQ(lstat(name.c_str(), &st), 0) << name;
  return st;
}

// Every name below the current directory with its type, mode, owner, size,
// time and link target: equal snapshots mean nothing was changed.
std::map<std::string, std::string> snapshot() {
  // The map sorts by path, so two snapshots compare equal whatever order the directory iterator
  // yields. The iterator does not descend through links to directories.
  std::map<std::string, std::string> result;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    struct stat st = status(e.path().string());
    std::ostringstream desc;
    desc << std::oct << st.st_mode << std::dec << ' ' << st.st_uid << ':'
         << st.st_gid << " s" << st.st_size << " t" << st.st_mtim.tv_sec << '.'
         << st.st_mtim.tv_nsec;
    if (S_ISLNK(st.st_mode))
      desc << " -> " << fs::read_symlink(e.path());
    result[e.path().string()] = desc.str();
  }
  return result;
}

// Each test runs in a fresh temporary directory, with the umask of 0 the
// program runs with and fresh option and run records.
class BackupTest : public ::testing::Test {
 protected:
  // The records are reset first because am_root is part of them. The umask is cleared before any
  // entry is created, so the modes passed to mkdir and mkfifo in the tests are the exact modes on
  // disk.
  void SetUp() override {
    reset_process_state();
    run.am_root = getuid() == 0;
    old_umask_ = umask(0);
    scratch_.emplace("backup");
    ASSERT_TRUE(scratch_->entered());
    dir_ = scratch_->path();
  }

  // File systems are detached before the scratch directory is given up, since a mount point in use
  // cannot be removed.
  void TearDown() override {
    for (const std::string& m : mounts_)
      umount2(m.c_str(), MNT_DETACH);
    reset_process_state();
    scratch_.reset();
    umask(old_umask_);
  }

  std::string dir_;
  // Absolute mount points; a test adds one right after mounting, so it is detached even when a
  // later ASSERT ends the test early.
  std::vector<std::string> mounts_;
  std::optional<scratch_dir> scratch_;
  mode_t old_umask_ = 0;
};

TEST_F(BackupTest, SimpleBackupRenamesOrKeepsTheOldFile) {
  struct simple_case {
    const char* what;
    std::function<void()> setup;
    std::string name;
    bool kept;
    std::function<void()> check;
  };
  // With the one-character suffix "~" this name grows to exactly max_path characters. No such file
  // is created, yet the result must be a failure and not "nothing to keep".
  const std::string too_long(max_path - 1, 'n');
  const simple_case cases[] = {
      {"replaced file", [] { write_file("x", "old"); }, "x", true,
       [] {
         EXPECT_FALSE(exists("x"));
         EXPECT_EQ(read_file("x~"), "old");
       }},
      {"older backup replaced",
       [] {
         write_file("x", "old");
         write_file("x~", "older");
       },
       "x", true, [] { EXPECT_EQ(read_file("x~"), "old"); }},
      {"nothing to keep", [] {}, "m", true, [] { EXPECT_FALSE(exists("m~")); }},
      {"backup name too long", [] {}, too_long, false, [] {}},
      {"rename fails",
       [] {
         write_file("x", "old");
         // A file cannot be renamed over a directory, not even by root, so this failure does not
         // depend on who runs the test.
         ASSERT_EQ(mkdir("x~", 0755), 0);
         write_file("x~/inside", "");
       },
       "x", false, [] { EXPECT_EQ(read_file("x"), "old"); }},
  };
  for (const simple_case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("x");
    fs::remove_all("x~");
    // io_error would otherwise carry over from a failing row into the next one.
    run.io_error = 0;
    c.setup();
    EXPECT_EQ(make_simple_backup(c.name.c_str()), c.kept);
    EXPECT_EQ(run.io_error, c.kept ? 0 : 1);
    c.check();
  }
}

// The tree's directories mirror the destination's: mode, owner and group,
// and the time, which stays right although entries are placed inside.
TEST_F(BackupTest, BackupTreeMirrorsDirectoriesForEverySpelling) {
  const std::string absolute = dir_ + "/bak";
  for (const char* spelling :
       {"bak", "bak/", "./bak", "././bak", "./bak/", absolute.c_str()}) {
    SCOPED_TRACE(spelling);
    // Both trees are rebuilt for each spelling, but the backup code's own record of mirrored
    // directories is not reset. What it remembers from the previous spelling must not make it skip
    // work in the new tree.
    fs::remove_all("a");
    fs::remove_all("bak");
    ASSERT_EQ(mkdir("a", 0750), 0);
    ASSERT_EQ(mkdir("a/b", 0700), 0);
    write_file("a/b/x", "old x", 0640);
    write_file("a/b/y", "old y");
    if (run.am_root) {
      ASSERT_EQ(lchown("a", 1, 2), 0);
    }
    // Sets only the modification time. This has to come after the files are written, because
    // creating an entry updates the time of its directory.
    const struct timespec t1[2] = {{0, UTIME_OMIT}, {1000000, 0}};
    const struct timespec t2[2] = {{0, UTIME_OMIT}, {2000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "a", t1, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, "a/b", t2, 0), 0);
    opt.backup_dir = spelling;

    // Moving x out changes the time of a/b itself, so by the second call the source directory no
    // longer shows 2000000. The mirrored directory must still show it after both calls.
    ASSERT_TRUE(keep_backup("a/b/x"));
    ASSERT_TRUE(keep_backup("a/b/y"));
    EXPECT_FALSE(exists("a/b/x"));
    EXPECT_EQ(read_file("bak/a/b/x"), "old x");
    EXPECT_EQ(read_file("bak/a/b/y"), "old y");
    EXPECT_EQ(status("bak/a/b/x").st_mode & 07777, 0640u);
    struct stat a = status("bak/a");
    struct stat b = status("bak/a/b");
    EXPECT_EQ(a.st_mode & 07777, 0750u);
    EXPECT_EQ(b.st_mode & 07777, 0700u);
    EXPECT_EQ(a.st_mtime, 1000000);
    EXPECT_EQ(b.st_mtime, 2000000);
    if (run.am_root) {
      EXPECT_EQ(a.st_uid, 1u);
      EXPECT_EQ(a.st_gid, 2u);
    }
    EXPECT_EQ(run.io_error, 0);
  }
}

// Each kind of entry is kept in the tree; a device node without the
// privilege to recreate it is not, and stays where it is.
TEST_F(BackupTest, EveryKindOfEntryIsKeptOrLeftInPlace) {
  struct kind_case {
    // Not only a trace label: the loop compares it with "directory with contents" to exempt that
    // row from the check that the entry is gone.
    const char* what;
    bool needs_root;
    std::function<void()> setup;  // also sets options
    const char* name;
    bool kept;
    std::function<void()> check;
  };
  auto link_to = [](const char* name) {
    return fs::read_symlink(name).string();
  };
  const kind_case cases[] = {
      {"file the rules exclude", false,
       [] {
         // An unusual mode, so a match in the backup cannot come from a default.
         write_file("x", "old", 0604);
         add_exclude("x", false);
       },
       "x", true,
       [] {
         EXPECT_EQ(read_file("bak/x"), "old");
         EXPECT_EQ(status("bak/x").st_mode & 07777, 0604u);
       }},
      {"link", false,
       [] {
         opt.preserve_links = true;
         ASSERT_EQ(symlink("t", "l"), 0);
       },
       "l", true, [&] { EXPECT_EQ(link_to("bak/l"), "t"); }},
      {"link while links are not preserved", false,
       [] { ASSERT_EQ(symlink("t", "l"), 0); }, "l", true,
       [&] { EXPECT_EQ(link_to("bak/l"), "t"); }},
      {"unsafe link with --safe-links", false,
       [] {
         opt.preserve_links = opt.safe_symlinks = true;
         opt.verbose = 1;
         ASSERT_EQ(symlink("../../out", "l"), 0);
       },
       "l", true, [&] { EXPECT_EQ(link_to("bak/l"), "../../out"); }},
      {"link replacing an older backup", false,
       [] {
         opt.preserve_links = true;
         ASSERT_EQ(symlink("new", "l"), 0);
         ASSERT_EQ(mkdir("bak", 0755), 0);
         // symlink() refuses a name that exists, so recreating the link over this older backup
         // takes more than one plain call.
         ASSERT_EQ(symlink("older", "bak/l"), 0);
       },
       "l", true,
       [&] {
         EXPECT_EQ(link_to("bak/l"), "new");
         // No temporary name is left beside it.
         EXPECT_EQ(std::distance(fs::directory_iterator("bak"),
                                 fs::directory_iterator()),
                   1);
       }},
      {"fifo, root with -D", true,
       [] {
         opt.preserve_devices = true;
         ASSERT_EQ(mkfifo("p", 0620), 0);
       },
       "p", true,
       [] {
         EXPECT_TRUE(S_ISFIFO(status("bak/p").st_mode));
         EXPECT_EQ(status("bak/p").st_mode & 07777, 0620u);
       }},
      {"fifo without the privilege", false,
       [] {
         // Drops the privilege in the run record only, so the row behaves the same when the tests
         // run as root.
         run.am_root = false;
         opt.preserve_devices = true;
         ASSERT_EQ(mkfifo("p", 0600), 0);
       },
       "p", false, [] { EXPECT_TRUE(S_ISFIFO(status("p").st_mode)); }},
      {"empty directory", false, [] { ASSERT_EQ(mkdir("d", 0710), 0); }, "d",
       true, [] { EXPECT_EQ(status("bak/d").st_mode & 07777, 0710u); }},
      {"directory with contents", false,
       [] {
         ASSERT_EQ(mkdir("d", 0755), 0);
         // The result is still true although the directory cannot go: its contents are entries of
         // their own, and the deletion pass reaches them before their directory.
         write_file("d/kept", "k");
       },
       "d", true,
       [] {
         EXPECT_EQ(read_file("d/kept"), "k");
         EXPECT_TRUE(fs::is_empty("bak/d"));
       }},
      {"nothing to keep", false, [] {}, "m", true,
       [] { EXPECT_FALSE(exists("bak/m")); }},
  };
  for (const kind_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && getuid() != 0)
      continue;
    // Covers the names the rows create; a row using another name must add it here.
    for (const char* n : {"x", "l", "p", "d", "bak"})
      fs::remove_all(n);
    // Options, run record and rules return to their defaults before setup, which may then override
    // any of them, including am_root and backup_dir.
    opt = options{};
    run = run_state{};
    run.am_root = getuid() == 0;
    exclude_reset_for_tests();
    opt.backup_dir = "bak";
    c.setup();
    EXPECT_EQ(keep_backup(c.name), c.kept);
    EXPECT_EQ(run.io_error, c.kept ? 0 : 1);
    // Kept entries have left their place, except a directory that still
    // holds something; an entry that was not kept is still there.
    if (c.kept && std::string(c.what) != "directory with contents") {
      EXPECT_FALSE(exists(c.name));
    }
    c.check();
  }
}

TEST_F(BackupTest, FailedBackupLeavesTheOldFile) {
  struct failure_case {
    const char* what;
    std::function<void()> setup;
  };
  // The slash and max_path - 3 letters make max_path - 2 characters; adding "/x" brings the backup
  // name to max_path.
  const std::string long_dir = "/" + std::string(max_path - 3, 'd');
  const failure_case cases[] = {
      {"backup directory is a file", [] { write_file("bak", ""); }},
      {"backup directory is the destination", [] { opt.backup_dir = "."; }},
      {"backup directory leads back to the destination",
       [this] { ASSERT_EQ(symlink(dir_.c_str(), "bak"), 0); }},
      {"backup name too long", [&] { opt.backup_dir = long_dir; }},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a link itself, not what it points to; in the third row that target is the scratch
    // directory.
    fs::remove_all("bak");
    run.io_error = 0;
    opt.backup_dir = "bak";
    write_file("x", "old", 0600);
    c.setup();
    // For "." and for the link back, the backup path is x itself. A rename of a file onto itself
    // succeeds and does nothing, so taking that for success would let the caller replace the only
    // copy.
    EXPECT_FALSE(keep_backup("x"));
    EXPECT_EQ(run.io_error, 1);
    EXPECT_EQ(read_file("x"), "old");
    EXPECT_EQ(status("x").st_mode & 07777, 0600u);
  }
}

// Onto another file system a move is a copy and a removal; the copy gets
// the old file's mode and no temporary file is left.
TEST_F(BackupTest, MoveToAnotherFileSystemCopies) {
  ASSERT_EQ(mkdir("mnt", 0755), 0);
  const std::string mnt = dir_ + "/mnt";
  // Mounting needs privilege, so an ordinary user sees this test skipped, not failed.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
  }
  mounts_.push_back(mnt);
  ASSERT_EQ(mkdir("a", 0755), 0);
  write_file("a/x", "old", 0640);
  opt.backup_dir = "mnt/bak";

  ASSERT_TRUE(keep_backup("a/x"));
  EXPECT_FALSE(exists("a/x"));
  EXPECT_EQ(read_file("mnt/bak/a/x"), "old");
  EXPECT_EQ(status("mnt/bak/a/x").st_mode & 07777, 0640u);
  // Lists the whole directory, so a leftover temporary name would show up beside x.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator("mnt/bak/a")) {
    left.push_back(e.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"x"});

  // Missing directories of the target are made on the way (ENOENT, then
  // EXDEV, then the copy).
  write_file("y", "y");
  ASSERT_TRUE(robust_move("y", "mnt/q/r/y"));
  EXPECT_EQ(read_file("mnt/q/r/y"), "y");
  EXPECT_FALSE(exists("y"));
}

TEST_F(BackupTest, DryRunChangesNothing) {
  ASSERT_EQ(mkdir("a", 0755), 0);
  write_file("a/x", "old");
  ASSERT_EQ(symlink("t", "a/l"), 0);
  ASSERT_EQ(mkdir("a/d", 0755), 0);
  // Taken after the setup and before any call; since the backup directory would lie below the
  // current one, creating it would also show as a difference.
  const auto before = snapshot();
  opt.dry_run = true;
  opt.preserve_links = true;
  opt.backup_dir = "bak";
  for (const char* name : {"a/x", "a/l", "a/d"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(keep_backup(name));
    // Can follow keep_backup on the same name only because the dry run left the entry in place.
    EXPECT_TRUE(make_simple_backup(name));
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(run.io_error, 0);
}

TEST_F(BackupTest, DeletionPassDeletesOnlyEarlierBackups) {
  struct name_case {
    const char* suffix;
    const char* name;
    bool is_backup;
  };
  // With ".bak", the five characters of "a.bak" exceed the suffix's four and end with it, so it is
  // a backup. ".bak" is no longer than the suffix, and "a.bak.c" ends in "ak.c", so neither is.
  const name_case cases[] = {
      {"~", "y~", true},          {"~", "d/y~", true},
      {"~", "~", false},          {"~", "y", false},
      {".bak", "a.bak", true},    {".bak", ".bak", false},
      {".bak", "a.bak.c", false},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " " + c.name);
    opt.backup_suffix = c.suffix;
    EXPECT_EQ(is_backup_name(c.name), c.is_backup);
  }
}

// A daemon module's rules: no backup goes under a name they refuse, in
// place or in the backup tree, and the old entry stays.
TEST_F(BackupTest, NoBackupUnderANameTheModuleRefuses) {
  // The first pattern hits the in-place name x.old, the second the top of the backup tree.
  add_module_exclude_line("*.old /secret", false);
  module_exclude_set_root();
  opt.backup_suffix = ".old";
  write_file("x", "old");
  EXPECT_FALSE(make_simple_backup("x"));
  EXPECT_EQ(read_file("x"), "old");
  EXPECT_FALSE(exists("x.old"));
  EXPECT_EQ(run.io_error, 1);

  run.io_error = 0;
  opt.backup_dir = "secret";
  EXPECT_FALSE(keep_backup("x"));
  EXPECT_EQ(read_file("x"), "old");
  EXPECT_FALSE(exists("secret"));
  EXPECT_EQ(run.io_error, 1);

  // The same file goes into a tree the rules allow, which shows that the refusals came from the
  // backup names and not from x.
  opt.backup_dir = "bak";
  EXPECT_TRUE(keep_backup("x"));
  EXPECT_EQ(read_file("bak/x"), "old");
}

}  // namespace
}  // namespace dovex
