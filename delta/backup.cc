// Backups of replaced and deleted entries.
//
// Nothing the user asked to keep may be lost: every path that fails to keep
// the old entry reports why and returns false, and the callers then neither
// replace nor delete it.  New entries in the backup tree (links, device
// nodes) are made under a temporary name and renamed into place, so that
// an older backup of the same name is replaced only once the new one
// exists, just as a rename replaces an older backup of a file.
#include "delta/backup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "delta/attributes.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "profile.h"
#include "util/beneath.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/path.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace dovex {
namespace {

constexpr int move_attempts = 4;
// Attempts at a free temporary name beside a new backup entry.
constexpr int tmp_attempts = 100;
// Bytes of a base name kept in a temporary name: ".NAME.XXXXXX" must stay
// within a 255-byte component.
constexpr size_t tmp_base_keep = 240;

// "backup_dir is ..." is said once per process.
bool announced = false;

// Backup-tree directories this process made as mirrors, with the
// modification time of the directory each mirrors.  Placing anything in a
// directory changes its time, so the time is put back after each placement.
std::unordered_map<std::string, time_t> mirrored_dirs;

// Every failure to keep an entry is an error of the run.
bool not_kept() {
  run.io_error = 1;
  return false;
}

// The backup directory as used: without leading "./" (so that "./bak" and
// "././bak" name the same tree by the same names) and without one trailing
// "/" (except "/").
std::string backup_root() {
  const std::optional<std::string> given = user_dir(opt.backup_dir);
  std::string_view dir;
  if (given)
    dir = *given;
  while (dir.starts_with("./"))
    dir.remove_prefix(2);
  if (dir.empty())
    return ".";
  if (dir.size() > 1 && dir.ends_with('/'))
    dir.remove_suffix(1);
  return std::string(dir);
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/')
    path += '/';
  path += name;
  return path;
}

std::string parent_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return ".";
  if (slash == 0)
    return "/";
  return std::string(path.substr(0, slash));
}

void restore_parent_time(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0)
    return;
  auto it = mirrored_dirs.find(std::string(path.substr(0, slash)));
  if (it != mirrored_dirs.end())
    (void)set_modtime(it->first.c_str(), it->second);
}

// Gives the new backup-tree directory `dir` the time, owner, group and mode
// of `mirror`, as far as this process may (the owner only as root, a group
// only one it belongs to), like set_perms does for received entries.
void copy_dir_attributes(const std::string& dir, const std::string& mirror) {
  struct stat st;
  if (do_lstat(mirror.c_str(), &st) != 0) {
    rprintf(KIND_ERROR, "make_bak_dir stat %s : %s\n", dir.c_str(),
            strerror(errno));
    run.io_error = 1;
    return;
  }
  mirrored_dirs[dir] = st.st_mtime;
  (void)set_modtime(dir.c_str(), st.st_mtime);
  uid_t uid = run.am_root ? st.st_uid : static_cast<uid_t>(-1);
  gid_t gid = run.am_root || is_in_group(st.st_gid) ? st.st_gid
                                                    : static_cast<gid_t>(-1);
  if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
      do_lchown(dir.c_str(), uid, gid) != 0) {
    rprintf(KIND_ERROR, "make_bak_dir chown %s : %s\n", dir.c_str(),
            strerror(errno));
    run.io_error = 1;
  }
  if (do_chmod(dir.c_str(), st.st_mode & 07777) != 0) {
    rprintf(KIND_ERROR, "make_bak_dir failed to set permissions on %s : %s\n",
            dir.c_str(), strerror(errno));
    run.io_error = 1;
  }
}

// Makes an entry at `dest` with `create` (which returns 0 or -1 with
// errno), replacing an older one of that name.  False with errno on failure;
// no temporary entry is left behind.
bool create_replacing(const std::string& dest,
                      const std::function<int(const char*)>& create) {
  if (opt.dry_run)
    return create(dest.c_str()) == 0;
  size_t slash = dest.rfind('/');
  size_t base_at = slash == std::string::npos ? 0 : slash + 1;
  std::string templ = dest.substr(0, base_at) + "." +
                      dest.substr(base_at, tmp_base_keep) + ".XXXXXX";
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = templ;
    if (attempt == tmp_attempts || !do_mktemp(tmp))
      return false;
    if (create(tmp.c_str()) == 0)
      break;
    if (errno != EEXIST)
      return false;
  }
  if (robust_rename(tmp.c_str(), dest.c_str()) != 0) {
    int err = errno;
    (void)do_unlink(tmp.c_str());
    errno = err;
    return false;
  }
  return true;
}

