// Puts the process-wide state the stream layer and the message routing
// keep back to what a fresh process has: no buffered or framed stream,
// default options, a fresh run record, and messages not sent to an error
// pipe.
#pragma once

#include "io/io.h"
#include "io/log.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {

inline void reset_process_state() {
  io_reset_for_tests();
  opt = options{};
  run = run_state{};
  set_error_fd(-1);
}

}  // namespace dovex
