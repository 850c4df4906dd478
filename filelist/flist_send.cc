// Building the file list on the sending side: walking the arguments and
// their trees, making one entry per path and writing each entry to the peer
// as soon as it is made, so the peer can start reading while the walk goes
// on.  A pushing client starts the walk before the far side has answered
// its handshake (flist_hold): the entries made until then go out together
// once it has.  With the descriptor -1 the same walk makes a local list and
// writes nothing (the deletion pass lists what exists at the destination).
//
// The walk is the hot path of a large listing, so it keeps to one lstat and
// no heap allocation per entry: names go straight into the list's arena,
// each directory level builds its children's paths in one reused string,
// and the directory part of a name is shared by all entries of a directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checksum/checksum.h"
#include "checksum/digest_pool.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "filelist/uidlist.h"
#include "io/io.h"
#include "profile.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/path.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/syscall.h"

namespace dovex {
namespace {

// The argument being listed (after the trailing-slash rule); empty outside
// send_file_list.  --copy-unsafe-links only acts while it is set.
std::string topsrcname;
// Index into the list's basedirs of the directory changed into for the
// current argument; 0 when none.
uint16_t flist_dir = 0;
// Device of the file system the current argument lies on (-x).
dev_t filesystem_dev = 0;
// Rules of the ".cvsignore" of the directory being listed, or null.  They
// apply to that directory's own entries only.
const exclude_list* local_exclude_list = nullptr;
// make_file's copy of the name it is working on, reused for every entry.
std::string thisname;
// The hold of the list being sent, until it is released; null when
// entries go out as they are made.
const flist_hold* holding = nullptr;
// The base flags of the entries made while holding, in list order: they
// are the last entries of the list.
std::vector<uint8_t> held_flags;
// run.stats.total_written when the list's first entry could go out.
int64_t list_start_written = 0;
// Entries made between two looks for the held list's answer: a look is a
// system call, an entry a few microseconds of walking.
constexpr size_t entries_per_look = 32;
// With -c on a machine with cores to spare, the threads that digest the
// regular files of the directory being listed ahead of the walk; null
// otherwise.  Set for the duration of send_file_list.
digest_pool* walk_digests = nullptr;

// The wire has 32 bits for a device and 32 for an inode, but a file here is
// known by a 64-bit device and a 64-bit inode: cutting them would make
// unrelated files look like links of each other, and the receiver would
// then give one file the other's data.  So each distinct (device, inode)
// met in this run gets its own compact pair instead: the index of its
// device among the devices seen (from 0) and a counter of the distinct
// files seen (from 1).  The receiver only compares the pairs for equality.
class link_identities {
 public:
  void assign(dev_t dev, ino_t ino, file_entry* file) {
    if (slots_.empty() || (used_ + 1) * 2 > slots_.size())
      grow();
    slot* s = find(dev, ino);
    if (s->id == 0) {
      s->dev = dev;
      s->ino = ino;
      s->dev_index = device_index(dev);
      s->id = next_id_++;
      ++used_;
    }
    file->link_dev = s->dev_index;
    file->link_inode = s->id;
  }

 private:
  struct slot {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t id = 0;  // 0: empty
    int16_t dev_index = 0;
  };

  static size_t hash(uint64_t dev, uint64_t ino) {
    uint64_t h = ino * 0x9E3779B97F4A7C15ULL ^ (dev + 0x632BE59BD9B4E019ULL);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    return static_cast<size_t>(h);
  }

  slot* find(uint64_t dev, uint64_t ino) {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(dev, ino) & mask;; i = (i + 1) & mask) {
      slot& s = slots_[i];
      if (s.id == 0 || (s.dev == dev && s.ino == ino))
        return &s;
    }
  }

  void grow() {
    std::vector<slot> old;
    old.swap(slots_);
    slots_.resize(old.empty() ? 1024 : old.size() * 2);
    for (const slot& s : old) {
      if (s.id != 0)
        *find(s.dev, s.ino) = s;
    }
  }

