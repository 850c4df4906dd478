// Target forms, the remote command vector, child exit statuses and the
// receiving side's destination directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "profile.h"
#include "roles/process.h"
#include "roles/receiving_side.h"
#include "roles/roles.h"
#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/path.h"
#include "util/run_state.h"

namespace dovex {
namespace {

class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }
};

TEST_F(RolesTest, FindColonIgnoresColonsAfterASlash) {
  struct {
    const char* arg;
    int colon;  // offset, -1 for none
  } cases[] = {
      {"./a:b", -1}, {"c:/x", 1}, {"a:b/c", 1}, {"plain", -1},
      {"h::m/p", 1}, {"/abs/x:y", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const char* got = find_colon(c.arg);
    EXPECT_EQ(got ? got - c.arg : -1, c.colon);
  }
}

TEST_F(RolesTest, ParseTargetForms) {
  struct {
    const char* arg;
    bool first;
    target_kind kind;
    const char* machine;
    const char* user;
    const char* path;
    int port;
  } cases[] = {
      {"./a:b", true, target_kind::local, "", "", "./a:b", 0},
      {"c:/x", true, target_kind::shell, "c", "", "/x", 0},
      {"u@h:p", true, target_kind::shell, "h", "u", "p", 0},
      {"h:", true, target_kind::shell, "h", "", "", 0},
      {"h::mod/p", true, target_kind::daemon, "h", "", "mod/p", 0},
      {"dovex://h:9000/m/p", true, target_kind::daemon, "h", "", "m/p", 9000},
      {"DOVEX://h", true, target_kind::daemon, "h", "", "", 0},
      {"u@h/x", true, target_kind::local, "", "", "u@h/x", 0},
      // The URL form is recognised in the first argument only.
      {"dovex://h/m/p", false, target_kind::shell, "dovex", "", "//h/m/p", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::optional<target> t = parse_target(c.arg, c.first);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->kind, c.kind);
    EXPECT_EQ(t->machine, c.machine);
    EXPECT_EQ(t->user, c.user);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->port, c.port);
  }
}

TEST_F(RolesTest, ParseTargetRefusesOptionLikeHostsAndBadPorts) {
  for (const char* arg : {"-oProxyCommand=x:p", "u@-x:p", "dovex://h:0/m",
                          "dovex://h:65536/m"}) {
    SCOPED_TRACE(arg);
    EXPECT_FALSE(parse_target(arg, true).has_value());
  }
}

// The port of a URL is read as --port reads its value: a number too large
// for an int saturates and is refused, never wrapped into the valid range.
TEST_F(RolesTest, ParseTargetUrlPorts) {
  struct {
    const char* arg;
    int port;  // 0: refused
  } cases[] = {
      {"dovex://h:1/m", 1},
      {"dovex://h:65535/m", 65535},
      {"dovex://h:0/m", 0},
      {"dovex://h:70000/m", 0},
      {"dovex://h:4294967377/m", 0},  // 2^32 + 81
      {"dovex://h:18446744073709551697/m", 0},
      {"dovex://h:-4294967215/m", 0},  // -(2^32) + 81
      {"dovex://h:abc/m", 0},
      {"dovex://h:/m", 0},
      {"dovex://h:80x/m", 80},  // trailing text ignored, as with --port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::optional<target> t = parse_target(c.arg, true);
    if (c.port == 0) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->machine, "h");
    EXPECT_EQ(t->port, c.port);
  }
}

TEST_F(RolesTest, RemoteCommandVector) {
  target t;
  t.kind = target_kind::shell;
  t.machine = "host";
  t.user = "me";
  t.path = "src";
  opt.dovex_path = "/opt/dovex";
  std::vector<std::string> argv;
  ASSERT_TRUE(build_remote_command(std::string("ssh  -p 22"), &t, argv));
  EXPECT_EQ(argv, (std::vector<std::string>{"ssh", "-p", "22", "-l", "me",
                                            "host", "/opt/dovex", "--server",
                                            "--sender", ".", "src"}));

  run.local_server = true;
  run.am_sender = true;
  t.path = "dst";
  ASSERT_TRUE(build_remote_command(std::nullopt, &t, argv));
  EXPECT_EQ(argv, (std::vector<std::string>{".", "dst"}));
}

