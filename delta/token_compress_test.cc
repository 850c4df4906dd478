// The compressed token format: its records on the wire, a decoder written
// here from the record layout and plain zlib (independent of the reader in
// token.cc), and the reader's checks on peer input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "checksum/checksum.h"
#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/signature.h"
#include "delta/token.h"
#include "io/io.h"
#include "io/wire.h"
#include "profile.h"
#include "tests/support/fresh_state.h"
#include "util/exit.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

std::string int_bytes(int32_t v) {
  uint8_t b[4];
  put_int32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(gen() & 0xff);
  return s;
}

// Text-like data: words from a small vocabulary, so that it compresses.
std::string text_bytes(size_t n, uint32_t seed) {
  static const char* const words[] = {"delta",  "block", "stream", "sync",
                                      "window", "basis", "token",  "run",
                                      "record", "file",  "\n",     ", "};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) {
    s += words[gen() % 12];
    s += ' ';
  }
  s.resize(n);
  return s;
}

// What a record stream decodes to: the rebuilt file, and its items in a
// readable form: "D" for a run of deflated-data records, other records as
// their bytes in hex ("c00900" is a relative run of 10 blocks).
struct decoded {
  std::string file;
  std::string shape;
  size_t used = 0;  // stream bytes up to and including the end record
  bool ok = false;
  size_t data_bytes = 0;  // compressed bytes in data records
};

// Decodes one file's compressed token stream the way any peer may: raw
// inflate over the concatenated data records, the withheld 00 00 FF FF put
// back after each stretch, and every referenced block fed to the inflater
// as one stored block (header and bytes in one input) so that later data
// can refer into it.  `block` gives the bytes of block b.
decoded independent_decode(const std::string& wire,
                           const std::function<std::string(int32_t)>& block) {
  decoded d;
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK)
    return d;
  std::string pending;  // compressed bytes of the current stretch
  auto run_inflater = [&](std::string input) {
    zs.next_in = reinterpret_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(input.size());
    std::vector<char> out(1 << 16);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int r = inflate(&zs, Z_SYNC_FLUSH);
      if (r != Z_OK && r != Z_BUF_ERROR)
        return std::string();
      d.file.append(out.data(), out.size() - zs.avail_out);
    } while (zs.avail_in > 0 || zs.avail_out == 0);
    return std::string("ok");
  };
  auto end_stretch = [&] {
    if (pending.empty())
      return true;
    pending += std::string("\x00\x00\xff\xff", 4);
    std::string input;
    input.swap(pending);
    return !run_inflater(input).empty();
  };
  auto add_block = [&](int64_t b) {
    std::string bytes = block(static_cast<int32_t>(b));
    size_t at = d.file.size();
    for (size_t done = 0; done < bytes.size() || bytes.empty();) {
      size_t n = std::min<size_t>(bytes.size() - done, 65535);
      std::string stored = {
          '\0', static_cast<char>(n & 0xff), static_cast<char>(n >> 8),
          static_cast<char>(~n & 0xff), static_cast<char>((~n >> 8) & 0xff)};
      if (run_inflater(stored + bytes.substr(done, n)).empty())
        return false;
      done += n;
      if (bytes.empty())
        break;
    }
    // The stored block came out of the inflater: it is the block's copy.
    return d.file.substr(at) == bytes;
  };
  auto hex = [](const std::string& s, size_t from, size_t n) {
    std::string h;
    char buf[3];
    for (size_t i = from; i < from + n; ++i) {
      snprintf(buf, sizeof buf, "%02x", static_cast<uint8_t>(s[i]));
      h += buf;
    }
    return h;
  };
  auto item = [&](const std::string& s) {
    if (!d.shape.empty())
      d.shape += ' ';
    d.shape += s;
  };

  int64_t last = 0;  // last block of the previous record
  size_t pos = 0;
  while (pos < wire.size()) {
    uint8_t flag = static_cast<uint8_t>(wire[pos]);
    if ((flag & 0xc0) == 0x40) {
      if (pos + 2 > wire.size())
        break;
      size_t len = (flag & 0x3fu) << 8 | static_cast<uint8_t>(wire[pos + 1]);
      if (pos + 2 + len > wire.size())
        break;
      pending.append(wire, pos + 2, len);
      d.data_bytes += len;
      if (d.shape.empty() || d.shape.back() != 'D')
        item("D");
      pos += 2 + len;
      continue;
    }
    if (!end_stretch())
      break;
    size_t start = pos++;
    if (flag == 0x00) {
      item("00");
      d.used = pos;
      d.ok = true;
      break;
    }
    int64_t first;
    bool is_run;
    if (flag & 0x80) {
      first = last + (flag & 0x3f);
      is_run = flag & 0x40;
    } else if (flag == 0x20 || flag == 0x21) {
      if (pos + 4 > wire.size())
        break;
      first = get_int32(reinterpret_cast<const uint8_t*>(wire.data()) + pos);
      pos += 4;
      is_run = flag == 0x21;
    } else {
      break;
    }
    int64_t count = 0;
    if (is_run) {
      if (pos + 2 > wire.size())
        break;
      count = static_cast<uint8_t>(wire[pos]) |
              static_cast<uint8_t>(wire[pos + 1]) << 8;
      pos += 2;
    }
    item(hex(wire, start, pos - start));
    bool blocks_ok = true;
    for (int64_t b = first; b <= first + count && blocks_ok; ++b)
      blocks_ok = add_block(b);
    if (!blocks_ok)
      break;
    last = first + count;
  }
  inflateEnd(&zs);
  return d;
}

