#include "daemon/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "io/log.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/net.h"
#include "util/options.h"
#include "util/signals.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace dovex {

namespace {

// The listening socket's queue of connections not yet accepted.
constexpr int listen_backlog = 5;
// Longest host name of this machine that open_socket_in looks up.
constexpr size_t max_own_host_name = 64;

// The peer caches: one connection per process, so the first answer holds.
std::optional<std::string> addr_cache;
std::optional<std::string> name_cache;

// Returns -1 with errno `err`: the callers' way to tell a refused host
// (EINVAL) from every other failure.
int fail_with(int err) {
  errno = err;
  return -1;
}

// A host name that can go into "CONNECT HOST:PORT" as it is: no spaces and
// no control characters, which would end the request line or smuggle in
// lines of the caller's choosing.
bool proxy_host_ok(const char* host) {
  for (const char* p = host; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == 0x7f)
      return false;
  }
  return true;
}

void report_bad_proxy_host(const char* host) {
  report_peer_text(
      KIND_ERROR, "invalid daemon host for a proxy connection: \"%s\"\n", host);
}

// Writes all of `text`, without SIGPIPE when the proxy has gone.
bool send_all(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n =
        send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads the proxy's answer one byte at a time, so that not one byte after
// its empty line is taken from the connection: from there on it carries the
// daemon's protocol.  With --timeout, the proxy may be silent that long
// between two bytes.
class proxy_reader {
 public:
  explicit proxy_reader(int fd) : fd_(fd), last_(clock::now()) {}

  // Reads a line, or a piece of max_proxy_line bytes of a longer one,
  // without its newline.  `*complete` tells whether the newline ended it
  // (false for a piece).  False when the connection failed or ended.
  bool read_piece(std::string* piece, bool* complete) {
    piece->clear();
    *complete = false;
    while (piece->size() < max_proxy_line) {
      char c = 0;
      if (!read_byte(&c))
        return false;
      if (c == '\n') {
        *complete = true;
        return true;
      }
      piece->push_back(c);
    }
    return true;
  }

 private:
  using clock = std::chrono::steady_clock;

  bool read_byte(char* c) {
    for (;;) {
      check_signals();
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, wait_millis());
      if (r < 0 && errno != EINTR)
        return false;
      if (r <= 0)
        continue;
      const ssize_t n = read(fd_, c, 1);
      if (n < 0 && errno == EINTR)
        continue;
      if (n != 1) {
        if (n == 0)
          errno = 0;
        return false;
      }
      last_ = clock::now();
      return true;
    }
  }

  // How long poll may wait: without --timeout for ever; with it, until the
  // limit since the last byte, and past the limit the process ends as the
  // stream layer ends it.
  int wait_millis() const {
    if (opt.io_timeout <= 0)
      return -1;
    const auto waited = clock::now() - last_;
    const auto left = std::chrono::seconds(opt.io_timeout) - waited;
    if (left <= clock::duration::zero()) {
      const auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(waited).count();
      rprintf(KIND_ERROR, "io timeout after %d second - exiting\n",
              static_cast<int>(secs));
      exit_cleanup(EXIT_TIMEOUT);
    }
    const auto millis =
        std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(millis)>(millis, INT_MAX));
  }

  int fd_;
  clock::time_point last_;
};

// The proxy's status line says the tunnel is open: "HTTP/", digits and
// dots, spaces, then a 2xx status.
bool proxy_status_ok(const std::string& line) {
  if (line.compare(0, 5, "HTTP/") != 0)
    return false;
  size_t at = line.find_first_not_of("0123456789.", 5);
  if (at != std::string::npos)
    at = line.find_first_not_of(' ', at);
  return at != std::string::npos && line[at] == '2';
}

std::string address_text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

struct peer_address {
  std::string text;
  // The IPv4 address, when the peer has one (an IPv4 peer, or an IPv6 one
  // given as an IPv4-mapped address, as a dual-stack listener that a
  // super-server hands over reports it).
  std::optional<in_addr> ipv4;
};

// Ends the process (exit 10) when the socket cannot name its peer: a
// connection child cannot be served without one.
peer_address peer_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    rprintf(KIND_ERROR, "failed to get the address of the peer - %s\n",
            strerror(errno));
    exit_cleanup(EXIT_SOCKET_IO);
  }
  peer_address p;
  if (ss.ss_family == AF_INET) {
    sockaddr_in sin{};
    std::memcpy(&sin, &ss, sizeof sin);
    p.ipv4 = sin.sin_addr;
  } else if (ss.ss_family == AF_INET6) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &ss, sizeof sin6);
    const uint8_t* b = sin6.sin6_addr.s6_addr;
    static constexpr uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0,    0,
                                                  0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped_prefix, sizeof mapped_prefix) == 0) {
      in_addr a{};
      std::memcpy(&a, b + 12, sizeof a);
      p.ipv4 = a;
    } else {
      char buf[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
      p.text = buf;
    }
  } else {
    rprintf(KIND_ERROR, "the peer of the connection has no IP address\n");
    exit_cleanup(EXIT_SOCKET_IO);
  }
  if (p.ipv4)
    p.text = address_text(*p.ipv4);
  return p;
}

