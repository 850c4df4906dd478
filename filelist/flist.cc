// The file list's storage: entry chunks, the name arena and shared
// directory strings.
#include "filelist/flist.h"

#include <cstring>

#include "util/syscall.h"

namespace dovex {

// Entries and strings are allocated in large blocks: no per-entry heap
// record, and everything goes when the list goes.
struct file_list::arena {
  static constexpr size_t entries_per_chunk = 4096;
  static constexpr size_t text_block = size_t{64} * 1024;

  std::vector<std::unique_ptr<file_entry[]>> entry_chunks;
  // Starting at the full mark makes the first new_entry() open a chunk, so back() is never called
  // on an empty vector.
  size_t entries_used = entries_per_chunk;
  std::vector<std::unique_ptr<char[]>> text_blocks;
  size_t text_used = text_block;
  size_t text_size = text_block;
  std::vector<std::unique_ptr<file_extra[]>> extra_chunks;
  size_t extras_used = entries_per_chunk;
  const char* last_dir = nullptr;
  size_t last_dir_len = 0;

  char* alloc_text(size_t n) {
    // The tail of the old block is abandoned when too short. A request of 70000 bytes gets a block
    // of exactly that size, which leaves 0 free, so the next string opens another.
    if (text_size - text_used < n) {
      size_t size = n > text_block ? n : text_block;
      text_blocks.emplace_back(new char[size]);
      text_used = 0;
      text_size = size;
    }
    char* p = text_blocks.back().get() + text_used;
    text_used += n;
    return p;
  }
};

file_list::file_list() : arena_(std::make_unique<arena>()) {}
file_list::~file_list() = default;

file_entry* file_list::new_entry() {
  arena& a = *arena_;
  if (a.entries_used == arena::entries_per_chunk) {
    // Growing the vector moves only the owning pointers, so entries handed out earlier keep their
    // addresses.
    a.entry_chunks.emplace_back(new file_entry[arena::entries_per_chunk]);
    a.entries_used = 0;
  }
  file_entry* f = &a.entry_chunks.back()[a.entries_used++];
  *f = file_entry{};
  return f;
}

file_extra* file_list::new_extra(file_entry* f) {
  // Link, checksum and rdev are set by separate calls, which must all reach the same record.
  if (f->extra) return f->extra;
  arena& a = *arena_;
  if (a.extras_used == arena::entries_per_chunk) {
    a.extra_chunks.emplace_back(new file_extra[arena::entries_per_chunk]);
    a.extras_used = 0;
  }
  f->extra = &a.extra_chunks.back()[a.extras_used++];
  *f->extra = file_extra{};
  return f->extra;
}

const char* file_list::store(const char* s, size_t n) {
  char* p = arena_->alloc_text(n + 1);
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

const char* file_list::share_dirname(const char* dir, size_t n) {
  arena& a = *arena_;
  // Only the latest directory is compared: the run a, b, a stores "a" twice, so differing pointers
  // do not prove differing directories.
  if (a.last_dir && a.last_dir_len == n && memcmp(a.last_dir, dir, n) == 0) {
    return a.last_dir;
  }
  a.last_dir = store(dir, n);
  a.last_dir_len = n;
  return a.last_dir;
}

std::string f_name(const file_entry* f) {
  if (!f || !f->basename) return std::string();
  // An empty dirname is not a null one: "" with "x" gives "/x", null gives "x".
  if (!f->dirname) return f->basename;
  std::string name(f->dirname);
  name += '/';
  name += f->basename;
  return name;
}

void free_file(file_entry* f) {
  // The slot keeps its pointer, so later indices do not shift.
  if (f) *f = file_entry{};
}

int flist_count(const file_list* flist) { return flist ? flist->count() : 0; }

}  // namespace dovex
