#include "daemon/access.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "util/message.h"
#include "util/strings.h"

namespace dovex {

namespace {

constexpr const char* list_separators = " ,\t";

// `text` as inet_addr reads it, in host byte order; false when it does not
// convert.  inet_addr returns all ones for an error, so 255.255.255.255
// never converts.
bool to_address(const char* text, uint32_t* out) {
  const in_addr_t a = inet_addr(text);
  if (a == INADDR_NONE)
    return false;
  *out = ntohl(a);
  return true;
}

}  // namespace

bool match_hostname(const std::string& host, const char* token) {
  if (host.empty())
    return false;
  return fnmatch(token, host.c_str(), 0) == 0;
}

bool match_address(const std::string& addr, const char* token) {
  if (addr.empty() || !std::isdigit(static_cast<unsigned char>(*token)))
    return false;
  const char* slash = std::strchr(token, '/');
  const std::string token_addr =
      slash != nullptr ? std::string(token, slash) : std::string(token);
  uint32_t want = 0;
  if (!to_address(token_addr.c_str(), &want)) {
    rprintf(KIND_ERROR, "malformed address %s\n", token);
    return false;
  }
  uint32_t mask = 0xffffffffu;
  if (slash != nullptr) {
    const char* mask_text = slash + 1;
    if (std::strchr(mask_text, '.') != nullptr) {
      if (!to_address(mask_text, &mask)) {
        rprintf(KIND_ERROR, "malformed mask in %s\n", token);
        return false;
      }
    } else {
      const int bits = parse_decimal(mask_text);
      if (bits < 1 || bits > 32) {
        rprintf(KIND_ERROR, "malformed mask in %s\n", token);
        return false;
      }
      mask = 0xffffffffu << (32 - bits);
    }
  }
  // A client address that does not convert matches no rule.  Taken as the
  // all-ones value inet_addr gives for an error, it would match every rule
  // whose masked address is all ones (255.0.0.0/8, say).
  uint32_t client = 0;
  if (!to_address(addr.c_str(), &client))
    return false;
  return (client & mask) == (want & mask);
}

bool access_match(const char* list, const std::string& addr,
                  std::string& host) {
  if (list == nullptr)
    return false;
  std::string tokens(list);
  strlower(tokens.data());
  strlower(host.data());
  size_t at = 0;
  while ((at = tokens.find_first_not_of(list_separators, at)) !=
         std::string::npos) {
    size_t end = tokens.find_first_of(list_separators, at);
    if (end == std::string::npos)
      end = tokens.size();
    const std::string token = tokens.substr(at, end - at);
    if (match_hostname(host, token.c_str()) ||
        match_address(addr, token.c_str()))
      return true;
    at = end;
  }
  return false;
}

bool allow_access(const std::string& addr, std::string& host, const char* allow,
                  const char* deny) {
  const bool has_allow = allow != nullptr && *allow != '\0';
  const bool has_deny = deny != nullptr && *deny != '\0';
  if (has_allow && access_match(allow, addr, host))
    return true;
  if (has_deny)
    return !access_match(deny, addr, host);
  // An allow list that did not match refuses; no lists at all admit.
  return !has_allow;
}

}  // namespace dovex
