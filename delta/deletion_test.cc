#include "delta/deletion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

bool exists(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0;
}

class DeleteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    ASSERT_TRUE(scratch_.entered());
  }
  void TearDown() override { reset_process_state(); }

  // f, empty/ and full/sub/x, made again for every case.
  static void make_tree() {
    std::ofstream("f") << "data";
    mkdir("empty", 0755);
    mkdir("full", 0755);
    mkdir("full/sub", 0755);
    std::ofstream("full/sub/x") << "x";
  }

  scratch_dir scratch_{"delete-file"};
};

// What is in the way goes, or the failure is named, in both releases
// (the earlier one tries unlink before it looks at the name).
TEST_F(DeleteFileTest, RemovesOrNamesTheFailure) {
  struct {
    const char* name;
    std::function<void()> options;
    int result;
    bool gone;
    std::string message;
  } cases[] = {
      {"missing", [] {}, 0, true, ""},
      {"f", [] {}, 0, true, ""},
      {"empty", [] {}, 0, true, ""},
      {"full", [] {}, -1, false, "rmdir(full) : Directory not empty\n"},
      {"full", [] { opt.force_delete = opt.recurse = true; }, 0, true, ""},
      {"f", [] { run.read_only = true; }, -1, false,
       "unlink(f) : Read-only file system\n"},
      {"empty", [] { run.read_only = true; }, -1, false,
       "rmdir(empty) : Read-only file system\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opt = options{};
    run = run_state{};
    make_tree();
    c.options();
    testing::internal::CaptureStderr();
    EXPECT_EQ(delete_file(c.name), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(!exists(c.name), c.gone);
    EXPECT_EQ(run.io_error, c.result != 0);
  }
}

}  // namespace
}  // namespace dovex
