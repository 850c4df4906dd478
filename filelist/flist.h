// The file list: one file_entry per file, directory, link or device of a
// transfer, named on the wire by its index in the sorted list.
//
// The sending side builds the list from the file system and writes each
// entry as it is made (flist_send.cc); the receiving side reads it back
// (flist_recv.cc); both sort and clean their copy the same way so that the
// indices agree.  The wire form of one entry is in flist_entry.cc.
//
// Memory: entries live in chunks owned by their list, names in the list's
// string arena, and directory strings are shared between entries (one string
// per run of entries in the same directory), so a large list costs about 100
// bytes per entry (a 72-byte record, its name and its share of the rest).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dovex {

// Flag bits of the first byte of an entry on the wire.
enum flist_flag : uint8_t {
  FL_TOP = 1 << 0,          // named on the command line
  FL_KEEP_MODE = 1 << 1,    // mode equals the previous entry's
  FL_KEEP_RDEV = 1 << 2,    // rdev equals the previous entry's
  FL_KEEP_UID = 1 << 3,     // uid equals the previous entry's
  FL_KEEP_GID = 1 << 4,     // gid equals the previous entry's
  FL_NAME_PREFIX = 1 << 5,  // name starts with part of the previous name
  FL_WIDE_LENGTH = 1 << 6,  // name remainder length is an int
  FL_KEEP_TIME = 1 << 7,    // modtime equals the previous entry's
};

// Bits of file_entry::state (in memory only).
enum file_state : uint8_t {
  FS_GID_UNCHANGED = 1 << 0,  // leave the group of the file alone
};

// Rarely needed fields, allocated only for the entries that have them.
struct file_extra {
  const char* link = nullptr;  // symbolic-link target (list arena)
  uint8_t* sum = nullptr;      // 16-byte whole-file checksum (list arena)
  uint64_t rdev = 0;           // device a device entry stands for
};

struct file_entry {
  int64_t length;         // size in bytes
  int64_t modtime;        // seconds since the epoch
  const char* basename;   // last component; nullptr marks a hole
  const char* dirname;    // directory part without trailing "/", or nullptr;
                          // shared: equal pointers mean the same directory
  file_extra* extra;      // link target, checksum, rdev; nullptr when none
  uint32_t uid;
  uint32_t gid;
  uint32_t link_inode;    // hard-link identity (with -H): compares equal
  int32_t link_dev;       //   exactly for entries that are links of each other
  uint16_t mode;          // type and permission bits (POSIX numbering)
  uint16_t basedir;       // sending side: index into file_list::basedirs
  uint8_t flags;          // receiving side: the flag byte as received
  uint8_t state;          // file_state bits
  uint32_t dest_status;   // receiving side: 1 + index of the destination
                          // status noted on arrival (delta/dest_status.h),
                          // 0 when none
};

// Convenience accessors for the optional fields.
inline const char* file_link(const file_entry* f) {
  return f->extra ? f->extra->link : nullptr;
}
inline const uint8_t* file_sum(const file_entry* f) {
  return f->extra ? f->extra->sum : nullptr;
}
inline uint64_t file_rdev(const file_entry* f) {
  return f->extra ? f->extra->rdev : 0;
}

struct file_list {
  // Slots in list order; a slot whose entry has a null basename is a hole.
  std::vector<file_entry*> files;
  // Directories the sender had changed into; index 0 is "none".
  std::vector<std::string> basedirs{std::string()};
  // Slot numbers in name order, for flist_find, when the slots themselves
  // are not in it (stripped roots); empty when they are.
  std::vector<int> lookup_order;

  file_list();
  ~file_list();
  file_list(const file_list&) = delete;
  file_list& operator=(const file_list&) = delete;

  int count() const { return static_cast<int>(files.size()); }
  // A new zero-filled entry owned by this list (not yet in a slot).
  file_entry* new_entry();
  file_extra* new_extra(file_entry* f);
  // Copies `n` bytes (and a terminator) into the list's arena.
  const char* store(const char* s, size_t n);
  // The shared directory string for `dir`: the previous one when equal.
  const char* share_dirname(const char* dir, size_t n);

