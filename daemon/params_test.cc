// The configuration file reader: what each kind of text delivers to the
// callbacks, what it reports, and whether the read succeeds.
#include "daemon/params.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fresh_state.h"
#include "tests/support/scratch_dir.h"

namespace dovex {
namespace {

// What the callbacks saw, in order: "[name]" for a section, "<name>=<value>"
// for a parameter.  A callback refuses (returns false) the name "stop".
std::vector<std::string> events;

// Records the name before deciding, so a refused section still appears: the "[stop]" case expects
// that event together with a failed read.
bool record_section(const char* name) {
  events.push_back(std::string("[") + name + "]");
  return std::string(name) != "stop";
}

// The angle brackets make the exact edges of both strings visible, so white space left on a name
// or value breaks the comparison and an empty value shows as "<path>=<>". The text is copied into
// the event because both pointers are valid only during the call.
bool record_parameter(const char* name, const char* value) {
  events.push_back(std::string("<") + name + ">=<" + value + ">");
  return std::string(name) != "stop";
}

// Binary mode and the string's own length put carriage returns and 0 bytes into the file
// unchanged. The temporary stream closes at the end of the statement, so the content is complete
// on disk before the reader opens it, and an earlier file of the same name is replaced.
void write_file(const char* name, const std::string& content) {
  std::ofstream(name, std::ios::binary) << content;
}

// Both halves are needed to judge a read: a badly formed line can leave a message in err while ok
// stays true.
struct read_result {
  bool ok;
  std::string err;
};

// Runs one read with a clean event list and returns its result with everything it wrote to
// standard error. Parameters go to record_parameter in each read; a null sfunc is passed through
// unchanged.
read_result read_conf(const char* file_name, section_fn sfunc) {
  events.clear();
  testing::internal::CaptureStderr();
  bool ok = pm_process(file_name, sfunc, record_parameter);
  return {ok, testing::internal::GetCapturedStderr()};
}

class ParamsTest : public ::testing::Test {
 protected:
  // dir_ is a member, so it is already constructed here. The fatal assertion keeps the test body
  // from running, and from writing its relative file names elsewhere, when the scratch directory
  // was not entered.
  void SetUp() override {
    reset_process_state();
    ASSERT_TRUE(dir_.entered());
  }
  void TearDown() override { reset_process_state(); }