TEST_F(RolesTest, RemoteCommandVectorHasABound) {
  target t;
  t.kind = target_kind::shell;
  t.machine = "host";
  std::string many;
  for (int i = 0; i < 95; ++i) many += "w ";
  std::vector<std::string> argv;
  EXPECT_FALSE(build_remote_command(many, &t, argv));
}

TEST_F(RolesTest, WaitProcessReportsExitCodesAndSignals) {
  struct {
    const char* what;
    int expected;
    const char* ending;
    void (*child)();
  } cases[] = {
      {"exit 0", 0, "exited with status 0", [] { _exit(0); }},
      {"exit 12", 12, "exited with status 12", [] { _exit(12); }},
      {"killed", EXIT_SIGNAL, "was killed by signal 9 (Killed)",
       [] { raise(SIGKILL); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) c.child();
    int status = 0;
    EXPECT_EQ(wait_process(pid, &status), c.expected);
    EXPECT_EQ(describe_ending(status), c.ending);
  }
  int status = 0;
  EXPECT_EQ(wait_process(getpid(), &status), EXIT_SIGNAL);  // not our child
  EXPECT_EQ(status, -1);
  EXPECT_EQ(describe_ending(status), "ended in a way not known");
}

// A reaped child leaves the table (kill_all() never signals a process that
// got its number later): more children than it holds, one after the
// other, all fit.
TEST_F(RolesTest, ReapedChildrenAreForgotten) {
  for (size_t i = 0; i < 2 * max_pids; ++i) {
    pid_t pid = do_fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(0);
    ASSERT_EQ(wait_process(pid), 0) << "child " << i;
  }
}

// What a remote shell is started with: blocking standard input and output
// in both builds; the earlier release's channels are pipes at both ends,
// the current release's are socket pairs, non-blocking at the client.
TEST_F(RolesTest, RemoteShellChannels) {
  const std::vector<std::string> command = {
      "sh", "-c",
      "for fd in 0 1; do "
      "  flags=$(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/$fd); "
      "  [ $(( 0$flags & 04000 )) -eq 0 ] && m=blocking || m=nonblocking; "
      "  [ -p /dev/fd/$fd ] && t=pipe || t=socket; "
      "  echo $m >&2; echo $t >&2; "
      "done; cat"};
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const int saved_stderr = dup(STDERR_FILENO);
  dup2(err[1], STDERR_FILENO);
  int f_in = -1, f_out = -1;
  pid_t pid = piped_child(command, &f_in, &f_out);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(err[1]);

  const std::string kind = profile.earlier_release ? "pipe" : "socket";
  for (int fd : {f_in, f_out}) {
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode) ? "pipe" : "socket", kind);
    EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, !profile.earlier_release);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // The channels carry bytes both ways.
  ASSERT_EQ(write(f_out, "ping", 4), 4);
  close(f_out);
  std::string echoed, seen;
  char buf[256];
  for (ssize_t n; (n = read(f_in, buf, sizeof buf)) != 0;) {
    if (n > 0)
      echoed.append(buf, static_cast<size_t>(n));
    else if (errno != EAGAIN && errno != EINTR)
      break;
  }
  close(f_in);
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
    seen.append(buf, static_cast<size_t>(n));
  close(err[0]);
  EXPECT_EQ(wait_process(pid), 0);
  EXPECT_EQ(echoed, "ping");
  EXPECT_EQ(seen, "blocking\n" + kind + "\nblocking\n" + kind + "\n");
}

