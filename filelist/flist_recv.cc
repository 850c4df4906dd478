// Receiving the file list, and the one order both sides give it.
//
// Entries are named on the wire by their index in the sorted list, so the
// sender and the receiver must sort and clean their copies identically:
// both call clean_flist, which uses one stable merge sort (equal names keep
// list order) and turns later duplicates into holes that keep their index.
//
// Names from the peer are not trusted: after cleaning, a received name that
// is empty, absolute or has a ".." component becomes a hole as well, with an
// error, so a hostile sender cannot make the receiver write outside the
// destination.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "filelist/uidlist.h"
#include "io/io.h"
#include "io/log.h"
#include "profile.h"
#include "util/exit.h"
#include "util/limits.h"
#include "util/message.h"
#include "util/options.h"
#include "util/protocol.h"
#include "util/run_state.h"
#include "util/strings.h"
#include "util/syscall.h"

namespace dovex {
namespace {

// Indices travel as signed 32-bit integers.
constexpr size_t max_slots = std::numeric_limits<int32_t>::max();
constexpr size_t first_slots = 1000;
// Runs this short are sorted by insertion.
constexpr size_t insertion_run = 16;

// Walks a full name byte by byte without building it: the directory, "/",
// the basename.
class name_cursor {
 public:
  name_cursor(const char* dirname, const char* basename) {
    if (dirname) {
      pieces_[0] = dirname;
      pieces_[1] = "/";
      pieces_[2] = basename;
      count_ = 3;
    } else {
      pieces_[0] = basename;
      count_ = 1;
    }
    p_ = pieces_[0];
  }
  explicit name_cursor(const file_entry* f)
      : name_cursor(f->dirname, f->basename) {}

  // Moves past `n` bytes of the first piece (REQUIRES: it has that many).
  void skip(size_t n) { p_ += n; }

  // The next byte as an unsigned value, or -1 after the last one.
  int next() {
    while (*p_ == '\0') {
      if (at_ + 1 == count_)
        return -1;
      p_ = pieces_[++at_];
    }
    return static_cast<unsigned char>(*p_++);
  }

 private:
  const char* pieces_[3] = {};
  int count_ = 0;
  int at_ = 0;
  const char* p_ = nullptr;
};

int compare_full_names(const file_entry* a, const file_entry* b) {
  name_cursor x(a), y(b);
  // Different directory strings usually differ inside both of them: settle
  // that in one tight loop before walking piece by piece.
  if (a->dirname && b->dirname) {
    const auto* p = reinterpret_cast<const unsigned char*>(a->dirname);
    const auto* q = reinterpret_cast<const unsigned char*>(b->dirname);
    size_t k = 0;
    while (p[k] && p[k] == q[k])
      ++k;
    if (!p[k] && !q[k])
      return u_strcmp(a->basename, b->basename);
    if (p[k] && q[k])
      return p[k] < q[k] ? -1 : 1;
    x.skip(k);
    y.skip(k);
  }
  for (;;) {
    int cx = x.next();
    int cy = y.next();
    if (cx != cy)
      return cx < cy ? -1 : 1;
    if (cx < 0)
      return 0;
  }
}

// What the sort moves: the entry, its full name (built once into one
// arena) and the name's first eight bytes, most significant first and
// zero-padded (no name holds a zero byte, so a shorter name still sorts
// first).  Most comparisons are settled by the key in contiguous memory;
// the rest compare the two full names with one memcmp, without walking the
// entries' pieces byte by byte.  A hole has no name and sorts first.
struct sort_item {
  uint64_t key;
  const char* name;
  size_t len;
  file_entry* file;
};

uint64_t prefix_key(const char* name, size_t len) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    key = key << 8 |
          (i < len ? static_cast<unsigned char>(name[i]) : uint64_t{0});
  }
  return key;
}

// The byte-wise order of full names (u_strcmp), as file_compare gives it.
int item_compare(const sort_item& a, const sort_item& b) {
  if (!a.name || !b.name)
    return a.name ? 1 : (b.name ? -1 : 0);
  if (a.key != b.key)
    return a.key < b.key ? -1 : 1;
  // Equal keys: either both names are the same name shorter than eight
  // bytes, or both are at least eight bytes long and agree there.
  if (a.len < 8 || b.len < 8)
    return 0;
  size_t common = std::min(a.len, b.len);
  int r = memcmp(a.name + 8, b.name + 8, common - 8);
  if (r != 0)
    return r;
  return a.len == b.len ? 0 : (a.len < b.len ? -1 : 1);
}

