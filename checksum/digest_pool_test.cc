// The pool that digests files ahead: its sums are file_checksum's, it hands
// out none for a file other than the one the caller has in hand, tickets
// go in order, and the exit path stops its threads.
#include "checksum/digest_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "tests/support/fresh_state.h"
#include "tests/support/hex.h"
#include "tests/support/scratch_dir.h"
#include "util/beneath.h"
#include "util/exit.h"

namespace dovex {
namespace {

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Bytes no two offsets of which repeat in a short cycle.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

std::string sequential_sum(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  uint8_t sum[sum_length];
  file_checksum(path.c_str(), sum, st.st_size);
  return hex(sum);
}

// The pool's sum for `path` (queued as it is named, from the current
// directory), or "none" when take() says no.
std::string pooled_sum(digest_pool& pool, digest_ticket t,
                       const std::string& path) {
  struct stat st {};
  (void)lstat(path.c_str(), &st);
  uint8_t sum[sum_length];
  if (!pool.take(t, st, sum))
    return "none";
  return hex(sum);
}

class DigestPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }
  void TearDown() override { reset_process_state(); }
  scratch_dir dir_{"digest-pool"};
};

TEST_F(DigestPoolTest, SumsAreFileChecksumsHoweverTheNameIsGiven) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"d/empty", ""},
      {"d/abc", "abc"},
      {"d/one-piece", pattern(65536)},
      {"d/pieces", pattern(300013)},
  };
  for (const auto& [path, data] : files)
    write_file(path, data);
  const int d = open("d", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  for (int threads : {1, 3}) {
    digest_pool pool(threads);
    // Each file twice: by its name from here, and by its leaf beside the
    // directory's descriptor.
    std::vector<digest_ticket> tickets;
    for (const auto& [path, data] : files) {
      tickets.push_back(pool.submit(AT_FDCWD, path));
      tickets.push_back(pool.submit(d, path.substr(2)));
    }
    for (size_t i = 0; i < tickets.size(); ++i) {
      const std::string& path = files[i / 2].first;
      SCOPED_TRACE(testing::Message() << threads << " threads, " << path);
      ASSERT_NE(tickets[i], no_ticket);
      EXPECT_EQ(pooled_sum(pool, tickets[i], path), sequential_sum(path));
    }
  }
  close(d);
}

