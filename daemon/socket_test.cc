// The daemon's TCP layer over real sockets on 127.0.0.1: socket options,
// the proxy exchange against a fake proxy, the listening socket, the
// accept loop with a child per connection, detaching, and the names of a
// connection's peer.
#include "daemon/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/access.h"
#include "tests/support/fresh_state.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/net.h"
#include "util/options.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

in_addr loopback() {
  in_addr a{};
  a.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket listening on 127.0.0.1 at a port the system picked.
struct listener {
  unique_fd fd;
  int port = 0;
  listener() {
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = loopback();
    socklen_t len = sizeof sin;
    if (!fd ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        listen(fd.get(), 8) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0)
      return;
    port = ntohs(sin.sin_port);
  }
  // True when a connection waits to be accepted.
  bool pending() const {
    pollfd p{fd.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

// Everything `fd` delivers until its end, waiting at most 5 seconds.
std::string read_all(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
      return got + "(timed out)";
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// One line from `fd` (without its newline), waiting at most 5 seconds.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || read(fd, &c, 1) != 1)
      return line + "(no newline)";
    if (c == '\n')
      return line;
    line.push_back(c);
  }
}

void write_text(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0)
      return;
    at += static_cast<size_t>(n);
  }
}

// Connects to 127.0.0.1:`port`, retrying for at most 5 seconds while
// nobody listens there yet.
unique_fd connect_loopback(int port) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr = loopback();
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0)
      return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < give_up);
  return unique_fd();
}

// The error messages `body` reports.
template <class F>
std::string errors_of(F body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// The messages of an open_socket_out that must fail.
std::string failed_connection(const char* host, int port,
                              const in_addr* local = nullptr) {
  return errors_of([&] { EXPECT_EQ(open_socket_out(host, port, local), -1); });
}

void use_proxy_at(int port) {
  setenv("DOVEX_PROXY", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    unsetenv("DOVEX_PROXY");
  }
  void TearDown() override {
    unsetenv("DOVEX_PROXY");
    reset_process_state();
  }
};

int get_int_option(int fd, int level, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  if (getsockopt(fd, level, option, &value, &len) != 0)
    return -1;
  return value;
}

TEST_F(SocketTest, SocketOptionsFromText) {
  // What the system makes of a send buffer of 65536 (it may double it).
  unique_fd probe(socket(AF_INET, SOCK_STREAM, 0));
  const int want = 65536;
  ASSERT_EQ(setsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &want, sizeof want),
            0);
  const int sndbuf_65536 = get_int_option(probe.get(), SOL_SOCKET, SO_SNDBUF);

  struct option_case {
    const char* text;
    const char* messages;
    int keepalive, broadcast, nodelay, tos;
    bool sndbuf_set;
  };
  const option_case cases[] = {
      {nullptr, "", 0, 0, 0, 0, false},
      {"", "", 0, 0, 0, 0, false},
      {"SO_SNDBUF=65536,TCP_NODELAY IPTOS_LOWDELAY", "", 0, 0, 1, 0x10, true},
      {"IPTOS_LOWDELAY=1",
       "syntax error - IPTOS_LOWDELAY does not take a value\n", 0, 0, 0, 0x10,
       false},
      {"IPTOS_THROUGHPUT", "", 0, 0, 0, 0x08, false},
      {"so_keepalive", "Unknown socket option so_keepalive\n", 0, 0, 0, 0,
       false},
      {"SO_KEEPALIVE\t,SO_BROADCAST=1 TCP_NODELAY=0", "", 1, 1, 0, 0, false},
      {"SO_KEEPALIVE=7 NO_SUCH=1 SO_BROADCAST",
       "Unknown socket option NO_SUCH\n", 1, 1, 0, 0, false},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
    const int default_sndbuf = get_int_option(fd.get(), SOL_SOCKET, SO_SNDBUF);
    EXPECT_EQ(errors_of([&] { set_socket_options(fd.get(), c.text); }),
              c.messages);
    EXPECT_EQ(get_int_option(fd.get(), SOL_SOCKET, SO_KEEPALIVE) != 0,
              c.keepalive != 0);
    EXPECT_EQ(get_int_option(fd.get(), SOL_SOCKET, SO_BROADCAST) != 0,
              c.broadcast != 0);
    EXPECT_EQ(get_int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY) != 0,
              c.nodelay != 0);
    EXPECT_EQ(get_int_option(fd.get(), IPPROTO_IP, IP_TOS), c.tos);
    EXPECT_EQ(get_int_option(fd.get(), SOL_SOCKET, SO_SNDBUF),
              c.sndbuf_set ? sndbuf_65536 : default_sndbuf);
  }

  // A failing setsockopt is reported and the next name still applied.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  unique_fd r(pipe_fds[0]), w(pipe_fds[1]);
  EXPECT_EQ(errors_of([&] {
              set_socket_options(r.get(), "TCP_NODELAY,IPTOS_LOWDELAY=2");
            }),
            "Failed to set socket option TCP_NODELAY\n"
            "syntax error - IPTOS_LOWDELAY does not take a value\n"
            "Failed to set socket option IPTOS_LOWDELAY\n");
  EXPECT_FALSE(is_a_socket(r.get()));
}

