// The progress line of the file being transferred (--progress).
#pragma once

#include <cstdint>

namespace dovex {

// Prints "OFFSET (PCT%)\r" when the offset moved more than 1000 bytes since
// the last line.  Only with --progress and not in a server.
void show_progress(int64_t ofs, int64_t size);
// Prints the final "SIZE (100%)" line and resets the progress state.
void end_progress(int64_t size);
// Forgets the offset of the last line, as at the start of a file (tests
// only).
void progress_reset_for_tests();

// Whole percentage of `ofs` in `size`: 100 for an empty file, never above 100.
int progress_percent(int64_t ofs, int64_t size);

}  // namespace dovex
