#include "util/progress.h"

#include "profile.h"
#include "util/message.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {

namespace {

// Offset at which the progress line was last printed; 0 at the start of
// each file.
int64_t last_ofs = 0;

// ofs * 100 overflows 64 bits for offsets above about 92 PB, so the product
// is formed in 128 bits.
__extension__ using wide_uint = unsigned __int128;

}  // namespace

int progress_percent(int64_t ofs, int64_t size) {
  if (size <= 0 || ofs >= size)
    return 100;
  if (ofs <= 0)
    return 0;
  wide_uint pct =
      static_cast<wide_uint>(ofs) * 100 / static_cast<wide_uint>(size);
  return static_cast<int>(pct);
}

void show_progress(int64_t ofs, int64_t size) {
  if (!opt.do_progress || run.am_server)
    return;
  if (ofs - last_ofs <= 1000)
    return;
  rprintf(KIND_INFO, "%.0f (%d%%)\r", static_cast<double>(ofs),
          progress_percent(ofs, size));
  last_ofs = ofs;
}

void end_progress(int64_t size) {
  if (opt.do_progress && !run.am_server) {
    if constexpr (profile.earlier_release) {
      rprintf(KIND_INFO, "\n");
    } else {
      rprintf(KIND_INFO, "%.0f (100%%)\n", static_cast<double>(size));
    }
  }
  last_ofs = 0;
}

void progress_reset_for_tests() {
  last_ofs = 0;
}

}  // namespace dovex
