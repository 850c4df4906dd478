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

sum_set generate_sums(file_map* map, int64_t len, int32_t n) {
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
  if (set.count == 0)
    return set;

  if (opt.verbose > 3) {
    rprintf(KIND_INFO, "count=%d rem=%d n=%d flength=%.0f\n", set.count,
            set.remainder, set.block_length, static_cast<double>(len));
  }
  set.blocks.resize(static_cast<size_t>(set.count));
  int64_t offset = 0;
  for (int32_t i = 0; i < set.count; ++i) {
    sum_block& b = set.blocks[static_cast<size_t>(i)];
    const auto n1 = static_cast<int32_t>(std::min<int64_t>(n, len - offset));
    const char* p = map_ptr(map, offset, n1);
    b.weak_sum = get_checksum1(p, n1);
    get_checksum2(p, n1, b.strong_sum);
    b.offset = offset;
    b.length = n1;
    b.index = i;
    if (opt.verbose > 3) {
      rprintf(KIND_INFO, "chunk[%d] offset=%.0f len=%d sum1=%08x\n", i,
              static_cast<double>(offset), n1, b.weak_sum);
    }
    offset += n1;
  }
  return set;
}

void send_sums(const sum_set* set, int f) {
  if (set == nullptr) {
    write_int(f, 0);
    write_int(f, opt.block_size);
    write_int(f, 0);
    return;
  }
  write_int(f, set->count);
  write_int(f, set->block_length);
  write_int(f, set->remainder);
  for (const sum_block& b : set->blocks) {
    write_int(f, static_cast<int32_t>(b.weak_sum));
    write_buf(f, b.strong_sum, static_cast<size_t>(csum_length));
  }
}

void check_sum_header(int32_t count, int32_t block_length, int32_t remainder,
                      const char* where) {
  bool valid = count >= 0 && remainder >= 0 && remainder < block_length;
  if (count > 0 && (block_length <= 0 || block_length > max_block_size))
    valid = false;
  // The block array and the bytes it covers must be representable; with the
  // ranges above they always are on a 64-bit system, but the check keeps
  // that an explicit precondition rather than an accident.
  size_t array_bytes;
  int64_t covered;
  if (valid &&
      (__builtin_mul_overflow(static_cast<size_t>(count), sizeof(sum_block),
                              &array_bytes) ||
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

  set.blocks.reserve(
      static_cast<size_t>(std::min(set.count, initial_block_reserve)));
  int64_t offset = 0;
  for (int32_t i = 0; i < set.count; ++i) {
    sum_block b;
    b.weak_sum = static_cast<uint32_t>(read_int(f));
    read_buf(f, b.strong_sum, static_cast<size_t>(csum_length));
    b.offset = offset;
    b.index = i;
    b.length = i == set.count - 1 && set.remainder != 0 ? set.remainder
                                                        : set.block_length;
    if (opt.verbose > 3) {
      rprintf(KIND_INFO, "chunk[%d] len=%d offset=%.0f sum1=%08x\n", i,
              b.length, static_cast<double>(offset), b.weak_sum);
    }
    offset += b.length;
    set.blocks.push_back(b);
  }
  set.total_length = offset;
  return set;
}

}  // namespace dovex
