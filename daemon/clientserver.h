// Daemon connections: the line protocol spoken before the transfer.
//
// The daemon's side (dovex --daemon): daemon_main() listens and forks one
// child per connection, or serves standard input when a super-server
// started it with a socket there; each connection runs start_daemon():
// greeting, listing or module choice, admission (host rules, connection
// slot, authentication, ids, root directory, filter rules), the argument
// lines, and then the server role on the socket.  The client's side
// (host::module/path, dovex://host[:port]/module/path) is
// start_socket_client(), which goes on as an ordinary client.
//
// A module's settings reach the layers below through run.module, the
// transfer log's peer and logging settings, the module's filter rules and
// the refused options, all set before the server role starts.
#pragma once

#include <string>
#include <vector>

namespace dovex {

// Runs the daemon (--daemon).  Returns only when serving one connection on
// standard input, with start_daemon()'s result.
int daemon_main();

// Serves one connection; -1 when it ends before the transfer starts
// (refusal, listing, a broken exchange).  Otherwise the process ends in the
// server role.
int start_daemon(int fd);

// Admits the connection to module `i`, which the client named as
// `module_line`; -1 on refusal, otherwise does not return.
int dovex_module(int fd, int i, const std::string& module_line);

// What an admitted connection goes on to once its argument lines are read:
// start_server(), unless a test put its own entry in to stop short of the
// transfer (nullptr puts start_server() back).
using server_entry = void (*)(int f_in, int f_out, std::vector<std::string> args);
void set_server_entry_for_tests(server_entry entry);

// Writes the list of the modules whose "list" is on.
void send_listing(int fd);

// Connects to a daemon and runs the transfer.  -1 when the exchange fails
// before the transfer starts (the process then ends with 255), otherwise
// the client's exit status.
int start_socket_client(const std::string& host, const std::string& path,
                        std::vector<std::string> args);

}  // namespace dovex
