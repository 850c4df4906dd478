// Protocol-version thresholds: the first protocol that has each feature of
// the wire.  Code asks protocol_at_least(name) rather than comparing
// numbers, so that each threshold has one name and one value.
//
// The handshake's accepted range is a property of the build (profile.h),
// not a threshold, and stays there.
#pragma once

namespace dovex {

// The server sends a checksum seed right after the version exchange.
inline constexpr int checksum_seed_protocol = 12;
// Files that fail verification are asked for again in a second phase,
// which ends with a marker of its own; before, one phase ends the transfer.
inline constexpr int redo_phase_protocol = 13;
// Files end with a whole-file sum, so first-pass block sums can be 2 bytes.
inline constexpr int file_sum_protocol = 14;
// Owner and group names follow the file list.
inline constexpr int uid_list_protocol = 15;
// Longints above 2^31-1 travel escaped in 64 bits; before, only the low 32.
inline constexpr int wide_longint_protocol = 16;
// The sender's file-error flag follows the file list.
inline constexpr int error_flag_protocol = 17;
// The receiver understands "+ " include rules in the exclude list.
inline constexpr int include_rule_protocol = 19;
// A sending server sends its byte totals even without --verbose.
inline constexpr int always_stats_protocol = 20;
// --checksum sums in the file list travel whole (16 bytes, 2 before).
inline constexpr int full_flist_sum_protocol = 21;
// A server frames its output, so its messages travel beside the data.
inline constexpr int server_multiplex_protocol = 23;
// The receiving side ends with a final marker the sending client waits for.
inline constexpr int final_marker_protocol = 24;

// True when both ends speak at least protocol `version`: the lower of the
// two protocol numbers governs every threshold.
[[nodiscard]] bool protocol_at_least(int version);

}  // namespace dovex
