// The parameter table: defaults, where each line lands (global settings,
// module defaults or a module), how values are read, and the messages.
#include "daemon/loadparm.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>

#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"

namespace dovex {
namespace {

// Feeds small configuration texts through the real file reader into the parameter table, then
// reads the settings back through the accessors and checks the result and messages. The fixture
// gives each LoadparmTest case a scratch directory and a state reset on both sides, because the
// settings belong to the whole process and would leak from one case into the next. Tables of rows
// drive most cases; a loop either resets the settings before each row or relies on what a new load
// replaces. The comparison of names is checked apart, without a file or the fixture.
struct load_result {
  bool ok;
  std::string err;
};

// Loads `text` as the configuration file.
load_result load(const std::string& text, bool only_globals = false) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before lp_load opens it. The relative name puts it in the current directory.
  std::ofstream("test.conf", std::ios::binary) << text;
  testing::internal::CaptureStderr();
  // The result is held in a variable because fetching the captured text also ends the capture, and
  // that must come after the load has written its messages.
  bool ok = lp_load("test.conf", only_globals);
  return {ok, testing::internal::GetCapturedStderr()};
}

class LoadparmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    // A fatal failure in SetUp makes gtest skip the test body, so no case writes test.conf into a
    // directory it did not expect. TearDown still runs, and dir_ is destroyed after it.
    ASSERT_TRUE(dir_.entered());
  }
  void TearDown() override { reset_process_state(); }

  scratch_dir dir_{"loadparm"};
};

// One row per string accessor; the function pointer lets a single loop ask all of them with the
// same index.
struct string_accessor {
  const char* what;
  const char* (*get)(int);
  const char* want;
};

TEST_F(LoadparmTest, DefaultsOfEveryAccessor) {
  const string_accessor strings[] = {
      {"name", lp_name, ""},
      {"comment", lp_comment, ""},
      {"path", lp_path, ""},
      {"lock file", lp_lock_file, "/var/run/dovexd.lock"},
      {"uid", lp_uid, "nobody"},
      {"gid", lp_gid, "nobody"},
      {"hosts allow", lp_hosts_allow, ""},
      {"hosts deny", lp_hosts_deny, ""},
      {"auth users", lp_auth_users, ""},
      {"secrets file", lp_secrets_file, ""},
      {"exclude", lp_exclude, ""},
      {"exclude from", lp_exclude_from, ""},
      {"include", lp_include, ""},
      {"include from", lp_include_from, ""},
      {"log format", lp_log_format, "%o %h [%a] %m (%u) %f %l"},
      {"refuse options", lp_refuse_options, ""},
      {"dont compress", lp_dont_compress, "*.gz *.tgz *.zip *.z *.rpm *.deb"},
  };
  const struct {
    const char* what;
    bool (*get)(int);
    bool want;
  } flags[] = {
      {"read only", lp_read_only, true},
      {"list", lp_list, true},
      {"use chroot", lp_use_chroot, true},
      {"transfer logging", lp_transfer_logging, false},
      {"ignore errors", lp_ignore_errors, false},
      {"strict modes", lp_strict_modes, true},
  };
  // Before any load, after loading a file without sections, and for an
  // index past the last module: the built-in defaults.
  for (const char* text : {"", "# nothing\n", "[m]\n"}) {
    // The empty text stands for the pass before any load, so nothing is read in that pass and the
    // accessors answer from untouched state.
    if (*text != '\0') {
      ASSERT_TRUE(load(text).ok);
    }
    // The list is built after the load of this pass: the count is 0 in the first two passes and 1
    // after "[m]", so the second index is just past the last module each time.
    for (int i : {-1, lp_numservices()}) {
      SCOPED_TRACE(std::string("file \"") + text + "\", index " +
                   std::to_string(i));
      for (const auto& a : strings)
        EXPECT_STREQ(a.get(i), a.want) << a.what;
      for (const auto& a : flags)
        EXPECT_EQ(a.get(i), a.want) << a.what;
      EXPECT_EQ(lp_timeout(i), 0);
      EXPECT_EQ(lp_max_connections(i), 0);
      EXPECT_STREQ(lp_motd_file(), "");
      EXPECT_STREQ(lp_log_file(), "");
      EXPECT_STREQ(lp_pid_file(), "");
      EXPECT_STREQ(lp_socket_options(), "");
      EXPECT_EQ(lp_syslog_facility(), 24);
    }
  }
  // A new module starts from the defaults, its name aside.
  ASSERT_EQ(lp_numservices(), 1);
  // Index 0 is the module "m" left by the last pass of the loop above; no reset lies between. Its
  // name is left out here because it comes from the section header.
  for (const auto& a : strings) {
    if (std::string(a.what) != "name") {
      EXPECT_STREQ(a.get(0), a.want) << a.what;
    }
  }
  EXPECT_STREQ(lp_name(0), "m");
}

