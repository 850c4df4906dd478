// The stream layer.
//
// Output: writes to the buffered descriptor collect in `out`.  With framing
// on, `out` holds a run of complete data frames followed by the frame being
// filled (its header slot reserved); a frame is closed at 4092 payload bytes
// or at a flush, so the bytes on the wire are exactly those of a 4092-byte
// buffer flushed frame by frame, while many frames leave in one write().
//
// Error pipe: a server's receiver child sends its messages as frames over
// the error pipe; the generator forwards them.  A message read from the pipe
// while a write is in progress (a frame may be half written) is queued and
// sent once that write is complete, in arrival order, so no message ever
// lands inside a frame.
//
// Input: the connection input may have a read-ahead buffer (one descriptor,
// read only by this process) so that the many 4-byte items and frame headers
// do not each cost system calls.
//
// Flushing before reads: a read that must wait sends the buffered output
// first, so that the peer is never left waiting for bytes we hold.  A read
// the read-ahead buffer serves does not wait: it only ends the open data
// frame there (the frames on the wire are those of a flush before every
// read), and the bytes leave with the next write that fills the buffer or
// the next wait.  A process answering many small requests that the peer
// sent ahead thus writes once per buffer, not once per request.
//
// Large unframed writes go out with what is buffered in one writev(), from
// the caller's memory, without a copy.
#include "io/io.h"

#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "io/earlier_stream.h"
#include "io/log.h"
#include "io/wire.h"
#include "profile.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/signals.h"
#include "util/strings.h"
#include "util/syscall.h"

