// Daemon connections: the line protocol spoken before the transfer, on
// the daemon's side (greeting, listing, admission to a module, argument
// lines) and on the client's side.  Once the arguments are read both sides
// go on as an ordinary server and client over the one socket.
#include "daemon/clientserver.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "daemon/access.h"
#include "daemon/authenticate.h"
#include "daemon/connection.h"
#include "daemon/loadparm.h"
#include "daemon/socket.h"
#include "delta/transfer_log.h"
#include "filelist/exclude.h"
#include "io/io.h"
#include "io/log.h"
#include "profile.h"
#include "roles/options.h"
#include "roles/process.h"
#include "roles/roles.h"
#include "roles/server_options.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/path.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/strings.h"
#include "util/syscall.h"

namespace dovex {
namespace {

constexpr const char greeting_prefix[] = "@DOVEXD: ";
constexpr const char auth_leader[] = "@DOVEXD: AUTHREQD ";
constexpr const char admitted_line[] = "@DOVEXD: OK";

// Line limits of the exchange, as read_line() takes them: greetings and
// module names hold at most 198 characters, argument and authentication
// lines 257.
constexpr size_t short_line = 199;
constexpr size_t long_line = 258;
// Argument strings of one connection, "dovexd" included.
constexpr size_t max_daemon_args = 1000;
// The pieces in which the message of the day is sent.
constexpr size_t motd_piece = 199;

// A connection that has not been admitted to a module may wait this long
// for the client's next line; the authentication answer may take longer,
// since a person may be typing a password.
constexpr int admission_timeout = 60;
constexpr int auth_timeout = 300;

server_entry admitted_entry = nullptr;

// The listening daemon's pid file, removed by that process alone.
std::string pid_file;
pid_t pid_file_owner = 0;

void remove_pid_file(int, const char*, int) {
  if (!pid_file.empty() && getpid() == pid_file_owner)
    unlink(pid_file.c_str());
}

// Reads one line within `limit`; nullopt when it does not fit (the
// connection is then given up).
std::optional<std::string> read_protocol_line(int fd, size_t limit) {
  std::string buf(limit + 1, '\0');
  if (!read_line(fd, buf.data(), limit))
    return std::nullopt;
  buf.resize(strlen(buf.c_str()));
  return buf;
}

// "@DOVEXD: N" (text after the number ignored): the peer's protocol.
bool parse_greeting(const std::string& line, int* version) {
  if (line.compare(0, sizeof greeting_prefix - 1, greeting_prefix) != 0)
    return false;
  const char* p = line.c_str() + sizeof greeting_prefix - 1;
  while (*p == ' ' || *p == '\t')
    ++p;
  char* end = nullptr;
  errno = 0;
  long v = strtol(p, &end, 10);
  if (end == p || errno != 0 || v < INT32_MIN || v > INT32_MAX)
    return false;
  *version = static_cast<int>(v);
  return true;
}

void send_greeting(int fd) {
  io_printf(fd, "%s%d\n", greeting_prefix, profile.protocol_version);
}

// The framing rule of daemon connections below protocol 23 (from 23 on the
// server and client roles start it themselves): version 22, or 18 to 21
// when the daemon sends.
bool early_multiplex(int version, bool daemon_sends) {
  if constexpr (profile.earlier_release)
    return version > 17 && daemon_sends;
  return version == 22 || (version >= 18 && version <= 21 && daemon_sends);
}

void send_motd(int fd) {
  const char* motd = lp_motd_file();
  if (!*motd)
    return;
  FILE* f = fopen(motd, "re");
  if (f) {
    char piece[motd_piece];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, f)) > 0)
      write_buf(fd, piece, n);
    fclose(f);
  }
  io_printf(fd, "\n");
}

// A module's uid or gid text: a name, or a number.
template <typename Id>
bool resolve_id(const char* text, bool (*by_name)(const char*, Id*), Id* id) {
  if (by_name(text, id))
    return true;
  if (!isdigit(static_cast<unsigned char>(*text)))
    return false;
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFEul)
    return false;
  *id = static_cast<Id>(v);
  return true;
}

// Refuses the connection with one "@ERROR" line after logging `log`.
int refuse(int fd, const std::string& log, const std::string& line) {
  rprintf(KIND_ERROR, "%s", log.c_str());
  io_printf(fd, "%s", line.c_str());
  return -1;
}

