// Block lengths, signature geometry, the wire form over a real socket pair
// and the refusal of impossible headers.
#include "delta/signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "filelist/flist.h"
#include "io/io.h"
#include "io/log.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

using bytes = std::vector<uint8_t>;

bytes pattern(size_t n) {
  bytes v(n);
  uint32_t x = 777;
  for (auto& b : v) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

bytes le32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
          static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
}

bytes operator+(bytes x, const bytes& y) {
  x.insert(x.end(), y.begin(), y.end());
  return x;
}

// A connected socket pair; both ends non-blocking like the program's.
struct sock_pair {
  int a = -1;
  int b = -1;
  sock_pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
      fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
      fcntl(b, F_SETFL, fcntl(b, F_GETFL) | O_NONBLOCK);
    }
  }
  ~sock_pair() {
    close(a);
    if (b >= 0)
      close(b);
  }
  sock_pair(const sock_pair&) = delete;
  sock_pair& operator=(const sock_pair&) = delete;
};

void put_bytes(int fd, const bytes& v) {
  ASSERT_EQ(write(fd, v.data(), v.size()), static_cast<ssize_t>(v.size()));
}

// What is waiting on `fd` right now.
bytes pending(int fd) {
  bytes all;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    all.insert(all.end(), buf, buf + n);
  return all;
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_reset_for_tests();
    opt = options{};
    run = run_state{};
    set_error_fd(-1);
    csum_length = 2;
    char templ[] = "/tmp/dovex-signature-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    io_reset_for_tests();
    if (fd_ >= 0)
      close(fd_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  // Writes `data` to a file and returns a map of it (null for no data).
  file_map_ptr map_data(const bytes& data) {
    const std::string path = dir_ + "/basis";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      ADD_FAILURE() << "cannot create " << path;
      return nullptr;
    }
    if (!data.empty()) {
      EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    }
    std::fclose(f);
    if (fd_ >= 0)
      close(fd_);
    fd_ = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd_, 0);
    if (data.empty())
      return nullptr;
    return file_map_ptr(map_file(fd_, static_cast<int64_t>(data.size())));
  }
  std::string dir_;
  int fd_ = -1;
};

using SignatureDeathTest = SignatureTest;

TEST_F(SignatureTest, AdaptBlockSize) {
  const struct {
    int64_t length;
    int32_t bsize;
    int32_t expected;
  } cases[] = {
      {12345678, 700, 1232},  // 1234 rounded down to a multiple of 16
      {200000000, 700, 16384},
      {163840000, 700, 16384},
      {7039999, 700, 700},
      {7040000, 700, 704},
      {1000, 700, 700},
      {0, 700, 700},
      {int64_t{5} << 30, 700, 16384},
      {1000, 1000, 1000},  // --block-size is used as is
      {200000000, 1000, 1000},
      {0, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, -B " << c.bsize);
    EXPECT_EQ(adapt_block_size(c.length, c.bsize), c.expected);
  }
  file_entry entry{};
  entry.length = 12345678;
  EXPECT_EQ(adapt_block_size(entry, 700), 1232);
}

TEST_F(SignatureTest, GenerateSumsGeometry) {
  constexpr int32_t n = 700;
  const struct {
    size_t length;
    int32_t count;
    int32_t remainder;
  } cases[] = {{0, 0, 0}, {2 * n, 2, 0}, {2 * n + 1, 3, 1}, {5, 1, 5}};
  run.checksum_seed = 4242;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes");
    const bytes data = pattern(c.length);
    file_map_ptr map = map_data(data);
    const sum_set set =
        generate_sums(map.get(), static_cast<int64_t>(c.length), n);
    EXPECT_EQ(set.count, c.count);
    EXPECT_EQ(set.remainder, c.remainder);
    EXPECT_EQ(set.block_length, n);
    EXPECT_EQ(set.total_length, static_cast<int64_t>(c.length));
    ASSERT_EQ(set.blocks.size(), static_cast<size_t>(c.count));
    int64_t offset = 0;
    for (int32_t i = 0; i < set.count; ++i) {
      SCOPED_TRACE(i);
      const sum_block& b = set.blocks[static_cast<size_t>(i)];
      const int32_t len = i == c.count - 1 && c.remainder ? c.remainder : n;
      EXPECT_EQ(b.index, i);
      EXPECT_EQ(b.offset, offset);
      EXPECT_EQ(b.length, len);
      const char* p = reinterpret_cast<const char*>(data.data()) + offset;
      EXPECT_EQ(b.weak_sum, get_checksum1(p, len));
      uint8_t strong[sum_length];
      get_checksum2(p, len, strong);
      EXPECT_EQ(std::memcmp(b.strong_sum, strong, sum_length), 0);
      offset += len;
    }
  }
}