TEST_F(LoadparmTest, NoSectionsNoModules) {
  load_result got = load("path = /srv\ncomment = c\n");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(lp_numservices(), 0);
  // Neither a parameter label nor the word "global" becomes a module, and an empty name does not
  // match the unnamed defaults.
  EXPECT_EQ(lp_number("path"), -1);
  EXPECT_EQ(lp_number("global"), -1);
  EXPECT_EQ(lp_number(""), -1);
  // Module parameters in global context are the defaults.
  EXPECT_STREQ(lp_path(-1), "/srv");
  // With no modules, index 0 is out of range as well and reads the same defaults as -1.
  EXPECT_STREQ(lp_comment(0), "c");
}

// Module parameters in global context change the defaults of the modules
// whose sections first appear after them.
TEST_F(LoadparmTest, GlobalContextSetsDefaultsOfLaterModules) {
  // The built-in value is true, so false shows that the line above reached the module. In the
  // third row "a" exists before the global section and keeps true, while "b" is made after it and
  // starts with false.
  struct {
    const char* what;
    const char* text;
    bool read_only_a, read_only_b;
  } cases[] = {
      {"above the first section", "read only = false\n[a]\n[b]\n", false,
       false},
      {"in a global section first", "[ GLOBAL ]\nread only = false\n[a]\n[b]\n",
       false, false},
      {"in a global section between the modules",
       "[a]\n[glo bal]\nread only = false\n[b]\n", true, false},
      {"above the first section, overridden by a module",
       "read only = false\n[a]\nread only = yes\n[b]\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Module defaults and modules survive a load, so without this reset the false of one row would
    // still be the starting value of "a" in the third row, where true is expected.
    loadparm_reset_for_tests();
    load_result got = load(c.text);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.err, "");
    // Fatal on purpose: lp_number gives -1 for a missing module, and the accessors would then
    // quietly answer with the defaults instead of failing.
    ASSERT_EQ(lp_numservices(), 2);
    EXPECT_EQ(lp_read_only(lp_number("a")), c.read_only_a);
    EXPECT_EQ(lp_read_only(lp_number("b")), c.read_only_b);
  }
}

TEST_F(LoadparmTest, StringsFallBackToTheCurrentDefault) {
  load_result got = load(
      "comment = early\n"
      "[a]\n"
      "path =\n"
      "[b]\n"
      "exclude = *.o\n"
      "exclude = *.a\n"
      "[global]\n"
      "comment = late\n"
      "path = /default\n"
      "hosts deny = *\n"
      "exclude = *.tmp\n");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.err, "");
  int a = lp_number("a"), b = lp_number("b");
  // Copied when the module was made: kept.
  EXPECT_STREQ(lp_comment(a), "early");
  EXPECT_STREQ(lp_comment(-1), "late");
  // Set empty: present, so the default path does not show through.
  EXPECT_STREQ(lp_path(a), "");
  // Never had one: the default as it is now.
  EXPECT_STREQ(lp_path(b), "/default");
  // An absent string is looked up when it is read, so a default written after both sections still
  // reaches "a".
  EXPECT_STREQ(lp_hosts_deny(a), "*");
  // Written twice: the last one.
  EXPECT_STREQ(lp_exclude(b), "*.a");
  EXPECT_STREQ(lp_exclude(a), "*.tmp");
}