std::string text_of(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text_of(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrprintf(fmt, ap);
  va_end(ap);
  return s;
}

// Gives up root for the module's ids: groups, group, user, each checked,
// and then checks that root cannot be regained.
bool drop_privileges(int fd, uid_t uid, gid_t gid) {
  if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || getgid() != gid ||
      getegid() != gid) {
    refuse(fd, text_of("setgid %d failed\n", static_cast<int>(gid)),
           "@ERROR: setgid failed\n");
    return false;
  }
  if (setuid(uid) != 0 || getuid() != uid || geteuid() != uid ||
      (uid != 0 && setuid(0) == 0)) {
    refuse(fd, text_of("setuid %d failed\n", static_cast<int>(uid)),
           "@ERROR: setuid failed\n");
    return false;
  }
  run.am_root = uid == 0;
  return true;
}

// Installs the module's own filter rules, which no client rule can lift.
void add_module_rules(int i) {
  add_module_exclude_file(lp_include_from(i), true);
  add_module_exclude_line(lp_include(i), true);
  add_module_exclude_file(lp_exclude_from(i), false);
  add_module_exclude_line(lp_exclude(i), false);
}

// Reads the argument lines up to the empty line.  Before "." every line is
// one argument; after it each is expanded inside the module, and the first
// such line is the request.
bool read_arguments(int fd, const std::string& module_line,
                    std::vector<std::string>& args, std::string* request) {
  args.assign(1, "dovexd");
  bool expanding = false;
  for (;;) {
    std::optional<std::string> line = read_protocol_line(fd, long_line);
    if (!line)
      return false;
    if (line->empty())
      return true;
    if (expanding) {
      if (request->empty())
        *request = *line;
      // The client's paths begin with the module name as it wrote it,
      // which may differ in case from the configured one.
      glob_expand(module_line.c_str(), line->c_str(), args, max_daemon_args);
    } else {
      args.push_back(*line);
    }
    if (*line == ".")
      expanding = true;
    if (args.size() >= max_daemon_args)
      return false;
  }
}

void push_module_settings(int i, const std::string& host,
                          const std::string& addr, const std::string& user) {
  run.module.ignore_errors = lp_ignore_errors(i);
  run.module.dont_compress = lp_dont_compress(i);
  if constexpr (profile.earlier_release)
    run.read_only = lp_read_only(i);
  else
    run.module.read_only = lp_read_only(i);
  log_set_peer(host, addr, user, lp_name(i), lp_path(i));
  log_set_transfer_logging(lp_transfer_logging(i), lp_log_format(i));
}

}  // namespace

void set_server_entry_for_tests(server_entry entry) { admitted_entry = entry; }

void send_listing(int fd) {
  for (int i = 0; i < lp_numservices(); ++i) {
    if (lp_list(i))
      io_printf(fd, "%-15s\t%s\n", lp_name(i), lp_comment(i));
  }
}

