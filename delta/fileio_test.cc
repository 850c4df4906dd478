// The sliding read window (geometry, reuse of the overlap, reads past the
// end, a file that shrinks, read errors) and the sparse writer.
#include "delta/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "io/log.h"
#include "tests/support/fresh_state.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

using bytes = std::vector<char>;

bytes pattern(size_t n, uint32_t seed = 99) {
  bytes v(n);
  for (auto& b : v) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<char>(seed >> 16);
  }
  return v;
}

class FileioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    char templ[] = "/tmp/dovex-fileio-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    for (int fd : fds_)
      close(fd);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  // A file holding `data`, opened read-write.
  int make_file(const std::string& name, const bytes& data) {
    const std::string path = dir_ + "/" + name;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    fds_.push_back(fd);
    return fd;
  }
  std::string dir_;
  std::vector<int> fds_;
};

// A large output file gets its space reserved; whatever length the data
// ends up with, the file has exactly that length and those bytes, also
// when a partly written copy is kept.
TEST_F(FileioTest, PreallocatedOutputEndsWithTheWrittenLength) {
  const bytes data = pattern(3 << 20);
  const size_t announced = data.size();
  const struct {
    const char* name;
    size_t written;
    bool kept_partial;  // ended by keep_written_output, not trim_output
  } cases[] = {
      {"as announced", announced, false},
      {"shorter than announced", announced - 100000, false},
      {"nothing arrived", 0, false},
      {"kept after an interruption", 1234567, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = make_file(c.name, {});
    preallocate_output(fd, static_cast<int64_t>(announced));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512,
              static_cast<int64_t>(announced));
    // Pieces small enough to be collected, so the last ones are still
    // pending when the writing ends.
    for (size_t at = 0; at < c.written; at += 40000) {
      const size_t n = std::min<size_t>(40000, c.written - at);
      ASSERT_EQ(write_file(fd, data.data() + at, n), static_cast<ssize_t>(n));
    }
    if (c.kept_partial) {
      keep_written_output(fd);
    } else {
      if (c.written > 0) {
        EXPECT_EQ(sparse_end(fd), 0);
      }
      EXPECT_EQ(trim_output(fd, static_cast<int64_t>(c.written)), 0);
    }
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(c.written));
    bytes got(c.written);
    ASSERT_EQ(pread(fd, got.data(), got.size(), 0),
              static_cast<ssize_t>(got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  }
}

// Small files and --sparse get no reservation: a sparse file's holes must
// stay holes.
TEST_F(FileioTest, NoPreallocationForSmallOrSparseFiles) {
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse" : "small");
    opt.sparse_files = sparse;
    const int fd = make_file(sparse ? "sparse" : "small", {});
    preallocate_output(fd, sparse ? int64_t{64} << 20 : 4096);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(st.st_size, 0);
  }
}

using FileioDeathTest = FileioTest;

// Checks that `p` holds data[offset, offset + n).
void expect_bytes(const char* p, const bytes& data, int64_t offset, int64_t n) {
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, data.data() + offset, static_cast<size_t>(n)), 0);
}

TEST_F(FileioTest, MapPtrWindows) {
  constexpr int64_t size = 4 << 20;
  const bytes data = pattern(size);
  const int fd = make_file("f", data);
  const struct {
    int64_t offset;
    int32_t len;
    int64_t window_offset;
    int64_t window_length;
    int64_t valid;  // bytes the returned pointer covers
  } cases[] = {
      {200000, 10, 131072, 1048576, 10},
      {70000, 10, 0, 1048576, 10},
      {65536, 10, 0, 1048576, 10},
      {65537, 10, 0, 1048576, 10},  // (65537 - 65536) rounds down to 0
      {131072 + 65536, 1, 131072, 1048576, 1},
      // Cut to the end of the file; the window too.
      {size - 10, 20, 4096000, size - 4096000, 10},
      // One request larger than the usual window gets all it asks for.
      {10, 1100000, 0, 1100010, 1100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "offset " << c.offset << " len " << c.len);
    file_map_ptr map(map_file(fd, size));
    const char* p = map_ptr(map.get(), c.offset, c.len);
    expect_bytes(p, data, c.offset, c.valid);
    EXPECT_EQ(map->window_offset, c.window_offset);
    EXPECT_EQ(map->window_length, c.window_length);
    EXPECT_FALSE(map_read_failed(map.get()));
  }

  file_map_ptr map(map_file(fd, size));
  EXPECT_EQ(map_ptr(map.get(), 0, 0), nullptr);
  EXPECT_EQ(map_ptr(map.get(), size, 5), nullptr);
  EXPECT_EQ(map_ptr(nullptr, 0, 0), nullptr);
}