// One send_token() call.
struct send_call {
  int32_t token;
  int64_t offset;
  int64_t n;
  int32_t toklen;
};

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    opt.do_compression = true;
    run.remote_version = profile.protocol_version;
    run.checksum_seed = 0x12345678;
    csum_length = 2;
    char templ[] = "/tmp/token_compress_test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }

  void TearDown() override {
    maps_.clear();
    for (int fd : fds_)
      close(fd);
    std::filesystem::remove_all(dir_);
    reset_process_state();
  }

  file_map* map_of(const std::string& data) {
    std::string path = dir_ + "/f" + std::to_string(fds_.size());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    fds_.push_back(fd);
    if (data.empty())
      return nullptr;
    maps_.push_back(map_file(fd, static_cast<int64_t>(data.size())));
    return maps_.back().get();
  }

  // Runs `send` with its output on a socket and returns what it wrote; a
  // thread drains the socket so nothing blocks.
  std::string capture(const std::function<void(int)>& send) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string bytes;
    std::thread reader([&] {
      char buf[65536];
      ssize_t r;
      while ((r = read(sv[1], buf, sizeof buf)) > 0)
        bytes.append(buf, static_cast<size_t>(r));
    });
    send(sv[0]);
    io_flush();
    close(sv[0]);
    reader.join();
    close(sv[1]);
    return bytes;
  }

  std::string send_calls(file_map* map, const std::vector<send_call>& calls) {
    return capture([&](int f) {
      for (const send_call& c : calls)
        send_token(f, c.token, map, c.offset, c.n, c.toklen);
    });
  }

  // The wire of match_sums() for `data` against the signature of `basis`
  // with block length n: the token stream and the 16-byte file checksum.
  std::string match_wire(const std::string& basis, const std::string& data,
                         int32_t n, sum_set* s) {
    *s = generate_sums(map_of(basis), static_cast<int64_t>(basis.size()), n);
    file_map* map = map_of(data);
    return capture([&](int f) {
      match_sums(f, s, map, static_cast<int64_t>(data.size()));
    });
  }

  // Feeds `wire` to the production reader and rebuilds the file, calling
  // see_token() for every block as the receiver does.
  std::string recv_file(const std::string& wire, const std::string& basis,
                        const sum_set& s) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread writer([&] {
      EXPECT_EQ(write(sv[0], wire.data(), wire.size()),
                static_cast<ssize_t>(wire.size()));
    });
    std::string out;
    for (;;) {
      const char* data = nullptr;
      int32_t t = recv_token(sv[1], &data);
      if (t == 0)
        break;
      if (t > 0) {
        out.append(data, static_cast<size_t>(t));
        continue;
      }
      int32_t b = -(t + 1);
      EXPECT_LT(b, s.count);
      if (b >= s.count)
        break;
      std::string bytes = basis.substr(static_cast<size_t>(s.offset(b)),
                                       static_cast<size_t>(s.length(b)));
      see_token(bytes.data(), static_cast<int32_t>(bytes.size()));
      out += bytes;
    }
    writer.join();
    close(sv[0]);
    close(sv[1]);
    return out;
  }

  std::string dir_;
  std::vector<file_map_ptr> maps_;
  std::vector<int> fds_;
};

