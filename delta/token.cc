// Token stream dispatch and the plain token format.
#include "delta/token.h"

#include <fnmatch.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "delta/fileio.h"
#include "io/io.h"
#include "util/exit.h"
#include "util/message.h"
#include "util/options.h"
#include "util/strings.h"

namespace dovex {

int compression_level = -1;

namespace {

// The "dont compress" list outside a daemon module, which also applies to
// plain client and remote-shell transfers.
// NEEDSWORK: a daemon module's own setting replaces it once the module
// parameter table exists.
constexpr const char* default_dont_compress =
    "*.gz *.tgz *.zip *.z *.rpm *.deb";

// Plain reader: one reused buffer, and the bytes of the current literal
// record not yet handed out.  A file's stream ends on a record boundary,
// so nothing carries over from one file to the next.
std::vector<char> recv_buf;
int32_t residue = 0;

[[noreturn]] void compression_missing() {
  not_built("compression");
}

void simple_send_token(int f, int32_t token, file_map* map, int64_t offset,
                       int64_t n) {
  for (int64_t done = 0; done < n;) {
    int32_t piece =
        static_cast<int32_t>(std::min<int64_t>(max_literal_piece, n - done));
    const char* data = map_ptr(map, offset + done, piece);
    write_int(f, piece);
    write_buf(f, data, static_cast<size_t>(piece));
    done += piece;
  }
  if (token != token_literal)
    write_int(f, -(token + 1));
}

int32_t simple_recv_token(int f, const char** data) {
  if (recv_buf.empty())
    recv_buf.resize(max_literal_piece);
  if (residue == 0) {
    int32_t i = read_int(f);
    if (i <= 0) {
      // -(b + 1) is the reference to block b.  Its negation is the only
      // arithmetic a caller does on it, and that overflows for INT32_MIN.
      if (i == INT32_MIN) {
        fatal(EXIT_PROTOCOL, "invalid block reference %d in token stream\n", i);
      }
      return i;
    }
    residue = i;
  }
  int32_t n = std::min(max_literal_piece, residue);
  read_buf(f, recv_buf.data(), static_cast<size_t>(n));
  residue -= n;
  *data = recv_buf.data();
  return n;
}

}  // namespace

void send_token(int f, int32_t token, file_map* map, int64_t offset, int64_t n,
                int32_t toklen) {
  (void)toklen;  // only the compressed format feeds matched blocks onward
  if (opt.do_compression)
    compression_missing();
  simple_send_token(f, token, map, offset, n);
}

int32_t recv_token(int f, const char** data) {
  if (opt.do_compression)
    compression_missing();
  return simple_recv_token(f, data);
}

void see_token(const char* data, int32_t len) {
  (void)data;
  (void)len;
  if (opt.do_compression)
    compression_missing();
}

int dont_compress_level(std::string_view patterns, std::string_view fname) {
  if (patterns.empty())
    return -1;
  if (patterns == "*")
    return 0;
  std::string list(patterns);
  std::string name(fname);
  strlower(list.data());
  strlower(name.data());
  // Only a single space separates patterns; empty fields are skipped.
  size_t start = 0;
  while (start <= list.size()) {
    size_t space = list.find(' ', start);
    if (space == std::string::npos)
      space = list.size();
    if (space > start) {
      std::string pattern = list.substr(start, space - start);
      // No flags: "*" also matches "/", so a suffix pattern matches a file
      // in any directory.
      if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
        return 0;
    }
    start = space + 1;
  }
  return -1;
}

void set_compression(const char* fname) {
  if (!opt.do_compression)
    return;
  compression_level = dont_compress_level(default_dont_compress, fname);
}

}  // namespace dovex
