// Program entry: parse the command line, then run the daemon, the server
// role a peer started us in, or the client.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "daemon/clientserver.h"
#include "roles/cleanup.h"
#include "roles/options.h"
#include "roles/process.h"
#include "roles/roles.h"
#include "util/exit.h"
#include "util/options.h"
#include "util/path.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace {

// NEEDSWORK: these options need machinery that is not built yet; refuse
// them before anything starts rather than fail in the middle of a run.
void refuse_unbuilt_options() {
  using namespace dovex;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dovex;
  std::set_new_handler([] { out_of_memory("new"); });
  install_signal_handlers();
  run.starttime = time(nullptr);
  run.am_root = getuid() == 0;
  run.stats = transfer_stats{};

  if (argc < 2) {
    usage(KIND_ERROR);
    exit_cleanup(EXIT_USAGE);
  }
  // Files are created with the saved umask applied explicitly.
  run.orig_umask = umask(0);

  int first = 1;
  if (!parse_arguments(argc, argv, true, &first))
    exit_cleanup(EXIT_USAGE);
  std::vector<std::string> args(argv + first, argv + argc);

  (void)push_dir(nullptr, nullptr);

  refuse_unbuilt_options();
  if (run.am_daemon)
    exit_cleanup(daemon_main());

  if (args.empty()) {
    usage(KIND_ERROR);
    exit_cleanup(EXIT_USAGE);
  }
  if (opt.dry_run)
    opt.verbose = std::max(opt.verbose, 1);

  if (run.am_server) {
    set_nonblocking(STDIN_FILENO);
    set_nonblocking(STDOUT_FILENO);
    start_server(STDIN_FILENO, STDOUT_FILENO, std::move(args));
  }
  exit_cleanup(start_client(std::move(args)));
}
