// Confinement of the receiving side: names from the file list are resolved
// beneath the destination root, so that no symbolic link, ".." or absolute
// name can lead outside it (a hostile list could otherwise create
// "x -> /etc" and then write "x/passwd").
//
// Calling sequence:
//   beneath_set_root(open(".", O_PATH | O_DIRECTORY))   once the receiving
//                                                         side is in place
//   beneath_dir d = beneath_parent("a/b/c", &leaf);       then *at(d.fd, leaf)
//   int fd = open_beneath("a/b/c", O_RDONLY, 0);
// With no root set, names resolve as usual (the sending side, tests).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace dovex {

// With --copy-links on a client's own receiving side: symbolic links whose
// status changed before `since` (the start of the run) may lead outside
// the root; links made during the run still never do.
void beneath_follow_old_links(time_t since);

// With `refuse` on, no symbolic link is followed on the way to a name, not
// even one that stays beneath the root: a daemon module's access rules go
// by name, and "link/file" with "link -> secret" would be secret/file under
// a name no rule for "secret/" matches.  ELOOP for such a name.
void beneath_refuse_links(bool refuse);

// The descriptor of the destination root; -1 disables confinement.
// `user_base`, when given, is the directory the root stands for as the
// user named it (curr_dir()), against which user_dir() places the user's
// own directories that lead out of it.
void beneath_set_root(int fd, std::string user_base = {});
int beneath_root();

// A directory the user named for the receiving side (--compare-dest,
// --temp-dir, --backup-dir), as it must be used while names resolve
// beneath the root.  One inside the destination stays relative and so
// resolves beneath the root like every list name: a link the peer planted
// there cannot redirect it.  One that leads out with ".." ("../bak") is the
// user's own path and is taken against the root's user base.  Without a
// root (or a base) the directory is used as given.
std::optional<std::string> user_dir(const std::optional<std::string>& dir);

// A directory descriptor to use with the *at() calls: the root itself or a
// directory opened beneath it.  Closes what it opened.
class beneath_dir {
 public:
  beneath_dir() = default;
  beneath_dir(int fd, bool owned) : fd_(fd), owned_(owned) {}
  beneath_dir(beneath_dir&& other) noexcept;
  beneath_dir& operator=(beneath_dir&& other) noexcept;
  beneath_dir(const beneath_dir&) = delete;
  beneath_dir& operator=(const beneath_dir&) = delete;
  ~beneath_dir();

  int fd() const { return fd_; }
  bool ok() const { return fd_ != -1; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

// Directories opened beneath the root, the last two kept open: files
// arrive directory by directory.  The process has one, behind
// beneath_parent(); a thread of its own keeps another (delta/finisher.h),
// while the root and the settings above stay as they are.
class beneath_dir_cache {
 public:
  beneath_dir_cache() = default;
  ~beneath_dir_cache();
  beneath_dir_cache(const beneath_dir_cache&) = delete;
  beneath_dir_cache& operator=(const beneath_dir_cache&) = delete;

  // See beneath_parent().  A directory handed out stays open until the
  // second call after this one, or forget() or clear().
  beneath_dir parent(const char* path, std::string* leaf);
  // See beneath_forget().
  void forget(const char* path);
  void clear();

 private:
  struct slot {
    int fd = -1;
    std::string dir;
  };
  static void drop(slot& s);
  slot slots_[2];  // slots_[0] is the most recent
};

// Opens the directory that holds `path`'s last component, resolved beneath
// the root (AT_FDCWD when no root is set); `leaf` receives that component.
// On failure !ok() and errno is set (EXDEV when the name leads outside).
beneath_dir beneath_parent(const char* path, std::string* leaf);

// Drops any directory kept open for `path` or below it; called before that
// name is renamed or removed.
void beneath_forget(const char* path);

// Opens `path` beneath the root; a final symbolic link is never followed.
// -1 with errno on failure.
int open_beneath(const char* path, int flags, mode_t mode);

// True when a directory on the way to the directory `dir` (relative to the
// directory `base`, which is not confined) is a symbolic link; false also
// when `dir` does not exist or is no directory.
bool dir_through_link(int base, const std::string& dir);

// An O_PATH descriptor of `path`, following links only as far as they stay
// beneath the root (for a status that follows links).  -1 with errno.
int open_beneath_path(const char* path);

}  // namespace dovex
