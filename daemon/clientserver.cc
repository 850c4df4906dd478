#include "daemon/clientserver.h"

#include "util/exit.h"

namespace dovex {

int daemon_main() { not_built("--daemon"); }

// The arguments are a sink (the callers move them in); this stand-in has
// no use for them.
int start_socket_client(const std::string&, const std::string&,
                        // NOLINTNEXTLINE(performance-unnecessary-value-param)
                        std::vector<std::string>) {
  not_built("daemon connections");
}

}  // namespace dovex
