/*
 * Checks the command-line parser in both directions: words in, settings out, and settings in,
 * server argument list out. Most tests are tables run by a loop that puts back default state, sets
 * up one case and compares; parse() feeds the words to the parser, and server_vector() collects
 * what server_options makes of the current settings. The parser writes to the process-wide opt and
 * run and leaves a reason text behind, so the order of reset, setup, parse and check matters
 * throughout. Errors that end the process are tested with EXPECT_EXIT, and expectations that
 * differ between the two builds hang on profile.earlier_release.
 */
#include "roles/options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "filelist/exclude.h"
#include "profile.h"
#include "roles/server_options.h"
#include "tests/support/fresh_state.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/run_state.h"

namespace dovex {
namespace {

// A mutable argv for getopt_long, which permutes it.  argv[0] is the program.
class arg_vector {
 public:
  // The pointers are taken only after the program name is inserted, because the insertion moves
  // the strings and a short string keeps its characters inside the object. Changing words_ later
  // would leave ptrs_ pointing at dead storage.
  explicit arg_vector(std::vector<std::string> words) : words_(words) {
    words_.insert(words_.begin(), "dovex");
    for (std::string& w : words_) {
      ptrs_.push_back(w.data());
    }
    // argv[argc] must be null, as it is in main. argc() counts words_, so this extra entry is not
    // part of the count.
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return ptrs_.data(); }
  // Reads through ptrs_ and not words_, since getopt reorders the pointers while the strings stay
  // in the order given. For "src -v dst --delete" the options move to indexes 1 and 2, first is 3,
  // and the result is "src", "dst".
  std::vector<std::string> rest(int first) const {
    std::vector<std::string> out;
    for (int i = first; i < argc(); ++i) {
      out.emplace_back(ptrs_[i]);
    }
    return out;
  }