TEST_F(FileioTest, SlidingForwardKeepsTheOverlapInMemory) {
  constexpr int64_t size = 4 << 20;
  const bytes data = pattern(size);
  const int fd = make_file("f", data);
  file_map_ptr map(map_file(fd, size));
  expect_bytes(map_ptr(map.get(), 200000, 10), data, 200000, 10);
  ASSERT_EQ(map->window_offset, 131072);  // window [131072, 1179648)

  // Change the file under the window.  The next window starts at 1114112,
  // inside the old one: its first 65536 bytes must come from memory, the
  // rest from the file.
  const bytes changed = pattern(200000, 7);
  ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 1100000),
            static_cast<ssize_t>(changed.size()));
  const char* p = map_ptr(map.get(), 1200000, 10);
  ASSERT_EQ(map->window_offset, 1114112);
  ASSERT_NE(p, nullptr);
  const char* window = p - (1200000 - 1114112);
  EXPECT_EQ(std::memcmp(window, data.data() + 1114112, 65536), 0);
  // [1179648, 1300000) was read anew.
  EXPECT_EQ(std::memcmp(window + 65536, changed.data() + (1179648 - 1100000),
                        1300000 - 1179648),
            0);
  // Looking back inside the window needs no read: still the old bytes.
  expect_bytes(map_ptr(map.get(), 1120000, 1000), data, 1120000, 1000);
}

// Window bytes handed to the streaming checksum in place are digested as
// they were read, however the window moves afterwards (forward, back over
// the look-back, to the start) and when the map is freed before the
// stream ends.  (With a digest worker, on a machine with the cores for it,
// a refilled window would otherwise change bytes still queued.)
TEST_F(FileioTest, BytesFedInPlaceSurviveTheWindowMoving) {
  const bytes data = pattern(20 << 20);
  const int fd = make_file("f", data);
  run.checksum_seed = 0;
  sum_init(static_cast<int64_t>(data.size()));
  {
    file_map_ptr map(map_file(fd, static_cast<int64_t>(data.size())));
    for (size_t at = 0; at < data.size(); at += 32768) {
      sum_update_in_place(map_ptr(map.get(), static_cast<int64_t>(at), 32768),
                          32768);
      // The sender looks back over pending data and sometimes far back.
      (void)map_ptr(map.get(), static_cast<int64_t>(at / 2), 4096);
      if (at % (1 << 20) == 0)
        (void)map_ptr(map.get(), 0, 100);
    }
  }
  uint8_t got[sum_length];
  sum_end(got);
  sum_init();
  sum_update(data.data(), data.size());
  uint8_t expected[sum_length];
  sum_end(expected);
  EXPECT_EQ(std::memcmp(got, expected, sum_length), 0);
}

