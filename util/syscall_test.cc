/*
 * Runs the file-system wrappers on real files inside a temporary directory that the fixture sets
 * up for each test. One table of changing calls is used three ways: as ordinary calls, in a dry
 * run, and while listing or read-only; where nothing may change, snapshots of the tree taken
 * before and after are compared. The unlink() defined here takes the place of the C library's, so
 * that a test can make one chosen name look busy. The wrappers read global option and run records,
 * so the fixture resets these around each test.
 */
#include "util/syscall.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

// Linux deletes the name of a running program without complaint, so the
// busy-file path of robust_unlink is reached by making unlink() report
// ETXTBSY for this one name.  Every other call goes to the C library.
std::string busy_unlink_path;

}  // namespace
}  // namespace dovex

// A definition in the program itself is found before the C library's, so do_unlink ends up here
// for names it passes to unlink(). The comparison is on the exact spelling: with sub/prog set,
// ./sub/prog would go through to the real call.
extern "C" int unlink(const char* path) noexcept {
  if (!dovex::busy_unlink_path.empty() && dovex::busy_unlink_path == path) {
    errno = ETXTBSY;
    return -1;
  }
  using unlink_fn = int (*)(const char*);
  // RTLD_NEXT finds the definition after this one; calling unlink() by name here would recurse
  // without end. The lookup is done once and kept.
  static const auto real_unlink =
      reinterpret_cast<unlink_fn>(dlsym(RTLD_NEXT, "unlink"));
  return real_unlink(path);
}

namespace dovex {
namespace {

void write_file(const char* name, const std::string& content,
                mode_t mode = 0644) {
  // The stream is a temporary, closed at the end of this statement, so the content is on file
  // before the mode is set.
  std::ofstream(name, std::ios::binary) << content;
  ASSERT_EQ(chmod(name, mode), 0) << name;
}

std::string read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string, just as an empty file does.
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const char* name) {
  struct stat st;
  // lstat, so that a link counts as existing even when its target is missing.
  return lstat(name, &st) == 0;
}

// Every name below the current directory with its type, mode, owner, link
// count, size and modification time: two equal snapshots mean nothing was
// changed.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> result;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0)
      continue;
    std::ostringstream desc;
    // Content and access time are left out, so a test may read files between two snapshots and
    // still expect them to be equal.
    desc << std::oct << st.st_mode << std::dec << ' ' << st.st_uid << ':'
         << st.st_gid << " n" << st.st_nlink << " s" << st.st_size << " t"
         << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
    result[entry.path().string()] = desc.str();
  }
  return result;
}

// Each test runs in a fresh temporary directory, with the umask of 0 the
// program runs with and fresh option and run records.
class SyscallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    old_umask_ = umask(0);
    scratch_.emplace("syscall");
    // A fatal failure in SetUp keeps the test body from running, so its relative names are not
    // applied to some other directory.
    ASSERT_TRUE(scratch_->entered());
    dir_ = scratch_->path();
  }

  void TearDown() override {
    // Cleared before the scratch directory goes, so that the cleanup cannot meet the faked
    // ETXTBSY.
    busy_unlink_path.clear();
    reset_process_state();
    scratch_.reset();
    umask(old_umask_);
  }

  // f (with content), u and r (to be unlinked and renamed), d (empty
  // directory).
  void make_sample_tree() {
    write_file("f", "data");
    write_file("u", "");
    write_file("r", "");
    ASSERT_EQ(mkdir("d", 0755), 0);
  }

  std::string dir_;
  std::optional<scratch_dir> scratch_;
  mode_t old_umask_ = 0;
};

// One call of a changing wrapper, with the name shown in failure traces. The names inside the
// calls are relative, so the sample tree has to be in the current directory when they run.
struct change_op {
  const char* name;
  std::function<int()> call;
};

// The changing wrappers, applied to the sample tree.
const change_op change_ops[] = {
    {"unlink", [] { return do_unlink("u"); }},
    {"symlink", [] { return do_symlink("f", "s"); }},
    {"link", [] { return do_link("f", "h"); }},
    {"lchown", [] { return do_lchown("f", 1, 2); }},
    {"mknod", [] { return do_mknod("n", S_IFIFO | 0600, 0); }},
    {"rmdir", [] { return do_rmdir("d"); }},
    {"chmod", [] { return do_chmod("f", 0600); }},
    {"mkdir", [] { return do_mkdir("m", 0700); }},
    {"rename", [] { return do_rename("r", "g"); }},
    {"set_modtime", [] { return set_modtime("f", 1000000); }},
};