  int16_t device_index(uint64_t dev) {
    for (size_t i = devices_.size(); i-- > 0;) {
      if (devices_[i] == dev)
        return static_cast<int16_t>(i);
    }
    if (devices_.size() > static_cast<size_t>(INT16_MAX))
      overflow("hard-link device index");
    devices_.push_back(dev);
    return static_cast<int16_t>(devices_.size() - 1);
  }

  std::vector<slot> slots_;  // open addressing, size a power of two
  size_t used_ = 0;
  uint32_t next_id_ = 1;
  std::vector<uint64_t> devices_;
};

link_identities hard_link_ids;

void note_io_error() {
  run.io_error = 1;
}

// Names the walk builds are clean already; only arguments and names the
// user typed need the (slower) general cleaning.
bool needs_cleaning(std::string_view name) {
  if (name.starts_with("./") || (name.size() > 1 && name.back() == '/'))
    return true;
  return name.find("//") != std::string_view::npos ||
         name.find("/./") != std::string_view::npos;
}

// A name that does not fit max_path is left out and reported, never cut:
// a cut name would stand for some other file.
void report_long_name(std::string_view name) {
  note_io_error();
  rprintf(KIND_ERROR, "skipping name longer than %zu bytes: %.*s\n",
          max_path - 1, static_cast<int>(name.size()), name.data());
}

// The whole-file checksum of checksum mode (-c): the pool's when it
// digested this very file ahead (ticket `ahead`), else digested here.
void whole_file_checksum(const char* fname, const struct stat& st, uint8_t* sum,
                         digest_ticket ahead) {
  if (walk_digests && walk_digests->take(ahead, st, sum))
    return;
  file_checksum(fname, sum, st.st_size);
}

// Where the walk found a name: the descriptor of the directory it lies in
// (AT_FDCWD for a name on its own), where its last component starts, and
// the ticket of its sum when the pool digests it ahead.
struct walk_place {
  int dir_fd = AT_FDCWD;
  size_t base = 0;
  digest_ticket sum_ahead = no_ticket;
};

// Where the walk finds a path: a descriptor of the directory it lies in
// and its name there, so that the kernel need not resolve the whole path
// again for every entry; {AT_FDCWD, path} for a path on its own.
struct path_at {
  int dir_fd;
  const char* name;
};

// Status of `path` (found at `at`) and, for a symbolic link, its target in
// `linkbuf` (max_path bytes).  0, or -1 with errno.
int readlink_stat(const char* path, path_at at, struct stat* st, char* linkbuf,
                  size_t* linklen, const walk_settings& walk) {
  *linklen = 0;
  if (walk.follow_links)
    return fstatat(at.dir_fd, at.name, st, 0);
  if (fstatat(at.dir_fd, at.name, st, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  if (S_ISLNK(st->st_mode)) {
    ssize_t n = readlinkat(at.dir_fd, at.name, linkbuf, max_path);
    if (n < 0)
      return -1;
    if (static_cast<size_t>(n) >= max_path) {
      errno = ENAMETOOLONG;
      return -1;
    }
    linkbuf[n] = '\0';
    *linklen = static_cast<size_t>(n);
    // The link is judged where it lies in the tree being sent, as the
    // receiver judges it for --safe-links.
    if (walk.copy_unsafe_links && !topsrcname.empty() &&
        unsafe_symlink(linkbuf, path)) {
      *linklen = 0;
      return fstatat(at.dir_fd, at.name, st, 0);
    }
  }
  return 0;
}

bool match_file_name(const char* name, const struct stat& st) {
  if (check_exclude(name, local_exclude_list, S_ISDIR(st.st_mode))) {
    if (opt.verbose > 2)
      rprintf(KIND_INFO, "excluding file %s\n", name);
    return false;
  }
  return true;
}

void set_filesystem(const char* name, const walk_settings& walk) {
  struct stat st;
  if (link_stat(name, &st, walk.follow_links) == 0)
    filesystem_dev = st.st_dev;
}

// Called for entries on another device than the argument: a mount point
// met in the walk is listed as an empty directory, nothing below it.
bool skip_filesystem(const std::string& name, const struct stat& st,
                     const walk_settings& walk) {
  if (!S_ISDIR(st.st_mode))
    return true;
  size_t slash = name.rfind('/');
  if (slash == std::string::npos)
    return false;
  std::string parent(name, 0, slash);
  struct stat pst;
  if (link_stat(parent.c_str(), &pst, walk.follow_links) != 0)
    return false;
  return pst.st_dev != filesystem_dev;
}

void release_held(int f, const file_list* list) {
  void (*release)() = holding->release;
  holding = nullptr;
  release();
  list_start_written = run.stats.total_written;
  const size_t first = list->files.size() - held_flags.size();
  for (size_t i = 0; i < held_flags.size(); ++i)
    send_file_entry(list->files[first + i], f, held_flags[i]);
  held_flags.clear();
  held_flags.shrink_to_fit();
}

// Sends the entry just appended to the list, or keeps it while holding.
void emit_entry(int f, const file_list* list, uint8_t base_flags) {
  if (!holding) {
    send_file_entry(list->files.back(), f, base_flags);
    return;
  }
  held_flags.push_back(base_flags);
  if (held_flags.size() % entries_per_look == 0 &&
      io_input_ready(holding->answer_fd))
    release_held(f, list);
}

void send_directory(int f, file_list* list, std::string dir,
                    const walk_settings& walk);
file_entry* make_file_at(file_list* list, int f, const char* fname,
                         const walk_settings& walk, walk_place at);

// The entry for one path, appended and sent; a directory is descended into
// when `recursive`.  The walk passes where it found `fname`.
void send_file_name(int f, file_list* list, const char* fname, bool recursive,
                    uint8_t base_flags, const walk_settings& walk,
                    walk_place at = {}) {
  file_entry* file = make_file_at(list, f, fname, walk, at);
  if (!file)
    return;
  // The root directory "/" has an empty basename: it is not listed, but
  // its contents are.
  if (file->basename[0] != '\0') {
    if (list->files.size() >= static_cast<size_t>(INT32_MAX))
      out_of_memory("send_file_name");
    list->files.push_back(file);
    emit_entry(f, list, base_flags);
  }
  if (S_ISDIR(file->mode) && recursive) {
    const exclude_list* saved = local_exclude_list;
    send_directory(f, list, f_name(file), walk);
    local_exclude_list = saved;
  }
}

// The names of one directory in readdir's order, "." and ".." left out.
// While the walk has a pool, it reads a few names ahead and queues the
// regular files among them, so that their sums are ready when the walk
// makes their entries; those after a subdirectory are digested while the
// walk lists the subdirectory's tree.  A read error waits until the names
// read before it are handed out, so it is reported where it would be
// without the reading ahead.
class dir_reader {
 public:
  // `dir` is the prefix the walk gives the directory's names.
  dir_reader(DIR* d, const std::string& dir) : d_(d) {
    if (walk_digests) {
      prefix_ = dir;
      ahead_.resize(names_ahead);
    }
  }
  ~dir_reader() {
    if (!walk_digests)
      return;
    walk_digests->drop(handed_);
    for (; count_ > 0; --count_, first_ = (first_ + 1) % ahead_.size())
      walk_digests->drop(ahead_[first_].ticket);
  }
  dir_reader(const dir_reader&) = delete;
  dir_reader& operator=(const dir_reader&) = delete;

  struct name {
    const char* text;  // valid until the next call of next()
    size_t len;
    digest_ticket sum_ahead;
  };

  // The next name, or false at the end: read_error() then tells why (0:
  // the directory was read to its end).
  bool next(name* out) {
    if (!walk_digests)
      return read(out);
    // The walk is done with the name handed out before.
    walk_digests->drop(handed_);
    handed_ = no_ticket;
    read_ahead();
    if (count_ == 0)
      return false;
    const ahead_name& a = ahead_[first_];
    first_ = (first_ + 1) % ahead_.size();
    --count_;
    *out = {a.text.c_str(), a.text.size(), a.ticket};
    handed_ = a.ticket;
    return true;
  }

  int read_error() const { return read_error_; }

 private:
  // Names read ahead in one directory, at most: with the pool's capacity
  // that serves eight levels of directories at once.
  static constexpr size_t names_ahead = digest_pool::capacity / 8;

  struct ahead_name {
    std::string text;
    digest_ticket ticket = no_ticket;
  };

  bool read(name* out) {
    for (;;) {
      errno = 0;
      const struct dirent* de = readdir(d_);
      if (!de) {
        read_error_ = errno;
        return false;
      }
      const char* dname = de->d_name;
      if (dname[0] == '.' &&
          (dname[1] == '\0' || (dname[1] == '.' && dname[2] == '\0')))
        continue;
      *out = {dname, strlen(dname), no_ticket};
      type_ = de->d_type;
      return true;
    }
  }

  // Reads on once half the names read ahead are handed out: the pool's
  // threads are woken for a run of files rather than for each.
  void read_ahead() {
    if (count_ > ahead_.size() / 2)
      return;
    name n;
    while (count_ < ahead_.size() && !ended_) {
      if (!read(&n)) {
        ended_ = true;
        break;
      }
      ahead_name& a = ahead_[(first_ + count_) % ahead_.size()];
      ++count_;
      a.text.assign(n.text, n.len);
      a.ticket = type_ == DT_REG ? queue(a.text) : no_ticket;
      if (full_)
        break;  // read on once the walk has spent some tickets
    }
  }

  // Queues a regular file the walk will make an entry for; not one it
  // will leave out for its name.
  digest_ticket queue(const std::string& leaf) {
    full_ = false;
    if (prefix_.size() + leaf.size() >= max_path)
      return no_ticket;
    path_.assign(prefix_).append(leaf);
    if (check_exclude(path_.c_str(), local_exclude_list, false))
      return no_ticket;
    const digest_ticket t = walk_digests->submit(dirfd(d_), leaf);
    full_ = t == no_ticket;
    return t;
  }

  DIR* d_;
  unsigned char type_ = DT_UNKNOWN;  // of the name read last
  int read_error_ = 0;
  // Reading ahead (with a pool only):
  std::string prefix_;
  std::string path_;               // scratch for a full name
  std::vector<ahead_name> ahead_;  // a ring of the names read ahead
  size_t first_ = 0;               // where the oldest of them is
  size_t count_ = 0;               // how many there are
  bool ended_ = false;             // readdir has nothing more
  bool full_ = false;              // the pool refused the last file
  digest_ticket handed_ = no_ticket;
};

void send_directory(int f, file_list* list, std::string dir,
                    const walk_settings& walk) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    note_io_error();
    rprintf(KIND_ERROR, "opendir(%s): %s\n", dir.c_str(), strerror(errno));
    return;
  }
  // Children of "." are named without the "./" that cleaning would take
  // off again.
  if (dir == ".") {
    dir.clear();
  } else if (dir.back() != '/') {
    if (dir.size() + 1 >= max_path) {
      note_io_error();
      rprintf(KIND_ERROR, "skipping long-named directory %s\n", dir.c_str());
      closedir(d);
      return;
    }
    dir += '/';
  }

  local_exclude_list = nullptr;
  exclude_list cvs_local;
  if (opt.cvs_exclude) {
    static constexpr std::string_view cvsignore = ".cvsignore";
    if (dir.size() + cvsignore.size() < max_path) {
      std::string path = dir;
      path += cvsignore;
      make_exclude_list(path.c_str(), &cvs_local, false, false);
      local_exclude_list = &cvs_local;
    } else {
      note_io_error();
      rprintf(KIND_INFO, "cannot cvs-exclude in long-named directory %s\n",
              dir.c_str());
    }
  }

  const size_t base = dir.size();
  dir_reader names(d, dir);
  for (dir_reader::name n; names.next(&n);) {
    dir.resize(base);
    if (base + n.len >= max_path) {
      report_long_name(dir.append(n.text, n.len));
      continue;
    }
    dir.append(n.text, n.len);
    send_file_name(f, list, dir.c_str(), walk.recurse, 0, walk,
                   {dirfd(d), base, n.sum_ahead});
  }
  if (names.read_error() != 0) {
    note_io_error();
    dir.resize(base);
    rprintf(KIND_ERROR, "readdir(%s): %s\n", dir.empty() ? "." : dir.c_str(),
            strerror(names.read_error()));
  }

  if (local_exclude_list)
    clear_exclude_list(&cvs_local);
  closedir(d);
}

// The basedir index for the directory `dir` an argument is listed from;
// consecutive arguments from one directory share it.  0 when the list has
// no room for another (reported; the argument is skipped).
uint16_t add_basedir(file_list* list, const std::string& dir) {
  if (list->basedirs.size() > 1 && list->basedirs.back() == dir)
    return static_cast<uint16_t>(list->basedirs.size() - 1);
  if (list->basedirs.size() > std::numeric_limits<uint16_t>::max())
    return 0;
  list->basedirs.push_back(dir);
  return static_cast<uint16_t>(list->basedirs.size() - 1);
}

file_entry* make_file_at(file_list* list, int f, const char* fname,
                         const walk_settings& walk, walk_place at) {
  size_t len = strlen(fname);
  if (len >= max_path) {
    report_long_name(std::string_view(fname, len));
    return nullptr;
  }
  thisname.assign(fname, len);
  if (needs_cleaning(thisname) || run.sanitize_paths) {
    clean_fname(thisname);
    if (run.sanitize_paths)
      sanitize_path(thisname, nullptr);
    // The name may have changed: look it up as a whole.
    at.dir_fd = AT_FDCWD;
    at.base = 0;
  }
  const char* name = thisname.c_str();

  struct stat st;
  char linkbuf[max_path];
  size_t linklen;
  if (readlink_stat(name, {at.dir_fd, name + at.base}, &st, linkbuf, &linklen,
                    walk) != 0) {
    note_io_error();
    if constexpr (profile.earlier_release)
      rprintf(KIND_ERROR, "%s: %s\n", name, strerror(errno));
    else
      rprintf(KIND_ERROR, "readlink %s: %s\n", name, strerror(errno));
    return nullptr;
  }

  // A link followed to where the module's rules refuse brings nothing of
  // there, as if the rules had excluded the name itself.
  if ((walk.follow_links || walk.copy_unsafe_links) && linklen == 0 &&
      module_excludes_in_force() && module_link_target_excluded(name))
    return nullptr;
  if (S_ISDIR(st.st_mode) && !walk.recurse) {
    rprintf(KIND_INFO, "skipping directory %s\n", name);
    return nullptr;
  }
  if (opt.one_file_system && st.st_dev != filesystem_dev &&
      skip_filesystem(thisname, st, walk))
    return nullptr;
  // The deletion pass with --delete-excluded must see the files the
  // client's rules exclude too, never those the module's rules refuse.
  if (f == -1 && opt.delete_excluded) {
    if (module_excluded(name, S_ISDIR(st.st_mode)))
      return nullptr;
  } else if (!match_file_name(name, st)) {
    return nullptr;
  }

  if (opt.verbose > 2)
    rprintf(KIND_INFO, "make_file(%d,%s)\n", f, name);

  file_entry* file = list->new_entry();
  size_t slash = thisname.rfind('/');
  if (slash == std::string::npos) {
    file->basename = list->store(name, thisname.size());
  } else {
    file->dirname = list->share_dirname(name, slash);
    file->basename = list->store(name + slash + 1, thisname.size() - slash - 1);
  }
  file->modtime = st.st_mtime;
  file->length = st.st_size;
  file->mode = static_cast<uint16_t>(st.st_mode);
  file->uid = st.st_uid;
  file->gid = st.st_gid;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    list->new_extra(file)->rdev = st.st_rdev;
  if (S_ISLNK(st.st_mode))
    list->new_extra(file)->link = list->store(linkbuf, linklen);
  if (walk.whole_file_sums) {
    static constexpr uint8_t zero_sum[16] = {};
    // The arena's text is writable memory; store() only hands it out const.
    auto* sum = reinterpret_cast<uint8_t*>(const_cast<char*>(
        list->store(reinterpret_cast<const char*>(zero_sum), sizeof zero_sum)));
    if (S_ISREG(st.st_mode))
      whole_file_checksum(name, st, sum, at.sum_ahead);
    list->new_extra(file)->sum = sum;
  }
  if (opt.preserve_hard_links && S_ISREG(st.st_mode))
    hard_link_ids.assign(st.st_dev, st.st_ino, file);
  file->basedir = flist_dir;

  if (!S_ISDIR(st.st_mode))
    run.stats.total_size += st.st_size;
  return file;
}

}  // namespace