// establish_proxy_connection over a socket pair whose far end has already
// written the proxy's answer: the result, the messages, the request the
// proxy saw and what is left on the connection for the daemon protocol.
TEST_F(SocketTest, ProxyAnswers) {
  const std::string long_header(max_proxy_line, 'h');
  struct answer_case {
    const char* what;
    std::string answer;
    int result;
    std::string messages;
    std::string left;
  };
  const answer_case cases[] = {
      {"200 with a header",
       "HTTP/1.0 200 Connection established\r\nProxy-agent: fake/1\r\n\r\n"
       "@DOVEXD: 24\n",
       0, "", "@DOVEXD: 24\n"},
      {"bare newlines", "HTTP/1.1 200 OK\n\nrest", 0, "", "rest"},
      {"407",
       "HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Proxy-Authenticate: Basic\r\n\r\n",
       -1,
       "bad response from proxy - HTTP/1.1 407 Proxy Authentication "
       "Required\n",
       "Proxy-Authenticate: Basic\r\n\r\n"},
      {"not HTTP", "SSH-2.0-x\r\n", -1, "bad response from proxy - SSH-2.0-x\n",
       ""},
      {"control characters are shown, not sent to the terminal",
       "HTTP/1.0 502 \x1b[2J\r\n\r\n", -1,
       "bad response from proxy - HTTP/1.0 502 \\#033[2J\n", "\r\n"},
      {"ends after the status line", "HTTP/1.0 200 OK\r\n", -1,
       "failed to read from proxy\n", ""},
      {"says nothing", "", -1, "failed to read from proxy\n", ""},
      // A header line of exactly the line limit: the newline after it is a
      // piece of that line, not the empty line that ends the headers.
      {"header as long as the limit",
       "HTTP/1.0 200 OK\r\n" + long_header + "\n\r\nX", 0, "", "X"},
      {"status line longer than the limit",
       "HTTP/1.0 200 " + std::string(2 * max_proxy_line, 'a') + "\r\n\r\nX", 0,
       "", "X"},
  };
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    unique_fd ours(fds[0]), proxy(fds[1]);
    write_text(proxy.get(), c.answer);
    ASSERT_EQ(shutdown(proxy.get(), SHUT_WR), 0);
    int result = 0;
    EXPECT_EQ(errors_of([&] {
                result = establish_proxy_connection(ours.get(), "dhost", 873);
              }),
              c.messages);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(read_all(ours.get()), c.left);
    ASSERT_EQ(shutdown(ours.get(), SHUT_WR), 0);
    EXPECT_EQ(read_all(proxy.get()), "CONNECT dhost:873 HTTP/1.0\r\n\r\n");
  }
}