 private:
  std::vector<std::string> words_;
  // Points into words_, with one entry more than it has, so both must live and die together.
  std::vector<char*> ptrs_;
};

// The words are destroyed on return, so a test that reads a string setting afterwards relies on
// the setting owning its text. Ask for `rest` only where the parse is expected to succeed, because
// the index is used without a check.
bool parse(std::vector<std::string> words, bool frommain = true,
           std::vector<std::string>* rest = nullptr) {
  arg_vector args(std::move(words));
  int first = -1;
  const bool ok = parse_arguments(args.argc(), args.argv(), frommain, &first);
  if (rest != nullptr) {
    *rest = args.rest(first);
  }
  return ok;
}

std::vector<std::string> server_vector() {
  std::vector<std::string> v;
  server_options(v);
  return v;
}

class OptionsTest : public ::testing::Test {
 protected:
  // Runs before and after each test because the settings belong to the process, and the tests
  // normally share one.
  void SetUp() override { reset_process_state(); }
  void TearDown() override { reset_process_state(); }
};

using strings = std::vector<std::string>;

TEST_F(OptionsTest, ParseSetsSettings) {
  constexpr bool current = !profile.earlier_release;
  struct parse_case {
    strings args;
    bool frommain;
    // A function and not a value, because the table is built before the parse that fills opt.
    std::function<bool()> holds;
  };
  // The timeout cases pin down a lenient number reader: "abc" has no digits and gives 0, while "
  // +12sec" skips the blank and the sign, stops at the "s" and gives 12. The block size of
  // 16777216 is the inclusive upper limit. -q counts only on the program's own command line, hence
  // the pair that differs in frommain alone.
  const parse_case cases[] = {
      {{"-vvv"}, true, [] { return opt.verbose == 3; }},
      {{"-v", "--verbose"}, true, [] { return opt.verbose == 2; }},
      {{"-a"},
       true,
       [] {
         // Checks what -a leaves off as well as what it turns on: hard links, following links and
         // checksums have to be asked for separately.
         return opt.recurse && opt.preserve_links && opt.preserve_perms &&
                opt.preserve_times && opt.preserve_gid &&
                opt.preserve_uid == current &&
                opt.preserve_devices == current && !opt.preserve_hard_links &&
                !opt.copy_links && !opt.always_checksum;
       }},
      {{"-P"},
       true,
       [] { return opt.keep_partial && opt.do_progress && !opt.do_stats; }},
      {{"--delete-excluded"},
       true,
       [] { return opt.delete_mode && opt.delete_excluded; }},
      {{"--delete"},
       true,
       [] { return opt.delete_mode && !opt.delete_excluded; }},
      {{"--timeout=abc"}, true, [] { return opt.io_timeout == 0; }},
      {{"--timeout", " +12sec"}, true, [] { return opt.io_timeout == 12; }},
      {{"-q"}, true, [] { return opt.quiet == 1; }},
      {{"-q"}, false, [] { return opt.quiet == 0; }},
      {{"-B", "2048"}, true, [] { return opt.block_size == 2048; }},
      {{"--block-size=16777216"},
       true,
       [] { return opt.block_size == max_block_size; }},
      {{"--port=8730"}, true, [] { return opt.dovex_port == 8730; }},
      {{"--address=127.0.0.2"},
       true,
       [] { return opt.socket_address.s_addr == inet_addr("127.0.0.2"); }},
      {{"--suffix=.bak", "-e", "ssh -p 22", "-T", "/t", "--dovex-path=/bin/d",
        "--config=c.conf", "--log-format=%f", "--password-file=pw",
        "--compare-dest=cmp"},
       true,
       [] {
         // Each value is different, so two options storing into each other's member would show.
         // The line mixes the "=" form with values given as the next word.
         return opt.backup_suffix == ".bak" && opt.shell_cmd == "ssh -p 22" &&
                opt.tmpdir == "/t" && opt.dovex_path == "/bin/d" &&
                opt.config_file == "c.conf" && opt.log_format == "%f" &&
                opt.password_file == "pw" && opt.compare_dest == "cmp";
       }},
      {{"-bulLWHpgoDtcrRIxSzn", "--size-only", "--force", "--numeric-ids",
        "--copy-unsafe-links", "--safe-links", "--stats", "--daemon"},
       true,
       [] {
         // The letters arrive as one cluster, which works because none of them takes an argument;
         // one that did would swallow the rest of the word.
         return opt.make_backups && opt.update_only && opt.preserve_links &&
                opt.copy_links && opt.whole_file && opt.preserve_hard_links &&
                opt.preserve_perms && opt.preserve_gid && opt.preserve_uid &&
                opt.preserve_devices && opt.preserve_times &&
                opt.always_checksum && opt.recurse && opt.relative_paths &&
                opt.ignore_times && opt.one_file_system && opt.sparse_files &&
                opt.do_compression && opt.dry_run && opt.size_only &&
                opt.force_delete && opt.numeric_ids && opt.copy_unsafe_links &&
                opt.safe_symlinks && opt.do_stats && run.am_daemon;
       }},
      {{"--server", "--sender"},
       true,
       [] { return run.am_server && run.am_sender; }},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Needed between cases, since options add to what is already set: the second -q case expects 0
    // where the first left 1, and -v counts upwards.
    opt = options{};
    run = run_state{};
    ASSERT_TRUE(parse(c.args, c.frommain)) << option_error_text();
    EXPECT_TRUE(c.holds());
  }
}

// These four options exist only in the current build; the earlier release must treat them like any
// unknown word, without ending the process.
TEST_F(OptionsTest, OptionsOfOneBuildOnly) {
  struct case_t {
    strings args;
    std::function<bool()> holds;
  };
  const case_t cases[] = {
      {{"--max-delete=3"}, [] { return opt.max_delete == 3; }},
      {{"--existing"}, [] { return opt.only_existing; }},
      {{"--ignore-errors"}, [] { return opt.ignore_errors; }},
      {{"--backup-dir=old"}, [] { return opt.backup_dir == "old"; }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.args[0]);
    opt = options{};
    // This is not a template, so both branches must compile in either build even though only one
    // runs.
    if constexpr (profile.earlier_release) {
      EXPECT_FALSE(parse(c.args));
      EXPECT_EQ(option_error_text(), "unrecognised option\n");
    } else {
      ASSERT_TRUE(parse(c.args));
      EXPECT_TRUE(c.holds());
    }
  }

  // The earlier release keeps owners and devices with -a only for root.
  run.am_root = true;
  // Only opt is reset. Resetting run as well would lose am_root, on which the owner and device
  // settings depend here.
  opt = options{};
  ASSERT_TRUE(parse({"-a"}));
  EXPECT_TRUE(opt.preserve_uid && opt.preserve_devices);
}

// Covers an unknown long option, an unknown letter, and a missing argument for a short and for a
// long option. All four give the same text, so the reason does not tell a missing argument from an
// unknown name.
TEST_F(OptionsTest, ParseFailures) {
  for (const strings& args : {strings{"--no-such-option"}, strings{"-X"},
                              strings{"-B"}, strings{"-v", "--timeout"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_FALSE(parse(args));
    EXPECT_EQ(option_error_text(), "unrecognised option\n");
  }
}

TEST_F(OptionsTest, NumericArgumentsOutOfRangeAreUsageErrors) {
  struct bad_case {
    const char* arg;
    // A regular expression searched for in the child's error output, so a prefix is enough. The
    // first case spells out the whole sentence and later ones stop early.
    const char* message;
  };
  // -B is reported under its long name. "abc" fails as a block size although it passes as a
  // timeout, because 0 lies within the range of a timeout but below the smallest block size.
  const bad_case cases[] = {
      {"-B0", "--block-size=0: block size must be between 1 and 16777216"},
      {"--block-size=-5", "--block-size=-5: block size"},
      {"-B16777217", "--block-size=16777217: block size"},
      // 2^32 + 1024 must not wrap round to a usable size.
      {"--block-size=4294968320", "--block-size=4294968320: block size"},
      {"-Babc", "--block-size=abc: block size"},
      {"--timeout=-1", "--timeout=-1: timeout must not be negative"},
      {"--port=0", "--port=0: port must be between 1 and 65535"},
      {"--port=70000", "--port=70000: port"},
      {"--port=-873", "--port=-873: port"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.arg);
    // The parse runs in a child process that must exit with code 1; if the parse returned instead,
    // the check would fail.
    EXPECT_EXIT(static_cast<void>(parse({c.arg})), ::testing::ExitedWithCode(1),
                c.message);
  }
  // The same error as -B0, with the value as a separate word: the message still joins name and
  // value with "=".
  EXPECT_EXIT(static_cast<void>(parse({"-B", "0"})),
              ::testing::ExitedWithCode(1),
              "--block-size=0: block size must be between 1 and 16777216");
  // An address that names nothing is no address, never every interface.
  // A label longer than 63 characters cannot be put to a name server, so
  // the name is unknown without a query leaving the machine.
  const std::string nohost = std::string(64, 'x') + ".invalid";
  // The pattern x+ stands for the 64 letters of the label. Two lines are expected in this order,
  // the failed lookup first and then the option that asked for it.
  EXPECT_EXIT(static_cast<void>(parse({"--address=" + nohost})),
              ::testing::ExitedWithCode(1),
              "gethostbyname: Unknown host\\. x+\\.invalid\n"
              "--address=x+\\.invalid: no IPv4 address by that name\n");
  // The earlier release does not know --max-delete, so there the parse would return false and not
  // exit.
  if constexpr (!profile.earlier_release) {
    EXPECT_EXIT(static_cast<void>(parse({"--max-delete=-1"})),
                ::testing::ExitedWithCode(1), "--max-delete=-1");
  }
}

TEST_F(OptionsTest, SenderWithoutServerIsUsageError) {
  EXPECT_EXIT(static_cast<void>(parse({"--sender", "src", "dst"})),
              ::testing::ExitedWithCode(1), "Usage: dovex");
  // --server has to come before --sender; having it later on the line does not help.
  EXPECT_EXIT(static_cast<void>(parse({"--sender", "--server"})),
              ::testing::ExitedWithCode(1), "Usage: dovex");
}

TEST_F(OptionsTest, ServerLineStopsAtFirstNonOption) {
  strings rest;
  // Parsing ends at ".", so "-dir" is kept as a path and not read as a cluster, and the trailing
  // "--delete" stays an argument. Were the line permuted, a file of that name would switch
  // deletion on.
  ASSERT_TRUE(parse({"--server", "--sender", "-v", ".", "-dir", "--delete"},
                    false, &rest));
  EXPECT_EQ(opt.verbose, 1);
  EXPECT_FALSE(opt.delete_mode);
  EXPECT_EQ(rest, (strings{".", "-dir", "--delete"}));

  // A client's own command line keeps options after the paths.
  opt = options{};
  run = run_state{};
  ASSERT_TRUE(parse({"src", "-v", "dst", "--delete"}, true, &rest));
  EXPECT_EQ(opt.verbose, 1);
  EXPECT_TRUE(opt.delete_mode);
  EXPECT_EQ(rest, (strings{"src", "dst"}));
}

TEST_F(OptionsTest, ParseAfterFailedClusterStartsAfresh) {
  // The failure stops inside a cluster; the next parse must not resume it.
  EXPECT_FALSE(parse({"-vXz"}));
  opt = options{};
  ASSERT_TRUE(parse({"-r"}));
  // "-vXz" fails at X with z still unread. A parser that carried on from there would turn on
  // compression here, before or instead of reading -r.
  EXPECT_EQ(opt.verbose, 0);
  EXPECT_FALSE(opt.do_compression);
  EXPECT_TRUE(opt.recurse);
}

TEST_F(OptionsTest, ServerOptions) {
  constexpr bool current = !profile.earlier_release;
  struct server_case {
    const char* name;
    // An ASSERT inside such a function leaves only that function, so the loop below still goes on
    // to compare the server's list.
    std::function<void()> setup;
    strings expected;
  };
  const server_case cases[] = {
      {"push without options", [] { run.am_sender = true; }, {"--server"}},
      {"pull -avz --delete",
       [] {
         // The letters come out in the builder's own order, not as typed, with -a spelled out as
         // the settings it turned on. The earlier release drops "o" and "D", since its -a does not
         // keep owners and devices here.
         ASSERT_TRUE(parse({"-avz", "--delete", "host:src", "dst"}));
       },
       {"--server", "--sender", current ? "-vlogDtprz" : "-vlgtprz",
        "--delete"}},
      {"suffix ~",
       [] {
         run.am_sender = true;
         // The suffix is given explicitly and still not sent: what decides is the value "~", not
         // whether the option appeared.
         ASSERT_TRUE(parse({"--suffix=~", "src", "host:dst"}));
       },
       {"--server"}},
      {"suffix .bak",
       [] {
         run.am_sender = true;
         opt.backup_suffix = ".bak";
       },
       {"--server", "--suffix", ".bak"}},
      {"block size 700",
       [] {
         run.am_sender = true;
         // 700 is left out in the same way as the suffix "~", while 1024 in the next case is sent
         // with its value joined to the letter.
         opt.block_size = 700;
       },
       {"--server"}},
      {"block size 1024",
       [] {
         run.am_sender = true;
         opt.block_size = 1024;
       },
       {"--server", "-B1024"}},
      {"delete-excluded replaces delete",
       [] {
         run.am_sender = true;
         // --delete-excluded turns deletion on by itself when parsed, so sending --delete too
         // would add nothing.
         opt.delete_mode = opt.delete_excluded = true;
       },
       {"--server", "--delete-excluded"}},
      {"every letter in order",
       [] {
         run.am_sender = true;
         // A count of 2 gives two letters, so the cluster opens with "-vv". Order matters, because
         // the expected word is compared as a whole.
         opt.verbose = 2;
         opt.make_backups = opt.update_only = opt.dry_run = true;
         opt.preserve_links = opt.copy_links = opt.whole_file = true;
         opt.preserve_hard_links = opt.preserve_uid = true;
         opt.preserve_gid = opt.preserve_devices = true;
         opt.preserve_times = opt.preserve_perms = opt.recurse = true;
         opt.always_checksum = opt.cvs_exclude = opt.ignore_times = true;
         opt.relative_paths = opt.one_file_system = true;
         opt.sparse_files = opt.do_compression = true;
       },
       {"--server", "-vvbunlLWHogDtprcCIRxSz"}},
      {"long options of a push",
       [] {
         run.am_sender = true;
         // Every setting here has a value, yet --stats, --progress, --log-format and --port are
         // absent from the expected lists in both builds. The earlier release also omits
         // --max-delete, --ignore-errors, --existing and --backup-dir, which a server of that
         // build would not recognise.
         opt.max_delete = 5;
         opt.io_timeout = 30;
         opt.size_only = opt.keep_partial = opt.force_delete = true;
         opt.delete_after = opt.ignore_errors = true;
         opt.copy_unsafe_links = opt.safe_symlinks = opt.numeric_ids = true;
         opt.only_existing = true;
         opt.tmpdir = "t";
         opt.backup_dir = "b";
         opt.compare_dest = "c";
         opt.do_stats = opt.do_progress = true;
         opt.log_format = "%f";
         opt.dovex_port = 1873;
       },
       current
           ? strings{"--server", "--max-delete=5", "--timeout=30",
                     "--size-only", "--partial", "--force", "--delete-after",
                     "--ignore-errors", "--copy-unsafe-links", "--safe-links",
                     "--numeric-ids", "--existing", "--temp-dir", "t",
                     "--backup-dir", "b", "--compare-dest", "c"}
           : strings{"--server", "--timeout=30", "--size-only", "--partial",
                     "--force", "--delete-after", "--copy-unsafe-links",
                     "--safe-links", "--numeric-ids", "--temp-dir", "t",
                     "--compare-dest", "c"}},
      {"receiving-side options of a pull stay local",
       [] {
         // In a pull the server only sends, so limits and directories that concern writing files
         // are of no use to it. --temp-dir is the one of these five that goes out in both
         // directions.
         opt.max_delete = 5;
         opt.only_existing = true;
         opt.tmpdir = "t";
         opt.backup_dir = "b";
         opt.compare_dest = "c";
       },
       {"--server", "--sender", "--temp-dir", "t"}},
  };
  for (const server_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset must come before setup, which sets the direction and options that server_vector()
    // then reads.
    opt = options{};
    run = run_state{};
    c.setup();
    EXPECT_EQ(server_vector(), c.expected);
  }
}

// Each letter given alone on the client's command line reaches the server as
// that same letter; the all-letters case above would not notice two members
// swapping letters.
TEST_F(OptionsTest, ServerClusterRepeatsEachLetterGiven) {
  for (const char* arg :
       {"-b", "-u", "-n", "-l", "-L", "-W", "-H", "-o", "-g", "-D", "-t",
        "-p", "-r", "-c", "-C", "-I", "-R", "-x", "-S", "-z", "-v", "-vvv"}) {
    SCOPED_TRACE(arg);
    opt = options{};
    run = run_state{};
    // Makes this a push, so that the expected list holds just "--server" and the one word.
    run.am_sender = true;
    ASSERT_TRUE(parse({arg}));
    EXPECT_EQ(server_vector(), (strings{"--server", arg}));
  }
  // No verbosity is no letter (and not a huge count of them).
  opt = options{};
  run = run_state{};
  opt.verbose = -1;
  // run was just reset, so this is a pull. No cluster word may appear at all, not even a lone "-".
  EXPECT_EQ(server_vector(), (strings{"--server", "--sender"}));
}

// Each long setting alone, once from a pushing client and once from a
// pulling one, so that a value, a condition or a build switch attached to the
// wrong option shows.
TEST_F(OptionsTest, ServerLongOptionsEachAlone) {
  constexpr bool current = !profile.earlier_release;
  struct long_case {
    const char* name;
    std::function<void()> set;
    strings push;  // after "--server"
    strings pull;  // after "--server", "--sender"
  };
  // Named because a bare {} cannot be an operand of the conditional expressions in the table.
  const strings none;
  // An empty suffix is a real setting, different from the omitted "~", so it travels as an empty
  // word of its own. --delete-excluded is sent here without delete_mode being set, which shows
  // that it does not depend on that flag.
  const long_case cases[] = {
      {"-B", [] { opt.block_size = 8192; }, {"-B8192"}, {"-B8192"}},
      {"--max-delete", [] { opt.max_delete = 7; },
       current ? strings{"--max-delete=7"} : none, none},
      {"--timeout",
       [] { opt.io_timeout = 45; },
       {"--timeout=45"},
       {"--timeout=45"}},
      {"--suffix",
       [] { opt.backup_suffix = ".old"; },
       {"--suffix", ".old"},
       {"--suffix", ".old"}},
      {"empty --suffix",
       [] { opt.backup_suffix.clear(); },
       {"--suffix", ""},
       {"--suffix", ""}},
      {"--delete", [] { opt.delete_mode = true; }, {"--delete"}, {"--delete"}},
      {"--delete-excluded",
       [] { opt.delete_excluded = true; },
       {"--delete-excluded"},
       {"--delete-excluded"}},
      {"--size-only",
       [] { opt.size_only = true; },
       {"--size-only"},
       {"--size-only"}},
      {"--partial",
       [] { opt.keep_partial = true; },
       {"--partial"},
       {"--partial"}},
      {"--force", [] { opt.force_delete = true; }, {"--force"}, {"--force"}},
      {"--delete-after",
       [] { opt.delete_after = true; },
       {"--delete-after"},
       {"--delete-after"}},
      {"--ignore-errors", [] { opt.ignore_errors = true; },
       current ? strings{"--ignore-errors"} : none,
       current ? strings{"--ignore-errors"} : none},
      {"--copy-unsafe-links",
       [] { opt.copy_unsafe_links = true; },
       {"--copy-unsafe-links"},
       {"--copy-unsafe-links"}},
      {"--safe-links",
       [] { opt.safe_symlinks = true; },
       {"--safe-links"},
       {"--safe-links"}},
      {"--numeric-ids",
       [] { opt.numeric_ids = true; },
       {"--numeric-ids"},
       {"--numeric-ids"}},
      {"--existing", [] { opt.only_existing = true; },
       current ? strings{"--existing"} : none, none},
      {"--temp-dir",
       [] { opt.tmpdir = "/tmp/x"; },
       {"--temp-dir", "/tmp/x"},
       {"--temp-dir", "/tmp/x"}},
      {"--backup-dir", [] { opt.backup_dir = "old"; },
       current ? strings{"--backup-dir", "old"} : none, none},
      {"--compare-dest",
       [] { opt.compare_dest = "../ref"; },
       {"--compare-dest", "../ref"},
       none},
      // Settings of the client's own side, never sent.
      {"local settings",
       [] {
         // All of these are set at once: a single one leaking into the list would add a word and
         // fail the comparison in either direction.
         opt.shell_cmd = "ssh -p 2222";
         opt.dovex_path = "/opt/dovex";
         opt.quiet = 1;
         opt.do_progress = opt.do_stats = true;
         opt.dovex_port = 1873;
         opt.config_file = "x.conf";
         opt.log_format = "%f";
         opt.password_file = "pw";
         opt.socket_address.s_addr = inet_addr("127.0.0.2");
       },
       none, none},
  };
  for (const long_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool pushing : {true, false}) {
      SCOPED_TRACE(pushing ? "push" : "pull");
      // Each case runs twice from default state, and the direction is set after the reset, which
      // would otherwise wipe it.
      opt = options{};
      run = run_state{};
      run.am_sender = pushing;
      c.set();
      strings expected =
          pushing ? strings{"--server"} : strings{"--server", "--sender"};
      const strings& tail = pushing ? c.push : c.pull;
      expected.insert(expected.end(), tail.begin(), tail.end());
      EXPECT_EQ(server_vector(), expected);
    }
  }
}

TEST_F(OptionsTest, ServerOptionClusterIsBounded) {
  run.am_sender = true;
  // Far more than fits, so the count of letters has to be capped. The cap applies to "v" alone,
  // and the letters after it must survive.
  opt.verbose = 1000;
  opt.preserve_links = opt.preserve_times = opt.recurse = true;
  const strings v = server_vector();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1], "-" + std::string(max_verbose_letters, 'v') + "ltr");
  // With every letter the cluster still fits 64 characters with its end.
  opt.make_backups = opt.update_only = opt.dry_run = opt.copy_links = true;
  opt.whole_file = opt.preserve_hard_links = opt.preserve_uid = true;
  opt.preserve_gid = opt.preserve_devices = opt.preserve_perms = true;
  opt.always_checksum = opt.cvs_exclude = opt.ignore_times = true;
  opt.relative_paths = opt.one_file_system = opt.sparse_files = true;
  opt.do_compression = true;
  // The dash and the 20 other letters take 21 characters, leaving 42 of the 63 for "v". Another
  // letter in the cluster would need max_verbose_letters lowered by one to keep this total.
  EXPECT_EQ(server_vector()[1].size(), 63u);
}

TEST_F(OptionsTest, RefusedOptionsAreWholeWords) {
  struct refuse_case {
    const char* refused;
    strings args;
    const char* refused_name;  // nullptr: the parse succeeds
  };
  // A hyphen is part of a word, so "delete" does not refuse --delete-after, and in "delete-after
  // delete" the search must pass the first word and match the second. Tabs separate words like
  // blanks, and case counts. "archive" refuses -a itself but not the same settings given letter by
  // letter. For -P "partial" is looked up before "progress", and a bare "P" matches nothing.
  const refuse_case cases[] = {
      {"delete", {"--delete"}, "delete"},
      {"delete", {"--delete-after"}, nullptr},
      {"delete", {"--delete-excluded"}, "delete"},
      {"delete-excluded delete", {"--delete-excluded"}, "delete-excluded"},
      {"delete-excluded", {"--delete"}, nullptr},
      {"delete-after delete", {"--delete"}, "delete"},
      {"undelete deletes", {"--delete"}, nullptr},
      {"force\tdelete", {"--delete"}, "delete"},
      {"archive", {"-a"}, "archive"},
      {"archive", {"-r"}, nullptr},
      {"archive", {"-rlptgoD"}, nullptr},
      {"compress", {"-vz"}, "compress"},
      {"compress", {"--compress"}, "compress"},
      {"Compress", {"-z"}, nullptr},
      {"partial progress", {"-P"}, "partial"},
      {"progress", {"-vP"}, "progress"},
      {"partial", {"-P"}, "partial"},
      {"P", {"-P"}, nullptr},
      {"progress", {"--partial"}, nullptr},
      {"partial", {"--partial"}, "partial"},
      {"temp-dir", {"-T", "/t"}, "temp-dir"},
  };
  for (const refuse_case& c : cases) {
    SCOPED_TRACE(std::string(c.refused) + " / " + c.args[0]);
    opt = options{};
    // Must be in place before the parse, which consults the list as it meets each option.
    set_refused_options(c.refused);
    strings line = {"--server"};
    line.insert(line.end(), c.args.begin(), c.args.end());
    line.insert(line.end(), {".", "path"});
    const bool ok = parse(line, false);
    if (c.refused_name == nullptr) {
      EXPECT_TRUE(ok) << option_error_text();
    } else {
      EXPECT_FALSE(ok);
      // The message quotes the word from the refused list, not what the client typed:
      // --delete-excluded refused through "delete" is reported as 'delete'.
      EXPECT_EQ(option_error_text(), std::string("The '") + c.refused_name +
                                         "' option is not supported by this "
                                         "server\n");
    }
  }

  // Direct calls: the first table entry decides; -P has no name of its own
  // but is refused through what it turns on.
  EXPECT_TRUE(check_refuse_options("x archive y", 'a'));
  EXPECT_FALSE(check_refuse_options("archive", 'r'));
  EXPECT_TRUE(check_refuse_options("stats progress", 'P'));
  EXPECT_EQ(option_error_text(),
            "The 'progress' option is not supported by this server\n");
  // The option is passed by its parser value, here the letter, but is matched and reported by its
  // long name.
  EXPECT_TRUE(check_refuse_options("rsh", 'e'));
  EXPECT_EQ(option_error_text(),
            "The 'rsh' option is not supported by this server\n");
}

// A daemon connection refuses options that would make the daemon read its
// own host's files, whatever the module refuses; outside a module they work.
TEST_F(OptionsTest, DaemonConnectionRefusesHostFiles) {
  // An array and not a pointer to a literal, because mkstemp writes the final name over the X's.
  // The table below copies that name, so it has to be built after the call.
  char rules[] = "/tmp/dovex-rules.XXXXXX";
  const int fd = mkstemp(rules);
  ASSERT_GE(fd, 0);
  const std::string line = "- secret\n";
  // A short write would leave a different rule in the file, and the checks for "secret" would then
  // prove nothing.
  ASSERT_EQ(write(fd, line.data(), line.size()),
            static_cast<ssize_t>(line.size()));
  close(fd);

  struct host_case {
    strings args;
    const char* refused_name;  // on a daemon connection; nullptr: allowed
    std::function<bool()> applied;
  };
  // Tells whether the rules file was really read. It works for --include-from too, because the "-
  // " in front of the rule makes it an exclusion whichever option loads the file.
  const auto secret_excluded = [] {
    return check_exclude("secret", nullptr, false);
  };
  const host_case cases[] = {
      {{"--exclude-from", rules}, "exclude-from", secret_excluded},
      {{std::string("--include-from=") + rules},
       "include-from",
       secret_excluded},
      {{"--config=/etc/other.conf"},
       "config",
       [] { return opt.config_file == "/etc/other.conf"; }},
      {{"--password-file", "/etc/shadow"},
       "password-file",
       [] { return opt.password_file == "/etc/shadow"; }},
      {{"--suffix=/../../x"},
       "suffix",
       [] { return opt.backup_suffix == "/../../x"; }},
      {{"--suffix", "d/"}, "suffix", [] { return opt.backup_suffix == "d/"; }},
      {{"--suffix=.old"}, nullptr, [] { return opt.backup_suffix == ".old"; }},
  };
  for (const host_case& c : cases) {
    // 0 is the index of a module and counts as a daemon connection; -1 means no module, where the
    // same words must be accepted and take effect.
    for (const int module : {0, -1}) {
      SCOPED_TRACE(c.args[0] + " in module " + std::to_string(module));
      // Resetting opt and run would not be enough: exclude rules loaded by the run outside a
      // module would still match "secret" when the next case expects a refusal.
      reset_process_state();
      run.module_id = module;
      strings words = {"--server"};
      words.insert(words.end(), c.args.begin(), c.args.end());
      words.insert(words.end(), {".", "path"});
      const bool ok = parse(words, false);
      if (module >= 0 && c.refused_name != nullptr) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(option_error_text(), std::string("The '") + c.refused_name +
                                           "' option is not supported by "
                                           "this server\n");
        // The refusal has to come before the value is used; a parse that failed after loading the
        // file or storing the setting would be caught here.
        EXPECT_FALSE(c.applied());
      } else {
        EXPECT_TRUE(ok) << option_error_text();
        EXPECT_TRUE(c.applied());
      }
    }
  }
  unlink(rules);
}

