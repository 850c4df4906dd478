// Daemon authentication: the text encoding, the response digest, the
// secrets file, the client's password sources, and whole exchanges between
// the daemon side here and a client in a child process.
#include "daemon/authenticate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "io/io.h"
#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sock_pair.h"
#include "util/message.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

// Both ends of an exchange use this text: auth_server sends it, and the child strips it again. The
// trailing space belongs to it, so what follows its 18 characters is the bare challenge.
constexpr char leader[] = "@DOVEXD: AUTHREQD ";
constexpr uid_t nobody = 65534;

// Every message of the process under test, in order.
std::string messages;
// Adds no separator, so the newlines in the expected logs are part of the messages themselves.
void capture_message(log_kind, const char* buf, size_t len) {
  messages.append(buf, len);
}
void drop_message(log_kind, const char*, size_t) {}

// An empty vector may hand over a null data pointer, with length 0.
std::string bytes_text(const std::vector<uint8_t>& v) {
  return base64_encode(v.data(), v.size());
}

// True for the empty string too, so callers check the length separately. A '=' is rejected, which
// is how padding would show up.
bool is_base64_text(const std::string& s) {
  return s.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstu"
             "vwxyz0123456789+/") == std::string::npos;
}

// A failed ASSERT here returns only from this helper; the calling test carries on with the failure
// recorded.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  close(fd);
  // The mode given to open applies only to a file it creates and is reduced by the umask. chmod
  // sets exact bits such as 0604, on which the access checks under test depend.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// What auth_server returns for an admitted user, or for a refusal
// (nullptr).
std::optional<std::string> user_or_none(const char* name) {
  // Building a std::string from a null pointer is undefined, so this case has to be split off
  // first.
  if (name == nullptr)
    return std::nullopt;
  return name;
}

