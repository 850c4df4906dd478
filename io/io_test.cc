// The stream layer over real socket pairs: framing of the server's output,
// the error pipe, demultiplexing, malformed input, lines, timeouts and the
// protocol handshake.
#include "io/io.h"

#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>

#include "tests/support/sock_pair.h"
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

#include "io/handshake.h"
#include "io/log.h"
#include "profile.h"
#include "tests/support/fresh_state.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

using bytes = std::vector<uint8_t>;
using std::chrono::steady_clock;

bytes operator+(bytes x, const bytes& y) {
  x.insert(x.end(), y.begin(), y.end());
  return x;
}

bytes as_bytes(const std::string& s) {
  return bytes(s.begin(), s.end());
}

// Data whose bytes differ from their neighbours and do not repeat with the
// frame size, so a lost, doubled or misplaced byte shows.
bytes pattern(size_t n, size_t from = 0) {
  bytes v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>((from + i) % 251);
  return v;
}

// A frame written out byte by byte, independently of the encoder.
bytes frame(int tag, const bytes& payload) {
  size_t len = payload.size();
  bytes f = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
             static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(7 + tag)};
  return f + payload;
}

// The frames that a run of data makes when it is cut at 4092 bytes.
bytes data_frames(const bytes& data) {
  bytes out;
  for (size_t at = 0; at < data.size(); at += 4092) {
    size_t n = std::min<size_t>(4092, data.size() - at);
    out = out + frame(0, bytes(data.begin() + static_cast<long>(at),
                               data.begin() + static_cast<long>(at + n)));
  }
  return out;
}

// Everything the peer end receives until end of file.
bytes drain(int fd) {
  bytes all;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      return all;
    all.insert(all.end(), buf, buf + n);
  }
}

struct parsed_frame {
  int tag;
  bytes payload;
  size_t offset;  // of the header in the stream
};

// Splits a stream into frames; false when it does not end on a frame
// boundary.
bool parse_frames(const bytes& s, std::vector<parsed_frame>* frames) {
  size_t at = 0;
  while (at + 4 <= s.size()) {
    size_t len = s[at] | s[at + 1] << 8 | s[at + 2] << 16;
    int tag = s[at + 3] - 7;
    if (at + 4 + len > s.size())
      return false;
    auto start = s.begin() + static_cast<long>(at + 4);
    frames->push_back({tag, bytes(start, start + static_cast<long>(len)), at});
    at += 4 + len;
  }
  return at == s.size();
}

// "tag:length" of each frame, to show where two streams part.
std::string layout(const bytes& s) {
  std::vector<parsed_frame> frames;
  bool whole = parse_frames(s, &frames);
  std::string out;
  for (const auto& f : frames)
    out += std::to_string(f.tag) + ":" + std::to_string(f.payload.size()) + " ";
  return whole ? out : out + "(cut)";
}

// Equal streams; when they differ, their frames show where they part.
testing::AssertionResult same_stream(const bytes& got, const bytes& expected) {
  if (got == expected)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "got frames      " << layout(got) << "\nexpected frames "
         << layout(expected);
}

template <class F>
pid_t spawn(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // a helper never outlives a test that went wrong
    body();
    _exit(0);
  }
  return pid;
}

// The child's exit code, or 128 + signal.
int wait_for_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Everything that arrives at the peer end `p.b`, read by a child from the
// start: writes larger than a socket buffer then need not wait for the
// test to read (a layer that waits for writability would wait for ever).
// take() returns the bytes once the writing end `p.a` is closed.
class drained_peer {
 public:
  explicit drained_peer(sock_pair& p) {
    if (pipe(back_) != 0)
      return;
    pid_ = spawn([&] {
      close(back_[0]);
      p.close_a();
      put_bytes(back_[1], drain(p.b));
    });
    close(back_[1]);
    p.close_b();
  }
  bytes take() {
    bytes got = drain(back_[0]);
    close(back_[0]);
    EXPECT_EQ(wait_for_child(pid_), 0);
    return got;
  }