int dovex_module(int fd, int i, const std::string& module_line) {
  const std::string addr = client_addr(fd);
  std::string& host = client_name(fd);
  const std::string name = lp_name(i);

  if (!allow_access(addr, host, lp_hosts_allow(i), lp_hosts_deny(i))) {
    return refuse(
        fd,
        text_of("dovex denied on module %s from %s (%s)\n", name.c_str(),
               host.c_str(), addr.c_str()),
        text_of("@ERROR: access denied to %s from %s (%s)\n", name.c_str(),
               host.c_str(), addr.c_str()));
  }
  errno = 0;
  if (!claim_connection(lp_lock_file(i), lp_max_connections(i))) {
    if (errno != 0) {
      std::string reason = strerror(errno);
      return refuse(fd,
                    text_of("failed to open lock file %s : %s\n",
                           lp_lock_file(i), reason.c_str()),
                    text_of("@ERROR: failed to open lock file %s : %s\n",
                           lp_lock_file(i), reason.c_str()));
    }
    return refuse(
        fd, text_of("max connections (%d) reached\n", lp_max_connections(i)),
        text_of("@ERROR: max connections (%d) reached - try again later\n",
               lp_max_connections(i)));
  }

  io_set_timeout(auth_timeout);
  const auth_settings auth{lp_auth_users(i), lp_secrets_file(i),
                           lp_strict_modes(i)};
  std::optional<std::string> user =
      auth_server(fd, auth, addr.c_str(), auth_leader);
  io_set_timeout(admission_timeout);
  if (!user) {
    return refuse(fd,
                  text_of("auth failed on module %s from %s (%s)\n",
                         name.c_str(), host.c_str(), addr.c_str()),
                  text_of("@ERROR: auth failed on module %s\n", name.c_str()));
  }

  run.module_id = i;
  uid_t uid = 0;
  gid_t gid = 0;
  if (run.am_root) {
    // Looked up before any change of root: the names are the host's.
    if (!resolve_id<uid_t>(lp_uid(i), name_to_uid, &uid)) {
      return refuse(fd, text_of("Invalid uid %s\n", lp_uid(i)),
                    "@ERROR: invalid uid\n");
    }
    if (!resolve_id<gid_t>(lp_gid(i), name_to_gid, &gid)) {
      return refuse(fd, text_of("Invalid gid %s\n", lp_gid(i)),
                    "@ERROR: invalid gid\n");
    }
  }
  add_module_rules(i);
  log_open();

  const std::string path = lp_path(i);
  if (lp_use_chroot(i)) {
    if (chroot(path.c_str()) != 0) {
      return refuse(fd, text_of("chroot %s failed\n", path.c_str()),
                    "@ERROR: chroot failed\n");
    }
    if (!push_dir("/", nullptr)) {
      return refuse(fd, text_of("chdir %s failed\n", path.c_str()),
                    "@ERROR: chdir failed\n");
    }
  } else {
    if (!push_dir(path.c_str(), nullptr)) {
      return refuse(fd, text_of("chdir %s failed\n", path.c_str()),
                    "@ERROR: chdir failed\n");
    }
    run.sanitize_paths = true;
  }
  // The module's rules judge names relative to its root.
  module_exclude_set_root();
  if (run.am_root && !drop_privileges(fd, uid, gid))
    return -1;

  io_printf(fd, "%s\n", admitted_line);

  std::vector<std::string> args;
  std::string request;
  if (!read_arguments(fd, module_line, args, &request))
    return -1;
  if (run.sanitize_paths) {
    for (size_t k = 1; k < args.size(); ++k)
      sanitize_path(args[k], nullptr);
  }

  set_refused_options(lp_refuse_options(i));
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int first = 0;
  const bool parsed = parse_arguments(static_cast<int>(args.size()),
                                      argv.data(), false, &first);

  if (!request.empty()) {
    const char* direction = run.am_sender ? "on" : "to";
    if (user->empty()) {
      rprintf(KIND_INFO, "dovex %s %s from %s (%s)\n", direction,
              request.c_str(), host.c_str(), addr.c_str());
    } else {
      rprintf(KIND_INFO, "dovex %s %s from %s@%s (%s)\n", direction,
              request.c_str(), user->c_str(), host.c_str(), addr.c_str());
    }
  }
  if (opt.verbose > 1)
    opt.verbose = 1;
  std::vector<std::string> rest(args.begin() + first, args.end());

  if (early_multiplex(run.remote_version, run.am_sender))
    io_start_multiplex_out(fd);
  if (!parsed)
    option_error();
  if (lp_timeout(i) != 0)
    opt.io_timeout = lp_timeout(i);
  io_set_timeout(opt.io_timeout);

  push_module_settings(i, host, addr, *user);
  if (!admitted_entry)
    start_server(fd, fd, std::move(rest));
  admitted_entry(fd, fd, std::move(rest));
  return -1;
}

int start_daemon(int fd) {
  // The child collects its receiver's status; the listener ignored SIGCHLD.
  signal(SIGCHLD, SIG_DFL);
  if (!lp_load(opt.config_file.c_str(), false))
    exit_cleanup(EXIT_USAGE);
  log_configure(lp_log_file(), lp_syslog_facility());

  set_socket_options(fd, "SO_KEEPALIVE");
  set_socket_options(fd, lp_socket_options());
  set_connection_mode(fd);
  // Nothing is admitted yet: a client that stays silent is given up.
  io_set_timeout(admission_timeout);

  send_greeting(fd);
  send_motd(fd);

  std::optional<std::string> line = read_protocol_line(fd, short_line);
  if (!line)
    return -1;
  if (!parse_greeting(*line, &run.remote_version)) {
    io_printf(fd, "@ERROR: protocol startup error\n");
    return -1;
  }

  line = read_protocol_line(fd, short_line);
  if (!line)
    return -1;
  if (line->empty() || *line == "#list") {
    send_listing(fd);
    return -1;
  }
  if ((*line)[0] == '#') {
    io_printf(fd, "@ERROR: Unknown command '%s'\n", line->c_str());
    return -1;
  }
  int i = lp_number(line->c_str());
  if (i < 0) {
    io_printf(fd, "@ERROR: Unknown module '%s'\n", line->c_str());
    return -1;
  }
  return dovex_module(fd, i, *line);
}

