// Weak and strong checksums, the MD4 variant and its finalisation rule, the
// whole-file and the streaming checksum.  Expected digests of standard MD4
// come from RFC 1320 and an independent MD4 tool; unpadded chaining states
// from an independent implementation of the compression function.
#include "checksum/checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checksum/digest_worker.h"
#include "checksum/mdfour.h"
#include "profile.h"
#include "tests/support/fresh_state.h"
#include "tests/support/hex.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

using bytes = std::vector<uint8_t>;

std::string md4_hex(const bytes& m) {
  uint8_t out[16];
  mdfour(out, m.data(), m.size());
  return hex(out);
}

bytes str_bytes(const std::string& s) {
  return bytes(s.begin(), s.end());
}

// 64 bytes: "0123456789abcdef" four times.
bytes m64() {
  bytes v;
  for (int i = 0; i < 4; ++i) {
    const bytes part = str_bytes("0123456789abcdef");
    v.insert(v.end(), part.begin(), part.end());
  }
  return v;
}

// 128 bytes: (i * 37 + 11) mod 256.
bytes m128() {
  bytes v(128);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
  return v;
}

// Bytes of a non-trivial pattern (not a multiple of any block length used).
bytes pattern(size_t n) {
  bytes v(n);
  uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// The weak checksum's definition, computed the slow way.
uint32_t weak_formula(const bytes& b) {
  int64_t s1 = 0;
  int64_t s2 = 0;
  const auto len = static_cast<int64_t>(b.size());
  for (int64_t k = 0; k < len; ++k) {
    const int v = static_cast<signed char>(b[static_cast<size_t>(k)]);
    s1 += v;
    s2 += (len - k) * v;
  }
  return static_cast<uint32_t>(s1 & 0xffff) +
         (static_cast<uint32_t>(s2 & 0xffff) << 16);
}

class ChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    char templ[] = "/tmp/dovex-checksum-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string make_file(const std::string& name, const bytes& data) {
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      if (!data.empty()) {
        EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
      }
      std::fclose(f);
    }
    return path;
  }
  std::string dir_;
};

TEST_F(ChecksumTest, WeakChecksum) {
  const struct {
    bytes data;
    uint32_t expected;
  } cases[] = {
      {{}, 0},
      {str_bytes("abc"), 0x024a0126},
      {{0xff}, 0xffffffff},
      {{0x80, 0x01}, 0xff01ff81},
      // Single steps only, then one unrolled step and one single step.
      {{0x01, 0xfe, 0x7f, 0x80}, weak_formula({0x01, 0xfe, 0x7f, 0x80})},
      {{0x10, 0x90, 0x20, 0xa0, 0xff},
       weak_formula({0x10, 0x90, 0x20, 0xa0, 0xff})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.data.size() << " bytes");
    EXPECT_EQ(get_checksum1(reinterpret_cast<const char*>(c.data.data()),
                            static_cast<int32_t>(c.data.size())),
              c.expected);
  }
  // Every length through a few unrolled steps and a long block.
  const bytes data = pattern(70000);
  for (size_t len : {6u, 7u, 8u, 9u, 13u, 700u, 70000u}) {
    SCOPED_TRACE(len);
    const bytes part(data.begin(), data.begin() + static_cast<long>(len));
    EXPECT_EQ(get_checksum1(reinterpret_cast<const char*>(part.data()),
                            static_cast<int32_t>(len)),
              weak_formula(part));
  }
}

TEST_F(ChecksumTest, Md4MatchesRfc1320WhenLengthIsNotAMultipleOf64) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      // 62 bytes: the padding needs a second block.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      // 80 bytes: one whole block, then the remainder.
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(md4_hex(str_bytes(c.message)), c.digest);
    // Whole blocks first, then the rest in a second call: the same digest.
    const size_t whole = c.message.size() / 64 * 64;
    if (whole > 0) {
      mdfour_ctx md;
      mdfour_begin(&md);
      mdfour_update(&md, c.message.data(), whole);
      mdfour_update(&md, c.message.data() + whole, c.message.size() - whole);
      uint8_t out[16];
      mdfour_result(&md, out);
      EXPECT_EQ(hex(out), c.digest);
    }
  }
}

