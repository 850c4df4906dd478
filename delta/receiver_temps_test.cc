#include "delta/receiver_temps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"

namespace dovex {
namespace {

bool exists(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0;
}

// Creates `name` as the receiver does and notes it.
void create_noted(const std::string& name) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << name;
  receiver_temp_note(name, fd);
  close(fd);
}

class ReceiverTempsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    ASSERT_TRUE(scratch_.entered());
    receiver_temps_open();
  }
  void TearDown() override {
    receiver_temps_close();
    reset_process_state();
  }
  scratch_dir scratch_{"receiver-temps"};
};

// Noted in a child that is then killed, as a receiver would be: the files
// still under their temporary names go; a copy renamed into place, and a
// file that took a noted name afterwards, stay.
TEST_F(ReceiverTempsTest, OnlyFilesStillUnderTheirNoteGo) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    create_noted(".a.111111");
    create_noted(".b.222222");
    rename(".b.222222", "b");
    create_noted(".c.333333");
    std::ofstream("other") << "someone else's";  // a file of its own
    rename("other", ".c.333333");
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  receiver_temps_remove_left();
  EXPECT_FALSE(exists(".a.111111"));
  EXPECT_TRUE(exists("b"));
  EXPECT_TRUE(exists(".c.333333"));
}

// More creations than the ring holds: the latest are still found.
TEST_F(ReceiverTempsTest, TheLatestCreationsAreKept) {
  for (int i = 0; i < 300; ++i) {
    std::string name = ".f." + std::to_string(100000 + i);
    create_noted(name);
    if (i < 290)
      unlink(name.c_str());
  }
  receiver_temps_remove_left();
  for (int i = 290; i < 300; ++i)
    EXPECT_FALSE(exists((".f." + std::to_string(100000 + i)).c_str())) << i;
}

}  // namespace
}  // namespace dovex