// Anonymous memory for the sort, returned to the system as soon as the
// sort is done: heap memory this large would stay resident for the rest of
// the run.
template <typename T>
class sort_buffer {
 public:
  explicit sort_buffer(size_t n) : bytes_(std::max<size_t>(n, 1) * sizeof(T)) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      out_of_memory("clean_flist");
    items_ = static_cast<T*>(p);
  }
  ~sort_buffer() { munmap(items_, bytes_); }
  sort_buffer(const sort_buffer&) = delete;
  sort_buffer& operator=(const sort_buffer&) = delete;
  T* get() { return items_; }

 private:
  size_t bytes_;
  T* items_ = nullptr;
};

void insertion_sort(sort_item* a, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    sort_item x = a[i];
    size_t j = i;
    while (j > 0 && item_compare(a[j - 1], x) > 0) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = x;
  }
}

// Stable: an item of the right half goes first only when strictly
// smaller.  Halves already in order (the common case for a list sent in
// walk order) cost one comparison.  `tmp` holds at least n / 2 items.
void merge_sort(sort_item* a, sort_item* tmp, size_t n) {
  if (n <= insertion_run) {
    insertion_sort(a, n);
    return;
  }
  size_t mid = n / 2;
  merge_sort(a, tmp, mid);
  merge_sort(a + mid, tmp, n - mid);
  if (item_compare(a[mid - 1], a[mid]) <= 0)
    return;
  std::copy(a, a + mid, tmp);
  size_t i = 0, j = mid, k = 0;
  while (i < mid && j < n) {
    if (item_compare(a[j], tmp[i]) < 0)
      a[k++] = a[j++];
    else
      a[k++] = tmp[i++];
  }
  while (i < mid)
    a[k++] = tmp[i++];
}

// The one sort of both sides.
void sort_list(std::vector<file_entry*>& files) {
  size_t n = files.size();
  size_t name_bytes = 0;
  for (const file_entry* f : files) {
    if (f->basename) {
      name_bytes += strlen(f->basename) + 1;
      if (f->dirname)
        name_bytes += strlen(f->dirname) + 1;
    }
  }
  sort_buffer<char> names(name_bytes);
  sort_buffer<sort_item> buf(n + n / 2 + 1);
  sort_item* items = buf.get();
  char* at = names.get();
  for (size_t i = 0; i < n; ++i) {
    file_entry* f = files[i];
    if (!f->basename) {
      items[i] = {0, nullptr, 0, f};
      continue;
    }
    char* name = at;
    if (f->dirname) {
      size_t d = strlen(f->dirname);
      memcpy(at, f->dirname, d);
      at += d;
      *at++ = '/';
    }
    size_t b = strlen(f->basename);
    memcpy(at, f->basename, b);
    at += b;
    auto len = static_cast<size_t>(at - name);
    *at++ = '\0';
    items[i] = {prefix_key(name, len), name, len, f};
  }
  merge_sort(items, items + n, n);
  for (size_t i = 0; i < n; ++i)
    files[i] = items[i].file;
}

// A listing line: escaped like report_peer_text, but never cut (only a
// client lists, on its own terminal).
void print_listing_line(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));
void print_listing_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  rwrite_from_peer(KIND_INFO, text.data(), text.size());
}

bool is_dot_dot(const char* s, size_t n) {
  return n == 2 && s[0] == '.' && s[1] == '.';
}

bool has_dot_dot_component(const char* s) {
  for (;;) {
    const char* slash = strchr(s, '/');
    size_t n = slash ? static_cast<size_t>(slash - s) : strlen(s);
    if (is_dot_dot(s, n))
      return true;
    if (!slash)
      return false;
    s = slash + 1;
  }
}

// A name that would leave the destination: empty, absolute, or with a ".."
// component.  An empty (not null) dirname means the name began with "/".
bool unsafe_directory(const char* dir) {
  return dir[0] == '\0' || dir[0] == '/' || has_dot_dot_component(dir);
}

// Holes for the unsafe names of a received list.  Directory strings are
// shared by runs of entries, so each one is judged once per run.
void refuse_unsafe_names(file_list* list) {
  const char* judged_dir = nullptr;
  bool judged_unsafe = false;
  for (file_entry* f : list->files) {
    if (!f->basename)
      continue;
    bool unsafe =
        f->basename[0] == '\0' || is_dot_dot(f->basename, strlen(f->basename));
    if (!unsafe && f->dirname) {
      if (f->dirname != judged_dir) {
        judged_dir = f->dirname;
        judged_unsafe = unsafe_directory(f->dirname);
      }
      unsafe = judged_unsafe;
    }
    if (!unsafe)
      continue;
    std::string name = f_name(f);
    report_peer_text(KIND_ERROR,
                     "received file list: refusing unsafe name \"%s\"\n",
                     name.c_str());
    run.io_error = 1;
    free_file(f);
  }
}