TEST_F(CompressTest, RecordsOnTheWire) {
  const std::string text = text_bytes(80000, 1);
  // Runs of 70000 one-byte blocks.
  std::vector<send_call> long_run;
  for (int32_t b = 0; b < 70000; ++b)
    long_run.push_back({b, b, 0, 1});
  long_run.push_back({token_end, 70000, 0, 0});
  const struct {
    const char* name;
    std::vector<send_call> calls;
    std::string shape;
    std::string file;  // what the stream rebuilds, block b being text[b]
  } cases[] = {
      {"empty file", {{token_end, 0, 0, 0}}, "00", ""},
      {"first block above 63 is absolute",
       {{100, 0, 0, 1}, {token_end, 1, 0, 0}},
       "2064000000 00",
       text.substr(100, 1)},
      {"a run of 70000 blocks is split after 65536", long_run,
       "c0ffff c16f11 00", text.substr(0, 70000)},
      {"relative run, then a block too far for a relative number",
       {{5, 0, 0, 1},
        {6, 1, 0, 1},
        {7, 2, 0, 1},
        {200, 3, 0, 1},
        {token_end, 4, 0, 0}},
       "c50200 20c8000000 00",
       text.substr(5, 3) + text.substr(200, 1)},
      {"literal data, blocks 0 and 1, literal data, end",
       {{0, 0, 1000, 1}, {1, 1001, 0, 1}, {token_end, 1002, 3000, 0}},
       "D c00100 D 00",
       text.substr(0, 1000) + text.substr(0, 2) + text.substr(1002, 3000)},
      {"an early-flushed stretch is flushed before the next block",
       {{token_literal, 0, 40000, 0},
        {5, 40000, 0, 1},
        {token_end, 40001, 0, 0}},
       "D 85 00",
       text.substr(0, 40000) + text.substr(5, 1)},
      {"two early-flushed stretches, then the end with literal data",
       {{token_literal, 0, 33000, 0},
        {token_literal, 33000, 33000, 0},
        {token_end, 66000, 14000, 0}},
       "D 00",
       text.substr(0, 80000)},
  };
  // The sender takes a block's bytes from its map right after the literal
  // data of the call; put text[b] there so that block b is text[b].
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_reset_for_tests();
    std::string data = text;
    for (const send_call& call : c.calls) {
      if (call.token >= 0) {
        data[static_cast<size_t>(call.offset + call.n)] =
            text[static_cast<size_t>(call.token)];
      }
    }
    file_map* map = map_of(data);
    std::string wire = send_calls(map, c.calls);
    decoded d = independent_decode(wire, [&](int32_t b) {
      return text.substr(static_cast<size_t>(b), 1);
    });
    ASSERT_TRUE(d.ok) << d.shape;
    EXPECT_EQ(d.shape, c.shape);
    EXPECT_EQ(d.used, wire.size());
    EXPECT_EQ(d.file, c.file);
  }
}

TEST_F(CompressTest, IdenticalBasisIsOneRun) {
  std::string basis = random_bytes(10 * 700, 2);
  sum_set s;
  std::string wire = match_wire(basis, basis, 700, &s);
  ASSERT_EQ(wire.size(), 4u + sum_length);
  EXPECT_EQ(wire.substr(0, 4), std::string("\xc0\x09\x00\x00", 4));
}

