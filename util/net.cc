#include "util/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "util/message.h"

namespace dovex {

std::vector<in_addr> lookup_ipv4(const char* name, int* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One entry per address, not one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &res);
  std::vector<in_addr> found;
  if (rc == 0) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addr == nullptr ||
          ai->ai_addrlen < sizeof(sockaddr_in))
        continue;
      sockaddr_in sin{};
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      found.push_back(sin.sin_addr);
    }
    freeaddrinfo(res);
  }
  if (error != nullptr)
    *error = found.empty() ? (rc != 0 ? rc : EAI_NODATA) : 0;
  return found;
}

std::optional<in_addr> ip_address(const char* text) {
  in_addr a{};
  if (inet_aton(text, &a) != 0)
    return a;
  int error = 0;
  std::vector<in_addr> found = lookup_ipv4(text, &error);
  if (!found.empty())
    return found.front();
  // The name exists but has no IPv4 address, as against no such name.
  // (An address too large for IPv4 cannot come back: only IPv4 is asked.)
  if (error == EAI_NODATA || error == EAI_ADDRFAMILY)
    rprintf(KIND_ERROR, "gethostbyname: host address is invalid for host %s\n",
            text);
  else
    rprintf(KIND_ERROR, "gethostbyname: Unknown host. %s\n", text);
  return std::nullopt;
}

}  // namespace dovex
