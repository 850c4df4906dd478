// The per-file transfer log: escapes, the line limit, which format applies
// and where its line goes, and the daemon's end line.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "delta/transfer_log.h"
#include "filelist/flist.h"
#include "io/io.h"
#include "io/log.h"
#include "tests/support/fresh_state.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/strings.h"

namespace dovex {
namespace {

class LogFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    file = entry("docs", "a.txt", 1234);
  }
  void TearDown() override { reset_process_state(); }

  file_entry* entry(const char* dir, const std::string& base, int64_t length) {
    file_entry* f = list.new_entry();
    f->dirname = dir ? list.store(dir, strlen(dir)) : nullptr;
    f->basename = list.store(base.data(), base.size());
    f->length = length;
    return f;
  }

  file_list list;
  file_entry* file = nullptr;
  transfer_stats snapshot;
};

// Runs `body` and returns what it printed on standard output; it must print
// nothing on standard error.
template <class F>
std::string stdout_of(F body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  return testing::internal::GetCapturedStdout();
}

TEST_F(LogFormatTest, EscapesExpand) {
  const std::string pid = std::to_string(getpid());
  struct {
    const char* what;
    const char* format;
    bool daemon;
    const char* user;
    std::string line;
  } cases[] = {
      {"received file", "%o %f %l", false, "", "recv docs/a.txt 1234"},
      {"double percent stays", "100%% done %f", false, "",
       "100%% done docs/a.txt"},
      {"trailing percent stays", "at 50%", false, "", "at 50%"},
      {"unknown letters stay", "%x %Z %", false, "", "%x %Z %"},
      // The scan resumes right after a '%' that did not start an escape.
      {"percent before an escape", "%%f", false, "", "%docs/a.txt"},
      {"client keeps daemon-only escapes", "%h %a %u", false, "", "%h %a %u"},
      {"client has no module", "[%m] [%P]", false, "", "[] []"},
      {"pid", "%p", false, "", pid},
      {"daemon default format", "%o %h [%a] %m (%u) %f %l", true, "",
       "recv client1 [127.0.0.1] mod () docs/a.txt 1234"},
      {"daemon with an authenticated user", "%u@%m:%P", true, "alice",
       "alice@mod:/srv/mod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run.am_daemon = c.daemon;
    log_set_peer("client1", "127.0.0.1", c.user, "mod", "/srv/mod");
    EXPECT_EQ(log_expand(c.format, "recv", file, &snapshot), c.line);
  }
  // Inserted text is never scanned again.
  file_entry* tricky = entry(nullptr, "100%l", 7);
  EXPECT_EQ(log_expand("%f %l", "recv", tricky, &snapshot), "100%l 7");
  file_entry* big = entry(nullptr, "big", 5'000'000'123);
  EXPECT_EQ(log_expand("%l", "send", big, &snapshot), "5000000123");
}

TEST_F(LogFormatTest, TimeIsTheLocalTimestamp) {
  std::string before = timestring(time(nullptr));
  std::string line = log_expand("[%t]", "send", file, &snapshot);
  std::string after = timestring(time(nullptr));
  EXPECT_TRUE(line == "[" + before + "]" || line == "[" + after + "]") << line;
}

TEST_F(LogFormatTest, NameJoinsTheSendersBaseDirectory) {
  struct {
    const char* basedir;
    const char* name;
  } cases[] = {
      {"", "docs/a.txt"},
      {"src", "src/docs/a.txt"},
      {"src/", "src/docs/a.txt"},
      {"./src/.", "src/docs/a.txt"},
      {"/abs/dir", "abs/dir/docs/a.txt"},
      {"/", "docs/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.basedir);
    EXPECT_EQ(log_expand("%f", "send", file, &snapshot, c.basedir), c.name);
  }
}

TEST_F(LogFormatTest, TrafficIsTheGrowthSinceTheSnapshot) {
  snapshot.total_written = 100;
  snapshot.total_read = 40;
  run.stats.total_written = 1100;
  run.stats.total_read = 60;
  // %b is this process's direction: what a sender wrote, what a receiver
  // read; %c the other one.
  run.am_sender = true;
  EXPECT_EQ(log_expand("%b %c", "send", file, &snapshot), "1000 20");
  run.am_sender = false;
  EXPECT_EQ(log_expand("%b %c", "recv", file, &snapshot), "20 1000");
}

TEST_F(LogFormatTest, OverlongLineIsCutKeepingItsNewline) {
  // Four names of 250 characters fit; the fifth does not, and must not end
  // the transfer.
  const std::string name(250, 'n');
  file_entry* f = entry(nullptr, name, 1);
  const std::string five = name + name + name + name + name;
  struct {
    std::string format;
    std::string line;
  } cases[] = {
      {"%f%f%f%f", five.substr(0, 1000)},
      {"%f%f%f%f%f", five.substr(0, 1022)},
      {std::string(1022, 'x'), std::string(1022, 'x')},
      {std::string(1023, 'x'), std::string(1022, 'x')},
      // Only the first 1023 characters of a format are used: here they end
      // in a lone '%', so the "abc" after it never counts.
      {[] {
         std::string fmt;
         for (int i = 0; i < 512; ++i)
           fmt += "%m";
         return fmt + "abc";
       }(),
       "%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.substr(0, 12));
    opt.log_format = c.format;
    run.am_sender = true;
    EXPECT_EQ(stdout_of([&] { log_send(f, &snapshot); }), c.line + "\n");
  }
}

TEST_F(LogFormatTest, FormatAndDestinationFollowTheRole) {
  file_entry* odd = entry("d", "a\nb", 3);
  struct {
    const char* what;
    bool server;
    bool sender;
    bool module_logging;
    const char* log_format;
    file_entry* file;
    const char* out;
  } cases[] = {
      {"client receiving", false, false, false, "%o %f %l", file,
       "recv docs/a.txt 1234\n"},
      {"client sending", false, true, false, "%o %f", file,
       "send docs/a.txt\n"},
      {"client without a format", false, false, false, nullptr, file, ""},
      {"server ignores a format", true, false, false, "%o %f", file, ""},
      // The module's format goes to the daemon log only, even on a client
      // that has a format of its own.
      {"module logging wins", false, false, true, "%o %f", file, ""},
      {"received name is escaped", false, false, false, "%f|", odd,
       "d/a\\#012b|\n"},
      {"sent name is shown as it is", false, true, false, "%f|", odd,
       "d/a\nb|\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run.am_server = c.server;
    run.am_sender = c.sender;
    log_set_transfer_logging(c.module_logging, "%o %f");
    opt = options{};
    if (c.log_format)
      opt.log_format.emplace(c.log_format);
    std::string out = stdout_of([&] {
      if (c.sender) {
        log_send(c.file, &snapshot);
      } else {
        log_recv(c.file, &snapshot);
      }
    });
    EXPECT_EQ(out, c.out);
  }
}

// A daemon writes the module's lines and its end lines to its log file.
TEST_F(LogFormatTest, DaemonLogGetsTransferAndEndLines) {
  char path[] = "/tmp/dovex-logfmt.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  log_configure(path, LOG_DAEMON);
  run.am_daemon = true;
  run.am_sender = true;
  log_set_peer("client1", "127.0.0.1", "", "mod", "/srv/mod");
  log_set_transfer_logging(true, "%o %h [%a] %m (%u) %f %l");
  run.stats.total_written = 1100;
  run.stats.total_read = 60;
  run.stats.total_size = 5000;
  log_send(file, &snapshot, "top");
  log_exit(0, "cleanup.cc", 10);
  log_exit(12, "io.cc", 123);

  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  unlink(path);
  const std::string tail = " [" + std::to_string(getpid()) + "] ";
  const char* want[] = {
      "send client1 [127.0.0.1] mod () top/docs/a.txt 1234",
      "wrote 1100 bytes  read 60 bytes  total size 5000",
      "transfer interrupted (code 12) at io.cc(123)",
  };
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(lines[i].ends_with(tail + want[i])) << lines[i];
  }
}

}  // namespace
}  // namespace dovex
