// Attributes of received entries: time, owner, group and permissions.
// Every change goes through the dry-run aware wrappers, which also keep
// names beneath the destination root.  A failure to change the
// destination is an error of the run (io_error), not a note: the run must
// not end with 0 when the destination does not match.
#include "delta/attributes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "filelist/flist.h"
#include "util/message.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace dovex {
namespace {

// Group membership cache.
gid_t last_in = static_cast<gid_t>(-2);
bool last_out = false;
std::vector<gid_t> groups;
bool groups_known = false;

}  // namespace

bool is_in_group(gid_t gid) {
  if (gid == last_in) return last_out;
  if (!groups_known) {
    groups_known = true;
    int n = getgroups(0, nullptr);
    if (n > 0) {
      groups.resize(static_cast<size_t>(n));
      n = getgroups(n, groups.data());
      groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
  }
  last_in = gid;
  last_out = false;
  for (gid_t g : groups) {
    if (g == gid) last_out = true;
  }
  return last_out;
}

bool set_perms(const char* name, file_entry* file, const struct stat* st_in,
               bool report) {
  if (opt.dry_run) return false;
  struct stat st;
  if (st_in) {
    st = *st_in;
  } else if (link_stat(name, &st) != 0) {
    report_io_error("stat %s : %s\n", name, strerror(errno));
    return false;
  }
  bool changed = false;
  if (opt.preserve_times && !S_ISLNK(st.st_mode) &&
      st.st_mtime != file->modtime) {
    if (set_modtime(name, file->modtime) != 0 && !S_ISDIR(st.st_mode)) {
      report_io_error("failed to set times on %s : %s\n", name, strerror(errno));
      return false;
    }
    changed = true;
  }
  bool change_uid = run.am_root && opt.preserve_uid && st.st_uid != file->uid;
  bool change_gid = opt.preserve_gid && !(file->state & FS_GID_UNCHANGED) &&
                    st.st_gid != file->gid &&
                    (run.am_root || is_in_group(file->gid));
  if (change_uid || change_gid) {
    if (do_lchown(name, change_uid ? file->uid : st.st_uid,
                  change_gid ? file->gid : st.st_gid) != 0) {
      report_io_error("chown %s : %s\n", name, strerror(errno));
      return false;
    }
    // A change of owner may clear the set-id bits.
    if ((st.st_mode & (S_ISUID | S_ISGID)) && link_stat(name, &st) != 0) {
      report_io_error("stat %s : %s\n", name, strerror(errno));
      return false;
    }
    changed = true;
  }
  if (!S_ISLNK(st.st_mode) && st.st_mode != file->mode) {
    changed = true;
    if (do_chmod(name, file->mode & 07777) != 0) {
      report_io_error("failed to set permissions on %s : %s\n", name, strerror(errno));
      return false;
    }
  }
  if (opt.verbose > 1 && report) {
    if (changed) {
      rprintf(KIND_INFO, "%s\n", name);
    } else {
      rprintf(KIND_INFO, "%s is uptodate\n", name);
    }
  }
  return changed;
}

}  // namespace dovex
