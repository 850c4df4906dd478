#include "delta/dest_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "filelist/flist.h"
#include "util/beneath.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/syscall.h"
#include "util/unique_fd.h"

namespace dovex {
namespace {

// What the generator reads of a status, or the error of the look-up.
struct noted_status {
  int32_t err;  // 0: found
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  int64_t size;
  int64_t mtime;
  uint64_t rdev;
};

std::vector<noted_status> statuses;
bool noting = false;
bool confirmed = false;
// The directory noted in, and the count of changes when noting ended.
dev_t noted_dev = 0;
ino_t noted_ino = 0;
uint64_t changes_at_end = 0;
// The name being looked up, reused for every entry.
std::string name;

}  // namespace

void dest_status_begin(const char* dir) {
  dest_status_free();
  // A listing looks nothing up; in a daemon module, and with links
  // followed (some of them out of the root), names resolve in ways that
  // only the final root settles.
  if (run.list_only || run.am_daemon || opt.copy_links || beneath_root() >= 0)
    return;
  // The user's own name for the destination, looked up as get_local_name
  // looks it up; only a directory that exists now can be noted in.
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
    return;
  unique_fd fd(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd || fstat(fd.get(), &st) != 0)
    return;
  noted_dev = st.st_dev;
  noted_ino = st.st_ino;
  beneath_set_root(fd.release());  // the root owns it from here
  noting = true;
}

void dest_status_note(file_entry* file) {
  if (!noting)
    return;
  file->dest_status = 0;
  const char* base = file->basename;
  if (!base || base[0] == '\0' || strcmp(base, "..") == 0)
    return;
  // The name as the generator will have it: the list's cleaning strips
  // one leading "/" of a directory with --relative.  An absolute name is
  // refused later and never looked up here.
  const char* dir = file->dirname;
  if (dir && opt.relative_paths) {
    if (dir[0] == '/')
      ++dir;
    if (dir[0] == '\0')
      dir = nullptr;
  }
  if (dir && (dir[0] == '/' || dir[0] == '\0'))
    return;
  if (statuses.size() >= std::numeric_limits<uint32_t>::max() - 1)
    return;
  name.clear();
  if (dir) {
    name += dir;
    name += '/';
  }
  name += base;
  struct stat st;
  noted_status noted{};
  if (link_stat(name.c_str(), &st) == 0) {
    noted.mode = st.st_mode;
    noted.uid = st.st_uid;
    noted.gid = st.st_gid;
    noted.size = st.st_size;
    noted.mtime = st.st_mtime;
    noted.rdev = st.st_rdev;
  } else {
    noted.err = errno != 0 ? errno : EIO;
  }
  statuses.push_back(noted);
  file->dest_status = static_cast<uint32_t>(statuses.size());
}

void dest_status_end() {
  if (!noting)
    return;
  noting = false;
  changes_at_end = do_change_count();
  beneath_set_root(-1);
}

void dest_status_confirm(int root_fd) {
  if (statuses.empty())
    return;
  struct stat st;
  confirmed = root_fd >= 0 && fstat(root_fd, &st) == 0 &&
              st.st_dev == noted_dev && st.st_ino == noted_ino;
  if (!confirmed)
    dest_status_free();
}

bool dest_status_take(const file_entry* file, struct stat* st, int* result) {
  if (!confirmed || file->dest_status == 0 ||
      file->dest_status > statuses.size())
    return false;
  if (do_change_count() != changes_at_end) {
    dest_status_free();
    return false;
  }
  const noted_status& noted = statuses[file->dest_status - 1];
  if (noted.err != 0) {
    errno = noted.err;
    *result = -1;
    return true;
  }
  memset(st, 0, sizeof *st);
  st->st_mode = static_cast<mode_t>(noted.mode);
  st->st_uid = static_cast<uid_t>(noted.uid);
  st->st_gid = static_cast<gid_t>(noted.gid);
  st->st_size = static_cast<off_t>(noted.size);
  st->st_mtime = static_cast<time_t>(noted.mtime);
  st->st_rdev = static_cast<dev_t>(noted.rdev);
  *result = 0;
  return true;
}

void dest_status_free() {
  statuses.clear();
  statuses.shrink_to_fit();
  confirmed = false;
}

}  // namespace dovex
