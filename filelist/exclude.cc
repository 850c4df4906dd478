#include "filelist/exclude.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "io/io.h"
#include "profile.h"
#include "util/beneath.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/path.h"
#include "util/protocol.h"
#include "util/syscall.h"

namespace dovex {
namespace {

// The names version-control tools leave alone, added by --cvs-exclude.
constexpr const char* cvs_ignore_list[] = {
    "RCS",   "SCCS",   "CVS",         "CVS.adm",      "RCSLOG", "cvslog.*",
    "tags",  "TAGS",   ".make.state", ".nse_depinfo", "*~",     "#*",
    ".#*",   ",*",     "*.old",       "*.bak",        "*.BAK",  "*.orig",
    "*.rej", ".del-*", "*.a",         "*.o",          "*.obj",  "*.so",
    "*.Z",   "*.elc",  "*.ln",        "core"};

exclude_list global_excludes;
bool fnmatch_tested = false;

// The daemon module's access rules, apart from the global list so that no
// client input clears or extends them.
exclude_list module_excludes;
// The module's root as an absolute path in normal form (see
// normal_absolute), "" for "/"; unset until module_exclude_set_root.
std::optional<std::string> module_root;
// The curr_dir() for which module_cwd was worked out, and that directory in
// normal form: most calls come from one directory, so it is normalised once.
std::string module_cwd_for;
std::string module_cwd;
// The module's root opened (O_PATH) and as its real path, for the names
// that pass through symbolic links (through_link,
// module_link_target_excluded).
int module_root_fd = -1;
std::string module_real_root;
// The directory through_link() decided last, and its answer: the walk asks
// for every name of a directory in turn.
std::string link_checked_dir;
bool link_checked_answer = false;

// Earlier-release include-only shortcut: true while every rule compiled since
// the last clearing was a plain include or the exclude rule "*".
bool only_included_files = true;
// Where the exclude rule "*" sits: an index into the global list, `no_rule`,
// or `other_list` when it was compiled into a per-directory list.
constexpr size_t no_rule = static_cast<size_t>(-1);
constexpr size_t other_list = static_cast<size_t>(-2);
size_t exclude_the_rest = no_rule;

// The path being decided, measured once so that every rule can be tried
// without rescanning it.
struct subject {
  const char* name;
  size_t len;
  const char* base;  // after the last "/"
  size_t base_len;
  bool is_dir;
};

void check_fnmatch_once() {
  if constexpr (profile.earlier_release)
    return;
  if (fnmatch_tested)
    return;
  fnmatch_tested = true;
  // With FNM_PATHNAME a wildcard must not cross "/"; if it does, every
  // pattern with "/" would match far more than the user asked for.
  if (fnmatch("a/b/*", "a/b/c/d", FNM_PATHNAME) == 0)
    rprintf(KIND_ERROR,
            "WARNING: fnmatch FNM_PATHNAME is broken on your system\n");
}

void note_include_only_state(const exclude_rule& rule, bool global,
                             size_t index) {
  if (rule.has_wildcards) {
    if (!rule.include && !rule.directory_only && rule.pattern == "*")
      exclude_the_rest = global ? index : other_list;
    else
      only_included_files = false;
  } else if (!rule.include) {
    only_included_files = false;
  }
}

exclude_rule make_exclude(const char* text, bool include) {
  exclude_rule rule;
  rule.include = include;
  if (text[0] == '-' && text[1] == ' ') {
    rule.include = false;
    text += 2;
  } else if (text[0] == '+' && text[1] == ' ') {
    rule.include = true;
    text += 2;
  }
  rule.pattern = text;
  std::string& p = rule.pattern;

  if (p.find_first_of("*[?") != std::string::npos) {
    rule.has_wildcards = true;
    rule.match_flags = FNM_PATHNAME;
    if (p.find("**") != std::string::npos) {
      rule.match_flags = 0;
      check_fnmatch_once();
    }
  }
  if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
    rule.directory_only = true;
  }
  rule.last_component = p.find('/') == std::string::npos;
  rule.anchored = !p.empty() && p[0] == '/';
  // Within one component "*" matches any run of characters, so a single
  // leading or trailing "*" around plain text (no escapes) is a suffix or
  // prefix test.  Most built-in and everyday patterns have this form.
  if (rule.has_wildcards && rule.last_component && p.size() > 1) {
    std::string_view rest(p);
    if (rest.front() == '*' &&
        rest.find_first_of("*[?\\", 1) == std::string_view::npos)
      rule.match = MATCH_SUFFIX;
    else if (rest.back() == '*' &&
             rest.substr(0, rest.size() - 1).find_first_of("*[?\\") ==
                 std::string_view::npos)
      rule.match = MATCH_PREFIX;
  }
  return rule;
}

bool check_one_exclude(const subject& s, const exclude_rule& rule) {
  const char* name = s.name;
  size_t l1 = s.len;
  if (rule.last_component) {
    name = s.base;
    l1 = s.base_len;
  }
  if (l1 == 0)
    return false;
  if (rule.directory_only && !s.is_dir)
    return false;

  const char* pattern = rule.pattern.c_str();
  size_t l2 = rule.pattern.size();
  // A leading "/" ties the rule to the start of the path as the builder sees
  // it; a path that itself begins with "/" is compared as it stands.
  bool anchored = rule.anchored && name[0] != '/';
  if (anchored) {
    ++pattern;
    --l2;
  }

  if (rule.has_wildcards) {
    switch (rule.match) {
    case MATCH_SUFFIX:
      return l1 >= l2 - 1 &&
             std::memcmp(name + (l1 - (l2 - 1)), pattern + 1, l2 - 1) == 0;
    case MATCH_PREFIX:
      return l1 >= l2 - 1 && std::memcmp(name, pattern, l2 - 1) == 0;
    case MATCH_FNMATCH:
      break;
    }
    return fnmatch(pattern, name, rule.match_flags) == 0;
  }

  // A plain pattern matches the whole path or a run of whole trailing
  // components; an anchored one only the whole path.
  if (l2 > l1 || std::memcmp(name + (l1 - l2), pattern, l2) != 0)
    return false;
  return l1 == l2 || (!anchored && name[l1 - l2 - 1] == '/');
}

// Returns 1 for an exclude match, 0 for an include match, -1 for no match.
int check_list(const subject& s, const exclude_list& list) {
  for (const exclude_rule& rule : list.rules()) {
    if (check_one_exclude(s, rule))
      return rule.include ? 0 : 1;
  }
  return -1;
}

// The text a rule travels as: its pattern, with "/" again for a
// directory-only rule.
std::string wire_text(const exclude_rule& rule) {
  std::string text = rule.pattern;
  if (rule.directory_only)
    text += '/';
  return text;
}

// Splits `line` at white space into words.  A word that begins with "+ " or
// "- " keeps that prefix, space included.
std::vector<std::string> exclude_words(std::string_view line) {
  std::vector<std::string> words;
  auto is_space = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i]))
      ++i;
    if (i == line.size())
      break;
    size_t start = i;
    if (line.size() - i >= 2 && (line[i] == '+' || line[i] == '-') &&
        line[i + 1] == ' ')
      i += 2;
    while (i < line.size() && !is_space(line[i]))
      ++i;
    words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

