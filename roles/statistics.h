// The end-of-run statistics.
#pragma once

namespace dovex {

// Statistics at the end of a transfer: a sending server writes its byte
// counts to `f`, a receiving client reads them from `f`; a client prints
// them with --stats or -v.  `f` is the connection, or -1 for a client
// sender.  In a daemon the totals go to its log.
void report(int f);

}  // namespace dovex
