#include "delta/receiver_temps.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <new>

#include "util/limits.h"
#include "util/syscall.h"

namespace dovex {
namespace {

// Creations remembered: several times what can wait under a temporary
// name at once (the finisher's queue and the file in progress).
constexpr size_t ring_slots = 128;

// `state` is 0 while empty or being written and 1 once whole; the writer
// clears it first and sets it last (release), so a slot read as whole is
// one that was written whole.
struct slot {
  std::atomic<int> state;
  dev_t dev;
  ino_t ino;
  char name[max_path];
};
static_assert(std::atomic<int>::is_always_lock_free,
              "slots are shared between processes");

struct ring {
  std::atomic<size_t> next;  // only the receiver writes it
  slot slots[ring_slots];
};

ring* shared = nullptr;

}  // namespace

void receiver_temps_open() {
  receiver_temps_close();
  void* p = mmap(nullptr, sizeof(ring), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    out_of_memory("receiver_temps_open");
  shared = new (p) ring;
  shared->next.store(0, std::memory_order_relaxed);
  for (slot& s : shared->slots)
    s.state.store(0, std::memory_order_relaxed);
}

void receiver_temp_note(const std::string& name, int fd) {
  struct stat st;
  if (!shared || name.size() >= max_path || fstat(fd, &st) != 0)
    return;
  const size_t at = shared->next.load(std::memory_order_relaxed);
  shared->next.store(at + 1, std::memory_order_relaxed);
  slot& s = shared->slots[at % ring_slots];
  s.state.store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  memcpy(s.name, name.c_str(), name.size() + 1);
  s.state.store(1, std::memory_order_release);
}

void receiver_temps_remove_left() {
  if (!shared)
    return;
  for (slot& s : shared->slots) {
    if (s.state.load(std::memory_order_acquire) != 1)
      continue;
    struct stat st;
    if (do_lstat(s.name, &st) == 0 && st.st_dev == s.dev &&
        st.st_ino == s.ino && S_ISREG(st.st_mode)) {
      (void)do_unlink(s.name);
    }
    s.state.store(0, std::memory_order_relaxed);
  }
}

void receiver_temps_close() {
  if (!shared)
    return;
  shared->~ring();
  munmap(shared, sizeof(ring));
  shared = nullptr;
}

}  // namespace dovex
