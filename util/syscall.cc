#include "util/syscall.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "profile.h"
#include "util/beneath.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/run_state.h"
#include "util/strings.h"
#include "util/unique_fd.h"

namespace dovex {

namespace {

// Numbers the names robust_unlink moves busy files to; runs 1..999.
int busy_counter = 1;
constexpr int busy_counter_max = 999;
// Longest name (directory part and ".dovex") a busy file is moved to; with a
// longer one robust_unlink fails as if the file could not be moved.
constexpr size_t busy_name_limit = 255;

// Block size of copy_file.
constexpr size_t copy_block_size = 8192;

// Names copy_file tries before giving up on finding a free one.
constexpr int mktemp_attempts = 100;

// Changes asked of the file system (do_change_count).
uint64_t change_count = 0;

// While the client only lists files, or in a read-only module, nothing may
// change: the changing wrappers refuse with EROFS.  A change that is not
// refused is counted: every caller goes on to make it.
bool changes_refused() {
  if (run.list_only || run.read_only) {
    errno = EROFS;
    return true;
  }
  ++change_count;
  return false;
}

// An open that can create, truncate or write changes the file system.
bool open_changes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC));
}

// Random bytes for do_mktemp, drawn from the kernel a block at a time
// rather than once per name.  A forked child starts with an empty block,
// so that parent and child never draw the same names.
struct random_pool {
  unsigned char bytes[256];
  size_t left = 0;
};
random_pool pool;

void empty_random_pool() {
  pool.left = 0;
}

// Called before each name is drawn.
void use_random_pool() {
  static const bool forget_on_fork =
      pthread_atfork(nullptr, nullptr, empty_random_pool) == 0;
  if (!forget_on_fork)
    pool.left = 0;  // no fork hook: fresh bytes for every name
}

// The next random byte, or -1 with errno when the kernel gives none.
int random_byte() {
  while (pool.left == 0) {
    ssize_t got = getrandom(pool.bytes, sizeof pool.bytes, 0);
    if (got < 0 && errno != EINTR)
      return -1;
    if (got > 0)
      pool.left = static_cast<size_t>(got);
  }
  return pool.bytes[--pool.left];
}

bool name_exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Names the receiving side gets from the file list are relative; while a
// destination root is set they resolve beneath it (util/beneath.h).
// Absolute names come from the user's own options and resolve as usual.
bool confined(const char* path) {
  return beneath_root() >= 0 && path[0] != '/';
}

// The kernel's fchmodat2 (Linux 6.6), which takes AT_SYMLINK_NOFOLLOW
// itself.  Its number is the same on every architecture.
constexpr long fchmodat2_number = 452;

// Changes the mode of `name` in `dirfd` without following a final link.
// The C library's fchmodat does that through /proc/self/fd, which a chroot
// usually lacks: there it fails with EOPNOTSUPP even for a plain file.
// fchmodat2 needs no /proc.  On an older kernel without /proc an entry that
// is not a link is changed by its name: that happens in a chroot, where a
// link put in its place after the check resolves beneath the chroot's root.
int chmod_no_follow(int dirfd, const char* name, mode_t mode) {
  // A kernel without it says ENOSYS; some sandboxes say EPERM for any call
  // they do not know, and a true EPERM comes back from fchmodat as well.
  if (syscall(fchmodat2_number, dirfd, name, mode, AT_SYMLINK_NOFOLLOW) == 0)
    return 0;
  if (errno != ENOSYS && errno != EPERM)
    return -1;
  if (fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW) == 0)
    return 0;
  if (errno != EOPNOTSUPP)
    return -1;
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return fchmodat(dirfd, name, mode, 0);
}

// The directory holding `path`, through `cache` or the process's own.
beneath_dir parent_of(beneath_dir_cache* cache, const char* path,
                      std::string* leaf) {
  return cache ? cache->parent(path, leaf) : beneath_parent(path, leaf);
}

// Runs `call(dirfd, leaf)` on the directory that holds `path`, found
// through `cache` when given.
template <typename Call>
int at_parent(const char* path, Call call, beneath_dir_cache* cache = nullptr) {
  if (!confined(path))
    return call(AT_FDCWD, path);
  std::string leaf;
  beneath_dir dir = parent_of(cache, path, &leaf);
  if (!dir.ok())
    return -1;
  return call(dir.fd(), leaf.c_str());
}