// In a module without chroot the directories a client names stay inside
// the module; elsewhere they are taken as given.
TEST_F(OptionsTest, DirectoryValuesSanitizedInModule) {
  constexpr bool current = !profile.earlier_release;
  struct dir_case {
    strings args;
    // A pointer to member lets one loop check different directory settings.
    std::optional<std::string> options::*member;
    const char* sanitized;
  };
  // Sanitizing drops a leading slash and "." parts, and ".." cannot climb above the start:
  // "../../x/./y" becomes "x/y", and in "a/../../.." the first ".." cancels "a" and the others are
  // dropped, leaving ".". An empty value also becomes ".", while a trailing slash is kept.
  std::vector<dir_case> cases = {
      {{"-T", "/tmp"}, &options::tmpdir, "tmp"},
      {{"--temp-dir=../../x/./y"}, &options::tmpdir, "x/y"},
      {{"--compare-dest", "/etc/"}, &options::compare_dest, "etc/"},
      {{"--compare-dest=a/../../.."}, &options::compare_dest, "."},
      {{"--compare-dest="}, &options::compare_dest, "."},
  };
  if (current) {
    cases.push_back(
        {{"--backup-dir=/var/../../root"}, &options::backup_dir, "root"});
  }
  for (const dir_case& c : cases) {
    for (const bool sanitize : {true, false}) {
      SCOPED_TRACE(c.args[0] + (sanitize ? " sanitized" : " as given"));
      reset_process_state();
      // The module is the same in both runs, so sanitize_paths alone decides whether the value is
      // changed.
      run.module_id = 0;
      run.sanitize_paths = sanitize;
      strings words = {"--server"};
      words.insert(words.end(), c.args.begin(), c.args.end());
      words.insert(words.end(), {".", "path"});
      ASSERT_TRUE(parse(words, false)) << option_error_text();
      // The value is the second word if there is one, otherwise the text after the first "="; for
      // "--compare-dest=" that is the empty string.
      const std::string given = c.args.size() > 1
                                    ? c.args[1]
                                    : c.args[0].substr(c.args[0].find('=') + 1);
      // The setting is an optional, so one that was never stored does not compare equal to an
      // empty string.
      EXPECT_EQ(opt.*c.member, sanitize ? c.sanitized : given);
    }
  }

  // An empty backup directory is still refused, not turned into ".".
  if (current) {
    reset_process_state();
    run.module_id = 0;
    run.sanitize_paths = true;
    // As "--compare-dest=" shows, sanitizing would turn the empty value into ".", so emptiness has
    // to be judged on the value as given. This is a usage error with exit code 1, not a refusal.
    EXPECT_EXIT(static_cast<void>(parse(
                    {"--server", "-b", "--backup-dir=", ".", "x"}, false)),
                ::testing::ExitedWithCode(1), "empty backup directory");
  }
}

TEST_F(OptionsTest, OptionErrorExitsUnsupported) {
  // A parse starts with no reason: an unknown option's diagnostic came from
  // getopt itself.
  ASSERT_TRUE(parse({}));
  EXPECT_EXIT(option_error(), ::testing::ExitedWithCode(4),
              "Error parsing options - unsupported option\\?");
  set_refused_options("delete");
  // option_error() reports the reason left by the latest parse, so no other parse may come between
  // this line and the check.
  EXPECT_FALSE(parse({"--server", "--delete", ".", "x"}, false));
  EXPECT_EXIT(option_error(), ::testing::ExitedWithCode(4),
              "The 'delete' option is not supported by this server");
}

}  // namespace
}  // namespace dovex
