// The earlier release's stream layer (io/earlier_stream.cc), and what it
// shares with the current one in io/io.cc.  Only io/ includes this: the
// functions of io/io.h call the earlier_ ones when profile.earlier_release.
//
// The earlier layer works on blocking descriptors.  It keeps a read-ahead
// buffer for the one registered descriptor (the sender's input from the
// generator), which it also fills while a write to the peer is blocked: so
// a sender that cannot write never keeps its generator from writing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "util/message.h"

namespace dovex {

// ---- Shared with io/io.cc ----

// Waits until `fd` is ready for `events` or `also_fd` (when not -1) is
// readable, with the inactivity limit; a bad descriptor ends the process
// (exit 10).  Returns the revents of fd, 0 when only also_fd is ready.
short io_wait(int fd, short events, int also_fd, bool* also_ready);
// Records a successful read or write for the inactivity limit.
void io_note_activity();
// A read of `fd` returned `result` (0, or -1 with errno): end of file or a
// read error ends the process (exit 12, or the far side's own code).
[[noreturn]] void io_read_failed(int fd, ssize_t result);
// A write of `total` bytes to `fd` returned `result` (0, or -1 with errno).
// Returns when the write is to end quietly (a peer that may be gone, the
// exit path's flush); otherwise reports it and ends the process, after
// decrementing `*writes_in_progress` so that the exit path may flush.
void io_write_failed(int fd, ssize_t result, size_t total,
                     int* writes_in_progress);
// Delivers at most n data bytes of the framed input on `fd`: data frames
// are read through `read_exact` (n bytes or the end of the process),
// message frames are printed.  `remaining` holds the data bytes left of
// the current frame between calls.
size_t io_read_frames(int fd, uint8_t* buf, size_t n, size_t* remaining,
                      void (*read_exact)(int fd, void* buf, size_t n));

// ---- The earlier layer, behind io/io.h ----

size_t earlier_read_timeout(int fd, void* buf, size_t n);
void earlier_readfd(int fd, void* buf, size_t n);
const void* earlier_read_buf_in_place(int fd, size_t n);
void earlier_writefd(int fd, const void* buf, size_t n);
void earlier_start_buffering(int fd);
void earlier_end_buffering();
void earlier_flush();
void earlier_setup_readbuffer(int fd);
void earlier_close_input(int fd);
void earlier_start_multiplex_out(int fd);
void earlier_start_multiplex_in(int fd);
void earlier_multiplexing_close();
bool earlier_multiplex_write(log_kind kind, const char* buf, size_t len);
bool earlier_multiplexing_out();
void earlier_reset_for_tests();

}  // namespace dovex
