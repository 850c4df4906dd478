// The server roles: started by a peer with --server (or as the local
// child), a server either sends its files or receives them through the
// receiving side (roles/receiving_side.h).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "delta/dest_status.h"
#include "delta/sender.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "io/handshake.h"
#include "io/io.h"
#include "profile.h"
#include "roles/process.h"
#include "roles/receiving_side.h"
#include "roles/roles.h"
#include "roles/statistics.h"
#include "util/exit.h"
#include "util/message.h"
#include "util/options.h"
#include "util/path.h"
#include "util/protocol.h"
#include "util/run_state.h"

namespace dovex {
namespace {

// Removes the base directory `dir` from the front of `arg` (the client sends
// paths that begin with it when it is not ".").
std::string strip_base(const std::string& arg, const std::string& dir,
                       bool skip_slash_once) {
  if (dir == ".")
    return arg;
  size_t skip = dir == "/" ? 1 : dir.size();
  if (!skip_slash_once && dir != "/")
    skip += 1;
  if (skip > arg.size())
    return std::string();
  std::string rest = arg.substr(skip);
  if (skip_slash_once && !rest.empty() && rest[0] == '/')
    rest.erase(0, 1);
  return rest;
}

[[noreturn]] void do_server_sender(int f_in, int f_out,
                                   std::vector<std::string> args) {
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "server_sender starting pid=%d\n",
            static_cast<int>(getpid()));
  }
  std::string dir = args.empty() ? "." : args[0];
  if (!opt.relative_paths && !push_dir(dir.c_str(), nullptr)) {
    fatal(EXIT_SELECTION, "push_dir %s: %s (3)\n", dir.c_str(),
          strerror(errno));
  }
  if (!args.empty())
    args.erase(args.begin());
  for (std::string& arg : args)
    arg = strip_base(arg, dir, false);
  if (args.empty() && opt.recurse)
    args.push_back(".");

  // Never freed: this function ends in the exit path, which destroys
  // nothing, so the entries last until the process ends.
  std::unique_ptr<file_list> flist =
      send_file_list(f_out, args, walk_settings_from_opt());
  if (!flist || flist_count(flist.get()) == 0)
    exit_cleanup(EXIT_OK);
  send_files(flist.get(), f_out, f_in);
  report(f_out);
  io_flush();
  exit_cleanup(EXIT_OK);
}

[[noreturn]] void do_server_recv(int f_in, int f_out,
                                 std::vector<std::string> args) {
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "server_recv(%d) starting pid=%d\n",
            static_cast<int>(args.size()), static_cast<int>(getpid()));
  }
  if constexpr (!profile.earlier_release) {
    if (run.am_daemon && run.module.read_only) {
      rprintf(KIND_ERROR, "ERROR: module is read only\n");
      exit_cleanup(EXIT_USAGE);
    }
  }
  std::string dir;
  if (!args.empty()) {
    dir = args[0];
    args.erase(args.begin());
    if (!run.am_daemon && !push_dir(dir.c_str(), nullptr)) {
      fatal(EXIT_SELECTION, "push_dir %s : %s (4)\n", dir.c_str(),
            strerror(errno));
    }
  }
  if (opt.delete_mode && !opt.delete_excluded)
    recv_exclude_list(f_in);
  std::string dest = args.empty() ? "." : strip_base(args[0], dir, true);
  dest_status_begin(dest.c_str(), dest_status_threads());
  // Never freed, as in do_server_sender.
  std::unique_ptr<file_list> flist = recv_file_list(f_in, dest_status_note);
  dest_status_end();
  if (!flist) {
    rprintf(KIND_ERROR, "server_recv: recv_file_list error\n");
    exit_cleanup(EXIT_SELECTION);
  }
  std::optional<std::string> local_name;
  if (!args.empty())
    local_name = get_local_name(flist.get(), dest.c_str());
  exit_cleanup(do_recv(f_in, f_out, flist.get(),
                       local_name ? local_name->c_str() : nullptr));
}

}  // namespace

void start_server(int f_in, int f_out, std::vector<std::string> args) {
  setup_protocol(f_out, f_in);
  set_connection_mode(f_in);
  set_connection_mode(f_out);
  // The side that receives the list reads it item by item: without a
  // read-ahead buffer each item would cost a poll and a read.  The earlier
  // release's sender registers its buffer later, in send_files.
  if (!profile.earlier_release || !run.am_sender)
    setup_readbuffer(f_in);
  if (protocol_at_least(server_multiplex_protocol))
    io_start_multiplex_out(f_out);

  if (run.am_sender) {
    recv_exclude_list(f_in);
    if (opt.cvs_exclude)
      add_cvs_excludes();
    do_server_sender(f_in, f_out, std::move(args));
  }
  do_server_recv(f_in, f_out, std::move(args));
}

}  // namespace dovex