// Sections merge ignoring case and white space; clients find modules
// ignoring case only.
TEST_F(LoadparmTest, SectionsMergeAndModulesAreFound) {
  // The three spellings of "pub" open one module at index 0, which keeps the first spelling as its
  // name. "x", "y" and "z" follow at 1 to 3; the name parameter then renames 1 and gives 3 the
  // same name as 2.
  load_result got = load(
      "[pub]\npath = /p\n[PUB]\ncomment = c\n[p u b]\nread only = no\n"
      "[x]\nname = Renamed\n[y]\n[z]\nname = y\n");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(lp_numservices(), 4);
  EXPECT_STREQ(lp_name(0), "pub");
  EXPECT_STREQ(lp_path(0), "/p");
  EXPECT_STREQ(lp_comment(0), "c");
  EXPECT_FALSE(lp_read_only(0));
  // A header "[p u b]" merges into "pub", yet a lookup of "p u b" fails, since lookups count white
  // space. After its renaming, module 1 answers to the new name and no longer to "x".
  struct {
    const char* name;
    int index;
  } lookups[] = {
      {"pub", 0},
      {"Pub", 0},
      {"PUB", 0},
      {"p u b", -1},
      {" pub", -1},
      {"pub ", -1},
      {"pu", -1},
      {"pubs", -1},
      {"x", -1},
      {"renamed", 1},
      {"RENAMED", 1},
      // Two modules named alike: the last one.
      {"y", 3},
      {"z", -1},
      {nullptr, -1},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.name ? l.name : "(null)");
    EXPECT_EQ(lp_number(l.name), l.index);
  }
}

TEST_F(LoadparmTest, SecondLoadMerges) {
  const char text[] =
      "pid file = /run/d.pid\nsyslog facility = mail\nread only = no\n"
      "[a]\ncomment = one\n[b]\n";
  ASSERT_TRUE(load(text).ok);
  ASSERT_TRUE(load(text).ok);
  // The second reading finds "a" and "b" already there and reopens them, so the count stays 2
  // instead of growing to 4.
  EXPECT_EQ(lp_numservices(), 2);
  EXPECT_STREQ(lp_pid_file(), "/run/d.pid");
  // Global settings start afresh; the module defaults and the modules are
  // kept and added to.
  ASSERT_TRUE(load("[A]\nmax connections = 3\n[c]\n").ok);
  EXPECT_STREQ(lp_pid_file(), "");
  EXPECT_EQ(lp_syslog_facility(), 24);
  ASSERT_EQ(lp_numservices(), 3);
  // "[A]" reopened module 0, so the comment from the earlier loads stands beside the newly set
  // limit.
  EXPECT_STREQ(lp_comment(0), "one");
  EXPECT_EQ(lp_max_connections(0), 3);
  // Module "c" is new in this load, whose file has no "read only" line; its false comes from the
  // module defaults kept from the earlier loads.
  EXPECT_FALSE(lp_read_only(2));
}

