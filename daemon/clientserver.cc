#include "daemon/clientserver.h"

#include "util/exit.h"

namespace dovex {

int daemon_main() { not_built("--daemon"); }

int start_socket_client(const std::string&, const std::string&,
                        std::vector<std::string>) {
  not_built("daemon connections");
}

}  // namespace dovex
