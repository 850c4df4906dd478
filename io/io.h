// The stream layer: every byte exchanged with the peer, and between the
// generator and its receiver, goes through here.
//
// Descriptors are non-blocking; waits use poll() with the --timeout limit,
// or the one io_set_timeout() gave (exit 30).  Output to the buffered
// descriptor collects in a buffer and leaves in frames of at most 4092 payload
// bytes (several complete frames may leave in one system call).  With framed
// input on, reads from the connection are demultiplexed and message frames are
// printed.  Reads block until the whole item arrived; end of file, errors and
// malformed frames end the process with the documented message and exit code.
//
// The earlier-release build has a stream layer of its own behind the same
// functions (io/earlier_stream.h): blocking descriptors, a 4092-byte buffer
// that serves writes to any descriptor, a read-ahead buffer on the one
// registered descriptor that blocked writes also fill, no error pipe.
//
// Calling sequence of a connection:
//   setup_protocol(f_out, f_in)           handshake (io/handshake.h)
//   io_start_multiplex_out / _in          from protocol 23
//   write_int / read_int / ...            protocol items
//   io_flush()                            before forks and waits
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "util/message.h"

namespace dovex {

// Reading; each blocks until the whole amount has arrived.
int32_t read_int(int fd);
int64_t read_longint(int fd);
void read_buf(int fd, void* buf, size_t n);
// The next n bytes where they lie in the read-ahead buffer, consumed as
// read_buf would consume them, when all of them are there already; nullptr
// (nothing consumed) otherwise.  The bytes stay valid until the next read
// from fd (in the earlier release until the next read or write: a blocked
// write reads ahead).
const void* read_buf_in_place(int fd, size_t n);
// Reads n bytes and stores a terminating zero after them (buf holds n+1).
void read_sbuf(int fd, char* buf, size_t n);
uint8_t read_byte(int fd);
// Reads one text line into buf (which holds maxlen+1); carriage returns are
// dropped.  True for a whole line; false on a zero byte or once `maxlen`
// bytes are stored without a newline, so a whole line has at most
// maxlen - 1 characters.  End of file ends the process with code 12.
[[nodiscard]] bool read_line(int fd, char* buf, size_t maxlen);

// Writing.
void write_int(int fd, int32_t x);
void write_longint(int fd, int64_t x);
void write_buf(int fd, const void* buf, size_t n);
void write_sbuf(int fd, const char* s);
void write_byte(int fd, uint8_t v);
// Formats at most 1023 characters and writes them; longer text ends the
// process with code 12.
void io_printf(int fd, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Lower levels.
void readfd(int fd, void* buf, size_t n);
void writefd(int fd, const void* buf, size_t n);
// Returns as soon as at least one byte was read.
size_t read_timeout(int fd, void* buf, size_t n);

// True when a read on `fd` would not wait: bytes are read ahead, or the
// descriptor has input, an end of file or an error to report.  Looks only,
// reading nothing.
bool io_input_ready(int fd);

// Buffer control.
void io_start_buffering(int fd);
void io_end_buffering(int fd);
void io_flush();
void check_timeout();
// From now on `seconds` without I/O end this process (exit 30), 0 for no
// limit, instead of the --timeout limit.
void io_set_timeout(int seconds);

// Reads on `fd` are served through a read-ahead buffer.  Only one descriptor
// has one (the connection input; in the earlier release the sender's input,
// registered by send_files); it must be read by this process only.
void setup_readbuffer(int fd);
void io_close_input(int fd);

// Framing of the server-to-client direction.
void io_start_multiplex_out(int fd);
void io_start_multiplex_in(int fd);
void io_multiplexing_close();
// Sends a message as a frame after the buffered data.  False when framed
// output is off.
bool io_multiplex_write(log_kind kind, const char* buf, size_t len);
// Writes one message frame to the error pipe `fd`; false when fd is -1.
bool io_error_write(int fd, log_kind kind, const char* buf, size_t len);
// Called with the descriptor when a read meets end of file, or a write a
// closed connection, before the process ends with code 12; the hook may end
// it with a better code.
void io_set_eof_hook(void (*hook)(int fd));
// Says that the connection ended where more input was due ("unexpected EOF
// in read_timeout"); the caller ends the process.
void io_report_unexpected_eof();
// Watches the error pipe's read end while waiting; -1 stops watching.
void io_set_error_fd(int fd);
// From now on an error message in the framed input is a file error of this
// process (io_error) as well as a line on its terminal: for the client of
// a daemon, which never learns the daemon's exit code, once the file list
// has passed.
void io_count_peer_errors();
bool io_multiplexing_out();

// Writes the final -1 of the receiving side.  The peer may already be gone:
// a broken pipe or reset here is not an error.
void write_final_marker(int fd);

// The exit path's flush: from now on I/O errors end nothing, then the
// buffered output goes out as far as the peer takes it.
void io_flush_at_exit();

// Resets all layer state (tests only).
void io_reset_for_tests();

}  // namespace dovex
