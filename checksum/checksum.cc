#include "checksum/checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "checksum/digest_worker.h"
#include "checksum/mdfour.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/syscall.h"
#include "util/unique_fd.h"

namespace dovex {

constexpr int short_sum_length = 2;
constexpr int full_sum_length = 16;

int csum_length = short_sum_length;

namespace {

#ifdef __SSE2__
// The sum of the four 32-bit lanes, wrapping.
uint32_t lane_sum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}
#endif

constexpr size_t seed_bytes = 4;
constexpr size_t md4_block = 64;
// file_checksum reads the file in pieces of this size (a multiple of 64, so
// only the last piece can finalise the digest).
constexpr int32_t file_piece = 64 * 1024;

// Fills buf[0, n) from `offset`.  The bytes a file that shrank (or failed
// to read) does not deliver count as zeros, as everywhere a file is read.
void read_piece(int fd, char* buf, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r =
        pread(fd, buf + got, n - got, offset + static_cast<off_t>(got));
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR)
      continue;
    break;
  }
  std::memset(buf + got, 0, n - got);
}

void seed_to_bytes(uint8_t* out) {
  const auto seed = static_cast<uint32_t>(run.checksum_seed);
  for (size_t i = 0; i < seed_bytes; ++i)
    out[i] = static_cast<uint8_t>(seed >> (8 * i));
}

// Ends a strong block checksum whose whole 64-byte blocks `md` has digested:
// the block's last `n` (< 64) bytes and the seed go in one update, which
// pads unless they make a whole block, exactly as one update over block and
// seed would.  The block is never copied, only its tail.
void finish_checksum2(mdfour_ctx* md, const uint8_t* rest, size_t n,
                      uint8_t* sum) {
  uint8_t tail[md4_block + seed_bytes];
  if (n > 0)
    std::memcpy(tail, rest, n);
  if (run.checksum_seed != 0) {
    seed_to_bytes(tail + n);
    n += seed_bytes;
  }
  mdfour_update(md, tail, n);
  mdfour_result(md, sum);
}

// Streaming checksum state: one per process.
mdfour_ctx stream_md;
uint8_t stream_held[md4_block];
size_t stream_residue = 0;

// Streams at least this long are digested by a worker thread when the
// machine has a core for it (see sum_init).
constexpr int64_t worker_min_size = 4 << 20;

// The worker digesting the stream's whole blocks while one runs.  When the
// process ends during a file it is never destroyed (the exit path ends in
// _exit, which runs no destructor) and the thread ends with the process.
std::unique_ptr<digest_worker> stream_worker;

// How the bytes of a sum_update reach a worker.
enum class feeding { copied, in_place };

// Digests whole 64-byte blocks of the stream.
void stream_blocks(const uint8_t* p, size_t n, feeding how) {
  if (n == 0)
    return;
  if (!stream_worker)
    mdfour_update(&stream_md, p, n);
  else if (how == feeding::in_place)
    stream_worker->feed_in_place(p, n);
  else
    stream_worker->feed(p, n);
}

// Digests the held block, now complete.  With bytes fed in place the block
// travels on its own: collecting it in a copy buffer would hand over a
// nearly empty buffer every time.
void stream_held_block(feeding how) {
  if (stream_worker && how == feeding::in_place)
    stream_worker->feed_block(stream_held);
  else
    stream_blocks(stream_held, md4_block, feeding::copied);
}

// Collects the worker's result into stream_md.
void stop_stream_worker() {
  if (!stream_worker)
    return;
  stream_md = stream_worker->finish();
  stream_worker.reset();
}

// The streaming state advanced over the block of the last
// get_checksum2_sum_ahead() call, for sum_ahead_commit(); any other use of
// the streaming checksum drops it.
mdfour_ctx ahead_md;
uint8_t ahead_held[md4_block];
size_t ahead_residue = 0;
bool ahead_valid = false;
// With a worker the stream is not run ahead: the block is remembered and
// fed on commit (it stays in the file map until then).
const char* ahead_block = nullptr;
size_t ahead_length = 0;

}  // namespace

void checksum_init() {
  // Short sums need the whole-file sum that catches their false matches.
  csum_length =
      protocol_at_least(file_sum_protocol) ? short_sum_length : full_sum_length;
}

