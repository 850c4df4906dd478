// Command-line parsing, and the options a daemon module refuses.
#pragma once

#include <string>
#include <vector>

namespace dovex {

// What the argument of an option names.  The shell completion offers
// matching words for it: file names, directories, commands, or nothing
// for free text (patterns, numbers, addresses, remote paths).
enum option_argument {
  ARG_NONE,  // the option takes no argument
  ARG_TEXT,
  ARG_FILE,
  ARG_DIR,
  ARG_COMMAND,
};

// One option as this build accepts it.
struct option_summary {
  const char* long_name;  // nullptr for a short option without a long form
  char letter;            // '\0' for a long option without a short form
  option_argument arg;
  bool peer_only;  // given only by a peer that starts a server (--server)
};

// The options this build parses: the long options in the parser's table
// order, then the short ones that have no long form.
std::vector<option_summary> build_options();

// Parses argv[1..] into `opt` and the role flags of `run`.  Returns true on
// success; false for an unknown option or one the refused list in force
// names, with the reason in option_error_text().  `frommain` is true for the
// program's own command line (only -q depends on it).  A command line that
// begins with --server stops at the first non-option; a client's own keeps
// getopt's argument permutation.  On return *first_arg is the index of the
// first argument left.  Does not return for --version and --help (exit 0),
// nor for --sender without --server or a numeric argument out of range
// (-B outside 1..max_block_size, --port outside 1..65535, a negative
// --timeout or --max-delete), which are usage errors (exit 1).
//
// On a daemon connection (run.module_id >= 0) --exclude-from,
// --include-from, --config, --password-file and a --suffix containing "/"
// are refused as well, whatever the module refuses; with run.sanitize_paths
// the values of --temp-dir, --backup-dir and --compare-dest pass through
// sanitize_path.
[[nodiscard]] bool parse_arguments(int argc, char** argv, bool frommain,
                                   int* first_arg);

// Why the last parse failed ("" after a parse that succeeded).
const std::string& option_error_text();

// Daemon: reports a failed parse to the log and the client; exit 4.
[[noreturn]] void option_error();

// True when `refused` (a module's "refuse options" text) names, as a whole
// word, the long option whose parser value is `option`, or one that option
// also turns on (-P: "partial", "progress"; --delete-excluded: "delete");
// the reason, naming the refused word, is then in option_error_text().
bool check_refuse_options(const char* refused, int option);

// The refused-option list in force while parsing (a daemon module's; empty
// means none).
void set_refused_options(std::string refused);

}  // namespace dovex