[[noreturn]] void total_size_overflow(const file_entry* file) {
  std::string name = f_name(file);
  report_peer_text(KIND_ERROR,
                   "received file list: total size beyond 63 bits at %s\n",
                   name.c_str());
  exit_cleanup(EXIT_PROTOCOL);
}

void add_slot(file_list* list, file_entry* file) {
  std::vector<file_entry*>& files = list->files;
  if (files.size() == files.capacity()) {
    if (files.size() >= max_slots)
      overflow("recv_file_list");
    size_t grown = files.capacity() < first_slots
                       ? files.capacity() + first_slots
                       : files.capacity() * 2;
    files.reserve(std::min(grown, max_slots));
  }
  files.push_back(file);
}

}  // namespace

std::unique_ptr<file_list> recv_file_list(int f, void (*note)(file_entry*)) {
  bool show_progress = opt.verbose && opt.recurse && !run.am_server;
  if (show_progress) {
    rprintf(KIND_INFO, "receiving file list ... ");
  }
  int64_t start_read = run.stats.total_read;

  auto owner = std::make_unique<file_list>();
  file_list* list = owner.get();
  list->files.reserve(first_slots);
  for (;;) {
    uint8_t flags = read_byte(f);
    if (flags == 0)
      break;
    file_entry* file = receive_file_entry(list, flags, f);
    add_slot(list, file);
    if (note)
      note(file);
    if (S_ISREG(file->mode) && !add_size(run.stats.total_size, file->length))
      total_size_overflow(file);
    if (opt.verbose > 2) {
      std::string name = f_name(file);
      report_peer_text(KIND_INFO, "recv_file_name(%s)\n", name.c_str());
    }
  }
  if (opt.verbose > 2)
    rprintf(KIND_INFO, "received %d names\n", list->count());

  clean_flist(list, opt.relative_paths);
  refuse_unsafe_names(list);

  if (show_progress)
    rprintf(KIND_INFO, "done\n");

  if (f != -1 && protocol_at_least(uid_list_protocol))
    recv_uid_list(f, list);

  if (f != -1 && protocol_at_least(error_flag_protocol)) {
    int32_t peer_error = read_int(f);
    bool ignore = run.module.ignore_errors;
    if constexpr (!profile.earlier_release)
      ignore = ignore || opt.ignore_errors;
    if (!ignore)
      run.io_error |= peer_error;
  }

  if (run.list_only) {
    for (const file_entry* file : list->files)
      list_file_entry(file);
  }

  if (opt.verbose > 2)
    rprintf(KIND_INFO, "recv_file_list done\n");

  int64_t list_bytes = run.stats.total_read - start_read;
  run.stats.flist_size = static_cast<int32_t>(
      std::min<int64_t>(list_bytes, std::numeric_limits<int32_t>::max()));
  run.stats.num_files = list->count();
  return owner;
}

int file_compare(const file_entry* a, const file_entry* b) {
  if (!a->basename)
    return b->basename ? -1 : 0;
  if (!b->basename)
    return 1;
  // Entries of one directory run share the pointer: only the last
  // components differ.
  if (a->dirname == b->dirname)
    return u_strcmp(a->basename, b->basename);
  return compare_full_names(a, b);
}

namespace {

// The slots keep the order of the names as sent, leading "/" included,
// because both ends number them so; with roots stripped that order may no
// longer be the names' own ("/b/x" sorts before "a/y", "b/x" after it).
// Then flist_find searches a separate order of slot numbers.
void order_for_lookup(file_list* list) {
  const std::vector<file_entry*>& files = list->files;
  list->lookup_order.clear();
  if (std::is_sorted(files.begin(), files.end(),
                     [](const file_entry* a, const file_entry* b) {
                       return file_compare(a, b) < 0;
                     })) {
    return;
  }
  std::vector<int>& order = list->lookup_order;
  order.resize(files.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return file_compare(files[static_cast<size_t>(a)],
                        files[static_cast<size_t>(b)]) < 0;
  });
}

}  // namespace

