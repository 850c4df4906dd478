/*
 * Settles the protocol version and then the checksum seed, leaving both in `run`. A zero
 * `run.remote_version` means that no version has been exchanged yet. Both roles range-check the
 * version before any seed crosses the wire, and run checksum_init() last.
 */
#include "io/handshake.h"

#include <ctime>

#include "checksum/checksum.h"
#include "io/io.h"
#include "profile.h"
#include "util/exit.h"
#include "util/message.h"
#include "util/options.h"
#include "util/protocol.h"
#include "util/run_state.h"

namespace dovex {

namespace {

void check_remote_version() {
  if (run.remote_version < profile.min_remote_version ||
      run.remote_version > profile.max_remote_version) {
    rprintf(KIND_ERROR, "protocol version mismatch - is your shell clean?\n");
    rprintf(KIND_ERROR, "(see the dovex man page for an explanation)\n");
    exit_cleanup(EXIT_PROTOCOL);
  }
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "local_version=%d remote_version=%d\n",
            profile.protocol_version, run.remote_version);
  }
}

}  // namespace

void setup_protocol(int f_out, int f_in) {
  if (!run.am_server) {
    setup_protocol_offer(f_out);
    setup_protocol_answer(f_in);
    return;
  }
  if (run.remote_version == 0) {
    run.remote_version = read_int(f_in);
    write_int(f_out, profile.protocol_version);
  }
  check_remote_version();
  if (protocol_at_least(checksum_seed_protocol)) {
    // The seed travels as four bytes, so the server keeps the same truncated value that it sends.
    // Below that protocol, `run.checksum_seed` stays as it was.
    run.checksum_seed = static_cast<int32_t>(time(nullptr));
    write_int(f_out, run.checksum_seed);
  }
  checksum_init();
}

void setup_protocol_offer(int f_out) {
  if (run.remote_version == 0)
    write_int(f_out, profile.protocol_version);
}

void setup_protocol_answer(int f_in) {
  // Tests what setup_protocol_offer tested, so `run.remote_version` must not change between the
  // two calls: a version left unread here would be taken for the seed.
  if (run.remote_version == 0)
    run.remote_version = read_int(f_in);
  check_remote_version();
  if (protocol_at_least(checksum_seed_protocol))
    run.checksum_seed = read_int(f_in);
  checksum_init();
}

}  // namespace dovex