void add_words(const char* line, exclude_list* list, bool include) {
  if (line == nullptr)
    return;
  for (const std::string& word : exclude_words(line))
    add_exclude_list(word.c_str(), list, include);
}

// Appends the components of `path` to `out`, an absolute path in normal
// form written without its leading "/" ("" is "/", "a/b" is "/a/b"): "."
// and empty components are dropped, ".." takes the last one off again (at
// "/" it stays at "/", as the system resolves it).  Only names are looked
// at, no link is followed.
void append_normal(std::string& out, std::string_view path) {
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size()
                                                       : slash + 1);
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
      continue;
    }
    if (!out.empty())
      out += '/';
    out += part;
  }
}

std::string normal_absolute(std::string_view path) {
  std::string out;
  append_normal(out, path);
  return out;
}

// `path` relative to the module's root, or false when it lies outside it
// (or no root is known).  "" is the root itself.
bool module_relative(const char* path, std::string* rel) {
  if (!module_root)
    return false;
  std::string full;
  if (path[0] != '/') {
    const std::string& cwd = curr_dir();
    if (cwd != module_cwd_for) {
      module_cwd_for = cwd;
      module_cwd = normal_absolute(cwd);
    }
    full = module_cwd;
  }
  append_normal(full, path);
  const std::string& root = *module_root;
  if (root.empty()) {
    *rel = std::move(full);
    return true;
  }
  if (!full.starts_with(root) ||
      (full.size() > root.size() && full[root.size()] != '/'))
    return false;
  rel->assign(full, std::min(full.size(), root.size() + 1));
  return true;
}

