// Daemon connections: the daemon's side and the client's side.
#pragma once

#include <string>
#include <vector>

namespace dovex {

// Runs the daemon (--daemon); returns its exit status.
int daemon_main();
// Connects to a daemon and runs the transfer; returns the exit status.
int start_socket_client(const std::string& host, const std::string& path,
                        std::vector<std::string> args);

}  // namespace dovex
