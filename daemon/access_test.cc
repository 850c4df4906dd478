// Host rules (hosts allow / hosts deny) and connection slots held as record
// locks by separate processes.
#include "daemon/access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "daemon/connection.h"
#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_state(); }
  void TearDown() override { reset_process_state(); }
};

TEST_F(AccessTest, HostRulesDecideAndReportMalformedTokens) {
  struct rule_case {
    const char* allow;
    const char* deny;
    const char* addr;
    const char* host;
    bool allowed;
    const char* messages;  // error output, exactly
  };
  const rule_case cases[] = {
      // No lists at all, absent or empty.
      {nullptr, nullptr, "10.1.1.1", "a.lan", true, ""},
      {"", "", "10.1.1.1", "a.lan", true, ""},
      // Networks by bits and by mask.
      {"192.168.1.0/24", nullptr, "192.168.1.77", "UNKNOWN", true, ""},
      {"192.168.1.0/24", nullptr, "192.168.2.1", "UNKNOWN", false, ""},
      {"10.0.0.0/255.0.0.0", nullptr, "10.9.8.7", "UNKNOWN", true, ""},
      {"10.0.0.0/255.0.0.0", nullptr, "11.9.8.7", "UNKNOWN", false, ""},
      {"10.1.2.3/32", nullptr, "10.1.2.3", "UNKNOWN", true, ""},
      {"10.1.2.3/32", nullptr, "10.1.2.4", "UNKNOWN", false, ""},
      {"128.0.0.0/1", nullptr, "200.1.1.1", "UNKNOWN", true, ""},
      {"128.0.0.0/1", nullptr, "127.0.0.1", "UNKNOWN", false, ""},
      // A single address.
      {"127.0.0.1", nullptr, "127.0.0.1", "UNKNOWN", true, ""},
      {"127.0.0.1", nullptr, "127.0.0.2", "UNKNOWN", false, ""},
      // A deny list alone; a name that failed verification is UNKNOWN.
      {nullptr, "*.office.lan", "10.1.1.1", "ws1.office.lan", false, ""},
      {nullptr, "*.office.lan", "10.1.1.1", "UNKNOWN", true, ""},
      // Both lists: the allow list wins, then the deny list refuses.
      {"10.0.0.0/8", "*", "10.1.1.1", "UNKNOWN", true, ""},
      {"10.0.0.0/8", "*", "192.168.0.5", "UNKNOWN", false, ""},
      {"10.0.0.0/8", "*.lan", "10.0.0.5", "ws.lan", true, ""},
      {"10.0.0.0/8", "*.lan", "11.0.0.5", "ws.wan", true, ""},
      // Wildcards of every kind, "*" across dots, case folded both ways.
      {"ws?.lan", nullptr, "10.1.1.1", "ws1.lan", true, ""},
      {"[a-c]*.lan", nullptr, "10.1.1.1", "b.x.lan", true, ""},
      {"[a-c]*.lan", nullptr, "10.1.1.1", "d.lan", false, ""},
      {"*.OFFICE.LAN", nullptr, "10.1.1.1", "ws1.office.lan", true, ""},
      {"*.office.lan", nullptr, "10.1.1.1", "WS1.Office.LAN", true, ""},
      // Separators: spaces, commas, tabs, in runs.
      {"a.lan,\t 10.0.0.0/8 ,b.lan", nullptr, "10.2.2.2", "c.lan", true, ""},
      // Malformed tokens never match, are reported, and the search goes on.
      {"10.0.0.0/0", nullptr, "10.1.1.1", "h.lan", false,
       "malformed mask in 10.0.0.0/0\n"},
      {"10.0.0.0/33 10.0.0.0/8", nullptr, "10.1.1.1", "h.lan", true,
       "malformed mask in 10.0.0.0/33\n"},
      {"10.0.0.0/", nullptr, "10.1.1.1", "h.lan", false,
       "malformed mask in 10.0.0.0/\n"},
      {"10.0.0.0/255.255.255.255", nullptr, "10.0.0.0", "h.lan", false,
       "malformed mask in 10.0.0.0/255.255.255.255\n"},
      {"255.255.255.255", nullptr, "10.1.1.1", "h.lan", false,
       "malformed address 255.255.255.255\n"},
      {"10.0.0.*", nullptr, "10.0.0.1", "h.lan", false,
       "malformed address 10.0.0.*\n"},
      // ... though it may match as a host-name pattern first.
      {"10.0.0.*", nullptr, "10.0.0.1", "10.0.0.7", true, ""},
      // Without an address no address rule is tried, so nothing is
      // reported.
      {"10.0.0.*", nullptr, "", "h.lan", false, ""},
      // Without a name no pattern matches, not even "*".
      {"*", nullptr, "10.1.1.1", "", false, ""},
      // A client address that is no IPv4 address (an IPv6 peer) matches no
      // rule, not even one whose masked address is all ones.
      {"255.0.0.0/8", nullptr, "::1", "", false, ""},
      {"255.255.255.0/255.255.255.0", nullptr, "not.an.address", "", false, ""},
  };
  for (const rule_case& c : cases) {
    SCOPED_TRACE(std::string("allow=") + (c.allow ? c.allow : "(none)") +
                 " deny=" + (c.deny ? c.deny : "(none)") + " addr=" + c.addr +
                 " host=" + c.host);
    std::string host = c.host;
    testing::internal::CaptureStderr();
    const bool allowed = allow_access(c.addr, host, c.allow, c.deny);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
    EXPECT_EQ(allowed, c.allowed);
    // Consulting a list lowers the name in place, for the messages that
    // follow.
    std::string lowered = c.host;
    if ((c.allow && *c.allow) || (c.deny && *c.deny)) {
      for (char& ch : lowered)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(host, lowered);
  }
}

// A process that takes a slot of a lock file and holds it until it is
// ended (by its pid) to let go.
class slot_holder {
 public:
  slot_holder(const std::string& lock_file, int limit) {
    int result[2];
    if (pipe(result) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      close(result[0]);
      const bool got = claim_connection(lock_file.c_str(), limit);
      const char report[2] = {got ? 'y' : 'n',
                              static_cast<char>(got ? 0 : errno)};
      static_cast<void>(!write(result[1], report, sizeof report));
      close(result[1]);
      for (;;)
        pause();
    }
    close(result[1]);
    char report[2] = {};
    if (read(result[0], report, sizeof report) == sizeof report) {
      got_ = report[0] == 'y';
      errno_ = report[1];
    }
    close(result[0]);
  }
  ~slot_holder() { let_go(); }
  slot_holder(const slot_holder&) = delete;
  slot_holder& operator=(const slot_holder&) = delete;

  bool got() const { return got_; }
  int error() const { return errno_; }
  pid_t pid() const { return pid_; }
  // Ends the process, which gives its slot back.
  void let_go() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool got_ = false;
  int errno_ = -1;
};

// The process holding slot `slot` of the lock file, 0 when none does.
pid_t slot_owner(const std::string& lock_file, int slot) {
  unique_fd fd(open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 4 * slot;
  lk.l_len = 4;
  if (!fd || fcntl(fd.get(), F_GETLK, &lk) != 0 || lk.l_type == F_UNLCK)
    return 0;
  return lk.l_pid;
}

TEST_F(AccessTest, NoLimitTouchesNoFile) {
  scratch_dir dir("claim");
  ASSERT_TRUE(dir.entered());
  errno = 0;
  EXPECT_TRUE(claim_connection("lock", 0));
  EXPECT_TRUE(claim_connection("lock", -3));
  EXPECT_NE(access("lock", F_OK), 0);
}

TEST_F(AccessTest, OneSlotIsHeldByOneProcessAtATime) {
  scratch_dir dir("claim");
  ASSERT_TRUE(dir.entered());
  const std::string lock = dir.path() + "/lock";
  slot_holder first(lock, 1);
  ASSERT_TRUE(first.got());
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slot_owner(lock, 0), first.pid());

  slot_holder second(lock, 1);
  EXPECT_FALSE(second.got());
  EXPECT_EQ(second.error(), 0);  // full, not a failed open

  first.let_go();
  slot_holder third(lock, 1);
  EXPECT_TRUE(third.got());
}

TEST_F(AccessTest, TwoSlotsAdmitTwoAndFreeOneWhenEitherEnds) {
  scratch_dir dir("claim");
  ASSERT_TRUE(dir.entered());
  const std::string lock = dir.path() + "/lock";
  slot_holder a(lock, 2);
  slot_holder b(lock, 2);
  ASSERT_TRUE(a.got());
  ASSERT_TRUE(b.got());
  EXPECT_EQ(slot_owner(lock, 0), a.pid());
  EXPECT_EQ(slot_owner(lock, 1), b.pid());
  // A module with a limit of 1 sharing the file sees only slot 0.
  slot_holder narrow(lock, 1);
  EXPECT_FALSE(narrow.got());
  slot_holder c(lock, 2);
  EXPECT_FALSE(c.got());
  EXPECT_EQ(c.error(), 0);

  a.let_go();
  slot_holder d(lock, 2);
  EXPECT_TRUE(d.got());
  EXPECT_EQ(slot_owner(lock, 0), d.pid());
}

TEST_F(AccessTest, LockFileThatCannotBeOpenedSetsErrno) {
  scratch_dir dir("claim");
  ASSERT_TRUE(dir.entered());
  slot_holder missing(dir.path() + "/no/such/dir/lock", 1);
  EXPECT_FALSE(missing.got());
  EXPECT_EQ(missing.error(), ENOENT);

  // An unwritable directory: only another user sees it so.
  ASSERT_EQ(mkdir("ro", 0755), 0);
  const std::string lock = dir.path() + "/ro/lock";
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(result[0]);
    char report = 's';  // skipped: could not become another user
    if (setgid(65534) == 0 && setuid(65534) == 0 && geteuid() != 0) {
      errno = 0;
      report =
          claim_connection(lock.c_str(), 1) ? 'y' : static_cast<char>(errno);
    }
    static_cast<void>(!write(result[1], &report, 1));
    _exit(0);
  }
  close(result[1]);
  char report = 0;
  ASSERT_EQ(read(result[0], &report, 1), 1);
  close(result[0]);
  waitpid(pid, nullptr, 0);
  if (report == 's')
    GTEST_SKIP() << "cannot run as another user";
  EXPECT_EQ(report, EACCES);
}

}  // namespace
}  // namespace dovex
