// Checksums of the delta transfer.
//
// - get_checksum1: the weak rolling block checksum (the match search slides
//   it with the same definition: bytes are signed, s1 in the low and s2 in
//   the high 16 bits).
// - get_checksum2: the strong block checksum, MD4 of the block followed by
//   the connection's checksum seed (no seed bytes when the seed is 0).
// - file_checksum: MD4 of a whole file on disk, for the --checksum test.
// - sum_init / sum_update / sum_end: the streaming whole-file checksum both
//   ends compute over the transferred file (and daemon authentication over
//   its challenge).  It starts with the 4 seed bytes.  One per process at a
//   time.
// All strong digests are sum_length bytes and follow the MD4 finalisation
// rule of checksum/mdfour.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dovex {

// Bytes of every strong checksum.
inline constexpr int sum_length = 16;

// Leading bytes of each strong block checksum that travel and are compared:
// 2 in the first phase, 16 in the second (and with very old peers).
extern int csum_length;

// Chooses csum_length from the peer's protocol version; called at the end of
// the handshake.
void checksum_init();

// Weak checksum of `len` bytes; 0 for len 0.
[[nodiscard]] uint32_t get_checksum1(const char* buf, int32_t len);

// Writes the sum_length-byte strong checksum of `len` bytes (0 <= len <=
// max_block_size) into `sum`.
void get_checksum2(const char* buf, int32_t len, uint8_t* sum);

// get_checksum2() of two blocks at once, sum1 of buf1 and sum2 of buf2: the
// two digests run interleaved, in little more than the time of one.
void get_checksum2_pair(const char* buf1, int32_t len1, const char* buf2,
                        int32_t len2, uint8_t* sum1, uint8_t* sum2);

// Writes the MD4 of the first `size` bytes of the named file into `sum`
// (sum_length bytes, no seed).  A file that cannot be opened gives all zero
// bytes and no message.
void file_checksum(const char* fname, uint8_t* sum, int64_t size);

// file_checksum() of a file already open as `fd`.  When `stop` is given
// the digest gives up between two reads once *stop is true and returns
// false (`sum` is then meaningless); otherwise it returns true.
bool file_checksum_fd(int fd, uint8_t* sum, int64_t size,
                      const std::atomic<bool>* stop = nullptr);

// Streaming whole-file checksum.  A stream expected to be `expected_size`
// bytes or longer may be digested by a worker thread (checksum/digest_worker.h);
// the result is the same.
void sum_init(int64_t expected_size = 0);
void sum_update(const char* p, size_t len);
// sum_update() over bytes the caller leaves unchanged until a
// sum_wait_unused() over their memory, or the stream's end, has returned:
// with a worker they are digested where they lie instead of being copied.
void sum_update_in_place(const char* p, size_t len);
// Waits until the stream holds no reference to memory in [p, p + len).
void sum_wait_unused(const char* p, size_t len);
// Writes sum_length bytes.
void sum_end(uint8_t* sum);

// get_checksum2() that also runs the streaming checksum over the same bytes,
// interleaved with it (two independent digests cost little more than one).
// sum_ahead_commit() makes that advance count, as sum_update_in_place()
// over the bytes would have (so they stay unchanged until a
// sum_wait_unused() over them); any other streaming call drops it.
void get_checksum2_sum_ahead(const char* buf, int32_t len, uint8_t* sum);
void sum_ahead_commit();

// get_checksum2_sum_ahead() that, where a worker digests the stream and so
// leaves the second lane free, also writes into `next_sum` the
// get_checksum2() of the `next_len` bytes after the block (a guess at the
// block asked for next, at little extra cost).  Returns whether it did.
bool get_checksum2_sum_ahead_and_next(const char* buf, int32_t len,
                                      uint8_t* sum, int32_t next_len,
                                      uint8_t* next_sum);
// get_checksum2_sum_ahead() of a block whose strong checksum is known.
void sum_ahead_known(const char* buf, int32_t len);

// Puts csum_length and the streaming checksum back to their start (tests
// only).
void checksum_reset_for_tests();

}  // namespace dovex