// The record of what is at `fname` now (`st` is its own status).
// make_file gives the full record; where it gives none (excluded, a
// directory while not recursing, another file system, unreadable) or one of
// another type (a link it followed), the record is built from the entry's
// own status: filters do not apply to a backup, and a backup keeps a link,
// not what it points to.  Null (reported) when even that fails.
file_entry* record_entry(file_list* list, const char* fname,
                         const struct stat& st) {
  // make_file counts what it records towards the list's total size; a
  // backup is no part of any list.
  const int64_t total_size = run.stats.total_size;
  file_entry* file = make_file(list, 0, fname, walk_settings_from_opt());
  run.stats.total_size = total_size;
  if (file && (file->mode & S_IFMT) == (st.st_mode & S_IFMT))
    return file;

  file = list->new_entry();
  file->basename = list->store(fname, strlen(fname));
  file->modtime = st.st_mtime;
  file->length = st.st_size;
  file->mode = static_cast<uint16_t>(st.st_mode);
  file->uid = st.st_uid;
  file->gid = st.st_gid;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    list->new_extra(file)->rdev = st.st_rdev;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(max_path, '\0');
    ssize_t n = do_readlink(fname, target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= max_path) {
      if (n >= 0)
        errno = ENAMETOOLONG;
      rprintf(KIND_ERROR, "readlink %s : %s\n", fname, strerror(errno));
      return nullptr;
    }
    list->new_extra(file)->link =
        list->store(target.data(), static_cast<size_t>(n));
  }
  return file;
}

// True when `bak` is the very entry `fname` (the backup directory is the
// destination itself, or leads back into it): moving it onto itself would
// keep nothing.
bool same_entry(const char* fname, const std::string& bak,
                const struct stat& st) {
  struct stat b;
  if (do_lstat(bak.c_str(), &b) != 0 || b.st_dev != st.st_dev ||
      b.st_ino != st.st_ino) {
    return false;
  }
  // Two links of one file in different directories are different entries.
  struct stat d1;
  struct stat d2;
  return do_stat(parent_of(fname).c_str(), &d1) == 0 &&
         do_stat(parent_of(bak).c_str(), &d2) == 0 && d1.st_dev == d2.st_dev &&
         d1.st_ino == d2.st_ino;
}

// Removes the old entry once its backup exists.  A failure leaves both; the
// caller may still go on, as the old version is safe.
void remove_old(const char* fname) {
  if (do_unlink(fname) != 0) {
    rprintf(KIND_ERROR, "unlink %s : %s\n", fname, strerror(errno));
    run.io_error = 1;
  }
}

bool keep_device(const char* fname, const std::string& root,
                 const std::string& bak, const file_entry* file) {
  if (!run.am_root || !opt.preserve_devices) {
    // Without the privilege there is no copy, so the node stays.
    rprintf(KIND_ERROR, "keep_backup failed %s -> %s : %s\n", fname,
            bak.c_str(), strerror(EPERM));
    return false;
  }
  make_bak_dir(fname, root.c_str());
  const mode_t mode = file->mode;
  const dev_t rdev = static_cast<dev_t>(file_rdev(file));
  if (!create_replacing(bak, [mode, rdev](const char* p) {
        return do_mknod(p, mode, rdev);
      })) {
    rprintf(KIND_ERROR, "mknod %s : %s\n", bak.c_str(), strerror(errno));
    return false;
  }
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "make_backup : DEVICE %s successful.\n", fname);
  }
  remove_old(fname);
  return true;
}

