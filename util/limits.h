// Size limits shared across the program.  Each one is checked where data
// enters and again before it leaves.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

namespace dovex {

// Longest path (including the terminator) the program handles anywhere.
inline constexpr size_t max_path = PATH_MAX;
// Longest message text; a message frame to a peer never carries more.
inline constexpr size_t max_message = 1023;
// Payload bytes of one buffered data frame; with the 4-byte header a frame
// fills 4096 bytes.
inline constexpr size_t io_buffer_size = 4092;
// Pieces in which messages from the error pipe are forwarded.
inline constexpr size_t error_piece_size = 199;
// Entries of the remote command vector, terminating null included.
inline constexpr size_t max_remote_args = 100;
// Children one process may record.
inline constexpr size_t max_pids = 8;
// Largest block size a signature may use.
inline constexpr int max_block_size = 1 << 24;
// Letters "v" that fit into the server option cluster.
inline constexpr int max_verbose_letters = 42;
// Longest line of an HTTP proxy's answer kept at once (a longer one is read
// in pieces), and the longest DOVEX_PROXY value used.
inline constexpr size_t max_proxy_line = 1023;
// Longest peer host name a daemon keeps.
inline constexpr size_t max_peer_name = 99;

// Adds `value` to `sum` unless the result would not fit 63 bits; false
// (and `sum` unchanged) then.  Sums of sizes a peer names go through here.
[[nodiscard]] inline bool add_size(int64_t& sum, int64_t value) {
  int64_t result = 0;
  if (__builtin_add_overflow(sum, value, &result))
    return false;
  sum = result;
  return true;
}

}  // namespace dovex
