#include "daemon/authenticate.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "checksum/mdfour.h"
#include "io/io.h"
#include "util/message.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/syscall.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

// Characters of a challenge and of a response.
constexpr size_t response_length = 22;
// The "USER RESPONSE" line: read_line stores at most one byte less than its
// limit, so at most 257 characters.
constexpr size_t auth_line_limit = 258;
// Longest user name the response line may carry.
constexpr size_t max_user_length = 99;
// Longest secrets-file line; a longer one is skipped whole.
constexpr size_t max_secret_line = 258;
// Characters of a secrets-file password that are used.
constexpr size_t max_secret_length = 98;
// Bytes of the client's password file that are looked at.
constexpr size_t password_file_bytes = 99;
// Characters of a typed password that are kept.
constexpr size_t max_typed_password = 1024;
// Kernel random bytes in every challenge.
constexpr size_t challenge_random_bytes = 16;

constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Overwrites the characters of `s` and empties it.  Strings that hold a
// password reserve their room first, so no reallocation leaves a copy.
void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// The streaming checksum with seed 0 on a state of its own: the shared one
// of checksum/checksum.h cannot be cleared, and this one holds password
// bytes.  Cleared when it goes.
class local_sum {
 public:
  local_sum() {
    mdfour_begin(&md_);
    const uint8_t seed[4] = {0, 0, 0, 0};
    update(seed, sizeof seed);
  }
  ~local_sum() {
    explicit_bzero(&md_, sizeof md_);
    explicit_bzero(held_, sizeof held_);
  }
  local_sum(const local_sum&) = delete;
  local_sum& operator=(const local_sum&) = delete;

  // As sum_update: whole 64-byte blocks are digested, the rest is held.
  void update(const uint8_t* p, size_t n) {
    if (n == 0)
      return;  // an empty view may have no data pointer
    if (residue_ + n < sizeof held_) {
      std::memcpy(held_ + residue_, p, n);
      residue_ += n;
      return;
    }
    if (residue_ > 0) {
      const size_t top_up = sizeof held_ - residue_;
      std::memcpy(held_ + residue_, p, top_up);
      mdfour_update(&md_, held_, sizeof held_);
      p += top_up;
      n -= top_up;
    }
    const size_t whole = n - n % sizeof held_;
    mdfour_update(&md_, p, whole);
    residue_ = n - whole;
    std::memcpy(held_, p + whole, residue_);
  }
  void update(std::string_view s) {
    update(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  // As sum_end: the held bytes pad and finalise.
  void end(uint8_t* out) {
    if (residue_ > 0)
      mdfour_update(&md_, held_, residue_);
    residue_ = 0;
    mdfour_result(&md_, out);
  }

 private:
  mdfour_ctx md_;
  uint8_t held_[64];
  size_t residue_ = 0;
};

// The MD4 rounds keep message words and the padding block in their stack
// frames; this overwrites the stack below the caller's frame, where they
// were, after a digest of a password.
__attribute__((noinline)) void clear_stack_below() {
  char scratch[2048];
  explicit_bzero(scratch, sizeof scratch);
}

// A fixed buffer that holds secret bytes and is cleared when it goes.
template <size_t N>
struct secret_buffer {
  char bytes[N];
  secret_buffer() = default;
  ~secret_buffer() { explicit_bzero(bytes, N); }
  secret_buffer(const secret_buffer&) = delete;
  secret_buffer& operator=(const secret_buffer&) = delete;
};

// Compares in a time that depends on neither response's characters: all
// 22 are looked at whatever differs, and a received response of another
// length fails on the same path.
bool responses_match(const std::string& expected, std::string_view got) {
  unsigned char padded[response_length] = {};
  std::memcpy(padded, got.data(), std::min(got.size(), response_length));
  unsigned diff = got.size() == response_length ? 0 : 1;
  for (size_t i = 0; i < response_length; ++i)
    diff |= static_cast<unsigned char>(expected[i]) ^ padded[i];
  return diff == 0;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// The next white-space separated word of `text` from `*at` on.
std::string_view next_word(std::string_view text, size_t* at) {
  while (*at < text.size() && is_space(text[*at]))
    ++*at;
  const size_t start = *at;
  while (*at < text.size() && !is_space(text[*at]))
    ++*at;
  return text.substr(start, *at - start);
}

// True when `user` is one of the words of `users` (case counts).
bool user_listed(const std::string& users, std::string_view user) {
  size_t at = 0;
  while (at < users.size()) {
    const size_t end = users.find_first_of(" ,\t", at);
    const size_t stop = end == std::string::npos ? users.size() : end;
    if (stop > at && std::string_view(users).substr(at, stop - at) == user)
      return true;
    at = stop + 1;
  }
  return false;
}

// Stores `v` at `p`, least significant byte first.
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The password of `user` in the secrets file open at `fd`, read as whole
// lines: a line over max_secret_line characters is dropped up to its
// newline, never cut into pieces (its tail would read as a line of its
// own, and so could name any user).
bool find_secret(int fd, const char* path, std::string_view user,
                 std::string* out) {
  secret_buffer<4096> chunk;
  secret_buffer<max_secret_line> line;
  size_t len = 0;
  bool overlong = false;
  int line_number = 0;

  // Looks at the line gathered so far; true when it is the user's.
  auto end_line = [&]() {
    ++line_number;
    const size_t n = len;
    len = 0;
    if (overlong) {
      overlong = false;
      rprintf(KIND_ERROR,
              "secrets file %s: line %d is longer than %zu characters, "
              "skipped\n",
              path, line_number, max_secret_line);
      return false;
    }
    const std::string_view text(line.bytes, n);
    if (text.empty() || text[0] == '#')
      return false;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.substr(0, colon) != user)
      return false;
    out->assign(text.substr(colon + 1, max_secret_length));
    return true;
  };

  for (;;) {
    const ssize_t got = safe_read(fd, chunk.bytes, sizeof chunk.bytes);
    if (got < 0)
      return false;
    if (got == 0)
      return (len > 0 || overlong) && end_line();
    for (ssize_t i = 0; i < got; ++i) {
      const char c = chunk.bytes[i];
      if (c == '\r')
        continue;
      if (c == '\n') {
        if (end_line())
          return true;
        continue;
      }
      if (len == max_secret_line)
        overlong = true;
      else if (!overlong)
        line.bytes[len++] = c;
    }
  }
}

// Reads one line from the controlling terminal with echo off, after
// writing the prompt there.  The empty password when there is no terminal.
// Holds the typed bytes until cleared or destroyed.
class typed_password {
 public:
  typed_password() = default;
  ~typed_password() { clear(); }
  typed_password(const typed_password&) = delete;
  typed_password& operator=(const typed_password&) = delete;

  std::string_view read(const char* prompt) {
    const unique_fd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty)
      return {};
    termios saved;
    const bool restore = tcgetattr(tty.get(), &saved) == 0;
    if (restore) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
      (void)tcsetattr(tty.get(), TCSAFLUSH, &quiet);
    }
    (void)full_write(tty.get(), prompt, strlen(prompt));
    for (;;) {
      char c;
      const ssize_t n = safe_read(tty.get(), &c, 1);
      if (n <= 0 || c == '\n')
        break;
      if (len_ < sizeof buf_.bytes)
        buf_.bytes[len_++] = c;
    }
    if (restore)
      (void)tcsetattr(tty.get(), TCSAFLUSH, &saved);
    // The newline the user typed was not echoed.
    (void)full_write(tty.get(), "\n", 1);
    return {buf_.bytes, len_};
  }

