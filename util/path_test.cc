/*
 * Exercises the path helpers in two ways. The purely lexical ones run over tables of inputs and
 * expected strings, plus one generated sweep that checks rules instead of exact results. The
 * directory stack and the wildcard expansion work on real files, so their fixtures give each test
 * a temporary directory and return to the starting one afterwards. Those tests share process-wide
 * state, namely the current directory, the tracked name behind curr_dir() and run.sanitize_paths,
 * so the order of steps within a test matters. Expansion results depend on
 * profile.earlier_release, and both outcomes stand in the tables.
 */
#include "util/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "profile.h"
#include "tests/support/fresh_state.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

TEST(CleanFnameTest, Normalises) {
  // Some rows need more than one pass of the cleaning loop: "a/.//./b" becomes "a//./b", then
  // "a/./b", and only the second pass gives "a/b". A final "/." has no slash after it, so "a/."
  // stays.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/./b//c/", "a/b/c"},
      {"./x", "x"},
      {"/", "/"},
      {"./././a", "a"},
      {"a//", "a"},
      {"a/.", "a/."},
      {".", "."},
      {"a/../b", "a/../b"},
      {"//a", "/a"},
      {"a/.//./b", "a/b"},
      {"x/./", "x"},
      {"../a/", "../a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string name = c.in;
    clean_fname(name);
    EXPECT_EQ(name, c.out);
  }
}

TEST(SanitizePathTest, Examples) {
  // An allowed ".." is kept only while no ordinary component stands before it. With "x/y" two are
  // allowed: "../../../a" keeps two and drops the third, while in "a/../../b" the first ".."
  // cancels "a" and the second is kept, giving "../b". A dropped final "." leaves the slash
  // already written, hence "a/b/".
  const struct {
    const char* in;
    const char* reldir;
    const char* out;
  } cases[] = {
      {"/etc/passwd", nullptr, "etc/passwd"},
      {"../a", nullptr, "a"},
      {"a/../../b", nullptr, "b"},
      {"", nullptr, "."},
      {"///", nullptr, "."},
      {"a/..", nullptr, "."},
      {"./a/./b/.", nullptr, "a/b/"},
      {"a//b///c", nullptr, "a/b/c"},
      {"a/b/../c", nullptr, "a/c"},
      {"...", nullptr, "..."},
      {"..a/b..", nullptr, "..a/b.."},
      {"../../a", "x/y", "../../a"},
      {"../../../a", "x/y", "../../a"},
      {"/../../a", "x/y", "../../a"},
      {"../a/../b", "x/y", "../b"},
      {"a/../../b", "x/y", "../b"},
      {"../../a", "x", "../a"},
      {"..", "x", ".."},
      {"../", "x", "../"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " in " + (c.reldir ? c.reldir : "(null)"));
    std::string name = c.in;
    sanitize_path(name, c.reldir);
    EXPECT_EQ(name, c.out);
  }
}

// Every combination of a few components: the result never starts with "/",
// has ".." only at its front, and no more of them than reldir allows.
TEST(SanitizePathTest, NeverLeavesTheTree) {
  const char* parts[] = {"", ".", "..", "a", "/"};
  const struct {
    const char* reldir;
    size_t allowed;
  } reldirs[] = {{nullptr, 0}, {"x", 1}, {"x/y", 2}};
  std::vector<std::string> names = {""};
  // Each round keeps the old names and adds ten longer ones per name, so four rounds give 11^4 =
  // 14641 names, repeats included. The additions collect in a second vector because growing names
  // during the loop over it would invalidate the iterators.
  for (int len = 0; len < 4; ++len) {
    std::vector<std::string> longer;
    for (const auto& name : names) {
      for (const char* part : parts)
        longer.push_back(name + "/" + part);
      for (const char* part : parts)
        longer.push_back(name + part);
    }
    names.insert(names.end(), longer.begin(), longer.end());
  }
  for (const auto& rel : reldirs) {
    for (const auto& original : names) {
      std::string name = original;
      sanitize_path(name, rel.reldir);
      SCOPED_TRACE("\"" + original + "\" -> \"" + name + "\"");
      ASSERT_FALSE(name.empty());
      ASSERT_NE(name[0], '/');
      size_t pos = 0;
      size_t leading = 0;
      while (pos < name.size() && name.compare(pos, 2, "..") == 0 &&
             (pos + 2 == name.size() || name[pos + 2] == '/')) {
        ++leading;
        // Steps over "../". After a final ".." this lands one past the end of the name, so the
        // size check below must come before substr, which would throw.
        pos += 3;
      }
      ASSERT_LE(leading, rel.allowed);
      if (pos < name.size()) {
        // The added slashes let one search for "/../" also find a ".." at the very start or end of
        // the rest.
        std::string rest = "/" + name.substr(pos) + "/";
        ASSERT_EQ(rest.find("/../"), std::string::npos);
      }
    }
  }
}

