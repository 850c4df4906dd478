#include "delta/match.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "checksum/checksum.h"
#include "checksum/digest_worker.h"
#include "delta/fileio.h"
#include "delta/signature.h"
#include "delta/token.h"
#include "io/io.h"
#include "io/wire.h"
#include "profile.h"
#include "tests/support/fresh_state.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(gen() & 0xff);
  return s;
}

std::string stream_sum(const std::string& data) {
  uint8_t sum[sum_length];
  sum_init();
  sum_update(data.data(), data.size());
  sum_end(sum);
  return std::string(reinterpret_cast<char*>(sum), sum_length);
}

// What match_sums() put on the wire: the plain token items as the integers
// they start with (a literal record by its length), the literal bytes, and
// the whole-file checksum after the end item.
struct wire_capture {
  std::vector<int32_t> items;
  std::string literal;  // all literal bytes, in order
  std::string file_sum;
  bool well_formed = false;
};

wire_capture parse_wire(const std::string& bytes) {
  wire_capture w;
  size_t pos = 0;
  auto next_int = [&](int32_t* v) {
    if (bytes.size() - pos < 4)
      return false;
    *v = get_int32(reinterpret_cast<const uint8_t*>(bytes.data()) + pos);
    pos += 4;
    return true;
  };
  int32_t v;
  while (next_int(&v)) {
    w.items.push_back(v);
    if (v == 0) {
      w.file_sum = bytes.substr(pos);
      w.well_formed = true;
      return w;
    }
    if (v > 0) {
      if (bytes.size() - pos < static_cast<size_t>(v))
        return w;
      w.literal.append(bytes, pos, static_cast<size_t>(v));
      pos += static_cast<size_t>(v);
    }
  }
  return w;
}

// Rebuilds the new file from the basis and the captured stream, checking
// every block reference against the signature.
std::string rebuild(const wire_capture& w, const std::string& basis,
                    const sum_set& s) {
  std::string out;
  size_t lit = 0;
  for (int32_t v : w.items) {
    if (v > 0) {
      out.append(w.literal, lit, static_cast<size_t>(v));
      lit += static_cast<size_t>(v);
    } else if (v < 0) {
      int32_t b = -v - 1;
      EXPECT_LT(b, s.count);
      if (b >= s.count)
        return out;
      out.append(basis, static_cast<size_t>(s.offset(b)),
                 static_cast<size_t>(s.length(b)));
    }
  }
  return out;
}

class MatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    run.remote_version = profile.protocol_version;
    run.checksum_seed = 0x12345678;
    csum_length = 2;  // the first phase compares 2 bytes
    char templ[] = "/tmp/match_test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }

  void TearDown() override {
    maps_.clear();
    for (int fd : fds_)
      close(fd);
    std::filesystem::remove_all(dir_);
  }

  std::string write_file(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    close(fd);
    return path;
  }

  // A map over a file holding `data`; null for empty data, as the sender
  // does.
  file_map* map_of(const std::string& name, const std::string& data) {
    std::string path = write_file(name, data);
    if (data.empty())
      return nullptr;
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    maps_.push_back(map_file(fd, static_cast<int64_t>(data.size())));
    return maps_.back().get();
  }

  sum_set signature_of(const std::string& basis, int32_t n) {
    return generate_sums(map_of("basis", basis),
                         static_cast<int64_t>(basis.size()), n);
  }

  // The signature as the sender gets it: streamed by send_sums() and read
  // by receive_sums(), with csum_length strong-sum bytes per block.
  sum_set received_signature_of(const std::string& basis, int32_t n) {
    file_map* map = map_of("basis", basis);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    send_sums(map, static_cast<int64_t>(basis.size()), n, sv[0]);
    io_flush();
    sum_set s = receive_sums(sv[1]);
    close(sv[0]);
    close(sv[1]);
    return s;
  }

  // Runs match_sums() for the new file `data` against `s` and returns the
  // bytes it wrote; a thread drains the socket so nothing blocks.
  std::string run_match(const sum_set* s, const std::string& data,
                        file_map* map = nullptr, bool have_map = false) {
    if (!have_map)
      map = map_of("new", data);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string bytes;
    std::thread reader([&] {
      char buf[65536];
      ssize_t r;
      while ((r = read(sv[1], buf, sizeof buf)) > 0)
        bytes.append(buf, static_cast<size_t>(r));
    });
    match_sums(sv[0], s, map, static_cast<int64_t>(data.size()));
    io_flush();
    close(sv[0]);
    reader.join();
    close(sv[1]);
    return bytes;
  }

  std::string dir_;
  std::vector<file_map_ptr> maps_;
  std::vector<int> fds_;
};