// The verified name of an IPv4 peer, or "UNKNOWN" after the message that
// says why.
std::string verified_name(const std::optional<in_addr>& peer) {
  char host[NI_MAXHOST] = "";
  if (peer) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = *peer;
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host,
                    sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
      host[0] = '\0';
  }
  // No reverse entry: what the forward lookup of "UNKNOWN" would report,
  // without asking the resolver about that word.
  if (host[0] == '\0') {
    rprintf(KIND_ERROR, "reverse name lookup failed\n");
    return "UNKNOWN";
  }
  std::string name(host, strnlen(host, max_peer_name));
  const std::vector<in_addr> forward = lookup_ipv4(name.c_str());
  if (forward.empty()) {
    rprintf(KIND_ERROR, "reverse name lookup failed\n");
    return "UNKNOWN";
  }
  for (const in_addr& a : forward) {
    if (std::memcmp(&a, &*peer, sizeof a) == 0)
      return name;
  }
  rprintf(KIND_ERROR, "reverse name lookup mismatch - spoofed address?\n");
  return "UNKNOWN";
}

enum class option_kind {
  boolean,
  integer,
  on,  // sets the table's value; takes none from the text
};

struct socket_option {
  const char* name;
  int level;
  int option;
  int value;  // for option_kind::on
  option_kind kind;
};

const socket_option socket_options[] = {
    {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 0, option_kind::boolean},
    {"SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR, 0, option_kind::boolean},
    {"SO_BROADCAST", SOL_SOCKET, SO_BROADCAST, 0, option_kind::boolean},
    {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 0, option_kind::boolean},
    {"IPTOS_LOWDELAY", IPPROTO_IP, IP_TOS, IPTOS_LOWDELAY, option_kind::on},
    {"IPTOS_THROUGHPUT", IPPROTO_IP, IP_TOS, IPTOS_THROUGHPUT, option_kind::on},
    {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, 0, option_kind::integer},
    {"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF, 0, option_kind::integer},
    {"SO_SNDLOWAT", SOL_SOCKET, SO_SNDLOWAT, 0, option_kind::integer},
    {"SO_RCVLOWAT", SOL_SOCKET, SO_RCVLOWAT, 0, option_kind::integer},
    {"SO_SNDTIMEO", SOL_SOCKET, SO_SNDTIMEO, 0, option_kind::integer},
    {"SO_RCVTIMEO", SOL_SOCKET, SO_RCVTIMEO, 0, option_kind::integer},
};

// Applies one "NAME" or "NAME=VALUE" token.
void set_socket_option(int fd, const std::string& token) {
  const size_t eq = token.find('=');
  const std::string name = token.substr(0, eq);
  const bool has_value = eq != std::string::npos;
  int32_t value = has_value ? parse_decimal(token.c_str() + eq + 1) : 1;
  for (const socket_option& o : socket_options) {
    if (name != o.name)
      continue;
    if (o.kind == option_kind::on) {
      if (has_value)
        rprintf(KIND_ERROR, "syntax error - %s does not take a value\n",
                name.c_str());
      value = o.value;
    }
    if (setsockopt(fd, o.level, o.option, &value, sizeof value) != 0)
      rprintf(KIND_ERROR, "Failed to set socket option %s\n", name.c_str());
    return;
  }
  rprintf(KIND_ERROR, "Unknown socket option %s\n", name.c_str());
}

}  // namespace

int establish_proxy_connection(int fd, const char* host, int port) {
  if (!proxy_host_ok(host)) {
    report_bad_proxy_host(host);
    return fail_with(EINVAL);
  }
  std::string request = "CONNECT ";
  request += host;
  request += ":" + std::to_string(port) + " HTTP/1.0\r\n\r\n";
  if (!send_all(fd, request)) {
    rprintf(KIND_ERROR, "failed to write to proxy - %s\n", strerror(errno));
    return -1;
  }
  proxy_reader reader(fd);
  std::string line;
  bool complete = false;
  if (!reader.read_piece(&line, &complete)) {
    rprintf(KIND_ERROR, "failed to read from proxy\n");
    return -1;
  }
  if (complete && !line.empty() && line.back() == '\r')
    line.pop_back();
  if (!proxy_status_ok(line)) {
    report_peer_text(KIND_ERROR, "bad response from proxy - %s\n",
                     line.c_str());
    return fail_with(0);
  }
  // Header lines up to the empty one.  The rest of a cut line comes in
  // pieces, and none of them ends the headers, however short.
  bool continued = !complete;
  for (;;) {
    if (!reader.read_piece(&line, &complete)) {
      rprintf(KIND_ERROR, "failed to read from proxy\n");
      return -1;
    }
    if (!continued && complete && (line.empty() || line == "\r"))
      return 0;
    continued = !complete;
  }
}

int open_socket_out(const char* host, int port, const in_addr* local_address) {
  const char* target_host = host;
  int target_port = port;
  std::string proxy_host;
  const char* proxy = getenv("DOVEX_PROXY");
  const bool proxied = proxy != nullptr && *proxy != '\0';
  if (proxied) {
    const std::string setting(proxy, strnlen(proxy, max_proxy_line));
    const size_t colon = setting.find(':');
    const int proxy_port = colon != std::string::npos
                               ? parse_decimal(setting.c_str() + colon + 1)
                               : 0;
    if (proxy_port < 1 || proxy_port > 65535) {
      rprintf(KIND_ERROR, "invalid proxy specification\n");
      return fail_with(0);
    }
    // Refused before anything is sent, to the proxy or anywhere else.
    if (!proxy_host_ok(host)) {
      report_bad_proxy_host(host);
      return fail_with(EINVAL);
    }
    proxy_host = setting.substr(0, colon);
    target_host = proxy_host.c_str();
    target_port = proxy_port;
  }

  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return -1;
  const std::vector<in_addr> found = lookup_ipv4(target_host);
  if (found.empty()) {
    rprintf(KIND_ERROR, "unknown host: %s\n", target_host);
    return fail_with(0);
  }
  if (local_address != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = *local_address;
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local),
             sizeof local) != 0) {
      rprintf(KIND_ERROR, "failed to bind to %s - %s\n",
              address_text(*local_address).c_str(), strerror(errno));
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(target_port));
  to.sin_addr = found.front();
  int rc = 0;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    rprintf(KIND_ERROR, "failed to connect to %s - %s\n", target_host,
            strerror(errno));
    return -1;
  }
  if (proxied && establish_proxy_connection(fd.get(), host, port) != 0)
    return -1;
  return fd.release();
}

