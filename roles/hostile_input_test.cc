// Memory a hostile peer can make a decoder use.  Each case runs one decoder
// in a child process fed by the test over a socket pair, and checks how the
// child ended and how far its resident memory grew: a tiny hostile input
// must not cost more than a fixed amount, and a long one must cost no more
// than what actually arrived.  Outside sanitizer builds the child's address
// space is also capped, so that a reservation sized by a peer's number
// fails even if its pages would never be touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "delta/fileio.h"
#include "delta/signature.h"
#include "io/io.h"
#include "delta/token.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "filelist/uidlist.h"
#include "profile.h"
#include "tests/support/fresh_state.h"
#include "tests/support/wire_builder.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

using bytes = std::vector<uint8_t>;

// Resident memory a child may gain on any of the inputs below.
constexpr long growth_bound_kib = 64 * 1024;
// Address space a child may add to what it had at the fork.
constexpr rlim_t address_space_margin = rlim_t{1} << 30;

// A "Name: value kB" line of /proc/self/status.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::stol(line.substr(n + 1));
  }
  return -1;
}

void cap_address_space() {
#ifndef __SANITIZE_ADDRESS__
  const long size_kib = status_kib("VmSize");
  if (size_kib <= 0)
    return;
  rlimit limit{};
  limit.rlim_cur = static_cast<rlim_t>(size_kib) * 1024 + address_space_margin;
  limit.rlim_max = limit.rlim_cur;
  setrlimit(RLIMIT_AS, &limit);
#endif
}

// How a decoding child ended.
struct outcome {
  int exit_code = -1;  // -1: ended by a signal
  long growth_kib = 0;
  std::string err;
};

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0)
      return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool send_all(int fd, const bytes& b) { return send_all(fd, b.data(), b.size()); }

// Sends `piece` over and over, `total` bytes in all or until the reader
// has gone.
void send_repeated(int fd, const bytes& piece, size_t total) {
  for (size_t sent = 0; sent < total; sent += piece.size()) {
    if (!send_all(fd, piece))
      return;
  }
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  return text;
}