// -(b + 1) for blocks first..last.
std::vector<int32_t> refs(int32_t first, int32_t last) {
  std::vector<int32_t> v;
  for (int32_t b = first; b <= last; ++b)
    v.push_back(-(b + 1));
  return v;
}

std::vector<int32_t> cat(std::vector<std::vector<int32_t>> parts) {
  std::vector<int32_t> v;
  for (auto& p : parts)
    v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST_F(MatchTest, TokenStreams) {
  constexpr int32_t n = 64;
  // Ten full blocks and a short last block of 20 bytes.
  const std::string basis = random_bytes(10 * n + 20, 1);
  const std::string same_blocks(4 * n, 'a');
  const std::string unrelated = random_bytes(100000, 2);
  const struct {
    const char* name;
    std::string basis;
    std::string data;
    std::vector<int32_t> items;
  } cases[] = {
      {"identical", basis, basis, cat({refs(0, 10), {0}})},
      {"one byte inserted at the front", basis, "x" + basis,
       cat({{1}, refs(0, 10), {0}})},
      // The short block is not at the end of the new file, so no window of
      // its length meets it: it travels as literal data.
      {"short last block moved to the front", basis,
       basis.substr(10 * n) + basis.substr(0, 10 * n),
       cat({{20}, refs(0, 9), {0}})},
      {"empty new file", basis, "", {0}},
      // Identical blocks: each match takes the block after the previous one.
      {"identical blocks stay consecutive", same_blocks, same_blocks,
       cat({refs(0, 3), {0}})},
      // No match at all: literal data in records of at most 32 KiB.
      {"no match", basis, unrelated, {32768, 32768, 32768, 1696, 0}},
  };
  // The generated signature has whole strong sums; a received one has
  // only the bytes that travelled, 2 in the first phase and 16 in the
  // second.
  const struct {
    const char* name;
    bool received;
    int strong_bytes;
  } signatures[] = {
      {"generated", false, 2}, {"received", true, 2}, {"received", true, 16}};
  for (const auto& sig : signatures) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << sig.name << " with "
                                      << sig.strong_bytes << " strong bytes");
      csum_length = sig.strong_bytes;
      run.stats = transfer_stats{};
      sum_set s = sig.received ? received_signature_of(c.basis, n)
                               : signature_of(c.basis, n);
      wire_capture w = parse_wire(run_match(&s, c.data));
      ASSERT_TRUE(w.well_formed);
      EXPECT_EQ(w.items, c.items);
      EXPECT_EQ(rebuild(w, c.basis, s), c.data);
      EXPECT_EQ(w.file_sum, stream_sum(c.data));

      int64_t literal = static_cast<int64_t>(w.literal.size());
      int64_t blocks = 0;
      for (int32_t v : w.items)
        blocks += v < 0;
      EXPECT_EQ(run.stats.literal_data, literal);
      EXPECT_EQ(run.stats.matched_data,
                static_cast<int64_t>(c.data.size()) - literal);
      EXPECT_EQ(match_file_counts().matches, blocks);
      EXPECT_EQ(match_file_counts().data_transfer, literal);
    }
  }
}