uint32_t get_checksum1(const char* buf, int32_t len) {
  // Bytes count as signed values; the sums wrap in 32 bits, so they are kept
  // unsigned to make the wrap defined.
  auto b = [buf](int32_t k) {
    return static_cast<uint32_t>(
        static_cast<int32_t>(static_cast<signed char>(buf[k])));
  };
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  int32_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes per step.  Over a step the byte-by-byte recurrence
  // (s1 += b; s2 += s1) adds 16 * s1 + sum (16 - i) * b(i) to s2 and
  // sum b(i) to s1; the lanes keep those partial sums (and the running s1
  // before each step, for the 16 * s1 term) and are added up at the end.
  // Every add wraps modulo 2^32 like the scalar sums.
  if (len >= 32) {
    const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    const __m128i ones = _mm_set1_epi16(1);
    __m128i v_s1 = _mm_setzero_si128();      // sum of the bytes so far
    __m128i v_before = _mm_setzero_si128();  // sum of v_s1 before each step
    __m128i v_s2 = _mm_setzero_si128();      // the weighted sums
    for (; i + 16 <= len; i += 16) {
      const __m128i x =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
      // Sign-extend the bytes to 16 bits: each byte goes to the high half
      // of a lane and is shifted down arithmetically.
      const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
      const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
      v_before = _mm_add_epi32(v_before, v_s1);
      v_s1 = _mm_add_epi32(v_s1, _mm_add_epi32(_mm_madd_epi16(lo, ones),
                                               _mm_madd_epi16(hi, ones)));
      v_s2 = _mm_add_epi32(v_s2, _mm_add_epi32(_mm_madd_epi16(lo, weights_lo),
                                               _mm_madd_epi16(hi, weights_hi)));
    }
    s1 = lane_sum(v_s1);
    s2 = 16 * lane_sum(v_before) + lane_sum(v_s2);
  }
#endif
  for (; i < len - 4; i += 4) {
    s2 += 4 * (s1 + b(i)) + 3 * b(i + 1) + 2 * b(i + 2) + b(i + 3);
    s1 += b(i) + b(i + 1) + b(i + 2) + b(i + 3);
  }
  for (; i < len; ++i) {
    s1 += b(i);
    s2 += s1;
  }
  return (s1 & 0xffff) + (s2 << 16);
}

void get_checksum2(const char* buf, int32_t len, uint8_t* sum) {
  const auto n = static_cast<size_t>(len);
  const auto* p = reinterpret_cast<const uint8_t*>(buf);
  const size_t whole = n - n % md4_block;
  mdfour_ctx md;
  mdfour_begin(&md);
  mdfour_update(&md, p, whole);
  finish_checksum2(&md, p + whole, n - whole, sum);
}

void get_checksum2_pair(const char* buf1, int32_t len1, const char* buf2,
                        int32_t len2, uint8_t* sum1, uint8_t* sum2) {
  const auto n1 = static_cast<size_t>(len1);
  const auto n2 = static_cast<size_t>(len2);
  const auto* p1 = reinterpret_cast<const uint8_t*>(buf1);
  const auto* p2 = reinterpret_cast<const uint8_t*>(buf2);
  const size_t blocks1 = n1 / md4_block;
  const size_t blocks2 = n2 / md4_block;
  // The whole blocks both have in lock step, then the longer one's rest.
  const size_t both = std::min(blocks1, blocks2);
  mdfour_ctx md1;
  mdfour_ctx md2;
  mdfour_begin(&md1);
  mdfour_begin(&md2);
  mdfour_update_pair(&md1, p1, &md2, p2, both);
  mdfour_update(&md1, p1 + both * md4_block, (blocks1 - both) * md4_block);
  mdfour_update(&md2, p2 + both * md4_block, (blocks2 - both) * md4_block);
  finish_checksum2(&md1, p1 + blocks1 * md4_block, n1 % md4_block, sum1);
  finish_checksum2(&md2, p2 + blocks2 * md4_block, n2 % md4_block, sum2);
}

void file_checksum(const char* fname, uint8_t* sum, int64_t size) {
  std::memset(sum, 0, sum_length);
  const unique_fd fd(do_open(fname, O_RDONLY, 0));
  if (!fd)
    return;
  (void)file_checksum_fd(fd.get(), sum, size);
}

bool file_checksum_fd(int fd, uint8_t* sum, int64_t size,
                      const std::atomic<bool>* stop) {
  std::vector<char> piece(
      static_cast<size_t>(std::clamp<int64_t>(size, 0, file_piece)));
  mdfour_ctx md;
  mdfour_begin(&md);
  for (int64_t offset = 0; offset < size; offset += file_piece) {
    if (stop && stop->load(std::memory_order_relaxed))
      return false;
    const auto n =
        static_cast<size_t>(std::min<int64_t>(file_piece, size - offset));
    read_piece(fd, piece.data(), n, offset);
    mdfour_update(&md, piece.data(), n);
  }
  mdfour_result(&md, sum);
  return true;
}

namespace {

// Remembers the block for sum_ahead_commit() (with a worker).
void hold_ahead(const char* buf, int32_t len) {
  ahead_block = buf;
  ahead_length = static_cast<size_t>(len);
  ahead_valid = true;
}

}  // namespace

bool get_checksum2_sum_ahead_and_next(const char* buf, int32_t len,
                                      uint8_t* sum, int32_t next_len,
                                      uint8_t* next_sum) {
  if (!stream_worker || next_len <= 0) {
    get_checksum2_sum_ahead(buf, len, sum);
    return false;
  }
  get_checksum2_pair(buf, len, buf + len, next_len, sum, next_sum);
  hold_ahead(buf, len);
  return true;
}

