// Program entry: parse the command line, then run the daemon, the server
// role a peer started us in, or the client.  The only code that sees every
// layer: it installs the hooks that let the lower ones reach the higher.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "daemon/clientserver.h"
#include "io/log.h"
#include "roles/exit_hooks.h"
#include "roles/options.h"
#include "roles/process.h"
#include "roles/roles.h"
#include "roles/usage.h"
#include "util/exit.h"
#include "util/message.h"
#include "util/options.h"
#include "util/path.h"
#include "util/run_state.h"
#include "util/signals.h"
#include "util/syscall.h"

namespace dovex {
namespace {

// The usage text follows one line that says what was wrong.
[[noreturn]] void usage_error(const char* what) {
  rprintf(KIND_ERROR, "%s\n", what);
  usage(KIND_ERROR);
  exit_cleanup(EXIT_USAGE);
}

[[noreturn]] void no_paths_given() {
  usage_error("No source or destination given.");
}

// After a remote source only a local destination may follow: a remote one
// would be taken for a local name and made as a directory of that name.
void refuse_two_remote_ends(const std::vector<std::string>& args) {
  if (args.size() < 2 || !find_colon(args.back().c_str()))
    return;
  usage_error("The source and destination cannot both be remote.");
}

// The client: the arguments name the far side, which is a daemon (its own
// connection code), or a server started through a remote shell or as a
// local child.
int start_client(std::vector<std::string> args) {
  std::optional<target> first = parse_target(args[0], true);
  if (!first)
    exit_cleanup(EXIT_USAGE);
  if (first->kind != target_kind::local)
    refuse_two_remote_ends(args);
  target remote;
  if (first->kind == target_kind::daemon) {
    if (first->port)
      opt.dovex_port = first->port;
    args.erase(args.begin());
    return start_socket_client(first->machine, first->path, std::move(args));
  }
  if (first->kind == target_kind::shell) {
    run.am_sender = false;
    remote = *first;
    args.erase(args.begin());
  } else {
    run.am_sender = true;
    if (args.size() < 2)
      usage_error("No destination given.");
    std::optional<target> last = parse_target(args.back(), false);
    if (!last)
      exit_cleanup(EXIT_USAGE);
    args.pop_back();
    if (last->kind == target_kind::daemon) {
      return start_socket_client(last->machine, last->path, std::move(args));
    }
    if (last->kind == target_kind::local)
      run.local_server = true;
    remote = *last;
  }
  if (opt.verbose > 3) {
    rprintf(KIND_INFO, "cmd=%s machine=%s user=%s path=%s\n",
            opt.shell_cmd ? opt.shell_cmd->c_str() : "", remote.machine.c_str(),
            remote.user.c_str(), remote.path.c_str());
  }
  // A pull takes one remote source and at most one local destination.
  if (!run.am_sender && args.size() > 1)
    usage_error("A remote source takes at most one local destination.");

  int f_in = -1, f_out = -1;
  pid_t pid = do_cmd(opt.shell_cmd, &remote, &f_in, &f_out);
  int status = client_run(f_in, f_out, pid, std::move(args));
  fflush(stdout);
  fflush(stderr);
  return status;
}

}  // namespace
}  // namespace dovex

int main(int argc, char** argv) {
  using namespace dovex;
  std::set_new_handler([] { out_of_memory("new"); });
  install_message_routing();
  install_exit_hooks();
  install_signal_handlers();
  run.starttime = time(nullptr);
  run.am_root = getuid() == 0;
  run.stats = transfer_stats{};

  if (argc < 2)
    no_paths_given();
  // Files are created with the saved umask applied explicitly.
  run.orig_umask = umask(0);

  int first = 1;
  if (!parse_arguments(argc, argv, true, &first))
    exit_cleanup(EXIT_USAGE);
  std::vector<std::string> args(argv + first, argv + argc);

  (void)push_dir(nullptr, nullptr);

  // Only a daemon on a super-server's connection returns here, when the
  // connection ended before a transfer (a listing, a refusal): nothing was
  // interrupted, so the code is returned, not logged.
  if (run.am_daemon)
    return daemon_main();

  if (args.empty())
    no_paths_given();
  if (opt.dry_run)
    opt.verbose = std::max(opt.verbose, 1);

  if (run.am_server) {
    set_connection_mode(STDIN_FILENO);
    set_connection_mode(STDOUT_FILENO);
    start_server(STDIN_FILENO, STDOUT_FILENO, std::move(args));
  }
  exit_cleanup(start_client(std::move(args)));
}