// A host that would end the request line, or add lines of its own, is
// never sent.
TEST_F(SocketTest, ProxyRequestRefusesHostsWithSpacesOrControls) {
  struct host_case {
    const char* host;
    const char* message;
  };
  const host_case cases[] = {
      {"two words", "\"two words\"\n"},
      {"dhost:1 HTTP/1.0\r\nX-Sneak: 1\r\n",
       "\"dhost:1 HTTP/1.0\\#015\\#012X-Sneak: 1\\#015\\#012\"\n"},
      {"tab\there", "\"tab\there\"\n"},
  };
  listener proxy;
  ASSERT_GT(proxy.port, 0);
  use_proxy_at(proxy.port);
  for (const host_case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string message =
        std::string("invalid daemon host for a proxy connection: ") + c.message;
    errno = 0;
    EXPECT_EQ(failed_connection(c.host, 873), message);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(proxy.pending());

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    unique_fd ours(fds[0]), far(fds[1]);
    errno = 0;
    EXPECT_EQ(errors_of([&] {
                EXPECT_EQ(establish_proxy_connection(ours.get(), c.host, 873),
                          -1);
              }),
              message);
    EXPECT_EQ(errno, EINVAL);
    ours.reset();
    EXPECT_EQ(read_all(far.get()), "");
  }
}

// A fake proxy in a child process: accepts one connection, reads the
// request up to its empty line, answers `answer` followed by the request it
// read, and closes.
pid_t start_fake_proxy(const listener& l, const std::string& answer) {
  const pid_t pid = fork();
  if (pid != 0)
    return pid;
  unique_fd conn(accept(l.fd.get(), nullptr, nullptr));
  std::string request;
  char c = 0;
  while (request.find("\r\n\r\n") == std::string::npos &&
         read(conn.get(), &c, 1) == 1)
    request.push_back(c);
  write_text(conn.get(), answer + request);
  _exit(0);
}

