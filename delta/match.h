// The match search: the sender's side of the delta algorithm.
//
// Given the signature of the receiver's basis file and the new version of
// the file, match_sums() slides a window of one block length over the new
// file a byte at a time, keeps the weak checksum current in constant time,
// looks it up in a 65536-entry tag table and confirms candidates with the
// strong checksum.  It emits the new file through send_token() as literal
// data and block references, feeds every byte in file order to the
// streaming whole-file checksum, and sends that checksum after the stream.
//
// Calling sequence (the sender, once per file):
//   sum_set s = receive_sums(f_in);
//   file_map_ptr map = len ? map_file(fd, len) : nullptr;
//   match_sums(f_out, &s, map.get(), len);
//   if (map && map_read_failed(map.get())) { report; set run.io_error }
//   ...
//   match_report();  // once, at the end of the run
#pragma once

#include <cstdint>

namespace dovex {

struct file_map;
struct sum_set;

// Search counters, per file and totalled over the run.
struct match_counts {
  int64_t tag_hits = 0;       // windows whose tag some block has
  int64_t false_alarms = 0;   // weak sums equal, strong sums different
  int64_t matches = 0;        // block references emitted
  int64_t data_transfer = 0;  // literal bytes emitted
};

// Emits the delta of the new file (`len` bytes through `map`, which is null
// when len is 0) against `set` on descriptor `f`, then its 16-byte
// whole-file checksum.  An empty signature sends the whole file literally.
// When the map reports a short or failed read the checksum sent is
// inverted byte by byte, so that the receiver cannot verify data that was
// read as zeros; reporting the file is the caller's job.  Adds to
// run.stats.literal_data and run.stats.matched_data.
void match_sums(int f, const sum_set* set, file_map* map, int64_t len);

// At verbosity above 1, logs the run's totals.
void match_report();

// The counters of the most recent match_sums() call, and the run's totals.
[[nodiscard]] const match_counts& match_file_counts();
[[nodiscard]] const match_counts& match_total_counts();
// Puts both sets of counters back to zero (tests only).
void match_reset_for_tests();

// Tag of a weak checksum: the sum of its two 16-bit halves, truncated.
[[nodiscard]] constexpr uint16_t weak_sum_tag(uint32_t weak_sum) {
  return static_cast<uint16_t>((weak_sum & 0xffff) + (weak_sum >> 16));
}

}  // namespace dovex
