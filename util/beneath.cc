// Resolution beneath the destination root uses openat2(RESOLVE_BENEATH),
// which the kernel enforces atomically for the whole path; kernels without
// it get a component-by-component walk with O_NOFOLLOW.
#include "util/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

namespace dovex {
namespace {

int root_fd = -1;
// The root as the user named it, for user_dir(); empty when not given.
std::string root_user_base;

bool has_dotdot_component(std::string_view path) {
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos)
      slash = path.size();
    if (path.substr(at, slash - at) == "..")
      return true;
    at = slash + 1;
  }
  return false;
}
// Cleared once when the kernel lacks openat2; any thread may look.
std::atomic<bool> have_openat2{true};
// With --copy-links on a client's own receiving side, links that existed
// before this time may lead outside; younger ones never do.
bool follow_old_links = false;
time_t links_made_since = 0;
// While a daemon module's rules are in force, names resolve through real
// directories only (see beneath_refuse_links).
bool refuse_links = false;

int raw_openat2(int dirfd, const char* path, int flags, mode_t mode,
                uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = flags & (O_CREAT | O_TMPFILE) ? mode : 0;
  how.resolve = resolve;
  long r;
  do {
    r = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (r < 0 && errno == EAGAIN);
  return static_cast<int>(r);
}

int sys_openat2(int dirfd, const char* path, int flags, mode_t mode) {
  uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (refuse_links)
    resolve |= RESOLVE_NO_SYMLINKS;
  return raw_openat2(dirfd, path, flags, mode, resolve);
}

// Opens the directory `dir` (relative, no final slash) beneath `base` by
// walking its components without following any link.
int walk_beneath(int base, const std::string& dir) {
  int fd = dup(base);
  size_t at = 0;
  while (fd >= 0 && at < dir.size()) {
    size_t slash = dir.find('/', at);
    if (slash == std::string::npos)
      slash = dir.size();
    std::string part = dir.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      close(fd);
      errno = EXDEV;
      return -1;
    }
    int next =
        openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

// Opens `dir` following links, provided every link on the way is older than
// the run: nothing a peer made during the run can lead us outside.
int open_through_old_links(const std::string& dir) {
  size_t at = 0;
  while (at <= dir.size()) {
    size_t slash = dir.find('/', at);
    if (slash == std::string::npos)
      slash = dir.size();
    std::string prefix = dir.substr(0, slash);
    if (dir.compare(at, slash - at, "..") == 0) {
      errno = EXDEV;
      return -1;
    }
    struct stat st;
    if (fstatat(root_fd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return -1;
    }
    if (S_ISLNK(st.st_mode) && st.st_ctime >= links_made_since) {
      errno = EXDEV;
      return -1;
    }
    at = slash + 1;
  }
  return openat(root_fd, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int open_dir_beneath(const std::string& dir) {
  int fd = -1;
  if (have_openat2) {
    fd = sys_openat2(root_fd, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOSYS)
      have_openat2 = false;
  }
  if (!have_openat2)
    fd = walk_beneath(root_fd, dir);
  if (fd < 0 && (errno == EXDEV || errno == ELOOP) && follow_old_links &&
      !refuse_links) {
    return open_through_old_links(dir);
  }
  return fd;
}

// The process's own directory cache, behind beneath_parent().
beneath_dir_cache process_cache;

}  // namespace

void forget_cached_dirs() {
  process_cache.clear();
}

void beneath_follow_old_links(time_t since) {
  forget_cached_dirs();
  follow_old_links = since > 0;
  links_made_since = since;
}

void beneath_refuse_links(bool refuse) {
  forget_cached_dirs();
  refuse_links = refuse;
}

void beneath_set_root(int fd, std::string user_base) {
  forget_cached_dirs();
  if (root_fd >= 0 && root_fd != fd)
    close(root_fd);
  root_fd = fd;
  root_user_base = fd >= 0 ? std::move(user_base) : std::string();
}

std::optional<std::string> user_dir(const std::optional<std::string>& dir) {
  if (!dir || dir->empty() || (*dir)[0] == '/' || root_user_base.empty() ||
      !has_dotdot_component(*dir)) {
    return dir;
  }
  return root_user_base + "/" + *dir;
}

int beneath_root() {
  return root_fd;
}

beneath_dir::beneath_dir(beneath_dir&& other) noexcept
    : fd_(other.fd_), owned_(other.owned_) {
  other.fd_ = -1;
  other.owned_ = false;
}

beneath_dir& beneath_dir::operator=(beneath_dir&& other) noexcept {
  if (this != &other) {
    if (owned_ && fd_ >= 0)
      close(fd_);
    fd_ = other.fd_;
    owned_ = other.owned_;
    other.fd_ = -1;
    other.owned_ = false;
  }
  return *this;
}

beneath_dir::~beneath_dir() {
  if (owned_ && fd_ >= 0)
    close(fd_);
}

beneath_dir_cache::~beneath_dir_cache() {
  clear();
}

void beneath_dir_cache::drop(slot& s) {
  if (s.fd >= 0)
    close(s.fd);
  s.fd = -1;
  s.dir.clear();
}

void beneath_dir_cache::clear() {
  for (slot& s : slots_)
    drop(s);
}

beneath_dir beneath_dir_cache::parent(const char* path, std::string* leaf) {
  const char* slash = strrchr(path, '/');
  *leaf = slash ? slash + 1 : path;
  if (root_fd < 0) {
    if (!slash)
      return beneath_dir(AT_FDCWD, false);
    std::string dir(path, static_cast<size_t>(slash - path));
    if (dir.empty())
      dir = "/";
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return beneath_dir(fd, true);
  }
  if (path[0] == '/' || *leaf == "..") {
    errno = EXDEV;
    return beneath_dir();
  }
  if (!slash)
    return beneath_dir(root_fd, false);
  std::string_view dir(path, static_cast<size_t>(slash - path));
  for (slot& s : slots_) {
    if (s.fd >= 0 && s.dir == dir) {
      if (&s != &slots_[0])
        std::swap(slots_[0], slots_[1]);
      return beneath_dir(slots_[0].fd, false);
    }
  }
  int fd = open_dir_beneath(std::string(dir));
  if (fd < 0)
    return beneath_dir();
  // Files arrive directory by directory: keep the last directories open so
  // that each name costs one system call, not three.
  drop(slots_[1]);
  std::swap(slots_[0], slots_[1]);
  slots_[0].fd = fd;
  slots_[0].dir.assign(dir);
  return beneath_dir(fd, false);
}

void beneath_dir_cache::forget(const char* path) {
  std::string_view p(path);
  // A cached directory that is `path` itself or lies below it: a rename or
  // removal there would leave the descriptor naming something else.
  for (slot& s : slots_) {
    if (s.fd >= 0 &&
        (s.dir == p ||
         (s.dir.size() > p.size() && s.dir.compare(0, p.size(), p) == 0 &&
          s.dir[p.size()] == '/'))) {
      drop(s);
    }
  }
}

beneath_dir beneath_parent(const char* path, std::string* leaf) {
  return process_cache.parent(path, leaf);
}

void beneath_forget(const char* path) {
  process_cache.forget(path);
}

bool dir_through_link(int base, const std::string& dir) {
  int fd = raw_openat2(base, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                       RESOLVE_NO_SYMLINKS);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  if (errno != ENOSYS)
    return errno == ELOOP;
  // Without openat2, each leading directory is looked at in turn.
  for (size_t at = dir.find('/');; at = dir.find('/', at + 1)) {
    struct stat st;
    if (fstatat(base, dir.substr(0, at).c_str(), &st, AT_SYMLINK_NOFOLLOW))
      return false;
    if (S_ISLNK(st.st_mode))
      return true;
    if (at == std::string::npos)
      return false;
  }
}

int open_beneath_path(const char* path) {
  if (root_fd < 0)
    return open(path, O_PATH | O_CLOEXEC);
  if (path[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  if (have_openat2) {
    int fd = sys_openat2(root_fd, path, O_PATH | O_CLOEXEC, 0);
    if (fd >= 0 || errno != ENOSYS)
      return fd;
    have_openat2 = false;
  }
  return open_beneath(path, O_PATH, 0);
}

int open_beneath(const char* path, int flags, mode_t mode) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (root_fd < 0)
    return open(path, flags, mode);
  std::string leaf;
  beneath_dir dir = beneath_parent(path, &leaf);
  if (!dir.ok())
    return -1;
  if (leaf.empty() || leaf == ".") {
    errno = EISDIR;
    return -1;
  }
  return openat(dir.fd(), leaf.c_str(), flags, mode);
}

}  // namespace dovex