TEST_F(MatchTest, EmptySignatureSendsLiteralPieces) {
  const std::string data = random_bytes(70000, 3);
  sum_set empty;
  empty.block_length = 700;
  for (const sum_set* s : {static_cast<const sum_set*>(nullptr),
                           static_cast<const sum_set*>(&empty)}) {
    SCOPED_TRACE(s ? "count 0" : "no signature");
    wire_capture w = parse_wire(run_match(s, data));
    ASSERT_TRUE(w.well_formed);
    // The piece before the last is the shorter one.
    EXPECT_EQ(w.items, (std::vector<int32_t>{32768, 4464, 32768, 0}));
    EXPECT_EQ(w.literal, data);
    EXPECT_EQ(w.file_sum, stream_sum(data));
  }
}

TEST_F(MatchTest, WeakCollisionIsFalseAlarm) {
  constexpr int32_t n = 64;
  std::string block(n, '\0');
  for (int32_t i = 0; i < n; ++i)
    block[i] = static_cast<char>('a' + i % 26);
  // +1, -1 at one place and -1, +1 at another keep both halves of the weak
  // sum: s1 gains nothing, and s2 gains (n - 3) - (n - 4) - (n - 10) +
  // (n - 11) = 0.
  std::string collision = block;
  ++collision[3];
  --collision[4];
  --collision[10];
  ++collision[11];
  ASSERT_EQ(get_checksum1(block.data(), n), get_checksum1(collision.data(), n));
  uint8_t a[sum_length], b[sum_length];
  get_checksum2(block.data(), n, a);
  get_checksum2(collision.data(), n, b);
  ASSERT_NE(std::string(a, a + csum_length), std::string(b, b + csum_length));

  sum_set s = signature_of(block, n);
  // The colliding window is refused, the real block after it is found.
  const std::string data = collision + block;
  wire_capture w = parse_wire(run_match(&s, data));
  ASSERT_TRUE(w.well_formed);
  EXPECT_EQ(w.items, (std::vector<int32_t>{n, -1, 0}));
  EXPECT_EQ(w.literal, collision);
  EXPECT_EQ(match_file_counts().false_alarms, 1);
  EXPECT_EQ(match_file_counts().matches, 1);
  EXPECT_GE(match_file_counts().tag_hits, 2);

  int64_t before = match_total_counts().false_alarms;
  (void)run_match(&s, data);
  EXPECT_EQ(match_total_counts().false_alarms, before + 1);

  // Leading zero bytes add nothing to the weak sum, so a window of the last
  // 20 bytes at the end of the file has the weak sum of a whole block.  Only
  // a block of the window's length is a candidate: no strong checksum, no
  // false alarm.
  std::string padded = std::string(n - 20, '\0') + block.substr(0, 20);
  sum_set zero_led = signature_of(padded, n);
  const std::string tail = block.substr(0, 20);
  ASSERT_EQ(get_checksum1(tail.data(), 20), zero_led.weak_sum(0));
  w = parse_wire(run_match(&zero_led, tail));
  ASSERT_TRUE(w.well_formed);
  EXPECT_EQ(w.items, (std::vector<int32_t>{20, 0}));
  EXPECT_EQ(match_file_counts().tag_hits, 1);
  EXPECT_EQ(match_file_counts().false_alarms, 0);
}

TEST_F(MatchTest, ShortReadSendsSumThatCannotMatch) {
  const std::string data = random_bytes(5000, 4);
  file_map* map = map_of("shrinking", data);
  // The file shrinks after it was measured: the missing bytes read as zeros.
  ASSERT_EQ(truncate((dir_ + "/shrinking").c_str(), 3000), 0);
  wire_capture w = parse_wire(run_match(nullptr, data, map, true));
  ASSERT_TRUE(w.well_formed);
  const std::string as_read = data.substr(0, 3000) + std::string(2000, '\0');
  EXPECT_EQ(w.literal, as_read);
  EXPECT_TRUE(map_read_failed(map));
  std::string inverted = stream_sum(as_read);
  for (char& c : inverted)
    c = static_cast<char>(~c);
  EXPECT_EQ(w.file_sum, inverted);
}

