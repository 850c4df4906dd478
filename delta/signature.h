// Block signatures: the receiver's basis file described as fixed-length
// blocks, each with a weak and a strong checksum.
//
// The generator computes one and sends it block by block with send_sums(),
// never holding it; the sender reads it with receive_sums() into a sum_set
// and hands that to the match search.  generate_sums() builds the same
// signature in memory, for tests and benchmarks.  A sum_set lives for one
// file.
//
// Wire form (32-bit little-endian integers):
//   count, block length, remainder,
//   then count times: weak sum (int32), csum_length strong-sum bytes.
// An empty signature (no basis) is count 0, the configured --block-size,
// remainder 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "checksum/checksum.h"

namespace dovex {

struct file_entry;
struct file_map;

// A signature in memory, a few bytes per block: only the sums are kept,
// since block i starts at i * block_length and only the last block can be
// short (remainder bytes when remainder != 0).
struct sum_set {
  // Bytes of the weak sum at the start of each record.
  static constexpr size_t weak_bytes = 4;

  int64_t total_length = 0;   // bytes covered by all blocks
  int32_t count = 0;          // number of blocks; 0 for an empty signature
  int32_t remainder = 0;      // length of a short last block, else 0
  int32_t block_length = 0;   // nominal block length
  int32_t strong_length = 0;  // strong-sum bytes kept per block: csum_length
                              // for a received signature, sum_length for a
                              // generated one
  // `count` records of weak_bytes + strong_length bytes: the weak sum (in
  // host order) followed by the leading strong-sum bytes.
  std::vector<uint8_t> records;

  size_t record_size() const {
    return weak_bytes + static_cast<size_t>(strong_length);
  }

  // REQUIRES: 0 <= i < count for all of these.
  int64_t offset(int32_t i) const { return int64_t{i} * block_length; }
  int32_t length(int32_t i) const {
    return i == count - 1 && remainder != 0 ? remainder : block_length;
  }
  const uint8_t* record(int32_t i) const {
    return records.data() + static_cast<size_t>(i) * record_size();
  }
  uint32_t weak_sum(int32_t i) const {
    uint32_t w;
    std::memcpy(&w, record(i), weak_bytes);
    return w;
  }
  const uint8_t* strong_sum(int32_t i) const { return record(i) + weak_bytes; }
};

// Block length for a file of `file_length` bytes (the new file's length)
// given the configured --block-size `bsize`: any value other than the
// default 700 is used as is; the default grows with the file, a multiple of
// 16 between 700 and 16384.
[[nodiscard]] int32_t adapt_block_size(int64_t file_length, int32_t bsize);
[[nodiscard]] int32_t adapt_block_size(const file_entry& file, int32_t bsize);

// The header fields (no blocks) of the signature of `len` bytes in blocks
// of `n`: what send_sums() announces for such a basis.
[[nodiscard]] sum_set sum_geometry(int64_t len, int32_t n);

// Computes the signature of the first `len` bytes of a mapped basis file
// with block length `n` (> 0) and writes it to `f`, each block as soon as
// its sums are known.  `map` may be null when len is 0: that sends the
// empty signature with block length n (the configured --block-size for a
// file without basis, the adapted length for an empty one).
void send_sums(file_map* map, int64_t len, int32_t n, int f);

// The same signature in memory, with whole (sum_length-byte) strong sums.
[[nodiscard]] sum_set generate_sums(file_map* map, int64_t len, int32_t n);

// Reads a signature from `f`, keeping csum_length strong-sum bytes per
// block.  A header outside the valid ranges (count >= 0; when count > 0,
// 0 < block length <= max_block_size; 0 <= remainder < block length) is a
// protocol error: the process ends with exit code 2.  Memory grows with the
// blocks that actually arrive, not with the announced count.
[[nodiscard]] sum_set receive_sums(int f);

// The header checks of receive_sums(), for a side that reads an echoed
// header: ends the process (exit 2, naming the values and `where`) when the
// header is invalid.
void check_sum_header(int32_t count, int32_t block_length, int32_t remainder,
                      const char* where);

}  // namespace dovex