namespace dovex {
namespace {

constexpr size_t frame_size = io_buffer_size + 4;
// Room for whole frames; the buffer is flushed when it is full.
constexpr size_t out_capacity = 16 * frame_size;
constexpr size_t readahead_capacity = size_t{256} * 1024;
// Unframed writes of at least this many bytes are not copied into the
// buffer: they leave with its contents in one writev().
constexpr size_t direct_write_min = size_t{16} * 1024;
constexpr int default_wait_seconds = 60;

struct queued_message {
  log_kind kind;
  std::string text;
};

// Timeout state.
// The limit set by io_set_timeout(); -1 until then: --timeout holds.
int timeout_setting = -1;
time_t last_io = 0;
bool eof_error = true;
bool exiting = false;  // the exit path flushes: errors no longer end us
bool peer_may_be_gone = false;  // EPIPE/ECONNRESET end a write quietly

// Output.
std::vector<uint8_t> out;  // empty capacity = no buffer
size_t out_len = 0;
bool frame_open = false;  // a data frame's header slot is reserved
size_t frame_start = 0;   // offset of that header slot
int multiplex_out_fd = -1;
int no_flush = 0;
bool mplex_out = false;

// Input.
bool mplex_in = false;
int multiplex_in_fd = -1;
size_t in_remaining = 0;  // data bytes of the current input frame
bool peer_errors_count = false;  // a peer's error message sets io_error
int readahead_fd = -1;
std::vector<uint8_t> rbuf;
size_t rpos = 0, rlen = 0;

// Error pipe.
int io_error_fd = -1;
void (*eof_hook)(int fd) = nullptr;
std::deque<queued_message> pending;
bool draining = false;
// The error pipe once its writer has closed it, until what it said last
// has gone out (settle_ended_error_pipe); -1 otherwise.
int ended_error_fd = -1;

// Seconds without I/O that end the process; 0 for no limit.
int timeout_limit() {
  return timeout_setting >= 0 ? timeout_setting : opt.io_timeout;
}

int wait_millis() {
  int secs = timeout_limit() ? timeout_limit() : default_wait_seconds;
  return secs * 1000;
}

[[noreturn]] void fail_stream() {
  exit_cleanup(EXIT_STREAM_IO);
}

}  // namespace

void io_note_activity() {
  if (timeout_limit())
    last_io = time(nullptr);
}

short io_wait(int fd, short events, int also_fd, bool* also_ready) {
  for (;;) {
    check_signals();
    pollfd fds[2] = {{fd, events, 0}, {also_fd, POLLIN, 0}};
    nfds_t count = also_fd >= 0 ? 2 : 1;
    int r = poll(fds, count, wait_millis());
    if (r < 0) {
      if (errno == EINTR)
        continue;
      exit_cleanup(EXIT_SOCKET_IO);
    }
    if (r == 0) {
      check_timeout();
      continue;
    }
    if ((fds[0].revents & POLLNVAL) ||
        (count > 1 && fds[1].revents & POLLNVAL)) {
      exit_cleanup(EXIT_SOCKET_IO);
    }
    *also_ready = count > 1 && fds[1].revents != 0;
    return fds[0].revents;
  }
}

void io_write_failed(int fd, ssize_t result, size_t total,
                     int* writes_in_progress) {
  if (result < 0 && peer_may_be_gone && (errno == EPIPE || errno == ECONNRESET))
    return;
  // A far side that has gone says why through its own exit code; only
  // then does the broken pipe end us through its signal.
  if (result < 0 && (errno == EPIPE || errno == ECONNRESET) && eof_hook)
    eof_hook(fd);
  check_signals();
  if (exiting)
    return;
  rprintf(KIND_ERROR, "erroring writing %d bytes - exiting\n",
          static_cast<int>(total));
  --*writes_in_progress;
  fail_stream();
}

void io_report_unexpected_eof() {
  rprintf(KIND_ERROR, "unexpected EOF in read_timeout\n");
}

void io_read_failed(int fd, ssize_t result) {
  if (exiting)
    _exit(EXIT_STREAM_IO);
  if (result == 0) {
    // The far end may have ended with a code of its own that says more
    // than our end of file does.
    if (eof_hook)
      eof_hook(fd);
    if (eof_error)
      io_report_unexpected_eof();
    fail_stream();
  }
  int err = errno;
  io_multiplexing_close();
  rprintf(KIND_ERROR, "read error: %s\n", strerror(err));
  fail_stream();
}

namespace {

void read_error_fd();
void settle_ended_error_pipe();

// Writes all bytes of the `count` pieces in `iov` (which it advances),
// servicing the error pipe while blocked.  This is the only place that
// writes to the peer.
void write_iov(int fd, iovec* iov, int count) {
  size_t len = 0;
  for (int i = 0; i < count; ++i)
    len += iov[i].iov_len;
  size_t total = len;
  ++no_flush;
  bool must_wait = io_error_fd >= 0;
  while (len > 0) {
    if (must_wait) {
      bool pipe_ready = false;
      short ev = io_wait(fd, POLLOUT, io_error_fd, &pipe_ready);
      if (pipe_ready)
        read_error_fd();
      if (ev == 0)
        continue;
    }
    while (iov->iov_len == 0) {
      ++iov;
      --count;
    }
    ssize_t n = count == 1 ? write(fd, iov->iov_base, iov->iov_len)
                           : writev(fd, iov, count);
    if (n > 0) {
      len -= static_cast<size_t>(n);
      for (auto left = static_cast<size_t>(n); left > 0;) {
        size_t step = std::min(left, iov->iov_len);
        iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + step;
        iov->iov_len -= step;
        left -= step;
        if (iov->iov_len == 0 && left > 0) {
          ++iov;
          --count;
        }
      }
      io_note_activity();
      must_wait = io_error_fd >= 0;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      must_wait = true;
      continue;
    }
    io_write_failed(fd, n, total, &no_flush);
    break;
  }
  --no_flush;
  settle_ended_error_pipe();
}

void write_all(int fd, const uint8_t* data, size_t len) {
  iovec iov = {const_cast<uint8_t*>(data), len};
  write_iov(fd, &iov, 1);
}

// Reads at most n bytes that are available now or after a wait.
size_t read_some(int fd, uint8_t* buf, size_t n) {
  bool try_first = io_error_fd < 0;
  for (;;) {
    if (!try_first) {
      bool pipe_ready = false;
      short ev = io_wait(fd, POLLIN, io_error_fd, &pipe_ready);
      if (pipe_ready) {
        read_error_fd();
        io_flush();
      }
      if (ev == 0)
        continue;
    }
    ssize_t r = read(fd, buf, n);
    if (r > 0) {
      io_note_activity();
      return static_cast<size_t>(r);
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      try_first = false;
      continue;
    }
    io_read_failed(fd, r);
  }
}

void read_loop(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    size_t got = read_timeout(fd, p, n);
    p += got;
    n -= got;
  }
}

// Forwards the queued error-pipe messages, in 199-byte pieces, unless a
// write is in progress.
void drain_pending() {
  if (draining || no_flush)
    return;
  draining = true;
  while (!pending.empty()) {
    queued_message msg = std::move(pending.front());
    pending.pop_front();
    for (size_t at = 0; at < msg.text.size(); at += error_piece_size) {
      size_t piece = std::min(error_piece_size, msg.text.size() - at);
      rwrite(msg.kind, msg.text.data() + at, piece);
    }
  }
  draining = false;
}

// Once the receiver has closed the error pipe, and only where no write is
// in progress (so that nothing lands inside a frame being written): sends
// the messages it forwarded and the buffered data, then reports the end
// of the pipe, which ends a generator whose receiver is gone.
void settle_ended_error_pipe() {
  if (ended_error_fd < 0 || no_flush || draining)
    return;
  const int fd = ended_error_fd;
  ended_error_fd = -1;
  io_flush();
  if (eof_hook)
    eof_hook(fd);
}

// Reads one frame from the error pipe and queues it.  At the end of the
// pipe it stops watching it; the end is reported once what came before
// it is on its way (settle_ended_error_pipe).
void read_error_fd() {
  int fd = io_error_fd;
  io_error_fd = -1;
  uint8_t hdr[4];
  ssize_t got;
  do {
    got = read(fd, hdr, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    ended_error_fd = fd;
    return;
  }
  if (got < 0)
    got = 0;  // would block after all: read the header as usual
  read_loop(fd, hdr + got, 4 - static_cast<size_t>(got));
  auto header = static_cast<uint32_t>(get_int32(hdr));
  int tag = frame_tag(header);
  size_t len = frame_length(header);
  std::string text(len, '\0');
  read_loop(fd, text.data(), len);
  io_error_fd = fd;
  if (len == 0)
    return;
  log_kind kind = tag == KIND_INFO ? KIND_INFO : KIND_ERROR;
  pending.push_back({kind, std::move(text)});
}

void close_frame() {
  if (!frame_open)
    return;
  size_t payload = out_len - frame_start - 4;
  if (payload == 0) {
    out_len = frame_start;  // an empty frame is never sent
  } else {
    put_int32(&out[frame_start], static_cast<int32_t>(frame_header(
                                     0, static_cast<uint32_t>(payload))));
  }
  frame_open = false;
}

void flush_buffer() {
  close_frame();
  if (out_len == 0)
    return;
  size_t n = out_len;
  out_len = 0;
  write_all(multiplex_out_fd, out.data(), n);
}

// What a flush before a read that does not wait leaves of it: the open
// data frame ends here, as a flush would end it, and the forwarded messages
// join the buffer after it; nothing is written yet.
void end_frame_for_read() {
  if (no_flush)
    return;
  close_frame();
  if (!pending.empty())
    drain_pending();
}

// True when `n` more bytes fit into the buffer without closing a frame or
// filling the buffer, so that they can simply be appended.
bool fits_in_buffer(size_t n) {
  if (out.empty() || out_len + n >= out_capacity)
    return false;
  return !mplex_out ||
         (frame_open && out_len - frame_start - 4 + n < io_buffer_size);
}

// Appends bytes to the buffer, framing them when framed output is on.
void buffer_data(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (mplex_out && !frame_open) {
      // A frame is only ever closed at 4092 bytes or by a flush, never by
      // the end of this buffer: a message frame in the buffer shifts the
      // data frames, and a frame cut where the buffer ends would put other
      // bytes on the wire.  So a frame starts only where it can grow full.
      while (out_capacity - out_len < frame_size) {
        flush_buffer();
        drain_pending();
      }
      frame_start = out_len;
      out_len += 4;
      frame_open = true;
    }
    size_t room = out_capacity - out_len;
    if (mplex_out)
      room = std::min(room, io_buffer_size - (out_len - frame_start - 4));
    size_t take = std::min(n, room);
    memcpy(&out[out_len], p, take);
    out_len += take;
    p += take;
    n -= take;
    if (mplex_out && out_len - frame_start - 4 == io_buffer_size)
      close_frame();
    if (out_len == out_capacity) {
      flush_buffer();
      drain_pending();
    }
  }
}

// Writes n bytes (at least a frame's worth) as buffer_data() would frame
// them, but from the caller's memory: the open frame is filled and every
// full frame after it leaves with a header of its own, all in a few
// writev() calls; only what is left for a frame of its own is copied into
// the buffer, which it opens as buffer_data() would.  The frames on the
// wire are the same as through the buffer.
void write_frames_direct(int fd, const uint8_t* p, size_t n) {
  if (!frame_open) {
    if (out_capacity - out_len < frame_size)
      flush_buffer();
    frame_start = out_len;
    out_len += 4;
    frame_open = true;
  }
  const auto full_frame = static_cast<int32_t>(
      frame_header(0, static_cast<uint32_t>(io_buffer_size)));
  size_t first = io_buffer_size - (out_len - frame_start - 4);
  put_int32(&out[frame_start], full_frame);
  frame_open = false;
  constexpr int frames_per_call = 32;
  uint8_t headers[frames_per_call][4];
  iovec iov[2 * frames_per_call + 2];
  int count = 0;
  iov[count++] = {out.data(), out_len};
  iov[count++] = {const_cast<uint8_t*>(p), first};
  out_len = 0;
  p += first;
  n -= first;
  while (n >= io_buffer_size) {
    int frames = 0;
    while (n >= io_buffer_size && frames < frames_per_call) {
      put_int32(headers[frames], full_frame);
      iov[count++] = {headers[frames], 4};
      iov[count++] = {const_cast<uint8_t*>(p), io_buffer_size};
      ++frames;
      p += io_buffer_size;
      n -= io_buffer_size;
    }
    write_iov(fd, iov, count);
    count = 0;
  }
  if (count > 0)
    write_iov(fd, iov, count);
  if (n > 0)
    buffer_data(p, n);
}

// Writes one frame directly: header and payload, after any buffered data.
void mplex_write(int fd, int tag, const uint8_t* buf, size_t len) {
  uint8_t hdr[4];
  put_int32(
      hdr, static_cast<int32_t>(frame_header(tag, static_cast<uint32_t>(len))));
  write_all(fd, hdr, 4);
  write_all(fd, buf, len);
}

}  // namespace