// The subject for the first `len` characters of `name` (terminated there).
subject make_subject(const char* name, size_t len, bool is_dir) {
  subject s{name, len, name, len, is_dir};
  for (size_t i = len; i-- > 0;) {
    if (name[i] == '/') {
      s.base = name + i + 1;
      s.base_len = len - i - 1;
      break;
    }
  }
  return s;
}

bool module_rules_refuse(std::string rel, bool is_dir) {
  // Each leading directory is decided on its own, as the walk would meet
  // it: below an excluded directory nothing is reachable, whatever a later
  // include rule says about the deeper path.  The name is cut in place at
  // each "/" so that every rule sees a terminated string.
  for (size_t i = 0; i < rel.size(); ++i) {
    if (rel[i] != '/')
      continue;
    rel[i] = '\0';
    bool refused =
        check_list(make_subject(rel.c_str(), i, true), module_excludes) == 1;
    rel[i] = '/';
    if (refused)
      return true;
  }
  return !rel.empty() &&
         check_list(make_subject(rel.c_str(), rel.size(), is_dir),
                    module_excludes) == 1;
}

// True when a directory on the way to `path` is a symbolic link.  Module
// rules go by name, and a name that passes through a link is not where it
// says ("link/file" with "link -> secret" is secret/file), so such a name
// is refused.  A directory that does not exist (yet) has no link on the
// way: the receiving side resolves names with links refused (beneath.h)
// when it comes to create it.
bool through_link(const char* path) {
  const std::string& root = *module_root;
  // In the normal form of the root, "/" is "" and no other root has a
  // leading slash.
  std::string full;
  if (path[0] != '/')
    full = module_cwd + "/";
  else if (!root.empty())
    ++path;
  full += path;
  // The root in normal form is a prefix of the normal form of the name
  // (module_relative); one that is not a prefix of the name as written
  // came through "//" or "./" and is refused rather than guessed at.
  if (full.compare(0, root.size(), root) != 0 ||
      (full.size() > root.size() && full[root.size()] != '/'))
    return true;
  size_t slash = full.rfind('/');
  if (slash == std::string::npos || slash <= root.size())
    return false;  // directly in the root
  std::string dir(full, root.size() + 1, slash - root.size() - 1);
  if (dir == link_checked_dir)
    return link_checked_answer;
  const bool answer = dir_through_link(module_root_fd, dir);
  link_checked_dir = std::move(dir);
  link_checked_answer = answer;
  return answer;
}

}  // namespace

void add_exclude_list(const char* text, exclude_list* list, bool include) {
  if (std::strcmp(text, "!") == 0) {
    if (opt.verbose > 2)
      rprintf(KIND_INFO, "clearing exclude list\n");
    list->clear();
    // The include-only shortcut looks at the client's rules only.
    if constexpr (profile.earlier_release) {
      if (list != &module_excludes) {
        only_included_files = true;
        exclude_the_rest = no_rule;
      }
    }
    return;
  }
  exclude_rule rule = make_exclude(text, include);
  if constexpr (profile.earlier_release) {
    if (list != &module_excludes)
      note_include_only_state(rule, list == &global_excludes, list->size());
  }
  list->push_back(std::move(rule));
  if (opt.verbose > 2)
    rprintf(KIND_INFO, "add_exclude(%s)\n", text);
}