// Runs `decode` on one end of a socket pair in a child while `feed` writes
// the other end; the pair is closed once `feed` returns.
outcome decode_in_child(const std::function<void(int)>& decode,
                        const std::function<void(int)>& feed) {
  int sv[2], err[2], base[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || pipe(err) != 0 ||
      pipe(base) != 0) {
    ADD_FAILURE() << "no socket pair or pipes";
    return {};
  }
  fflush(nullptr);  // the child must not write the parent's buffered output
  const pid_t pid = fork();
  if (pid == 0) {
    close(sv[1]);
    close(err[0]);
    close(base[0]);
    dup2(err[1], STDERR_FILENO);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    alarm(60);  // a decoder that hangs fails the case instead of the run
    cap_address_space();
    const long start = status_kib("VmRSS");
    (void)!write(base[1], &start, sizeof start);
    close(base[1]);
    try {
      decode(sv[0]);
    } catch (const std::exception& e) {
      fprintf(stderr, "exception: %s\n", e.what());
      _exit(125);
    }
    fflush(stderr);
    _exit(0);
  }
  close(sv[0]);
  close(err[1]);
  close(base[1]);
  feed(sv[1]);
  close(sv[1]);
  outcome o;
  o.err = read_all(err[0]);
  close(err[0]);
  long start = 0;
  if (read(base[0], &start, sizeof start) != sizeof start)
    ADD_FAILURE() << "the child reported no starting size";
  close(base[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (WIFEXITED(status))
    o.exit_code = WEXITSTATUS(status);
  o.growth_kib = usage.ru_maxrss - start;
  return o;
}

// A raw DEFLATE stream of `n` zero bytes ended by a sync flush, cut into
// compressed-token records, with the flush's final 00 00 FF FF withheld as
// the format wants, then the end-of-file flag.
bytes deflated_zeros(size_t n) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> zeros(1 << 20, 0);
  bytes packed(compressBound(static_cast<uLong>(zeros.size())) + 64);
  bytes stream;
  for (size_t done = 0; done < n;) {
    const size_t piece = std::min(zeros.size(), n - done);
    done += piece;
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(piece);
    do {
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, done == n ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      stream.insert(stream.end(), packed.data(), z.next_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  if (stream.size() >= 4)
    stream.erase(stream.end() - 4, stream.end());
  bytes records;
  for (size_t at = 0; at < stream.size();) {
    const size_t len = std::min<size_t>(16383, stream.size() - at);
    records.push_back(static_cast<uint8_t>(0x40 | (len >> 8)));
    records.push_back(static_cast<uint8_t>(len & 0xff));
    records.insert(records.end(), stream.begin() + static_cast<long>(at),
                   stream.begin() + static_cast<long>(at + len));
    at += len;
  }
  records.push_back(0);
  return records;
}

// Reads tokens until the end of the file and reports the literal bytes.
void count_literal_bytes(int fd) {
  const char* data = nullptr;
  int64_t total = 0;
  int32_t t;
  while ((t = recv_token(fd, &data)) != 0) {
    if (t > 0)
      total += t;
  }
  fprintf(stderr, "literal bytes %lld\n", static_cast<long long>(total));
}

// Receives one file-list entry whose flag byte comes first.
void receive_one_entry(int fd) {
  file_list list;
  const file_entry* f = receive_file_entry(&list, read_byte(fd), fd);
  fprintf(stderr, "received %s\n", f_name(f).c_str());
}

// A file list of two entries, then the peer's user-name list.
void receive_names_for_two(int fd) {
  opt.preserve_uid = true;
  file_list list;
  for (uint32_t uid : {1u, 2u}) {
    file_entry* f = list.new_entry();
    f->basename = list.store("f", 1);
    f->uid = uid;
    list.files.push_back(f);
  }
  recv_uid_list(fd, &list);
}

std::string repeated(char c, size_t n) { return std::string(n, c); }

// Sends the signature of a 2 MiB basis (zeros) in blocks of `n` bytes.
void send_signature_of_two_mib(int fd, int32_t n) {
  char path[] = "/tmp/hostile_input_test.XXXXXX";
  const int basis = mkstemp(path);
  unlink(path);
  const int64_t len = int64_t{2} << 20;
  if (basis < 0 || ftruncate(basis, len) != 0)
    _exit(126);
  file_map_ptr map = map_file(basis, len);
  io_start_buffering(fd);
  send_sums(map.get(), len, n, fd);
  io_flush();
  fprintf(stderr, "signature sent\n");
}

// Reads and drops what the child writes, until it has gone.
void drain(int fd) {
  char buf[65536];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

struct hostile_case {
  const char* what;
  std::function<void(int)> decode;
  std::function<void(int)> feed;
  int exit_code;
  std::string message;  // in the child's standard error
  long bound_kib = growth_bound_kib;
};

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    run.remote_version = profile.protocol_version;
    csum_length = 2;
  }
  void TearDown() override { reset_process_state(); }

  static void check(const hostile_case& c) {
    SCOPED_TRACE(c.what);
    const outcome o = decode_in_child(c.decode, c.feed);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_LT(o.growth_kib, c.bound_kib);
  }
};

const auto sums = [](int fd) { (void)receive_sums(fd); };
const auto literal = [](int fd) { count_literal_bytes(fd); };
const auto compressed = [](int fd) {
  opt.do_compression = true;
  count_literal_bytes(fd);
};
constexpr int32_t most = 2147483647;
constexpr size_t eight_mib = size_t{8} << 20;
constexpr size_t sixty_four_mib = size_t{64} << 20;
constexpr const char* cut_off = "unexpected EOF";

TEST_F(HostileInputTest, SignaturesAndTokens) {
  const hostile_case cases[] = {
      {"signature header of 2^31-1 blocks, then nothing", sums,
       [](int fd) { send_all(fd, wire().int32(most).int32(700).int32(0).b); },
       EXIT_STREAM_IO, cut_off},
      {"2^31-1 blocks of 16 MiB, then nothing", sums,
       [](int fd) {
         send_all(fd, wire().int32(most).int32(1 << 24).int32(0).b);
       },
       EXIT_STREAM_IO, cut_off},
      {"2^31-1 blocks, 8 MiB of them sent", sums,
       [](int fd) {
         send_all(fd, wire().int32(most).int32(700).int32(0).b);
         send_repeated(fd, wire().int32(7).byte(1).byte(2).b, eight_mib);
       },
       EXIT_STREAM_IO, cut_off},
      {"literal run of 2^31-1 bytes, then nothing", literal,
       [](int fd) { send_all(fd, wire().int32(most).b); }, EXIT_STREAM_IO,
       cut_off},
      {"literal run of 2^31-1 bytes, 64 MiB of it sent", literal,
       [](int fd) {
         send_all(fd, wire().int32(most).b);
         send_repeated(fd, bytes(1 << 16, 'x'), sixty_four_mib);
       },
       EXIT_STREAM_IO, cut_off},
      {"block reference -2^31", literal,
       [](int fd) { send_all(fd, wire().int32(-most - 1).b); }, EXIT_PROTOCOL,
       "invalid block reference -2147483648 in token stream"},
      {"256 MiB of zeros deflated into one stretch", compressed,
       [](int fd) { send_all(fd, deflated_zeros(size_t{256} << 20)); },
       EXIT_OK, "literal bytes 268435456"},
      {"compressed block number 2^31-1", compressed,
       [](int fd) { send_all(fd, wire().byte(0x20).int32(most).b); },
       EXIT_PROTOCOL,
       "invalid block reference 2147483647 in compressed token stream"},
  };
  for (const hostile_case& c : cases)
    check(c);
}

// The block size is the peer's choice: one-byte blocks make a signature
// twenty times its basis, which must go out as it is computed.
TEST_F(HostileInputTest, SignatureOfTinyBlocksIsSummedInBoundedSpace) {
  check({"one-byte blocks of a 2 MiB basis",
         [](int fd) { send_signature_of_two_mib(fd, 1); }, drain, EXIT_OK,
         "signature sent", 16 * 1024});
}

TEST_F(HostileInputTest, FileListsAndTheirSideLists) {
  const int wide = FL_WIDE_LENGTH;
  const auto entry_tail = [](wire w) {
    return w.int32(10).int32(0).int32(0100644);  // length, mtime, mode
  };
  const std::string longest(max_path - 1, 'n');
  const hostile_case cases[] = {
      {"name of 2^31-1 bytes, then nothing", receive_one_entry,
       [=](int fd) { send_all(fd, wire().byte(wide).int32(most).b); },
       EXIT_NO_MEMORY, "ERROR: buffer overflow in receive_file_entry"},
      {"name one byte over the limit", receive_one_entry,
       [=](int fd) {
         send_all(fd, wire().byte(wide).int32(max_path).b);
       },
       EXIT_NO_MEMORY, "ERROR: buffer overflow in receive_file_entry"},
      {"name at the limit", receive_one_entry,
       [=](int fd) {
         send_all(fd, entry_tail(wire()
                                     .byte(wide)
                                     .int32(static_cast<int64_t>(max_path) - 1)
                                     .text(longest))
                          .b);
       },
       EXIT_OK, "received " + longest},
      {"link target of 2^31-1 bytes, then nothing",
       [](int fd) {
         opt.preserve_links = true;
         receive_one_entry(fd);
       },
       [=](int fd) {
         send_all(fd, wire()
                          .byte(1)
                          .byte(1)
                          .text("l")
                          .int32(0)
                          .int32(0)
                          .int32(0120777)
                          .int32(most)
                          .b);
       },
       EXIT_PROTOCOL, "invalid symlink target length 2147483647"},
      {"user names of 255 bytes, sent forever", receive_names_for_two,
       [](int fd) {
         for (int32_t id = 1; id < 1 << 20; ++id) {
           if (!send_all(fd, wire().int32(id).byte(255).text(repeated('u', 255)).b))
             return;
         }
       },
       EXIT_PROTOCOL, "user name list longer than the file list (2 entries)"},
      {"exclude pattern of 2^31-1 bytes, then nothing", recv_exclude_list,
       [](int fd) { send_all(fd, wire().int32(most).b); }, EXIT_NO_MEMORY,
       "ERROR: buffer overflow in recv_exclude_list"},
      {"exclude pattern of negative length", recv_exclude_list,
       [](int fd) { send_all(fd, wire().int32(-5).b); }, EXIT_NO_MEMORY,
       "ERROR: buffer overflow in recv_exclude_list"},
  };
  for (const hostile_case& c : cases)
    check(c);
}

}  // namespace
}  // namespace dovex
