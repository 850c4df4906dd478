// Reading files through a sliding window, and writing output files with
// optional holes.
//
// A file_map is a read buffer over an open descriptor (filled with pread, so
// a file that shrinks under us reads as zeros instead of faulting).  Reads
// are mostly sequential with short look-backs: the window keeps at least
// 64 KiB before the requested offset.
//
// Calling sequence:
//   file_map_ptr map = map_file(fd, st.st_size);  // never for a 0-byte file
//   const char* p = map_ptr(map.get(), offset, len);
//   ...                                  p is valid until the next call
//   if (map_read_failed(map.get())) ...  report, set io_error
//   map.reset();                         frees the map; fd stays open
//
// write_file() writes the receiver's output, turning zero runs into holes
// with --sparse; sparse_end() must follow the last write of a non-empty file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace dovex {

struct file_map {
  file_map() = default;
  // Waits until the streaming checksum no longer reads the windows.
  ~file_map();
  file_map(const file_map&) = delete;
  file_map& operator=(const file_map&) = delete;

  std::vector<char> window;   // window bytes; empty until the first read
  // The windows before it, refilled in turn when the window moves.  A
  // refill first waits until the streaming checksum reads nothing in that
  // buffer, so window bytes may go to sum_update_in_place(); seven of them
  // let the digest worker fall up to about 6 MiB behind before the reading
  // waits for it.
  std::vector<char> earlier[7];
  size_t next_refill = 0;     // index of the earlier window refilled next
  int fd = -1;                // not owned: the caller opens and closes it
  int64_t window_offset = 0;  // file offset of window[0]
  int64_t window_length = 0;  // valid bytes in the window
  int64_t file_size = 0;      // length given to map_file; never re-read
  bool short_read = false;    // some read returned less than asked (the
                              // missing bytes read as zeros)
  int read_errno = 0;         // errno of the first failed read, else 0
  // False for a map whose bytes never go to sum_update_in_place(): its
  // refills need not wait for the streaming checksum, so another thread
  // may read through it.
  bool feeds_stream = true;
};

// The owner of a map; freeing the map does not close its descriptor.
using file_map_ptr = std::unique_ptr<file_map>;

// A new map exposing the first `len` bytes of `fd`.
[[nodiscard]] file_map_ptr map_file(int fd, int64_t len);

// Pointer to `len` bytes at `offset`, valid until the next map_ptr() on the
// same map or until it is freed.  The bytes themselves stay unchanged as
// long as sum_update_in_place() may read them.  A request reaching past file_size is cut to
// end there; null when nothing is left (len 0, also for a null map, or an
// offset at or past file_size).  Bytes the file no longer has read as zeros;
// see map_read_failed().
[[nodiscard]] const char* map_ptr(file_map* map, int64_t offset, int32_t len);

// True when any read so far came back short or failed, so the data handed
// out was partly zero-filled and does not reflect the file.
[[nodiscard]] bool map_read_failed(const file_map* map);

// Writes `len` bytes of the output file.  Returns `len`, or the result of the
// failing write (0, or -1 with errno; a failed seek over a hole is -1 too).
// With --sparse, zero runs at the start and end of each 1 KiB chunk are
// skipped with a relative seek instead of written.
[[nodiscard]] ssize_t write_file(int fd, const char* buf, size_t len);

// After the last write_file() of a non-empty file: when the file ended in a
// skipped run, writes its last byte so the file gets its full length.
// 0, or -1 with errno.
[[nodiscard]] int sparse_end(int fd);

// Reserves disk space for the `size` bytes about to be written to the empty
// file `fd` from its start: a file system fills space it already has much
// faster than it extends a file write by write.  Best effort and only for
// large files without --sparse: a refusal (a full disk, no support) leaves
// the file empty, and its writes report what is wrong.
void preallocate_output(int fd, int64_t size);

// After the last write of the output file `fd` (and its sparse_end()):
// gives a preallocated file its real `length`.  0, or -1 with errno.
[[nodiscard]] int trim_output(int fd, int64_t length);

// For a partly written output file that is kept: writes what is collected
// and cuts the file where the writing stopped.
void keep_written_output(int fd);

// write_file() / sparse_end() that end the process on failure with
// "write failed on FNAME : REASON" and exit 11.
void write_file_checked(int fd, const char* buf, size_t len, const char* fname);
void sparse_end_checked(int fd, const char* fname);

// Drops what is collected for an output file, unwritten, and forgets the
// sparse and reserved-space state (tests only).
void fileio_reset_for_tests();

}  // namespace dovex
