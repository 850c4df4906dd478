/*
 * Checks token records at the byte level, in both directions, and the choice of compression level
 * by file name. The sending test maps a temporary file, runs send_token() over its own socket pair
 * and compares the collected bytes with records built by hand. The reading tests put raw bytes
 * into the fixture's socket pair and take them out again with recv_token(). Process-wide options
 * and state are reset before each test, since the code under test reads and changes them.
 */
#include "delta/token.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "delta/fileio.h"
#include "io/io.h"
#include "io/wire.h"
#include "tests/support/fresh_state.h"
#include "util/exit.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

std::string int_bytes(int32_t v) {
  uint8_t b[4];
  put_int32(b, v);
  // The length is explicit because most of these integers contain zero bytes, which would end a C
  // string early.
  return std::string(reinterpret_cast<char*>(b), 4);
}

// One send_token() call.
struct send_call {
  int32_t token;
  int64_t offset;
  int64_t n;
};

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
  }

  void TearDown() override {
    // The map goes first, while the descriptor it was made from is still open.
    map_.reset();
    if (fd_ >= 0)
      close(fd_);
    for (int fd : sv_)
      close(fd);
    if (!path_.empty())
      std::filesystem::remove(path_);
  }

  // A map over a temporary file holding `data`.
  file_map* map_of(const std::string& data) {
    // mkstemp() writes the final name into this array, so it must be writable. Call map_of() once
    // per test: a second call would overwrite fd_ and path_, and TearDown would clean up just the
    // last file.
    char templ[] = "/tmp/token_test.XXXXXX";
    fd_ = mkstemp(templ);
    EXPECT_GE(fd_, 0);
    path_ = templ;
    EXPECT_EQ(write(fd_, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    map_ = map_file(fd_, static_cast<int64_t>(data.size()));
    return map_.get();
  }

  // Makes the calls over a fresh socket pair and returns the bytes they put
  // on the wire; a thread drains the socket so that large records do not
  // block.
  std::string send(file_map* map, const std::vector<send_call>& calls) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string bytes;
    std::thread reader([&] {
      char buf[65536];
      ssize_t r;
      while ((r = read(sv[1], buf, sizeof buf)) > 0)
        bytes.append(buf, static_cast<size_t>(r));
    });
    for (const send_call& c : calls)
      send_token(sv[0], c.token, map, c.offset, c.n, 0);
    // Buffered output has to reach the socket before it is closed. Closing then gives the reader
    // its end of file, and only after the join may this thread touch `bytes`.
    io_flush();
    close(sv[0]);
    reader.join();
    close(sv[1]);
    return bytes;
  }

  // Writes raw bytes as a peer would.
  void peer_writes(const std::string& bytes) {
    // Nothing reads while this write runs, so the bytes must fit in the socket's buffer or the
    // test blocks.
    ASSERT_EQ(write(sv_[0], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  int sv_[2] = {-1, -1};
  int fd_ = -1;
  std::string path_;
  file_map_ptr map_;
};

TEST_F(TokenTest, PlainRecordsOnTheWire) {
  std::string data(70000, '\0');
  // The i / 256 term keeps the pattern from repeating every 256 bytes: bytes 32768 apart differ by
  // 128, so a record sent from the wrong one of the first two chunks shows up.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 + i / 256);
  auto record = [&](int64_t offset, int32_t len) {
    return int_bytes(len) +
           data.substr(static_cast<size_t>(offset), static_cast<size_t>(len));
  };
  // A block number n travels as -(n + 1), which keeps block 0 apart from the end marker 0: block 3
  // becomes -4. Literal data is cut at 32768 bytes, so 70000 gives 32768 + 32768 + 4464.
  const struct {
    const char* name;
    std::vector<send_call> calls;
    std::string wire;
  } cases[] = {
      {"empty file", {{token_end, 0, 0}}, int_bytes(0)},
      {"70000 literal bytes, block 3, end",
       {{3, 0, 70000}, {token_end, 70000, 0}},
       record(0, 32768) + record(32768, 32768) + record(65536, 4464) +
           int_bytes(-4) + int_bytes(0)},
      {"literal data only adds nothing after it",
       {{token_literal, 100, 10}},
       record(100, 10)},
      {"block 0 without literal data", {{0, 0, 0}}, int_bytes(-1)},
      {"literal data at an offset, then the end",
       {{token_end, 40000, 30000}},
       record(40000, 30000) + int_bytes(0)},
  };
  file_map* map = map_of(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(map, c.calls), c.wire);
  }
}

TEST_F(TokenTest, ReaderSplitsLongRecords) {
  std::string literal(40000, '\0');
  // 251 does not divide 32768, so the second piece starts with 138 rather than 0 and cannot pass
  // for the start of the literal.
  for (size_t i = 0; i < literal.size(); ++i)
    literal[i] = static_cast<char>(i % 251);
  // A peer may send records longer than the 32768 bytes we send; they come
  // back in pieces.  INT32_MIN + 1 is the largest block reference there is:
  // it is handed on for the caller's range check.
  peer_writes(int_bytes(40000) + literal + int_bytes(-4) +
              int_bytes(INT32_MIN + 1) + int_bytes(5) + "hello" + int_bytes(0));
  const struct {
    int32_t result;
    std::string data;
  } expected[] = {
      {32768, literal.substr(0, 32768)},
      {7232, literal.substr(32768)},
      {-4, ""},
      {INT32_MIN + 1, ""},
      {5, "hello"},
      {0, ""},
  };
  // The order matters: the second call returns the 7232 bytes left of the 40000-byte record before
  // the next length is read.
  for (const auto& e : expected) {
    SCOPED_TRACE(e.result);
    const char* data = nullptr;
    int32_t r = recv_token(sv_[1], &data);
    ASSERT_EQ(r, e.result);
    if (r > 0) {
      EXPECT_EQ(std::string(data, static_cast<size_t>(r)), e.data);
    }
  }
}

TEST_F(TokenTest, ReaderRefusesUnnegatableBlock) {
  peer_writes(int_bytes(INT32_MIN));
  const char* data = nullptr;
  // The call runs in a child process, so its exit leaves the test program running.
  EXPECT_EXIT(static_cast<void>(recv_token(sv_[1], &data)),
              ::testing::ExitedWithCode(EXIT_PROTOCOL),
              "invalid block reference -2147483648 in token stream");
}

TEST_F(TokenTest, DontCompressLevels) {
  const char* default_list = "*.gz *.tgz *.zip *.z *.rpm *.deb";
  const struct {
    const char* patterns;
    const char* fname;
    int level;
  } cases[] = {
      {default_list, "Photo.TGZ", 0},           // letter case does not matter
      {default_list, "dir/archive.tar.gz", 0},  // "*" matches "/" too
      {default_list, "notes.txt", -1},
      {default_list, "gz", -1},
      {"*", "notes.txt", 0},
      {"", "archive.gz", -1},
      {"*.txt  *.GZ", "ARCHIVE.gz", 0},  // empty fields are skipped
      {"*.txt\t*.gz", "a.gz", -1},       // only a space separates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.patterns) + " / " + c.fname);
    EXPECT_EQ(dont_compress_level(c.patterns, c.fname), c.level);
  }

  compression_level = 7;
  set_compression("a.gz");
  EXPECT_EQ(compression_level, 7);  // without --compress nothing changes
  opt.do_compression = true;
  set_compression("a.gz");
  EXPECT_EQ(compression_level, 0);
  // A name that matches no pattern gives -1; the 7 set earlier does not come back.
  set_compression("a.txt");
  EXPECT_EQ(compression_level, -1);
}

}  // namespace
}  // namespace dovex
