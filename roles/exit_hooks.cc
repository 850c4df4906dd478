#include "roles/exit_hooks.h"

#include <signal.h>

#include "io/io.h"
#include "io/log.h"
#include "roles/process.h"
#include "util/exit.h"

namespace dovex {
namespace {

void flush_output(int, const char*, int) {
  io_flush_at_exit();
}

// A failing process takes its children down; they end with code 20.
void stop_children(int code, const char*, int) {
  if (code != EXIT_OK)
    kill_all(SIGUSR1);
}

void record_exit(int code, const char* file, int line) {
  if (code != EXIT_OK)
    log_exit(code, file, line);
}

}  // namespace

void install_exit_hooks() {
  set_exit_hook(exit_stage::flush_output, flush_output);
  set_exit_hook(exit_stage::stop_children, stop_children);
  set_exit_hook(exit_stage::record_exit, record_exit);
}

}  // namespace dovex