TEST_F(SyscallTest, WrappersChangeTheFileSystem) {
  make_sample_tree();
  // The calls build on one another in table order: f is linked, given to 1:2, then has its mode
  // and time set, and the checks below look at the sum. Giving a file away takes privilege on
  // Linux, and so do the later changes to a file that now belongs to user 1.
  for (const auto& op : change_ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(), 0) << strerror(errno);
  }

  struct stat st;
  EXPECT_FALSE(exists("u"));
  EXPECT_EQ(std::filesystem::read_symlink("s"), "f");
  ASSERT_EQ(lstat("f", &st), 0);
  // The names f and h share one inode; the symbolic link s adds nothing to the count.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 2u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 1000000);
  ASSERT_EQ(lstat("n", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(exists("d"));
  ASSERT_EQ(lstat("m", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(exists("r"));
  EXPECT_TRUE(exists("g"));

  int fd = do_open("w", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  ASSERT_EQ(lstat("w", &st), 0);
  // The mode arrives unreduced because the fixture set the umask to 0.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SyscallTest, DryRunChangesNothing) {
  make_sample_tree();
  auto before = snapshot();
  opt.dry_run = true;

  for (const auto& op : change_ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(), 0);
  }
  EXPECT_EQ(set_modtime("f", 1000000), 0);
  // There is no descriptor or name to hand back in a dry run, so do_open and do_mktemp fail where
  // the other wrappers report success. copy_file returns 0 before it would need either.
  EXPECT_EQ(do_open("w", O_WRONLY | O_CREAT, 0644), -1);
  std::string templ = "t.XXXXXX";
  EXPECT_FALSE(do_mktemp(templ));
  EXPECT_EQ(copy_file("f", "c", 0644), 0);
  EXPECT_EQ(robust_unlink("f"), 0);
  create_directory_path("x/y");
  EXPECT_EQ(snapshot(), before);

  // An open that only reads changes nothing and still works; the 4 bytes are "data".
  int fd = do_open("f", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(read(fd, buf, sizeof buf), 4);
  close(fd);
}

TEST_F(SyscallTest, ListOnlyAndReadOnlyRefuseChanges) {
  make_sample_tree();
  auto before = snapshot();
  const struct {
    const char* name;
    bool run_state::*flag;
  } modes[] = {{"list_only", &run_state::list_only},
               {"read_only", &run_state::read_only}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    // Starts from a fresh record so that one flag alone is set in each round, and each is shown to
    // be enough by itself.
    run = run_state{};
    run.*mode.flag = true;
    for (const auto& op : change_ops) {
      SCOPED_TRACE(op.name);
      // Cleared so that an EROFS left by the previous call cannot satisfy the check.
      errno = 0;
      EXPECT_EQ(op.call(), -1);
      EXPECT_EQ(errno, EROFS);
    }
    // The last entry has a read-only access mode but would still empty the file, so looking at the
    // access mode alone would let it pass.
    const int write_flags[] = {O_WRONLY | O_CREAT, O_RDWR, O_RDONLY | O_TRUNC};
    for (int flags : write_flags) {
      SCOPED_TRACE(flags);
      errno = 0;
      EXPECT_EQ(do_open("f", flags, 0644), -1);
      EXPECT_EQ(errno, EROFS);
    }
    std::string templ = "t.XXXXXX";
    errno = 0;
    EXPECT_FALSE(do_mktemp(templ));
    EXPECT_EQ(errno, EROFS);
    // Opening the source for reading succeeds here; the copy stops when do_mktemp refuses to give
    // a temporary name.
    EXPECT_EQ(copy_file("f", "c", 0644), -1);
    EXPECT_EQ(snapshot(), before);

    int fd = do_open("f", O_RDONLY, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    char buf[8];
    EXPECT_EQ(read(fd, buf, sizeof buf), 4);
    close(fd);
  }
}

TEST_F(SyscallTest, DoMktempNamesAFreeFile) {
  write_file("t.taken", "");
  std::string first = "t.XXXXXX";
  ASSERT_TRUE(do_mktemp(first)) << strerror(errno);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first.substr(0, 2), "t.");
  EXPECT_NE(first.substr(2), "XXXXXX");
  for (char c : first.substr(2))
    EXPECT_TRUE(isalnum(c)) << first;
  EXPECT_FALSE(exists(first.c_str()));  // named, not created

  std::string second = "t.XXXXXX";
  ASSERT_TRUE(do_mktemp(second));
  // Two draws could be equal by chance, but only once in 62^6, about 57 billion.
  EXPECT_NE(first, second);

  std::string no_x = "t.abc";
  errno = 0;
  EXPECT_FALSE(do_mktemp(no_x));
  EXPECT_EQ(errno, EINVAL);
  // Exactly max_path characters is the shortest length refused, and the length is checked before
  // the trailing X characters are counted.
  std::string too_long(max_path, 'X');
  errno = 0;
  EXPECT_FALSE(do_mktemp(too_long));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(SyscallTest, CreateDirectoryPathMakesParentsOnly) {
  // The directories get 0777 & ~027 = 0750. The mask comes from this record, as the process's own
  // umask is 0 here.
  run.orig_umask = 027;
  const struct {
    const char* path;
    std::vector<const char*> created;
    const char* not_created;
  } cases[] = {
      {"a/b/c", {"a", "a/b"}, "a/b/c"},
      {"./x/y", {"x"}, "x/y"},
      {"/p/q", {"p"}, "p/q"},
      {"//././z//w/v", {"z", "z/w"}, "z/w/v"},
      {"top", {}, "top"},
  };
  // The cases share one directory, so each uses names of its own. In //././z//w/v the leading
  // slashes and both ./ are dropped, leaving z//w/v; its prefixes are z, z/ and z//w, and the
  // failure of the second, which exists by then, is ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(create_directory_path(c.path), 0);
    for (const char* dir : c.created) {
      SCOPED_TRACE(dir);
      struct stat st;
      ASSERT_EQ(lstat(dir, &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
    EXPECT_FALSE(exists(c.not_created));
  }
  EXPECT_FALSE(exists("/p/q")) << "created outside the current directory";
}

// Kills and reaps a child of the test when the test ends, however it ends.
struct child_guard {
  pid_t pid;
  ~child_guard() {
    // kill() with 0 or a negative number would signal a whole group of processes instead of one
    // child.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(SyscallTest, RobustUnlinkRemovesRunningProgram) {
  ASSERT_EQ(copy_file("/bin/sleep", "prog", 0755), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("./prog", "prog", "30", static_cast<char*>(nullptr));
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    _exit(127);
  }
  child_guard guard{pid};
  // Wait until the child runs the copy, not the test binary.
  std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target = dir_ + "/prog";
  // Waits at most 500 times 10 ms, about 5 seconds. The overload with an error code turns a failed
  // read of the link into one more round instead of an exception.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink(exe_link, ec) == target)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(std::filesystem::read_symlink(exe_link), target);

  EXPECT_EQ(robust_unlink("prog"), 0) << strerror(errno);
  EXPECT_FALSE(exists("prog"));
  // Linux lets the name of a running program go, so nothing is renamed.
  EXPECT_FALSE(exists(".dovex001"));
  // With WNOHANG, 0 means that the child exists and has not ended, so the program outlived the
  // loss of its name.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the program was harmed";
}

TEST_F(SyscallTest, RobustUnlinkMovesBusyFileAside) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  write_file("sub/prog", "1");
  // Has to be spelled as the argument below. Only unlink() is faked, so the rename that follows is
  // a real one.
  busy_unlink_path = "sub/prog";
  EXPECT_EQ(robust_unlink("sub/prog"), 0);
  EXPECT_FALSE(exists("sub/prog"));
  EXPECT_EQ(read_file("sub/.dovex001"), "1");

  // Names in use are skipped, and left alone.
  write_file("sub/prog", "2");
  write_file("sub/.dovex002", "taken");
  // The counter stands at 2 after the first move; 002 is taken, so the file goes to 003.
  EXPECT_EQ(robust_unlink("sub/prog"), 0);
  EXPECT_EQ(read_file("sub/.dovex002"), "taken");
  EXPECT_EQ(read_file("sub/.dovex003"), "2");

  // A new name longer than 255 characters is refused as busy.
  std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b');
  // Each component stays within the usual limit of 255 bytes, so the directories can be made, but
  // the new name up to .dovex is already 401 + 1 + 6 = 408 characters.
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  busy_unlink_path = deep + "/prog";
  write_file(busy_unlink_path.c_str(), "3");
  errno = 0;
  EXPECT_EQ(robust_unlink(busy_unlink_path.c_str()), -1);
  EXPECT_EQ(errno, ETXTBSY);
  EXPECT_EQ(read_file(busy_unlink_path.c_str()), "3");
}

TEST_F(SyscallTest, CopyFileReplacesDestByRename) {
  write_file("dest", "old", 0600);
  // The second name keeps the old inode reachable: had the copy been written into dest itself,
  // dest.link would show the new content.
  ASSERT_EQ(link("dest", "dest.link"), 0);
  // Two full blocks of 8192 and a rest of 3616.
  std::string content(20000, 'z');  // more than one copy block
  write_file("src", content);

  ASSERT_EQ(copy_file("src", "dest", 0751), 0);
  EXPECT_EQ(read_file("dest"), content);
  struct stat st;
  ASSERT_EQ(stat("dest", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // The old file was replaced, not rewritten in place.
  EXPECT_EQ(read_file("dest.link"), "old");
  // The three names are src, dest and dest.link.
  EXPECT_EQ(snapshot().size(), 3u) << "a temporary file was left behind";
}

TEST_F(SyscallTest, CopyFileKeepsOldDestOnFailure) {
  write_file("dest", "old");
  ASSERT_EQ(mkdir("dir", 0755), 0);
  auto before = snapshot();
  // A missing source fails at the open; a directory opens and then fails at
  // the first read, after the temporary copy exists.
  const char* sources[] = {"missing", "dir"};
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    EXPECT_EQ(copy_file(source, "dest", 0644), -1);
    EXPECT_EQ(read_file("dest"), "old");
    // The scratch directory itself is not in the snapshot, so its own modification time, which
    // changes as the temporary file comes and goes, does not matter.
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(SyscallTest, NameLookups) {
  const struct {
    const char* name;
    bool found;
  } cases[] = {{"root", true},
               {"", false},
               {nullptr, false},
               {"no-such-name-dovex", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // An arbitrary start value shows that a failed lookup leaves the output as it was.
    uid_t uid = 4242;
    gid_t gid = 4242;
    EXPECT_EQ(name_to_uid(c.name, &uid), c.found);
    EXPECT_EQ(name_to_gid(c.name, &gid), c.found);
    EXPECT_EQ(uid, c.found ? 0u : 4242u);
    EXPECT_EQ(gid, c.found ? 0u : 4242u);
  }
}

TEST_F(SyscallTest, LockRangeExcludesOtherProcesses) {
  int fd = open("lock", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Locks bytes 4 to 7. Such locks belong to the process and are not inherited through fork, so
  // the child competes for them like a stranger.
  ASSERT_TRUE(lock_range(fd, 4, 4));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int child_fd = open("lock", O_RDWR);
    // Each attempt sets its own bit, and the exit status carries them to the parent, which does
    // the checking. Bytes 4 to 7 and byte 7 overlap the held range; 0 to 3 and 8 to 11 only touch
    // it, so 4 | 8 = 12 is expected.
    int code = (lock_range(child_fd, 4, 4) ? 1 : 0) |
               (lock_range(child_fd, 7, 1) ? 2 : 0) |
               (lock_range(child_fd, 0, 4) ? 4 : 0) |
               (lock_range(child_fd, 8, 4) ? 8 : 0);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Overlapping ranges are refused at once, neighbouring ones granted.
  EXPECT_EQ(WEXITSTATUS(status), 4 | 8);
  // Closed only after the child has been reaped, because closing the file drops the lock.
  close(fd);
}

TEST_F(SyscallTest, FatalReportsEndWithNoMemoryCode) {
  // Neither function returns, so EXPECT_EXIT runs each in a child process and checks its exit code
  // and what it wrote to standard error.
  EXPECT_EXIT(out_of_memory("unit_where"),
              ::testing::ExitedWithCode(EXIT_NO_MEMORY),
              "ERROR: out of memory in unit_where\n");
  EXPECT_EXIT(overflow("unit_where"), ::testing::ExitedWithCode(EXIT_NO_MEMORY),
              "ERROR: buffer overflow in unit_where\n");
}

}  // namespace
}  // namespace dovex