TEST_F(SignatureTest, EmptySignaturesOnTheWire) {
  opt.block_size = 1000;
  sock_pair p;
  send_sums(nullptr, p.a);  // no basis: the configured block size
  const sum_set empty_basis = generate_sums(nullptr, 0, 1232);
  send_sums(&empty_basis, p.a);  // empty basis: the adapted one
  EXPECT_EQ(pending(p.b),
            le32(0) + le32(1000) + le32(0) + le32(0) + le32(1232) + le32(0));
}

TEST_F(SignatureTest, SendAndReceiveRoundTrip) {
  const bytes data = pattern(10 * 700 + 123);
  file_map_ptr map = map_data(data);
  run.checksum_seed = 1;
  const sum_set sent =
      generate_sums(map.get(), static_cast<int64_t>(data.size()), 700);
  for (int len : {2, 16}) {
    SCOPED_TRACE(testing::Message() << "csum_length " << len);
    csum_length = len;
    sock_pair p;
    send_sums(&sent, p.a);
    const sum_set got = receive_sums(p.b);
    EXPECT_EQ(pending(p.b), bytes{});  // exactly the signature was consumed
    EXPECT_EQ(got.count, sent.count);
    EXPECT_EQ(got.block_length, 700);
    EXPECT_EQ(got.remainder, 123);
    EXPECT_EQ(got.total_length, static_cast<int64_t>(data.size()));
    ASSERT_EQ(got.blocks.size(), sent.blocks.size());
    for (size_t i = 0; i < got.blocks.size(); ++i) {
      SCOPED_TRACE(i);
      const sum_block& g = got.blocks[i];
      const sum_block& s = sent.blocks[i];
      EXPECT_EQ(g.offset, s.offset);
      EXPECT_EQ(g.length, s.length);
      EXPECT_EQ(g.index, s.index);
      EXPECT_EQ(g.weak_sum, s.weak_sum);
      EXPECT_EQ(std::memcmp(g.strong_sum, s.strong_sum, len), 0);
      // Only csum_length bytes travel.
      const uint8_t zeros[sum_length] = {};
      EXPECT_EQ(std::memcmp(g.strong_sum + len, zeros, sum_length - len), 0);
    }
  }
}

TEST_F(SignatureTest, ReceivedOffsetsAre64Bit) {
  // 400 blocks of 16 MiB cover more than 6 GiB.
  sock_pair p;
  bytes wire = le32(400) + le32(max_block_size) + le32(5);
  for (int i = 0; i < 400; ++i)
    wire = wire + le32(i) + bytes{0x12, 0x34};
  put_bytes(p.a, wire);
  const sum_set got = receive_sums(p.b);
  ASSERT_EQ(got.blocks.size(), 400u);
  const int64_t n = max_block_size;
  EXPECT_EQ(got.blocks[399].offset, 399 * n);
  EXPECT_EQ(got.blocks[399].length, 5);
  EXPECT_EQ(got.blocks[398].length, max_block_size);
  EXPECT_EQ(got.total_length, 399 * n + 5);
  EXPECT_EQ(got.blocks[7].weak_sum, 7u);
}

TEST_F(SignatureDeathTest, ImpossibleHeadersAreProtocolErrors) {
  const struct {
    int32_t count, n, rem;
  } cases[] = {
      {-1, 700, 0},  {1, 0, 0},    {1, -700, 0},  {1, max_block_size + 1, 0},
      {3, 700, 700}, {3, 700, -1}, {0, 700, 700}, {2, 700, 2147483647},
  };
  for (const auto& c : cases) {
    const std::string values = "count=" + std::to_string(c.count) +
                               " n=" + std::to_string(c.n) +
                               " rem=" + std::to_string(c.rem);
    SCOPED_TRACE(values);
    sock_pair p;
    // A valid block follows, so nothing but the header check can fail.
    put_bytes(p.a,
              le32(c.count) + le32(c.n) + le32(c.rem) + le32(1) + bytes{1, 2});
    EXPECT_EXIT((void)receive_sums(p.b), ::testing::ExitedWithCode(2), values);
  }
}

}  // namespace
}  // namespace dovex
