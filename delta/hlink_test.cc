// Hard links: which entries are later members of a group, and the links
// made at the end against the destinations a receiver can meet.
#include "delta/hlink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "filelist/flist.h"
#include "io/io.h"
#include "tests/support/fresh_state.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

file_entry* add_entry(file_list* list, const std::string& name, uint32_t mode,
                      int32_t dev, uint32_t inode) {
  file_entry* f = list->new_entry();
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    f->basename = list->store(name.data(), name.size());
  } else {
    f->dirname = list->store(name.data(), slash);
    f->basename = list->store(name.data() + slash + 1, name.size() - slash - 1);
  }
  f->mode = static_cast<uint16_t>(mode);
  f->link_dev = dev;
  f->link_inode = inode;
  list->files.push_back(f);
  return f;
}

constexpr uint32_t reg = S_IFREG | 0644;

// Only regular files with equal numbers form a group, and the first by
// name (not by list position) is the one transferred.  Entries are added
// out of name order on purpose.
TEST(HardLinkGroups, LaterMembersAreThoseAfterTheFirstByName) {
  reset_process_state();
  struct row {
    const char* name;
    uint32_t mode;
    int32_t dev;
    uint32_t inode;
    bool later_member;
  };
  const std::vector<row> rows = {
      {"z", reg, 0, 7, true},
      {"m/a", reg, 0, 7, true},
      {"b", reg, 0, 7, false},  // "b" < "m/a" < "z"
      {"g2b", reg, 0, 8, true},
      {"g2a", reg, 0, 8, false},
      {"solo", reg, 0, 9, false},
      {"other-dev", reg, 1, 9, false},  // as "solo", on another device
      {"hi2", reg, -1, 0xfffffff0u, true},
      {"hi1", reg, -1, 0xfffffff0u, false},
      // Devices equal in their low 16 bits are still different devices.
      {"wide1", reg, 0x00010005, 10, false},
      {"wide2", reg, 0x00020005, 10, false},
      {"wide3", reg, 0x00010000, 9, false},  // as "solo" in the low bits
      {"sym1", S_IFLNK | 0777, 0, 7, false},
      {"sym2", S_IFLNK | 0777, 0, 7, false},
      {"dir", S_IFDIR | 0755, 0, 7, false},
      {"fifo", S_IFIFO | 0644, 0, 7, false},
  };
  file_list list;
  std::vector<file_entry*> entries;
  for (const row& r : rows)
    entries.push_back(add_entry(&list, r.name, r.mode, r.dev, r.inode));
  // A hole in the middle of the group's names takes no part either.
  free_file(add_entry(&list, "c", reg, 0, 7));

  init_hard_links(&list);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(check_hard_link(entries[i]), rows[i].later_member);
  }
  EXPECT_FALSE(check_hard_link(list.files.back()));

  // A list of one slot keeps nothing, so an earlier copy no longer answers.
  file_list one;
  add_entry(&one, "only", reg, 0, 7);
  init_hard_links(&one);
  EXPECT_FALSE(check_hard_link(entries[0]));
}

class HardLinkDestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    char tmpl[] = "/tmp/hlink_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(chdir(tmpl), 0);
  }
  void TearDown() override {
    EXPECT_EQ(fchdir(old_cwd_), 0);
    close(old_cwd_);
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    reset_process_state();
  }

  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  static ino_t inode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  int old_cwd_ = -1;
};

// The group is «a», «sub/b», «sub/c» (in name order); «a» is what the
// transfer left.  Each case lays out the destination, links, and checks
// the names, the messages and the error flag.
TEST_F(HardLinkDestTest, LinksMadeAgainstWhatTheDestinationHolds) {
  struct row {
    const char* what;
    std::function<void()> lay_out;
    int verbose;
    const char* out;
    const char* err;
    bool linked_b;  // sub/b is a link of a afterwards
    bool linked_c;
    int io_error;
  };
  const std::vector<row> rows = {
      {"fresh group", [] {}, 1, "sub/b => a\nsub/c => sub/b\n", "", true, true,
       0},
      {"missing first member", [] { unlink("a"); }, 1, "", "", false, false, 0},
      {"existing link left alone", [] { ASSERT_EQ(link("a", "sub/b"), 0); }, 1,
       "sub/c => sub/b\n", "", true, true, 0},
      {"unrelated file and symbolic link replaced",
       [] {
         write_file("sub/b", "unrelated");
         ASSERT_EQ(symlink("../a", "sub/c"), 0);
       },
       1, "sub/b => a\nsub/c => sub/b\n", "", true, true, 0},
      {"name that cannot be replaced",
       [] {
         ASSERT_EQ(mkdir("sub/b", 0755), 0);
         write_file("sub/b/keep", "x");
       },
       0, "", "link sub/b => a : Is a directory\n", false, true, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(std::system(("rm -rf '" + root_ + "'/*").c_str()), 0);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    write_file("a", "group data");
    r.lay_out();
    run = run_state{};
    opt.verbose = r.verbose;

    file_list list;
    add_entry(&list, "sub/c", reg, 0, 7);
    add_entry(&list, "a", reg, 0, 7);
    add_entry(&list, "sub/b", reg, 0, 7);
    add_entry(&list, "sub", S_IFDIR | 0755, 0, 7);
    init_hard_links(&list);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    do_hard_links(&list);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, r.out);
    EXPECT_EQ(err, r.err);
    EXPECT_EQ(run.io_error, r.io_error);
    const ino_t a = inode_of("a");
    EXPECT_EQ(a != 0 && inode_of("sub/b") == a, r.linked_b);
    EXPECT_EQ(a != 0 && inode_of("sub/c") == a, r.linked_c);
    if (r.linked_c) {
      EXPECT_EQ(read_file("sub/c"), "group data");
    }
    if (!r.linked_b && !r.linked_c && a == 0) {
      // Without the group's file nothing is made under the other names.
      EXPECT_EQ(inode_of("sub/b"), 0u);
      EXPECT_EQ(inode_of("sub/c"), 0u);
    }
  }
}

}  // namespace
}  // namespace dovex
