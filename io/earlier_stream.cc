// The earlier release's stream layer: blocking descriptors, a 4092-byte
// output buffer and a read-ahead buffer on one registered descriptor.
//
// Why the read-ahead buffer: with blocking descriptors a sender that is
// stuck writing file data to its receiver does not read the generator's
// requests, so a generator writing large signatures would stop too.  So
// while a write waits, the wait also watches the registered input and
// reads what is pending into the buffer; and each write() passes at most
// PIPE_BUF bytes, which a descriptor that polls writable takes without
// blocking (a pipe polls writable with a free page).  Smaller pieces cost
// a poll and a write for every few hundred bytes of file data, which more
// than doubles the time of a large copy.  The buffer grows in 8192-byte
// steps as far as it has to.
//
// Invariant: nothing is read ahead between a reader finding the buffer
// short and its own read of the registered descriptor.  Every such read
// first flushes (which may read ahead), then reads with `no_flush_read`
// set, which keeps any later flush from reading ahead; so bytes never
// arrive out of order and a read into the buffer never sees it move.
//
// Small reads (at most 1023 bytes, the protocol's items) that find too
// little buffered fill the buffer with one read of up to 8192 bytes
// (read_check); larger reads take what is buffered and read the rest
// straight into the caller's memory.
#include "io/earlier_stream.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "io/io.h"
#include "io/wire.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/run_state.h"