TEST_F(SocketTest, OpenSocketOutThroughAProxy) {
  {
    listener proxy;
    ASSERT_GT(proxy.port, 0);
    const pid_t pid = start_fake_proxy(
        proxy, "HTTP/1.0 200 Connection established\r\nVia: fake\r\n\r\n");
    use_proxy_at(proxy.port);
    unique_fd fd(open_socket_out("dhost", 8873, nullptr));
    ASSERT_TRUE(fd);
    EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(read_all(fd.get()), "CONNECT dhost:8873 HTTP/1.0\r\n\r\n");
    waitpid(pid, nullptr, 0);
  }
  {
    listener proxy;
    ASSERT_GT(proxy.port, 0);
    const pid_t pid = start_fake_proxy(
        proxy, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    use_proxy_at(proxy.port);
    EXPECT_EQ(failed_connection("dhost", 873),
              "bad response from proxy - HTTP/1.1 407 Proxy Authentication "
              "Required\n");
    waitpid(pid, nullptr, 0);
  }
}

TEST_F(SocketTest, ProxySettingsThatAreRefused) {
  listener proxy;
  ASSERT_GT(proxy.port, 0);
  const std::string port = std::to_string(proxy.port);
  const std::string settings[] = {
      "127.0.0.1",         // no colon: no port
      "127.0.0.1" + port,  // the same, with digits
      "127.0.0.1:",
      "127.0.0.1:0",
      "127.0.0.1:65536",
      "127.0.0.1:-" + port,
      "127.0.0.1:4294967296",  // would wrap round to 0 as an int
      "127.0.0.1:" + std::to_string(65536 + proxy.port),  // ... or to the port
      "127.0.0.1:port",
  };
  for (const std::string& setting : settings) {
    SCOPED_TRACE(setting);
    setenv("DOVEX_PROXY", setting.c_str(), 1);
    errno = EINVAL;
    EXPECT_EQ(failed_connection("dhost", 873), "invalid proxy specification\n");
    EXPECT_NE(errno, EINVAL);
    EXPECT_FALSE(proxy.pending());
  }
}

TEST_F(SocketTest, DirectConnectionsAndTheirFailures) {
  listener daemon;
  ASSERT_GT(daemon.port, 0);
  // An empty DOVEX_PROXY is no proxy: straight to the daemon, nothing sent.
  setenv("DOVEX_PROXY", "", 1);
  const in_addr local = loopback();
  unique_fd fd(open_socket_out("127.0.0.1", daemon.port, &local));
  ASSERT_TRUE(fd);
  unique_fd served(accept(daemon.fd.get(), nullptr, nullptr));
  ASSERT_TRUE(served);
  write_text(fd.get(), "hello");
  ASSERT_EQ(shutdown(fd.get(), SHUT_WR), 0);
  EXPECT_EQ(read_all(served.get()), "hello");

  // A name that is unknown without asking a name server (a label of more
  // than 63 characters cannot be put in a query).
  const std::string nohost = std::string(64, 'x') + ".invalid";
  EXPECT_EQ(failed_connection(nohost.c_str(), daemon.port),
            "unknown host: " + nohost + "\n");

  // Nobody listens: the port of a closed listener.
  int closed_port = 0;
  {
    listener gone;
    closed_port = gone.port;
  }
  EXPECT_EQ(failed_connection("127.0.0.1", closed_port),
            "failed to connect to 127.0.0.1 - Connection refused\n");

  // A local address this machine does not have (a documentation address):
  // the bind fails here, so nothing is sent.  Unless the machine binds to
  // any address at all.
  std::ifstream nonlocal("/proc/sys/net/ipv4/ip_nonlocal_bind");
  int binds_any = 0;
  if (nonlocal >> binds_any && binds_any != 0)
    return;
  in_addr absent{};
  ASSERT_EQ(inet_aton("192.0.2.1", &absent), 1);
  EXPECT_EQ(failed_connection("127.0.0.1", daemon.port, &absent),
            "failed to bind to 192.0.2.1 - Cannot assign requested address\n");
  EXPECT_FALSE(daemon.pending());
}

TEST_F(SocketTest, SilentProxyTimesOut) {
  // The proxy's queue accepts the connection; nobody ever answers.
  listener proxy;
  ASSERT_GT(proxy.port, 0);
  use_proxy_at(proxy.port);
  opt.io_timeout = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(static_cast<void>(open_socket_out("dhost", 873, nullptr)),
              ::testing::ExitedWithCode(EXIT_TIMEOUT),
              "^io timeout after 1 second - exiting\n$");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(SocketTest, ListeningSocket) {
  unique_fd fd(open_socket_in(SOCK_STREAM, 0, loopback()));
  ASSERT_TRUE(fd);
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len), 0);
  EXPECT_EQ(sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(get_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR) != 0, true);
  EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_TRUE(is_a_socket(fd.get()));

  // A port somebody listens on cannot be bound again.
  listener taken;
  ASSERT_GT(taken.port, 0);
  EXPECT_EQ(errors_of([&] {
              EXPECT_EQ(open_socket_in(SOCK_STREAM, taken.port, loopback()),
                        -1);
            }),
            "bind failed on port " + std::to_string(taken.port) + "\n");
}

// The handler of the accept-loop test: reports its pid and what becomes of
// a child of its own (only with SIGCHLD at its default can it collect the
// status), then holds the connection until the client closes it.
int report_and_hold(int fd) {
  const pid_t child = fork();
  if (child == 0)
    _exit(3);
  int status = 0;
  const bool collected = waitpid(child, &status, 0) == child &&
                         WIFEXITED(status) && WEXITSTATUS(status) == 3;
  write_text(fd, std::to_string(getpid()) +
                     (collected ? " collected\n" : " lost its child\n"));
  char c = 0;
  while (read(fd, &c, 1) > 0) {
  }
  return 0;
}

