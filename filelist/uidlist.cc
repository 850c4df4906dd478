// Owner and group names.  Numbers differ between machines, names usually
// do not: the sender lists the name of every owner and group number it
// sent, and the receiver maps each number to the one its own databases give
// that name.  Root (0) is never translated; --numeric-ids turns all of this
// off on both sides.
//
// Wire form (after the file list, each list only when its option is on):
//   for each id with a name:  int id, byte n, n bytes of name
//   int 0                     (0 can never be a member)
#include "filelist/uidlist.h"

#include <grp.h>
#include <pwd.h>

#include <cstring>
#include <string>
#include <vector>

#include "filelist/flist.h"
#include "io/io.h"
#include "util/exit.h"
#include "util/message.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace dovex {
namespace {

// The name's length travels in one byte.
constexpr size_t max_id_name = 255;

struct id_map_entry {
  uint32_t id;        // the number as the sender knows it
  uint32_t local_id;  // receiving side: the number to use here
  bool sendable;      // sending side: has a name that fits the wire
  std::string name;
};

// In order of first appearance.  The sending side also keeps ids without a
// usable name (not sent), so that each id is looked up only once.
std::vector<id_map_entry> uidlist;
std::vector<id_map_entry> gidlist;

// One-entry caches of the receiving side's mapping.  Id 0 is never looked
// up, so the initial question 0 never answers a real one.
struct match_cache {
  uint32_t question = 0;
  uint32_t answer = 0;
  bool known = false;  // answer is a local number (not "leave alone")
};
match_cache uid_cache;
match_cache gid_cache;

const id_map_entry* find_id(const std::vector<id_map_entry>& list,
                            uint32_t id) {
  for (const id_map_entry& e : list) {
    if (e.id == id)
      return &e;
  }
  return nullptr;
}

// Records `id` with the name `name` gives it (nullptr: no name).  A name
// too long for its length byte stays out of the wire list, so the id
// travels as a plain number.
void add_id(std::vector<id_map_entry>& list, uint32_t id, const char* name) {
  id_map_entry e{id, id, false, std::string()};
  if (name) {
    size_t n = strlen(name);
    if (n > 0 && n <= max_id_name) {
      e.name.assign(name, n);
      e.sendable = true;
    }
  }
  list.push_back(std::move(e));
}

void send_one_list(int f, const std::vector<id_map_entry>& list) {
  for (const id_map_entry& e : list) {
    if (!e.sendable)
      continue;
    write_int(f, static_cast<int32_t>(e.id));
    write_byte(f, static_cast<uint8_t>(e.name.size()));
    write_buf(f, e.name.data(), e.name.size());
  }
  write_int(f, 0);
}

// Reads one list.  A sender names each id of its entries once, so a list
// longer than the file list is not a list: it ends the run rather than
// growing without bound.
void recv_one_list(int f, std::vector<id_map_entry>& list, bool groups,
                   int max_entries) {
  int entries = 0;
  for (;;) {
    uint32_t id = static_cast<uint32_t>(read_int(f));
    if (id == 0)
      break;
    if (++entries > max_entries) {
      rprintf(KIND_ERROR,
              "protocol error: %s name list longer than the file list "
              "(%d entries)\n",
              groups ? "group" : "user", max_entries);
      exit_cleanup(EXIT_PROTOCOL);
    }
    size_t n = read_byte(f);
    char name[max_id_name + 1];
    read_sbuf(f, name, n);
    id_map_entry e{id, id, true, std::string(name, n)};
    if (groups) {
      gid_t local;
      if (name_to_gid(name, &local) && local != 0)
        e.local_id = local;
    } else {
      uid_t local;
      if (name_to_uid(name, &local) && local != 0)
        e.local_id = local;
    }
    list.push_back(std::move(e));
  }
}

uint32_t match_uid(uint32_t uid) {
  if (uid_cache.question == uid)
    return uid_cache.answer;
  uid_cache.question = uid;
  const id_map_entry* e = find_id(uidlist, uid);
  uid_cache.answer = e ? e->local_id : uid;
  return uid_cache.answer;
}

// False when the group is to be left alone: a non-root receiver cannot
// give a file a group it has no name for.
bool match_gid(uint32_t gid, uint32_t* local) {
  if (gid_cache.question != gid) {
    gid_cache.question = gid;
    const id_map_entry* e = find_id(gidlist, gid);
    gid_cache.known = e || run.am_root;
    gid_cache.answer = e ? e->local_id : gid;
  }
  *local = gid_cache.answer;
  return gid_cache.known;
}

}  // namespace

void add_uid(uint32_t uid) {
  if (opt.numeric_ids || uid == 0 || find_id(uidlist, uid))
    return;
  struct passwd* pw = getpwuid(uid);
  add_id(uidlist, uid, pw ? pw->pw_name : nullptr);
}

void add_gid(uint32_t gid) {
  if (opt.numeric_ids || gid == 0 || find_id(gidlist, gid))
    return;
  struct group* gr = getgrgid(gid);
  add_id(gidlist, gid, gr ? gr->gr_name : nullptr);
}

void send_uid_list(int f) {
  if (opt.numeric_ids)
    return;
  if (opt.preserve_uid)
    send_one_list(f, uidlist);
  if (opt.preserve_gid)
    send_one_list(f, gidlist);
}

void recv_uid_list(int f, file_list* list) {
  if (opt.numeric_ids)
    return;
  int slots = list->count();
  if (opt.preserve_uid)
    recv_one_list(f, uidlist, false, slots);
  if (opt.preserve_gid)
    recv_one_list(f, gidlist, true, slots);

  bool map_owners = run.am_root && opt.preserve_uid;
  if (!map_owners && !opt.preserve_gid)
    return;
  for (file_entry* file : list->files) {
    if (!file->basename)
      continue;
    if (map_owners && file->uid != 0)
      file->uid = match_uid(file->uid);
    if (opt.preserve_gid && file->gid != 0) {
      uint32_t local;
      if (match_gid(file->gid, &local))
        file->gid = local;
      else
        file->state |= FS_GID_UNCHANGED;
    }
  }
}

void uidlist_reset_for_tests() {
  uidlist.clear();
  gidlist.clear();
  uid_cache = match_cache{};
  gid_cache = match_cache{};
}

}  // namespace dovex
