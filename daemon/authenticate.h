// Challenge-response authentication of a daemon module, both sides.
//
// A module with `auth users` admits only a listed user who proves to know
// the password without sending it: the daemon sends a fresh challenge, the
// client answers with its user name and a digest of password and challenge,
// and the daemon compares that with the digest of the password in its
// secrets file.
//
//   daemon:  user = auth_server(fd, settings, addr, "@DOVEXD: AUTHREQD ");
//            nullopt: refuse the module; "": no authentication asked
//   client:  on "@DOVEXD: AUTHREQD CHALLENGE":
//            auth_client(fd, user, CHALLENGE);
//
// Every digest is the streaming checksum with seed 0 (four zero bytes, then
// the data), encoded with base64_encode: 22 characters.  Buffers that held
// a password or the file it came from are cleared before they are given
// up; no password or response is ever reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovex {

// What authentication needs of a module: lp_auth_users(i),
// lp_secrets_file(i), lp_strict_modes(i).
struct auth_settings {
  std::string users;         // names split at spaces, commas and tabs
  std::string secrets_file;  // "USER:PASSWORD" lines
  bool strict_modes = true;  // refuse a secrets file others may access
};

// Daemon side.  Sends `leader`, the challenge and a newline, reads the
// "USER RESPONSE" line (the caller sets the time limit) and checks it.
// Returns the user name, "" when the module asks for no authentication
// (nothing is sent), nullopt when authentication failed; the caller reports
// the failure.  End of file ends the process as every line read does.
[[nodiscard]] std::optional<std::string> auth_server(
    int fd, const auth_settings& module, const char* addr, const char* leader);

// Client side: sends "USER RESPONSE\n" for the challenge text.  The password
// is the first of: the --password-file (getpassf), DOVEX_PASSWORD, the
// terminal prompt "Password: "; none of them gives the empty password.
// REQUIRES: `user` is not empty (the caller refuses that case first).
void auth_client(int fd, const char* user, const char* challenge);

// The following are for tests and for each other.

// The bits of `data`, six at a time, as characters of the standard alphabet
// (A-Z, a-z, 0-9, '+', '/'); a last partial group is zero-filled and no '='
// is appended: (len * 8 + 5) / 6 characters.
[[nodiscard]] std::string base64_encode(const uint8_t* data, size_t len);

// The response to `challenge` for `password`: the digest of the password's
// bytes followed by the challenge's, encoded (22 characters).
[[nodiscard]] std::string generate_hash(std::string_view password,
                                        std::string_view challenge);

// A fresh 22-character challenge for a client at `addr`: the digest of the
// address, the time, the process id and 16 bytes from the kernel's random
// source.  nullopt (reported) when the kernel gives no random bytes.
[[nodiscard]] std::optional<std::string> gen_challenge(const char* addr);

// The password of `user` in the module's secrets file (at most 98
// characters) into *out.  False when there is none: no file set, not
// readable, refused by `strict modes` (reported), or no line for the user.
// A line longer than 258 characters is skipped (reported, without its
// text).  The caller clears *out when it is done with it.
[[nodiscard]] bool get_secret(const auth_settings& module, const char* user,
                              std::string* out);

// The password in the client's password file `file` (nullptr: none asked
// for): its first non-empty line within the first 99 bytes.  nullopt when
// there is none, the file cannot be opened, or others may read or write it
// (each reported).  The caller clears the result when it is done with it.
[[nodiscard]] std::optional<std::string> getpassf(const char* file);

}  // namespace dovex