// With no descriptors left the receiving side cannot make its channel to
// the receiver: it says so and ends with code 10 before forking.
TEST_F(RolesTest, ReceivingSideWithoutAChannelEndsWithCode10) {
  file_list one;
  file_entry* f = one.new_entry();
  f->basename = one.store("a", 1);
  f->mode = S_IFREG | 0644;
  one.files.push_back(f);
  auto with_one_descriptor_free = [&] {
    // A channel needs two.
    const int free_fd = dup(STDERR_FILENO);
    close(free_fd);
    rlimit low;
    low.rlim_cur = low.rlim_max = static_cast<rlim_t>(free_fd + 1);
    setrlimit(RLIMIT_NOFILE, &low);
    (void)do_recv(STDIN_FILENO, STDOUT_FILENO, &one, "a");
  };
  EXPECT_EXIT(with_one_descriptor_free(),
              ::testing::ExitedWithCode(EXIT_SOCKET_IO),
              "^pipe failed in do_recv\n$");
}

// A daemon module's rules: the receiving side makes no destination
// directory where they refuse one, and fails as a failed mkdir does.
TEST_F(RolesTest, NoDestinationDirectoryWhereTheModuleRefusesOne) {
  scratch_dir scratch("roles-dest");
  ASSERT_TRUE(scratch.entered());
  add_module_exclude_line("secret", false);
  module_exclude_set_root();
  file_list two;
  for (const char* name : {"a", "b"}) {
    file_entry* f = two.new_entry();
    f->basename = two.store(name, 1);
    f->mode = S_IFREG | 0644;
    two.files.push_back(f);
  }
  EXPECT_EXIT(get_local_name(&two, "pub/secret"),
              ::testing::ExitedWithCode(EXIT_FILE_IO),
              "mkdir pub/secret : Operation not permitted \\(1\\)");
  struct stat st;
  EXPECT_NE(lstat("pub", &st), 0);
  EXPECT_FALSE(get_local_name(&two, "pub").has_value());
  EXPECT_TRUE(curr_dir().ends_with("/pub")) << curr_dir();
  EXPECT_EQ(lstat(".", &st), 0);
  reset_process_state();
}

// Names that end in "/" are directories, however many entries arrive: the
// receiving side enters an existing one, makes a missing one, and refuses a
// file of that name instead of writing beneath it.
TEST_F(RolesTest, TrailingSlashNamesADirectory) {
  auto list_of = [](file_list& list, int count) {
    for (int i = 0; i < count; ++i) {
      file_entry* f = list.new_entry();
      f->basename = list.store(i == 0 ? "a" : "b", 1);
      f->mode = S_IFREG | 0644;
      list.files.push_back(f);
    }
  };
  const struct {
    const char* name;
    int entries;
    const char* enters;  // the directory entered, or nullptr: the exit
    int code;
    const char* message;
  } cases[] = {
      {"new//", 1, "new", 0, nullptr},
      {"/", 1, "/", 0, nullptr},
      {"file//", 1, nullptr, EXIT_SELECTION,
       "^destination file// is not a directory\n$"},
      {"file/", 2, nullptr, EXIT_SELECTION,
       "^ERROR: destination must be a directory when copying more than 1 "
       "file\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir scratch("roles-slash");
    ASSERT_TRUE(scratch.entered());
    std::ofstream{"file"} << "old\n";
    file_list list;
    list_of(list, c.entries);
    if (!c.enters) {
      EXPECT_EXIT(get_local_name(&list, c.name),
                  ::testing::ExitedWithCode(c.code), c.message);
      continue;
    }
    const std::string enters =
        c.enters[0] == '/' ? c.enters : scratch.path() + "/" + c.enters;
    EXPECT_FALSE(get_local_name(&list, c.name).has_value());
    struct stat want, got;
    ASSERT_EQ(stat(enters.c_str(), &want), 0);
    ASSERT_EQ(stat(".", &got), 0);
    EXPECT_TRUE(got.st_dev == want.st_dev && got.st_ino == want.st_ino);
    reset_process_state();
  }
}

}  // namespace
}  // namespace dovex
