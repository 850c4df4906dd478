// The generator's first pass with -c: the files it requests are the same
// whether the pool digests the destination files ahead or the pass
// digests each one itself.
#include "delta/generator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "checksum/digest_worker.h"
#include "delta/dest_status.h"
#include "filelist/flist.h"
#include "io/io.h"
#include "profile.h"
#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sock_pair.h"
#include "util/beneath.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string text(size_t n, char c) {
  std::string s(n, c);
  for (size_t i = 0; i < n; i += 97)
    s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class ChecksumPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    ASSERT_TRUE(scratch_.entered());
    opt.always_checksum = true;
    opt.whole_file = true;  // a request is its index and an empty header
    opt.recurse = true;
    run.remote_version = profile.protocol_version;
  }
  void TearDown() override { reset_process_state(); }

  // A list entry for `name` with the size and sum of `data`.
  void entry(const std::string& name, const std::string& data) {
    file_entry* f = list_.new_entry();
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
      f->dirname = list_.store(name.c_str(), slash);
    const std::string base = name.substr(slash + 1);
    f->basename = list_.store(base.c_str(), base.size());
    f->mode = S_IFREG | 0644;
    f->modtime = 1000;
    f->length = static_cast<int64_t>(data.size());
    write_file("sum-scratch", data);
    uint8_t sum[sum_length];
    file_checksum("sum-scratch", sum, f->length);
    unlink("sum-scratch");
    list_.new_extra(f)->sum = reinterpret_cast<uint8_t*>(const_cast<char*>(
        list_.store(reinterpret_cast<const char*>(sum), sizeof sum)));
    list_.files.push_back(f);
  }

  // Makes "dst" afresh with `make` (run inside it), runs the first pass
  // there with the destination as the root, with the pool's threads or
  // without, and returns the indices it requested.  Between the two steps
  // `between` runs inside "dst".
  std::vector<int32_t> first_pass(
      bool threads, const std::function<void()>& make,
      const std::function<void()>& between = [] {}) {
    std::filesystem::remove_all("dst");
    EXPECT_EQ(mkdir("dst", 0755), 0);
    EXPECT_EQ(chdir("dst"), 0);
    make();
    EXPECT_EQ(chdir(".."), 0);
    noting_hook_();
    EXPECT_EQ(chdir("dst"), 0);
    beneath_set_root(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    dest_status_confirm(beneath_root());
    between();
    digest_worker_pays_for_tests(threads);

    sock_pair out;
    sock_pair redo;
    put_bytes(redo.b, {0xff, 0xff, 0xff, 0xff});  // the receiver's end
    io_start_buffering(out.a);  // as do_recv: all the requests fit
    generate_files(out.a, &list_, nullptr, redo.a);
    io_flush();
    out.close_a();
    const std::vector<int32_t> ints = get_ints(out.b);

    beneath_set_root(-1);
    dest_status_free();
    EXPECT_EQ(chdir(".."), 0);
    // Index, block count 0, block length, remainder 0; then two phase
    // markers.
    std::vector<int32_t> requested;
    EXPECT_GE(ints.size(), 2u);
    for (size_t i = 0; i + 2 < ints.size(); i += 4)
      requested.push_back(ints[i]);
    EXPECT_EQ(ints.size() % 4, 2u);
    return requested;
  }

  scratch_dir scratch_{"checksum-pass"};
  file_list list_;
  // Runs beside "dst" once it is made: the statuses noted as the list
  // arrives, when a test wants them.
  std::function<void()> noting_hook_ = [] {};
};

// Identical files, edited files of the same size, files of another size,
// missing ones and names that are no regular file at the destination,
// over more entries than the pool's window and in subdirectories.
TEST_F(ChecksumPassTest, RequestsTheSameWithThreadsOrWithout) {
  struct dest_file {
    std::string name;
    std::string source;
    std::function<void(const std::string&, const std::string&)> make;
  };
  const auto same = [](const std::string& n, const std::string& s) {
    write_file(n, s);
  };
  const auto edited = [](const std::string& n, const std::string& s) {
    std::string d = s;
    d[d.size() / 2] ^= 1;
    write_file(n, d);
  };
  const auto longer = [](const std::string& n, const std::string& s) {
    write_file(n, s + "x");
  };
  const auto missing = [](const std::string&, const std::string&) {};
  const auto a_directory = [](const std::string& n, const std::string&) {
    ASSERT_EQ(mkdir(n.c_str(), 0755), 0);
  };
  const auto a_link = [](const std::string& n, const std::string& s) {
    write_file(n + ".target", s);
    ASSERT_EQ(
        symlink(
            (std::filesystem::path(n).filename().string() + ".target").c_str(),
            n.c_str()),
        0);
  };
  std::vector<dest_file> files = {
      {"big", text(300013, 'b'), same},
      {"big-edited", text(300013, 'e'), edited},
      {"empty", "", same},
      {"gone", "g", missing},
      {"is-dir", "", a_directory},
      {"is-link", "linked", a_link},
      {"longer", "short", longer},
  };
  for (int i = 0; i < 150; ++i) {
    const std::string name =
        "sub" + std::to_string(i / 40) + "/f" + std::to_string(1000 + i);
    files.push_back({name, text(static_cast<size_t>(i * 53 + 1), 'm'),
                     i % 7 == 3 ? edited : same});
  }
  std::vector<int32_t> want;
  for (size_t i = 0; i < files.size(); ++i) {
    entry(files[i].name, files[i].source);
    if (files[i].name.find('/') != std::string::npos ||
        files[i].name == "big" || files[i].name == "empty")
      continue;
    want.push_back(static_cast<int32_t>(i));
  }
  for (size_t i = 7; i < files.size(); ++i) {
    if ((i - 7) % 7 == 3)
      want.push_back(static_cast<int32_t>(i));
  }
  std::sort(want.begin(), want.end());
  const auto make = [&files] {
    for (int d = 0; d < 4; ++d)
      ASSERT_EQ(mkdir(("sub" + std::to_string(d)).c_str(), 0755), 0);
    for (const dest_file& f : files)
      f.make(f.name, f.source);
  };

  EXPECT_EQ(first_pass(false, make), want);
  EXPECT_EQ(first_pass(true, make), want);
}

// A file that grew after its status was noted as the list arrived: the
// pass goes by the noted status and digests the noted size, with threads
// as without (the pool digests no file of another size than the entry's).
TEST_F(ChecksumPassTest, AFileGrownSinceItsStatusWasNotedIsJudgedAlike) {
  const std::string source = text(5000, 's');
  entry("grown", source);
  entry("kept", source);
  noting_hook_ = [this] {
    dest_status_begin("dst", 0);
    for (file_entry* f : list_.files)
      dest_status_note(f);
    dest_status_end();
  };
  const auto make = [&source] {
    write_file("grown", source);
    write_file("kept", source);
  };
  const auto grow = [] { std::ofstream("grown", std::ios::app) << "more"; };
  // The first bytes are the entry's: up to date by the noted size.
  EXPECT_EQ(first_pass(false, make, grow), std::vector<int32_t>{});
  EXPECT_EQ(first_pass(true, make, grow), std::vector<int32_t>{});
}

}  // namespace
}  // namespace dovex
