// Block lengths, the blocks' sums (paired strong sums among them), the wire
// form over a real socket pair and the refusal of impossible headers.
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

#include "checksum/checksum.h"
#include "checksum/digest_worker.h"
#include "checksum/mdfour.h"
#include "delta/fileio.h"
#include "filelist/flist.h"
#include "io/io.h"
#include "io/log.h"
#include "tests/support/fresh_state.h"
#include "tests/support/sock_pair.h"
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
    reset_process_state();
    csum_length = 2;
    char templ[] = "/tmp/dovex-signature-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    reset_process_state();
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
    return map_file(fd_, static_cast<int64_t>(data.size()));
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

// The strong block checksum by its definition: MD4 in one update over the
// block followed by the seed's four bytes (none when the seed is 0).
bytes strong_by_definition(const uint8_t* p, size_t n) {
  bytes m(p, p + n);
  if (run.checksum_seed != 0)
    m = m + le32(run.checksum_seed);
  bytes sum(sum_length);
  mdfour(sum.data(), m.data(), m.size());
  return sum;
}

bytes strong_of(const uint8_t* sum) {
  return bytes(sum, sum + sum_length);
}

const char* chars(const bytes& v) {
  return reinterpret_cast<const char*>(v.data());
}

// Both digests of a pair, for every combination of lengths around the MD4
// block and the seed's boundaries, equal the single-block checksum.
TEST_F(SignatureTest, PairedStrongSumsEqualSingleOnes) {
  const int32_t lengths[] = {0,   1,   59,  60,   63,    64,   65,
                             127, 128, 700, 6704, 16384, 16389};
  const bytes data = pattern(2 * 16389);
  for (int32_t seed : {0, 4242, -1}) {
    run.checksum_seed = seed;
    for (int32_t n1 : lengths) {
      for (int32_t n2 : lengths) {
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << ", lengths " << n1 << " " << n2);
        const uint8_t* p1 = data.data();
        const uint8_t* p2 = data.data() + n1;
        uint8_t sum1[sum_length];
        uint8_t sum2[sum_length];
        get_checksum2_pair(chars(data), n1, chars(data) + n1, n2, sum1, sum2);
        const bytes want1 = strong_by_definition(p1, static_cast<size_t>(n1));
        const bytes want2 = strong_by_definition(p2, static_cast<size_t>(n2));
        EXPECT_EQ(strong_of(sum1), want1);
        EXPECT_EQ(strong_of(sum2), want2);
        get_checksum2(chars(data) + n1, n2, sum2);
        EXPECT_EQ(strong_of(sum2), want2);
      }
    }
  }
}

// Every block of a generated signature, whether its strong sum was computed
// in a pair or alone (an odd last block, blocks too long to pair), carries
// the sums of its own bytes.
TEST_F(SignatureTest, GeneratedBlocksCarryTheirOwnSums) {
  const struct {
    int32_t n;
    size_t length;
    int32_t count;
    int32_t remainder;
  } cases[] = {
      {700, 0, 0, 0},
      {700, 5, 1, 5},  // one short block, alone
      {700, 2 * 700, 2, 0},
      {700, 2 * 700 + 1, 3, 1},
      {1, 7, 7, 0},
      {63, 4 * 63 + 62, 5, 62},
      {64, 6 * 64, 6, 0},
      {65, 6 * 65 + 64, 7, 64},
      {16384, 4 * 16384 + 100, 5, 100},
      {16384, 3 * 16384 - 1, 3, 16383},
      {70000, 3 * 70000 + 9, 4, 9},  // longer than a pair may be
  };
  for (int32_t seed : {0, 4242}) {
    run.checksum_seed = seed;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << c.length
                                      << " bytes in blocks of " << c.n);
      const bytes data = pattern(c.length);
      file_map_ptr map = map_data(data);
      const sum_set set =
          generate_sums(map.get(), static_cast<int64_t>(c.length), c.n);
      ASSERT_EQ(set.count, c.count);
      EXPECT_EQ(set.remainder, c.remainder);
      EXPECT_EQ(set.block_length, c.n);
      EXPECT_EQ(set.total_length, static_cast<int64_t>(c.length));
      ASSERT_EQ(set.strong_length, sum_length);
      int64_t offset = 0;
      for (int32_t i = 0; i < set.count; ++i) {
        SCOPED_TRACE(i);
        const int32_t len = i == c.count - 1 && c.remainder ? c.remainder : c.n;
        EXPECT_EQ(set.offset(i), offset);
        ASSERT_EQ(set.length(i), len);
        const uint8_t* p = data.data() + offset;
        EXPECT_EQ(set.weak_sum(i), get_checksum1(chars(data) + offset, len));
        EXPECT_EQ(strong_of(set.strong_sum(i)),
                  strong_by_definition(p, static_cast<size_t>(len)));
        offset += len;
      }
      EXPECT_EQ(offset, static_cast<int64_t>(c.length));
    }
  }
}

