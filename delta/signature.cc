#include "delta/signature.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include "delta/fileio.h"
#include "filelist/flist.h"
#include "io/io.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/syscall.h"

namespace dovex {

namespace {

// The block length every file gets unless --block-size says otherwise.
constexpr int32_t default_block_size = 700;
// The default grows by one 16-byte step per this many bytes of file...
constexpr int64_t block_growth_divisor = 10000;
// ... up to this length.
constexpr int32_t max_adapted_block_size = 16384;

// Blocks reserved before any has arrived: a header announcing more does not
// get memory until the peer actually sends the blocks.
constexpr int32_t initial_block_reserve = 1 << 16;

// Strong sums are computed two blocks at a time while both fit in the map's
// usual window; longer blocks are summed one at a time, so that the window
// never has to hold two of them.
constexpr int32_t max_paired_block = 64 * 1024;

// The signature's header fields for `len` bytes in blocks of `n`, no blocks.
sum_set sum_geometry(int64_t len, int32_t n) {
  assert(n > 0 || len == 0);
  sum_set set;
  const int64_t count = len > 0 ? (len + n - 1) / n : 0;
  // Only a tiny --block-size on a file of many GiB gets here.
  if (count > INT32_MAX)
    overflow("generate_sums");
  set.count = static_cast<int32_t>(count);
  set.remainder = len > 0 ? static_cast<int32_t>(len % n) : 0;
  set.block_length = n;
  set.total_length = len;
  return set;
}

// Appends the next block's record.  The array grows by doubling but never
// past the header's count, so it ends at exactly the signature's size.
void append_block(sum_set& set, uint32_t weak, const uint8_t* strong) {
  std::vector<uint8_t>& r = set.records;
  const size_t at = r.size();
  const size_t record = set.record_size();
  if (at + record > r.capacity()) {
    const size_t all = static_cast<size_t>(set.count) * record;
    r.reserve(std::max(at + record, std::min(2 * r.capacity(), all)));
  }
  r.resize(at + record);
  std::memcpy(r.data() + at, &weak, sum_set::weak_bytes);
  std::memcpy(r.data() + at + sum_set::weak_bytes, strong,
              static_cast<size_t>(set.strong_length));
}

// Computes the sums of the blocks of `geometry` over `map` and hands them to
// `emit(weak_sum, strong_sum)` in block order.  This is the generator's pass
// over the whole basis, so consecutive blocks have their strong sums
// computed in pairs.
template <typename Emit>
void sum_blocks(file_map* map, const sum_set& geometry, Emit emit) {
  const sum_set& g = geometry;
  if (g.count == 0)
    return;
  if (opt.verbose > 3) {
    rprintf(KIND_INFO, "count=%d rem=%d n=%d flength=%.0f\n", g.count,
            g.remainder, g.block_length, static_cast<double>(g.total_length));
  }
  auto one_block = [&](int32_t i, const char* p, const uint8_t* strong) {
    const uint32_t weak = get_checksum1(p, g.length(i));
    if (opt.verbose > 3) {
      rprintf(KIND_INFO, "chunk[%d] offset=%.0f len=%d sum1=%08x\n", i,
              static_cast<double>(g.offset(i)), g.length(i), weak);
    }
    emit(weak, strong);
  };
  const bool paired = g.block_length <= max_paired_block;
  uint8_t sum1[sum_length];
  uint8_t sum2[sum_length];
  int32_t i = 0;
  for (; paired && i + 1 < g.count; i += 2) {
    const int32_t n1 = g.length(i);
    const int32_t n2 = g.length(i + 1);
    const char* p = map_ptr(map, g.offset(i), n1 + n2);
    get_checksum2_pair(p, n1, p + n1, n2, sum1, sum2);
    one_block(i, p, sum1);
    one_block(i + 1, p + n1, sum2);
  }
  for (; i < g.count; ++i) {
    const char* p = map_ptr(map, g.offset(i), g.length(i));
    get_checksum2(p, g.length(i), sum1);
    one_block(i, p, sum1);
  }
}

}  // namespace

int32_t adapt_block_size(int64_t file_length, int32_t bsize) {
  if (bsize != default_block_size)
    return bsize;
  int64_t n = file_length / block_growth_divisor;
  n &= ~int64_t{15};
  n = std::max<int64_t>(n, default_block_size);
  return static_cast<int32_t>(std::min<int64_t>(n, max_adapted_block_size));
}

int32_t adapt_block_size(const file_entry& file, int32_t bsize) {
  return adapt_block_size(file.length, bsize);
}

void send_sums(file_map* map, int64_t len, int32_t n, int f) {
  const sum_set g = sum_geometry(len, n);
  write_int(f, g.count);
  write_int(f, g.block_length);
  write_int(f, g.remainder);
  sum_blocks(map, g, [f](uint32_t weak, const uint8_t* strong) {
    write_int(f, static_cast<int32_t>(weak));
    write_buf(f, strong, static_cast<size_t>(csum_length));
  });
}

sum_set generate_sums(file_map* map, int64_t len, int32_t n) {
  sum_set set = sum_geometry(len, n);
  set.strong_length = sum_length;
  set.records.reserve(static_cast<size_t>(set.count) * set.record_size());
  sum_blocks(map, set, [&set](uint32_t weak, const uint8_t* strong) {
    append_block(set, weak, strong);
  });
  return set;
}

void check_sum_header(int32_t count, int32_t block_length, int32_t remainder,
                      const char* where) {
  bool valid = count >= 0 && remainder >= 0 && remainder < block_length;
  if (count > 0 && (block_length <= 0 || block_length > max_block_size))
    valid = false;
  // The record array and the bytes it covers must be representable; with
  // the ranges above they always are on a 64-bit system, but the check keeps
  // that an explicit precondition rather than an accident.
  size_t array_bytes;
  int64_t covered;
  if (valid &&
      (__builtin_mul_overflow(static_cast<size_t>(count),
                              sum_set::weak_bytes + sum_length, &array_bytes) ||
       __builtin_mul_overflow(static_cast<int64_t>(count),
                              static_cast<int64_t>(block_length), &covered)))
    valid = false;
  if (!valid) {
    fatal(EXIT_PROTOCOL,
          "invalid signature header in %s: count=%d n=%d rem=%d\n", where,
          count, block_length, remainder);
  }
}

sum_set receive_sums(int f) {
  sum_set set;
  set.count = read_int(f);
  set.block_length = read_int(f);
  set.remainder = read_int(f);
  check_sum_header(set.count, set.block_length, set.remainder, "receive_sums");
  if (opt.verbose > 3) {
    rprintf(KIND_INFO, "count=%d n=%d rem=%d\n", set.count, set.block_length,
            set.remainder);
  }

  set.strong_length = csum_length;
  set.records.reserve(
      static_cast<size_t>(std::min(set.count, initial_block_reserve)) *
      set.record_size());
  for (int32_t i = 0; i < set.count; ++i) {
    const auto weak = static_cast<uint32_t>(read_int(f));
    uint8_t strong[sum_length];
    read_buf(f, strong, static_cast<size_t>(csum_length));
    if (opt.verbose > 3) {
      rprintf(KIND_INFO, "chunk[%d] len=%d offset=%.0f sum1=%08x\n", i,
              set.length(i), static_cast<double>(set.offset(i)), weak);
    }
    append_block(set, weak, strong);
  }
  set.total_length =
      set.count > 0 ? set.offset(set.count - 1) + set.length(set.count - 1) : 0;
  return set;
}

}  // namespace dovex
