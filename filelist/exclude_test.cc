// Exclude and include rules: matching, pattern files and lines, the built-in
// list, and the wire form over real socket pairs, including what a hostile
// peer may send.
#include "filelist/exclude.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/sock_pair.h"
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/io.h"
#include "profile.h"
#include "tests/support/fresh_state.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/options.h"
#include "util/path.h"
#include "util/run_state.h"

namespace dovex {
namespace {

using bytes = std::vector<uint8_t>;

// A 4-byte little-endian int, written out independently of the encoder.
bytes le32(int64_t v) {
  // Taking an int64_t lets a test pass both signed and unsigned extremes; the cast wraps modulo
  // 2^32, so -1 comes out as the bytes ff ff ff ff and 0x7fffffff as ff ff ff 7f.
  auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
          static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
}

// One rule on the wire: its length, then its text.
bytes item(const std::string& text) {
  // The length counts the text alone, prefix and trailing "/" included, with no terminating zero.
  // "+ c" becomes 3 0 0 0 and then three characters. An empty text would give four zero bytes, the
  // same as the end marker.
  bytes v = le32(static_cast<int64_t>(text.size()));
  v.insert(v.end(), text.begin(), text.end());
  return v;
}

// Joins the parts with nothing between them. The end marker is not added here: a caller that wants
// a complete list puts le32(0) last, and the tests of broken streams leave it out.
bytes cat(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What is waiting on `fd` now; the writer has already returned.
bytes take_waiting(int fd) {
  bytes all;
  uint8_t buf[65536];
  for (;;) {
    // MSG_DONTWAIT turns "nothing more waiting" into an error return instead of a block, so the
    // test below ends the loop both on an empty socket and on end of file.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0)
      return all;
    all.insert(all.end(), buf, buf + n);
  }
}

// The global list as it travels to the peer.
bytes sent_list() {
  // Sending and reading happen one after the other in a single process, so the list has to fit in
  // the socket's buffer; a longer one would need a separate writer, as in feed_rules.
  sock_pair s;
  send_exclude_list(s.a);
  return take_waiting(s.b);
}

// Receives `stream` (followed by end of file) into the global list.
void receive(const bytes& stream) {
  sock_pair s;
  put_bytes(s.b, stream);
  // Closing the writing end first means that a reader asking for more than `stream` holds meets
  // end of file instead of waiting for ever. The truncated streams in
  // BadLengthsFromThePeerEndCleanly depend on it.
  s.close_b();
  recv_exclude_list(s.a);
}

// One rule as the command line would give it. A "- " or "+ " prefix in `text` wins over `include`,
// so {"- drop", true} is an exclude rule.
struct rule_text {
  std::string text;
  bool include = false;  // the value --include would pass
};

void add_rules(const std::vector<rule_text>& rules) {
  for (const rule_text& r : rules)
    add_exclude(r.text.c_str(), r.include);
}

void write_file(const std::string& path, const std::string& content) {
  // The stream is a temporary, destroyed at the end of the statement, so the content is written
  // out before the caller goes on to read the file. Binary mode keeps a "\r\n" as it was given.
  std::ofstream(path, std::ios::binary) << content;
}

// Gives each test fresh process-wide state and a scratch directory of its own. The rules, the
// peer's version and the options are globals, so whatever a test left behind would otherwise
// change the results of the next one.
class ExcludeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    // send_exclude_list looks at the peer's version and ends the process for an include rule below
    // protocol 19. With the current version as the default, include rules travel unless a test
    // lowers it.
    run.remote_version = profile.protocol_version;
    // The process id keeps test processes that run at the same time apart. Removing the directory
    // first clears what an aborted run with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("exclude_test." + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    reset_process_state();
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ / name; }

