// The match search.
//
// Offsets and lengths of the new file are 64-bit throughout.  The debug
// lines print them with PRId64, which gives the same text as the
// traditional "%.0f" of a double (and as "%d" of a value that fits), but
// stays exact beyond 2^53.
#include "delta/match.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "checksum/checksum.h"
#include "delta/fileio.h"
#include "delta/signature.h"
#include "delta/token.h"
#include "io/io.h"
#include "util/message.h"
#include "util/options.h"
#include "util/progress.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace dovex {

namespace {

constexpr int tag_table_size = 1 << 16;

// Literal data is handed to the token layer at least this often (plus one
// block), so it is sent from the file map before the window leaves it.
constexpr int64_t literal_flush = 32768;

// Bytes fed to the streaming checksum per map_ptr() call.
constexpr int32_t sum_piece = 32768;

// Eight bytes per block; the tag is recomputed from the weak sum.
struct hash_target {
  int32_t block_index;  // the block's index in the signature
  uint32_t weak_sum;    // the block's weak sum, kept here so that most
                        // candidates are refused without touching the
                        // signature's records
};

// Entry t is the position in `targets` of the first block with tag t, or -1
// when no block has it.  Allocated once.  Invariant between files: every
// entry is -1, so a file costs only the entries its blocks use.
std::unique_ptr<int32_t[]> tag_table;
// One bit per tag, set when tag_table has an entry for it: a copy small
// enough to stay in the first-level cache, consulted for every byte so the
// table itself is read only on a tag hit.  Same invariant: all clear between
// files.
uint64_t tag_bits[tag_table_size / 64];
// One bit per hash of a whole weak sum, set for every block's: where the
// blocks use most tags, a tag hit alone says little, and this bitmap (128
// KiB, in the second-level cache) refuses most of those hits before the
// table and the targets are read.  Same invariant: all clear between files.
constexpr int weak_filter_shift = 12;  // 32 - 20: 2^20 bits
std::unique_ptr<uint64_t[]> weak_filter;

uint32_t weak_filter_bit(uint32_t weak_sum) {
  return (weak_sum * 0x9e3779b1U) >> weak_filter_shift;
}

bool weak_filter_has(uint32_t weak_sum) {
  const uint32_t bit = weak_filter_bit(weak_sum);
  return (weak_filter[bit / 64] >> (bit % 64) & 1) != 0;
}

// The blocks grouped by tag; within a group in ascending block order.
std::unique_ptr<hash_target[]> targets;

int64_t last_match = 0;  // the new file is emitted up to here
int64_t summed_to = 0;   // and fed to the streaming checksum up to here
match_counts file_counts;
match_counts total_counts;

int32_t min_len(int64_t a, int64_t b) {
  return static_cast<int32_t>(a < b ? a : b);
}

uint32_t signed_byte(char c) {
  // Bytes count as -128..127, as in get_checksum1; the conversion to
  // unsigned wraps so the sums can be kept in wrapping 32-bit arithmetic.
  return static_cast<uint32_t>(
      static_cast<int32_t>(static_cast<signed char>(c)));
}

// A counting sort over the tag table.  The groups come out in the order of
// their tags' first appearance rather than by tag value: only the grouping
// is relied on, and this order needs no pass over all 65536 entries.
void build_hash_table(const sum_set& s) {
  if (!tag_table) {
    tag_table.reset(new (std::nothrow) int32_t[tag_table_size]);
    if (!tag_table)
      out_of_memory("build_hash_table");
    for (int t = 0; t < tag_table_size; ++t)
      tag_table[t] = -1;
    weak_filter.reset(new (std::nothrow)
                          uint64_t[(size_t{1} << (32 - weak_filter_shift)) / 64]());
    if (!weak_filter)
      out_of_memory("build_hash_table");
  }
  targets.reset(new (std::nothrow) hash_target[s.count]);
  if (!targets)
    out_of_memory("build_hash_table");

  // Count the blocks per tag: an entry with c blocks holds -1 - c.
  for (int32_t i = 0; i < s.count; ++i)
    --tag_table[weak_sum_tag(s.weak_sum(i))];
  // Give each group its end position (always >= 1, so a group already
  // placed is told apart from a count).
  int32_t pos = 0;
  for (int32_t i = 0; i < s.count; ++i) {
    int32_t& entry = tag_table[weak_sum_tag(s.weak_sum(i))];
    if (entry < -1) {
      pos += -1 - entry;
      entry = pos;
    }
  }
  // Fill each group from its end, walking the blocks backwards; this leaves
  // each entry at its group's start and the group in ascending block order,
  // so consecutive identical blocks are found in file order.
  for (int32_t i = s.count - 1; i >= 0; --i) {
    const uint32_t w = s.weak_sum(i);
    const uint16_t tag = weak_sum_tag(w);
    targets[--tag_table[tag]] = {i, w};
    tag_bits[tag / 64] |= uint64_t{1} << (tag % 64);
    const uint32_t bit = weak_filter_bit(w);
    weak_filter[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

// Restores the tag table's invariant and frees the targets.
void free_hash_table(const sum_set& s) {
  for (int32_t j = 0; j < s.count; ++j) {
    const uint16_t tag = weak_sum_tag(targets[j].weak_sum);
    tag_table[tag] = -1;
    tag_bits[tag / 64] = 0;
    weak_filter[weak_filter_bit(targets[j].weak_sum) / 64] = 0;
  }
  targets.reset();
}

// Feeds the new file's bytes [summed_to, end) to the streaming checksum,
// in place: the map leaves them unchanged while the digest reads them.
void sum_to(file_map* buf, int64_t end) {
  while (summed_to < end) {
    int32_t piece = min_len(sum_piece, end - summed_to);
    sum_update_in_place(map_ptr(buf, summed_to, piece),
                        static_cast<size_t>(piece));
    summed_to += piece;
  }
}

// Emits the literal data [last_match, offset) followed by `token`, and feeds
// it (with the matched block) to the streaming checksum.
void matched(int f, const sum_set* s, file_map* buf, int64_t offset,
             int32_t token) {
  int64_t n = offset - last_match;
  int32_t toklen = token >= 0 ? s->length(token) : 0;

  if (opt.verbose > 2 && token >= 0) {
    rprintf(KIND_INFO,
            "match at %" PRId64 " last_match=%" PRId64 " j=%d len=%d n=%" PRId64
            "\n",
            offset, last_match, token, toklen, n);
  }

  send_token(f, token, buf, last_match, n, toklen);
  file_counts.data_transfer += n;

  if (token >= 0) {
    run.stats.matched_data += toklen;
    n += toklen;
  }
  // The literal bytes and the matched block follow each other in the new
  // file, so one sequential pass feeds both in file order (a matched block
  // may have been fed already, with its strong checksum).
  sum_to(buf, last_match + n);

  last_match = token >= 0 ? offset + toklen : offset;

  if (buf) {
    show_progress(last_match, buf->file_size);
    if (token == token_end)
      end_progress(buf->file_size);
  }
}

// A stretch of the new file got from the map, so that the rolling loop asks
// for bytes only when it leaves the stretch.  Any other map_ptr() call on the
// map ends the stretch's validity: call drop() after one.
//
// The stretch is the rest of the map's window after the requested bytes:
// map_ptr() returns a pointer into its window, valid up to the window's end.
// Asking for only the bytes needed, rather than some lookahead, keeps the
// window from sliding early: every slide moves the window's overlap to the
// front of its buffer, and a lookahead makes the slides short and the
// moves many.
class map_view {
 public:
  map_view(file_map* map, int64_t len) : map_(map), len_(len) {}

  // Pointer to `need` bytes at `offset`; offset + need <= len.
  const char* at(int64_t offset, int32_t need) {
    if (offset < start_ || offset + need > end_) {
      const char* p = map_ptr(map_, offset, need);
      start_ = map_->window_offset;
      end_ = std::min(len_, map_->window_offset + map_->window_length);
      data_ = p - (offset - start_);
    }
    return data_ + (offset - start_);
  }

  void drop() { start_ = end_ = 0; }

 private:
  file_map* map_;
  int64_t len_;
  const char* data_ = nullptr;
  int64_t start_ = 0;
  int64_t end_ = 0;
};

// The strong checksum of the block after the last one checked, computed
// along with it: when that one matches, the search asks for this one next.
struct next_block_sum {
  int64_t offset = -1;
  int32_t len = 0;
  uint8_t sum[sum_length] = {};
};

// get_checksum2_sum_ahead() of the `l` bytes at `offset`, taken from `next`
// when it guessed them, else computed with a guess at the block after them
// (of length up to `n`, within the file's `len` bytes).
void strong_sum_ahead(file_map* buf, int64_t offset, int32_t l, int32_t n,
                      int64_t len, uint8_t* sum, next_block_sum& next) {
  if (next.offset == offset && next.len == l) {
    sum_ahead_known(map_ptr(buf, offset, l), l);
    std::memcpy(sum, next.sum, sum_length);
    next.offset = -1;
    return;
  }
  const int32_t next_len = min_len(n, len - offset - l);
  const char* p = map_ptr(buf, offset, l + std::max(next_len, 0));
  const bool guessed =
      get_checksum2_sum_ahead_and_next(p, l, sum, next_len, next.sum);
  next.offset = guessed ? offset + l : -1;
  next.len = next_len;
}

void hash_search(int f, const sum_set& s, file_map* buf, int64_t len) {
  const int32_t n = s.block_length;
  uint8_t sum2[sum_length];

  if (opt.verbose > 2)
    rprintf(KIND_INFO, "hash search b=%d len=%" PRId64 "\n", n, len);

  int32_t k = min_len(n, len);
  uint32_t sum = get_checksum1(map_ptr(buf, 0, k), k);
  uint32_t s1 = sum & 0xffff;
  uint32_t s2 = sum >> 16;
  if (opt.verbose > 3)
    rprintf(KIND_INFO, "sum=%.8x k=%d\n", sum, k);

  int64_t offset = 0;
  int32_t last_i = -1;
  next_block_sum next;
  // The last block is the shortest; no block fits a window starting later.
  const int64_t end = len + 1 - s.length(s.count - 1);
  map_view view(buf, len);

  if (opt.verbose > 3) {
    rprintf(KIND_INFO, "hash search s->n=%d len=%" PRId64 " count=%d\n", n, len,
            s.count);
  }

  do {
    uint16_t t = static_cast<uint16_t>(s1 + s2);
    bool done_csum2 = false;

    if (opt.verbose > 4) {
      rprintf(KIND_INFO, "offset=%" PRId64 " sum=%08x\n", offset,
              (s1 & 0xffff) | (s2 << 16));
    }

    const uint32_t w = (s1 & 0xffff) | (s2 << 16);
    const bool tag_hit = (tag_bits[t / 64] >> (t % 64) & 1) != 0;
    file_counts.tag_hits += tag_hit ? 1 : 0;
    if (tag_hit && weak_filter_has(w)) {
      int32_t j = tag_table[t];
      for (; j < s.count && weak_sum_tag(targets[j].weak_sum) == t; ++j) {
        if (w != targets[j].weak_sum)
          continue;
        int32_t i = targets[j].block_index;
        int32_t l = min_len(n, len - offset);
        if (l != s.length(i))
          continue;

        if (opt.verbose > 3) {
          rprintf(KIND_INFO,
                  "potential match at %" PRId64 " target=%d %d sum=%08x\n",
                  offset, j, i, w);
        }

        // At most one strong checksum per offset, however many blocks
        // share the weak sum.
        // The streaming checksum, brought up to this offset, runs over the
        // block along with its strong checksum; the advance counts only if
        // the block matches.
        if (!done_csum2) {
          sum_to(buf, offset);
          strong_sum_ahead(buf, offset, l, n, len, sum2, next);
          view.drop();
          done_csum2 = true;
        }
        if (std::memcmp(sum2, s.strong_sum(i), csum_length) != 0) {
          ++file_counts.false_alarms;
          continue;
        }

        // Prefer the block after the previous match when it is one of the
        // identical candidates, so that runs of blocks stay consecutive
        // (the compressed format codes them as runs).  The length check
        // keeps a short last block with colliding sums from standing in
        // for a full one.
        for (int32_t j2 = j + 1;
             j2 < s.count && weak_sum_tag(targets[j2].weak_sum) == t; ++j2) {
          int32_t i2 = targets[j2].block_index;
          if (i2 != last_i + 1)
            continue;
          if (targets[j2].weak_sum == w && s.length(i2) == l &&
              std::memcmp(sum2, s.strong_sum(i2), csum_length) == 0) {
            i = i2;
          }
          break;
        }

        last_i = i;
        sum_ahead_commit();
        summed_to = offset + l;
        matched(f, &s, buf, offset, i);
        // Jump over the block: place the window on its last byte; the roll
        // below then moves it right after the block.
        offset += s.length(i) - 1;
        k = min_len(n, len - offset);
        sum = get_checksum1(map_ptr(buf, offset, k), k);
        view.drop();
        s1 = sum & 0xffff;
        s2 = sum >> 16;
        ++file_counts.matches;
        break;
      }
    }

    // Roll the window one byte forward: drop the byte at `offset` and, unless
    // the window already touches the end of the file, take in the next one.
    bool more = k < len - offset;
    const char* p = view.at(offset, more ? k + 1 : k);
    uint32_t x = signed_byte(p[0]);
    s1 -= x;
    s2 -= static_cast<uint32_t>(k) * x;
    if (more) {
      s1 += signed_byte(p[k]);
      s2 += s1;
    } else {
      --k;
    }

    // Pass on the pending literal data, all but the last block's worth
    // before the window, while it is still in the map.
    if (offset - last_match >= literal_flush + n &&
        end - offset > literal_flush) {
      matched(f, &s, buf, offset - n, token_literal);
      view.drop();
    }
  } while (++offset < end);

  matched(f, &s, buf, len, token_end);
}

}  // namespace

void match_sums(int f, const sum_set* s, file_map* buf, int64_t len) {
  assert(len == 0 || (buf && buf->file_size == len));
  last_match = 0;
  summed_to = 0;
  file_counts = match_counts{};
  sum_init(len);

  if (len > 0 && s && s->count > 0) {
    // The records must hold every strong-sum byte that is compared.
    assert(s->strong_length >= csum_length);
    build_hash_table(*s);
    if (opt.verbose > 2)
      rprintf(KIND_INFO, "built hash table\n");
    hash_search(f, *s, buf, len);
    if (opt.verbose > 2)
      rprintf(KIND_INFO, "done hash search\n");
    free_hash_table(*s);
  } else {
    // Literal data only, in 32 KiB pieces: the piece before the last may be
    // shorter, and the last carries the end of the file.
    for (int64_t j = 0; j < len - literal_flush; j += literal_flush) {
      int64_t n1 = len - literal_flush - j;
      matched(f, s, buf, j + (n1 < literal_flush ? n1 : literal_flush),
              token_literal);
    }
    matched(f, s, buf, len, token_end);
  }

  uint8_t file_sum[sum_length];
  sum_end(file_sum);
  // Data read as zeros after a short read does not reflect the file; a sum
  // that cannot match makes the receiver reject it through its normal path.
  if (buf && map_read_failed(buf)) {
    for (uint8_t& byte : file_sum)
      byte = static_cast<uint8_t>(~byte);
  }
  if (opt.verbose > 2)
    rprintf(KIND_INFO, "sending file_sum\n");
  if (protocol_at_least(file_sum_protocol))
    write_buf(f, file_sum, sum_length);

  if (opt.verbose > 2) {
    rprintf(
        KIND_INFO,
        "false_alarms=%" PRId64 " tag_hits=%" PRId64 " matches=%" PRId64 "\n",
        file_counts.false_alarms, file_counts.tag_hits, file_counts.matches);
  }

  total_counts.tag_hits += file_counts.tag_hits;
  total_counts.false_alarms += file_counts.false_alarms;
  total_counts.matches += file_counts.matches;
  total_counts.data_transfer += file_counts.data_transfer;
  run.stats.literal_data += file_counts.data_transfer;
}

void match_report() {
  if (opt.verbose <= 1)
    return;
  rprintf(KIND_INFO,
          "total: matches=%" PRId64 "  tag_hits=%" PRId64
          "  false_alarms=%" PRId64 " data=%" PRId64 "\n",
          total_counts.matches, total_counts.tag_hits,
          total_counts.false_alarms, run.stats.literal_data);
}

const match_counts& match_file_counts() {
  return file_counts;
}

const match_counts& match_total_counts() {
  return total_counts;
}

void match_reset_for_tests() {
  file_counts = match_counts{};
  total_counts = match_counts{};
}

}  // namespace dovex