  void clear() {
    explicit_bzero(buf_.bytes, sizeof buf_.bytes);
    len_ = 0;
  }

 private:
  secret_buffer<max_typed_password> buf_;
  size_t len_ = 0;
};

}  // namespace

std::string base64_encode(const uint8_t* data, size_t len) {
  std::string out;
  out.reserve((len * 8 + 5) / 6);
  uint32_t bits = 0;
  int nbits = 0;
  for (size_t i = 0; i < len; ++i) {
    bits = (bits << 8) | data[i];
    nbits += 8;
    while (nbits >= 6) {
      nbits -= 6;
      out.push_back(base64_alphabet[(bits >> nbits) & 0x3f]);
    }
  }
  if (nbits > 0)
    out.push_back(base64_alphabet[(bits << (6 - nbits)) & 0x3f]);
  return out;
}

std::string generate_hash(std::string_view password,
                          std::string_view challenge) {
  uint8_t digest[mdfour_digest_length];
  {
    local_sum sum;
    sum.update(password);
    sum.update(challenge);
    sum.end(digest);
  }
  clear_stack_below();
  return base64_encode(digest, sizeof digest);
}

std::optional<std::string> gen_challenge(const char* addr) {
  // The address, time and process id make challenges to different clients
  // and at different moments differ; the kernel's random bytes make them
  // unpredictable, which the others are not.
  uint8_t input[32 + challenge_random_bytes] = {};
  std::memcpy(input, addr, strnlen(addr, 16));
  timeval now;
  gettimeofday(&now, nullptr);
  put_le32(input + 16, static_cast<uint32_t>(now.tv_sec));
  put_le32(input + 20, static_cast<uint32_t>(now.tv_usec));
  put_le32(input + 24, static_cast<uint32_t>(getpid()));
  size_t have = 0;
  while (have < challenge_random_bytes) {
    const ssize_t n =
        getrandom(input + 32 + have, challenge_random_bytes - have, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      rprintf(KIND_ERROR, "getrandom failed: %s\n", strerror(errno));
      return std::nullopt;
    }
    have += static_cast<size_t>(n);
  }
  uint8_t digest[mdfour_digest_length];
  local_sum sum;
  sum.update(input, sizeof input);
  sum.end(digest);
  return base64_encode(digest, sizeof digest);
}