walk_settings walk_settings_from_opt() {
  walk_settings walk;
  walk.follow_links = opt.copy_links;
  walk.copy_unsafe_links = opt.copy_unsafe_links;
  walk.recurse = opt.recurse;
  walk.whole_file_sums = opt.always_checksum;
  return walk;
}

file_entry* make_file(file_list* list, int f, const char* fname,
                      const walk_settings& walk) {
  return make_file_at(list, f, fname, walk, {});
}

std::unique_ptr<file_list> send_file_list(int f, std::vector<std::string>& args,
                                          const walk_settings& walk,
                                          const flist_hold* hold) {
  const bool show_progress =
      opt.verbose && walk.recurse && !run.am_server && f != -1;
  if (show_progress) {
    rprintf(KIND_INFO, "building file list ... ");
  }
  holding = f != -1 ? hold : nullptr;
  list_start_written = run.stats.total_written;

  auto owner = std::make_unique<file_list>();
  file_list* list = owner.get();
  if (f != -1)
    io_start_buffering(f);
  std::optional<digest_pool> digests;
  if (walk.whole_file_sums && digest_pool_threads() > 0)
    digests.emplace(digest_pool_threads());
  walk_digests = digests ? &*digests : nullptr;

  // Directory part of the previous argument (--relative), whose implied
  // directories were sent already.
  std::string lastpath;
  for (const std::string& arg : args) {
    std::string name = arg;
    // «src/» stands for the contents of src, «src» for the directory
    // itself: the trailing slash becomes «src/.».
    if (name.size() > 1 && name.back() == '/') {
      if (name == "./")
        name = ".";
      else
        name += '.';
    }
    if (name.size() >= max_path) {
      report_long_name(name);
      continue;
    }
    topsrcname = name;

    struct stat st;
    int stat_errno = 0;
    if (link_stat(name.c_str(), &st, walk.follow_links) != 0) {
      stat_errno = errno;
    } else if (f != -1 && module_excluded(name.c_str(), S_ISDIR(st.st_mode))) {
      // What the module's rules refuse is not there for the client: the
      // same message as for a missing name, so that it cannot tell them
      // apart.  (The deletion pass's local list is refused by make_file.)
      stat_errno = ENOENT;
    }
    if (stat_errno != 0) {
      if constexpr (profile.earlier_release) {
        note_io_error();
        rprintf(KIND_ERROR, "%s : %s\n", name.c_str(), strerror(stat_errno));
      } else if (f != -1) {
        note_io_error();
        rprintf(KIND_ERROR, "link_stat %s : %s\n", name.c_str(),
                strerror(stat_errno));
      }
      continue;
    }
    if (S_ISDIR(st.st_mode) && !walk.recurse) {
      rprintf(KIND_INFO, "skipping directory %s\n", name.c_str());
      continue;
    }

    std::string dir;
    size_t slash = name.rfind('/');
    if (!opt.relative_paths) {
      if (slash != std::string::npos) {
        dir = slash == 0 ? std::string("/") : name.substr(0, slash);
        name.erase(0, slash + 1);
      }
    } else if (f != -1 && slash != std::string::npos) {
      std::string_view parent(name.data(), slash);
      if (parent != lastpath) {
        lastpath = parent;
        // Each leading directory travels as an entry of its own, so the
        // receiver can create it with its attributes: listed also without
        // -r, and through a link only with --copy-unsafe-links.
        walk_settings implied = walk;
        implied.follow_links = walk.copy_unsafe_links;
        implied.recurse = true;
        for (size_t i = 1; i < name.size(); ++i) {
          if (name[i] != '/')
            continue;
          std::string prefix(name, 0, i);
          send_file_name(f, list, prefix.c_str(), false, 0, implied);
        }
      }
    }
    if (name.empty())
      name = ".";

    saved_dir back;
    if (!dir.empty()) {
      uint16_t index = add_basedir(list, dir);
      if (index == 0) {
        note_io_error();
        rprintf(KIND_ERROR, "too many source directories, skipping %s\n",
                arg.c_str());
        continue;
      }
      if (!push_dir(dir.c_str(), &back)) {
        note_io_error();
        rprintf(KIND_ERROR, "push_dir %s : %s\n", dir.c_str(), strerror(errno));
        continue;
      }
      flist_dir = index;
    }

    bool walked = false;
    if constexpr (profile.earlier_release) {
      if (walk.recurse) {
        walked = send_included_file_names([&](const char* path) {
          send_file_name(f, list, path, false, 0, walk);
        });
      }
    }
    if (!walked) {
      if (opt.one_file_system)
        set_filesystem(name.c_str(), walk);
      send_file_name(f, list, name.c_str(), walk.recurse, FL_TOP, walk);
    }

    if (!dir.empty()) {
      flist_dir = 0;
      if (pop_dir(back) != 0) {
        rprintf(KIND_ERROR, "pop_dir %s : %s\n", dir.c_str(), strerror(errno));
        exit_cleanup(EXIT_SELECTION);
      }
    }
  }
  topsrcname.clear();
  walk_digests = nullptr;
  digests.reset();

  if (holding)
    release_held(f, list);
  if (f != -1)
    send_file_entry(nullptr, f, 0);
  if (show_progress)
    rprintf(KIND_INFO, "done\n");

  // Sorted and cleaned exactly as the receiver will, so that both sides
  // give each entry the same index.
  clean_flist(list, false);

  if (f != -1 && protocol_at_least(uid_list_protocol))
    send_uid_list(f);
  if (f != -1 && protocol_at_least(error_flag_protocol)) {
    write_int(f, run.module.ignore_errors ? 0 : run.io_error);
  }
  if (f != -1) {
    // The buffer stays on: what the sender writes next (an index, a header
    // and a few tokens per file) is many small items, and every read that
    // waits for the peer sends it first.
    io_flush();
    int64_t bytes = run.stats.total_written - list_start_written;
    run.stats.flist_size =
        static_cast<int32_t>(bytes > INT32_MAX ? INT32_MAX : bytes);
    run.stats.num_files = list->count();
  }
  if (opt.verbose > 2)
    rprintf(KIND_INFO, "send_file_list done\n");
  return owner;
}

void flist_send_reset_for_tests() {
  hard_link_ids = link_identities{};
  filesystem_dev = 0;
  holding = nullptr;
  held_flags.clear();
}

}  // namespace dovex
