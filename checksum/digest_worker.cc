#include "checksum/digest_worker.h"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>

#include "util/signals.h"

namespace dovex {

namespace {

// A transfer keeps two processes busy (the sender and the receiver); a
// worker beside each pays only when a third core exists.
constexpr int min_cores = 3;

// Tests set it to run either path on any machine.
std::optional<bool> pays_for_tests;

}  // namespace

int usable_cores() {
  static const int cores = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
      return 1;
    return CPU_COUNT(&set);
  }();
  return cores;
}

bool digest_worker_pays() {
  if (pays_for_tests)
    return *pays_for_tests;
  return usable_cores() >= min_cores;
}

void digest_worker_pays_for_tests(std::optional<bool> pays) {
  pays_for_tests = pays;
}

digest_worker::digest_worker(const mdfour_ctx& md)
    : md_(md), buffers_(new uint8_t[buffer_count * buffer_size]) {
  thread_ = start_thread_without_signals([this] { run(); });
}

digest_worker::~digest_worker() {
  if (thread_.joinable())
    (void)finish();
}

void digest_worker::feed(const uint8_t* p, size_t n) {
  assert(n % 64 == 0);
  while (n > 0) {
    if (filling_ == 0) {
      // The buffer about to be filled must have been digested.
      std::unique_lock lock(mutex_);
      wait_for_worker(lock, [this] {
        return digested_ >= buffer_used_by_[filling_buffer_];
      });
    }
    uint8_t* buf = buffers_.get() + filling_buffer_ * buffer_size;
    const size_t take = std::min(n, buffer_size - filling_);
    std::memcpy(buf + filling_, p, take);
    filling_ += take;
    p += take;
    n -= take;
    if (filling_ == buffer_size)
      publish();
  }
}

void digest_worker::feed_block(const uint8_t* block) {
  publish();
  piece& slot = next_slot();
  slot.p = nullptr;
  slot.n = sizeof slot.block;
  slot.in_place = false;
  std::memcpy(slot.block, block, sizeof slot.block);
  push(sizeof slot.block);
}

void digest_worker::feed_in_place(const uint8_t* p, size_t n) {
  assert(n % 64 == 0);
  if (n == 0)
    return;
  publish();
  piece& slot = next_slot();
  slot.p = p;
  slot.n = n;
  slot.in_place = true;
  push(n);
}

void digest_worker::wait_unused(const void* begin, const void* end) {
  const auto* lo = static_cast<const uint8_t*>(begin);
  const auto* hi = static_cast<const uint8_t*>(end);
  std::unique_lock lock(mutex_);
  // Pieces are digested in order: waiting for the last one that overlaps
  // waits for all of them.
  uint64_t last = 0;  // count of pieces up to and including it; 0: none
  for (uint64_t k = digested_; k < published_; ++k) {
    const piece& slot = queue_[k % queue_slots];
    if (slot.in_place && slot.p < hi && lo < slot.p + slot.n)
      last = k + 1;
  }
  wait_for_worker(lock, [&] { return digested_ >= last; });
}

digest_worker::piece& digest_worker::next_slot() {
  std::unique_lock lock(mutex_);
  wait_for_worker(lock,
                  [this] { return published_ - digested_ < queue_slots; });
  // Only this thread queues, and the worker reads no slot beyond
  // published_, so the slot is ours until push().
  return queue_[published_ % queue_slots];
}

void digest_worker::push(size_t n) {
  std::lock_guard lock(mutex_);
  ++published_;
  if (!worker_idle_)
    return;  // it takes the piece before it sleeps again
  unsignalled_bytes_ += n;
  if (unsignalled_bytes_ >= wake_bytes ||
      published_ - digested_ >= queue_slots / 2)
    wake_worker();
}

void digest_worker::wake_worker() {
  if (!worker_idle_)
    return;
  worker_idle_ = false;
  unsignalled_bytes_ = 0;
  work_queued_.notify_one();
}

template <typename Ready>
void digest_worker::wait_for_worker(std::unique_lock<std::mutex>& lock,
                                    Ready ready) {
  if (ready())
    return;
  // Whatever is queued must be digested for the wait to end.
  wake_worker();
  caller_waiting_ = true;
  work_done_.wait(lock, ready);
  caller_waiting_ = false;
}

void digest_worker::publish() {
  if (filling_ == 0)
    return;
  piece& slot = next_slot();
  slot.p = buffers_.get() + filling_buffer_ * buffer_size;
  slot.n = filling_;
  slot.in_place = false;
  push(filling_);
  buffer_used_by_[filling_buffer_] = published_;
  filling_buffer_ = (filling_buffer_ + 1) % buffer_count;
  filling_ = 0;
}

mdfour_ctx digest_worker::finish() {
  publish();
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    wake_worker();
  }
  thread_.join();
  return md_;
}

void digest_worker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (digested_ == published_) {
      if (finishing_)
        return;  // nothing is left
      // Asleep until a few pieces are queued or the caller waits: waking
      // for every 16 KiB block would cost the caller a system call each.
      worker_idle_ = true;
      work_queued_.wait(lock, [this] { return !worker_idle_; });
      continue;
    }
    const piece& slot = queue_[digested_ % queue_slots];
    const uint8_t* p = slot.p != nullptr ? slot.p : slot.block;
    const size_t n = slot.n;
    lock.unlock();
    mdfour_update(&md_, p, n);
    lock.lock();
    ++digested_;
    if (caller_waiting_)
      work_done_.notify_one();
  }
}

}  // namespace dovex
