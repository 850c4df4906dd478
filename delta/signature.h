// Block signatures: the receiver's basis file described as fixed-length
// blocks, each with a weak and a strong checksum.
//
// The generator builds one with generate_sums() and sends it with
// send_sums(); the sender reads it with receive_sums() and hands it to the
// match search.  A signature lives for one file.
//
// Wire form (32-bit little-endian integers):
//   count, block length, remainder,
//   then count times: weak sum (int32), csum_length strong-sum bytes.
// An empty signature (no basis) is count 0, the configured --block-size,
// remainder 0.
#pragma once

#include <cstdint>
#include <vector>

#include "delta/checksum.h"

namespace dovex {

struct file_entry;
struct file_map;

struct sum_block {
  int64_t offset = 0;     // file offset of the block in the basis file
  int32_t length = 0;     // block_length, or remainder for a short last block
  int32_t index = 0;      // block number; equals the position in `blocks`
  uint32_t weak_sum = 0;  // get_checksum1 of the block
  uint8_t strong_sum[sum_length] = {};  // get_checksum2; a received one has
                                        // only csum_length bytes filled
};

struct sum_set {
  int64_t total_length = 0;       // bytes covered by all blocks
  int32_t count = 0;              // number of blocks; 0 for an empty signature
  int32_t remainder = 0;          // length of a short last block, else 0
  int32_t block_length = 0;       // nominal block length
  std::vector<sum_block> blocks;  // `count` records
};

// Block length for a file of `file_length` bytes (the new file's length)
// given the configured --block-size `bsize`: any value other than the
// default 700 is used as is; the default grows with the file, a multiple of
// 16 between 700 and 16384.
[[nodiscard]] int32_t adapt_block_size(int64_t file_length, int32_t bsize);
[[nodiscard]] int32_t adapt_block_size(const file_entry& file, int32_t bsize);

// Signature of the first `len` bytes of a mapped basis file with block length
// `n` (> 0).  `map` may be null when len is 0.
[[nodiscard]] sum_set generate_sums(file_map* map, int64_t len, int32_t n);

// Writes a signature to `f`; a null set is the empty signature.
void send_sums(const sum_set* set, int f);

// Reads a signature from `f`.  A header outside the valid ranges (count >= 0;
// when count > 0, 0 < block length <= max_block_size; 0 <= remainder < block
// length) is a protocol error: the process ends with exit code 2.
[[nodiscard]] sum_set receive_sums(int f);

// The header checks of receive_sums(), for a side that reads an echoed
// header: ends the process (exit 2, naming the values and `where`) when the
// header is invalid.
void check_sum_header(int32_t count, int32_t block_length, int32_t remainder,
                      const char* where);

}  // namespace dovex