TEST_F(LoadparmTest, Booleans) {
  // A bad word is reported and leaves the setting as it was. As list starts out true, the bad rows
  // expect true; the check after the loop covers the false side.
  struct {
    const char* text;
    bool want;
    const char* err;
  } cases[] = {
      {"yes", true, ""},
      {"true", true, ""},
      {"1", true, ""},
      {"Y E S", true, ""},
      {"TRUE", true, ""},
      {"no", false, ""},
      {"False", false, ""},
      {"false", false, ""},
      {"0", false, ""},
      {"N o", false, ""},
      {"maybe", true,
       "Badly formed boolean in configuration file: \"maybe\".\n"},
      {"on", true, "Badly formed boolean in configuration file: \"on\".\n"},
      {"", true, "Badly formed boolean in configuration file: \"\".\n"},
      {"yes please", true,
       "Badly formed boolean in configuration file: \"yes please\".\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    loadparm_reset_for_tests();
    load_result got = load(std::string("[m]\nlist = ") + c.text + "\n");
    // A badly formed boolean does not fail the load, so the message is the sole sign of it.
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(lp_list(0), c.want);
  }
  // A bad word leaves a false value false.
  loadparm_reset_for_tests();
  load_result got = load("[m]\nlist = no\nlist = maybe\n");
  EXPECT_EQ(got.err,
            "Badly formed boolean in configuration file: \"maybe\".\n");
  EXPECT_FALSE(lp_list(0));
}

TEST_F(LoadparmTest, Integers) {
  // A value without leading digits reads as 0 and digits stop at the first other character, so
  // "12abc" gives 12. Unlike a bad boolean, this brings no message.
  struct {
    const char* text;
    int want;
  } cases[] = {
      {"600", 600},
      {"abc", 0},
      {"-5", -5},
      {"+7", 7},
      {"12abc", 12},
      {"", 0},
      {"99999999999", INT_MAX},  // saturates rather than wrap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    loadparm_reset_for_tests();
    // The first line sets 5, so the rows that expect 0 prove that the bad value was stored;
    // against the default of 0 alone, an ignored line would look the same.
    load_result got =
        load(std::string("[m]\ntimeout = 5\ntimeout = ") + c.text + "\n");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(lp_timeout(0), c.want);
  }
}

TEST_F(LoadparmTest, SyslogFacility) {
  // Names ignore case but, unlike parameter labels, not white space, so "local 3" is refused.
  // Numbers are taken as they stand: "7" gives 7. Zero is reachable by the name "kern" but not by
  // "0".
  struct {
    const char* text;
    int want;
  } cases[] = {
      {"local3", 152},
      {"LOCAL3", 152},
      {"security", 32},
      {"authpriv", 80},
      {"auth", 32},
      {"kern", 0},
      {"local7", 184},
      {"7", 7},
      {"200", 200},
      // Not a name, not a positive number: unchanged (mail).
      {"kernel", 16},
      {"local 3", 16},
      {"0", 16},
      {"-8", 16},
      {"", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No reset is needed between rows, because global settings start afresh at every load. The
    // first line sets mail, 16, so a refused second value can be told from the built-in 24.
    load_result got = load(std::string("syslog facility = mail\n"
                                       "syslog facility = ") +
                           c.text + "\n");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(lp_syslog_facility(), c.want);
  }
}

TEST_F(LoadparmTest, LabelsAndMisplacedParameters) {
  struct {
    const char* what;
    const char* text;
    const char* err;
  } cases[] = {
      {"labels ignore case and white space",
       "[m]\nMaxConnections = 1\nmax connections = 2\n"
       "M A X   C O N N E C T I O N S = 3\n",
       ""},
      {"unknown label", "[m]\nmax connection = 9\n",
       "Unknown Parameter encountered: \"max connection\"\n"
       "IGNORING unknown parameter \"max connection\"\n"},
      {"unknown label in global context", "bogus = 9\n[m]\n",
       "Unknown Parameter encountered: \"bogus\"\n"
       "IGNORING unknown parameter \"bogus\"\n"},
      {"label beginning with -", "[m]\n-max connections = 9\n",
       "IGNORING unknown parameter \"-max connections\"\n"},
      {"global parameter in a module section",
       "[m]\nPID File = /run/x.pid\nmotd file = /m\n",
       "Global parameter PID File found in service section!\n"
       "Global parameter motd file found in service section!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loadparm_reset_for_tests();
    // The leading line makes 3 the default that "m" starts with, so 3 at the end means no stray
    // line changed it. In the first row the three spellings write 1, 2 and 3 to one setting, and
    // the last wins.
    load_result got = load(std::string("max connections = 3\n") + c.text);
    // Unknown and misplaced parameters are reported and skipped, and the load still succeeds.
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.err, c.err);
    ASSERT_EQ(lp_numservices(), 1);
    EXPECT_EQ(lp_max_connections(0), 3);
    // The row with a global parameter inside "[m]" must leave the global setting untouched, not
    // merely report it.
    EXPECT_STREQ(lp_pid_file(), "");
    EXPECT_STREQ(lp_motd_file(), "");
  }
}

TEST_F(LoadparmTest, GlobalsOnlyLoad) {
  struct {
    const char* what;
    const char* text;
    bool ok;
    const char* err;
    const char* pid_file;
    const char* log_file;
  } cases[] = {
      {"no global section",
       "pid file = /run/top.pid\n[m]\npath = /m\nlog file = /in-module\n"
       "bogus = 1\n",
       true, "", "/run/top.pid", ""},
      {"a global section first",
       "[global]\npid file = /run/g.pid\nlog file = /var/log/d\n[m]\n"
       "path = /m\n",
       true, "", "/run/g.pid", "/var/log/d"},
      {"global sections after a module",
       "pid file = /run/top.pid\n[m]\npid file = /in-module\n"
       "[Global]\nlog file = /var/log/d\nbogus = 1\n[n]\n[ glo bal ]\n"
       "pid file = /run/late.pid\n",
       true,
       "Unknown Parameter encountered: \"bogus\"\n"
       "IGNORING unknown parameter \"bogus\"\n",
       "/run/late.pid", "/var/log/d"},
      // The whole file is read, so its syntax is checked throughout.
      {"a malformed module section", "pid file = /run/top.pid\n[m]\n[]\n",
       false,
       "params:Section() - Empty section name in configuration file.\n"
       "params:pm_process() - Failed.  Error returned from params:parse().\n",
       "/run/top.pid", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loadparm_reset_for_tests();
    load_result got = load(c.text, true);
    // The malformed row fails although module sections are skipped, and the pid file read before
    // the bad header is kept all the same.
    EXPECT_EQ(got.ok, c.ok);
    // "bogus" is reported under "[Global]" but passes silently inside a module section, as
    // parameters there are never looked at.
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(lp_numservices(), 0);
    // In the third row "/in-module" is skipped, and the later "[ glo bal ]" section replaces the
    // value from the top of the file.
    EXPECT_STREQ(lp_pid_file(), c.pid_file);
    EXPECT_STREQ(lp_log_file(), c.log_file);
    // Module sections are skipped, not read as global context.
    EXPECT_STREQ(lp_path(-1), "");
  }
}

// A connection's process inherits the listening daemon's settings and
// loads the whole file on top of them.  A module default set in a global
// section after a module must not reach that earlier module this way (it
// would make "pub" writable here).
TEST_F(LoadparmTest, GlobalsOnlyLoadLeavesModulesAsAFreshLoadMakesThem) {
  const char text[] =
      "max connections = 5\n"
      "[pub]\npath = /srv/pub\n"
      "[global]\nread only = no\nmax connections = 1\ncomment = c\n"
      "pid file = /run/d.pid\n"
      "[upload]\npath = /srv/in\n";
  ASSERT_TRUE(load(text, true).ok);
  EXPECT_STREQ(lp_pid_file(), "/run/d.pid");
  // Above the first section: applied; after it: left to the full load.
  EXPECT_EQ(lp_max_connections(-1), 5);
  EXPECT_TRUE(lp_read_only(-1));
  // No reset comes before this load, since it must run over what the globals-only load left. Had
  // that load applied "read only = no", the default would already be false when "pub" is made
  // here.
  ASSERT_TRUE(load(text, false).ok);
  int pub = lp_number("pub"), upload = lp_number("upload");
  ASSERT_EQ(lp_numservices(), 2);
  EXPECT_TRUE(lp_read_only(pub));
  // Numbers and flags are copied when a module is made, so "pub" has the 5 from the top and
  // "upload" the 1 from the global section.
  EXPECT_EQ(lp_max_connections(pub), 5);
  EXPECT_FALSE(lp_read_only(upload));
  EXPECT_EQ(lp_max_connections(upload), 1);
  // "pub" has no comment of its own, so the default set after its section shows through, unlike
  // the copied number and flag.
  EXPECT_STREQ(lp_comment(pub), "c");
}

TEST_F(LoadparmTest, FailedReadKeepsWhatCameBefore) {
  // "= 5" has an empty parameter name, which stops the reading there: "[n]" is never reached and
  // one module remains.
  load_result got = load("pid file = /run/d.pid\n[m]\npath = /m\n= 5\n[n]\n");
  EXPECT_FALSE(got.ok);
  EXPECT_STREQ(lp_pid_file(), "/run/d.pid");
  EXPECT_EQ(lp_numservices(), 1);
  EXPECT_STREQ(lp_path(0), "/m");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(lp_load("missing.conf", false));
  testing::internal::GetCapturedStderr();
  // The global settings are cleared even when the file cannot be opened, so the pid file of the
  // previous load is gone.
  EXPECT_STREQ(lp_pid_file(), "");
}

TEST(Strwicmp, IgnoresCaseAndWhiteSpace) {
  // One variable used for both arguments guarantees the same pointer, which two equal literals
  // would not.
  const char* same = "x";
  struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"max connections", "MaxConnections", 0},
      {" glo bal ", "GLOBAL", 0},
      {"\tread\nonly\r", "readonly", 0},
      {"", "   ", 0},
      {same, same, 0},
      {nullptr, nullptr, 0},
      {nullptr, "", -1},
      {"", nullptr, 1},
      {"abc", "abd", -1},
      {"abd", "ABC", 1},
      {"ab", "abc", -1},
      {"abc", "a b", 1},
  };
  for (const auto& c : cases) {
    // Building a std::string from a null pointer is undefined, so null arguments are replaced for
    // the trace.
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " ~ " +
                 (c.b ? c.b : "(null)"));
    int r = strwicmp(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so a row fixes the order and not the size of the
    // difference. For "abc" and "a b" the second compares as "ab", a prefix of the first, which
    // gives 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

}  // namespace
}  // namespace dovex