namespace dovex {
namespace {

// Reads of at most this many bytes fill the read-ahead buffer first.
constexpr size_t small_read_max = 1023;
// One fill of the read-ahead buffer, and the step it grows by.
constexpr size_t read_step = 8192;
// Bytes one write() call passes: what a writable pipe takes at once.
constexpr size_t write_piece = PIPE_BUF;
constexpr size_t frame_header_size = 4;

// Output.
std::vector<uint8_t> io_buffer;  // empty = no buffer
size_t io_buffer_count = 0;
int buffer_fd = -1;  // the descriptor the buffered bytes are for
int multiplex_out_fd = -1;
bool mplex_out = false;
int no_flush = 0;  // writes in progress: a flush now would cut into them

// Input.
int read_buffer_fd = -1;
std::vector<uint8_t> read_buffer;
size_t read_buffer_pos = 0;  // first unread byte
size_t read_buffer_len = 0;  // unread bytes
int no_flush_read = 0;       // a read of the registered input is in progress
bool input_ended = false;    // read ahead to its end of file
bool mplex_in = false;
int multiplex_in_fd = -1;
size_t in_remaining = 0;  // data bytes of the current input frame

uint8_t* read_buffer_end() {
  return read_buffer.data() + read_buffer_pos + read_buffer_len;
}

// Room for one more read of read_step bytes after the unread ones.
void make_read_room() {
  if (read_buffer_len == 0)
    read_buffer_pos = 0;
  if (read_buffer.size() - read_buffer_pos - read_buffer_len >= read_step)
    return;
  if (read_buffer_len > 0) {
    memmove(read_buffer.data(), read_buffer.data() + read_buffer_pos,
            read_buffer_len);
  }
  read_buffer_pos = 0;
  if (read_buffer.size() - read_buffer_len < read_step)
    read_buffer.resize(read_buffer.size() + read_step);
}

// A blocked write found the registered input readable: one read of what
// is pending, which does not block.
void read_ahead() {
  make_read_room();
  ssize_t r = read(read_buffer_fd, read_buffer_end(), read_step);
  if (r > 0) {
    read_buffer_len += static_cast<size_t>(r);
    io_note_activity();
  } else if (r == 0) {
    input_ended = true;  // a read that needs more data reports it
  } else if (errno != EINTR) {
    io_read_failed(read_buffer_fd, r);
  }
}

void writefd_unbuffered(int fd, const uint8_t* buf, size_t len) {
  ++no_flush;
  size_t done = 0;
  while (done < len) {
    const bool watch_input =
        read_buffer_fd >= 0 && !no_flush_read && !input_ended;
    bool input_ready = false;
    short ev =
        io_wait(fd, POLLOUT, watch_input ? read_buffer_fd : -1, &input_ready);
    if (input_ready)
      read_ahead();
    if (ev == 0)
      continue;
    ssize_t n = write(fd, buf + done, std::min(write_piece, len - done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      io_note_activity();
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    io_write_failed(fd, n, len, &no_flush);
    break;
  }
  --no_flush;
}

// One frame: the header and the first payload bytes leave together, the
// rest of the payload directly after them.
void mplex_write(int fd, int tag, const uint8_t* buf, size_t len) {
  uint8_t area[frame_header_size + io_buffer_size];
  size_t first = std::min(len, io_buffer_size);
  put_int32(area, static_cast<int32_t>(
                      frame_header(tag, static_cast<uint32_t>(len))));
  memcpy(area + frame_header_size, buf, first);
  writefd_unbuffered(fd, area, frame_header_size + first);
  if (len > first)
    writefd_unbuffered(fd, buf + first, len - first);
}

// A read of the registered input, flushed before (see the invariant).
size_t read_registered(int fd, uint8_t* dest, size_t n) {
  earlier_flush();
  ++no_flush_read;
  size_t got = earlier_read_timeout(fd, dest, n);
  --no_flush_read;
  return got;
}

// Fills the read-ahead buffer with one read of up to read_step bytes.
void read_check(int fd) {
  earlier_flush();
  make_read_room();
  read_buffer_len += read_registered(fd, read_buffer_end(), read_step);
}

size_t take_buffered(uint8_t* buf, size_t n) {
  size_t take = std::min(n, read_buffer_len);
  memcpy(buf, read_buffer.data() + read_buffer_pos, take);
  read_buffer_pos += take;
  read_buffer_len -= take;
  return take;
}

// At most n bytes as they come on the descriptor, buffered ones first.
size_t read_raw(int fd, uint8_t* buf, size_t n) {
  if (fd != read_buffer_fd)
    return earlier_read_timeout(fd, buf, n);
  if (read_buffer_len == 0)
    earlier_flush();  // may read ahead
  if (read_buffer_len > 0)
    return take_buffered(buf, n);
  return read_registered(fd, buf, n);
}

void read_raw_exact(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    size_t got = read_raw(fd, p, n);
    p += got;
    n -= got;
  }
}

size_t read_unbuffered(int fd, uint8_t* buf, size_t n) {
  if (mplex_in && fd == multiplex_in_fd)
    return io_read_frames(fd, buf, n, &in_remaining, read_raw_exact);
  return read_raw(fd, buf, n);
}

}  // namespace

size_t earlier_read_timeout(int fd, void* buf, size_t n) {
  earlier_flush();
  for (;;) {
    bool unused = false;
    if (io_wait(fd, POLLIN, -1, &unused) == 0)
      continue;
    ssize_t r = read(fd, buf, n);
    if (r > 0) {
      io_note_activity();
      return static_cast<size_t>(r);
    }
    // Blocking descriptors: only an interrupted read is tried again.
    if (r < 0 && errno == EINTR)
      continue;
    io_read_failed(fd, r);
  }
}

void earlier_readfd(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    earlier_flush();
    if (fd == read_buffer_fd && n <= small_read_max &&
        read_buffer_len < n - got) {
      read_check(fd);
    }
    got += read_unbuffered(fd, p + got, n - got);
  }
  run.stats.total_read += static_cast<int64_t>(n);
}

const void* earlier_read_buf_in_place(int fd, size_t n) {
  const bool framed = mplex_in && fd == multiplex_in_fd;
  if (n == 0 || fd != read_buffer_fd || (framed && in_remaining < n))
    return nullptr;
  earlier_flush();  // as readfd does; it may read ahead, so look after it
  if (read_buffer_len < n)
    return nullptr;
  const uint8_t* p = read_buffer.data() + read_buffer_pos;
  read_buffer_pos += n;
  read_buffer_len -= n;
  if (framed)
    in_remaining -= n;
  run.stats.total_read += static_cast<int64_t>(n);
  return p;
}

void earlier_writefd(int fd, const void* buf, size_t n) {
  run.stats.total_written += static_cast<int64_t>(n);
  auto* p = static_cast<const uint8_t*>(buf);
  // Inside a write nothing can be flushed: a full buffer would never empty.
  if (io_buffer.empty() || no_flush) {
    writefd_unbuffered(fd, p, n);
    return;
  }
  // The buffer serves every descriptor, one at a time: bytes for another
  // descriptor than those it holds go out only after them.
  if (fd != buffer_fd) {
    earlier_flush();
    buffer_fd = fd;
  }
  while (n > 0) {
    size_t take = std::min(n, io_buffer_size - io_buffer_count);
    memcpy(io_buffer.data() + io_buffer_count, p, take);
    io_buffer_count += take;
    p += take;
    n -= take;
    if (io_buffer_count == io_buffer_size)
      earlier_flush();
  }
}

void earlier_start_buffering(int fd) {
  if (!io_buffer.empty())
    return;
  multiplex_out_fd = fd;
  buffer_fd = fd;
  io_buffer.resize(io_buffer_size);
  io_buffer_count = 0;
}

void earlier_end_buffering() {
  earlier_flush();
  if (!mplex_out) {
    io_buffer.clear();
    io_buffer.shrink_to_fit();
  }
}

void earlier_flush() {
  if (io_buffer_count == 0 || no_flush)
    return;
  const size_t n = io_buffer_count;
  if (mplex_out && buffer_fd == multiplex_out_fd)
    mplex_write(buffer_fd, 0, io_buffer.data(), n);
  else
    writefd_unbuffered(buffer_fd, io_buffer.data(), n);
  io_buffer_count = 0;
}

void earlier_setup_readbuffer(int fd) {
  read_buffer_fd = fd;
  read_buffer.clear();
  read_buffer_pos = read_buffer_len = 0;
  input_ended = false;
}

void earlier_close_input(int fd) {
  if (fd != read_buffer_fd)
    return;
  read_buffer_fd = -1;
  read_buffer.clear();
  read_buffer.shrink_to_fit();
  read_buffer_pos = read_buffer_len = 0;
}

void earlier_start_multiplex_out(int fd) {
  multiplex_out_fd = fd;
  earlier_flush();
  earlier_start_buffering(fd);
  buffer_fd = fd;
  mplex_out = true;
}

void earlier_start_multiplex_in(int fd) {
  // Bytes read ahead were read as plain data: they cannot be split into
  // frames any more.
  if (fd == read_buffer_fd && read_buffer_len > 0) {
    static const char msg[] = "ERROR: data in read buffer at mplx start\n";
    (void)write(STDERR_FILENO, msg, sizeof msg - 1);
    exit_cleanup(EXIT_STREAM_IO);
  }
  multiplex_in_fd = fd;
  earlier_flush();
  mplex_in = true;
}

void earlier_multiplexing_close() {
  if (!no_flush)
    earlier_flush();
  mplex_out = false;
}

bool earlier_multiplex_write(log_kind kind, const char* buf, size_t len) {
  // Inside a write a frame may be half written: the message must not land
  // in it, so it goes to the log instead.
  if (!mplex_out || no_flush)
    return false;
  earlier_flush();
  run.stats.total_written += static_cast<int64_t>(len + frame_header_size);
  mplex_write(multiplex_out_fd, kind, reinterpret_cast<const uint8_t*>(buf),
              len);
  return true;
}

bool earlier_multiplexing_out() {
  return mplex_out;
}

void earlier_reset_for_tests() {
  io_buffer.clear();
  io_buffer_count = 0;
  buffer_fd = multiplex_out_fd = -1;
  mplex_out = false;
  no_flush = 0;
  read_buffer_fd = -1;
  read_buffer.clear();
  read_buffer_pos = read_buffer_len = 0;
  no_flush_read = 0;
  input_ended = false;
  mplex_in = false;
  multiplex_in_fd = -1;
  in_remaining = 0;
}

}  // namespace dovex