// The backup of a directory is an empty directory; the directory itself
// goes only when nothing was left in it.
bool keep_directory(const char* fname, const std::string& root,
                    const std::string& bak, const file_entry* file) {
  make_bak_dir(fname, root.c_str());
  if (do_mkdir(bak.c_str(), file->mode & 07777) != 0 && errno != EEXIST) {
    rprintf(KIND_ERROR, "keep_backup failed %s -> %s : %s\n", fname,
            bak.c_str(), strerror(errno));
    return false;
  }
  struct stat st;
  if (!opt.dry_run &&
      (do_lstat(bak.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    rprintf(KIND_ERROR, "keep_backup failed %s -> %s : %s\n", fname,
            bak.c_str(), strerror(ENOTDIR));
    return false;
  }
  int removed = do_rmdir(fname);
  if (opt.verbose > 2) {
    rprintf(KIND_INFO, "make_backup : RMDIR %s returns %i\n", fname, removed);
  }
  return true;
}

// A link is recreated in the tree, also while links are not preserved
// (moving it like a file would fail across file systems, where a link
// cannot be copied), and also when --safe-links finds it unsafe: the backup
// keeps the link as it was and follows nothing.
bool keep_symlink(const char* fname, const std::string& root,
                  const std::string& bak, const file_entry* file) {
  const char* target = file_link(file) ? file_link(file) : "";
  if (!opt.preserve_links) {
    rprintf(KIND_INFO, "make_bak: skipping non-regular file %s\n", fname);
  }
  // Judged within the backup tree, where the link lies at `fname`.
  if (opt.safe_symlinks && opt.verbose && unsafe_symlink(target, fname)) {
    rprintf(KIND_INFO, "ignoring unsafe symlink %s -> %s\n", bak.c_str(),
            target);
  }
  make_bak_dir(fname, root.c_str());
  if (!create_replacing(
          bak, [target](const char* p) { return do_symlink(target, p); })) {
    rprintf(KIND_ERROR, "link %s -> %s : %s\n", bak.c_str(), target,
            strerror(errno));
    return false;
  }
  remove_old(fname);
  return true;
}

bool keep_file(const char* fname, const std::string& root,
               const std::string& bak) {
  // The tree's directories are made first so that they mirror the
  // destination's; robust_move would make plain ones.
  make_bak_dir(fname, root.c_str());
  if (!robust_move(fname, bak.c_str())) {
    rprintf(KIND_ERROR, "keep_backup failed %s -> %s : %s\n", fname,
            bak.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// Copy mode of robust_move.  The copy is made 0600 and renamed into place
// by copy_file; keep_backup then gives it the recorded mode, so a private
// file is never readable by others on the way.
int copy_and_remove(const char* src, const char* dst) {
  if (copy_file(src, dst, 0600) != 0)
    return -1;
  return do_unlink(src);
}

}  // namespace

bool make_backup(const char* fname) {
  if constexpr (!profile.earlier_release) {
    if (opt.backup_dir)
      return keep_backup(fname);
  }
  return make_simple_backup(fname);
}

bool make_simple_backup(const char* fname) {
  std::string bak = std::string(fname) + opt.backup_suffix;
  if (bak.size() >= max_path) {
    rprintf(KIND_ERROR, "backup filename too long\n");
    return not_kept();
  }
  // No backup under a name a daemon module's rules refuse.
  if (module_excludes_in_force()) {
    struct stat st;
    const bool is_dir = do_lstat(fname, &st) == 0 && S_ISDIR(st.st_mode);
    if (module_excluded(bak.c_str(), is_dir)) {
      rprintf(KIND_ERROR, "rename %s %s : %s\n", fname, bak.c_str(),
              strerror(EPERM));
      return not_kept();
    }
  }
  if (do_rename(fname, bak.c_str()) != 0) {
    int err = errno;
    // Only a missing old entry means there is nothing to keep; ENOENT may
    // also name a missing directory of the backup name.
    struct stat st;
    if (err == ENOENT && do_lstat(fname, &st) != 0 && errno == ENOENT) {
      return true;
    }
    rprintf(KIND_ERROR, "rename %s %s : %s\n", fname, bak.c_str(),
            strerror(err));
    return not_kept();
  }
  if (opt.verbose > 1) {
    rprintf(KIND_INFO, "backed up %s to %s\n", fname, bak.c_str());
  }
  return true;
}

bool keep_backup(const char* fname) {
  const std::string root = backup_root();
  if (!announced) {
    announced = true;
    if (opt.verbose > 0)
      rprintf(KIND_INFO, "backup_dir is %s\n", root.c_str());
  }
  struct stat st;
  if (do_lstat(fname, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return true;  // nothing to keep
    rprintf(KIND_ERROR, "stat %s : %s\n", fname, strerror(errno));
    return not_kept();
  }
  const std::string bak = join_path(root, fname);
  if (bak.size() >= max_path) {
    rprintf(KIND_ERROR, "keep_backup filename too long\n");
    return not_kept();
  }
  // The backup tree is no way into what a daemon module's rules refuse.
  if (module_excluded(bak.c_str(), S_ISDIR(st.st_mode))) {
    rprintf(KIND_ERROR, "keep_backup failed %s -> %s : %s\n", fname,
            bak.c_str(), strerror(EPERM));
    return not_kept();
  }
  file_list list;  // owns the record
  file_entry* file = record_entry(&list, fname, st);
  if (!file)
    return not_kept();
  if (same_entry(fname, bak, st)) {
    rprintf(KIND_ERROR, "keep_backup failed %s -> %s : %s\n", fname,
            bak.c_str(), strerror(EINVAL));
    return not_kept();
  }

  // A directory's contents, moved out before it, have changed its time
  // since its mirror was made: the mirror's time is the old one.
  if (auto it = mirrored_dirs.find(bak);
      S_ISDIR(file->mode) && it != mirrored_dirs.end()) {
    file->modtime = it->second;
  }

  bool kept;
  if (S_ISDIR(file->mode)) {
    kept = keep_directory(fname, root, bak, file);
  } else if (S_ISLNK(file->mode)) {
    kept = keep_symlink(fname, root, bak, file);
  } else if (S_ISREG(file->mode)) {
    kept = keep_file(fname, root, bak);
  } else {
    kept = keep_device(fname, root, bak, file);
  }
  if (!kept)
    return not_kept();

  // The backup keeps the old entry's attributes, also where it is a copy.
  // Its own status is given so that a link is not followed.
  if (!opt.dry_run) {
    struct stat now;
    if (do_lstat(bak.c_str(), &now) == 0) {
      (void)set_perms(bak.c_str(), file, &now, false);
    } else {
      rprintf(KIND_ERROR, "stat %s : %s\n", bak.c_str(), strerror(errno));
      run.io_error = 1;
    }
    restore_parent_time(bak);
  }
  free_file(file);
  if (opt.verbose > 1) {
    rprintf(KIND_INFO, "keep_backup %s -> %s\n", fname, bak.c_str());
  }
  return true;
}

void make_bak_dir(const char* fname, const char* bak_path) {
  std::string_view dir = bak_path;
  while (dir.starts_with("./"))
    dir.remove_prefix(2);
  std::string full(dir);
  if (!full.empty() && full.back() != '/')
    full += '/';
  const size_t name_at = full.size();
  full += fname;
  for (size_t slash = full.find('/', 1); slash != std::string::npos;
       slash = full.find('/', slash + 1)) {
    std::string prefix = full.substr(0, slash);
    struct stat st;
    if (do_lstat(prefix.c_str(), &st) == 0)
      continue;
    (void)do_mkdir(prefix.c_str(), 0777 & ~run.orig_umask);
    restore_parent_time(prefix);
    // A directory of `fname` rather than of the backup path itself.
    if (slash > name_at) {
      copy_dir_attributes(prefix, full.substr(name_at, slash - name_at));
    }
  }
}

bool robust_move(const char* src, const char* dst) {
  bool copying = false;
  for (int attempt = 0; attempt < move_attempts; ++attempt) {
    int rc = copying ? copy_and_remove(src, dst) : robust_rename(src, dst);
    if (rc == 0)
      return true;
    const int err = errno;
    if (opt.verbose > 2) {
      rprintf(KIND_ERROR, "robust_move failed: %s(%d)\n", strerror(err), err);
    }
    if (err == ENOENT) {
      (void)make_dir(dst, 0755);  // a directory of dst is missing
    } else if (err == EXDEV) {
      copying = true;  // another file system
    } else {
      errno = err;
      return false;
    }
    errno = err;
  }
  return false;
}

bool make_dir(const char* path, mode_t mode) {
  std::string_view p = path;
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos || slash == 0)
    return false;
  const std::string dir(p.substr(0, slash));
  if (do_mkdir(dir.c_str(), mode) == 0)
    return true;
  // One more try once the missing parent exists: bounded, unlike a loop.
  if (errno != ENOENT || !make_dir(dir.c_str(), mode))
    return false;
  return do_mkdir(dir.c_str(), mode) == 0;
}

bool is_backup_name(const std::string& name) {
  const std::string& suffix = opt.backup_suffix;
  return name.size() > suffix.size() && name.ends_with(suffix);
}

void backup_reset_for_tests() {
  announced = false;
  mirrored_dirs.clear();
}

}  // namespace dovex