TEST(UnsafeSymlinkTest, Cases) {
  // The depth starts at the number of directories above the link and must not drop below zero at
  // any step. For "x/../../y" at "d/e/l" it runs 2, 3, 2, 1, 2, which is fine. A ".." in the link
  // name resets the depth to 0, so "../x" at "d/../l" is unsafe.
  const struct {
    const char* target;
    const char* linkname;
    bool unsafe;
  } cases[] = {
      {"../x", "d/l", false},       {"../../x", "d/l", true},
      {"/etc/passwd", "d/l", true}, {"", "l", true},
      {nullptr, "l", true},         {"x", "l", false},
      {"../x", "l", true},          {"a/../../x", "l", true},
      {"./../x", "d/l", false},     {"x/../../y", "d/e/l", false},
      {"..", "d/l", false},         {"../..", "d/l", true},
      {"../x", "d/../l", true},     {"../x", "d//l", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target ? c.target : "(null)") + " at " +
                 c.linkname);
    EXPECT_EQ(unsafe_symlink(c.target, c.linkname), c.unsafe);
  }
}

// Removes a tree through descriptors, so that depth is no limit.
void remove_tree_at(int parent, const char* name) {
  // O_NOFOLLOW keeps the removal inside the tree: a symbolic link to a directory is not entered.
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) {
    if (DIR* dir = fdopendir(fd)) {
      while (dirent* entry = readdir(dir)) {
        std::string child = entry->d_name;
        if (child == "." || child == "..")
          continue;
        // Without AT_REMOVEDIR this fails on a directory, which is then emptied and removed by the
        // recursive call.
        if (unlinkat(fd, child.c_str(), 0) != 0)
          remove_tree_at(fd, child.c_str());
      }
      // After a successful fdopendir the stream owns fd, so closedir releases it; the plain close
      // is for the other case only.
      closedir(dir);
    } else {
      close(fd);
    }
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

std::string getcwd_string() {
  char* cwd = getcwd(nullptr, 0);
  std::string result = cwd ? cwd : "";
  free(cwd);
  return result;
}

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and is
    // copied to dir_ only afterwards.
    char templ[] = "/tmp/dovex-path.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    start_ = getcwd_string();
  }

  void TearDown() override {
    // Leaving comes before removing, so that the next test does not start in a deleted directory,
    // where getcwd fails.
    EXPECT_EQ(chdir(start_.c_str()), 0);
    remove_tree_at(AT_FDCWD, dir_.c_str());
    reset_process_state();
  }

  std::string dir_;
  std::string start_;
};

TEST_F(PathTest, PushAndPopRoundTrip) {
  ASSERT_TRUE(push_dir(nullptr, nullptr));
  const std::string tracked = curr_dir();
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);

  saved_dir to_start;
  ASSERT_TRUE(push_dir(dir_.c_str(), &to_start));
  EXPECT_EQ(getcwd_string(), dir_);
  EXPECT_EQ(curr_dir(), dir_);
  saved_dir to_top;
  // The tracked name is joined first and cleaned afterwards: DIR/./sub/ becomes DIR/sub.
  ASSERT_TRUE(push_dir("./sub/", &to_top));
  EXPECT_EQ(getcwd_string(), dir_ + "/sub");
  EXPECT_EQ(curr_dir(), dir_ + "/sub");

  saved_dir unused;
  errno = 0;
  EXPECT_FALSE(push_dir("missing", &unused));
  EXPECT_EQ(errno, ENOENT);
  // The handle is filled only after chdir succeeds, so a failed push leaves it empty.
  EXPECT_EQ(unused.fd.get(), -1);
  EXPECT_EQ(curr_dir(), dir_ + "/sub");

  EXPECT_EQ(pop_dir(to_top), 0);
  EXPECT_EQ(getcwd_string(), dir_);
  EXPECT_EQ(curr_dir(), dir_);
  EXPECT_EQ(to_top.fd.get(), -1);
  EXPECT_EQ(pop_dir(to_start), 0);
  EXPECT_EQ(getcwd_string(), start_);
  EXPECT_EQ(curr_dir(), tracked);

  errno = 0;
  EXPECT_EQ(pop_dir(to_start), -1) << "a handle is good for one pop";
  EXPECT_EQ(errno, EBADF);
}

TEST_F(PathTest, PushAndPopBeyondPathMax) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  ASSERT_TRUE(push_dir(dir_.c_str(), nullptr));
  const std::string component(200, 'd');
  std::vector<saved_dir> stack;
  std::vector<ino_t> inodes;
  std::string expected = dir_;
  // DIR has 22 characters and each level adds 201, so with a PATH_MAX of 4096 the loop stops after
  // 23 levels, at 4645 characters.
  while (expected.size() <= max_path + 400) {
    ASSERT_EQ(mkdir(component.c_str(), 0755), 0);
    struct stat st;
    ASSERT_EQ(stat(".", &st), 0);
    // This is the directory about to be left, the one the matching pop must return to. Inode
    // numbers identify it even where the path is too long to use.
    inodes.push_back(st.st_ino);
    stack.emplace_back();
    ASSERT_TRUE(push_dir(component.c_str(), &stack.back())) << strerror(errno);
    expected += "/" + component;
  }
  EXPECT_EQ(curr_dir(), expected);

  while (!stack.empty()) {
    SCOPED_TRACE(stack.size());
    ASSERT_EQ(pop_dir(stack.back()), 0) << strerror(errno);
    stack.pop_back();
    struct stat st;
    ASSERT_EQ(stat(".", &st), 0);
    EXPECT_EQ(st.st_ino, inodes.back());
    inodes.pop_back();
  }
  EXPECT_EQ(curr_dir(), dir_);
  EXPECT_EQ(getcwd_string(), dir_);
}