 private:
  struct arena;
  std::unique_ptr<arena> arena_;
};

// Full name: dirname + "/" + basename, or basename alone.  Empty for a hole.
std::string f_name(const file_entry* f);
// Turns `f` into a hole (its strings stay in the arena until the list goes).
void free_file(file_entry* f);

// Wire form of one entry.  f == -1 writes nothing (a local list); a null
// `file` writes the end-of-list byte.
void send_file_entry(const file_entry* file, int f, uint8_t base_flags);
// Reads the rest of one entry whose non-zero flag byte was already read.
file_entry* receive_file_entry(file_list* list, uint8_t flags, int f);
// Forgets both previous-entry states (tests only).
void flist_entry_reset_for_tests();
// Forgets the hard-link identities handed out, the -x device and a hold
// (tests only).
void flist_send_reset_for_tests();

// How the sending side's walk treats links and directories.  The roles
// take it from the options (walk_settings_from_opt); the deletion pass
// lists the destination as it is, following no link.
struct walk_settings {
  bool follow_links = false;       // a link is listed as what it leads to
  bool copy_unsafe_links = false;  // so is a link that leads out of the
                                   // argument's tree
  bool recurse = false;            // directories are listed with their
                                   // contents (without: skipped)
  bool whole_file_sums = false;    // each regular file's entry carries the
                                   // MD4 of its contents
};
// -L, --copy-unsafe-links, -r and -c.
walk_settings walk_settings_from_opt();

// A list whose walk starts before the peer can take it: the client's
// handshake may still be under way.  The entries made meanwhile wait in
// the list; once `answer_fd` has input (or at the end of the walk, when it
// never had) `release` runs, once, to finish what precedes the list on the
// wire, and they go out in order, the rest as they are made.  The bytes
// sent are those of a list sent after `release` without holding.
struct flist_hold {
  int answer_fd = -1;
  void (*release)() = nullptr;
};

// Builds and sends the list of `args` (f == -1: a local list, nothing sent),
// held back by `hold` when it is given.
std::unique_ptr<file_list> send_file_list(int f, std::vector<std::string>& args,
                                          const walk_settings& walk,
                                          const flist_hold* hold = nullptr);
// Receives, sorts and cleans the list; `note`, when given, sees each entry
// as it arrives (before sorting and cleaning).
std::unique_ptr<file_list> recv_file_list(int f,
                                          void (*note)(file_entry*) = nullptr);
int flist_count(const file_list* flist);

// Sort order: full names compared byte-wise as unsigned characters.
int file_compare(const file_entry* a, const file_entry* b);
// Sorts (stable), turns duplicates into holes, strips leading "/" of
// directory names when `strip_root`.
void clean_flist(file_list* list, bool strip_root);
// The receiving side of a daemon module: turns the entries whose names the
// module's rules refuse (module_excluded, taken from the current
// directory) into holes, silently, so that nothing requests, creates or
// links them and an index the peer sends for one is refused as invalid.
// `local_name`, when not null, is the name the list's one entry is written
// to.  Does nothing when the module has no rules.
void drop_module_excluded(file_list* list, const char* local_name);
// Index of the entry with the same full name as `entry`, or -1.
int flist_find(const file_list* list, const file_entry* entry);
// One line of the listing of a pull without destination.
void list_file_entry(const file_entry* f);

// A new entry of `list` for `fname` (not put in a slot), or nullptr when
// the path is excluded, cannot be examined (reported, io_error set), is a
// directory while `walk` does not recurse, or is on another file system
// with -x.  `f` is only compared with -1: a local list with
// --delete-excluded applies no exclusion rules.
file_entry* make_file(file_list* list, int f, const char* fname,
                      const walk_settings& walk);

}  // namespace dovex