TEST_F(FileioTest, ShrunkFileReadsAsZerosAndIsRecorded) {
  const bytes data = pattern(100000);
  const int fd = make_file("f", data);
  file_map_ptr map(map_file(fd, 100000));
  expect_bytes(map_ptr(map.get(), 0, 1000), data, 0, 1000);
  EXPECT_FALSE(map_read_failed(map.get()));

  ASSERT_EQ(ftruncate(fd, 50000), 0);
  file_map_ptr shrunk(map_file(fd, 100000));
  const char* p = map_ptr(shrunk.get(), 40000, 20000);
  expect_bytes(p, data, 40000, 10000);
  EXPECT_EQ(std::memcmp(p + 10000, bytes(10000, 0).data(), 10000), 0);
  EXPECT_TRUE(map_read_failed(shrunk.get()));
  EXPECT_EQ(shrunk->read_errno, 0);  // end of file, not an error

  // A read error reads as zeros too, and its errno is kept.
  const int dir_fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  fds_.push_back(dir_fd);
  file_map_ptr broken(map_file(dir_fd, 100));
  p = map_ptr(broken.get(), 0, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, bytes(100, 0).data(), 100), 0);
  EXPECT_TRUE(map_read_failed(broken.get()));
  EXPECT_EQ(broken->read_errno, EISDIR);
}

TEST_F(FileioTest, SparseWritesTurnZeroRunsIntoHoles) {
  const bytes zeros(1 << 20, 0);
  bytes head(1024, 0);
  head[0] = 1;
  head[1] = 2;  // 2 bytes written, then 1022 skipped
  const bytes tail = pattern(3000);
  const struct {
    const char* name;
    std::vector<bytes> writes;
    bool sparse;
    bool expect_holes;
  } cases[] = {
      {"all zeros", {zeros}, true, true},
      {"data, holes, data", {head, zeros, tail}, true, true},
      {"ends in a hole", {tail, zeros}, true, true},
      {"unaligned pieces",
       {bytes(zeros.begin(), zeros.begin() + 777), tail,
        bytes(zeros.begin(), zeros.begin() + 500000)},
       true,
       true},
      {"without --sparse", {head, zeros, tail}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opt.sparse_files = c.sparse;
    const int fd = make_file(c.name, {});
    bytes expected;
    for (const bytes& w : c.writes) {
      EXPECT_EQ(write_file(fd, w.data(), w.size()),
                static_cast<ssize_t>(w.size()));
      expected.insert(expected.end(), w.begin(), w.end());
    }
    EXPECT_EQ(sparse_end(fd), 0);

    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
    const int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;
    if (c.expect_holes) {
      // Most of each file is zeros: they must not take disk space.
      EXPECT_LT(2 * allocated, static_cast<int64_t>(expected.size()));
    } else {
      EXPECT_GE(allocated, static_cast<int64_t>(expected.size()));
    }
    bytes got(expected.size());
    ASSERT_EQ(pread(fd, got.data(), got.size(), 0),
              static_cast<ssize_t>(got.size()));
    EXPECT_TRUE(got == expected);
  }
}

TEST_F(FileioDeathTest, FailedWritesEndWithCode11) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  fds_.push_back(pipe_fds[0]);
  fds_.push_back(pipe_fds[1]);
  const int read_only = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  fds_.push_back(read_only);
  const bytes zeros(1024, 0);
  const struct {
    const char* name;
    int fd;
    bool sparse;
    const char* message;
  } cases[] = {
      // The hole cannot be made: a failed seek is a failed write.
      {"pipe", pipe_fds[1], true, "write failed on pipe : Illegal seek"},
      {"directory", read_only, false,
       "write failed on directory : Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opt.sparse_files = c.sparse;
    EXPECT_EQ(write_file(c.fd, zeros.data(), zeros.size()), -1);
    EXPECT_EXIT(write_file_checked(c.fd, zeros.data(), zeros.size(), c.name),
                ::testing::ExitedWithCode(11), c.message);
  }
  opt.sparse_files = true;
  // The pipe's zero chunk left a pending hole: its last byte cannot be
  // written back either.
  EXPECT_EXIT(sparse_end_checked(pipe_fds[1], "tail"),
              ::testing::ExitedWithCode(11), "write failed on tail : ");
  EXPECT_EQ(sparse_end(pipe_fds[1]), -1);
}

}  // namespace
}  // namespace dovex