// Reads one line ending in a newline from the blocking descriptor `fd`,
// without it; nullopt at end of file first.
std::optional<std::string> read_plain_line(int fd) {
  std::string line;
  char c;
  // One byte at a time, so that nothing after the newline is taken from the socket. A read error
  // counts as end of file, and an unfinished line is dropped.
  while (read(fd, &c, 1) == 1) {
    if (c == '\n')
      return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// How the client child ended.
enum client_exit {
  CLIENT_ANSWERED = 0,      // read a well-formed challenge and answered it
  CLIENT_NO_CHALLENGE = 3,  // the daemon side sent nothing
  CLIENT_BAD_CHALLENGE = 4,
};

// The default values are also the result when fork fails: no user, an empty log and status -1.
struct exchange_result {
  std::optional<std::string> user;  // what auth_server returned
  std::string log;                  // the daemon side's messages
  int client_status = -1;           // a client_exit, or -1 if it died
};

// Runs auth_server here against `answer` in a child process, which gets its
// end of a socket pair and the challenge text it received.  The child is a
// session of its own, without a terminal, and its messages go nowhere.
exchange_result run_exchange(
    const auth_settings& module,
    const std::function<void(int fd, const std::string& challenge)>& answer) {
  exchange_result result;
  sock_pair sock;
  const pid_t pid = fork();
  if (pid == 0) {
    // Without this, a client with no other password source would prompt on the terminal the tests
    // were started from and wait there.
    setsid();
    set_message_sink(drop_message);
    // The child's copy of the daemon end must go. If it stayed open, the child would never see end
    // of file on its own end when the daemon side sends nothing and closes.
    sock.close_a();
    const std::optional<std::string> line = read_plain_line(sock.b);
    if (!line)
      _exit(CLIENT_NO_CHALLENGE);
    // rfind with position 0 matches only at the start of the line. Without the leader the
    // challenge becomes empty and fails the length check below.
    const std::string challenge =
        line->rfind(leader, 0) == 0 ? line->substr(strlen(leader)) : "";
    if (challenge.size() != 22 || !is_base64_text(challenge)) {
      (void)write(sock.b, "\n", 1);  // a line, so that the daemon side goes on
      _exit(CLIENT_BAD_CHALLENGE);
    }
    answer(sock.b, challenge);
    // Output that the answer left queued has to leave before _exit, which flushes no user-space
    // buffers.
    io_flush();
    // The child is a copy of the whole test process. Returning, or calling exit, would let it run
    // on into the remaining tests or their exit handlers.
    _exit(CLIENT_ANSWERED);
  }
  // Done only after the fork, since the child needs this end. With the parent's copy closed, a
  // child that dies shows up as end of file.
  sock.close_b();
  if (pid < 0)
    return result;
  io_set_timeout(30);  // a stuck exchange ends the test instead of hanging
  // The log must cover this exchange alone, because tests call this function once per case in a
  // loop.
  messages.clear();
  result.user = auth_server(sock.a, module, "127.0.0.1", leader);
  result.log = messages;
  io_set_timeout(0);
  // Must come before waitpid. When the module asks for no authentication, the child is still
  // waiting for a line, and only this close gives it the end of file that makes it exit; waiting
  // first would deadlock.
  sock.close_a();
  int status = 0;
  // A child killed by a signal has no exit code, so client_status keeps its -1.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.client_status = WEXITSTATUS(status);
  return result;
}

// The client side as the program runs it, with its password sources.
struct client_setup {
  std::string user;
  const char* env_password = nullptr;   // DOVEX_PASSWORD, nullptr: unset
  const char* password_file = nullptr;  // --password-file
};

exchange_result run_client_exchange(const auth_settings& module,
                                    const client_setup& client) {
  // This body runs in the child, so its changes to the environment, opt and run end with that
  // process and do not reach the next case.
  return run_exchange(module, [&](int fd, const std::string& challenge) {
    // An empty string sets the variable to an empty password, which differs from leaving it unset.
    // The unset branch also removes a value inherited from the parent.
    if (client.env_password)
      setenv("DOVEX_PASSWORD", client.env_password, 1);
    else
      unsetenv("DOVEX_PASSWORD");
    if (client.password_file)
      opt.password_file = client.password_file;
    // Root-run tests create files owned by root, so the client's ownership check is active and
    // still passes.
    run.am_root = getuid() == 0;
    auth_client(fd, client.user.c_str(), challenge.c_str());
  });
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    // A value from the surrounding shell would otherwise act as a password source and add lines to
    // the messages getpassf is expected to log.
    unsetenv("DOVEX_PASSWORD");
    set_message_sink(capture_message);
    messages.clear();
    // A fatal failure in SetUp keeps the test body from running, so no test writes its files
    // without the scratch directory.
    ASSERT_TRUE(dir_.entered());
  }
  void TearDown() override {
    unsetenv("DOVEX_PASSWORD");
    reset_process_state();
  }
  std::string path(const char* name) const { return dir_.path() + "/" + name; }

  // googletest builds a new fixture object for every test, so each one gets its own scratch_dir
  // object and file names such as "secrets" can be reused.
  scratch_dir dir_{"auth"};
};

TEST_F(AuthTest, Base64HasNoPadding) {
  // Sixteen bytes are 128 bits, so the text has (128 + 5) / 6 = 22 characters, the length of every
  // digest here.
  std::vector<uint8_t> sixteen;
  for (uint8_t i = 0; i < 16; ++i)
    sixteen.push_back(i);
  // Example: 'f' is 01100110. The first six bits, 011001, are 25 or 'Z'; the remaining 10 is
  // filled to 100000, 32 or 'g', giving "Zg".
  const struct {
    std::vector<uint8_t> data;
    const char* text;
  } cases[] = {
      {sixteen, "AAECAwQFBgcICQoLDA0ODw"},
      // RFC 4648 section 10, with the trailing '=' removed.
      {{}, ""},
      {{'f'}, "Zg"},
      {{'f', 'o'}, "Zm8"},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg"},
      {{'f', 'o', 'o', 'b', 'a'}, "Zm9vYmE"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      // The last two characters of the alphabet and a zero-filled group.
      {{0xfb, 0xff, 0xfe}, "+//+"},
      {{0xff, 0xfe}, "//4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bytes_text(c.data), c.text);
  }
}

TEST_F(AuthTest, ResponseIsTheStreamingChecksumWithSeedZero) {
  // MD4 of the four zero seed bytes alone, in base64.
  EXPECT_EQ(generate_hash("", ""), "GwawA31EvMkfCyZT5OXM1Q");

  const std::string challenge = "AAECAwQFBgcICQoLDA0ODw";
  // 4 + 38 + 22 = 64: the unpadded state after one block; the others pad,
  // cross block boundaries in the password, or span several blocks.
  for (size_t n : {0u, 1u, 37u, 38u, 39u, 60u, 98u, 102u, 300u}) {
    SCOPED_TRACE(n);
    std::string password;
    // Gives the printable characters '!' to 'z', repeating after 90, so neighbouring bytes differ
    // and a dropped or shifted byte changes the digest.
    for (size_t i = 0; i < n; ++i)
      password.push_back(static_cast<char>('!' + i % 90));
    run.checksum_seed = 0;
    // The streaming checksum takes no handle, so this digest is finished with sum_end before
    // generate_hash starts its own. Feeding password and challenge in two updates equals digesting
    // them joined.
    sum_init();
    sum_update(password.data(), password.size());
    sum_update(challenge.data(), challenge.size());
    uint8_t sum[sum_length];
    sum_end(sum);
    const std::string expected = base64_encode(sum, sizeof sum);
    EXPECT_EQ(generate_hash(password, challenge), expected);
    EXPECT_EQ(expected.size(), 22u);
  }
}

TEST_F(AuthTest, ChallengesDifferAndAreBase64Text) {
  const std::optional<std::string> a = gen_challenge("127.0.0.1");
  const std::optional<std::string> b = gen_challenge("127.0.0.1");
  // An address longer than the 16 bytes it has in the input.
  const std::optional<std::string> c =
      gen_challenge("255.255.255.255.extra.text");
  // Must be fatal, because the loop below dereferences all three.
  ASSERT_TRUE(a && b && c);
  for (const std::string* s : {&*a, &*b, &*c}) {
    EXPECT_EQ(s->size(), 22u);
    EXPECT_TRUE(is_base64_text(*s)) << *s;
  }
  // Address and process id are the same for both, and the time may be too, so the difference has
  // to come from the random bytes.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(messages, "");
}

// Each line sets a trap: a comment, a name without a colon, a carriage return that is not part of
// the password, two users differing only in case, a password containing a colon and ending in a
// space, and an empty password.
constexpr char module_secrets[] =
    "# users of the test module\n"
    "carol\n"
    "alice:right\r\n"
    "Bob:upper\n"
    "bob:s3cret\n"
    "dave:dpw\n"
    "colon:pa:ss word: \n"
    "empty:\n";

TEST_F(AuthTest, ExchangeAdmitsOnlyListedUsersWithTheirPassword) {
  const std::string secrets = path("secrets");
  write_file(secrets, module_secrets, 0600);
  const std::string pwfile = path("pw");
  write_file(pwfile, "\nright\nsecond line\n", 0600);
  const std::string open_pwfile = path("pw-open");
  // Holds a wrong password, so the case using it is admitted only if the file is really ignored
  // and the variable used.
  write_file(open_pwfile, "wrong\n", 0644);
  // Mixes the three separators. Bob and dave have secrets but are not listed; carol is listed but
  // has no password. Each must be refused for its own reason.
  const auth_settings module{"alice, bob,colon\tempty,carol", secrets, true};

  const struct {
    const char* what;
    client_setup client;
    const char* admitted;  // nullptr: refused
  } cases[] = {
      {"good password", {"alice", "right"}, "alice"},
      {"second listed user", {"bob", "s3cret"}, "bob"},
      {"wrong password", {"alice", "wrong"}, nullptr},
      {"password of another user", {"alice", "s3cret"}, nullptr},
      {"wrong case of user", {"Bob", "upper"}, nullptr},
      {"user not in auth users", {"dave", "dpw"}, nullptr},
      {"user without a line", {"carol", ""}, nullptr},
      {"password with ':' and ' '", {"colon", "pa:ss word: "}, "colon"},
      {"password cut at its second ':'", {"colon", "pa"}, nullptr},
      {"password file's first non-empty line",
       {"alice", nullptr, "pw"},
       "alice"},
      {"password file wins over the variable",
       {"alice", "wrong", "pw"},
       "alice"},
      {"other-accessible password file: the variable",
       {"alice", "right", "pw-open"},
       "alice"},
      {"missing password file: the variable",
       {"alice", "right", "none"},
       "alice"},
      // The child has no terminal: the prompt gives the empty password.
      {"no source at all", {"empty"}, "empty"},
      {"empty password is still checked", {"alice"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client_setup client = c.client;
    // Declared outside the if because client.password_file points into it until the exchange is
    // over.
    std::string file;
    if (client.password_file) {
      file = path(client.password_file);
      client.password_file = file.c_str();
    }
    const exchange_result got = run_client_exchange(module, client);
    // Refused clients must have answered too, which shows that the refusal came from checking the
    // answer and not from a broken exchange.
    EXPECT_EQ(got.client_status, CLIENT_ANSWERED);
    EXPECT_EQ(got.user, user_or_none(c.admitted));
    EXPECT_EQ(got.log, "");
  }
}

TEST_F(AuthTest, ModuleWithoutAuthUsersSendsNothing) {
  // If a challenge did arrive, the child would exit with 9, not CLIENT_NO_CHALLENGE. The secrets
  // file named here is never created.
  const exchange_result got = run_exchange(
      {"", path("secrets"), true}, [](int, const std::string&) { _exit(9); });
  // The empty name means access without authentication; nullopt would be a refusal.
  EXPECT_EQ(got.user, std::optional<std::string>(""));
  EXPECT_EQ(got.client_status, CLIENT_NO_CHALLENGE);
}

TEST_F(AuthTest, SecretsFileOthersMayAccessNeedsStrictModesOff) {
  const std::string secrets = path("secrets");
  write_file(secrets, module_secrets, 0644);
  // User and password are right in both cases, so only the strict setting decides the outcome.
  const struct {
    bool strict;
    const char* admitted;
    const char* log;
  } cases[] = {
      {true, nullptr,
       "secrets file must not be other-accessible (see strict modes option)\n"
       "continuing without secrets file\n"},
      {false, "alice", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strict ? "strict modes" : "strict modes = no");
    const exchange_result got =
        run_client_exchange({"alice", secrets, c.strict}, {"alice", "right"});
    EXPECT_EQ(got.user, user_or_none(c.admitted));
    EXPECT_EQ(got.log, c.log);
  }
}

TEST_F(AuthTest, SecretsFileOfAnotherOwnerIsRefusedWhenRoot) {
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to give the file away";
  const std::string secrets = path("secrets");
  write_file(secrets, module_secrets, 0600);
  ASSERT_EQ(chown(secrets.c_str(), nobody, nobody), 0);
  // Set in this process because get_secret is called directly, without a client child.
  run.am_root = true;
  std::string out;
  EXPECT_FALSE(get_secret({"alice", secrets, true}, "alice", &out));
  EXPECT_EQ(messages,
            "secrets file must be owned by root when running as root (see "
            "strict modes)\n"
            "continuing without secrets file\n");
  messages.clear();
  // With strict modes off the owner no longer matters, and root can read the file despite its
  // mode.
  EXPECT_TRUE(get_secret({"alice", secrets, false}, "alice", &out));
  EXPECT_EQ(out, "right");
  EXPECT_EQ(messages, "");
}

TEST_F(AuthTest, OverlongSecretsLineIsSkippedWhole) {
  const std::string secrets = path("secrets");
  // Cut after 258 characters, the first line would leave a line
  // "mallory:tail" behind.
  const std::string at_limit = "edge:" + std::string(253, 'e');  // 258
  write_file(secrets,
             std::string(258, 'x') + "mallory:tail\n" + at_limit + "\n" +
                 "alice:right\n" + "long:" + std::string(120, 'p') + "\n" +
                 std::string(300, 'y'),  // last line, no newline
             0600);
  const auth_settings module{"alice mallory edge long", secrets, true};
  const std::string skipped_first = "secrets file " + secrets +
                                    ": line 1 is longer than 258 characters, "
                                    "skipped\n";
  const struct {
    const char* what;
    std::string user;
    std::string password;
    const char* admitted;
  } cases[] = {
      {"tail of the long line", "mallory", "tail", nullptr},
      // Read whole, and its password used up to 98 characters.
      {"line of exactly 258 characters", "edge", std::string(98, 'e'), "edge"},
      {"line after the long one", "alice", "right", "alice"},
      {"password beyond 98 characters", "long", std::string(120, 'p'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const exchange_result got =
        run_client_exchange(module, {c.user, c.password.c_str()});
    EXPECT_EQ(got.user, user_or_none(c.admitted));
    EXPECT_EQ(got.log.substr(0, skipped_first.size()), skipped_first);
    EXPECT_EQ(got.log.find("xxx"), std::string::npos);  // no line's text
  }
  // A user without a line reads to the end, where the last line is too
  // long as well.
  std::string out;
  messages.clear();
  EXPECT_FALSE(get_secret(module, "carol", &out));
  EXPECT_EQ(messages, skipped_first + "secrets file " + secrets +
                          ": line 5 is longer than 258 characters, skipped\n");
}

TEST_F(AuthTest, ResponseLineMustCarryExactlyTheResponse) {
  const std::string secrets = path("secrets");
  write_file(secrets, module_secrets, 0600);
  const auth_settings module{"alice", secrets, true};
  const struct {
    const char* what;
    // Builds the line to send from the correct response. The lambdas capture nothing, so they
    // convert to plain function pointers.
    std::string (*line)(const std::string& response);
    bool admitted;
  } cases[] = {
      {"as the client sends it",
       [](const std::string& r) { return "alice " + r; }, true},
      {"blanks around the words, a word after",
       [](const std::string& r) { return "\t alice  " + r + " more"; }, true},
      {"one character more",
       [](const std::string& r) { return "alice " + r + "A"; }, false},
      {"one character less",
       [](const std::string& r) { return "alice " + r.substr(0, 21); }, false},
      {"last character changed",
       [](const std::string& r) {
         // The last character carries only 2 of the digest's 128 bits; the other 4 are fill. 'A'
         // and 'B' differ in fill alone and would decode to the same bytes, so the texts
         // themselves must be compared.
         return "alice " + r.substr(0, 21) + (r[21] == 'A' ? "B" : "A");
       },
       false},
      {"no response", [](const std::string&) { return std::string("alice"); },
       false},
      {"user name over 99 characters",
       [](const std::string& r) { return std::string(100, 'a') + " " + r; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const exchange_result got =
        run_exchange(module, [&](int fd, const std::string& challenge) {
          // The digest is made from the right password and the live challenge, so any refusal is
          // due to the shape of the line. It is written directly because auth_client sends only
          // well-formed lines.
          const std::string line =
              c.line(generate_hash("right", challenge)) + "\n";
          (void)write(fd, line.data(), line.size());
        });
    EXPECT_EQ(got.user, user_or_none(c.admitted ? "alice" : nullptr));
  }
}

TEST_F(AuthTest, PasswordFileGivesItsFirstNonEmptyLine) {
  const struct {
    const char* what;
    std::string text;
    mode_t mode;
    const char* env;
    std::optional<std::string> password;
    const char* log;
  } cases[] = {
      {"several lines", "\r\n\nfirst one\r\nsecond\n", 0600, nullptr,
       "first one", ""},
      {"no newline", "only", 0400, nullptr, "only", ""},
      {"first 99 bytes only", std::string(120, 'p') + "\n", 0600, nullptr,
       std::string(99, 'p'), ""},
      {"the variable set as well", "pw\n", 0600, "env", "pw",
       "DOVEX_PASSWORD environment variable ignored\n"},
      {"no line at all", "\n\r\n", 0600, nullptr, std::nullopt, ""},
      {"no line, the variable set", "", 0600, "env", std::nullopt,
       "using DOVEX_PASSWORD environment variable.\n"},
      {"others may read it", "pw\n", 0604, nullptr, std::nullopt,
       "password file must not be other-accessible\n"
       "continuing without password file\n"},
      {"others may write it, the variable set", "pw\n", 0602, "env",
       std::nullopt,
       "password file must not be other-accessible\n"
       "continuing without password file\n"
       "using DOVEX_PASSWORD environment variable.\n"},
  };
  const std::string file = path("pw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, c.text, c.mode);
    // This runs in the test process itself, so a value from the previous case has to be removed
    // explicitly.
    if (c.env)
      setenv("DOVEX_PASSWORD", c.env, 1);
    else
      unsetenv("DOVEX_PASSWORD");
    messages.clear();
    // Even when the log says the variable is being used, the result is nullopt: getpassf only
    // announces the fallback, and its caller reads the variable.
    EXPECT_EQ(getpassf(file.c_str()), c.password);
    EXPECT_EQ(messages, c.log);
  }
}

TEST_F(AuthTest, PasswordFileThatCannotBeUsed) {
  const std::string missing = path("missing");
  const struct {
    const char* env;
    std::string log;
  } cases[] = {
      {nullptr, "could not open password file \"" + missing + "\"\n"},
      {"env", "could not open password file \"" + missing +
                  "\"\n"
                  "falling back to DOVEX_PASSWORD environment variable.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? "variable set" : "variable unset");
    if (c.env)
      setenv("DOVEX_PASSWORD", c.env, 1);
    else
      unsetenv("DOVEX_PASSWORD");
    messages.clear();
    EXPECT_EQ(getpassf(missing.c_str()), std::nullopt);
    EXPECT_EQ(messages, c.log);
  }
  messages.clear();
  EXPECT_EQ(getpassf(nullptr), std::nullopt);  // no --password-file
  EXPECT_EQ(messages, "");

  // The checks above have already run and still count; only the ownership part is skipped.
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to give the file away";
  const std::string file = path("pw");
  write_file(file, "pw\n", 0600);
  ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0);
  run.am_root = true;
  // The loop above ended with the variable set, which would add a fallback message to the expected
  // two.
  unsetenv("DOVEX_PASSWORD");
  EXPECT_EQ(getpassf(file.c_str()), std::nullopt);
  EXPECT_EQ(messages,
            "password file must be owned by root when running as root\n"
            "continuing without password file\n");
}

// Reads one line from the non-blocking `fd`, waiting up to 10 s for each
// piece; nullopt at end of file or timeout.
std::optional<std::string> read_line_within(int fd) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole line, so a slow sender can take longer than
    // 10 s in total.
    if (poll(&p, 1, 10000) <= 0)
      return std::nullopt;
    char c;
    const ssize_t n = read(fd, &c, 1);
    // poll can report a descriptor as ready when the read then finds nothing; that is no end of
    // input, so wait again.
    if (n < 0 && errno == EAGAIN)
      continue;
    if (n <= 0)
      return std::nullopt;
    if (c == '\n')
      return line;
    line.push_back(c);
  }
}

// Waits up to 10 s for `want` in what the terminal's master side shows,
// collecting it into `*seen`; false on timeout or end.
bool read_terminal_until(int master, const std::string& want,
                         std::string* seen) {
  // Text already collected is searched before waiting. A read may also bring in more than `want`,
  // so the caller has to look at what follows it in `*seen`.
  while (seen->find(want) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
      return false;
    char buf[256];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0)
      return false;
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST_F(AuthTest, PromptReadsFromTheTerminalWithoutEcho) {
  // O_NOCTTY keeps the test process from taking the pseudo-terminal as its own controlling
  // terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a static buffer, so the name is copied at once.
  const std::string slave = ptsname(master);
  sock_pair sock;
  const std::string challenge = "AAECAwQFBgcICQoLDA0ODw";
  const pid_t pid = fork();
  if (pid == 0) {
    // A new session whose controlling terminal is the pseudo-terminal.
    setsid();
    // Opened without O_NOCTTY by a session leader that has no terminal, so on Linux it becomes the
    // controlling terminal the prompt can find.
    const int tty = open(slave.c_str(), O_RDWR);
    if (tty < 0)
      _exit(2);
    termios before;
    tcgetattr(tty, &before);
    // Echo is forced on first, so finding it on afterwards shows that the prompt restored it.
    before.c_lflag |= ECHO;
    tcsetattr(tty, TCSANOW, &before);
    set_message_sink(drop_message);
    // SetUp removed DOVEX_PASSWORD and no password file is set, so the terminal prompt is the only
    // source left.
    auth_client(sock.b, "alice", challenge.c_str());
    io_flush();
    termios after;
    tcgetattr(tty, &after);
    _exit((after.c_lflag & ECHO) ? 0 : 5);  // echo is back on
  }
  ASSERT_GT(pid, 0);
  std::string seen;
  // Typing before the prompt appears could reach the terminal while echo is still on, and the
  // input would then show up.
  EXPECT_TRUE(read_terminal_until(master, "Password: ", &seen)) << seen;
  ASSERT_EQ(write(master, "typed pw\n", 9), 9);
  const std::optional<std::string> answer = read_line_within(sock.a);
  EXPECT_EQ(answer, "alice " + generate_hash("typed pw", challenge));
  int status = 0;
  // The child must be gone before the terminal is drained below, since its exit closes the last
  // slave descriptor.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // After the prompt the terminal showed only the newline, not the input.
  std::string rest = seen.substr(seen.find("Password: ") + 10);
  char buf[256];
  ssize_t n;
  // On Linux, reading the master fails once no slave is open, and that ends this loop after the
  // remaining output.
  while ((n = read(master, buf, sizeof buf)) > 0)
    rest.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(rest.find("typed"), std::string::npos) << rest;
  // With echo off, the typed newline does not show by itself, so the prompt has to print one for
  // later output to start on a fresh line.
  EXPECT_NE(rest.find('\n'), std::string::npos) << rest;
  close(master);
}

}  // namespace
}  // namespace dovex