int daemon_main() {
  if (is_a_socket(STDIN_FILENO)) {
    // Started by a super-server for one connection.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      close(fd);
      if (open("/dev/null", O_RDWR) != fd)
        exit_cleanup(EXIT_FILE_IO);
    }
    return start_daemon(STDIN_FILENO);
  }

  // The configuration is read before detaching, so that a file that cannot
  // be loaded is reported on the user's terminal with exit code 1 rather
  // than by a daemon that is already gone behind a successful start.  The
  // reasons go where the daemon's messages go (its log).
  if (!lp_load(opt.config_file.c_str(), true)) {
    fprintf(stderr, "failed to load config file %s\n", opt.config_file.c_str());
    exit_cleanup(EXIT_USAGE);
  }
  become_daemon();
  log_configure(lp_log_file(), lp_syslog_facility());
  log_open();
  rprintf(KIND_INFO, "dovexd version %s starting\n", profile.version);

  if (*lp_pid_file()) {
    pid_file = lp_pid_file();
    pid_file_owner = getpid();
    set_exit_hook(exit_stage::pid_file, remove_pid_file);
    const mode_t mode = 0666 & ~run.orig_umask;
    int pfd = open(pid_file.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (pfd < 0) {
      pid_file_owner = 0;
      // The earlier release says so on standard error, which a detached
      // daemon has pointed at the null device.
      if constexpr (profile.earlier_release)
        fprintf(stderr, "failed to create pid file %s\n", pid_file.c_str());
      else
        rprintf(KIND_LOG, "failed to create pid file %s\n", pid_file.c_str());
      exit_cleanup(EXIT_FILE_IO);
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    (void)full_write(pfd, text, static_cast<size_t>(n));
    close(pfd);
  }
  start_accept_loop(opt.dovex_port, start_daemon);
}

int start_socket_client(const std::string& host_arg, const std::string& path,
                        std::vector<std::string> args) {
  if (!path.empty() && path[0] == '/') {
    rprintf(KIND_ERROR,
            "ERROR: The remote path must start with a module name\n");
    return -1;
  }
  std::string host = host_arg;
  std::string user;
  size_t at = host.find('@');
  if (at != std::string::npos) {
    user = host.substr(0, at);
    host.erase(0, at + 1);
  } else if (const char* env = getenv("USER")) {
    user = env;
  } else if (const char* env2 = getenv("LOGNAME")) {
    user = env2;
  }

  // The name goes into a proxy's request line as it is.
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f) {
      rprintf(KIND_ERROR, "invalid host name %s\n", host.c_str());
      exit_cleanup(EXIT_USAGE);
    }
  }

  const in_addr* local = nullptr;
  if constexpr (!profile.earlier_release) {
    if (opt.socket_address.s_addr != htonl(INADDR_ANY))
      local = &opt.socket_address;
  }
  int fd = open_socket_out(host.c_str(), opt.dovex_port, local);
  if (fd < 0)
    exit_cleanup(EXIT_SOCKET_IO);
  set_connection_mode(fd);

  std::vector<std::string> sargs;
  server_options(sargs);
  sargs.emplace_back(".");
  if (!path.empty())
    sargs.push_back(path);

  send_greeting(fd);
  std::optional<std::string> line = read_protocol_line(fd, long_line);
  if (!line || !parse_greeting(*line, &run.remote_version))
    return -1;

  io_printf(fd, "%s\n", path.substr(0, path.find('/')).c_str());

  for (;;) {
    line = read_protocol_line(fd, long_line);
    if (!line)
      return -1;
    if (*line == admitted_line)
      break;
    if (line->compare(0, sizeof auth_leader - 1, auth_leader) == 0) {
      if (user.empty()) {
        rprintf(KIND_ERROR,
                "ERROR: no user name for authentication (use user@host or "
                "set USER)\n");
        return -1;
      }
      auth_client(fd, user.c_str(), line->c_str() + sizeof auth_leader - 1);
      continue;
    }
    rprintf(KIND_INFO, "%s\n", line->c_str());
  }

  for (const std::string& a : sargs)
    io_printf(fd, "%s\n", a.c_str());
  io_printf(fd, "\n");

  if (early_multiplex(run.remote_version, !run.am_sender))
    io_start_multiplex_in(fd);
  return client_run(fd, fd, -1, std::move(args));
}

}  // namespace dovex
