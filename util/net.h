// IPv4 name lookups, shared by the option parser (--address) and the
// daemon's sockets.  Every lookup asks for IPv4 addresses only, so a name
// with nothing but IPv6 addresses has none here.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <vector>

namespace dovex {

// The IPv4 addresses of `name` (a host name or a numeric address), in the
// resolver's order.  Empty when there are none; `*error` (when
// given) gets the getaddrinfo code then, 0 otherwise.  Reports nothing.
std::vector<in_addr> lookup_ipv4(const char* name, int* error = nullptr);

// `text` as an address: one of the numeric forms inet_aton reads, else the
// first IPv4 address of the host of that name.  nullopt when there is none,
// after an error message naming the text.
std::optional<in_addr> ip_address(const char* text);

}  // namespace dovex
