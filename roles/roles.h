// The roles of a transfer and the fixed sequence of exchanges each runs.
//
//   client push:  sender; the far side receives (generator + receiver)
//   client pull:  generator + receiver child; the far side sends
//   server:       started by a peer (--server) or as the local child
//
// doc/architecture.md draws the process tree of every connection kind and
// says which process reads and writes each channel.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace dovex {

struct file_list;

// The kinds of argument that name the far side.
enum class target_kind { local, shell, daemon };

struct target {
  target_kind kind = target_kind::local;
  std::string machine;  // remote host (shell and daemon forms)
  std::string user;     // login before "@", empty when none
  std::string path;     // remote path, or module/path for a daemon
  int port = 0;         // daemon URL port, 0 = default
};

// The first ":" of `s` unless a "/" comes before it; nullptr when none.
const char* find_colon(const char* s);

// Reads a command-line argument as a target.  URLs ("dovex://") count only
// when `allow_url` (the first argument).  A port outside 1..65535 or a host
// beginning with "-" gives nullopt, with a message.
std::optional<target> parse_target(const std::string& arg, bool allow_url);

// Builds the command that starts the far side and starts it.
pid_t do_cmd(const std::optional<std::string>& cmd, const target* remote,
             int* f_in, int* f_out);
// The remote command vector (tests call it directly).  False when it does
// not fit the command-vector bound.
[[nodiscard]] bool build_remote_command(const std::optional<std::string>& cmd,
                                        const target* remote,
                                        std::vector<std::string>& out);

// Runs the client side of a connection.  Returns only for a receiver.
int client_run(int f_in, int f_out, pid_t pid, std::vector<std::string> args);

[[noreturn]] void start_server(int f_in, int f_out,
                               std::vector<std::string> args);


}  // namespace dovex