TEST_F(MatchTest, NoFileSumBeforeProtocol14) {
  run.remote_version = 13;
  wire_capture w = parse_wire(run_match(nullptr, "abc"));
  ASSERT_TRUE(w.well_formed);
  EXPECT_EQ(w.items, (std::vector<int32_t>{3, 0}));
  EXPECT_EQ(w.file_sum, "");
}

// The sender runs in a child as in a transfer; the parent reads the stream
// with recv_token() and rebuilds the file from its basis.
// A file long enough for the digest worker, where the strong checksum of
// the block after each candidate is computed along with it as a guess: the
// stream is the same with and without the worker, over runs of matched
// blocks broken by edits that move the blocks off their old places.
TEST_F(MatchTest, SameStreamWithAndWithoutTheDigestWorker) {
  constexpr int32_t n = 2048;
  const std::string basis = random_bytes(6 << 20, 11);
  std::string edited = basis;
  edited.insert(1000000, "xyz");            // later blocks shift by 3
  edited[3000000] ^= 1;                     // one block fails
  edited.erase(4000000, 5000);              // a block and a half go
  std::copy_n(basis.begin(), n, edited.begin() + 5000000);  // block 0 again
  const sum_set s = signature_of(basis, n);
  std::string streams[2];
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "with the worker" : "without");
    digest_worker_pays_for_tests(worker);
    run.stats = transfer_stats{};
    streams[worker ? 1 : 0] = run_match(&s, edited);
    const wire_capture w = parse_wire(streams[worker ? 1 : 0]);
    ASSERT_TRUE(w.well_formed);
    EXPECT_EQ(rebuild(w, basis, s), edited);
    EXPECT_EQ(w.file_sum, stream_sum(edited));
    EXPECT_LE(w.literal.size(), 8u * n);
  }
  EXPECT_EQ(streams[0], streams[1]);
}

TEST_F(MatchTest, RoundTripRebuildsFromBasis) {
  const std::string basis = random_bytes(300000, 5);
  std::string edited = basis;
  std::mt19937 gen(6);
  for (int e = 0; e < 10; ++e)
    edited[gen() % edited.size()] ^= 0x5a;
  edited.insert(123456, "inserted");
  edited.erase(200000, 100);
  edited += random_bytes(1000, 7);
  const struct {
    const char* name;
    std::string basis;
    std::string data;
    int64_t max_literal;
  } cases[] = {
      // Each edit costs at most the two blocks around it.
      {"scattered edits", basis, edited, 13 * 2 * 700 + 1000},
      {"no basis", "", edited, static_cast<int64_t>(edited.size())},
      {"unrelated basis", random_bytes(50000, 8), basis,
       static_cast<int64_t>(basis.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t n = adapt_block_size(static_cast<int64_t>(c.data.size()), 700);
    sum_set s = signature_of(c.basis, n);
    file_map* basis_map = c.basis.empty() ? nullptr : maps_.back().get();
    file_map* new_map = map_of("new", c.data);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(sv[1]);
      match_sums(sv[0], &s, new_map, static_cast<int64_t>(c.data.size()));
      io_flush();
      _exit(0);
    }
    close(sv[0]);

    std::string out;
    int64_t literal = 0;
    const char* data = nullptr;
    int32_t t;
    while ((t = recv_token(sv[1], &data)) != 0) {
      if (t > 0) {
        out.append(data, static_cast<size_t>(t));
        literal += t;
        continue;
      }
      int32_t b = -t - 1;
      ASSERT_LT(b, s.count);
      const char* p = map_ptr(basis_map, s.offset(b), s.length(b));
      ASSERT_NE(p, nullptr);
      see_token(p, s.length(b));
      out.append(p, static_cast<size_t>(s.length(b)));
    }
    char file_sum[sum_length];
    read_buf(sv[1], file_sum, sum_length);
    close(sv[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(out, c.data);
    EXPECT_EQ(std::string(file_sum, sum_length), stream_sum(out));
    EXPECT_LE(literal, c.max_literal);
  }
}

}  // namespace
}  // namespace dovex