// The compressor learns matched blocks without sending them: literal data
// repeating a block costs almost nothing at levels 1 to 9, and at every
// level the stream rebuilds with a plain inflater.  A block longer than
// the window leaves its last 32 KiB in the history.
TEST_F(CompressTest, MatchedBlocksEnterTheHistory) {
  const struct {
    int32_t block_len;
    size_t repeat_from;  // the literal data repeats the block from here
  } shapes[] = {{8192, 0}, {40000, 40000 - 20000}};
  for (const auto& shape : shapes) {
    std::string block = random_bytes(static_cast<size_t>(shape.block_len), 3);
    std::string repeat = block.substr(shape.repeat_from);
    std::string data = block + repeat;
    for (int level = 0; level <= 9; ++level) {
      SCOPED_TRACE("block " + std::to_string(shape.block_len) + ", level " +
                   std::to_string(level));
      token_reset_for_tests();
      compression_level = level;
      file_map* map = map_of(data);
      std::string wire =
          send_calls(map, {{0, 0, 0, shape.block_len},
                           {token_end, shape.block_len,
                            static_cast<int64_t>(repeat.size()), 0}});
      // Nothing comes out for the block itself: the stream opens with it.
      ASSERT_FALSE(wire.empty());
      EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x80);
      decoded d = independent_decode(wire, [&](int32_t) { return block; });
      ASSERT_TRUE(d.ok) << d.shape;
      EXPECT_EQ(d.file, data);
      // Random bytes do not compress without the history.
      if (level == 0) {
        EXPECT_GE(d.data_bytes, repeat.size());
      } else {
        EXPECT_LT(d.data_bytes, repeat.size() / 20);
      }
    }
  }
}

// Whole files through the match search at every level: a plain inflater
// and our own reader both rebuild them byte for byte.
TEST_F(CompressTest, RoundTripAtEveryLevel) {
  std::string basis = text_bytes(300000, 4);
  std::string data = "inserted at the front " + basis.substr(0, 100000) +
                     random_bytes(5000, 5) + basis.substr(120000, 60000) +
                     basis.substr(0, 30000) + basis.substr(200000) +
                     text_bytes(50000, 6);
  for (int32_t block_len : {1000, 40000}) {
    for (int level = 0; level <= 9; ++level) {
      SCOPED_TRACE("block " + std::to_string(block_len) + ", level " +
                   std::to_string(level));
      token_reset_for_tests();
      compression_level = level;
      sum_set s;
      std::string wire = match_wire(basis, data, block_len, &s);
      decoded d = independent_decode(wire, [&](int32_t b) {
        EXPECT_LT(b, s.count);
        return b < s.count ? basis.substr(static_cast<size_t>(s.offset(b)),
                                          static_cast<size_t>(s.length(b)))
                           : std::string();
      });
      ASSERT_TRUE(d.ok) << d.shape.substr(0, 200);
      EXPECT_EQ(d.file, data);
      EXPECT_EQ(wire.size() - d.used, static_cast<size_t>(sum_length));
      // Data, block records and the end: the search found blocks.
      EXPECT_GE(std::count(d.shape.begin(), d.shape.end(), ' '), 2);
      EXPECT_EQ(recv_file(wire.substr(0, d.used), basis, s), data);
    }
  }
}

// Each file is compressed at its own level from the "dont compress" list,
// and a stored file's bytes appear verbatim on the wire.
TEST_F(CompressTest, PerFileLevels) {
  std::string text = text_bytes(20000, 7);
  file_map* map = map_of(text);
  const struct {
    const char* fname;
    bool stored;
  } files[] = {{"archive.GZ", true}, {"notes.txt", false}, {"x.deb", true}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.fname);
    set_compression(file.fname);
    EXPECT_EQ(compression_level, file.stored ? 0 : -1);
    std::string wire = send_calls(map, {{token_end, 0, 20000, 0}});
    decoded d = independent_decode(wire, [](int32_t) { return ""; });
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.file, text);
    EXPECT_EQ(wire.find(text.substr(0, 1000)) != std::string::npos,
              file.stored);
    if (!file.stored) {
      EXPECT_LT(d.data_bytes, text.size() / 2);
    }
  }
}

// A block the basis could not supply is seen as zeros: the rest of the
// stream still decompresses (the file then fails its checksum) instead of
// ending the transfer with an inflate error.
TEST_F(CompressTest, MissingBlockKeepsStreamDecodable) {
  std::string block = random_bytes(4000, 8);
  file_map* map = map_of(block + block);
  std::string wire =
      send_calls(map, {{0, 0, 0, 4000}, {token_end, 4000, 4000, 0}});
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[0], wire.data(), wire.size()),
            static_cast<ssize_t>(wire.size()));
  const char* data = nullptr;
  EXPECT_EQ(recv_token(sv[1], &data), -1);
  see_token(nullptr, 4000);
  std::string literal;
  int32_t t;
  while ((t = recv_token(sv[1], &data)) > 0)
    literal.append(data, static_cast<size_t>(t));
  EXPECT_EQ(t, 0);
  // The repeat was coded as matches into the block, so it comes out as
  // (mostly) the zeros that stood in for it.
  ASSERT_EQ(literal.size(), 4000u);
  EXPECT_GT(std::count(literal.begin(), literal.end(), '\0'), 3900);
  close(sv[0]);
  close(sv[1]);
}

