// The daemon's side of a connection, as far as the transfer: greeting,
// module line, authentication answer and argument lines, read from a
// socket whose far end holds the input.  Two modules are configured, one
// open and one asking for a user from a secrets file (the challenge is
// random, so an answer is only ever checked, never accepted).  Neither
// changes root; the process is no root to the daemon, so no ids change; an
// admitted connection stops where the server role would start, and the
// working directory the module entered is left again after every input.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/clientserver.h"
#include "fuzz/fuzz_entry.h"
#include "util/exit.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/unique_fd.h"

namespace {

// A directory of its own for the configuration, the secrets and the
// modules' trees, made once per process.
struct daemon_setup {
  std::string dir;
  std::string config;

  daemon_setup() {
    char tmpl[] = "/tmp/dovex-fuzz-daemon-XXXXXX";
    if (!mkdtemp(tmpl))
      std::abort();
    dir = tmpl;
    mkdir((dir + "/tree").c_str(), 0755);
    std::ofstream(dir + "/tree/a.txt") << "a\n";
    std::ofstream(dir + "/tree/b.c") << "b\n";
    const std::string secrets = dir + "/secrets";
    std::ofstream(secrets) << "alice:wonder\nbob:builder\n";
    chmod(secrets.c_str(), 0600);
    config = dir + "/dovexd.conf";
    std::ofstream(config)
        << "log file = /dev/null\n"
        << "[open]\n  path = " << dir << "/tree\n  use chroot = no\n"
        << "  read only = yes\n  exclude = *.o\n  refuse options = delete\n"
        << "[locked]\n  path = " << dir << "/tree\n  use chroot = no\n"
        << "  auth users = alice, bob\n  secrets file = " << secrets << "\n"
        << "  hosts allow = 127.0.0.1 0.0.0.0 *\n  hosts deny = 10.0.0.0/8\n";
  }
};

const daemon_setup& setup() {
  static const daemon_setup s;
  return s;
}

[[noreturn]] void stop_before_transfer(int, int, std::vector<std::string>) {
  exit_cleanup(0);
}

void configure(const uint8_t*&, size_t&) {
  dovex::opt.config_file = setup().config;
  dovex::run.am_root = false;
  dovex::set_server_entry_for_tests(stop_before_transfer);
}

// A loopback listener, made once per process, that every input's
// connection is made to: the daemon needs a peer with an address.
int listener() {
  static const int fd = [] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        listen(s, 4) != 0)
      std::abort();
    return s;
  }();
  return fd;
}

// Both ends of a loopback connection, the client's holding `bytes` and
// then its end.
struct connection {
  dovex::unique_fd client_end;
  dovex::unique_fd daemon_end;

  connection(const uint8_t* bytes, size_t size) {
    // libFuzzer's timer would interrupt the connect or a write.
    sigset_t alarm, before;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, &before);
    open_connection(bytes, size);
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }

 private:
  void open_connection(const uint8_t* bytes, size_t size) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getsockname(listener(), reinterpret_cast<sockaddr*>(&sin), &len) != 0)
      std::abort();
    client_end = dovex::unique_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Room for the whole input and for what the daemon says back unread.
    int room = 1 << 20;
    setsockopt(client_end.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(client_end.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    if (!client_end ||
        connect(client_end.get(), reinterpret_cast<sockaddr*>(&sin), len) != 0) {
      std::perror("connecting to the daemon's end");
      std::abort();
    }
    daemon_end = dovex::unique_fd(accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!daemon_end)
      std::abort();
    // Closed with a reset, leaving no port waiting: a run makes many
    // thousands of connections.
    const linger reset{1, 0};
    setsockopt(client_end.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    setsockopt(daemon_end.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    dovex::fuzz::write_all(client_end.get(), bytes, size);
    shutdown(client_end.get(), SHUT_WR);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovex;
  // The socket buffers hold this much without a reader.
  if (size > 65536)
    return 0;
  unique_fd start_dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!start_dir)
    std::abort();
  fuzz::run_input(data, size, configure, [&](int) {
    connection conn(data, size);
    static_cast<void>(start_daemon(conn.daemon_end.get()));
  });
  if (fchdir(start_dir.get()) != 0)
    std::abort();
  return 0;
}
