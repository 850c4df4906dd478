// Host rules of a daemon module: whether the connecting host may use it,
// from the module's "hosts allow" and "hosts deny" lists.
//
// A list is tokens separated by spaces, commas and tabs, examined in order;
// the first token that matches decides.  A token is a host-name pattern
// (shell wildcards, "*" also matching dots, compared in lower case) or an
// address rule that begins with a digit: ADDRESS, ADDRESS/BITS or
// ADDRESS/MASK, with the addresses in any form inet_addr reads.
#pragma once

#include <string>

namespace dovex {

// True when the client may use the module.  Absent and empty lists are the
// same.  With only an allow list the client must match it; with only a deny
// list it must not match it; with both, matching the allow list admits,
// otherwise matching the deny list refuses, otherwise the client is
// admitted.  `host` is lowered in place (see access_match).
bool allow_access(const std::string& addr, std::string& host, const char* allow,
                  const char* deny);

// True when one token of `list` matches the client.  Lowers `host` in
// place: given the process-wide name (client_name), every later message of
// the connection shows it in lower case.
bool access_match(const char* list, const std::string& addr, std::string& host);

// True when `token`, as a wildcard pattern, matches the whole host name;
// false for an empty name.
bool match_hostname(const std::string& host, const char* token);

// True when the address rule `token` matches the address text `addr`.  A
// token that does not begin with a digit is no address rule (false, no
// message); a malformed one is reported ("malformed address TOKEN",
// "malformed mask in TOKEN") and never matches.
bool match_address(const std::string& addr, const char* token);

}  // namespace dovex