void add_exclude(const char* pattern, bool include) {
  add_exclude_list(pattern, &global_excludes, include);
}

exclude_list* make_exclude_list(const char* path, exclude_list* list,
                                bool fatal, bool include) {
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) {
    if (fatal) {
      rprintf(KIND_ERROR, "%s : %s\n", path, std::strerror(errno));
      exit_cleanup(EXIT_FILE_IO);
    }
    return list;
  }
  // One line is one pattern however long it is: cutting it would turn the
  // rest of the line into a pattern of its own.
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&line, &capacity, file)) > 0) {
    if (line[n - 1] == '\n')
      line[--n] = '\0';
    if (n == 0 || line[0] == ';' || line[0] == '#')
      continue;
    add_exclude_list(line, list, include);
  }
  bool failed = std::ferror(file) != 0;
  int saved_errno = errno;
  std::free(line);
  std::fclose(file);
  if (failed && fatal) {
    rprintf(KIND_ERROR, "%s : %s\n", path, std::strerror(saved_errno));
    exit_cleanup(EXIT_FILE_IO);
  }
  return list;
}

void add_exclude_file(const char* path, bool fatal, bool include) {
  if (path == nullptr || path[0] == '\0')
    return;
  make_exclude_list(path, &global_excludes, fatal, include);
}

void add_exclude_line(const char* line) {
  add_words(line, &global_excludes, false);
}

void add_include_line(const char* line) {
  add_words(line, &global_excludes, true);
}

void add_module_exclude_file(const char* path, bool include) {
  if (path == nullptr || path[0] == '\0')
    return;
  make_exclude_list(path, &module_excludes, true, include);
}

void add_module_exclude_line(const char* line, bool include) {
  add_words(line, &module_excludes, include);
}

void module_exclude_set_root() {
  (void)push_dir(nullptr, nullptr);  // records the directory if not yet
  module_root = normal_absolute(curr_dir());
  if (module_root_fd >= 0)
    close(module_root_fd);
  module_root_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  char real[PATH_MAX];
  module_real_root = getcwd(real, sizeof real) ? real : "";
  link_checked_dir.clear();
}

bool module_excludes_in_force() {
  return !module_excludes.empty();
}

bool module_excluded(const char* path, bool is_dir) {
  if (module_excludes.empty())
    return false;
  std::string rel;
  if (!module_relative(path, &rel) || through_link(path))
    return true;
  return module_rules_refuse(std::move(rel), is_dir);
}

bool module_link_target_excluded(const char* path) {
  if (module_excludes.empty())
    return false;
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
    return false;
  char real[PATH_MAX];
  if (realpath(path, real) == nullptr || stat(real, &st) != 0)
    return true;
  std::string_view target(real);
  const std::string& root = module_real_root;
  if (root != "/") {
    if (!target.starts_with(root) ||
        (target.size() > root.size() && target[root.size()] != '/'))
      return true;  // outside the module
    target.remove_prefix(std::min(target.size(), root.size() + 1));
  } else {
    target.remove_prefix(1);
  }
  return module_rules_refuse(std::string(target), S_ISDIR(st.st_mode));
}

void add_cvs_excludes() {
  for (const char* pattern : cvs_ignore_list)
    add_exclude(pattern, false);

  static constexpr std::string_view cvsignore = "/.cvsignore";
  const char* home = std::getenv("HOME");
  if (home != nullptr && std::strlen(home) + cvsignore.size() < max_path) {
    std::string path = std::string(home) + std::string(cvsignore);
    add_exclude_file(path.c_str(), false, false);
  }
  add_exclude_line(std::getenv("CVSIGNORE"));
}

void clear_exclude_list(exclude_list* list) {
  if (list != nullptr && !list->empty())
    add_exclude_list("!", list, false);
}

