// Exclude and include rules: from options, files, ".cvsignore" and the
// built-in list, their matching and their wire form.
//
// Calling sequence of the file-list builder:
//   exclude_list local;                                  // per directory
//   make_exclude_list(dir + "/.cvsignore", &local, false, false);
//   ... check_exclude(name, &local, S_ISDIR(st.st_mode)) for each entry ...
//   clear_exclude_list(&local);
// The global list (command line, peer) is consulted first by check_exclude
// and needs no handle; so is a daemon module's list, which is kept apart
// (see add_module_exclude_file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dovex {

// How a wildcard rule is matched.  The common last-component forms "*.o"
// and "cvslog.*" need no fnmatch call.
enum exclude_match : uint8_t {
  MATCH_FNMATCH,  // the general case
  MATCH_SUFFIX,   // "*" then plain text: the component ends with the text
  MATCH_PREFIX,   // plain text then "*": the component starts with it
};

// One compiled pattern.  Everything a match needs is decided when the rule
// is compiled, so matching a path costs one tail comparison for a plain rule
// and at most one fnmatch call for a wildcard rule.
struct exclude_rule {
  std::string pattern;  // without "- "/"+ " prefix and trailing "/"
  int match_flags = 0;  // FNM_PATHNAME, or 0 when it holds "**"
  // For a wildcard rule: how it is matched.
  exclude_match match = MATCH_FNMATCH;
  bool has_wildcards = false;   // "*", "[" or "?": matched with fnmatch
  bool include = false;         // a match includes rather than excludes
  bool directory_only = false;  // written with a trailing "/"
  bool last_component = false;  // no "/": compared with the last component
  bool anchored = false;        // begins with "/": matches the whole path
};

// An ordered list of rules; the first rule that matches decides.
class exclude_list {
 public:
  bool empty() const { return rules_.empty(); }
  size_t size() const { return rules_.size(); }
  const std::vector<exclude_rule>& rules() const { return rules_; }

  // Appends a compiled rule (use add_exclude_list for pattern text).
  void push_back(exclude_rule rule) { rules_.push_back(std::move(rule)); }
  void clear() { rules_.clear(); }
  void swap(exclude_list& other) { rules_.swap(other.rules_); }

 private:
  std::vector<exclude_rule> rules_;
};

// Most rules a peer may send; more is a protocol error.
inline constexpr size_t max_received_excludes = 1000000;
// Longest rule on the wire ("+ " prefix and trailing "/" included) that
// every peer accepts: receivers with a 258-character pattern buffer refuse
// longer ones, so send_exclude_list refuses them before sending anything.
inline constexpr size_t max_wire_exclude = 258;

// Compiles `text` ("- " or "+ " prefix, else `include` decides) and appends
// it to `list`; the text "!" clears the list instead.
void add_exclude_list(const char* text, exclude_list* list, bool include);
// The same on the global list (--exclude, --include).
void add_exclude(const char* pattern, bool include);
// Appends the patterns of a file, one per line (empty lines and lines
// starting with ";" or "#" are skipped), to the global list.  A null or
// empty path does nothing.  An unreadable file ends the process (exit 11)
// when `fatal`, else is ignored.
void add_exclude_file(const char* path, bool fatal, bool include);
// The same on `list` (not null); returns `list`.  A missing file leaves the
// list as it was.
exclude_list* make_exclude_list(const char* path, exclude_list* list,
                                bool fatal, bool include);
// Splits `line` at white space and adds each word to the global list as an
// exclude / include rule (a word's own "- " or "+ " prefix wins).  A null
// line does nothing.
void add_exclude_line(const char* line);
void add_include_line(const char* line);
// Adds the built-in list, $HOME/.cvsignore and the words of $CVSIGNORE.
void add_cvs_excludes();

// A daemon module's own rules are access rules.  They live in a list of
// their own that nothing a client sends reaches: the client's rules, "!"
// among them, and the rules received from it go to the global list.  A path
// they exclude, or one below a directory they exclude, is neither listed,
// sent, requested, created nor deleted, whatever the client's rules say;
// --delete-excluded sets aside only the client's rules.
//
// Calling sequence of a daemon connection, in this order:
//   add_module_exclude_file(include_from, true);
//   add_module_exclude_line(include, true);
//   add_module_exclude_file(exclude_from, false);
//   add_module_exclude_line(exclude, false);
//   chroot(path) and push_dir("/"), or push_dir(path) without chroot;
//   module_exclude_set_root();
// The change of directory must go through push_dir, which curr_dir()
// follows, and so must every later one.
//
// Module-relative paths: a relative name is taken against the current
// directory as push_dir tracks it (curr_dir()), an absolute one against the
// process's root; "." and empty components are dropped and ".." is resolved
// by name (no link is followed: a link inside the module is judged by its
// own name, not by where it leads).  What is left is then made relative to
// the root recorded by module_exclude_set_root.  A name that lies outside
// that root is refused; the root itself is never excluded.

// Appends the patterns of the file `path` to the module's list (a null or
// empty path does nothing).  An unreadable file ends the process with exit
// 11, as a fatal add_exclude_file does.
void add_module_exclude_file(const char* path, bool include);
// Splits `line` at white space and appends each word to the module's list,
// as add_exclude_line / add_include_line do for the global list.
void add_module_exclude_line(const char* line, bool include);
// Takes the current directory (curr_dir()) as the module's root.  Until it
// is called, a module list that holds rules refuses every path.
void module_exclude_set_root();
// True when the module's list holds rules (a daemon connection).
bool module_excludes_in_force();
// True when the module's rules refuse `path` (see above): it, or one of its
// leading directories, is excluded by the first module rule that matches
// it.  `is_dir` tells whether the path itself is a directory; its leading
// components always are.  False at once when the list is empty.
// A name whose leading directories include a symbolic link is refused as
// well: the rules could not see where it really is.
bool module_excluded(const char* path, bool is_dir);
// True when `path` is a symbolic link that the walk follows (--copy-links
// and its kin) to a place the module's rules refuse, or out of the module.
// False for anything else and when the list is empty.
bool module_link_target_excluded(const char* path);

// Empties `list` as the rule "!" would (a no-op for an empty list).
void clear_exclude_list(exclude_list* list);

// True when the cleaned path `name` is excluded: the module's rules refuse
// it (module_excluded), or else the global rules first, then `local` (may
// be null): the first match decides; no match includes.  `is_dir` tells
// whether the path is a directory.  "." is never excluded by the global or
// local rules.
bool check_exclude(const char* name, const exclude_list* local, bool is_dir);

// The global list travels from client to server.  send_exclude_list ends
// the process with exit 1 if a rule is too long for the wire and with exit 4
// if an include rule goes to a peer below protocol 19; recv_exclude_list
// ends it with exit 2 on a bad length or too many rules.
void send_exclude_list(int f);
void recv_exclude_list(int f);

// Earlier-release build only (always false in the current release): the
// include-only shortcut.  When the global rules are only plain includes
// followed by the rule "*" and --delete is off, calls `send_one` (with the
// global rules set aside) for each included path that exists, relative to
// the current directory, and returns true: the caller then does not walk
// the argument.  Otherwise returns false and calls nothing.
bool send_included_file_names(
    const std::function<void(const char* path)>& send_one);

// Forgets every rule (the module's too, and its root) and the process-wide
// matching state (tests only).
void exclude_reset_for_tests();

}  // namespace dovex