TEST_F(ChecksumTest, Md4OfWholeBlocksIsTheUnpaddedState) {
  const struct {
    const char* name;
    bytes message;
    const char* state;     // chaining state after the blocks, no padding
    const char* standard;  // standard MD4 of the same message
  } cases[] = {
      {"empty",
       {},
       "0123456789abcdeffedcba9876543210",
       "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"64 bytes", m64(), "08b0cb95224d4d94e7ef9d91cf5f400b",
       "ee8c59bdf82c363d49d09f97a48af8a7"},
      {"128 bytes", m128(), "6829383f9a5a7ccc20f930a588371cfd",
       "30d7ef884bca324048651888e3d5fc58"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mdfour_ctx md;
    mdfour_begin(&md);
    mdfour_update(&md, c.message.data(), c.message.size());
    uint8_t out[16];
    mdfour_result(&md, out);
    EXPECT_EQ(hex(out), c.state);
    // Feeding the standard padding block on top (as a whole block, so it is
    // not padded again) must give standard MD4: the state really was the
    // chaining state and nothing had been padded.
    uint8_t pad[64] = {0x80};
    const auto bits = static_cast<uint32_t>(c.message.size() * 8);
    for (int i = 0; i < 4; ++i)
      pad[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
    mdfour_update(&md, pad, sizeof pad);
    mdfour_result(&md, out);
    EXPECT_EQ(hex(out), c.standard);
  }
}

TEST_F(ChecksumTest, StrongBlockChecksumAppendsANonZeroSeed) {
  const bytes block = m64();
  const struct {
    int32_t seed;
    bytes data;
    const char* digest;
  } cases[] = {
      {0, block, "08b0cb95224d4d94e7ef9d91cf5f400b"},  // unpadded state
      // 68 bytes: the block and the seed least significant byte first.
      {0x12345678, block, "85e0ccfb2a3e3c6c97b97d6e072840f7"},
      {0, str_bytes("abc"), "a448017aaf21d8525fc10ae87aa6729d"},
      {0, {}, "0123456789abcdeffedcba9876543210"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "seed " << c.seed << ", " << c.data.size() << " bytes");
    run.checksum_seed = c.seed;
    uint8_t sum[sum_length];
    get_checksum2(reinterpret_cast<const char*>(c.data.data()),
                  static_cast<int32_t>(c.data.size()), sum);
    EXPECT_EQ(hex(sum), c.digest);
  }
}

TEST_F(ChecksumTest, StrongChecksumOfMixedLengths) {
  // Short, long, short and longer blocks one after another; each must
  // digest exactly its own bytes and the seed.
  run.checksum_seed = -2;  // bytes fe ff ff ff
  const bytes data = pattern(300000);
  for (size_t len : {3u, 700u, 65536u, 5u, 70001u, 300000u, 64u}) {
    SCOPED_TRACE(len);
    uint8_t sum[sum_length];
    get_checksum2(reinterpret_cast<const char*>(data.data()),
                  static_cast<int32_t>(len), sum);
    bytes message(data.begin(), data.begin() + static_cast<long>(len));
    message.insert(message.end(), {0xfe, 0xff, 0xff, 0xff});
    EXPECT_EQ(hex(sum), md4_hex(message));
  }
}

// Before protocol 14 no file sum follows a file to catch a false match of a
// short block checksum, so such a peer compares whole block checksums.
TEST_F(ChecksumTest, BlockChecksumLengthFollowsThePeerProtocol) {
  const struct {
    int remote_version;
    int length;
  } cases[] = {{11, 16}, {13, 16}, {14, 2}, {profile.protocol_version, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote_version);
    run.remote_version = c.remote_version;
    csum_length = 0;
    checksum_init();
    EXPECT_EQ(csum_length, c.length);
  }
  checksum_reset_for_tests();
}

TEST_F(ChecksumTest, FileChecksum) {
  const bytes big = pattern(300013);  // several pieces and map windows
  const struct {
    const char* name;
    bytes data;
    std::string digest;
  } cases[] = {
      {"empty", {}, "0123456789abcdeffedcba9876543210"},
      {"128 bytes", m128(), "6829383f9a5a7ccc20f930a588371cfd"},
      {"abc", str_bytes("abc"), "a448017aaf21d8525fc10ae87aa6729d"},
      {"big", big, md4_hex(big)},
  };
  run.checksum_seed = 99;  // never part of the whole-file checksum
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = make_file(c.name, c.data);
    uint8_t sum[sum_length];
    std::memset(sum, 0xaa, sizeof sum);
    file_checksum(path.c_str(), sum, static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(hex(sum), c.digest);
  }
  uint8_t sum[sum_length];
  std::memset(sum, 0xaa, sizeof sum);
  file_checksum((dir_ + "/missing").c_str(), sum, 10);
  EXPECT_EQ(hex(sum), std::string(32, '0'));
}

TEST_F(ChecksumTest, StreamingChecksumStartsWithTheSeed) {
  const bytes block = m64();
  const bytes tail60(block.begin() + 4, block.end());
  const struct {
    const char* name;
    int32_t seed;
    bytes data;
    const char* digest;
  } cases[] = {
      // Empty file: padded MD4 of the four seed bytes, also for seed 0.
      {"empty, seed 0", 0, {}, "1b06b0037d44bcc91f0b2653e4e5ccd5"},
      {"empty, seed \"0123\"",
       0x33323130,
       {},
       "33c048ed847f90d838ebbd0324fa2a6b"},
      // 4 + 60 bytes: exactly one block, so the unpadded state.
      {"60 bytes", 0x33323130, tail60, "08b0cb95224d4d94e7ef9d91cf5f400b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run.checksum_seed = c.seed;
    sum_init();
    if (!c.data.empty())
      sum_update(reinterpret_cast<const char*>(c.data.data()), c.data.size());
    uint8_t sum[sum_length];
    sum_end(sum);
    EXPECT_EQ(hex(sum), c.digest);
  }
}

TEST_F(ChecksumTest, StreamingChecksumDoesNotDependOnPieceSizes) {
  run.checksum_seed = 0x01020304;
  const bytes data = pattern(5000);
  bytes message = {0x04, 0x03, 0x02, 0x01};
  message.insert(message.end(), data.begin(), data.end());
  const std::string expected = md4_hex(message);  // 5004 bytes: padded
  const std::vector<size_t> splits[] = {
      {5000}, {1, 59, 4, 64, 128, 4744}, {63, 1, 63, 1, 4872}, {3000, 2000}};
  for (const auto& pieces : splits) {
    SCOPED_TRACE(testing::Message() << "first piece " << pieces[0]);
    sum_init();
    size_t at = 0;
    for (size_t n : pieces) {
      sum_update(reinterpret_cast<const char*>(data.data() + at), n);
      at += n;
    }
    ASSERT_EQ(at, data.size());
    uint8_t sum[sum_length];
    sum_end(sum);
    EXPECT_EQ(hex(sum), expected);
  }
}

// A stream long enough for a worker thread (on a machine with the cores
// for it) digests as one without: plain pieces of odd sizes and blocks
// taken through the run-ahead path, committed or not, as the match search
// uses them, and pieces handed over in place.
TEST_F(ChecksumTest, LongStreamDigestsTheSameWithOrWithoutAWorker) {
  run.checksum_seed = 0x0badcafe;
  const bytes data = pattern((9 << 20) + 1000);  // a partly filled last buffer
  auto digest = [&](int64_t expected_size) {
    sum_init(expected_size);
    size_t at = 0;
    size_t step = 1;
    while (at < data.size()) {
      const size_t n = std::min(data.size() - at, 1 + (step * 7919) % 70000);
      const char* p = reinterpret_cast<const char*>(data.data() + at);
      if (step % 5 == 1) {
        sum_update_in_place(p, n);  // the data stays put until the end
      } else if (step % 3 == 0) {
        uint8_t strong[sum_length];
        get_checksum2_sum_ahead(p, static_cast<int32_t>(n), strong);
        if (step % 2 == 0) {
          sum_ahead_commit();
        } else {
          sum_update(p, n);  // not matched: fed as literal data instead
        }
      } else {
        sum_update(p, n);
      }
      at += n;
      ++step;
    }
    uint8_t sum[sum_length];
    sum_end(sum);
    return hex(sum);
  };
  bytes message = {0xfe, 0xca, 0xad, 0x0b};
  message.insert(message.end(), data.begin(), data.end());
  const std::string expected = md4_hex(message);
  EXPECT_EQ(digest(0), expected);
  EXPECT_EQ(digest(static_cast<int64_t>(data.size())), expected);
}

// The worker itself, whatever the machine: it continues the digest it is
// given over exactly the bytes fed, in order, across its buffer boundaries,
// whether they are copied, handed over in place or as single blocks.
TEST(DigestWorkerTest, ContinuesTheDigestOverWhatIsFed) {
  const bytes data = pattern((3 << 20) + 128);
  enum mode { copied, in_place, mixed };
  const struct {
    const char* name;
    size_t total;
    size_t piece;
    mode how;
  } cases[] = {
      {"nothing", 0, 64, copied},
      {"one block", 64, 64, copied},
      {"exactly one buffer", 512 * 1024, 32768, copied},
      {"a buffer and a block", 512 * 1024 + 64, 64 * 1024, copied},
      {"many buffers in small pieces", 3 << 20, 4096, copied},
      {"one big piece", 3 << 20, 3 << 20, copied},
      {"in place, more pieces than the queue holds", 3 << 20, 4096, in_place},
      {"in place, one big piece", 3 << 20, 3 << 20, in_place},
      {"copies, blocks and pieces in place in turn", 3 << 20, 32768, mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mdfour_ctx start;
    mdfour_begin(&start);
    mdfour_update(&start, data.data(), 128);  // not the initial state
    mdfour_ctx direct = start;
    mdfour_update(&direct, data.data() + 128, c.total);
    digest_worker worker(start);
    size_t step = 0;
    for (size_t at = 0; at < c.total; at += c.piece, ++step) {
      const uint8_t* p = data.data() + 128 + at;
      const size_t n = std::min(c.piece, c.total - at);
      const mode how = c.how == mixed ? static_cast<mode>(step % 3) : c.how;
      if (how == copied) {
        worker.feed(p, n);
      } else if (how == in_place) {
        worker.feed_in_place(p, n);
      } else {
        for (size_t k = 0; k < n; k += 64)
          worker.feed_block(p + k);
      }
    }
    const mdfour_ctx got = worker.finish();
    EXPECT_EQ(got.A, direct.A);
    EXPECT_EQ(got.B, direct.B);
    EXPECT_EQ(got.C, direct.C);
    EXPECT_EQ(got.D, direct.D);
    EXPECT_EQ(got.total_n, direct.total_n);
  }
}

// Once wait_unused() over bytes fed in place returns, the caller may
// change them: the digest is still over what they were.  (The piece is
// large, so a worker still reading it would see the change.)
TEST(DigestWorkerTest, BytesFedInPlaceAreFreeOnceWaitUnusedReturns) {
  bytes data = pattern(16 << 20);
  mdfour_ctx start;
  mdfour_begin(&start);
  mdfour_ctx direct = start;
  mdfour_update(&direct, data.data(), data.size());
  digest_worker worker(start);
  worker.feed_in_place(data.data(), data.size());
  // Memory outside the piece does not wait; the piece itself does.
  bytes other(64);
  worker.wait_unused(other.data(), other.data() + other.size());
  worker.wait_unused(data.data() + data.size() - 1, data.data() + data.size());
  std::fill(data.begin(), data.end(), uint8_t{0});
  const mdfour_ctx got = worker.finish();
  EXPECT_EQ(got.A, direct.A);
  EXPECT_EQ(got.D, direct.D);
}

// The weak checksum by its definition: signed bytes, s1 and s2 wrapping.
uint32_t weak_sum_by_definition(const char* p, int32_t len) {
  uint32_t s1 = 0, s2 = 0;
  for (int32_t k = 0; k < len; ++k) {
    auto b = static_cast<uint32_t>(static_cast<int32_t>(
        static_cast<signed char>(p[k])));
    s1 += b;
    s2 += static_cast<uint32_t>(len - k) * b;
  }
  return (s1 & 0xffff) + ((s2 & 0xffff) << 16);
}

TEST(WeakChecksumTest, EveryLengthAndAlignmentMatchesTheDefinition) {
  // Vectorised steps take 16 bytes at a time: every remainder, every
  // alignment and bytes of both signs must give the formula's value.
  std::vector<char> data(700 + 16);
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  for (int align = 0; align < 3; ++align) {
    for (int32_t len = 0; len <= 700; ++len) {
      const char* p = data.data() + align;
      ASSERT_EQ(get_checksum1(p, len), weak_sum_by_definition(p, len))
          << "len=" << len << " align=" << align;
    }
  }
}

}  // namespace
}  // namespace dovex