 private:
  int back_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// A pipe's two ends, closed at the end of the scope.
struct blocking_pipe {
  int in, out;  // read end, write end
  explicit blocking_pipe(const int fds[2]) : in(fds[0]), out(fds[1]) {}
  ~blocking_pipe() {
    close(in);
    close(out);
  }
  blocking_pipe(const blocking_pipe&) = delete;
  blocking_pipe& operator=(const blocking_pipe&) = delete;
};

// Bytes written to `fd` and not yet read.
int unread(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

double seconds_since(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  static void reset() { reset_process_state(); }

  // A server whose messages travel in the framed stream.  The earlier
  // release frames messages only on a daemon connection.
  static void be_framing_server() {
    run.am_server = true;
    if constexpr (profile.earlier_release)
      run.am_daemon = true;
  }
};

using IoDeathTest = IoTest;

// The frames depend on the data only, not on how it was written: small
// writes are copied into the buffer, large ones leave from the caller's
// memory, yet the frames are the same.
TEST_F(IoTest, BufferedDataLeavesAsFramesOf4092Bytes) {
  // The helper's frames, as the wire has them.
  EXPECT_EQ(data_frames(pattern(5000)),
            (bytes{0xFC, 0x0F, 0x00, 0x07} + pattern(4092) +
             bytes{0x8C, 0x03, 0x00, 0x07} + pattern(908, 4092)));
  const std::vector<size_t> write_sizes[] = {{10000},
                                             {1, 4091, 1, 5907},
                                             {4092, 4092, 1816},
                                             {3000, 3000, 4000},
                                             {70000},
                                             {3, 69997},
                                             {20000, 5, 49995},
                                             {4092 * 5, 16384, 33156},
                                             {60000, 10000}};
  for (const auto& sizes : write_sizes) {
    const size_t total = std::accumulate(sizes.begin(), sizes.end(), size_t{0});
    SCOPED_TRACE(testing::Message() << "first write " << sizes[0] << " of "
                                    << sizes.size() << ", " << total);
    reset();
    const bytes data = pattern(total);
    sock_pair p;
    drained_peer peer(p);
    io_start_multiplex_out(p.a);
    size_t at = 0;
    for (size_t n : sizes) {
      writefd(p.a, data.data() + at, n);
      at += n;
    }
    io_flush();
    p.close_a();
    EXPECT_TRUE(same_stream(peer.take(), data_frames(data)));
    EXPECT_EQ(run.stats.total_written, static_cast<int64_t>(total));
  }
}

TEST_F(IoTest, UnframedBufferingKeepsTheBytesAsWritten) {
  const bytes data = pattern(200000);
  sock_pair p;
  drained_peer peer(p);  // 200000 bytes exceed a socket buffer
  io_start_buffering(p.a);
  // A large write into an empty buffer goes out directly; the others are
  // copied, also across the buffer's end.
  const size_t sizes[] = {70000, 5, 100000, 29995};
  size_t at = 0;
  for (size_t n : sizes) {
    writefd(p.a, data.data() + at, n);
    at += n;
  }
  io_end_buffering(p.a);
  p.close_a();
  EXPECT_EQ(peer.take(), data);
}

TEST_F(IoTest, ServerMessagesTravelAsMessageFrames) {
  struct {
    log_kind kind;
    bytes wire;
  } cases[] = {
      {KIND_ERROR, {0x02, 0x00, 0x00, 0x08, 0x78, 0x0A}},
      {KIND_INFO, {0x02, 0x00, 0x00, 0x09, 0x78, 0x0A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    reset();
    be_framing_server();
    sock_pair p;
    io_start_multiplex_out(p.a);
    rprintf(c.kind, "x\n");
    io_flush();
    p.close_a();
    EXPECT_TRUE(same_stream(drain(p.b), c.wire));
  }
}

TEST_F(IoTest, MessageArrivesAfterTheDataBufferedBeforeIt) {
  // The information message stays in the buffer; the data after it must
  // still be cut at 4092 bytes, not where the buffer happens to be full.
  be_framing_server();
  sock_pair p;
  drained_peer peer(p);
  io_start_multiplex_out(p.a);
  const bytes head = pattern(10), tail = pattern(70000, 10);
  writefd(p.a, head.data(), head.size());
  rprintf(KIND_INFO, "hi\n");
  writefd(p.a, tail.data(), tail.size());
  rprintf(KIND_ERROR, "x\n");
  io_flush();
  p.close_a();
  EXPECT_TRUE(same_stream(peer.take(),
                          frame(0, head) + frame(2, as_bytes("hi\n")) +
                              data_frames(tail) + frame(1, as_bytes("x\n"))));
}

TEST_F(IoTest, EveryReadFlushesPendingOutput) {
  // Whether the input is read ahead or not, what was written before a read
  // leaves before it, as a frame of its own.
  for (bool readahead : {false, true}) {
    SCOPED_TRACE(readahead ? "readahead" : "direct");
    reset();
    sock_pair conn, input;
    if (readahead)
      setup_readbuffer(input.a);
    io_start_multiplex_out(conn.a);
    put_bytes(input.b, {1, 0, 0, 0, 2, 0, 0, 0});
    const bytes data = pattern(30);
    writefd(conn.a, data.data(), 10);
    EXPECT_EQ(read_int(input.a), 1);
    writefd(conn.a, data.data() + 10, 10);
    EXPECT_EQ(read_int(input.a), 2);
    writefd(conn.a, data.data() + 20, 10);
    io_flush();
    conn.close_a();
    EXPECT_TRUE(same_stream(drain(conn.b), frame(0, pattern(10)) +
                                               frame(0, pattern(10, 10)) +
                                               frame(0, pattern(10, 20))));
  }
}

TEST_F(IoTest, ErrorPipeMessageIsForwardedIn199BytePieces) {
  if constexpr (profile.earlier_release)
    GTEST_SKIP() << "the earlier release has no error pipe";
  std::string msg;
  for (int i = 0; i < 300; ++i)
    msg.push_back(static_cast<char>('a' + i % 26));
  msg.back() = '\n';
  const bytes first = as_bytes(msg.substr(0, 199));
  const bytes second = as_bytes(msg.substr(199));
  const bytes data = pattern(100);
  enum trigger { blocking_read, flush };
  for (log_kind kind : {KIND_ERROR, KIND_INFO}) {
    for (trigger t : {blocking_read, flush}) {
      SCOPED_TRACE(testing::Message()
                   << "kind " << kind << (t == flush ? " flush" : " read"));
      reset();
      be_framing_server();
      // errpipe.b stays open here so that the receiver's exit is no end of
      // file on the pipe.
      sock_pair conn, errpipe, input;
      // The receiver writes its message, then (later) the generator's
      // input arrives.
      pid_t receiver = spawn([&] {
        io_reset_for_tests();
        io_error_write(errpipe.b, kind, msg.data(), msg.size());
        usleep(100 * 1000);
        put_bytes(input.b, {0x2A, 0x00, 0x00, 0x00});
      });
      io_start_multiplex_out(conn.a);
      io_set_error_fd(errpipe.a);
      bytes expected;
      if (t == blocking_read) {
        EXPECT_EQ(read_int(input.a), 42);
      } else {
        usleep(50 * 1000);  // the message is in the pipe
        writefd(conn.a, data.data(), data.size());
        io_flush();
        expected = frame(0, data);
      }
      expected = expected + frame(kind, first) + frame(kind, second);
      EXPECT_EQ(wait_for_child(receiver), 0);
      io_flush();
      conn.close_a();
      EXPECT_TRUE(same_stream(drain(conn.b), expected));
    }
  }
}

TEST_F(IoTest, ErrorPipeMessageNeverLandsInsideAPartlyWrittenFrame) {
  if constexpr (profile.earlier_release)
    GTEST_SKIP() << "the earlier release has no error pipe";
  std::string msg(300, 'm');
  msg.back() = '\n';
  const bytes data = pattern(70000);
  sock_pair conn, errpipe;
  // A small send buffer makes the generator's 64 KiB write stop in the
  // middle of a frame until the client reads.
  int small = 4096;
  ASSERT_EQ(setsockopt(conn.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  pid_t receiver = spawn([&] {
    io_reset_for_tests();
    usleep(100 * 1000);
    io_error_write(errpipe.b, KIND_ERROR, msg.data(), msg.size());
  });
  pid_t generator = spawn([&] {
    reset();
    be_framing_server();
    io_start_multiplex_out(conn.a);
    io_set_error_fd(errpipe.a);
    writefd(conn.a, data.data(), data.size());
    io_flush();
  });
  conn.close_a();
  errpipe.close_a();
  errpipe.close_b();
  usleep(300 * 1000);
  int queued = 0;
  ASSERT_EQ(ioctl(conn.b, FIONREAD, &queued), 0);
  // The write was still blocked when the message came.
  ASSERT_LT(queued, 65536);
  const bytes stream = drain(conn.b);
  EXPECT_EQ(wait_for_child(receiver), 0);
  EXPECT_EQ(wait_for_child(generator), 0);

  std::vector<parsed_frame> frames;
  ASSERT_TRUE(parse_frames(stream, &frames));
  bytes got_data;
  std::string got_msg;
  std::vector<size_t> pieces;
  size_t data_frame_count = 0;
  for (const auto& f : frames) {
    SCOPED_TRACE(testing::Message() << "frame at " << f.offset);
    ASSERT_TRUE(f.tag == 0 || f.tag == 1);
    if (f.tag == 0) {
      got_data = got_data + f.payload;
      ++data_frame_count;
      // Only the last data frame may be short.
      if (got_data.size() < data.size()) {
        EXPECT_EQ(f.payload.size(), 4092u);
      }
    } else {
      EXPECT_GE(f.offset, static_cast<size_t>(queued));
      got_msg.append(f.payload.begin(), f.payload.end());
      pieces.push_back(f.payload.size());
    }
  }
  EXPECT_EQ(got_data, data);
  EXPECT_EQ(data_frame_count, 18u);
  EXPECT_EQ(got_msg, msg);
  EXPECT_EQ(pieces, (std::vector<size_t>{199, 101}));
}

TEST_F(IoTest, DemultiplexingDeliversDataAndPrintsMessages) {
  const std::string long_note(1022, 'n');
  const bytes stream =
      frame(0, as_bytes("hel")) + frame(1, as_bytes("oops\n")) +
      frame(0, as_bytes("lo wor")) + frame(2, as_bytes("note\n")) +
      frame(0, {}) + frame(2, as_bytes(long_note + "\n")) +
      frame(0, as_bytes("ld!"));
  struct {
    bool readahead;
    size_t chunk;
  } cases[] = {{false, 12}, {false, 1}, {true, 12}, {true, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "readahead " << c.readahead << " chunk " << c.chunk);
    reset();
    sock_pair p;
    if (c.readahead)
      setup_readbuffer(p.a);
    io_start_multiplex_in(p.a);
    put_bytes(p.b, stream);
    std::string got(12, '\0');
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (size_t at = 0; at < got.size(); at += c.chunk)
      readfd(p.a, got.data() + at, std::min(c.chunk, got.size() - at));
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, "hello world!");
    EXPECT_EQ(err, "oops\n");
    EXPECT_EQ(out, "note\n" + long_note + "\n");
    EXPECT_EQ(run.stats.total_read, 12);
  }
}

// A daemon's client counts the daemon's error messages as file errors of
// its own; information never counts, and nobody else counts either.
TEST_F(IoTest, PeerErrorMessagesCountOnlyWhenAsked) {
  for (bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted" : "not counted");
    reset();
    sock_pair p;
    io_start_multiplex_in(p.a);
    if (counted)
      io_count_peer_errors();
    put_bytes(p.b, frame(2, as_bytes("note\n")) + frame(0, as_bytes("a")) +
                       frame(1, as_bytes("failed\n")) + frame(0, as_bytes("b")));
    char c;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    readfd(p.a, &c, 1);
    const int after_note = run.io_error;
    readfd(p.a, &c, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "note\n");
    EXPECT_EQ(after_note, 0);
    EXPECT_EQ(run.io_error, counted ? 1 : 0);
  }
}

// Bytes handed out in place are those read_buf would have read, and
// consumed alike; bytes not all read ahead (past the buffer's fill, past
// the current data frame) are left for read_buf.
TEST_F(IoTest, ReadInPlaceOnlyServesWhatIsReadAhead) {
  for (bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed" : "plain");
    reset();
    sock_pair p;
    setup_readbuffer(p.a);
    if (framed)
      io_start_multiplex_in(p.a);
    // Framed: "abcdef" in one frame, "gh" in the next.
    put_bytes(p.b, framed
                       ? frame(0, as_bytes("abcdef")) + frame(0, as_bytes("gh"))
                       : as_bytes("abcdefgh"));
    char first;
    read_buf(p.a, &first, 1);  // fills the read-ahead buffer
    EXPECT_EQ(first, 'a');
    const void* at = read_buf_in_place(p.a, 3);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(at), 3), "bcd");
    // Four more bytes are there in the plain stream, but only two are left
    // of the frame.
    at = read_buf_in_place(p.a, 4);
    if (framed) {
      EXPECT_EQ(at, nullptr);
    } else {
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(std::string(static_cast<const char*>(at), 4), "efgh");
    }
    EXPECT_EQ(read_buf_in_place(p.a, 64), nullptr);
    std::string rest(framed ? 4 : 0, '\0');
    if (framed)
      read_buf(p.a, rest.data(), rest.size());
    EXPECT_EQ(rest, framed ? "efgh" : "");
    EXPECT_EQ(run.stats.total_read, 8);
  }
}

TEST_F(IoDeathTest, MalformedFramedInputEndsWithCode12) {
  struct {
    const char* what;
    bytes stream;
    const char* message;
  } cases[] = {
      {"tag 3", frame(0, as_bytes("ab")) + bytes{0x00, 0x00, 0x00, 0x0A},
       "unexpected tag 3\n"},
      {"high byte 0", {0x05, 0x00, 0x00, 0x00}, "unexpected tag -7\n"},
      {"long message", frame(1, bytes(1024, 'x')),
       "multiplexing overflow 1024\n\n"},
      {"eof in data", bytes{0x0A, 0x00, 0x00, 0x07, 'a', 'b', 'c'},
       "unexpected EOF in read_timeout\n"},
      {"eof in message", bytes{0x05, 0x00, 0x00, 0x08, 'a'},
       "unexpected EOF in read_timeout\n"},
      {"eof in header", bytes{0x05, 0x00}, "unexpected EOF in read_timeout\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    sock_pair p;
    io_start_multiplex_in(p.a);
    put_bytes(p.b, c.stream);
    p.close_b();
    EXPECT_EXIT(
        {
          char buf[64];
          readfd(p.a, buf, sizeof buf);
        },
        ::testing::ExitedWithCode(12), c.message);
  }
}

TEST_F(IoTest, ReadLine) {
  struct {
    std::string input;
    size_t maxlen;
    bool whole;
    std::string line;
    std::string rest;  // still unread afterwards
  } cases[] = {
      {"abc\r\n", 16, true, "abc", ""},
      {"a\rb\r\nnext", 16, true, "ab", "next"},
      {"\n", 16, true, "", ""},
      {"abcdef", 4, false, "abcd", "ef"},
      {"abcd\n", 4, false, "abcd", "\n"},
      {std::string("ab\0cd\n", 6), 16, false, "ab", "cd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.input << '"');
    reset();
    sock_pair p;
    put_bytes(p.b, as_bytes(c.input));
    std::vector<char> buf(c.maxlen + 1, 'X');
    EXPECT_EQ(read_line(p.a, buf.data(), c.maxlen), c.whole);
    EXPECT_EQ(std::string(buf.data()), c.line);
    std::string rest(c.rest.size(), '\0');
    read_buf(p.a, rest.data(), rest.size());
    EXPECT_EQ(rest, c.rest);
  }
}

TEST_F(IoDeathTest, EndOfFileInsideALineEndsSilently) {
  sock_pair p;
  put_bytes(p.b, as_bytes("ab"));
  p.close_b();
  char buf[16];
  EXPECT_EXIT((void)read_line(p.a, buf, 15), ::testing::ExitedWithCode(12),
              "^$");
}

TEST_F(IoTest, Longints) {
  struct {
    bytes wire;
    int remote_version;
    int64_t value;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00},
       24,
       2147483648},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00},
       16,
       0x200000001},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 15, -1},
      {{0xFE, 0xFF, 0xFF, 0xFF}, 24, -2},
      {{0x05, 0x00, 0x00, 0x00}, 24, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    reset();
    run.remote_version = c.remote_version;
    sock_pair p;
    put_bytes(p.b, c.wire + bytes{0x2A, 0x00, 0x00, 0x00});
    EXPECT_EQ(read_longint(p.a), c.value);
    EXPECT_EQ(read_int(p.a), 42);  // nothing more or less was consumed
  }
  // And back through the stream.
  reset();
  run.remote_version = 24;
  sock_pair p;
  const int64_t values[] = {0, 2147483647, 2147483648, int64_t{1} << 40,
                            INT64_MAX};
  for (int64_t v : values)
    write_longint(p.b, v);
  for (int64_t v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(read_longint(p.a), v);
  }
}

// Over the program's own descriptors: a non-blocking socket pair, and the
// earlier release's blocking pipe, which a read or write must not enter
// before the wait says it is ready.
TEST_F(IoDeathTest, SilentPeerTimesOut) {
  enum direction { reading, writing };
  struct {
    direction d;
    bool blocking;
  } cases[] = {
      {reading, false}, {writing, false}, {reading, true}, {writing, true}};
  for (const auto& [d, blocking] : cases) {
    if (blocking && !profile.earlier_release)
      continue;  // the current release's descriptors are non-blocking
    SCOPED_TRACE(testing::Message() << (d == reading ? "read" : "write")
                                    << (blocking ? " pipe" : " socket"));
    reset();
    opt.io_timeout = 1;
    sock_pair p;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    blocking_pipe silent(fds);
    const int fd = !blocking ? p.a : d == reading ? silent.in : silent.out;
    auto start = steady_clock::now();
    EXPECT_EXIT(
        {
          alarm(10);  // a timeout that never fires fails, not hangs
          if (d == reading) {
            (void)read_int(fd);
          } else {
            std::vector<uint8_t> big(8 << 20);
            writefd(fd, big.data(), big.size());
          }
        },
        ::testing::ExitedWithCode(30),
        "io timeout after [0-9]+ second - exiting\n");
    double took = seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
  }
}

// A limit set by io_set_timeout() replaces --timeout, also to switch it
// off (the generator's second pass): a peer that stays silent then ends
// the wait only through the alarm.
TEST_F(IoDeathTest, SetTimeoutReplacesTheOption) {
  for (int option : {0, 1}) {
    SCOPED_TRACE(option);
    reset();
    opt.io_timeout = option;
    sock_pair p;
    auto wait_silent_peer = [&](int limit, unsigned alarm_seconds) {
      alarm(alarm_seconds);
      io_set_timeout(limit);
      (void)read_int(p.a);
    };
    if (option == 0) {
      EXPECT_EXIT(wait_silent_peer(1, 10), ::testing::ExitedWithCode(30),
                  "io timeout after [0-9]+ second - exiting\n");
    } else {
      EXPECT_EXIT(wait_silent_peer(0, 4), ::testing::KilledBySignal(SIGALRM),
                  "");
    }
  }
}

TEST_F(IoDeathTest, FinalMarkerToAClosedPeerDoesNotEndTheProcess) {
  for (bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed" : "plain");
    reset();
    sock_pair p;
    if (framed) {
      be_framing_server();
      io_start_multiplex_out(p.a);
      write_int(p.a, 7);
    }
    p.close_b();
    EXPECT_EXIT(
        {
          write_final_marker(p.a);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
  }
}

// ---- The earlier release's stream layer ----

class EarlierIoTest : public IoTest {
 protected:
  void SetUp() override {
    if constexpr (!profile.earlier_release)
      GTEST_SKIP() << "the earlier release's stream layer";
    IoTest::SetUp();
  }
};

using EarlierIoDeathTest = EarlierIoTest;

// A read of at most 1023 bytes that finds too little read ahead fills the
// buffer with one read of 8192 bytes; a larger one takes what is read
// ahead and reads the rest itself.  Only the registered descriptor is read
// ahead.  What is left in the pipe shows each read the layer made.
TEST_F(EarlierIoTest, SmallReadsFillTheBufferWithOneRead) {
  struct step {
    size_t read;
    int left_in_pipe;
  };
  struct {
    const char* what;
    bool registered;
    std::vector<step> steps;
  } cases[] = {
      {"registered",
       true,
       {{4, 30000 - 8192},                   // fills
        {8188, 30000 - 8192},                // all read ahead
        {1023, 30000 - 16384},               // fills again
        {8000, 30000 - 16384 - 831},         // 7169 read ahead, 831 read
        {1024, 30000 - 16384 - 831 - 1024},  // read, not read ahead
        {1, 30000 - 16384 - 831 - 1024 - 8192}}},
      {"other descriptor", false, {{4, 30000 - 4}, {1023, 30000 - 1027}}},
  };
  const bytes data = pattern(30000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    blocking_pipe p(fds);
    put_bytes(p.out, data);
    if (c.registered)
      setup_readbuffer(p.in);
    size_t at = 0;
    for (const step& st : c.steps) {
      SCOPED_TRACE(testing::Message() << "read " << st.read << " at " << at);
      bytes got(st.read);
      read_buf(p.in, got.data(), got.size());
      EXPECT_EQ(got, bytes(data.begin() + static_cast<long>(at),
                           data.begin() + static_cast<long>(at + st.read)));
      EXPECT_EQ(unread(p.in), st.left_in_pipe);
      at += st.read;
    }
  }
}

// Each write() passes at most PIPE_BUF bytes, what a writable pipe takes
// without blocking: a packet socket keeps the size of every write.  Through
// the buffer, every flush of the 4092-byte buffer is one write.
TEST_F(EarlierIoTest, WritesLeaveInPipeBufPieces) {
  struct {
    bool buffered;
    std::vector<size_t> pieces;
  } cases[] = {
      {false, {PIPE_BUF, PIPE_BUF, 10000 - 2 * PIPE_BUF}},
      {true, {4092, 4092, 10000 - 2 * 4092}},
  };
  const bytes data = pattern(10000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffered ? "buffered" : "unbuffered");
    reset();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    blocking_pipe p(fds);
    if (c.buffered)
      io_start_buffering(p.in);
    writefd(p.in, data.data(), data.size());
    io_flush();
    shutdown(p.in, SHUT_WR);
    std::vector<size_t> pieces;
    bytes got;
    uint8_t buf[8192];
    for (ssize_t n; (n = read(p.out, buf, sizeof buf)) > 0;) {
      pieces.push_back(static_cast<size_t>(n));
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(got, data);
  }
}

// Two processes that each write a MiB to the other before reading: with
// blocking pipes of 64 KiB both writes stop, and only reading ahead while
// blocked lets them finish.  A deadlock ends in the inactivity limit.
TEST_F(EarlierIoTest, PeersWritingToEachOtherDoNotDeadlock) {
  const bytes data = pattern(1 << 20);
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    int to_b[2], to_a[2];
    ASSERT_EQ(pipe(to_b), 0);
    ASSERT_EQ(pipe(to_a), 0);
    auto peer = [&](int in, int out) {
      reset();
      io_set_timeout(5);
      setup_readbuffer(in);
      if (buffered)
        io_start_buffering(out);
      for (size_t at = 0; at < data.size(); at += 1000)
        writefd(out, data.data() + at,
                std::min<size_t>(1000, data.size() - at));
      bytes got(data.size());
      read_buf(in, got.data(), got.size());
      _exit(got == data ? 0 : 1);
    };
    pid_t a = spawn([&] { peer(to_a[0], to_b[1]); });
    pid_t b = spawn([&] { peer(to_b[0], to_a[1]); });
    for (int fd : {to_b[0], to_b[1], to_a[0], to_a[1]})
      close(fd);
    EXPECT_EQ(wait_for_child(a), 0);
    EXPECT_EQ(wait_for_child(b), 0);
  }
}

// While an output buffer exists it serves writes to every descriptor, one
// descriptor at a time: bytes reach the descriptor they were written to,
// in order.  The current release buffers only its one descriptor.
TEST_F(IoTest, BufferServesOtherDescriptorsOnlyInTheEarlierRelease) {
  sock_pair first, second;
  io_start_buffering(first.a);
  write_sbuf(first.a, "one");
  write_sbuf(second.a, "two");
  EXPECT_EQ(unread(first.b), profile.earlier_release ? 3 : 0);
  EXPECT_EQ(unread(second.b), profile.earlier_release ? 0 : 3);
  write_sbuf(first.a, "three");
  EXPECT_EQ(unread(second.b), 3);
  io_flush();
  first.close_a();
  second.close_a();
  EXPECT_EQ(drain(first.b), as_bytes("onethree"));
  EXPECT_EQ(drain(second.b), as_bytes("two"));
}

TEST_F(EarlierIoDeathTest, FramedInputCannotStartAfterReadingAhead) {
  sock_pair p;
  setup_readbuffer(p.a);
  put_bytes(p.b, {1, 0, 0, 0, 2, 0, 0, 0});
  EXPECT_EQ(read_int(p.a), 1);  // reads the second integer ahead
  EXPECT_EXIT(io_start_multiplex_in(p.a), ::testing::ExitedWithCode(12),
              "^ERROR: data in read buffer at mplx start\n$");
}

// The handshake against a peer process that behaves like the other end.
TEST_F(IoDeathTest, HandshakeAcceptsOnlyTheSupportedVersions) {
  struct {
    int version;
    bool accepted;
  } cases_current[] = {{14, false},
                       {15, true},
                       {24, true},
                       {30, true},
                       {31, false}},
    cases_earlier[] = {
        {10, false}, {11, true}, {15, true}, {30, true}, {31, false}};
  const auto& cases = profile.earlier_release ? cases_earlier : cases_current;
  const int32_t peer_seed = 0x01020304;
  const uint8_t own_version[4] = {
      static_cast<uint8_t>(profile.protocol_version), 0, 0, 0};
  for (bool server : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << (server ? "server" : "client") << " meets " << c.version);
      reset();
      run.am_server = server;
      // Both ends waiting for the other to speak first ends in a timeout,
      // not in a hang.
      opt.io_timeout = 3;
      sock_pair p;
      const bool seed = c.accepted && c.version >= 12;
      // The peer checks that our version comes when it should and echoes
      // the seed a server sends, so that we can compare it.
      pid_t peer = spawn([&] {
        uint8_t got[4];
        const uint8_t v[4] = {static_cast<uint8_t>(c.version), 0, 0, 0};
        const uint8_t s[4] = {0x04, 0x03, 0x02, 0x01};
        if (!server) {  // the peer is a server: it reads first
          if (read(p.b, got, 4) != 4 || memcmp(got, own_version, 4) != 0)
            _exit(3);
          put_bytes(p.b, bytes(v, v + 4));
          if (seed)
            put_bytes(p.b, bytes(s, s + 4));
        } else {
          put_bytes(p.b, bytes(v, v + 4));
          if (read(p.b, got, 4) != 4 || memcmp(got, own_version, 4) != 0)
            _exit(3);
          if (seed && read(p.b, got, 4) == 4)
            put_bytes(p.b, bytes(got, got + 4));
        }
      });
      if (!c.accepted) {
        EXPECT_EXIT(setup_protocol(p.a, p.a), ::testing::ExitedWithCode(2),
                    "^protocol version mismatch - is your shell clean\\?\n"
                    "\\(see the dovex man page for an explanation\\)\n$");
        EXPECT_EQ(wait_for_child(peer), 0);
        continue;
      }
      setup_protocol(p.a, p.a);
      EXPECT_EQ(run.remote_version, c.version);
      if (!seed) {
        EXPECT_EQ(run.checksum_seed, 0);
      } else if (server) {
        EXPECT_LE(std::abs(run.checksum_seed - time(nullptr)), 5);
        EXPECT_EQ(read_int(p.a), run.checksum_seed);
      } else {
        EXPECT_EQ(run.checksum_seed, peer_seed);
      }
      EXPECT_EQ(wait_for_child(peer), 0);
    }
  }
}

}  // namespace
}  // namespace dovex