void sum_ahead_known(const char* buf, int32_t len) {
  if (!stream_worker) {
    uint8_t unused[sum_length];
    get_checksum2_sum_ahead(buf, len, unused);
    return;
  }
  hold_ahead(buf, len);
}

void get_checksum2_sum_ahead(const char* buf, int32_t len, uint8_t* sum) {
  if (stream_worker) {
    get_checksum2(buf, len, sum);
    hold_ahead(buf, len);
    return;
  }
  const auto n = static_cast<size_t>(len);
  const auto* p = reinterpret_cast<const uint8_t*>(buf);

  // The streaming state, copied, first takes the block bytes that complete
  // its held block; its whole blocks then start at q.
  ahead_md = stream_md;
  std::memcpy(ahead_held, stream_held, stream_residue);
  ahead_residue = stream_residue;
  const uint8_t* q = p;
  size_t left = n;
  if (ahead_residue > 0) {
    const size_t top_up = std::min(md4_block - ahead_residue, n);
    std::memcpy(ahead_held + ahead_residue, p, top_up);
    ahead_residue += top_up;
    q += top_up;
    left -= top_up;
    if (ahead_residue == md4_block) {
      mdfour_update(&ahead_md, ahead_held, md4_block);
      ahead_residue = 0;
    }
  }

  // Whole blocks of both messages in lock step, then each one's own rest.
  mdfour_ctx md;
  mdfour_begin(&md);
  const size_t strong_blocks = n / md4_block;
  const size_t stream_blocks = left / md4_block;
  const size_t both = std::min(strong_blocks, stream_blocks);
  mdfour_update_pair(&md, p, &ahead_md, q, both);
  mdfour_update(&md, p + both * md4_block, (strong_blocks - both) * md4_block);
  mdfour_update(&ahead_md, q + both * md4_block,
                (stream_blocks - both) * md4_block);
  if (left > 0) {
    // The held block was completed above, so nothing is held now.
    ahead_residue = left - stream_blocks * md4_block;
    std::memcpy(ahead_held, q + stream_blocks * md4_block, ahead_residue);
  }

  finish_checksum2(&md, p + strong_blocks * md4_block,
                   n - strong_blocks * md4_block, sum);
  ahead_valid = true;
}

void sum_ahead_commit() {
  if (!ahead_valid)
    return;
  if (stream_worker) {
    sum_update_in_place(ahead_block, ahead_length);
    return;
  }
  stream_md = ahead_md;
  std::memcpy(stream_held, ahead_held, ahead_residue);
  stream_residue = ahead_residue;
  ahead_valid = false;
}

void sum_init(int64_t expected_size) {
  ahead_valid = false;
  stop_stream_worker();  // a stream left unfinished is abandoned
  mdfour_begin(&stream_md);
  stream_residue = 0;
  if (expected_size >= worker_min_size && digest_worker_pays())
    stream_worker = std::make_unique<digest_worker>(stream_md);
  uint8_t seed[seed_bytes];
  seed_to_bytes(seed);
  sum_update(reinterpret_cast<const char*>(seed), seed_bytes);
}

namespace {

void stream_update(const char* data, size_t len, feeding how) {
  ahead_valid = false;
  if (len == 0)
    return;
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  if (stream_residue + len < md4_block) {
    std::memcpy(stream_held + stream_residue, p, len);
    stream_residue += len;
    return;
  }
  if (stream_residue > 0) {
    const size_t top_up = md4_block - stream_residue;
    std::memcpy(stream_held + stream_residue, p, top_up);
    stream_held_block(how);
    p += top_up;
    len -= top_up;
  }
  const size_t whole = len - len % md4_block;
  stream_blocks(p, whole, how);
  stream_residue = len - whole;
  std::memcpy(stream_held, p + whole, stream_residue);
}

}  // namespace

void sum_update(const char* data, size_t len) {
  stream_update(data, len, feeding::copied);
}

void sum_update_in_place(const char* data, size_t len) {
  stream_update(data, len, feeding::in_place);
}

void sum_wait_unused(const char* p, size_t len) {
  if (stream_worker)
    stream_worker->wait_unused(p, p + len);
}

void sum_end(uint8_t* sum) {
  ahead_valid = false;
  stop_stream_worker();
  if (stream_residue > 0)
    mdfour_update(&stream_md, stream_held, stream_residue);
  stream_residue = 0;
  mdfour_result(&stream_md, sum);
}

void checksum_reset_for_tests() {
  csum_length = short_sum_length;
  digest_worker_pays_for_tests(std::nullopt);
  stop_stream_worker();
  stream_residue = 0;
  ahead_valid = false;
}

}  // namespace dovex
