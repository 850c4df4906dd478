#include "delta/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "checksum/checksum.h"
#include "util/exit.h"
#include "util/message.h"
#include "util/options.h"

namespace dovex {

namespace {

// Window geometry: at most 1 MiB (more only when one request needs it),
// starting at a multiple of 32 KiB that leaves at least 64 KiB before the
// requested offset, so the sender's look-back over pending literal data
// (at most 32 KiB plus a block) stays in memory.  Sliding forward copies
// up to 96 KiB of overlap to the front of the next buffer; against a 1 MiB
// refill that copy costs a tenth of the read.
constexpr int64_t max_map_size = int64_t{1024} * 1024;
constexpr int64_t map_look_back = int64_t{64} * 1024;
constexpr int64_t map_alignment = int64_t{32} * 1024;

// Sparse output works on chunks of this size: zero bytes at either end of a
// chunk become a hole.
constexpr size_t sparse_chunk = 1024;

// Sparse state of the output file being written (one at a time per
// process): the last byte handed to write_sparse and whether a chunk ended
// in a skipped run.
char last_byte = 0;
bool last_sparse = false;

// Small writes of the output file being written are collected here and
// leave together: a rebuilt file is mostly matched blocks of a few hundred
// bytes each, and a system call apiece would cost more than the copy.  Only
// a descriptor that has taken a direct write already is collected for, so
// a descriptor that cannot be written fails at its first write as before;
// a later failure shows at the write that fills the buffer or at
// sparse_end(), which follows the last write of every non-empty file.
// Larger writes go out directly, after what is collected.
constexpr size_t collect_capacity = size_t{256} * 1024;
// Larger writes are not copied.
constexpr size_t collect_max = size_t{64} * 1024;
struct collected_output {
  int fd = -1;          // the descriptor collected for, or -1
  bool proven = false;  // a direct write to fd succeeded
  std::vector<char> buf;
  size_t len = 0;
};
collected_output collected;

// Files at least this long get their space reserved before the writing.
constexpr int64_t preallocate_min = 1 << 20;

// The output file whose space was reserved, and how much.
struct preallocated_output {
  int fd = -1;
  int64_t size = 0;
};
preallocated_output preallocated;

// Fills buf[0, n) from `offset`.  pread rather than a memory mapping: a file
// that shrinks must read as zeros, not raise SIGBUS.  The bytes the file did
// not deliver are zeroed and the map remembers that its data is incomplete.
void fill_window(file_map* map, char* buf, int64_t offset, int64_t n) {
  int64_t got = 0;
  while (got < n) {
    const ssize_t r = pread(map->fd, buf + got, static_cast<size_t>(n - got),
                            static_cast<off_t>(offset + got));
    if (r > 0) {
      got += r;
      continue;
    }
    if (r < 0 && errno == EINTR)
      continue;
    map->short_read = true;
    if (r < 0 && map->read_errno == 0)
      map->read_errno = errno;
    break;
  }
  if (got < n)
    std::memset(buf + got, 0, static_cast<size_t>(n - got));
}

// Writes one chunk of at most sparse_chunk bytes, seeking over its leading
// and trailing zero bytes.  Returns len, or what the failing write returned
// (a failed seek counts as a failed write: -1 with errno).
ssize_t write_sparse(int fd, const char* buf, size_t len) {
  size_t l1 = 0;
  while (l1 < len && buf[l1] == 0)
    ++l1;
  size_t l2 = 0;
  while (l2 < len - l1 && buf[len - (l2 + 1)] == 0)
    ++l2;

  last_byte = buf[len - 1];
  if (l1 == len || l2 > 0)
    last_sparse = true;

  if (l1 > 0 && lseek(fd, static_cast<off_t>(l1), SEEK_CUR) == -1)
    return -1;
  if (l1 == len)
    return static_cast<ssize_t>(len);

  const size_t middle = len - l1 - l2;
  const ssize_t r = write(fd, buf + l1, middle);
  if (r != static_cast<ssize_t>(middle)) {
    if (r <= 0)
      return r;
    return static_cast<ssize_t>(l1) + r;
  }
  if (l2 > 0 && lseek(fd, static_cast<off_t>(l2), SEEK_CUR) == -1)
    return -1;
  return static_cast<ssize_t>(len);
}

// One write(), retried while interrupted.
ssize_t write_once(int fd, const char* buf, size_t len) {
  for (;;) {
    const ssize_t r = write(fd, buf, len);
    if (r >= 0 || errno != EINTR)
      return r;
  }
}

// Reports a failed output write.  errno was cleared before the write, so a
// count that fell short without an error shows as such.
[[noreturn]] void write_failed(const char* fname) {
  const char* reason = errno != 0 ? strerror(errno) : "short write";
  rprintf(KIND_ERROR, "write failed on %s : %s\n", fname, reason);
  exit_cleanup(EXIT_FILE_IO);
}

// Writes all of buf directly; len, or what the failing write returned.
ssize_t write_all_of(int fd, const char* buf, size_t len) {
  // Retrying a partial write turns a full disk into -1 with ENOSPC rather
  // than an unexplained short count.
  size_t done = 0;
  while (done < len) {
    const ssize_t r = write_once(fd, buf + done, len - done);
    if (r <= 0)
      return done > 0 ? static_cast<ssize_t>(done) : r;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(len);
}

// Writes what is collected, and forgets it either way.  False when that
// failed (errno set, or 0 for a write that took nothing).
bool flush_collected() {
  const size_t n = collected.len;
  collected.len = 0;
  return write_all_of(collected.fd, collected.buf.data(), n) ==
         static_cast<ssize_t>(n);
}

// The result write_file() reports for a failed flush: -1 with errno, or 0
// for a write that took nothing.
ssize_t failed_flush() {
  return errno != 0 ? -1 : 0;
}

}  // namespace

file_map::~file_map() {
  if (!feeds_stream)
    return;
  sum_wait_unused(window.data(), window.size());
  for (const std::vector<char>& w : earlier)
    sum_wait_unused(w.data(), w.size());
}

file_map_ptr map_file(int fd, int64_t len) {
  auto map = std::make_unique<file_map>();
  map->fd = fd;
  map->file_size = len;
  return map;
}

const char* map_ptr(file_map* map, int64_t offset, int32_t len) {
  if (len <= 0 || map == nullptr || offset < 0 || offset >= map->file_size)
    return nullptr;
  const int64_t want = std::min<int64_t>(len, map->file_size - offset);

  const int64_t old_start = map->window_offset;
  const int64_t old_end = old_start + map->window_length;
  if (offset >= old_start && offset + want <= old_end)
    return map->window.data() + (offset - old_start);

  const int64_t start =
      offset <= map_look_back
          ? 0
          : (offset - map_look_back) / map_alignment * map_alignment;
  int64_t size = std::min(max_map_size, map->file_size - start);
  size = std::max(size, offset + want - start);

  // The new window goes into the earliest buffer, once the streaming
  // checksum reads nothing there any more; the current one stays as it is.
  std::vector<char>& next = map->earlier[map->next_refill];
  if (map->feeds_stream)
    sum_wait_unused(next.data(), next.size());
  if (static_cast<size_t>(size) > next.size())
    next.resize(static_cast<size_t>(size));

  // Keep the overlap with the old window when sliding forward: copy it to
  // the front and read only what follows it.
  int64_t read_start = start;
  if (start >= old_start && start < old_end && start + size >= old_end) {
    std::memcpy(next.data(), map->window.data() + (start - old_start),
                static_cast<size_t>(old_end - start));
    read_start = old_end;
  }
  const int64_t read_size = start + size - read_start;
  if (read_size <= 0) {
    rprintf(KIND_INFO, "Warning: unexpected read size of %lld in map_ptr\n",
            static_cast<long long>(read_size));
  } else {
    fill_window(map, next.data() + (read_start - start), read_start,
                read_size);
  }
  std::swap(map->window, next);
  map->next_refill = (map->next_refill + 1) % std::size(map->earlier);

  map->window_offset = start;
  map->window_length = size;
  return map->window.data() + (offset - start);
}

bool map_read_failed(const file_map* map) {
  return map != nullptr && map->short_read;
}

ssize_t write_file(int fd, const char* buf, size_t len) {
  if (!opt.sparse_files) {
    if (fd != collected.fd) {
      // Leftovers of another descriptor (whose sparse_end() never came)
      // go out first; nobody is left to be told if that fails.
      if (collected.len > 0)
        (void)flush_collected();
      collected.fd = fd;
      collected.proven = false;
    }
    if (collected.proven && len < collect_max) {
      if (collected.len + len > collect_capacity) {
        errno = 0;
        if (!flush_collected())
          return failed_flush();
      }
      if (collected.buf.empty())
        collected.buf.resize(collect_capacity);
      std::memcpy(collected.buf.data() + collected.len, buf, len);
      collected.len += len;
      return static_cast<ssize_t>(len);
    }
    if (collected.len > 0) {
      errno = 0;
      if (!flush_collected())
        return failed_flush();
    }
    const ssize_t r = write_all_of(fd, buf, len);
    if (r == static_cast<ssize_t>(len))
      collected.proven = true;
    return r;
  }
  size_t done = 0;
  while (done < len) {
    const ssize_t r =
        write_sparse(fd, buf + done, std::min(len - done, sparse_chunk));
    if (r <= 0)
      return done > 0 ? static_cast<ssize_t>(done) : r;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(len);
}

int sparse_end(int fd) {
  if (fd == collected.fd) {
    // The file is complete: what is collected goes out now, and the
    // descriptor's number, once closed, may name another file.
    const int saved = errno;
    errno = 0;
    const bool ok = collected.len == 0 || flush_collected();
    collected.fd = -1;
    collected.proven = false;
    if (!ok)
      return -1;
    errno = saved;
  }
  if (!last_sparse)
    return 0;
  last_sparse = false;
  if (lseek(fd, -1, SEEK_CUR) == -1)
    return -1;
  return write_once(fd, &last_byte, 1) == 1 ? 0 : -1;
}

void preallocate_output(int fd, int64_t size) {
  preallocated.fd = -1;
  if (opt.sparse_files || size < preallocate_min)
    return;
  if (fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) {
    // Whatever a refused reservation left behind goes.
    (void)ftruncate(fd, 0);
    return;
  }
  preallocated.fd = fd;
  preallocated.size = size;
}

int trim_output(int fd, int64_t length) {
  if (fd != preallocated.fd)
    return 0;
  preallocated.fd = -1;
  if (length == preallocated.size)
    return 0;
  return ftruncate(fd, static_cast<off_t>(length));
}

void keep_written_output(int fd) {
  (void)sparse_end(fd);
  const off_t written = lseek(fd, 0, SEEK_CUR);
  if (written >= 0)
    (void)trim_output(fd, written);
}

void write_file_checked(int fd, const char* buf, size_t len,
                        const char* fname) {
  errno = 0;
  if (write_file(fd, buf, len) != static_cast<ssize_t>(len))
    write_failed(fname);
}

void sparse_end_checked(int fd, const char* fname) {
  errno = 0;
  if (sparse_end(fd) != 0)
    write_failed(fname);
}

void fileio_reset_for_tests() {
  collected = collected_output{};
  preallocated = preallocated_output{};
  last_byte = 0;
  last_sparse = false;
}

}  // namespace dovex
