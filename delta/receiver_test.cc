// Temporary names and the quick check of the receiving side.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "delta/generator.h"
#include "delta/receiver.h"
#include "filelist/flist.h"
#include "tests/support/fresh_state.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

class ReceivingSideTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }
};

TEST_F(ReceivingSideTest, TemporaryNamesStayInTheDestinationDirectory) {
  struct {
    const char* fname;
    const char* tmpdir;
    const char* expected;
  } cases[] = {
      {"file", nullptr, ".file.XXXXXX"},
      {"a/b/file", nullptr, "a/b/.file.XXXXXX"},
      {"a/b/file", "/var/tmp", "/var/tmp/.file.XXXXXX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fname);
    if (c.tmpdir) opt.tmpdir = c.tmpdir;
    std::optional<std::string> tmp = get_tmpname(c.fname);
    ASSERT_TRUE(tmp.has_value());
    EXPECT_EQ(*tmp, c.expected);
    opt.tmpdir.reset();
  }
}

TEST_F(ReceivingSideTest, LongNamesStillGetATemporaryName) {
  // A 255-byte last component is legal; its temporary name must fit too.
  std::string name = "d/" + std::string(255, 'n');
  std::optional<std::string> tmp = get_tmpname(name.c_str());
  ASSERT_TRUE(tmp.has_value());
  std::string leaf = tmp->substr(tmp->rfind('/') + 1);
  EXPECT_LE(leaf.size(), 255u);
  EXPECT_EQ(leaf.substr(leaf.size() - 7), ".XXXXXX");
  // A path that cannot fit at all is refused, not cut.
  std::string deep;
  while (deep.size() < max_path) deep += "dddddddddd/";
  deep += "f";
  EXPECT_FALSE(get_tmpname(deep.c_str()).has_value());
}

TEST_F(ReceivingSideTest, QuickCheck) {
  file_entry f{};
  f.length = 100;
  f.modtime = 1000;
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  struct {
    const char* what;
    int64_t size;
    time_t mtime;
    bool size_only, ignore_times;
    bool up_to_date;
  } cases[] = {
      {"same size and time", 100, 1000, false, false, true},
      {"other time", 100, 1001, false, false, false},
      {"other size", 99, 1000, false, false, false},
      {"other time, --size-only", 100, 5, true, false, true},
      {"same size and time, -I", 100, 1000, false, true, false},
      {"other size, --size-only", 99, 1000, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    st.st_size = c.size;
    st.st_mtime = c.mtime;
    opt.size_only = c.size_only;
    opt.ignore_times = c.ignore_times;
    EXPECT_EQ(skip_file("x", &f, st), c.up_to_date);
  }
}

}  // namespace
}  // namespace dovex