  std::filesystem::path dir_;
};

using ExcludeDeathTest = ExcludeTest;

TEST_F(ExcludeTest, MatchingFollowsTheRulesInOrder) {
  struct probe {
    const char* name;
    bool is_dir;
    bool excluded;
  };
  // One set of rules and the names asked of it. `global` is added before any probe, and `local` is
  // compiled into a separate list that is consulted after it.
  struct match_case {
    const char* what;
    std::vector<rule_text> global;
    std::vector<std::string> local;  // a directory's ".cvsignore" lines
    std::vector<probe> probes;
  };
  const match_case cases[] = {
      {"a rule without / looks at the last component only",
       {{"*.o"}},
       {},
       {{"a/b/x.o", false, true},
        {"x.o", false, true},
        {"x.oo", false, false},
        {"x.o/y", false, false}}},
      {"a wildcard rule with / matches the whole path, * stops at /",
       {{"src/*.o"}},
       {},
       {{"src/x.o", false, true},
        {"lib/src/x.o", false, false},
        {"src/a/x.o", false, false}}},
      {"** also crosses /",
       {{"src/**.o"}},
       {},
       {{"src/a/b.o", false, true},
        {"src/x.o", false, true},
        {"lib/src/x.o", false, false}}},
      {"a plain rule matches trailing whole components",
       {{"b/c"}},
       {},
       {{"b/c", false, true},
        {"a/b/c", true, true},
        {"ab/c", false, false},
        {"b/cd", false, false}}},
      {"a leading / anchors at the start of the path",
       {{"/b/c"}, {"/*.tmp"}},
       {},
       {{"b/c", false, true},
        {"a/b/c", false, false},
        {"x.tmp", false, true},
        {"a/x.tmp", false, false}}},
      {"a trailing / matches directories only",
       {{"tmp/"}},
       {},
       {{"tmp", true, true}, {"tmp", false, false}, {"a/tmp", true, true}}},
      {"a leading or trailing * alone, and escapes",
       {{"*.tar.gz"}, {"tmp*"}, {"*\\.c"}},
       {},
       {{"d/a.tar.gz", false, true},
        {"gz", false, false},
        {".tar.gz", false, true},
        {"tmp", true, true},
        {"d/tmpfile", false, true},
        {"atmp", false, false},
        {"tmp/x", false, false},
        {"x.c", false, true},
        {"xc", false, false}}},
      {"bracket and ? wildcards",
       {{"[ab]?.txt"}},
       {},
       {{"d/a1.txt", false, true},
        {"c1.txt", false, false},
        {"a12.txt", false, false}}},
      {"include *.c then exclude the rest",
       {{"+ *.c"}, {"*"}},
       {},
       {{".", true, false},
        {"x.c", false, false},
        {"sub", true, true},
        {"x.h", false, true}}},
      {"the reverse order excludes everything but .",
       {{"*"}, {"+ *.c"}},
       {},
       {{".", true, false}, {"x.c", false, true}}},
      {"--include passes include, and a prefix beats it",
       {{"keep", true}, {"- drop", true}, {"*"}},
       {},
       {{"keep", false, false}, {"drop", false, true}}},
      {"first match wins",
       {{"+ a"}, {"a"}, {"b"}, {"+ b"}},
       {},
       {{"a", false, false}, {"b", false, true}}},
      {"! forgets every rule before it",
       {{"a"}, {"+ b"}, {"!"}, {"b"}},
       {},
       {{"a", false, false}, {"b", false, true}}},
      {"an exclude rule may itself begin with +",
       {{"- + x"}},
       {},
       {{"+ x", false, true}, {"x", false, false}}},
      {"global rules come before the directory's rules",
       {{"+ keep"}},
       {"keep", "junk"},
       {{"keep", false, false},
        {"d/junk", false, true},
        {"other", false, false}}},
      {"a directory rule ! clears only that directory's list",
       {{"g"}},
       {"l", "!"},
       {{"g", false, true}, {"l", false, false}}},
  };
  for (const match_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The global list outlives an iteration, so it is emptied here; `local` below is a new object
    // each time and starts empty by itself.
    exclude_reset_for_tests();
    add_rules(c.global);
    exclude_list local;
    for (const std::string& line : c.local)
      add_exclude_list(line.c_str(), &local, false);
    for (const probe& p : c.probes) {
      SCOPED_TRACE(p.name);
      EXPECT_EQ(check_exclude(p.name, &local, p.is_dir), p.excluded);
    }
  }
}

TEST_F(ExcludeTest, PatternFileLinesAreWholePatterns) {
  // Three times the path limit shows that a line is not cut or split at a fixed buffer size.
  const std::string long_line(3 * max_path, 'q');
  write_file(path("rules"),
             "#x\n;y\n\n z\ntrail \ncr\r\n" + long_line + "\nlast");
  exclude_list list;
  EXPECT_EQ(make_exclude_list(path("rules").c_str(), &list, true, false),
            &list);
  // Five of the eight lines survive: the two comment lines and the empty one are dropped. Blanks
  // at either end and the "\r" stay part of the pattern, unlike in add_exclude_line, which splits
  // at white space. "last" has no newline after it and still counts.
  std::vector<std::string> got;
  for (const exclude_rule& r : list.rules())
    got.push_back(r.pattern);
  EXPECT_EQ(got, (std::vector<std::string>{" z", "trail ", "cr\r", long_line,
                                           "last"}));
  EXPECT_TRUE(check_exclude(long_line.c_str(), &list, false));
  // A name shorter by one character must not match; this would fail if the pattern had been stored
  // or compared in part.
  EXPECT_FALSE(check_exclude(long_line.substr(1).c_str(), &list, false));

  // A missing file is normal for a directory without ".cvsignore".
  make_exclude_list(path("missing").c_str(), &list, false, false);
  // Still the five rules from before: a missing file that is not fatal neither clears the list nor
  // adds to it.
  EXPECT_EQ(list.size(), 5u);
  clear_exclude_list(&list);
  EXPECT_TRUE(list.empty());
}

TEST_F(ExcludeTest, BangInAnExcludeFromFileClearsEarlierCommandLineRules) {
  write_file(path("rules"), "b\n!\nc\n");
  // This rule and those of the file share the global list, so the "!" on the file's second line
  // drops "a" as well as "b" and leaves "c" alone.
  add_exclude("a", false);
  add_exclude_file(path("rules").c_str(), true, false);
  EXPECT_FALSE(check_exclude("a", nullptr, false));
  EXPECT_FALSE(check_exclude("b", nullptr, false));
  EXPECT_TRUE(check_exclude("c", nullptr, false));
  // --include-from makes unprefixed lines include rules.
  write_file(path("includes"), "c\n- d\n");
  // The new rules go behind the "c" that is already there. With `include` true the bare "c"
  // becomes "+ c", while the prefix in "- d" keeps that one an exclude rule, sent as "d".
  add_exclude_file(path("includes").c_str(), true, true);
  EXPECT_EQ(sent_list(), cat({item("c"), item("+ c"), item("d"), le32(0)}));
}

TEST_F(ExcludeDeathTest, UnreadableFatalPatternFileEndsWithCode11) {
  const std::string missing = path("missing");
  // The call runs in a child process, so its exit does not end the test program; the message is
  // matched against what the child writes to stderr.
  EXPECT_EXIT(add_exclude_file(missing.c_str(), true, false),
              ::testing::ExitedWithCode(EXIT_FILE_IO),
              "missing : No such file or directory");
}

TEST_F(ExcludeTest, LinesSplitIntoWordsThatKeepTheirPrefix) {
  // A lone "+" or "-" is not a word of its own but belongs to the word after it, so this line
  // gives three rules, not five. Runs of blanks and the tab at the end add no empty rules.
  add_exclude_line("  a  + b  - c\t");
  add_include_line("d - e + f");
  add_exclude_line(nullptr);
  add_exclude_line("");
  EXPECT_EQ(sent_list(), cat({item("a"), item("+ b"), item("c"), item("+ d"),
                              item("e"), item("+ f"), le32(0)}));
}

// The module's rules are installed as a daemon connection does, with the
// scratch directory as the module's root; each probe is asked from `cwd`
// within the module.
TEST_F(ExcludeTest, ModuleRulesRefuseAPathAndEverythingBelowIt) {
  // "a" and "priv" must exist because some cases change into them. The link "way" leads to "priv",
  // which lets the probes tell a link's own name from a path through it.
  std::filesystem::create_directories(path("a/b"));
  std::filesystem::create_directories(path("priv"));
  std::filesystem::create_directory_symlink("priv", path("way"));
  saved_dir back;
  ASSERT_TRUE(push_dir(dir_.c_str(), &back));
  const std::string root = dir_.string();
  struct probe {
    std::string name;
    bool is_dir;
    bool refused;
  };
  struct module_case {
    const char* what;
    const char* include;
    const char* exclude;
    const char* cwd;  // relative to the module's root
    std::vector<probe> probes;
  };
  // A probe is first made relative to the module's root, then it and its leading directories are
  // tried in turn. From "a", the name "b" becomes "a/b" and matches "/a/b"; "priv" becomes
  // "a/priv" and misses the anchored "/priv"; "../priv/x" becomes "priv/x" and is refused through
  // its parent. With "tmp/", a plain file "tmp" passes but "tmp/x" does not, since a leading
  // component counts as a directory. "way" passes by its own name, while "way/x" has a link among
  // its leading directories.
  const module_case cases[] = {
      {"an excluded directory hides everything below it",
       "",
       "secret",
       ".",
       {{"secret", true, true},
        {"secret/x", false, true},
        {"a/secret/deep/x", false, true},
        {"secretary", false, false},
        {".", true, false}}},
      {"an include rule below an excluded directory does not reopen it",
       "logs/keep",
       "logs",
       ".",
       {{"logs/keep", false, true}, {"other/logs", true, true}}},
      {"include rules come first",
       "important.log",
       "*.log",
       ".",
       {{"a/important.log", false, false}, {"a/x.log", false, true}}},
      {"anchored at the module's root, not at the current directory",
       "",
       "/priv /a/b",
       "a",
       {{"b", true, true},
        {"b/x", false, true},
        {"priv", true, false},
        {"../priv/x", false, true}}},
      {"the current directory itself may be excluded",
       "",
       "/priv",
       "priv",
       {{".", true, true}, {"x", false, true}}},
      {"a trailing / refuses directories, and paths below them",
       "",
       "tmp/",
       ".",
       {{"tmp", false, false}, {"tmp", true, true}, {"tmp/x", false, true}}},
      {"names are resolved by their components",
       "",
       "/secret",
       ".",
       {{"a/../secret/x", false, true},
        {"./secret", true, true},
        {"a//../secret", true, true},
        {"a/../public", false, false},
        {root + "/secret/x", false, true},
        {root + "/a/b", true, false}}},
      {"a name through a link is not where it says",
       "",
       "/priv",
       ".",
       {{"way", false, false},
        {"way/x", false, true},
        {"a/../way/x", false, true},
        {root + "/way/x", false, true},
        {"a/b/x", false, false}}},
      {"nothing outside the module's root is allowed",
       "",
       "nomatch",
       ".",
       {{"..", true, true},
        {"../x", false, true},
        {"/etc/passwd", false, true},
        {root + "/..", true, true}}},
  };
  for (const module_case& c : cases) {
    SCOPED_TRACE(c.what);
    exclude_reset_for_tests();
    // The include words go in before the exclude words because the first matching rule decides. In
    // the other order "*.log" would catch "important.log" before its include rule was tried.
    add_module_exclude_line(c.include, true);
    add_module_exclude_line(c.exclude, false);
    // The root is taken while the current directory is still the scratch directory. Calling this
    // after the push_dir below would make "a" or "priv" the root, and the anchored rules would
    // then be compared with the wrong paths.
    module_exclude_set_root();
    saved_dir in_module;
    ASSERT_TRUE(push_dir(c.cwd, &in_module));
    for (const probe& p : c.probes) {
      SCOPED_TRACE(p.name);
      EXPECT_EQ(module_excluded(p.name.c_str(), p.is_dir), p.refused);
      // No global rule is set after the reset and no local list is passed, so the answer can come
      // from the module's rules alone and has to agree with the line above.
      EXPECT_EQ(check_exclude(p.name.c_str(), nullptr, p.is_dir), p.refused);
    }
    // Must succeed before the next round, which records the current directory as the module's
    // root.
    ASSERT_EQ(pop_dir(in_module), 0);
  }
  ASSERT_EQ(pop_dir(back), 0);
}

// A link the walk follows is judged by where it leads.
TEST_F(ExcludeTest, ModuleRulesJudgeAFollowedLinkByItsTarget) {
  // "outside" is a sibling of the module's root "mod", so the link target "../outside", taken from
  // the link's own directory, leaves the module.
  std::filesystem::create_directories(path("mod/priv"));
  std::filesystem::create_directories(path("mod/pub"));
  std::filesystem::create_directories(path("outside"));
  std::filesystem::create_directory_symlink("priv", path("mod/to_priv"));
  std::filesystem::create_directory_symlink("pub", path("mod/to_pub"));
  std::filesystem::create_directory_symlink("../outside", path("mod/to_out"));
  std::filesystem::create_symlink("missing", path("mod/dangling"));
  write_file(path("mod/plain"), "x");
  saved_dir back;
  ASSERT_TRUE(push_dir(path("mod").c_str(), &back));
  // The trailing "/" makes the rule match directories only. "to_priv" can therefore be refused
  // only if the target, not the link, is what gets judged as a directory.
  add_module_exclude_line("priv/", false);
  module_exclude_set_root();
  // "dangling" is refused although its target would lie inside the module: a target that cannot be
  // found is not let through. "plain" and "absent" are no links, so this function answers false
  // for them and leaves the judgement to module_excluded.
  for (const auto& [name, refused] :
       std::vector<std::pair<std::string, bool>>{{"to_priv", true},
                                                 {"to_pub", false},
                                                 {"to_out", true},
                                                 {"dangling", true},
                                                 {"plain", false},
                                                 {"absent", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(module_link_target_excluded(name.c_str()), refused);
  }
  ASSERT_EQ(pop_dir(back), 0);
}

TEST_F(ExcludeTest, ModuleRulesTakeTheDaemonsOrderAndRefuseAllWithoutRoot) {
  write_file(path("include_from"), "a\n# comment\n");
  write_file(path("exclude_from"), "a\nb\nc\n");
  saved_dir back;
  ASSERT_TRUE(push_dir(dir_.c_str(), &back));
  // The four sources are added in the order of a daemon connection. "a" and "b" appear again in
  // exclude_from, but their include rules stand first and win; "c" has none and is refused. In "d
  // - e" both words end up as exclude rules.
  add_module_exclude_file(path("include_from").c_str(), true);
  add_module_exclude_line("b", true);
  add_module_exclude_file(path("exclude_from").c_str(), false);
  add_module_exclude_line("d - e", false);
  // A null and an empty path stand for a source that is not configured; taking either for an
  // unreadable file would end the process with exit 11.
  add_module_exclude_file(nullptr, false);
  add_module_exclude_file("", false);
  EXPECT_TRUE(module_excludes_in_force());
  // Before the root is known nothing is let through.
  EXPECT_TRUE(module_excluded("f", false));
  // Even ".", which is never excluded once the root is known, is refused while there is no root to
  // measure it against.
  EXPECT_TRUE(module_excluded(".", true));
  module_exclude_set_root();
  for (const auto& [name, refused] :
       std::vector<std::pair<std::string, bool>>{{"a", false},
                                                 {"b", false},
                                                 {"c", true},
                                                 {"d", true},
                                                 {"e", true},
                                                 {"f", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(module_excluded(name.c_str(), false), refused);
  }
  // None of them belongs to the global list, which goes to the peer.
  EXPECT_EQ(sent_list(), le32(0));
  ASSERT_EQ(pop_dir(back), 0);

  exclude_reset_for_tests();
  EXPECT_FALSE(module_excludes_in_force());
  // The root is forgotten too, yet "c" now passes: an empty module list answers false before the
  // root matters.
  EXPECT_FALSE(module_excluded("c", false));
}

TEST_F(ExcludeTest, ClientInputLeavesModuleRulesInForce) {
  saved_dir back;
  ASSERT_TRUE(push_dir(dir_.c_str(), &back));
  add_module_exclude_line("secret", false);
  module_exclude_set_root();
  // Tries the ways a client's rules come in: an option, a line of include words, and the received
  // list with its own "!". Each of them would reopen "secret" if module rules shared the global
  // list.
  add_exclude("!", false);
  add_include_line("secret + secret/x");
  receive(cat({item("!"), item("+ secret"), item("+ secret/*"), item("junk"),
               le32(0)}));
  EXPECT_TRUE(module_excludes_in_force());
  EXPECT_TRUE(check_exclude("secret", nullptr, true));
  EXPECT_TRUE(check_exclude("secret/x", nullptr, false));
  // The client's own rules still work beside them.
  EXPECT_TRUE(check_exclude("junk", nullptr, false));
  EXPECT_FALSE(check_exclude("other", nullptr, false));
  // Clearing the global list frees "junk", a client rule, while "secret/x" stays refused through
  // its leading directory.
  add_exclude("!", false);
  EXPECT_FALSE(check_exclude("junk", nullptr, false));
  EXPECT_TRUE(check_exclude("secret/x", nullptr, false));
  ASSERT_EQ(pop_dir(back), 0);
}

TEST_F(ExcludeDeathTest, UnreadableModuleRuleFileEndsWithCode11) {
  const std::string missing = path("missing");
  EXPECT_EXIT(add_module_exclude_file(missing.c_str(), false),
              ::testing::ExitedWithCode(EXIT_FILE_IO),
              "missing : No such file or directory");
}

TEST_F(ExcludeTest, CvsExcludesAddTheBuiltInListHomeFileAndEnvironment) {
  write_file(path(".cvsignore"), "from_home\n");
  const char* old_home = std::getenv("HOME");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  // The pointer itself is still good for telling an unset HOME from an empty one below.
  std::string saved_home = old_home ? old_home : "";
  setenv("HOME", dir_.c_str(), 1);
  // The "+" applies to the next word, so env_b becomes an include rule even though the words of
  // this variable are exclude rules by default.
  setenv("CVSIGNORE", "env_a + env_b", 1);
  add_cvs_excludes();
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
  unsetenv("CVSIGNORE");

  struct probe {
    const char* name;
    bool is_dir;
    bool excluded;
  };
  // "score" and "lib.so.1" are the near misses: a plain rule must match a whole component, and a
  // suffix rule must reach the end of the name.
  const probe probes[] = {
      {"src/CVS", true, true},    {"x/core", false, true},
      {"score", false, false},    {"a/b.o", false, true},
      {"a.c", false, false},      {"cvslog.1", false, true},
      {"old.c~", false, true},    {".#a.c", false, true},
      {"lib.so", false, true},    {"lib.so.1", false, false},
      {"from_home", false, true}, {"env_a", false, true},
      {"env_b", false, false},
  };
  for (const probe& p : probes) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(check_exclude(p.name, nullptr, p.is_dir), p.excluded);
  }
  // 28 built-in rules, the home file's and the two words, in that order.
  sock_pair s;
  send_exclude_list(s.a);
  bytes wire = take_waiting(s.b);
  // Only the end of the stream is compared byte by byte. It fixes the order of home file and
  // environment; the rules before it are counted further down.
  const bytes tail =
      cat({item("from_home"), item("env_a"), item("+ env_b"), le32(0)});
  ASSERT_GT(wire.size(), tail.size());
  EXPECT_EQ(bytes(wire.end() - static_cast<long>(tail.size()), wire.end()),
            tail);
  // The list is emptied so that what is sent next can stem only from the received bytes; sending
  // it again must give the same stream.
  exclude_reset_for_tests();
  receive(wire);
  EXPECT_EQ(sent_list(), wire);
  size_t rules = 0;
  // Steps from one length to the next: a rule of n characters takes 4 + n bytes, so "env_a" moves
  // `at` on by 9. The loop condition keeps the four length bytes inside the vector, and a length
  // of 0 is the end marker.
  for (size_t at = 0; at + 4 <= wire.size();) {
    // The top byte is widened to unsigned before its shift, because a byte of 128 or more shifted
    // by 24 does not fit in an int.
    uint32_t n = wire[at] | wire[at + 1] << 8 | wire[at + 2] << 16 |
                 static_cast<uint32_t>(wire[at + 3]) << 24;
    if (n == 0)
      break;
    ++rules;
    at += 4 + n;
  }
  EXPECT_EQ(rules, 28u + 3u);
}

TEST_F(ExcludeTest, WireFormOfIncludeAndExcludeRules) {
  struct wire_case {
    const char* what;
    std::vector<rule_text> rules;
    bytes wire;
  };
  // The first rule's length is spelled out: "+ foo/" is 2 for the prefix, 3 for the name and 1 for
  // the slash, so 6. An exclude rule loses its "- ", which makes "bar" 3 long.
  const wire_case cases[] = {
      {"an empty list is the int 0", {}, le32(0)},
      {"include rules carry + , exclude rules no prefix",
       {{"+ foo/"}, {"- bar"}, {"baz", true}},
       cat({le32(6), bytes{'+', ' ', 'f', 'o', 'o', '/'}, le32(3),
            bytes{'b', 'a', 'r'}, item("+ baz"), le32(0)})},
      {"an exclude rule written - + x travels as + x",
       {{"- + x"}},
       cat({item("+ x"), le32(0)})},
      {"rules cleared by ! do not travel",
       {{"gone"}, {"!"}, {"kept/"}},
       cat({item("kept/"), le32(0)})},
  };
  for (const wire_case& c : cases) {
    SCOPED_TRACE(c.what);
    exclude_reset_for_tests();
    add_rules(c.rules);
    const bytes wire = sent_list();
    EXPECT_EQ(wire, c.wire);
    // The receiver compiles what arrives back into the same rules.
    exclude_reset_for_tests();
    receive(wire);
    EXPECT_EQ(sent_list(), wire);
  }
  // Received, "+ foo/" is an include rule for directories only again.
  exclude_reset_for_tests();
  // A file named "foo" passes over the directory-only include rule and is caught by "*"; a
  // directory of that name stops at the first rule.
  receive(cat({item("+ foo/"), item("*"), le32(0)}));
  EXPECT_FALSE(check_exclude("foo", nullptr, true));
  EXPECT_TRUE(check_exclude("foo", nullptr, false));
}

TEST_F(ExcludeTest, LongestRulesThatFitTheWireTravelWhole) {
  const std::string exclude(max_wire_exclude, 'e');
  // The limit covers the prefix, so 256 characters plus "+ " make exactly 258, the same wire
  // length as the exclude rule above.
  const std::string include(max_wire_exclude - 2, 'i');
  add_exclude(exclude.c_str(), false);
  add_exclude(include.c_str(), true);
  EXPECT_EQ(sent_list(), cat({item(exclude), item("+ " + include), le32(0)}));
}

TEST_F(ExcludeDeathTest, RulesTooLongForTheWireAreRefusedBeforeSending) {
  struct long_case {
    const char* what;
    rule_text rule;
  };
  // Each rule comes to 259 on the wire by another road: 258 + 1 characters, 257 plus the two of "+
  // ", and 258 plus the "/". A check of the bare pattern length would miss the last two.
  const long_case cases[] = {
      {"an exclude pattern of 259 characters",
       {std::string(max_wire_exclude + 1, 'e')}},
      {"an include rule whose prefix makes it 259",
       {std::string(max_wire_exclude - 1, 'i'), true}},
      {"a directory rule whose / makes it 259",
       {std::string(max_wire_exclude, 'd') + "/"}},
  };
  for (const long_case& c : cases) {
    SCOPED_TRACE(c.what);
    exclude_reset_for_tests();
    add_exclude("first", false);
    add_rules({c.rule});
    EXPECT_EXIT(
        {
          sock_pair s;
          send_exclude_list(s.a);
          // Nothing of the list may have left before the refusal.
          if (!take_waiting(s.b).empty())
            _exit(99);
        },
        ::testing::ExitedWithCode(EXIT_USAGE), "exclude pattern too long");
  }
}

TEST_F(ExcludeDeathTest, IncludeRulesNeedProtocol19) {
  run.remote_version = 18;
  add_exclude("plain", false);
  // An old peer can still be sent a list as long as it holds exclude rules alone; the version
  // matters only once the include rule is added.
  EXPECT_EQ(sent_list(), cat({item("plain"), le32(0)}));
  add_exclude("+ inc", false);
  EXPECT_EXIT(sent_list(), ::testing::ExitedWithCode(EXIT_UNSUPPORTED),
              "remote dovex does not support include syntax - aborting");
  // The refusal above took place in a child process, so the list here is still complete, and
  // raising the version is enough to send it.
  run.remote_version = 19;
  EXPECT_EQ(sent_list(), cat({item("plain"), item("+ inc"), le32(0)}));
}

TEST_F(ExcludeTest, ReceivedPatternsUpToPathMaxAreAccepted) {
  // The longest pattern accepted from a peer, far above the 258 characters that send_exclude_list
  // allows. One character more, a length of max_path, is refused in the next test.
  const std::string longest(max_path - 1, 'p');
  receive(cat({item(longest), le32(0)}));
  EXPECT_TRUE(check_exclude(longest.c_str(), nullptr, false));
}

TEST_F(ExcludeDeathTest, BadLengthsFromThePeerEndCleanly) {
  struct bad_case {
    const char* what;
    bytes stream;
    int code;
    const char* message;
  };
  // The lengths that are out of range have no pattern bytes behind them, yet the overflow message
  // is expected, not a stream error: the length is judged before any text is read. In the last two
  // streams the lengths are fine and the data ends too early, once inside a pattern and once where
  // the next length should be. An empty message matches any output.
  const bad_case cases[] = {
      {"negative length", cat({item("ok"), le32(-1)}), EXIT_NO_MEMORY,
       "ERROR: buffer overflow in recv_exclude_list"},
      {"PATH_MAX", le32(static_cast<int64_t>(max_path)), EXIT_NO_MEMORY,
       "ERROR: buffer overflow in recv_exclude_list"},
      {"largest int", le32(0x7fffffff), EXIT_NO_MEMORY,
       "ERROR: buffer overflow in recv_exclude_list"},
      {"smallest int", le32(-0x7fffffff - 1), EXIT_NO_MEMORY,
       "ERROR: buffer overflow in recv_exclude_list"},
      {"pattern cut short", cat({le32(10), bytes{'a', 'b'}}), EXIT_STREAM_IO,
       ""},
      {"no end marker", item("abc"), EXIT_STREAM_IO, ""},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(receive(c.stream), ::testing::ExitedWithCode(c.code),
                c.message);
  }
}

// Writes `count` one-byte rules and the end marker to `fd` from a child, so
// that the reader is never blocked by a full socket buffer.
pid_t feed_rules(int fd, size_t count) {
  pid_t pid = fork();
  if (pid == 0) {
    bytes chunk;
    // The block of 4096 rules is built once and reused; each rule is 5 bytes, four of length and
    // the "r".
    for (int i = 0; i < 4096; ++i) {
      bytes one = item("r");
      chunk.insert(chunk.end(), one.begin(), one.end());
    }
    for (size_t sent = 0; sent < count; sent += 4096) {
      // The last block may be partial: 1000000 rules are 244 full blocks and 576 rules more.
      // Cutting at n * 5 bytes ends the block on a rule's border.
      size_t n = std::min<size_t>(4096, count - sent);
      put_bytes(fd,
                bytes(chunk.begin(), chunk.begin() + static_cast<long>(n * 5)));
    }
    put_bytes(fd, le32(0));
    // _exit leaves at once, so the child neither returns into the test nor runs the exit handlers
    // it inherited.
    _exit(0);
  }
  return pid;
}

TEST_F(ExcludeDeathTest, ReceivedListIsCappedAtOneMillionRules) {
  {
    sock_pair s;
    pid_t feeder = feed_rules(s.b, max_received_excludes);
    // Exactly the permitted number, read in this process: the limit itself must pass, and only the
    // rule after it is an error.
    recv_exclude_list(s.a);
    EXPECT_TRUE(check_exclude("r", nullptr, false));
    int status = 0;
    waitpid(feeder, &status, 0);
  }
  exclude_reset_for_tests();
  sock_pair s;
  pid_t feeder = feed_rules(s.b, max_received_excludes + 1);
  // The child made here reads from the socket it shares with this process. It gives up at the rule
  // past the limit, so at most that rule's text and the end marker stay unread, and the feeder can
  // finish.
  EXPECT_EXIT(recv_exclude_list(s.a), ::testing::ExitedWithCode(EXIT_PROTOCOL),
              "more than 1000000 exclude patterns");
  s.close_a();
  s.close_b();
  int status = 0;
  waitpid(feeder, &status, 0);
}

TEST_F(ExcludeTest, IncludeOnlyShortcutOfTheEarlierRelease) {
  std::filesystem::create_directories(path("b"));
  write_file(path("a"), "");
  write_file(path("b/c"), "");
  const std::string here = std::filesystem::current_path();
  // The shortcut looks up its paths relative to the process's current directory, so the test has
  // to stand where "a" and "b/c" exist.
  ASSERT_EQ(chdir(dir_.c_str()), 0);

  struct shortcut_case {
    const char* what;
    std::vector<rule_text> rules;
    bool delete_mode;
    bool applies;  // in the earlier release; never in the current one
    std::vector<std::string> sent;
  };
  // In the first case "/b/c" is handed over as "b/c", without its anchor, and "missing" is left
  // out because no such file exists. In the last one the plain exclude "x" would rule the shortcut
  // out, but "!" removes it first.
  const shortcut_case cases[] = {
      {"plain includes then *: the existing ones are sent",
       {{"a", true}, {"/b/c", true}, {"missing", true}, {"*"}},
       false,
       true,
       {"a", "b/c"}},
      {"not with --delete", {{"a", true}, {"*"}}, true, false, {}},
      {"not with a wildcard include", {{"*.c", true}, {"*"}}, false, false, {}},
      {"not with a plain exclude",
       {{"a", true}, {"x"}, {"*"}},
       false,
       false,
       {}},
      {"not without *", {{"a", true}}, false, false, {}},
      {"! starts the bookkeeping anew",
       {{"x"}, {"!"}, {"a", true}, {"*"}},
       false,
       true,
       {"a"}},
  };
  for (const shortcut_case& c : cases) {
    SCOPED_TRACE(c.what);
    exclude_reset_for_tests();
    opt.delete_mode = c.delete_mode;
    add_rules(c.rules);
    std::vector<std::string> sent;
    // Starts out true so that a case in which the callback is never called passes the check below.
    bool rules_set_aside = true;
    bool applied = send_included_file_names([&](const char* p) {
      sent.emplace_back(p);
      // "other" would fall to the rule "*" if the global rules were still in force during the
      // callback.
      rules_set_aside =
          rules_set_aside && !check_exclude("other", nullptr, false);
    });
    // In the current release the answer is false for each case, and then nothing may have been
    // sent either.
    const bool want = profile.earlier_release && c.applies;
    EXPECT_EQ(applied, want);
    EXPECT_EQ(sent, want ? c.sent : std::vector<std::string>{});
    EXPECT_TRUE(rules_set_aside);
    // The rules are back in place afterwards.
    if (c.applies) {
      // The cases marked `applies` end with "*", so "other" is excluded again once the call is
      // over, whether or not the shortcut was taken.
      EXPECT_TRUE(check_exclude("other", nullptr, false));
    }
  }
  // Goes back before TearDown removes the directory the process is standing in.
  ASSERT_EQ(chdir(here.c_str()), 0);
}

}  // namespace
}  // namespace dovex