bool check_exclude(const char* name, const exclude_list* local, bool is_dir) {
  if (!module_excludes.empty() && module_excluded(name, is_dir))
    return true;
  if (std::strcmp(name, ".") == 0)
    return false;
  subject s{name, std::strlen(name), name, 0, is_dir};
  if (const char* slash = std::strrchr(name, '/'))
    s.base = slash + 1;
  s.base_len = s.len - static_cast<size_t>(s.base - name);

  int verdict = check_list(s, global_excludes);
  if (verdict < 0 && local != nullptr)
    verdict = check_list(s, *local);
  return verdict == 1;
}

void send_exclude_list(int f) {
  // Check every rule before the first byte goes out, so that a refused list
  // leaves no half-sent rules behind.
  for (const exclude_rule& rule : global_excludes.rules()) {
    std::string text = wire_text(rule);
    if (text.empty())
      continue;
    if (rule.include && !protocol_at_least(include_rule_protocol)) {
      rprintf(KIND_ERROR,
              "remote dovex does not support include syntax - aborting\n");
      exit_cleanup(EXIT_UNSUPPORTED);
    }
    size_t len = text.size() + (rule.include ? 2 : 0);
    if (len > max_wire_exclude) {
      rprintf(KIND_ERROR,
              "exclude pattern too long to send (%zu characters, at most "
              "%zu): %.40s...\n",
              len, max_wire_exclude, text.c_str());
      exit_cleanup(EXIT_USAGE);
    }
  }

  for (const exclude_rule& rule : global_excludes.rules()) {
    std::string text = wire_text(rule);
    if (text.empty())
      continue;
    if (rule.include) {
      write_int(f, static_cast<int32_t>(text.size() + 2));
      write_buf(f, "+ ", 2);
    } else {
      write_int(f, static_cast<int32_t>(text.size()));
    }
    write_buf(f, text.data(), text.size());
  }
  write_int(f, 0);
}

void recv_exclude_list(int f) {
  std::string text;
  for (size_t received = 0;; ++received) {
    int32_t n = read_int(f);
    if (n == 0)
      break;
    if (n < 0 || static_cast<size_t>(n) >= max_path)
      overflow("recv_exclude_list");
    if (received == max_received_excludes) {
      rprintf(KIND_ERROR,
              "protocol error: more than %zu exclude patterns in "
              "recv_exclude_list\n",
              max_received_excludes);
      exit_cleanup(EXIT_PROTOCOL);
    }
    text.resize(static_cast<size_t>(n));
    read_buf(f, text.data(), text.size());
    // A received word is compiled like a command-line pattern: its "+ "
    // prefix makes it an include rule again, a trailing "/" directory-only.
    add_exclude(text.c_str(), false);
  }
}

bool send_included_file_names(
    const std::function<void(const char* path)>& send_one) {
  if constexpr (!profile.earlier_release)
    return false;
  if (!only_included_files || exclude_the_rest == no_rule || opt.delete_mode)
    return false;
  if (opt.verbose > 1)
    rprintf(KIND_INFO, "(using include-only optimization) ");

  // The included paths are sent as they are; with the rules still in place
  // the final "*" would exclude every one of them.
  exclude_list rules;
  rules.swap(global_excludes);
  size_t end = exclude_the_rest == other_list ? rules.size() : exclude_the_rest;
  for (size_t i = 0; i < end && i < rules.size(); ++i) {
    const char* path = rules.rules()[i].pattern.c_str();
    while (*path == '/')
      ++path;
    if (access(path, F_OK) == 0)
      send_one(path);
  }
  rules.swap(global_excludes);
  return true;
}

void exclude_reset_for_tests() {
  global_excludes.clear();
  module_excludes.clear();
  module_root.reset();
  module_cwd_for.clear();
  module_cwd.clear();
  if (module_root_fd >= 0)
    close(module_root_fd);
  module_root_fd = -1;
  module_real_root.clear();
  link_checked_dir.clear();
  fnmatch_tested = false;
  only_included_files = true;
  exclude_the_rest = no_rule;
}

}  // namespace dovex