bool process_gone(pid_t pid, std::chrono::seconds within) {
  const auto give_up = std::chrono::steady_clock::now() + within;
  const std::string proc = "/proc/" + std::to_string(pid);
  while (access(proc.c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() > give_up)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(SocketTest, AcceptLoopServesConnectionsAtOnce) {
  // A free port: the system picks it, the loop then listens there.
  int port = 0;
  {
    listener probe;
    port = probe.port;
  }
  ASSERT_GT(port, 0);
  opt.socket_address = loopback();
  const pid_t loop = fork();
  if (loop == 0)
    start_accept_loop(port, report_and_hold);
  ASSERT_GT(loop, 0);

  unique_fd first = connect_loopback(port);
  ASSERT_TRUE(first);
  unique_fd second = connect_loopback(port);
  ASSERT_TRUE(second);
  // Both greet while both are held open: two children at once, and the
  // loop went on accepting while the first was busy.
  const std::string a = read_line(first.get());
  const std::string b = read_line(second.get());
  EXPECT_NE(a, b);
  const pid_t pid_a = std::atoi(a.c_str());
  const pid_t pid_b = std::atoi(b.c_str());
  EXPECT_EQ(a, std::to_string(pid_a) + " collected");
  EXPECT_EQ(b, std::to_string(pid_b) + " collected");
  EXPECT_NE(pid_a, loop);
  EXPECT_NE(pid_b, loop);

  // Children that end are not left as zombies of the loop.
  first.reset();
  second.reset();
  EXPECT_TRUE(process_gone(pid_a, std::chrono::seconds(5)));
  EXPECT_TRUE(process_gone(pid_b, std::chrono::seconds(5)));

  unique_fd third = connect_loopback(port);
  ASSERT_TRUE(third);
  EXPECT_NE(read_line(third.get()).find(" collected"), std::string::npos);
  third.reset();

  kill(loop, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(loop, &status, 0), loop);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(SocketTest, BecomeDaemonDetaches) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t parent = fork();
  if (parent == 0) {
    close(report[0]);
    become_daemon();
    // The detached child: its own session, and the null device as
    // descriptors 0, 1 and 2.
    struct stat null_st {};
    bool all_null = stat("/dev/null", &null_st) == 0;
    for (int i = 0; i <= 2; ++i) {
      struct stat st {};
      all_null = all_null && fstat(i, &st) == 0 && S_ISCHR(st.st_mode) &&
                 st.st_rdev == null_st.st_rdev;
    }
    const std::string line =
        std::string(getsid(0) == getpid() ? "leader" : "member") +
        (all_null ? " null\n" : " not-null\n");
    write_text(report[1], line);
    _exit(0);
  }
  close(report[1]);
  int status = -1;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_all(report[0]), "leader null\n");
  close(report[0]);
}

TEST_F(SocketTest, PeerAddressAndVerifiedName) {
  listener l;
  ASSERT_GT(l.port, 0);
  unique_fd client = connect_loopback(l.port);
  ASSERT_TRUE(client);
  unique_fd served(accept(l.fd.get(), nullptr, nullptr));
  ASSERT_TRUE(served);

  EXPECT_EQ(client_addr(served.get()), "127.0.0.1");
  std::string name;
  const std::string messages =
      errors_of([&] { name = client_name(served.get()); });
  // Whatever this machine's resolver calls 127.0.0.1: a name only when its
  // forward lookup leads back there, else UNKNOWN with the reason.
  if (name == "UNKNOWN") {
    EXPECT_TRUE(messages == "reverse name lookup failed\n" ||
                messages == "reverse name lookup mismatch - spoofed address?\n")
        << messages;
  } else {
    EXPECT_EQ(messages, "");
    bool leads_back = false;
    for (const in_addr& a : lookup_ipv4(name.c_str()))
      leads_back = leads_back || a.s_addr == htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(leads_back) << name;
  }

  // Cached for the process: a later call naming a descriptor without a
  // peer gets the same answers, and the name is the one access_match
  // lowers.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  unique_fd r(fds[0]), w(fds[1]);
  EXPECT_EQ(client_addr(r.get()), "127.0.0.1");
  EXPECT_EQ(&client_name(r.get()), &client_name(served.get()));
  EXPECT_TRUE(allow_access(client_addr(r.get()), client_name(r.get()),
                           "127.0.0.0/8", nullptr));

  // Without the cache, a descriptor without a peer ends the process.
  socket_reset_for_tests();
  EXPECT_EXIT(static_cast<void>(client_addr(r.get())),
              ::testing::ExitedWithCode(EXIT_SOCKET_IO),
              "failed to get the address of the peer - Socket operation on "
              "non-socket");
}

}  // namespace
}  // namespace dovex