// Runs `call(old dirfd, old leaf, new dirfd, new leaf)` for an operation
// on two names, each resolved as at_parent does (through `cache` when
// given).
template <typename Call>
int at_parents(beneath_dir_cache* cache, const char* old_path,
               const char* new_path, Call call) {
  std::string old_leaf = old_path, new_leaf = new_path;
  beneath_dir od = confined(old_path) ? parent_of(cache, old_path, &old_leaf)
                                      : beneath_dir(AT_FDCWD, false);
  beneath_dir nd = confined(new_path) ? parent_of(cache, new_path, &new_leaf)
                                      : beneath_dir(AT_FDCWD, false);
  if (!od.ok() || !nd.ok())
    return -1;
  return call(od.fd(), old_leaf.c_str(), nd.fd(), new_leaf.c_str());
}

}  // namespace

int do_unlink(const char* path) {
  if (opt.dry_run)
    return 0;
  if (changes_refused())
    return -1;
  if (!confined(path))
    return unlink(path);
  return at_parent(path,
                   [](int d, const char* n) { return unlinkat(d, n, 0); });
}

int do_symlink(const char* target, const char* path) {
  if (opt.dry_run)
    return 0;
  if (changes_refused())
    return -1;
  return at_parent(
      path, [target](int d, const char* n) { return symlinkat(target, d, n); });
}

int do_link(const char* old_path, const char* new_path) {
  if (opt.dry_run)
    return 0;
  if (changes_refused())
    return -1;
  return at_parents(nullptr, old_path, new_path,
                    [](int od, const char* on, int nd, const char* nn) {
                      return linkat(od, on, nd, nn, 0);
                    });
}

int do_lchown(const char* path, uid_t uid, gid_t gid) {
  if (opt.dry_run)
    return 0;
  if (changes_refused())
    return -1;
  return at_parent(path, [uid, gid](int d, const char* n) {
    return fchownat(d, n, uid, gid, AT_SYMLINK_NOFOLLOW);
  });
}

int do_mknod(const char* path, mode_t mode, dev_t dev) {
  if (opt.dry_run)
    return 0;
  if (changes_refused())
    return -1;
  return at_parent(path, [mode, dev](int d, const char* n) {
    return mknodat(d, n, mode, dev);
  });
}

int do_rmdir(const char* path) {
  if (opt.dry_run)
    return 0;
  if (changes_refused())
    return -1;
  beneath_forget(path);
  return at_parent(
      path, [](int d, const char* n) { return unlinkat(d, n, AT_REMOVEDIR); });
}

int do_chmod(const char* path, mode_t mode) {
  if (opt.dry_run)
    return 0;
  if (changes_refused())
    return -1;
  return at_parent(path, [mode](int d, const char* n) {
    // Beneath the root a final link is never followed.
    return d == AT_FDCWD ? chmod(n, mode) : chmod_no_follow(d, n, mode);
  });
}

int do_rename(const char* old_path, const char* new_path) {
  if (opt.dry_run)
    return 0;
  if (changes_refused())
    return -1;
  beneath_forget(old_path);
  beneath_forget(new_path);
  return rename_through(nullptr, old_path, new_path);
}

int rename_through(beneath_dir_cache* cache, const char* old_path,
                   const char* new_path) {
  auto rename = [](int od, const char* on, int nd, const char* nn) {
    return renameat(od, on, nd, nn);
  };
  if (cache) {
    cache->forget(old_path);
    cache->forget(new_path);
  }
  return at_parents(cache, old_path, new_path, rename);
}

int do_mkdir(const char* path, mode_t mode) {
  if (opt.dry_run)
    return 0;
  if (changes_refused())
    return -1;
  return at_parent(
      path, [mode](int d, const char* n) { return mkdirat(d, n, mode); });
}

int do_open(const char* path, int flags, mode_t mode) {
  if (open_changes(flags)) {
    // A dry run has no file to give: the caller skips the write.
    if (opt.dry_run)
      return -1;
    if (changes_refused())
      return -1;
  }
  if constexpr (!profile.earlier_release) {
    // Some systems give "//" at the start of a name a meaning of its own;
    // names from the peer mean the plain root.
    if (path[0] == '/' && path[1] == '/')
      ++path;
  }
  if (confined(path))
    return open_beneath(path, flags, mode);
  return open(path, flags | O_CLOEXEC, mode);
}