// Raw DEFLATE output of `data` ending with `flush`.
std::string deflated(const std::string& data, int flush) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string in = data;
  std::vector<char> out(1000);
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, flush);
  std::string r(out.data(), out.size() - zs.avail_out);
  deflateEnd(&zs);
  return r;
}

std::string data_record(const std::string& compressed) {
  return std::string(1, static_cast<char>(0x40 + (compressed.size() >> 8))) +
         static_cast<char>(compressed.size() & 0xff) + compressed;
}

TEST_F(CompressTest, ReaderDecodesBlockRecords) {
  const struct {
    const char* name;
    std::string wire;
    std::vector<int32_t> tokens;  // up to and including the end (0)
  } cases[] = {
      {"relative block and run",
       std::string("\x83\xc1\x02\x00\x00", 5),
       {-4, -5, -6, -7, 0}},
      {"absolute run",
       std::string("\x21", 1) + int_bytes(7) + std::string("\x01\x00", 2) +
           "\x81" + std::string(1, '\0'),
       {-8, -9, -10, 0}},
      // A correct sender never sends a run count of 0; it is one block,
      // not a run of 65536 or an endless one.
      {"run count 0 is one block",
       std::string("\x21", 1) + int_bytes(3) + std::string("\x00\x00", 2) +
           "\xc0" + std::string("\x00\x00\x00", 3),
       {-4, -4, 0}},
      {"largest block number",
       std::string("\x20", 1) + int_bytes(INT32_MAX - 1) + std::string(1, '\0'),
       {INT32_MIN + 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_reset_for_tests();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[0], c.wire.data(), c.wire.size()),
              static_cast<ssize_t>(c.wire.size()));
    for (int32_t want : c.tokens) {
      const char* data = nullptr;
      EXPECT_EQ(recv_token(sv[1], &data), want);
    }
    close(sv[0]);
    close(sv[1]);
  }
}

TEST_F(CompressTest, ReaderRefusesBadStreams) {
  const struct {
    const char* name;
    std::string wire;
    int code;
    const char* message;
  } cases[] = {
      {"negative absolute block", std::string("\x20", 1) + int_bytes(-1),
       EXIT_PROTOCOL, "invalid block reference -1 in compressed token stream"},
      {"block number whose reference does not fit",
       std::string("\x20", 1) + int_bytes(INT32_MAX), EXIT_PROTOCOL,
       "invalid block reference 2147483647"},
      {"relative number past the largest block",
       std::string("\x20", 1) + int_bytes(INT32_MAX - 1) + "\x81",
       EXIT_PROTOCOL, "invalid block reference 2147483647"},
      {"run past the largest block",
       std::string("\x21", 1) + int_bytes(INT32_MAX - 3) +
           std::string("\x05\x00", 2),
       EXIT_PROTOCOL, "invalid block reference 2147483649"},
      {"unknown flag", "\x05", EXIT_PROTOCOL, "invalid token flag 0x05"},
      {"corrupt deflated data", "\x40\x03\xff\xff\xff", EXIT_STREAM_IO,
       "inflate returned -3 \\(0 bytes\\)"},
      {"final block inside the stream", data_record(deflated("abc", Z_FINISH)),
       EXIT_STREAM_IO, "inflate returned 1 \\(3 bytes\\)"},
      {"data not ending on a sync point",
       data_record(deflated("abc", Z_PARTIAL_FLUSH)) + std::string(1, '\0'),
       EXIT_STREAM_IO, "decompressor lost sync!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_reset_for_tests();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[0], c.wire.data(), c.wire.size()),
              static_cast<ssize_t>(c.wire.size()));
    close(sv[0]);
    EXPECT_EXIT(
        {
          const char* data = nullptr;
          for (int i = 0; i < 10; ++i) {
            if (recv_token(sv[1], &data) == 0)
              break;
          }
        },
        ::testing::ExitedWithCode(c.code), c.message);
    close(sv[1]);
  }
}

}  // namespace
}  // namespace dovex
