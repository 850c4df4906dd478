// TCP for the daemon and its clients: the outgoing connection (directly or
// through an HTTP CONNECT proxy named by DOVEX_PROXY), the listening socket
// and its accept loop with one child process per connection, socket
// options named in text, detaching, and the peer's address and verified
// host name.  Connections are IPv4 stream sockets; every socket made here
// is close-on-exec.
//
// Failures are reported with rprintf (error class) and returned as -1,
// false or "UNKNOWN"; the callers decide the exit code.  A process ends
// here on its own (exit 10) only when the daemon cannot listen and when the
// peer of a connection cannot be determined.
#pragma once

#include <netinet/in.h>

#include <string>

// ip_address, the text-to-address lookup that --address shares.
#include "util/net.h"

namespace dovex {

// A connected socket to `host`:`port`, or -1 (reported).  With DOVEX_PROXY
// set and not empty ("PROXYHOST:PROXYPORT") the connection goes to the
// proxy, which is asked for a tunnel to `host`:`port`.  A `local_address`
// (nullptr for none) is bound before connecting; a failed bind fails the
// connection.  errno is EINVAL after -1 only when `host` cannot be put in a
// proxy request (spaces or control characters): a usage error for the
// caller, and nothing was sent anywhere.
int open_socket_out(const char* host, int port, const in_addr* local_address);

// Asks the proxy at the other end of `fd` for a tunnel to `host`:`port` and
// reads its answer up to the empty line, no further.  0 when it answered
// with a 2xx status, else -1 (reported; errno EINVAL for a host that cannot
// be put in the request, which then is not sent).  With --timeout, a proxy
// that stays silent that long ends the process (exit 30).
int establish_proxy_connection(int fd, const char* host, int port);

// A socket of `type` bound to `port` on `address` (INADDR_ANY: every
// interface), with SO_REUSEADDR, not yet listening; -1 (reported).
int open_socket_in(int type, int port, in_addr address);

// True when `fd` is a socket.
bool is_a_socket(int fd);

// Listens on `port` at --address and serves each connection in a child of
// its own: handler(connection) runs there with SIGCHLD at its default, and
// the child ends with _exit(result & 0xff).  The listening process ignores
// SIGCHLD, reaps without waiting and never blocks on a child; it ends only
// through a signal, or with exit 10 when it cannot listen.
[[noreturn]] void start_accept_loop(int port, int (*handler)(int fd));

// Applies every option named in `options` ("SO_SNDBUF=65536,TCP_NODELAY
// IPTOS_LOWDELAY": names separated by spaces, tabs and commas, each with
// an optional "=number").  Unknown names and failures are reported and
// skipped.  nullptr or "" does nothing.
void set_socket_options(int fd, const char* options);

// Detaches: the calling process ends with 0, a child goes on in a new
// session with /dev/null as descriptors 0, 1 and 2.  A failed fork ends
// the process (exit 14).
void become_daemon();

// The peer's address in dotted-decimal text.  Worked out for the first
// descriptor asked about and returned unchanged afterwards, whatever `fd`
// later calls name (a process serves one connection).
const std::string& client_addr(int fd);

// The peer's host name, when its reverse lookup gives a name whose forward
// lookup contains the peer's address; otherwise "UNKNOWN" (reported).
// Cached as client_addr is; access_match lowers it in place.
std::string& client_name(int fd);

// Forgets the cached peer address and name (tests only).
void socket_reset_for_tests();

}  // namespace dovex