size_t read_timeout(int fd, void* buf, size_t n) {
  if constexpr (profile.earlier_release) {
    return earlier_read_timeout(fd, buf, n);
  }
  auto* p = static_cast<uint8_t*>(buf);
  // Every read ends the pending output's data frame, also one that the
  // read-ahead buffer serves: where data frames end on the wire must not
  // depend on how much input happens to be read ahead.  Only a read that
  // may wait must send the output first.
  if (fd == readahead_fd && rpos < rlen) {
    end_frame_for_read();
  } else {
    io_flush();
  }
  if (fd == readahead_fd) {
    if (rpos == rlen) {
      if (n >= readahead_capacity / 2)
        return read_some(fd, p, n);
      rpos = 0;
      rlen = read_some(fd, rbuf.data(), readahead_capacity);
    }
    size_t take = std::min(n, rlen - rpos);
    memcpy(p, &rbuf[rpos], take);
    rpos += take;
    return take;
  }
  return read_some(fd, p, n);
}

bool io_input_ready(int fd) {
  if (fd == readahead_fd && rpos < rlen)
    return true;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

void io_set_timeout(int seconds) {
  timeout_setting = seconds;
}

void check_timeout() {
  const int limit = timeout_limit();
  if (!limit)
    return;
  time_t now = time(nullptr);
  if (!last_io) {
    last_io = now;
    return;
  }
  if (now - last_io >= limit) {
    if (exiting)
      _exit(EXIT_TIMEOUT);
    rprintf(KIND_ERROR, "io timeout after %d second - exiting\n",
            static_cast<int>(now - last_io));
    exit_cleanup(EXIT_TIMEOUT);
  }
}

size_t io_read_frames(int fd, uint8_t* buf, size_t n, size_t* remaining,
                      void (*read_exact)(int fd, void* buf, size_t n)) {
  for (;;) {
    if (*remaining > 0) {
      size_t k = std::min(n, *remaining);
      read_exact(fd, buf, k);
      *remaining -= k;
      return k;
    }
    uint8_t hdr[4];
    read_exact(fd, hdr, 4);
    auto header = static_cast<uint32_t>(get_int32(hdr));
    int tag = frame_tag(header);
    size_t len = frame_length(header);
    if (tag == 0) {
      *remaining = len;
      continue;
    }
    if (tag != KIND_ERROR && tag != KIND_INFO) {
      rprintf(KIND_ERROR, "unexpected tag %d\n", tag);
      fail_stream();
    }
    if (len > max_message) {
      rprintf(KIND_ERROR, "multiplexing overflow %d\n\n",
              static_cast<int>(len));
      fail_stream();
    }
    char msg[max_message + 1];
    read_exact(fd, msg, len);
    msg[len] = '\0';
    rwrite_from_peer(static_cast<log_kind>(tag), msg, len);
    if (tag == KIND_ERROR && peer_errors_count)
      run.io_error = 1;
  }
}

// Delivers at most n data bytes, demultiplexing the connection input.
static size_t read_unbuffered(int fd, uint8_t* buf, size_t n) {
  if (!mplex_in || fd != multiplex_in_fd)
    return read_timeout(fd, buf, n);
  return io_read_frames(fd, buf, n, &in_remaining, read_loop);
}

void readfd(int fd, void* buf, size_t n) {
  if constexpr (profile.earlier_release) {
    earlier_readfd(fd, buf, n);
    return;
  }
  auto* p = static_cast<uint8_t*>(buf);
  // The common case of small items: all of it is read ahead already (and,
  // with framed input, inside the current data frame).  This is what the
  // general path below does for it, without its calls.
  const bool framed = mplex_in && fd == multiplex_in_fd;
  if (n > 0 && fd == readahead_fd && rlen - rpos >= n &&
      (!framed || in_remaining >= n)) {
    end_frame_for_read();
    memcpy(p, &rbuf[rpos], n);
    rpos += n;
    if (framed)
      in_remaining -= n;
    run.stats.total_read += static_cast<int64_t>(n);
    return;
  }
  size_t total = n;
  while (n > 0) {
    size_t got = read_unbuffered(fd, p, n);
    p += got;
    n -= got;
  }
  run.stats.total_read += static_cast<int64_t>(total);
}

void writefd(int fd, const void* buf, size_t n) {
  if constexpr (profile.earlier_release) {
    earlier_writefd(fd, buf, n);
    return;
  }
  run.stats.total_written += static_cast<int64_t>(n);
  auto* p = static_cast<const uint8_t*>(buf);
  if (fd == multiplex_out_fd && n < direct_write_min && fits_in_buffer(n)) {
    memcpy(&out[out_len], p, n);  // what buffer_data does for it
    out_len += n;
    return;
  }
  if (out.empty() || fd != multiplex_out_fd) {
    write_all(fd, p, n);
    drain_pending();
    return;
  }
  if (!mplex_out && n >= direct_write_min) {
    // A large unframed write leaves at once, after what is buffered, in one
    // system call and without a copy.
    iovec iov[2] = {{out.data(), out_len}, {const_cast<uint8_t*>(p), n}};
    out_len = 0;
    write_iov(fd, iov[0].iov_len ? iov : iov + 1, iov[0].iov_len ? 2 : 1);
    drain_pending();
    return;
  }
  if (mplex_out && n >= direct_write_min && pending.empty()) {
    // Large framed data (literal data of a file) is not copied either.
    write_frames_direct(fd, p, n);
    drain_pending();
    return;
  }
  buffer_data(p, n);
}

int32_t read_int(int fd) {
  uint8_t b[4];
  readfd(fd, b, 4);
  return get_int32(b);
}

int64_t read_longint(int fd) {
  int32_t v = read_int(fd);
  if (v != -1 || run.remote_version < wide_longint_protocol)
    return v;
  uint8_t b[8];
  readfd(fd, b, 8);
  return join_longint(b);
}

void read_buf(int fd, void* buf, size_t n) {
  readfd(fd, buf, n);
}

const void* read_buf_in_place(int fd, size_t n) {
  if constexpr (profile.earlier_release) {
    return earlier_read_buf_in_place(fd, n);
  }
  // The fast path of readfd, without its copy.
  const bool framed = mplex_in && fd == multiplex_in_fd;
  if (n == 0 || fd != readahead_fd || rlen - rpos < n ||
      (framed && in_remaining < n))
    return nullptr;
  end_frame_for_read();
  const uint8_t* p = &rbuf[rpos];
  rpos += n;
  if (framed)
    in_remaining -= n;
  run.stats.total_read += static_cast<int64_t>(n);
  return p;
}

void read_sbuf(int fd, char* buf, size_t n) {
  readfd(fd, buf, n);
  buf[n] = '\0';
}

uint8_t read_byte(int fd) {
  uint8_t c;
  readfd(fd, &c, 1);
  return c;
}

bool read_line(int fd, char* buf, size_t maxlen) {
  eof_error = false;
  size_t stored = 0;
  for (;;) {
    char c;
    read_buf(fd, &c, 1);
    if (c == '\0') {
      buf[stored] = '\0';
      return false;
    }
    if (c == '\n')
      break;
    if (c == '\r')
      continue;
    buf[stored++] = c;
    if (stored == maxlen) {
      buf[stored] = '\0';
      return false;
    }
  }
  buf[stored] = '\0';
  eof_error = true;
  return true;
}

void write_int(int fd, int32_t x) {
  uint8_t b[4];
  put_int32(b, x);
  writefd(fd, b, 4);
}

void write_longint(int fd, int64_t x) {
  uint8_t b[12];
  size_t n = encode_longint(b, x, run.remote_version);
  writefd(fd, b, n);
}

void write_buf(int fd, const void* buf, size_t n) {
  writefd(fd, buf, n);
}

void write_sbuf(int fd, const char* s) {
  writefd(fd, s, strlen(s));
}

void write_byte(int fd, uint8_t v) {
  writefd(fd, &v, 1);
}

void io_printf(int fd, const char* fmt, ...) {
  char buf[max_message + 1];
  va_list ap;
  va_start(ap, fmt);
  int len = vslprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (len < 0)
    fail_stream();
  write_sbuf(fd, buf);
}

void io_start_buffering(int fd) {
  if constexpr (profile.earlier_release) {
    earlier_start_buffering(fd);
    return;
  }
  if (!out.empty())
    return;
  multiplex_out_fd = fd;
  out.resize(out_capacity);
  out_len = 0;
  frame_open = false;
}

void io_end_buffering(int fd) {
  if constexpr (profile.earlier_release) {
    earlier_end_buffering();
    return;
  }
  (void)fd;
  io_flush();
  if (!mplex_out) {
    out.clear();
    out.shrink_to_fit();
  }
}

void io_flush() {
  if constexpr (profile.earlier_release) {
    earlier_flush();
    return;
  }
  if (no_flush)
    return;
  for (;;) {
    if (!out.empty())
      flush_buffer();
    // Forwarded messages join the buffer (or go straight out without one);
    // go round until both are empty.
    if (pending.empty() || draining)
      break;
    drain_pending();
  }
  settle_ended_error_pipe();
}

void setup_readbuffer(int fd) {
  if constexpr (profile.earlier_release) {
    earlier_setup_readbuffer(fd);
    return;
  }
  readahead_fd = fd;
  rbuf.resize(readahead_capacity);
  rpos = rlen = 0;
}

void io_close_input(int fd) {
  if constexpr (profile.earlier_release) {
    earlier_close_input(fd);
    return;
  }
  if (fd == readahead_fd) {
    readahead_fd = -1;
    rbuf.clear();
    rbuf.shrink_to_fit();
    rpos = rlen = 0;
  }
}

void io_start_multiplex_out(int fd) {
  if constexpr (profile.earlier_release) {
    earlier_start_multiplex_out(fd);
    return;
  }
  multiplex_out_fd = fd;
  io_flush();
  io_start_buffering(fd);
  mplex_out = true;
}

void io_start_multiplex_in(int fd) {
  if constexpr (profile.earlier_release) {
    earlier_start_multiplex_in(fd);
    return;
  }
  multiplex_in_fd = fd;
  io_flush();
  mplex_in = true;
}

void io_multiplexing_close() {
  if constexpr (profile.earlier_release) {
    earlier_multiplexing_close();
    return;
  }
  if (!no_flush && !exiting)
    io_flush();
  mplex_out = false;
}

bool io_multiplexing_out() {
  if constexpr (profile.earlier_release) {
    return earlier_multiplexing_out();
  }
  return mplex_out;
}

bool io_multiplex_write(log_kind kind, const char* buf, size_t len) {
  if constexpr (profile.earlier_release) {
    return earlier_multiplex_write(kind, buf, len);
  }
  if (!mplex_out)
    return false;
  run.stats.total_written += static_cast<int64_t>(len + 4);
  auto* p = reinterpret_cast<const uint8_t*>(buf);
  // A message joins the buffer after the data written before it; the buffer
  // is sent at the next flush, which every wait and exit performs.
  if (!no_flush && len + 4 <= io_buffer_size) {
    close_frame();
    if (out_capacity - out_len < len + 4)
      flush_buffer();
    put_int32(&out[out_len], static_cast<int32_t>(frame_header(
                                 kind, static_cast<uint32_t>(len))));
    memcpy(&out[out_len + 4], p, len);
    out_len += len + 4;
    if (kind == KIND_ERROR)
      io_flush();
    return true;
  }
  if (no_flush) {
    // Inside a write: queue it rather than cut into a frame.
    pending.push_back({kind, std::string(buf, len)});
    run.stats.total_written -= static_cast<int64_t>(len + 4);
    return true;
  }
  flush_buffer();
  mplex_write(multiplex_out_fd, kind, p, len);
  return true;
}

bool io_error_write(int fd, log_kind kind, const char* buf, size_t len) {
  if (fd < 0)
    return false;
  mplex_write(fd, kind, reinterpret_cast<const uint8_t*>(buf), len);
  return true;
}

void io_set_eof_hook(void (*hook)(int fd)) {
  eof_hook = hook;
}

void io_set_error_fd(int fd) {
  io_error_fd = fd;
}

void io_count_peer_errors() {
  peer_errors_count = true;
}

void io_flush_at_exit() {
  exiting = true;
  io_flush();
}

void write_final_marker(int fd) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  peer_may_be_gone = true;
  write_int(fd, -1);
  io_flush();
  peer_may_be_gone = false;
  sigaction(SIGPIPE, &old, nullptr);
}

void io_reset_for_tests() {
  earlier_reset_for_tests();
  timeout_setting = -1;
  last_io = 0;
  eof_error = true;
  exiting = false;
  peer_may_be_gone = false;
  out.clear();
  out_len = 0;
  frame_open = false;
  multiplex_out_fd = -1;
  no_flush = 0;
  mplex_out = mplex_in = false;
  multiplex_in_fd = -1;
  in_remaining = 0;
  peer_errors_count = false;
  readahead_fd = -1;
  rbuf.clear();
  rpos = rlen = 0;
  io_error_fd = -1;
  eof_hook = nullptr;
  pending.clear();
  draining = false;
  ended_error_fd = -1;
}

}  // namespace dovex
