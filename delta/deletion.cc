// The deletion pass: destination entries below the sender's top
// directories that the list does not name are removed (or backed up).
// Every change goes through the dry-run aware wrappers, which keep names
// beneath the destination root; a failed removal is an error of the run
// (io_error).
#include "delta/deletion.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "delta/backup.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "profile.h"
#include "util/beneath.h"
#include "util/message.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/syscall.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

int deletion_count = 0;

// Lists the names in directory `name` (beneath the root).
bool list_directory(const char* name, std::vector<std::string>* out) {
  unique_fd fd(open_beneath(name, O_RDONLY | O_DIRECTORY, 0));
  if (!fd)
    return false;
  DIR* d = fdopendir(fd.get());
  if (!d)
    return false;      // errno stays fdopendir's for the report
  (void)fd.release();  // the stream owns it now: closedir closes it
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    out->push_back(e->d_name);
  }
  closedir(d);
  return true;
}

void delete_one(const file_entry* f) {
  std::string name = f_name(f);
  if (!S_ISDIR(f->mode)) {
    if (robust_unlink(name.c_str()) != 0) {
      report_io_error("unlink %s : %s\n", name.c_str(), strerror(errno));
    } else if (opt.verbose) {
      rprintf(KIND_INFO, "deleting %s\n", name.c_str());
    }
    return;
  }
  if (do_rmdir(name.c_str()) != 0) {
    // Something inside was kept: the directory stays, silently.
    if (errno != ENOTEMPTY && errno != EEXIST) {
      report_io_error("rmdir %s : %s\n", name.c_str(), strerror(errno));
    }
  } else if (opt.verbose) {
    rprintf(KIND_INFO, "deleting directory %s\n", name.c_str());
  }
}

bool deletion_limit_reached() {
  return opt.max_delete > 0 && deletion_count >= opt.max_delete;
}

}  // namespace

int delete_file(const char* name) {
  // The earlier release unlinks first and looks at the name only when
  // that fails; the current one looks first, so that a directory is never
  // handed to unlink.
  int unlink_errno = 0;
  if constexpr (profile.earlier_release) {
    if (robust_unlink(name) == 0 || errno == ENOENT) return 0;
    unlink_errno = errno;
  }
  struct stat st;
  if (do_lstat(name, &st) != 0) {
    if (errno == ENOENT) return 0;
    report_io_error("stat(%s) : %s\n", name, strerror(errno));
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink_errno == 0) {
      if (robust_unlink(name) == 0 || errno == ENOENT) return 0;
      unlink_errno = errno;
    }
    report_io_error("unlink(%s) : %s\n", name, strerror(unlink_errno));
    return -1;
  }
  if (do_rmdir(name) == 0 || errno == ENOENT) return 0;
  if (!opt.force_delete || !opt.recurse ||
      (errno != ENOTEMPTY && errno != EEXIST)) {
    report_io_error("rmdir(%s) : %s\n", name, strerror(errno));
    return -1;
  }
  std::vector<std::string> names;
  if (!list_directory(name, &names)) {
    report_io_error("opendir(%s): %s\n", name, strerror(errno));
    return -1;
  }
  for (const std::string& entry : names) {
    std::string path = std::string(name) + "/" + entry;
    // What a daemon module's rules refuse stays; the rmdir below then
    // reports the directory as not empty.
    struct stat child;
    if (module_excludes_in_force() && do_lstat(path.c_str(), &child) == 0 &&
        module_excluded(path.c_str(), S_ISDIR(child.st_mode))) {
      continue;
    }
    if (opt.verbose > 0) rprintf(KIND_INFO, "deleting %s\n", path.c_str());
    if (delete_file(path.c_str()) != 0) return -1;
  }
  if (do_rmdir(name) != 0) {
    report_io_error("rmdir(%s) : %s\n", name, strerror(errno));
    return -1;
  }
  return 0;
}

void delete_files(file_list* flist) {
  if (opt.cvs_exclude) add_cvs_excludes();
  if (run.io_error && !opt.ignore_errors && !run.module.ignore_errors) {
    rprintf(KIND_INFO, "IO error encountered - skipping file deletion\n");
    return;
  }
  // The destination is listed as it is: a link there is an entry of its
  // own, never a way into another directory.  Followed, a link to the
  // outside would have the outside listed as extraneous.
  walk_settings walk = walk_settings_from_opt();
  walk.follow_links = false;
  walk.copy_unsafe_links = false;
  // Only names are compared here: with -c, digesting every file of the
  // destination would read it all once more for nothing.
  walk.whole_file_sums = false;
  for (file_entry* top : flist->files) {
    if (!top->basename || !S_ISDIR(top->mode) || !(top->flags & FL_TOP)) {
      continue;
    }
    // NEEDSWORK: peers below protocol 19 need the scanned-directory list.
    std::vector<std::string> args{f_name(top)};
    // The listing of what is there is no part of the transfer's list: the
    // total size (a receiving daemon logs it) counts the received files.
    const int64_t total_size = run.stats.total_size;
    std::unique_ptr<file_list> local = send_file_list(-1, args, walk);
    run.stats.total_size = total_size;
    if (opt.verbose > 1) {
      rprintf(KIND_INFO, "deleting in %s\n", args[0].c_str());
    }
    // Deepest names sort last: walk backwards so that a directory's
    // contents go before the directory.
    for (int i = local->count() - 1; i >= 0; --i) {
      if (deletion_limit_reached()) break;
      file_entry* f = local->files[static_cast<size_t>(i)];
      if (!f->basename || flist_find(flist, f) >= 0) continue;
      // Kept instead of deleted, and not counted; an entry whose backup
      // failed stays.  Earlier backups themselves are deleted.
      if (opt.make_backups && !is_backup_name(f_name(f))) {
        (void)make_backup(f_name(f).c_str());
        continue;
      }
      ++deletion_count;
      delete_one(f);
    }
  }
}

void deletion_reset_for_tests() {
  deletion_count = 0;
}

}  // namespace dovex
