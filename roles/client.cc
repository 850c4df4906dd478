// The client: which far side the arguments name, how it is started, and the
// sequence of exchanges on the client's end of the connection.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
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
#include "roles/options.h"
#include "roles/process.h"
#include "roles/receiving_side.h"
#include "roles/roles.h"
#include "roles/server_options.h"
#include "roles/statistics.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/strings.h"

namespace dovex {
namespace {

constexpr const char url_prefix[] = "dovex://";
constexpr size_t url_prefix_len = sizeof url_prefix - 1;

bool valid_port(int port) {
  return port >= 1 && port <= 65535;
}

// Splits "dovex://HOST[:PORT]/PATH".
std::optional<target> parse_url(const std::string& arg) {
  target t;
  t.kind = target_kind::daemon;
  std::string rest = arg.substr(url_prefix_len);
  size_t slash = rest.find('/');
  t.machine = rest.substr(0, slash);
  if (slash != std::string::npos)
    t.path = rest.substr(slash + 1);
  size_t colon = t.machine.find(':');
  if (colon != std::string::npos) {
    t.port = parse_decimal(t.machine.c_str() + colon + 1);
    t.machine.resize(colon);
    if (!valid_port(t.port)) {
      rprintf(KIND_ERROR, "invalid port in %s: must be between 1 and 65535\n",
              arg.c_str());
      return std::nullopt;
    }
  }
  return t;
}

std::vector<std::string> split_words(const std::string& cmd) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at <= cmd.size()) {
    size_t space = cmd.find(' ', at);
    if (space == std::string::npos)
      space = cmd.size();
    if (space > at)
      words.push_back(cmd.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

std::string remote_shell(const std::optional<std::string>& cmd) {
  if (cmd)
    return *cmd;
  const char* env = getenv("DOVEX_RSH");
  return env ? env : "rsh";
}

// The file list of the transfer.  Its entries are used until the process
// ends, so it is never freed: every process ends in the exit path's
// _exit, which destroys nothing.
std::unique_ptr<file_list> transfer_list;

// The far side this process started, for an end of file on the connection,
// and the remote-shell command it runs (empty for a local child).
pid_t far_side_pid = -1;
pid_t far_side_owner = -1;
std::string far_side_shell;

// When the far side has gone after the handshake, its own exit code says
// what happened (it reported the reason on its way out); our end of file
// only says that it is gone.  Before the handshake no dovex has spoken: the
// remote shell failed (an unknown host, a refused login, a missing
// program), and its code would pass for one of ours.  That is an end of
// the connection (12), said with how the shell ended.
void far_side_gone(int fd) {
  (void)fd;
  if (far_side_pid == -1 || getpid() != far_side_owner) return;
  int status = -1;
  int code = wait_process(far_side_pid, &status);
  far_side_pid = -1;
  if (run.remote_version == 0 && !far_side_shell.empty()) {
    io_report_unexpected_eof();
    rprintf(KIND_ERROR, "remote shell command \"%s\" %s\n",
            far_side_shell.c_str(), describe_ending(status).c_str());
    exit_cleanup(EXIT_STREAM_IO);
  }
  if (code != EXIT_OK) exit_cleanup(code);
}

// A daemon's exit code stays with the daemon (there is no far side `pid`
// to wait for): once the list has passed, what it could not send or write
// is known here only by its error messages.  The list's own errors came
// with the list, as its error flag, which a module that ignores errors
// keeps to itself.
void count_daemon_errors(pid_t pid) {
  if (pid == -1)
    io_count_peer_errors();
}

// The connection, for opening it after the first half of the handshake.
int connection_in = -1;
int connection_out = -1;

// The client's side of the connection from the far side's answer on:
// the rest of the handshake, the read-ahead buffer and, from protocol 23,
// framed input.
void open_connection() {
  setup_protocol_answer(connection_in);
  // The side that receives the list reads it item by item: without a
  // read-ahead buffer each item would cost a poll and a read.  The earlier
  // release's sender registers its buffer later, in send_files.
  if (!profile.earlier_release || !run.am_sender)
    setup_readbuffer(connection_in);
  if (protocol_at_least(server_multiplex_protocol))
    io_start_multiplex_in(connection_in);
}

// Releases the sender's file list: the connection is opened and the rules
// a deleting far side needs go out before the first entry.
void release_file_list() {
  open_connection();
  if (opt.delete_mode && !opt.delete_excluded)
    send_exclude_list(connection_out);
}

}  // namespace

const char* find_colon(const char* s) {
  const char* colon = strchr(s, ':');
  if (!colon)
    return nullptr;
  const char* slash = strchr(s, '/');
  if (slash && slash < colon)
    return nullptr;
  return colon;
}

std::optional<target> parse_target(const std::string& arg, bool allow_url) {
  if (allow_url && arg.size() >= url_prefix_len &&
      strncasecmp(arg.c_str(), url_prefix, url_prefix_len) == 0) {
    return parse_url(arg);
  }
  target t;
  const char* colon = find_colon(arg.c_str());
  if (!colon) {
    t.path = arg;
    return t;
  }
  size_t at = static_cast<size_t>(colon - arg.c_str());
  t.machine = arg.substr(0, at);
  if (at + 1 < arg.size() && arg[at + 1] == ':') {
    t.kind = target_kind::daemon;
    t.path = arg.substr(at + 2);
    return t;
  }
  t.kind = target_kind::shell;
  t.path = arg.substr(at + 1);
  size_t atsign = t.machine.find('@');
  if (atsign != std::string::npos) {
    t.user = t.machine.substr(0, atsign);
    t.machine.erase(0, atsign + 1);
  }
  // The remote-shell program would read such a name as one of its options.
  if (!t.machine.empty() && t.machine[0] == '-') {
    rprintf(KIND_ERROR, "invalid machine name %s: it must not begin with -\n",
            t.machine.c_str());
    return std::nullopt;
  }
  return t;
}

bool build_remote_command(const std::optional<std::string>& cmd,
                          const target* remote, std::vector<std::string>& out) {
  out.clear();
  if (!run.local_server) {
    out = split_words(remote_shell(cmd));
    if (!remote->user.empty()) {
      out.push_back("-l");
      out.push_back(remote->user);
    }
    out.push_back(remote->machine);
    out.push_back(opt.dovex_path);
    server_options(out);
  }
  out.push_back(".");
  if (!remote->path.empty())
    out.push_back(remote->path);
  // The vector's room includes its terminating null pointer.
  return out.size() < max_remote_args;
}

pid_t do_cmd(const std::optional<std::string>& cmd, const target* remote,
             int* f_in, int* f_out) {
  std::vector<std::string> argv;
  if (!build_remote_command(cmd, remote, argv) || argv.empty()) {
    rprintf(KIND_ERROR, "remote command line is too long (at most %d words)\n",
            static_cast<int>(max_remote_args - 1));
    exit_cleanup(EXIT_USAGE);
  }
  if (opt.verbose > 3) {
    std::string line = "cmd=";
    for (const std::string& word : argv)
      line += word + " ";
    rprintf(KIND_INFO, "%s\n", line.c_str());
  }
  if (run.local_server) {
    // The child gets only "." and the destination.
    return local_child(argv, f_in, f_out);
  }
  far_side_shell = remote_shell(cmd);
  return piped_child(argv, f_in, f_out);
}

int client_run(int f_in, int f_out, pid_t pid, std::vector<std::string> args) {
  if (pid != -1) {
    far_side_pid = pid;
    far_side_owner = getpid();
    io_set_eof_hook(far_side_gone);
  }
  set_connection_mode(f_in);
  set_connection_mode(f_out);
  connection_in = f_in;
  connection_out = f_out;
  setup_protocol_offer(f_out);

  if (run.am_sender) {
    if (opt.cvs_exclude)
      add_cvs_excludes();
    // The walk starts while the far side may still be starting (a remote
    // shell can take a good part of a second to log in and start it); what
    // it lists meanwhile waits for the far side's answer.
    const flist_hold hold{f_in, release_file_list};
    transfer_list =
        send_file_list(f_out, args, walk_settings_from_opt(), &hold);
    count_daemon_errors(pid);
    if (opt.verbose > 3)
      rprintf(KIND_INFO, "file list sent\n");
    send_files(transfer_list.get(), f_out, f_in);
    int status = EXIT_OK;
    if (pid != -1) {
      if (opt.verbose > 3) {
        rprintf(KIND_INFO, "client_run waiting on %d\n", static_cast<int>(pid));
      }
      io_flush();
      status = wait_process(pid);
    }
    report(-1);
    if (protocol_at_least(final_marker_protocol))
      (void)read_int(f_in);
    exit_cleanup(status);
  }

  open_connection();
  if (args.empty())
    run.list_only = true;
  send_exclude_list(f_out);
  if (!args.empty())
    dest_status_begin(args[0].c_str(), dest_status_threads());
  transfer_list = recv_file_list(f_in, dest_status_note);
  file_list* flist = transfer_list.get();
  dest_status_end();
  count_daemon_errors(pid);
  if (!flist || flist_count(flist) == 0) {
    rprintf(KIND_INFO, "client: nothing to do\n");
    exit_cleanup(EXIT_OK);
  }
  std::optional<std::string> local_name =
      get_local_name(flist, args.empty() ? nullptr : args[0].c_str());
  int status =
      do_recv(f_in, f_out, flist, local_name ? local_name->c_str() : nullptr);
  int far_status = EXIT_OK;
  if (pid != -1) {
    if (opt.verbose > 3) {
      rprintf(KIND_INFO, "client_run2 waiting on %d\n", static_cast<int>(pid));
    }
    io_flush();
    far_status = wait_process(pid);
  }
  // The receiver's own code says most; the far side's counts when it is 0.
  return status != EXIT_OK ? status : far_status;
}

}  // namespace dovex