// Whatever changed between the pool's digest and the caller's status, or
// whatever the pool refuses to open, take() says no: the caller then
// digests the file itself, as without the pool.
TEST_F(DigestPoolTest, NoSumUnlessDigestedFromTheFileInHand) {
  write_file("target", "data");
  const struct {
    const char* what;
    void (*before)();  // makes "f"
    int64_t size;      // asked of submit()
    void (*after)();   // after the digest, before the caller's status
    bool sum;
  } cases[] = {
      {"unchanged", [] { write_file("f", "contents"); }, -1, [] {}, true},
      {"the size asked for", [] { write_file("f", "contents"); }, 8, [] {},
       true},
      {"another size asked for", [] { write_file("f", "contents"); }, 9, [] {},
       false},
      {"missing", [] {}, -1, [] {}, false},
      {"a pipe", [] { ASSERT_EQ(mkfifo("f", 0644), 0); }, -1, [] {}, false},
      {"a directory", [] { ASSERT_EQ(mkdir("f", 0755), 0); }, -1, [] {}, false},
      {"a link to a file", [] { ASSERT_EQ(symlink("target", "f"), 0); }, -1,
       [] {}, false},
      {"grown after", [] { write_file("f", "contents"); }, -1,
       [] { std::ofstream("f", std::ios::app) << "more"; }, false},
      {"replaced after by a copy", [] { write_file("f", "contents"); }, -1,
       [] {
         write_file("copy", "contents");
         ASSERT_EQ(rename("copy", "f"), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("f");
    c.before();
    digest_pool pool(2);
    const digest_ticket t = pool.submit(AT_FDCWD, "f", c.size);
    pool.wait_idle_for_tests();
    c.after();
    const std::string got = pooled_sum(pool, t, "f");
    if (c.sum)
      EXPECT_EQ(got, sequential_sum("f"));
    else
      EXPECT_EQ(got, "none");
  }
}

TEST_F(DigestPoolTest, NamesResolveBeneathTheRoot) {
  ASSERT_EQ(mkdir("outside", 0755), 0);
  write_file("outside/secret", "outside");
  ASSERT_EQ(mkdir("root", 0755), 0);
  ASSERT_EQ(chdir("root"), 0);
  ASSERT_EQ(mkdir("in", 0755), 0);
  write_file("in/f", "inside");
  ASSERT_EQ(symlink("../outside", "out"), 0);
  beneath_set_root(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  digest_pool pool(1);
  const digest_ticket in = pool.submit(AT_FDCWD, "in/f");
  const digest_ticket out = pool.submit(AT_FDCWD, "out/secret");
  EXPECT_EQ(pooled_sum(pool, in, "in/f"), sequential_sum("in/f"));
  EXPECT_EQ(pooled_sum(pool, out, "out/secret"), "none");
}

TEST_F(DigestPoolTest, TicketsAreSpentOnceInAnyOrder) {
  for (const char* name : {"a", "b", "c"})
    write_file(name, name);
  digest_pool pool(2);
  const digest_ticket a = pool.submit(AT_FDCWD, "a");
  const digest_ticket b = pool.submit(AT_FDCWD, "b");
  const digest_ticket c = pool.submit(AT_FDCWD, "c");
  EXPECT_EQ(pooled_sum(pool, c, "c"), sequential_sum("c"));
  EXPECT_EQ(pooled_sum(pool, c, "c"), "none") << "spent";
  pool.drop(b);  // queued, being digested or done: whichever it is
  EXPECT_EQ(pooled_sum(pool, b, "b"), "none") << "dropped";
  EXPECT_EQ(pooled_sum(pool, a, "a"), sequential_sum("a"));
  EXPECT_EQ(pooled_sum(pool, no_ticket, "a"), "none");

  // Unspent tickets hold the pool's slots; a spent one frees its slot, and
  // the slot's new ticket is not the old one.
  std::vector<digest_ticket> held;
  for (size_t i = 0; i < digest_pool::capacity; ++i)
    held.push_back(pool.submit(AT_FDCWD, "a"));
  EXPECT_EQ(std::count(held.begin(), held.end(), no_ticket), 0);
  EXPECT_EQ(pool.submit(AT_FDCWD, "a"), no_ticket);
  pool.wait_idle_for_tests();  // no thread holds on to a dropped one
  pool.drop(held[7]);
  const digest_ticket again = pool.submit(AT_FDCWD, "b");
  ASSERT_NE(again, no_ticket);
  EXPECT_EQ(pooled_sum(pool, held[7], "a"), "none");
  EXPECT_EQ(pooled_sum(pool, again, "b"), sequential_sum("b"));
  EXPECT_EQ(pooled_sum(pool, held[0], "a"), sequential_sum("a"));
}

// Threads of this process, from /proc.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// A process that ends while its threads digest a large file: by the exit
// path's last stage they are gone.
TEST_F(DigestPoolTest, ExitPathStopsTheThreads) {
  {
    std::ofstream big("big", std::ios::binary);
    const std::string block = pattern(1 << 20);
    for (int i = 0; i < 64; ++i)
      big << block;
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static int threads_before = 0;
    threads_before = thread_count();
    set_exit_hook(exit_stage::record_exit, [](int, const char*, int) {
      _exit(thread_count() == threads_before ? 0 : 1);
    });
    digest_pool pool(2);
    for (int i = 0; i < 8; ++i)
      (void)pool.submit(AT_FDCWD, "big");
    if (thread_count() != threads_before + 2)
      _exit(2);
    exit_cleanup(EXIT_SELECTION);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: threads left, 2: none started";
}

}  // namespace
}  // namespace dovex