  scratch_dir dir_{"params"};
};

// The closing message of a read that fails after the file was opened. It follows the specific
// complaint, or stands alone when a callback refused. A file that cannot be opened does not
// produce it.
const char failed[] =
    "params:pm_process() - Failed.  Error returned from params:parse().\n";

TEST_F(ParamsTest, TextGivesTheseCallbacksMessagesAndResult) {
  const std::string long_value(5000, 'v');
  const std::string long_name(3000, 'n');
  // The texts are std::string so that they can hold 0 bytes. Those cases must give the length
  // explicitly, since a plain literal would end at the first 0: "path = /a" is 9 bytes, the 0 is
  // 1, "b\n" is 2 and "comment = x\n" is 12, which makes 24. Change the number whenever such a
  // text changes.
  struct {
    const char* what;
    std::string text;
    std::vector<std::string> events;
    std::string err;
    bool ok;
  } cases[] = {
      {"blank lines, comments and white space only",
       " \n\t\n# one\n   ; two\n\n\v\f\r\n",
       {},
       "",
       true},
      {"an empty file", "", {}, "", true},
      {"section name trimmed and folded, words after ] ignored",
       "[ my   module ]   trailing words\n[\tx\ty\t]\n",
       {"[my module]", "[x y]"},
       "",
       true},
      {"section case kept", "[Pub]\n", {"[Pub]"}, "", true},
      {"empty section name fails",
       "[]\npath = /x\n",
       {},
       std::string("params:Section() - Empty section name in configuration "
                   "file.\n") +
           failed,
       false},
      {"only white space is an empty section name",
       "[   ]\n",
       {},
       std::string("params:Section() - Empty section name in configuration "
                   "file.\n") +
           failed,
       false},
      {"end of file inside a header fails",
       "a = 1\n[abc",
       {"<a>=<1>"},
       std::string("params:Section() - Unexpected EOF in the configuration "
                   "file: abc\n") +
           failed,
       false},
      {"header line without ] fails",
       "[abc  \npath = /x\n",
       {},
       std::string("params:Section() - Badly formed line in configuration "
                   "file: abc\n") +
           failed,
       false},
      {"continued section names",
       "[ab \\\ncd]\n[ab \\\n]\n[ab\\\ncd]\n[ab\\  \n  cd]\n",
       {"[ab cd]", "[ab]", "[abcd]", "[ab cd]"},
       "",
       true},
      {"spacing around = and in names",
       "read only = yes\nread only=yes\n   read   only  =   yes   \n"
       "max \\\nconnections = 4\n",
       {"<read only>=<yes>", "<read only>=<yes>", "<read only>=<yes>",
        "<max connections>=<4>"},
       "",
       true},
      {"a line without = is reported and skipped",
       "timeout 600   \npath = /x\n",
       {"<path>=</x>"},
       "params:Parameter() - Ignoring badly formed line in configuration "
       "file: timeout 600\n",
       true},
      {"a line starting with = fails",
       "= 5\npath = /x\n",
       {},
       std::string("params:Parameter() - Invalid parameter name in config. "
                   "file.\n") +
           failed,
       false},
      {"end of file inside a name: reported, earlier lines kept",
       "path = /x\ncomment",
       {"<path>=</x>"},
       "params:Parameter() - Unexpected end-of-file at: comment\n",
       true},
      {"# and ; later on a line are text",
       "comment = a # b\nx;y = ;z\n",
       {"<comment>=<a # b>", "<x;y>=<;z>"},
       "",
       true},
      {"value keeps inner white space, loses the outer",
       "comment =  \t a \t b \t \n",
       {"<comment>=<a \t b>"},
       "",
       true},
      {"empty values",
       "path =\npath=   \n",
       {"<path>=<>", "<path>=<>"},
       "",
       true},
      {"continued value keeps the space before \\ and the next line's "
       "leading white space",
       "exclude = *.o \\\n   *.a\n",
       {"<exclude>=<*.o    *.a>"},
       "",
       true},
      {"white space after the continuation backslash",
       "exclude = a\\ \t\nb\n",
       {"<exclude>=<ab>"},
       "",
       true},
      {"a comment ending in \\ does not continue",
       "# note \\\npath = /x\n",
       {"<path>=</x>"},
       "",
       true},
      {"a \\ that begins a line is dropped",
       "\\path = /x\n  \\\n",
       {"<path>=</x>"},
       "",
       true},
      {"carriage returns",
       "[ mod ]\r\nread only = yes\r\npath = /a b\r\n"
       "exclude = a \\\r\n b\r\n# c\r\ncomment = a\rb\r\n",
       {"[mod]", "<read only>=<yes>", "<path>=</a b>", "<exclude>=<a  b>",
        "<comment>=<ab>"},
       "",
       true},
      {"the last line needs no newline",
       "[m]\npath = /x",
       {"[m]", "<path>=</x>"},
       "",
       true},
      {"a 0 byte ends the file",
       std::string("path = /a\0b\ncomment = x\n", 24),
       {"<path>=</a>"},
       "",
       true},
      {"a 0 byte between lines ends the file",
       std::string("path = /a\n\0[m]\ncomment = x\n", 27),
       {"<path>=</a>"},
       "",
       true},
      {"a 0 byte inside a header",
       std::string("[ab\0c]\n", 7),
       {},
       std::string("params:Section() - Unexpected EOF in the configuration "
                   "file: ab\n") +
           failed,
       false},
      {"lines of any length",
       "comment = " + long_value + "\n" + long_name + " = 1\n[" + long_name +
           "]\n",
       {"<comment>=<" + long_value + ">", "<" + long_name + ">=<1>",
        "[" + long_name + "]"},
       "",
       true},
      {"a section callback's refusal fails the read",
       "[stop]\npath = /x\n",
       {"[stop]"},
       failed,
       false},
      {"a parameter callback's refusal fails the read",
       "stop = 1\npath = /x\n",
       {"<stop>=<1>"},
       failed,
       false},
  };
  for (const auto& c : cases) {
    // All cases fail at the same source lines, so this label is what tells which one did.
    SCOPED_TRACE(c.what);
    write_file("test.conf", c.text);
    read_result got = read_conf("test.conf", record_section);
    // Non-fatal checks, so one wrong case still shows its events, messages and result, and the
    // remaining cases run.
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.ok, c.ok);
  }
}

// The lines after "  [mod]" include "= 5" and an unclosed "[", which both fail a read that reaches
// them. Success with no message therefore shows that parsing stopped at the header, which counts
// as beginning its line despite the two leading spaces.
TEST_F(ParamsTest, WithoutSectionCallbackReadingStopsAtTheFirstSection) {
  write_file("test.conf",
             "motd file = /m\n  [mod]\npath = /x\n= 5\n[\n[global]\n"
             "pid file = /p\n");
  read_result got = read_conf("test.conf", nullptr);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(events, std::vector<std::string>{"<motd file>=</m>"});
  EXPECT_EQ(got.err, "");
}

// A null name and an empty one give the same message, and the open error stands alone, without the
// closing message in `failed`.
TEST_F(ParamsTest, FileThatCannotBeOpened) {
  struct {
    const char* name;
    std::string err;
  } cases[] = {
      {nullptr,
       "params:OpenConfFile() - No configuration filename "
       "specified.\n"},
      {"", "params:OpenConfFile() - No configuration filename specified.\n"},
      {"missing.conf",
       "params:OpenConfFile() - Unable to open configuration file "
       "\"missing.conf\":\n\tNo such file or directory\n"},
  };
  for (const auto& c : cases) {
    // The first case's name is a null pointer, so the trace needs a text in its place.
    SCOPED_TRACE(c.name ? c.name : "(null)");
    read_result got = read_conf(c.name, record_section);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.err, c.err);
    EXPECT_TRUE(events.empty());
  }
}

