// The thread that puts received files in place: every file handed over is
// in place, with its mode and time, and settled in order once drained; a
// failure reaches the settling function; names stay beneath the root; an
// ending process leaves no verified copy under its temporary name.
#include "delta/finisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "delta/partial_file.h"
#include "filelist/flist.h"
#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"
#include "util/beneath.h"
#include "util/exit.h"
#include "util/options.h"

namespace dovex {
namespace {

// What the settling function saw, in order.
std::vector<finished_file> settled;

void record(finished_file& f) {
  settled.push_back(f);
}

class FinisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    settled.clear();
    ASSERT_TRUE(dir_.entered());
    opt.preserve_times = true;
  }
  void TearDown() override {
    finisher_drain();
    beneath_set_root(-1);
  }

  // A verified copy as the receiver hands it over: the temporary file open
  // for writing, holding `data`.
  finished_file copy(const std::string& fname, const std::string& data,
                     file_entry* file) {
    finished_file f;
    f.tmp = tmp_name(fname);
    f.fname = fname;
    f.file = file;
    f.fd = open(f.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(f.fd, 0) << f.tmp;
    EXPECT_EQ(write(f.fd, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    return f;
  }
  static std::string tmp_name(const std::string& fname) {
    const size_t slash = fname.rfind('/');
    return slash == std::string::npos
               ? "." + fname + ".tmp"
               : fname.substr(0, slash + 1) + "." + fname.substr(slash + 1) +
                     ".tmp";
  }

  scratch_dir dir_{"finisher"};
};

file_entry entry(uint16_t mode, int64_t modtime) {
  file_entry e{};
  e.mode = static_cast<uint16_t>(S_IFREG | mode);
  e.modtime = modtime;
  return e;
}

TEST_F(FinisherTest, EveryFileIsInPlaceWithItsAttributesAndSettledInOrder) {
  // More files than the queue holds, so that handing over waits for room.
  std::vector<file_entry> entries;
  for (int i = 0; i < 100; ++i)
    entries.push_back(entry(i % 2 ? 0640 : 0604, 1000000 + i));
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i);
    finisher_submit(copy(name, "data " + name, &entries[i]), record);
  }
  finisher_drain();
  ASSERT_EQ(settled.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(settled[i].fname, name);
    EXPECT_TRUE(settled[i].renamed);
    EXPECT_EQ(settled[i].close_errno, 0);
    EXPECT_EQ(access(settled[i].tmp.c_str(), F_OK), -1);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, entries[i].mode & 07777u);
    EXPECT_EQ(st.st_mtime, entries[i].modtime);
    EXPECT_EQ(st.st_size, static_cast<off_t>(5 + name.size()));
    // The status handed to the settling function is the file's.
    ASSERT_TRUE(settled[i].have_st);
    EXPECT_EQ(settled[i].st.st_ino, st.st_ino);
  }
}

TEST_F(FinisherTest, FailuresReachTheSettlingFunction) {
  file_entry e = entry(0644, 5000);
  // A rename that cannot be made: the target directory is missing.
  finisher_submit(copy("f", "x", &e), record);
  finished_file no_dir = copy("g", "y", &e);
  no_dir.fname = "missing/g";
  finisher_submit(std::move(no_dir), record);
  // A close that fails: the descriptor is gone already.
  finished_file bad_close = copy("h", "z", &e);
  close(bad_close.fd);
  finisher_submit(std::move(bad_close), record);
  finisher_drain();
  ASSERT_EQ(settled.size(), 3u);
  EXPECT_TRUE(settled[0].renamed);
  EXPECT_FALSE(settled[1].renamed);
  EXPECT_EQ(settled[1].close_errno, 0);
  EXPECT_EQ(access(".g.tmp", F_OK), 0);  // left for the settling to handle
  EXPECT_EQ(settled[2].close_errno, EBADF);
  EXPECT_FALSE(settled[2].renamed);
  EXPECT_EQ(access("h", F_OK), -1);
}

TEST_F(FinisherTest, NamesResolveBeneathTheRoot) {
  // "out" leads outside the destination root: a rename through it must
  // fail, as do_rename's would.
  ASSERT_EQ(mkdir("outside", 0755), 0);
  ASSERT_EQ(mkdir("root", 0755), 0);
  ASSERT_EQ(symlink("../outside", "root/out"), 0);
  ASSERT_EQ(chdir("root"), 0);
  beneath_set_root(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  file_entry e = entry(0644, 5000);
  finished_file f = copy("f", "secret", &e);
  f.fname = "out/f";
  finisher_submit(std::move(f), record);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  finisher_submit(copy("sub/g", "fine", &e), record);
  finisher_drain();
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_FALSE(settled[0].renamed);
  EXPECT_EQ(access("../outside/f", F_OK), -1);
  EXPECT_TRUE(settled[1].renamed);
  EXPECT_EQ(access("sub/g", F_OK), 0);
  ASSERT_EQ(chdir(".."), 0);
}

TEST_F(FinisherTest, AnEndingProcessPutsWhatWasHandedOverInPlace) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    file_entry e = entry(0644, 5000);
    // The exit hook is installed as the receiver installs it.
    cleanup_set("none", "none", &e, nullptr, -1, -1);
    cleanup_disable();
    for (int i = 0; i < 20; ++i)
      finisher_submit(copy("f" + std::to_string(i), "x", &e), record);
    exit_cleanup(EXIT_PROTOCOL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EXIT_PROTOCOL);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(access(("f" + std::to_string(i)).c_str(), F_OK), 0);
    EXPECT_EQ(access((".f" + std::to_string(i) + ".tmp").c_str(), F_OK), -1);
  }
}

}  // namespace
}  // namespace dovex
