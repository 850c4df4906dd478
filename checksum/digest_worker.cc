#include "checksum/digest_worker.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace dovex {

namespace {

// A transfer keeps two processes busy (the sender and the receiver); a
// worker beside each pays only when a third core exists.
constexpr int min_cores = 3;

}  // namespace

bool digest_worker_pays() {
  static const bool pays = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
      return false;
    return CPU_COUNT(&set) >= min_cores;
  }();
  return pays;
}

digest_worker::digest_worker(const mdfour_ctx& md)
    : md_(md), buffers_(new uint8_t[buffer_count * buffer_size]) {
  // The thread inherits the blocked set: no handler ever runs on it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread(&digest_worker::run, this);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
      changed_.wait(lock, [this] {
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
  push();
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
  push();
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
  changed_.wait(lock, [&] { return digested_ >= last; });
}

digest_worker::piece& digest_worker::next_slot() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock,
                [this] { return published_ - digested_ < queue_slots; });
  // Only this thread queues, and the worker reads no slot beyond
  // published_, so the slot is ours until push().
  return queue_[published_ % queue_slots];
}

void digest_worker::push() {
  {
    std::lock_guard lock(mutex_);
    ++published_;
  }
  changed_.notify_all();
}

void digest_worker::publish() {
  if (filling_ == 0)
    return;
  piece& slot = next_slot();
  slot.p = buffers_.get() + filling_buffer_ * buffer_size;
  slot.n = filling_;
  slot.in_place = false;
  push();
  buffer_used_by_[filling_buffer_] = published_;
  filling_buffer_ = (filling_buffer_ + 1) % buffer_count;
  filling_ = 0;
}

mdfour_ctx digest_worker::finish() {
  publish();
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  return md_;
}

void digest_worker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock,
                  [this] { return digested_ < published_ || finishing_; });
    if (digested_ == published_)
      return;  // finishing, and nothing is left
    const piece& slot = queue_[digested_ % queue_slots];
    const uint8_t* p = slot.p != nullptr ? slot.p : slot.block;
    const size_t n = slot.n;
    lock.unlock();
    mdfour_update(&md_, p, n);
    lock.lock();
    ++digested_;
    changed_.notify_all();
  }
}

}  // namespace dovex