int open_socket_in(int type, int port, in_addr address) {
  // Only IPv4 is asked for, so all the lookup settles is that this
  // machine's own name resolves: where it does not, no daemon starts.
  char own_name[max_own_host_name + 1] = "";
  if (gethostname(own_name, sizeof own_name) != 0) {
    rprintf(KIND_ERROR, "gethostname failed\n");
    return -1;
  }
  own_name[max_own_host_name] = '\0';
  if (lookup_ipv4(own_name).empty()) {
    rprintf(KIND_ERROR, "gethostbyname: Unknown host %s\n", own_name);
    return -1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr = address;
  unique_fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) {
    rprintf(KIND_ERROR, "socket failed\n");
    return -1;
  }
  const int one = 1;
  static_cast<void>(
      setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one));
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) !=
      0) {
    rprintf(KIND_ERROR, "bind failed on port %d\n", port);
    return -1;
  }
  return fd.release();
}

bool is_a_socket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

void start_accept_loop(int port, int (*handler)(int fd)) {
  const int s = open_socket_in(SOCK_STREAM, port, opt.socket_address);
  if (s < 0)
    exit_cleanup(EXIT_SOCKET_IO);
  if (listen(s, listen_backlog) != 0) {
    rprintf(KIND_ERROR, "listen failed on port %d - %s\n", port,
            strerror(errno));
    close(s);
    exit_cleanup(EXIT_SOCKET_IO);
  }
  for (;;) {
    check_signals();
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, -1) != 1 || (p.revents & POLLIN) == 0)
      continue;
    const int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    // Finished children are collected by the system (SIGCHLD ignored,
    // which the child inherits until it resets it) and by this sweep, so
    // the loop never waits for one.
    signal(SIGCHLD, SIG_IGN);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    fflush(stdout);
    fflush(stderr);
    // Not do_fork: the listener records no children, whose table is small.
    const pid_t pid = fork();
    if (pid == 0) {
      close(s);
      // The connection's process waits for its own receiver child and must
      // see its status.
      signal(SIGCHLD, SIG_DFL);
      _exit(handler(fd) & 0xff);
    }
    // Also when the fork failed: that connection is dropped.
    close(fd);
  }
}

void set_socket_options(int fd, const char* options) {
  if (options == nullptr || *options == '\0')
    return;
  const std::string text(options);
  constexpr const char* separators = " \t,";
  size_t at = 0;
  while ((at = text.find_first_not_of(separators, at)) != std::string::npos) {
    size_t end = text.find_first_of(separators, at);
    if (end == std::string::npos)
      end = text.size();
    set_socket_option(fd, text.substr(at, end - at));
    at = end;
  }
}

void become_daemon() {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0)
    fatal(EXIT_CHILD, "fork: %s\n", strerror(errno));
  if (pid > 0)
    _exit(EXIT_OK);
  setsid();
  // Each standard descriptor becomes the null device.  Were it only
  // closed, the next socket or file opened would take its number, and
  // whatever is written to standard output or error would go there.
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0)
    return;
  for (int i = 0; i <= 2; ++i)
    dup2(null_fd, i);
  if (null_fd > 2)
    close(null_fd);
}

const std::string& client_addr(int fd) {
  if (!addr_cache)
    addr_cache = peer_of(fd).text;
  return *addr_cache;
}

std::string& client_name(int fd) {
  if (!name_cache)
    name_cache = verified_name(peer_of(fd).ipv4);
  return *name_cache;
}

void socket_reset_for_tests() {
  addr_cache.reset();
  name_cache.reset();
}

}  // namespace dovex