void clean_flist(file_list* list, bool strip_root) {
  if (!list || list->files.empty())
    return;
  std::vector<file_entry*>& files = list->files;

  sort_list(files);

  // Each slot is compared with its neighbour as it is now: of three equal
  // names only the middle one becomes a hole.  The peer relies on that.
  for (size_t i = 1; i < files.size(); ++i) {
    file_entry* prev = files[i - 1];
    file_entry* cur = files[i];
    if (!prev->basename || !cur->basename || file_compare(prev, cur) != 0)
      continue;
    if (opt.verbose > 1 && !run.am_server) {
      std::string name = f_name(prev);
      report_peer_text(KIND_INFO,
                       "removing duplicate name %s from file list %d\n",
                       name.c_str(), static_cast<int>(i - 1));
    }
    free_file(cur);
  }

  if (strip_root) {
    // Advancing the pointer strips the string for this entry only; the
    // other entries of its run get the same pointer when their turn comes,
    // so equal pointers still mean the same directory.
    for (file_entry* f : files) {
      if (f->dirname && f->dirname[0] == '/')
        ++f->dirname;
      if (f->dirname && f->dirname[0] == '\0')
        f->dirname = nullptr;
    }
    order_for_lookup(list);
  }

  if (opt.verbose > 3) {
    int pid = static_cast<int>(getpid());
    for (size_t i = 0; i < files.size(); ++i) {
      const file_entry* f = files[i];
      const char* dir = f->dirname ? f->dirname : "<NULL>";
      const char* base = f->basename ? f->basename : "<NULL>";
      if constexpr (profile.earlier_release) {
        report_peer_text(KIND_INFO, "[%d] i=%d %s %s mode=0%o len=%d\n", pid,
                         static_cast<int>(i), dir, base, f->mode,
                         static_cast<int>(f->length));
      } else {
        report_peer_text(KIND_INFO, "[%d] i=%d %s %s mode=0%o len=%.0f\n", pid,
                         static_cast<int>(i), dir, base, f->mode,
                         static_cast<double>(f->length));
      }
    }
  }
}

void drop_module_excluded(file_list* list, const char* local_name) {
  if (!module_excludes_in_force())
    return;
  for (file_entry* f : list->files) {
    if (!f->basename)
      continue;
    const std::string name = local_name ? local_name : f_name(f);
    if (module_excluded(name.c_str(), S_ISDIR(f->mode)))
      free_file(f);
  }
}

int flist_find(const file_list* list, const file_entry* entry) {
  const std::vector<file_entry*>& files = list->files;
  int count = list->count();
  if (count <= 0)
    return -1;
  // Positions in name order; the slot at position `i`.
  const std::vector<int>& order = list->lookup_order;
  auto slot = [&](int i) {
    return order.empty() ? i : order[static_cast<size_t>(i)];
  };
  // The first position at or after `i` whose slot is not a hole; `count`
  // when only holes follow, which then sorts after every name.
  auto up = [&](int i) {
    while (i < count && !files[static_cast<size_t>(slot(i))]->basename)
      ++i;
    return i;
  };
  auto compare_at = [&](int i) {
    return i == count
               ? 1
               : file_compare(files[static_cast<size_t>(slot(i))], entry);
  };
  int low = 0, high = count - 1;
  while (low != high) {
    int mid = low + (high - low) / 2;
    int at = up(mid);
    int ret = compare_at(at);
    if (ret == 0)
      return slot(at);
    if (ret > 0)
      high = mid;
    else
      low = mid + 1;
  }
  int at = up(low);
  return compare_at(at) == 0 ? slot(at) : -1;
}

void list_file_entry(const file_entry* f) {
  if (!f || !f->basename)
    return;
  static const char perm_chars[] = "rwxrwxrwx";
  char perms[] = "----------";
  for (int b = 0; b < 9; ++b) {
    if (f->mode & (1u << b))
      perms[9 - b] = perm_chars[8 - b];
  }
  if (S_ISLNK(f->mode))
    perms[0] = 'l';
  else if (S_ISDIR(f->mode))
    perms[0] = 'd';
  else if (S_ISBLK(f->mode))
    perms[0] = 'b';
  else if (S_ISCHR(f->mode))
    perms[0] = 'c';
  else if (S_ISSOCK(f->mode))
    perms[0] = 's';
  else if (S_ISFIFO(f->mode))
    perms[0] = 'p';

  std::string name = f_name(f);
  auto length = static_cast<double>(f->length);
  const char* when = timestring(static_cast<time_t>(f->modtime));
  const char* link = file_link(f);
  if (opt.preserve_links && S_ISLNK(f->mode)) {
    print_listing_line("%s %11.0f %s %s -> %s\n", perms, length, when,
                       name.c_str(), link ? link : "");
  } else {
    print_listing_line("%s %11.0f %s %s\n", perms, length, when, name.c_str());
  }
}

}  // namespace dovex