bool get_secret(const auth_settings& module, const char* user,
                std::string* out) {
  if (module.secrets_file.empty())
    return false;
  const char* path = module.secrets_file.c_str();
  // One descriptor for the checks and the read, so that the file checked
  // is the file read.
  const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd)
    return false;
  struct stat st;
  bool refused = true;
  if (fstat(fd.get(), &st) < 0) {
    rprintf(KIND_ERROR, "stat(%s) : %s\n", path, strerror(errno));
  } else if (module.strict_modes && (st.st_mode & (S_IROTH | S_IWOTH))) {
    rprintf(KIND_ERROR,
            "secrets file must not be other-accessible (see strict modes "
            "option)\n");
  } else if (module.strict_modes && run.am_root && st.st_uid != 0) {
    rprintf(KIND_ERROR,
            "secrets file must be owned by root when running as root (see "
            "strict modes)\n");
  } else {
    refused = false;
  }
  if (refused) {
    rprintf(KIND_ERROR, "continuing without secrets file\n");
    return false;
  }
  out->clear();
  out->reserve(max_secret_length + 1);
  return find_secret(fd.get(), path, user, out);
}

std::optional<std::string> auth_server(int fd, const auth_settings& module,
                                       const char* addr, const char* leader) {
  if (module.users.empty())
    return std::string();
  const std::optional<std::string> challenge = gen_challenge(addr);
  if (!challenge)
    return std::nullopt;
  io_printf(fd, "%s%s\n", leader, challenge->c_str());

  char line[auth_line_limit + 1];
  if (!read_line(fd, line, auth_line_limit))
    return std::nullopt;
  const std::string_view text(line);
  size_t at = 0;
  const std::string_view user = next_word(text, &at);
  const std::string_view response = next_word(text, &at);
  if (response.empty() || user.size() > max_user_length)
    return std::nullopt;
  if (!user_listed(module.users, user))
    return std::nullopt;

  std::string name(user);
  std::string secret;
  if (!get_secret(module, name.c_str(), &secret)) {
    wipe(secret);
    return std::nullopt;
  }
  const std::string expected = generate_hash(secret, *challenge);
  wipe(secret);
  if (!responses_match(expected, response))
    return std::nullopt;
  return name;
}

void auth_client(int fd, const char* user, const char* challenge) {
  std::optional<std::string> from_file =
      getpassf(opt.password_file ? opt.password_file->c_str() : nullptr);
  const char* from_env = getenv("DOVEX_PASSWORD");
  typed_password typed;
  std::string_view password;
  if (from_file)
    password = *from_file;
  else if (from_env)
    password = from_env;
  else
    password = typed.read("Password: ");
  const std::string response = generate_hash(password, challenge);
  if (from_file)
    wipe(*from_file);
  typed.clear();
  io_printf(fd, "%s %s\n", user, response.c_str());
}

std::optional<std::string> getpassf(const char* file) {
  if (file == nullptr)
    return std::nullopt;
  const bool env_set = getenv("DOVEX_PASSWORD") != nullptr;
  const unique_fd fd(open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    rprintf(KIND_ERROR, "could not open password file \"%s\"\n", file);
    if (env_set)
      rprintf(KIND_ERROR,
              "falling back to DOVEX_PASSWORD environment variable.\n");
    return std::nullopt;
  }
  struct stat st;
  bool refused = true;
  if (fstat(fd.get(), &st) < 0) {
    rprintf(KIND_ERROR, "stat(%s) : %s\n", file, strerror(errno));
  } else if (st.st_mode & (S_IROTH | S_IWOTH)) {
    rprintf(KIND_ERROR, "password file must not be other-accessible\n");
  } else if (run.am_root && st.st_uid != 0) {
    rprintf(KIND_ERROR,
            "password file must be owned by root when running as root\n");
  } else {
    refused = false;
  }
  if (refused) {
    rprintf(KIND_ERROR, "continuing without password file\n");
    if (env_set)
      rprintf(KIND_ERROR, "using DOVEX_PASSWORD environment variable.\n");
    return std::nullopt;
  }

  secret_buffer<password_file_bytes> buf;
  size_t got = 0;
  while (got < sizeof buf.bytes) {
    const ssize_t n =
        safe_read(fd.get(), buf.bytes + got, sizeof buf.bytes - got);
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  const std::string_view text(buf.bytes, got);
  const size_t start = text.find_first_not_of("\r\n");
  if (start == std::string_view::npos) {
    // The variable is what the caller uses next: say so rather than that
    // it is ignored.
    if (env_set)
      rprintf(KIND_ERROR, "using DOVEX_PASSWORD environment variable.\n");
    return std::nullopt;
  }
  if (env_set)
    rprintf(KIND_ERROR, "DOVEX_PASSWORD environment variable ignored\n");
  const size_t end = text.find_first_of("\r\n", start);
  std::optional<std::string> password(std::in_place);
  password->reserve(password_file_bytes + 1);
  password->assign(text.substr(start, end == std::string_view::npos
                                          ? std::string_view::npos
                                          : end - start));
  return password;
}

}  // namespace dovex