// A basis large enough for a second thread to sum every other segment
// gets the signature of the single-threaded pass, also when the file turns
// out shorter than its length (the missing bytes read as zeros there too,
// and the short read is noted in the caller's map).
TEST_F(SignatureTest, LargeBasisSumsTheSameWhenTwoThreadsShareThePass) {
  const bytes data = pattern((41 << 20) + 123);
  const auto size = static_cast<int64_t>(data.size());
  const struct {
    int32_t n;
    int64_t mapped;  // the length the map is given
  } cases[] = {{16384, size}, {700, size}, {2048, size + (5 << 20)}};
  file_map_ptr unused = map_data(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "blocks of " << c.n << ", " << c.mapped
                                    << " bytes mapped");
    std::vector<uint8_t> records[2];
    for (bool shared : {false, true}) {
      digest_worker_pays_for_tests(shared);
      file_map_ptr map = map_file(fd_, c.mapped);
      const sum_set set = generate_sums(map.get(), c.mapped, c.n);
      EXPECT_EQ(map_read_failed(map.get()), c.mapped > size);
      records[shared ? 1 : 0] = set.records;
    }
    ASSERT_EQ(records[0].size(), records[1].size());
    EXPECT_TRUE(records[0] == records[1]);
  }
}

TEST_F(SignatureTest, EmptySignaturesOnTheWire) {
  sock_pair p(true);
  send_sums(nullptr, 0, 1000, p.a);  // no basis: the configured block size
  send_sums(nullptr, 0, 1232, p.a);  // empty basis: the adapted one
  io_flush();
  EXPECT_EQ(pending(p.b),
            le32(0) + le32(1000) + le32(0) + le32(0) + le32(1232) + le32(0));
}

// The streamed signature is the wire form of the generated one, and
// receive_sums() reads it back keeping the bytes that travelled.
TEST_F(SignatureTest, StreamedSignatureAndItsReceipt) {
  const bytes data = pattern(10 * 700 + 123);  // 11 blocks: an odd one last
  file_map_ptr map = map_data(data);
  run.checksum_seed = 1;
  const auto len = static_cast<int64_t>(data.size());
  const sum_set generated = generate_sums(map.get(), len, 700);
  for (int strong_bytes : {2, 16}) {
    SCOPED_TRACE(testing::Message() << "csum_length " << strong_bytes);
    csum_length = strong_bytes;
    bytes want = le32(11) + le32(700) + le32(123);
    for (int32_t i = 0; i < 11; ++i) {
      want = want + le32(static_cast<int32_t>(generated.weak_sum(i)));
      const uint8_t* strong = generated.strong_sum(i);
      want.insert(want.end(), strong, strong + strong_bytes);
    }
    sock_pair p(true);
    send_sums(map.get(), len, 700, p.a);
    io_flush();
    const bytes wire = pending(p.b);
    ASSERT_EQ(wire, want);

    put_bytes(p.a, wire);
    const sum_set got = receive_sums(p.b);
    EXPECT_EQ(pending(p.b), bytes{});  // exactly the signature was consumed
    EXPECT_EQ(got.count, 11);
    EXPECT_EQ(got.block_length, 700);
    EXPECT_EQ(got.remainder, 123);
    EXPECT_EQ(got.total_length, len);
    ASSERT_EQ(got.strong_length, strong_bytes);
    for (int32_t i = 0; i < 11; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got.offset(i), generated.offset(i));
      EXPECT_EQ(got.length(i), generated.length(i));
      EXPECT_EQ(got.weak_sum(i), generated.weak_sum(i));
      EXPECT_EQ(bytes(got.strong_sum(i), got.strong_sum(i) + strong_bytes),
                bytes(generated.strong_sum(i),
                      generated.strong_sum(i) + strong_bytes));
    }
  }
}

TEST_F(SignatureTest, ReceivedOffsetsAre64Bit) {
  // 400 blocks of 16 MiB cover more than 6 GiB.
  sock_pair p(true);
  bytes wire = le32(400) + le32(max_block_size) + le32(5);
  for (int i = 0; i < 400; ++i)
    wire = wire + le32(i) + bytes{0x12, static_cast<uint8_t>(i)};
  put_bytes(p.a, wire);
  const sum_set got = receive_sums(p.b);
  ASSERT_EQ(got.count, 400);
  const int64_t n = max_block_size;
  EXPECT_EQ(got.offset(399), 399 * n);
  EXPECT_EQ(got.length(399), 5);
  EXPECT_EQ(got.length(398), max_block_size);
  EXPECT_EQ(got.total_length, 399 * n + 5);
  EXPECT_EQ(got.weak_sum(7), 7u);
  EXPECT_EQ(got.weak_sum(399), 399u);
  EXPECT_EQ(got.strong_sum(399)[0], 0x12);
  EXPECT_EQ(got.strong_sum(399)[1], static_cast<uint8_t>(399));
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
    sock_pair p(true);
    // A valid block follows, so nothing but the header check can fail.
    put_bytes(p.a,
              le32(c.count) + le32(c.n) + le32(c.rem) + le32(1) + bytes{1, 2});
    EXPECT_EXIT((void)receive_sums(p.b), ::testing::ExitedWithCode(2), values);
  }
}

}  // namespace
}  // namespace dovex
