// Path names: cleaning, confining to a tree, and the directory stack.
#pragma once

#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace dovex {

// Normalises `name` in place: "/./" and "//" become "/", a leading "./" and a
// trailing "/" go.  ".." components are left alone.
void clean_fname(std::string& name);

// Rewrites `name` so that it cannot leave the tree: leading "/" dropped,
// "." and ".." resolved lexically.  With `reldir` (the link's directory
// within the tree) as many leading ".." stay as `reldir` has components.
// Passing nullptr for reldir allows none.
void sanitize_path(std::string& name, const char* reldir);

// True when a symbolic link at `linkname` (relative to the top of a tree)
// pointing to `target` would point outside that tree.
bool unsafe_symlink(const char* target, const char* linkname);

// The directory stack.  push_dir(nullptr) records the starting directory.
// push_dir(dir) changes into `dir`; on success it returns a handle that
// pop_dir() takes back to the previous directory.  Handles hold an open
// descriptor of the directory, so no path length limits them.
//
//   saved_dir back;
//   if (!push_dir(dir, &back)) { report; }
//   ...
//   if (pop_dir(back) != 0) { report; }
//
// A handle owns its descriptor: it can be moved, not copied, and closes the
// descriptor when destroyed without having been popped.
struct saved_dir {
  unique_fd fd;      // the directory to return to, or none
  std::string name;  // curr_dir() at the time of the push
};
// Returns false (errno set) when the change failed; the directory and
// curr_dir() are then unchanged.  `saved` receives the previous directory
// when non-null.  push_dir(nullptr, nullptr) only records the starting
// directory and returns true.
[[nodiscard]] bool push_dir(const char* dir, saved_dir* saved);
// Changes back to `saved` and releases it (also on failure).  0 or -1 with
// errno.
int pop_dir(saved_dir& saved);
// The current directory as tracked by push_dir/pop_dir: recorded from the
// system on the first push_dir, then `dir` (absolute) or the old name + "/" +
// `dir`, cleaned with clean_fname.  Never cut: it may exceed max_path.
const std::string& curr_dir();
// Forgets the tracked directory: the next push_dir records it afresh (tests
// only).
void path_reset_for_tests();

// Expands a daemon client's argument: words separated by " BASE/" and their
// wildcard matches, appended to `args` while it has fewer than `maxargs`.
// A leading BASE is dropped first.
void glob_expand(const char* base, const char* arg,
                 std::vector<std::string>& args, size_t maxargs);
// Appends the matches of `word` ("." when empty), sanitized first when
// run.sanitize_paths is set; a word without matches is appended as it is.
// With run.sanitize_paths a match with a "." or ".." component, or one that
// sanitize_path would change, is dropped (it could name an entry outside
// the module), so a word may be left without matches.
// The earlier-release build appends the word unexpanded and unsanitized.
void glob_expand_one(const char* word, std::vector<std::string>& args,
                     size_t maxargs);

}  // namespace dovex