bool do_mktemp(std::string& templ) {
  if (opt.dry_run)
    return false;
  if (changes_refused())
    return false;
  if (templ.size() >= max_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  size_t xs = 0;
  while (xs < templ.size() && templ[templ.size() - 1 - xs] == 'X')
    ++xs;
  if (xs == 0) {
    errno = EINVAL;
    return false;
  }

  // The name only has to be unpredictable: the caller creates it with
  // O_EXCL, which settles a clash with an existing name (it then asks for
  // another), so looking the name up first would only cost a lookup per
  // file.
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above this are drawn again, so that every letter is equally
  // likely.
  constexpr unsigned limit = 256 - 256 % alphabet.size();
  use_random_pool();
  for (size_t i = templ.size() - xs; i < templ.size();) {
    int byte = random_byte();
    if (byte < 0)
      return false;
    if (static_cast<unsigned>(byte) >= limit)
      continue;
    templ[i++] = alphabet[static_cast<unsigned>(byte) % alphabet.size()];
  }
  return true;
}

int do_stat(const char* path, struct stat* st) {
  if (!confined(path))
    return stat(path, st);
  // Links are followed, but only as far as they stay beneath the root.
  int fd = open_beneath_path(path);
  if (fd < 0)
    return -1;
  int r = fstat(fd, st);
  close(fd);
  return r;
}

int do_lstat(const char* path, struct stat* st) {
  return lstat_through(nullptr, path, st);
}

int lstat_through(beneath_dir_cache* cache, const char* path,
                  struct stat* st) {
  return at_parent(
      path,
      [st](int d, const char* n) {
        return fstatat(d, n, st, AT_SYMLINK_NOFOLLOW);
      },
      cache);
}

ssize_t do_readlink(const char* path, char* buf, size_t size) {
  if (!confined(path))
    return readlink(path, buf, size);
  std::string leaf;
  beneath_dir dir = beneath_parent(path, &leaf);
  if (!dir.ok())
    return -1;
  return readlinkat(dir.fd(), leaf.c_str(), buf, size);
}

int do_fstat(int fd, struct stat* st) {
  return fstat(fd, st);
}

int link_stat(const char* path, struct stat* st, bool follow_links) {
  return follow_links ? do_stat(path, st) : do_lstat(path, st);
}

int link_stat(const char* path, struct stat* st) {
  return link_stat(path, st, opt.copy_links);
}

off_t do_lseek(int fd, off_t offset, int whence) {
  return lseek(fd, offset, whence);
}

uint64_t do_change_count() {
  return change_count;
}

bool do_change_permitted() {
  return !opt.dry_run && !changes_refused();
}

int set_modtime(const char* path, time_t modtime) {
  if (opt.dry_run)
    return 0;
  if (changes_refused())
    return -1;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = modtime;
  times[1].tv_nsec = 0;
  return at_parent(path, [&times](int d, const char* n) {
    return utimensat(d, n, times, AT_SYMLINK_NOFOLLOW);
  });
}

int create_directory_path(const char* path) {
  std::string_view rest = path;
  while (rest.starts_with('/'))
    rest.remove_prefix(1);
  while (rest.starts_with("./"))
    rest.remove_prefix(2);

  // Failures are ignored: most prefixes exist already, and a real problem
  // shows when the caller uses the path.
  std::string prefix;
  for (size_t slash = rest.find('/'); slash != std::string_view::npos;
       slash = rest.find('/', slash + 1)) {
    prefix.assign(rest.substr(0, slash));
    (void)do_mkdir(prefix.c_str(), 0777 & ~run.orig_umask);
  }
  return 0;
}

ssize_t full_write(int fd, const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}

ssize_t safe_read(int fd, char* buf, size_t len) {
  if (len == 0)
    return 0;
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

int copy_file(const char* source, const char* dest, mode_t mode) {
  // A dry run changes nothing, and so copies nothing.
  if (opt.dry_run)
    return 0;

  unique_fd ifd(do_open(source, O_RDONLY, 0));
  if (!ifd) {
    rprintf(KIND_ERROR, "open %s: %s\n", source, strerror(errno));
    return -1;
  }

  // The copy is written under a temporary name beside dest and renamed over
  // it at the end, so a failed copy leaves the old dest as it was and a
  // reader never sees half a file.  The name is hidden, and its base is
  // shortened so that the temporary component stays within 255 bytes.
  std::string_view dest_view = dest;
  size_t slash = dest_view.rfind('/');
  size_t base_at = slash == std::string_view::npos ? 0 : slash + 1;
  std::string tmp(dest_view.substr(0, base_at));
  tmp += '.';
  tmp += dest_view.substr(base_at, 240);
  tmp += ".XXXXXX";
  const size_t tmp_fill = tmp.size() - 6;

  unique_fd ofd;
  for (int attempt = 0; attempt < mktemp_attempts && !ofd; ++attempt) {
    tmp.replace(tmp_fill, 6, "XXXXXX");
    if (!do_mktemp(tmp))
      break;
    ofd.reset(do_open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (!ofd && errno != EEXIST)
      break;
  }
  if (!ofd) {
    rprintf(KIND_ERROR, "open %s: %s\n", dest, strerror(errno));
    return -1;
  }

  // On any failure from here the partial copy goes and dest stays; both
  // descriptors are closed before the name is removed.
  auto fail = [&] {
    ifd.reset();
    ofd.reset();
    (void)do_unlink(tmp.c_str());
    return -1;
  };

  char buf[copy_block_size];
  for (;;) {
    ssize_t n = safe_read(ifd.get(), buf, sizeof buf);
    if (n == 0)
      break;
    if (n < 0) {
      rprintf(KIND_ERROR, "read %s: %s\n", source, strerror(errno));
      return fail();
    }
    if (full_write(ofd.get(), buf, static_cast<size_t>(n)) != n) {
      rprintf(KIND_ERROR, "write %s: %s\n", dest, strerror(errno));
      return fail();
    }
  }
  // Created 0600 so that nobody else can open the partial copy; the final
  // mode is set on the descriptor, where the umask does not apply.
  if (fchmod(ofd.get(), mode) != 0) {
    rprintf(KIND_ERROR, "chmod %s: %s\n", dest, strerror(errno));
    return fail();
  }
  ifd.reset();
  if (ofd.close() != 0) {
    // Delayed write errors (a full disk on a network file system) show here.
    rprintf(KIND_ERROR, "write %s: %s\n", dest, strerror(errno));
    (void)do_unlink(tmp.c_str());
    return -1;
  }
  if (robust_rename(tmp.c_str(), dest) != 0) {
    rprintf(KIND_ERROR, "rename %s -> %s : %s\n", tmp.c_str(), dest,
            strerror(errno));
    (void)do_unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int robust_unlink(const char* path) {
  int rc = do_unlink(path);
  if (rc == 0 || errno != ETXTBSY)
    return rc;

  // The file is a running program on a system that refuses to delete it:
  // move it to .dovexNNN in its own directory instead.
  std::string_view path_view = path;
  size_t slash = path_view.rfind('/');
  std::string busy(
      path_view.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  busy += ".dovex";
  if (busy.size() > busy_name_limit) {
    errno = ETXTBSY;
    return -1;
  }

  const size_t digits_at = busy.size();
  const int start = busy_counter;
  do {
    char digits[4];
    (void)slprintf(digits, sizeof digits, "%03d", busy_counter);
    busy.resize(digits_at);
    busy += digits;
    busy_counter = busy_counter == busy_counter_max ? 1 : busy_counter + 1;
  } while (name_exists(busy.c_str()) && busy_counter != start);

  if (opt.verbose > 0) {
    rprintf(KIND_INFO, "renaming %s to %s because of text busy\n", path,
            busy.c_str());
  }
  if (do_rename(path, busy.c_str()) == 0)
    return 0;
  errno = ETXTBSY;
  return -1;
}

int robust_rename(const char* from, const char* to) {
  int rc = do_rename(from, to);
  if (rc == 0 || errno != ETXTBSY)
    return rc;
  int saved_errno = errno;
  if (robust_unlink(to) != 0) {
    errno = saved_errno;
    return rc;
  }
  return do_rename(from, to);
}

bool name_to_uid(const char* name, uid_t* uid) {
  if (name == nullptr || *name == '\0')
    return false;
  struct passwd* pass = getpwnam(name);
  if (pass == nullptr)
    return false;
  *uid = pass->pw_uid;
  return true;
}

bool name_to_gid(const char* name, gid_t* gid) {
  if (name == nullptr || *name == '\0')
    return false;
  struct group* grp = getgrnam(name);
  if (grp == nullptr)
    return false;
  *gid = grp->gr_gid;
  return true;
}

bool lock_range(int fd, off_t offset, off_t len) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = len;
  lock.l_pid = 0;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

void out_of_memory(const char* where) {
  rprintf(KIND_ERROR, "ERROR: out of memory in %s\n", where);
  exit_cleanup(EXIT_NO_MEMORY);
}

void overflow(const char* where) {
  rprintf(KIND_ERROR, "ERROR: buffer overflow in %s\n", where);
  exit_cleanup(EXIT_NO_MEMORY);
}

void syscall_reset_for_tests() {
  busy_counter = 1;
  change_count = 0;
}

}  // namespace dovex
