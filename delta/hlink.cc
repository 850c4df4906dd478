// Hard links: a sorted copy of the received list puts the members of each
// link group next to each other in name order, so that the generator can
// ask with one binary search whether an entry is a later member, and the
// receiver can make the links in a single pass at the end.
#include "delta/hlink.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "delta/backup.h"
#include "filelist/flist.h"
#include "util/message.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace dovex {
namespace {

// Copies of the list's records, by value so that sorting and searching do
// not chase pointers; the strings they point to belong to the list, which
// lives until the process ends.  Empty when no copy was made.
std::vector<file_entry> hlink_list;

// Holes (no basename) and everything but regular files never take part,
// whatever numbers they carry.
bool linkable(const file_entry& f) {
  return f.basename && S_ISREG(f.mode);
}

bool same_identity(const file_entry& a, const file_entry& b) {
  return a.link_dev == b.link_dev && a.link_inode == b.link_inode;
}

// Entries that take no part first (all equal among themselves), then the
// regular files by link identity and, within a group, by name: the first
// member of a group is the one that is transferred.
int hlink_compare(const file_entry& a, const file_entry& b) {
  const bool ra = linkable(a);
  const bool rb = linkable(b);
  if (!ra || !rb)
    return static_cast<int>(ra) - static_cast<int>(rb);
  if (a.link_dev != b.link_dev)
    return a.link_dev < b.link_dev ? -1 : 1;
  if (a.link_inode != b.link_inode)
    return a.link_inode < b.link_inode ? -1 : 1;
  return file_compare(&a, &b);
}

void report_link_failure(const std::string& new_name,
                         const std::string& old_name) {
  rprintf(KIND_ERROR, "link %s => %s : %s\n", new_name.c_str(),
          old_name.c_str(), strerror(errno));
  // The destination lacks this file: the run must not end as a success.
  run.io_error = 1;
}

// Links member `i` to member `from` of its group, which is in place by now
// (the first member by the transfer, later ones by earlier calls).  True
// when member i is then a link of the group's file.  Names are looked at
// with lstat: a symbolic link under a member's name is an entry to replace,
// not a way to somewhere else.
bool hard_link_one(size_t from, size_t i) {
  const std::string old_name = f_name(&hlink_list[from]);
  const std::string new_name = f_name(&hlink_list[i]);
  struct stat old_st;
  // Without the group's file (its transfer failed and was reported, or a
  // dry run or --existing did not create it) there is nothing to link to.
  if (do_lstat(old_name.c_str(), &old_st) != 0 || !S_ISREG(old_st.st_mode))
    return false;
  struct stat new_st;
  if (do_lstat(new_name.c_str(), &new_st) == 0) {
    if (new_st.st_dev == old_st.st_dev && new_st.st_ino == old_st.st_ino)
      return true;  // linked already
    // With -b the file the link replaces is kept first.
    if (opt.make_backups) {
      if (!make_backup(new_name.c_str()))
        return false;
    } else if (robust_unlink(new_name.c_str()) != 0) {
      report_link_failure(new_name, old_name);
      return false;
    }
  }
  if (do_link(old_name.c_str(), new_name.c_str()) != 0) {
    report_link_failure(new_name, old_name);
    return false;
  }
  if (opt.verbose > 0)
    rprintf(KIND_INFO, "%s => %s\n", new_name.c_str(), old_name.c_str());
  return true;
}

}  // namespace

void init_hard_links(const file_list* flist) {
  hlink_list.clear();
  if (!flist || flist->count() < 2)
    return;
  hlink_list.reserve(flist->files.size());
  for (const file_entry* f : flist->files)
    hlink_list.push_back(*f);
  std::sort(hlink_list.begin(), hlink_list.end(),
            [](const file_entry& a, const file_entry& b) {
              return hlink_compare(a, b) < 0;
            });
}

bool check_hard_link(const file_entry* entry) {
  if (hlink_list.empty() || !linkable(*entry))
    return false;
  auto it = std::lower_bound(hlink_list.begin(), hlink_list.end(), *entry,
                             [](const file_entry& copy, const file_entry& e) {
                               return hlink_compare(copy, e) < 0;
                             });
  if (it == hlink_list.end() || hlink_compare(*it, *entry) != 0)
    return false;
  if (it == hlink_list.begin())
    return false;
  const file_entry& prev = *(it - 1);
  return linkable(prev) && same_identity(prev, *entry);
}

void do_hard_links(const file_list*) {
  // Each member is linked to the one before it; after a member that could
  // not be made, the next links to the last one that is in place, so that
  // one failure costs only its own name.
  size_t from = 0;
  for (size_t i = 1; i < hlink_list.size(); ++i) {
    const file_entry& prev = hlink_list[i - 1];
    const file_entry& cur = hlink_list[i];
    if (!linkable(prev) || !linkable(cur) || !same_identity(prev, cur)) {
      from = i;  // a new group (or none) starts here
      continue;
    }
    if (hard_link_one(from, i))
      from = i;
  }
}

}  // namespace dovex