// A read error is not the end of the file: a directory opens, but reading
// it fails, and it must not pass for an empty configuration.
TEST_F(ParamsTest, ReadErrorFailsTheRead) {
  // Fatal, because without the directory the open itself would fail and the test would see a
  // different message.
  ASSERT_EQ(mkdir("conf.d", 0755), 0);
  read_result got = read_conf("conf.d", record_section);
  EXPECT_FALSE(got.ok);
  // Unlike a failed open, a failed read gives two messages: the cause, then the closing one.
  EXPECT_EQ(got.err,
            std::string("params:pm_process() - Unable to read configuration "
                        "file \"conf.d\":\n\tIs a directory\n") +
                failed);
  EXPECT_TRUE(events.empty());
}

// A callback may read a second file (an include); the outer read goes on
// where it was.
bool include_section(const char* name) {
  // Recorded before the nested read, so "[include]" comes ahead of the inner file's events.
  events.push_back(std::string("[") + name + "]");
  // Calls pm_process directly because read_conf would clear the events gathered so far and start a
  // second capture. The inner result is returned, so a failed include would fail the outer read
  // too.
  if (std::string(name) == "include")
    return pm_process("inner.conf", record_section, record_parameter);
  return true;
}

TEST_F(ParamsTest, CallbackCanReadAnotherFile) {
  write_file("inner.conf", "[in]\ncomment = inner value\n");
  // The words after "]" and the continued value both have to be handled correctly after the nested
  // read returns, which would expose any parsing state shared between the two reads.
  write_file("test.conf",
             "[include] rest of line\npath = /outer \\\n  continued\n[out]\n");
  read_result got = read_conf("test.conf", include_section);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.err, "");
  // The value keeps one space before the backslash and two from the next line, hence three in
  // "/outer   continued". The extra parentheses keep the commas of the list from splitting the
  // macro's arguments.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "[include]", "[in]", "<comment>=<inner value>",
                        "<path>=</outer   continued>", "[out]"}));
}

}  // namespace
}  // namespace dovex
