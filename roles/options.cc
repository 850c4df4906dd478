#include "roles/options.h"

#include <getopt.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "filelist/exclude.h"
#include "profile.h"
#include "roles/usage.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/net.h"
#include "util/options.h"
#include "util/path.h"
#include "util/run_state.h"
#include "util/strings.h"

namespace dovex {
namespace {

// Values getopt_long returns for long options without a short letter.  They
// start above every character so they never collide with a short option.
enum long_only_option : int {
  OPT_VERSION = 1000,
  OPT_SERVER,
  OPT_SENDER,
  OPT_EXISTING,
  OPT_DELETE,
  OPT_DELETE_EXCLUDED,
  OPT_FORCE,
  OPT_NUMERIC_IDS,
  OPT_EXCLUDE,
  OPT_EXCLUDE_FROM,
  OPT_INCLUDE,
  OPT_INCLUDE_FROM,
  OPT_DOVEX_PATH,
  OPT_PASSWORD_FILE,
  OPT_SIZE_ONLY,
  OPT_COPY_UNSAFE_LINKS,
  OPT_SAFE_LINKS,
  OPT_SUFFIX,
  OPT_TIMEOUT,
  OPT_COMPARE_DEST,
  OPT_DAEMON,
  OPT_STATS,
  OPT_PROGRESS,
  OPT_PARTIAL,
  OPT_DELETE_AFTER,
  OPT_IGNORE_ERRORS,
  OPT_CONFIG,
  OPT_PORT,
  OPT_LOG_FORMAT,
  OPT_ADDRESS,
  OPT_MAX_DELETE,
  OPT_BACKUP_DIR,
};

constexpr const char short_options[] = "oblLWHpguDCtcahvqrRIxnSe:B:T:zP";
// A server's command line stops at its first non-option, so that a remote
// path beginning with "-" stays a path.
constexpr const char server_short_options[] =
    "+oblLWHpguDCtcahvqrRIxnSe:B:T:zP";

enum option_entry_flag : unsigned {
  OPTF_CURRENT_ONLY = 1u << 0,  // absent from the earlier-release build
  OPTF_PEER_ONLY = 1u << 1,     // given by a peer that starts a server
};

struct option_entry {
  const char* name;
  option_argument arg;  // ARG_NONE: takes no argument
  int val;
  unsigned flags;  // option_entry_flag bits
};

// The order matters: check_refuse_options names an option after the first
// entry with its value.
constexpr option_entry all_options[] = {
    {"version", ARG_NONE, OPT_VERSION, 0},
    {"server", ARG_NONE, OPT_SERVER, OPTF_PEER_ONLY},
    {"sender", ARG_NONE, OPT_SENDER, OPTF_PEER_ONLY},
    {"existing", ARG_NONE, OPT_EXISTING, OPTF_CURRENT_ONLY},
    {"delete", ARG_NONE, OPT_DELETE, 0},
    {"delete-excluded", ARG_NONE, OPT_DELETE_EXCLUDED, 0},
    {"force", ARG_NONE, OPT_FORCE, 0},
    {"numeric-ids", ARG_NONE, OPT_NUMERIC_IDS, 0},
    {"exclude", ARG_TEXT, OPT_EXCLUDE, 0},
    {"exclude-from", ARG_FILE, OPT_EXCLUDE_FROM, 0},
    {"include", ARG_TEXT, OPT_INCLUDE, 0},
    {"include-from", ARG_FILE, OPT_INCLUDE_FROM, 0},
    {"dovex-path", ARG_TEXT, OPT_DOVEX_PATH, 0},
    {"password-file", ARG_FILE, OPT_PASSWORD_FILE, 0},
    {"one-file-system", ARG_NONE, 'x', 0},
    {"ignore-times", ARG_NONE, 'I', 0},
    {"size-only", ARG_NONE, OPT_SIZE_ONLY, 0},
    {"help", ARG_NONE, 'h', 0},
    {"dry-run", ARG_NONE, 'n', 0},
    {"sparse", ARG_NONE, 'S', 0},
    {"cvs-exclude", ARG_NONE, 'C', 0},
    {"archive", ARG_NONE, 'a', 0},
    {"checksum", ARG_NONE, 'c', 0},
    {"backup", ARG_NONE, 'b', 0},
    {"update", ARG_NONE, 'u', 0},
    {"verbose", ARG_NONE, 'v', 0},
    {"quiet", ARG_NONE, 'q', 0},
    {"recursive", ARG_NONE, 'r', 0},
    {"relative", ARG_NONE, 'R', 0},
    {"devices", ARG_NONE, 'D', 0},
    {"perms", ARG_NONE, 'p', 0},
    {"links", ARG_NONE, 'l', 0},
    {"copy-links", ARG_NONE, 'L', 0},
    {"copy-unsafe-links", ARG_NONE, OPT_COPY_UNSAFE_LINKS, 0},
    {"safe-links", ARG_NONE, OPT_SAFE_LINKS, 0},
    {"whole-file", ARG_NONE, 'W', 0},
    {"hard-links", ARG_NONE, 'H', 0},
    {"owner", ARG_NONE, 'o', 0},
    {"group", ARG_NONE, 'g', 0},
    {"times", ARG_NONE, 't', 0},
    {"rsh", ARG_COMMAND, 'e', 0},
    {"suffix", ARG_TEXT, OPT_SUFFIX, 0},
    {"block-size", ARG_TEXT, 'B', 0},
    {"timeout", ARG_TEXT, OPT_TIMEOUT, 0},
    {"temp-dir", ARG_DIR, 'T', 0},
    {"compare-dest", ARG_DIR, OPT_COMPARE_DEST, 0},
    {"compress", ARG_NONE, 'z', 0},
    {"daemon", ARG_NONE, OPT_DAEMON, 0},
    {"stats", ARG_NONE, OPT_STATS, 0},
    {"progress", ARG_NONE, OPT_PROGRESS, 0},
    {"partial", ARG_NONE, OPT_PARTIAL, 0},
    {"delete-after", ARG_NONE, OPT_DELETE_AFTER, 0},
    {"ignore-errors", ARG_NONE, OPT_IGNORE_ERRORS, OPTF_CURRENT_ONLY},
    {"config", ARG_FILE, OPT_CONFIG, 0},
    {"port", ARG_TEXT, OPT_PORT, 0},
    {"log-format", ARG_TEXT, OPT_LOG_FORMAT, 0},
    {"address", ARG_TEXT, OPT_ADDRESS, 0},
    {"max-delete", ARG_TEXT, OPT_MAX_DELETE, OPTF_CURRENT_ONLY},
    {"backup-dir", ARG_DIR, OPT_BACKUP_DIR, OPTF_CURRENT_ONLY},
};

constexpr bool in_this_build(const option_entry& e) {
  return !(profile.earlier_release && (e.flags & OPTF_CURRENT_ONLY) != 0);
}

constexpr size_t table_size = std::count_if(
    std::begin(all_options), std::end(all_options), in_this_build);

// The getopt_long table of this build, ending in the all-zero entry.  The
// earlier-release build leaves its absent options out, so giving one is an
// unknown option there.
constexpr std::array<option, table_size + 1> make_long_options() {
  std::array<option, table_size + 1> table{};
  size_t n = 0;
  for (const option_entry& e : all_options) {
    if (in_this_build(e)) {
      const int has_arg =
          e.arg == ARG_NONE ? no_argument : required_argument;
      table[n++] = option{e.name, has_arg, nullptr, e.val};
    }
  }
  table[n] = option{nullptr, 0, nullptr, 0};
  return table;
}

constexpr std::array<option, table_size + 1> long_options = make_long_options();

std::string err_buf;
std::string refused_options;

// A numeric argument outside its range is a usage error: "--NAME=TEXT: WHY".
[[noreturn]] void numeric_usage_error(const char* name, const char* text,
                                      const std::string& why) {
  rprintf(KIND_ERROR, "--%s=%s: %s\n", name, text, why.c_str());
  exit_cleanup(EXIT_USAGE);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The long name of the first table entry whose parser value is `option`, or
// nullptr when there is none (as for -P).
const char* option_name(int option) {
  for (const ::option& o : long_options) {
    if (o.name != nullptr && o.val == option) {
      return o.name;
    }
  }
  return nullptr;
}

void set_refused_reason(std::string_view name) {
  err_buf = "The '";
  err_buf += name;
  err_buf += "' option is not supported by this server\n";
}

// True when `refused` names the long option of `option` as a whole word;
// sets the reason.
bool refused_by_name(const char* refused, int option) {
  const char* entry = option_name(option);
  if (entry == nullptr || refused == nullptr) {
    return false;
  }

  const std::string_view text(refused);
  const std::string_view name(entry);
  for (size_t pos = text.find(name); pos != std::string_view::npos;
       pos = text.find(name, pos + 1)) {
    const bool starts_word = pos == 0 || is_blank(text[pos - 1]);
    const size_t end = pos + name.size();
    const bool ends_word = end == text.size() || is_blank(text[end]);
    if (starts_word && ends_word) {
      set_refused_reason(name);
      return true;
    }
  }
  return false;
}

// Options that also turn on what another option names: refusing that one
// refuses these too, or the refusal could be bypassed.
struct implied_option {
  int option;
  int implied;
};
constexpr implied_option implied_options[] = {
    {'P', OPT_PARTIAL},
    {'P', OPT_PROGRESS},
    {OPT_DELETE_EXCLUDED, OPT_DELETE},
};

// On a daemon connection the client's options must not reach files of the
// daemon's host, whatever the module refuses: filter and password files are
// read there, a configuration would be another daemon's, and a suffix with
// a "/" would put backups in another directory.  Sets the reason.
bool refused_on_connection(int c, const char* arg) {
  if (run.module_id < 0) {
    return false;
  }
  const bool names_host_file = c == OPT_EXCLUDE_FROM || c == OPT_INCLUDE_FROM ||
                               c == OPT_CONFIG || c == OPT_PASSWORD_FILE;
  const bool suffix_with_dir =
      c == OPT_SUFFIX && std::strchr(arg, '/') != nullptr;
  if (!names_host_file && !suffix_with_dir) {
    return false;
  }
  set_refused_reason(option_name(c));
  return true;
}

// In a module without chroot a directory the client names is taken inside
// the module, like the names of its files.  Without sanitize_paths (a chroot
// module, or no daemon) the value stays as given.
std::string client_dir(const char* value) {
  std::string dir = value;
  if (run.sanitize_paths) {
    sanitize_path(dir, nullptr);
  }
  return dir;
}

// Applies one option getopt_long returned.  Returns false for an option
// this build does not know.
bool apply_option(int c, bool frommain) {
  switch (c) {
  case OPT_VERSION:
    print_version();
    exit_cleanup(EXIT_OK);
  case OPT_SERVER:
    run.am_server = true;
    break;
  case OPT_SENDER:
    if (!run.am_server) {
      usage(KIND_ERROR);
      exit_cleanup(EXIT_USAGE);
    }
    run.am_sender = true;
    break;
  case OPT_EXISTING:
    opt.only_existing = true;
    break;
  case OPT_DELETE:
    opt.delete_mode = true;
    break;
  case OPT_DELETE_EXCLUDED:
    opt.delete_excluded = true;
    opt.delete_mode = true;
    break;
  case OPT_FORCE:
    opt.force_delete = true;
    break;
  case OPT_NUMERIC_IDS:
    opt.numeric_ids = true;
    break;
  case OPT_EXCLUDE:
    add_exclude(optarg, false);
    break;
  case OPT_EXCLUDE_FROM:
    add_exclude_file(optarg, true, false);
    break;
  case OPT_INCLUDE:
    add_exclude(optarg, true);
    break;
  case OPT_INCLUDE_FROM:
    add_exclude_file(optarg, true, true);
    break;
  case OPT_DOVEX_PATH:
    opt.dovex_path = optarg;
    break;
  case OPT_PASSWORD_FILE:
    opt.password_file = optarg;
    break;
  case 'x':
    opt.one_file_system = true;
    break;
  case 'I':
    opt.ignore_times = true;
    break;
  case OPT_SIZE_ONLY:
    opt.size_only = true;
    break;
  case 'h':
    usage(KIND_INFO);
    exit_cleanup(EXIT_OK);
  case 'n':
    opt.dry_run = true;
    break;
  case 'S':
    opt.sparse_files = true;
    break;
  case 'C':
    opt.cvs_exclude = true;
    break;
  case 'a':
    opt.recurse = true;
    opt.preserve_links = true;
    opt.preserve_perms = true;
    opt.preserve_times = true;
    opt.preserve_gid = true;
    // The earlier release keeps owners and devices for root only.
    if constexpr (profile.earlier_release) {
      opt.preserve_uid = run.am_root || opt.preserve_uid;
      opt.preserve_devices = run.am_root || opt.preserve_devices;
    } else {
      opt.preserve_uid = true;
      opt.preserve_devices = true;
    }
    break;
  case 'c':
    opt.always_checksum = true;
    break;
  case 'b':
    opt.make_backups = true;
    break;
  case 'u':
    opt.update_only = true;
    break;
  case 'v':
    opt.verbose++;
    break;
  case 'q':
    // A client's -q sent to a daemon only concerns the client's terminal.
    if (frommain) {
      opt.quiet++;
    }
    break;
  case 'r':
    opt.recurse = true;
    break;
  case 'R':
    opt.relative_paths = true;
    break;
  case 'D':
    opt.preserve_devices = true;
    break;
  case 'p':
    opt.preserve_perms = true;
    break;
  case 'l':
    opt.preserve_links = true;
    break;
  case 'L':
    opt.copy_links = true;
    break;
  case OPT_COPY_UNSAFE_LINKS:
    opt.copy_unsafe_links = true;
    break;
  case OPT_SAFE_LINKS:
    opt.safe_symlinks = true;
    break;
  case 'W':
    opt.whole_file = true;
    break;
  case 'H':
    opt.preserve_hard_links = true;
    break;
  case 'o':
    opt.preserve_uid = true;
    break;
  case 'g':
    opt.preserve_gid = true;
    break;
  case 't':
    opt.preserve_times = true;
    break;
  case 'e':
    opt.shell_cmd = optarg;
    break;
  case OPT_SUFFIX:
    opt.backup_suffix = optarg;
    break;
  case 'B':
    // The signature arithmetic needs at least one byte per block.
    opt.block_size = parse_decimal(optarg);
    if (opt.block_size <= 0 || opt.block_size > max_block_size) {
      numeric_usage_error(
          "block-size", optarg,
          "block size must be between 1 and " + std::to_string(max_block_size));
    }
    break;
  case OPT_TIMEOUT:
    opt.io_timeout = parse_decimal(optarg);
    if (opt.io_timeout < 0) {
      numeric_usage_error("timeout", optarg, "timeout must not be negative");
    }
    break;
  case 'T':
    opt.tmpdir = client_dir(optarg);
    break;
  case OPT_COMPARE_DEST:
    // Also an empty one: it would make "/NAME" of every NAME.
    opt.compare_dest = client_dir(optarg);
    break;
  case 'P':
    opt.keep_partial = true;
    opt.do_progress = true;
    break;
  case 'z':
    opt.do_compression = true;
    break;
  case OPT_DAEMON:
    run.am_daemon = true;
    break;
  case OPT_STATS:
    opt.do_stats = true;
    break;
  case OPT_PROGRESS:
    opt.do_progress = true;
    break;
  case OPT_PARTIAL:
    opt.keep_partial = true;
    break;
  case OPT_DELETE_AFTER:
    opt.delete_after = true;
    break;
  case OPT_IGNORE_ERRORS:
    opt.ignore_errors = true;
    break;
  case OPT_CONFIG:
    opt.config_file = optarg;
    break;
  case OPT_PORT:
    opt.dovex_port = parse_decimal(optarg);
    if (opt.dovex_port < 1 || opt.dovex_port > 65535) {
      numeric_usage_error("port", optarg, "port must be between 1 and 65535");
    }
    break;
  case OPT_LOG_FORMAT:
    opt.log_format = optarg;
    break;
  case OPT_ADDRESS: {
    // A daemon must not fall back to every interface, nor a client to any
    // source address, when the one asked for does not exist.
    std::optional<in_addr> address = ip_address(optarg);
    if (!address) {
      numeric_usage_error("address", optarg, "no IPv4 address by that name");
    }
    opt.socket_address = *address;
    break;
  }
  case OPT_MAX_DELETE:
    opt.max_delete = parse_decimal(optarg);
    if (opt.max_delete < 0) {
      numeric_usage_error("max-delete", optarg,
                          "maximum deletions must not be negative");
    }
    break;
  case OPT_BACKUP_DIR:
    // An empty one names no directory; the check after the options refuses
    // it, so it is not turned into ".".
    opt.backup_dir = *optarg != '\0' ? client_dir(optarg) : std::string();
    break;
  default:
    return false;
  }
  return true;
}

}  // namespace

bool parse_arguments(int argc, char** argv, bool frommain, int* first_arg) {
  err_buf.clear();
  const bool server_line = argc > 1 && std::strcmp(argv[1], "--server") == 0;
  const char* shortopts = server_line ? server_short_options : short_options;

  // optind 0 makes glibc forget every state of an earlier parse, including
  // the ordering mode read from the option string.
  optind = 0;
  opterr = 1;
  bool ok = true;
  int c;
  while (ok && (c = getopt_long(argc, argv, shortopts, long_options.data(),
                                nullptr)) != -1) {
    const bool refused = (!refused_options.empty() &&
                          check_refuse_options(refused_options.c_str(), c)) ||
                         refused_on_connection(c, optarg);
    if (refused) {
      ok = false;
    } else if (!apply_option(c, frommain)) {
      err_buf = "unrecognised option\n";
      ok = false;
    }
  }
  if (first_arg != nullptr) {
    *first_arg = optind;
  }
  // A backup under an empty suffix would be a rename onto the file itself,
  // and an empty backup directory names no directory: neither keeps
  // anything, so the old versions would be lost.
  if (ok && opt.make_backups && opt.backup_suffix.empty()) {
    rprintf(KIND_ERROR, "--suffix=: empty backup suffix\n");
    exit_cleanup(EXIT_USAGE);
  }
  if (ok && opt.make_backups && opt.backup_dir && opt.backup_dir->empty()) {
    rprintf(KIND_ERROR, "--backup-dir=: empty backup directory\n");
    exit_cleanup(EXIT_USAGE);
  }
  return ok;
}

std::vector<option_summary> build_options() {
  std::vector<option_summary> options;
  for (const option_entry& e : all_options) {
    if (in_this_build(e)) {
      const bool has_letter = e.val < OPT_VERSION;
      options.push_back({e.name, has_letter ? static_cast<char>(e.val) : '\0',
                         e.arg, (e.flags & OPTF_PEER_ONLY) != 0});
    }
  }
  // Letters of the short-option string that no long option shares (-P).
  // The string lists every short option, the letter of each that takes an
  // argument followed by ":".
  const std::string_view letters(short_options);
  for (size_t i = 0; i < letters.size(); ++i) {
    const char letter = letters[i];
    if (letter == ':' || option_name(letter) != nullptr) {
      continue;
    }
    const bool takes_argument = i + 1 < letters.size() && letters[i + 1] == ':';
    options.push_back(
        {nullptr, letter, takes_argument ? ARG_TEXT : ARG_NONE, false});
  }
  return options;
}

const std::string& option_error_text() {
  return err_buf;
}

void set_refused_options(std::string refused) {
  refused_options = std::move(refused);
}

void option_error() {
  if (err_buf.empty()) {
    const char* msg = "Error parsing options - unsupported option?\n";
    rprintf(KIND_LOG, "%s", msg);
    rprintf(KIND_ERROR, "%s", msg);
  } else {
    rprintf(KIND_LOG, "%s", err_buf.c_str());
    rprintf(KIND_ERROR, "%s", err_buf.c_str());
  }
  exit_cleanup(EXIT_UNSUPPORTED);
}

bool check_refuse_options(const char* refused, int option) {
  if (refused_by_name(refused, option)) {
    return true;
  }
  for (const implied_option& i : implied_options) {
    if (i.option == option && refused_by_name(refused, i.implied)) {
      return true;
    }
  }
  return false;
}

}  // namespace dovex