class GlobTest : public PathTest {
 protected:
  void SetUp() override {
    // The base set-up must run first, since it creates dir_. The files are then made in the
    // current directory, against which the relative patterns are matched.
    PathTest::SetUp();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    for (const char* name : {"a.c", "b.c", "x.h"})
      std::ofstream{name};
  }
};

TEST_F(GlobTest, ExpandsModuleArguments) {
  using strings = std::vector<std::string>;
  const bool earlier = profile.earlier_release;
  // Dropping the leading "mod" leaves "/x.h", whose slash only sanitizing removes. The later words
  // lose theirs with the separator " mod/". A trailing " mod/" leaves nothing behind it and adds
  // no argument.
  const struct {
    const char* arg;
    bool sanitize;
    size_t maxargs;
    strings current;
    strings earlier;
  } cases[] = {
      {"mod/*.c mod/x.h mod/*.z",
       true,
       10,
       {"a.c", "b.c", "x.h", "*.z"},
       {"*.c", "x.h", "*.z"}},
      {"mod/*.c mod/x.h", true, 1, {"a.c"}, {"*.c"}},
      {"mod/*.c mod/x.h", true, 3, {"a.c", "b.c", "x.h"}, {"*.c", "x.h"}},
      {"mod/x.h", false, 10, {"/x.h"}, {"/x.h"}},
      {"a.c mod/b.c mod/", true, 10, {"a.c", "b.c"}, {"a.c", "b.c"}},
      {"mod/../../etc/*", true, 10, {"etc/*"}, {"etc/*"}},
      {"", true, 10, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    run.sanitize_paths = c.sanitize;
    strings args;
    glob_expand("mod", c.arg, args, c.maxargs);
    EXPECT_EQ(args, earlier ? c.earlier : c.current);
  }

  strings args = {"first"};
  glob_expand_one("", args, 10);
  // The limit counts entries already present: with "first" and "." in place, a maximum of 2 adds
  // nothing.
  glob_expand_one("*.c", args, 2);
  EXPECT_EQ(args, (strings{"first", "."}));
}

// A module without chroot is the current directory; a wildcard that
// matches "." or ".." (or a pattern that climbs) must not name what lies
// beside it.  The tree: DIR/secret and DIR/mod/{a.c, .hidden/h, sub/s.c,
// sub/.inner}, with DIR/mod the current directory.
TEST_F(PathTest, GlobStaysInsideModule) {
  using strings = std::vector<std::string>;
  ASSERT_EQ(mkdir((dir_ + "/mod").c_str(), 0755), 0);
  ASSERT_EQ(chdir((dir_ + "/mod").c_str()), 0);
  ASSERT_EQ(mkdir(".hidden", 0755), 0);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  for (const char* name :
       {"../secret", "a.c", ".hidden/h", "sub/s.c", "sub/.inner"})
    std::ofstream{name};

  // The earlier release passes the word on unexpanded, only cleaned.
  const struct {
    const char* word;
    bool sanitize;
    strings current;
    const char* earlier = nullptr;  // when not the word itself
  } cases[] = {
      {".*", true, {".hidden"}},
      {".*/*", true, {".hidden/h"}},
      {"sub/.*", true, {"sub/.inner"}},
      {".?", true, {".?"}},
      {"sub/.*/*", true, {"sub/.*/*"}},
      {"../*", true, {"a.c", "sub"}, "*"},
      {"sub/../../secret", true, {"secret"}, "secret"},
      {"/etc/*", true, {"etc/*"}, "etc/*"},
      {"*/", true, {"sub/"}},
      // A trailing "/" names a directory: a file is no match.
      {"sub/", true, {"sub/"}},
      {"a.c/", true, {"a.c/"}},
      {"a.c/", false, {"a.c/"}},
      {".", true, {"."}},
      {"", true, {"."}},
      // A chroot module has nothing beside it: matches are left alone.
      {".*", false, {".", "..", ".hidden"}},
      {"../s*", false, {"../secret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + (c.sanitize ? " sanitized" : ""));
    run.sanitize_paths = c.sanitize;
    strings args;
    glob_expand_one(c.word, args, 10);
    // An empty word becomes "." before the two releases part ways, so the earlier one expects "."
    // as well.
    const strings earlier = {c.earlier ? c.earlier : *c.word ? c.word : "."};
    EXPECT_EQ(args, profile.earlier_release ? earlier : c.current);
  }
}

}  // namespace
}  // namespace dovex
