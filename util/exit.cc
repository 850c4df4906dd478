// The exit path.  It knows nothing of the layers above it: what they must
// do at the end (keep or remove a partial file, flush the connection, stop
// children, log the ending) they register as hooks.
#include "util/exit.h"

#include <unistd.h>

#include <array>
#include <cstdio>

#include "util/message.h"
#include "util/run_state.h"
#include "util/signals.h"

namespace dovex {
namespace {

std::array<exit_hook, static_cast<size_t>(exit_stage::count)> hooks{};
// Set once the exit path runs: a second call ends the process at once.
bool in_cleanup = false;

}  // namespace

void set_exit_hook(exit_stage stage, exit_hook hook) {
  hooks[static_cast<size_t>(stage)] = hook;
}

[[noreturn]] void _exit_cleanup(int code, const char* file, int line) {
  if (in_cleanup)
    _exit(code);
  in_cleanup = true;

  if (code == EXIT_OK && run.io_error)
    code = EXIT_FILE_IO;
  ignore_exit_signals();
  for (exit_hook hook : hooks) {
    if (hook)
      hook(code, file, line);
  }
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

void not_built(const char* feature) {
  rprintf(KIND_ERROR, "%s: not available in this build yet\n", feature);
  exit_cleanup(EXIT_UNSUPPORTED);
}

void exit_reset_for_tests() {
  hooks = {};
  in_cleanup = false;
}

}  // namespace dovex
