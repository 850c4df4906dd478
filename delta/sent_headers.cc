/*
 * Keeps a table of signature headers in shared memory, so a header noted in one process can be
 * looked up in another after a fork. The table pointer and its entry count are ordinary
 * per-process variables; only the slots are shared. Notes and lookups both go through one bounds
 * check.
 */
#include "delta/sent_headers.h"

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "util/syscall.h"

namespace dovex {
namespace {

// One entry's slot; count -1 while nothing was sent.  The count is stored
// last (release) and loaded first (acquire), so a slot read whole is one
// that was written whole.
struct slot {
  std::atomic<int32_t> count;
  std::atomic<int32_t> length;
  std::atomic<int32_t> remainder;
};
static_assert(std::atomic<int32_t>::is_always_lock_free,
              "slots are shared between processes");

constexpr int32_t not_sent = -1;

slot* table = nullptr;
int table_entries = 0;

// Gives mmap and munmap the same length; with 12-byte slots, 1000 entries take 12000 bytes.
size_t table_bytes(int entries) {
  return static_cast<size_t>(entries) * sizeof(slot);
}

slot* slot_at(int index) {
  if (!table || index < 0 || index >= table_entries)
    return nullptr;
  return &table[index];
}

}  // namespace

void sent_headers_open(int entries) {
  // Unmaps any earlier table first; a list of zero entries then leaves none.
  sent_headers_close();
  if (entries <= 0)
    return;
  void* p = mmap(nullptr, table_bytes(entries), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    out_of_memory("sent_headers_open");
  table = static_cast<slot*>(p);
  table_entries = entries;
  // Fresh anonymous pages read as zero, and a count of 0 is a valid header, so each slot needs -1
  // stored.
  for (int i = 0; i < entries; ++i) {
    slot* s = new (&table[i]) slot;
    s->count.store(not_sent, std::memory_order_relaxed);
  }
}

void sent_header_note(int index, const sum_header& header) {
  slot* s = slot_at(index);
  if (!s)
    return;
  s->count.store(not_sent, std::memory_order_relaxed);
  s->length.store(header.length, std::memory_order_relaxed);
  s->remainder.store(header.remainder, std::memory_order_relaxed);
  s->count.store(header.count, std::memory_order_release);
}

std::optional<sum_header> sent_header_of(int index) {
  slot* s = slot_at(index);
  if (!s)
    return std::nullopt;
  const int32_t count = s->count.load(std::memory_order_acquire);
  if (count == not_sent)
    return std::nullopt;
  return sum_header{count, s->length.load(std::memory_order_relaxed),
                    s->remainder.load(std::memory_order_relaxed)};
}

// Unmaps only the calling process's view; clearing both variables makes a repeated close harmless
// and later lookups return nullopt.
void sent_headers_close() {
  if (table)
    munmap(table, table_bytes(table_entries));
  table = nullptr;
  table_entries = 0;
}

}  // namespace dovex
