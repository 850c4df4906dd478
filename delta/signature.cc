#include "delta/signature.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "checksum/digest_worker.h"
#include "delta/fileio.h"
#include "filelist/flist.h"
#include "io/io.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/signals.h"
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

// The sums of one block, computed before they are reported and sent.
struct block_sums {
  uint32_t weak = 0;
  uint8_t strong[sum_length] = {};
};

// Computes the sums of blocks [first, last) of `g` over `map` into `out`,
// the strong sums of consecutive blocks in pairs while two fit the window.
void sum_range(file_map* map, const sum_set& g, int32_t first, int32_t last,
               block_sums* out) {
  const bool paired = g.block_length <= max_paired_block;
  int32_t i = first;
  for (; paired && i + 1 < last; i += 2) {
    const int32_t n1 = g.length(i);
    const int32_t n2 = g.length(i + 1);
    const char* p = map_ptr(map, g.offset(i), n1 + n2);
    block_sums& b1 = out[i - first];
    block_sums& b2 = out[i + 1 - first];
    get_checksum2_pair(p, n1, p + n1, n2, b1.strong, b2.strong);
    b1.weak = get_checksum1(p, n1);
    b2.weak = get_checksum1(p + n1, n2);
  }
  for (; i < last; ++i) {
    const char* p = map_ptr(map, g.offset(i), g.length(i));
    get_checksum2(p, g.length(i), out[i - first].strong);
    out[i - first].weak = get_checksum1(p, g.length(i));
  }
}

// The blocks are summed in segments of about this many bytes (an even
// number of blocks, so pairs never straddle two)...
constexpr int64_t segment_bytes = int64_t{4} << 20;
// ... but of no more blocks than this: the block size is the peer's to
// choose, and a segment of four million one-byte blocks would need 80 MiB
// of sums in each of its buffers.
constexpr int64_t max_segment_blocks = 1 << 16;
// A basis this large has every other segment summed by a second thread.
constexpr int64_t shared_pass_min_size = int64_t{32} << 20;

int32_t blocks_per_segment(const sum_set& g) {
  const int64_t n =
      std::clamp<int64_t>(segment_bytes / g.block_length, 2, max_segment_blocks);
  return static_cast<int32_t>(std::min<int64_t>(n & ~int64_t{1}, g.count));
}

// A thread that sums the odd segments of a basis through a map of its own,
// so that two cores share the pass over a large file; the calling thread
// sums the even ones and takes the odd ones from here in order.  Two
// buffers: the thread runs at most one segment ahead of the one taken.
class odd_segment_summer {
 public:
  odd_segment_summer(int fd, const sum_set& g, int32_t per_segment)
      : map_(map_file(fd, g.total_length)), g_(g), per_segment_(per_segment) {
    map_->feeds_stream = false;
    for (std::vector<block_sums>& b : buffers_)
      b.resize(static_cast<size_t>(per_segment));
    thread_ = start_thread_without_signals([this] { run(); });
  }
  ~odd_segment_summer() { thread_.join(); }
  odd_segment_summer(const odd_segment_summer&) = delete;
  odd_segment_summer& operator=(const odd_segment_summer&) = delete;

  // Waits for the sums of odd segment `k`.
  const block_sums* take(int64_t k) {
    const int64_t j = k / 2;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return computed_ > j; });
    return buffers_[j % 2].data();
  }

  // The sums of odd segment `k` have been used.
  void release(int64_t k) {
    {
      std::lock_guard lock(mutex_);
      released_ = k / 2 + 1;
    }
    changed_.notify_all();
  }

  // Reads that came up short in the thread's map (the file shrank, or an
  // error) count as the caller's own.
  void report_short_reads(file_map* map) const {
    if (!map_->short_read)
      return;
    map->short_read = true;
    if (map->read_errno == 0)
      map->read_errno = map_->read_errno;
  }

 private:
  void run() {
    const int64_t segments = (int64_t{g_.count} + per_segment_ - 1) / per_segment_;
    for (int64_t k = 1; k < segments; k += 2) {
      const int64_t j = k / 2;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_ + 2 > j; });
      }
      const auto first = static_cast<int32_t>(k * per_segment_);
      const int32_t last = std::min(g_.count, first + per_segment_);
      sum_range(map_.get(), g_, first, last, buffers_[j % 2].data());
      {
        std::lock_guard lock(mutex_);
        computed_ = j + 1;
      }
      changed_.notify_all();
    }
  }

  file_map_ptr map_;
  const sum_set& g_;
  const int32_t per_segment_;
  std::vector<block_sums> buffers_[2];
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t computed_ = 0;  // odd segments summed
  int64_t released_ = 0;  // odd segments taken and used
  std::thread thread_;
};

// Computes the sums of the blocks of `geometry` over `map` and hands them to
// `emit(weak_sum, strong_sum)` in block order.  This is the generator's pass
// over the whole basis: strong sums are computed in pairs, and for a large
// basis, on a machine with a core to spare, a second thread sums every
// other segment.
template <typename Emit>
void sum_blocks(file_map* map, const sum_set& geometry, Emit emit) {
  const sum_set& g = geometry;
  if (g.count == 0)
    return;
  if (opt.verbose > 3) {
    rprintf(KIND_INFO, "count=%d rem=%d n=%d flength=%.0f\n", g.count,
            g.remainder, g.block_length, static_cast<double>(g.total_length));
  }
  auto emit_range = [&](int32_t first, int32_t last, const block_sums* sums) {
    for (int32_t i = first; i < last; ++i) {
      const block_sums& b = sums[i - first];
      if (opt.verbose > 3) {
        rprintf(KIND_INFO, "chunk[%d] offset=%.0f len=%d sum1=%08x\n", i,
                static_cast<double>(g.offset(i)), g.length(i), b.weak);
      }
      emit(b.weak, b.strong);
    }
  };
  const int32_t per_segment = blocks_per_segment(g);
  std::optional<odd_segment_summer> helper;
  if (g.total_length >= shared_pass_min_size && digest_worker_pays())
    helper.emplace(map->fd, g, per_segment);
  std::vector<block_sums> sums(static_cast<size_t>(per_segment));
  for (int32_t first = 0, k = 0; first < g.count; first += per_segment, ++k) {
    const int32_t last = std::min(g.count, first + per_segment);
    if (helper && k % 2 == 1) {
      emit_range(first, last, helper->take(k));
      helper->release(k);
      continue;
    }
    sum_range(map, g, first, last, sums.data());
    emit_range(first, last, sums.data());
  }
  if (helper)
    helper->report_short_reads(map);
}

}  // namespace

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
