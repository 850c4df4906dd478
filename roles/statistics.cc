// The end-of-run statistics: the sending server's byte counts travel to a
// receiving client, which prints the totals with --stats and -v.
#include "roles/statistics.h"

#include <cstdio>
#include <ctime>

#include "io/io.h"
#include "io/log.h"
#include "util/message.h"
#include "util/options.h"
#include "util/protocol.h"
#include "util/run_state.h"

namespace dovex {
namespace {

// Ends a run by exchanging byte counts between the two sides and printing them. as_double lets
// 64-bit counts go through %.0f whatever integer type int64_t is, exact up to 2^53. In report, a
// daemon logs first, a sending server then writes three numbers, and a receiving client reads them
// into run.stats before printing.
double as_double(int64_t v) {
  return static_cast<double>(v);
}

}  // namespace

void report(int f) {
  // Taken before the reads below, which may wait for the peer, so that wait does not lower the
  // printed rate.
  time_t now = time(nullptr);
  transfer_stats& s = run.stats;
  if (run.am_daemon) {
    log_exit(0, __FILE__, __LINE__);
    if (f == -1 || !run.am_sender)
      return;
  }
  // Both ends must reach the same answer here, or the client waits for numbers that were not sent
  // or leaves them unread in the stream.
  bool send_stats = opt.verbose || protocol_at_least(always_stats_protocol);
  if (run.am_server) {
    if (run.am_sender && send_stats) {
      int64_t r = s.total_read, w = s.total_written, t = s.total_size;
      write_longint(f, r);
      write_longint(f, w);
      write_longint(f, t);
    }
    return;
  }
  if (!run.am_sender && send_stats) {
    // The sender's view: what the server read, this client wrote.
    s.total_written = read_longint(f);
    s.total_read = read_longint(f);
    s.total_size = read_longint(f);
  }
  if (opt.do_stats) {
    if (!run.am_sender && !send_stats) {
      // Reached only with verbose at 0, since any verbosity sets send_stats; hence the advice to
      // add -v.
      rprintf(KIND_INFO,
              "\nCannot show stats as receiver because remote protocol "
              "version is less than %d\n",
              always_stats_protocol);
      rprintf(KIND_INFO, "Use --stats -v to show stats\n");
      return;
    }
    rprintf(KIND_INFO, "\nNumber of files: %d\n", s.num_files);
    rprintf(KIND_INFO, "Number of files transferred: %d\n",
            s.num_transferred_files);
    rprintf(KIND_INFO, "Total file size: %.0f bytes\n",
            as_double(s.total_size));
    rprintf(KIND_INFO, "Total transferred file size: %.0f bytes\n",
            as_double(s.total_transferred_size));
    rprintf(KIND_INFO, "Literal data: %.0f bytes\n", as_double(s.literal_data));
    rprintf(KIND_INFO, "Matched data: %.0f bytes\n", as_double(s.matched_data));
    rprintf(KIND_INFO, "File list size: %d\n", s.flist_size);
    rprintf(KIND_INFO, "Total bytes written: %.0f\n",
            as_double(s.total_written));
    rprintf(KIND_INFO, "Total bytes read: %.0f\n\n", as_double(s.total_read));
  }
  if (opt.verbose || opt.do_stats) {
    double moved = as_double(s.total_written + s.total_read);
    // The 0.5 keeps the divisor above zero when a run ends within its starting second: 100 bytes
    // in 0 seconds print as 200.00 bytes/sec.
    rprintf(KIND_INFO, "wrote %.0f bytes  read %.0f bytes  %.2f bytes/sec\n",
            as_double(s.total_written), as_double(s.total_read),
            moved / (0.5 + static_cast<double>(now - run.starttime)));
    rprintf(KIND_INFO, "total size is %.0f  speedup is %.2f\n",
            as_double(s.total_size), as_double(s.total_size) / moved);
  }
  fflush(stdout);
  fflush(stderr);
}

}  // namespace dovex
